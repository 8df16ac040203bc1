#include "emit/storage/cache_emitter.h"

#include <string>
#include <string_view>

#include "core/emit/c_text_lines.h"
#include "core/emit/code_writer.h"
#include "emit/layout/runtime_layout_calculator.h"

namespace quillmark {
namespace {

constexpr std::string_view kStatusAndCallbacks = R"(#include <stdint.h>
#include <stddef.h>
#include <stdbool.h>

typedef enum {
    QUIL_CACHE_OK            =  0,
    QUIL_CACHE_ERR_PARAM     = -1,
    QUIL_CACHE_ERR_BUSY      = -2,
    QUIL_CACHE_ERR_IO        = -3,
    QUIL_CACHE_ERR_CORRUPT   = -4,
    QUIL_CACHE_ERR_FULL      = -5,
    QUIL_CACHE_ERR_NOT_FOUND = -6
} quil_rcache_status_t;

typedef int (*quil_rcache_read_fn_t)(uint64_t physical_block_id, uint32_t offset, void *buf, uint32_t len, void *io_ctx);
typedef int (*quil_rcache_write_fn_t)(uint64_t physical_block_id, uint32_t offset, const void *buf, uint32_t len, void *io_ctx);
typedef int (*quil_rcache_erase_fn_t)(uint64_t physical_block_id, void *io_ctx);
typedef void (*quil_rcache_corruption_fn_t)(uint64_t logical_block_id, uint8_t replica_idx, void *io_ctx);
typedef void (*quil_rcache_io_outcome_fn_t)(uint64_t physical_block_id, int rc, void *io_ctx);
typedef bool (*quil_rcache_loss_fn_t)(uint64_t logical_block_id, uint16_t owner_id, uint64_t unmarked_seq, bool torn_tail, void *io_ctx);

)";

// The read and the write split differ only in the direction of the copy.
// A request that runs past the logical block is refused before any device
// call: split into device blocks it would reach the next physical block.
constexpr std::string_view kSplitTemplate = R"(static inline quil_status_t quil_io_$DIR$_logical_(quil_$DIR$_block_fn $DIR$_fn, uint64_t logical_block_id, uint32_t offset, $CONST$void *buf, uint32_t len, void *io_ctx)
{
    if (QUIL_BLOCKS_PER_LOGICAL == 1U)
    {
        return $DIR$_fn(logical_block_id, offset, buf, len, io_ctx);
    }
    if (len > QUIL_BLOCK_SIZE || offset > QUIL_BLOCK_SIZE - len)
    {
        return QUIL_ERR_PARAM;
    }
    {
        const uint64_t base = logical_block_id * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
        const uint32_t end = offset + len;
        $CONST$uint8_t *bytes = ($CONST$uint8_t *)buf;
        uint32_t cur = offset;
        while (cur < end)
        {
            const uint32_t sub = cur / QUIL_PHYSICAL_BLOCK_SIZE;
            const uint32_t local_offset = cur - sub * QUIL_PHYSICAL_BLOCK_SIZE;
            uint32_t chunk = QUIL_PHYSICAL_BLOCK_SIZE - local_offset;
            quil_status_t st;
            if (chunk > end - cur)
            {
                chunk = end - cur;
            }
            st = $DIR$_fn(base + sub, local_offset, bytes, chunk, io_ctx);
            if (st != QUIL_OK)
            {
                return st;
            }
            bytes += chunk;
            cur += chunk;
        }
    }
    return QUIL_OK;
}
)";

constexpr std::string_view kEraseSplit = R"(static inline quil_status_t quil_io_erase_logical_(quil_erase_block_fn erase_fn, uint64_t logical_block_id, void *io_ctx)
{
    uint32_t part;
    if (QUIL_BLOCKS_PER_LOGICAL == 1U)
    {
        return erase_fn(logical_block_id, io_ctx);
    }
    for (part = 0U; part < QUIL_BLOCKS_PER_LOGICAL; part++)
    {
        const quil_status_t st = erase_fn(logical_block_id * (uint64_t)QUIL_BLOCKS_PER_LOGICAL + part, io_ctx);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}
)";

