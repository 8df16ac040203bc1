#ifndef QUILLMARK_CORE_MODEL_QUILL_TYPE_H_
#define QUILLMARK_CORE_MODEL_QUILL_TYPE_H_

#include <cstdint>

namespace quillmark {

// Type of a column, of each element of an array column, or of a parameter.
enum class QuillType : int32_t {
  UInt8 = 0,
  Int8 = 1,
  UInt16 = 2,
  Int16 = 3,
  UInt32 = 4,
  Int32 = 5,
  UInt64 = 6,
  Int64 = 7,
  Float = 8,
  Double = 9,
  Bool = 10,
  Char = 11,
  VarBinary = 12,
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_MODEL_QUILL_TYPE_H_
