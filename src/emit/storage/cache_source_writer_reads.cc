// The read side: one record by index, a leaf entry decoded, a block's record
// count and whether it holds the commit marker of a sequence.

#include <string>
#include <string_view>

#include "emit/storage/cache_source_functions.h"
#include "emit/storage/cache_source_writer.h"

namespace quillmark {

using namespace cache_source;  // NOLINT: the signature table

namespace {

// One fact of a whole block as a load leaves it in its slot, read under the
// lock the load took.
constexpr std::string_view kSlotFact = R"C(
quil_rcache_slot_t *slot;
quil_rcache_status_t status;
if (cache == NULL || block_ref == NULL || @OUT@ == NULL)
{
    return QUIL_CACHE_ERR_PARAM;
}
if (!QUIL_RCACHE_LOCK_ACQUIRE(cache))
{
    return QUIL_CACHE_ERR_BUSY;
}
status = quil_cache_load_(cache, block_ref, replica_count, owner_id, &slot);
if (status == QUIL_CACHE_OK)
{
    *@OUT@ = slot->@FIELD@;
}
QUIL_RCACHE_LOCK_RELEASE(cache);
return status;
)C";

}  // namespace

std::string CacheSourceWriter::BuildRecordVisit() {
  Define(kVisitRecord, R"C(
uint32_t offset;
if (record_index >= slot->valid_records || record_index >= QUIL_MAX_RECORDS_PER_BLOCK)
{
    return QUIL_CACHE_ERR_NOT_FOUND;
}
/* Every read checks the record's CRC again in RAM. Record 0 takes a scope
   of its own, kept by the slot: its step goes out of line, where inline it
   kept this read's values in saved registers for every record. */
offset = slot->record_offsets[record_index];
if (record_index == 0U)
{
    return quil_record_step_first(slot->scope0_reg_, slot->database_id, slot->owner_id, slot->data, QUIL_BLOCK_SIZE, slot->chosen_physical_id, offset, out_header, out_payload) == 0U ? QUIL_CACHE_ERR_NOT_FOUND : QUIL_CACHE_OK;
}
if (quil_record_step_in_(slot->scope_reg_, slot->database_id, slot->owner_id, slot->data, QUIL_BLOCK_SIZE, slot->chosen_physical_id, slot->record0_seq, record_index, offset, out_header, out_payload, false) == 0U)
{
    return QUIL_CACHE_ERR_NOT_FOUND;
}
return QUIL_CACHE_OK;
)C");
  // The records behind record 0 (count is 1 at least) step inline, behind
  // the record format, as in the read of one record, with the block's fold
  // worked out once: a miss steps every record of the replica it reads
  // first, and a call a record cost a fifth of each step.
  Text(R"C(
/* quil_record_step_in_ for a record behind record 0 of a cache block, its
   header and payload left in place, with the block's fold worked out by
   the caller: a miss steps every record of the replica it reads first
   through here, and a check of a visited slot's records each it checks. A
   record takes QUIL_RECORD_OVERHEAD bytes at least, so an
   index behind record 0 of a block stays below QUIL_MAX_RECORDS_PER_BLOCK
   and fits a quil_cache_rec_ix_t: its scope step takes the bytes of that
   type only. An offset with no room for the overhead fails the length
   test too; it is failed before the type is read. */
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
static inline uint32_t quil_record_step_behind_(uint32_t scope_reg, uint32_t fold, const uint8_t *block, uint32_t record_index, uint32_t offset)
{
    const uint8_t *rec = block + offset;
    uint32_t length;
    uint32_t next;
    uint8_t type;
    if (offset > QUIL_BLOCK_SIZE - QUIL_RECORD_OVERHEAD)
    {
        return 0U;
    }
    type = rec[0];
    if (quil_record_type_known_[type] != 1U)
    {
        return 0U;
    }
    length = quil_rf_get_u16_(rec + 1);
    next = offset + QUIL_RECORD_OVERHEAD + length;
    if (next > QUIL_BLOCK_SIZE)
    {
        return 0U;
    }
    if (quil_crc32c_run_(quil_record_scope_step_(scope_reg, (quil_cache_rec_ix_t)record_index, type, (uint16_t)length), rec + 2, (QUIL_RECORD_HEADER_BYTES - 2U) + (size_t)length) != ~(quil_rf_get_u32_(block + next - QUIL_RECORD_CRC_BYTES) ^ fold))
    {
        return 0U;
    }
    return next;
}
)C");
  writer_.Blank();
  // The slot's fields stay in locals over the records, the block's fold
  // worked out once, where a read of each through quil_cache_visit_record
  // loaded them again, copied its header out and cost a call: about half of
  // a short record's check besides its CRC.
  Define(kVisitCheck, R"C(
const uint8_t *const block = slot->data;
const uint32_t scope_reg = slot->scope_reg_;
const uint32_t fold = quil_record_crc_id_fold(slot->chosen_physical_id);
const uint32_t held = slot->valid_records < QUIL_MAX_RECORDS_PER_BLOCK ? slot->valid_records : QUIL_MAX_RECORDS_PER_BLOCK;
const uint32_t stop = to < held ? to : held;
uint32_t i = from;
if (from == 0U)
{
    if (stop == 0U || quil_cache_visit_record(slot, 0U, NULL, NULL) != QUIL_CACHE_OK)
    {
        return 0U;
    }
    i = 1U;
}
for (; i < stop; ++i)
{
    if (quil_record_step_behind_(scope_reg, fold, block, i, slot->record_offsets[i]) == 0U)
    {
        return i;
    }
}
return i > stop ? i : stop;
)C");
  // The scan stores an offset for every record it takes without testing
  // the index: the bound below is what lets it.
  Text(R"C(
_Static_assert(QUIL_BLOCK_SIZE / QUIL_RECORD_OVERHEAD < QUIL_MAX_RECORDS_PER_BLOCK, "a block can hold more records than its slot has offsets for");
)C");
  writer_.Blank();
  // How many keys of a visited node's usable key table order at or below
  // key; *out_equal when the last of them is key itself. Each record the
  // search compares has its CRC checked as any read checks it, but in
  // place, behind the record format, the slot's fields and the block's fold
  // in locals: a read of each through quil_cache_visit_record copied its
  // header out and cost a call, for a key that lies where the table's build
  // found it. Record 0, which takes a scope of its own, and an index the
  // slot no longer holds go through the read of one record, which fails
  // them as before.
  Define(kVisitSeek, R"C(
const uint8_t *const block = slot->data;
const uint32_t scope_reg = slot->scope_reg_;
const uint32_t fold = quil_record_crc_id_fold(slot->chosen_physical_id);
const uint32_t held = slot->valid_records < QUIL_MAX_RECORDS_PER_BLOCK ? slot->valid_records : QUIL_MAX_RECORDS_PER_BLOCK;
uint32_t low = 0U;
uint32_t high = slot->key_count_;
*out_equal = false;
while (low < high)
{
    const uint8_t *mid_key;
    uint8_t mid_len = 0U;
    uint32_t mid = low + (high - low) / 2U;
    uint32_t record_index = slot->key_order_[mid];
    int order;
    if (record_index == 0U || record_index >= held)
    {
        quil_rcache_status_t status = quil_cache_visit_record(slot, record_index, NULL, NULL);
        if (status != QUIL_CACHE_OK)
        {
            return status;
        }
    }
    else if (quil_record_step_behind_(scope_reg, fold, block, record_index, slot->record_offsets[record_index]) == 0U)
    {
        return QUIL_CACHE_ERR_NOT_FOUND;
    }
    mid_key = quil_cache_table_key_(slot, record_index, &mid_len);
    order = quil_tree_key_cmp(mid_key, mid_len, key, key_len);
    if (order > 0)
    {
        high = mid;
    }
    else
    {
        *out_equal = order == 0;
        low = mid + 1U;
    }
}
*out_count = low;
return QUIL_CACHE_OK;
)C");
  Define(kScanRun, Pick(R"C(
/* Records lie one behind the other: the end of the last is where the walk
   stops. Each record takes QUIL_RECORD_OVERHEAD bytes at least, and a
   block holds fewer than QUIL_MAX_RECORDS_PER_BLOCK of them: every index
   has its offset's place. */
for (;;)
{
    uint32_t next = quil_record_step_behind_(scope_reg, fold, block, count, walk);
    if (next == 0U)
    {
        *io_after = walk;
        return count;
    }
    out_offsets[count] = walk;
    walk = next;
    ++count;
}
)C",
                        R"C(
for (;;)
{
    uint32_t next = quil_record_step_behind_(scope_reg, fold, block, count, walk);
    if (next != 0U)
    {
        out_offsets[count] = walk;
        walk = next;
        ++count;
    }
    else
    {
        /* A sealed page ends in 0xFF fill: the next record starts a later
           page. */
        uint32_t boundary = (walk + @P@) & ~@PM@;
        if (boundary <= walk || boundary >= @L@)
        {
            break;
        }
        walk = boundary;
    }
}
/* Fill may lie behind the last record: its end is worked out from its
   header once, instead of kept across every step. Each record takes
   QUIL_RECORD_OVERHEAD bytes at least, and a block holds fewer than
   QUIL_MAX_RECORDS_PER_BLOCK of them: every index has its offset's place,
   record count - 1's too. */
walk = out_offsets[count - 1U];
*io_after = walk + QUIL_RECORD_OVERHEAD + (uint32_t)quil_rf_get_u16_(&block[walk + 1U]);
return count;
)C"));
  return writer_.ToString();
}

