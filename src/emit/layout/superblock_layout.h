#ifndef QUILLMARK_EMIT_LAYOUT_SUPERBLOCK_LAYOUT_H_
#define QUILLMARK_EMIT_LAYOUT_SUPERBLOCK_LAYOUT_H_

#include <cstdint>

#include "emit/layout/disk_block_id_layout.h"

namespace quillmark {

// The superblock's slots and the size of its packed image.
struct SuperblockLayout {
  int32_t TableCapacity = 1;  // each capacity is at least 1
  int32_t IndexCapacity = 1;
  int32_t FkCapacity = 1;
  int32_t SuperblockBytes = 0;
  int32_t AvailableBytesPerBlock = 0;  // a logical block less its header allowance
  DiskBlockIdLayout DiskBlockId;
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_SUPERBLOCK_LAYOUT_H_
