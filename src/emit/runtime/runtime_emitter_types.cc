// Runtime types: block ids, repair phases, tree messages, key encodings, the
// in-RAM superblock, the database handle, iterators and transaction state.
#include <string>
#include <string_view>

#include "core/emit/c_text_lines.h"
#include "core/emit/invalid_operation_error.h"
#include "emit/layout/runtime_layout_calculator.h"
#include "emit/runtime/key_component_emitter.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// The phase numbers run from 0 to 5, so each fits the uint8_t repair_phase of quil_db_t, where a
// zero reads as the scrub phase. Message types start at 0x01 instead, so a zero byte is none of
// the four.
constexpr std::string_view kRepairPhasesAndMessages = R"(#define QUIL_RECOVER_BLOCK_GROUPS_PER_CALL 8U

#define QUIL_REPAIR_PHASE_SCRUB            0U
#define QUIL_REPAIR_PHASE_WALK             1U
#define QUIL_REPAIR_PHASE_DRAIN_REBUILDS   2U
#define QUIL_REPAIR_PHASE_REBUILD_PRESENT  3U
#define QUIL_REPAIR_PHASE_INDEX_VERIFY     4U
#define QUIL_REPAIR_PHASE_DONE             5U

/* QUIL_MSG_UPDATE is taken by no tree: the insert refuses it. */
typedef enum {
    QUIL_MSG_INSERT     = 0x01,
    QUIL_MSG_DELETE     = 0x02,
    QUIL_MSG_UPDATE     = 0x03,
    QUIL_MSG_INSERT_OVF = 0x04,
} quil_msg_type_t;

)";

// Big-endian with the sign bit flipped: memcmp of the stored bytes orders
// keys like the numbers. The swap assumes a little-endian target.
constexpr std::string_view kByteSwapsAndKeyEncodings = R"(#if defined(__GNUC__) || defined(__clang__)
#define QUIL_BSWAP16(x) __builtin_bswap16((uint16_t)(x))
#define QUIL_BSWAP32(x) __builtin_bswap32((uint32_t)(x))
#define QUIL_BSWAP64(x) __builtin_bswap64((uint64_t)(x))
#else
static inline uint16_t quil_bswap16_(uint16_t x)
{
    return (uint16_t)((uint16_t)(x >> 8) | (uint16_t)(x << 8));
}
static inline uint32_t quil_bswap32_(uint32_t x)
{
    return (x >> 24) | ((x >> 8) & 0xFF00U) | ((x << 8) & 0xFF0000U) | (x << 24);
}
static inline uint64_t quil_bswap64_(uint64_t x)
{
    return (x >> 56) | ((x >> 40) & 0xFF00ULL) | ((x >> 24) & 0xFF0000ULL) |
           ((x >> 8) & 0xFF000000ULL) | ((x << 8) & 0xFF00000000ULL) |
           ((x << 24) & 0xFF0000000000ULL) | ((x << 40) & 0xFF000000000000ULL) | (x << 56);
}
#define QUIL_BSWAP16(x) quil_bswap16_((uint16_t)(x))
#define QUIL_BSWAP32(x) quil_bswap32_((uint32_t)(x))
#define QUIL_BSWAP64(x) quil_bswap64_((uint64_t)(x))
#endif
/* The index of the lowest set bit of a word that has one. */
#if defined(__GNUC__) || defined(__clang__)
#define QUIL_CTZ32(x) ((uint32_t)__builtin_ctz((unsigned int)(x)))
#else
static inline uint32_t quil_ctz32_(uint32_t x)
{
    uint32_t n = 0U;
    while ((x & 1U) == 0U)
    {
        x >>= 1;
        ++n;
    }
    return n;
}
#define QUIL_CTZ32(x) quil_ctz32_((uint32_t)(x))
#endif
#define QUIL_KEY_ENC_U8(v)  ((uint8_t)(v))
#define QUIL_KEY_ENC_I8(v)  ((int8_t)((uint8_t)(v) ^ (uint8_t)0x80U))
#define QUIL_KEY_ENC_U16(v) QUIL_BSWAP16((uint16_t)(v))
#define QUIL_KEY_ENC_I16(v) ((int16_t)QUIL_BSWAP16((uint16_t)((uint16_t)(v) ^ (uint16_t)0x8000U)))
#define QUIL_KEY_ENC_U32(v) QUIL_BSWAP32((uint32_t)(v))
#define QUIL_KEY_ENC_I32(v) ((int32_t)QUIL_BSWAP32((uint32_t)((uint32_t)(v) ^ 0x80000000U)))
#define QUIL_KEY_ENC_U64(v) QUIL_BSWAP64((uint64_t)(v))
#define QUIL_KEY_ENC_I64(v) ((int64_t)QUIL_BSWAP64((uint64_t)((uint64_t)(v) ^ 0x8000000000000000ULL)))
#define QUIL_KEY_DEC_U8(v)  ((uint8_t)(v))
#define QUIL_KEY_DEC_I8(v)  ((int8_t)((uint8_t)(v) ^ (uint8_t)0x80U))
#define QUIL_KEY_DEC_U16(v) QUIL_BSWAP16((uint16_t)(v))
#define QUIL_KEY_DEC_I16(v) ((int16_t)(uint16_t)(QUIL_BSWAP16((uint16_t)(v)) ^ (uint16_t)0x8000U))
#define QUIL_KEY_DEC_U32(v) QUIL_BSWAP32((uint32_t)(v))
#define QUIL_KEY_DEC_I32(v) ((int32_t)(QUIL_BSWAP32((uint32_t)(v)) ^ 0x80000000U))
#define QUIL_KEY_DEC_U64(v) QUIL_BSWAP64((uint64_t)(v))
#define QUIL_KEY_DEC_I64(v) ((int64_t)(QUIL_BSWAP64((uint64_t)(v)) ^ 0x8000000000000000ULL))

