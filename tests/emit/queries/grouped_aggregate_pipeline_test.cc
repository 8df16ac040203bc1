// The grouped aggregate pipelines over one table refuse UNION branches:
// grouping each branch with the first SELECT's list, GROUP BY and HAVING,
// or leaving the branches out, would answer such a query wrongly. The
// planner builds no grouped aggregate under a UNION today; plans built here
// do, and both pipelines refuse them with their message, while generation
// refuses a grouped query with UNION branches before any file is written.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/emit/code_writer.h"
#include "emit/cli/cli_runner.h"
#include "emit/queries/query_emitter.h"
#include "query_test_schema.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quillmark::grouped_aggregate_pipeline_test {
namespace {

// The plan of sql with its own SELECT appended as a UNION ALL branch.
QueryPlan WithUnionBranch(const std::string& sql) {
  QueryPlan plan = test::PlanQuery(sql);
  auto select = std::make_shared<ParsedSelectQuery>(*plan.Select);
  select->UnionBranches.push_back(plan.Select);
  plan.Select = select;
  return plan;
}

TEST(GroupedAggregatePipelineTest, UnionBranchesAreRefusedByBothPipelines) {
  const std::string refusal =
      "Query 'q': (line " + std::to_string(test::kQueryLine) +
      ") GROUP BY with aggregates over UNION branches is not supported: the grouped aggregate "
      "pipelines group the rows of one SELECT";
  struct Case {
    const char* sql;
    bool sorted;
  };
  for (const Case& c : {Case{"SELECT city, COUNT(*), SUM(score) FROM Customer GROUP BY city", false},
                        Case{"SELECT city, MAX(score) FROM Customer WHERE joined > 3 GROUP BY city "
                             "HAVING COUNT(*) > 1 ORDER BY MAX(score) DESC LIMIT 4",
                             true}}) {
    EXPECT_NO_THROW(QueryEmitter::EmitSource(test::PlanQuery(c.sql))) << c.sql;
    const QueryPlan plan = WithUnionBranch(c.sql);
    const std::vector<std::function<void(CodeWriter&, QueryHelpers&)>> writers = {
        [&](CodeWriter& w, QueryHelpers& h) {
          if (c.sorted) {
            QueryEmitter::EmitMultiPassSortedGroupedAggregateSelectSource(w, plan, "q", h);
          } else {
            QueryEmitter::EmitMultiPassGroupedAggregateSelectSource(w, plan, "q", h);
          }
        },
        [&](CodeWriter& w, QueryHelpers&) {
          if (c.sorted) {
            QueryEmitter::EmitMultiPassSortedGroupedAggregateIteratorImplType(w, plan, "q", 0);
          } else {
            QueryEmitter::EmitMultiPassGroupedAggregateIteratorImplType(w, plan, "q", 0);
          }
        },
        [&](CodeWriter& w, QueryHelpers& h) {
          QueryEmitter::EmitGroupedAggregateBranchScanLoop(w, plan, "q", h, "");
        }};
    for (const auto& write : writers) {
      CodeWriter writer;
      QueryHelpers helpers;
      try {
        write(writer, helpers);
        ADD_FAILURE() << "accepted: " << c.sql;
      } catch (const std::exception& error) {
        EXPECT_EQ(error.what(), refusal) << c.sql;
      }
    }
    EXPECT_THROW(QueryEmitter::EmitSource(plan), std::exception) << c.sql;
    EXPECT_THROW(QueryEmitter::EmitHeader(plan), std::exception) << c.sql;
  }
}

TEST(GroupedAggregatePipelineTest, GroupedQueryWithUnionBranchesWritesNoFile) {
  for (const char* sql :
       {"SELECT city, COUNT(*) FROM Customer GROUP BY city UNION ALL "
        "SELECT city, COUNT(*) FROM Customer GROUP BY city",
        "SELECT region, SUM(score) FROM Customer GROUP BY region UNION "
        "SELECT region, SUM(score) FROM Customer WHERE joined > 5 GROUP BY region ORDER BY region"}) {
    test::TempDir dir;
    const std::string schema = dir.Write("shop.quil", test::SchemaWithQuery(sql, "by_city"));
    test::FakeConsole console;
    const int code = CliRunner::Run(
        {schema, "--block-count", "1024", "-o", dir.File("out"), "--yes", "--quiet"},
        ProductProfile{"Quillmark"}, console);
    EXPECT_EQ(code, 1) << sql;
    EXPECT_EQ(console.err.rfind("Error: Query 'by_city'", 0), 0u) << console.err;
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
      if (entry.is_regular_file()) written.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(written, std::vector<std::string>{"shop.quil"}) << sql;
  }
}

}  // namespace
}  // namespace quillmark::grouped_aggregate_pipeline_test
