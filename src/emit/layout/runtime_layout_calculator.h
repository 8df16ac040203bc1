#ifndef QUILLMARK_EMIT_LAYOUT_RUNTIME_LAYOUT_CALCULATOR_H_
#define QUILLMARK_EMIT_LAYOUT_RUNTIME_LAYOUT_CALCULATOR_H_

#include <cstdint>
#include <vector>

#include "core/model/table_def.h"
#include "emit/layout/betree_layout.h"
#include "emit/layout/block_permutation.h"
#include "emit/layout/disk_block_id_layout.h"
#include "emit/layout/generator_config.h"
#include "emit/layout/handle_layout.h"
#include "emit/layout/superblock_layout.h"

namespace quillmark {

// The one source of the device-layout figures baked into the generated
// database. The configuration header, the reports, the stack budget and the
// output assembly all read them from here, so they agree by construction.
// Every figure is a pure function of the settings (and, for the superblock,
// of the tables); all arithmetic is 64-bit so that unvalidated report
// settings cannot wrap it.
class RuntimeLayoutCalculator {
 public:
  // Fixed figures of the generated runtime that several layouts count.
  static constexpr int64_t kMaxDataReplicas = 4;
  static constexpr int64_t kMarkerStackCount = 8;

  static DiskBlockIdLayout DescribeDiskBlockIdLayout(const GeneratorConfig& config);
  static BlockPermutation DescribeBlockPermutation(const GeneratorConfig& config);
  // The value nearest to start (above before below at each distance) that
  // shares no factor with count; 1 when there is none.
  static uint64_t NearestCoprime(uint64_t start, uint64_t count);
  static BetreeLayout DescribeBetreeLayout(const GeneratorConfig& config, int32_t extra_words);
  // Raises GenerationLayoutException when the count leaves the int32 range.
  static int32_t ComputeBitmapChunkCount(int64_t logical_block_count, int32_t logical_block_size);
  static int32_t ComputeBlockHeaderSize(int32_t id_bytes);
  static int32_t ResolveCapacity(int32_t required_count);
  // The length of the packed superblock image of these tables. The
  // capacities only name the schema in the error raised when the image would
  // leave the int32 range.
  static int32_t ComputeSuperblockSizeBytes(const std::vector<TableDef>& tables,
                                            int32_t table_capacity, int32_t index_capacity,
                                            int32_t fk_capacity, int32_t id_bytes,
                                            int32_t bitmap_chunk_count, int32_t tree_depth);
  static SuperblockLayout DescribeSuperblockLayout(const GeneratorConfig& config,
                                                   const std::vector<TableDef>& tables);
  // The image must fit in one block after the block header.
  static void ValidateSuperblockLayout(const GeneratorConfig& config,
                                       const SuperblockLayout& layout);
  // The image must fit in one record, with the metadata record's 8 extra
  // bytes, in one block.
  static void ValidateMetadataRecordLayout(const GeneratorConfig& config,
                                           const SuperblockLayout& layout);
  // Largest value the device could hold; saturates at the int64 maximum.
  static int64_t ComputeMaxValueBytes(const GeneratorConfig& config, int32_t block_header_size);
  // Packed size of a row whose varbinary values are all empty.
  static int64_t ComputeMinPackedSize(const TableDef& table);
  // An upper bound on the bytes of the longest value any table stores in its
  // tree: its packed row, or its row structure.
  static int64_t ComputeLongestValueBytes(const std::vector<TableDef>& tables);
  // The longest chain of overflow chunks a stored value of any table can
  // need, at least 1.
  static int64_t ComputeMaxOverflowChainLength(const std::vector<TableDef>& tables,
                                               int64_t logical_block_size);
  // The block cache's slots: one logical block each, at least one.
  static int64_t ComputeCacheSlots(const GeneratorConfig& config);
  // Buckets of the cache's slot index: the least power of two of at least
  // two per slot, so that chains stay short.
  static int64_t ComputeCacheIndexBuckets(const GeneratorConfig& config);
  // Words of the cache's bit per slot that may hold no block.
  static int64_t ComputeCacheFreeWords(const GeneratorConfig& config);
  // The oldest slots the eviction counts at once: half the slots, 1 to 16.
  static int64_t ComputeCacheOldest(const GeneratorConfig& config);
  // Bytes of the number of a record within a block in the cache's key
  // tables: 2 while every record of a block has a 16-bit number, else 4.
  static int64_t CacheRecordIndexBytes(const GeneratorConfig& config);
  // The database handle's size and parts, as compiled.
  static HandleLayout DescribeHandleLayout(const GeneratorConfig& config,
                                           const std::vector<TableDef>& tables);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_RUNTIME_LAYOUT_CALCULATOR_H_
