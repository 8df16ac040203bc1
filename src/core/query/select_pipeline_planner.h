#ifndef QUILLMARK_CORE_QUERY_SELECT_PIPELINE_PLANNER_H_
#define QUILLMARK_CORE_QUERY_SELECT_PIPELINE_PLANNER_H_

#include <optional>
#include <string>
#include <vector>

#include "core/query/join_plan.h"
#include "core/query/parsed_query.h"
#include "core/query/query_plan_node.h"
#include "core/query/table_access.h"
#include "core/query/table_name_map.h"

namespace quillmark {

// A planned SELECT: its source and the root of its result pipeline.
struct SelectPlanState {
  std::vector<TableAccess> Accesses;
  std::optional<::quillmark::JoinPlan> JoinPlan;
  PlanNodePtr Root;
  std::string Complexity;
  std::string Summary;
  int32_t EstimatedRows = 1;
};

// Plans a SELECT: resolves and validates its names, plans the source and
// builds the linear result pipeline on top of it (filter, union, grouping,
// HAVING, DISTINCT, ordering, ranking, LIMIT, projection).
class SelectPipelinePlanner {
 public:
  static SelectPlanState PlanSelectState(const std::string& name, const ParsedSelectQuery& select,
                                         const TableNameMap& tables);
  static PlanNodePtr BuildSelectRoot(const std::string& name, const ParsedSelectQuery& select,
                                     const TableNameMap& tables, const PlanNodePtr& source);
  // The first interesting step below the projection and the named filters.
  static std::string BuildSelectSummary(const QueryPlanNode& node);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_SELECT_PIPELINE_PLANNER_H_
