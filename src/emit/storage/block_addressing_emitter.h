#ifndef QUILLMARK_EMIT_STORAGE_BLOCK_ADDRESSING_EMITTER_H_
#define QUILLMARK_EMIT_STORAGE_BLOCK_ADDRESSING_EMITTER_H_

#include <string>

namespace quillmark {

// Writes the replicated block reference type, the fixed permutation from
// logical to physical block ids, the bad-block bitmap test and the packing
// and comparison of references. The permutation's parameters arrive as
// configuration macros, so both texts are fixed: each is built once per
// process and then shared.
class BlockAddressingEmitter {
 public:
  // The reference type (public), then the prototypes in an internal section.
  static const std::string& BuildHeader();
  static const std::string& BuildSource();
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_STORAGE_BLOCK_ADDRESSING_EMITTER_H_
