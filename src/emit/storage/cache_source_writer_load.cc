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
quil_rcache_status_t status;
uint64_t key;
uint32_t pass;
uint32_t walk = 0U;
int best = -1;
bool good_source;
bool lost = false;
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
        scan->last = quil_cache_last_programmed_(cache->scratch_a, scan->after);
        scan->end = quil_cache_programmed_end_(cache->scratch_a, scan->after, scan->last);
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
slot->valid_records = 0U;
slot->block_baseline = 0U;
slot->record0_seq = 0U;
slot->record0_is_tree = false;
slot->markers_count = 0U;
slot->write_targets_ = 0U;
slot->records_lost_ = false;
memcpy(slot->data, cache->scratch_b, QUIL_BLOCK_SIZE);
status = quil_cache_index_(slot, best_scan->count, &walk);
if (status != QUIL_CACHE_OK)
{
    return status;
}
/* Superblock blocks choose a replica by its generation, and their records
   stand in one replica's sequence. */
if (key >= QUIL_METADATA_BLOCKS && slot->valid_records > 0U)
{
    status = quil_cache_assemble_(cache, slot, scans, best, &walk);
    if (status != QUIL_CACHE_OK)
    {
        return status;
    }
    lost = quil_cache_lost_(cache, slot, scans, best, walk);
}
/* Byte-granular: the end of the last record, leftovers behind it are checked
   by each append. Page-aware: the first page nothing was programmed on. */
slot->after_offset = @APPEND_AT@;
slot->flushed_offset = slot->after_offset;
slot->flushed_record_index = slot->valid_records;
slot->lru_seq = ++cache->lru_counter;
slot->valid = true;
if (lost)
{
    slot->records_lost_ = true;
    if (cache->loss_fn != NULL)
    {
        cache->loss_fn(key, owner_id, cache->io_ctx);
    }
}
/* Writes go to the chosen replica and to every replica verified in step:
   same generation and records, nothing programmed from the append position
   on. The others are repaired, but only from records of the generation the
   reference names, never over a newer generation, and never when the image
   is empty (an unreadable replica may hold what no other replica does).
   A repair is a replica repaired without loss only when the load lost
   nothing. */
