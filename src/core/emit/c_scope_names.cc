/*
 * Scans C text once, left to right, and collects the identifiers that stand in the same top-level
 * declaration as one containing the marker. Beside steps over blanks, directives, comments,
 * literals and numbers and hands the other words, except member names, to a Declaration. That
 * object holds them back, because the marker may turn up after them. Brace depth tells where a
 * declaration ends, and only then are its words kept or dropped.
 */
#include "core/emit/c_scope_names.h"

#include <vector>

namespace quillmark {
namespace {

bool IsIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIdentifierChar(char c) { return IsIdentifierStart(c) || IsDigit(c); }

// The position after the text that begins at i and ends at the first
// unescaped end character (a literal) or end of line (a directive, which
// a backslash continues).
size_t SkipTo(std::string_view text, size_t i, char end) {
  while (i < text.size() && text[i] != end) {
    // A backslash takes the next character with it, so an escaped quote does not end a string. At
    // the end of the text this can carry i past the size, hence the < in the return.
    if (text[i] == '\\') ++i;
    ++i;
  }
  return i < text.size() ? i + 1 : i;
}

// One top-level declaration: its identifiers, and whether one of them holds
// the marker.
class Declaration {
 public:
  void Add(std::string word, std::string_view marker) {
    if (word.find(marker) != std::string::npos) {
      marked_ = true;
    } else {
      words_.push_back(std::move(word));
    }
  }
  void End(std::set<std::string>& names) {
    if (marked_) names.insert(words_.begin(), words_.end());
    words_.clear();
    marked_ = false;
  }

 private:
  std::vector<std::string> words_;
  bool marked_ = false;
};

}  // namespace

std::set<std::string> CScopeNames::Beside(std::string_view text, std::string_view marker) {
  std::set<std::string> names;
  Declaration declaration;
  int depth = 0;
  bool member_next = false;
  bool line_start = true;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      ++i;
      continue;
    }
    if (line_start && c == '#') {
      i = SkipTo(text, i, '\n');
      continue;
    }
    line_start = false;
    if (c == '/' && next == '/') {
      i = SkipTo(text, i, '\n');
      // SkipTo has already passed the line feed, so the branch above that sets line_start will not
      // see it.
      line_start = true;
      continue;
    }
    if (c == '/' && next == '*') {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      i = SkipTo(text, i + 1, c);
      member_next = false;
      continue;
    }
    if (IsDigit(c) || (c == '.' && IsDigit(next))) {
      // A number with its suffix and exponent sign: 16U, 0x1Fu, 1.5E-05f.
      ++i;
      // A sign belongs to the number only right after an exponent letter: 1.5E-05f is read whole,
      // while 16U-1 stops at the minus.
      while (i < text.size() &&
             (IsIdentifierChar(text[i]) || text[i] == '.' ||
              ((text[i] == '+' || text[i] == '-') &&
               (text[i - 1] == 'e' || text[i - 1] == 'E' || text[i - 1] == 'p' ||
                text[i - 1] == 'P')))) {
        ++i;
      }
      member_next = false;
      continue;
    }
    if (IsIdentifierStart(c)) {
      const size_t start = i;
      while (i < text.size() && IsIdentifierChar(text[i])) ++i;
      if (!member_next) declaration.Add(std::string(text.substr(start, i - start)), marker);
      member_next = false;
      continue;
    }
    // Blanks and comments leave this flag alone, so the name in "a -> b" is still known as a
    // member.
    member_next = c == '.' || (c == '-' && next == '>');
    if (c == '-' && next == '>') ++i;
    if (c == '{') ++depth;
    // Semicolons inside a body end nothing, since depth is above 0 there. A stray closing brace
    // leaves depth at 0.
    if (c == '}' && depth > 0 && --depth == 0) declaration.End(names);
    if (c == ';' && depth == 0) declaration.End(names);
    ++i;
  }
  // Settles a last declaration that the text leaves open.
  declaration.End(names);
  return names;
}

}  // namespace quillmark
