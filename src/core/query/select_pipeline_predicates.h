#ifndef QUILLMARK_CORE_QUERY_SELECT_PIPELINE_PREDICATES_H_
#define QUILLMARK_CORE_QUERY_SELECT_PIPELINE_PREDICATES_H_

#include <string>
#include <vector>

#include "core/query/parsed_query.h"
#include "core/query/query_expr.h"
#include "core/query/query_plan_node.h"

namespace quillmark {

// The questions that choose between streaming, hashing and bounded-memory
// pipeline steps of a SELECT. The planner, the sort-buffer calculator and
// query code emission must answer them alike, so each has this one
// definition. Function names are compared exactly as written, upper case.
class SelectPipelinePredicates {
 public:
  // A constant LIMIT of 1 to 256 over an ORDER BY that the source does not
  // deliver, on a plain one-table statement.
  static bool ShouldUseTopK(const ParsedSelectQuery& select, const QueryPlanNode& node);
  static bool ShouldUseMultiPassSort(const ParsedSelectQuery& select, const QueryPlanNode& node);
  // UNION ALL whose branches all stream from the FROM table of the first.
  static bool ShouldUseAppend(const ParsedSelectQuery& select);
  static bool SupportsAppendRoot(const ParsedSelectQuery& select, const std::string& table_name);
  static bool SupportsAppendBranch(const ParsedSelectQuery& branch, const std::string& table_name);
  static bool CanUseHashAggregate(const ParsedSelectQuery& select, const QueryPlanNode& source,
                                  bool has_aggregates);
  static bool SupportsHashGrouping(const std::vector<ExprPtr>& group_by);
  static bool PreservesRequestedOrder(const QueryPlanNode& node);
  static bool HasWindowFunctions(const std::vector<ExprPtr>& select_items);
  static bool ContainsWindowFunction(const ExprPtr& expr);
  static bool HasAggregateExpressions(const std::vector<ExprPtr>& select_items);
  static bool HasAggregateExpression(const ExprPtr& expr);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_SELECT_PIPELINE_PREDICATES_H_
