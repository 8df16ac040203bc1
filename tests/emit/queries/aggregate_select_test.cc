// The one-table aggregate SELECT without GROUP BY: outputs without a usable
// C value are refused at generation, naming the item.
#include <gtest/gtest.h>

#include <string>

#include "emit/queries/query_emitter.h"
#include "query_test_schema.h"

namespace quillmark::aggregate_select_test {
namespace {

using test::Refusal;

// Checks how an aggregate SELECT over one table is turned into C, from both ends. The first test
// feeds query texts through the shared refusal helper and compares the whole message, or the word
// that reports acceptance. The second plans a valid query and looks in the emitted header for the
// row struct and for the overflow status that only a SUM brings in.
TEST(AggregateSelectTest, OutputsWithoutAUsableValueAreRefused) {
  // Built from the shared constant, so the expected prefix follows the query when lines are added
  // to the test schema above it.
  const std::string at = "Query 'q': (line " + std::to_string(test::kQueryLine) + ") ";
  const struct {
    const char* sql;
    // A std::string, so that the common prefix can be joined to it with a plus.
    std::string expected;
  } cases[] = {
      {"SELECT COUNT(*), 5 FROM Customer",
       "Select item '5' is a literal: an aggregate query outputs aggregates and columns of its "
       "table only"},
      {"SELECT COUNT(*), score + 1 FROM Customer",
       "Select item '(score + 1)' is neither an aggregate nor a column of table 'Customer'"},
      {"SELECT COUNT(*), name FROM Customer",
       "Select item 'name' is a text (char) column: beside aggregates only scalar columns are "
       "output"},
      {"SELECT SUM(score + 1) FROM Customer",
       "Select item 'SUM((score + 1))' aggregates no column of table 'Customer': SUM, AVG, MIN and "
       "MAX take one column"},
      {"SELECT MAX(*) FROM Customer",
       "Select item 'MAX(*)' aggregates no column of table 'Customer': SUM, AVG, MIN and MAX take "
       "one column"},
      {"SELECT MIN(city) FROM Customer",
       "Select item 'MIN(city)' aggregates a text (char) column: only COUNT takes one"},
      {"SELECT AVG(name) AS a FROM Customer",
       "Select item 'AVG(name) AS a' aggregates a text (char) column: only COUNT takes one"},
      {"SELECT MAX(note) FROM OrderLine",
       "Select item 'MAX(note)' aggregates a varbinary column: only COUNT takes one"},
      {"SELECT SUM(score), SUM(score) FROM Customer",
       "Select items 'SUM(score)' and 'SUM(score)' both have the field name 'sum_score'; give one "
       "an alias"},
      {"SELECT COUNT(*) AS region, region FROM Customer",
       "Select items 'COUNT(*) AS region' and 'region' both have the field name 'region'; give one "
       "an alias"},
  };
  // Equality covers the full message, including how the item is printed back: score + 1 returns in
  // parentheses, and an alias stays part of the item's name.
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.sql), at + c.expected) << c.sql;
  // COUNT takes any argument; a column beside aggregates is an output.
  for (const char* sql : {"SELECT COUNT(name), COUNT(score + 1) AS known, COUNT(*) FROM Customer",
                          "SELECT SUM(score) AS s, region FROM Customer LIMIT 0",
                          "SELECT COUNT(*) FROM Customer ORDER BY id LIMIT 3"}) {
    EXPECT_EQ(Refusal(sql), "accepted") << sql;
  }
}

// Every output but COUNT can be NULL; SUM is as wide as 64 bits and open
// names the status of its overflow.
TEST(AggregateSelectTest, RowTypeFlagsNullOutputsAndWidensSums) {
  const std::string header = QueryEmitter::EmitHeader(
      test::PlanQuery("SELECT COUNT(*), SUM(score) AS s, SUM(region), AVG(score), region FROM "
                      "Customer"));
  // Without an alias the field name is made from function and column, as in sum_region; the alias
  // s replaces it. The sum over region becomes uint64_t although region itself is uint16_t, the
  // sum over score becomes int64_t, and AVG becomes double. count_star alone has no null flag.
  EXPECT_NE(header.find("typedef struct\n{\n    int64_t count_star;\n    int64_t s;\n"
                        "    bool _is_null_s;\n    uint64_t sum_region;\n"
                        "    bool _is_null_sum_region;\n    double avg_score;\n"
                        "    bool _is_null_avg_score;\n    uint16_t region;\n"
                        "    bool _is_null_region;\n} quil_query_q_row_t;\n"),
            std::string::npos)
      << header;
  EXPECT_NE(header.find("QUIL_ERR_CONSTRAINT when a SUM leaves the 64-bit range"),
            std::string::npos);
  // A query without SUM must not mention the status, which shows that the text above depends on
  // the outputs and is not fixed header text.
  EXPECT_EQ(QueryEmitter::EmitHeader(test::PlanQuery("SELECT MAX(score) FROM Customer"))
                .find("QUIL_ERR_CONSTRAINT"),
            std::string::npos);
}

}  // namespace
}  // namespace quillmark::aggregate_select_test
