/*
 * Runs SQL through the planner against a two-table schema and checks either the error message or
 * the shape of the plan. The error tests compare whole messages from PlanError, which returns "no
 * error" on success, and so also fix which of several mistakes is reported first. The plan tests
 * take one QueryPlan from PlanOne and follow it from the write node at the root down to its
 * access. Where the exception's type or query name matters, QueryPlanner::Plan is called directly.
 */
#include "core/query/query_planner.h"

#include <gtest/gtest.h>

#include "core/query/query_parse_exception.h"
#include "core/query/query_plan_exception.h"
#include "planner_test_schema.h"

namespace quillmark::query_planner_test {
namespace {

using testing::Col;
using testing::PlanError;
using testing::PlanOne;

// Both tables have an id, so a bare id is ambiguous once they are joined, while age exists in
// users alone. users expects 100 rows; orders gives no count and is estimated at 256.
std::vector<TableDef> Shop() {
  return {
      TableDef("users",
               {Col("id", QuillType::UInt32, true, true),
                Col("name", QuillType::Char, false, false, 16), Col("age", QuillType::UInt8)},
               {}, 100),
      TableDef("orders",
               {Col("id", QuillType::UInt32, true, true),
                Col("user_id", QuillType::UInt32, false, true), Col("total", QuillType::Int64)},
               {}),
  };
}

// IN is refused at the top of WHERE, under NOT, inside a function argument and in ON, so the check
// has to descend through whole expressions.
TEST(QueryPlannerTest, EveryPlanningErrorHasItsMessage) {
  struct Case {
    const char* sql;
    const char* message;
  };
  // Some rows hold two mistakes and pin the order of the checks. A repeated table name is reported
  // before the ambiguous age it causes, an unknown INSERT column before the mismatch of two
  // columns against one value, and an unknown SET column before the bad alias in WHERE. A
  // qualified miss names the table behind the alias, so o.nope speaks of 'orders'. Repeated
  // columns are matched without regard to case, and the message quotes the later spelling: id then
  // ID reports 'ID'.
  const Case cases[] = {
      {"SELECT a FROM nowhere", "Unknown table 'nowhere'"},
      {"INSERT INTO nowhere (a) VALUES (1)", "Unknown table 'nowhere'"},
      {"SELECT id FROM users JOIN nowhere ON 1 = 1", "Unknown table 'nowhere'"},
      {"SELECT u.id FROM users u JOIN orders u ON u.id = 1",
       "Duplicate table reference or alias 'u'"},
      {"SELECT age FROM users JOIN users ON age = 1", "Duplicate table reference or alias 'users'"},
      {"SELECT x.id FROM users", "Unknown table alias 'x'"},
      {"SELECT users.nope FROM users", "Column 'nope' not found in table 'users'"},
      {"SELECT nope FROM users", "Column 'nope' not found in any referenced table"},
      {"SELECT id FROM users JOIN orders ON users.id = orders.user_id",
       "Ambiguous column 'id' \u2014 qualify with table alias"},
      {"SELECT a.age FROM users a JOIN users b ON a.id = b.id WHERE age = 1",
       "Ambiguous column 'age' \u2014 qualify with table alias"},
      {"SELECT id FROM users WHERE id IN @ids uint32",
       "IN is not supported by Quillmark query code generation."},
      {"SELECT id FROM users WHERE NOT id NOT IN @ids uint32",
       "NOT IN is not supported by Quillmark query code generation."},
      {"SELECT COALESCE((id IN @i uint32), 1) FROM users",
       "IN is not supported by Quillmark query code generation."},
      {"INSERT INTO users (id, age) VALUES (1)",
       "INSERT column count (2) does not match value count (1)"},
      {"UPSERT users (id) VALUES (1, 2)", "UPSERT column count (1) does not match value count (2)"},
      {"INSERT INTO users (id, nope) VALUES (1)", "Column 'nope' not found in table 'users'"},
      {"UPDATE users SET nope = 1 WHERE x.id = 1", "Column 'nope' not found in table 'users'"},
      {"UPDATE users SET age = 1 WHERE u.id = 1", "Unknown table alias 'u'"},
      {"DELETE FROM users WHERE nope = 1", "Column 'nope' not found in any referenced table"},
      {"SELECT * FROM users u JOIN orders o ON o.nope = u.id",
       "Column 'nope' not found in table 'orders'"},
      {"SELECT * FROM users u JOIN orders o ON o.user_id IN u.id",
       "IN is not supported by Quillmark query code generation."},
      // A column written twice would take the later value without a word.
      {"INSERT INTO users (id, age, ID) VALUES (1, 2, 3)",
       "Column 'ID' is named twice in the INSERT column list"},
      {"UPSERT users (age, age) VALUES (1, 2)",
       "Column 'age' is named twice in the UPSERT column list"},
      {"UPDATE users SET age = 1, name = \"x\", Age = 2 WHERE id = 1",
       "Column 'Age' is set twice in SET"},
      // ORDER BY takes expressions, not the select list's aliases.
      {"SELECT age, COUNT(*) AS n FROM users GROUP BY age ORDER BY n DESC",
       "Column 'n' not found in any referenced table: ORDER BY cannot name the alias 'n' of the "
       "select list; order by its expression COUNT(*) instead"},
      {"SELECT age + 1 AS older FROM users ORDER BY older",
       "Column 'older' not found in any referenced table: ORDER BY cannot name the alias 'older' "
       "of the select list"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlanError(Shop(), c.sql), std::string("Query 'q': (line 3) ") + c.message) << c.sql;
  }
}

TEST(QueryPlannerTest, OnlyImplementedFunctionsPass) {
  // An unknown call would reach the generated code as the constant 0, so
  // WHERE NOT ABS(x) > 3 would match every row.
  struct Case {
    const char* sql;
    const char* message;
  };
  // An unknown name is quoted as written, 'abs' or 'ABS'. For nested calls the message names the
  // enclosing aggregate, not the nearest function: MIN inside COALESCE inside MAX is reported as
  // an argument of MAX, so the restriction carries down through ordinary functions.
  const Case cases[] = {
      {"SELECT id FROM users WHERE NOT ABS(age) > 3",
       "Unknown function 'ABS'; supported functions are COUNT, SUM, MIN, MAX, AVG, RANK, "
       "ROW_NUMBER and COALESCE"},
      {"SELECT abs(age) FROM users",
       "Unknown function 'abs'; supported functions are COUNT, SUM, MIN, MAX, AVG, RANK, "
       "ROW_NUMBER and COALESCE"},
      {"INSERT INTO users (id) VALUES (NOW())",
       "Unknown function 'NOW'; supported functions are COUNT, SUM, MIN, MAX, AVG, RANK, "
       "ROW_NUMBER and COALESCE"},
      {"SELECT id FROM users WHERE COUNT(*) > 1",
       "Aggregate function 'COUNT' is not allowed in WHERE"},
      {"SELECT id FROM users WHERE RANK() = 1", "Ranking function 'RANK' is not allowed in WHERE"},
      {"UPDATE users SET age = MAX(age)", "Aggregate function 'MAX' is not allowed in SET"},
      {"UPSERT users (id) VALUES (SUM(id))",
       "Aggregate function 'SUM' is not allowed in UPSERT values"},
      {"SELECT * FROM users u JOIN orders o ON SUM(o.total) = u.id",
       "Aggregate function 'SUM' is not allowed in ON"},
      // Grouping by an aggregate, or aggregating an aggregate, has no group
      // to evaluate the inner call in.
      {"SELECT COUNT(*) FROM users GROUP BY COUNT(*)",
       "Aggregate function 'COUNT' is not allowed in GROUP BY"},
      {"SELECT age FROM users GROUP BY age, RANK()",
       "Ranking function 'RANK' is not allowed in GROUP BY"},
      {"SELECT SUM(COUNT(age)) FROM users",
       "Aggregate function 'COUNT' is not allowed in the argument of SUM"},
      {"SELECT age, MAX(age + COALESCE(MIN(age), 0)) FROM users GROUP BY age",
       "Aggregate function 'MIN' is not allowed in the argument of MAX"},
      {"SELECT COUNT(ROW_NUMBER()) FROM users",
       "Ranking function 'ROW_NUMBER' is not allowed in the argument of COUNT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlanError(Shop(), c.sql), std::string("Query 'q': (line 3) ") + c.message) << c.sql;
  }
  // The eight names listed in the error text must pass together, and HAVING is a clause where an
  // aggregate is allowed.
  EXPECT_EQ(PlanError(Shop(),
                      "SELECT COUNT(*), SUM(age), MIN(age), MAX(age), AVG(age), COALESCE(age, 0), "
                      "RANK(), ROW_NUMBER() FROM users GROUP BY age HAVING COUNT(*) > 1"),
            "no error");
  // Lower-case names pass too, so the lookup of supported functions ignores case.
  EXPECT_EQ(PlanError(Shop(), "SELECT age, count(*), max(age) FROM users GROUP BY age"),
            "no error");
}

TEST(QueryPlannerTest, MessagesNameTheQueryOnceWithItsLine) {
  const std::string unknown = "SELECT x FROM users";
  EXPECT_EQ(PlanError(Shop(), unknown, 12),
            "Query 'q': (line 12) Column 'x' not found in any referenced table");
  // A line of 0 drops the parenthesised part and leaves the query name alone in the prefix.
  EXPECT_EQ(PlanError(Shop(), unknown, 0),
            "Query 'q': Column 'x' not found in any referenced table");
  EXPECT_EQ(PlanError(Shop(), "SELECT a FROM users WHERE a = (1, 2)", 3),
            "Query 'q': (line 3) Expected RightParen but got Comma ','");
  EXPECT_EQ(PlanError(Shop(), "SELECT a FROM users WHERE a = (1, 2)", 0),
            "Query 'q': Expected RightParen but got Comma ','");
  EXPECT_EQ(PlanError(Shop(), "SELECT a FROM users WHERE a = #", 7),
            "Query 'q': (line 7) Line 1: Unexpected character '#'");
  EXPECT_EQ(PlanError(Shop(), "SELECT a FROM users WHERE a = #", 0),
            "Query 'q': Line 1: Unexpected character '#'");
  // PlanError reduces a failure to text, so the exception type is checked on the planner itself:
  // bad syntax gives QueryParseException, an unknown column in well-formed SQL gives
  // QueryPlanException.
  SchemaModel model(
      Shop(), {QueryDef("q", QueryKind::Select, "SELECT a FROM users WHERE a = #", {}, 7)}, 1);
  EXPECT_THROW(QueryPlanner::Plan(model), QueryParseException);
  SchemaModel bad_name(Shop(), {QueryDef("q", QueryKind::Select, "SELECT x FROM users", {}, 7)}, 1);
  EXPECT_THROW(QueryPlanner::Plan(bad_name), QueryPlanException);
}

TEST(QueryPlannerTest, PlanningStopsAtTheFirstFailingQuery) {
  // The valid query comes first, so the name in the exception has to be that of the failing query,
  // not simply the first in the model.
  SchemaModel model(Shop(),
                    {QueryDef("good", QueryKind::Select, "SELECT id FROM users", {}, 4),
                     QueryDef("bad", QueryKind::Select, "SELECT x FROM users", {}, 5)},
                    1);
  try {
    QueryPlanner::Plan(model);
    // Without this line a planner that accepted the bad query would pass the test unnoticed.
    FAIL() << "no error";
  } catch (const QueryPlanException& error) {
    EXPECT_EQ(error.QueryName, "bad");
  }
}

TEST(QueryPlannerTest, NamesMatchTheSchemaWhateverTheirCase) {
  EXPECT_EQ(PlanError(Shop(), "SELECT ID, U.Name FROM USERS u WHERE AGE = 1"), "no error");
  EXPECT_EQ(PlanError(Shop(), "DELETE FROM Users WHERE USERS.ID = 1"), "no error");
  // A self-join is accepted once its two uses have different aliases; without them it is the
  // duplicate reference rejected above.
  EXPECT_EQ(PlanError(Shop(), "SELECT a.age FROM users a JOIN users b ON a.id = b.id"), "no error");
}

TEST(QueryPlannerTest, InsertAndUpsertWriteThroughThePrimaryKey) {
  // The literal 3 is not a parameter, so both statements expect a single entry in Parameters.
  for (const char* sql : {"INSERT INTO USERS (ID, age) VALUES (@id uint32, 3)",
                          "UPSERT users (id) VALUES (@id uint32)"}) {
    const QueryPlan plan = PlanOne(Shop(), sql);
    // Ends the test on a wrong count, because the next line refers to element 0.
    ASSERT_EQ(plan.Accesses.size(), 1u);
    const TableAccess& access = plan.Accesses[0];
    EXPECT_EQ(access.Kind, TableAccessKind::PrimaryKeyLookup);
    EXPECT_EQ(access.Summary, "primary-key lookup");
    // The estimate is the table's expected 100 rows, not the one row being written.
    EXPECT_EQ(access.EstimatedRows, 100);
    EXPECT_FALSE(plan.JoinPlan.has_value());
    // Summary and cost come from the access, not from the write node, whose label is the query
    // kind.
    EXPECT_EQ(plan.Summary, "primary-key lookup");
    EXPECT_EQ(plan.Complexity, "O(log N)");
    EXPECT_EQ(plan.EstimatedRows, 100);
    EXPECT_EQ(plan.Parameters.size(), 1u);
    EXPECT_EQ(plan.Root->Kind, QueryPlanNodeKind::Write);
    EXPECT_EQ(plan.Root->Children.at(0)->Kind, QueryPlanNodeKind::Access);
    EXPECT_EQ(plan.Select, nullptr);
  }
  const QueryPlan insert = PlanOne(Shop(), "INSERT INTO orders (id) VALUES (1)");
  EXPECT_EQ(insert.Kind, QueryKind::Insert);
  EXPECT_NE(insert.Insert, nullptr);
  EXPECT_EQ(insert.Root->Label, "Insert");
  EXPECT_EQ(insert.Accesses[0].EstimatedRows, 256);
  const QueryPlan upsert = PlanOne(Shop(), "UPSERT orders (id) VALUES (1)");
  EXPECT_EQ(upsert.Kind, QueryKind::Upsert);
  EXPECT_NE(upsert.Upsert, nullptr);
  EXPECT_EQ(upsert.Root->Label, "Upsert");
}

TEST(QueryPlannerTest, UpdateAndDeleteFilterTheirAccess) {
  // Without a WHERE the access is the direct child of the write node; in the UPDATE below a filter
  // sits between the two.
  const QueryPlan del = PlanOne(Shop(), "DELETE FROM users");
  EXPECT_EQ(del.Kind, QueryKind::Delete);
  EXPECT_NE(del.Delete, nullptr);
  EXPECT_EQ(del.Root->Label, "Delete");
  EXPECT_EQ(del.Root->Children.at(0)->Kind, QueryPlanNodeKind::Access);

  const QueryPlan update = PlanOne(Shop(), "UPDATE users SET age = @a uint8 WHERE age > 3");
  EXPECT_EQ(update.Kind, QueryKind::Update);
  EXPECT_NE(update.Update, nullptr);
  EXPECT_EQ(update.Root->Label, "Update");
  // Refers into update's own tree, so it must not outlive update.
  const auto& filter = update.Root->Children.at(0);
  EXPECT_EQ(filter->Kind, QueryPlanNodeKind::Filter);
  EXPECT_EQ(filter->Label, "WHERE filter");
  EXPECT_EQ(filter->Children.at(0)->Kind, QueryPlanNodeKind::Access);
  EXPECT_EQ(update.Summary, update.Accesses.at(0).Summary);
  EXPECT_EQ(update.EstimatedRows, update.Accesses.at(0).EstimatedRows);
}

TEST(QueryPlannerTest, StripQueryPrefixRemovesOnlyItsOwnPrefix) {
  // The quoted name must match exactly, case included: 'Q' against q leaves the message whole,
  // unlike table and column names in SQL.
  EXPECT_EQ(QueryPlanner::StripQueryPrefix("q", "Query 'q': text"), "text");
  EXPECT_EQ(QueryPlanner::StripQueryPrefix("q", "Query 'Q': text"), "Query 'Q': text");
  EXPECT_EQ(QueryPlanner::StripQueryPrefix("q", "text"), "text");
}

}  // namespace
}  // namespace quillmark::query_planner_test
