/*
 * Walks a schema name one code point at a time with utf8proc and rebuilds it in lower snake case.
 * Only two facts pass from one character to the next, whether the last one was upper case and
 * whether any came before, and they decide where an underscore goes.
 */
#include "core/emit/c_name_helper.h"

#include <utf8proc.h>

namespace quillmark {
namespace {

// Category Lu alone counts: a title-case letter such as U+01C5 is copied unchanged.
bool IsUpper(utf8proc_int32_t code) {
  return utf8proc_category(code) == UTF8PROC_CATEGORY_LU;
}

void AppendCodePoint(utf8proc_int32_t code, std::string& out) {
  utf8proc_uint8_t buffer[4];
  const utf8proc_ssize_t length = utf8proc_encode_char(code, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
}

}  // namespace

std::string CNameHelper::CName(std::string_view schema_name) {
  std::string out;
  out.reserve(schema_name.size() + 4);
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(schema_name.data());
  const auto size = static_cast<utf8proc_ssize_t>(schema_name.size());
  utf8proc_ssize_t pos = 0;
  bool previous_upper = false;
  bool first = true;
  while (pos < size) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(bytes + pos, size - pos, &code);
    if (length <= 0) {
      // A byte that is no UTF-8 is not a letter: it stays as it is.
      out += schema_name[static_cast<size_t>(pos)];
      ++pos;
      previous_upper = false;
      first = false;
      continue;
    }
    pos += length;
    const bool upper = IsUpper(code);
    if (upper && !first && !previous_upper) out += '_';
    AppendCodePoint(upper ? utf8proc_tolower(code) : code, out);
    previous_upper = upper;
    first = false;
  }
  return out;
}

}  // namespace quillmark
