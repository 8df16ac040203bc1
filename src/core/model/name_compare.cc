/*
 * Maps UTF-8 text to one case by code point, and bases name equality on the upper-case forms.
 */
#include "core/model/name_compare.h"

#include <utf8proc.h>

namespace quillmark {
namespace {

template <typename Map>
std::string MapCase(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t pos = 0;
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  while (pos < size) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(bytes + pos, size - pos, &cp);
    // A result of zero or less means no code point could be decoded here; stepping one byte keeps
    // the loop moving and lets decoding resume after the bad byte.
    if (used <= 0) {
      out.push_back(text[static_cast<size_t>(pos)]);
      ++pos;
      continue;
    }
    utf8proc_uint8_t buffer[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(map(cp), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    pos += used;
  }
  return out;
}

}  // namespace

std::string NameCompare::ToUpper(std::string_view text) {
  return MapCase(text, [](utf8proc_int32_t cp) { return utf8proc_toupper(cp); });
}

std::string NameCompare::ToLower(std::string_view text) {
  return MapCase(text, [](utf8proc_int32_t cp) { return utf8proc_tolower(cp); });
}

bool NameCompare::Equal(std::string_view a, std::string_view b) {
  // Identical bytes skip the mapping. Different sizes prove nothing, since a mapping can change
  // the encoded length: two-byte U+0131 becomes one-byte I.
  if (a.size() == b.size() && a == b) return true;
  return ToUpper(a) == ToUpper(b);
}

}  // namespace quillmark
