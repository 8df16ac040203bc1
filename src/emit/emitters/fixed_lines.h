#ifndef QUILLMARK_EMIT_EMITTERS_FIXED_LINES_H_
#define QUILLMARK_EMIT_EMITTERS_FIXED_LINES_H_

#include <string_view>

#include "core/emit/code_writer.h"

namespace quillmark {

// Writes a block of fixed generated text through the writer, one line at a
// time so that the writer's indentation applies; empty lines become blank
// lines. One leading and one trailing line end are ignored, so raw string
// literals can start and end on lines of their own.
inline void WriteFixedLines(CodeWriter& writer, std::string_view text) {
  if (text.starts_with('\n')) text.remove_prefix(1);
  if (text.ends_with('\n')) text.remove_suffix(1);
  while (true) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.empty()) {
      writer.Blank();
    } else {
      writer.Line(line, "", 0);
    }
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_EMITTERS_FIXED_LINES_H_
