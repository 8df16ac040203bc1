#ifndef QUILLMARK_EMIT_LAYOUT_GENERATOR_CONFIG_H_
#define QUILLMARK_EMIT_LAYOUT_GENERATOR_CONFIG_H_

#include <cstdint>
#include <string>

#include "emit/layout/lock_strategy.h"

namespace quillmark {

// The one settings record of a run: filled by the command line, validated
// once before generation, then read by every calculator and emitter.
struct GeneratorConfig {
  // The generated bitmap sizes compute (QUIL_BLOCK_COUNT + 31) in 32 bits;
  // beyond this many logical blocks that sum wraps and the bitmaps come out
  // too small for the device.
  static constexpr int64_t kMaxLogicalBlockCount = 4294967264;

  int32_t BlockSize = 16384;
  int32_t ProgramPageSize = 0;
  int32_t CacheSize = 1048576;
  int64_t BlockCount = 0;
  int32_t MetadataReplicas = 3;
  std::string SchemaChecksum;
  int32_t SchemaVersion = 0;
  quillmark::LockStrategy LockStrategy = quillmark::LockStrategy::Mtx;
  bool InternalAsserts = false;
  int32_t ReadRepairAttempts = 1;
  int32_t MaxStack = 65536;
  int32_t TouchedBlocksCapacity = 256;

  // Generated structures work in logical blocks of at least 4096 bytes.
  int32_t LogicalBlockSize() const { return BlockSize > 4096 ? BlockSize : 4096; }
  // Physical blocks per logical block. A block size of 0 or below (possible
  // only in unvalidated report runs) is refused here rather than divided by.
  int32_t BlocksPerLogical() const;
  int64_t LogicalBlockCount() const { return BlockCount / BlocksPerLogical(); }

  // Raises ArgumentError with the message of the first rule that fails.
  void Validate() const;
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_GENERATOR_CONFIG_H_
