/*
 * Builds the nodes of a query plan tree and fills in the row estimate, complexity and label that a
 * builder left out. Defaults come in two stages: a node class offers its own through RowsOr and
 * TextOr, then the base constructor replaces what is still absent with the first child's value or
 * a constant. Children must be complete before their parent is built, because their values are
 * copied upwards once and not refreshed. The finished tree is flattened by DescendantsAndSelf.
 */
#include "core/query/query_plan_node.h"

#include <array>
#include <utility>

namespace quillmark {
namespace {

bool HasRows(const OptRows& rows) { return rows && *rows > 0; }

// The fallback is not checked: a fallback of zero or less passes through and is then treated as
// absent by the base constructor, which takes the first child's rows.
OptRows RowsOr(const OptRows& rows, int32_t fallback) { return HasRows(rows) ? rows : fallback; }

// Unlike a row count, a text counts as given once it is present, so an empty string is kept.
OptText TextOr(OptText text, std::string fallback) {
  return text ? std::move(text) : OptText(std::move(fallback));
}

// A null child gives a list holding one null, not an empty list. The base constructor copes with
// that, but DescendantsAndSelf dereferences each child.
std::vector<PlanNodePtr> One(PlanNodePtr child) { return {std::move(child)}; }

int32_t ChildRows(const PlanNodePtr& child) { return child ? child->EstimatedRows : 1; }

// Sum of the branch roots' rows, a branch counting at least 1, at least 1.
int32_t SumOfBranchRows(const std::vector<PlanNodePtr>& children) {
  // Summed in 64 bits so that large branches cannot overflow: two branches of 2,000,000,000 rows
  // reach 4,000,000,000 and are then capped at INT32_MAX. Branches must not be null here, unlike
  // in ChildRows.
  int64_t total = 0;
  // Branches of 5, 0 and 7 rows add up to 5 + 1 + 7 = 13.
  for (const auto& child : children) total += child->EstimatedRows > 0 ? child->EstimatedRows : 1;
  // Reached only with no branches at all, since each branch has added at least 1.
  if (total < 1) total = 1;
  return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

}  // namespace

std::string_view QueryPlanNodeKindName(QueryPlanNodeKind kind) {
  // Indexed by the enum's numeric value, so the order must match QueryPlanNodeKind, and a new kind
  // needs its name at the same position and a larger array size.
  static constexpr std::array<std::string_view, 16> kNames = {
      "Access",       "Join",       "Filter", "Aggregate",     "HashAggregate", "Distinct",
      "HashDistinct", "Append",     "Sort",   "MultiPassSort", "TopK",          "Limit",
      "Ranking",      "Projection", "Union",  "Write"};
  // A negative value becomes a huge index in this cast, so the single upper bound check covers
  // both ends.
  const auto index = static_cast<size_t>(kind);
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

QueryPlanNode::QueryPlanNode(QueryPlanNodeKind kind, std::vector<PlanNodePtr> children,
                             OptRows rows, OptText complexity, OptText label)
    : Children(std::move(children)), Kind(kind) {
  // Reads the member, because the parameter has already been moved from.
  const QueryPlanNode* first = Children.empty() ? nullptr : Children.front().get();
  // The estimate stays positive as long as the first child's is: a given count is used only above
  // zero, and a node without children gets 1.
  EstimatedRows = HasRows(rows) ? *rows : (first ? first->EstimatedRows : 1);
  Complexity = complexity ? std::move(*complexity) : (first ? first->Complexity : "O(1)");
  Label = label ? std::move(*label) : std::string(QueryPlanNodeKindName(kind));
}

std::vector<const QueryPlanNode*> QueryPlanNode::DescendantsAndSelf() const {
  std::vector<const QueryPlanNode*> nodes;
  // Explicit stack: plan trees can be as deep as the query's joins and unions.
  std::vector<const QueryPlanNode*> pending = {this};
  // The stack pops the last entry first, so children are pushed in reverse to come out in order.
  // For a root with children A and B, where A has child C, the result is root, A, C, B. A subtree
  // shared by two parents is listed once for each. The raw pointers stay valid only while the tree
  // is alive.
  while (!pending.empty()) {
    const QueryPlanNode* node = pending.back();
    pending.pop_back();
    nodes.push_back(node);
    for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it) {
      pending.push_back(it->get());
    }
  }
  return nodes;
}

// The base is initialised before the member, so the estimates are read from access before it is
// moved into Access.
TableAccessPlanNode::TableAccessPlanNode(TableAccess access)
    : QueryPlanNode(kKind, {}, access.EstimatedRows, access.Complexity, access.Summary),
      Access(std::move(access)) {}

namespace {

// Without a join plan the estimate is the larger side, not the product: 10 and 40 rows give 40.
int32_t JoinDefaultRows(const std::optional<JoinPlan>& plan, const PlanNodePtr& left,
                        const PlanNodePtr& right) {
  if (plan) return plan->EstimatedRows;
  const int32_t l = ChildRows(left);
  const int32_t r = ChildRows(right);
  return l > r ? l : r;
}

}  // namespace

// Both sides are copied into the child list, not moved, because JoinDefaultRows reads them in the
// same call and argument evaluation order is unspecified. The join plan is moved into its member
// only after the base has taken rows, complexity and description from it. If its estimate is zero
// or less, the left child's rows are used.
JoinPlanNode::JoinPlanNode(PlanNodePtr left, PlanNodePtr right, ::quillmark::JoinType join_type,
                           ExprPtr condition, std::optional<::quillmark::JoinPlan> join_plan,
                           OptRows rows, OptText complexity, OptText label)
    : QueryPlanNode(kKind, {left, right}, RowsOr(rows, JoinDefaultRows(join_plan, left, right)),
                    TextOr(std::move(complexity), join_plan ? join_plan->Complexity : "O(N * N)"),
                    TextOr(std::move(label),
                           join_plan ? join_plan->Description
                                     : std::string(JoinTypeLowerName(join_type)) + " join")),
      Condition(std::move(condition)),
      JoinPlan(std::move(join_plan)),
      JoinType(join_type) {}

// Without a given row count the estimate stays that of the child; no reduction by the predicate is
// assumed.
FilterPlanNode::FilterPlanNode(PlanNodePtr child, ExprPtr predicate, OptRows rows,
                               OptText complexity, OptText label)
    : QueryPlanNode(kKind, One(std::move(child)), rows, std::move(complexity),
                    TextOr(std::move(label), "filter")),
      Predicate(std::move(predicate)) {}

// With no grouping expressions the result is a single row; otherwise the child's rows serve as the
// upper estimate. A child of 500 rows gives 1 without grouping and 500 with it. The child is
// copied because ChildRows reads it in the same call, and group_by is moved only after the base
// has tested it for rows and label.
AggregatePlanNode::AggregatePlanNode(PlanNodePtr child, std::vector<ExprPtr> group_by,
                                     std::vector<ExprPtr> select_items, bool streaming,
                                     OptRows rows, OptText complexity, OptText label)
    : QueryPlanNode(kKind, One(child), RowsOr(rows, group_by.empty() ? 1 : ChildRows(child)),
                    std::move(complexity),
                    TextOr(std::move(label), group_by.empty() ? "aggregate" : "group aggregate")),
      GroupBy(std::move(group_by)),
      SelectItems(std::move(select_items)),
      Streaming(streaming) {}

// Estimates rows as AggregatePlanNode does, but its default complexity is fixed instead of
// inherited from the child, and its label does not depend on grouping.
HashAggregatePlanNode::HashAggregatePlanNode(PlanNodePtr child, std::vector<ExprPtr> group_by,
                                             std::vector<ExprPtr> select_items, OptRows rows,
                                             OptText complexity, OptText label)
    : QueryPlanNode(kKind, One(child), RowsOr(rows, group_by.empty() ? 1 : ChildRows(child)),
                    TextOr(std::move(complexity), "O(N)"),
                    TextOr(std::move(label), "hash aggregate")),
      GroupBy(std::move(group_by)),
      SelectItems(std::move(select_items)) {}

// Rows and complexity both default to the child's, so removed duplicates do not lower the estimate
// unless the builder passes a count.
DistinctPlanNode::DistinctPlanNode(PlanNodePtr child, OptRows rows, OptText complexity,
                                   OptText label)
    : QueryPlanNode(kKind, One(std::move(child)), rows, std::move(complexity),
                    TextOr(std::move(label), "distinct")) {}

HashDistinctPlanNode::HashDistinctPlanNode(PlanNodePtr child, OptRows rows, OptText complexity,
                                           OptText label)
    : QueryPlanNode(kKind, One(std::move(child)), rows, TextOr(std::move(complexity), "O(N)"),
                    TextOr(std::move(label), "hash distinct")) {}

// The children are copied because SumOfBranchRows reads them in the same call. The sum matters:
// the base default alone would count only the first branch.
AppendPlanNode::AppendPlanNode(std::vector<PlanNodePtr> children, OptRows rows, OptText complexity,
                               OptText label)
    : QueryPlanNode(kKind, children, RowsOr(rows, SumOfBranchRows(children)),
                    TextOr(std::move(complexity), "O(N)"),
                    TextOr(std::move(label), "append union all")) {}

SortPlanNode::SortPlanNode(PlanNodePtr child, std::vector<OrderByItem> order_by, OptRows rows,
                           OptText complexity, OptText label)
    : QueryPlanNode(kKind, One(std::move(child)), rows, TextOr(std::move(complexity), "O(N log N)"),
                    TextOr(std::move(label), "sort")),
      OrderBy(std::move(order_by)) {}

MultiPassSortPlanNode::MultiPassSortPlanNode(PlanNodePtr child, std::vector<OrderByItem> order_by,
                                             OptRows rows, OptText complexity, OptText label)
    : QueryPlanNode(kKind, One(std::move(child)), rows,
                    TextOr(std::move(complexity), "O(N * ceil(N/B))"),
                    TextOr(std::move(label), "multi-pass bounded sort")),
      OrderBy(std::move(order_by)) {}

// The limit expression is stored but not evaluated, so a builder that knows K must pass rows
// itself, or the child's full estimate is kept.
TopKPlanNode::TopKPlanNode(PlanNodePtr child, std::vector<OrderByItem> order_by, ExprPtr limit,
                           OptRows rows, OptText complexity, OptText label)
    : QueryPlanNode(kKind, One(std::move(child)), rows,
                    TextOr(std::move(complexity), "O(N * log K)"),
                    TextOr(std::move(label), "top-k ordered limit")),
      OrderBy(std::move(order_by)),
      Limit(std::move(limit)) {}

// As with top-k, a limit of 10 over a child of 1000 rows still reports 1000 unless rows is passed.
LimitPlanNode::LimitPlanNode(PlanNodePtr child, ExprPtr limit, OptRows rows, OptText complexity,
                             OptText label)
    : QueryPlanNode(kKind, One(std::move(child)), rows, std::move(complexity),
                    TextOr(std::move(label), "limit")),
      Limit(std::move(limit)) {}

// The streaming flag changes only the default label; complexity comes from the child in both
// cases.
RankingPlanNode::RankingPlanNode(PlanNodePtr child, std::vector<OrderByItem> order_by,
                                 bool streaming, OptRows rows, OptText complexity, OptText label)
    : QueryPlanNode(kKind, One(std::move(child)), rows, std::move(complexity),
                    TextOr(std::move(label), streaming ? "streaming ranking" : "ranking")),
      OrderBy(std::move(order_by)),
      Streaming(streaming) {}

ProjectionPlanNode::ProjectionPlanNode(PlanNodePtr child, std::vector<ExprPtr> select_items,
                                       OptRows rows, OptText complexity, OptText label)
    : QueryPlanNode(kKind, One(std::move(child)), rows, std::move(complexity),
                    TextOr(std::move(label), "projection")),
      SelectItems(std::move(select_items)) {}

// Deduplication raises the default complexity but not the row estimate: distinct branches of 30
// and 20 rows still give 50.
UnionPlanNode::UnionPlanNode(std::vector<PlanNodePtr> children, bool distinct, OptRows rows,
                             OptText complexity, OptText label)
    : QueryPlanNode(kKind, children, RowsOr(rows, SumOfBranchRows(children)),
                    TextOr(std::move(complexity), distinct ? "O(N log N)" : "O(N)"),
                    TextOr(std::move(label), distinct ? "union" : "union all")),
      Distinct(distinct) {}

// The default label is the name of the write kind, while rows and complexity describe the child
// that feeds the write.
WritePlanNode::WritePlanNode(QueryKind write_kind, PlanNodePtr child, OptRows rows,
                             OptText complexity, OptText label)
    : QueryPlanNode(kKind, One(std::move(child)), rows, std::move(complexity),
                    TextOr(std::move(label), std::string(QueryKindName(write_kind)))),
      WriteKind(write_kind) {}

}  // namespace quillmark
