// The write side: the flush every write goes through, sealing, appends with
// their placement on program pages, and setting up or erasing a block.

#include <string>

#include "emit/storage/cache_source_functions.h"
#include "emit/storage/cache_source_writer.h"

namespace quillmark {

using namespace cache_source;  // NOLINT: the signature table

void CacheSourceWriter::WriteFlushAndSeal() {
  // The replicas other than the chosen one take its bytes with each CRC
  // bound to their own block: one copy serves them all, its CRCs turned from
  // one replica's block to the next, and the turning finds the records the
  // write puts on flash on the way. Without it the records the write puts
  // on flash are counted from those the caller knows end by flush_end, the
  // records below ended (its last record, or the one before the fill it
  // writes), instead of from the last write's: their ends rise with their
  // index, so the count is the same.
  // Page-aware, a tree record keeps one page behind it for its marker in a
  // block of two copies or more, since a cut tears the marker of one copy
  // and another copy takes it again after the restart. A copy lost while
  // such records go out leaves the block one, whose torn marker would find
  // no page left: the write succeeds as before, and copy_lost_ tells the
  // commit, which rolls back; run again, the transaction writes the block
  // afresh on blocks that take it.
  const std::string flush_failed(Pick("", R"C(if (last_failure != -1 && successes < 2U && slot->replica_count >= 2U && slot->valid_records > 0U && quil_cache_is_tree_record_(slot->data[slot->record_offsets[slot->valid_records - 1U]]))
{
    cache->copy_lost_ = true;
}
)C"));
  Define(kFlush, std::string(R"C(
uint32_t start = slot->flushed_offset;
uint32_t length;
uint32_t successes = 0U;
uint32_t written = slot->flushed_record_index;
uint32_t bound = 0U;
bool copied = false;
int last_failure = -1;
uint8_t r;
if (flush_end <= start)
{
    return 0;
}
length = flush_end - start;
for (r = 0U; r < slot->replica_count; ++r)
{
    uint64_t physical_id = slot->replica_ids[r];
    const uint8_t *source = &slot->data[start];
    int rc;
    if ((slot->write_targets_ & (1U << r)) == 0U || quil_cache_copy_barred_(cache, physical_id))
    {
        continue;
    }
    if (physical_id != slot->chosen_physical_id)
    {
        const uint32_t fold = quil_record_crc_id_fold(slot->chosen_physical_id) ^ quil_record_crc_id_fold(physical_id);
        if (!copied)
        {
            memcpy(&cache->scratch_b[start], source, length);
            copied = true;
        }
        written = quil_cache_rebind_crcs_(slot, cache->scratch_b, slot->flushed_record_index, start, flush_end, fold ^ bound);
        bound = fold;
        source = &cache->scratch_b[start];
    }
    rc = cache->write_fn(physical_id, start, source, length, cache->io_ctx);
    quil_cache_outcome_(cache, physical_id, rc);
    if (rc != 0)
    {
        /* Left out of this block's writes until a load repairs it. */
        slot->write_targets_ = (uint8_t)(slot->write_targets_ & ~(1U << r));
        last_failure = rc;
        quil_cache_report_(cache, slot->logical_block_id, r);
    }
    else
    {
        ++successes;
    }
}
if (successes == 0U)
{
    return last_failure;
}
)C") + flush_failed + R"C(if (!copied)
{
    if (written < ended && ended <= slot->valid_records)
    {
        written = ended;
    }
    while (written < slot->valid_records && quil_cache_record_end_(slot, written) <= flush_end)
    {
        ++written;
    }
}
slot->flushed_record_index = written;
slot->flushed_offset = flush_end;
return 0;
)C");
  Define(kSealAll, Pick(R"C(
/* byte-granular flash: appends are already synchronous */
(void)cache;
return QUIL_CACHE_OK;
)C",
                        R"C(
quil_rcache_status_t status;
uint32_t i;
if (cache == NULL)
{
    return QUIL_CACHE_ERR_PARAM;
}
if (!QUIL_RCACHE_LOCK_ACQUIRE(cache))
{
    return QUIL_CACHE_ERR_BUSY;
}
/* Every commit passes over every slot: a slot whose records all lie in
   written pages is passed over without a call. */
for (i = 0U; i < QUIL_CACHE_BLOCKS; ++i)
{
    if (cache->slots[i].valid && cache->slots[i].after_offset > cache->slots[i].flushed_offset)
    {
        quil_cache_seal_slot_(cache, &cache->slots[i]);
    }
}
/* Every seal that failed since the last pass, evictions included, is
   reported here once: the commit must not succeed without those records. */
status = cache->seal_failed_ ? QUIL_CACHE_ERR_IO : QUIL_CACHE_OK;
cache->seal_failed_ = false;
cache->lost_seq_ = 0U;
QUIL_RCACHE_LOCK_RELEASE(cache);
return status;
)C"));
}

void CacheSourceWriter::LockedEntry(const Function& entry, const Function& twin,
                                    std::string_view param_test, std::string_view args,
                                    bool types_only, bool guard) {
  writer_.Line(Prototype(twin, types_only) + ";", "", 0);
  writer_.Blank();
  std::string body = "quil_rcache_status_t status;\nif (" + std::string(param_test) +
                     ")\n{\n    return QUIL_CACHE_ERR_PARAM;\n}\n"
                     "if (!QUIL_RCACHE_LOCK_ACQUIRE(cache))\n{\n    return QUIL_CACHE_ERR_BUSY;\n}\n";
  const bool with_guard = guard && config_.InternalAsserts;
  if (with_guard) body += "QUIL_CONCURRENT_GUARD_ENTER(&cache->mutation_guard_);\n";
  body += "status = " + std::string(twin.name) + "(" + std::string(args) + ");\n";
  if (with_guard) body += "QUIL_CONCURRENT_GUARD_EXIT(&cache->mutation_guard_);\n";
  body += "QUIL_RCACHE_LOCK_RELEASE(cache);\nreturn status;\n";
  Define(entry, body);
}

namespace {

constexpr std::string_view kAppendRefusals = R"C(tree = quil_cache_is_tree_record_(type);
/* Refused before anything is written: an SB_INIT record only opens a block,
   and the index table bounds the records. */
if (type == QUIL_REC_SB_INIT && index != 0U)
{
    @FULL@
}
if (index >= QUIL_MAX_RECORDS_PER_BLOCK)
{
    QUIL_ASSERT(false);
    @FULL@
})C";

constexpr std::string_view kAppendBookkeeping = R"C(if (index == 0U)
{
    slot->record0_seq = commit_seq;
    slot->scope_reg_ = quil_record_scope_reg(slot->database_id, slot->owner_id, commit_seq);
    slot->record0_is_tree = tree;@RECORD0@
}
if (type == QUIL_REC_COMMIT_MARKER)
{
    quil_rcache_status_t noted = quil_cache_note_marker_(slot, commit_seq);
    if (noted != QUIL_CACHE_OK)
    {
        @NOTED@
    }
})C";

// The step of a page-aware run. The run keeps the record's index and where
// it goes in locals, stored to the slot as they change (the flush reads
// them) and never read back, and the scope register of the records' CRCs
// from one record 0 to the next: the copy and the CRC are calls, after
// which the slot's fields would be loaded again. It reads each record's
// type, length and payload from the writer's table where it stands. The
// record is written in place, its header packed there; the placement
// before it already keeps it inside the block. The records behind record 0
// take their CRC from the packed bytes, the block's fold worked out once.
constexpr std::string_view kPageRunStep = R"C(
quil_record_header_t header;
uint8_t *at;
uint32_t need;
uint32_t start;
uint32_t end;
uint32_t flush_end;
uint32_t payload_off;
uint16_t payload_len;
uint8_t type;
uint8_t flags;
bool tree;
bool seals;
memcpy(&payload_off, entry, sizeof(payload_off));
memcpy(&payload_len, entry + sizeof(payload_off), sizeof(payload_len));
type = every_type != 0U ? every_type : entry[QUIL_CACHE_RUN_TYPE_AT];
entry += stride;
need = QUIL_RECORD_OVERHEAD + (uint32_t)payload_len;@PLAIN@
@REFUSE@
/* Only whole pages are written: a sealing record closes its page with 0xFF
   fill, any other record writes the pages it filled. */
seals = quil_cache_is_sealing_record_(type) || need > @P@;
/* A record starts in the page it ends in, or on a page boundary. A tree
   record leaves one whole page free behind it for a commit marker; on a
   single replica a second one, where a marker torn by a power cut is
   stamped again (no page is programmed twice). quil_tree_record_fits_after_
   plans blocks by the same rule. */
start = after;
if ((after & @PM@) != 0U && after + need > (after | @PM@) + 1U)
{
    start = (after | @PM@) + 1U;
}
if (((start + need + @PM@) & ~@PM@) + (tree ? tree_reserve : 0U) > @L@)
{
    @FULL@
}
if (start != after)
{
    memset(&slot->data[after], 0xFF, (size_t)(start - after));
    if (quil_cache_flush_range_(cache, slot, start, index) != 0)
    {
        quil_cache_drop_slot_(cache, slot, index);
        status = QUIL_CACHE_ERR_IO;
        break;
    }
    after = start;
    slot->after_offset = start;
}
if (payloads == NULL && payload_len > 0U)
{
    @FULL@
}
header.type = type;
header.length = payload_len;
header.commit_seq = commit_seq;
at = &slot->data[after];
quil_record_header_pack(at, &header);
if (payload_len > 0U)
{
    memmove(at + QUIL_RECORD_HEADER_BYTES, payloads + payload_off, payload_len);
}
end = after + need;
/* Behind record 0 no SB_INIT record is taken (refused above). */
quil_rf_put_u32_(&slot->data[end - QUIL_RECORD_CRC_BYTES], index != 0U ? quil_record_crc_behind(scope_reg, index, at, fold) : quil_record_crc_scoped(scope_reg, slot->database_id, owner_id, slot->chosen_physical_id, slot->record0_seq, index, &header, at));
slot->record_offsets[index] = after;
slot->valid_records = index + 1U;
if (seals)
{
    flush_end = (end + @PM@) & ~@PM@;
    memset(&slot->data[end], 0xFF, (size_t)(flush_end - end));
    end = flush_end;
}
else
{
    flush_end = end & ~@PM@;
}
if (flush_end > slot->flushed_offset && quil_cache_flush_range_(cache, slot, flush_end, after + need <= flush_end ? index + 1U : 0U) != 0)
{
    quil_cache_drop_slot_(cache, slot, index);
    status = QUIL_CACHE_ERR_IO;
    break;
}
after = end;
slot->after_offset = end;
@FINISH@
++index;
@LIMITS@)C";

// Most records of a run go where the last one ended, in the same page, with
// no fill, no write and nothing to note: the run works out once per page
// where such a record may end, and takes it through a step with nothing
// else to test. Where it may end: before the end of the page of the run's
// place (ending on it writes the page), of a page that lies in the block,
// with the pages before it written, and, for a tree record, with a
// marker's room behind that page. Record 0 (its scope and bookkeeping) and
// a run without payloads (refused by the step) end no record there.
constexpr std::string_view kPageRunLimits = R"C(page_end = (after & ~@PM@) + @P@;
plain_end = index != 0U && payloads != NULL && page_end <= @L@ && page_end - @P@ <= slot->flushed_offset ? page_end : 0U;
tree_end = page_end + tree_reserve <= @L@ ? plain_end : 0U;
)C";

