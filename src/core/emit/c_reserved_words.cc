/*
 * Looks a name up, exactly and with case, in a fixed set of C words that is built on the first
 * call and kept for the rest of the run. The transparent comparator std::less<> lets a string_view
 * be searched without building a std::string.
 */
#include "core/emit/c_reserved_words.h"

#include <set>
#include <string>

namespace quillmark {

bool CReservedWords::Contains(std::string_view c_name) {
  static const std::set<std::string, std::less<>> kReserved = {
      "auto", "break", "case", "char", "const", "continue", "default", "do", "double", "else",
      "enum", "extern", "float", "for", "goto", "if", "inline", "int", "long", "register",
      "restrict", "return", "short", "signed", "sizeof", "static", "struct", "switch", "typedef",
      "union", "unsigned", "void", "volatile", "while", "_Alignas", "_Alignof", "_Atomic", "_Bool",
      "_Complex", "_Generic", "_Imaginary", "_Noreturn", "_Static_assert", "_Thread_local",
      "bool", "true", "false", "static_assert", "thread_local", "alignas", "alignof", "noreturn",
      "complex", "imaginary"};
  return kReserved.contains(c_name);
}

}  // namespace quillmark
