// The database handle as compiled: the layout of quil_db_t and of the
// structures inside it, field by field as the runtime and cache emitters
// write them, so that the memory report states what the compiler reserves.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/model/quill_type.h"
#include "emit/layout/c_type_sizes.h"
#include "emit/layout/runtime_layout_calculator.h"

namespace quillmark {
namespace {

// Fixed figures of the generated runtime.
constexpr int64_t kUnmarkedCapacity = 4;
constexpr int64_t kSuperblockActive = 2;
constexpr int64_t kRepairPendingDeletes = 4;
constexpr int64_t kKnownCorruptRing = 8;
constexpr int64_t kBadBlockPending = 8;
constexpr int64_t kCacheHeldCopies = 8;
constexpr int64_t kBadBlockPageBytes = 64;  // without program pages
// The lock objects of the C library (glibc on a 64-bit target).
constexpr CSize kMutex{40, 8};
constexpr CSize kCondition{48, 8};

constexpr CSize kU8{1, 1};
constexpr CSize kU16{2, 2};
constexpr CSize kU32{4, 4};
constexpr CSize kU64{8, 8};
constexpr CSize kPointer{8, 8};
constexpr CSize kInt{4, 4};

struct Field {
  CSize type;
  int64_t count = 1;
};

// Natural alignment: each field at a multiple of its alignment, the whole
// padded to the largest.
CSize Layout(const std::vector<Field>& fields) {
  int64_t offset = 0;
  int64_t align = 1;
  for (const auto& field : fields) {
    offset = CTypeSizes::RoundUp(offset, field.type.align) + field.type.size * field.count;
    align = std::max(align, field.type.align);
  }
  return {CTypeSizes::RoundUp(offset, align), align};
}

// An array the runtime aligns to 8 bytes (QUIL_ALIGN_8).
CSize Aligned8(int64_t bytes) { return {bytes, 8}; }

}  // namespace

int64_t RuntimeLayoutCalculator::ComputeMinPackedSize(const TableDef& table) {
  int64_t size = table.NullBitmapBytes();
  for (const auto& column : table.Columns()) {
    size += column.Type() == QuillType::VarBinary ? 8 : column.ByteSize();
  }
  return size;
}

// The longest value a table stores is the packed row of a table with
// varbinary columns, else the row structure, bounded here by every column
// padded to eight bytes and eight more at the end.
int64_t RuntimeLayoutCalculator::ComputeLongestValueBytes(const std::vector<TableDef>& tables) {
  int64_t longest = 0;
  for (const auto& table : tables) {
    int64_t size = 0;
    if (table.HasVarBinary()) {
      size = ComputeMinPackedSize(table);
      for (const auto& column : table.Columns()) {
        if (column.Type() == QuillType::VarBinary) size += column.ArrayLength();
      }
    } else {
      size = (table.NullBitmapBytes() + 7) / 8 * 8 + 8;
      for (const auto& column : table.Columns()) size += (column.ByteSize() + 7) / 8 * 8;
    }
    longest = std::max(longest, size);
  }
  return longest;
}

// A chunk fills its block but for the record overhead (15 bytes) and the
// reference to the next block, at most four replica ids of eight bytes and
// an eight-byte tag, within a record's 16-bit length. The repair walk
// remembers every block of a chain up to this length and takes a chain that
// runs on past it for damage, not for a loop.
int64_t RuntimeLayoutCalculator::ComputeMaxOverflowChainLength(const std::vector<TableDef>& tables,
                                                               int64_t logical_block_size) {
  const int64_t next_ref = 4 * 8 + 8;
  const int64_t chunk =
      std::max<int64_t>(1, std::min<int64_t>(logical_block_size - 15, 0xFFFF) - next_ref);
  return std::max<int64_t>(1, (ComputeLongestValueBytes(tables) + chunk - 1) / chunk);
}

int64_t RuntimeLayoutCalculator::ComputeCacheSlots(const GeneratorConfig& config) {
  return std::max<int64_t>(1, config.CacheSize / config.LogicalBlockSize());
}

int64_t RuntimeLayoutCalculator::ComputeCacheIndexBuckets(const GeneratorConfig& config) {
  int64_t buckets = 1;
  while (buckets < 2 * ComputeCacheSlots(config)) buckets *= 2;
  return buckets;
}

int64_t RuntimeLayoutCalculator::ComputeCacheFreeWords(const GeneratorConfig& config) {
  return (ComputeCacheSlots(config) + 31) / 32;
}

int64_t RuntimeLayoutCalculator::ComputeCacheOldest(const GeneratorConfig& config) {
  return std::max<int64_t>(1, std::min<int64_t>(16, ComputeCacheSlots(config) / 2));
}

int64_t RuntimeLayoutCalculator::CacheRecordIndexBytes(const GeneratorConfig& config) {
  return config.LogicalBlockSize() / 15 + 8 <= 65536 ? 2 : 4;
}

HandleLayout RuntimeLayoutCalculator::DescribeHandleLayout(const GeneratorConfig& config,
                                                           const std::vector<TableDef>& tables) {
  const int64_t block = config.LogicalBlockSize();
  const int64_t blocks = config.LogicalBlockCount();
  const BetreeLayout tree = DescribeBetreeLayout(config, 4);
  const SuperblockLayout sb = DescribeSuperblockLayout(config, tables);
  const int64_t depth = tree.MaxDepth;
  const int64_t pivot = tree.MaxPivotBytes;
  const int64_t records = block / 15 + 8;
  const int64_t bitmap_words = (blocks + 31) / 32;
  const int64_t chunks = ComputeBitmapChunkCount(blocks, static_cast<int32_t>(block));
  const int64_t touched = config.TouchedBlocksCapacity;
  const bool asserts = config.InternalAsserts;
  const CSize id{DescribeDiskBlockIdLayout(config).Bytes, DescribeDiskBlockIdLayout(config).Bytes};
  const bool os_lock =
      config.LockStrategy == LockStrategy::Mtx || config.LockStrategy == LockStrategy::Pthread;
  const CSize lock = os_lock ? kMutex : kInt;
  // thrd_t and pthread_t are unsigned long; the spin lock names a thread by
  // an address, the no-lock strategy by an int.
  const CSize thread_id = config.LockStrategy == LockStrategy::None ? kInt : kU64;

  const CSize ref = Layout({{kU64, kMaxDataReplicas}, {kU64}});
  const CSize marker_stack = Layout({{kU64, depth}});
  const CSize superblock = Layout({{kU64},
                                   {kU64},
                                   {id},
                                   {kU32},
                                   {ref, sb.TableCapacity},
                                   {kU64, sb.TableCapacity},
                                   {ref, sb.IndexCapacity},
                                   {ref, sb.FkCapacity},
                                   {kU32},
                                   {kU32},
                                   {kU64},
                                   {kU64},
                                   {id, chunks},
                                   {marker_stack, kMarkerStackCount},
                                   {kU8},
                                   {kU32}});
  const CSize record_index = CacheRecordIndexBytes(config) == 2 ? kU16 : kU32;
  const CSize slot = Layout({{kU64},
                             {kU8},
                             {kU64, kMaxDataReplicas},
                             {kU64},
                             {kU32},
                             {kU32},
                             {kU32},
                             {kU32},
                             {kU64},
                             {kU8},
                             {kU32},  // scope0_reg_
                             {kU64},
                             {kU64},
                             {kU8},
                             {kU8},   // records_lost_
                             {kU32},
                             {kU64, records},
                             {kU32, records},
                             {kU64},
                             {kU16},
                             {kU8},
                             {kU8},   // indexed_
                             {kU32},  // index_next_
                             {kU32},  // keys_built_
                             {kU32},  // key_count_
                             {kU32},  // scope_reg_
                             {kU8},   // keys_usable_
                             {kU8},   // keys_internal_
                             {record_index, records},
                             {record_index, records},
                             {kU8, block}});
  const int64_t slots = ComputeCacheSlots(config);
  const CSize cache = Layout({{slot, slots},
                              {kU64},
                              {kPointer, 7},
                              {kU8, block},
                              {kU8, block},
                              {lock},
                              {asserts ? kU32 : CSize{0, 1}},
                              {kU64},
                              {kPointer},
                              {kU8, 2},                                  // seal_failed_, copy_lost_
                              {kU64},                                    // lost_seq_
                              {kU64, kCacheHeldCopies},                  // held_copies_
                              {kU32},                                    // held_count_
                              {kU32, ComputeCacheIndexBuckets(config)},  // index_heads_
                              {kU32, records},                           // scan_offsets_
                              {kU32, ComputeCacheFreeWords(config)},     // maybe_free_
                              {kU32, ComputeCacheOldest(config)},        // oldest_
                              {kU32, 2},                                 // oldest_count_, _taken_
                              {kU64}});                                  // oldest_seq_
  const CSize sb_blocks_state = Layout({{kU8, kSuperblockActive}, {kU8}, {kU64}});
  const CSize pending_delete = Layout({{kU16}, {kU8}, {kU8, pivot}});
  const CTypeSizes iterators(tables, config);
  const CSize raw_iter = iterators.Of("quil_raw_iter_t");
  const CSize prefix_iter = iterators.Of("quil_prefix_iter_t");
  // The commit drain: a mutex and a condition, or a spin word.
  const Field drain_lock{os_lock ? kMutex : kInt};
  const Field drain_wait{os_lock ? kCondition : CSize{0, 1}};
  const int64_t walker = int64_t{tree.MaxFanout} * depth;
  const int64_t compact_entries = (block / 16 + 1) * (12 + pivot);
  const int64_t page = config.ProgramPageSize > 0 ? config.ProgramPageSize : kBadBlockPageBytes;
  const CSize none{0, 1};

  const CSize handle = Layout({
      {kPointer, 4},                      // read_fn .. io_ctx
      {superblock, 2},                    // superblock, sb_baseline
      {cache},                            // rcache
      {sb_blocks_state},                  //
      {lock, 2},                          // writer_lock, io_lock
      {kU8},                              // active_writer_
      {thread_id},                        // writer_owner_
      {kU8},                              // in_corruption_fn_
      {asserts ? kU32 : none, 2},         // writer_guard_, sb_publish_guard_
      {ref, touched},                     // touched_blocks
      {kU8, touched},                     // touched_blocks_replica_count
      {kU16, touched},                    // touched_blocks_owner_id
      {kU16},                             // touched_blocks_count
      {kU8},                              // touched_overflowed
      {marker_stack, kMarkerStackCount},  // marker_stacks_pending
      {kU8},                              // marker_stacks_pending_count
      {superblock, 2},                    // committed_sb
      {kU32, 2},                          // query_count
      {kU32},                             // reader_serial_
      {kU32},                             // commit_epoch
      drain_lock,
      drain_wait,
      {kU8},                   // commit_pending_
      {kU8},                   // commit_pending_readers_
      {kU8},                   // opened_for_reads_
      {kU8},                   // pending_published_
      {kU32},                  // lost_views_
      {kU64},                  // pending_seq_
      {kU64},                  // opened_unmarked_seq_
      {kU64, 2},               // unfinished_seq_
      {ref, kUnmarkedCapacity},  // unmarked_blocks_
      {kU16, kUnmarkedCapacity},  // unmarked_owner_id_
      {kU8, kUnmarkedCapacity},   // unmarked_replica_count_
      {kU8},                   // unmarked_count_
      {kPointer},              // writer_outer_db_
      {kU64},                  // repair_cursor
      {kU8},                   // repair_phase
      {kU16},                  // repair_walk_root_sb_offset
      {kU8},                   // repair_walk_table_idx
      {kU8},                   // repair_walk_depth
      {ref, depth},            // repair_walk_path
      {kU32, depth},           // repair_walk_next_pivot_idx
      {kU32, depth},           // repair_walk_taken_pivot_idx
      {kU8, sb.IndexCapacity},  // derived_rebuild_pending_index
      {kU8, sb.FkCapacity},     // derived_rebuild_pending_fk
      {kU16, int64_t{sb.IndexCapacity} + sb.FkCapacity},  // repair_rebuild_offsets
      {kU16, 5},               // repair_rebuild_count .. repair_walk_leaf_record_idx
      {kU8, depth},            // repair_walk_prev_pivot_klen_
      {kU8, depth * pivot},    // repair_walk_prev_pivot_key_
      {kU16},                  // repair_verify_table_idx
      {kU8, pivot},            // repair_verify_last_key
      {kU32},                  // repair_verify_last_kl
      {kU32, bitmap_words},    // in_use_bitmap
      {kU32, (chunks + 31) / 32},  // bitmap_chunk_dirty
      {kU64},                  // seq_high_water
      {kPointer},              // corruption_fn
      {kU8},                   // using_reserve
      {kU32},                  // rng_state
      {kU32, 7 * bitmap_words},  // retire (four), touched ancestors, allocated, bad
      {kU32, 4 * ((bitmap_words + 31) / 32)},  // the words in use of five of them
      {kU32, 4 * (((bitmap_words + 31) / 32 + 31) / 32)},  // the note words in use
      {kU64},                  // bad_block_chain_head
      {kU32},                  // bad_block_chain_head_next
      {kU64},                  // last_drain_seq
      {kU64},                  // tree_changes_
      {kU64},                  // txn_frees_
      {kU32, 3},               // debug_last_full_site, debug_subtree_growths, init_magic
      {kU8},                   // write_failed_
      {kU8},                   // reuse_held_
      {kU8},                   // repair_cut_rows_
      {kU8},                   // finishing_commit_
      {kU8},                   // ring_ahead_
      {kU32},                  // write_failures_
      {kInt},                  // write_failed_status_
      {Aligned8(block), depth + 2},       // betree_work_buf_
      {Aligned8(compact_entries)},        // betree_compact_entries_buf_
      {ref, walker},                      // betree_walker_pending_
      {kU64, ComputeMaxOverflowChainLength(tables, block)},  // betree_ovf_visited_
      {pending_delete, kRepairPendingDeletes},
      {kU32},                  // repair_pending_delete_count_
      {kU64, kKnownCorruptRing},
      {kU32},                  // known_corrupt_count_
      {kU8},                   // retire_pending_remap_; the three flags of the
                               // repair walk and the rebuild after it share its padding
      {kU64, kBadBlockPending},  // bb_unsaved_
      {kU32},                  // bb_unsaved_count_
      {kU32},                  // bb_carried_
      {kU8},                   // bb_unsaved_overflow_
      {kU8, 2 * page},         // bb_page_buf_
      {Aligned8(block)},       // write_scratch_a_
      {raw_iter},              // rebuild_scan_buf_
      {prefix_iter},           // cascade_iter_
  });

  HandleLayout layout;
  layout.HandleBytes = handle.size;
  layout.CacheBytes = cache.size;
  layout.CacheSlots = slots;
  layout.SlotBytes = slot.size;
  layout.SuperblockBytes = superblock.size;
  layout.BitmapBytes = 4 * bitmap_words;
  layout.WorkBufferBytes = (depth + 2) * block + compact_entries + block;
  layout.ScanIteratorBytes = raw_iter.size + prefix_iter.size;
  layout.WalkBytes = ref.size * walker + (ref.size + 3) * touched;
  layout.LockBytes = lock.size;
  return layout;
}

}  // namespace quillmark