/* quil_tree_key_cmp's order, 8 bytes and then 4 at a time, where the keys
   compared mostly share their leading bytes (the keys of one node, a key
   and the one it follows in a rewrite), over which the byte loop spends
   most of its steps. A search for a key asked for keeps the byte loop,
   which costs less there: that key mostly differs early from those it
   meets. Where two words differ, their bytes are swapped to big-endian
   order, as the bytes compare. */
static inline int quil_tree_key_order_(const uint8_t *a, uint32_t a_len, const uint8_t *b, uint32_t b_len)
{
    const uint32_t common = a_len < b_len ? a_len : b_len;
    uint32_t i = 0U;
    for (; i + 8U <= common; i += 8U)
    {
        const uint64_t x = quil_rf_get_u64_(a + i);
        const uint64_t y = quil_rf_get_u64_(b + i);
        if (x != y)
        {
            return QUIL_BSWAP64(x) < QUIL_BSWAP64(y) ? -1 : 1;
        }
    }
    if (i + 4U <= common)
    {
        const uint32_t x = quil_rf_get_u32_(a + i);
        const uint32_t y = quil_rf_get_u32_(b + i);
        if (x != y)
        {
            return QUIL_BSWAP32(x) < QUIL_BSWAP32(y) ? -1 : 1;
        }
        i += 4U;
    }
    return quil_tree_key_cmp(a + i, a_len - i, b + i, b_len - i);
}
)";

// The largest packed superblock image: every root slot with the largest
// replica count, so it bounds whatever the superblock codec packs.
constexpr std::string_view kSuperblockDiskBytes = R"(#define QUIL_SB_DISK_BYTES ( \
    1U + /* format version */ \
    8U + /* commit_seq */ \
    8U + /* seq_floor */ \
    QUIL_DISK_BLOCK_ID_BYTES + /* alloc_cursor */ \
    4U + /* schema_version */ \
    4U + /* schema_checksum */ \
    8U + /* bad_block_chain_head */ \
    8U + /* database_id */ \
    (QUIL_DISK_BLOCK_ID_BYTES * QUIL_BITMAP_CHUNK_COUNT) + /* bitmap_chunk_refs */ \
    ((QUIL_DISK_BLOCK_ID_BYTES * QUIL_MAX_DATA_REPLICAS + QUIL_BLOCK_REF_TAG_BYTES + 8U) * QUIL_SB_TABLE_CAPACITY) + /* table_roots, table_next_id */ \
    ((QUIL_DISK_BLOCK_ID_BYTES * QUIL_MAX_DATA_REPLICAS + QUIL_BLOCK_REF_TAG_BYTES) * QUIL_SB_INDEX_CAPACITY) + /* index_roots */ \
    ((QUIL_DISK_BLOCK_ID_BYTES * QUIL_MAX_DATA_REPLICAS + QUIL_BLOCK_REF_TAG_BYTES) * QUIL_SB_FK_CAPACITY) + /* fk_roots */ \
    1U + /* marker_stacks_count */ \
    (QUIL_MARKER_STACK_COUNT * QUIL_BETREE_MAX_DEPTH * QUIL_DISK_BLOCK_ID_BYTES) /* marker_stacks */ \
)

typedef char quil_static_assert_sb_disk_fits_record_[
    (QUIL_SB_DISK_BYTES <= QUIL_RECORD_MAX_PAYLOAD) ? 1 : -1];

)";

