#ifndef QUILLMARK_CORE_QUERY_CAVEAT_ANALYZER_H_
#define QUILLMARK_CORE_QUERY_CAVEAT_ANALYZER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "core/query/query_plan.h"

namespace quillmark {

class CaveatAnalyzer {
 public:
  static std::vector<std::string> Analyze(const SchemaModel& model,
                                          const std::vector<QueryPlan>& plans,
                                          int32_t logical_block_size, int32_t cache_size,
                                          int64_t logical_block_count, int32_t max_stack);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_CAVEAT_ANALYZER_H_
