/*
 * Describes how a query is carried out as a tree of nodes, from table accesses at the leaves up to
 * the operation that yields the result. Each concrete class ties itself to one kind through kKind,
 * passes that kind to the base constructor and adds the expressions or flags its operation needs.
 * Code that holds a base pointer walks the tree with DescendantsAndSelf and gets back to the
 * concrete type with As. Nodes are shared as pointers to const, so a tree is built from the leaves
 * up, with the children ready before the parent.
 */
#ifndef QUILLMARK_CORE_QUERY_QUERY_PLAN_NODE_H_
#define QUILLMARK_CORE_QUERY_QUERY_PLAN_NODE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/query_kind.h"
#include "core/query/join_plan.h"
#include "core/query/join_type.h"
#include "core/query/parsed_query.h"
#include "core/query/query_expr.h"
#include "core/query/table_access.h"

namespace quillmark {

// The numeric values index the name table behind QueryPlanNodeKindName, so they must stay
// contiguous from 0 and in step with that table.
enum class QueryPlanNodeKind : int32_t {
  Access = 0,
  Join = 1,
  Filter = 2,
  Aggregate = 3,
  HashAggregate = 4,
  Distinct = 5,
  HashDistinct = 6,
  Append = 7,
  Sort = 8,
  MultiPassSort = 9,
  TopK = 10,
  Limit = 11,
  Ranking = 12,
  Projection = 13,
  Union = 14,
  Write = 15,
};

// The view refers to string literals, so it may be kept without copying. A value outside the enum
// gives "Unknown".
std::string_view QueryPlanNodeKindName(QueryPlanNodeKind kind);

// Declared ahead of the class because a node's own child list is made of these pointers. Pointing
// to const lets several parents share a subtree without changing it through the pointer.
class QueryPlanNode;
using PlanNodePtr = std::shared_ptr<const QueryPlanNode>;

// A row count, complexity or label a builder may leave out; a row count of
// zero or less counts as left out too. Reports print the defaults, so they
// are fixed per node class.
using OptRows = std::optional<int32_t>;
using OptText = std::optional<std::string>;

// A node of the plan tree; rows flow from the children to the parent.
class QueryPlanNode {
 public:
  // Nodes are handled through base pointers, so destruction has to reach the concrete class's
  // members.
  virtual ~QueryPlanNode() = default;

  // The node, then each child's walk in child order (pre-order).
  std::vector<const QueryPlanNode*> DescendantsAndSelf() const;

  // Casts by comparing Kind with T::kKind instead of using dynamic_cast, and returns null on a
  // mismatch, so callers must test the result. The static_cast holds only while no two classes
  // share a kKind and each constructor passes its own kind to the base.
  template <typename T>
  const T* As() const {
    return Kind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

  // Order matters: the first child supplies the default rows and complexity, and walks follow this
  // order. Entries must not be null when the tree is walked.
  std::vector<PlanNodePtr> Children;
  // Free text for display, such as "O(N log N)"; the nodes copy it from child to parent but do not
  // combine or compare it.
  std::string Complexity;
  std::string Label;
  // Must agree with the concrete class, since As trusts it for its cast.
  QueryPlanNodeKind Kind;
  int32_t EstimatedRows;

 protected:
  // Absent values: rows of the first child (else 1), complexity of the first
  // child (else "O(1)"), label the kind's name.
  QueryPlanNode(QueryPlanNodeKind kind, std::vector<PlanNodePtr> children, OptRows rows,
                OptText complexity, OptText label);
};

// A leaf: it passes no children, so its figures come from the table access, with 1 standing in for
// a row count of zero or less.
class TableAccessPlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::Access;
  explicit TableAccessPlanNode(TableAccess access);
  TableAccess Access;
};

// The first child is the left side and the second the right, an order that also decides which side
// supplies fallback values.
class JoinPlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::Join;
  JoinPlanNode(PlanNodePtr left, PlanNodePtr right, ::quillmark::JoinType join_type,
               ExprPtr condition, std::optional<::quillmark::JoinPlan> join_plan,
               OptRows rows = std::nullopt, OptText complexity = std::nullopt,
               OptText label = std::nullopt);
  ExprPtr Condition;
  // Supplies default rows, complexity and label when present; otherwise the label is built from
  // the join type. The member hides the type of the same name inside the class, hence the
  // qualified ::quillmark::JoinPlan.
  std::optional<::quillmark::JoinPlan> JoinPlan;
  ::quillmark::JoinType JoinType;
};

// Passes on the rows of its child that satisfy the predicate; the default estimate does not
// account for those dropped.
class FilterPlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::Filter;
  FilterPlanNode(PlanNodePtr child, ExprPtr predicate, OptRows rows = std::nullopt,
                 OptText complexity = std::nullopt, OptText label = std::nullopt);
  ExprPtr Predicate;
};

class AggregatePlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::Aggregate;
  AggregatePlanNode(PlanNodePtr child, std::vector<ExprPtr> group_by,
                    std::vector<ExprPtr> select_items, bool streaming, OptRows rows = std::nullopt,
                    OptText complexity = std::nullopt, OptText label = std::nullopt);
  // Empty means one aggregate over the whole input, which sets the default estimate to 1 row and
  // the label to "aggregate".
  std::vector<ExprPtr> GroupBy;
  std::vector<ExprPtr> SelectItems;
  // Kept for readers of the plan; it affects none of the default rows, complexity or label.
  bool Streaming;
};

// A separate kind from Aggregate, so As<AggregatePlanNode>() returns null for it; code interested
// in both must ask for both.
class HashAggregatePlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::HashAggregate;
  HashAggregatePlanNode(PlanNodePtr child, std::vector<ExprPtr> group_by,
                        std::vector<ExprPtr> select_items, OptRows rows = std::nullopt,
                        OptText complexity = std::nullopt, OptText label = std::nullopt);
  std::vector<ExprPtr> GroupBy;
  std::vector<ExprPtr> SelectItems;
};

class DistinctPlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::Distinct;
  explicit DistinctPlanNode(PlanNodePtr child, OptRows rows = std::nullopt,
                            OptText complexity = std::nullopt, OptText label = std::nullopt);
};

// Differs from DistinctPlanNode in its defaults by a fixed "O(N)" complexity, where the other
// inherits its child's.
class HashDistinctPlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::HashDistinct;
  explicit HashDistinctPlanNode(PlanNodePtr child, OptRows rows = std::nullopt,
                                OptText complexity = std::nullopt, OptText label = std::nullopt);
};

// One root per UNION ALL branch, streamed one after the other.
class AppendPlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::Append;
  explicit AppendPlanNode(std::vector<PlanNodePtr> children, OptRows rows = std::nullopt,
                          OptText complexity = std::nullopt, OptText label = std::nullopt);
};

class SortPlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::Sort;
  SortPlanNode(PlanNodePtr child, std::vector<OrderByItem> order_by, OptRows rows = std::nullopt,
               OptText complexity = std::nullopt, OptText label = std::nullopt);
  std::vector<OrderByItem> OrderBy;
};

// Sorts by the same kind of key list as SortPlanNode, but its default complexity depends on B as
// well as N: with N = 1000 and B = 256, ceil(N/B) is 4.
class MultiPassSortPlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::MultiPassSort;
  MultiPassSortPlanNode(PlanNodePtr child, std::vector<OrderByItem> order_by,
                        OptRows rows = std::nullopt, OptText complexity = std::nullopt,
                        OptText label = std::nullopt);
  std::vector<OrderByItem> OrderBy;
};

// Combines ordering and limit in one node, so it holds both the sort keys and the limit
// expression.
class TopKPlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::TopK;
  TopKPlanNode(PlanNodePtr child, std::vector<OrderByItem> order_by, ExprPtr limit,
               OptRows rows = std::nullopt, OptText complexity = std::nullopt,
               OptText label = std::nullopt);
  std::vector<OrderByItem> OrderBy;
  // The constant K.
  ExprPtr Limit;
};

// Only caps the rows of its child and carries no sort keys; an order has to come from below it.
class LimitPlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::Limit;
  LimitPlanNode(PlanNodePtr child, ExprPtr limit, OptRows rows = std::nullopt,
                OptText complexity = std::nullopt, OptText label = std::nullopt);
  // A literal or a parameter.
  ExprPtr Limit;
};

class RankingPlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::Ranking;
  RankingPlanNode(PlanNodePtr child, std::vector<OrderByItem> order_by, bool streaming,
                  OptRows rows = std::nullopt, OptText complexity = std::nullopt,
                  OptText label = std::nullopt);
  std::vector<OrderByItem> OrderBy;
  // Chooses between the default labels "streaming ranking" and "ranking".
  bool Streaming;
};

// Changes the shape of rows, not their number, so by default the estimate and complexity are the
// child's.
class ProjectionPlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::Projection;
  ProjectionPlanNode(PlanNodePtr child, std::vector<ExprPtr> select_items,
                     OptRows rows = std::nullopt, OptText complexity = std::nullopt,
                     OptText label = std::nullopt);
  std::vector<ExprPtr> SelectItems;
};

// With Distinct false it has the same default rows and complexity as AppendPlanNode and differs in
// kind and label ("union all" against "append union all").
class UnionPlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::Union;
  UnionPlanNode(std::vector<PlanNodePtr> children, bool distinct, OptRows rows = std::nullopt,
                OptText complexity = std::nullopt, OptText label = std::nullopt);
  // UNION with deduplication.
  bool Distinct;
};

// Has one child slot, whose rows feed the write; its default estimate is that child's.
class WritePlanNode final : public QueryPlanNode {
 public:
  static constexpr QueryPlanNodeKind kKind = QueryPlanNodeKind::Write;
  WritePlanNode(QueryKind write_kind, PlanNodePtr child, OptRows rows = std::nullopt,
                OptText complexity = std::nullopt, OptText label = std::nullopt);
  // Tells the kinds of write apart, since they all share the single node kind Write.
  QueryKind WriteKind;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_QUERY_PLAN_NODE_H_
