// GROUP BY without aggregates at generation: the shapes that reach the two
// grouping pipelines, the ones refused because a grouping would answer them
// wrongly, and the iterator the grouping lays out.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "emit/cli/cli_runner.h"
#include "core/query/query_planner.h"
#include "emit/layout/c_type_sizes.h"
#include "emit/layout/key_copy_layout.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/query_emitter.h"
#include "query_test_schema.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quillmark::grouping_select_test {
namespace {

using test::PlanQuery;

// HAVING over GROUP BY columns, parameters and literals filters whole
// groups, so it is applied beside WHERE; the grouping serves these.
TEST(GroupingSelectTest, HavingOverGroupColumnsReachesTheGroupings) {
  const struct {
    const char* sql;
    SelectPipeline pipeline;
  } cases[] = {
      {"SELECT * FROM Customer GROUP BY city", SelectPipeline::HashGrouping},
      {"SELECT * FROM Customer GROUP BY city, region HAVING region > 3 AND city IS NOT NULL",
       SelectPipeline::HashGrouping},
      {"SELECT * FROM Customer GROUP BY score HAVING Customer.score <> @s int32 LIMIT 3",
       SelectPipeline::HashGrouping},
      {"SELECT city FROM Customer GROUP BY city ORDER BY joined DESC LIMIT @n int32",
       SelectPipeline::SortedHashGrouping},
      {"SELECT * FROM Customer GROUP BY region HAVING REGION = 2 ORDER BY score",
       SelectPipeline::SortedHashGrouping},
  };
  for (const auto& c : cases) {
    const QueryPlan plan = PlanQuery(c.sql);
    EXPECT_EQ(QueryEmitter::ChooseSelectPipeline(plan), c.pipeline) << c.sql;
    // Which row stands for its group is part of the query's contract.
    EXPECT_NE(QueryEmitter::EmitHeader(plan).find(
                  "One row per group: the group's row with the smallest primary key among the"),
              std::string::npos)
        << c.sql;
  }
}

// Shapes a grouping would answer wrongly: generation stops with one line
// naming the query, and nothing is written.
TEST(GroupingSelectTest, ShapesItWouldAnswerWronglyStopGeneration) {
  const struct {
    const char* sql;
    const char* expected;
  } cases[] = {
      // Rows of one group differ in score: filtering rows would keep some
      // rows of a group and hand out another row than its first.
      {"SELECT * FROM Customer GROUP BY city HAVING score > 3",
       "HAVING '(score > 3)' reads 'score', which is not a GROUP BY column: without aggregates "
       "HAVING may read only GROUP BY columns, parameters and literals"},
      {"SELECT * FROM Customer GROUP BY city, region HAVING region > 1 OR name = \"x\"",
       "HAVING '((region > 1) OR (name = \"x\"))' reads 'name', which is not a GROUP BY column: "
       "without aggregates HAVING may read only GROUP BY columns, parameters and literals"},
      {"SELECT * FROM Customer GROUP BY city ORDER BY score + 1",
       "ORDER BY '(score + 1)' is not a column of table 'Customer': only plain columns order the "
       "rows of this query"},
      {"SELECT c.city FROM Customer c JOIN OrderLine o ON o.customer_id = c.id GROUP BY c.city",
       "GROUP BY on a join needs aggregates, plain GROUP BY columns and no FULL JOIN"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string schema = dir.Write("shop.quil", test::SchemaWithQuery(c.sql, "groups"));
    test::FakeConsole console;
    const int code =
        CliRunner::Run({schema, "--block-count", "1024", "-o", dir.File("out"), "--yes", "--quiet"},
                       ProductProfile{"Quillmark"}, console);
    EXPECT_EQ(code, 1) << c.sql;
    EXPECT_EQ(console.err, "Error: Query 'groups': (line " + std::to_string(test::kQueryLine) +
                               ") " + c.expected + "\n");
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
      files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 1u) << c.sql;  // the schema alone
  }
}

// A repeated key column is kept once (two members of one name would not
// compile), and after the row buffers and the scan the members come widest
// first, so the copies of many narrow nullable keys leave no padding
// between them.
TEST(GroupingSelectTest, IteratorKeepsEachKeyCopyOnceWidestFirst) {
  const SchemaModel model = SchemaModel::Build(test::SchemaWithQuery(
      "SELECT * FROM OrderLine GROUP BY qty, note, QTY ORDER BY placed DESC, qty, zone"));
  const QueryPlan plan = QueryPlanner::Plan(model).at(0);
  const auto layout = SelectIteratorLayout::Build(plan);
  ASSERT_TRUE(layout.has_value());
  GeneratorConfig config;
  config.BlockCount = 1024;
  const CTypeSizes sizes(model.Tables(), config);
  std::set<std::string> names;
  int64_t align = 8;
  for (const auto& member : layout->Members()) {
    EXPECT_TRUE(names.insert(member.name).second) << member.name;
    if (member.name == "_rows" || member.name == "_result_rows" || member.name == "_scan") continue;
    const int64_t own = sizes.Of(member.type).align;
    EXPECT_LE(own, align) << member.name;
    align = own;
  }
  for (const char* name : {"_boundary_qty", "_boundary_qty_null", "_prev_group_note_len",
                           "_outer_boundary_placed", "_outer_boundary_zone", "_outer_grpkey_qty",
                           "_fill_pending", "_limit"}) {
    EXPECT_EQ(names.count(name), name == std::string("_limit") ? 0u : 1u) << name;
  }
}

// The layout's term of a stored key is the emitter's boundary size text.
TEST(GroupingSelectTest, KeyCopyTermIsTheBoundarySizeText) {
  const std::vector<ColumnDef> columns = {
      {"a", QuillType::Int16, 0, false, false},   {"b", QuillType::Double, 0, false, true},
      {"c", QuillType::Char, 8, false, false},    {"d", QuillType::Int32, 4, false, true},
      {"e", QuillType::VarBinary, 9, false, true}, {"f", QuillType::VarBinary, 3, false, false},
      {"id", QuillType::UInt64, 0, true, false},
  };
  const char* expected[] = {"(sizeof(int16_t) + sizeof(bool))", "sizeof(double)",
                            "(8U + sizeof(bool))",              "(4U * sizeof(int32_t))",
                            "(sizeof(uint64_t) + 9U)",          "(sizeof(uint64_t) + 3U + sizeof(bool))",
                            "sizeof(uint64_t)"};
  for (size_t i = 0; i < columns.size(); ++i) {
    EXPECT_EQ(KeyCopyLayout::Term(columns[i]).text, expected[i]) << columns[i].Name();
    EXPECT_EQ(QueryEmitter::BoundarySizeExpr(columns[i]), expected[i]) << columns[i].Name();
  }
}

}  // namespace
}  // namespace quillmark::grouping_select_test
