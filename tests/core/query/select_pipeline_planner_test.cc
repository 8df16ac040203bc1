/*
 * Plans SELECT statements and checks which operators are chosen, how they are stacked and what
 * rows and cost they claim. Chain flattens a plan into one line, so a whole pipeline compares as a
 * single string, while the other plan tests look at single properties. The choice turns on whether
 * the access already delivers the wanted order, whether a LIMIT is known when planning and whether
 * the input is one table or a join. The last test calls the expression predicates directly,
 * without a plan.
 */
#include "core/query/select_pipeline_planner.h"

#include <gtest/gtest.h>

#include "core/query/select_pipeline_predicates.h"
#include "planner_test_schema.h"

namespace quillmark::select_pipeline_planner_test {
namespace {

using testing::Col;
using testing::Idx;
using testing::PlanOne;

// No expected row count is given, so a plain scan counts 256 rows. There is no secondary index, so
// t delivers an order through its primary key alone.
std::vector<TableDef> Tables() {
  return {
      TableDef("t", {Col("id", QuillType::UInt32, true, true), Col("a"), Col("b"), Col("g")}, {}),
      TableDef("u", {Col("id", QuillType::UInt32, true, true), Col("tid")}, {}),
  };
}

// Labels from the root down the first child, then rows of each.
std::string Chain(const QueryPlan& plan) {
  std::string text;
  // Follows the first child alone: the inner side of a join and later union branches do not
  // appear, though a union's row count still includes them.
  for (const QueryPlanNode* node = plan.Root.get(); node != nullptr;
       node = node->Children.empty() ? nullptr : node->Children[0].get()) {
    if (!text.empty()) text += " < ";
    text += node->Label + " #" + std::to_string(node->EstimatedRows);
  }
  return text;
}

// GROUP BY on a plain column of one table hashes; an expression such as b + 1, or a join below,
// falls back to a sort before the aggregate. DISTINCT likewise hashes on one table but not over a
// join. UNION ALL over the same table becomes a streaming append, while t with u stays an ordinary
// UNION ALL.
TEST(SelectPipelinePlannerTest, EachPipelineShape) {
  struct Case {
    const char* sql;
    const char* summary;
    const char* chain;
  };
  // Sorting changes at 256 rows: LIMIT 256 is planned as top-k, LIMIT 257 as a multi-pass sort,
  // and so is LIMIT @n, whose value is unknown when planning. The filter b = 1 lowers the scan
  // from 256 to 32 rows, so the append of both scans counts 256 + 32 = 288.
  const Case cases[] = {
      {"SELECT * FROM t", "full scan", "SELECT projection #256 < full scan #256"},
      {"SELECT a FROM t WHERE b = 1 ORDER BY a LIMIT 10", "top-k ordered limit",
       "SELECT projection #10 < top-k ordered limit #10 < WHERE filter #32 < full scan #32"},
      {"SELECT a FROM t ORDER BY a LIMIT 256", "top-k ordered limit",
       "SELECT projection #256 < top-k ordered limit #256 < full scan #256"},
      {"SELECT a FROM t ORDER BY a LIMIT 257", "multi-pass bounded sort",
       "SELECT projection #256 < multi-pass bounded sort #256 < full scan #256"},
      {"SELECT a FROM t ORDER BY a LIMIT @n uint32", "multi-pass bounded sort",
       "SELECT projection #256 < multi-pass bounded sort #256 < full scan #256"},
      {"SELECT id FROM t ORDER BY id LIMIT 5", "LIMIT",
       "SELECT projection #5 < LIMIT #5 < ORDER BY #256 < full scan in primary-key order #256"},
      {"SELECT a FROM t LIMIT @n uint32", "LIMIT",
       "SELECT projection #256 < LIMIT #256 < full scan #256"},
      {"SELECT b, COUNT(*) FROM t GROUP BY b", "hash grouped aggregate",
       "SELECT projection #256 < hash grouped aggregate #256 < full scan #256"},
      {"SELECT b FROM t GROUP BY b HAVING COUNT(*) > 1", "hash grouped aggregate",
       "SELECT projection #256 < HAVING filter #256 < hash grouped aggregate #256 < full scan "
       "#256"},
      {"SELECT b + 1, COUNT(*) FROM t GROUP BY b + 1", "GROUP BY aggregate",
       "SELECT projection #256 < GROUP BY aggregate #256 < GROUP BY sort #256 < full scan #256"},
      {"SELECT b FROM t GROUP BY b", "hash grouping",
       "SELECT projection #256 < hash grouping #256 < full scan #256"},
      {"SELECT t.b FROM t JOIN u ON t.id = u.tid GROUP BY t.b", "GROUP BY aggregate",
       "SELECT projection #256 < GROUP BY aggregate #256 < GROUP BY sort #256 < "
       "inner join via index nested loop #256 < full scan #256"},
      {"SELECT COUNT(*) FROM t", "streaming aggregate",
       "SELECT projection #1 < streaming aggregate #1 < full scan #256"},
      {"SELECT COUNT(*) FROM t ORDER BY b", "multi-pass bounded sort",
       "SELECT projection #1 < multi-pass bounded sort #1 < aggregate #1 < full scan #256"},
      {"SELECT DISTINCT b FROM t", "hash distinct",
       "SELECT projection #256 < hash distinct #256 < full scan #256"},
      {"SELECT DISTINCT t.b FROM t JOIN u ON t.id = u.tid", "DISTINCT",
       "SELECT projection #256 < DISTINCT #256 < inner join via index nested loop #256 < full scan "
       "#256"},
      {"SELECT a FROM t UNION ALL SELECT a FROM t WHERE b = 1", "streaming UNION ALL append",
       "SELECT projection #288 < streaming UNION ALL append #288 < full scan #256"},
      {"SELECT a FROM t UNION ALL SELECT tid FROM u", "UNION ALL",
       "SELECT projection #512 < UNION ALL #512 < full scan #256"},
      {"SELECT a FROM t UNION SELECT tid FROM u", "UNION",
       "SELECT projection #512 < UNION #512 < full scan #256"},
      {"SELECT id, ROW_NUMBER() FROM t ORDER BY id", "streaming ranking",
       "SELECT projection #256 < streaming ranking #256 < ORDER BY #256 < "
       "full scan in primary-key order #256"},
      {"SELECT a, RANK() AS r FROM t ORDER BY a", "ranking",
       "SELECT projection #256 < ranking #256 < ORDER BY #256 < full scan #256"},
  };
  for (const Case& c : cases) {
    const QueryPlan plan = PlanOne(Tables(), c.sql);
    EXPECT_EQ(plan.Summary, c.summary) << c.sql;
    EXPECT_EQ(Chain(plan), c.chain) << c.sql;
    // The plan's own figures must agree with its root: LIMIT 10 gives 10 in both.
    EXPECT_EQ(plan.EstimatedRows, plan.Root->EstimatedRows);
    EXPECT_EQ(plan.Complexity, plan.Root->Complexity);
  }
}

// An ORDER BY that the access already delivers sorts nothing; the summary
// names the access, through WHERE, up to a LIMIT that stands above it.
TEST(SelectPipelinePlannerTest, SummaryOfAnOrderTheAccessDeliversNamesTheAccess) {
  // The index on a lets an ORDER BY a skip the sort, while b has no index and still needs one.
  const std::vector<TableDef> tables = {TableDef(
      "t", {Col("id", QuillType::UInt32, true, true), Col("a"), Col("b")}, {Idx("t_a", "t", {"a"})})};
  // LIMIT 300 is too large for a top-k, yet no multi-pass sort appears, because index t_a already
  // returns the rows in the order of a.
  const struct {
    const char* sql;
    const char* summary;
  } cases[] = {
      {"SELECT id FROM t ORDER BY id", "full scan in primary-key order"},
      {"SELECT id FROM t WHERE b = 2 ORDER BY id", "full scan in primary-key order"},
      {"SELECT a FROM t ORDER BY a", "index t_a (ordered scan, preserves ORDER BY)"},
      {"SELECT a FROM t ORDER BY a LIMIT 300", "LIMIT"},
      {"SELECT id, ROW_NUMBER() FROM t ORDER BY id", "streaming ranking"},
      {"SELECT b FROM t ORDER BY b", "multi-pass bounded sort"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlanOne(tables, c.sql).Summary, c.summary) << c.sql;
}

// A grouping pipeline rescans its input for each buffer of B rows, and its
// ORDER BY runs the whole grouping again for each batch of B groups; over
// a join each outer row is joined once, by a probe or a rescan. The plan
// states that cost, not one pass.
TEST(SelectPipelinePlannerTest, GroupingPlansStateTheCostOfTheirPasses) {
  // u.tid = t.id reaches t through its primary key, which gives the N * log M term; u.w = t.a has
  // no index to use, so the inner table is rescanned for each outer row, N * M.
  const std::vector<TableDef> tables = {
      TableDef("t", {Col("id", QuillType::UInt32, true, true), Col("a"), Col("b")}, {}),
      TableDef("u", {Col("id", QuillType::UInt32, true, true), Col("tid", QuillType::UInt32, false, true),
                     Col("w")},
               {})};
  const struct {
    const char* sql;
    // For example, 600 rows with a buffer of 256 take ceil(600/256) = 3 passes; if they form 300
    // groups, ordering them takes ceil(300/256) = 2 batches, so 3 * 2 = 6 passes. WHERE, HAVING
    // and LIMIT leave the stated cost unchanged.
    const char* complexity;
  } cases[] = {
      {"SELECT b, COUNT(*) FROM t GROUP BY b", "O(N * ceil(N/B))"},
      {"SELECT b, COUNT(*) FROM t WHERE a = 1 GROUP BY b HAVING COUNT(*) > 1 LIMIT 5",
       "O(N * ceil(N/B))"},
      {"SELECT b FROM t GROUP BY b", "O(N * ceil(N/B))"},
      {"SELECT b, COUNT(*) FROM t GROUP BY b ORDER BY b", "O(N * ceil(N/B) * ceil(G/B))"},
      {"SELECT b FROM t GROUP BY b ORDER BY b DESC", "O(N * ceil(N/B) * ceil(G/B))"},
      {"SELECT u.w, COUNT(*) FROM u JOIN t ON u.tid = t.id GROUP BY u.w",
       "O(N * ceil(N/B) + N * log M)"},
      {"SELECT u.w, COUNT(*) FROM u JOIN t ON u.w = t.a GROUP BY u.w", "O(N * ceil(N/B) + N * M)"},
  };
  for (const auto& c : cases) {
    const QueryPlan plan = PlanOne(tables, c.sql);
    EXPECT_EQ(plan.Complexity, c.complexity) << c.sql;
  }
}

TEST(SelectPipelinePlannerTest, UnionBranchesKeepTheirOwnPipelines) {
  // The WHERE belongs to the second branch, but the trailing ORDER BY applies to the whole union,
  // so its node must sit above the union node.
  const QueryPlan plan =
      PlanOne(Tables(), "SELECT a FROM t UNION SELECT tid FROM u WHERE id = 3 ORDER BY a");
  const auto& node = *plan.Root->Children.at(0);
  EXPECT_EQ(node.Label, "ORDER BY");
  const auto& union_node = *node.Children.at(0);
  EXPECT_EQ(union_node.Complexity, "O(N log N)");
  // Guards the unchecked Children[1] below.
  ASSERT_EQ(union_node.Children.size(), 2u);
  EXPECT_EQ(union_node.Children[1]->Label, "SELECT projection");
  EXPECT_EQ(union_node.Children[1]->Children.at(0)->Label, "WHERE filter");
  // Only the main statement's accesses are the plan's.
  EXPECT_EQ(plan.Accesses.size(), 1u);
  // A branch's names are checked too.
  EXPECT_EQ(testing::PlanError(Tables(), "SELECT a FROM t UNION SELECT nope FROM u"),
            "Query 'q': (line 3) Column 'nope' not found in any referenced table");
}

TEST(SelectPipelinePlannerTest, PredicatesReadFunctionNamesAsWritten) {
  using P = SelectPipelinePredicates;
  // The predicates judge a call by its name, so the star argument is filler.
  const auto call = [](const char* name) {
    return std::make_shared<FunctionCallExpr>(name, std::vector<ExprPtr>{StarExpr::Instance()});
  };
  EXPECT_TRUE(P::HasAggregateExpression(call("COUNT")));
  // The match is exact: COUNT is recognised, count is not.
  EXPECT_FALSE(P::HasAggregateExpression(call("count")));
  // The search passes through the alias and into the arguments of COALESCE to find SUM.
  EXPECT_TRUE(P::HasAggregateExpression(std::make_shared<AliasExpr>(
      std::make_shared<FunctionCallExpr>("COALESCE", std::vector<ExprPtr>{call("SUM")}), "s")));
  // Both operands of a binary expression matter here: the window function is on the right, behind
  // a literal.
  EXPECT_TRUE(P::ContainsWindowFunction(
      std::make_shared<BinaryExpr>(std::make_shared<LiteralExpr>("1"), "+", call("ROW_NUMBER"))));
  // A window function's arguments are not searched.
  EXPECT_FALSE(P::ContainsWindowFunction(
      std::make_shared<FunctionCallExpr>("COALESCE", std::vector<ExprPtr>{call("RANK")})));
}

}  // namespace
}  // namespace quillmark::select_pipeline_planner_test