// Raw scan state. The batch keeps the source of every key so that values can
// be read again without a second descent; the seek key is where a filtered
// scan's first descent goes; once a refill has reported damage, the next
// ones, which may pass the same node again, report none.
constexpr std::string_view kRawIterFields = R"(uint64_t _root;
uint8_t _last_key[QUIL_BETREE_MAX_PIVOT_BYTES];
uint32_t _last_kl;
uint8_t _has_last;
uint8_t _done;
uint8_t _reverse;
uint8_t _replica_count;
uint16_t _root_sb_offset;
uint16_t _owner_id;
uint8_t _has_root_ref;
uint8_t _damage_reported;
uint8_t _follows_slot;
const quil_superblock_t *_opened_sb;
uint64_t _opened_commit_seq;
uint64_t _batch_frees;
quil_block_ref_t _root_ref;
uint8_t _batch_keys[QUIL_RAW_SCAN_BATCH_SIZE][QUIL_BETREE_MAX_PIVOT_BYTES];
uint16_t _batch_kls[QUIL_RAW_SCAN_BATCH_SIZE];
uint16_t _batch_count;
uint16_t _batch_index;
uint32_t _batch_source_offs[QUIL_RAW_SCAN_BATCH_SIZE];
uint64_t _batch_source_rids[QUIL_RAW_SCAN_BATCH_SIZE][QUIL_MAX_DATA_REPLICAS];
uint8_t _drop_threshold[QUIL_BETREE_MAX_PIVOT_BYTES];
uint8_t _threshold_kl;
uint8_t _has_threshold;
uint8_t _seek_key[QUIL_BETREE_MAX_PIVOT_BYTES];
uint8_t _seek_kl;
uint8_t _has_seek;
uint32_t _opened_serial;
quil_leaf_hint_t _hint;
)";

// quil_db_t up to and including in_corruption_fn_; the guard fields of
// internal-assert builds follow it.
constexpr std::string_view kDbHead = R"(quil_read_block_fn read_fn;
quil_erase_block_fn erase_fn;
quil_write_block_fn write_fn;
void *io_ctx;
quil_superblock_t superblock;
quil_superblock_t sb_baseline;
quil_rcache_t rcache;
quil_sb_blocks_state_t sb_blocks_state;
quil_writer_lock_t writer_lock;
quil_writer_lock_t io_lock;
bool active_writer_;
quil_thread_id_t writer_owner_;
bool in_corruption_fn_;
)";

