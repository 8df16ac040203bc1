/*
 * Sorts code points into digits, letters and white space, and trims UTF-8 text by the same white
 * space rule. ASCII is decided by direct comparison and the rest by the utf8proc category. Trim
 * decodes one sequence at a time from either end, and the -1 that Decode gives for an invalid byte
 * belongs to no class, so trimming stops there.
 */
#include "core/schema/schema_characters.h"

#include <utf8proc.h>

namespace quillmark {
namespace {

// Code point of the UTF-8 sequence at the start of text and its length in
// bytes; -1 and 1 for an invalid byte.
int32_t Decode(std::string_view text, size_t* length) {
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t used =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                       static_cast<utf8proc_ssize_t>(text.size()), &cp);
  if (used <= 0) {
    *length = 1;
    return -1;
  }
  *length = static_cast<size_t>(used);
  return cp;
}

}  // namespace

bool SchemaCharacters::IsDecimalDigit(int32_t cp) {
  if (cp >= '0' && cp <= '9') return true;
  // Also turns away negative values such as -1, so they never reach the category lookup.
  if (cp < 0x80) return false;
  return utf8proc_category(cp) == UTF8PROC_CATEGORY_ND;
}

bool SchemaCharacters::IsLetter(int32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool SchemaCharacters::IsWhiteSpace(int32_t cp) {
  if ((cp >= '\t' && cp <= '\r') || cp == ' ' || cp == 0x85 || cp == 0xA0) return true;
  if (cp < 0x80) return false;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

std::string_view SchemaCharacters::Trim(std::string_view text) {
  while (!text.empty()) {
    size_t length = 0;
    const int32_t cp = Decode(text, &length);
    if (!IsWhiteSpace(cp)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Step back to the start of the last UTF-8 sequence (at most 4 bytes).
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t length = 0;
    const int32_t cp = Decode(text.substr(start), &length);
    // The sequence must reach exactly to the end of the text. For a space followed by a stray 0x80
    // byte, the step back lands on the space, whose length 1 leaves the last byte uncovered, so
    // both are kept. U+3000 (E3 80 80) decodes to all 3 bytes and is removed.
    if (start + length != text.size() || !IsWhiteSpace(cp)) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace quillmark
