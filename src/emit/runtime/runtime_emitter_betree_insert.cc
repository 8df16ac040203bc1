// The message insert of quil_runtime.c, starting with the record placement
// test by which tree blocks are filled and compactions plan new blocks.

#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// Holds the tree-write part of a C runtime as string constants and writes it out piece by piece;
// nothing here runs the tree itself. The configured program page size picks one of two placement
// tests and, by the same condition, one of two sets of room macros, while the large insert text is
// shared and bends only through those macros. In the emitted C a message descends to a leaf and is
// appended; a full leaf is gathered, measured, split and refilled, and the new block is carried up
// to the root. Those rewrites share one entry table and one staging area, so each must finish
// before another begins.
constexpr std::string_view kFitsSignature =
    "static inline bool quil_tree_record_fits_after_(uint32_t after_offset, uint8_t type, uint16_t "
    "payload_len, uint8_t replica_count, uint32_t *out_after_offset)";

// The block cache's append answers full by the same rule for tree records;
// the two must agree, or a planned block would refuse its records.
constexpr std::string_view kFitsByteGranular = R"C({
    uint32_t need = (uint32_t)QUIL_RECORD_HEADER_BYTES + (uint32_t)payload_len + (uint32_t)QUIL_RECORD_CRC_BYTES;
    uint32_t reserve = 0U;
    (void)replica_count;
    if (type == QUIL_REC_LEAF_INSERT || type == QUIL_REC_LEAF_INSERT_OVF || type == QUIL_REC_LEAF_DELETE || type == QUIL_REC_INTERNAL_PIVOT)
    {
        /* Room for the commit marker that the commit appends. */
        reserve = QUIL_RECORD_OVERHEAD;
    }
    if (after_offset > QUIL_BLOCK_SIZE || need + reserve > QUIL_BLOCK_SIZE - after_offset)
    {
        return false;
    }
    if (out_after_offset != NULL)
    {
        *out_after_offset = after_offset + need;
    }
    return true;
}

)C";

// Page-aware body: pads a record to the next page when it would cross out of its open page, then
// checks its last page plus the reserve against the block. Say the page is 256, need is 100 and
// after_offset is 200: 200 + 100 passes 256, so start becomes 256 and end 356, which rounds up to
// 512. A single-replica tree record adds two pages, so the block must hold 1024; with two replicas
// 768 is enough. The caller gets 356 back, not 512, so the next record may still share that page.
constexpr std::string_view kFitsPageAware = R"C({
    const uint32_t page = (uint32_t)QUIL_PROGRAM_PAGE_SIZE;
    const uint32_t need = (uint32_t)QUIL_RECORD_HEADER_BYTES + (uint32_t)payload_len + (uint32_t)QUIL_RECORD_CRC_BYTES;
    /* A page for the commit marker. No page is programmed twice, so a
       marker torn by a power cut is stamped again on the next page: a
       single replica keeps that page too. More replicas load from the one
       without the torn tail. Worked out whatever the type, then taken or
       not: a plan's walk over many records works it out once. */
    const uint32_t tree_reserve = (replica_count < 2U ? 2U : 1U) * page;
    const bool tree = type == QUIL_REC_LEAF_INSERT || type == QUIL_REC_LEAF_INSERT_OVF || type == QUIL_REC_LEAF_DELETE || type == QUIL_REC_INTERNAL_PIVOT;
    const uint32_t reserve = tree ? tree_reserve : 0U;
    uint32_t start = after_offset;
    uint32_t end;
    if (after_offset > QUIL_BLOCK_SIZE)
    {
        return false;
    }
    /* A record starts in the page it ends in, or on a page boundary. */
    if (start % page != 0U && start % page + need > page)
    {
        start += page - start % page;
    }
    end = start + need;
    /* Its last page whole and the reserved pages behind it lie in the
       block: one sum, as every term is far below the 32-bit range. */
    if ((end + page - 1U) / page * page + reserve > QUIL_BLOCK_SIZE)
    {
        return false;
    }
    if (out_after_offset != NULL)
    {
        *out_after_offset = start + need;
    }
    return true;
}

)C";

// The room a node filled in key order keeps free. A page-aware block keeps
// the rest of its open page and a page for the commit marker behind its last
// record besides, and every commit takes a page of it: a tenth serves every
// node there, and keys that rise fill a leaf to its end.
constexpr std::string_view kRoomsPageAware = R"C(#define QUIL_INTERNAL_ROOM_ (QUIL_BLOCK_SIZE / 10U)
#define QUIL_TABLE_LEAF_ROOM_ (QUIL_BLOCK_SIZE / 10U)
#define QUIL_INDEX_LEAF_ROOM_ (QUIL_BLOCK_SIZE / 10U)
#define QUIL_SPLIT_AT_ROOM_ 0
#define QUIL_ROWS_END_AT_SUM_ 0

)C";

// A byte-granular block's appends cost only their bytes: the room of a leaf
// filled in key order decides how many changes of its rows go in place
// before it is rewritten, and what the device holds less when full.
constexpr std::string_view kRoomsByteGranular = R"C(#define QUIL_INTERNAL_ROOM_ (QUIL_BLOCK_SIZE / 10U)
#define QUIL_TABLE_LEAF_ROOM_ (QUIL_BLOCK_SIZE / 7U)
#define QUIL_INDEX_LEAF_ROOM_ (QUIL_BLOCK_SIZE / 5U)
#define QUIL_SPLIT_AT_ROOM_ 1
#define QUIL_ROWS_END_AT_SUM_ 1

)C";

// Leaf and internal compaction with their split rule, record packing and the
// insert with its descent and propagation. Every block the rewrites create
// is tagged with the transaction's sequence before it is set up; a node or a
// record that cannot be read fails the write with the old block unretired.
constexpr std::string_view kInsert = R"C(static quil_status_t quil_betree_damage_(quil_db_t *db, uint16_t owner_id, uint64_t block_id)
{
    quil_tree_damage_(db, owner_id, block_id);
    return QUIL_ERR_CORRUPT;
}

/* A cache failure as the tree engine answers it: busy stays busy, a block
   that cannot be read is a failed read. */
static quil_status_t quil_betree_cache_status_(quil_rcache_status_t cs)
{
    if (cs == QUIL_CACHE_OK)
    {
        return QUIL_OK;
    }
    return cs == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_IO;
}

/* Laid out as a run of appends reads its records (quil_cache_run_t): a
   leaf's rewrite hands its table to the cache as it stands. */
typedef struct
{
    uint32_t packed_off;
    uint16_t packed_len;
    uint8_t type;
    uint8_t klen;
    uint32_t src_idx;
    uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
} quil_lc_entry_t;

_Static_assert(offsetof(quil_lc_entry_t, packed_len) == sizeof(uint32_t) && offsetof(quil_lc_entry_t, type) == QUIL_CACHE_RUN_TYPE_AT, "a leaf entry is read as a record of a run");

#define QUIL_LC_NEW_MESSAGE_ 0xFFFFFFFFU

/* The packed_off of an entry whose record is not in the staging rows. */
#define QUIL_LC_UNSTAGED_ 0xFFFFFFFFU

/* Where the key of a table entry lies: in the entry at key_at when keys is
   NULL, else at keys plus the 32-bit offset the entry holds at key_at. */
static inline const uint8_t *quil_table_key_(const uint8_t *entry, size_t key_at, const uint8_t *keys)
{
    return keys == NULL ? entry + key_at : keys + quil_rf_get_u32_(entry + key_at);
}

/* What a rewrite does once a record or an entry, its entry tables' search
   and filing, goes inline where compilers weigh it too big to: a call a
   record costs more than the filing. */
#if defined(__GNUC__)
#define QUIL_TABLE_INLINE_ static inline __attribute__((always_inline))
#else
#define QUIL_TABLE_INLINE_ static inline
#endif

/* Binary search over entries [0, count) of a sorted table of entries of
   entry_size bytes, each with its key (see quil_table_key_) and key length
   at the given offsets; the insertion point of a missing key goes to
   *out_pos. */
static bool quil_table_search_(const void *table, size_t entry_size, size_t key_at, size_t klen_at, const uint8_t *keys, uint32_t count, const uint8_t *key, uint8_t klen, uint32_t *out_pos)
{
    const uint8_t *base = (const uint8_t *)table;
    uint32_t lo = 0U;
    uint32_t hi = count;
    while (lo < hi)
    {
        uint32_t mid = (lo + hi) / 2U;
        const uint8_t *entry = base + (size_t)mid * entry_size;
        int order = quil_tree_key_cmp(quil_table_key_(entry, key_at, keys), entry[klen_at], key, klen);
        if (order == 0)
        {
            *out_pos = mid;
            return true;
        }
        if (order > 0)
        {
            hi = mid;
        }
        else
        {
            lo = mid + 1U;
        }
    }
    *out_pos = lo;
    return false;
}

/* The search of a key in a sorted table, serving the leaf and the internal
   tables. A node's records mostly come in key order (a rewrite writes them
   so), so a key past the last entry is tested first, inline: one
   comparison where the search would take one per halving, by words, as
   the key a rewrite files mostly shares all but its last bytes with the
   one before. Taken inline by each table's search, its entry size and
   offsets then constants, where compilers left it one shared call. */
QUIL_TABLE_INLINE_ bool quil_table_find_(const void *table, size_t entry_size, size_t key_at, size_t klen_at, const uint8_t *keys, uint32_t count, const uint8_t *key, uint8_t klen, uint32_t *out_pos)
{
    if (count > 0U)
    {
        const uint8_t *last = (const uint8_t *)table + (size_t)(count - 1U) * entry_size;
        if (quil_tree_key_order_(quil_table_key_(last, key_at, keys), last[klen_at], key, klen) < 0)
        {
            *out_pos = count;
            return false;
        }
    }
    return quil_table_search_(table, entry_size, key_at, klen_at, keys, count, key, klen, out_pos);
}

static inline bool quil_lc_find_(const quil_lc_entry_t *entries, uint32_t count, const uint8_t *key, uint8_t klen, uint32_t *out_pos)
{
    return quil_table_find_(entries, sizeof(quil_lc_entry_t), offsetof(quil_lc_entry_t, key), offsetof(quil_lc_entry_t, klen), NULL, count, key, klen, out_pos);
}

/* Sets the entry of a key to the record at src_idx, inserting it at its
   place when the key is new. packed_len is the record's stored length, 0
   for the new message; packing learns the true one. The entry, or NULL
   when the table is full; none is staged yet. Inline in the gathering's
   loop, whatever the compiler makes of its size. */
QUIL_TABLE_INLINE_ quil_lc_entry_t *quil_lc_put_in_(quil_lc_entry_t *entries, uint32_t *count, uint8_t type, const uint8_t *key, uint8_t klen, uint32_t src_idx, uint16_t packed_len)
{
    uint32_t pos = 0U;
    if (!quil_lc_find_(entries, *count, key, klen, &pos))
    {
        if (*count >= QUIL_LEAF_COMPACT_MAX_ENTRIES)
        {
            return NULL;
        }
        if (pos < *count)
        {
            memmove(&entries[pos + 1U], &entries[pos], (size_t)(*count - pos) * sizeof(quil_lc_entry_t));
        }
        ++*count;
        entries[pos].klen = klen;
        memcpy(entries[pos].key, key, klen);
    }
    entries[pos].type = type;
    entries[pos].src_idx = src_idx;
    entries[pos].packed_len = packed_len;
    entries[pos].packed_off = QUIL_LC_UNSTAGED_;
    return &entries[pos];
}

/* Files the rewrite's new message as the entry of its key; its index goes
   to *out_at, where the measuring packs it. */
static quil_status_t quil_lc_put_(quil_db_t *db, uint16_t owner_id, uint64_t report_id, quil_lc_entry_t *entries, uint32_t *count, uint8_t type, const uint8_t *key, uint8_t klen, uint32_t *out_at)
{
    const quil_lc_entry_t *e = quil_lc_put_in_(entries, count, type, key, klen, QUIL_LC_NEW_MESSAGE_, 0U);
    if (e == NULL)
    {
        return quil_betree_damage_(db, owner_id, report_id);
    }
    *out_at = (uint32_t)(e - entries);
    return QUIL_OK;
}

static void quil_lc_remove_(quil_lc_entry_t *entries, uint32_t *count, const uint8_t *key, uint8_t klen)
{
    uint32_t pos = 0U;
    if (quil_lc_find_(entries, *count, key, klen, &pos))
    {
        memmove(&entries[pos], &entries[pos + 1U], (size_t)(*count - pos - 1U) * sizeof(quil_lc_entry_t));
        --*count;
    }
}

typedef void (*quil_entry_shape_fn_)(const void *table, uint32_t i, uint8_t *out_type, uint16_t *out_len);

/* Whether entries [from, to) fit one new block. */
static bool quil_betree_part_fits_(const void *table, uint32_t from, uint32_t to, quil_entry_shape_fn_ shape, uint8_t replica_count)
{
    uint32_t end = 0U;
    uint32_t i;
    for (i = from; i < to; ++i)
    {
        uint8_t type = 0U;
        uint16_t len = 0U;
        shape(table, i, &type, &len);
        if (!quil_tree_record_fits_after_(end, type, len, replica_count, &end))
        {
            return false;
        }
    }
    return true;
}

/* The room a leaf filled in key order keeps for changes of its rows. A
   table leaf's rows are long and each change appends one version of a
   row; an index or foreign-key leaf holds short entries of about three
   times as many rows, and a row that moves takes a delete, an insert and
   a commit marker there: its room is larger for the same number of
   changes per row. */
static uint32_t quil_leaf_room_(uint16_t owner_id)
{
    return (owner_id & 0xC000U) == 0U ? (uint32_t)QUIL_TABLE_LEAF_ROOM_ : (uint32_t)QUIL_INDEX_LEAF_ROOM_;
}

/* Where a rewrite splits its sorted entries; no split: the point is the
   entry count. Entries that fit one block with a fifth of it to spare stay
   together. Otherwise the left block takes about half the bytes, so that
   both blocks keep room for the writes still to come into their ranges: a
   block written full would be rewritten by the next write into its range,
   and a leaf whose rows are updated one by one would be copied whole for
   each of them. Keys written in rising or falling order fill one block
   nearly whole: when the entry just written is a new key and the last one,
   the left block takes all it can hold but rising_room bytes (the room of
   its kind of node, QUIL_*_ROOM_ below), and when it is the first one, it
   stands alone on the left; the writes move on into the other block. The
   room left over lets the rows of a block filled in key order take a few
   updates and deletes in place before it is rewritten: without it the
   first change of any of its rows copies the whole block. written is the
   index of the key the rewrite added, or UINT32_MAX when it added none. A rewrite for a delete keeps no room: it
   leaves fewer rows than it found, and a split would take a block more for
   them. Both parts must fit one block: the left part grows until the right
   part fits, up to the most it can hold itself. Inline in each kind of
   rewrite, which reads its entries' shape in place there: the point's
   search walks every entry, where a call of shape an entry cost more than
   the walk. */
