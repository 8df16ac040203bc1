#ifndef QUILLMARK_CORE_QUERY_JOIN_PLAN_H_
#define QUILLMARK_CORE_QUERY_JOIN_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>

namespace quillmark {

// Integer codes read by code emission; there is no value 0.
enum class JoinAlgorithm : int32_t {
  NestedLoop = 1,
  IndexNestedLoop = 2,
  MergeJoin = 3,
  HashJoin = 4
};

// The physical join of two accesses. The planner sets every field.
struct JoinPlan {
  std::string Complexity;
  std::string Description;
  // Equi-join column names as written in the ON condition (merge and hash
  // joins only).
  std::optional<std::string> OuterKey;
  std::optional<std::string> InnerKey;
  JoinAlgorithm Algorithm = JoinAlgorithm::NestedLoop;
  // Positions in QueryPlan.Accesses of the driving and the probed or
  // rescanned table.
  int32_t OuterAccessIndex = 0;
  int32_t InnerAccessIndex = 1;
  int32_t EstimatedRows = 1;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_JOIN_PLAN_H_
