/*
 * Derives the device figures of a generated database from its settings and tables, keeping nothing
 * between calls. DescribeSuperblockLayout joins most of them: the block count fixes the id width,
 * which fixes the block header and, with the bitmap chunks and the tree depth, the length of the
 * superblock image. It throws when a figure leaves the int32 range but does not test whether the
 * image fits a block; callers pass its result to the Validate methods for that.
 */
#include "emit/layout/runtime_layout_calculator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "emit/layout/generation_layout_exception.h"

namespace quillmark {
namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// Record overhead of the on-flash record format: type, length, sequence, CRC.
constexpr int64_t kRecordOverhead = 15;
// The top of a record's 16-bit length, whatever the block size. The error text below spells the
// same number out.
constexpr int64_t kLargestRecordLength = 65535;
// The metadata record puts 4 reserved bytes before the image and a CRC after.
constexpr int64_t kMetadataRecordExtra = 8;

std::string Decimal(int64_t value) { return std::to_string(value); }

std::string Plural(int64_t count, const std::string& one, const std::string& many) {
  return count == 1 ? one : many;
}

std::string SchemaCounts(const SuperblockLayout& layout) {
  return "(" + Decimal(layout.TableCapacity) + " tables, " + Decimal(layout.IndexCapacity) +
         " indexes, " + Decimal(layout.FkCapacity) + " foreign keys)";
}

[[noreturn]] void RaiseTooLargeForStorageEngine(const SuperblockLayout& layout,
                                                int64_t superblock_bytes) {
  throw GenerationLayoutException(
      "Your schema " + SchemaCounts(layout) +
      " is too large for the storage engine to manage: it requires " + Decimal(superblock_bytes) +
      " bytes of internal bookkeeping per device, but the per-block limit is 65535 bytes. Reduce "
      "the number of tables, indexes, foreign keys, or per-table replica counts in the schema.");
}

// Compares before adding, since signed overflow is undefined. The test itself needs b to be zero
// or more.
int64_t SaturatingAdd(int64_t a, int64_t b) { return a > kInt64Max - b ? kInt64Max : a + b; }

int64_t SaturatingMultiply(int64_t a, int64_t b) {
  // Also keeps the division below from dividing by zero.
  if (a == 0 || b == 0) return 0;
  return a > kInt64Max / b ? kInt64Max : a * b;
}

}  // namespace

// Picks the narrowest id whose maximum is at least the block count. 65535 blocks still take 2
// bytes and 65536 take 4, so ids from 0 to count - 1 never reach the maximum constant returned
// with the type.
DiskBlockIdLayout RuntimeLayoutCalculator::DescribeDiskBlockIdLayout(
    const GeneratorConfig& config) {
  const int64_t count = config.LogicalBlockCount();
  if (count <= 65535) return {"uint16_t", "UINT16_MAX", 16, 2};
  if (count <= 4294967295LL) return {"uint32_t", "UINT32_MAX", 32, 4};
  return {"uint64_t", "UINT64_MAX", 64, 8};
}

BlockPermutation RuntimeLayoutCalculator::DescribeBlockPermutation(const GeneratorConfig& config) {
  const int64_t logical = config.LogicalBlockCount();
  const uint64_t count = logical > 0 ? static_cast<uint64_t>(logical) : 0;
  // A power of two needs no search: 1024 blocks give 1, 0 and a shift of 10. Zero is not a single
  // bit and goes on to the search, which returns 1 for it.
  if (std::has_single_bit(count)) {
    return {1, 0, static_cast<int32_t>(std::countr_zero(count))};
  }
  // count is below 2^63, so its power-of-two ceiling fits.
  const uint64_t quarter = std::bit_ceil(count) / 4;
  // For 1000 blocks the ceiling is 1024 and the quarter 256, which shares 8 with 1000, so the
  // search moves on to 257. Counts of 3 and below would make the quarter 0 or 1, hence the floor
  // of 1.
  return {NearestCoprime(quarter == 0 ? 1 : quarter, count), 0, 0};
}

uint64_t RuntimeLayoutCalculator::NearestCoprime(uint64_t start, uint64_t count) {
  for (uint64_t d = 0; d < count; ++d) {
    // start + d cannot wrap once it is compared: d < count and the first test
    // only passes below count.
    if (start < count && d < count - start && std::gcd(start + d, count) == 1) return start + d;
    // Distance 0 belongs to the test above. Requiring start > d keeps the candidate at 1 or more,
    // so the unsigned subtraction cannot wrap.
    if (d > 0 && start > d && std::gcd(start - d, count) == 1) return start - d;
  }
  return 1;
}

