/*
 * Turns a parsed SELECT into a tree of plan nodes, built from the source upwards, and reads the
 * plan's complexity, row estimate and summary from its root. PlanSelectState first gathers the
 * referenced tables under the names the query uses and checks the clauses against that map; only
 * then does it plan the source and pass its root to BuildSelectRoot. There each clause wraps the
 * node built so far, so a step takes its row estimate from the one below. Union branches come back
 * through PlanSelectState, so each is validated and planned as a full SELECT. Nothing is kept
 * between calls.
 */
#include "core/query/select_pipeline_planner.h"

#include <algorithm>

#include "core/model/name_compare.h"
#include "core/query/access_estimates.h"
#include "core/query/join_planner.h"
#include "core/query/query_plan_exception.h"
#include "core/query/query_planner.h"
#include "core/query/select_pipeline_predicates.h"

namespace quillmark {
namespace {

std::string Text(const char* text) { return text; }

// Caps a row estimate at k and never returns less than 1. An estimate of zero or less counts as
// unknown and yields k itself: (1000, 10) gives 10, (4, 10) gives 4, (0, 10) gives 10, and a k of
// 0 gives 1.
int32_t AtMost(int32_t rows, int32_t k) { return std::max(rows > 0 ? std::min(rows, k) : k, 1); }

// Null means that the source holds no join, which GroupingCost reads as a one-table source. The
// tree keeps ownership of the node returned.
const JoinPlanNode* FirstJoin(const QueryPlanNode& source) {
  for (const QueryPlanNode* node : source.DescendantsAndSelf()) {
    if (const auto* join = node->As<JoinPlanNode>()) return join;
  }
  return nullptr;
}

// What the grouping pipelines cost: a pass rescans the input for the next
// buffer of B rows in group order. Over a join the outer rows pass so, and
// each is joined once, by a probe or a rescan of the inner table's M rows.
// With ORDER BY, one table's groups come out a batch of B at a time, each
// batch the whole grouping again, for G groups in all; a grouped join
// already hands its groups out in the one order it accepts.
std::string GroupingCost(const QueryPlanNode& source, bool ordered) {
  const JoinPlanNode* join = FirstJoin(source);
  if (join == nullptr) return ordered ? "O(N * ceil(N/B) * ceil(G/B))" : "O(N * ceil(N/B))";
  // A join node that carries no plan counts as a rescan, so its second term is N * M; only an
  // index nested loop gets N * log M.
  const bool probed = join->JoinPlan && join->JoinPlan->Algorithm == JoinAlgorithm::IndexNestedLoop;
  return std::string("O(N * ceil(N/B) + N * ") + (probed ? "log M" : "M") + ")";
}

// ORDER BY names columns and expressions, not the aliases of the select
// list: one that names an alias would otherwise read as a column that no
// table has, with no word of why.
void RefuseOrderedAliases(const std::string& name, const ParsedSelectQuery& select,
                          const TableNameMap& aliases) {
  for (const auto& item : select.OrderBy) {
    const auto* column = item.Expr->As<ColumnRefExpr>();
    // Only a bare name can be meant as an alias. Qualified names and larger expressions are left
    // to the ValidateExpr pass over ORDER BY.
    if (column == nullptr || column->Table) continue;
    // A real column wins over an alias of the same name: ORDER BY b stays legal beside "a AS b" as
    // long as some referenced table has a column b.
    const bool in_a_table =
        std::any_of(aliases.Entries().begin(), aliases.Entries().end(), [&](const auto& entry) {
          return entry.second->FindColumn(column->Column) != nullptr;
        });
    if (in_a_table) continue;
    for (const auto& select_item : select.SelectItems) {
      const auto* alias = select_item->As<AliasExpr>();
      if (alias == nullptr || !NameCompare::Equal(alias->Alias, column->Column)) continue;
      std::string message = "Column '" + column->Column +
                            "' not found in any referenced table: ORDER BY cannot name the "
                            "alias '" + alias->Alias + "' of the select list";
      // Groups are ordered by an aggregate written out; other expressions
      // order no rows.
      const bool grouped = !select.GroupBy.empty();
      if (grouped && SelectPipelinePredicates::HasAggregateExpression(alias->Expr)) {
        message += "; order by its expression " + alias->Expr->ToString() + " instead";
      }
      // The first matching alias ends planning. A name that matches neither a column nor an alias
      // leaves the loops quietly and meets the general check afterwards.
      throw QueryPlanException(name, message);
    }
  }
}

}  // namespace

SelectPlanState SelectPipelinePlanner::PlanSelectState(const std::string& name,
                                                       const ParsedSelectQuery& select,
                                                       const TableNameMap& tables) {
  // Starts empty and is filled by the ResolveTableRef calls, so these must come before the first
  // validation: every check below looks its columns up in this map.
  TableNameMap aliases;
  QueryPlanner::ResolveTableRef(name, select.FromTable, select.FromAlias, tables, aliases);
  for (const auto& join : select.Joins) {
    QueryPlanner::ResolveTableRef(name, join.Table, join.Alias, tables, aliases);
  }
  QueryPlanner::ValidateExprList(name, select.SelectItems, aliases);
  if (select.Where) QueryPlanner::ValidateExpr(name, select.Where, aliases, "WHERE");
  for (const auto& item : select.GroupBy) QueryPlanner::ValidateExpr(name, item, aliases, "GROUP BY");
  if (select.Having) QueryPlanner::ValidateExpr(name, select.Having, aliases);
  // Goes ahead of the ORDER BY loop so that its more specific message is the one thrown.
  RefuseOrderedAliases(name, select, aliases);
  for (const auto& item : select.OrderBy) QueryPlanner::ValidateExpr(name, item.Expr, aliases);
  if (select.Limit) QueryPlanner::ValidateExpr(name, select.Limit, aliases);
  // ON conditions get the same checks: an unknown column or an IN there
  // would otherwise reach the generated join code.
  for (const auto& join : select.Joins) QueryPlanner::ValidateExpr(name, join.On, aliases, "ON");

  // The FROM table is looked up by its alias when it has one: "FROM users u" is found under u, not
  // users. The dereference relies on ResolveTableRef having entered that key.
  const std::string from_key = select.FromAlias ? *select.FromAlias : select.FromTable;
  const auto& from_table = *aliases.Find(from_key);
  SelectSourcePlan source;
  // all_of is also true for an empty list, so the test for no joins has to come first below. A
  // single join of another type sends the whole list to the sequential planner.
  const bool all_inner = std::all_of(select.Joins.begin(), select.Joins.end(),
                                     [](const auto& j) { return j.JoinType == JoinType::Inner; });
  if (select.Joins.empty()) {
    source = JoinPlanner::PlanSingleTableSource(select, aliases, from_table);
  } else if (all_inner) {
    source =
        JoinPlanner::PlanInnerJoinSource(select, aliases, from_table, select.FromAlias, from_key);
  } else {
    source = JoinPlanner::PlanSequentialJoinSource(select, aliases, from_table, select.FromAlias,
                                                   from_key);
  }
  SelectPlanState state;
  // The root stands for the whole plan: complexity and rows are copied from it, and the summary is
  // found by walking down from it.
  state.Root = BuildSelectRoot(name, select, tables, source.Root);
  state.Accesses = std::move(source.Accesses);
  state.JoinPlan = std::move(source.JoinPlan);
  state.Complexity = state.Root->Complexity;
  state.Summary = BuildSelectSummary(*state.Root);
  state.EstimatedRows = state.Root->EstimatedRows;
  return state;
}

PlanNodePtr SelectPipelinePlanner::BuildSelectRoot(const std::string& name,
                                                   const ParsedSelectQuery& select,
                                                   const TableNameMap& tables,
                                                   const PlanNodePtr& source) {
  using P = SelectPipelinePredicates;
  // Each block below takes node as its child and then replaces it, so the order of the blocks is
  // the order in which rows pass the steps. The source is kept apart because later choices examine
  // the access or join underneath.
  PlanNodePtr node = source;
  if (select.Where) {
    // The filter keeps the source's estimate, so a WHERE lowers no row count further up.
    node = std::make_shared<FilterPlanNode>(source, select.Where, source->EstimatedRows,
                                            std::nullopt, Text("WHERE filter"));
  }

  if (!select.UnionBranches.empty()) {
    // The first entry is this SELECT's own rows after WHERE, not yet projected; the branches added
    // to it are complete plans that end in their own projection.
    std::vector<PlanNodePtr> roots = {node};
    for (const auto& branch : select.UnionBranches) {
      roots.push_back(PlanSelectState(name, *branch, tables).Root);
    }
    int64_t total = 0;
    // Summed in 64 bits and then capped, because the estimates can exceed 32 bits together: three
    // roots of 1,000,000,000 rows add up to 3,000,000,000 and are stored as 2,147,483,647. A root
    // counts for at least one row.
    for (const auto& root : roots) total += std::max(root->EstimatedRows, 1);
    const auto rows =
        static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(total, 1), INT32_MAX));
    // A UNION ALL that ShouldUseAppend turns down still becomes a Union node, without duplicate
    // removal.
    if (!select.UnionDistinct && P::ShouldUseAppend(select)) {
      node = std::make_shared<AppendPlanNode>(roots, rows, std::nullopt,
                                              Text("streaming UNION ALL append"));
    } else {
      node = std::make_shared<UnionPlanNode>(roots, select.UnionDistinct, rows, std::nullopt,
                                             Text(select.UnionDistinct ? "UNION" : "UNION ALL"));
    }
  }

  // An aggregate in HAVING alone is enough: "GROUP BY a HAVING COUNT(*) > 1" is an aggregate query
  // even if its select list names just a.
  const bool has_aggregates = P::HasAggregateExpressions(select.SelectItems) ||
                              (select.Having && P::HasAggregateExpression(select.Having));
  if (has_aggregates || !select.GroupBy.empty()) {
    const bool grouped = !select.GroupBy.empty();
    // Streaming here means one result row over one table's rows. A WHERE is allowed, since it sits
    // below the aggregate.
    const bool streaming = has_aggregates && !grouped && select.UnionBranches.empty() &&
                           select.OrderBy.empty() && !select.Distinct && select.Joins.empty();
    const bool use_hash = P::CanUseHashAggregate(select, *source, has_aggregates);
    // Groups that cannot be hashed are sorted by their keys first, so that equal keys reach the
    // aggregate next to each other. "GROUP BY a + 1" takes this way, because its key is no plain
    // column.
    if (grouped && !use_hash) {
      std::vector<OrderByItem> order;
      for (const auto& item : select.GroupBy) order.push_back({item, false});
      node = std::make_shared<SortPlanNode>(node, std::move(order), node->EstimatedRows,
                                            std::nullopt, Text("GROUP BY sort"));
    }
    // There can be no more groups than input rows, so the input estimate serves as the upper
    // bound. Without GROUP BY the aggregate yields a single row.
    const int32_t rows = grouped ? std::max(node->EstimatedRows, 1) : 1;
    if (use_hash) {
      node = std::make_shared<HashAggregatePlanNode>(
          node, select.GroupBy, select.SelectItems, rows, GroupingCost(*source, false),
          Text(has_aggregates ? "hash grouped aggregate" : "hash grouping"));
    } else {
      node = std::make_shared<AggregatePlanNode>(node, select.GroupBy, select.SelectItems,
                                                 streaming, rows, std::nullopt,
                                                 Text(grouped     ? "GROUP BY aggregate"
                                                      : streaming ? "streaming aggregate"
                                                                  : "aggregate"));
    }
  }

  // Placed above the aggregate because the condition reads the values of finished groups.
  if (select.Having) {
    node = std::make_shared<FilterPlanNode>(node, select.Having, node->EstimatedRows, std::nullopt,
                                            Text("HAVING filter"));
  }
  if (select.Distinct) {
    if (select.Joins.empty() && select.UnionBranches.empty() && select.GroupBy.empty()) {
      node = std::make_shared<HashDistinctPlanNode>(node, node->EstimatedRows, std::nullopt,
                                                    Text("hash distinct"));
    } else {
      node = std::make_shared<DistinctPlanNode>(node, node->EstimatedRows, std::nullopt,
                                                Text("DISTINCT"));
    }
  }

  // Both questions are put to the node built so far, whose order is visible through a WHERE
  // filter. LIMIT 10 over an unordered plain table gives top-k, while LIMIT 1000 or no LIMIT gives
  // the multi-pass sort.
  const bool top_k = P::ShouldUseTopK(select, *node);
  const bool multi_pass = !top_k && P::ShouldUseMultiPassSort(select, *node);
  if (!select.OrderBy.empty()) {
    if (top_k) {
      // Has a value here, because top_k is true only when the same parse succeeded with 1 to 256.
      const int32_t k = *AccessEstimates::TryParseLimit(select.Limit);
      node = std::make_shared<TopKPlanNode>(node, select.OrderBy, select.Limit,
                                            AtMost(node->EstimatedRows, k), std::nullopt,
                                            Text("top-k ordered limit"));
    } else if (multi_pass) {
      node = std::make_shared<MultiPassSortPlanNode>(node, select.OrderBy, node->EstimatedRows);
    } else {
      // This branch takes the ORDER BY that the access already delivers and those over joins,
      // unions, groups and the like. Only over hashed groups is a cost text supplied, since there
      // ordering repeats the grouping for each batch.
      const bool over_groups = P::CanUseHashAggregate(select, *source, has_aggregates);
      node = std::make_shared<SortPlanNode>(
          node, select.OrderBy, node->EstimatedRows,
          over_groups ? OptText(GroupingCost(*source, true)) : std::nullopt,
          Text("ORDER BY"));
    }
  }

  if (P::HasWindowFunctions(select.SelectItems)) {
    // Asks the source rather than node, which may by now be a sort: rows can be numbered as they
    // stream only if the access itself hands them out in order.
    const bool streaming = P::PreservesRequestedOrder(*source) && select.UnionBranches.empty() &&
                           select.GroupBy.empty() && !select.Distinct;
    node = std::make_shared<RankingPlanNode>(node, select.OrderBy, streaming, node->EstimatedRows,
                                             std::nullopt,
                                             Text(streaming ? "streaming ranking" : "ranking"));
  }

  if (select.Limit && !top_k && !multi_pass) {
    // A LIMIT that cannot be parsed to a number leaves the estimate as it was: k becomes the
    // node's own estimate, and AtMost merely raises it to 1 if needed.
    const auto parsed = AccessEstimates::TryParseLimit(select.Limit);
    const int32_t k = parsed ? *parsed : node->EstimatedRows;
    node = std::make_shared<LimitPlanNode>(node, select.Limit, AtMost(node->EstimatedRows, k),
                                           std::nullopt, Text("LIMIT"));
  }

  return std::make_shared<ProjectionPlanNode>(node, select.SelectItems, node->EstimatedRows,
                                              std::nullopt, Text("SELECT projection"));
}

