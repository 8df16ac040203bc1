#ifndef QUILLMARK_CORE_EMIT_C_UNSIGNED_LITERAL_H_
#define QUILLMARK_CORE_EMIT_C_UNSIGNED_LITERAL_H_

#include <cstdint>
#include <string>

namespace quillmark {

// A count, size or index as the generated C writes it: an unsigned literal,
// so that comparisons with the unsigned values it meets stay unsigned and
// -Wsign-compare has nothing to say.
class CUnsignedLiteral {
 public:
  static std::string Write(int64_t value);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_EMIT_C_UNSIGNED_LITERAL_H_
