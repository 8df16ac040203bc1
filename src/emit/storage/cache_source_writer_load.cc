// Loading a block: reading every replica, choosing the one the slot is
// filled from, indexing its records, and bringing the other replicas in step.

#include "emit/storage/cache_source_functions.h"
#include "emit/storage/cache_source_writer.h"

namespace quillmark {

using namespace cache_source;  // NOLINT: the signature table

void CacheSourceWriter::WriteLoadAndRepair() {
  Define(kReadReplica, R"C(
uint32_t attempt;
for (attempt = 0U; attempt < QUIL_CACHE_READ_ATTEMPTS_; ++attempt)
{
    if (cache->read_fn(physical_block_id, 0U, buf, QUIL_BLOCK_SIZE, cache->io_ctx) == 0)
    {
        return true;
    }
}
return false;
)C");
  Define(kRanksAbove, R"C(
/* The block's generation first: with a known tag (the commit sequence of the
   referenced block's record 0) a replica of that generation wins and an
   erased one beats one of another generation, which an erase that failed may
   have left behind; with tag 0 any replica with records beats an empty one.
   Then the newer record 0, then more records, then the cleaner tail. */
int class_a = a->count == 0U ? 1 : ((tag == 0U || a->prefix_seq == tag) ? 2 : 0);
int class_b = b->count == 0U ? 1 : ((tag == 0U || b->prefix_seq == tag) ? 2 : 0);
if (class_a != class_b)
{
    return class_a > class_b;
}
if (a->prefix_seq != b->prefix_seq)
{
    return a->prefix_seq > b->prefix_seq;
}
if (a->count != b->count)
{
    return a->count > b->count;
}
return a->end < b->end;
)C");
  Define(kLoad, R"C(
uint64_t physical_ids[QUIL_MAX_DATA_REPLICAS];
quil_cache_replica_scan_t scans[QUIL_MAX_DATA_REPLICAS];
quil_rcache_slot_t *slot;
const quil_cache_replica_scan_t *best_scan;
uint64_t key;
uint32_t pass;
uint32_t walk;
uint32_t i;
int best = -1;
bool good_source;
uint8_t r;
if (replica_count == 0U || replica_count > QUIL_MAX_DATA_REPLICAS)
{
    return QUIL_CACHE_ERR_PARAM;
}
key = block_ref->replicas[0];
slot = quil_cache_find_slot_(cache, key);
if (slot != NULL)
{
    if (slot->owner_id == owner_id)
    {
        slot->lru_seq = ++cache->lru_counter;
        *out_slot = slot;
        return QUIL_CACHE_OK;
    }
    /* Asked for under another owner: reload from flash, unless records the
       running transaction appended live only in this slot. */
    if (slot->after_offset != slot->flushed_offset)
    {
        return QUIL_CACHE_ERR_CORRUPT;
    }
    slot->valid = false;
}
/* Only a miss needs the physical blocks: the permutation is most of what a
   hit would cost otherwise. */
quil_block_ref_resolve_physicals(block_ref, replica_count, physical_ids);
slot = quil_cache_evict_slot_(cache);
memset(scans, 0, sizeof(scans));
/* Replicas marked bad are read only when no other replica holds a record. */
for (pass = 0U; pass < 2U; ++pass)
{
    if (pass == 1U && best >= 0 && scans[best].count > 0U)
    {
        break;
    }
    for (r = 0U; r < replica_count; ++r)
    {
        quil_cache_replica_scan_t *scan = &scans[r];
        if (quil_bad_block_bitmap_test(cache->bad_block_bitmap, physical_ids[r]) != (pass == 1U))
        {
            continue;
        }
        if (!quil_cache_read_replica_(cache, physical_ids[r], cache->scratch_a))
        {
            scan->state = QUIL_CACHE_REPLICA_UNREADABLE_;
            continue;
        }
        scan->state = QUIL_CACHE_REPLICA_READABLE_;
        scan->count = quil_cache_scan_replica_prefix_(cache->database_id, owner_id, cache->scratch_a, physical_ids[r], &scan->after, &scan->prefix_seq, &scan->database_id);
        scan->end = quil_cache_programmed_end_(cache->scratch_a, scan->after);
        if (pass == 1U && best >= 0 && scan->count == 0U)
        {
            continue;
        }
        if (best < 0 || quil_cache_ranks_above_(scan, &scans[best], block_ref->tag))
        {
            best = (int)r;
            memcpy(cache->scratch_b, cache->scratch_a, QUIL_BLOCK_SIZE);
        }
    }
}
/* Nothing could be read: the block's content is unknown, so nothing is
   chosen and nothing is rewritten. */
if (best < 0)
{
    return QUIL_CACHE_ERR_IO;
}
best_scan = &scans[best];
quil_cache_index_slot_(cache, slot, key);
slot->replica_count = replica_count;
memcpy(slot->replica_ids, physical_ids, sizeof(slot->replica_ids));
slot->chosen_physical_id = physical_ids[best];
slot->database_id = best_scan->database_id;
slot->owner_id = owner_id;
/* Byte-granular: the end of the last record, leftovers behind it are checked
   by each append. Page-aware: the first page nothing was programmed on. */
slot->after_offset = @APPEND_AT@;
slot->flushed_offset = slot->after_offset;
slot->lru_seq = ++cache->lru_counter;
slot->block_baseline = 0U;
slot->record0_seq = 0U;
slot->record0_is_tree = false;
slot->markers_count = 0U;
slot->write_targets_ = 0U;
memcpy(slot->data, cache->scratch_b, QUIL_BLOCK_SIZE);
walk = 0U;
for (i = 0U; i < best_scan->count; ++i)
{
    quil_record_header_t header;
    uint32_t next = quil_cache_step_(slot->database_id, owner_id, slot->data, slot->chosen_physical_id, slot->record0_seq, i, &walk, &header, NULL);
    if (next == 0U)
    {
        break;
    }
    if (i >= QUIL_MAX_RECORDS_PER_BLOCK)
    {
        QUIL_ASSERT(false);
        return QUIL_CACHE_ERR_FULL;
    }
    slot->record_offsets[i] = walk;
    walk = next;
    if (i == 0U)
    {
        slot->record0_seq = header.commit_seq;
        slot->record0_is_tree = quil_cache_is_tree_record_(header.type);
    }
    if (header.type == QUIL_REC_COMMIT_MARKER)
    {
        if (slot->markers_count >= QUIL_MAX_MARKERS_PER_BLOCK)
        {
            QUIL_ASSERT(false);
            return QUIL_CACHE_ERR_FULL;
        }
        slot->markers_seen[slot->markers_count] = header.commit_seq;
        ++slot->markers_count;
        if (slot->record0_is_tree && header.commit_seq == slot->record0_seq)
        {
            slot->block_baseline = slot->record0_seq;
        }
    }
}
slot->valid_records = i;
slot->flushed_record_index = i;
slot->valid = true;
/* Writes go to the chosen replica and to every replica verified in step:
   same generation and records, nothing programmed from the append position
   on. The others are repaired, but only from records of the generation the
   reference names, never over a newer generation, and never when the image
   is empty (an unreadable replica may hold what no other replica does). */
good_source = best_scan->count > 0U && (block_ref->tag == 0U || best_scan->prefix_seq == block_ref->tag);
for (r = 0U; r < replica_count; ++r)
{
    const quil_cache_replica_scan_t *scan = &scans[r];
    if (quil_bad_block_bitmap_test(cache->bad_block_bitmap, physical_ids[r]))
    {
        continue;
    }
    if ((int)r == best || (scan->state == QUIL_CACHE_REPLICA_READABLE_ && scan->count == best_scan->count && scan->prefix_seq == best_scan->prefix_seq && scan->end <= slot->flushed_offset))
    {
        slot->write_targets_ = (uint8_t)(slot->write_targets_ | (1U << r));
        continue;
    }
    if (!good_source || (scan->state == QUIL_CACHE_REPLICA_READABLE_ && scan->count > 0U && scan->prefix_seq > best_scan->prefix_seq))
    {
        continue;
    }
    if (quil_cache_repair_replica_(cache, slot, r) == QUIL_CACHE_OK)
    {
        slot->write_targets_ = (uint8_t)(slot->write_targets_ | (1U << r));
    }
}
*out_slot = slot;
return QUIL_CACHE_OK;
)C");
  Define(kRepair, R"C(
uint64_t physical_id = slot->replica_ids[replica_idx];
uint32_t end = slot->flushed_offset;
int rc = cache->erase_fn(physical_id, cache->io_ctx);
quil_cache_outcome_(cache, physical_id, rc);
if (rc == 0 && end > 0U)
{
    memcpy(cache->scratch_a, slot->data, end);
    quil_cache_rebind_crcs_(slot, cache->scratch_a, 0U, 0U, end, physical_id);
    rc = cache->write_fn(physical_id, 0U, cache->scratch_a, end, cache->io_ctx);
    quil_cache_outcome_(cache, physical_id, rc);
}
/* Reported once, now that the outcome is known. */
quil_cache_report_(cache, slot->logical_block_id, replica_idx);
return (quil_rcache_status_t)quil_cache_io_status_(rc);
)C");
}

}  // namespace quillmark
