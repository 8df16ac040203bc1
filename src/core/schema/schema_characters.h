#ifndef QUILLMARK_CORE_SCHEMA_SCHEMA_CHARACTERS_H_
#define QUILLMARK_CORE_SCHEMA_SCHEMA_CHARACTERS_H_

#include <cstdint>
#include <string_view>

namespace quillmark {

// Character classes of the schema language, on Unicode code points, shared
// by the lexer and the lock chain so that both agree on what white space is.
class SchemaCharacters {
 public:
  // '0' to '9' or any other Unicode decimal digit.
  static bool IsDecimalDigit(int32_t code_point);
  // Any character of the Unicode letter categories.
  static bool IsLetter(int32_t code_point);
  // Tab to carriage return, space, U+0085, U+00A0 and every Unicode space,
  // line or paragraph separator.
  static bool IsWhiteSpace(int32_t code_point);
  // The text without white space at either end. Invalid UTF-8 is kept.
  static std::string_view Trim(std::string_view text);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_SCHEMA_CHARACTERS_H_
