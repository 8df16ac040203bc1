#ifndef QUILLMARK_EMIT_CLI_TEXT_CUT_H_
#define QUILLMARK_EMIT_CLI_TEXT_CUT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmark {

// Texts in reports are measured in characters (code points), not bytes.
class TextCut {
 public:
  static size_t Length(std::string_view text);
  // The text when it has at most max_chars characters; otherwise its first
  // keep_chars characters followed by "…".
  static std::string Cut(std::string_view text, size_t max_chars, size_t keep_chars);
  // Pads with blanks to |width| characters: on the left when width > 0
  // (right-aligned), on the right when width < 0. Never cuts.
  static std::string Pad(std::string_view text, int width);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_CLI_TEXT_CUT_H_
