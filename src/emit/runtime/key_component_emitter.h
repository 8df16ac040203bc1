#ifndef QUILLMARK_EMIT_RUNTIME_KEY_COMPONENT_EMITTER_H_
#define QUILLMARK_EMIT_RUNTIME_KEY_COMPONENT_EMITTER_H_

#include <string>

#include "core/emit/code_writer.h"
#include "core/model/quill_type.h"

namespace quillmark {

// The helpers that turn column values into the bytes of index and reverse
// keys and back, one encoder and one decoder per column type, written into
// the internal header beside the primary-key macros. A component is ordered
// by memcmp of its bytes the way its values are ordered: integers as the
// primary-key macros store them (big-endian, sign bit flipped), floats with
// their sign folded into the bit pattern, every NaN as one quiet NaN and
// -0.0 as +0.0. Each helper takes a count, so arrays are encoded element by
// element. They are static inline: a file that uses none of them still
// compiles without warnings.
class KeyComponentEmitter {
 public:
  static void Emit(CodeWriter& writer);
  // quil_key_enc_<t>_(uint8_t *dst, const T *src, uint32_t n) and
  // quil_key_dec_<t>_(const uint8_t *src, T *dst, uint32_t n) of a column
  // type other than varbinary.
  static std::string EncodeFunction(QuillType type);
  static std::string DecodeFunction(QuillType type);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_RUNTIME_KEY_COMPONENT_EMITTER_H_
