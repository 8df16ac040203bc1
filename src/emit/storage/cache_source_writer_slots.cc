// Set-up, slot lookup and eviction, replica scans, the load with its replica
// choice and repairs, and the flush every write goes through.

#include "emit/storage/cache_source_functions.h"
#include "emit/storage/cache_source_writer.h"

namespace quillmark {

using namespace cache_source;  // NOLINT: the signature table

void CacheSourceWriter::WriteSlotFunctions() {
  Define(kInit, R"C(
if (cache == NULL || read_fn == NULL || write_fn == NULL || erase_fn == NULL)
{
    return QUIL_CACHE_ERR_PARAM;
}
memset(cache->slots, 0, sizeof(cache->slots));
memset(cache->index_heads_, 0, sizeof(cache->index_heads_));
cache->lru_counter = 0U;
memset(cache->maybe_free_, 0xFF, sizeof(cache->maybe_free_));
cache->oldest_count_ = 0U;
cache->oldest_taken_ = 0U;
cache->oldest_seq_ = 0U;
cache->read_fn = read_fn;
cache->write_fn = write_fn;
cache->erase_fn = erase_fn;
cache->corruption_fn = corruption_fn;
cache->io_outcome_fn = io_outcome_fn;
/* Its owner sets it: the runtime is told of records lost to damage. */
cache->loss_fn = NULL;
cache->io_ctx = io_ctx;
cache->bad_block_bitmap = bad_block_bitmap;
cache->seal_failed_ = false;
cache->copy_lost_ = false;
cache->lost_seq_ = 0U;
cache->held_count_ = 0U;
/* Every later call takes this lock: a lock that could not be set up is a
   cache that cannot be used. */
if (!QUIL_LOCK_INIT(&cache->lock))
{
    return QUIL_CACHE_ERR_PARAM;
}
return QUIL_CACHE_OK;
)C");
  // Every valid slot is on the chain of its block id's bucket, so the chain
  // holds every slot a scan of all slots could find. A block is held by one
  // valid slot at most; were there several, the lowest is the one that scan
  // would meet first, and that one is returned.
  Define(kFindSlot, R"C(
quil_rcache_slot_t *found = NULL;
uint32_t at = cache->index_heads_[quil_cache_index_bucket_(logical_block_id)];
uint32_t steps;
for (steps = 0U; at != 0U && steps < QUIL_CACHE_BLOCKS; ++steps)
{
    quil_rcache_slot_t *slot = &cache->slots[at - 1U];
    if (slot->valid && slot->logical_block_id == logical_block_id && (found == NULL || slot < found))
    {
        found = slot;
    }
    at = slot->index_next_;
}
return found;
)C");
  // The one place a slot's block id changes: the slot moves to the chain of
  // the new id's bucket. Slots made invalid stay on their chain until then;
  // the lookup passes over them.
  Define(kIndexSlot, R"C(
uint32_t self = (uint32_t)(slot - cache->slots) + 1U;
uint32_t bucket = quil_cache_index_bucket_(logical_block_id);
if (slot->indexed_)
{
    uint32_t old_bucket = quil_cache_index_bucket_(slot->logical_block_id);
    uint32_t *link = &cache->index_heads_[old_bucket];
    if (old_bucket == bucket)
    {
        slot->logical_block_id = logical_block_id;
        return;
    }
    while (*link != 0U && *link != self)
    {
        link = &cache->slots[*link - 1U].index_next_;
    }
    if (*link == self)
    {
        *link = slot->index_next_;
    }
}
slot->index_next_ = cache->index_heads_[bucket];
cache->index_heads_[bucket] = self;
slot->indexed_ = true;
slot->logical_block_id = logical_block_id;
)C");
  // The victim is the first slot in index order that holds no block, else
  // the least recently used, the lowest index of equals. Every slot that
  // holds no block has its bit in maybe_free_, so the first is found without
  // reading every slot. The oldest are counted once for several evictions:
  // a slot used since (its lru_seq past oldest_seq_) is newer than every
  // slot not used since, and every slot left out of the count is newer than
  // those in it; so the first of the count not used since is the oldest of
  // all, and the slots are read again only once the count is used up.
  const std::string victim = R"C(
uint32_t w;
quil_rcache_slot_t *victim = NULL;
for (w = 0U; w < QUIL_CACHE_FREE_WORDS_; ++w)
{
    while (cache->maybe_free_[w] != 0U)
    {
        uint32_t bits = cache->maybe_free_[w];
        uint32_t b = 0U;
        uint32_t i;
        while ((bits & 1U) == 0U)
        {
            bits >>= 1U;
            ++b;
        }
        i = w * 32U + b;
        if (i < QUIL_CACHE_BLOCKS && !cache->slots[i].valid)
        {
            return &cache->slots[i];
        }
        cache->maybe_free_[w] &= ~(1U << b);
    }
}
while (victim == NULL)
{
    if (cache->oldest_taken_ >= cache->oldest_count_)
    {
        quil_cache_count_oldest_(cache);
    }
    victim = &cache->slots[cache->oldest_[cache->oldest_taken_]];
    ++cache->oldest_taken_;
    if (victim->lru_seq > cache->oldest_seq_)
    {
        victim = NULL;
    }
}
)C";
  Define(kEvictSlot, victim + std::string(Pick("", "quil_cache_seal_slot_(cache, victim);\n")) +
                         R"C(/* The caller fills the slot anew; until then it holds no block. */
quil_cache_slot_free_(cache, victim);
return victim;
)C");
  // The QUIL_CACHE_OLDEST_ slots of lowest lru_seq, of equals the lowest
  // index, oldest first. Once the count is full most slots are newer than
  // its last: the lru_seq that a slot must fall below is kept at hand.
  Define(kCountOldest, R"C(
uint64_t bar = 0U;
uint32_t count = 0U;
uint32_t i;
for (i = 0U; i < QUIL_CACHE_BLOCKS; ++i)
{
    uint64_t seq = cache->slots[i].lru_seq;
    uint32_t at;
    if (count == QUIL_CACHE_OLDEST_ && seq >= bar)
    {
        continue;
    }
    at = count < QUIL_CACHE_OLDEST_ ? count++ : count - 1U;
    while (at > 0U && cache->slots[cache->oldest_[at - 1U]].lru_seq > seq)
    {
        cache->oldest_[at] = cache->oldest_[at - 1U];
        --at;
    }
    cache->oldest_[at] = i;
    bar = cache->slots[cache->oldest_[count - 1U]].lru_seq;
}
cache->oldest_count_ = count;
cache->oldest_taken_ = 0U;
cache->oldest_seq_ = cache->lru_counter;
)C");
  Define(kSlotFree, R"C(
uint32_t i = (uint32_t)(slot - cache->slots);
slot->valid = false;
cache->maybe_free_[i / 32U] |= 1U << (i % 32U);
)C");
  Define(kSlotHeld, R"C(
uint32_t i = (uint32_t)(slot - cache->slots);
slot->valid = true;
cache->maybe_free_[i / 32U] &= ~(1U << (i % 32U));
)C");
  Define(kDropSlot, R"C(
/* A write that reached no replica: the slot no longer matches flash and is
   dropped, so the next use loads what flash holds. Records acknowledged
   earlier that lived only in this slot are lost with it; the next sealing
   pass reports that, so the transaction cannot commit without them, and
   their sequence keeps the blocks they began from being read back. */
if (slot->flushed_record_index < acknowledged)
{
    quil_record_header_t first_lost;
    quil_record_header_unpack(&slot->data[slot->record_offsets[slot->flushed_record_index]], &first_lost);
    cache->seal_failed_ = true;
    cache->lost_seq_ = first_lost.commit_seq;
}
quil_cache_slot_free_(cache, slot);
)C");
  if (page_aware_) {
    Define(kSealSlot, R"C(
uint32_t seal_end;
if (slot->after_offset <= slot->flushed_offset)
{
    return;
}
seal_end = (slot->after_offset + @PM@) & ~@PM@;
memset(&slot->data[slot->after_offset], 0xFF, (size_t)(seal_end - slot->after_offset));
if (quil_cache_flush_range_(cache, slot, seal_end, slot->valid_records) != 0)
{
    quil_cache_drop_slot_(cache, slot, slot->valid_records);
    return;
}
slot->after_offset = seal_end;
)C");
  }
  Define(kInvalidate, R"C(
quil_rcache_slot_t *slot;
if (cache == NULL)
{
    return QUIL_CACHE_ERR_PARAM;
}
if (!QUIL_RCACHE_LOCK_ACQUIRE(cache))
{
    return QUIL_CACHE_ERR_BUSY;
}
slot = quil_cache_find_slot_(cache, logical_block_id);
if (slot != NULL)
{
    quil_cache_slot_free_(cache, slot);
}
QUIL_RCACHE_LOCK_RELEASE(cache);
return QUIL_CACHE_OK;
)C");
  Define(kLostSeq, R"C(
uint64_t seq = 0U;
if (QUIL_RCACHE_LOCK_ACQUIRE(cache))
{
    seq = cache->lost_seq_;
    QUIL_RCACHE_LOCK_RELEASE(cache);
}
return seq;
)C");
  Define(kStep, Pick(R"C(
return quil_record_step_scoped(scope_reg, database_id, owner_id, block, QUIL_BLOCK_SIZE, physical_block_id, record0_seq, record_index, *walk, out_header, out_payload);
)C",
                     R"C(
uint32_t next = quil_record_step_scoped(scope_reg, database_id, owner_id, block, QUIL_BLOCK_SIZE, physical_block_id, record0_seq, record_index, *walk, out_header, out_payload);
/* A sealed page ends in 0xFF fill: the next record starts a later page. */
while (next == 0U)
{
    uint32_t boundary = (*walk + @P@) & ~@PM@;
    if (boundary <= *walk || boundary >= @L@)
    {
        break;
    }
    *walk = boundary;
    next = quil_record_step_scoped(scope_reg, database_id, owner_id, block, QUIL_BLOCK_SIZE, physical_block_id, record0_seq, record_index, *walk, out_header, out_payload);
}
return next;
)C"));
  // Whether a record verifies depends only on its bytes, its offset, its
  // index, the block's record 0 and the physical block its CRC is bound
  // to: a record that holds the bytes of one that verified in the checked
  // replica, at the same offset and index, behind the same record 0, with
  // its CRC bound to its own block, verifies too. Only the records from
  // where the bytes part need a CRC; a replica that lags or is damaged is
  // found exactly as when every record is computed. The comparison turns
  // block's CRCs to the checked replica's block, and checked->turned says
  // how many it left so.
  Define(kScanPrefix, R"C(
uint32_t walk = 0U;
uint32_t after = 0U;
uint32_t count = 0U;
uint32_t known = 0U;
uint32_t fold = 0U;
uint32_t scope_reg = 0U;
uint64_t prefix_seq = 0U;
uint64_t effective_db_id = database_id;
quil_record_header_t header;
const uint8_t *payload = NULL;
uint32_t next = 0U;
bool same = false;
if (checked != NULL)
{
    known = checked->count < QUIL_MAX_RECORDS_PER_BLOCK ? checked->count : QUIL_MAX_RECORDS_PER_BLOCK;
    fold = quil_record_crc_id_fold(checked->physical_id) ^ quil_record_crc_id_fold(physical_block_id);
}
if (known > 0U)
{
    next = walk;
    same = quil_cache_same_run_(block, checked, fold, 0U, 1U, &next, out_offsets) == 1U;
}
if (same)
{
    /* Where the record starts: past fill, page-aware. */
    walk = out_offsets[0];
    quil_record_header_unpack(&block[walk], &header);
    payload = &block[walk + QUIL_RECORD_HEADER_BYTES];
}
else
{
    next = quil_cache_step_(0U, effective_db_id, owner_id, block, physical_block_id, 0U, 0U, &walk, &header, &payload);
}
if (next != 0U)
{
    /* Record 0 fixes the scope of the records after it: worked out once,
       and not again for a record 0 that holds the checked one's bytes. */
    prefix_seq = header.commit_seq;
    if (header.type == QUIL_REC_SB_INIT && header.length >= QUIL_SB_INIT_DATABASE_ID_OFFSET + 8U)
    {
        effective_db_id = quil_rf_get_u64_(payload + QUIL_SB_INIT_DATABASE_ID_OFFSET);
    }
    scope_reg = same ? checked->scope_reg : quil_record_scope_reg(effective_db_id, owner_id, prefix_seq);
    out_offsets[0] = walk;
    after = next;
    walk = next;
    count = 1U;
    if (!same)
    {
        /* With no checked replica to match, every record has its CRC
           computed: one call steps them all. */
        count = quil_cache_scan_run(scope_reg, quil_record_crc_id_fold(physical_block_id), block, count, walk, out_offsets, &after);
    }
    else
    {
        for (;;)
        {
            /* Behind a record 0 both replicas share, the records that match
               the checked replica's are taken as a run; the first that
               differs has its CRC computed. */
            count = quil_cache_same_run_(block, checked, fold, count, known, &walk, out_offsets);
            after = walk;
            next = quil_cache_step_(scope_reg, effective_db_id, owner_id, block, physical_block_id, prefix_seq, count, &walk, NULL, NULL);
            if (next == 0U)
            {
                break;
            }
            if (count < QUIL_MAX_RECORDS_PER_BLOCK)
            {
                out_offsets[count] = walk;
            }
            after = next;
            walk = next;
            ++count;
        }
    }
}
scan->after = after;
scan->prefix_seq = prefix_seq;
scan->database_id = effective_db_id;
scan->scope_reg = scope_reg;
return count;
)C");
  // The checked replica's records verified where they lie: from record
  // count on, up to limit, those this replica holds the same bytes of at the
  // same offsets, each CRC bound to its own block, verify here too. Gives
  // the count after them, *walk the end of the last. Page-aware, a record
  // may start on the next page behind 0xFF fill, which no record starts
  // with: the step passes over the fill to it in any replica.
  // Byte-granular, the records lie one behind the other: with this
  // replica's CRCs bound to the checked replica's block, a replica in step
  // compares whole with one memcmp, and only one that differs is compared
  // record by record, its CRCs turned back first.
  // A run that matches is left turned when it carries on the turned records
  // before it: the load turns them back only in a replica whose image it
  // then takes, the others it reads over.
  const std::string whole_run = page_aware_ ? "" : R"C(if (count < limit && offsets[count] == at)
{
    uint32_t end = quil_cache_fold_crcs_(block, checked, count, limit, fold);
    if (memcmp(&block[at], &image[at], (size_t)(end - at)) == 0)
    {
        memcpy(&out_offsets[count], &offsets[count], (size_t)(limit - count) * sizeof(uint32_t));
        *walk = end;
        if (checked->turned == count)
        {
            checked->turned = limit;
            return limit;
        }
        (void)quil_cache_fold_crcs_(block, checked, count, limit, fold);
        return limit;
    }
    (void)quil_cache_fold_crcs_(block, checked, count, limit, fold);
}
)C";
  // Page-aware, the records a page holds lie one behind the other, and a
  // run carries on over the fill that ends a page when the checked replica
  // holds 0xFF where the step would test it and its next record starts on
  // the next page: the memcmp that compares the run compares that fill as
  // well, so a replica in step passes over it as the step would. Each run
  // compares with one memcmp, its CRCs in this replica turned to the
  // checked replica's block, and is left turned like a byte-granular one.
  // A run that differs, its fill included, is compared record by record,
  // as every record was before; the result is the same.
  const std::string fill_skip = page_aware_ ? R"C(    while (start < offsets[count] && block[start] == 0xFFU)
    {
        start = (start + @P@) & ~@PM@;
    }
)C"
                                            : "";
  const std::string page_run = page_aware_ ? R"C(    if (start != offsets[count])
    {
        break;
    }
    if (count >= one_by_one)
    {
        uint32_t to = count;
        uint32_t end = start;
        bool same;
        while (to < limit)
        {
            uint32_t next = offsets[to];
            if (next != end && (next != ((end + @P@) & ~@PM@) || image[end] != 0xFFU))
            {
                break;
            }
            out_offsets[to] = next;
            end = next + QUIL_RECORD_OVERHEAD + (uint32_t)quil_rf_get_u16_(&image[next + 1U]);
            quil_rf_put_u32_(&block[end - QUIL_RECORD_CRC_BYTES], quil_rf_get_u32_(&block[end - QUIL_RECORD_CRC_BYTES]) ^ fold);
            ++to;
        }
        same = memcmp(&block[start], &image[start], (size_t)(end - start)) == 0;
        if (same && checked->turned == count)
        {
            checked->turned = to;
        }
        else
        {
            (void)quil_cache_fold_crcs_(block, checked, count, to, fold);
        }
        if (same)
        {
            count = to;
            at = end;
            continue;
        }
        one_by_one = to;
    }
)C"
                                           : R"C(    if (start != offsets[count])
    {
        break;
    }
)C";
  Define(kSameRun, std::string(R"C(
const uint8_t *image = checked->image;
const uint32_t *offsets = checked->offsets;
uint32_t at = *walk;
)C") + (page_aware_ ? "uint32_t one_by_one = count;\n" : "") + whole_run + R"C(while (count < limit)
{
    quil_record_header_t header;
    uint32_t start = at;
    uint32_t crc_at;
)C" + fill_skip + page_run + R"C(    quil_record_header_unpack(&image[start], &header);
    crc_at = start + QUIL_RECORD_HEADER_BYTES + (uint32_t)header.length;
    if (memcmp(&block[start], &image[start], (size_t)(crc_at - start)) != 0 || quil_rf_get_u32_(&block[crc_at]) != (quil_rf_get_u32_(&image[crc_at]) ^ fold))
    {
        break;
    }
    out_offsets[count] = start;
    at = crc_at + QUIL_RECORD_CRC_BYTES;
    ++count;
}
*walk = at;
return count;
)C");
  // Turns the CRC of each of the checked replica's records from..to-1
  // (from < to) in block by fold: done twice, it leaves block as it was.
  // Gives the end of the last record. Byte-granular, the records lie one
  // behind the other, so each CRC ends where the next record starts; only
  // the last record's header is read. Page-aware, fill may lie between two
  // of them: each record's header gives where its CRC lies.
  if (page_aware_) {
    Define(kFoldCrcs, R"C(
const uint32_t *offsets = checked->offsets;
const uint8_t *image = checked->image;
uint32_t end = 0U;
uint32_t i;
for (i = from; i < to; ++i)
{
    end = offsets[i] + QUIL_RECORD_OVERHEAD + (uint32_t)quil_rf_get_u16_(&image[offsets[i] + 1U]);
    quil_rf_put_u32_(&block[end - QUIL_RECORD_CRC_BYTES], quil_rf_get_u32_(&block[end - QUIL_RECORD_CRC_BYTES]) ^ fold);
}
return end;
)C");
  } else {
    Define(kFoldCrcs, R"C(
const uint32_t *offsets = checked->offsets;
quil_record_header_t header;
uint32_t end;
uint32_t i;
for (i = from + 1U; i < to; ++i)
{
    /* The CRC ends where record i starts: its place as a pointer, so the
       step back to it is part of the address. */
    uint8_t *crc = block + offsets[i] - QUIL_RECORD_CRC_BYTES;
    quil_rf_put_u32_(crc, quil_rf_get_u32_(crc) ^ fold);
}
quil_record_header_unpack(&checked->image[offsets[to - 1U]], &header);
end = offsets[to - 1U] + QUIL_RECORD_OVERHEAD + (uint32_t)header.length;
quil_rf_put_u32_(&block[end - QUIL_RECORD_CRC_BYTES], quil_rf_get_u32_(&block[end - QUIL_RECORD_CRC_BYTES]) ^ fold);
return end;
)C");
  }
  // Every miss looks for the erased tail of every replica: runs of four
  // words first, then words, then bytes, so a mostly empty block costs a
  // few steps for each 32 bytes. Each word of a run is loaded on its own,
  // where a copy of the four to an array went through the stack.
  Define(kLastProgrammed, R"C(
uint32_t end = QUIL_BLOCK_SIZE;
while (end >= after + 32U)
{
    const uint8_t *run = &image[end - 32U];
    uint64_t w0;
    uint64_t w1;
    uint64_t w2;
    uint64_t w3;
    memcpy(&w0, run, 8U);
    memcpy(&w1, run + 8, 8U);
    memcpy(&w2, run + 16, 8U);
    memcpy(&w3, run + 24, 8U);
    if ((w0 & w1 & w2 & w3) != UINT64_MAX)
    {
        break;
    }
    end -= 32U;
}
while (end >= after + 8U)
{
    uint64_t word;
    memcpy(&word, &image[end - 8U], 8U);
    if (word != UINT64_MAX)
    {
        break;
    }
    end -= 8U;
}
while (end > after && image[end - 1U] == 0xFFU)
{
    --end;
}
return end;
)C");
  const std::string byte_body = "\n(void)image;\n(void)after;\nreturn last;\n";
  const std::string page_body =
      "\nuint32_t end = last;\nuint32_t at = after;\nuint32_t pass;\n" + std::string(R"C(/* A record cut short by a power loss may have left later pages holding only
   0xFF bytes that were programmed all the same; its header, directly behind
   the last valid record or at the next page start, claims its whole length.
   A header garbled into something no record can be claims nothing: such a
   cut left the record's last bytes, its CRC, programmed as well. */
for (pass = 0U; pass < 2U && at <= @L@ - QUIL_RECORD_HEADER_BYTES; ++pass)
{
    if (image[at] != 0xFFU)
    {
        quil_record_header_t header;
        quil_record_header_unpack(&image[at], &header);
        if (quil_cache_is_record_type_(header.type) && at + QUIL_RECORD_OVERHEAD + (uint32_t)header.length <= @L@ && at + QUIL_RECORD_OVERHEAD + (uint32_t)header.length > end)
        {
            end = at + QUIL_RECORD_OVERHEAD + (uint32_t)header.length;
        }
        break;
    }
    at = (at + @PM@) & ~@PM@;
}
return (end + @PM@) & ~@PM@;
)C");
  Define(kProgrammedEnd, Pick(byte_body, page_body));
  Define(kIsRecordType, R"C(
return quil_cache_is_tree_record_(type) || type == QUIL_REC_SB_INIT || type == QUIL_REC_SB_DELTA || type == QUIL_REC_BITMAP_CHUNK || type == QUIL_REC_OVF_CHUNK || type == QUIL_REC_COMMIT_MARKER || type == QUIL_REC_BB_CONT || type == QUIL_REC_BB_ENTRIES;
)C");
  Define(kIoStatus, R"C(
return rc == 0 ? QUIL_CACHE_OK : QUIL_CACHE_ERR_IO;
)C");
  Define(kReport, R"C(
if (cache->corruption_fn != NULL)
{
    cache->corruption_fn(logical_block_id, replica_idx, cache->io_ctx);
}
)C");
  Define(kOutcome, R"C(
if (cache->io_outcome_fn != NULL)
{
    cache->io_outcome_fn(physical_block_id, rc, cache->io_ctx);
}
)C");
  Define(kIsTree, R"C(
return (quil_cache_type_[type] & QUIL_CACHE_TYPE_TREE_) != 0U;
)C");
  Define(kRecordEnd, R"C(
quil_record_header_t header;
uint32_t offset = slot->record_offsets[record_index];
quil_record_header_unpack(&slot->data[offset], &header);
return offset + QUIL_RECORD_OVERHEAD + (uint32_t)header.length;
)C");
  // image holds the slot's bytes with the CRCs of the records from
  // first_index on that lie at or behind start and end by end turned by some
  // fold; this turns them by fold as well (twice the same fold leaves them
  // as they were). Gives the index of the first record that does not end by
  // end: the records a write up to end puts on flash. A byte-granular
  // flush writes a record or two, and a test of each one's offset costs it
  // less than a call. A page-aware flush writes pages of records: a record
  // lies behind the one before it, so those that start before start come
  // first; they are passed over once, and from the first that does not each
  // record is turned without a test of its offset (a flush turns two
  // replicas' images of every record it writes). A record ends by end where
  // its payload ends by the CRC's room before end, which no record fits
  // when end is short of it.
  Define(kRebind, Pick(R"C(
const uint32_t count = slot->valid_records < QUIL_MAX_RECORDS_PER_BLOCK ? slot->valid_records : QUIL_MAX_RECORDS_PER_BLOCK;
uint32_t i;
for (i = first_index; i < count; ++i)
{
    uint32_t offset = slot->record_offsets[i];
    uint32_t crc_at = offset + QUIL_RECORD_HEADER_BYTES + (uint32_t)quil_rf_get_u16_(&slot->data[offset + 1U]);
    if (crc_at + QUIL_RECORD_CRC_BYTES > end)
    {
        break;
    }
    if (offset >= start)
    {
        quil_rf_put_u32_(&image[crc_at], quil_rf_get_u32_(&image[crc_at]) ^ fold);
    }
}
return i;
)C",
                       R"C(
const uint32_t count = slot->valid_records < QUIL_MAX_RECORDS_PER_BLOCK ? slot->valid_records : QUIL_MAX_RECORDS_PER_BLOCK;
uint32_t i = first_index;
uint32_t payloads_end;
if (end < QUIL_RECORD_OVERHEAD)
{
    return i;
}
payloads_end = end - QUIL_RECORD_CRC_BYTES;
for (; i < count && slot->record_offsets[i] < start; ++i)
{
    const uint32_t offset = slot->record_offsets[i];
    if (offset + QUIL_RECORD_HEADER_BYTES + (uint32_t)quil_rf_get_u16_(&slot->data[offset + 1U]) > payloads_end)
    {
        return i;
    }
}
for (; i < count; ++i)
{
    const uint32_t offset = slot->record_offsets[i];
    const uint32_t crc_at = offset + QUIL_RECORD_HEADER_BYTES + (uint32_t)quil_rf_get_u16_(&slot->data[offset + 1U]);
    if (crc_at > payloads_end)
    {
        break;
    }
    quil_rf_put_u32_(&image[crc_at], quil_rf_get_u32_(&image[crc_at]) ^ fold);
}
return i;
)C"));
}

}  // namespace quillmark