// The step of such a record: a sealing type (SB_INIT and commit markers
// among them) or one that ends past those places takes the full step. The
// bytes are those the full step writes: the header packed as it packs it,
// the payload copied behind it and the CRC of record index behind that.
constexpr std::string_view kPageRunPlain = R"C(
flags = quil_cache_type_[type];
if ((flags & QUIL_CACHE_TYPE_SEALS_) == 0U && after + need < ((flags & QUIL_CACHE_TYPE_TREE_) != 0U ? tree_end : plain_end) && index < QUIL_MAX_RECORDS_PER_BLOCK)
{
    uint8_t *const rec = &slot->data[after];
    quil_record_header_t plain;
    plain.type = type;
    plain.length = payload_len;
    plain.commit_seq = commit_seq;
    quil_record_header_pack(rec, &plain);
    memmove(rec + QUIL_RECORD_HEADER_BYTES, payloads + payload_off, payload_len);
    quil_rf_put_u32_(rec + QUIL_RECORD_HEADER_BYTES + payload_len, quil_record_crc_behind(scope_reg, index, rec, fold));
    slot->record_offsets[index] = after;
    after += need;
    ++index;
    slot->valid_records = index;
    slot->after_offset = after;
    continue;
})C";

}  // namespace

void CacheSourceWriter::WriteAppend() {
  LockedEntry(kAppend, kAppendLocked, "cache == NULL || block_ref == NULL",
              "cache, block_ref, replica_count, owner_id, type, payload, payload_len, commit_seq, "
              "out_record_index",
              true, true);
  std::string body(page_aware_ ? kPageRunStep : R"C(
uint32_t index;
uint32_t need;
uint32_t cache_after = 0U;
uint32_t i;
bool tree;
(void)replica_count;
index = slot->valid_records;
@REFUSE@
need = QUIL_RECORD_HEADER_BYTES + (uint32_t)payload_len + QUIL_RECORD_CRC_BYTES;
if (need + (tree ? QUIL_RECORD_OVERHEAD : 0U) + slot->after_offset > QUIL_BLOCK_SIZE)
{
    return QUIL_CACHE_ERR_FULL;
}
/* The chosen replica may hold what a write cut short by a power loss left
   behind the last record. Programming only clears bits, so the record may go
   over such bytes only when that yields exactly its own bytes, as when the
   same record is written again over its torn copy; otherwise the block takes
   no more records. */
memcpy(&cache->scratch_a[slot->after_offset], &slot->data[slot->after_offset], need);
if (!quil_record_append_scoped(owner_id == slot->owner_id ? slot->scope_reg_ : quil_record_scope_reg(slot->database_id, owner_id, slot->record0_seq), slot->database_id, owner_id, slot->data, QUIL_BLOCK_SIZE, slot->chosen_physical_id, slot->record0_seq, index, slot->after_offset, type, payload_len, commit_seq, payload, &cache_after))
{
    return QUIL_CACHE_ERR_FULL;
}
/* A word at a time up to the first word that differs, which the byte loop
   then finds again: a byte at a time cost more than the record's CRC. */
for (i = slot->after_offset; i + 8U <= cache_after; i += 8U)
{
    const uint64_t bytes = quil_rf_get_u64_(&slot->data[i]);
    if ((quil_rf_get_u64_(&cache->scratch_a[i]) & bytes) != bytes)
    {
        break;
    }
}
for (; i < cache_after; ++i)
{
    if ((uint8_t)(cache->scratch_a[i] & slot->data[i]) != slot->data[i])
    {
        memcpy(&slot->data[slot->after_offset], &cache->scratch_a[slot->after_offset], need);
        return QUIL_CACHE_ERR_FULL;
    }
}
slot->record_offsets[index] = slot->after_offset;
slot->valid_records = index + 1U;
if (quil_cache_flush_range_(cache, slot, cache_after, index + 1U) != 0)
{
    quil_cache_drop_slot_(cache, slot, index);
    return QUIL_CACHE_ERR_IO;
}
slot->after_offset = cache_after;
slot->lru_seq = ++cache->lru_counter;
@FINISH@
if (out_record_index != NULL)
{
    *out_record_index = index;
}
return QUIL_CACHE_OK;
)C");
  Substitute(body, "@PLAIN@", page_aware_ ? kPageRunPlain : "");
  Substitute(body, "@LIMITS@", page_aware_ ? kPageRunLimits : "");
  Substitute(body, "@REFUSE@", kAppendRefusals);
  Substitute(body, "@FINISH@", kAppendBookkeeping);
  // A run's step ends the run where an append returns: with the status of
  // the record that failed, the records before it appended (a marker that
  // cannot be noted is appended all the same).
  Substitute(body, "@FULL@",
             page_aware_ ? "status = QUIL_CACHE_ERR_FULL;\n    break;" : "return QUIL_CACHE_ERR_FULL;");
  Substitute(body, "@NOTED@",
             page_aware_ ? "status = noted;\n        ++index;\n        break;" : "return noted;");
  Substitute(body, "@RECORD0@",
             page_aware_ ? "\n    scope_reg = owner_id == slot->owner_id ? slot->scope_reg_ : "
                           "quil_record_scope_reg(slot->database_id, owner_id, commit_seq);"
                         : "");
  // Page-aware builds write a run of records in one loop: a block of a tree
  // rewrite takes hundreds, and between two of them only the record's CRC
  // and, where a page fills, its write are calls. A single append is a run
  // of one. Byte-granular builds, which mostly append one record at a time,
  // keep the single append as the loop's step.
  if (page_aware_) {
    writer_.Line(Prototype(kAppendRun, false), "", 0);
    writer_.OpenBlock("");
    Text(R"C(
uint32_t index = slot->valid_records;
uint32_t after = slot->after_offset;
const uint32_t tree_reserve = replica_count < 2U ? 2U * @P@ : @P@;
const uint32_t fold = quil_record_crc_id_fold(slot->chosen_physical_id);
uint32_t scope_reg = owner_id == slot->owner_id ? slot->scope_reg_ : quil_record_scope_reg(slot->database_id, owner_id, slot->record0_seq);
const uint32_t first = index;
const uint8_t *const payloads = run->payloads;
const uint32_t stride = run->stride;
const uint8_t every_type = run->type;
const uint8_t *entry = run->entries + (size_t)from * stride;
quil_rcache_status_t status = QUIL_CACHE_OK;
uint32_t page_end;
uint32_t plain_end;
uint32_t tree_end;
uint32_t i;
)C");
    Text(kPageRunLimits);
    {
      auto loop = writer_.For("i = from; i < to; ++i");
      Text(body);
    }
    // A run touches its block once for the cache's eviction order, when it
    // appended a record: nothing else is touched while it runs (its record
    // callback and its writes touch no slot), so the block ranks after
    // every other as it did when each of its records touched it.
    Text(R"C(if (index != first)
{
    slot->lru_seq = ++cache->lru_counter;
}
return status;)C");
    writer_.CloseBlock("");
    writer_.Blank();
    Define(kAppendIn, R"C(
quil_cache_run_t run;
quil_cache_one_record_t one;
const uint32_t index = slot->valid_records;
quil_rcache_status_t status;
quil_cache_one_record(&run, &one, type, payload, payload_len);
status = quil_cache_append_run_(cache, slot, replica_count, owner_id, commit_seq, 0U, 1U, &run);
if (status == QUIL_CACHE_OK && out_record_index != NULL)
{
    *out_record_index = index;
}
return status;
)C");
  } else {
    Define(kAppendIn, body);
    Define(kAppendRun, R"C(
quil_rcache_status_t status = QUIL_CACHE_OK;
const uint8_t *entry = run->entries + (size_t)from * run->stride;
uint32_t i;
for (i = from; i < to && status == QUIL_CACHE_OK; ++i, entry += run->stride)
{
    uint32_t payload_off;
    uint16_t payload_len;
    memcpy(&payload_off, entry, sizeof(payload_off));
    memcpy(&payload_len, entry + sizeof(payload_off), sizeof(payload_len));
    status = quil_cache_append_in_(cache, slot, replica_count, owner_id, run->type != 0U ? run->type : entry[QUIL_CACHE_RUN_TYPE_AT], run->payloads != NULL ? run->payloads + payload_off : NULL, payload_len, commit_seq, NULL);
}
return status;
)C");
  }
  Define(kOneRecord, R"C(
_Static_assert(offsetof(quil_cache_one_record_t, len) == sizeof(uint32_t) && offsetof(quil_cache_one_record_t, type) == QUIL_CACHE_RUN_TYPE_AT, "a record's entry is read as a run reads it");
one->off = 0U;
one->len = len;
one->type = type;
run->entries = (const uint8_t *)one;
run->payloads = (const uint8_t *)payload;
run->stride = (uint32_t)sizeof(*one);
run->type = 0U;
)C");
  // A block a copy of which was retired after a failed program or erase, or
  // is held for the writer to retire, is as full as it will get for the
  // tree: its next tree record makes the tree write the block afresh on
  // blocks that take it, whole in every copy, instead of appending where a
  // single-copy block takes nothing and a replicated one keeps a copy short.
  // Such a copy is never among the write targets, so a block whose every
  // copy takes writes is not looked at further.
  Define(kAppendLocked, R"C(
quil_rcache_slot_t *slot;
quil_rcache_status_t status = quil_cache_load_(cache, block_ref, replica_count, owner_id, &slot);
uint8_t r;
if (status != QUIL_CACHE_OK)
{
    return status;
}
for (r = 0U; slot->write_targets_ != (uint8_t)((1U << slot->replica_count) - 1U) && r < slot->replica_count && quil_cache_is_tree_record_(type); ++r)
{
    if (quil_cache_copy_barred_(cache, slot->replica_ids[r]))
    {
        return QUIL_CACHE_ERR_FULL;
    }
}
return quil_cache_append_in_(cache, slot, replica_count, owner_id, type, payload, payload_len, commit_seq, out_record_index);
)C");
  // A commit's stamp finds the block once for its test and its append: the
  // marker of commit_seq goes in unless the block holds one already.
  LockedEntry(kStamp, kStampLocked, "cache == NULL || block_ref == NULL",
              "cache, block_ref, replica_count, owner_id, commit_seq", true, true);
  Define(kStampLocked, R"C(
quil_rcache_slot_t *slot;
quil_rcache_status_t status = quil_cache_load_(cache, block_ref, replica_count, owner_id, &slot);
if (status != QUIL_CACHE_OK || quil_cache_has_marker_(slot, commit_seq))
{
    return status;
}
return quil_cache_append_in_(cache, slot, replica_count, owner_id, (uint8_t)QUIL_REC_COMMIT_MARKER, NULL, 0U, commit_seq, NULL);
)C");
  // A writer that fills a block takes the lock and finds the slot once for
  // all its records, and hands them over in one call: a run appended to the
  // block of a visit, each record as quil_cache_append_record makes it, up
  // to the first that fails.
  std::string visit_append =
      "quil_rcache_status_t status;\nif (cache == NULL || slot == NULL || run == NULL)\n{\n    return "
      "QUIL_CACHE_ERR_PARAM;\n}\n";
  if (config_.InternalAsserts) {
    visit_append += "QUIL_CONCURRENT_GUARD_ENTER(&cache->mutation_guard_);\n";
  }
  visit_append +=
      "status = quil_cache_append_run_(cache, &cache->slots[slot - cache->slots], replica_count, "
      "owner_id, commit_seq, from, to, run);\n";
  if (config_.InternalAsserts) {
    visit_append += "QUIL_CONCURRENT_GUARD_EXIT(&cache->mutation_guard_);\n";
  }
  visit_append += "return status;\n";
  Define(kVisitAppendRun, visit_append);
  if (page_aware_) {
    Define(kIsSealing, R"C(
return (quil_cache_type_[type] & QUIL_CACHE_TYPE_SEALS_) != 0U;
)C");
  }
}