good_source = slot->valid_records > 0U && (block_ref->tag == 0U || best_scan->prefix_seq == block_ref->tag);
for (r = 0U; r < replica_count; ++r)
{
    const quil_cache_replica_scan_t *scan = &scans[r];
    if (quil_bad_block_bitmap_test(cache->bad_block_bitmap, physical_ids[r]))
    {
        continue;
    }
    if ((int)r == best || (scan->state == QUIL_CACHE_REPLICA_READABLE_ && scan->count == slot->valid_records && scan->prefix_seq == best_scan->prefix_seq && scan->end <= slot->flushed_offset))
    {
        slot->write_targets_ = (uint8_t)(slot->write_targets_ | (1U << r));
        continue;
    }
    if (!good_source || (scan->state == QUIL_CACHE_REPLICA_READABLE_ && scan->count > 0U && scan->prefix_seq > best_scan->prefix_seq))
    {
        continue;
    }
    if (quil_cache_repair_replica_(cache, slot, r, !lost) == QUIL_CACHE_OK)
    {
        slot->write_targets_ = (uint8_t)(slot->write_targets_ | (1U << r));
    }
}
*out_slot = slot;
return QUIL_CACHE_OK;
)C");
  // The chosen replica's records, then those that other replicas still hold
  // where it lost them.
  Define(kNoteRecord, R"C(
uint32_t index = slot->valid_records;
if (index >= QUIL_MAX_RECORDS_PER_BLOCK)
{
    QUIL_ASSERT(false);
    return QUIL_CACHE_ERR_FULL;
}
slot->record_offsets[index] = offset;
if (index == 0U)
{
    slot->record0_seq = header->commit_seq;
    slot->record0_is_tree = quil_cache_is_tree_record_(header->type);
}
if (header->type == QUIL_REC_COMMIT_MARKER)
{
    if (slot->markers_count >= QUIL_MAX_MARKERS_PER_BLOCK)
    {
        QUIL_ASSERT(false);
        return QUIL_CACHE_ERR_FULL;
    }
    slot->markers_seen[slot->markers_count] = header->commit_seq;
    ++slot->markers_count;
    if (slot->record0_is_tree && header->commit_seq == slot->record0_seq)
    {
        slot->block_baseline = slot->record0_seq;
    }
}
slot->valid_records = index + 1U;
return QUIL_CACHE_OK;
)C");
  Define(kIndex, R"C(
uint32_t i;
for (i = 0U; i < count; ++i)
{
    quil_record_header_t header;
    uint32_t at = *walk;
    uint32_t next = quil_cache_step_(slot->database_id, slot->owner_id, slot->data, slot->chosen_physical_id, slot->record0_seq, i, &at, &header, NULL);
    quil_rcache_status_t status;
    if (next == 0U)
    {
        break;
    }
    status = quil_cache_note_record_(slot, &header, at);
    if (status != QUIL_CACHE_OK)
    {
        return status;
    }
    *walk = next;
}
return QUIL_CACHE_OK;
)C");
  // Replicas hold the same records at the same offsets, each bound to its own
  // physical block: a record is taken from whichever replica still holds it.
  Define(kExtend, R"C(
quil_record_header_t own_header;
quil_record_header_t other_header;
uint32_t own_at = *walk;
uint32_t other_at = *walk;
uint32_t own_next = quil_cache_step_(slot->database_id, slot->owner_id, slot->data, slot->chosen_physical_id, slot->record0_seq, slot->valid_records, &own_at, &own_header, NULL);
uint32_t other_next = quil_cache_step_(slot->database_id, slot->owner_id, other, other_id, slot->record0_seq, slot->valid_records, &other_at, &other_header, NULL);
quil_rcache_status_t status;
*out_took = false;
if (other_next != 0U && (own_next == 0U || other_at < own_at))
{
    uint32_t crc_at = other_next - QUIL_RECORD_CRC_BYTES;
    memcpy(&slot->data[*walk], &other[*walk], (size_t)(other_next - *walk));
    quil_rf_put_u32_(&slot->data[crc_at], quil_rf_get_u32_(&other[crc_at]) ^ quil_record_crc_id_fold(other_id) ^ quil_record_crc_id_fold(slot->chosen_physical_id));
    own_at = other_at;
    own_next = other_next;
    own_header = other_header;
}
if (own_next == 0U)
{
    return QUIL_CACHE_OK;
}
status = quil_cache_note_record_(slot, &own_header, own_at);
if (status == QUIL_CACHE_OK)
{
    *walk = own_next;
    *out_took = true;
}
return status;
)C");
  // Each pass reads every other replica that holds anything past the records
  // found so far; a record found in one may let another go on behind it.
  Define(kAssemble, R"C(
uint32_t pass;
uint8_t r;
for (pass = 1U; pass < slot->replica_count; ++pass)
{
    bool grew = false;
    for (r = 0U; r < slot->replica_count; ++r)
    {
        bool took = true;
        if ((int)r == best || scans[r].state != QUIL_CACHE_REPLICA_READABLE_ || scans[r].last <= *walk)
        {
            continue;
        }
        if (!quil_cache_read_replica_(cache, slot->replica_ids[r], cache->scratch_a))
        {
            continue;
        }
        while (took)
        {
            quil_rcache_status_t status = quil_cache_extend_(slot, cache->scratch_a, slot->replica_ids[r], walk, &took);
            if (status != QUIL_CACHE_OK)
            {
                return status;
            }
            grew = grew || took;
        }
    }
    if (!grew)
    {
        break;
    }
}
return QUIL_CACHE_OK;
)C");
  Define(kTornBound, Pick(R"C(
/* The record a cut write was writing starts behind the last record; its
   length field, programmed in part or not at all, claims at least its
   length. */
quil_record_header_t header;
if (from + QUIL_RECORD_HEADER_BYTES > QUIL_BLOCK_SIZE)
{
    return QUIL_BLOCK_SIZE;
}
quil_record_header_unpack(&image[from], &header);
return from + QUIL_RECORD_OVERHEAD + (uint32_t)header.length;
)C",
                          R"C(
/* A cut flush wrote the page the last records were filling, or the next
   one, or the pages of one record started on a page, whose length field
   claims at least its length. */
quil_record_header_t header;
uint32_t start = (from + @PM@) & ~@PM@;
uint32_t bound = start + @P@;
if (start + QUIL_RECORD_HEADER_BYTES <= @L@)
{
    uint32_t claimed;
    quil_record_header_unpack(&image[start], &header);
    claimed = (start + QUIL_RECORD_OVERHEAD + (uint32_t)header.length + @PM@) & ~@PM@;
    if (claimed > bound)
    {
        bound = claimed;
    }
}
return bound;
)C"));
  // What a power cut leaves behind the last record is the one write it cut:
  // bytes beyond it, or a record that still verifies past the hole, were
  // written after a record that is now lost.
  Define(kTailLost, R"C(
uint32_t at;
if (last > quil_cache_torn_bound_(image, from))
{
    return true;
}
for (at = from + 1U; at < last && at + QUIL_RECORD_OVERHEAD <= QUIL_BLOCK_SIZE; ++at)
{
    uint32_t index;
    uint32_t until = slot->valid_records + (at - from) / QUIL_RECORD_OVERHEAD + 1U;
    if (!quil_cache_is_record_type_(image[at]))
    {
        continue;
    }
    if (until > slot->valid_records + QUIL_CACHE_RESYNC_SPAN_)
    {
        until = slot->valid_records + QUIL_CACHE_RESYNC_SPAN_;
    }
    for (index = slot->valid_records + 1U; index <= until && index < QUIL_MAX_RECORDS_PER_BLOCK; ++index)
    {
        if (quil_record_step(slot->database_id, slot->owner_id, image, QUIL_BLOCK_SIZE, physical_id, slot->record0_seq, index, at, NULL, NULL) != 0U)
        {
            return true;
        }
    }
}
return false;
)C");
  // Only tree nodes are judged: a chunk of a value chain fills its block,
  // and superblock and other blocks are not tree records.
  Define(kLost, R"C(
const quil_cache_replica_scan_t *best_scan = &scans[best];
uint8_t r;
if (!slot->record0_is_tree)
{
    return false;
}
for (r = 0U; r < slot->replica_count; ++r)
{
    const quil_cache_replica_scan_t *scan = &scans[r];
    const uint8_t *image = slot->data;
    if (scan->state != QUIL_CACHE_REPLICA_READABLE_ || scan->count == 0U || scan->prefix_seq != best_scan->prefix_seq || scan->last <= walk)
    {
        continue;
    }
    if ((int)r != best)
    {
        if (!quil_cache_read_replica_(cache, slot->replica_ids[r], cache->scratch_a))
        {
            continue;
        }
        image = cache->scratch_a;
    }
    if (quil_cache_tail_lost_(slot, image, slot->replica_ids[r], walk, scan->last))
    {
        return true;
    }
}
return false;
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
if (report)
{
    quil_cache_report_(cache, slot->logical_block_id, replica_idx);
}
return (quil_rcache_status_t)quil_cache_io_status_(rc);
)C");
}

}  // namespace quillmark