void CacheSourceWriter::WriteReads() {
  Define(kRecordAt, R"C(
quil_rcache_slot_t *slot;
quil_rcache_status_t status = quil_cache_load_(cache, block_ref, replica_count, owner_id, &slot);
if (status != QUIL_CACHE_OK)
{
    return status;
}
return quil_cache_visit_record(slot, record_index, out_header, out_payload);
)C");
  // A reader that looks at many records of one block takes the lock and
  // finds the slot once, instead of once per record. Between begin and end
  // the caller calls nothing else of the cache, and nothing that could call
  // back into the database.
  Define(kVisitBegin, R"C(
quil_rcache_slot_t *slot;
quil_rcache_status_t status;
if (cache == NULL || block_ref == NULL || out_slot == NULL)
{
    return QUIL_CACHE_ERR_PARAM;
}
if (!QUIL_RCACHE_LOCK_ACQUIRE(cache))
{
    return QUIL_CACHE_ERR_BUSY;
}
status = quil_cache_load_(cache, block_ref, replica_count, owner_id, &slot);
if (status != QUIL_CACHE_OK)
{
    QUIL_RCACHE_LOCK_RELEASE(cache);
    return status;
}
*out_slot = slot;
return QUIL_CACHE_OK;
)C");
  // A visit that searches the node by key: its key table brought up to date
  // first. Only searches pay for the table, not the visits that read a node
  // whole.
  Define(kVisitKeyed, R"C(
quil_rcache_status_t status = quil_cache_visit_begin(cache, block_ref, replica_count, owner_id, out_slot);
if (status != QUIL_CACHE_OK)
{
    return status;
}
quil_cache_visit_keys(cache, *out_slot);
return QUIL_CACHE_OK;
)C");
  // The key table of a block being visited brought up to date, for a
  // visit that learns from the block's records whether it searches it.
  Define(kVisitKeys, R"C(
quil_rcache_slot_t *const held = &cache->slots[slot - cache->slots];
if (held->record0_is_tree && held->valid_records > 0U && held->keys_built_ != held->valid_records)
{
    quil_cache_keys_update_(held);
}
)C");
  // Records appended in ascending key order, one of each key, are each
  // filed behind the one before by the build, as the latest of a key of
  // their own: the table is every record in index order, each its own
  // chain, laid out here without reading a record. The writer names the
  // kind, which the build takes from record 0.
  Define(kVisitKeysAscending, R"C(
quil_rcache_slot_t *const held = &cache->slots[slot - cache->slots];
const uint32_t end = held->valid_records < QUIL_MAX_RECORDS_PER_BLOCK ? held->valid_records : QUIL_MAX_RECORDS_PER_BLOCK;
uint32_t i;
if (!held->record0_is_tree || end == 0U)
{
    return;
}
for (i = 0U; i < end; ++i)
{
    held->key_order_[i] = (quil_cache_rec_ix_t)i;
    held->key_prev_[i] = (quil_cache_rec_ix_t)i;
}
held->key_count_ = end;
held->keys_built_ = held->valid_records;
held->keys_usable_ = true;
held->keys_internal_ = internal;
)C");
  // The key table of a tree node: its records of the node's kind (pivots of
  // an internal node, entries of a leaf) by key, the latest of each key in
  // key_order_ and every other one behind it on key_prev_, so that a reader
  // finds a key by a binary search and then passes over only that key's
  // older records. Kept up to date by the keyed visits, from the records appended
  // since the last; a slot whose records were counted anew starts afresh.
  // Keys are ordered by quil_tree_key_cmp, the order the trees write them in.
  //
  // 1 with the key of a record of the node's kind, 0 for a record of
  // another kind, -1 for one that does not decode: a node holding one is
  // read record by record, which reports it.
  Define(kRecordKey, R"C(
const uint8_t *rest = NULL;
uint16_t value_len = 0U;
if (slot->keys_internal_)
{
    if (header->type != QUIL_REC_INTERNAL_PIVOT)
    {
        return 0;
    }
    return header->length <= (uint32_t)QUIL_INTERNAL_PIVOT_MAX_PAYLOAD && quil_unpack_internal_pivot(payload, header->length, slot->replica_count, out_key_len, out_key, &rest) ? 1 : -1;
}
if (header->type == QUIL_REC_LEAF_INSERT)
{
    return quil_unpack_leaf_insert(payload, header->length, out_key_len, out_key, &value_len, &rest) ? 1 : -1;
}
if (header->type != QUIL_REC_LEAF_DELETE && header->type != QUIL_REC_LEAF_INSERT_OVF)
{
    return 0;
}
return quil_cache_leaf_entry(header, payload, slot->replica_count, out_key_len, out_key, &rest, &value_len) == QUIL_CACHE_OK ? 1 : -1;
)C");
  // quil_tree_key_order_ of key against other, head and other_head their
  // words of quil_cache_key_head_: keys whose words differ order as those
  // read big-endian, and where they are equal the shorter key, if one is
  // shorter than eight bytes, is the other's start (the longer one's bytes
  // behind it within the word are zero). A table's keys mostly differ
  // within their words, and a build compares each new key with the last
  // one and, out of order, with those its search meets, so it takes the new
  // key's word once for all of them.
  Define(kHeadOrder, R"C(
if (head != other_head)
{
    return QUIL_BSWAP64(head) < QUIL_BSWAP64(other_head) ? -1 : 1;
}
if (key_len < 8U || other_len < 8U)
{
    return key_len < other_len ? -1 : (key_len > other_len ? 1 : 0);
}
return quil_tree_key_order_(key + 8U, key_len - 8U, other + 8U, other_len - 8U);
)C");
  // Records mostly arrive in key order (a leaf rewritten by a compaction, a
  // node filled by growing keys): each is tested against the greatest key
  // first and, when it orders above it, appended without a search. Only a
  // record that orders below it is searched for. Those mostly come in key
  // order among themselves too (a leaf's messages appended in key order
  // behind its rewritten rows), each placed a few keys above the one placed
  // before it: the search tests that key first and, when the record orders
  // above it, the keys behind it at ever wider steps, and bisects only the
  // span that brackets the record, or the whole table for a record that
  // orders below it. The count stays in a local over the loop.
  Define(kKeysUpdate, R"C(
quil_record_header_t header;
const uint8_t *last_key = NULL;
uint64_t last_head = 0U;
uint8_t last_len = 0U;
uint32_t i;
uint32_t count;
uint32_t next = 0U;
const uint32_t end = slot->valid_records < QUIL_MAX_RECORDS_PER_BLOCK ? slot->valid_records : QUIL_MAX_RECORDS_PER_BLOCK;
quil_cache_rec_ix_t *const order_of = slot->key_order_;
bool internal;
if (slot->keys_built_ == 0U || slot->keys_built_ > slot->valid_records)
{
    quil_record_header_unpack(&slot->data[slot->record_offsets[0]], &header);
    slot->keys_built_ = 0U;
    slot->key_count_ = 0U;
    slot->keys_usable_ = true;
    slot->keys_internal_ = header.type == QUIL_REC_INTERNAL_PIVOT;
}
else if (slot->key_count_ > 0U)
{
    last_key = quil_cache_table_key_(slot, order_of[slot->key_count_ - 1U], &last_len);
    last_head = quil_cache_key_head_(last_key, last_len);
}
count = slot->key_count_;
internal = slot->keys_internal_;
/* The records were checked when they were counted. A table found unusable
   stays so: a record that does not decode ends the loop. */
for (i = slot->keys_usable_ ? slot->keys_built_ : end; i < end; ++i)
{
    const uint8_t *record = &slot->data[slot->record_offsets[i]];
    const uint8_t *key = NULL;
    uint64_t head;
    uint32_t low = 0U;
    uint32_t high;
    uint32_t at;
    uint32_t step;
    int order = 1;
    int keyed;
    uint8_t key_len = 0U;
    /* A leaf insert, nearly every record of a leaf, decodes in place as
       quil_cache_record_key_ decodes it, with no header copy and nothing
       of it on the stack. */
    if (record[0] == QUIL_REC_LEAF_INSERT && !internal)
    {
        keyed = quil_unpack_leaf_insert(record + QUIL_RECORD_HEADER_BYTES, quil_rf_get_u16_(record + 1), &key_len, &key, NULL, NULL) ? 1 : -1;
    }
    else
    {
        const uint8_t *other_key = NULL;
        uint8_t other_len = 0U;
        quil_record_header_unpack(record, &header);
        keyed = quil_cache_record_key_(slot, &header, record + QUIL_RECORD_HEADER_BYTES, &other_key, &other_len);
        key = other_key;
        key_len = other_len;
    }
    if (keyed < 0)
    {
        slot->keys_usable_ = false;
        break;
    }
    if (keyed == 0)
    {
        continue;
    }
    head = quil_cache_key_head_(key, key_len);
    if (count > 0U)
    {
        order = quil_cache_head_order_(key, key_len, head, last_key, last_len, last_head);
    }
    if (order > 0)
    {
        order_of[count] = (quil_cache_rec_ix_t)i;
        slot->key_prev_[i] = (quil_cache_rec_ix_t)i;
        ++count;
        last_key = key;
        last_len = key_len;
        last_head = head;
        continue;
    }
    high = count - 1U;
    low = order == 0 ? high : 0U;
    /* From the last record placed by a search, behind which next is: the
       key there, then those at ever wider steps behind it, until one orders
       above the record, which brackets it for the bisection. */
    for (at = next - 1U, step = 1U; low < high && next > 0U && at < high; step += step)
    {
        uint8_t at_len = 0U;
        const uint8_t *at_key = quil_cache_table_key_(slot, order_of[at], &at_len);
        order = quil_cache_head_order_(key, key_len, head, at_key, at_len, quil_cache_key_head_(at_key, at_len));
        if (order <= 0)
        {
            low = order == 0 ? at : low;
            high = at;
            break;
        }
        low = at + 1U;
        at = low + step - 1U;
    }
    while (low < high)
    {
        uint8_t mid_len = 0U;
        uint32_t mid = low + (high - low) / 2U;
        const uint8_t *mid_key = quil_cache_table_key_(slot, order_of[mid], &mid_len);
        order = quil_cache_head_order_(key, key_len, head, mid_key, mid_len, quil_cache_key_head_(mid_key, mid_len));
        if (order == 0)
        {
            low = mid;
            break;
        }
        if (order < 0)
        {
            high = mid;
        }
        else
        {
            low = mid + 1U;
        }
    }
    next = low + 1U;
    if (order == 0)
    {
        slot->key_prev_[i] = order_of[low];
        order_of[low] = (quil_cache_rec_ix_t)i;
        continue;
    }
    memmove(&order_of[low + 1U], &order_of[low], (size_t)(count - low) * sizeof(order_of[0]));
    order_of[low] = (quil_cache_rec_ix_t)i;
    slot->key_prev_[i] = (quil_cache_rec_ix_t)i;
    ++count;
}
slot->key_count_ = count;
slot->keys_built_ = slot->valid_records;
)C");
  Define(kVisitEnd, R"C(
QUIL_RCACHE_LOCK_RELEASE(cache);
)C");
  // Part of a payload: a reader copies a long record piece by piece into its
  // own buffers, with no block-sized buffer of its own.
  LockedEntry(kReadRecordFrom, kReadRecordFromLocked, "cache == NULL || block_ref == NULL",
              "cache, block_ref, replica_count, owner_id, record_index, payload_offset, out_type, "
              "out_payload, out_capacity, out_payload_len, out_commit_seq",
              false, false);
  Define(kReadRecordFromLocked, R"C(
quil_record_header_t header;
const uint8_t *payload = NULL;
quil_rcache_status_t status = quil_cache_record_at_(cache, block_ref, replica_count, owner_id, record_index, &header, &payload);
if (status != QUIL_CACHE_OK)
{
    return status;
}
if (out_type != NULL)
{
    *out_type = header.type;
}
if (out_commit_seq != NULL)
{
    *out_commit_seq = header.commit_seq;
}
if (out_payload_len != NULL)
{
    *out_payload_len = header.length;
}
if (out_payload != NULL && payload_offset < (uint32_t)header.length)
{
    uint32_t available = (uint32_t)header.length - payload_offset;
    memcpy(out_payload, payload + payload_offset, available < out_capacity ? available : out_capacity);
}
return QUIL_CACHE_OK;
)C");
  LockedEntry(kReadRecord, kReadRecordLocked, "cache == NULL || block_ref == NULL",
              "cache, block_ref, replica_count, owner_id, record_index, out_type, out_payload, "
              "out_capacity, out_payload_len, out_commit_seq",
              false, false);
  Define(kReadRecordLocked, R"C(
return quil_cache_read_record_from_locked_(cache, block_ref, replica_count, owner_id, record_index, 0U, out_type, out_payload, out_capacity, out_payload_len, out_commit_seq);
)C");
  LockedEntry(kReadLeaf, kReadLeafLocked,
              "cache == NULL || block_ref == NULL || key_buf == NULL || out_key_len == NULL || "
              "out_value_len == NULL || out_type == NULL",
              "cache, block_ref, replica_count, owner_id, record_index, out_type, out_commit_seq, "
              "key_buf, out_key_len, value_buf, value_cap, out_value_len, ovf_ref_buf",
              true, false);
  Define(kReadLeafLocked, R"C(
quil_record_header_t header;
const uint8_t *payload = NULL;
const uint8_t *key = NULL;
const uint8_t *rest = NULL;
uint16_t value_len = 0U;
uint8_t key_len = 0U;
quil_rcache_status_t status;
*out_key_len = 0U;
*out_value_len = 0U;
status = quil_cache_record_at_(cache, block_ref, replica_count, owner_id, record_index, &header, &payload);
if (status != QUIL_CACHE_OK)
{
    return status;
}
*out_type = header.type;
if (out_commit_seq != NULL)
{
    *out_commit_seq = header.commit_seq;
}
status = quil_cache_leaf_entry(&header, payload, replica_count, &key_len, &key, &rest, &value_len);
if (status != QUIL_CACHE_OK)
{
    return status;
}
if (header.type == QUIL_REC_LEAF_INSERT && value_buf != NULL && value_len > 0U)
{
    memcpy(value_buf, rest, value_len < value_cap ? value_len : value_cap);
}
if (header.type == QUIL_REC_LEAF_INSERT_OVF && ovf_ref_buf != NULL)
{
    memcpy(ovf_ref_buf, rest, QUIL_OVF_REF_BYTES(replica_count));
}
*out_value_len = value_len;
if (key_len > 0U)
{
    memcpy(key_buf, key, key_len);
}
*out_key_len = key_len;
return QUIL_CACHE_OK;
)C");
  // A leaf entry decoded where it lies: its key, and its value (an insert)
  // or its overflow reference (an overflow insert) behind *out_rest. A
  // record of another type decodes to no key; one whose lengths do not add
  // up is QUIL_CACHE_ERR_CORRUPT.
  Define(kLeafEntry, R"C(
bool decoded;
*out_key_len = 0U;
*out_key = NULL;
*out_rest = NULL;
*out_value_len = 0U;
if (header->type == QUIL_REC_LEAF_INSERT)
{
    decoded = quil_unpack_leaf_insert(payload, header->length, out_key_len, out_key, out_value_len, out_rest);
}
else if (header->type == QUIL_REC_LEAF_DELETE)
{
    decoded = quil_unpack_leaf_delete(payload, header->length, out_key_len, out_key);
}
else if (header->type == QUIL_REC_LEAF_INSERT_OVF)
{
    decoded = quil_unpack_leaf_insert_ovf(payload, header->length, replica_count, out_key_len, out_key, out_rest);
}
else
{
    return QUIL_CACHE_OK;
}
if (!decoded || *out_key_len > QUIL_BETREE_MAX_PIVOT_BYTES)
{
    return QUIL_CACHE_ERR_CORRUPT;
}
return QUIL_CACHE_OK;
)C");
}

