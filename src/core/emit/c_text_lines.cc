/*
 * Splits text at line feeds and passes the pieces on to a CodeWriter.
 */
#include "core/emit/c_text_lines.h"

namespace quillmark {

void CTextLines::Write(CodeWriter& writer, std::string_view text, EmitSite where) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.empty()) {
      writer.Blank();
    } else {
      writer.Line(line, where.file, where.line);
    }
    // For "a\nb" the loop stops here after b; for "a\n" the text is empty after a.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string CTextLines::Format(std::string_view text) {
  CodeWriter writer;
  Write(writer, text);
  return writer.ToString();
}

}  // namespace quillmark
