#ifndef QUILLMARK_EMIT_QUERIES_RANGE_KEYS_H_
#define QUILLMARK_EMIT_QUERIES_RANGE_KEYS_H_

#include <string>

namespace quillmark {

// The bound keys of a range access as C texts, in the order the range scan
// open takes them. Length, inclusiveness and presence may be variables:
// a bound is widened at run time when its value lies outside what the
// column holds. NoRows is true when no stored key can satisfy the bounds;
// the caller must read it.
struct RangeKeys {
  std::string LowerKey = "NULL";
  std::string LowerLength = "0U";
  std::string LowerInclusive = "false";
  std::string HasLower = "false";
  std::string UpperKey = "NULL";
  std::string UpperLength = "0U";
  std::string UpperInclusive = "false";
  std::string HasUpper = "false";
  std::string NoRows = "false";
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_RANGE_KEYS_H_