// Readers and the writer touch the reader counts and the epoch at the same
// time; they are atomic objects (quil_atomic_u32_t) so that every branch of
// the atomic macros works on them without a cast.
constexpr std::string_view kDbTail = R"(quil_block_ref_t touched_blocks[QUIL_TOUCHED_BLOCKS_CAPACITY];
uint8_t touched_blocks_replica_count[QUIL_TOUCHED_BLOCKS_CAPACITY];
uint16_t touched_blocks_owner_id[QUIL_TOUCHED_BLOCKS_CAPACITY];
uint16_t touched_blocks_count;
bool touched_overflowed;
quil_marker_stack_t marker_stacks_pending[QUIL_MARKER_STACK_COUNT];
uint8_t marker_stacks_pending_count;
quil_superblock_t committed_sb[2];
quil_atomic_u32_t query_count[2];
uint32_t reader_serial_; /* read transactions begun, counted under the snapshot lock */
quil_atomic_u32_t commit_epoch;
QUIL_COMMIT_DRAIN_FIELDS
bool commit_pending_; /* durable commit whose markers are not all written yet */
bool commit_pending_readers_; /* a reader was counted when that commit began */
bool opened_for_reads_; /* init opened the durable superblock where no commit may follow: writes answer QUIL_ERR_FULL */
bool pending_published_; /* readers see that commit: a copy holds it unfinished */
quil_atomic_u32_t lost_views_; /* set while the cache may hold a block as a load found it with records lost */
uint64_t pending_seq_; /* that commit's sequence */
uint64_t opened_unmarked_seq_; /* a commit init opened unfinished, whose records count for every reader */
uint64_t unfinished_seq_[2]; /* per published copy, the commit it holds unfinished (0: none), whose records count for its readers */
quil_block_ref_t unmarked_blocks_[QUIL_UNMARKED_CAPACITY]; /* its blocks that took no marker, for the next commit to copy */
uint16_t unmarked_owner_id_[QUIL_UNMARKED_CAPACITY];
uint8_t unmarked_replica_count_[QUIL_UNMARKED_CAPACITY];
uint8_t unmarked_count_;
const void *writer_outer_db_; /* the handle this thread wrote before this one */
uint64_t repair_cursor;
uint8_t repair_phase; /* QUIL_REPAIR_PHASE_* -- see #defines above */
uint16_t repair_walk_root_sb_offset;
uint8_t repair_walk_table_idx;
uint8_t repair_walk_depth;
quil_block_ref_t repair_walk_path[QUIL_BETREE_MAX_DEPTH];
uint32_t repair_walk_next_pivot_idx[QUIL_BETREE_MAX_DEPTH];
uint32_t repair_walk_taken_pivot_idx[QUIL_BETREE_MAX_DEPTH];
volatile uint8_t derived_rebuild_pending_index[QUIL_SB_INDEX_CAPACITY];
volatile uint8_t derived_rebuild_pending_fk[QUIL_SB_FK_CAPACITY];
uint16_t repair_rebuild_offsets[QUIL_SB_INDEX_CAPACITY + QUIL_SB_FK_CAPACITY];
uint16_t repair_rebuild_count;
uint16_t repair_rebuild_idx;
uint16_t repair_drain_idx_cursor;
uint16_t repair_drain_fk_cursor;
uint16_t repair_walk_leaf_record_idx;
uint8_t repair_walk_prev_pivot_klen_[QUIL_BETREE_MAX_DEPTH];
uint8_t repair_walk_prev_pivot_key_[QUIL_BETREE_MAX_DEPTH][QUIL_BETREE_MAX_PIVOT_BYTES];
uint16_t repair_verify_table_idx;
uint8_t repair_verify_last_key[QUIL_BETREE_MAX_PIVOT_BYTES];
uint32_t repair_verify_last_kl;
uint32_t in_use_bitmap[(QUIL_BLOCK_COUNT + 31U) / 32U];
uint32_t bitmap_chunk_dirty[(QUIL_BITMAP_CHUNK_COUNT + 31U) / 32U];
uint64_t seq_high_water;
void (*corruption_fn)(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx);
bool using_reserve;
uint32_t rng_state;
uint32_t retire_bitmap_txn[(QUIL_BLOCK_COUNT + 31U) / 32U];
uint32_t retire_bitmap_aged[(QUIL_BLOCK_COUNT + 31U) / 32U];
uint32_t retire_bitmap_held_[(QUIL_BLOCK_COUNT + 31U) / 32U]; /* retired by the last commit while readers of the copy before it may run */
uint32_t retire_bitmap_pending_[(QUIL_BLOCK_COUNT + 31U) / 32U]; /* retired by a durable commit still pending, released by the commit that completes it */
uint32_t touched_ancestor_bitmap_txn[(QUIL_BLOCK_COUNT + 31U) / 32U];
uint32_t alloc_bitmap_txn[(QUIL_BLOCK_COUNT + 31U) / 32U];
uint32_t bad_block_bitmap[(QUIL_BLOCK_COUNT + 31U) / 32U];
uint32_t txn_bitmap_words_[((QUIL_BLOCK_COUNT + 31U) / 32U + 31U) / 32U]; /* a bit per word of alloc_bitmap_txn and retire_bitmap_txn that the transaction set a bit in */
uint32_t held_bitmap_words_[((QUIL_BLOCK_COUNT + 31U) / 32U + 31U) / 32U]; /* a bit per word of retire_bitmap_held_ that may hold a bit */
uint32_t aged_bitmap_words_[((QUIL_BLOCK_COUNT + 31U) / 32U + 31U) / 32U]; /* a bit per word of retire_bitmap_aged that may hold a bit */
uint32_t touched_ancestor_words_[((QUIL_BLOCK_COUNT + 31U) / 32U + 31U) / 32U]; /* a bit per word of touched_ancestor_bitmap_txn that a transaction set a bit in */
uint32_t txn_notes_top_[(((QUIL_BLOCK_COUNT + 31U) / 32U + 31U) / 32U + 31U) / 32U]; /* a bit per word of txn_bitmap_words_ that may hold a bit */
uint32_t held_notes_top_[(((QUIL_BLOCK_COUNT + 31U) / 32U + 31U) / 32U + 31U) / 32U]; /* a bit per word of held_bitmap_words_ that may hold a bit */
uint32_t aged_notes_top_[(((QUIL_BLOCK_COUNT + 31U) / 32U + 31U) / 32U + 31U) / 32U]; /* a bit per word of aged_bitmap_words_ that may hold a bit */
uint32_t touched_notes_top_[(((QUIL_BLOCK_COUNT + 31U) / 32U + 31U) / 32U + 31U) / 32U]; /* a bit per word of touched_ancestor_words_ that may hold a bit */
uint64_t bad_block_chain_head;
uint32_t bad_block_chain_head_next;
uint64_t last_drain_seq;
uint64_t tree_changes_; /* the writer's appends to tree nodes, counted: a leaf hint of the writer holds while it stays */
uint64_t txn_frees_; /* blocks of the running transaction freed at once, counted: a scan of the writer's batch holds while it stays */
uint32_t debug_last_full_site;
uint32_t debug_subtree_growths;
uint32_t init_magic;
bool write_failed_; /* a tree write failed after changing the transaction: the commit rolls back */
bool reuse_held_; /* a scan of the writer may outlive changes: replaced blocks wait for the commit */
bool repair_cut_rows_; /* the repair cut rows out of a table this cycle: the rebuilds of derived trees mend */
bool finishing_commit_; /* a durable commit whose markers failed is being finished */
bool ring_ahead_; /* the ring may hold a failed commit's record above the rolled-back state */
uint32_t write_failures_; /* programs and erases of the running write transaction that failed */
quil_status_t write_failed_status_;
QUIL_ALIGN_8 uint8_t betree_work_buf_[QUIL_BETREE_MAX_DEPTH + 2U][QUIL_BLOCK_SIZE];
QUIL_ALIGN_8 uint8_t betree_compact_entries_buf_[QUIL_LEAF_COMPACT_ENTRIES_BYTES];
quil_block_ref_t betree_walker_pending_[QUIL_BETREE_WALKER_PENDING_CAPACITY];
uint64_t betree_ovf_visited_[QUIL_MAX_OVF_CHAIN_LEN];
quil_repair_pending_delete_t repair_pending_delete_queue_[QUIL_REPAIR_PENDING_DELETE_QUEUE_SIZE];
uint32_t repair_pending_delete_count_;
uint64_t known_corrupt_blocks_[QUIL_KNOWN_CORRUPT_RING_CAP];
uint32_t known_corrupt_count_;
bool retire_pending_remap_;
bool repair_walk_again_; /* a flag met during a walk asks for one more */
bool repair_walk_repeated_; /* this cycle had its one extra walk */
bool rebuild_met_damage_; /* the tree a rebuild replaced had a node passed over for damage */
uint64_t bb_unsaved_[QUIL_BAD_BLOCK_PENDING_CAP]; /* retired since the last durable superblock */
uint32_t bb_unsaved_count_;
uint32_t bb_carried_; /* of those, retired before the running transaction began */
bool bb_unsaved_overflow_; /* more were retired than the list holds: the whole chain is saved */
uint8_t bb_page_buf_[2][QUIL_BB_PAGE_BYTES];
QUIL_ALIGN_8 uint8_t write_scratch_a_[QUIL_BLOCK_SIZE];
quil_raw_iter_t rebuild_scan_buf_;
quil_prefix_iter_t cascade_iter_;
)";

