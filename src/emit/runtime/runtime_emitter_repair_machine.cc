// The repair machine of quil_runtime.c: quil_repair_step advances one
// bounded piece of a cycle (scrub every data block id, walk the table
// trees, rebuild every derived tree, verify every UNIQUE index, drain the
// rebuilds queued meanwhile), quil_repair_full runs a whole cycle.

#include <string>
#include <string_view>
#include <vector>

#include "core/emit/c_name_helper.h"
#include "core/emit/c_text_lines.h"
#include "core/emit/c_unsigned_literal.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "emit/runtime/derived_tree_names.h"
#include "emit/runtime/key_component_emitter.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// A step never waits for a writer: every phase takes the writer lock with
// one attempt and, when another thread holds it, does nothing and leaves
// its cursors where they are. A flag that readers raise while the walk runs
// asks for one more walk after it, at most once a cycle, so readers that
// keep meeting the same damage cannot hold the walk at its first table.
constexpr std::string_view kMachineHead = R"C(static quil_status_t quil_repair_index_verify_step_(quil_db_t *db);

#if (defined(__GNUC__) || defined(__clang__)) && !defined(QUIL_PLAIN_RMW_)
#  define QUIL_REPAIR_FLAG_TAKE_(p) (__atomic_exchange_n((p), 0U, __ATOMIC_RELAXED) != 0U)
#  define QUIL_REPAIR_FLAG_PEEK_(p) (__atomic_load_n((p), __ATOMIC_RELAXED) != 0U)
#else
#  define QUIL_REPAIR_FLAG_TAKE_(p) ((*(p) != 0U) ? ((void)(*(p) = 0U), true) : false)
#  define QUIL_REPAIR_FLAG_PEEK_(p) (*(p) != 0U)
#endif

/* This thread is the writer: a repair call from inside a write
   transaction does nothing. */
static bool quil_repair_in_own_write_(const quil_db_t *db)
{
    return QUIL_CALLER_WRITES_(db);
}

/* A walk of every table from the first; the next scrub starts over. */
static void quil_repair_walk_begin_(quil_db_t *db)
{
    db->repair_phase = QUIL_REPAIR_PHASE_WALK;
    db->repair_cursor = QUIL_METADATA_BLOCKS;
    db->repair_walk_table_idx = 0U;
    db->repair_walk_depth = 0U;
    db->repair_walk_leaf_record_idx = 0U;
    db->repair_walk_again_ = false;
}


/* The rebuild flag of the derived tree at root_sb_offset; NULL for none. */
static volatile uint8_t *quil_repair_derived_flag_(quil_db_t *db, uint16_t root_sb_offset)
{
    uint16_t owner_id = 0U;
    uint32_t slot;
    if (!quil_derived_root_owner_(root_sb_offset, &owner_id))
    {
        return NULL;
    }
    slot = (uint32_t)owner_id & 0x3FFFU;
    if ((owner_id & 0xC000U) == 0x4000U)
    {
        return slot < QUIL_SB_INDEX_CAPACITY ? &db->derived_rebuild_pending_index[slot] : NULL;
    }
    return slot < QUIL_SB_FK_CAPACITY ? &db->derived_rebuild_pending_fk[slot] : NULL;
}

/* Takes the rebuild flag of the derived tree at root_sb_offset: whether it
   was set. */
static bool quil_repair_take_derived_flag_(quil_db_t *db, uint16_t root_sb_offset)
{
    volatile uint8_t *flag = quil_repair_derived_flag_(db, root_sb_offset);
    return flag != NULL && QUIL_REPAIR_FLAG_TAKE_(flag);
}

/* A rebuild in the write transaction of wc. One that mends a tree known
   damaged may take the reserve, as a delete does: the tree it replaces goes
   back at the commit. A copy of a tree nothing is known wrong with does not:
   on a full device it would write the reserve's worth of blocks each cycle
   only to give them up. */
static quil_status_t quil_repair_rebuild_locked_(quil_writer_ctx_t *wc, uint16_t root_sb_offset, bool mend)
{
    const bool reserve = wc->txn.db->using_reserve;
    quil_status_t st;
    wc->txn.db->using_reserve = reserve || mend;
    st = quil_rebuild_derived_root_locked_(&wc->txn, root_sb_offset);
    wc->txn.db->using_reserve = reserve;
    return st;
}

/* One rebuild of the derived tree at root_sb_offset in a write transaction
   of its own; a tree emptied since it was listed is left alone. A rebuild
   that fails leaves the old tree in place, flagged for the next cycle, but
   for a tree nothing is known wrong with (neither damaged nor holding
   entries of rows this cycle cut out): it stays as it is, sound, until the
   next cycle copies it. That is so when the device is too full to copy it,
   which the cycle does not count as a failure, and when a program or erase
   of the copy failed, whose block the rolled-back copy retired and
   reported (QUIL_ERR_IO): flagged, the tree would be rebuilt and reported
   as damaged, which it never was. A damaged tree that was
   rebuilt is reported, naming the table it follows and the root it
   replaced: one flagged, or found wrong, or whose replaced nodes the
   rebuild found damaged (a block of it that lost records flags it as the
   rebuild reads it). Every cycle rebuilds the others too, which mends
   nothing anyone met. */
static quil_status_t quil_repair_rebuild_in_txn_(quil_db_t *db, quil_writer_ctx_t *wc, uint16_t root_sb_offset, bool damaged)
{
    quil_status_t st;
    const uint64_t old_root = quil_load_disk_block_id_((const uint8_t *)&db->superblock + root_sb_offset);
    if (old_root == 0U)
    {
        (void)quil_transaction_write_commit_(db, wc, QUIL_DONE);
        return QUIL_OK;
    }
    db->rebuild_met_damage_ = false;
    st = quil_transaction_write_commit_(db, wc, quil_repair_rebuild_locked_(wc, root_sb_offset, damaged || db->repair_cut_rows_));
    if (st != QUIL_OK && !damaged && !db->repair_cut_rows_ && !db->rebuild_met_damage_)
    {
        return st == QUIL_ERR_FULL ? QUIL_OK : st;
    }
    if (st != QUIL_OK)
    {
        quil_enqueue_derived_rebuild_(db, root_sb_offset);
    }
    else if (quil_repair_take_derived_flag_(db, root_sb_offset) || db->rebuild_met_damage_ || damaged)
    {
        quil_corruption_report_(db, QUIL_CORRUPTION_DERIVED_REBUILT, quil_derived_table_(root_sb_offset), old_root, 0U);
    }
    return st;
}

/* Whether a tree is flagged for repair: a derived tree waiting for its
   rebuild, or a table's tree that a reader found damaged. */
static bool quil_repair_any_flagged_(quil_db_t *db)
{
    uint32_t slot;
    bool any = QUIL_REPAIR_FLAG_PEEK_(&db->retire_pending_remap_) || db->repair_walk_again_;
    for (slot = 0U; slot < QUIL_SB_INDEX_CAPACITY; ++slot)
    {
        any = any || QUIL_REPAIR_FLAG_PEEK_(&db->derived_rebuild_pending_index[slot]);
    }
    for (slot = 0U; slot < QUIL_SB_FK_CAPACITY; ++slot)
    {
        any = any || QUIL_REPAIR_FLAG_PEEK_(&db->derived_rebuild_pending_fk[slot]);
    }
    return any;
}