BetreeLayout RuntimeLayoutCalculator::DescribeBetreeLayout(const GeneratorConfig& config,
                                                           int32_t extra_words) {
  const int32_t id_bytes = DescribeDiskBlockIdLayout(config).Bytes;
  const int64_t block_size = config.LogicalBlockSize();
  const int64_t count = config.LogicalBlockCount();
  const double root =
      std::ceil(std::sqrt(static_cast<double>(std::max<int64_t>(1, block_size / 16))));
  BetreeLayout layout;
  layout.FatPtrWords = extra_words + 1;
  layout.FatPtrSize = (extra_words + 1) * id_bytes;
  // A 4096-byte block gives the root of 256, a fanout of 16; tiny and huge blocks stop at 4 and
  // 64.
  layout.MaxFanout = static_cast<int32_t>(std::clamp(root, 4.0, 64.0));
  layout.MaxPivotBytes = 32;
  // This is 2 plus the base-2 logarithm of the count, rounded up: 1000 and 1024 blocks give 12,
  // 1025 give 13. Counts below 2 are split off so that count - 1 is positive when cast.
  layout.MaxDepth =
      count < 2 ? 3
                : 3 + static_cast<int32_t>(std::bit_width(static_cast<uint64_t>(count - 1))) - 1;
  return layout;
}

int32_t RuntimeLayoutCalculator::ComputeBitmapChunkCount(int64_t logical_block_count,
                                                         int32_t logical_block_size) {
  // Only whole 32-bit words count: a 4096-byte block leaves 4081 bytes, so 1020 words or 32640
  // bits. Blocks under 19 bytes hold no word and yield 0 chunks.
  const int64_t bits_per_chunk = (logical_block_size - kRecordOverhead) / 4 * 32;
  if (logical_block_count <= 0 || bits_per_chunk <= 0) return 0;
  // Rounds up through the remainder, because adding bits_per_chunk - 1 first could overflow for a
  // huge count. 100000 blocks at 32640 bits need 4 chunks.
  const int64_t chunks =
      logical_block_count / bits_per_chunk + (logical_block_count % bits_per_chunk != 0 ? 1 : 0);
  if (chunks > kInt32Max) {
    throw GenerationLayoutException(
        "A device of " + Decimal(logical_block_count) + " logical blocks of " +
        Decimal(logical_block_size) + " bytes needs " + Decimal(chunks) +
        " block-bitmap chunks, more than the storage engine can track (2147483647). Reduce "
        "--block-count.");
  }
  return static_cast<int32_t>(chunks);
}

// Places each field at a multiple of its own size, then pads the end to 8. Ids of 2 or 4 bytes
// both come to 40 bytes, ids of 8 to 48. The order of the sizes matters, as it decides the
// padding.
int32_t RuntimeLayoutCalculator::ComputeBlockHeaderSize(int32_t id_bytes) {
  const int32_t fields[] = {8, id_bytes, id_bytes, 8, 4, 4, 1, 1, 2};
  int32_t offset = 0;
  for (const int32_t size : fields) {
    if (size > 0) offset = (offset + size - 1) / size * size;
    offset += size;
  }
  return (offset + 7) / 8 * 8;
}

// Keeps a capacity at 1 or more, even for a schema with no tables, indexes or foreign keys.
int32_t RuntimeLayoutCalculator::ResolveCapacity(int32_t required_count) {
  return std::max(required_count, 1);
}

int32_t RuntimeLayoutCalculator::ComputeSuperblockSizeBytes(
    const std::vector<TableDef>& tables, int32_t table_capacity, int32_t index_capacity,
    int32_t fk_capacity, int32_t id_bytes, int32_t bitmap_chunk_count, int32_t tree_depth) {
  // Widened so that the products below are computed in 64 bits.
  const int64_t b = id_bytes;
  // Sums the actual tables, not the capacities. With 2-byte ids, 4 chunks and depth 12, the fixed
  // part is 51; a table with one replica and one index adds 18 and 10, and the marker stacks 193,
  // in total 272.
  int64_t total = 41 + b + b * bitmap_chunk_count;
  for (const TableDef& table : tables) {
    const int64_t replica_ids = static_cast<int64_t>(table.Replicas()) * b;
    total += 16 + replica_ids;
    total += static_cast<int64_t>(table.Indexes().size()) * (8 + replica_ids);
    for (const ColumnDef& column : table.Columns()) {
      if (column.ForeignKey()) total += 8 + replica_ids;
    }
  }
  total += kMarkerStackCount * static_cast<int64_t>(tree_depth) * b + 1;
  // Must precede the narrowing cast, which would otherwise lose the high bits.
  if (total > kInt32Max) {
    SuperblockLayout counts;
    counts.TableCapacity = table_capacity;
    counts.IndexCapacity = index_capacity;
    counts.FkCapacity = fk_capacity;
    RaiseTooLargeForStorageEngine(counts, total);
  }
  return static_cast<int32_t>(total);
}

