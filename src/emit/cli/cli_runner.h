#ifndef QUILLMARK_EMIT_CLI_CLI_RUNNER_H_
#define QUILLMARK_EMIT_CLI_CLI_RUNNER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/schema_model.h"
#include "core/query/query_plan.h"
#include "emit/cli/product_profile.h"
#include "emit/layout/generator_config.h"
#include "platform/console.h"

namespace quillmark {

// The generator's command line: one run from arguments to exit code.
class CliRunner {
 public:
  // Exit code 0 (success, help, version, report), 1 (error, refused caveats)
  // or 2 (the schema was edited instead of appended to).
  static int Run(const std::vector<std::string>& args, const ProductProfile& profile);
  static int Run(const std::vector<std::string>& args, const ProductProfile& profile,
                 Console& console);

  // "64k" -> 65536, "2M" -> 2097152; raises ArgumentError when the text does
  // not parse or the result leaves the 32-bit signed range.
  static int32_t ParseByteSize(std::string_view text);
  static std::string FormatBytes(int64_t bytes);

  static void PrintUsage(std::string_view product_name, std::string_view version,
                         Console& console);
  static void PrintGenerationQuerySummary(const std::vector<QueryPlan>& plans, Console& console);
  static void PrintStats(const SchemaModel& model, const std::vector<QueryPlan>& plans,
                         const GeneratorConfig& config, bool quiet, Console& console);
  static void PrintMemory(const SchemaModel& model, const std::vector<QueryPlan>& plans,
                          const GeneratorConfig& config, bool quiet, Console& console);
  static void PrintCaveats(const SchemaModel& model, const std::vector<QueryPlan>& plans,
                           const GeneratorConfig& config, bool quiet, Console& console);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_CLI_CLI_RUNNER_H_
