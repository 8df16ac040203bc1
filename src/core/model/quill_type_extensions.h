#ifndef QUILLMARK_CORE_MODEL_QUILL_TYPE_EXTENSIONS_H_
#define QUILLMARK_CORE_MODEL_QUILL_TYPE_EXTENSIONS_H_

#include <cstdint>
#include <string_view>

#include "core/model/quill_type.h"

namespace quillmark {

class QuillTypeExtensions {
 public:
  // The values an integer type holds, bool as 0 and 1. The greatest is
  // unsigned, so that uint64's fits.
  struct IntegerRange {
    int64_t min;
    uint64_t max;
  };

  // C type of one value (one element for arrays and varbinary).
  static std::string_view ToCTypeName(QuillType type);
  static int32_t ByteSize(QuillType type);
  static bool IsIntegral(QuillType type);
  static bool IsSignedInteger(QuillType type);
  static bool IsFloating(QuillType type);
  // Throws std::invalid_argument for a type that is neither integer nor bool.
  static IntegerRange IntegerRangeOf(QuillType type);
  // Whether changing a column from (from, from_length) to (to, to_length)
  // can lose values.
  static bool IsNarrowingTo(QuillType from, QuillType to, int32_t from_length, int32_t to_length);
  // Enumeration member name ("UInt32"), used in diagnostic texts.
  static std::string_view Name(QuillType type);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_MODEL_QUILL_TYPE_EXTENSIONS_H_