// markers_count is 32 bits: a 1 MiB block holds more commit markers than a
// 16-bit count can number. write_targets_ has one bit per replica that takes
// the block's writes: a replica whose erase or write failed, or that a load
// did not find in step, is left out until a load repairs it. indexed_ and
// index_next_ keep the slot on the slot index's chain of its block id.
// keys_built_ to key_prev_: the key table of a tree node (the records up to
// keys_built_ by key; keys_usable_ false when one did not decode,
// keys_internal_ for pivots), numbered in the narrowest type that numbers
// every record of a block.
// scope_reg_: the CRC register after the scope's first words of the
// block's records after record 0 (quil_record_scope_reg), kept with the
// database id, owner and generation it is worked out from. scope0_reg_:
// the same of generation 0, a record 0's unless it is an SB_INIT record,
// for every read of record 0; it takes the padding before block_baseline.
// records_lost_: the load found records that no replica holds whole any
// more, and the damage is still on flash. A block read across such damage
// counts the records behind it under the slot's indices, and its append
// position is the block's end, so that it takes no appends.
constexpr std::string_view kSlotFields = R"(uint64_t logical_block_id;
uint8_t replica_count;
uint64_t replica_ids[QUIL_MAX_DATA_REPLICAS];
uint64_t chosen_physical_id;
uint32_t valid_records;
uint32_t after_offset;
uint32_t flushed_offset;
uint32_t flushed_record_index;
uint64_t lru_seq;
bool valid;
uint32_t scope0_reg_;
uint64_t block_baseline;
uint64_t record0_seq;
bool record0_is_tree;
bool records_lost_;
uint32_t markers_count;
uint64_t markers_seen[QUIL_MAX_MARKERS_PER_BLOCK];
uint32_t record_offsets[QUIL_MAX_RECORDS_PER_BLOCK];
uint64_t database_id;
uint16_t owner_id;
uint8_t write_targets_;
bool indexed_;
uint32_t index_next_;
uint32_t keys_built_;
uint32_t key_count_;
uint32_t scope_reg_;
bool keys_usable_;
bool keys_internal_;
quil_cache_rec_ix_t key_order_[QUIL_MAX_RECORDS_PER_BLOCK];
quil_cache_rec_ix_t key_prev_[QUIL_MAX_RECORDS_PER_BLOCK];
uint8_t data[QUIL_BLOCK_SIZE];
)";

constexpr std::string_view kCacheFieldsToLock = R"(quil_rcache_slot_t slots[QUIL_CACHE_BLOCKS];
uint64_t lru_counter;
quil_rcache_read_fn_t read_fn;
quil_rcache_write_fn_t write_fn;
quil_rcache_erase_fn_t erase_fn;
quil_rcache_corruption_fn_t corruption_fn;
quil_rcache_io_outcome_fn_t io_outcome_fn;
quil_rcache_loss_fn_t loss_fn;
void *io_ctx;
uint8_t scratch_a[QUIL_BLOCK_SIZE];
uint8_t scratch_b[QUIL_BLOCK_SIZE];
quil_writer_lock_t lock;
)";

// The slot index finds a block's slot without a scan of every slot: a chain
// of slots (numbered from 1, 0 ending it) per bucket of block ids, the
// bucket taken from the high half of a Fibonacci hash.
constexpr std::string_view kIndexBucket = R"(static inline uint32_t quil_cache_index_bucket_(uint64_t logical_block_id)
{
    return (uint32_t)((logical_block_id * UINT64_C(0x9E3779B97F4A7C15)) >> 32) & (QUIL_CACHE_INDEX_BUCKETS_ - 1U);
}
)";

constexpr std::string_view kLockMacrosAndPrototypes = R"(#define QUIL_RCACHE_LOCK_ACQUIRE(c) QUIL_WRITE_ACQUIRE(&(c)->lock)
#define QUIL_RCACHE_LOCK_RELEASE(c) QUIL_WRITE_RELEASE(&(c)->lock)