// Picks the C type that is exactly as wide as a block id in the packed formats. A width of 4 gives
// uint32_t. A width of 3 matches no case, leaves the switch through the default and ends in the
// throw, so generation stops instead of emitting a typedef that disagrees with
// QUIL_DISK_BLOCK_ID_BYTES.
std::string DiskBlockIdType(int32_t bytes) {
  switch (bytes) {
    case 2:
      return "uint16_t";
    case 4:
      return "uint32_t";
    case 8:
      return "uint64_t";
    default:
      break;
  }
  throw InvalidOperationError("Unsupported QUIL_DISK_BLOCK_ID_BYTES value " +
                              std::to_string(bytes) + "; expected 2, 4, or 8.");
}

}  // namespace

// Emits the block id type first, then the internal macros and key helpers. It has to run before
// EmitWalTypes, because quil_superblock_t declares alloc_cursor and bitmap_chunk_refs with the
// typedef made here.
void RuntimeEmitter::EmitBlockTypes() {
  // The type is resolved before the first line goes out, so an unsupported width throws while this
  // method has written nothing.
  const std::string id_type =
      DiskBlockIdType(RuntimeLayoutCalculator::DescribeDiskBlockIdLayout(config_).Bytes);
  // The typedef sits under QUIL_DETAIL, the same guard as the superblock struct that uses it.
  // Moving it under QUIL_INTERNAL would leave that struct without its type wherever only
  // QUIL_DETAIL is defined.
  writer_.Line("#ifdef QUIL_DETAIL");
  writer_.Line("typedef " + id_type + " quil_disk_block_id_t;");
  writer_.Line("#endif /* QUIL_DETAIL */");
  writer_.Blank();
  // The inline quil_tree_key_order_ in this section calls quil_rf_get_u64_, quil_rf_get_u32_ and
  // quil_tree_key_cmp, so these must be declared earlier in the generated text. For keys of 14 and
  // 13 bytes the common length is 13: one 8-byte step brings i to 8, the 4-byte step brings it to
  // 12, and the last 2 and 1 bytes go to quil_tree_key_cmp. That final call also decides between
  // keys where one is a prefix of the other, so it must stay even when no common bytes are left.
  writer_.Line("#ifdef QUIL_INTERNAL");
  writer_.Blank();
  CTextLines::Write(writer_, kRepairPhasesAndMessages);
  // Encoding flips the sign bit and then swaps; decoding swaps and then flips. For 16 bits, -1 is
  // 0xFFFF, flipped 0x7FFF, swapped 0xFF7F, which lies in memory as 7F FF. The value 1 becomes
  // 0x8001, then 0x0180, stored as 80 01, so -1 sorts below 1. Flipping after the swap would
  // change the top bit of the low byte and break the order. QUIL_CTZ32(12) is 2, but a zero word
  // has no answer: the fallback loop would not end, so callers test for zero first.
  CTextLines::Write(writer_, kByteSwapsAndKeyEncodings);
  writer_.Blank();
  KeyComponentEmitter::Emit(writer_);
  writer_.Blank();
  writer_.Line("#endif /* QUIL_INTERNAL */");
  writer_.Blank();
}

