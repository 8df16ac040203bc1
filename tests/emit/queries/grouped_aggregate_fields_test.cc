// The grouped-aggregate field model: the field list and its names, the
// names HAVING and ORDER BY find fields by, and every shape without a C
// form refused at generation with a query error naming the query and line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/query/select_pipeline_choice.h"
#include "emit/cli/cli_runner.h"
#include "emit/queries/query_emitter.h"
#include "query_test_schema.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quillmark::grouped_aggregate_fields_test {
namespace {

using test::Refusal;

// Flattens a field to one line so that a mismatch prints readably, for example "count_star int64_t
// 1 star". The kind is printed as its enumerator number: in the cases below 0 is a key, 1 COUNT, 2
// SUM, 3 AVG, 4 MIN and 5 MAX. Reordering that enum changes the expected strings.
std::string Describe(const GroupedAggregateField& field) {
  return field.FieldName + " " + field.CType + " " + std::to_string(static_cast<int>(field.Kind)) +
         (field.IsCountStar ? " star" : "") + (field.HasNullFlag() ? " nullable" : "");
}

TEST(GroupedAggregateFieldsTest, SelectItemsThenHavingThenOrderByAggregates) {
  // An alias names the field; otherwise the name joins function and column, as in avg_score. An
  // aggregate that already has a field adds no second one. The SUM, AVG, MIN and MAX fields here
  // carry a null flag, even over joined, which itself is never NULL, while COUNT carries none. SUM
  // keeps the signedness of its column: int64_t for score, uint64_t for joined.
  const struct {
    const char* sql;
    std::vector<std::string> fields;
  } cases[] = {
      // SUM is 64 bits wide; HAVING's SUM(score) is the select item total.
      {"SELECT region, COUNT(*), SUM(score) AS total FROM Customer GROUP BY region "
       "HAVING AVG(score) > 10 AND SUM(score) > 3 ORDER BY MAX(joined) DESC",
       {"region uint16_t 0", "count_star int64_t 1 star", "total int64_t 2 nullable",
        "avg_score double 3 nullable", "max_joined uint32_t 5 nullable"}},
      // A nullable key carries its flag; COUNT of an expression counts its
      // known values and is no COUNT(*).
      {"SELECT COUNT(score + 1) AS known, city AS town, MIN(score), SUM(joined) FROM Customer "
       "GROUP BY city HAVING COUNT(*) > 1",
       {"known int64_t 1", "town char 0 nullable", "min_score int32_t 4 nullable",
        "sum_joined uint64_t 2 nullable", "count_star int64_t 1 star"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The fields point into the plan's columns: the plan must outlive them.
    const QueryPlan plan = test::PlanQuery(c.sql);
    for (const auto& field : QueryEmitter::BuildGroupedAggregateFields(plan)) {
      got.push_back(Describe(field));
    }
    // Comparing the whole vector pins the order and number of fields as well as their contents, so
    // a duplicate SUM(score) would show up here.
    EXPECT_EQ(got, c.fields) << c.sql;
  }
}

// One field answers to several spellings: its alias, its key column with or without the table
// alias, and the text of its aggregate, all regardless of case. C.Region and AREA therefore reach
// the same field.
TEST(GroupedAggregateFieldsTest, ReferencesFindFieldsByTextAliasAndKeyColumn) {
  const QueryPlan plan = test::PlanQuery(
      "SELECT c.region AS area, SUM(o.qty) AS total FROM Customer c JOIN OrderLine o ON "
      "o.customer_id = c.id GROUP BY c.region");
  const auto fields = QueryEmitter::BuildGroupedAggregateFields(plan);
  const auto references = QueryEmitter::BuildGroupedAggregateReferenceMap(fields);
  const struct {
    const char* name;
    const char* field;
  } cases[] = {{"c.region", "area"},        {"AREA", "area"},   {"region", "area"},
               {"C.Region", "area"},        {"total", "total"}, {"SUM(o.qty)", "total"},
               {"sum(O.QTY)", "total"}};
  for (const auto& c : cases) {
    const GroupedAggregateField* found = references.Find(c.name);
    // Must be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(found, nullptr) << c.name;
    EXPECT_EQ(found->FieldName, c.field) << c.name;
  }
  // qty is only the argument of SUM, not an output or a key, so by itself it finds nothing.
  EXPECT_EQ(references.Find("qty"), nullptr);
  // The planner resolves ORDER BY items as columns, so an output alias
  // reaches the order resolution only from here.
  const auto alias = std::make_shared<ColumnRefExpr>(std::nullopt, "total");
  EXPECT_EQ(QueryEmitter::ResolveGroupedAggregateOrderField(alias, references, plan).FieldName,
            "total");
  // placed matches no field of this query. The resolver returns a field rather than a pointer that
  // could be null, so a miss has to throw.
  const auto plain = std::make_shared<ColumnRefExpr>(std::nullopt, "placed");
  EXPECT_THROW(QueryEmitter::ResolveGroupedAggregateOrderField(plain, references, plan),
               std::exception);
}

// Each refused row breaks one rule, and the full message is compared so that a query refused for
// some other reason does not pass.
TEST(GroupedAggregateFieldsTest, ShapesWithoutACFormAreRefused) {
  const std::string at = "Query 'q': (line " + std::to_string(test::kQueryLine) + ") ";
  // An ungrouped plain column and a computed or constant item are refused with different messages.
  // SUM, AVG, MIN and MAX take only a bare column, whereas COUNT also accepts an expression such
  // as score + 1, as the field test above shows. The last row matters because an unaliased
  // SUM(score) is named sum_score, and C does not allow two struct members with one name.
  const struct {
    const char* sql;
    std::string expected;
  } cases[] = {
      {"SELECT city, region, COUNT(*) FROM Customer GROUP BY city",
       "Grouped aggregate queries currently require every non-aggregate SELECT expression to "
       "appear in GROUP BY."},
      {"SELECT city, SUM(score) + 1 FROM Customer GROUP BY city",
       "Grouped aggregate queries currently require direct GROUP BY columns and aggregate "
       "functions in the SELECT list."},
      {"SELECT city, 5, COUNT(*) FROM Customer GROUP BY city",
       "Grouped aggregate queries currently require direct GROUP BY columns and aggregate "
       "functions in the SELECT list."},
      {"SELECT COUNT(*) FROM Customer GROUP BY city",
       "Grouped aggregate queries currently require each GROUP BY expression to appear in the "
       "SELECT list."},
      {"SELECT city, SUM(score + 1) FROM Customer GROUP BY city",
       "SUM requires a direct column reference."},
      {"SELECT city, AVG(*) FROM Customer GROUP BY city", "AVG requires a direct column reference."},
      {"SELECT city, MIN(score * 2) FROM Customer GROUP BY city",
       "MIN requires a direct column reference."},
      {"SELECT city, MAX(name) FROM Customer GROUP BY city",
       "MAX of a text (char) column is not supported: only COUNT takes one"},
      {"SELECT city, COUNT(*) FROM Customer GROUP BY city HAVING score > 1",
       "Grouped aggregate expression 'score' is not supported by the emitter."},
      {"SELECT city, COUNT(*) FROM Customer GROUP BY city HAVING city LIKE \"a%\"",
       "Grouped aggregate expression '(city LIKE \"a%\")' is not supported by the emitter."},
      {"SELECT city, COUNT(*) FROM Customer GROUP BY city HAVING city NOT LIKE \"a%\"",
       "Grouped aggregate expression '(city NOT LIKE \"a%\")' is not supported by the emitter."},
      {"SELECT city, COUNT(*) FROM Customer GROUP BY city ORDER BY score",
       "ORDER BY expression 'score' is not supported by the grouped aggregate emitter."},
      // Keys are copied and compared whole; byte strings and numeric arrays
      // have no such C value, text and numbers have no sum.
      {"SELECT note, COUNT(*) FROM OrderLine GROUP BY note",
       "GROUP BY column 'note' is an array or varbinary column: only scalar columns and char "
       "text are group keys"},
      {"SELECT region, SUM(city) FROM Customer GROUP BY region",
       "SUM of a text (char) column is not supported: only COUNT takes one"},
      {"SELECT region, AVG(name) FROM Customer GROUP BY region",
       "AVG of a text (char) column is not supported: only COUNT takes one"},
      {"SELECT customer_id, MIN(note) FROM OrderLine GROUP BY customer_id",
       "MIN of a varbinary column is not supported: only COUNT takes one"},
      // HAVING's SUM(score) becomes a member named like the alias.
      {"SELECT region, COUNT(*) AS sum_score FROM Customer GROUP BY region HAVING SUM(score) > 1",
       "Grouped aggregate outputs 'COUNT(*) AS sum_score' and 'SUM(score)' both have the field "
       "name 'sum_score'; give one an alias"},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.sql), at + c.expected) << c.sql;
  // The counterpart of the table: shapes close to the refused ones that must still pass. COUNT
  // takes a text column, HAVING may use IS NULL, COALESCE and a parameter on aggregates, and ORDER
  // BY may mix an aggregate with a key. Refusal reports "accepted" when nothing was refused.
  for (const char* sql :
       {"SELECT city, COUNT(name) FROM Customer GROUP BY city HAVING MAX(score) IS NULL OR "
        "COALESCE(SUM(score), -1) <> @p int32",
        "SELECT city, COUNT(*) FROM Customer GROUP BY city ORDER BY COUNT(*) DESC, city"}) {
    EXPECT_EQ(Refusal(sql), "accepted") << sql;
  }
}

// References that the planner resolves before they get here.
TEST(GroupedAggregateFieldsTest, ColumnResolutionIsStrict) {
  const QueryPlan plan = test::PlanQuery(
      "SELECT o.zone, COUNT(*) FROM Customer c JOIN OrderLine o ON o.customer_id = c.id "
      "GROUP BY o.zone");
  const std::string at = "Query 'q': (line " + std::to_string(test::kQueryLine) + ") ";
  // The join gives four distinct outcomes: x names no table of the query, city belongs to Customer
  // and so is unknown under o, nothing exists in neither table, and id exists in both, so without
  // a qualifier it cannot be decided.
  const struct {
    std::optional<std::string> table;
    const char* column;
    std::string expected;
  } cases[] = {
      {"x", "zone", "Unknown grouped aggregate column reference 'x.zone'."},
      {"o", "city", "Unknown grouped aggregate column 'city'."},
      {std::nullopt, "nothing", "Unknown grouped aggregate column 'nothing'."},
      {std::nullopt, "id", "Ambiguous grouped aggregate column 'id'."},
  };
  for (const auto& c : cases) {
    try {
      (void)QueryEmitter::ResolveQueryColumn(plan, ColumnRefExpr(c.table, c.column));
      // Reached only when the lookup succeeds, which would mean a bad reference was silently bound
      // to some column.
      ADD_FAILURE() << c.column;
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), at + c.expected);
    }
  }
  // An aliased access answers to its table name too.
  const ResolvedQueryColumn found =
      QueryEmitter::ResolveQueryColumn(plan, ColumnRefExpr("OrderLine", "ZONE"));
  ASSERT_NE(found.Column, nullptr);
  EXPECT_EQ(found.Column->Name(), "zone");
  EXPECT_TRUE(QueryEmitter::MatchesAccessAlias(*found.Access, "orderline"));
  EXPECT_TRUE(QueryEmitter::MatchesAccessAlias(*found.Access, "O"));
  // c is the alias of the other access in the join, so it must not match this one.
  EXPECT_FALSE(QueryEmitter::MatchesAccessAlias(*found.Access, "c"));
}

