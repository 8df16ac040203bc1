#include "emit/cli/query_plan_reporting.h"

#include <array>
#include <string_view>

namespace quillmark {
namespace {

// The function name of a call, looking through an alias; nothing otherwise.
const FunctionCallExpr* CallOf(const QueryExpr& expr) {
  const QueryExpr* inner = &expr;
  while (const auto* alias = inner->As<AliasExpr>()) inner = alias->Expr.get();
  return inner->As<FunctionCallExpr>();
}

template <size_t N>
std::optional<std::string> NameAmong(const QueryExpr& expr,
                                     const std::array<std::string_view, N>& names) {
  const FunctionCallExpr* call = CallOf(expr);
  if (call == nullptr) return std::nullopt;
  for (std::string_view name : names) {
    if (call->Name == name) return call->Name;
  }
  return std::nullopt;
}

}  // namespace

std::string QueryPlanReporting::DescribeBrief(const QueryPlan& plan) {
  return plan.Summary + "; est " + std::to_string(plan.EstimatedRows) + " row(s); worst case " +
         plan.Complexity;
}

std::optional<std::string> QueryPlanReporting::TryGetAggregateName(const QueryExpr& expr) {
  static constexpr std::array<std::string_view, 5> kAggregates = {"COUNT", "SUM", "MIN", "MAX",
                                                                  "AVG"};
  return NameAmong(expr, kAggregates);
}

std::optional<std::string> QueryPlanReporting::TryGetWindowFunctionName(const QueryExpr& expr) {
  static constexpr std::array<std::string_view, 2> kWindowFunctions = {"ROW_NUMBER", "RANK"};
  return NameAmong(expr, kWindowFunctions);
}

int64_t QueryPlanReporting::EstimateIteratorBytes(const QueryPlan& plan) {
  if (plan.Kind != QueryKind::Select || !plan.Select) return 0;
  return 0;
}

}  // namespace quillmark