/* Up to eight walk units with the writer role held. */
static quil_status_t quil_repair_step_locked_(quil_db_t *db)
{
    quil_txn_t check;
    uint32_t unit;
    quil_status_t st;
    QUIL_ASSERT(db->active_writer_ || db->init_magic != QUIL_INIT_MAGIC);
    if (db->repair_cursor < QUIL_METADATA_BLOCKS)
    {
        db->repair_cursor = QUIL_METADATA_BLOCKS;
    }
    for (unit = 0U; unit < QUIL_RECOVER_BLOCK_GROUPS_PER_CALL && db->repair_phase == QUIL_REPAIR_PHASE_WALK; ++unit)
    {
        st = quil_repair_walk_step_(db);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    if (db->repair_phase == QUIL_REPAIR_PHASE_DONE)
    {
        if (db->repair_walk_again_ && !db->repair_walk_repeated_)
        {
            quil_repair_walk_begin_(db);
            db->repair_walk_repeated_ = true;
        }
        else
        {
            db->repair_phase = QUIL_REPAIR_PHASE_REBUILD_PRESENT;
            db->repair_rebuild_idx = 0U;
            db->repair_rebuild_count = 0U;
        }
    }
    check.db = db;
    check.sb = &db->superblock;
    check.serial = 0U;
    quil_assert_db_sane_(&check);
    return QUIL_OK;
}

/* The first slot at or after *cursor whose flag is set, rebuilt; false
   when there is none. A flag stays set while its transaction cannot
   begin. */
static bool quil_repair_drain_slots_(quil_db_t *db, volatile uint8_t *flags, uint32_t capacity, uint16_t *cursor, bool fk, quil_status_t *out_st)
{
    quil_writer_ctx_t wc;
    uint32_t slot;
    for (slot = *cursor; slot < capacity; ++slot)
    {
        if (!QUIL_REPAIR_FLAG_PEEK_(&flags[slot]))
        {
            continue;
        }
        *out_st = quil_transaction_write_try_begin_(db, &wc);
        if (*out_st != QUIL_OK)
        {
            return true;
        }
        (void)QUIL_REPAIR_FLAG_TAKE_(&flags[slot]);
        *cursor = (uint16_t)(slot + 1U);
        *out_st = quil_repair_rebuild_in_txn_(db, &wc, fk ? (uint16_t)(offsetof(quil_superblock_t, fk_roots) + (size_t)slot * sizeof(quil_block_ref_t)) : (uint16_t)(offsetof(quil_superblock_t, index_roots) + (size_t)slot * sizeof(quil_block_ref_t)), true);
        return true;
    }
    return false;
}

static quil_status_t quil_repair_drain_rebuilds_step_(quil_db_t *db)
{
    quil_status_t st = QUIL_OK;
    if (quil_repair_drain_slots_(db, db->derived_rebuild_pending_index, QUIL_SB_INDEX_CAPACITY, &db->repair_drain_idx_cursor, false, &st))
    {
        return st;
    }
    if (quil_repair_drain_slots_(db, db->derived_rebuild_pending_fk, QUIL_SB_FK_CAPACITY, &db->repair_drain_fk_cursor, true, &st))
    {
        return st;
    }
    db->repair_drain_idx_cursor = 0U;
    db->repair_drain_fk_cursor = 0U;
    db->repair_phase = QUIL_REPAIR_PHASE_SCRUB;
    db->repair_cursor = QUIL_METADATA_BLOCKS;
    db->repair_walk_table_idx = 0U;
    db->repair_walk_depth = 0U;
    db->repair_walk_repeated_ = false;
    return QUIL_OK;
}

static quil_status_t quil_repair_rebuild_present_step_(quil_db_t *db)
{
    quil_writer_ctx_t wc;
    quil_status_t st;
    uint32_t slot;
    if (db->repair_rebuild_idx == 0U && db->repair_rebuild_count == 0U)
    {
        /* The list comes from the working superblock, under the writer role. */
        st = quil_repair_writer_take_(db, true);
        if (st != QUIL_OK)
        {
            return st;
        }
        db->repair_rebuild_count = (uint16_t)quil_collect_present_derived_roots_(db, db->repair_rebuild_offsets, QUIL_ARRAY_LEN(db->repair_rebuild_offsets));
        quil_writer_release_(db);
        /* Every present derived tree is rebuilt now, its flag taken as it is
           (one whose rebuild fails is flagged again); the flag of an empty
           tree goes at once. */
        for (slot = 0U; slot < QUIL_SB_INDEX_CAPACITY; ++slot)
        {
            if (db->superblock.index_roots[slot].replicas[0] == 0U)
            {
                (void)QUIL_REPAIR_FLAG_TAKE_(&db->derived_rebuild_pending_index[slot]);
            }
        }
        for (slot = 0U; slot < QUIL_SB_FK_CAPACITY; ++slot)
        {
            if (db->superblock.fk_roots[slot].replicas[0] == 0U)
            {
                (void)QUIL_REPAIR_FLAG_TAKE_(&db->derived_rebuild_pending_fk[slot]);
            }
        }
    }
    if (db->repair_rebuild_idx < db->repair_rebuild_count)
    {
        const uint16_t offset = db->repair_rebuild_offsets[db->repair_rebuild_idx];
        volatile uint8_t *flag = quil_repair_derived_flag_(db, offset);
        st = quil_transaction_write_try_begin_(db, &wc);
        /* A superblock ring with no fresh pair left takes no sequence (init
           opened the device on its durable superblock, for reads): a tree
           nothing is known wrong with stays as it is, as on a device too
           full to copy it, and a flagged one stays flagged; the cycle goes
           on to its end. */
        if (st == QUIL_ERR_FULL && !db->commit_pending_)
        {
            ++db->repair_rebuild_idx;
            return !db->repair_cut_rows_ && (flag == NULL || !QUIL_REPAIR_FLAG_PEEK_(flag)) ? QUIL_OK : st;
        }
        if (st != QUIL_OK)
        {
            return st;
        }
        ++db->repair_rebuild_idx;
        return quil_repair_rebuild_in_txn_(db, &wc, offset, quil_repair_take_derived_flag_(db, offset));
    }
    db->repair_rebuild_idx = 0U;
    db->repair_rebuild_count = 0U;
    db->repair_cut_rows_ = false;
    db->repair_phase = QUIL_REPAIR_PHASE_INDEX_VERIFY;
    db->repair_verify_table_idx = 0U;
    db->repair_verify_last_kl = 0U;
    return QUIL_OK;
}

)C";

// The blocks the scrub of data block ids does not reach: the superblock
// ring and the bad-block chain, once a cycle, under the writer role.
constexpr std::string_view kMetadataScrub = R"C(/* A ring block as flash holds it: the records that read, whether nothing
   is programmed behind them, and the sequence and length the head of its
   first record names, read even where that record does not. */
typedef struct
{
    uint32_t count;
    uint64_t head_seq;
    uint16_t head_len;
    bool named;
    bool whole;
    bool unread;
} quil_ring_scan_t;

