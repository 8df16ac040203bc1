#ifndef QUILLMARK_CORE_EMIT_GENERATED_TEXT_H_
#define QUILLMARK_CORE_EMIT_GENERATED_TEXT_H_

#include <string>
#include <string_view>

namespace quillmark {

// Every generated file is pure 7-bit ASCII: device toolchains differ in how
// they read anything else, so the generator refuses to write it.
class GeneratedText {
 public:
  // Raises InvalidOperationError naming the first non-ASCII character with
  // its line and column (1-based, counted in characters).
  static void ValidateAscii(std::string_view content, std::string_view context);
  // Validates with the file name as context, then writes the bytes unchanged
  // through the atomic platform write; a refused text leaves the file alone.
  static void WriteAsciiFile(const std::string& path, std::string_view content);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_EMIT_GENERATED_TEXT_H_
