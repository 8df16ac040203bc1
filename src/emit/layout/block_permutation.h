#ifndef QUILLMARK_EMIT_LAYOUT_BLOCK_PERMUTATION_H_
#define QUILLMARK_EMIT_LAYOUT_BLOCK_PERMUTATION_H_

#include <cstdint>

namespace quillmark {

// The fixed logical-to-physical block permutation of the generated block
// addressing, which spreads neighbouring logical blocks over the device.
struct BlockPermutation {
  uint64_t Stride = 1;  // coprime with the logical block count
  uint64_t Offset = 0;  // always 0
  int32_t Bits = 0;     // when not 0: bit reversal over this many bits instead
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_BLOCK_PERMUTATION_H_
