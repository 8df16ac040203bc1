// Loading a block: reading every replica, choosing the one the slot is
// filled from, indexing its records, and bringing the other replicas in step.

#include <string>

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
  // Two reads in a row that agree, the last of them in buf; false when no
  // read succeeded, buf then as it was. A block is read so only when its
  // bytes failed their check: the healthy ones cost one read.
  Define(kReadSettled, R"C(
uint32_t attempt;
if (!quil_cache_read_replica_(cache, physical_block_id, cache->scratch_b))
{
    return false;
}
for (attempt = 0U; attempt < QUIL_CACHE_SETTLE_READS_; ++attempt)
{
    if (!quil_cache_read_replica_(cache, physical_block_id, buf))
    {
        break;
    }
    if (memcmp(buf, cache->scratch_b, QUIL_BLOCK_SIZE) == 0)
    {
        return true;
    }
    memcpy(cache->scratch_b, buf, QUIL_BLOCK_SIZE);
}
memcpy(buf, cache->scratch_b, QUIL_BLOCK_SIZE);
return true;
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
  // Whether a copy besides the chosen one, of its generation, ends where
  // its records do. A cut tears one copy's write at a time: the chosen copy
  // took more of the write the cut stopped, and another shows the block
  // without it. Damage that left no copy whole leaves none so.
  Define(kCopyEndsClean, R"C(
uint8_t r;
for (r = 0U; r < replica_count; ++r)
{
    const quil_cache_replica_scan_t *scan = &scans[r];
    if ((int)r != best && scan->state == QUIL_CACHE_REPLICA_READABLE_ && scan->count > 0U && scan->prefix_seq == scans[best].prefix_seq && scan->last <= scan->after)
    {
        return true;
    }
}
return false;
)C");
  // The records the comparison left turned in the image a later replica
  // was read into are turned back before the slot takes it, while the
  // checked replica's layout is still the slot's.
  // A hit costs a lookup and the slot's use: the miss, with its replica
  // scans on the stack and the registers its loops keep, goes out of line,
  // where a hit paid for saving and restoring them.
  Define(kLoad, R"C(
quil_rcache_slot_t *slot;
if (replica_count == 0U || replica_count > QUIL_MAX_DATA_REPLICAS)
{
    return QUIL_CACHE_ERR_PARAM;
}
slot = quil_cache_find_slot_(cache, block_ref->replicas[0]);
if (slot != NULL && slot->owner_id == owner_id)
{
    slot->lru_seq = ++cache->lru_counter;
    *out_slot = slot;
    return QUIL_CACHE_OK;
}
return quil_cache_miss_(cache, block_ref, replica_count, owner_id, slot, out_slot);
)C");
  // held: the slot that holds the block under another owner, or NULL.
  std::string load = R"C(
uint64_t physical_ids[QUIL_MAX_DATA_REPLICAS];
quil_cache_replica_scan_t scans[QUIL_MAX_DATA_REPLICAS];
quil_cache_checked_t checked;
quil_rcache_slot_t *slot;
const quil_cache_replica_scan_t *best_scan;
quil_rcache_status_t status;
uint64_t key;
uint32_t pass;
uint32_t walk = 0U;
int best = -1;
uint64_t unmarked = 0U;
int lost_in = -1;
bool good_source;
bool lost = false;
bool torn = false;
bool renumbered = false;
uint8_t r;
key = block_ref->replicas[0];
/* A block whose reference names the sequence of records a failed write lost
   is one the running transaction began: flash holds none of its records, or
   not all, and a load would take it for a block that lost them. Such a
   transaction cannot commit; its reads of the block fail as its write did. */
if (cache->lost_seq_ != 0U && block_ref->tag == cache->lost_seq_)
{
    return QUIL_CACHE_ERR_IO;
}
if (held != NULL)
{
    /* Asked for under another owner: reload from flash, unless records the
       running transaction appended live only in this slot. */
    if (held->after_offset != held->flushed_offset)
    {
        return QUIL_CACHE_ERR_CORRUPT;
    }
    quil_cache_slot_free_(cache, held);
}
/* Only a miss needs the physical blocks: the permutation is most of what a
   hit would cost otherwise. */
quil_block_ref_resolve_physicals(block_ref, replica_count, physical_ids);
slot = quil_cache_evict_slot_(cache);
memset(scans, 0, sizeof(scans));
/* The best replica so far is the one checked: its image and offsets, kept
   where the slot is filled from. */
checked.image = slot->data;
checked.offsets = slot->record_offsets;
checked.physical_id = 0U;
checked.count = 0U;
checked.turned = 0U;
checked.scope_reg = 0U;
/* Replicas marked bad, or held for the writer to retire, are read only when
   no other replica holds a record. */
for (pass = 0U; pass < 2U; ++pass)
{
    if (pass == 1U && best >= 0 && scans[best].count > 0U)
    {
        break;
    }
    for (r = 0U; r < replica_count; ++r)
    {
        quil_cache_replica_scan_t *scan = &scans[r];
        /* Until a replica is chosen, each is read into the slot itself: the
           first readable one is chosen, and most misses copy nothing. */
        uint8_t *image = best < 0 ? slot->data : cache->scratch_a;
        uint32_t *offsets = best < 0 ? slot->record_offsets : cache->scan_offsets_;
        if (quil_cache_copy_barred_(cache, physical_ids[r]) != (pass == 1U))
        {
            continue;
        }
        if (!quil_cache_read_replica_(cache, physical_ids[r], image))
        {
            scan->state = QUIL_CACHE_REPLICA_UNREADABLE_;
            continue;
        }
        scan->state = QUIL_CACHE_REPLICA_READABLE_;
        if (best >= 0)
        {
            checked.physical_id = physical_ids[best];
            checked.count = scans[best].count;
            checked.turned = 0U;
            checked.scope_reg = scans[best].scope_reg;
        }
        scan->count = quil_cache_scan_replica_prefix_(cache->database_id, owner_id, image, physical_ids[r], scan, offsets, best >= 0 ? &checked : NULL);
        /* Behind records ending where the chosen replica's end, the same
           bytes hold the same erased tail: one comparison instead of a
           search. */
        if (best >= 0 && scan->after == scans[best].after && memcmp(&image[scan->after], &slot->data[scan->after], (size_t)(QUIL_BLOCK_SIZE - scan->after)) == 0)
        {
            scan->last = scans[best].last;
        }
        else
        {
            scan->last = quil_cache_last_programmed_(image, scan->after);
        }
        /* Bytes past the records: a record failed its check, or the block
           ends in what a cut or damage left. What decides which replica to
           take, which to rewrite and what was lost must not rest on a bit a
           read turned on the way: the replica is read again, and scanned
           afresh, untouched by a comparison. */
        if (scan->last > scan->after && quil_cache_read_settled_(cache, physical_ids[r], image))
        {
            checked.turned = 0U;
            scan->count = quil_cache_scan_replica_prefix_(cache->database_id, owner_id, image, physical_ids[r], scan, offsets, NULL);
            scan->last = quil_cache_last_programmed_(image, scan->after);
        }
        scan->end = quil_cache_programmed_end_(image, scan->after, scan->last);
        if (pass == 1U && best >= 0 && scan->count == 0U)
        {
            continue;
        }
        if (best >= 0 && quil_cache_ranks_above_(scan, &scans[best], block_ref->tag))
        {
            /* A later replica wins: the slot takes its image, and its
               offsets, found as its records were checked, index it without
               a second check. */
            if (checked.turned > 0U)
            {
                (void)quil_cache_fold_crcs_(cache->scratch_a, &checked, 0U, checked.turned, quil_record_crc_id_fold(checked.physical_id) ^ quil_record_crc_id_fold(physical_ids[r]));
            }
            memcpy(slot->data, cache->scratch_a, QUIL_BLOCK_SIZE);
            memcpy(slot->record_offsets, cache->scan_offsets_, (size_t)(scan->count < QUIL_MAX_RECORDS_PER_BLOCK ? scan->count : QUIL_MAX_RECORDS_PER_BLOCK) * sizeof(uint32_t));
            best = (int)r;
        }
        else if (best < 0)
        {
            best = (int)r;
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
slot->keys_built_ = 0U;
slot->block_baseline = 0U;
slot->record0_seq = 0U;
/* The scan worked out the scope of the chosen replica's records behind
   record 0, which the slot takes for them. */
slot->scope0_reg_ = quil_record_scope_reg(slot->database_id, slot->owner_id, 0U);
slot->scope_reg_ = best_scan->count > 0U ? best_scan->scope_reg : slot->scope0_reg_;
slot->record0_is_tree = false;
slot->markers_count = 0U;
slot->write_targets_ = 0U;
slot->records_lost_ = false;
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
    lost_in = quil_cache_lost_(cache, slot, scans, best, walk);
    renumbered = lost_in >= 0;
    if (renumbered)
    {
        status = quil_cache_resync_(slot, lost_in == best ? slot->data : cache->scratch_a, physical_ids[lost_in], block_ref->tag, &walk, &lost);
        if (status != QUIL_CACHE_OK)
        {
            return status;
        }
    }
    else if (best_scan->last > walk)
    {
        /* Bytes behind the last record that start no lost marker: what a
           cut write leaves, or damage over the block's last records. Bytes
           one write can leave, or beside another copy that shows the cut,
           hide no commit; the owner judges the rest. */
        unmarked = quil_cache_marker_lost_(slot, walk, best_scan->last);
        torn = unmarked == 0U;
        lost = !torn || (!quil_cache_tail_one_write_(slot, walk, best_scan->last) && !quil_cache_copy_ends_clean_(scans, best, replica_count));
        unmarked = torn ? quil_cache_tail_commit_(slot) : unmarked;
    }
}
/* Byte-granular: the end of the last record, leftovers behind it are checked
   by each append. Page-aware: the first page nothing was programmed on. */
slot->after_offset = renumbered ? QUIL_BLOCK_SIZE : @APPEND_AT@;
slot->flushed_offset = slot->after_offset;
slot->flushed_record_index = slot->valid_records;
slot->lru_seq = ++cache->lru_counter;
quil_cache_slot_held_(cache, slot);
/* The owner tells whether a lost marker's commit is one whose markers are
   still to be written again, and whether it reads a torn tail as one. */
if (lost)
{
    slot->records_lost_ = cache->loss_fn == NULL ? !torn : cache->loss_fn(key, owner_id, unmarked, torn, cache->io_ctx);
}
/* Writes go to the chosen replica and to every replica verified in step:
   same generation and records, nothing programmed from the append position
   on. The others are repaired, but only from records of the generation the
   reference names, never over a newer generation, and never when the image
   is empty (an unreadable replica may hold what no other replica does).
   A block read across a hole is not copied: the slot holds what could be
   read, not an image a replica could hold; the walk repair writes a block
   that lost records afresh, and any other is rewritten by its next change.
   Nor is one whose torn tail its owner took as damage: a copy written from
   it would end clean and pass the tail off as a cut's. */
good_source = !renumbered && !slot->records_lost_ && slot->valid_records > 0U && (block_ref->tag == 0U || best_scan->prefix_seq == block_ref->tag);
for (r = 0U; r < replica_count; ++r)
{
    const quil_cache_replica_scan_t *scan = &scans[r];
    if (quil_cache_copy_barred_(cache, physical_ids[r]))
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
    if (quil_cache_repair_replica_(cache, slot, r, true) == QUIL_CACHE_OK)
    {
        slot->write_targets_ = (uint8_t)(slot->write_targets_ | (1U << r));
    }
}
*out_slot = slot;
return QUIL_CACHE_OK;
)C";
  Text(R"C(#if defined(__GNUC__)
__attribute__((noinline))
#endif)C");
  Define(kMiss, load);
  // The chosen replica's records, then those that other replicas still hold
  // where it lost them. The scope register of record 0's generation is the
  // caller's to set: a load has it from the scan of the chosen replica.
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
    quil_rcache_status_t status = quil_cache_note_marker_(slot, header->commit_seq);
    if (status != QUIL_CACHE_OK)
    {
        return status;
    }
}
slot->valid_records = index + 1U;
return QUIL_CACHE_OK;
)C");
  Define(kNoteMarker, R"C(
if (slot->markers_count >= QUIL_MAX_MARKERS_PER_BLOCK)
{
    QUIL_ASSERT(false);
    return QUIL_CACHE_ERR_FULL;
}
slot->markers_seen[slot->markers_count] = commit_seq;
++slot->markers_count;
if (slot->record0_is_tree && commit_seq == slot->record0_seq)
{
    slot->block_baseline = slot->record0_seq;
}
return QUIL_CACHE_OK;
)C");
  // The records were checked as the replica was scanned, and their offsets
  // noted in place then. Of the others, only record 0 and the commit markers
  // tell the slot more than that they are there: a miss reads the header of
  // those alone, and of the last record for the block's end. Behind record
  // 0 a record is only told apart by its type, the offsets and the bytes
  // held in locals, and a marker noted as a marker.
  Define(kIndex, R"C(
const uint32_t noted = count < QUIL_MAX_RECORDS_PER_BLOCK ? count : QUIL_MAX_RECORDS_PER_BLOCK;
const uint8_t *const data = slot->data;
const uint32_t *const offsets = slot->record_offsets;
quil_record_header_t header;
quil_rcache_status_t status;
uint32_t i;
if (noted == 0U)
{
    return QUIL_CACHE_OK;
}
slot->valid_records = 0U;
quil_record_header_unpack(&data[offsets[0]], &header);
status = quil_cache_note_record_(slot, &header, offsets[0]);
if (status != QUIL_CACHE_OK)
{
    return status;
}
for (i = 1U; i < noted; ++i)
{
    const uint8_t *rec = &data[offsets[i]];
    if (rec[0] != QUIL_REC_COMMIT_MARKER)
    {
        continue;
    }
    quil_record_header_unpack(rec, &header);
    status = quil_cache_note_marker_(slot, header.commit_seq);
    if (status != QUIL_CACHE_OK)
    {
        slot->valid_records = i;
        return status;
    }
}
i = offsets[noted - 1U];
slot->valid_records = noted;
quil_record_header_unpack(&data[i], &header);
*walk = i + QUIL_RECORD_OVERHEAD + (uint32_t)header.length;
return QUIL_CACHE_OK;
)C");
  // Replicas hold the same records at the same offsets, each bound to its own
  // physical block: a record is taken from whichever replica still holds it.
  Define(kExtend, R"C(
quil_record_header_t own_header;
quil_record_header_t other_header;
uint32_t own_at = *walk;
uint32_t other_at = *walk;
uint32_t own_next = quil_cache_step_(slot->scope_reg_, slot->database_id, slot->owner_id, slot->data, slot->chosen_physical_id, slot->record0_seq, slot->valid_records, &own_at, &own_header, NULL);
uint32_t other_next = quil_cache_step_(slot->scope_reg_, slot->database_id, slot->owner_id, other, other_id, slot->record0_seq, slot->valid_records, &other_at, &other_header, NULL);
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
        if (!quil_cache_read_settled_(cache, slot->replica_ids[r], cache->scratch_a))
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
  // A record that verifies behind a hole, under an index the hole leaves
  // room for, was written there: the hole is damage. A CRC-32C match by
  // chance is about 2^-32 a try.
  Define(kResyncAt, R"C(
uint32_t at;
for (at = from + 1U; at < last && at + QUIL_RECORD_OVERHEAD <= QUIL_BLOCK_SIZE; ++at)
{
    uint32_t index;
    uint32_t until = next_index + (at - from) / QUIL_RECORD_OVERHEAD + 1U;
    if (!quil_cache_is_record_type_(image[at]))
    {
        continue;
    }
    if (until > next_index + QUIL_CACHE_RESYNC_SPAN_)
    {
        until = next_index + QUIL_CACHE_RESYNC_SPAN_;
    }
    for (index = next_index + 1U; index <= until && index < QUIL_MAX_RECORDS_PER_BLOCK; ++index)
    {
        if (quil_record_step(slot->database_id, slot->owner_id, image, QUIL_BLOCK_SIZE, physical_id, slot->record0_seq, index, at, NULL, NULL) != 0U)
        {
            *out_at = at;
            *out_index = index;
            return true;
        }
    }
}
return false;
)C");
  // Page-aware, a restart writes the last commit's marker again on the page
  // behind the last one programmed, and a cut may tear that write too: the
  // tail of a block whose marker two cuts tore is two pages of what a cut
  // leaves of one marker. Each programmed page holds at most the bits of
  // the marker record the last record's commit takes next, in that
  // record's place, and the page's fill; damage that took records leaves
  // other bits. Byte-granular, the marker is written again over its torn
  // copy, and no such tail grows.
  Define(kTailMarkers, Pick(R"C(
(void)slot;
(void)image;
(void)physical_id;
(void)from;
(void)last;
return false;
)C",
                            R"C(
uint8_t marker[QUIL_RECORD_OVERHEAD];
const uint64_t seq = quil_cache_tail_commit_(slot);
uint32_t page;
uint32_t i;
if (seq == 0U || slot->valid_records >= QUIL_MAX_RECORDS_PER_BLOCK)
{
    return false;
}
memset(marker, 0xFF, sizeof(marker));
if (!quil_record_append_scoped(slot->scope_reg_, slot->database_id, slot->owner_id, marker, (uint32_t)sizeof(marker), physical_id, slot->record0_seq, slot->valid_records, 0U, (uint8_t)QUIL_REC_COMMIT_MARKER, 0U, seq, NULL, NULL))
{
    return false;
}
for (i = from; i < ((from + @PM@) & ~@PM@) && i < last; ++i)
{
    if (image[i] != 0xFFU)
    {
        return false;
    }
}
for (page = (from + @PM@) & ~@PM@; page < last && page + @P@ <= @L@; page += @P@)
{
    for (i = 0U; i < @P@; ++i)
    {
        const uint8_t want = i < (uint32_t)sizeof(marker) ? marker[i] : 0xFFU;
        if ((uint8_t)(image[page + i] & want) != want)
        {
            return false;
        }
    }
}
return true;
)C"));
  // What a power cut leaves behind the last record is the one write it cut:
  // bytes beyond it, or a record that still verifies past the hole, were
  // written after a record that is now lost. Cuts of the marker written
  // again at each restart are the one exception.
  Define(kTailLost, R"C(
uint32_t at;
uint32_t index;
if (quil_cache_tail_markers_(slot, image, physical_id, from, last))
{
    return false;
}
if (last > quil_cache_torn_bound_(image, from))
{
    return true;
}
return quil_cache_resync_at_(slot, image, physical_id, from, last, next_index, &at, &index);
)C");
  // Only tree nodes are judged: a chunk of a value chain fills its block,
  // and superblock and other blocks are not tree records. Gives the replica
  // whose tail shows the loss (its image in scratch_a unless it is the
  // chosen one), or -1. Of several, the one with the first record behind
  // the hole: the hole is then no larger than every replica lost, and a
  // record another replica holds whole is not lost with it.
  Define(kLost, R"C(
const quil_cache_replica_scan_t *best_scan = &scans[best];
int found = -1;
int loaded = -1;
uint32_t found_index = UINT32_MAX;
bool best_shows = false;
uint8_t r;
if (!slot->record0_is_tree)
{
    return -1;
}
for (r = 0U; r < slot->replica_count; ++r)
{
    const quil_cache_replica_scan_t *scan = &scans[r];
    const uint8_t *image = slot->data;
    uint32_t at = 0U;
    uint32_t index = UINT32_MAX;
    if (scan->state != QUIL_CACHE_REPLICA_READABLE_ || scan->count == 0U || scan->prefix_seq != best_scan->prefix_seq || scan->last <= walk)
    {
        continue;
    }
    if ((int)r != best)
    {
        if (!quil_cache_read_settled_(cache, slot->replica_ids[r], cache->scratch_a))
        {
            continue;
        }
        loaded = (int)r;
        image = cache->scratch_a;
    }
    if (!quil_cache_tail_lost_(slot, image, slot->replica_ids[r], walk, scan->last, slot->valid_records))
    {
        continue;
    }
    best_shows = best_shows || (int)r == best;
    (void)quil_cache_resync_at_(slot, image, slot->replica_ids[r], walk, scan->last, slot->valid_records, &at, &index);
    if (found < 0 || index < found_index)
    {
        found = (int)r;
        found_index = index;
    }
}
if (found >= 0 && found != best && found != loaded && !quil_cache_read_settled_(cache, slot->replica_ids[found], cache->scratch_a))
{
    /* The replica read a moment ago cannot be read again: the chosen one
       tells the loss if it shows it. */
    found = best_shows ? best : -1;
}
return found;
)C");
  // A tail that no record follows, the chosen replica's, whose first byte
  // (page-aware: the first programmed one, past the fill of the last
  // record's page) is a commit marker's type: a marker is written only once
  // its commit is durable, a restart writes the last commit's markers again
  // over what a cut left of them, and a cut write leaves only bits set that
  // it would have cleared, which never turns a tree record's type into a
  // marker's. So the marker of the commit of the last record was damaged,
  // and that commit's records in the block, which count only through it,
  // are lost. Gives their sequence, or 0 when the tail costs nothing (the
  // last record is a marker, is of the block's generation or has its
  // marker) or is none of this.
  Define(kMarkerLost, std::string(Pick(R"C(
if (walk >= last || slot->valid_records == 0U || slot->valid_records > QUIL_MAX_RECORDS_PER_BLOCK || slot->data[walk] != (uint8_t)QUIL_REC_COMMIT_MARKER)
{
    return 0U;
}
)C",
                                 R"C(
uint32_t at = walk;
while (at < last && (at & @PM@) != 0U && slot->data[at] == 0xFFU)
{
    ++at;
}
if (at >= last || slot->valid_records == 0U || slot->valid_records > QUIL_MAX_RECORDS_PER_BLOCK || slot->data[at] != (uint8_t)QUIL_REC_COMMIT_MARKER)
{
    return 0U;
}
)C")) + R"C({
    const uint64_t seq = quil_cache_tail_commit_(slot);
    return seq == slot->record0_seq ? 0U : seq;
}
)C");
  // The commit whose marker a tail behind the last record may be, torn:
  // that of the last record when it is a tree record whose marker the block
  // does not hold; 0 for none.
  Define(kTailCommit, R"C(
quil_record_header_t header;
if (slot->valid_records == 0U || slot->valid_records > QUIL_MAX_RECORDS_PER_BLOCK)
{
    return 0U;
}
quil_record_header_unpack(&slot->data[slot->record_offsets[slot->valid_records - 1U]], &header);
return quil_cache_is_tree_record_(header.type) && !quil_cache_has_marker_(slot, header.commit_seq) ? header.commit_seq : 0U;
)C");
  // Whether the bytes behind a tree block's last record are what one write
  // a power cut stopped can leave there, and hide no commit. A commit puts
  // at least one record and its marker in every block it writes, each in a
  // write of its own; page-aware, the marker in a page of its own, since the
  // commit sealed its records' page before it was durable. So a cut tears
  // one record, and damage that took whole commits leaves more than one
  // record's bytes (two pages) behind the last record. A torn record's
  // bytes hold at least the bits of what was being written: its type byte
  // those of a tree record or a marker, and the length it claims covers what
  // the cut left. Only an internal node's pivots, whose separators range
  // from none to a whole key, can be longer alone than the shortest pivot
  // and a marker together.
  Define(kTailOneWrite, Pick(R"C(
const uint32_t span = last - walk;
const uint8_t *first = &slot->data[slot->record_offsets[0]];
quil_record_header_t torn;
uint32_t least;
uint32_t claim;
uint32_t bit;
if (span < QUIL_RECORD_HEADER_BYTES)
{
    return true;
}
quil_record_header_unpack(&slot->data[walk], &torn);
if ((torn.type & 0x10U) != 0x10U && (torn.type & 0x20U) != 0x20U && (torn.type & (uint8_t)QUIL_REC_COMMIT_MARKER) != (uint8_t)QUIL_REC_COMMIT_MARKER)
{
    return false;
}
if (first[0] == (uint8_t)QUIL_REC_INTERNAL_PIVOT)
{
    least = 1U + QUIL_FAT_PTR_BYTES(slot->replica_count);
}
else if (quil_cache_is_tree_record_(first[0]))
{
    /* Every key of an index or foreign-key tree is as long as the others. */
    least = 1U + (uint32_t)first[QUIL_RECORD_HEADER_BYTES];
}
else
{
    return false;
}
if (span < 2U * QUIL_RECORD_OVERHEAD + least || first[0] != (uint8_t)QUIL_REC_INTERNAL_PIVOT || (torn.type & 0x20U) != 0x20U)
{
    return span < 2U * QUIL_RECORD_OVERHEAD + least;
}
/* The longest pivot the torn length field can claim: a field holds at
   least the bits programmed into it. */
claim = 0U;
for (bit = 0x8000U; bit != 0U; bit >>= 1U)
{
    if (((uint32_t)torn.length & bit) != 0U && (claim | bit) <= least + QUIL_BETREE_MAX_PIVOT_BYTES)
    {
        claim |= bit;
    }
}
return span <= QUIL_RECORD_OVERHEAD + claim;
)C",
                             R"C(
uint32_t at = walk;
while (at < last && slot->data[at] == 0xFFU)
{
    ++at;
}
return at >= last || (at & ~@PM@) == ((last - 1U) & ~@PM@);
)C"));
  // A record read behind a hole is counted under the slot's next index: its
  // CRC is bound again, in RAM only, to that index and the chosen replica.
  Define(kReindex, R"C(
quil_record_header_t header;
uint32_t crc_at;
quil_record_header_unpack(&slot->data[offset], &header);
crc_at = offset + QUIL_RECORD_HEADER_BYTES + (uint32_t)header.length;
quil_rf_put_u32_(&slot->data[crc_at], quil_record_crc_compute(slot->database_id, slot->owner_id, index == 0U ? 0U : slot->record0_seq, index, &header, &slot->data[offset + QUIL_RECORD_HEADER_BYTES]) ^ quil_record_crc_id_fold(slot->chosen_physical_id));
)C");
  // Which rows the lost records named is unknown, and any of them may have
  // deleted or replaced a row that a record before it still holds: the leaf
  // records before the last damage are dropped, so that such a row is
  // reported lost rather than returned. Record 0 of a leaf, which names the
  // node's kind and generation to every reader, stays as a delete of its
  // key. A lost pivot may have pointed any separator of an internal node at
  // a newer child, and the older one it replaced holds rows since deleted
  // or changed: the pivots before the damage go too, record 0 with them, so
  // that readers find the node lost and the rows below it are reported
  // rather than read as they were. Markers stay.
  Define(kKeepBehind, R"C(
uint32_t count = slot->valid_records;
uint64_t record0_seq = slot->record0_seq;
bool record0_is_tree = slot->record0_is_tree;
uint32_t i;
if (keep_from == 0U)
{
    return QUIL_CACHE_OK;
}
slot->valid_records = 0U;
slot->keys_built_ = 0U;
slot->markers_count = 0U;
slot->block_baseline = 0U;
for (i = 0U; i < count; ++i)
{
    quil_record_header_t header;
    uint32_t offset = slot->record_offsets[i];
    quil_rcache_status_t status;
    quil_record_header_unpack(&slot->data[offset], &header);
    if (i < keep_from && (header.type == QUIL_REC_LEAF_INSERT || header.type == QUIL_REC_LEAF_INSERT_OVF))
    {
        const uint8_t *payload = &slot->data[offset + QUIL_RECORD_HEADER_BYTES];
        const uint8_t *key = NULL;
        const uint8_t *rest = NULL;
        uint8_t deleted[1U + QUIL_BETREE_MAX_PIVOT_BYTES];
        uint16_t value_len = 0U;
        uint8_t key_len = 0U;
        bool keyed = header.type == QUIL_REC_LEAF_INSERT ? quil_unpack_leaf_insert(payload, header.length, &key_len, &key, &value_len, &rest) : quil_unpack_leaf_insert_ovf(payload, header.length, slot->replica_count, &key_len, &key, &rest);
        uint16_t length = keyed && offset == 0U ? quil_pack_leaf_delete(deleted, sizeof(deleted), key, key_len) : 0U;
        if (length == 0U)
        {
            continue;
        }
        header.type = QUIL_REC_LEAF_DELETE;
        header.length = length;
        quil_record_header_pack(&slot->data[offset], &header);
        memcpy(&slot->data[offset + QUIL_RECORD_HEADER_BYTES], deleted, length);
        quil_cache_reindex_(slot, offset, slot->valid_records);
    }
    else if (i < keep_from && ((header.type == QUIL_REC_LEAF_DELETE && offset != 0U) || header.type == QUIL_REC_INTERNAL_PIVOT))
    {
        continue;
    }
    else if (slot->valid_records != i)
    {
        quil_cache_reindex_(slot, offset, slot->valid_records);
    }
    status = quil_cache_note_record_(slot, &header, offset);
    /* The generation stays that of the block's record 0 (the CRCs are bound
       to it), whichever record the slot now counts first. */
    slot->record0_seq = record0_seq;
    slot->scope_reg_ = quil_record_scope_reg(slot->database_id, slot->owner_id, record0_seq);
    slot->record0_is_tree = record0_is_tree;
    if (status != QUIL_CACHE_OK)
    {
        return status;
    }
}
slot->block_baseline = 0U;
for (i = 0U; i < slot->markers_count; ++i)
{
    if (record0_is_tree && slot->markers_seen[i] == record0_seq)
    {
        slot->block_baseline = record0_seq;
    }
}
return QUIL_CACHE_OK;
)C");
  // A hole of one record that ends where the next record starts, with no
  // payload between (page-aware: or only the fill a sealing record leaves,
  // long enough that a record's CRC would lie in it), held a commit marker:
  // it deleted no row.
  Define(kHoleIsMarker, Pick(R"C(
(void)image;
return at - from == QUIL_RECORD_OVERHEAD;
)C",
                             R"C(
uint32_t fill;
uint32_t i;
/* The marker may have started a page of its own. */
for (i = from; i < at && (i & @PM@) != 0U && image[i] == 0xFFU; ++i)
{
}
if ((i & @PM@) == 0U)
{
    from = i;
}
fill = from + QUIL_RECORD_OVERHEAD;
if (at == fill)
{
    return true;
}
if (at != ((fill + @PM@) & ~@PM@) || at - fill < QUIL_RECORD_CRC_BYTES)
{
    return false;
}
for (i = fill; i < at; ++i)
{
    if (image[i] != 0xFFU)
    {
        return false;
    }
}
return true;
)C"));
  // The records behind each hole of image (the chosen replica's, or that of
  // the replica that showed the loss) are taken into the slot. The block
  // then takes no more records: an append would carry the slot's index,
  // which a later load, counting the block's own, could not follow. A hole
  // that held a commit marker held the marker of the tree record before it:
  // a commit appends its marker behind its own records, before any later
  // commit writes to the block. The marker is put back in the slot, where
  // it proves that commit as it did on flash; without it the commit's
  // records would read as never committed, and a row it deleted would
  // come back. Nothing is lost then, as long as the block is of the
  // generation its reference names.
  Define(kResync, R"C(
uint32_t last = quil_cache_last_programmed_(image, *walk);
uint32_t next_index = slot->valid_records;
uint32_t at;
uint32_t index;
uint32_t keep_from = 0U;
*out_lost = false;
while (quil_cache_resync_at_(slot, image, physical_id, *walk, last, next_index, &at, &index))
{
    if (index != next_index + 1U || !quil_cache_hole_is_marker_(image, *walk, at))
    {
        keep_from = slot->valid_records;
        *out_lost = true;
    }
    else
    {
        quil_record_header_t marker;
        quil_rcache_status_t status;
        quil_record_header_unpack(&slot->data[slot->record_offsets[slot->valid_records - 1U]], &marker);
        *out_lost = *out_lost || tag == 0U || tag != slot->record0_seq || !quil_cache_is_tree_record_(marker.type);
        if (quil_cache_is_tree_record_(marker.type))
        {
            marker.type = QUIL_REC_COMMIT_MARKER;
            marker.length = 0U;
            quil_record_header_pack(&slot->data[*walk], &marker);
            quil_cache_reindex_(slot, *walk, slot->valid_records);
            status = quil_cache_note_record_(slot, &marker, *walk);
            if (status != QUIL_CACHE_OK)
            {
                return status;
            }
        }
    }
    for (;;)
    {
        quil_record_header_t header;
        uint32_t next = quil_cache_step_(slot->scope_reg_, slot->database_id, slot->owner_id, image, physical_id, slot->record0_seq, index, &at, &header, NULL);
        quil_rcache_status_t status;
        if (next == 0U)
        {
            break;
        }
        if (image != slot->data)
        {
            memcpy(&slot->data[at], &image[at], (size_t)(next - at));
        }
        quil_cache_reindex_(slot, at, slot->valid_records);
        status = quil_cache_note_record_(slot, &header, at);
        if (status != QUIL_CACHE_OK)
        {
            return status;
        }
        *walk = next;
        at = next;
        ++index;
    }
    next_index = index;
    if (!quil_cache_tail_lost_(slot, image, physical_id, *walk, last, next_index))
    {
        return quil_cache_keep_behind_(slot, keep_from);
    }
}
/* The damage reaches the last programmed byte: no record is known to
   follow it. */
*out_lost = true;
return quil_cache_keep_behind_(slot, slot->valid_records);
)C");
  // Page-aware, the copy takes the pages of the records, the last one
  // filled behind them: bytes a cut left behind the records stay on the
  // copy the cut tore, where the next load tells them from damage by the
  // copy that ends clean beside it.
  Define(kRepair, R"C(
uint64_t physical_id = slot->replica_ids[replica_idx];
)C" + std::string(Pick(R"C(uint32_t end = slot->flushed_offset;
)C",
                       R"C(const uint32_t records_end = slot->valid_records > 0U ? quil_cache_record_end_(slot, slot->valid_records - 1U) : 0U;
const uint32_t pages_end = (records_end + @PM@) & ~@PM@;
uint32_t end = pages_end < slot->flushed_offset ? pages_end : slot->flushed_offset;
)C")) + R"C(int rc = cache->erase_fn(physical_id, cache->io_ctx);
quil_cache_outcome_(cache, physical_id, rc);
if (rc == 0 && end > 0U)
{
    memcpy(cache->scratch_a, slot->data, end);
)C" + std::string(Pick("", R"C(    if (records_end < end)
    {
        memset(&cache->scratch_a[records_end], 0xFF, (size_t)(end - records_end));
    }
)C")) + R"C(    (void)quil_cache_rebind_crcs_(slot, cache->scratch_a, 0U, 0U, end, quil_record_crc_id_fold(slot->chosen_physical_id) ^ quil_record_crc_id_fold(physical_id));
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