TEST(GroupedAggregateFieldsTest, KeysWithoutAColumnStopTheKeyCode) {
  const QueryPlan plan = test::PlanQuery("SELECT city, COUNT(*) FROM Customer GROUP BY city");
  // Only the name is set, so the key has no resolved column behind it. Both key functions must
  // report that as a query error instead of emitting code for a column that is not there.
  GroupedAggregateField key;
  key.FieldName = "k";
  CodeWriter writer;
  QueryHelpers helpers;
  const std::string at = "Query 'q': (line " + std::to_string(test::kQueryLine) + ") ";
  try {
    // The row map is empty too, so the expected message also shows that the missing column is what
    // gets reported.
    QueryEmitter::EmitGroupedAggregateKeyEquals(writer, {key}, RowVarMap(), plan, "g", "same",
                                                helpers);
    ADD_FAILURE();
  } catch (const std::exception& error) {
    EXPECT_EQ(error.what(), at + "Grouped aggregate key equality requires resolved group columns.");
  }
  try {
    // Group initialization has its own check and its own message, so it is tried separately with
    // the same key.
    QueryEmitter::EmitGroupedAggregateGroupInit(writer, key, RowVarMap(), "iter->", plan, "g");
    ADD_FAILURE();
  } catch (const std::exception& error) {
    EXPECT_EQ(error.what(),
              at + "Grouped aggregate group initialization requires a resolved column.");
  }
}