// Emits the marker stack, the superblock as held in RAM and the size bound of its packed image, in
// that order, since the superblock holds marker stacks by value. EmitDbTypes must come later,
// because the database handle embeds whole superblocks.
void RuntimeEmitter::EmitWalTypes() {
  writer_.Line("#ifdef QUIL_INTERNAL");
  writer_.Line("#define QUIL_RECLAIM_LAG 1U");
  writer_.Line("#endif /* QUIL_INTERNAL */");
  writer_.Blank();
  // The guards are closed and reopened around each group, so that the constants under
  // QUIL_INTERNAL stay hidden from code that defines only QUIL_DETAIL, while the struct
  // definitions are visible to it.
  writer_.Line("#ifdef QUIL_DETAIL");
  {
    // The scope object closes the struct when it is destroyed, so the braces around it decide
    // where the typedef ends. Without them the lines that follow would be written inside the
    // struct. In RAM a level takes 8 bytes, whereas the packed size counts
    // QUIL_DISK_BLOCK_ID_BYTES for it, so 2 bytes where ids are that narrow.
    auto scope = writer_.TypedefStruct("quil_marker_stack_t");
    writer_.Line("uint64_t levels[QUIL_BETREE_MAX_DEPTH];");
  }
  writer_.Blank();
  {
    auto scope = writer_.TypedefStruct("quil_superblock_t");
    // This is the working form, not the packed layout: table_count and crc have no term in
    // QUIL_SB_DISK_BYTES, and the format version counted there has no field here. A new field that
    // is to be packed needs its own term in that sum, or the bound becomes too small for the
    // image.
    CTextLines::Write(writer_, R"(uint64_t commit_seq;
uint64_t seq_floor;
quil_disk_block_id_t alloc_cursor;
uint32_t table_count;
quil_block_ref_t table_roots[QUIL_SB_TABLE_CAPACITY];
uint64_t table_next_id[QUIL_SB_TABLE_CAPACITY];
quil_block_ref_t index_roots[QUIL_SB_INDEX_CAPACITY];
quil_block_ref_t fk_roots[QUIL_SB_FK_CAPACITY];
uint32_t schema_version;
uint32_t schema_checksum;
uint64_t bad_block_chain_head;
uint64_t database_id;
quil_disk_block_id_t bitmap_chunk_refs[QUIL_BITMAP_CHUNK_COUNT];
quil_marker_stack_t marker_stacks[QUIL_MARKER_STACK_COUNT];
uint8_t marker_stacks_count;
uint32_t crc;
)");
  }
  writer_.Blank();
  writer_.Line("#endif /* QUIL_DETAIL */");
  writer_.Line("#ifdef QUIL_INTERNAL");
  // The packed image gives the format version a single byte, so this number has to stay at 255 or
  // below.
  writer_.Line("#define QUIL_SB_DISK_FORMAT_VERSION 6U");
  writer_.Line("#define QUIL_SEQ_RESERVATION_BATCH 1024U");
  writer_.Line("#endif /* QUIL_INTERNAL */");
  writer_.Line("#ifdef QUIL_DETAIL");
  // The typedef after the macro is a compile-time check: its array gets size 1 if the bound fits a
  // record payload and size -1, which does not compile, if it doesn't. Since the check is
  // evaluated on the spot, every macro in the sum must already be defined there. As an example of
  // the sum, 4-byte ids, 2 replicas and a 4-byte tag cost 4 * 2 + 4 + 8 = 20 bytes per table slot
  // and 12 per index or foreign-key slot.
  CTextLines::Write(writer_, kSuperblockDiskBytes);
  writer_.Line("#endif /* QUIL_DETAIL */");
  writer_.Blank();
}

