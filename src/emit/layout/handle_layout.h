#ifndef QUILLMARK_EMIT_LAYOUT_HANDLE_LAYOUT_H_
#define QUILLMARK_EMIT_LAYOUT_HANDLE_LAYOUT_H_

#include <cstdint>

namespace quillmark {

// The database handle (quil_db_t) as a C compiler lays it out for a 64-bit
// target with natural alignment and the C library's lock objects of glibc
// (mtx_t and pthread_mutex_t 40 bytes, cnd_t and pthread_cond_t 48): its
// size and the parts that dominate it. Every figure is in bytes.
struct HandleLayout {
  int64_t HandleBytes = 0;        // sizeof(quil_db_t)
  int64_t CacheBytes = 0;         // the block cache, with its slots and scratch blocks
  int64_t CacheSlots = 0;
  int64_t SlotBytes = 0;          // one slot: its block and the block's record index
  int64_t SuperblockBytes = 0;    // sizeof(quil_superblock_t); the handle holds four
  int64_t BitmapBytes = 0;        // one bitmap of a bit per block; the handle holds seven
  int64_t WorkBufferBytes = 0;    // tree work blocks, compaction entries, write scratch
  int64_t ScanIteratorBytes = 0;  // the rebuild scan and the cascade scan of the handle
  int64_t WalkBytes = 0;          // the walker stack and the touched-block arrays
  int64_t LockBytes = 0;          // one lock object of the strategy
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_HANDLE_LAYOUT_H_