// The planner plans no merge or hash join under GROUP BY; a plan built
// here does, and the header and the source refuse it alike.
TEST(GroupedAggregateFieldsTest, GroupedJoinsOtherThanNestedLoopsAreRefused) {
  QueryPlan plan = test::PlanQuery(
      "SELECT o.zone, COUNT(*) FROM Customer c JOIN OrderLine o ON o.customer_id = c.id "
      "GROUP BY o.zone");
  // The unmodified plan has to pass both emitters first. Otherwise the refusals below could come
  // from the query itself rather than from the join algorithm.
  EXPECT_NO_THROW(QueryEmitter::EmitHeader(plan));
  EXPECT_NO_THROW(QueryEmitter::EmitSource(plan));
  // A copy of the join plan in effect, taken before the loop changes anything. Each round starts
  // again from it, so the algorithm is the only difference from the accepted plan.
  const JoinPlan nested = SelectPipelineChoice::EffectiveJoinPlan(plan);
  for (const JoinAlgorithm algorithm : {JoinAlgorithm::MergeJoin, JoinAlgorithm::HashJoin}) {
    plan.JoinPlan = nested;
    plan.JoinPlan->Algorithm = algorithm;
    // Header and source are produced by separate calls, so a check in just one of them would let
    // the other emit code for a join it cannot handle.
    for (const bool header : {true, false}) {
      try {
        (void)(header ? QueryEmitter::EmitHeader(plan) : QueryEmitter::EmitSource(plan));
        ADD_FAILURE() << static_cast<int>(algorithm);
      } catch (const std::exception& error) {
        // rfind with position 0 tests for a prefix: it returns 0 only if the message starts with
        // this text. The rest of the message is left open, and the whole text is printed on
        // failure.
        EXPECT_EQ(std::string(error.what()).rfind("Query 'q' uses a grouped aggregate with JOIN", 0),
                  0u)
            << error.what();
      }
    }
  }
}

