/*
 * Folds lists of guards into one guard whose condition is C text. Constant guards are settled
 * while generating, so only real conditions reach the emitted code.
 */
#include "emit/queries/guard.h"

#include <algorithm>

namespace quillmark {
namespace {

// Each text gets its own parentheses because it may hold operators of lower precedence: a and b
// joined by && give ((a) && (b)). A single text is returned unchanged. Callers pass at least one
// text.
std::string Join(const std::vector<std::string>& texts, const char* op) {
  if (texts.size() == 1) return texts[0];
  std::string out = "(";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += op;
    out += "(" + texts[i] + ")";
  }
  return out + ")";
}

// Compares the exact text and keeps first-seen order, so the output is stable.
void AddOnce(std::vector<std::string>& texts, const std::string& text) {
  if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
}

}  // namespace

std::string Guard::ToExpr() const {
  switch (Kind) {
    case GuardKind::Always:
      return "1";
    case GuardKind::Never:
      return "0";
    default:
      return Expr;
  }
}

// One Never decides the result, and Always adds nothing; an empty list therefore gives Always.
Guard Guard::AllOf(const std::vector<Guard>& guards) {
  std::vector<std::string> texts;
  for (const auto& guard : guards) {
    if (guard.IsNever()) return Never();
    if (!guard.IsAlways()) AddOnce(texts, guard.Expr);
  }
  return texts.empty() ? Always() : When(Join(texts, " && "));
}

// The mirror of AllOf: one Always decides the result, and an empty list gives Never.
Guard Guard::AnyOf(const std::vector<Guard>& guards) {
  std::vector<std::string> texts;
  for (const auto& guard : guards) {
    if (guard.IsAlways()) return Always();
    if (!guard.IsNever()) AddOnce(texts, guard.Expr);
  }
  return texts.empty() ? Never() : When(Join(texts, " || "));
}

}  // namespace quillmark
