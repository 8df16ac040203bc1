#ifndef QUILLMARK_CORE_EMIT_C_SCOPE_NAMES_H_
#define QUILLMARK_CORE_EMIT_C_SCOPE_NAMES_H_

#include <set>
#include <string>
#include <string_view>

namespace quillmark {

// Reads generated C for the names that share a scope with some other names,
// without a C parser: the text is the writer's, so every top-level
// declaration ends at a semicolon or at the brace that closes its body.
class CScopeNames {
 public:
  // Every identifier of each top-level declaration or definition of the text
  // (a prototype, a function with its body, a structure with its members) in
  // which an identifier containing marker appears, except the identifiers
  // containing marker and the members named after "." or "->", which live in
  // their structure's scope. Comments, string and character literals,
  // numbers and preprocessor lines name nothing.
  static std::set<std::string> Beside(std::string_view c_text, std::string_view marker);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_EMIT_C_SCOPE_NAMES_H_