static quil_status_t quil_repair_ring_scan_(quil_db_t *db, uint8_t block, quil_ring_scan_t *out)
{
    const quil_rcache_slot_t *slot = NULL;
    quil_record_header_t header;
    quil_block_ref_t ref;
    quil_rcache_status_t cs;
    uint32_t end = 0U;
    uint32_t i;
    memset(out, 0, sizeof(*out));
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = block;
    /* From flash, not from the slot a commit appended to. */
    cs = quil_cache_invalidate(&db->rcache, block);
    if (cs == QUIL_CACHE_OK)
    {
        cs = quil_cache_visit_begin(&db->rcache, &ref, 1U, QUIL_OWNER_SB, &slot);
    }
    if (cs == QUIL_CACHE_ERR_BUSY)
    {
        return QUIL_ERR_BUSY;
    }
    if (cs != QUIL_CACHE_OK)
    {
        out->unread = true;
        return QUIL_OK;
    }
    /* A slot loaded from one replica holds that replica's image. */
    out->count = slot->valid_records < QUIL_MAX_RECORDS_PER_BLOCK ? slot->valid_records : QUIL_MAX_RECORDS_PER_BLOCK;
    if (out->count > 0U)
    {
        quil_record_header_unpack(&slot->data[slot->record_offsets[out->count - 1U]], &header);
        end = slot->record_offsets[out->count - 1U] + QUIL_RECORD_OVERHEAD + (uint32_t)header.length;
    }
    out->whole = true;
    for (i = end; i < QUIL_BLOCK_SIZE && out->whole; ++i)
    {
        out->whole = slot->data[i] == 0xFFU;
    }
    quil_record_header_unpack(slot->data, &header);
    out->named = header.type == (uint8_t)QUIL_REC_SB_INIT && (uint32_t)QUIL_RECORD_OVERHEAD + (uint32_t)header.length <= (uint32_t)QUIL_BLOCK_SIZE;
    out->head_seq = header.commit_seq;
    out->head_len = header.length;
    quil_cache_visit_end(&db->rcache);
    return QUIL_OK;
}

/* Ring block to written afresh with the count records of ring block from,
   each with its own sequence. */
static quil_status_t quil_repair_ring_copy_(quil_db_t *db, uint8_t from, uint8_t to, uint32_t count)
{
    uint8_t *payload = db->betree_work_buf_[0];
    quil_block_ref_t source;
    quil_block_ref_t target;
    quil_rcache_status_t cs;
    uint32_t i;
    memset(&source, 0, sizeof(source));
    memset(&target, 0, sizeof(target));
    source.replicas[0] = from;
    target.replicas[0] = to;
    cs = quil_cache_init_block(&db->rcache, &target, 1U, QUIL_OWNER_SB);
    for (i = 0U; i < count && cs == QUIL_CACHE_OK; ++i)
    {
        uint8_t type = 0U;
        uint32_t length = 0U;
        uint64_t seq = 0U;
        cs = quil_cache_read_record(&db->rcache, &source, 1U, QUIL_OWNER_SB, i, &type, payload, QUIL_BLOCK_SIZE, &length, &seq);
        if (cs == QUIL_CACHE_OK)
        {
            cs = length > QUIL_RECORD_MAX_PAYLOAD ? QUIL_CACHE_ERR_CORRUPT : quil_cache_append_record(&db->rcache, &target, 1U, QUIL_OWNER_SB, type, payload, (uint16_t)length, seq, NULL);
        }
    }
    if (cs == QUIL_CACHE_OK)
    {
        cs = quil_cache_seal_all_dirty_(&db->rcache);
    }
    return quil_betree_cache_status_(cs);
}

static bool quil_repair_ring_active_(const quil_db_t *db, uint32_t block)
{
    uint32_t i;
    for (i = 0U; i < QUIL_SB_ACTIVE; ++i)
    {
        if (db->sb_blocks_state.active_set[i] == block)
        {
            return true;
        }
    }
    return false;
}

/* The intact ring block that the rotation which seeded ring block d seeded
   too (the same first record) and that holds every record d does, or
   QUIL_SB_TOTAL. A block whose first record's head is gone names no
   rotation. */
static uint32_t quil_repair_ring_copy_of_(const quil_ring_scan_t *scans, uint32_t d)
{
    uint32_t g;
    for (g = 0U; g < QUIL_SB_TOTAL && scans[d].named; ++g)
    {
        const quil_ring_scan_t *good = &scans[g];
        if (g != d && !good->unread && good->whole && good->named && good->count > 0U && good->count >= scans[d].count && good->head_seq == scans[d].head_seq && good->head_len == scans[d].head_len)
        {
            return g;
        }
    }
    return QUIL_SB_TOTAL;
}

/* Each ring block that holds bytes its records do not account for is
   rewritten from its copy. An active block without one is first left
   behind by a rotation that writes the superblock in force to two fresh
   blocks, which may then be its copy. A damaged block that names no
   rotation holds nothing the ring can read and stays until the ring reuses
   it; so does an old one whose copy is gone too. */
