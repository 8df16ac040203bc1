#include "emit/queries/expr_translator.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

bool IsCondition(const ExprPtr& expr) {
  if (const auto* alias = expr->As<AliasExpr>()) return IsCondition(alias->Expr);
  if (expr->ExprKind() == QueryExprKind::Unary) return true;
  const auto* binary = expr->As<BinaryExpr>();
  if (binary == nullptr) return false;
  const std::string& op = binary->Op;
  return !(op == "+" || op == "-" || op == "*" || op == "/" || op == "%");
}

}  // namespace

std::string QueryEmitter::EmitExpr(const ExprPtr& expr, const RowVarMap& row_vars,
                                   const std::string& param_prefix, const QueryPlan& plan,
                                   QueryHelpers& helpers) {
  const ExprTranslator translator(plan, row_vars, param_prefix, helpers);
  if (IsCondition(expr)) return translator.Condition(expr).WhenTrue;
  return translator.Value(expr).Text;
}

Guard QueryEmitter::EmitExprValidity(const ExprPtr& expr, const RowVarMap& row_vars,
                                     const std::string& param_prefix, const QueryPlan& plan,
                                     QueryHelpers& helpers) {
  return ExprTranslator(plan, row_vars, param_prefix, helpers).Value(expr).Valid;
}

}  // namespace quillmark
