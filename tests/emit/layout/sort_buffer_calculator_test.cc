/*
 * Checks how many rows a query's sort buffer gets from a stack budget, and which error appears
 * when the budget is too small. Each test builds a schema from SQL text, lets the query planner
 * turn it into plans and passes these to ComputeAllSortBuffers, which stores the row counts in the
 * plans and returns the errors. The expected figures are worked by hand from the 100-byte rows of
 * t, and budgets just at and just below a limit show where it lies.
 */
#include "emit/layout/sort_buffer_calculator.h"

#include <gtest/gtest.h>

#include "core/query/query_planner.h"

namespace quillmark::sort_buffer_calculator_test {
namespace {

// t has 100-byte rows (no null bitmap); o is joined to it.
constexpr const char* kTables =
    "CREATE TABLE t (id uint32 PRIMARY KEY, g uint8 NOT NULL, v int32 NOT NULL, "
    "data uint8[91] NOT NULL) EXPECT 500;\n"
    "CREATE TABLE o (id uint32 PRIMARY KEY, tv int32 NOT NULL) EXPECT 300;\n";

// Holds the row count of the first plan together with the errors of the whole run. A failed sizing
// still leaves a row count behind, so the two have to be checked separately.
struct Sized {
  int32_t rows;
  std::vector<std::string> errors;
};

Sized Size(const std::string& query, int32_t budget) {
  const SchemaModel model = SchemaModel::Build(std::string(kTables) + "QUERY q " + query + "\n");
  std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
  // Sizing writes SortBufferRows into the plans in place, so it must run before the count is read
  // for the result.
  auto errors = SortBufferCalculator::ComputeAllSortBuffers(plans, budget);
  return {plans.at(0).SortBufferRows, errors};
}

TEST(SortBufferCalculatorTest, PipelinesAndBoundaries) {
  struct Case {
    const char* name;
    const char* query;
    int32_t budget;
    int32_t rows;
    const char* error;  // empty: none
  };
  // Plans without a sort buffer keep 256 rows whatever the budget. For a multi-pass sort the count
  // is the budget less the overhead, divided by the row size, and it must be at least 2: (337 -
  // 137) / 100 = 2 passes, while 336 gives 1 and is an error. The count stored on failure is still
  // 2. The suggested stack is the budget plus the missing rows: 336 + 100 = 436, or 100 + 2 * 100
  // = 300 when the overhead alone exceeds the budget.
  const Case cases[] = {
      {"write query needs no buffer", "DELETE FROM t WHERE v = @v int32", 300, 256, ""},
      {"streaming lookup needs no buffer", "SELECT id FROM t WHERE id = @id uint32", 300, 256, ""},
      // Top-K: ten rows of 104 bytes as the C struct lays them out (the
      // packed row is 100), two counters, the opening transaction's
      // superblock and serial, the LIMIT pair and 64 bytes.
      {"top-K that fits", "SELECT id FROM t ORDER BY v LIMIT 10", 1136, 10, ""},
      {"top-K one byte short", "SELECT id FROM t ORDER BY v LIMIT 10", 1135, 10,
       "Query 'q': its iterator takes 1136 bytes, more than --max-stack 1135; generate with "
       "--max-stack 1136 or more."},
      // Multi-pass sort: overhead 48 (scan) + 8 (one ORDER BY item) + 81 = 137.
      {"multi-pass sort at exactly two rows", "SELECT id FROM t ORDER BY v", 337, 2, ""},
      {"multi-pass sort one row short", "SELECT id FROM t ORDER BY v", 336, 2,
       "Query 'q' cannot run within the current --max-stack of 336 bytes: table 't' has "
       "100-byte rows, which is too wide. Either increase --max-stack to at least 436, or reduce "
       "the row size of 't'."},
      // A parameter LIMIT adds its 4 bytes and the limit field 4 more.
      {"multi-pass sort with LIMIT", "SELECT id FROM t ORDER BY v LIMIT @n uint32", 345,
       2, ""},
      // Grouped aggregate: 48 + 4 (param) + 8 + A (1 + 8) + 83 = 152.
      {"grouped aggregate", "SELECT g, COUNT(*) FROM t WHERE v > @x int32 GROUP BY g", 65536,
       (65536 - 152) / 100, ""},
      {"negative quotient", "SELECT id FROM t ORDER BY v", 100, 2,
       "Query 'q' cannot run within the current --max-stack of 100 bytes: table 't' has "
       "100-byte rows, which is too wide. Either increase --max-stack to at least 300, or reduce "
       "the row size of 't'."},
  };
  for (const auto& c : cases) {
    const Sized sized = Size(c.query, c.budget);
    EXPECT_EQ(sized.rows, c.rows) << c.name;
    if (std::string(c.error).empty()) {
      // The streamed text is evaluated just when the expectation fails, so at(0) is not called on
      // an empty list.
      EXPECT_TRUE(sized.errors.empty()) << c.name << ": " << sized.errors.at(0);
    } else {
      // The assertion ends the test if the count is wrong, which keeps errors[0] below from
      // reading an empty vector.
      ASSERT_EQ(sized.errors.size(), 1u) << c.name;
      EXPECT_EQ(sized.errors[0], c.error) << c.name;
    }
  }
}

TEST(SortBufferCalculatorTest, EveryPlanIsSizedAndErrorsKeepPlanOrder) {
  const SchemaModel model = SchemaModel::Build(std::string(kTables) +
                                               "QUERY a SELECT id FROM t ORDER BY v\n"
                                               "QUERY b SELECT id FROM t\n"
                                               "QUERY c SELECT id FROM t ORDER BY g\n");
  std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
  // A budget of 300 leaves (300 - 137) / 100 = 1 row for query a, below the minimum of 2. Query b
  // streams its rows and gives no error, so the second message must belong to c; a failure in one
  // plan does not stop the sizing of later ones.
  const auto errors = SortBufferCalculator::ComputeAllSortBuffers(plans, 300);
  ASSERT_EQ(errors.size(), 2u);
  // Calling rfind with position 0 tests for a prefix, so the check depends on the query name and
  // not on the rest of the message.
  EXPECT_EQ(errors[0].rfind("Query 'a'", 0), 0u);
  EXPECT_EQ(errors[1].rfind("Query 'c'", 0), 0u);
  EXPECT_EQ(plans[0].SortBufferRows, 2);
  EXPECT_EQ(plans[1].SortBufferRows, 256);
}

TEST(SortBufferCalculatorTest, GroupedAggregateRowEstimate) {
  const SchemaModel model = SchemaModel::Build(std::string(kTables) +
                                               "QUERY q SELECT g, SUM(v), AVG(v), MAX(data) AS m "
                                               "FROM t GROUP BY g\n");
  const auto plans = QueryPlanner::Plan(model);
  const auto& items = plans.at(0).Select->SelectItems;
  // g 1 + SUM(v) 4 + AVG 8 + MAX(data) 91.
  EXPECT_EQ(SortBufferCalculator::EstimateGroupedAggregateRowBytes(items, plans[0].Accesses),
            1 + 4 + 8 + 91);
  // An empty select list is still estimated at one byte, so the row size is never zero.
  EXPECT_EQ(SortBufferCalculator::EstimateGroupedAggregateRowBytes({}, plans[0].Accesses), 1);
}

}  // namespace
}  // namespace quillmark::sort_buffer_calculator_test
