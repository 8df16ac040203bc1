/*
 * Plans short SQL texts over a small fixed schema and checks which join algorithm, side roles,
 * table order and row estimate come out. Most tests go through PlanOne, which wraps the SQL in a
 * one-query SchemaModel and returns the first plan; two tests call JoinPlanner directly with
 * hand-built accesses or candidates, to reach cost ties and row counts the schema doesn't give.
 * Expected numbers follow from the table sizes in Tables(), so changing a size, key or index there
 * changes the plans expected further down. Table order is compared as one string built by
 * TableOrder.
 */
#include "core/query/join_planner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "planner_test_schema.h"

namespace quillmark::join_planner_test {
namespace {

using testing::Col;
using testing::Idx;
using testing::PlanOne;

// The schema is shaped so that each algorithm has a pair of tables that leads to it. a.id is a
// primary key, b.a_id has no index, c.a_id has the index c_a, and small.x and big.y have neither,
// which leaves a hash join for an equality between them.
std::vector<TableDef> Tables() {
  // The last argument of small and big is the row estimate, 10 and 1000. a, b and c leave it out
  // and are planned with 256 rows, which is where the 256 and 65536 (256 * 256) in the
  // expectations come from.
  return {
      TableDef("a", {Col("id", QuillType::UInt32, true, true), Col("flag", QuillType::UInt8)}, {}),
      TableDef(
          "b",
          {Col("id", QuillType::UInt32, true, true), Col("a_id", QuillType::UInt32, false, true),
           Col("w", QuillType::UInt32, false, true)},
          {}),
      TableDef(
          "c",
          {Col("id", QuillType::UInt32, true, true), Col("a_id", QuillType::UInt32, false, true)},
          {Idx("c_a", "c", {"a_id"})}),
      TableDef("small",
               {Col("id", QuillType::UInt32, true, true), Col("x", QuillType::UInt32, false, true)},
               {}, 10),
      TableDef("big",
               {Col("id", QuillType::UInt32, true, true), Col("y", QuillType::UInt32, false, true)},
               {}, 1000),
  };
}

// Joins the table names in the order the plan accesses them. Each name is followed by a space, the
// last one too, so expected strings such as "b a " must end in one.
std::string TableOrder(const QueryPlan& plan) {
  std::string text;
  for (const auto& access : plan.Accesses) text += access.Table->Name() + " ";
  return text;
}

// Covers one join per row of the table and checks the structured fields, the printed texts and the
// shape of the plan tree together, so that they can't drift apart.
TEST(JoinPlannerTest, EachJoinGetsItsAlgorithmAndTexts) {
  struct Case {
    const char* sql;
    JoinAlgorithm algorithm;
    // The outer and inner values are positions in plan.Accesses, the planned order, and not in the
    // FROM clause. In the first case outer 0 means b, because the accesses are "b a ".
    int32_t outer;
    int32_t inner;
    int32_t rows;
    const char* complexity;
    const char* description;
    const char* tables;
  };
  // For a JOIN b ON a.id = b.a_id the planner scans b (256 rows) and finds one row of a by its key
  // for each: 256 * 1 = 256. LEFT JOIN must keep a outer, and b.a_id has no index, so b is scanned
  // for every row of a: 256 * 256 = 65536. RIGHT JOIN makes b outer, so the key of a is usable
  // again. With WHERE b.id = 7 the outer side shrinks to one row, hence O(1 * log N). Hash joins
  // expect the larger side's 1000 rows.
  const Case cases[] = {
      {"SELECT b.w FROM a JOIN b ON a.id = b.a_id", JoinAlgorithm::IndexNestedLoop, 0, 1, 256,
       "O(256 * log N)", "inner join via index nested loop", "b a "},
      {"SELECT b.w FROM a LEFT JOIN b ON a.id = b.a_id", JoinAlgorithm::NestedLoop, 0, 1, 65536,
       "O(256 * N)", "left join via nested loop", "a b "},
      {"SELECT b.w FROM a RIGHT OUTER JOIN b ON a.id = b.a_id", JoinAlgorithm::IndexNestedLoop, 1,
       0, 256, "O(256 * log N)", "right join via index nested loop", "a b "},
      {"SELECT b.w FROM a FULL JOIN b ON a.id = b.a_id", JoinAlgorithm::NestedLoop, 0, 1, 256,
       "O(N * N)", "full join via two-pass nested loop", "a b "},
      {"SELECT b.w FROM a JOIN b ON a.flag = b.w", JoinAlgorithm::NestedLoop, 0, 1, 65536,
       "O(256 * N)", "inner join via nested loop", "a b "},
      {"SELECT b.w FROM a CROSS JOIN b", JoinAlgorithm::NestedLoop, 0, 1, 65536, "O(256 * N)",
       "inner join via nested loop", "a b "},
      {"SELECT COUNT(*) FROM a JOIN b ON a.id = b.a_id WHERE b.id = 7",
       JoinAlgorithm::IndexNestedLoop, 0, 1, 1, "O(1 * log N)", "inner join via index nested loop",
       "b a "},
      {"SELECT c.id FROM a JOIN c ON a.id = c.a_id", JoinAlgorithm::MergeJoin, 1, 0, 256,
       "O(N + M)", "inner join via merge join", "a c "},
      {"SELECT s.id FROM small s JOIN big g ON s.x = g.y", JoinAlgorithm::HashJoin, 1, 0, 1000,
       "O(N + M)", "inner join via hash join", "small big "},
      {"SELECT s.id FROM big g JOIN small s ON g.y = s.x", JoinAlgorithm::HashJoin, 0, 1, 1000,
       "O(N + M)", "inner join via hash join", "big small "},
  };
  for (const Case& c : cases) {
    const QueryPlan plan = PlanOne(Tables(), c.sql);
    // Must be fatal: the next line dereferences the optional.
    ASSERT_TRUE(plan.JoinPlan.has_value()) << c.sql;
    const JoinPlan& join = *plan.JoinPlan;
    EXPECT_EQ(join.Algorithm, c.algorithm) << c.sql;
    EXPECT_EQ(join.OuterAccessIndex, c.outer) << c.sql;
    EXPECT_EQ(join.InnerAccessIndex, c.inner) << c.sql;
    EXPECT_EQ(join.EstimatedRows, c.rows) << c.sql;
    EXPECT_EQ(join.Complexity, c.complexity) << c.sql;
    EXPECT_EQ(join.Description, c.description) << c.sql;
    EXPECT_EQ(TableOrder(plan), c.tables) << c.sql;
    // The plan summary is compared with the join description only when the first select item is no
    // function call; the COUNT(*) case skips this check.
    if (plan.Select->SelectItems[0]->ExprKind() != QueryExprKind::FunctionCall) {
      EXPECT_EQ(plan.Summary, c.description) << c.sql;
    }
    // Merge and hash joins compare one column from each side and record the names. For nested
    // loops, indexed or not, OuterKey must stay empty.
    const bool keyed =
        c.algorithm == JoinAlgorithm::MergeJoin || c.algorithm == JoinAlgorithm::HashJoin;
    EXPECT_EQ(join.OuterKey.has_value(), keyed) << c.sql;
    // The tree is left deep with the first access as its left leaf.
    const JoinPlanNode* node = nullptr;
    // Takes the first join node met in the walk and ignores later ones. These queries join two
    // tables, so its left child is expected to be a table access and not another join.
    for (const QueryPlanNode* each : plan.Root->DescendantsAndSelf()) {
      if (node == nullptr) node = each->As<JoinPlanNode>();
    }
    ASSERT_NE(node, nullptr) << c.sql;
    EXPECT_EQ(node->Children[0]->As<TableAccessPlanNode>()->Access.Table->Name(),
              plan.Accesses[0].Table->Name());
  }
}

// Checks that the key names follow the outer and inner roles chosen by the planner, not the order
// in which the ON condition writes its operands.
TEST(JoinPlannerTest, KeyedJoinsNameTheirColumns) {
  const QueryPlan merge = PlanOne(Tables(), "SELECT c.id FROM a JOIN c ON a.id = c.a_id");
  // The unique side (a.id) is the inner one.
  EXPECT_EQ(merge.JoinPlan->OuterKey, "a_id");
  EXPECT_EQ(merge.JoinPlan->InnerKey, "id");
  // The merge join reads c through its index on a_id, so the rows arrive ordered by the join key.
  EXPECT_EQ(merge.Accesses[1].Summary, "index c_a (ordered scan, preserves ORDER BY)");
  const QueryPlan hash = PlanOne(Tables(), "SELECT s.id FROM small s JOIN big g ON g.y = s.x");
  // The smaller table is built into the hash table.
  EXPECT_EQ(hash.Accesses[hash.JoinPlan->InnerAccessIndex].Table->Name(), "small");
  // ON is written g.y = s.x here, the other way round from the cases above. big is outer with 1000
  // rows, so its column y is the outer key, and x of small is the inner one.
  EXPECT_EQ(hash.JoinPlan->OuterKey, "y");
  EXPECT_EQ(hash.JoinPlan->InnerKey, "x");
  // Equal estimates: the FROM table is the inner side.
  const QueryPlan equal =
      PlanOne(Tables(), "SELECT s1.id FROM small s1 JOIN small s2 ON s1.x = s2.x");
  // Both sides are the same table with 10 rows, so size can't decide. The fixed choice of access 0
  // keeps the plan predictable.
  EXPECT_EQ(equal.JoinPlan->Algorithm, JoinAlgorithm::HashJoin);
  EXPECT_EQ(equal.JoinPlan->InnerAccessIndex, 0);
  // A join on two equalities is neither merged nor hashed.
  const QueryPlan two =
      PlanOne(Tables(), "SELECT s.id FROM small s JOIN big g ON s.x = g.y AND s.id = g.id");
  // Two equalities don't fit the single outer and inner key names that a keyed join carries, so
  // another algorithm must be chosen.
  EXPECT_NE(two.JoinPlan->Algorithm, JoinAlgorithm::HashJoin);
  EXPECT_NE(two.JoinPlan->Algorithm, JoinAlgorithm::MergeJoin);
}

// The second ON condition, a.id = b.w, doesn't mention c, so nothing links c to the others. The
// order stays "a b c ", although a and b joined alone on a.id = b.a_id are planned as "b a ".
TEST(JoinPlannerTest, ATableNoConditionReachesIsJoinedInWrittenOrder) {
  const QueryPlan plan =
      PlanOne(Tables(), "SELECT a.id FROM a JOIN b ON a.id = b.a_id JOIN c ON a.id = b.w");
  EXPECT_EQ(TableOrder(plan), "a b c ");
  // The root's first child is the last join made. Its left child must be the join of a and b and
  // its right child the access of c, which shows that the tree grows to the left.
  const auto* top = plan.Root->Children.at(0)->As<JoinPlanNode>();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->Children[0]->Kind, QueryPlanNodeKind::Join);
  EXPECT_EQ(top->Children[1]->As<TableAccessPlanNode>()->Access.Table->Name(), "c");
}

// Passes the same scan with cost 256.0 for all four candidates, so neither orientation is cheaper.
// The tie must go to outer 0 and inner 1, or equal costs could flip the row order of a plan.
TEST(JoinPlannerTest, EqualCostsKeepTheFromTableOuter) {
  const auto table = std::make_shared<const TableDef>(Tables()[0]);
  const AccessCandidate scan{TableAccess(table, std::nullopt, TableAccessKind::FullScan,
                                         std::nullopt, IndexAccessMode::None),
                             256.0};
  const auto choice = JoinPlanner::ChooseInnerJoinChoice(scan, scan, scan, scan);
  EXPECT_EQ(choice.JoinPlan.OuterAccessIndex, 0);
  EXPECT_EQ(choice.JoinPlan.InnerAccessIndex, 1);
}

TEST(JoinPlannerTest, OnNeverNarrowsAPreservedSide) {
  // Narrowing the side whose rows must all appear would drop them from the
  // result instead of extending them with NULLs.
  struct Case {
    const char* sql;
    // One expected access summary per table, in plan order.
    std::vector<const char*> summaries;
  };
  // In a LEFT JOIN b, a.id = 5 in ON leaves a on a full scan, while b.id = 3 may narrow b, whose
  // unmatched rows aren't kept. The same a.id = 5 in WHERE does narrow a, because WHERE removes
  // rows from the finished result. RIGHT JOIN mirrors this, and for FULL JOIN an ON condition
  // narrows neither side.
  const Case cases[] = {
      {"SELECT b.w FROM a LEFT JOIN b ON a.id = 5 AND a.id = b.a_id", {"full scan", "full scan"}},
      {"SELECT b.w FROM a LEFT JOIN b ON b.id = 3", {"full scan", "primary-key lookup on id"}},
      {"SELECT b.w FROM a LEFT JOIN b ON a.id = b.a_id WHERE a.id = 5",
       {"primary-key lookup on id", "full scan"}},
      {"SELECT b.w FROM a RIGHT JOIN b ON b.id = 3 AND a.id = b.a_id",
       {"primary-key lookup on id", "full scan"}},
      {"SELECT b.w FROM a FULL JOIN b ON a.id = 5 AND b.id = 3", {"full scan", "full scan"}},
      {"SELECT b.w FROM a FULL JOIN b ON a.id = b.a_id WHERE b.id = 3",
       {"full scan", "primary-key lookup on id"}},
      {"SELECT c.id FROM a JOIN b ON a.id = b.a_id RIGHT JOIN c ON c.id = 4 AND c.a_id = a.id",
       {"primary-key lookup on id", "full scan", "full scan"}},
      {"SELECT c.id FROM a JOIN b ON a.id = b.a_id LEFT JOIN c ON c.id = 4",
       {"primary-key lookup on id", "full scan", "primary-key lookup on id"}},
  };
  for (const Case& c : cases) {
    const QueryPlan plan = PlanOne(Tables(), c.sql);
    // Must be fatal, since the loop below indexes Accesses by the number of expected summaries.
    ASSERT_EQ(plan.Accesses.size(), c.summaries.size()) << c.sql;
    for (size_t i = 0; i < c.summaries.size(); ++i) {
      EXPECT_EQ(plan.Accesses[i].Summary, c.summaries[i]) << c.sql << " access " << i;
    }
  }
}

// Row estimates are int32_t, and 100000 * 100000 = 10000000000 is far above the maximum of
// 2147483647. The product must stop at that maximum; a wrapped value could be small or negative
// and make a huge join look cheap.
TEST(JoinPlannerTest, RowProductsSaturate) {
  const auto big = std::make_shared<const TableDef>(
      "huge", std::vector<ColumnDef>{Col("id", QuillType::UInt32, true, true)},
      std::vector<IndexDef>{}, 100000);
  const TableAccess scan(big, std::nullopt, TableAccessKind::FullScan, std::nullopt,
                         IndexAccessMode::None);
  // An index access that itself expects 100000 rows, so that the probing path reaches the limit as
  // well as the scanning path.
  const TableAccess probe(big, std::nullopt, TableAccessKind::Index,
                          IndexDef("i", "huge", false, {"id"}), IndexAccessMode::PrefixScan, {},
                          std::nullopt, std::nullopt, false, 100000);
  const int32_t max = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(JoinPlanner::BuildPhysicalJoinPlan(100000, scan, JoinType::Inner).EstimatedRows, max);
  EXPECT_EQ(JoinPlanner::BuildPhysicalJoinPlan(100000, probe, JoinType::Left).EstimatedRows, max);
  // A product that fits is kept exactly: 3 * 100000 = 300000.
  EXPECT_EQ(JoinPlanner::BuildPhysicalJoinPlan(3, scan, JoinType::Inner).EstimatedRows, 300000);
}

TEST(JoinPlannerTest, ManyTablesJoinInWrittenOrder) {
  // The join-order search grows as 2^n; past its bound the tables are joined
  // as written, quickly.
  std::vector<TableDef> tables;
  std::string sql = "SELECT t0.id FROM t0";
  std::string expected = "t0 ";
  // Builds a chain in which each table is joined by its primary key to column p of the one before,
  // as in t1.id = t0.p. With 20 tables a full search would face 2^20, about a million, subsets.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "t" + std::to_string(i);
    tables.emplace_back(name,
                        std::vector<ColumnDef>{Col("id", QuillType::UInt32, true, true),
                                               Col("p", QuillType::UInt32, false, true)},
                        std::vector<IndexDef>{}, 100000);
    if (i > 0) {
      sql += " JOIN " + name + " ON " + name + ".id = t" + std::to_string(i - 1) + ".p";
      expected += name + " ";
    }
  }
  // Only the planning is timed. The steady clock can't jump when the system time is adjusted, and
  // the generous five seconds separate a bounded search from an exponential one without depending
  // on machine speed.
  const auto start = std::chrono::steady_clock::now();
  const QueryPlan plan = PlanOne(tables, sql);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(TableOrder(plan), expected);
  EXPECT_EQ(plan.EstimatedRows, std::numeric_limits<int32_t>::max());
  // Within the bound the search still runs and may reorder.
  tables.erase(tables.begin() + JoinPlanner::kMaxSearchedTables, tables.end());
  std::string small_sql = "SELECT t0.id FROM t0";
  for (int i = 1; i < JoinPlanner::kMaxSearchedTables; ++i) {
    small_sql += " JOIN t" + std::to_string(i) + " ON t" + std::to_string(i) + ".id = t" +
                 std::to_string(i - 1) + ".p";
  }
  // Only the number of accesses is checked, as the search is free to pick another order.
  EXPECT_EQ(PlanOne(tables, small_sql).Accesses.size(),
            static_cast<size_t>(JoinPlanner::kMaxSearchedTables));
}

}  // namespace
}  // namespace quillmark::join_planner_test
