#ifndef QUILLMARK_EMIT_LAYOUT_BETREE_LAYOUT_H_
#define QUILLMARK_EMIT_LAYOUT_BETREE_LAYOUT_H_

#include <cstdint>

namespace quillmark {

// Shape limits of the generated trees.
struct BetreeLayout {
  int32_t FatPtrWords = 0;    // the caller's extra words plus one
  int32_t FatPtrSize = 0;     // FatPtrWords times the block id width
  int32_t MaxFanout = 0;      // children of an internal node
  int32_t MaxPivotBytes = 0;  // largest pivot key
  int32_t MaxDepth = 0;       // deepest tree the device can hold
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_BETREE_LAYOUT_H_
