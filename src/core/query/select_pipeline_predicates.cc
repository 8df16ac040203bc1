/*
 * Answers questions about the shape of a SELECT: which bounded sort, append or hashing step fits
 * it, whether its rows already arrive in order, and whether an expression holds a window or
 * aggregate call. The larger decisions combine the smaller checks, reading the parsed statement
 * and, where order or joins matter, the plan nodes beneath. The expression searches recurse
 * through aliases and operators, and answer false for node kinds they do not list. Nothing is
 * stored or changed, so the same input gets the same answer at each stage that asks.
 */
#include "core/query/select_pipeline_predicates.h"

#include <algorithm>

#include "core/model/name_compare.h"
#include "core/query/access_estimates.h"

namespace quillmark {
namespace {

// Largest LIMIT that still gets a top-k: 256 qualifies, 257 goes on to the multi-pass sort.
constexpr int32_t kMaxTopK = 256;

// The clauses that any bounded single-pass shortcut must do without.
bool IsPlainOneTable(const ParsedSelectQuery& select) {
  // WHERE is not tested, so a filtered query still counts as plain.
  return select.GroupBy.empty() && !select.Distinct && select.UnionBranches.empty() &&
         !select.Having && select.Joins.empty() &&
         !SelectPipelinePredicates::HasWindowFunctions(select.SelectItems);
}

bool IsAggregateName(const std::string& name) {
  return name == "COUNT" || name == "SUM" || name == "MIN" || name == "MAX" || name == "AVG";
}

}  // namespace

bool SelectPipelinePredicates::ShouldUseTopK(const ParsedSelectQuery& select,
                                             const QueryPlanNode& node) {
  // Empty when the LIMIT gives no number, so k is tested before it is read. LIMIT 0 fails the
  // lower bound and is left to the other steps.
  const auto k = AccessEstimates::TryParseLimit(select.Limit);
  return k && *k >= 1 && *k <= kMaxTopK && !select.OrderBy.empty() && IsPlainOneTable(select) &&
         !PreservesRequestedOrder(node);
}

bool SelectPipelinePredicates::ShouldUseMultiPassSort(const ParsedSelectQuery& select,
                                                      const QueryPlanNode& node) {
  // The top-k test without its limit, so every query that top-k accepts passes here too. A caller
  // has to ask for top-k first.
  return !select.OrderBy.empty() && IsPlainOneTable(select) && !PreservesRequestedOrder(node);
}

bool SelectPipelinePredicates::ShouldUseAppend(const ParsedSelectQuery& select) {
  // For the first SELECT the table name is compared with itself, so that part of
  // SupportsAppendRoot decides something only for the branches.
  if (select.UnionBranches.empty() || select.UnionDistinct || select.Distinct ||
      !select.GroupBy.empty() || !select.OrderBy.empty() || select.Having ||
      HasWindowFunctions(select.SelectItems) || !select.Joins.empty() ||
      !SupportsAppendRoot(select, select.FromTable)) {
    return false;
  }
  return std::all_of(
      select.UnionBranches.begin(), select.UnionBranches.end(),
      [&](const auto& branch) { return SupportsAppendBranch(*branch, select.FromTable); });
}

bool SelectPipelinePredicates::SupportsAppendRoot(const ParsedSelectQuery& select,
                                                  const std::string& table_name) {
  return NameCompare::Equal(select.FromTable, table_name) && select.Joins.empty() &&
         !select.Distinct && select.GroupBy.empty() && select.OrderBy.empty() && !select.Having &&
         !HasWindowFunctions(select.SelectItems);
}

bool SelectPipelinePredicates::SupportsAppendBranch(const ParsedSelectQuery& branch,
                                                    const std::string& table_name) {
  // A branch with a union of its own is refused, which keeps the append a flat list of inputs.
  return SupportsAppendRoot(branch, table_name) && branch.UnionBranches.empty();
}

bool SelectPipelinePredicates::CanUseHashAggregate(const ParsedSelectQuery& select,
                                                   const QueryPlanNode& source,
                                                   bool has_aggregates) {
  if (select.GroupBy.empty() || !select.UnionBranches.empty() || select.Distinct ||
      !SupportsHashGrouping(select.GroupBy)) {
    return false;
  }
  // GROUP BY without aggregates is hashed over one table only; any join sends it to the sort.
  if (!has_aggregates) return select.Joins.empty();
  std::vector<const JoinPlanNode*> joins;
  for (const QueryPlanNode* node : source.DescendantsAndSelf()) {
    if (const auto* join = node->As<JoinPlanNode>()) joins.push_back(join);
  }
  if (joins.empty()) return true;
  // With aggregates, one join is accepted if plan and statement both have exactly one and it is
  // not a FULL join.
  if (joins.size() != 1 || select.Joins.size() != 1 || joins[0]->JoinType == JoinType::Full) {
    return false;
  }
  // A join node without a plan counts as a nested loop and passes. After a merge or hash join the
  // answer is false, and BuildSelectRoot sorts by the group keys instead.
  const JoinAlgorithm algorithm =
      joins[0]->JoinPlan ? joins[0]->JoinPlan->Algorithm : JoinAlgorithm::NestedLoop;
  return algorithm != JoinAlgorithm::MergeJoin && algorithm != JoinAlgorithm::HashJoin;
}

bool SelectPipelinePredicates::SupportsHashGrouping(const std::vector<ExprPtr>& group_by) {
  // An empty list would pass, so CanUseHashAggregate rules out a missing GROUP BY before it asks.
  return std::all_of(group_by.begin(), group_by.end(), [](const ExprPtr& item) {
    return item->ExprKind() == QueryExprKind::ColumnRef;
  });
}

bool SelectPipelinePredicates::PreservesRequestedOrder(const QueryPlanNode& node) {
  if (const auto* access = node.As<TableAccessPlanNode>()) return access->Access.PreservesOrder;
  // A filter drops rows without moving them, so the order below it survives. Joins, unions, sorts
  // and all other nodes answer false.
  if (node.As<FilterPlanNode>() != nullptr) return PreservesRequestedOrder(*node.Children.front());
  return false;
}

bool SelectPipelinePredicates::HasWindowFunctions(const std::vector<ExprPtr>& select_items) {
  return std::any_of(select_items.begin(), select_items.end(), ContainsWindowFunction);
}

bool SelectPipelinePredicates::ContainsWindowFunction(const ExprPtr& expr) {
  switch (expr->ExprKind()) {
    case QueryExprKind::Alias:
      return ContainsWindowFunction(expr->As<AliasExpr>()->Expr);
    case QueryExprKind::FunctionCall: {
      // Only the name of the call counts; its arguments are not searched, unlike in
      // HasAggregateExpression.
      const std::string& name = expr->As<FunctionCallExpr>()->Name;
      return name == "ROW_NUMBER" || name == "RANK";
    }
    case QueryExprKind::Binary:
      return ContainsWindowFunction(expr->As<BinaryExpr>()->Left) ||
             ContainsWindowFunction(expr->As<BinaryExpr>()->Right);
    case QueryExprKind::Unary:
      return ContainsWindowFunction(expr->As<UnaryExpr>()->Operand);
    default:
      return false;
  }
}

bool SelectPipelinePredicates::HasAggregateExpressions(const std::vector<ExprPtr>& select_items) {
  return std::any_of(select_items.begin(), select_items.end(), HasAggregateExpression);
}

bool SelectPipelinePredicates::HasAggregateExpression(const ExprPtr& expr) {
  switch (expr->ExprKind()) {
    case QueryExprKind::Alias:
      return HasAggregateExpression(expr->As<AliasExpr>()->Expr);
    case QueryExprKind::FunctionCall: {
      const auto& call = *expr->As<FunctionCallExpr>();
      if (IsAggregateName(call.Name)) return true;
      // An aggregate may be wrapped in another call: in ABS(SUM(x)) the outer name does not match,
      // but the argument does. COUNT(*) has already returned true by its name, before its star is
      // looked at.
      return std::any_of(call.Args.begin(), call.Args.end(), [](const ExprPtr& arg) {
        return arg->ExprKind() != QueryExprKind::Star && HasAggregateExpression(arg);
      });
    }
    case QueryExprKind::Binary:
      return HasAggregateExpression(expr->As<BinaryExpr>()->Left) ||
             HasAggregateExpression(expr->As<BinaryExpr>()->Right);
    case QueryExprKind::Unary:
      return HasAggregateExpression(expr->As<UnaryExpr>()->Operand);
    default:
      return false;
  }
}

}  // namespace quillmark
