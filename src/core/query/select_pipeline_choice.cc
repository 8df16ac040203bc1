/*
 * Decides which pipeline serves a planned SELECT. Evaluate boils the plan and its parsed statement
 * down to a set of flags, and Dispatch maps those flags to one pipeline, or to none when the rows
 * would have to be materialized. Both steps depend on order: later flags read earlier ones, and
 * Dispatch's first matching test wins. The remaining methods are the shape tests behind the flags;
 * several lean on conditions Evaluate has already settled.
 */
#include "core/query/select_pipeline_choice.h"

#include <algorithm>

#include "core/model/name_compare.h"
#include "core/query/select_pipeline_predicates.h"
#include "core/query/window_function_items.h"

namespace quillmark {
namespace {

// True for a statement without branches, so callers test for a UNION first.
bool AllBranchesAppend(const ParsedSelectQuery& select, const TableDef& table) {
  return std::all_of(select.UnionBranches.begin(), select.UnionBranches.end(),
                     [&](const auto& branch) {
                       return SelectPipelinePredicates::SupportsAppendBranch(*branch, table.Name());
                     });
}

bool HasWindows(const ParsedSelectQuery& select) {
  return WindowFunctionItems::HasWindowFunctions(select.SelectItems);
}

}  // namespace

// Needs a SELECT plan with at least one access, as both are dereferenced unchecked. The table
// tests below look at the first access.
SelectPipelineFlags SelectPipelineChoice::Evaluate(const QueryPlan& plan) {
  const ParsedSelectQuery& select = *plan.Select;
  const TableAccess& access = plan.Accesses.front();
  const TableDef& table = *access.Table;
  SelectPipelineFlags f;
  f.Join = plan.Accesses.size() > 1;
  f.Ordered = !f.Join && access.PreservesOrder;
  // An aggregate over all rows, giving one result. Requiring an empty GROUP BY keeps it apart from
  // Grouped, which requires a filled one.
  f.Aggregate = !f.Join && HasSelectAggregates(select) && select.GroupBy.empty();
  // Unlike Aggregate, this may hold together with Join; Dispatch separates the two cases.
  f.Grouped = UsesGroupedAggregate(plan, select);
  f.WindowFunctions = !f.Join && !f.Grouped && HasWindows(select);
  f.CanStreamWindows = CanStreamWindowFunctions(select, access, f.Join);
  f.AppendCapable = !f.Join && plan.HasNode(QueryPlanNodeKind::Append);
  // Keeps the sort, window, hash grouping and union flags off once an aggregate pipeline applies.
  const bool plain = !f.Aggregate && !f.Grouped;
  f.TopK = plain && !f.Join && plan.HasNode(QueryPlanNodeKind::TopK);
  // Yields to TopK when the plan holds both nodes, and needs plain columns as sort keys.
  f.MultiPassSort = plain && !f.TopK && !f.Join && plan.HasNode(QueryPlanNodeKind::MultiPassSort) &&
                    AllOrderKeysAreColumns(select);
  f.MultiPassWindow = plain && f.WindowFunctions && !f.CanStreamWindows &&
                      UsesMultiPassWindow(select, f.Join);
  f.HashGrouping = plain && UsesHashGrouping(select, table, f.Join);
  f.MultiPassUnion = plain && UsesMultiPassUnion(select, table, f.Join);
  f.SortedMultiPassUnion = plain && UsesMultiPassSortedUnion(select, table, f.Join);
  f.EffectiveJoinPlan = EffectiveJoinPlan(plan);
  f.HashJoin = f.Join && plan.JoinPlan && plan.JoinPlan->Algorithm == JoinAlgorithm::HashJoin;
  // Comes last because it reads the flags above. Aggregate is not among the exceptions, so an
  // aggregate with UNION branches and no Append node still needs materialization.
  f.MaterializationNeeded =
      !(f.Join || f.MultiPassSort || f.MultiPassWindow || f.Grouped || f.HashGrouping ||
        f.MultiPassUnion || f.SortedMultiPassUnion) &&
      NeedsMaterialization(select, f.CanStreamWindows, f.AppendCapable);
  return f;
}

std::optional<SelectPipeline> SelectPipelineChoice::Dispatch(const QueryPlan& plan,
                                                             const SelectPipelineFlags& f) {
  const ParsedSelectQuery& select = *plan.Select;
  // Tested first, so no other flag can pick a pipeline for such a query.
  if (f.MaterializationNeeded) return std::nullopt;
  if (f.Aggregate) return SelectPipeline::Aggregate;
  // Has to precede the next test, which looks at Grouped alone and would send joins to a
  // single-table pipeline.
  if (f.Grouped && f.Join) return SelectPipeline::GroupedJoinAggregate;
  if (f.Grouped) {
    return select.OrderBy.empty() ? SelectPipeline::GroupedAggregate
                                  : SelectPipeline::SortedGroupedAggregate;
  }
  // This and sorted hash grouping come before TopK and MultiPassSort, so a union or grouping whose
  // plan also holds one of those nodes keeps its own pipeline.
  if (f.SortedMultiPassUnion) return SelectPipeline::SortedMultiPassUnion;
  if (f.HashGrouping && !select.OrderBy.empty()) return SelectPipeline::SortedHashGrouping;
  if (f.TopK) return SelectPipeline::TopK;
  if (f.MultiPassSort) return SelectPipeline::MultiPassSort;
  if (f.MultiPassWindow) return SelectPipeline::MultiPassWindow;
  // ORDER BY is empty here, since the sorted form returned above.
  if (f.HashGrouping) return SelectPipeline::HashGrouping;
  if (f.MultiPassUnion) return SelectPipeline::MultiPassUnion;
  if (f.AppendCapable) return SelectPipeline::Append;
  // What is left without a join is read straight from its one access.
  if (!f.Join) return SelectPipeline::Streaming;
  switch (f.EffectiveJoinPlan.Algorithm) {
    case JoinAlgorithm::MergeJoin:
      return SelectPipeline::MergeJoin;
    case JoinAlgorithm::HashJoin:
      return SelectPipeline::HashJoin;
    default:
      return SelectPipeline::NestedLoopJoin;
  }
}

// Without a join plan, falls back to a nested loop with access 0 outside and 1 inside. A RIGHT
// join swaps them, because the table whose unmatched rows must be kept has to drive the loop. For
// a query without joins the result goes unused by Dispatch.
JoinPlan SelectPipelineChoice::EffectiveJoinPlan(const QueryPlan& plan) {
  if (plan.JoinPlan) return *plan.JoinPlan;
  JoinPlan nested;
  nested.Algorithm = JoinAlgorithm::NestedLoop;
  const bool right = plan.Select && !plan.Select->Joins.empty() &&
                     plan.Select->Joins.front().JoinType == JoinType::Right;
  nested.OuterAccessIndex = right ? 1 : 0;
  nested.InnerAccessIndex = right ? 0 : 1;
  return nested;
}

// Looks through aliases at the outermost call and no deeper: SUM(x) AS total counts, an aggregate
// nested in another expression does not.
bool SelectPipelineChoice::ContainsAggregate(const ExprPtr& expr) {
  if (const auto* alias = expr->As<AliasExpr>()) return ContainsAggregate(alias->Expr);
  const auto* call = expr->As<FunctionCallExpr>();
  return call != nullptr && (call->Name == "COUNT" || call->Name == "SUM" || call->Name == "MAX" ||
                             call->Name == "MIN" || call->Name == "AVG");
}

bool SelectPipelineChoice::HasSelectAggregates(const ParsedSelectQuery& select) {
  return std::any_of(select.SelectItems.begin(), select.SelectItems.end(), ContainsAggregate);
}

// Null means either that the item is not a bare column or that the table lacks it. The qualifier
// is not compared.
const ColumnDef* SelectPipelineChoice::TryResolveGroupByColumn(const ExprPtr& expr,
                                                               const TableDef& table) {
  const auto* column = expr->As<ColumnRefExpr>();
  return column == nullptr ? nullptr : table.FindColumn(column->Column);
}

// Window values can be computed while reading when rows already arrive in the order asked for: one
// ascending key, the primary key, over an access that keeps order. DISTINCT, UNION and GROUP BY
// change the row set and rule it out.
bool SelectPipelineChoice::CanStreamWindowFunctions(const ParsedSelectQuery& select,
                                                    const TableAccess& access, bool join) {
  if (join || !HasWindows(select) || select.Distinct || !select.UnionBranches.empty() ||
      !select.GroupBy.empty() || select.OrderBy.size() != 1 || select.OrderBy[0].Descending) {
    return false;
  }
  const auto* key = select.OrderBy[0].Expr->As<ColumnRefExpr>();
  const ColumnDef* pk = access.Table->PrimaryKey();
  if (key == nullptr || pk == nullptr || !NameCompare::Equal(key->Column, pk->Name())) return false;
  // A qualified key must name this table, by its alias or by the table name; an unqualified key
  // needs no such test.
  if (key->Table) {
    const std::string& from_name = select.FromAlias ? *select.FromAlias : select.FromTable;
    if (!NameCompare::Equal(*key->Table, from_name) &&
        !NameCompare::Equal(*key->Table, select.FromTable)) {
      return false;
    }
  }
  return access.PreservesOrder;
}

// Does not look for aggregates itself; Evaluate consults it after ruling out both aggregate forms.
// The test for an empty GROUP BY matters because all_of is true on an empty list.
bool SelectPipelineChoice::UsesHashGrouping(const ParsedSelectQuery& select, const TableDef& table,
                                            bool join) {
  return !join && !select.GroupBy.empty() && select.UnionBranches.empty() && !select.Distinct &&
         !HasWindows(select) &&
         std::all_of(select.GroupBy.begin(), select.GroupBy.end(), [&](const ExprPtr& item) {
           return TryResolveGroupByColumn(item, table) != nullptr;
         });
}

// For UNION without ORDER BY, where duplicates must go. UNION ALL fails the UnionDistinct test and
// can still be served by Append.
bool SelectPipelineChoice::UsesMultiPassUnion(const ParsedSelectQuery& select,
                                              const TableDef& table, bool join) {
  return !join && !select.UnionBranches.empty() && select.UnionDistinct && select.OrderBy.empty() &&
         select.GroupBy.empty() && !select.Distinct && !select.Having && !HasWindows(select) &&
         NameCompare::Equal(select.FromTable, table.Name()) && select.Joins.empty() &&
         AllBranchesAppend(select, table);
}

// Does not test UnionDistinct, so UNION and UNION ALL both qualify. Requiring ORDER BY makes it
// exclusive with UsesMultiPassUnion.
bool SelectPipelineChoice::UsesMultiPassSortedUnion(const ParsedSelectQuery& select,
                                                    const TableDef& table, bool join) {
  return !join && !select.UnionBranches.empty() && !select.OrderBy.empty() &&
         select.GroupBy.empty() && !select.Distinct && !select.Having && !HasWindows(select) &&
         NameCompare::Equal(select.FromTable, table.Name()) && select.Joins.empty() &&
         AllBranchesAppend(select, table);
}

bool SelectPipelineChoice::UsesMultiPassWindow(const ParsedSelectQuery& select, bool join) {
  // An access that delivers another order than the primary key's, an index
  // or the key descending, numbers no rows as they stream: the passes sort
  // them as over a scan.
  return !join && HasWindows(select) && !select.OrderBy.empty() &&
         AllOrderKeysAreColumns(select) && select.UnionBranches.empty() && select.GroupBy.empty();
}

bool SelectPipelineChoice::NeedsMaterialization(const ParsedSelectQuery& select,
                                                bool can_stream_windows, bool append_capable) {
  if (!select.UnionBranches.empty() && !append_capable) return true;
  // Evaluate asks after Grouped and HashGrouping have both come out false, so a GROUP BY seen
  // here, such as one on an expression, has no pipeline left.
  if (!select.GroupBy.empty()) return true;
  if (HasWindows(select)) return !can_stream_windows;
  return false;
}

bool SelectPipelineChoice::UsesGroupedAggregate(const QueryPlan& plan,
                                                const ParsedSelectQuery& select) {
  // The plan must hold a HashAggregate node as well; a GROUP BY without it is left to hash
  // grouping.
  if (select.GroupBy.empty() || !plan.HasNode(QueryPlanNodeKind::HashAggregate)) return false;
  if (SelectPipelinePredicates::HasAggregateExpressions(select.SelectItems)) return true;
  // Covers an aggregate used in HAVING alone, as in selecting City grouped by City having COUNT(*)
  // > 1.
  return select.Having && SelectPipelinePredicates::HasAggregateExpression(select.Having);
}

// True when there is no ORDER BY, so UsesMultiPassWindow tests for that separately.
bool SelectPipelineChoice::AllOrderKeysAreColumns(const ParsedSelectQuery& select) {
  return std::all_of(select.OrderBy.begin(), select.OrderBy.end(), [](const OrderByItem& item) {
    return item.Expr->ExprKind() == QueryExprKind::ColumnRef;
  });
}

}  // namespace quillmark
