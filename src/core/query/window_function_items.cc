/*
 * Recognises select items that are themselves a RANK or ROW_NUMBER call, looking through one alias
 * but into no other expression.
 */
#include "core/query/window_function_items.h"

#include <algorithm>

namespace quillmark {

bool WindowFunctionItems::IsWindowFunction(const ExprPtr& item) {
  if (!item) return false;
  const QueryExpr* expr = item.get();
  if (const auto* alias = expr->As<AliasExpr>()) expr = alias->Expr.get();
  const auto* call = expr->As<FunctionCallExpr>();
  // The comparison is exact, so only the upper-case spelling matches.
  return call != nullptr && (call->Name == "RANK" || call->Name == "ROW_NUMBER");
}

bool WindowFunctionItems::HasWindowFunctions(const std::vector<ExprPtr>& select_items) {
  return std::any_of(select_items.begin(), select_items.end(), IsWindowFunction);
}

}  // namespace quillmark
