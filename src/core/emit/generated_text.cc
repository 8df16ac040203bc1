/*
 * Checks text byte by byte for values above 0x7F and writes it to a file only when none is found.
 * ValidateAscii throws at the first such byte, so WriteAsciiFile does not reach
 * FileSystem::WriteText with a refused text. The helpers only shape the error message.
 */
#include "core/emit/generated_text.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>

#include "core/emit/invalid_operation_error.h"
#include "platform/file_system.h"

namespace quillmark {
namespace {

// The character that starts at a non-ASCII byte; a byte that starts no valid
// UTF-8 sequence is reported as U+FFFD.
utf8proc_int32_t CharacterAt(std::string_view content, size_t pos) {
  utf8proc_int32_t code = 0;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(content.data() + pos);
  const auto length =
      utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(content.size() - pos), &code);
  return length > 0 ? code : 0xFFFD;
}

std::string CodeText(utf8proc_int32_t code) {
  char buffer[16];
  // Pads to at least four hex digits: 0xE9 gives U+00E9, and 0x1F600 gives U+1F600.
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(code));
  return buffer;
}

std::string_view LastPathPart(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  // out/db.c gives db.c; a path without a slash is returned whole.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void GeneratedText::ValidateAscii(std::string_view content, std::string_view context) {
  int64_t line = 1;
  int64_t column = 1;
  for (size_t pos = 0; pos < content.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(content[pos]);
    if (byte > 0x7F) {
      throw InvalidOperationError("Generated output '" + std::string(context) +
                                  "' contains non-ASCII character " +
                                  CodeText(CharacterAt(content, pos)) + " at line " +
                                  std::to_string(line) + ", column " + std::to_string(column) +
                                  ".");
    }
    if (byte == '\n') {
      ++line;
      column = 1;
    } else {
      // Counting bytes counts characters here, because everything before the reported position is
      // ASCII.
      ++column;
    }
  }
}

void GeneratedText::WriteAsciiFile(const std::string& path, std::string_view content) {
  ValidateAscii(content, LastPathPart(path));
  FileSystem::WriteText(path, content);
}

}  // namespace quillmark