// Emits the types in the order in which they contain each other by value: the leaf hint goes into
// the raw iterator, that into the prefix and range iterators, and a raw and a prefix iterator into
// the database handle. The transaction types and the delete chain follow. Reordering these blocks
// makes the generated C use incomplete types.
void RuntimeEmitter::EmitDbTypes() {
  writer_.Blank();
  writer_.Line("#ifdef QUIL_DETAIL");
  // A full batch counts 256 keys, one more than a uint8_t can hold, which is why _batch_count and
  // _batch_index are uint16_t. The size weighs on memory: with 32-byte pivots and 2 replicas, the
  // batch arrays take 256 * (32 + 2 + 4 + 16) = 13824 bytes per iterator, and quil_db_t embeds two
  // raw iterators, one of them inside cascade_iter_.
  writer_.Line("#define QUIL_RAW_SCAN_BATCH_SIZE 256U");
  // The blocks retired since the last durable superblock, and the bad-block
  // chain's own page buffers.
  writer_.Line("#define QUIL_BAD_BLOCK_PENDING_CAP 8U");
  // A program page size of 0 falls back to 64 bytes, since a buffer of length 0 is not valid C; a
  // size of 256 gives 256. The cast keeps this macro out of #if lines, but it still works as an
  // array bound, as bb_page_buf_ in the handle uses it.
  writer_.Line("#define QUIL_BB_PAGE_BYTES ((QUIL_PROGRAM_PAGE_SIZE > 0U) ? (uint32_t)QUIL_PROGRAM_PAGE_SIZE : 64U)");
  writer_.Blank();
  // Where the last row fetch of a read ended, so that the next fetch of a
  // key in the same leaf skips routing: the leaf, the interval of keys
  // routing would send there (each level's separator that took the key and
  // the next separator the reader sees), and what proves the tree unchanged.
  writer_.Line("#define QUIL_LEAF_HINT_KEY_MAX 8U");
  {
    // Both bounds share one _key_len, so they have the same length, at most 8 bytes: an encoded
    // 64-bit key just fits. _has_lo and _has_hi record separately whether each side is bounded, so
    // an all-zero _lo can be a real bound and is not mistaken for a missing one.
    auto scope = writer_.TypedefStruct("quil_leaf_hint_t");
    CTextLines::Write(writer_, R"(quil_block_ref_t _leaf;
const quil_superblock_t *_sb;
uint64_t _seq;
uint64_t _changes;
uint64_t _root;
uint64_t _root_tag;
uint8_t _lo[QUIL_LEAF_HINT_KEY_MAX];
uint8_t _hi[QUIL_LEAF_HINT_KEY_MAX];
uint8_t _key_len;
uint8_t _has_lo;
uint8_t _has_hi;
uint8_t _valid;
)");
  }
  writer_.Blank();
  {
    // The leaf hint is a member by value, so its typedef must come first. Threshold and seek
    // lengths are kept in a uint8_t, as are the prefix, range and pending-delete key lengths
    // further down. QUIL_BETREE_MAX_PIVOT_BYTES therefore must not exceed 255: a length of 256
    // would be stored as 0.
    auto scope = writer_.TypedefStruct("quil_raw_iter_t");
    // The batch arrays are parallel: entry i has its bytes in _batch_keys, its length in
    // _batch_kls, and its source in _batch_source_offs and _batch_source_rids, the latter with one
    // slot per replica. Code that moves or drops an entry must treat all four alike.
    CTextLines::Write(writer_, kRawIterFields);
  }
  writer_.Blank();
  {
    // The raw iterator is the first member, so C lets a pointer to the prefix iterator be
    // converted to a pointer to its raw state. The prefix bytes are held in the struct itself and
    // don't depend on a caller's buffer.
    auto scope = writer_.TypedefStruct("quil_prefix_iter_t");
    CTextLines::Write(writer_, R"(quil_raw_iter_t _raw;
uint8_t _prefix[QUIL_BETREE_MAX_PIVOT_BYTES];
uint8_t _prefix_len;
uint8_t _pad[3];
)");
  }
  writer_.Blank();
  {
    // Each end has its own presence and inclusive flags. The range from 10 up to but not including
    // 20 has both bounds present, _lower_inclusive set and _upper_inclusive clear; with _has_upper
    // clear, the _upper bytes and their length carry no meaning.
    auto scope = writer_.TypedefStruct("quil_range_iter_t");
    CTextLines::Write(writer_, R"(quil_raw_iter_t _raw;
uint8_t _lower[QUIL_BETREE_MAX_PIVOT_BYTES];
uint8_t _upper[QUIL_BETREE_MAX_PIVOT_BYTES];
uint8_t _lower_len;
uint8_t _upper_len;
uint8_t _lower_inclusive;
uint8_t _upper_inclusive;
uint8_t _has_lower;
uint8_t _has_upper;
uint8_t _pad[3];
)");
  }
  writer_.Blank();
  // The handle keeps an array of these by value, so the typedef has to precede quil_db_t. Each
  // entry holds its own copy of the key, which stays valid after the node buffer it was read from
  // is reused.
  CTextLines::Write(writer_, R"(typedef struct {
    quil_table_id_t table_id;
    uint8_t klen;
    uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
} quil_repair_pending_delete_t;
)");
  writer_.Blank();
  {
    // The handle carries its working memory with it, so its size follows the configuration: with a
    // depth of 6 and blocks of 4096 bytes, betree_work_buf_ alone takes (6 + 2) * 4096 = 32768
    // bytes.
    auto scope = writer_.TypedefStruct("quil_db_t");
    // Superblocks are stored whole: superblock and sb_baseline here, and the two committed_sb
    // copies in the tail. Eight more bytes in quil_superblock_t thus add at least 32 to the
    // handle.
    CTextLines::Write(writer_, kDbHead);
    // The choice is made when the C text is generated, not by a macro in it. The two fields shift
    // the offsets of all that follow, and without InternalAsserts they don't exist, so generated
    // code that names them has to depend on the same setting.
    if (config_.InternalAsserts) {
      writer_.Line("quil_atomic_u32_t writer_guard_;");
      writer_.Line("quil_atomic_u32_t sb_publish_guard_;");
    }
    // The bitmaps have summary levels. With 5000 blocks a bitmap has 157 words, its notes 5 and
    // the top level 1: block 4999 lies in word 156, which is noted in word 4, which is noted in
    // word 0. Setting a bit must set its notes on both levels, or a walk from the top misses it; a
    // note left set over an empty word costs only a wasted look. The touched_* arrays are
    // parallel, as are the unmarked_* ones. QUIL_COMMIT_DRAIN_FIELDS must expand to complete
    // member declarations or to nothing, as no semicolon follows it.
    CTextLines::Write(writer_, kDbTail);
  }
  writer_.Blank();
  {
    // A transaction refers to the handle and a superblock by pointer and owns neither, so both
    // must outlive it.
    auto scope = writer_.TypedefStruct("quil_txn_t");
    writer_.Line("quil_db_t *db;");
    writer_.Line("const quil_superblock_t *sb;");
    // Two read transactions over one snapshot share sb: the serial tells
    // them apart, so that an iterator refuses every transaction but its own.
    writer_.Line("uint32_t serial; /* a read transaction's number among the handle's readers; a write transaction's sequence */");
  }
  writer_.Blank();
  {
    // What a query's iterator keeps of the transaction that opened it.
    auto scope = writer_.TypedefStruct("quil_txn_stamp_t");
    writer_.Line("const quil_superblock_t *sb;");
    writer_.Line("uint32_t serial;");
  }
  writer_.Blank();
  // The callback gets the transaction by pointer, so it must not keep that pointer once the
  // transaction has ended.
  writer_.Line("typedef quil_status_t (*quil_txn_fn)(quil_txn_t *txn, void *user_ctx);");
  writer_.Blank();
  {
    auto scope = writer_.TypedefStruct("quil_writer_ctx_t");
    // The snapshot is a full copy, so later changes to the handle's superblock don't reach it. It
    // also puts all root arrays into each writer context, which counts if the context lives on a
    // stack.
    CTextLines::Write(writer_, R"(quil_txn_t txn;
quil_superblock_t snapshot;
uint64_t seq_high_water_snapshot;
bool any_reader_active;
)");
  }
  writer_.Blank();
  // A SET NULL rewrite that meets a unique key may meet a row that the same
  // delete removes later: such a parent's rewrites wait, in the first
  // delete's frame, until every row of the delete is gone. The delete is
  // judged by the rows it leaves, whatever order its actions run in.
  CTextLines::Write(writer_, R"(#define QUIL_DELETE_DEFERRED_MAX 16U
struct quil_delete_link_s;
typedef struct
{
    quil_status_t (*run)(quil_txn_t *txn, uint64_t parent, const struct quil_delete_link_s *chain);
    uint64_t parent;
} quil_delete_deferred_t;
typedef struct
{
    quil_delete_deferred_t items[QUIL_DELETE_DEFERRED_MAX];
    uint32_t count;
    bool changed;
} quil_delete_pending_t;
)");
  writer_.Blank();
  // A chain of ON DELETE actions passes its rows down the nested deletes on
  // the stack: a delete that meets a row of the chain leaves it to that
  // row's own delete, which is what ends cycles and self-references.
  writer_.OpenBlock("typedef struct quil_delete_link_s");
  // The types refer to each other: a link points to a pending list, whose run callbacks take a
  // link. The forward declaration of struct quil_delete_link_s in the preceding text makes this
  // work, for a tag first seen in a parameter list would name a separate type. Suppose deleting
  // row 1 of one table cascades to row 7 of another, and that back to row 1: following up from the
  // newest link finds the same table_id and key, so row 1 is left to the outer delete. A link is
  // valid only while the frame that holds it is running.
  CTextLines::Write(writer_, R"(const struct quil_delete_link_s *up;
quil_delete_pending_t *pending;
uint64_t key;
uint32_t depth;
quil_table_id_t table_id;
)");
  // The struct is opened by hand because its up member needs the tag quil_delete_link_s, as the
  // typedef name does not exist until this closing line. The leading space separates that name
  // from the brace.
  writer_.CloseBlock(" quil_delete_link_t;");
  writer_.Blank();
  writer_.Line("#endif /* QUIL_DETAIL */");
  writer_.Blank();
}

}  // namespace quillmark
