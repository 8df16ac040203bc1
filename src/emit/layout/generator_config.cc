/*
 * Checks the numeric settings of a run and derives the ratio of logical to physical blocks. Each
 * broken rule throws at once through Fail, so the order of checks decides which message the user
 * sees. Later checks also rely on earlier ones, since the block count limit divides by a block
 * size already known to be positive.
 */
#include "emit/layout/generator_config.h"

#include <array>

#include "core/model/argument_error.h"

namespace quillmark {
namespace {

bool IsPowerOfTwo(int64_t value) { return value > 0 && (value & (value - 1)) == 0; }

[[noreturn]] void Fail(const std::string& message) { throw ArgumentError(message); }

}  // namespace

std::string_view LockStrategyName(LockStrategy strategy) {
  static constexpr std::array<std::string_view, 4> kNames = {"None", "Mtx", "Pthread", "Spin"};
  const auto index = static_cast<size_t>(strategy);
  // The enum value is the index, so the order of names must follow the enum's numbering; a value
  // beyond the array yields "None".
  return index < kNames.size() ? kNames[index] : kNames[0];
}

int32_t GeneratorConfig::BlocksPerLogical() const {
  if (BlockSize <= 0) Fail("--block-size must be > 0, got " + std::to_string(BlockSize) + ".");
  return LogicalBlockSize() / BlockSize;
}

void GeneratorConfig::Validate() const {
  const auto s = [](int64_t v) { return std::to_string(v); };
  if (BlockSize <= 0) Fail("--block-size must be > 0, got " + s(BlockSize) + ".");
  if (!IsPowerOfTwo(BlockSize)) Fail("--block-size must be a power of two, got " + s(BlockSize) + ".");
  if (ProgramPageSize < 0) {
    Fail("--program-page-size must be >= 0, got " + s(ProgramPageSize) + ".");
  }
  if (ProgramPageSize != 0) {
    if (ProgramPageSize < 256) {
      Fail("--program-page-size must be >= 256 when enabled, got " + s(ProgramPageSize) + ".");
    }
    if (!IsPowerOfTwo(ProgramPageSize)) {
      Fail("--program-page-size must be a power of two, got " + s(ProgramPageSize) + ".");
    }
    // Widened to 64 bits because doubling a page size of 1073741824 would overflow int32_t.
    if (static_cast<int64_t>(BlockSize) < 2 * static_cast<int64_t>(ProgramPageSize)) {
      Fail("--block-size " + s(BlockSize) + " must be at least 2 \u00d7 --program-page-size " +
           s(ProgramPageSize) + ".");
    }
  }
  if (CacheSize < LogicalBlockSize()) {
    Fail("--cache-size " + s(CacheSize) + " is too small. Raise --cache-size to at least " +
         s(LogicalBlockSize() / 1024) + " KiB.");
  }
  if (BlockCount <= 0) Fail("--block-count must be > 0, got " + s(BlockCount) + ".");
  // The limit counts logical blocks, so it is scaled to physical ones: with 1024-byte blocks, 4096
  // / 1024 = 4 and the limit is 4294967264 * 4 = 17179869056.
  const int64_t max_block_count = kMaxLogicalBlockCount * BlocksPerLogical();
  if (BlockCount > max_block_count) {
    Fail("--block-count must be at most " + s(max_block_count) + " with --block-size " +
         s(BlockSize) + ", got " + s(BlockCount) + ".");
  }
  if (MetadataReplicas < 1) {
    Fail("--metadata-replicas must be >= 1, got " + s(MetadataReplicas) + ".");
  }
  if (MetadataReplicas > 4) {
    Fail("--metadata-replicas must be <= 4, got " + s(MetadataReplicas) + ".");
  }
  if (ReadRepairAttempts < 0) {
    Fail("--read-repair-attempts must be >= 0, got " + s(ReadRepairAttempts) + ".");
  }
  if (MaxStack < 256) Fail("--max-stack must be at least 256 bytes, got " + s(MaxStack) + ".");
}

}  // namespace quillmark
