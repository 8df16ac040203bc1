/*
 * Turns query expressions into C text by way of ExprTranslator, choosing between its condition
 * form and its value form. The checked variants also write an early return for arithmetic that
 * overflows, ahead of the text they hand back, so the caller must place that text after what was
 * just written. EmitExpr and EmitExprValidity write nothing and pass no overflow test on.
 */
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/expr_translator.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

// An alias is judged by what it wraps. Among binary operators the five arithmetic ones give a
// value, so a + 1 is a value and a > 1 is a condition.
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

std::string QueryEmitter::EmitCheckedExpr(CodeWriter& writer, const ExprPtr& expr,
                                         const RowVarMap& row_vars,
                                         const std::string& param_prefix, const QueryPlan& plan,
                                         QueryHelpers& helpers, const std::string& gate) {
  const ExprTranslator translator(plan, row_vars, param_prefix, helpers);
  std::string text;
  std::string overflow;
  if (IsCondition(expr)) {
    const TranslatedCondition condition = translator.Condition(expr);
    text = condition.WhenTrue;
    overflow = condition.Overflow;
  } else {
    const TranslatedValue value = translator.Value(expr);
    text = value.Text;
    overflow = value.Overflow;
  }
  // The gate goes first so that && skips the overflow test where the gate is false; gate g and
  // test o give (g) && (o).
  if (!overflow.empty() && !gate.empty()) overflow = "(" + gate + ") && (" + overflow + ")";
  EmitOverflowFailure(writer, overflow, param_prefix, plan);
  return text;
}

std::string QueryEmitter::EmitCheckedCondition(CodeWriter& writer, const ExprPtr& expr,
                                              const RowVarMap& row_vars, const QueryPlan& plan,
                                              QueryHelpers& helpers) {
  const TranslatedCondition condition =
      ExprTranslator(plan, row_vars, "iter->", helpers).Condition(expr);
  EmitOverflowFailure(writer, condition.Overflow, "iter->", plan);
  return condition.WhenTrue;
}

void QueryEmitter::EmitOverflowFailure(CodeWriter& writer, const std::string& overflow,
                                       const std::string& param_prefix, const QueryPlan& plan) {
  if (overflow.empty()) return;
  const auto overflowed = writer.If(overflow);
  // The iterator is marked failed before the return, and just where the plan's layout has that
  // flag.
  if (param_prefix == "iter->" && SelectIteratorLayout::HasFailedFlag(plan)) {
    writer.Line("iter->_failed = true;");
  }
  writer.Line("return QUIL_ERR_CONSTRAINT;");
}

Guard QueryEmitter::EmitExprValidity(const ExprPtr& expr, const RowVarMap& row_vars,
                                     const std::string& param_prefix, const QueryPlan& plan,
                                     QueryHelpers& helpers) {
  // Validity comes from the value form, even where EmitExpr would choose the condition form.
  return ExprTranslator(plan, row_vars, param_prefix, helpers).Value(expr).Valid;
}

}  // namespace quillmark
