/*
 * Collects the members of an iterator structure and, separately, the terms of its size expression.
 * Add records both, while AddMember and AddArray record a member only, so the caller must supply a
 * term that covers it.
 */
#include "emit/layout/iterator_layout.h"

namespace quillmark {

void IteratorLayout::Add(const std::string& type, const std::string& name) {
  AddMember(type, name);
  AddSizeofTerm(type, 1);
}

void IteratorLayout::AddMember(const std::string& type, const std::string& name) {
  members_.push_back({type, name, "", 1});
}

void IteratorLayout::AddArray(const std::string& type, const std::string& name,
                              const std::string& count_text, int64_t count) {
  members_.push_back({type, name, count_text, count});
}

void IteratorLayout::AddSizeofTerm(const std::string& type, int64_t multiplier,
                                   const std::string& multiplier_text) {
  std::string text = "sizeof(" + type + ")";
  if (!multiplier_text.empty()) {
    text += " * " + multiplier_text;
  } else if (multiplier != 1) {
    text += " * " + std::to_string(multiplier);
  }
  // The part keeps the numeric multiplier even when the text names a macro: type T with 8 and "N"
  // gives "sizeof(T) * N" and the pair (T, 8).
  terms_.push_back({text, {{type, multiplier}}});
}

void IteratorLayout::AddTerm(IteratorSizeTerm term) { terms_.push_back(std::move(term)); }

void IteratorLayout::DefineType(const std::string& type, std::vector<IteratorMember> members) {
  // Defining a type again replaces its earlier members.
  types_[type] = std::move(members);
}

std::string IteratorLayout::SizeExpr() const {
  std::vector<std::string> texts;
  for (const auto& term : terms_) texts.push_back(term.text);
  return SizeExpr(texts);
}

std::string IteratorLayout::SizeExpr(const std::vector<std::string>& terms) {
  std::string sum;
  for (const auto& term : terms) sum += term + " + ";
  // Each term brings its own trailing " + ", so an empty list still gives a valid "(64U)".
  return "(" + sum + "64U)";
}

}  // namespace quillmark