namespace {

// Filters are recognised by label, so these strings must match the ones BuildSelectRoot writes. A
// filter labelled otherwise stops the walk and gives the summary itself.
bool IsRowFilter(const QueryPlanNode& node) {
  return node.Kind == QueryPlanNodeKind::Filter &&
         (node.Label == "WHERE filter" || node.Label == "HAVING filter");
}

// An ORDER BY over an access that already delivers that order sorts
// nothing: the query streams, and its summary is the access's.
bool SortsNothing(const QueryPlanNode& node) {
  // The label keeps the "GROUP BY sort" out, which has the same node kind.
  if (node.Kind != QueryPlanNodeKind::Sort || node.Label != "ORDER BY") return false;
  const QueryPlanNode* below = node.Children.empty() ? nullptr : node.Children.front().get();
  while (below != nullptr && IsRowFilter(*below)) below = below->Children.front().get();
  // Anything but a table access under the filters, such as a join or an aggregate, means that the
  // sort counts as a real step.
  const auto* access = below != nullptr ? below->As<TableAccessPlanNode>() : nullptr;
  return access != nullptr && access->Access.PreservesOrder;
}

}  // namespace

std::string SelectPipelinePlanner::BuildSelectSummary(const QueryPlanNode& node) {
  const QueryPlanNode* current = &node;
  while (true) {
    // Skipped nodes are stepped through by their first child. A projection over LIMIT over a sort
    // is summed up as "LIMIT"; a projection over a WHERE filter over a full scan takes the scan's
    // label.
    if (current->Kind == QueryPlanNodeKind::Projection || IsRowFilter(*current) ||
        SortsNothing(*current)) {
      current = current->Children.front().get();
      continue;
    }
    return current->Label;
  }
}

}  // namespace quillmark