void CacheSourceWriter::WriteCountAndVisibility() {
  const auto slot_fact = [](std::string_view out, std::string_view field) {
    std::string body(kSlotFact);
    Substitute(body, "@OUT@", out);
    Substitute(body, "@FIELD@", field);
    return body;
  };
  Define(kRecordCount, slot_fact("out_count", "valid_records"));
  Define(kVisibility, R"C(
const quil_rcache_slot_t *slot;
quil_rcache_status_t status;
if (out_block_baseline == NULL || out_has_marker == NULL)
{
    return QUIL_CACHE_ERR_PARAM;
}
status = quil_cache_visit_begin(cache, block_ref, replica_count, owner_id, &slot);
if (status != QUIL_CACHE_OK)
{
    return status;
}
*out_block_baseline = slot->block_baseline;
*out_has_marker = quil_cache_has_marker_(slot, query_seq);
quil_cache_visit_end(cache);
return QUIL_CACHE_OK;
)C");
  Define(kHasMarker, R"C(
uint32_t low = 0U;
uint32_t high = slot->markers_count;
/* Commit markers are appended with growing sequences. */
while (low < high)
{
    uint32_t mid = low + (high - low) / 2U;
    if (slot->markers_seen[mid] < query_seq)
    {
        low = mid + 1U;
    }
    else if (slot->markers_seen[mid] > query_seq)
    {
        high = mid;
    }
    else
    {
        return true;
    }
}
return false;
)C");
  // The block's part of whether a record of query_seq counts as committed.
  Define(kVisitCommitted, R"C(
return quil_cache_has_marker_(slot, query_seq) || (slot->block_baseline != 0U && query_seq <= slot->block_baseline);
)C");
  // The repair's question: does the block still hold damage that cost
  // records, so that it must be written afresh?
  Define(kRecordsLost, slot_fact("out_lost", "records_lost_"));
}

}  // namespace quillmark
