#ifndef QUILLMARK_CORE_EMIT_C_RESERVED_WORDS_H_
#define QUILLMARK_CORE_EMIT_C_RESERVED_WORDS_H_

#include <string_view>

namespace quillmark {

// Names a generated identifier must not take: the C11 keywords and the
// lower-case object-like macros of the standard headers that the generated
// files or a firmware build around them include.
class CReservedWords {
 public:
  static bool Contains(std::string_view c_name);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_EMIT_C_RESERVED_WORDS_H_