static quil_status_t quil_repair_scrub_ring_(quil_db_t *db)
{
    quil_ring_scan_t scans[QUIL_SB_TOTAL];
    bool damaged[QUIL_SB_TOTAL];
    bool left[QUIL_SB_TOTAL];
    bool rotate = false;
    quil_status_t st;
    uint32_t d;
    for (d = 0U; d < QUIL_SB_TOTAL; ++d)
    {
        st = quil_repair_ring_scan_(db, (uint8_t)d, &scans[d]);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    for (d = 0U; d < QUIL_SB_TOTAL; ++d)
    {
        damaged[d] = !scans[d].unread && !scans[d].whole && !quil_bad_block_bitmap_test(db->bad_block_bitmap, quil_logical_to_physical_block(d));
        left[d] = damaged[d] && quil_repair_ring_active_(db, d) && quil_repair_ring_copy_of_(scans, d) == QUIL_SB_TOTAL;
        rotate = rotate || left[d];
    }
    if (rotate)
    {
        uint8_t image[QUIL_SB_DISK_BYTES];
        const size_t len = quil_superblock_pack_(&db->superblock, image);
        if (len == 0U || len > QUIL_RECORD_MAX_PAYLOAD)
        {
            return QUIL_ERR_CORRUPT;
        }
        /* Under the writer role with no commit pending, the working
           superblock is the one in force. */
        st = quil_betree_cache_status_(quil_sb_blocks_rotate_active(&db->rcache, image, (uint16_t)len, db->superblock.commit_seq, &db->sb_blocks_state));
        if (st != QUIL_OK)
        {
            return st;
        }
        db->sb_baseline = db->superblock;
        for (d = 0U; d < QUIL_SB_ACTIVE && st == QUIL_OK; ++d)
        {
            st = quil_repair_ring_scan_(db, db->sb_blocks_state.active_set[d], &scans[db->sb_blocks_state.active_set[d]]);
        }
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    for (d = 0U; d < QUIL_SB_TOTAL; ++d)
    {
        const uint32_t g = damaged[d] ? quil_repair_ring_copy_of_(scans, d) : QUIL_SB_TOTAL;
        if (g < QUIL_SB_TOTAL)
        {
            st = quil_repair_ring_copy_(db, (uint8_t)g, (uint8_t)d, scans[g].count);
            if (st != QUIL_OK)
            {
                return st;
            }
        }
        /* A block left behind holds a copy the fresh pair has rewritten. */
        if (g < QUIL_SB_TOTAL || left[d])
        {
            quil_corruption_report_(db, QUIL_CORRUPTION_REPLICA_REPAIRED, QUIL_TABLE_NONE, d, 0U);
        }
    }
    return QUIL_OK;
}

/* The first block of the bad-block chain that reads other than as written,
   in *out_block: one that cannot be read, lacks its link page, or holds
   programmed bytes outside the records of its pages. A chain longer than
   the device, which only a loop makes, counts too. */
static bool quil_repair_chain_damaged_(quil_db_t *db, uint64_t *out_block)
{
    uint8_t *block = db->betree_work_buf_[0];
    uint64_t id = db->superblock.bad_block_chain_head;
    uint64_t visited;
    for (visited = 0U; quil_bb_in_data_area_(id); ++visited)
    {
        const uint64_t physical = quil_logical_to_physical_block(id);
        uint64_t link = 0U;
        bool linked = false;
        uint32_t page;
        *out_block = id;
        if (visited >= (uint64_t)QUIL_BLOCK_COUNT || quil_bb_read_block_(db, physical, block) != QUIL_OK)
        {
            return true;
        }
        for (page = 0U; page < QUIL_BB_PAGES_PER_BLOCK; ++page)
        {
            quil_record_header_t header;
            const uint8_t *payload = NULL;
            uint32_t at = quil_record_step(db->superblock.database_id, QUIL_OWNER_BB, block, QUIL_BLOCK_SIZE, physical, 0U, page, page * QUIL_BB_QUANTUM, &header, &payload);
            if (at != 0U && page == 0U && header.type == (uint8_t)QUIL_REC_BB_CONT && header.length == 8U)
            {
                link = quil_bb_get_u64_(payload);
                linked = true;
            }
            for (at = at != 0U ? at : page * QUIL_BB_QUANTUM; at < (page + 1U) * QUIL_BB_QUANTUM; ++at)
            {
                if (block[at] != 0xFFU)
                {
                    return true;
                }
            }
        }
        if (!linked)
        {
            return true;
        }
        id = link;
    }
    return false;
}

/* The chain written afresh from the bad blocks the handle knows, in a write
   transaction of its own; the old chain goes as a compaction's does. */
static quil_status_t quil_repair_rewrite_chain_(quil_db_t *db, uint64_t damaged)
{
    quil_writer_ctx_t wc;
    uint64_t old_head;
    quil_status_t st = quil_transaction_write_try_begin_(db, &wc);
    if (st != QUIL_OK)
    {
        return st;
    }
    old_head = db->superblock.bad_block_chain_head;
    quil_bad_block_chain_compact_(db, NULL, NULL);
    /* A compaction that could not write the new chain leaves the old head. */
    st = quil_transaction_write_commit_(db, &wc, db->superblock.bad_block_chain_head != old_head ? QUIL_OK : QUIL_ERR_IO);
    if (st == QUIL_OK)
    {
        quil_corruption_report_(db, QUIL_CORRUPTION_REPLICA_REPAIRED, QUIL_TABLE_NONE, damaged, 0U);
    }
    return st;
}

/* The blocks the scrub of data block ids does not reach: the superblock
   ring and the bad-block chain. QUIL_ERR_BUSY while another thread writes:
   the next step tries again. */
static quil_status_t quil_repair_scrub_metadata_(quil_db_t *db)
{
    uint64_t damaged = 0U;
    bool chain;
    quil_status_t st = quil_repair_writer_take_(db, true);
    if (st != QUIL_OK)
    {
        return st;
    }
    st = quil_repair_scrub_ring_(db);
    /* A chain of link pages alone (one page a block) is not written afresh. */
    chain = st == QUIL_OK && QUIL_BB_ENTRY_PAGES_PER_BLOCK > 0U && quil_repair_chain_damaged_(db, &damaged);
    quil_writer_release_(db);
    return chain ? quil_repair_rewrite_chain_(db, damaged) : st;
}
)C";

// Text of the public entry points, laid out last because its functions call those of the pieces
// before it. A cycle runs drain, scrub, walk, rebuild and verify, and quil_repair_step_once_ picks
// the work by db->repair_phase. quil_repair_step turns a busy status into QUIL_OK, while
// quil_repair_full keeps the first status that is not QUIL_OK. Full gives up once the values of
// quil_repair_progress_ stand still too long: with 1024 blocks, at the 2049th step in a row
// without a change, or at step 16385 in total. A new cursor has to join that list, and the two
// arrays of eleven, or its progress counts as a stall.
constexpr std::string_view kMachineTail = R"C(/* Rows the walk found unreadable, each deleted once in a write
   transaction of its own; a failed delete is found again by the next
   walk. */
static void quil_repair_drain_pending_deletes_(quil_db_t *db)
{
    uint32_t i;
    uint32_t n = db->repair_pending_delete_count_;
    if (n > QUIL_REPAIR_PENDING_DELETE_QUEUE_SIZE)
    {
        n = QUIL_REPAIR_PENDING_DELETE_QUEUE_SIZE;
    }
    for (i = 0U; i < n; ++i)
    {
        const quil_repair_pending_delete_t *row = &db->repair_pending_delete_queue_[i];
        (void)quil_repair_delete_row_(db, row->table_id, row->key, row->klen);
    }
    db->repair_pending_delete_count_ = 0U;
}

/* The blocks the cache rewrote, scrubbed; an id leaves the list only once
   its scrub has run, so a writer holding the lock leaves it for the next
   step. */
static void quil_repair_drain_known_corrupt_(quil_db_t *db)
{
    uint64_t ids[QUIL_KNOWN_CORRUPT_RING_CAP];
    uint64_t next = 0U;
    uint32_t n;
    uint32_t i;
    uint32_t k;
    if (!QUIL_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        return;
    }
    n = db->known_corrupt_count_ < QUIL_KNOWN_CORRUPT_RING_CAP ? db->known_corrupt_count_ : QUIL_KNOWN_CORRUPT_RING_CAP;
    memcpy(ids, db->known_corrupt_blocks_, (size_t)n * sizeof(ids[0]));
    QUIL_RCACHE_LOCK_RELEASE(&db->rcache);
    for (i = 0U; i < n; ++i)
    {
        (void)quil_repair_step_block_group(db, ids[i], &next);
        if (next == ids[i])
        {
            return;
        }
        if (!QUIL_RCACHE_LOCK_ACQUIRE(&db->rcache))
        {
            return;
        }
        for (k = 0U; k < db->known_corrupt_count_; ++k)
        {
            if (db->known_corrupt_blocks_[k] == ids[i])
            {
                db->known_corrupt_blocks_[k] = db->known_corrupt_blocks_[db->known_corrupt_count_ - 1U];
                --db->known_corrupt_count_;
                break;
            }
        }
        QUIL_RCACHE_LOCK_RELEASE(&db->rcache);
    }
}

/* Damage a step met has been repaired or reported already. */
static quil_status_t quil_repair_fold_status_(quil_status_t st)
{
    return st == QUIL_ERR_CORRUPT ? QUIL_OK : st;
}

/* One step; QUIL_ERR_BUSY when another thread's writer held the lock and
   nothing was done. */
static quil_status_t quil_repair_step_once_(quil_db_t *db)
{
    quil_status_t st = QUIL_OK;
    uint64_t next = 0U;
    uint32_t unit;
    quil_repair_drain_known_corrupt_(db);
    /* A retired block or a table's tree found damaged asks for the walk: a
       cycle whose walk is still to come has nothing to start, and one that
       would leave the scrub for it would scrub nothing this cycle. */
    if (QUIL_REPAIR_FLAG_TAKE_(&db->retire_pending_remap_) && db->repair_phase != QUIL_REPAIR_PHASE_DONE && db->repair_phase != QUIL_REPAIR_PHASE_DRAIN_REBUILDS && db->repair_phase != QUIL_REPAIR_PHASE_SCRUB)
    {
        if (db->repair_phase == QUIL_REPAIR_PHASE_WALK || db->repair_walk_repeated_)
        {
            db->repair_walk_again_ = true;
        }
        else
        {
            quil_repair_walk_begin_(db);
            db->repair_walk_repeated_ = true;
        }
    }
    switch (db->repair_phase)
    {
    case QUIL_REPAIR_PHASE_DONE:
    case QUIL_REPAIR_PHASE_DRAIN_REBUILDS:
        db->repair_phase = QUIL_REPAIR_PHASE_DRAIN_REBUILDS;
        st = quil_repair_drain_rebuilds_step_(db);
        break;
    case QUIL_REPAIR_PHASE_SCRUB:
        if (db->repair_cursor < QUIL_METADATA_BLOCKS)
        {
            db->repair_cursor = QUIL_METADATA_BLOCKS;
        }
        for (unit = 0U; unit < QUIL_RECOVER_BLOCK_GROUPS_PER_CALL; ++unit)
        {
            if (db->repair_cursor >= QUIL_BLOCK_COUNT)
            {
                st = quil_repair_scrub_metadata_(db);
                if (st != QUIL_ERR_BUSY)
                {
                    quil_repair_walk_begin_(db);
                }
                break;
            }
            st = quil_repair_step_block_group(db, db->repair_cursor, &next);
            if (next == db->repair_cursor)
            {
                /* A writer holds the lock, or a commit is left unfinished,
                   whose status the step returns: the cursor stays. */
                st = st != QUIL_OK ? st : (unit == 0U ? QUIL_ERR_BUSY : QUIL_OK);
                break;
            }
            db->repair_cursor = next;
            if (st != QUIL_OK)
            {
                break;
            }
        }
        break;
    case QUIL_REPAIR_PHASE_REBUILD_PRESENT:
        st = quil_repair_rebuild_present_step_(db);
        break;
    case QUIL_REPAIR_PHASE_INDEX_VERIFY:
        st = quil_repair_index_verify_step_(db);
        break;
    default:
        st = quil_repair_writer_take_(db, true);
        if (st != QUIL_OK)
        {
            return st;
        }
        st = quil_repair_step_locked_(db);
        /* A repair that could not take the lock back returned without it. */
        if (quil_repair_in_own_write_(db))
        {
            quil_writer_release_(db);
        }
        break;
    }
    quil_repair_drain_pending_deletes_(db);
    return quil_repair_fold_status_(st);
}

quil_status_t quil_repair_step(quil_db_t *db)
{
    quil_status_t st;
    if (db == NULL || db->init_magic != QUIL_INIT_MAGIC || quil_in_corruption_fn_(db))
    {
        return QUIL_ERR_PARAM;
    }
    if (quil_repair_in_own_write_(db))
    {
        return QUIL_OK;
    }
    st = quil_repair_step_once_(db);
    return st == QUIL_ERR_BUSY ? QUIL_OK : st;
}

/* What a step moves when it makes progress. */
static void quil_repair_progress_(const quil_db_t *db, uint64_t *out, uint8_t *out_key)
{
    const uint32_t kl = db->repair_verify_last_kl < QUIL_BETREE_MAX_PIVOT_BYTES ? db->repair_verify_last_kl : QUIL_BETREE_MAX_PIVOT_BYTES;
    out[0] = db->repair_phase;
    out[1] = db->repair_cursor;
    out[2] = db->repair_walk_table_idx;
    out[3] = db->repair_walk_depth;
    out[4] = db->repair_rebuild_idx;
    out[5] = db->repair_drain_idx_cursor;
    out[6] = db->repair_drain_fk_cursor;
    out[7] = db->repair_verify_table_idx;
    out[8] = db->repair_walk_leaf_record_idx;
    out[9] = db->repair_walk_depth > 0U ? db->repair_walk_next_pivot_idx[db->repair_walk_depth - 1U] : 0U;
    out[10] = db->repair_verify_last_kl;
    memset(out_key, 0, QUIL_BETREE_MAX_PIVOT_BYTES);
    memcpy(out_key, db->repair_verify_last_key, kl);
}

quil_status_t quil_repair_full(quil_db_t *db)
{
    uint64_t seen[11];
    uint64_t now[11];
    uint8_t seen_key[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t now_key[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint64_t steps = 0U;
    uint64_t stalled = 0U;
    uint32_t bad_before;
    quil_status_t worst = QUIL_OK;
    quil_status_t st;
    if (db == NULL || db->init_magic != QUIL_INIT_MAGIC || quil_in_corruption_fn_(db))
    {
        return QUIL_ERR_PARAM;
    }
    if (quil_repair_in_own_write_(db) || !QUIL_WRITE_TRY_ACQUIRE(&db->writer_lock))
    {
        return QUIL_ERR_BUSY;
    }
    QUIL_WRITE_RELEASE(&db->writer_lock);
    bad_before = quil_bb_count_set_bits_(db->bad_block_bitmap, (uint32_t)QUIL_ARRAY_LEN(db->bad_block_bitmap));
    db->repair_phase = QUIL_REPAIR_PHASE_DRAIN_REBUILDS;
    db->repair_cursor = QUIL_METADATA_BLOCKS;
    db->repair_walk_table_idx = 0U;
    db->repair_walk_depth = 0U;
    db->repair_walk_leaf_record_idx = 0U;
    db->repair_walk_again_ = false;
    db->repair_walk_repeated_ = false;
    db->repair_rebuild_idx = 0U;
    db->repair_rebuild_count = 0U;
    db->repair_drain_idx_cursor = 0U;
    db->repair_drain_fk_cursor = 0U;
    db->repair_verify_table_idx = 0U;
    db->repair_verify_last_kl = 0U;
    quil_repair_progress_(db, seen, seen_key);
    while (db->repair_phase != QUIL_REPAIR_PHASE_DONE)
    {
        st = quil_repair_step_once_(db);
        if (st != QUIL_OK && worst == QUIL_OK)
        {
            worst = st;
        }
        ++steps;
        quil_repair_progress_(db, now, now_key);
        if (memcmp(now, seen, sizeof(now)) == 0 && memcmp(now_key, seen_key, sizeof(now_key)) == 0)
        {
            ++stalled;
        }
        else
        {
            stalled = 0U;
            memcpy(seen, now, sizeof(seen));
            memcpy(seen_key, now_key, sizeof(seen_key));
        }
        if (stalled > (uint64_t)QUIL_BLOCK_COUNT * 2U || steps > (uint64_t)QUIL_BLOCK_COUNT * 16U)
        {
            if (worst == QUIL_OK)
            {
                worst = QUIL_ERR_CORRUPT;
            }
            db->repair_phase = QUIL_REPAIR_PHASE_DONE;
            break;
        }
    }
    /* A cycle that left a tree flagged has not repaired everything. Blocks
       retired by programs and erases of its own that failed ask for a walk
       after the one it repeated: the next cycle's, which its QUIL_ERR_IO
       asks for, where nothing was found damaged. */
    if (worst == QUIL_OK && quil_repair_any_flagged_(db))
    {
        worst = quil_bb_count_set_bits_(db->bad_block_bitmap, (uint32_t)QUIL_ARRAY_LEN(db->bad_block_bitmap)) != bad_before ? QUIL_ERR_IO : QUIL_ERR_CORRUPT;
    }
    if (worst == QUIL_OK && quil_repair_writer_take_(db, true) == QUIL_OK)
    {
        quil_txn_t check;
        check.db = db;
        check.sb = &db->superblock;
        check.serial = 0U;
        quil_assert_db_sane_(&check);
        quil_writer_release_(db);
    }
    return worst;
}

)C";

// One UNIQUE index to verify, with the table whose rows its entries must match. Both members point
// into the emitter's own model and own nothing, so a pair may not outlive the tables it was taken
// from. The position of a pair in its list becomes its case number in the generated switch.
struct UniquePair {
  const TableDef* table;
  const IndexDef* index;
};

// A foreign key the verification checks: every row of the child table that
// names a parent names one that can be read.
struct FkPair {
  // The child table holds the referencing column and its rows are the ones scanned. The pointers
  // are borrowed from the model, as in UniquePair. For a foreign key back to its own table, child
  // and parent are the same object.
  const TableDef* child;
  const ColumnDef* column;
  const TableDef* parent;
};

// Gathers the foreign keys in model order: tables first, then the columns of a table. That order
// fixes the case numbers, so the check switch and the orphan switch have to be written from the
// same list. The pairs hold addresses of elements of tables, so the vector passed in must outlive
// the result and must not be resized meanwhile.
std::vector<FkPair> FkPairs(const std::vector<TableDef>& tables) {
  std::vector<FkPair> pairs;
  for (const auto& child : tables) {
    for (const auto& column : child.Columns()) {
      if (!column.ForeignKey()) continue;
      // The parent is looked up by name among all the tables, the child included, which lets a
      // table refer to itself. A name that matches no table adds no pair, so such a column gets no
      // check in the generated step.
      for (const auto& parent : tables) {
        if (NameCompare::Equal(parent.Name(), column.ForeignKey()->ReferencedTable())) {
          pairs.push_back({&child, &column, &parent});
          // The first match ends the search, so one foreign key column gives at most one pair. Two
          // columns that refer to the same parent still give two pairs, since each is checked on
          // its own.
          break;
        }
      }
    }
  }
  return pairs;
}

// A key column that gets the value comparison: NOT NULL, not an array and
// neither char nor varbinary.
bool Simple(const ColumnDef& column) {
  // The value comparison takes the address of one scalar and never reads the _is_null locals,
  // which is why a nullable or array column cannot go through it. Widening this test means
  // teaching EmitValueComparison about the new kind of column first.
  return column.NotNull() && column.ArrayLength() == 0 && column.Type() != QuillType::Char &&
         column.Type() != QuillType::VarBinary;
}

// The declarations of one entry's decoded key columns and primary key, and
// the arguments that pass them to the index's _scan_next.
void EmitEntryLocals(CodeWriter& w, const TableDef& table,
                     const std::vector<const ColumnDef*>& columns, std::string& args) {
  // The locals and the argument text are built in one pass so that their order cannot drift apart.
  // That order has to match the parameters of the generated _scan_next: the key columns as the
  // index lists them, a null flag right behind its nullable column, and the primary key last. For
  // a nullable scalar with the C name a, followed by a NOT NULL char column b, args becomes ",
  // &_iv_a, &_iv_a_is_null, _iv_b, &_iv_pk".
  for (const ColumnDef* column : columns) {
    const std::string name = "_iv_" + CNameHelper::CName(column->Name());
    const std::string ctype(QuillTypeExtensions::ToCTypeName(column->Type()));
    // A char column is declared by its size in bytes, not by ToCTypeName and an element count. Its
    // name is passed without an ampersand because a C array already decays to a pointer to its
    // first element.
    if (column->Type() == QuillType::Char) {
      w.Line("char " + name + "[" + CUnsignedLiteral::Write(column->ByteSize()) + "];");
      args += ", " + name;
    } else if (column->ArrayLength() > 0) {
      // An array column takes its length in elements, and like the char buffer it is passed by
      // name alone. A scalar, in the branch below, needs the ampersand so that _scan_next can
      // write to it.
      w.Line(ctype + " " + name + "[" + CUnsignedLiteral::Write(column->ArrayLength()) + "];");
      args += ", " + name;
    } else {
      w.Line(ctype + " " + name + " = 0;");
      args += ", &" + name;
    }
    // The flag exists for nullable columns alone, so a NOT NULL column adds one argument and a
    // nullable one adds two. Dropping or adding a flag here without the same change to _scan_next
    // would shift the arguments behind it.
    if (!column->NotNull()) {
      w.Line("bool " + name + "_is_null = false;");
      args += ", &" + name + "_is_null";
    }
  }
  // The primary key decoded from the entry is what leads back to the row, so it is declared for
  // every index. PrimaryKey() is dereferenced without a test: a table with a UNIQUE index must
  // have a primary key.
  const std::string pk(QuillTypeExtensions::ToCTypeName(table.PrimaryKey()->Type()));
  w.Line(pk + " _iv_pk = (" + pk + ")0;");
  args += ", &_iv_pk";
}

// The row's value against the entry's, compared the way the index stores
// them: encoded, so that every NaN and both zeros compare as the index
// holds them.
void EmitValueComparison(CodeWriter& w, const std::vector<const ColumnDef*>& columns) {
  // Written for the case where every column passed Simple. The generated comparison goes column by
  // column and stops at the first that differs, so an index over two columns is wrong as soon as
  // either one disagrees with the row.
  for (const ColumnDef* column : columns) {
    const std::string name = CNameHelper::CName(column->Name());
    // One encode function, chosen by the column type, serves both sides. Only then does a byte
    // comparison mean anything: two different encodings of equal values would look like damage and
    // have a sound index rebuilt.
    const std::string encode = KeyComponentEmitter::EncodeFunction(column->Type());
    const std::string size = CUnsignedLiteral::Write(column->ByteSize());
    // Each column gets a block of its own, because _stored and _entry are declared again for the
    // next column, perhaps with another size. It must stay a plain block: the break written inside
    // it has to leave the loop over the entries, which it would not do from within a loop or
    // switch of its own.
    w.OpenBlock("");
    w.Line("uint8_t _stored[" + size + "];");
    w.Line("uint8_t _entry[" + size + "];");
    w.Line(encode + "(_stored, &_ivrow." + name + ", 1U);");
    w.Line(encode + "(_entry, &_iv_" + name + ", 1U);");
    {
      // Both buffers are arrays of the column's byte size, so sizeof gives the full encoded length
      // here and not the size of a pointer.
      const auto differs = w.If("memcmp(_stored, _entry, sizeof(_stored)) != 0");
      w.Line("problem = true;");
      w.Line("break;");
    }
    w.CloseBlock("");
  }
}

// Writes the switch case that checks one UNIQUE index. The case reports through the locals of the
// step function: pair_done when there is nothing more to check, problem when an entry is wrong,
// and neither when the bound on entries was reached, in which case prev_key and prev_kl say where
// to go on. It must leave by break and never by return, since the reader registration is given up
// after the switch.
void EmitPairCase(CodeWriter& w, size_t number, const UniquePair& pair) {
  const TableDef& table = *pair.table;
  const IndexDef& index = *pair.index;
  const std::string prefix = DerivedTreeNames::IndexPrefix(table, index);
  const std::string table_c = CNameHelper::CName(table.Name());
  std::vector<const ColumnDef*> columns;
  // One column that is not simple turns the comparison off for the whole index. An index over a
  // NOT NULL integer and a char column therefore has its entries checked for a repeated key and
  // for a row that can be read, but not for the value of the integer.
  bool simple = true;
  for (const auto& name : index.Columns()) {
    // The index names its columns, while the code below needs their definitions. The result is
    // dereferenced without a test, so every column an index names must exist in its table.
    columns.push_back(table.FindColumn(name));
    simple = simple && Simple(*columns.back());
  }
  w.Line("case " + CUnsignedLiteral::Write(static_cast<int64_t>(number)) + ":");
  // The block after the label gives the case a scope of its own. Each index declares _it with its
  // own iterator type, and older C does not allow a declaration straight after a case label.
  w.OpenBlock("");
  w.Line("// (" + table.Name() + ", " + index.Name() + ")");
  w.Line(prefix + "_iter_t _it;");
  // Names the index for the rebuild, which happens after the switch when the pair's other locals
  // are gone. It is set before the first exit of the case, so it is in place whenever problem is
  // raised.
  w.Line("root_sb_offset = " + DerivedTreeNames::IndexRootOffsetCase(index, table) + ";");
  {
    // An index whose scan cannot be opened is finished, not wrong: pair_done moves the
    // verification on and no rebuild is asked for here. The break is outside the loop and so
    // leaves the switch itself.
    const auto failed = w.If(prefix + "_scan_open(&snap, &_it) != QUIL_OK");
    w.Line("pair_done = true;");
    w.Line("break;");
  }
  {
    // A length of zero means the index is at its beginning, and the iterator stays as _scan_open
    // left it. Otherwise the key of the last entry that passed is put into the iterator as though
    // this scan had just handed it out, so the next call goes on behind it.
    const auto resume = w.If("prev_kl > 0U");
    w.Line("memcpy(_it._raw._last_key, prev_key, prev_kl);");
    w.Line("_it._raw._last_kl = prev_kl;");
    w.Line("_it._raw._has_last = 1U;");
  }
  // This bound caps the work of one step. The scrub and the walk use the same constant, so
  // changing it changes the length of their steps as well.
  w.Line("for (n = 0U; n < QUIL_RECOVER_BLOCK_GROUPS_PER_CALL; ++n)");
  w.OpenBlock("");
  // The locals are declared inside the loop body, so scalars, null flags and the primary key start
  // from zero for each entry and nothing of the entry before is left in them.
  std::string args;
  EmitEntryLocals(w, table, columns, args);
  w.Line("quil_" + table_c + "_row_t _ivrow;");
  {
    // Any status but QUIL_OK ends the index here. With the bound at eight, an index of ten entries
    // takes two steps: the first checks eight and stores the eighth key, the second checks the
    // last two and ends on its third call. With exactly eight entries, the second step ends on its
    // first call.
    const auto ended = w.If(prefix + "_scan_next(&snap, &_it" + args + ") != QUIL_OK");
    w.Line("pair_done = true;");
    w.Line("break;");
  }
  {
    // Two neighbouring entries of a UNIQUE index may not share a key, and a scan that hands out
    // the same key again would not move the cursor. As prev_key comes from the stored cursor at
    // first, the test also covers the last entry of one step against the first of the next. At the
    // start of an index there is nothing to compare with, hence the test of prev_kl.
    const auto repeated =
        w.If("prev_kl > 0U && _it._raw._last_kl == prev_kl && "
             "memcmp(_it._raw._last_key, prev_key, prev_kl) == 0");
    w.Line("problem = true;");
    w.Line("break;");
  }
  {
    // The row is read through the same snapshot as the index entry. Read from any later state, a
    // row deleted in between would look lost and cause a rebuild that mends nothing.
    const auto missing = w.If("quil_" + table_c + "_get(&snap, _iv_pk, &_ivrow) != QUIL_OK");
    w.Line("problem = true;");
    w.Line("break;");
  }
  // This is the last check because it needs the row that _get has just filled in. It catches an
  // entry that leads to a readable row whose key columns hold other values than the entry does.
  if (simple) {
    EmitValueComparison(w, columns);
  } else {
    // Without the comparison nothing reads the row, and the cast keeps a C compiler from warning
    // about a variable that is set but not used. The _get call before it is still needed, as it
    // shows that the row can be read.
    w.Line("(void)_ivrow;");
  }
  // The cursor moves once an entry has passed every check. An entry found wrong leaves it on the
  // one before, so if the rebuild cannot begin yet, the next step comes back to the same entry.
  // prev_key has room for QUIL_BETREE_MAX_PIVOT_BYTES, which the iterator's key length must not
  // exceed.
  w.Line("prev_kl = _it._raw._last_kl;");
  w.Line("memcpy(prev_key, _it._raw._last_key, prev_kl);");
  w.CloseBlock("");
  // The break inside the loop ends the loop alone, so the case needs this one too. Without it
  // control would run into the next pair with the key of this index as its resume point.
  w.Line("break;");
  w.CloseBlock("");
}

// A foreign-key pair: up to eight rows of the child table from the resume
// key, through the table code, which stops at a row whose parent is lost.
void EmitFkPairCase(CodeWriter& w, size_t number, const FkPair& pair) {
  // The number is the pair's place behind the UNIQUE indexes, not its place in the list of foreign
  // keys. EmitOrphanSwitch has to count the same way, or the action of another foreign key would
  // run.
  w.Line("case " + CUnsignedLiteral::Write(static_cast<int64_t>(number)) + ":");
  w.OpenBlock("");
  w.Line("// (" + pair.child->Name() + ", " + pair.column->Name() + ") references " +
         pair.parent->Name());
  // prev_key and prev_kl go in as the resume point and come back as the row the check reached.
  // When orphan is set, that row is the one the ON DELETE action is called for, so nothing may
  // change the two between here and the orphan switch.
  w.Line("st = " + DerivedTreeNames::FkCheckFnName(*pair.child, *pair.column) +
         "(&snap, prev_key, &prev_kl, &orphan);");
  {
    // No break is needed inside this test, since the one below leaves the switch either way. When
    // the status is QUIL_OK and no orphan was found, pair_done stays false and the key reached is
    // stored for the next step.
    const auto ended = w.If("st != QUIL_OK");
    w.Line("pair_done = true;");
  }
  w.Line("break;");
  w.CloseBlock("");
}

// The action for the orphan a foreign-key pair stopped at.
void EmitOrphanSwitch(CodeWriter& w, size_t first, const std::vector<FkPair>& pairs) {
  // The table index still has the value that selected the check, because it is moved on further
  // down. That is how the orphan finds the action of its own foreign key without another variable
  // to carry it.
  w.Line("switch (db->repair_verify_table_idx)");
  w.OpenBlock("");
  for (size_t j = 0; j < pairs.size(); ++j) {
    // With two UNIQUE indexes and three foreign keys, first is 2 and the labels run from 2 to 4,
    // the same numbers EmitIndexVerifyStep gave the checks.
    w.Line("case " + CUnsignedLiteral::Write(static_cast<int64_t>(first + j)) + ":");
    w.Line("    st = " + DerivedTreeNames::FkOrphanFnName(*pairs[j].child, *pairs[j].column) +
           "(db, prev_key, prev_kl);");
    w.Line("    break;");
  }
  // The orphan flag is raised by the foreign key cases alone, and each of those has a label above.
  // The default still gives st a value for any other index, so the status returned after the
  // switch is never a leftover of the check.
  w.Line("default:");
  w.Line("    st = QUIL_OK;");
  w.Line("    break;");
  w.CloseBlock("");
}

}  // namespace

// Writes quil_repair_index_verify_step_, the last phase of a cycle. db->repair_verify_table_idx
// selects a pair, first among the UNIQUE indexes and then among the foreign keys, and the last key
// stored in the handle says where in that pair to go on. The pairs are built into a switch while
// the runtime is written, so the generated code needs no table of them. The function returns after
// a bounded piece of work and relies on being called again until it sets the phase to done.
void RuntimeEmitter::EmitIndexVerifyStep() {
  CodeWriter& w = Writer();
  std::vector<UniquePair> pairs;
  for (const auto& table : Tables()) {
    for (const auto& index : table.Indexes()) {
      // An index that is not UNIQUE gets no entry check in this phase; the rebuild phase before it
      // already covers every derived tree that is present.
      if (index.IsUnique()) pairs.push_back({&table, &index});
    }
  }
  const std::vector<FkPair> fk_pairs = FkPairs(Tables());
  // The number of cases, and the first index past the last pair. Two UNIQUE indexes and one
  // foreign key give a total of 3: cases 0 and 1 check the indexes, case 2 the foreign key, and an
  // index of 3 ends the phase.
  const size_t total = pairs.size() + fk_pairs.size();
  // The foreign-key checks are table code.
  for (const FkPair& pair : fk_pairs) {
    // C needs both declarations before the function body that calls them. They are written from
    // the same list as the calls, so a foreign key left out by FkPairs has neither a declaration
    // nor a call here.
    w.Line(DerivedTreeNames::FkCheckPrototype(*pair.child, *pair.column) + ";");
    w.Line(DerivedTreeNames::FkOrphanPrototype(*pair.child, *pair.column) + ";");
  }
  if (!fk_pairs.empty()) w.Blank();
  w.Line("/* Up to eight entries of one UNIQUE index checked against their rows on");
  w.Line("   the last committed snapshot; the first wrong entry has the index rebuilt");
  w.Line("   and the verification goes on with the next index. Then, as pairs after");
  w.Line("   the indexes, up to eight rows of a table with a foreign key: the first");
  w.Line("   whose parent is lost gets the parent's ON DELETE action. */");
  w.Line("static quil_status_t quil_repair_index_verify_step_(quil_db_t *db)");
  w.OpenBlock("");
  // A schema without UNIQUE indexes and foreign keys still needs the function, as the head of the
  // machine declares it and the step calls it. It has to set the phase to done, or
  // quil_repair_full would call it until its limit on stalled steps ends the cycle with an error.
  if (total == 0) {
    w.Line("db->repair_phase = QUIL_REPAIR_PHASE_DONE;");
    w.Line("return QUIL_OK;");
    w.CloseBlock("");
    w.Blank();
    return;
  }
  // The cursor is worked on in local copies and written back at the end, so a step that returns
  // early leaves the stored position alone. root_sb_offset, problem and wc are used by the common
  // ending and are declared for a schema with foreign keys alone as well, where problem simply
  // stays false.
  CTextLines::Write(w, R"C(quil_txn_t snap;
quil_writer_ctx_t wc;
uint8_t prev_key[QUIL_BETREE_MAX_PIVOT_BYTES];
uint32_t prev_kl = db->repair_verify_last_kl;
uint32_t slot;
uint16_t root_sb_offset = 0U;
bool problem = false;
bool pair_done = false;
quil_status_t st;
)C");
  // These two are declared only where a case uses them. The loop counter belongs to the index
  // cases and the orphan flag to the foreign key cases, and a C compiler would warn about either
  // one left unused.
  if (!pairs.empty()) w.Line("uint32_t n;");
  if (!fk_pairs.empty()) w.Line("bool orphan = false;");
  {
    // This test comes before the reader registration, so the return needs no release. Reaching the
    // end changes the phase alone; quil_repair_full sets the cursor back to zero when it starts a
    // cycle.
    const auto finished = w.If("db->repair_verify_table_idx >= " +
                               CUnsignedLiteral::Write(static_cast<int64_t>(total)));
    w.Line("db->repair_phase = QUIL_REPAIR_PHASE_DONE;");
    w.Line("return QUIL_OK;");
  }
  // A stored length beyond the buffer is taken as no key at all, which checks the pair again from
  // its first entry and keeps the copy inside prev_key. When no reader place can be had, the step
  // reports busy before anything has moved, and the next call tries the same place again.
  CTextLines::Write(w, R"C(if (prev_kl > QUIL_BETREE_MAX_PIVOT_BYTES)
{
    prev_kl = 0U;
}
memcpy(prev_key, db->repair_verify_last_key, prev_kl);
/* Registered as a reader of the last committed superblock copy. */
if (!quil_reader_enter_(db, &snap, &slot))
{
    return QUIL_ERR_BUSY;
}
)C");
  w.Line("switch (db->repair_verify_table_idx)");
  w.OpenBlock("");
  // Index cases take the numbers from zero and the foreign keys follow on directly, so the labels
  // have no gaps up to the total tested above. A new kind of check can be added behind them,
  // provided that the total grows with it.
  for (size_t p = 0; p < pairs.size(); ++p) EmitPairCase(w, p, pairs[p]);
  for (size_t j = 0; j < fk_pairs.size(); ++j) {
    EmitFkPairCase(w, pairs.size() + j, fk_pairs[j]);
  }
  // The test against the total has already returned for an index past the last pair. Marking the
  // pair as done means that a number without a case would still move on and not hold the cycle in
  // place.
  w.Line("default:");
  w.Line("    pair_done = true;");
  w.Line("    break;");
  w.CloseBlock("");
  // Matches the registration made by quil_reader_enter_, and every case reaches it because none of
  // them returns. It stands before the orphan action and the rebuild, so the step no longer counts
  // as a reader of the old snapshot when it starts to write.
  w.Line("QUIL_QUERY_DEC_SIG(db, &db->query_count[slot]);");
  if (!fk_pairs.empty()) {
    // The scan goes on after the orphan once its action ran; a writer that
    // held the lock leaves the cursor where it was.
    const auto found = w.If("orphan");
    // The action runs on the handle and not on the snapshot, which has been given up by now. Its
    // status replaces that of the check, which matters for the test that follows.
    EmitOrphanSwitch(w, pairs.size(), fk_pairs);
    {
      // Any result but busy moves the cursor past the orphan, a failed action included: its status
      // is returned, and the scan does not meet the same row over and over within the cycle.
      const auto ran = w.If("st != QUIL_ERR_BUSY");
      w.Line("memcpy(db->repair_verify_last_key, prev_key, prev_kl);");
      w.Line("db->repair_verify_last_kl = prev_kl;");
    }
    // Returns ahead of the test of pair_done, so the table index stays on this foreign key even if
    // the check ended with both flags set. The next step then looks at the rows behind the orphan.
    w.Line("return st;");
  }
  // Common ending of the pairs. For a wrong entry the write transaction has to begin before the
  // index number moves on, since a step that advanced first and then met a busy writer would skip
  // the rebuild. Once it has begun, the number moves on whatever the rebuild returns: a failed one
  // is flagged for the next cycle and not tried again here. The length goes back to zero with each
  // change of pair, as a key of one index means nothing in another. With no flag set, the place
  // reached is stored.
  CTextLines::Write(w, R"C(if (problem)
{
    /* The cursor stays on this index until its rebuild could begin. */
    st = quil_transaction_write_try_begin_(db, &wc);
    if (st != QUIL_OK)
    {
        return st;
    }
    ++db->repair_verify_table_idx;
    db->repair_verify_last_kl = 0U;
    return quil_repair_rebuild_in_txn_(db, &wc, root_sb_offset, true);
}
if (pair_done)
{
    ++db->repair_verify_table_idx;
    db->repair_verify_last_kl = 0U;
    return QUIL_OK;
}
memcpy(db->repair_verify_last_key, prev_key, prev_kl);
db->repair_verify_last_kl = prev_kl;
return QUIL_OK;
)C");
  w.CloseBlock("");
  w.Blank();
}

// The order of the four pieces is that of definition before use in C. The verify step calls
// quil_repair_rebuild_in_txn_ from the head, and the tail calls into the head, the metadata scrub
// and the verify step. The walk and the block scrub that these pieces call are not written here
// and have to be declared earlier in the runtime.
void RuntimeEmitter::EmitRepairMachine() {
  CTextLines::Write(Writer(), kMachineHead);
  CTextLines::Write(Writer(), kMetadataScrub);
  EmitIndexVerifyStep();
  CTextLines::Write(Writer(), kMachineTail);
}

}  // namespace quillmark