void CacheSourceWriter::WriteBlockSetup() {
  LockedEntry(kInitBlock, kInitBlockLocked,
              "cache == NULL || block_ref == NULL || replica_count == 0U || replica_count > "
              "QUIL_MAX_DATA_REPLICAS",
              "cache, block_ref, replica_count, owner_id", true, false);
  // A new block's slot is read only within its records, with one
  // exception: a byte-granular append compares the bytes it goes over with
  // its record, so they must read as the erased block does. Page-aware,
  // every byte a write takes is written first, a record in place and 0xFF
  // fill where a record moves to the next page or a page is sealed: the
  // slot keeps the bytes of the block it held before, and in either build
  // the record offsets past its records.
  Define(kInitBlockLocked, std::string(R"C(
uint64_t physical_ids[QUIL_MAX_DATA_REPLICAS];
quil_rcache_slot_t *slot;
uint64_t key = block_ref->replicas[0];
uint64_t chosen;
uint32_t successes = 0U;
uint8_t targets = 0U;
uint8_t r;
quil_block_ref_resolve_physicals(block_ref, replica_count, physical_ids);
chosen = physical_ids[0];
slot = quil_cache_find_slot_(cache, key);
if (slot != NULL)
{
    quil_cache_slot_free_(cache, slot);
}
for (r = 0U; r < replica_count; ++r)
{
    int rc;
    if (quil_cache_copy_barred_(cache, physical_ids[r]))
    {
        continue;
    }
    rc = cache->erase_fn(physical_ids[r], cache->io_ctx);
    quil_cache_outcome_(cache, physical_ids[r], rc);
    if (rc != 0)
    {
        /* It may still hold the old generation: it takes no writes. */
        quil_cache_report_(cache, key, r);
        continue;
    }
    if (successes == 0U)
    {
        chosen = physical_ids[r];
    }
    ++successes;
    targets = (uint8_t)(targets | (1U << r));
}
if (successes == 0U)
{
    return QUIL_CACHE_ERR_IO;
}
slot = quil_cache_evict_slot_(cache);
quil_cache_index_slot_(cache, slot, key);
slot->replica_count = replica_count;
memcpy(slot->replica_ids, physical_ids, sizeof(slot->replica_ids));
slot->chosen_physical_id = chosen;
slot->valid_records = 0U;
slot->keys_built_ = 0U;
slot->after_offset = 0U;
slot->flushed_offset = 0U;
slot->flushed_record_index = 0U;
slot->lru_seq = ++cache->lru_counter;
quil_cache_slot_held_(cache, slot);
slot->block_baseline = 0U;
slot->record0_seq = 0U;
slot->record0_is_tree = false;
slot->markers_count = 0U;
slot->database_id = cache->database_id;
slot->owner_id = owner_id;
slot->scope_reg_ = quil_record_scope_reg(slot->database_id, slot->owner_id, 0U);
slot->scope0_reg_ = slot->scope_reg_;
slot->write_targets_ = targets;
slot->records_lost_ = false;
)C" + std::string(Pick("memset(slot->data, 0xFF, QUIL_BLOCK_SIZE);\n", "")) +
                               "return QUIL_CACHE_OK;\n"));
  LockedEntry(kEraseBlock, kEraseBlockLocked,
              "cache == NULL || block_ref == NULL || replica_count > QUIL_MAX_DATA_REPLICAS",
              "cache, block_ref, replica_count", true, false);
  Define(kEraseBlockLocked, R"C(
uint64_t physical_ids[QUIL_MAX_DATA_REPLICAS];
quil_rcache_slot_t *slot;
uint64_t key = block_ref->replicas[0];
uint32_t tried = 0U;
uint32_t failures = 0U;
uint8_t r;
quil_block_ref_resolve_physicals(block_ref, replica_count, physical_ids);
slot = quil_cache_find_slot_(cache, key);
if (slot != NULL)
{
    quil_cache_slot_free_(cache, slot);
}
for (r = 0U; r < replica_count; ++r)
{
    int rc;
    if (quil_cache_copy_barred_(cache, physical_ids[r]))
    {
        continue;
    }
    ++tried;
    rc = cache->erase_fn(physical_ids[r], cache->io_ctx);
    quil_cache_outcome_(cache, physical_ids[r], rc);
    if (rc != 0)
    {
        ++failures;
        quil_cache_report_(cache, key, r);
    }
}
return (tried == 0U || failures == tried) ? QUIL_CACHE_ERR_IO : QUIL_CACHE_OK;
)C");
}

}  // namespace quillmark