#define QUIL_REWRITE_ROOM_ (QUIL_BLOCK_SIZE / 5U)

QUIL_TABLE_INLINE_ quil_status_t quil_betree_split_point_(quil_db_t *db, uint16_t owner_id, uint64_t report_id, const void *table, uint32_t count, quil_entry_shape_fn_ shape, uint8_t replica_count, uint32_t written, bool keep_room, uint32_t rising_room, uint32_t *out_split)
{
    uint32_t fill = 0U;
    uint32_t split;
    uint32_t end = 0U;
    bool crowded;
    while (fill < count)
    {
        uint8_t type = 0U;
        uint16_t len = 0U;
        shape(table, fill, &type, &len);
        if (!quil_tree_record_fits_after_(end, type, len, replica_count, &end))
        {
            break;
        }
        ++fill;
    }
    split = fill;
    crowded = keep_room && fill == count && count > 1U && written + 1U != count && end > (uint32_t)QUIL_BLOCK_SIZE - (uint32_t)QUIL_REWRITE_ROOM_;
    if (fill > 0U && fill < count && written == 0U)
    {
        split = 1U;
    }
    else if (keep_room && fill > 1U && fill < count && written + 1U == count)
    {
        uint32_t at = 0U;
        split = 0U;
        while (split < fill)
        {
            uint8_t type = 0U;
            uint16_t len = 0U;
            uint32_t next = 0U;
            shape(table, split, &type, &len);
            if (!quil_tree_record_fits_after_(at, type, len, replica_count, &next) || next > (uint32_t)QUIL_BLOCK_SIZE - rising_room)
            {
                break;
            }
            at = next;
            ++split;
        }
        if (split == 0U)
        {
            split = fill;
        }
    }
    else if (crowded || (fill > 0U && fill < count && written + 1U != count))
    {
        uint32_t total = 0U;
        uint32_t left = 0U;
        uint32_t i;
        for (i = 0U; i < count; ++i)
        {
            uint8_t type = 0U;
            uint16_t len = 0U;
            shape(table, i, &type, &len);
            total += (uint32_t)QUIL_RECORD_OVERHEAD + len;
        }
        split = 0U;
        while (split < fill && left < total / 2U)
        {
            uint8_t type = 0U;
            uint16_t len = 0U;
            shape(table, split, &type, &len);
            left += (uint32_t)QUIL_RECORD_OVERHEAD + len;
            ++split;
        }
    }
    while (split != 0U && split < count && !quil_betree_part_fits_(table, split, count, shape, replica_count))
    {
        /* Beyond the greedy point the left part would not fit. */
        split = split < fill ? split + 1U : 0U;
    }
    if (split == 0U)
    {
        QUIL_ASSERT(false);
        return quil_betree_damage_(db, owner_id, report_id);
    }
    *out_split = split;
    return QUIL_OK;
}

/* A new block of the transaction holding entries [from, to): tagged with the
   transaction's sequence before it is set up. In page-aware builds a reader
   that pushes the half-written block out of the cache seals its open page,
   so the planned records may no longer fit: that block is given up (retired)
   and the records written to another; contention that outlasts a few tries
   answers busy. */
#define QUIL_FILL_ATTEMPTS_ 4U

