/*
 * Builds plan nodes by hand and checks the row estimate, complexity text and label their
 * constructors fill in when the caller passes none. Table and Leaf supply the bottom of the trees:
 * a table's expected rows become the access's estimate, which the nodes above inherit, add up or
 * replace. The last tests check the order of a tree walk and what a QueryPlan takes from its root.
 * Nothing is executed, so predicates and limits may be null.
 */
#include "core/query/query_plan_node.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/query/query_plan.h"

namespace quillmark::query_plan_node_test {
namespace {

// An expected_rows of 0 counts as no estimate: an access over the table then reports 256 rows,
// while 10 is taken as it is.
std::shared_ptr<const TableDef> Table(int32_t expected_rows) {
  return std::make_shared<const TableDef>(
      "t", std::vector<ColumnDef>{ColumnDef("id", QuillType::UInt32, 0, true, true)},
      std::vector<IndexDef>{IndexDef("t_a", "t", false, {"id"})}, expected_rows);
}

// The estimate travels through the table because the access gets none of its own; pass a positive
// count, since 0 would come out as 256.
PlanNodePtr Leaf(int32_t rows) {
  return std::make_shared<TableAccessPlanNode>(TableAccess(
      Table(rows), std::nullopt, TableAccessKind::FullScan, std::nullopt, IndexAccessMode::None));
}

TEST(TableAccessTest, DefaultsFollowTheTableAndTheAccessKind) {
  const TableAccess plain(Table(0), std::nullopt, TableAccessKind::FullScan, std::nullopt,
                          IndexAccessMode::None);
  EXPECT_EQ(plain.EstimatedRows, 256);
  EXPECT_EQ(plain.Complexity, "O(N)");
  EXPECT_EQ(plain.Summary, "full scan");
  EXPECT_EQ(TableAccess(Table(10), std::nullopt, TableAccessKind::FullScan, std::nullopt,
                        IndexAccessMode::None)
                .EstimatedRows,
            10);

  const IndexDef index("t_a", "t", false, {"id"});
  // Rows are positional with two adjacent bools, preserves then descending; the TableAccess call
  // in the loop takes them in the opposite order.
  struct Case {
    TableAccessKind kind;
    IndexAccessMode mode;
    bool preserves;
    bool descending;
    const char* complexity;
    const char* summary;
  };
  // The mode sets the cost of an index access: O(log N) for a unique lookup, O(N) for an ordered
  // scan, O(log N + K) otherwise. The preserves flag shows in the text of index and full scans,
  // but a primary-key lookup that sets it still expects the bare name.
  const Case cases[] = {
      {TableAccessKind::PrimaryKeyLookup, IndexAccessMode::None, true, false, "O(log N)",
       "primary-key lookup"},
      {TableAccessKind::Index, IndexAccessMode::UniqueLookup, false, false, "O(log N)",
       "index t_a (unique lookup)"},
      {TableAccessKind::Index, IndexAccessMode::PrefixScan, true, false, "O(log N + K)",
       "index t_a (prefix scan, preserves ORDER BY)"},
      {TableAccessKind::Index, IndexAccessMode::RangeScan, false, false, "O(log N + K)",
       "index t_a (range scan)"},
      {TableAccessKind::Index, IndexAccessMode::None, false, false, "O(log N + K)",
       "index t_a (scan)"},
      {TableAccessKind::Index, IndexAccessMode::OrderedScan, true, true, "O(N)",
       "index t_a (ordered scan (descending), preserves ORDER BY)"},
      {TableAccessKind::FullScan, IndexAccessMode::None, true, true, "O(N)",
       "full scan in descending primary-key order"},
      {TableAccessKind::FullScan, IndexAccessMode::None, true, false, "O(N)",
       "full scan in primary-key order"},
  };
  for (const Case& c : cases) {
    const std::optional<IndexDef> used =
        c.kind == TableAccessKind::Index ? std::optional<IndexDef>(index) : std::nullopt;
    const TableAccess access(Table(0), std::nullopt, c.kind, used, c.mode, {}, std::nullopt,
                             std::nullopt, c.descending, 0, c.preserves);
    // Several rows expect the same complexity, so the summary is printed to tell which one failed.
    EXPECT_EQ(access.Complexity, c.complexity) << c.summary;
    EXPECT_EQ(access.Summary, c.summary);
  }
  // An index access that names no index reads as a full scan.
  EXPECT_EQ(TableAccess::BuildSummary(TableAccessKind::Index, std::nullopt,
                                      IndexAccessMode::PrefixScan, false, false),
            "full scan");
}

TEST(QueryPlanNodeTest, JoinWithoutPlanTakesTheLargerChildAndItsTypeName) {
  // With no join plan the estimate is the larger input, max(40, 900) = 900, not the product.
  const JoinPlanNode join(Leaf(40), Leaf(900), JoinType::Left, nullptr, std::nullopt);
  EXPECT_EQ(join.EstimatedRows, 900);
  EXPECT_EQ(join.Complexity, "O(N * N)");
  EXPECT_EQ(join.Label, "left join");
  JoinPlan plan;
  plan.Complexity = "O(N + M)";
  plan.Description = "inner join via hash join";
  plan.EstimatedRows = 77;
  // A join plan overrides all three defaults: its 77 wins although the larger child still has 900
  // rows.
  const JoinPlanNode with_plan(Leaf(40), Leaf(900), JoinType::Inner, nullptr, plan);
  EXPECT_EQ(with_plan.EstimatedRows, 77);
  EXPECT_EQ(with_plan.Complexity, "O(N + M)");
  EXPECT_EQ(with_plan.Label, "inner join via hash join");
}

TEST(QueryPlanNodeTest, BranchNodesSumTheirBranchRows) {
  // The projection is given 0 rows, which counts as absent and falls back to its leaf's 5, so the
  // sum is 5 + 5 + 7 = 17.
  const AppendPlanNode append(
      {Leaf(5), std::make_shared<ProjectionPlanNode>(Leaf(5), std::vector<ExprPtr>{}, 0), Leaf(7)});
  EXPECT_EQ(append.EstimatedRows, 17);
  EXPECT_EQ(append.Complexity, "O(N)");
  EXPECT_EQ(append.Label, "append union all");
  // No branches would sum to 0; the estimate is held at 1 instead.
  EXPECT_EQ(AppendPlanNode({}).EstimatedRows, 1);
  // Removing duplicates raises the cost and changes the label, but the estimate stays the plain
  // sum, 5 + 7 = 12.
  const UnionPlanNode distinct({Leaf(5), Leaf(7)}, true);
  EXPECT_EQ(distinct.EstimatedRows, 12);
  EXPECT_EQ(distinct.Complexity, "O(N log N)");
  EXPECT_EQ(distinct.Label, "union");
  const UnionPlanNode all({Leaf(5)}, false);
  EXPECT_EQ(all.Complexity, "O(N)");
  EXPECT_EQ(all.Label, "union all");
}

TEST(QueryPlanNodeTest, SingleChildNodesTakeTheirClassDefaults) {
  // The cases share this leaf, so an expected 50 means the count was inherited from the child.
  const PlanNodePtr leaf = Leaf(50);
  const std::vector<ExprPtr> group = {std::make_shared<ColumnRefExpr>(std::nullopt, "id")};
  struct Case {
    PlanNodePtr node;
    int32_t rows;
    const char* complexity;
    const char* label;
  };
  // The ungrouped aggregate is the exception on rows: it yields one row whatever its input, while
  // the grouped one keeps 50, the most groups that 50 rows can form.
  const Case cases[] = {
      {std::make_shared<FilterPlanNode>(leaf, nullptr), 50, "O(N)", "filter"},
      {std::make_shared<AggregatePlanNode>(leaf, std::vector<ExprPtr>{}, std::vector<ExprPtr>{},
                                           true),
       1, "O(N)", "aggregate"},
      {std::make_shared<AggregatePlanNode>(leaf, group, std::vector<ExprPtr>{}, false), 50, "O(N)",
       "group aggregate"},
      {std::make_shared<HashAggregatePlanNode>(leaf, group, std::vector<ExprPtr>{}), 50, "O(N)",
       "hash aggregate"},
      {std::make_shared<DistinctPlanNode>(leaf), 50, "O(N)", "distinct"},
      {std::make_shared<HashDistinctPlanNode>(leaf), 50, "O(N)", "hash distinct"},
      {std::make_shared<SortPlanNode>(leaf, std::vector<OrderByItem>{}), 50, "O(N log N)", "sort"},
      {std::make_shared<MultiPassSortPlanNode>(leaf, std::vector<OrderByItem>{}), 50,
       "O(N * ceil(N/B))", "multi-pass bounded sort"},
      {std::make_shared<TopKPlanNode>(leaf, std::vector<OrderByItem>{}, nullptr), 50,
       "O(N * log K)", "top-k ordered limit"},
      {std::make_shared<LimitPlanNode>(leaf, nullptr), 50, "O(N)", "limit"},
      {std::make_shared<RankingPlanNode>(leaf, std::vector<OrderByItem>{}, true), 50, "O(N)",
       "streaming ranking"},
      {std::make_shared<RankingPlanNode>(leaf, std::vector<OrderByItem>{}, false), 50, "O(N)",
       "ranking"},
      {std::make_shared<ProjectionPlanNode>(leaf, std::vector<ExprPtr>{}), 50, "O(N)",
       "projection"},
      {std::make_shared<WritePlanNode>(QueryKind::Delete, leaf), 50, "O(N)", "Delete"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.node->EstimatedRows, c.rows) << c.label;
    EXPECT_EQ(c.node->Complexity, c.complexity) << c.label;
    EXPECT_EQ(c.node->Label, c.label);
  }
  // Given values win; a non-positive row count counts as absent.
  const FilterPlanNode given(leaf, nullptr, 9, std::string("O(1)"), std::string("WHERE filter"));
  EXPECT_EQ(given.EstimatedRows, 9);
  EXPECT_EQ(given.Complexity, "O(1)");
  EXPECT_EQ(given.Label, "WHERE filter");
  EXPECT_EQ(FilterPlanNode(leaf, nullptr, -3).EstimatedRows, 50);
}

TEST(QueryPlanNodeTest, DescendantsAndSelfWalksPreOrder) {
  const PlanNodePtr a = Leaf(1);
  const PlanNodePtr b = Leaf(2);
  const auto join = std::make_shared<JoinPlanNode>(a, b, JoinType::Inner, nullptr, std::nullopt);
  const auto filter = std::make_shared<FilterPlanNode>(join, nullptr);
  const auto c = Leaf(3);
  const UnionPlanNode root({filter, c}, false);
  const auto nodes = root.DescendantsAndSelf();
  // Addresses are compared, so identity and order both count: a parent precedes its children, and
  // the whole filter subtree precedes its sibling c.
  const std::vector<const QueryPlanNode*> expected = {&root,   filter.get(), join.get(),
                                                      a.get(), b.get(),      c.get()};
  EXPECT_EQ(nodes, expected);
}

TEST(QueryPlanTest, DefaultsComeFromTheRootAndSortBufferStartsAt256) {
  const auto root = std::make_shared<ProjectionPlanNode>(Leaf(12), std::vector<ExprPtr>{});
  // The remaining arguments are empty, so the figures can come from the root alone: Leaf(12) gives
  // the projection 12, which gives the plan 12.
  const QueryPlan plan("q", QueryKind::Select, root, {}, {}, std::nullopt);
  EXPECT_EQ(plan.EstimatedRows, 12);
  EXPECT_EQ(plan.Complexity, "O(N)");
  EXPECT_EQ(plan.Summary, "projection");
  EXPECT_EQ(plan.SortBufferRows, 256);
}

}  // namespace
}  // namespace quillmark::query_plan_node_test
