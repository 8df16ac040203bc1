#ifndef QUILLMARK_CORE_EMIT_C_TEXT_LINES_H_
#define QUILLMARK_CORE_EMIT_C_TEXT_LINES_H_

#include <string>
#include <string_view>

#include "core/emit/code_writer.h"
#include "core/emit/emit_site.h"

namespace quillmark {

// Feeds a fixed block of C text, already laid out in the writer's style, to a
// writer line by line, so fixed routines read as the C they produce while
// still taking the writer's current indentation.
class CTextLines {
 public:
  // Every line of text (split at "\n") becomes one writer line; empty lines
  // become blank lines. A final line feed ends the last line, it adds none.
  // Assertion lines name the caller's position as the line that wrote them.
  static void Write(CodeWriter& writer, std::string_view text,
                    EmitSite where = {__builtin_FILE(), __builtin_LINE()});
  // The text as a fresh writer at level 0 lays it out.
  static std::string Format(std::string_view text);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_EMIT_C_TEXT_LINES_H_
