// Per-query report figures: the one-line plan description and the iterator
// size estimate.

#include "emit/cli/query_plan_reporting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "core/query/query_planner.h"

namespace quillmark {
namespace {

QueryPlan PlanOf(const std::string& schema, size_t index = 0) {
  const SchemaModel model = SchemaModel::Build(schema);
  return QueryPlanner::Plan(model).at(index);
}

TEST(QueryPlanReportingTest, DescribeBriefReadsSummaryEstimateAndComplexity) {
  QueryPlan plan = PlanOf(
      "CREATE TABLE t (id uint32 PRIMARY KEY, v uint32) EXPECT 1000;\n"
      "QUERY wipe DELETE FROM t;\n");
  plan.Summary = "full scan";
  plan.EstimatedRows = 1000;
  plan.Complexity = "O(N)";
  EXPECT_EQ(QueryPlanReporting::DescribeBrief(plan), "full scan; est 1000 row(s); worst case O(N)");
}

TEST(QueryPlanReportingTest, FunctionNamesLookThroughAliasesAndKeepUpperCaseOnly) {
  const auto call = [](std::string name) -> ExprPtr {
    return std::make_shared<FunctionCallExpr>(std::move(name), std::vector<ExprPtr>{});
  };
  const auto alias = [](ExprPtr expr) -> ExprPtr {
    return std::make_shared<AliasExpr>(std::move(expr), "x");
  };
  struct Case {
    ExprPtr expr;
    std::optional<std::string> aggregate;
    std::optional<std::string> window;
  };
  const Case cases[] = {
      {call("COUNT"), "COUNT", std::nullopt},
      {alias(call("AVG")), "AVG", std::nullopt},
      {call("MIN"), "MIN", std::nullopt},
      {call("MAX"), "MAX", std::nullopt},
      {alias(call("SUM")), "SUM", std::nullopt},
      {call("sum"), std::nullopt, std::nullopt},
      {call("RANK"), std::nullopt, "RANK"},
      {alias(call("ROW_NUMBER")), std::nullopt, "ROW_NUMBER"},
      {call("LENGTH"), std::nullopt, std::nullopt},
      {std::make_shared<ColumnRefExpr>(std::nullopt, "COUNT"), std::nullopt, std::nullopt},
      {StarExpr::Instance(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryPlanReporting::TryGetAggregateName(*c.expr), c.aggregate) << c.expr->ToString();
    EXPECT_EQ(QueryPlanReporting::TryGetWindowFunctionName(*c.expr), c.window)
        << c.expr->ToString();
  }
}

}  // namespace
}  // namespace quillmark