quil_rcache_status_t quil_cache_init(quil_rcache_t *cache, quil_rcache_read_fn_t read_fn, quil_rcache_write_fn_t write_fn, quil_rcache_erase_fn_t erase_fn, quil_rcache_corruption_fn_t corruption_fn, quil_rcache_io_outcome_fn_t io_outcome_fn, void *io_ctx, const uint32_t *bad_block_bitmap);

quil_rcache_status_t quil_cache_read_record(quil_rcache_t *cache, const quil_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t record_index, uint8_t *out_type, void *out_payload, uint32_t out_capacity, uint32_t *out_payload_len, uint64_t *out_commit_seq);

quil_rcache_status_t quil_cache_read_record_from(quil_rcache_t *cache, const quil_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t record_index, uint32_t payload_offset, uint8_t *out_type, void *out_payload, uint32_t out_capacity, uint32_t *out_payload_len, uint64_t *out_commit_seq);

quil_rcache_status_t quil_cache_read_leaf_kv(quil_rcache_t *cache, const quil_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t record_index, uint8_t *out_type, uint64_t *out_commit_seq, uint8_t *key_buf, uint8_t *out_key_len, uint8_t *value_buf, uint32_t value_cap, uint16_t *out_value_len, uint8_t *ovf_ref_buf);

quil_rcache_status_t quil_cache_append_record(quil_rcache_t *cache, const quil_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index);

quil_rcache_status_t quil_cache_erase_block(quil_rcache_t *cache, const quil_block_ref_t *block_ref, uint8_t replica_count);

quil_rcache_status_t quil_cache_invalidate(quil_rcache_t *cache, uint64_t logical_block_id);

/* The sequence of the records a failed write lost before any copy held them,
   which the running write transaction cannot commit without; 0 if none. */
uint64_t quil_cache_lost_seq(quil_rcache_t *cache);

quil_rcache_status_t quil_cache_init_block(quil_rcache_t *cache, const quil_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id);

quil_rcache_status_t quil_cache_record_count(quil_rcache_t *cache, const quil_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint32_t *out_count);

quil_rcache_status_t quil_cache_block_visibility(quil_rcache_t *cache, const quil_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint64_t query_seq, uint64_t *out_block_baseline, bool *out_has_marker);

/* Appends the commit marker of commit_seq to a block unless it holds one already. */
quil_rcache_status_t quil_cache_stamp_marker(quil_rcache_t *cache, const quil_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint64_t commit_seq);

quil_rcache_status_t quil_cache_records_lost(quil_rcache_t *cache, const quil_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, bool *out_lost);

quil_rcache_status_t quil_cache_visit_begin(quil_rcache_t *cache, const quil_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, const quil_rcache_slot_t **out_slot);

quil_rcache_status_t quil_cache_visit_keyed(quil_rcache_t *cache, const quil_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, const quil_rcache_slot_t **out_slot);

/* Brings the key table of the block being visited up to date, as a keyed visit does. */
void quil_cache_visit_keys(quil_rcache_t *cache, const quil_rcache_slot_t *slot);

/* The key table of the block being visited, for a writer that appended
   every record of it in ascending key order with no key twice, pivots
   when internal, else leaf entries: the table a keyed visit would build,
   with no record read. */
void quil_cache_visit_keys_ascending(quil_rcache_t *cache, const quil_rcache_slot_t *slot, bool internal);

void quil_cache_visit_end(quil_rcache_t *cache);

quil_rcache_status_t quil_cache_visit_record(const quil_rcache_slot_t *slot, uint32_t record_index, quil_record_header_t *out_header, const uint8_t **out_payload);

/* The first of the records [from, to) of a visited slot whose check fails,
   to when each holds: every record checked in turn as
   quil_cache_visit_record checks it, for a reader that goes through a
   slot's records in order and looks at them in place once they hold. */
uint32_t quil_cache_visit_check(const quil_rcache_slot_t *slot, uint32_t from, uint32_t to);

/* A load's scan of a replica behind record 0 (count is 1 at least, walk
   the end of record count - 1, *io_after too): records count, count + 1,
   ... from offset walk while they verify, each CRC computed with the
   block's scope register and the fold of its physical id, their offsets
   in out_offsets and the end of the last in *io_after. Gives the count
   after them. */
