#ifndef QUILLMARK_CORE_EMIT_C_STRING_LITERAL_H_
#define QUILLMARK_CORE_EMIT_C_STRING_LITERAL_H_

#include <string>
#include <string_view>

namespace quillmark {

// The one writer of C string literals for text that comes from a schema:
// the text reaches the compiled program byte for byte. Backslash, double
// quote and question mark (trigraphs) are escaped, every control byte is
// written as a three-digit octal escape; bytes above 0x7F are kept, so the
// ASCII check of the output names them.
class CStringLiteral {
 public:
  static std::string Write(std::string_view text);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_EMIT_C_STRING_LITERAL_H_
