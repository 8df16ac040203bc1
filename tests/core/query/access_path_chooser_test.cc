/*
 * Checks how a table is reached for a given condition: full scan, primary-key lookup or one of the
 * index modes. Tests that care about the winner plan a whole statement through PlanOne and read
 * the resulting access. The cost test calls BuildCandidates directly instead, because the losing
 * candidates and their costs are not visible in a finished plan. Both routes start from the table
 * built by Tables, so its indexes and row count underlie every expected number.
 */
#include "core/query/access_path_chooser.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/query/query_parser.h"
#include "planner_test_schema.h"

namespace quillmark::access_path_chooser_test {
namespace {

using testing::Col;
using testing::Idx;
using testing::PlanOne;

// t(id PK, a, b, c, name) with an index on (a, b) and a unique one on c.
std::vector<TableDef> Tables(int32_t expected_rows = 0) {
  // With expected_rows left at 0 the estimates work from 256 rows, which is why the unfiltered
  // figures below are 256. The name column is in no index, so a condition on it alone cannot avoid
  // a full scan.
  return {TableDef("t",
                   {Col("id", QuillType::UInt32, true, true), Col("a"), Col("b"), Col("c"),
                    Col("name", QuillType::Char, false, false, 16)},
                   {Idx("t_ab", "t", {"a", "b"}), Idx("t_c", "t", {"c"}, true)}, expected_rows)};
}

// The statement names one table, so its access is the first; at() raises if the plan has none.
TableAccess Access(const std::string& where, int32_t expected_rows = 0) {
  return PlanOne(Tables(expected_rows), "SELECT a FROM t WHERE " + where).Accesses.at(0);
}

// Joins the bindings in the order they are stored, so a comparison also checks that they follow
// the index's column order, as in "a=1;b=2;".
std::string Bindings(const TableAccess& access) {
  std::string text;
  for (const auto& binding : access.Bindings)
    text += binding.Column + "=" + binding.Value->ToString() + ";";
  return text;
}

TEST(AccessPathChooserTest, ChoosesTheCheapestAccessForTheCondition) {
  struct Case {
    const char* where;
    TableAccessKind kind;
    IndexAccessMode mode;
    const char* summary;
    int32_t rows;
    const char* bindings;
  };
  // Starting from 256 rows, an equality with a value divides the estimate by 8 and a one-sided
  // range by 4. So a = 1 gives 32, a = 1 AND b = 2 gives 4, a > 5 gives 64, and a = 1 AND b < 9
  // gives 256 / 8 / 4 = 8. The equality on name also gives 32 although it needs a full scan. A
  // second equality on the same column neither binds nor lowers the estimate.
  const Case cases[] = {
      {"name = @n char[16]", TableAccessKind::FullScan, IndexAccessMode::None, "full scan", 32, ""},
      {"id = @id uint32", TableAccessKind::PrimaryKeyLookup, IndexAccessMode::None,
       "primary-key lookup on id", 1, "id=@id UInt32;"},
      {"@id uint32 = id", TableAccessKind::PrimaryKeyLookup, IndexAccessMode::None,
       "primary-key lookup on id", 1, "id=@id UInt32;"},
      {"c = 7", TableAccessKind::Index, IndexAccessMode::UniqueLookup,
       "unique index lookup via t_c", 1, "c=7;"},
      {"a = 1", TableAccessKind::Index, IndexAccessMode::PrefixScan, "index prefix scan via t_ab",
       32, "a=1;"},
      {"a = 1 AND a = 2", TableAccessKind::Index, IndexAccessMode::PrefixScan,
       "index prefix scan via t_ab", 32, "a=1;"},
      {"a = 1 AND b = 2", TableAccessKind::Index, IndexAccessMode::PrefixScan,
       "index prefix scan via t_ab", 4, "a=1;b=2;"},
      {"a > 5", TableAccessKind::Index, IndexAccessMode::RangeScan, "index range scan via t_ab", 64,
       ""},
      {"a = 1 AND b < 9", TableAccessKind::Index, IndexAccessMode::RangeScan,
       "index range scan via t_ab", 8, "a=1;"},
      // A column compared with a column of its own table binds nothing.
      {"a = b", TableAccessKind::FullScan, IndexAccessMode::None, "full scan", 256, ""},
      {"a = 1 OR id = 2", TableAccessKind::FullScan, IndexAccessMode::None, "full scan", 256, ""},
  };
  for (const Case& c : cases) {
    const TableAccess access = Access(c.where);
    EXPECT_EQ(access.Kind, c.kind) << c.where;
    EXPECT_EQ(access.Mode, c.mode) << c.where;
    EXPECT_EQ(access.Summary, c.summary) << c.where;
    EXPECT_EQ(access.EstimatedRows, c.rows) << c.where;
    EXPECT_EQ(Bindings(access), c.bindings) << c.where;
  }
}

TEST(AccessPathChooserTest, RangeBoundsFollowTheOperatorSide) {
  const TableAccess lower = Access("a > 5");
  ASSERT_TRUE(lower.LowerBound.has_value());
  EXPECT_FALSE(lower.LowerBound->Inclusive);
  EXPECT_FALSE(lower.UpperBound.has_value());
  // With the literal on the left, the comparison has to be mirrored: 5 < a is a lower bound on a,
  // not an upper one.
  const TableAccess swapped = Access("5 < a");
  ASSERT_TRUE(swapped.LowerBound.has_value());
  EXPECT_EQ(swapped.LowerBound->Value->ToString(), "5");
  const TableAccess between = Access("a BETWEEN 1 AND 9");
  ASSERT_TRUE(between.LowerBound && between.UpperBound);
  EXPECT_TRUE(between.LowerBound->Inclusive);
  EXPECT_TRUE(between.UpperBound->Inclusive);
  EXPECT_EQ(between.UpperBound->Value->ToString(), "9");
  // An equality after a range replaces it; a range after an equality is
  // never recorded.
  EXPECT_EQ(Access("a > 5 AND a = 3").Mode, IndexAccessMode::PrefixScan);
  EXPECT_EQ(Access("a = 3 AND a > 5").Mode, IndexAccessMode::PrefixScan);
}

TEST(AccessPathChooserTest, LikeNeverBindsAnAccess) {
  // The pattern's bytes are no key: probing with them finds nothing.
  const TableAccess like = Access("a LIKE \"ab%\"");
  EXPECT_EQ(like.Kind, TableAccessKind::FullScan);
  EXPECT_TRUE(like.Bindings.empty());
  // Only the equality on a is bound, although b is the next column of the same index.
  EXPECT_EQ(Access("a = 1 AND b LIKE \"x%\"").Bindings.size(), 1u);
  for (const char* sql :
       {"UPDATE t SET b = 1 WHERE a LIKE \"ab%\"", "DELETE FROM t WHERE c LIKE \"ab\""}) {
    const QueryPlan plan = PlanOne(Tables(), sql);
    EXPECT_EQ(plan.Accesses.at(0).Kind, TableAccessKind::FullScan) << sql;
    EXPECT_EQ(plan.Summary, "full scan") << sql;
    // The LIKE is still evaluated, as a filter on the rows that the full scan delivers.
    EXPECT_EQ(plan.Root->Children.at(0)->Label, "WHERE filter");
  }
}

TEST(AccessPathChooserTest, UpdateAndDeleteUseTheChosenAccess) {
  const QueryPlan del = PlanOne(Tables(), "DELETE FROM t WHERE id = @id uint32");
  EXPECT_EQ(del.Summary, "primary-key lookup on id");
  EXPECT_EQ(del.Complexity, "O(log N)");
  EXPECT_EQ(del.EstimatedRows, 1);
  const QueryPlan update = PlanOne(Tables(), "UPDATE t SET b = @b uint32 WHERE a = @a uint32");
  EXPECT_EQ(update.Summary, "index prefix scan via t_ab");
}

TEST(AccessPathChooserTest, TiesPreferTheIndexAccessOverTheFullScan) {
  // With one expected row the full scan costs 1.0 as well.
  const TableAccess access = Access("id = 1", 1);
  EXPECT_EQ(access.Kind, TableAccessKind::PrimaryKeyLookup);
}

TEST(AccessPathChooserTest, OrderedAccessesAndTheirCosts) {
  // Cost figures below use 1000 rows. The table is shared because the alias map and the candidate
  // builder both take it by shared pointer.
  const auto table = std::make_shared<const TableDef>(Tables(1000)[0]);
  TableNameMap aliases;
  aliases.Add("t", table);
  const auto order = [](const char* column, bool descending) {
    return std::vector<OrderByItem>{
        {std::make_shared<ColumnRefExpr>(std::nullopt, column), descending}};
  };
  // Builds the candidates for one ORDER BY, LIMIT and optional WHERE text. A null where leaves the
  // condition null, meaning no filter.
  const auto candidates = [&](const std::vector<OrderByItem>& order_by, ExprPtr limit,
                              const char* where = nullptr) {
    ExprPtr condition;
    if (where) {
      // The condition is taken from a complete parsed SELECT; std::get raises if the parser
      // returned another kind of statement.
      condition = std::get<std::shared_ptr<const ParsedSelectQuery>>(
                      QueryParser::Parse("q", std::string("SELECT a FROM t WHERE ") + where))
                      ->Where;
    }
    return AccessPathChooser::BuildCandidates(table, std::nullopt, aliases, condition, order_by,
                                              limit, std::nullopt);
  };
  auto all = candidates(order("a", false), nullptr);
  ASSERT_EQ(all.size(), 2u);
  // The full scan comes first and has to sort: 1000 rows read plus 1000 x log2(1000), about
  // 9965.78, for the sort.
  EXPECT_NEAR(all[0].Cost, 1000 + std::log2(1000.0) * 1000, 1e-9);
  EXPECT_NEAR(all[0].Cost, 10965.78, 0.01);
  EXPECT_EQ(all[1].Access.Mode, IndexAccessMode::OrderedScan);
  // Walking t_ab costs 1.25 per row, 1250 in all, but needs no sort and so beats the full scan.
  EXPECT_DOUBLE_EQ(all[1].Cost, 1250.0);
  EXPECT_EQ(all[1].Access.Summary, "index t_ab (ordered scan, preserves ORDER BY)");
  // A literal LIMIT lets the ordered scan stop early, which brings 1250 down to 25. A parameter's
  // value is unknown while planning, so the case after it gets a quarter of the full cost, 312.5.
  EXPECT_DOUBLE_EQ(candidates(order("a", false), std::make_shared<LiteralExpr>("10"))[1].Cost,
                   25.0);
  EXPECT_DOUBLE_EQ(
      candidates(order("a", false), std::make_shared<QueryParamExpr>("n", QuillType::UInt32, 0))[1]
          .Cost,
      312.5);
  // A descending ORDER BY on the key: the scan runs backwards, no penalty.
  const auto desc = candidates(order("id", true), nullptr);
  EXPECT_DOUBLE_EQ(desc[0].Cost, 1000.0);
  EXPECT_EQ(desc[0].Access.Summary, "full scan in descending primary-key order");
  EXPECT_EQ(candidates(order("a", true), nullptr)[1].Access.Summary,
            "index t_ab (ordered scan (descending), preserves ORDER BY)");
  // Mixed directions match neither the key nor an index.
  std::vector<OrderByItem> mixed = order("a", false);
  mixed.push_back(order("b", true)[0]);
  // Only the full scan is left, since t_ab read in either direction yields a and b both ascending
  // or both descending.
  EXPECT_EQ(candidates(mixed, nullptr).size(), 1u);
  // A prefix scan that delivers the rest of the key in order.
  const auto prefix = candidates(order("b", false), nullptr, "a = 1");
  ASSERT_EQ(prefix.size(), 2u);
  EXPECT_EQ(prefix[1].Access.Summary, "index prefix scan via t_ab (preserves ORDER BY)");
  EXPECT_TRUE(prefix[1].Access.PreservesOrder);
  EXPECT_DOUBLE_EQ(prefix[1].Cost, 129.0);  // 1000/8 + 4, below 2 * 125 * 1.2
  // Prefix and range costs on N = 256.
  const auto plain = std::make_shared<const TableDef>(Tables()[0]);
  TableNameMap plain_aliases;
  plain_aliases.Add("t", plain);
  const auto parsed = [](const char* where) {
    return std::get<std::shared_ptr<const ParsedSelectQuery>>(
               QueryParser::Parse("q", std::string("SELECT a FROM t WHERE ") + where))
        ->Where;
  };
  const auto prefix_costs = AccessPathChooser::BuildCandidates(
      plain, std::nullopt, plain_aliases, parsed("a = 1"), {}, nullptr, std::nullopt);
  EXPECT_DOUBLE_EQ(prefix_costs.at(0).Cost, 256.0);
  // 256 / 8 = 32 matching rows plus 4 make 36; the range below matches 256 / 4 = 64 rows and costs
  // 68.
  EXPECT_DOUBLE_EQ(prefix_costs.at(1).Cost, 36.0);
  const auto range_costs = AccessPathChooser::BuildCandidates(
      plain, std::nullopt, plain_aliases, parsed("a > 5"), {}, nullptr, std::nullopt);
  EXPECT_DOUBLE_EQ(range_costs.at(1).Cost, 68.0);
  // A unique index fully bound also yields a prefix scan, which costs more.
  const auto unique = AccessPathChooser::BuildCandidates(
      plain, std::nullopt, plain_aliases, parsed("c = 1"), {}, nullptr, std::nullopt);
  // In order: the full scan, the unique lookup and the prefix scan over the same index.
  ASSERT_EQ(unique.size(), 3u);
  EXPECT_DOUBLE_EQ(unique[1].Cost, 2.0);
  EXPECT_DOUBLE_EQ(unique[2].Cost, 36.0);
}

TEST(AccessPathChooserTest, OuterColumnsBindOnlyAllowedTables) {
  const std::vector<TableDef> tables = {
      Tables()[0], TableDef("u", {Col("id", QuillType::UInt32, true, true), Col("tid")}, {})};
  const QueryPlan plan = PlanOne(tables, "SELECT u.id FROM u JOIN t ON t.id = u.tid");
  // t is probed through the outer table's column; alone it would be scanned.
  ASSERT_EQ(plan.Accesses.size(), 2u);
  // Accesses follow the join order, so index 1 is t. The lookup is possible because a row of u is
  // at hand by then and supplies u.tid as the key.
  EXPECT_EQ(plan.Accesses[1].Summary, "primary-key lookup on id");
  EXPECT_EQ(plan.Accesses[1].Bindings.at(0).Value->ToString(), "u.tid");
}

}  // namespace
}  // namespace quillmark::access_path_chooser_test