uint32_t quil_cache_scan_run(uint32_t scope_reg, uint32_t fold, const uint8_t *block, uint32_t count, uint32_t walk, uint32_t *out_offsets, uint32_t *io_after);

/* The records of a run of appends, read by the run itself: record i's
   entry lies at entries + i * stride and starts with the offset of its
   payload from payloads (a uint32_t) and its length (a uint16_t); its type
   is type for every record, or where type is 0 the entry's byte at
   QUIL_CACHE_RUN_TYPE_AT. A writer's own table of its records serves as
   it is, where a call for each record cost more than its placement. */
typedef struct
{
    const uint8_t *entries;
    const uint8_t *payloads;
    uint32_t stride;
    uint8_t type;
} quil_cache_run_t;

#define QUIL_CACHE_RUN_TYPE_AT 6U

/* Appends the records [from, to) of run to the block of a visit, each
   exactly as quil_cache_append_record makes it, up to the first that
   fails: a writer that fills a block calls the cache once for all of them. */
quil_rcache_status_t quil_cache_visit_append_run(quil_rcache_t *cache, const quil_rcache_slot_t *slot, uint8_t replica_count, uint16_t owner_id, uint64_t commit_seq, uint32_t from, uint32_t to, const quil_cache_run_t *run);

/* The entry of a run of one record: its payload lies at the run's
   payloads. */
typedef struct
{
    uint32_t off;
    uint16_t len;
    uint8_t type;
} quil_cache_one_record_t;

/* A run of one record: payload and its length and type. */
void quil_cache_one_record(quil_cache_run_t *run, quil_cache_one_record_t *one, uint8_t type, const void *payload, uint16_t len);

bool quil_cache_visit_committed(const quil_rcache_slot_t *slot, uint64_t query_seq);

/* The key of a record already in a slot's key table, which decoded when it
   went in: it lies behind the key length that leads each payload, past the
   value length in a leaf insert. Inline: the table's build calls it for
   each step of its search, and a search by key for each record it
   compares. */
static inline const uint8_t *quil_cache_table_key_(const quil_rcache_slot_t *slot, uint32_t record_index, uint8_t *out_key_len)
{
    const uint8_t *record = &slot->data[slot->record_offsets[record_index]];
    const uint8_t *payload = record + QUIL_RECORD_HEADER_BYTES;
    *out_key_len = payload[0];
    return payload + (record[0] == QUIL_REC_LEAF_INSERT ? 3U : 1U);
}

/* The first eight bytes of a key of a record in a slot's block as they
   lie, zero behind a shorter key: two keys whose words differ order as the
   words' bytes do, and a word taken whole costs less than the byte steps
   of a short key. The record's CRC follows its payload, so eight bytes
   from a key of four or more lie in the record: the word is read whole
   there, and byte by byte only for a shorter key. */
static inline uint64_t quil_cache_key_head_(const uint8_t *key, uint8_t key_len)
{
    uint64_t word = 0U;
    uint32_t i;
    if (key_len >= 8U)
    {
        return quil_rf_get_u64_(key);
    }
    if (key_len >= 4U)
    {
        return quil_rf_get_u64_(key) & ~(UINT64_MAX << (8U * key_len));
    }
    for (i = 0U; i < key_len; ++i)
    {
        word |= (uint64_t)key[i] << (8U * i);
    }
    return word;
}

quil_rcache_status_t quil_cache_visit_seek(const quil_rcache_slot_t *slot, const uint8_t *key, uint32_t key_len, uint32_t *out_count, bool *out_equal);

quil_rcache_status_t quil_cache_leaf_entry(const quil_record_header_t *header, const uint8_t *payload, uint8_t replica_count, uint8_t *out_key_len, const uint8_t **out_key, const uint8_t **out_rest, uint16_t *out_value_len);

)";

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string SplitFunction(std::string_view direction, std::string_view buffer_const) {
  return ReplaceAll(ReplaceAll(std::string(kSplitTemplate), "$DIR$", direction), "$CONST$",
                    buffer_const);
}

}  // namespace