static quil_status_t quil_betree_fill_run_(quil_db_t *db, uint8_t replica_count, uint16_t owner_id, uint64_t report_id, uint32_t from, uint32_t to, const quil_cache_run_t *run, bool ascending, quil_block_ref_t *out_ref)
{
    uint32_t attempt;
    (void)report_id;
    for (attempt = 0U; attempt < QUIL_FILL_ATTEMPTS_; ++attempt)
    {
        const quil_rcache_slot_t *slot = NULL;
        quil_block_ref_t ref;
        quil_status_t st = quil_alloc_block_ref(db, replica_count, &ref);
        quil_rcache_status_t cs = QUIL_CACHE_OK;
        if (st != QUIL_OK)
        {
            return st;
        }
        ref.tag = db->superblock.commit_seq;
        cs = quil_cache_init_block(&db->rcache, &ref, replica_count, owner_id);
        if (cs != QUIL_CACHE_OK)
        {
            return quil_betree_cache_status_(cs);
        }
        if (from < to)
        {
            /* The records go in under one hold of the cache, in one call:
               making one calls nothing of the cache or the database. */
            cs = quil_cache_visit_begin(&db->rcache, &ref, replica_count, owner_id, &slot);
            if (cs == QUIL_CACHE_OK)
            {
                cs = quil_cache_visit_append_run(&db->rcache, slot, replica_count, owner_id, db->superblock.commit_seq, from, to, run);
                /* A rewrite's records go in from its table of entries, one
                   a key, in key order (an internal rewrite's pivots by
                   separator, a leaf rewrite's entries by key): the key
                   table the next descent or gathering would build of them
                   is laid out at once. */
                if (cs == QUIL_CACHE_OK && ascending)
                {
                    quil_cache_visit_keys_ascending(&db->rcache, slot, run->type == QUIL_REC_INTERNAL_PIVOT);
                }
                quil_cache_visit_end(&db->rcache);
            }
            /* Noted once a block, as soon as it was written to: a second
               note of the same block and tree changes nothing. The marker
               stacks take it from the touched list at the commit. */
            quil_touched_blocks_record_(db, &ref, replica_count, owner_id);
        }
        if (cs == QUIL_CACHE_OK)
        {
            *out_ref = ref;
            return QUIL_OK;
        }
        if (cs != QUIL_CACHE_ERR_FULL)
        {
            return quil_betree_cache_status_(cs);
        }
        st = quil_record_retired_ref_(db, &ref, replica_count);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_ERR_BUSY;
}

/* Packs the leaf record of one entry: the new message when src_payload is
   NULL, else the source record of the old leaf it points to. */
static quil_status_t quil_betree_leaf_compact_pack_entry_(uint8_t replica_count, uint8_t stored_type, const uint8_t *src_payload, uint16_t src_len, const void *new_key, uint8_t new_key_len, const void *new_val, uint16_t new_val_len, uint8_t *out_payload, uint8_t *out_type, uint16_t *out_plen)
{
    const uint8_t *key = (const uint8_t *)new_key;
    const uint8_t *val = (const uint8_t *)new_val;
    uint8_t klen = new_key_len;
    uint16_t vlen = new_val_len;
    uint8_t type = stored_type;
    if (src_payload != NULL)
    {
        if (type == QUIL_REC_LEAF_INSERT)
        {
            if (!quil_unpack_leaf_insert(src_payload, src_len, &klen, &key, &vlen, &val))
            {
                return QUIL_ERR_CORRUPT;
            }
        }
        else if (type == QUIL_REC_LEAF_INSERT_OVF)
        {
            if (!quil_unpack_leaf_insert_ovf(src_payload, src_len, replica_count, &klen, &key, &val))
            {
                return QUIL_ERR_CORRUPT;
            }
        }
        else
        {
            return QUIL_ERR_CORRUPT;
        }
    }
    *out_type = type;
    if (type == QUIL_REC_LEAF_INSERT)
    {
        *out_plen = quil_pack_leaf_insert(out_payload, QUIL_LEAF_DIRECT_PAYLOAD_CAP_(klen, replica_count), key, klen, val, vlen);
    }
    else if (type == QUIL_REC_LEAF_INSERT_OVF)
    {
        *out_plen = quil_pack_leaf_insert_ovf(out_payload, QUIL_LEAF_RECORD_PAYLOAD_MAX, key, klen, val, replica_count);
    }
    else if (type == QUIL_REC_LEAF_DELETE)
    {
        *out_plen = quil_pack_leaf_delete(out_payload, QUIL_LEAF_RECORD_PAYLOAD_MAX, key, klen);
    }
    else
    {
        return QUIL_ERR_CORRUPT;
    }
    return QUIL_OK;
}

/* The packed records of a rewrite wait in rows 3 and 4 of the work rows, two
   blocks' room: the rows of one leaf and a message, or of two leaves that a
   merge measures before it knows they fit one block; an internal rewrite's
   pivots, too. */
#define QUIL_LC_STAGING_BYTES_ (2U * (uint32_t)QUIL_BLOCK_SIZE)

static uint8_t *quil_lc_staging_(quil_db_t *db)
{
    return (uint8_t *)(void *)db->betree_work_buf_ + 3U * (size_t)QUIL_BLOCK_SIZE;
}

/* The records a rewrite writes: the entries of the table of entries, rows
   of stride bytes laid out as a run reads them (quil_cache_run_t), their
   payloads in the staging rows. */
typedef struct
{
    uint32_t stride;
    uint8_t type;
} quil_betree_records_t;

static quil_status_t quil_betree_fill_block_(quil_db_t *db, uint8_t replica_count, uint16_t owner_id, uint64_t report_id, uint32_t from, uint32_t to, const quil_betree_records_t *records, quil_block_ref_t *out_ref)
{
    quil_cache_run_t run;
    run.entries = (const uint8_t *)(const void *)db->betree_compact_entries_buf_;
    run.payloads = quil_lc_staging_(db);
    run.stride = records->stride;
    run.type = records->type;
    return quil_betree_fill_run_(db, replica_count, owner_id, report_id, from, to, &run, true, out_ref);
}

static void quil_lc_shape_(const void *table, uint32_t i, uint8_t *out_type, uint16_t *out_len)
{
    const quil_lc_entry_t *e = &((const quil_lc_entry_t *)table)[i];
    *out_type = e->type;
    *out_len = e->packed_len;
}

static const quil_betree_records_t quil_lc_records_ = {(uint32_t)sizeof(quil_lc_entry_t), 0U};

/* The entries of a merge come from two leaves: those of the second carry
   QUIL_LC_SECOND_ in their record index. */
#define QUIL_LC_SECOND_ 0x80000000U

/* Records a visit found that do not decode, reported now that it is over:
   once for the node, however many there were. */
static void quil_betree_report_damaged_(quil_db_t *db, uint16_t owner_id, const quil_block_ref_t *node_ref, uint32_t damaged)
{
    if (damaged != 0U)
    {
        quil_tree_damage_(db, owner_id, node_ref->replicas[0]);
    }
}

/* Whether the records of one commit sequence count for the writing
   transaction, for the last sequence a visit asked about. While the visit
   holds the leaf the answer depends on the sequence alone, and the records
   of one transaction lie side by side: most records ask about the sequence
   of the one before. */
typedef struct
{
    uint64_t seq;
    bool counts;
} quil_lc_last_seq_t;

/* Starts with the writer's own sequence, whose answer needs no lookup. */
static inline quil_lc_last_seq_t quil_lc_last_seq_(const quil_txn_t *txn, uint64_t own_seq)
{
    quil_lc_last_seq_t last;
    last.seq = own_seq;
    last.counts = own_seq <= txn->sb->commit_seq;
    return last;
}

/* Whether a record of a visited leaf counts for the writing transaction: a
   leaf entry within its snapshot, its own or committed. */
static inline bool quil_lc_visible_(const quil_txn_t *txn, const quil_rcache_slot_t *slot, const quil_block_ref_t *leaf, const quil_record_header_t *header, uint64_t own_seq, quil_lc_last_seq_t *io_last)
{
    if (header->type != QUIL_REC_LEAF_INSERT && header->type != QUIL_REC_LEAF_INSERT_OVF && header->type != QUIL_REC_LEAF_DELETE)
    {
        return false;
    }
    if (header->commit_seq != io_last->seq)
    {
        io_last->seq = header->commit_seq;
        io_last->counts = header->commit_seq <= txn->sb->commit_seq && (header->commit_seq >= own_seq || quil_record_committed_in_(txn->db, slot, leaf, header->commit_seq, own_seq));
    }
    return io_last->counts;
}

/* Packs a leaf record (src_payload NULL: the new message) at offset off of
   the staging rows. *out_plen is 0 when it packs to nothing or past the
   rows. A packed record is never longer than QUIL_LEAF_RECORD_PAYLOAD_MAX,
   so with that much room left it is packed where it stays; else through
   work row 6, whose copy is checked against the room first. */
static quil_status_t quil_lc_pack_at_(quil_db_t *db, uint8_t replica_count, uint8_t stored_type, const uint8_t *src_payload, uint16_t src_len, const void *new_key, uint8_t new_key_len, const void *new_val, uint16_t new_val_len, uint32_t off, uint8_t *out_type, uint16_t *out_plen)
{
    uint8_t *const at = quil_lc_staging_(db) + off;
    const bool in_place = off + (uint32_t)QUIL_LEAF_RECORD_PAYLOAD_MAX <= QUIL_LC_STAGING_BYTES_;
    quil_status_t st = quil_betree_leaf_compact_pack_entry_(replica_count, stored_type, src_payload, src_len, new_key, new_key_len, new_val, new_val_len, in_place ? at : db->betree_work_buf_[6], out_type, out_plen);
    if (st != QUIL_OK || in_place || *out_plen == 0U)
    {
        return st;
    }
    if (off + *out_plen > QUIL_LC_STAGING_BYTES_)
    {
        *out_plen = 0U;
        return QUIL_OK;
    }
    memcpy(at, db->betree_work_buf_[6], *out_plen);
    return QUIL_OK;
}

/* The bytes a leaf record that decoded packs to are its stored bytes (its
   lengths add up to its length, and packing writes them in the same
   order), so the gathering stages it with one copy instead of unpacking
   and packing it: when packing would take it, no longer than the limit
   its type packs to, and it fits the rows left. Its length, else 0. */
static uint16_t quil_lc_stage_stored_(quil_db_t *db, uint8_t replica_count, uint8_t type, uint8_t klen, const uint8_t *payload, uint16_t length, uint32_t off)
{
    uint32_t cap;
    if (type == QUIL_REC_LEAF_INSERT)
    {
        cap = QUIL_LEAF_DIRECT_PAYLOAD_CAP_(klen, replica_count);
    }
    else if (type == QUIL_REC_LEAF_INSERT_OVF)
    {
        cap = QUIL_LEAF_RECORD_PAYLOAD_MAX;
    }
    else
    {
        return 0U;
    }
    if ((uint32_t)length > cap || off + length > QUIL_LC_STAGING_BYTES_)
    {
        return 0U;
    }
    memcpy(quil_lc_staging_(db) + off, payload, length);
    return length;
}

/* The gathering of a leaf into an empty entry table through its key table,
   once every record's CRC is checked: the table lists the leaf's keys in
   order, each with the chain of its records, latest first, so the latest
   record the transaction sees of each key is found down its chain and
   filed behind the last entry, with no search of the entry table for it
   and no version a later one replaces filed or staged. A delete found so
   takes its key out, as it would have in record order. false, with the
   entry table and the staging rows left for the gathering in record order
   to fill again, for a leaf that must be gathered so: no usable key table
   of its records, more records than the entry table takes, or a record the
   transaction sees without a key (that gathering reports it). */
static bool quil_lc_gather_by_keys_(const quil_txn_t *txn, const quil_rcache_slot_t *slot, const quil_block_ref_t *leaf, uint8_t replica_count, uint32_t source, quil_lc_entry_t *entries, uint32_t *n, uint32_t *io_staged)
{
    const uint64_t own_seq = txn->db->superblock.commit_seq;
    quil_lc_last_seq_t last_seq = quil_lc_last_seq_(txn, own_seq);
    uint32_t count = *n;
    uint32_t staged = *io_staged;
    uint32_t k;
    if (!slot->record0_is_tree || !slot->keys_usable_ || slot->keys_internal_ || slot->replica_count != replica_count || slot->keys_built_ != slot->valid_records || slot->valid_records > QUIL_LEAF_COMPACT_MAX_ENTRIES - count)
    {
        return false;
    }
    /* Behind the entries of a leaf before it, its keys file in order when
       its least key orders above their last. */
    if (count > 0U && slot->key_count_ > 0U)
    {
        uint8_t least_len = 0U;
        const uint8_t *const least = quil_cache_table_key_(slot, slot->key_order_[0], &least_len);
        if (quil_tree_key_order_(entries[count - 1U].key, entries[count - 1U].klen, least, least_len) >= 0)
        {
            return false;
        }
    }
    for (k = 0U; k < slot->key_count_; ++k)
    {
        uint32_t j = slot->key_order_[k];
        for (;;)
        {
            const uint8_t *const record = &slot->data[slot->record_offsets[j]];
            quil_record_header_t header;
            quil_record_header_unpack(record, &header);
            if (quil_lc_visible_(txn, slot, leaf, &header, own_seq, &last_seq))
            {
                const uint8_t *const payload = record + QUIL_RECORD_HEADER_BYTES;
                quil_lc_entry_t *const e = &entries[count];
                uint8_t klen = 0U;
                const uint8_t *const key = quil_cache_table_key_(slot, j, &klen);
                uint16_t plen;
                if (klen == 0U)
                {
                    return false;
                }
                if (header.type == QUIL_REC_LEAF_DELETE)
                {
                    break;
                }
                e->type = header.type;
                e->klen = klen;
                memcpy(e->key, key, klen);
                e->src_idx = j | source;
                e->packed_len = header.length;
                e->packed_off = QUIL_LC_UNSTAGED_;
                ++count;
                plen = quil_lc_stage_stored_(txn->db, replica_count, header.type, klen, payload, header.length, staged);
                if (plen != 0U)
                {
                    e->packed_len = plen;
                    e->packed_off = staged;
                    staged += plen;
                }
                else
                {
                    staged = QUIL_LC_STAGING_BYTES_;
                }
                break;
            }
            /* A chain ends on a record naming itself. */
            if (slot->key_prev_[j] >= j)
            {
                break;
            }
            j = slot->key_prev_[j];
        }
    }
    *n = count;
    *io_staged = staged;
    return true;
}

/* Adds the records of a visited leaf that the transaction sees to the entry
   table: the latest record of each key, a delete taking its key out. source
   is 0, or QUIL_LC_SECOND_ for the second leaf of a merge. A record that
   cannot be read fails the gathering: dropping it would lose the row when
   the leaf is freed. *io_seen (when not NULL) grows by the stored bytes of
   every record it went through; *io_damaged by the records that do not
   decode, for the caller to report once the visit is over.
   With io_staged (not NULL) each record filed is staged, as it packs, into
   the staging rows behind *io_staged as it is read, its CRC checked: the rewrite then
   need not read the leaf's records a second time. A version that a later
   record replaces leaves its bytes unused there. A record that does not
   pack, or finds no room, stays unstaged and ends the staging (*io_staged
   goes to the rows' end, and no record after it is staged): the measuring
   then reads and packs every entry's record again, which answers for it
   as it always did, whether or not a later record replaced it. */
static quil_status_t quil_lc_gather_in_(quil_txn_t *txn, const quil_rcache_slot_t *slot, const quil_block_ref_t *leaf, uint8_t replica_count, uint32_t source, quil_lc_entry_t *entries, uint32_t *n, uint32_t *io_seen, uint32_t *io_damaged, uint32_t *io_staged)
{
    const uint64_t own_seq = txn->db->superblock.commit_seq;
    quil_lc_last_seq_t last_seq = quil_lc_last_seq_(txn, own_seq);
    /* The records are checked in one call up to the first that fails, which
       fails the gathering when it comes to it, as its read did. */
    const uint32_t checked = quil_cache_visit_check(slot, 0U, slot->valid_records);
    /* A key table a lookup left is brought up to date with the records
       appended since and serves; a leaf without one is gathered in record
       order: building one would cost about what its searches save. */
    if (checked == slot->valid_records && io_seen == NULL && io_staged != NULL)
    {
        if (slot->keys_built_ != 0U)
        {
            quil_cache_visit_keys(&txn->db->rcache, slot);
        }
        if (quil_lc_gather_by_keys_(txn, slot, leaf, replica_count, source, entries, n, io_staged))
        {
            return QUIL_OK;
        }
    }
    /* The entry count and the staging's end are kept in locals through
       the walk and stored once: through the pointers they were loaded and
       stored again for every record, around every call. */
    uint32_t count = *n;
    uint32_t staged = io_staged != NULL ? *io_staged : 0U;
    quil_status_t st = QUIL_OK;
    uint32_t i;
    for (i = 0U; i < checked; ++i)
    {
        quil_record_header_t header;
        const uint8_t *payload;
        const uint8_t *key = NULL;
        quil_lc_entry_t *e;
        uint16_t plen;
        uint8_t klen = 0U;
        bool decoded;
        payload = &slot->data[slot->record_offsets[i]];
        quil_record_header_unpack(payload, &header);
        payload += QUIL_RECORD_HEADER_BYTES;
        if (!quil_lc_visible_(txn, slot, leaf, &header, own_seq, &last_seq))
        {
            continue;
        }
        if (io_seen != NULL)
        {
            *io_seen += (uint32_t)QUIL_RECORD_OVERHEAD + header.length;
        }
        /* A leaf insert, nearly every record, decodes inline, as the cache
           decodes it; the other kinds through the cache, into locals of
           their own: what goes to a call by address is kept in memory for
           every record. */
        if (header.type == QUIL_REC_LEAF_INSERT)
        {
            decoded = quil_unpack_leaf_insert(payload, header.length, &klen, &key, NULL, NULL);
        }
        else
        {
            const quil_record_header_t other = header;
            const uint8_t *other_key = NULL;
            const uint8_t *rest = NULL;
            uint16_t vlen = 0U;
            uint8_t other_klen = 0U;
            decoded = quil_cache_leaf_entry(&other, payload, replica_count, &other_klen, &other_key, &rest, &vlen) == QUIL_CACHE_OK;
            klen = other_klen;
            key = other_key;
        }
        if (!decoded || klen == 0U)
        {
            /* Read but not a record of this tree: never dropped unreported. */
            ++*io_damaged;
            continue;
        }
        if (header.type == QUIL_REC_LEAF_DELETE)
        {
            *n = count;
            quil_lc_remove_(entries, n, key, klen);
            count = *n;
            continue;
        }
        e = quil_lc_put_in_(entries, &count, header.type, key, klen, i | source, header.length);
        if (e == NULL)
        {
            st = QUIL_ERR_CORRUPT;
            break;
        }
        plen = io_staged != NULL ? quil_lc_stage_stored_(txn->db, replica_count, header.type, klen, payload, header.length, staged) : 0U;
        if (plen != 0U)
        {
            e->packed_len = plen;
            e->packed_off = staged;
            staged += plen;
        }
        else if (io_staged != NULL)
        {
            staged = QUIL_LC_STAGING_BYTES_;
        }
    }
    *n = count;
    if (io_staged != NULL)
    {
        *io_staged = staged;
    }
    /* The records are gone through up to the first that fails the check,
       which fails the gathering there. */
    if (st == QUIL_OK && checked != slot->valid_records)
    {
        st = quil_betree_cache_status_(QUIL_CACHE_ERR_NOT_FOUND);
    }
    return st;
}

/* The gathering of a leaf in one visit of it; its damage is reported once
   the visit ends. */
static quil_status_t quil_lc_gather_(quil_txn_t *txn, const quil_block_ref_t *leaf, uint8_t replica_count, uint16_t owner_id, uint32_t source, quil_lc_entry_t *entries, uint32_t *n, uint32_t *io_seen, uint32_t *io_staged)
{
    quil_db_t *db = txn->db;
    const quil_rcache_slot_t *slot = NULL;
    uint32_t damaged = 0U;
    quil_status_t st;
    quil_rcache_status_t cs = quil_cache_visit_begin(&db->rcache, leaf, replica_count, owner_id, &slot);
    if (cs != QUIL_CACHE_OK)
    {
        return quil_betree_cache_status_(cs);
    }
    st = quil_lc_gather_in_(txn, slot, leaf, replica_count, source, entries, n, io_seen, &damaged, io_staged);
    quil_cache_visit_end(&db->rcache);
    if (st == QUIL_ERR_CORRUPT)
    {
        return quil_betree_damage_(db, owner_id, leaf->replicas[0]);
    }
    quil_betree_report_damaged_(db, owner_id, leaf, damaged);
    return st;
}

/* Packs entry e from the record at payload (NULL: the new message) and
   places it behind *io_off in the staging rows. A record that packs to
   nothing or past the rows sets *out_damaged, for the caller to report
   once it holds no visit. */
static quil_status_t quil_lc_stage_entry_(quil_db_t *db, uint8_t replica_count, quil_lc_entry_t *e, uint8_t stored_type, const uint8_t *payload, uint16_t length, const void *new_key, uint8_t new_key_len, const void *new_val, uint16_t new_val_len, uint32_t *io_off, bool *out_damaged)
{
    uint8_t type = 0U;
    uint16_t plen = 0U;
    quil_status_t st = quil_lc_pack_at_(db, replica_count, stored_type, payload, length, new_key, new_key_len, new_val, new_val_len, *io_off, &type, &plen);
    *out_damaged = false;
    if (st != QUIL_OK)
    {
        return st;
    }
    if (plen == 0U)
    {
        *out_damaged = true;
        return QUIL_ERR_CORRUPT;
    }
    e->type = type;
    e->packed_len = plen;
    e->packed_off = *io_off;
    *io_off += plen;
    return QUIL_OK;
}

/* Visits the source leaves of entries [from, to), with pack each packing
   its entries into the staging rows. A leaf is visited when the entries
   read it, in the order their records would last have been read one by
   one: by the last entry of each. The block cache evicts by that order,
   and in page-aware builds an eviction seals a block's open page, so the
   same reads in another order would write other bytes. The last entries
   are looked for from the end, up to the last of each of the
   source_count leaves. */
static quil_status_t quil_lc_visit_sources_(quil_txn_t *txn, const quil_block_ref_t *sources, uint32_t source_count, uint8_t replica_count, uint16_t owner_id, quil_lc_entry_t *entries, uint32_t from, uint32_t to, bool pack, const void *new_key, uint8_t new_key_len, const void *new_val, uint16_t new_val_len, uint32_t *io_off, bool *out_damaged)
{
    quil_db_t *db = txn->db;
    uint32_t last[2] = {UINT32_MAX, UINT32_MAX};
    uint32_t order[2] = {0U, 1U};
    quil_status_t st = QUIL_OK;
    uint32_t found = 0U;
    uint32_t k;
    uint32_t i;
    for (i = to; i > from && found < source_count; --i)
    {
        const uint32_t src_idx = entries[i - 1U].src_idx;
        const uint32_t s = (src_idx & QUIL_LC_SECOND_) != 0U ? 1U : 0U;
        if (src_idx != QUIL_LC_NEW_MESSAGE_ && last[s] == UINT32_MAX)
        {
            last[s] = i - 1U;
            ++found;
        }
    }
    if (last[1] != UINT32_MAX && last[0] != UINT32_MAX && last[1] < last[0])
    {
        order[0] = 1U;
        order[1] = 0U;
    }
    for (k = 0U; k < 2U && st == QUIL_OK; ++k)
    {
        const uint32_t s = order[k];
        const uint32_t source = s == 0U ? 0U : QUIL_LC_SECOND_;
        const quil_rcache_slot_t *slot = NULL;
        quil_rcache_status_t cs;
        uint32_t length;
        if (last[s] == UINT32_MAX)
        {
            continue;
        }
        cs = quil_cache_visit_begin(&db->rcache, &sources[s], replica_count, owner_id, &slot);
        if (cs != QUIL_CACHE_OK)
        {
            return cs == QUIL_CACHE_ERR_BUSY || cs == QUIL_CACHE_ERR_IO ? quil_betree_cache_status_(cs) : QUIL_ERR_CORRUPT;
        }
        for (i = from; pack && i < to && st == QUIL_OK; ++i)
        {
            quil_record_header_t header;
            const uint8_t *payload = NULL;
            if (entries[i].src_idx == QUIL_LC_NEW_MESSAGE_ || (entries[i].src_idx & QUIL_LC_SECOND_) != source)
            {
                continue;
            }
            cs = quil_cache_visit_record(slot, entries[i].src_idx & ~QUIL_LC_SECOND_, &header, &payload);
            /* In 32 bits: from 64 KiB blocks on no 16-bit length passes the block's end, and the
               test of a 16-bit one would be always false there. */
            length = header.length;
            if (cs != QUIL_CACHE_OK || length > QUIL_BLOCK_SIZE)
            {
                st = QUIL_ERR_CORRUPT;
                break;
            }
            st = quil_lc_stage_entry_(db, replica_count, &entries[i], header.type, payload, header.length, new_key, new_key_len, new_val, new_val_len, io_off, out_damaged);
        }
        quil_cache_visit_end(&db->rcache);
    }
    return st;
}

/* Packs every entry once into the staging rows, learning its record type,
   length and place: the records of each of the source_count source leaves
   read in one visit of it, then the new message, entry message
   (UINT32_MAX: none). *out_written is the index of the new message when
   it added a key, else UINT32_MAX. staged is where the gathering left off
   staging the records as it read them: when it staged every record it
   filed, with a whole record's room behind for the new message, the
   source leaves are visited as the reads would have visited them (the
   cache evicts by that order) but their records are not read again. Else
   (a record did not pack, or found no room, and the gathering ended the
   staging at the rows' end) every record is read and packed again from
   the rows' start, with the status and the damage report that reading
   answers. */
static quil_status_t quil_lc_measure_(quil_txn_t *txn, const quil_block_ref_t *sources, uint32_t source_count, uint8_t replica_count, uint16_t owner_id, quil_lc_entry_t *entries, uint32_t n, uint32_t message, bool added, uint32_t staged, const void *new_key, uint8_t new_key_len, const void *new_val, uint16_t new_val_len, uint32_t *out_written)
{
    bool damaged = false;
    const bool read = staged + (uint32_t)QUIL_LEAF_RECORD_PAYLOAD_MAX > QUIL_LC_STAGING_BYTES_;
    uint32_t off = read ? 0U : staged;
    quil_status_t st = quil_lc_visit_sources_(txn, sources, source_count, replica_count, owner_id, entries, 0U, n, read, new_key, new_key_len, new_val, new_val_len, &off, &damaged);
    *out_written = UINT32_MAX;
    if (st == QUIL_OK && message < n)
    {
        st = quil_lc_stage_entry_(txn->db, replica_count, &entries[message], entries[message].type, NULL, 0U, new_key, new_key_len, new_val, new_val_len, &off, &damaged);
        if (added)
        {
            *out_written = message;
        }
    }
    /* Damage is reported once no visit is held. */
    return damaged ? quil_betree_damage_(txn->db, owner_id, sources[0].replicas[0]) : st;
}

/* Writes entries [0, split) into one new block and [split, n) into a
   second when split < n, then retires the source leaves: only once their
   replacement is written. The source leaves are visited again where each
   part would have read them while writing it, so that the cache evicts as
   it would have. */
static quil_status_t quil_lc_rewrite_(quil_txn_t *txn, const quil_block_ref_t *sources, uint32_t source_count, uint8_t replica_count, uint16_t owner_id, quil_lc_entry_t *entries, uint32_t n, uint32_t split, quil_block_ref_t *out_left, quil_block_ref_t *out_right)
{
    quil_db_t *db = txn->db;
    const uint64_t report_id = sources[0].replicas[0];
    bool damaged = false;
    uint32_t off = 0U;
    uint32_t s;
    quil_status_t st = QUIL_OK;
    if (source_count > 1U && split < n)
    {
        st = quil_lc_visit_sources_(txn, sources, source_count, replica_count, owner_id, entries, 0U, split, false, NULL, 0U, NULL, 0U, &off, &damaged);
    }
    if (st == QUIL_OK)
    {
        st = quil_betree_fill_block_(db, replica_count, owner_id, report_id, 0U, split, &quil_lc_records_, out_left);
    }
    if (st == QUIL_OK && split < n)
    {
        st = quil_lc_visit_sources_(txn, sources, source_count, replica_count, owner_id, entries, split, n, false, NULL, 0U, NULL, 0U, &off, &damaged);
        if (st == QUIL_OK)
        {
            st = quil_betree_fill_block_(db, replica_count, owner_id, report_id, split, n, &quil_lc_records_, out_right);
        }
    }
    for (s = 0U; st == QUIL_OK && s < source_count; ++s)
    {
        st = quil_record_retired_ref_(db, &sources[s], replica_count);
    }
    return st;
}

/* Rewrites a full leaf merged with one message into one new block, or two.
   A record that cannot be read fails the rewrite: dropping it would lose the
   row when the old leaf is freed. The old leaf is retired only once its
   replacement is written. */
static quil_status_t quil_betree_leaf_compact_(quil_txn_t *txn, const quil_block_ref_t *old_leaf_ref_in, uint8_t replica_count, uint16_t owner_id, uint8_t new_msg_type, const void *new_key, uint8_t new_key_len, const void *new_val, uint16_t new_val_len, quil_block_ref_t *out_left_leaf_ref, quil_block_ref_t *out_right_leaf_ref, uint8_t *out_split_key, uint8_t *out_split_klen)
{
    quil_db_t *db = txn->db;
    const quil_block_ref_t old_ref = *old_leaf_ref_in;
    const uint64_t report_id = old_ref.replicas[0];
    quil_lc_entry_t *entries = (quil_lc_entry_t *)(void *)db->betree_compact_entries_buf_;
    quil_block_ref_t left;
    quil_block_ref_t right;
    uint32_t n = 0U;
    uint32_t split = 0U;
    uint32_t staged = 0U;
    uint32_t written = UINT32_MAX;
    uint32_t message = UINT32_MAX;
    bool added = false;
    quil_status_t st;
    QUIL_ASSERT(txn->sb == &db->superblock);
    memset(&right, 0, sizeof(right));
    st = quil_lc_gather_(txn, &old_ref, replica_count, owner_id, 0U, entries, &n, NULL, &staged);
    if (st != QUIL_OK)
    {
        return st;
    }
    if (new_msg_type == QUIL_MSG_DELETE)
    {
        quil_lc_remove_(entries, &n, (const uint8_t *)new_key, new_key_len);
    }
    else if (new_msg_type == QUIL_MSG_INSERT || new_msg_type == QUIL_MSG_INSERT_OVF)
    {
        const uint32_t before = n;
        st = quil_lc_put_(db, owner_id, report_id, entries, &n, new_msg_type == QUIL_MSG_INSERT ? QUIL_REC_LEAF_INSERT : QUIL_REC_LEAF_INSERT_OVF, (const uint8_t *)new_key, new_key_len, &message);
        added = n > before;
    }
    if (st == QUIL_OK && n == 0U && new_msg_type != QUIL_MSG_DELETE && new_key == NULL)
    {
        /* Only a rewrite without a message finds no row: a leaf is never an
           empty block, so there is none left. The repair, which drops the
           leaf's pivot too, passes no key. */
        memset(&left, 0, sizeof(left));
        if (out_left_leaf_ref != NULL)
        {
            *out_left_leaf_ref = left;
        }
        if (out_right_leaf_ref != NULL)
        {
            *out_right_leaf_ref = right;
        }
        return quil_record_retired_ref_(db, &old_ref, replica_count);
    }
    if (st == QUIL_OK && n == 0U)
    {
        /* A leaf is never an empty block: a delete record of the key keeps
           it, which no row has. So does the copy of a leaf whose marker
           failed after deletes emptied it (a key of its range given, no
           message): its parent goes on naming a leaf, where a pivot to no
           block would cut the range off from every reader. */
        st = quil_lc_put_(db, owner_id, report_id, entries, &n, QUIL_REC_LEAF_DELETE, (const uint8_t *)new_key, new_key_len, &message);
    }
    if (st == QUIL_OK)
    {
        st = quil_lc_measure_(txn, &old_ref, 1U, replica_count, owner_id, entries, n, message, added, staged, new_key, new_key_len, new_val, new_val_len, &written);
    }
    if (st == QUIL_OK)
    {
        st = quil_betree_split_point_(db, owner_id, report_id, entries, n, quil_lc_shape_, replica_count, written, new_msg_type != QUIL_MSG_DELETE, quil_leaf_room_(owner_id), &split);
    }
    if (st == QUIL_OK)
    {
        st = quil_lc_rewrite_(txn, &old_ref, 1U, replica_count, owner_id, entries, n, split, &left, &right);
    }
    if (st != QUIL_OK)
    {
        return st;
    }
    if (out_left_leaf_ref != NULL)
    {
        *out_left_leaf_ref = left;
    }
    if (out_right_leaf_ref != NULL)
    {
        *out_right_leaf_ref = right;
    }
    if (out_split_key != NULL && out_split_klen != NULL)
    {
        *out_split_klen = split < n ? entries[split].klen : 0U;
        if (split < n)
        {
            memcpy(out_split_key, entries[split].key, entries[split].klen);
        }
    }
    return QUIL_OK;
}

/* Adds a row that a rewrite of its leaf keeps, in key order, to the bytes
   kept and to where the rows would end: the block's end once one does not
   fit. */
static inline void quil_lc_keep_row_(uint8_t type, uint16_t length, uint8_t replica_count, uint32_t *io_kept, uint32_t *io_end, bool *io_fits)
{
    *io_kept += (uint32_t)QUIL_RECORD_OVERHEAD + length;
    if (*io_fits && !quil_tree_record_fits_after_(*io_end, type, length, replica_count, io_end))
    {
        *io_end = QUIL_BLOCK_SIZE;
        *io_fits = false;
    }
}

/* The merge test's figures of a visited leaf read through its key table:
   every record's CRC checked, in one call for all of them before any is
   looked at in place, as a gathering would read them, but only the latest
   record the transaction sees of each key looked at again, instead of each
   decoded and filed in the entry table. The key table holds
   every record of the leaf's kinds by key, latest first; a record it could
   not decode leaves it unusable. false, with nothing worked out, for a leaf
   the gathering must read: no usable key table, a record that fails its
   check, one the transaction sees without a key (the gathering reports
   those), or more records than its table takes. Which records the
   transaction sees is decided once, as each is read, and kept a byte a
   record in the entry table's memory, which the gathering this test stands
   in for would fill: the chains of the key table then ask no record again. */
static bool quil_lc_live_by_keys_(const quil_txn_t *txn, const quil_rcache_slot_t *slot, const quil_block_ref_t *leaf, uint8_t replica_count, uint32_t *out_seen, uint32_t *out_kept, uint32_t *out_end)
{
    const uint64_t own_seq = txn->db->superblock.commit_seq;
    quil_lc_last_seq_t last_seq = quil_lc_last_seq_(txn, own_seq);
    uint8_t *const sees = (uint8_t *)(void *)txn->db->betree_compact_entries_buf_;
    const uint32_t count = slot->valid_records;
    uint32_t seen = 0U;
    uint32_t kept = 0U;
    uint32_t end = 0U;
    bool fits = true;
    uint32_t i;
    if (!slot->record0_is_tree || !slot->keys_usable_ || slot->keys_internal_ || slot->valid_records == 0U || slot->keys_built_ != slot->valid_records || slot->valid_records > QUIL_LEAF_COMPACT_MAX_ENTRIES)
    {
        return false;
    }
    /* Every record is checked before any is looked at, in place. */
    if (quil_cache_visit_check(slot, 0U, slot->valid_records) != slot->valid_records)
    {
        return false;
    }
    for (i = 0U; i < count; ++i)
    {
        const uint8_t *const record = &slot->data[slot->record_offsets[i]];
        quil_record_header_t header;
        quil_record_header_unpack(record, &header);
        sees[i] = quil_lc_visible_(txn, slot, leaf, &header, own_seq, &last_seq);
        if (!sees[i])
        {
            continue;
        }
        /* It decoded into the key table: its key length leads it. */
        if (record[QUIL_RECORD_HEADER_BYTES] == 0U)
        {
            return false;
        }
        /* Its length read again where it lies, not kept across the test. */
        seen += (uint32_t)QUIL_RECORD_OVERHEAD + quil_rf_get_u16_(record + 1);
    }
    for (i = 0U; i < slot->key_count_; ++i)
    {
        uint32_t j = slot->key_order_[i];
        for (;;)
        {
            if (sees[j])
            {
                quil_record_header_t header;
                quil_record_header_unpack(&slot->data[slot->record_offsets[j]], &header);
                if (header.type != QUIL_REC_LEAF_DELETE && QUIL_ROWS_END_AT_SUM_)
                {
                    /* Its end is worked out from the sum once. */
                    kept += (uint32_t)QUIL_RECORD_OVERHEAD + header.length;
                }
                else if (header.type != QUIL_REC_LEAF_DELETE)
                {
                    quil_lc_keep_row_(header.type, header.length, replica_count, &kept, &end, &fits);
                }
                break;
            }
            /* A chain ends on a record naming itself. */
            if (slot->key_prev_[j] >= j)
            {
                break;
            }
            j = slot->key_prev_[j];
        }
    }
    if (QUIL_ROWS_END_AT_SUM_)
    {
        /* Rows of a leaf, each with the marker's room behind it, fit one
           after another as long as their sum does: their end is their sum
           until the sum with that room passes the block. */
        end = kept + (uint32_t)QUIL_RECORD_OVERHEAD > (uint32_t)QUIL_BLOCK_SIZE ? (uint32_t)QUIL_BLOCK_SIZE : kept;
    }
    *out_seen = seen;
    *out_kept = kept;
    *out_end = end;
    return true;
}

/* Where the rows of a leaf would end if it were rewritten alone, in
   *out_end (a record packs again to the length it was stored with), and the
   bytes of its records that such a rewrite would drop, in *out_dropped:
   deletes and the rows and versions they end. Read through the leaf's key
   table where it serves, else by gathering the leaf. The table built here
   serves the next test and lookup of the leaf too. */
static quil_status_t quil_betree_leaf_live_end_(quil_txn_t *txn, const quil_block_ref_t *leaf, uint8_t replica_count, uint16_t owner_id, uint32_t *out_end, uint32_t *out_dropped)
{
    quil_db_t *db = txn->db;
    quil_lc_entry_t *entries = (quil_lc_entry_t *)(void *)db->betree_compact_entries_buf_;
    const quil_rcache_slot_t *slot = NULL;
    uint32_t n = 0U;
    uint32_t seen = 0U;
    uint32_t kept = 0U;
    uint32_t damaged = 0U;
    uint32_t i;
    quil_status_t st = QUIL_OK;
    quil_rcache_status_t cs = quil_cache_visit_keyed(&db->rcache, leaf, replica_count, owner_id, &slot);
    if (cs != QUIL_CACHE_OK)
    {
        return quil_betree_cache_status_(cs);
    }
    *out_end = 0U;
    if (!quil_lc_live_by_keys_(txn, slot, leaf, replica_count, &seen, &kept, out_end))
    {
        bool fits = true;
        seen = 0U;
        st = quil_lc_gather_in_(txn, slot, leaf, replica_count, 0U, entries, &n, &seen, &damaged, NULL);
        for (i = 0U; st == QUIL_OK && i < n; ++i)
        {
            quil_lc_keep_row_(entries[i].type, entries[i].packed_len, replica_count, &kept, out_end, &fits);
        }
    }
    quil_cache_visit_end(&db->rcache);
    /* Each row kept is a record counted among those seen. */
    *out_dropped = seen > kept ? seen - kept : 0U;
    if (st == QUIL_ERR_CORRUPT)
    {
        return quil_betree_damage_(db, owner_id, leaf->replicas[0]);
    }
    quil_betree_report_damaged_(db, owner_id, leaf, damaged);
    return st;
}

/* Rewrites two neighbouring leaves, left before right in key order, into one
   new block when their rows fit one, and retires both; *out_merged says
   whether it did. A merge runs for a delete and, like its rewrite, keeps no
   room. keep_key is a key of their range: two leaves without a row leave a
   delete record of it, since a leaf is never an empty block. */
static quil_status_t quil_betree_leaf_merge_(quil_txn_t *txn, const quil_block_ref_t *left, const quil_block_ref_t *right, uint8_t replica_count, uint16_t owner_id, const void *keep_key, uint8_t keep_klen, quil_block_ref_t *out_merged_ref, bool *out_merged)
{
    quil_db_t *db = txn->db;
    quil_lc_entry_t *entries = (quil_lc_entry_t *)(void *)db->betree_compact_entries_buf_;
    quil_block_ref_t sources[2];
    quil_block_ref_t unused;
    uint32_t n = 0U;
    uint32_t count = 0U;
    uint32_t staged = 0U;
    uint32_t written = UINT32_MAX;
    uint32_t message = UINT32_MAX;
    quil_status_t st;
    quil_rcache_status_t cs;
    *out_merged = false;
    sources[0] = *left;
    sources[1] = *right;
    memset(&unused, 0, sizeof(unused));
    st = quil_lc_gather_(txn, &sources[0], replica_count, owner_id, 0U, entries, &n, NULL, &staged);
    if (st != QUIL_OK)
    {
        return st;
    }
    cs = quil_cache_record_count(&db->rcache, &sources[1], replica_count, owner_id, &count);
    if (cs != QUIL_CACHE_OK)
    {
        return quil_betree_cache_status_(cs);
    }
    /* More records than the table holds do not fit one block anyway. */
    if (count > QUIL_LEAF_COMPACT_MAX_ENTRIES - n)
    {
        return QUIL_OK;
    }
    st = quil_lc_gather_(txn, &sources[1], replica_count, owner_id, QUIL_LC_SECOND_, entries, &n, NULL, &staged);
    if (st == QUIL_OK && n == 0U)
    {
        st = quil_lc_put_(db, owner_id, sources[0].replicas[0], entries, &n, QUIL_REC_LEAF_DELETE, (const uint8_t *)keep_key, keep_klen, &message);
    }
    if (st == QUIL_OK)
    {
        st = quil_lc_measure_(txn, sources, 2U, replica_count, owner_id, entries, n, message, false, staged, keep_key, keep_klen, NULL, 0U, &written);
    }
    if (st != QUIL_OK || !quil_betree_part_fits_(entries, 0U, n, quil_lc_shape_, replica_count))
    {
        return st;
    }
    st = quil_lc_rewrite_(txn, sources, 2U, replica_count, owner_id, entries, n, n, out_merged_ref, &unused);
    *out_merged = st == QUIL_OK;
    return st;
}

/* A pivot of an internal rewrite. Its payload (key length, key, child) lies
   at off in the staging rows, as the node held it and as the rewrite writes
   it again: the key right behind the length. The node's pivots lie where the
   node holds them, the rows a copy of its bytes; a new one lies behind. */
typedef struct
{
    uint32_t off;
    uint16_t packed_len;
    uint8_t klen;
} quil_ip_entry_t;

_Static_assert(offsetof(quil_ip_entry_t, packed_len) == sizeof(uint32_t), "a pivot entry is read as a record of a run");

#define QUIL_IP_MAX_ENTRIES_ ((uint32_t)(QUIL_LEAF_COMPACT_ENTRIES_BYTES / sizeof(quil_ip_entry_t)))

QUIL_TABLE_INLINE_ bool quil_ip_find_(const uint8_t *staging, const quil_ip_entry_t *entries, uint32_t count, const uint8_t *key, uint8_t klen, uint32_t *out_pos)
{
    return quil_table_find_(entries, sizeof(quil_ip_entry_t), offsetof(quil_ip_entry_t, off), offsetof(quil_ip_entry_t, klen), staging + 1, count, key, klen, out_pos);
}

static uint8_t *quil_ip_child_(uint8_t *staging, const quil_ip_entry_t *e)
{
    return staging + e->off + 1U + e->klen;
}

/* Files a new separator's pivot, its payload at off in the staging rows,
   at pos; false when the table is full. */
static inline bool quil_ip_insert_at_(quil_ip_entry_t *entries, uint32_t *count, uint32_t pos, uint32_t off, uint8_t klen, uint16_t packed_len)
{
    if (*count >= QUIL_IP_MAX_ENTRIES_)
    {
        return false;
    }
    if (pos < *count)
    {
        memmove(&entries[pos + 1U], &entries[pos], (size_t)(*count - pos) * sizeof(quil_ip_entry_t));
    }
    ++*count;
    entries[pos].off = off;
    entries[pos].packed_len = packed_len;
    entries[pos].klen = klen;
    return true;
}

/* Record index of a node being visited when it is a pivot the
   transaction sees: not above its snapshot and committed, or its own.
   *out_seen is false for any other record, and for a pivot that does not
   decode, which is counted in *damaged for the caller to report once the
   visit has ended. A record that cannot be read fails the call: what it
   leads to is unknown. The separator and child point into the slot. */
static quil_status_t quil_betree_seen_pivot_in_(const quil_txn_t *txn, const quil_rcache_slot_t *slot, const quil_block_ref_t *node_ref, uint8_t replica_count, uint32_t index, uint8_t *out_klen, const uint8_t **out_sep, const uint8_t **out_child, bool *out_seen, uint32_t *damaged)
{
    quil_record_header_t header;
    const uint8_t *payload = NULL;
    quil_rcache_status_t cs = quil_cache_visit_record(slot, index, &header, &payload);
    *out_seen = false;
    if (cs != QUIL_CACHE_OK)
    {
        return quil_betree_cache_status_(cs);
    }
    if (header.type != QUIL_REC_INTERNAL_PIVOT || header.commit_seq > txn->sb->commit_seq || !quil_record_committed_in_(txn->db, slot, node_ref, header.commit_seq, quil_txn_own_seq_(txn)))
    {
        return QUIL_OK;
    }
    if (header.length > (uint32_t)QUIL_INTERNAL_PIVOT_MAX_PAYLOAD || !quil_unpack_internal_pivot(payload, header.length, replica_count, out_klen, out_sep, out_child))
    {
        ++*damaged;
        return QUIL_OK;
    }
    *out_seen = true;
    return QUIL_OK;
}

/* The live pivots of a node through its key table, once every record's CRC
   is checked: the table lists the node's separators in order, each with
   the chain of its pivots, latest first, so the latest pivot the
   transaction sees of each is found down its chain and filed behind the
   last entry, with no search of the entry table for it and no older
   version looked at. Every pivot in the table decoded when it was filed,
   and its key length is the payload's first byte. *out_end is where the
   last payload filed ends. false, with nothing filed, for a node whose
   pivots must be resolved in record order: no usable key table of its
   records, or more records than the entry table takes. */
static bool quil_ip_gather_by_keys_(const quil_txn_t *txn, const quil_rcache_slot_t *slot, const quil_block_ref_t *node_ref, uint8_t replica_count, quil_lc_last_seq_t *io_last, quil_ip_entry_t *entries, uint32_t *out_count, uint32_t *out_end)
{
    /* The slot's arrays and counts stay in locals over the walk: through
       the slot they were loaded again behind every entry stored. */
    const uint8_t *const data = slot->data;
    const quil_cache_rec_ix_t *const order_of = slot->key_order_;
    const quil_cache_rec_ix_t *const prev_of = slot->key_prev_;
    const uint64_t own_seq = quil_txn_own_seq_(txn);
    const uint64_t snapshot = txn->sb->commit_seq;
    const uint32_t keys = slot->key_count_;
    quil_lc_last_seq_t last = *io_last;
    uint32_t count = 0U;
    uint32_t latest = 0U;
    uint32_t k;
    if (!slot->record0_is_tree || !slot->keys_usable_ || !slot->keys_internal_ || slot->replica_count != replica_count || slot->keys_built_ != slot->valid_records || slot->valid_records > QUIL_IP_MAX_ENTRIES_)
    {
        return false;
    }
    for (k = 0U; k < keys; ++k)
    {
        uint32_t j = order_of[k];
        for (;;)
        {
            const uint32_t off = slot->record_offsets[j] + (uint32_t)QUIL_RECORD_HEADER_BYTES;
            quil_record_header_t header;
            quil_record_header_unpack(&data[off - QUIL_RECORD_HEADER_BYTES], &header);
            if (header.commit_seq != last.seq)
            {
                last.seq = header.commit_seq;
                last.counts = header.commit_seq <= snapshot && quil_record_committed_in_(txn->db, slot, node_ref, header.commit_seq, own_seq);
            }
            if (last.counts)
            {
                quil_ip_entry_t *const e = &entries[count++];
                e->off = off;
                e->packed_len = header.length;
                e->klen = data[off];
                latest = j > latest ? j : latest;
                break;
            }
            /* A chain ends on a record naming itself. */
            if (prev_of[j] >= j)
            {
                break;
            }
            j = prev_of[j];
        }
    }
    /* Records lie in index order: the latest one filed ends the last
       payload. */
    *out_end = 0U;
    if (count > 0U)
    {
        const uint32_t at = slot->record_offsets[latest];
        *out_end = at + (uint32_t)QUIL_RECORD_HEADER_BYTES + quil_rf_get_u16_(&data[at + 1U]);
    }
    *io_last = last;
    *out_count = count;
    return true;
}

/* The live pivots of a node, the latest of each separator, in key order.
   Each entry names its payload by where it lies in the node: a later pivot
   of a separator is as long as the one before and takes its entry. Once
   every pivot is read and checked, the node's bytes up to the last one go
   to the staging rows in one copy, each payload at its offset, instead of
   a copy of each; *out_staged is where the rows' free part starts. Whether
   the pivots of a commit sequence count is decided once for each run of
   them, as a leaf's gathering does. A pivot that cannot be read fails the
   call: a subtree left out would be lost. */
static quil_status_t quil_betree_resolve_live_pivots_(quil_txn_t *txn, const quil_block_ref_t *node_ref, uint8_t replica_count, uint16_t owner_id, quil_ip_entry_t *entries, uint32_t *out_count, uint32_t *out_staged)
{
    quil_db_t *db = txn->db;
    uint8_t *const staging = quil_lc_staging_(db);
    const uint64_t own_seq = quil_txn_own_seq_(txn);
    const quil_rcache_slot_t *slot = NULL;
    quil_lc_last_seq_t last;
    quil_status_t st = QUIL_OK;
    uint32_t damaged = 0U;
    uint32_t n = 0U;
    uint32_t end = 0U;
    uint32_t checked;
    uint32_t i;
    bool keyed = false;
    quil_rcache_status_t cs = quil_cache_visit_begin(&db->rcache, node_ref, replica_count, owner_id, &slot);
    *out_staged = 0U;
    if (cs != QUIL_CACHE_OK)
    {
        return quil_betree_cache_status_(cs);
    }
    last.seq = own_seq;
    last.counts = own_seq <= txn->sb->commit_seq && quil_record_committed_in_(db, slot, node_ref, own_seq, own_seq);
    /* Every record is checked in one call before any is looked at, in
       place; those before one that fails count as they would read one by
       one, and that one fails the call. */
    checked = quil_cache_visit_check(slot, 0U, slot->valid_records);
    /* A key table the descent left is brought up to date with the pivots
       appended since and serves; a node without one, which the cache loaded
       again since, is resolved in record order. */
    if (checked == slot->valid_records && slot->keys_built_ != 0U)
    {
        quil_cache_visit_keys(&db->rcache, slot);
        keyed = quil_ip_gather_by_keys_(txn, slot, node_ref, replica_count, &last, entries, &n, &end);
    }
    for (i = keyed ? checked : 0U; i < checked; ++i)
    {
        const uint8_t *const record = &slot->data[slot->record_offsets[i]];
        const uint8_t *const payload = record + QUIL_RECORD_HEADER_BYTES;
        quil_record_header_t header;
        const uint8_t *key = NULL;
        const uint8_t *child = NULL;
        uint8_t klen = 0U;
        uint32_t pos = 0U;
        uint32_t off;
        quil_record_header_unpack(record, &header);
        if (header.type != QUIL_REC_INTERNAL_PIVOT)
        {
            continue;
        }
        if (header.commit_seq != last.seq)
        {
            last.seq = header.commit_seq;
            last.counts = header.commit_seq <= txn->sb->commit_seq && quil_record_committed_in_(db, slot, node_ref, header.commit_seq, own_seq);
        }
        if (!last.counts)
        {
            continue;
        }
        if (header.length > (uint32_t)QUIL_INTERNAL_PIVOT_MAX_PAYLOAD || !quil_unpack_internal_pivot(payload, header.length, replica_count, &klen, &key, &child))
        {
            ++damaged;
            continue;
        }
        off = (uint32_t)(payload - slot->data);
        end = off + header.length;
        if (quil_ip_find_(slot->data, entries, n, key, klen, &pos))
        {
            entries[pos].off = off;
            continue;
        }
        if (!quil_ip_insert_at_(entries, &n, pos, off, klen, header.length))
        {
            QUIL_ASSERT(false);
            st = QUIL_ERR_CORRUPT;
            break;
        }
    }
    if (st == QUIL_OK && checked < slot->valid_records)
    {
        st = quil_betree_cache_status_(QUIL_CACHE_ERR_NOT_FOUND);
    }
    /* Records lie in index order: the last pivot ends the last payload. */
    if (st == QUIL_OK)
    {
        memcpy(staging, slot->data, end);
        *out_staged = end;
    }
    quil_cache_visit_end(&db->rcache);
    quil_betree_report_damaged_(db, owner_id, node_ref, damaged);
    *out_count = n;
    return st;
}

static const quil_betree_records_t quil_ip_records_ = {(uint32_t)sizeof(quil_ip_entry_t), (uint8_t)QUIL_REC_INTERNAL_PIVOT};

static void quil_ip_shape_(const void *table, uint32_t i, uint8_t *out_type, uint16_t *out_len)
{
    *out_type = QUIL_REC_INTERNAL_PIVOT;
    *out_len = ((const quil_ip_entry_t *)table)[i].packed_len;
}


/* A pivot an internal rewrite adds or takes out, besides the one it points
   at a new child. */
typedef struct
{
    bool insert;               /* (key, child) is added */
    bool drop;                 /* key is taken out: its child was merged */
    const uint8_t *key;
    uint8_t klen;
    const quil_block_ref_t *child;
} quil_ip_change_t;

/* Rewrites an internal node with the pivot the descent followed pointed at
   upd_child (none when NULL) and the change: one pivot more, or one less. */
static quil_status_t quil_betree_internal_compact_(quil_txn_t *txn, const quil_block_ref_t *old_node_ref, uint8_t replica_count, uint16_t owner_id, const uint8_t *upd_key, uint8_t upd_klen, const quil_block_ref_t *upd_child, const quil_ip_change_t *change, quil_block_ref_t *out_left_ref, quil_block_ref_t *out_right_ref, uint8_t *out_split_key, uint8_t *out_split_klen)
{
    quil_db_t *db = txn->db;
    const quil_block_ref_t old_ref = *old_node_ref;
    const uint64_t report_id = old_ref.replicas[0];
    quil_ip_entry_t *entries = (quil_ip_entry_t *)(void *)db->betree_compact_entries_buf_;
    uint8_t *const staging = quil_lc_staging_(db);
    uint8_t fat[QUIL_FAT_PTR_BYTES_MAX];
    quil_block_ref_t left;
    quil_block_ref_t right;
    uint32_t n = 0U;
    uint32_t split = 0U;
    uint32_t pos = 0U;
    uint32_t staged = 0U;
    uint32_t written;
    quil_status_t st;
    QUIL_ASSERT(txn->sb == &db->superblock);
    memset(&right, 0, sizeof(right));
    st = quil_betree_resolve_live_pivots_(txn, &old_ref, replica_count, owner_id, entries, &n, &staged);
    if (st != QUIL_OK)
    {
        return st;
    }
    if (upd_child != NULL)
    {
        if (!quil_ip_find_(staging, entries, n, upd_key, upd_klen, &pos))
        {
            QUIL_ASSERT(false);
            return quil_betree_damage_(db, owner_id, report_id);
        }
        (void)quil_block_ref_pack(upd_child, replica_count, fat);
        memcpy(quil_ip_child_(staging, &entries[pos]), fat, QUIL_FAT_PTR_BYTES(replica_count));
    }
    written = UINT32_MAX;
    if (change->insert)
    {
        (void)quil_block_ref_pack(change->child, replica_count, fat);
        if (quil_ip_find_(staging, entries, n, change->key, change->klen, &pos))
        {
            memcpy(quil_ip_child_(staging, &entries[pos]), fat, QUIL_FAT_PTR_BYTES(replica_count));
        }
        else
        {
            /* The staging rows hold one block's bytes and room for this one. */
            const uint16_t packed_len = quil_pack_internal_pivot(staging + staged, (uint32_t)QUIL_INTERNAL_PIVOT_MAX_PAYLOAD, change->key, change->klen, fat, replica_count);
            if (packed_len == 0U || !quil_ip_insert_at_(entries, &n, pos, staged, change->klen, packed_len))
            {
                return quil_betree_damage_(db, owner_id, report_id);
            }
            written = pos;
        }
    }
    else if (change->drop)
    {
        /* Never the first pivot: the node's range starts there. */
        if (!quil_ip_find_(staging, entries, n, change->key, change->klen, &pos) || pos == 0U)
        {
            QUIL_ASSERT(false);
            return quil_betree_damage_(db, owner_id, report_id);
        }
        memmove(&entries[pos], &entries[pos + 1U], (size_t)(n - pos - 1U) * sizeof(quil_ip_entry_t));
        --n;
    }
    st = quil_betree_split_point_(db, owner_id, report_id, entries, n, quil_ip_shape_, replica_count, written, true, (uint32_t)QUIL_INTERNAL_ROOM_, &split);
    if (st != QUIL_OK)
    {
        return st;
    }
    st = quil_betree_fill_block_(db, replica_count, owner_id, report_id, 0U, split, &quil_ip_records_, &left);
    if (st == QUIL_OK && split < n)
    {
        st = quil_betree_fill_block_(db, replica_count, owner_id, report_id, split, n, &quil_ip_records_, &right);
    }
    if (st != QUIL_OK)
    {
        return st;
    }
    st = quil_record_retired_ref_(db, &old_ref, replica_count);
    if (st != QUIL_OK)
    {
        return st;
    }
    if (out_left_ref != NULL)
    {
        *out_left_ref = left;
    }
    if (out_right_ref != NULL)
    {
        *out_right_ref = right;
    }
    if (out_split_key != NULL && out_split_klen != NULL)
    {
        *out_split_klen = split < n ? entries[split].klen : 0U;
        if (split < n && entries[split].klen > 0U)
        {
            memcpy(out_split_key, staging + entries[split].off + 1U, entries[split].klen);
        }
    }
    return QUIL_OK;
}

/* The message's leaf record into payload_buf; a value over the inline cap
   goes to an overflow chain first, whose reference lands in ovf_ref_buf. */
static quil_status_t quil_pack_or_promote_(quil_txn_t *txn, uint8_t replica_count, uint16_t owner_id, uint8_t msg_type, const void *key, uint32_t key_len, const void *val, uint32_t val_len, uint8_t *payload_buf, uint8_t *ovf_ref_buf, uint8_t *out_rec_type, uint16_t *out_plen)
{
    uint16_t plen = 0U;
    uint8_t type;
    if (msg_type == QUIL_MSG_INSERT)
    {
        const uint32_t cap = QUIL_LEAF_DIRECT_PAYLOAD_CAP_(key_len, replica_count);
        type = QUIL_REC_LEAF_INSERT;
        if (val_len <= cap)
        {
            plen = quil_pack_leaf_insert(payload_buf, cap, key, (uint8_t)key_len, val, (uint16_t)val_len);
        }
        if (plen == 0U)
        {
            quil_status_t st = quil_emit_ovf_chain_(txn, val, val_len, replica_count, owner_id, ovf_ref_buf);
            if (st != QUIL_OK)
            {
                return st;
            }
            type = QUIL_REC_LEAF_INSERT_OVF;
            plen = quil_pack_leaf_insert_ovf(payload_buf, QUIL_LEAF_RECORD_PAYLOAD_MAX, key, (uint8_t)key_len, ovf_ref_buf, replica_count);
        }
    }
    else if (msg_type == QUIL_MSG_DELETE)
    {
        type = QUIL_REC_LEAF_DELETE;
        plen = quil_pack_leaf_delete(payload_buf, QUIL_LEAF_RECORD_PAYLOAD_MAX, key, (uint8_t)key_len);
    }
    else if (msg_type == QUIL_MSG_INSERT_OVF)
    {
        type = QUIL_REC_LEAF_INSERT_OVF;
        plen = quil_pack_leaf_insert_ovf(payload_buf, QUIL_LEAF_RECORD_PAYLOAD_MAX, key, (uint8_t)key_len, val, replica_count);
    }
    else
    {
        return QUIL_ERR_PARAM;
    }
    *out_rec_type = type;
    *out_plen = plen;
    return QUIL_OK;
}

/* Appends one pivot (separator, child) to a parent: QUIL_ERR_FULL asks for
   the parent's compaction. The caller records the parent's path in the
   marker stacks where it is not a block of its own transaction. */
static quil_status_t quil_betree_put_pivot_(quil_db_t *db, const quil_block_ref_t *parent, uint8_t replica_count, uint16_t owner_id, const uint8_t *sep, uint8_t sep_klen, const quil_block_ref_t *child, uint8_t *payload, uint32_t capacity)
{
    uint8_t fat[QUIL_FAT_PTR_BYTES_MAX];
    uint16_t plen;
    quil_rcache_status_t cs;
    (void)quil_block_ref_pack(child, replica_count, fat);
    plen = quil_pack_internal_pivot(payload, capacity, sep, sep_klen, fat, replica_count);
    if (plen == 0U)
    {
        return quil_betree_damage_(db, owner_id, parent->replicas[0]);
    }
    cs = quil_cache_append_record(&db->rcache, parent, replica_count, owner_id, QUIL_REC_INTERNAL_PIVOT, payload, plen, db->superblock.commit_seq, NULL);
    if (cs == QUIL_CACHE_ERR_FULL)
    {
        return QUIL_ERR_FULL;
    }
    if (cs != QUIL_CACHE_OK)
    {
        return quil_betree_cache_status_(cs);
    }
    quil_touched_blocks_record_(db, parent, replica_count, owner_id);
    return QUIL_OK;
}

/* The separator followed in each parent of the descent. */
typedef struct
{
    uint8_t sep[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t sep_klen;
} quil_insert_step_t;

/* A block rewritten on a descent path, on its way up: node replaced the
   block whose primary was old_child, and when it split, right is its right
   half, under split_key. */
typedef struct
{
    quil_block_ref_t node;
    quil_block_ref_t right;
    uint64_t old_child;
    bool pending;
    uint8_t split_key[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t split_klen;
} quil_carry_t;

/* How a carry treats the parents on its way up. */
#define QUIL_CARRY_IN_PLACE_ 0U         /* a parent takes the pivots while it has room */
#define QUIL_CARRY_REWRITE_UNWRITABLE_ 1U /* and is rewritten where it takes no write */
#define QUIL_CARRY_COPY_PATH_ 2U        /* every parent is rewritten: nothing written is changed */

/* Carries a rewritten block up through parents[0 .. depth), the root first:
   each parent takes the pivots of the new block (and of its right half), or
   is rewritten when full and carries on; a root that splits grows a new
   root. rewrite says which parents are rewritten besides the full ones.
   *io_root is the tree's root, before and after. */
static quil_status_t quil_betree_carry_up_(quil_txn_t *txn, const quil_block_ref_t *parents, const quil_insert_step_t *path, uint32_t depth, quil_carry_t *c, uint8_t replica_count, uint16_t owner_id, uint8_t rewrite, quil_block_ref_t *io_root)
{
    quil_db_t *db = txn->db;
    uint8_t pivot[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint32_t i = depth;
    quil_status_t st;
    quil_rcache_status_t cs;
    if (depth == 0U)
    {
        *io_root = c->node;
    }
    while (i-- > 0U)
    {
        quil_block_ref_t parent = parents[i];
        quil_block_ref_t new_left;
        quil_block_ref_t new_right;
        uint8_t new_split[QUIL_BETREE_MAX_PIVOT_BYTES];
        uint8_t new_split_klen = 0U;
        quil_ip_change_t change;
        if (c->node.replicas[0] == c->old_child && !c->pending)
        {
            break;
        }
        /* A leaf that kept its block while a new one took the key beyond
           it is named by its pivot already. */
        st = rewrite == QUIL_CARRY_COPY_PATH_ ? QUIL_ERR_FULL : (c->node.replicas[0] == c->old_child ? QUIL_OK : quil_betree_put_pivot_(db, &parent, replica_count, owner_id, path[i].sep, path[i].sep_klen, &c->node, pivot, (uint32_t)sizeof(pivot)));
        if (st == QUIL_OK && c->pending)
        {
            st = quil_betree_put_pivot_(db, &parent, replica_count, owner_id, c->split_key, c->split_klen, &c->right, pivot, (uint32_t)sizeof(pivot));
        }
        if (st == QUIL_OK)
        {
            quil_marker_stacks_record_path_(db, owner_id, parents, i, parents[i].replicas[0]);
            c->pending = false;
            break;
        }
        if (st != QUIL_ERR_FULL && !(rewrite != QUIL_CARRY_IN_PLACE_ && st == QUIL_ERR_IO))
        {
            return st;
        }
        change.insert = c->pending;
        change.drop = false;
        change.key = c->split_key;
        change.klen = c->split_klen;
        change.child = &c->right;
        st = quil_betree_internal_compact_(txn, &parent, replica_count, owner_id, path[i].sep, path[i].sep_klen, &c->node, &change, &new_left, &new_right, new_split, &new_split_klen);
        if (st != QUIL_OK)
        {
            return st;
        }
        c->old_child = parent.replicas[0];
        c->node = new_left;
        c->right = new_right;
        c->pending = new_right.replicas[0] != 0U;
        c->split_klen = new_split_klen;
        if (new_split_klen > 0U)
        {
            memcpy(c->split_key, new_split, new_split_klen);
        }
        if (i == 0U)
        {
            *io_root = c->node;
        }
    }
    if (c->pending)
    {
        quil_block_ref_t root;
        uint8_t *row = db->betree_work_buf_[5];
        if (quil_alloc_block_ref(db, replica_count, &root) != QUIL_OK)
        {
            return QUIL_ERR_FULL;
        }
        root.tag = db->superblock.commit_seq;
        cs = quil_cache_init_block(&db->rcache, &root, replica_count, owner_id);
        if (cs != QUIL_CACHE_OK)
        {
            return quil_betree_cache_status_(cs);
        }
        st = quil_betree_put_pivot_(db, &root, replica_count, owner_id, NULL, 0U, &c->node, row, QUIL_LEAF_RECORD_PAYLOAD_MAX);
        if (st == QUIL_OK)
        {
            st = quil_betree_put_pivot_(db, &root, replica_count, owner_id, c->split_key, c->split_klen, &c->right, row, QUIL_LEAF_RECORD_PAYLOAD_MAX);
        }
        if (st != QUIL_OK)
        {
            return st == QUIL_ERR_FULL ? QUIL_ERR_IO : st;
        }
        *io_root = root;
    }
    return QUIL_OK;
}

/* The key of leaf record index of a visited leaf, pointing into the slot;
   false for a marker, and *out_other for a record of any other kind or one
   that cannot be read or decoded. */
static bool quil_betree_leaf_key_in_(const quil_rcache_slot_t *slot, uint8_t replica_count, uint32_t index, const uint8_t **out_key, uint8_t *out_klen, bool *out_other)
{
    quil_record_header_t header;
    const uint8_t *payload = NULL;
    const uint8_t *rest = NULL;
    uint16_t vlen = 0U;
    *out_other = true;
    if (quil_cache_visit_record(slot, index, &header, &payload) != QUIL_CACHE_OK)
    {
        return false;
    }
    if (header.type == QUIL_REC_COMMIT_MARKER)
    {
        *out_other = false;
        return false;
    }
    if (header.type != QUIL_REC_LEAF_INSERT && header.type != QUIL_REC_LEAF_INSERT_OVF && header.type != QUIL_REC_LEAF_DELETE)
    {
        return false;
    }
    *out_other = quil_cache_leaf_entry(&header, payload, replica_count, out_klen, out_key, &rest, &vlen) != QUIL_CACHE_OK || *out_key == NULL;
    return !*out_other;
}

/* Whether the record about to be appended to a leaf opens a leaf of its own
   instead: it would be the first to reach into the leaf's room, its key is
   above every key the leaf holds, and so was the key of the leaf record
   appended last. Keys that rise fill their leaves this way up to the room
   and no further, and the room stays for changes of the rows: filled to the
   end instead, the leaf would be rewritten for the next key with its
   room's rows copied into the right block, one block more programmed for
   every leaf while keys only rise. Where the last record changed a row
   below the top, or the leaf holds the tops of several ranges written by
   turns (an index by a column of few values), it takes the record: a leaf
   opened for the top of one such range would take that range's few later
   keys alone. So it does where commit markers take more than a quarter of
   the room, as one-row transactions leave them: left as it is, the leaf
   would keep them for good, while its rewrite packs its rows without them.
   A leaf that cannot be read answers no: the append that follows meets the
   damage. */
static quil_status_t quil_betree_opens_leaf_(quil_db_t *db, const quil_block_ref_t *leaf, uint8_t replica_count, uint16_t owner_id, uint8_t rec_type, uint16_t plen, const uint8_t *key, uint8_t klen, bool *out_opens)
{
    const uint32_t room = quil_leaf_room_(owner_id);
    const quil_rcache_slot_t *slot = NULL;
    const uint8_t *top = NULL;
    uint8_t top_len = 0U;
    uint32_t markers = 0U;
    uint32_t last;
    uint32_t end = 0U;
    uint32_t i;
    bool other = false;
    quil_rcache_status_t cs;
    *out_opens = false;
    if (!QUIL_SPLIT_AT_ROOM_ || rec_type == QUIL_REC_LEAF_DELETE)
    {
        return QUIL_OK;
    }
    cs = quil_cache_visit_begin(&db->rcache, leaf, replica_count, owner_id, &slot);
    if (cs != QUIL_CACHE_OK)
    {
        return cs == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_OK;
    }
    last = slot->valid_records;
    if (last == 0U || slot->after_offset > (uint32_t)QUIL_BLOCK_SIZE - room || !quil_tree_record_fits_after_(slot->after_offset, rec_type, plen, replica_count, &end) || end <= (uint32_t)QUIL_BLOCK_SIZE - room)
    {
        quil_cache_visit_end(&db->rcache);
        return QUIL_OK;
    }
    /* The last leaf record, behind the markers that may follow it. */
    while (last-- > 0U && !quil_betree_leaf_key_in_(slot, replica_count, last, &top, &top_len, &other) && !other)
    {
        markers += (uint32_t)QUIL_RECORD_OVERHEAD;
    }
    *out_opens = top != NULL && quil_tree_key_cmp(top, top_len, key, klen) < 0;
    for (i = 0U; *out_opens && i < last; ++i)
    {
        const uint8_t *rkey = NULL;
        uint8_t rlen = 0U;
        if (quil_betree_leaf_key_in_(slot, replica_count, i, &rkey, &rlen, &other))
        {
            *out_opens = quil_tree_key_cmp(rkey, rlen, top, top_len) <= 0;
        }
        else
        {
            *out_opens = !other;
            markers += (uint32_t)QUIL_RECORD_OVERHEAD;
        }
    }
    *out_opens = *out_opens && markers <= room / 4U;
    quil_cache_visit_end(&db->rcache);
    return QUIL_OK;
}

/* Whether a node reached through a pivot of a leaf's parent is a leaf too,
   as a tree grown by splits has them: one whose first record carries its
   reference's tag and is no pivot. */
static quil_status_t quil_betree_is_leaf_(quil_db_t *db, const quil_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id, bool *out_leaf)
{
    uint8_t type0 = 0U;
    uint64_t seq0 = 0U;
    quil_rcache_status_t cs = quil_cache_read_record(&db->rcache, ref, replica_count, owner_id, 0U, &type0, NULL, 0U, NULL, &seq0);
    *out_leaf = false;
    if (cs == QUIL_CACHE_ERR_BUSY)
    {
        return QUIL_ERR_BUSY;
    }
    *out_leaf = cs == QUIL_CACHE_OK && seq0 == ref->tag && type0 != QUIL_REC_INTERNAL_PIVOT;
    return QUIL_OK;
}

/* Deletes leave leaves with few rows, whose room only keys of their own
   range can use. A leaf that a delete left at most half full is therefore
   merged with a neighbour under the same parent, the left one first, when
   the rows of both fit one block; the parent is rewritten with the left
   pivot naming the merged leaf and without the right one. Only a leaf that
   deletes emptied is merged: one holding an eighth of a block of records a
   rewrite would drop, or one that the delete rewrote (own_rewrite) from a
   block its own transaction had written, down to a quarter of a block. A
   leaf that a split left half full would come out of a merge full, to be
   split again by the next insert, and a few deletes spread over a table
   would each pay for a merge instead of appending a record. Without the
   second test, a leaf whose deletes each close a page (the cache flushes
   the leaf between them) is rewritten before its dropped records reach an
   eighth of a block, never merges, and every leaf a long delete empties
   keeps a block of its own. *out_merged says whether a merge happened; the
   parent's new node goes to out_left, and when it split, its right half
   and split key to out_right and out_split_key. */
static quil_status_t quil_betree_merge_leaf_(quil_txn_t *txn, const quil_block_ref_t *parent, const quil_insert_step_t *step, const quil_block_ref_t *leaf, bool own_rewrite, uint8_t replica_count, uint16_t owner_id, const void *key, uint8_t key_len, bool *out_merged, quil_block_ref_t *out_left, quil_block_ref_t *out_right, uint8_t *out_split_key, uint8_t *out_split_klen)
{
    quil_db_t *db = txn->db;
    quil_ip_entry_t *pivots = (quil_ip_entry_t *)(void *)db->betree_compact_entries_buf_;
    uint8_t *const staging = quil_lc_staging_(db);
    quil_block_ref_t siblings[2];
    uint8_t seps[2][QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t sep_klens[2] = {0U, 0U};
    bool has[2] = {false, false};
    uint32_t end = 0U;
    uint32_t dropped = 0U;
    uint32_t n = 0U;
    uint32_t pos = 0U;
    uint32_t staged = 0U;
    uint32_t side;
    quil_status_t st;
    *out_merged = false;
    st = quil_betree_leaf_live_end_(txn, leaf, replica_count, owner_id, &end, &dropped);
    if (st != QUIL_OK || end > (uint32_t)QUIL_BLOCK_SIZE / (own_rewrite ? 4U : 2U) || (!own_rewrite && dropped < (uint32_t)QUIL_BLOCK_SIZE / 8U))
    {
        return st;
    }
    /* The pivots' payloads lie in the staging rows, which the leaves' merge
       takes over: what it needs of them is copied out first. */
    st = quil_betree_resolve_live_pivots_(txn, parent, replica_count, owner_id, pivots, &n, &staged);
    if (st != QUIL_OK || !quil_ip_find_(staging, pivots, n, step->sep, step->sep_klen, &pos))
    {
        return st;
    }
    for (side = 0U; side < 2U; ++side)
    {
        const quil_ip_entry_t *e;
        if ((side == 0U && pos == 0U) || (side == 1U && pos + 1U >= n))
        {
            continue;
        }
        e = &pivots[side == 0U ? pos - 1U : pos + 1U];
        quil_block_ref_unpack(quil_ip_child_(staging, e), replica_count, &siblings[side]);
        sep_klens[side] = e->klen;
        if (e->klen > 0U)
        {
            memcpy(seps[side], staging + e->off + 1U, e->klen);
        }
        has[side] = siblings[side].replicas[0] != 0U && siblings[side].replicas[0] != leaf->replicas[0];
    }
    for (side = 0U; side < 2U; ++side)
    {
        quil_block_ref_t merged_ref;
        quil_ip_change_t change;
        bool is_leaf = false;
        bool merged = false;
        if (!has[side])
        {
            continue;
        }
        st = quil_betree_is_leaf_(db, &siblings[side], replica_count, owner_id, &is_leaf);
        if (st != QUIL_OK)
        {
            return st;
        }
        if (!is_leaf)
        {
            continue;
        }
        st = quil_betree_leaf_merge_(txn, side == 0U ? &siblings[0] : leaf, side == 0U ? leaf : &siblings[1], replica_count, owner_id, key, key_len, &merged_ref, &merged);
        if (st != QUIL_OK || !merged)
        {
            if (st != QUIL_OK)
            {
                return st;
            }
            continue;
        }
        change.insert = false;
        change.drop = true;
        change.key = side == 0U ? step->sep : seps[1];
        change.klen = side == 0U ? step->sep_klen : sep_klens[1];
        change.child = NULL;
        st = quil_betree_internal_compact_(txn, parent, replica_count, owner_id, side == 0U ? seps[0] : step->sep, side == 0U ? sep_klens[0] : step->sep_klen, &merged_ref, &change, out_left, out_right, out_split_key, out_split_klen);
        *out_merged = st == QUIL_OK;
        return st;
    }
    return QUIL_OK;
}

/* Copies the block target of a tree into a new block of the running
   transaction, with everything it holds that the transaction sees, and
   carries the copy up to the root in *root_slot. For a block that cannot
   take the commit marker of the commit that wrote it: the copy's records
   count once this transaction commits. Ancestors that take no write either
   are copied on the way, and with copy_path every ancestor is, so that no
   block written before changes. *out_found is false when the tree no
   longer reaches the block, which then needs nothing. */
static quil_status_t quil_betree_rewrite_block_(quil_txn_t *txn, quil_block_ref_t *root_slot, uint8_t replica_count, uint16_t owner_id, uint64_t target, bool copy_path, bool *out_found)
{
    quil_db_t *db = txn->db;
    quil_tree_walk_t walk;
    quil_tree_walk_level_t *level = NULL;
    quil_block_ref_t parents[QUIL_BETREE_MAX_DEPTH];
    quil_insert_step_t path[QUIL_BETREE_MAX_DEPTH];
    uint8_t keep_key[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t keep_klen = 0U;
    quil_carry_t carry;
    quil_block_ref_t node;
    quil_block_ref_t result = *root_slot;
    uint32_t depth;
    uint32_t d;
    quil_status_t st;
    quil_rcache_status_t cs;
    *out_found = false;
    memset(&carry, 0, sizeof(carry));
    quil_tree_walk_begin_(&walk, db, root_slot, replica_count, owner_id, txn->sb->commit_seq, quil_txn_own_seq_(txn));
    while ((st = quil_tree_walk_next_(&walk, &level)) == QUIL_OK && level->ref.replicas[0] != target)
    {
    }
    if (st != QUIL_OK)
    {
        return st == QUIL_DONE ? QUIL_OK : st;
    }
    depth = (uint32_t)walk.depth - 1U;
    if (depth > (uint32_t)QUIL_BETREE_MAX_DEPTH)
    {
        return quil_betree_damage_(db, owner_id, target);
    }
    node = level->ref;
    for (d = 0U; d < depth; ++d)
    {
        const quil_tree_walk_level_t *up = &walk.path[d];
        uint8_t payload[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD];
        uint8_t type = 0U;
        uint32_t length = 0U;
        const uint8_t *sep = NULL;
        const uint8_t *child = NULL;
        uint8_t r;
        /* The pivot the walk follows in each ancestor. */
        cs = quil_cache_read_record(&db->rcache, &up->ref, replica_count, owner_id, up->next - 1U, &type, payload, (uint32_t)sizeof(payload), &length, NULL);
        if (cs != QUIL_CACHE_OK)
        {
            return quil_betree_cache_status_(cs);
        }
        if (type != QUIL_REC_INTERNAL_PIVOT || length > sizeof(payload) || !quil_unpack_internal_pivot(payload, (uint16_t)length, replica_count, &path[d].sep_klen, &sep, &child))
        {
            return quil_betree_damage_(db, owner_id, up->ref.replicas[0]);
        }
        if (path[d].sep_klen > 0U)
        {
            memcpy(path[d].sep, sep, path[d].sep_klen);
        }
        parents[d] = up->ref;
        for (r = 0U; r < replica_count; ++r)
        {
            quil_touched_ancestor_set_(db, up->ref.replicas[r]);
        }
    }
    carry.old_child = node.replicas[0];
    if (level->internal)
    {
        quil_ip_change_t change;
        memset(&change, 0, sizeof(change));
        st = quil_betree_internal_compact_(txn, &node, replica_count, owner_id, NULL, 0U, NULL, &change, &carry.node, &carry.right, carry.split_key, &carry.split_klen);
    }
    else
    {
        /* A key of its range: record 0's, whatever the record. */
        uint8_t type = 0U;
        uint32_t length = 0U;
        const uint8_t *key = NULL;
        const uint8_t *rest = NULL;
        uint16_t vlen = 0U;
        bool decoded;
        cs = quil_cache_read_record(&db->rcache, &node, replica_count, owner_id, 0U, &type, db->betree_work_buf_[3], QUIL_BLOCK_SIZE, &length, NULL);
        if (cs != QUIL_CACHE_OK)
        {
            return quil_betree_cache_status_(cs);
        }
        decoded = length <= QUIL_BLOCK_SIZE && (type == QUIL_REC_LEAF_INSERT ? quil_unpack_leaf_insert(db->betree_work_buf_[3], (uint16_t)length, &keep_klen, &key, &vlen, &rest) : (type == QUIL_REC_LEAF_INSERT_OVF ? quil_unpack_leaf_insert_ovf(db->betree_work_buf_[3], (uint16_t)length, replica_count, &keep_klen, &key, &rest) : (type == QUIL_REC_LEAF_DELETE && quil_unpack_leaf_delete(db->betree_work_buf_[3], (uint16_t)length, &keep_klen, &key))));
        if (!decoded || keep_klen == 0U || keep_klen > QUIL_BETREE_MAX_PIVOT_BYTES)
        {
            return quil_betree_damage_(db, owner_id, node.replicas[0]);
        }
        memcpy(keep_key, key, keep_klen);
        st = quil_betree_leaf_compact_(txn, &node, replica_count, owner_id, 0U, keep_key, keep_klen, NULL, 0U, &carry.node, &carry.right, carry.split_key, &carry.split_klen);
    }
    if (st != QUIL_OK)
    {
        return st;
    }
    carry.pending = carry.right.replicas[0] != 0U;
    st = quil_betree_carry_up_(txn, parents, path, depth, &carry, replica_count, owner_id, copy_path ? QUIL_CARRY_COPY_PATH_ : QUIL_CARRY_REWRITE_UNWRITABLE_, &result);
    if (st != QUIL_OK)
    {
        return st;
    }
    *root_slot = result;
    *out_found = true;
    return QUIL_OK;
}

static quil_status_t quil_betree_insert_msg_body_(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t msg_type, const void *key, uint32_t key_len, const void *val, uint32_t val_len, quil_block_ref_t *new_root_ref, uint8_t replica_count, uint16_t owner_id, bool *changed)
{
    quil_db_t *db = txn->db;
    const uint64_t seq = db->superblock.commit_seq;
    quil_insert_step_t path[QUIL_BETREE_MAX_DEPTH];
    quil_block_ref_t parents[QUIL_BETREE_MAX_DEPTH];
    uint8_t ovf_ref[QUIL_OVF_REF_BYTES_MAX];
    quil_carry_t carry;
    quil_block_ref_t node;
    quil_block_ref_t result;
    uint32_t depth = 0U;
    uint32_t count = 0U;
    uint8_t rec_type = 0U;
    uint16_t plen = 0U;
    bool opens = false;
    const uint64_t frees = db->txn_frees_;
    uint64_t reread = 0U;
    quil_status_t st;
    quil_rcache_status_t cs;
    memset(&carry, 0, sizeof(carry));
    if (root_ref == NULL || root_ref->replicas[0] == 0U)
    {
        if (quil_alloc_block_ref(db, replica_count, &node) != QUIL_OK)
        {
            return QUIL_ERR_FULL;
        }
        *changed = true;
        node.tag = seq;
        cs = quil_cache_init_block(&db->rcache, &node, replica_count, owner_id);
        if (cs != QUIL_CACHE_OK)
        {
            return quil_betree_cache_status_(cs);
        }
    }
    else
    {
        node = *root_ref;
    }
    result = node;
    for (;;)
    {
        const quil_rcache_slot_t *slot = NULL;
        quil_record_header_t header0;
        quil_block_ref_t child;
        uint32_t damaged = 0U;
        quil_status_t routed = QUIL_OK;
        bool have = false;
        bool routes;
        uint8_t r;
        for (r = 0U; r < replica_count; ++r)
        {
            quil_touched_ancestor_set_(db, node.replicas[r]);
        }
        /* The node is read in one visit of the cache: its count, record 0
           and, for an internal node, the route through its key table. */
        cs = quil_cache_visit_begin(&db->rcache, &node, replica_count, owner_id, &slot);
        if (cs != QUIL_CACHE_OK)
        {
            return quil_betree_cache_status_(cs);
        }
        /* A committed node a load found with records lost, perhaps for
           another transaction or before a transient fault passed, is read
           again before anything is written from it: a node written from
           that view would lose for good rows its copies may hold whole.
           Once: what the second read finds, reported if lost, is written. */
        if (slot->records_lost_ && node.tag != seq && node.replicas[0] != reread && slot->after_offset == slot->flushed_offset)
        {
            quil_cache_visit_end(&db->rcache);
            reread = node.replicas[0];
            cs = quil_cache_invalidate(&db->rcache, reread);
            if (cs != QUIL_CACHE_OK)
            {
                return quil_betree_cache_status_(cs);
            }
            continue;
        }
        count = slot->valid_records;
        if (count == 0U)
        {
            quil_cache_visit_end(&db->rcache);
            /* Only a block of this transaction may be empty: an emptied
               block of the committed tree would take the record under a
               tag its parent does not carry, and lose it. */
            if (node.tag != seq)
            {
                quil_flag_tree_corrupt_for_repair_(db, owner_id);
                return quil_betree_damage_(db, owner_id, node.replicas[0]);
            }
            break;
        }
        /* An index or foreign-key node that lost records, or whose tail may
           hide some, is not written through: records appended behind the
           damage would hide it from every later read, and its table
           rebuilds the tree. */
        if (slot->records_lost_ && quil_owner_is_derived_(owner_id))
        {
            quil_cache_visit_end(&db->rcache);
            return quil_betree_damage_(db, owner_id, node.replicas[0]);
        }
        cs = quil_cache_visit_record(slot, 0U, &header0, NULL);
        routes = cs == QUIL_CACHE_OK && header0.commit_seq == node.tag && header0.type == QUIL_REC_INTERNAL_PIVOT && depth < (uint32_t)QUIL_BETREE_MAX_DEPTH;
        if (routes)
        {
            quil_cache_visit_keys(&db->rcache, slot);
            routed = quil_betree_route_in_(txn, slot, &node, replica_count, key, key_len, count, &child, path[depth].sep, &path[depth].sep_klen, &have, &damaged, NULL);
        }
        quil_cache_visit_end(&db->rcache);
        if (cs != QUIL_CACHE_OK || header0.commit_seq != node.tag)
        {
            return quil_betree_damage_(db, owner_id, node.replicas[0]);
        }
        if (header0.type != QUIL_REC_INTERNAL_PIVOT)
        {
            break;
        }
        if (!routes)
        {
            /* A path deeper than any tree grows. */
            quil_flag_tree_corrupt_for_repair_(db, owner_id);
            return quil_betree_damage_(db, owner_id, node.replicas[0]);
        }
        quil_betree_report_damaged_(db, owner_id, &node, damaged);
        if (routed != QUIL_OK)
        {
            return routed;
        }
        if (!have || child.replicas[0] == 0U)
        {
            /* Damage no read could see: the rows behind the node are out of
               reach until the walk repair writes the node afresh. */
            quil_tree_loss_(db, owner_id, node.replicas[0]);
            return QUIL_ERR_CORRUPT_NEEDS_REPAIR;
        }
        parents[depth] = node;
        ++depth;
        node = child;
    }
    *changed = true;
    st = quil_pack_or_promote_(txn, replica_count, owner_id, msg_type, key, key_len, val, val_len, db->betree_work_buf_[0], ovf_ref, &rec_type, &plen);
    if (st != QUIL_OK)
    {
        return st;
    }
    if (plen == 0U)
    {
        QUIL_ASSERT(false);
        return quil_betree_damage_(db, owner_id, node.replicas[0]);
    }
    carry.old_child = node.replicas[0];
    st = quil_betree_opens_leaf_(db, &node, replica_count, owner_id, rec_type, plen, (const uint8_t *)key, (uint8_t)key_len, &opens);
    if (st != QUIL_OK)
    {
        return st;
    }
    if (opens)
    {
        /* The single record of a block that a new key opens. */
        quil_cache_run_t run;
        quil_cache_one_record_t one;
        quil_cache_one_record(&run, &one, rec_type, db->betree_work_buf_[0], plen);
        st = quil_betree_fill_run_(db, replica_count, owner_id, node.replicas[0], 0U, 1U, &run, false, &carry.right);
        if (st != QUIL_OK)
        {
            return st;
        }
        carry.pending = true;
        carry.split_klen = (uint8_t)key_len;
        memcpy(carry.split_key, key, key_len);
        cs = QUIL_CACHE_OK;
    }
    else
    {
        uint32_t index = 0U;
        cs = quil_cache_append_record(&db->rcache, &node, replica_count, owner_id, rec_type, db->betree_work_buf_[0], plen, seq, &index);
        if (cs == QUIL_CACHE_OK && index == 0U)
        {
            node.tag = seq;
        }
        quil_touched_blocks_record_(db, &node, replica_count, owner_id);
        /* A leaf too full for the record is written afresh below. */
        if (cs == QUIL_CACHE_OK)
        {
            quil_marker_stacks_record_path_(db, owner_id, parents, depth, node.replicas[0]);
        }
    }
    if (cs == QUIL_CACHE_ERR_FULL)
    {
        const bool promoted = msg_type == QUIL_MSG_INSERT && rec_type == QUIL_REC_LEAF_INSERT_OVF;
        st = quil_betree_leaf_compact_(txn, &node, replica_count, owner_id, promoted ? (uint8_t)QUIL_MSG_INSERT_OVF : msg_type, key, (uint8_t)key_len, promoted ? (const void *)ovf_ref : val, promoted ? (uint16_t)QUIL_OVF_REF_BYTES(replica_count) : (uint16_t)val_len, &node, &carry.right, carry.split_key, &carry.split_klen);
        if (st != QUIL_OK)
        {
            return st;
        }
        carry.pending = carry.right.replicas[0] != 0U;
    }
    else if (cs != QUIL_CACHE_OK)
    {
        return quil_betree_cache_status_(cs);
    }
    carry.node = node;
    if (msg_type == QUIL_MSG_DELETE && depth > 0U && !carry.pending)
    {
        /* A leaf this transaction wrote, rewritten again by one of its
           deletes: the rewrite gave the old block back at once. */
        const bool own_rewrite = cs == QUIL_CACHE_ERR_FULL && db->txn_frees_ != frees;
        bool merged = false;
        st = quil_betree_merge_leaf_(txn, &parents[depth - 1U], &path[depth - 1U], &node, own_rewrite, replica_count, owner_id, key, (uint8_t)key_len, &merged, &carry.node, &carry.right, carry.split_key, &carry.split_klen);
        if (st != QUIL_OK)
        {
            return st;
        }
        if (merged)
        {
            /* The parent is rewritten: the carry goes on above it. */
            --depth;
            carry.old_child = parents[depth].replicas[0];
            carry.pending = carry.right.replicas[0] != 0U;
        }
    }
    st = quil_betree_carry_up_(txn, parents, path, depth, &carry, replica_count, owner_id, QUIL_CARRY_IN_PLACE_, &result);
    if (st != QUIL_OK)
    {
        return st;
    }
    if (new_root_ref != NULL)
    {
        *new_root_ref = result;
    }
    return QUIL_OK;
}

/* The tree write. Once it has changed any state of the transaction, a
   failure marks the transaction failed: a callback that went on to return
   QUIL_OK must not commit a half-done rewrite. */
quil_status_t quil_betree_insert_msg(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t msg_type, const void *key, uint32_t key_len, const void *val, uint32_t val_len, quil_block_ref_t *new_root_ref, uint8_t replica_count, uint16_t owner_id)
{
    bool changed = false;
    quil_status_t st;
    if (txn == NULL || txn->db == NULL || key == NULL || key_len == 0U || key_len > QUIL_BETREE_MAX_PIVOT_BYTES || replica_count == 0U || replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        return QUIL_ERR_PARAM;
    }
    if ((val == NULL && val_len > 0U && msg_type == QUIL_MSG_INSERT) || (val == NULL && msg_type == QUIL_MSG_INSERT_OVF))
    {
        return QUIL_ERR_PARAM;
    }
    if (msg_type != QUIL_MSG_INSERT && msg_type != QUIL_MSG_DELETE && msg_type != QUIL_MSG_INSERT_OVF)
    {
        return QUIL_ERR_PARAM;
    }
    QUIL_ASSERT(txn->sb == &txn->db->superblock);
    st = quil_betree_insert_msg_body_(txn, root_ref, msg_type, key, key_len, val, val_len, new_root_ref, replica_count, owner_id, &changed);
    if (st != QUIL_OK && changed && !txn->db->write_failed_)
    {
        txn->db->write_failed_ = true;
        txn->db->write_failed_status_ = st;
    }
    return st;
}

)C";

}  // namespace

// Writes the placement test first, then the room macros, then the insert text, and this order
// matters: C reads top to bottom, the insert text calls quil_tree_record_fits_after_ without
// declaring it, and quil_leaf_room_ expands the leaf room macros. Names which the text uses but
// does not define, such as quil_rcache_slot_t or quil_alloc_block_ref, must be declared by
// whatever is written to the output before this method runs.
void RuntimeEmitter::EmitBetreeInsertMsg() {
  // Every piece below goes through this one writer, so call order is output order: the signature
  // has to land directly above the brace that opens the body, with nothing written between the
  // two.
  CodeWriter& w = Writer();
  // One signature serves both bodies, so it carries neither brace nor semicolon, and each body
  // constant starts with its own brace. The byte-granular body has no use for replica_count and
  // voids it to keep the parameters alike. Callers pass the same variable as after_offset and, by
  // address, as out_after_offset, walking a block record by record; that works because the offset
  // comes in by value and the result is stored last, and a false answer leaves the variable as it
  // was. A new parameter must be added for both bodies and in each call within kInsert.
  w.Line(kFitsSignature);
  // A page size of zero must take the byte-granular body, since the other one divides by the page.
  // That body tests after_offset against the block first, because the unsigned subtraction behind
  // it would wrap otherwise. Its reserve is required but not added to the returned offset: with a
  // block of 4096, after_offset 4000, need 80 and a reserve of 16, the sum 96 just fits the 96
  // bytes left and 4080 is returned. The following record is tested against the same reserve
  // again, so only the room behind the last one stays free.
  CTextLines::Write(w, Config().ProgramPageSize > 0 ? kFitsPageAware : kFitsByteGranular);
  // The condition must stay the same as the one above. QUIL_ROWS_END_AT_SUM_ lets
  // quil_lc_live_by_keys_ take the plain sum of the rows as their end, which holds only where
  // records lie without page padding; paired with the page-aware body it would give too low an
  // end. QUIL_SPLIT_AT_ROOM_ at 0 makes quil_betree_opens_leaf_ answer no before it visits the
  // leaf. For a 4096-byte block the byte-granular rooms are 585 bytes for a table leaf and 819 for
  // an index leaf, so with rising keys a split fills the left block up to 3511 or 3277 bytes.
  CTextLines::Write(w, Config().ProgramPageSize > 0 ? kRoomsPageAware : kRoomsByteGranular);
  // The same text serves both kinds of build. In its split rule a new first key stands alone on
  // the left, a new last key fills the left block up to the room, and other splits halve the
  // bytes: three entries of 1000 bytes each give a half of 1500, so the left takes two. Old blocks
  // are retired only after their replacements are written, and an error after the first state
  // change sets write_failed_, so an edit that returns early must keep both rules. Anything needed
  // from the staging rows has to be copied out before a nested rewrite, as quil_betree_merge_leaf_
  // does with its separators.
  CTextLines::Write(w, kInsert);
}

}  // namespace quillmark
