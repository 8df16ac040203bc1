#include "core/query/caveat_analyzer.h"

namespace quillmark {

// Stage placeholder until the caveat analyzer lands.
std::vector<std::string> CaveatAnalyzer::Analyze(const SchemaModel&, const std::vector<QueryPlan>&,
                                                 int32_t, int32_t, int64_t, int32_t) {
  return {};
}

}  // namespace quillmark