std::string CacheEmitter::BuildHeader(const GeneratorConfig& config) {
  CodeWriter writer;
  CTextLines::Write(writer, kStatusAndCallbacks);
  writer.Line("#ifdef QUIL_INTERNAL");
  CTextLines::Write(writer, SplitFunction("read", ""));
  writer.Blank();
  CTextLines::Write(writer, SplitFunction("write", "const "));
  writer.Blank();
  CTextLines::Write(writer, kEraseSplit);
  writer.Blank();
  CTextLines::Write(writer, kIndexBucket);
  writer.Line("#endif /* QUIL_INTERNAL */");
  writer.Blank();
  writer.Line("#define QUIL_CACHE_INDEX_BUCKETS_ " +
              std::to_string(RuntimeLayoutCalculator::ComputeCacheIndexBuckets(config)) + "U");
  writer.Line("#define QUIL_CACHE_FREE_WORDS_ " +
              std::to_string(RuntimeLayoutCalculator::ComputeCacheFreeWords(config)) + "U");
  writer.Line("#define QUIL_CACHE_OLDEST_ " +
              std::to_string(RuntimeLayoutCalculator::ComputeCacheOldest(config)) + "U");
  // The copies whose program or erase failed outside the writer's thread,
  // until the writer retires them.
  writer.Line("#define QUIL_CACHE_HELD_COPIES_ 8U");
  writer.Blank();
  writer.Line(std::string("typedef ") +
              (RuntimeLayoutCalculator::CacheRecordIndexBytes(config) == 2 ? "uint16_t" : "uint32_t") +
              " quil_cache_rec_ix_t;");
  writer.Blank();
  {
    auto scope = writer.TypedefStruct("quil_rcache_slot_t");
    CTextLines::Write(writer, kSlotFields);
  }
  writer.Blank();
  {
    auto scope = writer.TypedefStruct("quil_rcache_t");
    CTextLines::Write(writer, kCacheFieldsToLock);
    // Only for the concurrent-use assertion of internal-assert builds.
    if (config.InternalAsserts) writer.Line("quil_atomic_u32_t mutation_guard_;");
    writer.Line("uint64_t database_id;");
    writer.Line("const uint32_t *bad_block_bitmap;");
    writer.Line("bool seal_failed_;");
    writer.Line("bool copy_lost_;");
    // The sequence of the records that a failed write lost from the cache
    // before any copy held them (0: none): the running transaction's.
    writer.Line("uint64_t lost_seq_;");
    // A copy whose program or erase failed outside the writer's thread (a
    // reader's rewrite of a damaged copy) is retired by the next writer; until
    // then it is held here, and nothing programs or erases it again.
    writer.Line("uint64_t held_copies_[QUIL_CACHE_HELD_COPIES_];");
    writer.Line("uint32_t held_count_;");
    writer.Line("uint32_t index_heads_[QUIL_CACHE_INDEX_BUCKETS_];");
    // A miss notes each record's offset as it checks a replica's records, so
    // that the copy chosen is indexed without checking them again.
    writer.Line("uint32_t scan_offsets_[QUIL_MAX_RECORDS_PER_BLOCK];");
    // The eviction's victim without a read of every slot (quil_block.c):
    // a bit for each slot that may hold no block, and the oldest slots as
    // last counted, how many of them eviction has taken, and lru_counter
    // at the count.
    writer.Line("uint32_t maybe_free_[QUIL_CACHE_FREE_WORDS_];");
    writer.Line("uint32_t oldest_[QUIL_CACHE_OLDEST_];");
    writer.Line("uint32_t oldest_count_;");
    writer.Line("uint32_t oldest_taken_;");
    writer.Line("uint64_t oldest_seq_;");
  }
  writer.Blank();
  writer.Line("#ifdef QUIL_INTERNAL");
  CTextLines::Write(writer, kLockMacrosAndPrototypes);
  writer.Line("#endif /* QUIL_INTERNAL */");
  writer.Blank();
  return writer.ToString();
}

}  // namespace quillmark
