#ifndef QUILLMARK_CORE_MODEL_NAME_COMPARE_H_
#define QUILLMARK_CORE_MODEL_NAME_COMPARE_H_

#include <string>
#include <string_view>

namespace quillmark {

// Names and keywords match ignoring case: each code point is mapped to upper
// case (simple one-to-one mapping, no locale) and the results are compared
// code point by code point.
class NameCompare {
 public:
  static bool Equal(std::string_view a, std::string_view b);
  // UTF-8 text with every code point mapped to upper case. Invalid bytes are
  // kept as they are.
  static std::string ToUpper(std::string_view text);
  static std::string ToLower(std::string_view text);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_MODEL_NAME_COMPARE_H_