// A refused grouped query stops generation before any file is written.
TEST(GroupedAggregateFieldsTest, RefusedGroupedQueryWritesNoFile) {
  test::TempDir dir;
  // Grouping this join by c.city is refused, although grouping the same join by o.zone is accepted
  // above. The schema goes into the same directory as the output, so it is the one file expected
  // at the end.
  const std::string schema = dir.Write(
      "shop.quil", test::SchemaWithQuery("SELECT c.city, COUNT(*) FROM Customer c JOIN OrderLine "
                                         "o ON o.customer_id = c.id GROUP BY c.city",
                                         "by_city"));
  test::FakeConsole console;
  // Runs the whole command, so the refusal has to travel from the emitter to exit code 1 and an
  // "Error: " line on the error stream.
  const int code = CliRunner::Run(
      {schema, "--block-count", "1024", "-o", dir.File("out"), "--yes", "--quiet"},
      ProductProfile{"Quillmark"}, console);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(console.err.rfind("Error: Query 'by_city' uses a grouped aggregate with JOIN", 0), 0u)
      << console.err;
  std::vector<std::string> written;
  // Walks the whole temporary directory and not just out, which may not exist after a refusal.
  // Only regular files count, so an output directory created but left empty would not fail the
  // test.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
    if (entry.is_regular_file()) written.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(written, std::vector<std::string>{"shop.quil"});
}

}  // namespace
}  // namespace quillmark::grouped_aggregate_fields_test
