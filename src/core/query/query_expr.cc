/*
 * Builds the canonical text of an expression tree, each node asking its children for theirs, and
 * holds the shared star node.
 */
#include "core/query/query_expr.h"

#include "core/model/quill_type_extensions.h"

namespace quillmark {

std::string ColumnRefExpr::ToString() const { return Table ? *Table + "." + Column : Column; }

std::string QueryParamExpr::ToString() const {
  return "@" + Name + " " + std::string(QuillTypeExtensions::Name(Type));
}

std::string LiteralExpr::ToString() const { return Text; }

std::string BinaryExpr::ToString() const {
  // The parentheses are always written, so the text shows the grouping without precedence rules: a
  // + b * c gives (a + (b * c)).
  return "(" + Left->ToString() + " " + Op + " " + Right->ToString() + ")";
}

std::string UnaryExpr::ToString() const { return "(" + Op + " " + Operand->ToString() + ")"; }

std::string FunctionCallExpr::ToString() const {
  std::string text = Name + "(";
  for (size_t i = 0; i < Args.size(); ++i) {
    if (i > 0) text += ", ";
    text += Args[i]->ToString();
  }
  return text + ")";
}

std::string AliasExpr::ToString() const { return Expr->ToString() + " AS " + Alias; }

const ExprPtr& StarExpr::Instance() {
  // Built on the first call; later calls return the same pointer.
  static const ExprPtr instance = std::make_shared<const StarExpr>(Key());
  return instance;
}

}  // namespace quillmark
