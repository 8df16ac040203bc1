#include "emit/cli/cli_runner.h"

namespace quillmark {

// Report placeholders until the reports land.
void CliRunner::PrintStats(const SchemaModel&, const std::vector<QueryPlan>&,
                           const GeneratorConfig&, bool, Console&) {}
void CliRunner::PrintMemory(const SchemaModel&, const std::vector<QueryPlan>&,
                            const GeneratorConfig&, bool, Console&) {}
void CliRunner::PrintCaveats(const SchemaModel&, const std::vector<QueryPlan>&,
                             const GeneratorConfig&, bool, Console&) {}

}  // namespace quillmark