SuperblockLayout RuntimeLayoutCalculator::DescribeSuperblockLayout(
    const GeneratorConfig& config, const std::vector<TableDef>& tables) {
  int64_t index_count = 0;
  int64_t fk_count = 0;
  for (const TableDef& table : tables) {
    index_count += static_cast<int64_t>(table.Indexes().size());
    for (const ColumnDef& column : table.Columns()) {
      if (column.ForeignKey()) ++fk_count;
    }
  }
  // Clamps before narrowing, so an enormous count becomes the int32 maximum instead of a wrapped
  // value.
  const auto required = [](size_t count) {
    return static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(count), kInt32Max));
  };
  SuperblockLayout layout;
  layout.TableCapacity = ResolveCapacity(required(tables.size()));
  layout.IndexCapacity = ResolveCapacity(required(static_cast<size_t>(index_count)));
  layout.FkCapacity = ResolveCapacity(required(static_cast<size_t>(fk_count)));
  layout.DiskBlockId = DescribeDiskBlockIdLayout(config);
  const int32_t id_bytes = layout.DiskBlockId.Bytes;
  const int32_t block_size = config.LogicalBlockSize();
  // 4096-byte blocks with 2-byte ids leave 4056. A block smaller than its header makes this
  // negative, and both Validate methods then reject the image.
  layout.AvailableBytesPerBlock = block_size - ComputeBlockHeaderSize(id_bytes);
  const int32_t chunks = ComputeBitmapChunkCount(config.LogicalBlockCount(), block_size);
  // The 4 affects only the fat pointer figures, not the depth read here.
  const int32_t depth = DescribeBetreeLayout(config, 4).MaxDepth;
  layout.SuperblockBytes =
      ComputeSuperblockSizeBytes(tables, layout.TableCapacity, layout.IndexCapacity,
                                 layout.FkCapacity, id_bytes, chunks, depth);
  return layout;
}

void RuntimeLayoutCalculator::ValidateSuperblockLayout(const GeneratorConfig& config,
                                                       const SuperblockLayout& layout) {
  // An image exactly as long as the space passes.
  if (layout.SuperblockBytes <= layout.AvailableBytesPerBlock) return;
  throw GenerationLayoutException(
      "Your schema (" + Decimal(layout.TableCapacity) + " " +
      Plural(layout.TableCapacity, "table", "tables") + ", " + Decimal(layout.IndexCapacity) +
      " secondary " + Plural(layout.IndexCapacity, "index", "indexes") + ", " +
      Decimal(layout.FkCapacity) + " foreign-key " + Plural(layout.FkCapacity, "index", "indexes") +
      ") is too large to fit in a " + Decimal(config.BlockSize) + "-byte block (needs " +
      Decimal(layout.SuperblockBytes) + " bytes, only " + Decimal(layout.AvailableBytesPerBlock) +
      " available per block). Increase --block-size, or reduce the number of tables, indexes, or "
      "foreign keys in the schema.");
}

void RuntimeLayoutCalculator::ValidateMetadataRecordLayout(const GeneratorConfig& config,
                                                           const SuperblockLayout& layout) {
  // Checked first because a larger block cannot cure it, while the error further down advises
  // raising --block-size.
  if (layout.SuperblockBytes > kLargestRecordLength) {
    RaiseTooLargeForStorageEngine(layout, layout.SuperblockBytes);
  }
  // Stricter than ValidateSuperblockLayout by these 8 bytes: with 4056 available, an image of 4050
  // passes there but needs 4058 here.
  const int64_t needed = static_cast<int64_t>(layout.SuperblockBytes) + kMetadataRecordExtra;
  if (needed <= layout.AvailableBytesPerBlock) return;
  throw GenerationLayoutException(
      "Your schema " + SchemaCounts(layout) + " does not fit in a " + Decimal(config.BlockSize) +
      "-byte block (needs " + Decimal(needed) + " bytes of internal bookkeeping per block, only " +
      Decimal(layout.AvailableBytesPerBlock) +
      " available). Increase --block-size, or reduce the number of tables, indexes, or foreign "
      "keys in the schema.");
}

int64_t RuntimeLayoutCalculator::ComputeMaxValueBytes(const GeneratorConfig& config,
                                                      int32_t block_header_size) {
  const int64_t usable = static_cast<int64_t>(config.LogicalBlockSize()) - block_header_size;
  const int64_t count = std::max<int64_t>(config.LogicalBlockCount(), 0);
  // With 4096-byte blocks, a 40-byte header and 1000 blocks, usable is 4056 and the result 4008 +
  // 4056000 = 4060008. A negative block count is taken as 0, leaving usable - 48.
  return SaturatingAdd(usable - 48, SaturatingMultiply(usable, count));
}

}  // namespace quillmark
