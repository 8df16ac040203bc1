#ifndef QUILLMARK_CORE_QUERY_CAVEAT_ANALYZER_H_
#define QUILLMARK_CORE_QUERY_CAVEAT_ANALYZER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "core/query/query_plan.h"

namespace quillmark {

// Performance and schema caveats of one run: plain sentences, in the order
// of the checks. Stateless; reads the model and the planned queries only.
class CaveatAnalyzer {
 public:
  static std::vector<std::string> Analyze(const SchemaModel& model,
                                          const std::vector<QueryPlan>& plans,
                                          int32_t block_size, int32_t cache_size,
                                          int64_t block_count, int32_t stack_budget);
  static std::string FormatBytes(int64_t bytes);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_CAVEAT_ANALYZER_H_
