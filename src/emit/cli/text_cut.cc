/*
 * Measures, cuts and pads UTF-8 text by counting the bytes that start a character.
 */
#include "emit/cli/text_cut.h"

namespace quillmark {
namespace {

// UTF-8 continuation bytes have 10 as their top two bits.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

size_t TextCut::Length(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    if (!IsContinuation(c)) ++count;
  }
  return count;
}

std::string TextCut::Cut(std::string_view text, size_t max_chars, size_t keep_chars) {
  if (Length(text) <= max_chars) return std::string(text);
  size_t seen = 0;
  size_t end = 0;
  // Stops at the start of the first character not kept, so a multi-byte character is never split.
  for (; end < text.size(); ++end) {
    if (!IsContinuation(text[end])) {
      if (seen == keep_chars) break;
      ++seen;
    }
  }
  return std::string(text.substr(0, end)) + "\u2026";
}

std::string TextCut::Pad(std::string_view text, int width) {
  // Width 0 gives target 0 and returns the text unchanged.
  const size_t target = static_cast<size_t>(width < 0 ? -width : width);
  const size_t length = Length(text);
  if (length >= target) return std::string(text);
  const std::string blanks(target - length, ' ');
  return width > 0 ? blanks + std::string(text) : std::string(text) + blanks;
}

}  // namespace quillmark
