#ifndef QUILLMARK_CORE_QUERY_QUERY_PLAN_H_
#define QUILLMARK_CORE_QUERY_QUERY_PLAN_H_

#include <cstdint>
#include <string>

namespace quillmark {

// Placeholder for the compiled form of one named query.
struct QueryPlan {
  std::string Query;
  std::string Summary;
  std::string Complexity;
  int32_t EstimatedRows = 0;
  int32_t SortBufferRows = 256;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_QUERY_PLAN_H_
