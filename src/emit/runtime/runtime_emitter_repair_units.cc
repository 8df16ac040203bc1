// The structural repairs of quil_runtime.c that the repair machine runs one
// unit at a time: the scrub of one block id with the replacement of a dead
// table root, the cut of a dead, looping or misplaced subtree, and the walk
// over the table trees that finds them.

#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// Every repair reads a block's contents only through records that are
// visible at the last committed sequence, and tells a block that could not
// be read from one that holds nothing: a chip that fails reads for a moment
// must never make a repair cut out healthy data.
constexpr std::string_view kScrubAndRepairs = R"C(/* Whether block_id is the root of a tree the superblock names, with that
   slot's replica count, reference and owner. */
static bool quil_block_id_is_sb_root_with_ref_(const quil_superblock_t *sb, uint64_t block_id, uint8_t *out_replica_count, quil_block_ref_t *out_ref, uint16_t *out_owner_id)
{
    uint32_t n;
    if (out_replica_count != NULL)
    {
        *out_replica_count = 0U;
    }
    if (out_ref != NULL)
    {
        memset(out_ref, 0, sizeof(*out_ref));
    }
    if (out_owner_id != NULL)
    {
        *out_owner_id = QUIL_OWNER_UNKNOWN;
    }
    if (block_id == 0U)
    {
        return false;
    }
    for (n = 0U; n < QUIL_SB_ROOT_SLOTS_; ++n)
    {
        uint16_t owner_id = QUIL_OWNER_UNKNOWN;
        uint8_t replica_count = 0U;
        const quil_block_ref_t *slot = quil_sb_root_slot_(sb, n, &owner_id, &replica_count);
        if (slot->replicas[0] != block_id)
        {
            continue;
        }
        if (out_replica_count != NULL)
        {
            *out_replica_count = replica_count;
        }
        if (out_ref != NULL)
        {
            *out_ref = *slot;
        }
        if (out_owner_id != NULL)
        {
            *out_owner_id = owner_id;
        }
        return true;
    }
    return false;
}

static uint16_t quil_table_root_sb_offset_(uint32_t slot)
{
    return (uint16_t)(offsetof(quil_superblock_t, table_roots) + (size_t)slot * sizeof(quil_block_ref_t));
}

static bool quil_block_id_is_primary_table_root_(const quil_superblock_t *sb, uint64_t block_id, quil_table_id_t *out_table_id, uint16_t *out_root_sb_offset, quil_block_ref_t *out_ref, uint8_t *out_replica_count)
{
    uint32_t slot;
    if (block_id == 0U)
    {
        return false;
    }
    for (slot = 0U; slot < QUIL_SB_TABLE_CAPACITY; ++slot)
    {
        if (sb->table_roots[slot].replicas[0] != block_id)
        {
            continue;
        }
        if (out_table_id != NULL)
        {
            *out_table_id = (quil_table_id_t)slot;
        }
        if (out_root_sb_offset != NULL)
        {
            *out_root_sb_offset = quil_table_root_sb_offset_(slot);
        }
        if (out_ref != NULL)
        {
            *out_ref = sb->table_roots[slot];
        }
        if (out_replica_count != NULL)
        {
            *out_replica_count = quil_sb_table_replica_count_(sb->schema_version, slot);
        }
        return true;
    }
    return false;
}

/* The writer role as write begin and commit take and give it, so that
   every test of who is the writer sees the repair. A commit left pending is
   completed first, as by write begin. With one_attempt a held lock gives
   QUIL_ERR_BUSY at once. Any status but QUIL_OK leaves the lock free. */
static quil_status_t quil_repair_writer_take_(quil_db_t *db, bool one_attempt)
{
    quil_status_t st = QUIL_ERR_BUSY;
    uint32_t attempt;
    for (attempt = 0U; attempt < 2U; ++attempt)
    {
        bool finish;
        if (!(one_attempt ? QUIL_WRITE_TRY_ACQUIRE(&db->writer_lock) : QUIL_WRITE_ACQUIRE(&db->writer_lock)))
        {
            return QUIL_ERR_BUSY;
        }
        quil_writer_enter_(db);
        st = quil_commit_complete_pending_(db, false);
        if (st == QUIL_OK)
        {
            quil_ring_catch_up_(db);
            return QUIL_OK;
        }
        /* Blocks of a durable commit that take no marker (a program failed
           there) are written afresh by a transaction of their own first:
           the repair works on whole trees. */
        finish = attempt == 0U && st != QUIL_ERR_BUSY && db->commit_pending_;
        quil_writer_release_(db);
        if (!finish)
        {
            break;
        }
        /* A commit left unfinished for want of free blocks stops the
           repair with that status, not one of its own. */
        st = quil_commit_finish_(db);
        if (db->commit_pending_ && st != QUIL_OK && st != QUIL_ERR_BUSY)
        {
            return st;
        }
    }
    return st;
}

/* A repair's hand-back after its own transaction: the caller holds the
   writer role again on QUIL_OK. */
static quil_status_t quil_repair_writer_retake_(quil_db_t *db, quil_status_t st)
{
    quil_status_t taken = quil_repair_writer_take_(db, false);
    if (taken != QUIL_OK)
    {
        return st != QUIL_OK ? st : taken;
    }
    return st;
}

static bool quil_repair_same_ref_(const quil_block_ref_t *a, const quil_block_ref_t *b, uint8_t replica_count)
{
    uint8_t r;
    for (r = 0U; r < replica_count; ++r)
    {
        if (a->replicas[r] != b->replicas[r])
        {
            return false;
        }
    }
    return a->tag == b->tag;
}

static void quil_repair_root_copy_(const quil_db_t *db, uint16_t root_sb_offset, quil_block_ref_t *out_ref)
{
    memcpy(out_ref, (const uint8_t *)&db->superblock + root_sb_offset, sizeof(*out_ref));
}

/* A dropped block is given back only while it is this database's block in
   use and not one the repair's own transaction just took. */
static quil_status_t quil_repair_retire_dropped_(quil_db_t *db, const quil_block_ref_t *ref, uint8_t replica_count)
{
    uint64_t primary = ref->replicas[0];
    if (!quil_in_use_bitmap_test_(db, primary) || quil_retire_bitmap_test_(db->alloc_bitmap_txn, primary))
    {
        return QUIL_OK;
    }
    return quil_record_retired_ref_(db, ref, replica_count);
}

/* Whether every replica of ref reads. The cache answers with the best
   replica it could read: an erased one while another failed to read, which
   may hold the only copy of the node. */
static bool quil_repair_every_replica_reads_(quil_db_t *db, const quil_block_ref_t *ref, uint8_t replica_count)
{
    uint64_t physical_ids[QUIL_MAX_DATA_REPLICAS];
    uint8_t r;
    quil_block_ref_resolve_physicals(ref, replica_count, physical_ids);
    for (r = 0U; r < replica_count; ++r)
    {
        if (db->rcache.read_fn(physical_ids[r], 0U, db->write_scratch_a_, QUIL_BLOCK_SIZE, db->rcache.io_ctx) != 0)
        {
            return false;
        }
    }
    return true;
}

/* Records of a node as the cache counts them: a block any replica of which
   failed to read is QUIL_ERR_IO, never an empty node. out_dead: every
   replica read, and no record under the owner, or more than a slot can
   index. */
static quil_status_t quil_repair_count_(quil_db_t *db, const quil_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id, uint32_t *out_count, bool *out_dead)
{
    quil_rcache_status_t cs;
    *out_count = 0U;
    *out_dead = false;
    cs = quil_cache_record_count(&db->rcache, ref, replica_count, owner_id, out_count);
    if (cs == QUIL_CACHE_ERR_BUSY)
    {
        return QUIL_ERR_BUSY;
    }
    if (cs == QUIL_CACHE_ERR_IO)
    {
        return QUIL_ERR_IO;
    }
    if (cs == QUIL_CACHE_OK && *out_count == 0U && replica_count > 1U && !quil_repair_every_replica_reads_(db, ref, replica_count))
    {
        return QUIL_ERR_IO;
    }
    if (cs == QUIL_CACHE_ERR_FULL || (cs == QUIL_CACHE_OK && *out_count == 0U))
    {
        *out_count = 0U;
        *out_dead = true;
        return QUIL_OK;
    }
    return cs == QUIL_CACHE_OK ? QUIL_OK : QUIL_ERR_IO;
}

/* A pivot as the repairs use it. */
typedef struct {
    uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t klen;
    uint8_t child_bytes[QUIL_FAT_PTR_BYTES_MAX];
    quil_block_ref_t child;
} quil_repair_pivot_t;

/* Record idx of node as a pivot that routes: committed at vis_seq and not
   above it, decodable, and the last of its separator (live). out_usable is
   false for anything else. */
static quil_status_t quil_repair_routing_pivot_(quil_db_t *db, const quil_block_ref_t *node, uint8_t replica_count, uint16_t owner_id, uint64_t vis_seq, uint32_t idx, uint32_t count, quil_repair_pivot_t *out_pivot, bool *out_usable)
{
    uint8_t *payload = db->betree_work_buf_[0];
    uint32_t length = 0U;
    uint64_t seq = 0U;
    uint8_t type = 0U;
    uint8_t klen = 0U;
    const uint8_t *key = NULL;
    const uint8_t *child = NULL;
    bool committed = false;
    bool live = false;
    quil_status_t st;
    quil_rcache_status_t cs;
    *out_usable = false;
    cs = quil_cache_read_record(&db->rcache, node, replica_count, owner_id, idx, &type, payload, QUIL_BLOCK_SIZE, &length, &seq);
    if (cs == QUIL_CACHE_ERR_BUSY)
    {
        return QUIL_ERR_BUSY;
    }
    if (cs == QUIL_CACHE_ERR_IO)
    {
        return QUIL_ERR_IO;
    }
    if (cs != QUIL_CACHE_OK || type != QUIL_REC_INTERNAL_PIVOT || seq > vis_seq || length > QUIL_BLOCK_SIZE)
    {
        return QUIL_OK;
    }
    if (!quil_unpack_internal_pivot(payload, (uint16_t)length, replica_count, &klen, &key, &child))
    {
        return QUIL_OK;
    }
    out_pivot->klen = klen;
    if (klen > 0U)
    {
        memcpy(out_pivot->key, key, klen);
    }
    memcpy(out_pivot->child_bytes, child, QUIL_FAT_PTR_BYTES(replica_count));
    quil_block_ref_unpack(out_pivot->child_bytes, replica_count, &out_pivot->child);
    st = quil_record_committed_(db, node, replica_count, owner_id, seq, vis_seq, &committed);
    if (st != QUIL_OK || !committed)
    {
        return st;
    }
    st = quil_betree_pivot_is_live_(db, node, replica_count, owner_id, vis_seq, vis_seq, idx, count, out_pivot->key, klen, &live);
    if (st == QUIL_OK)
    {
        *out_usable = live;
    }
    return st;
}

/* Whether the examined path is still the tree's own: the root slot holds
   path_refs[0], and every taken pivot is still the pivot that routes its
   separator and leads to the next node of the path, the last one to
   last_child. Blocks are append-only and a block in use is never reused,
   so a path confirmed from the root down is exactly as examined. */
static quil_status_t quil_repair_path_current_(quil_db_t *db, const quil_block_ref_t *path_refs, const uint32_t *path_pivot_idx, uint32_t levels, const quil_block_ref_t *last_child, uint16_t root_sb_offset, uint8_t replica_count, uint16_t owner_id, bool *out_current)
{
    quil_block_ref_t root;
    uint64_t vis_seq = db->superblock.commit_seq;
    uint32_t k;
    *out_current = false;
    quil_repair_root_copy_(db, root_sb_offset, &root);
    if (!quil_repair_same_ref_(&root, &path_refs[0], replica_count))
    {
        return QUIL_OK;
    }
    for (k = 0U; k < levels; ++k)
    {
        const quil_block_ref_t *next = k + 1U < levels ? &path_refs[k + 1U] : last_child;
        quil_repair_pivot_t pivot;
        uint32_t count = 0U;
        bool dead = false;
        bool usable = false;
        quil_status_t st = quil_repair_count_(db, &path_refs[k], replica_count, owner_id, &count, &dead);
        if (st != QUIL_OK || dead || path_pivot_idx[k] >= count)
        {
            return st;
        }
        st = quil_repair_routing_pivot_(db, &path_refs[k], replica_count, owner_id, vis_seq, path_pivot_idx[k], count, &pivot, &usable);
        if (st != QUIL_OK || !usable || !quil_repair_same_ref_(&pivot.child, next, replica_count))
        {
            return st;
        }
    }
    *out_current = true;
    return QUIL_OK;
}

/* The target of a node rewritten with every pivot that routes. */
#define QUIL_REPAIR_KEEP_ALL_ UINT32_MAX

/* One kept pivot of a rewritten node: the pivot routes, and it is not the
   dropped target nor another pivot of the target's separator; the target
   itself is kept redirected to install while install is set. */
static quil_status_t quil_repair_pivot_kept_(quil_db_t *db, const quil_block_ref_t *node, uint8_t replica_count, uint16_t owner_id, uint32_t idx, uint32_t count, uint32_t target, const quil_repair_pivot_t *target_pivot, const quil_block_ref_t *install, quil_repair_pivot_t *out_pivot, bool *out_kept)
{
    bool usable = false;
    quil_status_t st = quil_repair_routing_pivot_(db, node, replica_count, owner_id, db->superblock.commit_seq, idx, count, out_pivot, &usable);
    *out_kept = false;
    if (st != QUIL_OK || !usable)
    {
        return st;
    }
    if (target == QUIL_REPAIR_KEEP_ALL_)
    {
        *out_kept = true;
        return QUIL_OK;
    }
    if (idx == target)
    {
        if (install->replicas[0] == 0U)
        {
            return QUIL_OK;
        }
        (void)quil_block_ref_pack(install, replica_count, out_pivot->child_bytes);
        *out_kept = true;
        return QUIL_OK;
    }
    *out_kept = out_pivot->klen != target_pivot->klen || (out_pivot->klen > 0U && memcmp(out_pivot->key, target_pivot->key, out_pivot->klen) != 0);
    return QUIL_OK;
}

/* Rewrites one node of the path without its target pivot (or with it
   redirected to *install; with QUIL_REPAIR_KEEP_ALL_ every pivot that
   routes is kept) into a fresh block; *install becomes that block, or
   all-zero when no pivot is left. The lowest pivot left takes the empty
   separator when the node keeps none, so that every key the parent routes
   here still finds a child. */
static quil_status_t quil_repair_rewrite_node_(quil_db_t *db, const quil_block_ref_t *old_node, uint32_t target, uint8_t replica_count, uint16_t owner_id, quil_block_ref_t *install)
{
    quil_repair_pivot_t target_pivot;
    quil_repair_pivot_t pivot;
    quil_repair_pivot_t lowest;
    quil_block_ref_t fresh;
    quil_rcache_status_t cs;
    quil_status_t st;
    uint32_t count = 0U;
    uint32_t lowest_idx = UINT32_MAX;
    uint32_t written = 0U;
    uint32_t j;
    bool has_empty = false;
    bool dead = false;
    bool usable = false;
    bool kept = false;
    memset(&lowest, 0, sizeof(lowest));
    memset(&target_pivot, 0, sizeof(target_pivot));
    st = quil_repair_count_(db, old_node, replica_count, owner_id, &count, &dead);
    if (st != QUIL_OK)
    {
        return st;
    }
    if (dead || (target != QUIL_REPAIR_KEEP_ALL_ && target >= count))
    {
        return QUIL_ERR_IO;
    }
    if (target != QUIL_REPAIR_KEEP_ALL_)
    {
        st = quil_repair_routing_pivot_(db, old_node, replica_count, owner_id, db->superblock.commit_seq, target, count, &target_pivot, &usable);
        if (st != QUIL_OK)
        {
            return st;
        }
        if (!usable)
        {
            return QUIL_ERR_IO;
        }
    }
    for (j = 0U; j < count; ++j)
    {
        st = quil_repair_pivot_kept_(db, old_node, replica_count, owner_id, j, count, target, &target_pivot, install, &pivot, &kept);
        if (st != QUIL_OK)
        {
            return st;
        }
        if (!kept)
        {
            continue;
        }
        has_empty = has_empty || pivot.klen == 0U;
        if (lowest_idx == UINT32_MAX || quil_repair_key_cmp_(pivot.key, pivot.klen, lowest.key, lowest.klen) < 0)
        {
            lowest = pivot;
            lowest_idx = j;
        }
    }
    if (lowest_idx == UINT32_MAX)
    {
        memset(install, 0, sizeof(*install));
        return QUIL_OK;
    }
    memset(&fresh, 0, sizeof(fresh));
    if (quil_alloc_block_ref(db, replica_count, &fresh) != QUIL_OK)
    {
        return QUIL_ERR_FULL;
    }
    fresh.tag = db->superblock.commit_seq;
    cs = quil_cache_init_block(&db->rcache, &fresh, replica_count, owner_id);
    if (cs != QUIL_CACHE_OK)
    {
        return cs == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_IO;
    }
    for (j = 0U; j < count; ++j)
    {
        uint16_t length;
        st = quil_repair_pivot_kept_(db, old_node, replica_count, owner_id, j, count, target, &target_pivot, install, &pivot, &kept);
        if (st != QUIL_OK)
        {
            return st;
        }
        if (!kept)
        {
            continue;
        }
        if (j == lowest_idx && !has_empty)
        {
            pivot.klen = 0U;
        }
        length = quil_pack_internal_pivot(db->betree_work_buf_[1], QUIL_LEAF_RECORD_PAYLOAD_MAX, pivot.key, pivot.klen, pivot.child_bytes, replica_count);
        QUIL_ASSERT(length != 0U);
        if (length == 0U)
        {
            return QUIL_ERR_CORRUPT;
        }
        cs = quil_cache_append_record(&db->rcache, &fresh, replica_count, owner_id, QUIL_REC_INTERNAL_PIVOT, db->betree_work_buf_[1], length, db->superblock.commit_seq, NULL);
        quil_touched_blocks_record_(db, &fresh, replica_count, owner_id);
        quil_marker_stacks_record_tree_(db, owner_id);
        if (cs != QUIL_CACHE_OK)
        {
            return cs == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_IO;
        }
        ++written;
    }
    QUIL_ASSERT(written > 0U);
    *install = fresh;
    return QUIL_OK;
}

/* The report of a repair that committed. Rows cut out of a table leave
   their index and foreign-key entries behind: the rebuilds of this cycle
   must mend every derived tree, and a device too full for one has the
   repair say so. */
static void quil_repair_report_loss_(quil_db_t *db, quil_table_id_t table_id, uint64_t block_id)
{
    db->repair_cut_rows_ = true;
    quil_corruption_report_(db, QUIL_CORRUPTION_DATA_LOSS, table_id, block_id, 0U);
}

/* Entered and left with the writer role. The root is emptied only while
   the slot still holds the examined root and it still reads as dead:
   another writer may have run while the role was handed over. */
static quil_status_t quil_replace_dead_primary_root_(quil_db_t *db, quil_table_id_t table_id, uint16_t root_sb_offset, uint8_t replica_count, uint64_t old_block_id)
{
    quil_writer_ctx_t wc;
    quil_block_ref_t old_ref;
    quil_status_t st;
    uint32_t count = 0U;
    bool dead = false;
    QUIL_ASSERT(db->active_writer_);
    QUIL_ASSERT(replica_count > 0U && replica_count <= QUIL_MAX_DATA_REPLICAS);
    quil_writer_release_(db);
    st = quil_transaction_write_begin_(db, &wc);
    if (st != QUIL_OK)
    {
        return quil_repair_writer_retake_(db, st);
    }
    quil_repair_root_copy_(db, root_sb_offset, &old_ref);
    if (old_ref.replicas[0] == old_block_id)
    {
        st = quil_repair_count_(db, &old_ref, replica_count, QUIL_OWNER_TABLE(table_id), &count, &dead);
    }
    if (st != QUIL_OK || !dead)
    {
        /* Nothing to commit: the root changed, came back, or cannot be read. */
        (void)quil_transaction_write_commit_(db, &wc, st != QUIL_OK ? st : QUIL_ERR_NOT_FOUND);
        return quil_repair_writer_retake_(db, st);
    }
    memset((uint8_t *)&db->superblock + root_sb_offset, 0, sizeof(quil_block_ref_t));
    st = quil_repair_retire_dropped_(db, &old_ref, replica_count);
    st = quil_transaction_write_commit_(db, &wc, st);
    if (st == QUIL_OK)
    {
        quil_repair_report_loss_(db, table_id, old_block_id);
    }
    return quil_repair_writer_retake_(db, st);
}

/* What a rewrite of a path puts where its last child was. */
#define QUIL_REPAIR_CUT_ 0U          /* nothing: the child is cut out */
#define QUIL_REPAIR_LEAF_AFRESH_ 1U  /* a fresh leaf of the child's live rows */
#define QUIL_REPAIR_NODE_AFRESH_ 2U  /* a fresh node of the child's pivots that route */

/* Entered and left with the writer role. Rewrites the path above child_ref
   (path_depth nodes, the child entered through the pivot at
   path_pivot_idx[path_depth - 1] of path_refs[path_depth - 1]; with
   path_depth 0 the child is the root) up to the root, with the child cut
   out or written afresh. Nothing is committed unless the path is still the
   tree's own once the transaction has begun (QUIL_OK: the walk starts the
   table again). A cut is reported as lost. */
static quil_status_t quil_repair_rewrite_path_(quil_db_t *db, const quil_block_ref_t *path_refs, const uint32_t *path_pivot_idx, uint32_t path_depth, const quil_block_ref_t *child_ref, uint16_t root_sb_offset, quil_table_id_t table_id, uint8_t replica_count, uint16_t owner_id, uint8_t afresh)
{
    quil_writer_ctx_t wc;
    quil_block_ref_t install;
    quil_block_ref_t right;
    quil_status_t st;
    uint32_t level;
    bool current = false;
    bool child_retired = afresh == QUIL_REPAIR_LEAF_AFRESH_;
    bool reserve;
    QUIL_ASSERT(db->active_writer_);
    QUIL_ASSERT(path_depth <= QUIL_BETREE_MAX_DEPTH && (path_depth >= 1U || afresh != QUIL_REPAIR_CUT_));
    QUIL_ASSERT(replica_count > 0U && replica_count <= QUIL_MAX_DATA_REPLICAS);
    quil_writer_release_(db);
    st = quil_transaction_write_begin_(db, &wc);
    if (st != QUIL_OK)
    {
        return quil_repair_writer_retake_(db, st);
    }
    st = quil_repair_path_current_(db, path_refs, path_pivot_idx, path_depth, child_ref, root_sb_offset, replica_count, owner_id, &current);
    if (st != QUIL_OK || !current)
    {
        (void)quil_transaction_write_commit_(db, &wc, st != QUIL_OK ? st : QUIL_ERR_NOT_FOUND);
        return quil_repair_writer_retake_(db, st);
    }
    /* A path of blocks at most: on a full device it takes the reserve. */
    reserve = db->using_reserve;
    db->using_reserve = true;
    memset(&install, 0, sizeof(install));
    memset(&right, 0, sizeof(right));
    if (afresh == QUIL_REPAIR_NODE_AFRESH_)
    {
        st = quil_repair_rewrite_node_(db, child_ref, QUIL_REPAIR_KEEP_ALL_, replica_count, owner_id, &install);
    }
    else if (afresh == QUIL_REPAIR_LEAF_AFRESH_)
    {
        /* The rewrite retires the old leaf. */
        st = quil_betree_leaf_compact_(&wc.txn, child_ref, replica_count, owner_id, 0U, NULL, 0U, NULL, 0U, &install, &right, NULL, NULL);
        if (st == QUIL_OK && right.replicas[0] != 0U)
        {
            /* The live rows of one block fit one block. */
            st = QUIL_ERR_CORRUPT;
        }
    }
    for (level = path_depth; level-- > 0U && st == QUIL_OK;)
    {
        st = quil_repair_rewrite_node_(db, &path_refs[level], path_pivot_idx[level], replica_count, owner_id, &install);
    }
    if (st == QUIL_OK)
    {
        memcpy((uint8_t *)&db->superblock + root_sb_offset, &install, sizeof(install));
        for (level = 0U; level < path_depth && st == QUIL_OK; ++level)
        {
            child_retired = child_retired || path_refs[level].replicas[0] == child_ref->replicas[0];
            st = quil_repair_retire_dropped_(db, &path_refs[level], replica_count);
        }
        if (st == QUIL_OK && !child_retired)
        {
            st = quil_repair_retire_dropped_(db, child_ref, replica_count);
        }
    }
    db->using_reserve = reserve;
    st = quil_transaction_write_commit_(db, &wc, st);
    if (st == QUIL_OK && afresh == QUIL_REPAIR_CUT_)
    {
        quil_repair_report_loss_(db, table_id, child_ref->replicas[0]);
    }
    return quil_repair_writer_retake_(db, st);
}

/* Entered and left with the writer role. Cuts dead_child_ref out of the
   tree by rewriting the path above it, from the pivot at
   path_pivot_idx[path_depth - 1] of path_refs[path_depth - 1] up to the
   root. */
static quil_status_t quil_drop_dead_pivot_(quil_db_t *db, const quil_block_ref_t *path_refs, const uint32_t *path_pivot_idx, uint32_t path_depth, const quil_block_ref_t *dead_child_ref, uint64_t dead_child_block_id, uint16_t root_sb_offset, quil_table_id_t table_id, uint8_t replica_count, uint16_t owner_id)
{
    /* The reference's first replica, which the cut reports. */
    (void)dead_child_block_id;
    return quil_repair_rewrite_path_(db, path_refs, path_pivot_idx, path_depth, dead_child_ref, root_sb_offset, table_id, replica_count, owner_id, QUIL_REPAIR_CUT_);
}

/* Scrubs one block id under the writer lock, taken with one attempt: a
   writer's unsealed records in the cache must not be dropped, nor its
   superblock read half changed. While a writer holds the lock the block is
   left for the next call (*out_next_block_id stays logical_block_id).
   A block that cannot be read is not dead: QUIL_ERR_IO, nothing changes,
   and the next cycle tries again. A dead table root empties its table; a
   dead index or foreign-key root queues its tree's rebuild. */
static quil_status_t quil_repair_step_block_group(quil_db_t *db, uint64_t logical_block_id, uint64_t *out_next_block_id)
{
    quil_block_ref_t ref;
    quil_table_id_t table_id = 0U;
    uint16_t root_sb_offset = 0U;
    uint16_t owner_id = QUIL_OWNER_UNKNOWN;
    uint8_t replica_count = 0U;
    uint8_t table_replica_count = 0U;
    uint32_t count = 0U;
    bool dead = false;
    quil_status_t st;
    *out_next_block_id = logical_block_id;
    st = quil_repair_writer_take_(db, true);
    if (st == QUIL_ERR_BUSY)
    {
        return QUIL_OK;
    }
    if (st != QUIL_OK)
    {
        return st;
    }
    *out_next_block_id = logical_block_id + 1U;
    if (!quil_block_id_is_sb_root_with_ref_(&db->superblock, logical_block_id, &replica_count, &ref, &owner_id))
    {
        /* Not a root: its id alone, tag 0, under the owner no record has. */
        memset(&ref, 0, sizeof(ref));
        ref.replicas[0] = logical_block_id;
        replica_count = 1U;
        owner_id = QUIL_OWNER_UNKNOWN;
    }
    if (replica_count == 0U)
    {
        replica_count = 1U;
    }
    (void)quil_cache_invalidate(&db->rcache, logical_block_id);
    st = quil_repair_count_(db, &ref, replica_count, owner_id, &count, &dead);
    (void)quil_cache_invalidate(&db->rcache, logical_block_id);
    if (owner_id == QUIL_OWNER_UNKNOWN && st == QUIL_ERR_IO)
    {
        /* Nothing depends on a block no tree names as its root. */
        st = QUIL_OK;
    }
    if (st == QUIL_OK && dead && owner_id != QUIL_OWNER_UNKNOWN)
    {
        if (quil_block_id_is_primary_table_root_(&db->superblock, logical_block_id, &table_id, &root_sb_offset, NULL, &table_replica_count))
        {
            st = quil_replace_dead_primary_root_(db, table_id, root_sb_offset, table_replica_count == 0U ? 1U : table_replica_count, logical_block_id);
            if (!quil_in_writer_thread_(db))
            {
                return st;
            }
        }
        else
        {
            quil_flag_tree_corrupt_for_repair_(db, owner_id);
        }
    }
    quil_writer_release_(db);
    return st;
}

)C";

// The walk checks the table trees a unit at a time under the writer lock,
// with its place kept in the handle between units; every unit first confirms
// that the place is still part of the tree.
constexpr std::string_view kWalk = R"C(static int quil_repair_key_cmp_(const uint8_t *a, uint8_t alen, const uint8_t *b, uint8_t blen);

/* The keys the node on top of the walk path may hold, from the pivots of
   its parent that are committed at the walk's sequence: the taken pivot's
   separator below, the next larger separator above; 0xFF: no bound. */
static quil_status_t quil_repair_walk_node_bounds_(quil_db_t *db, uint8_t replica_count, uint16_t owner_id, uint8_t *low_buf, uint8_t *out_low_klen, uint8_t *high_buf, uint8_t *out_high_klen)
{
    const quil_block_ref_t *parent;
    uint64_t vis_seq = db->superblock.commit_seq;
    uint32_t taken;
    uint32_t count = 0U;
    uint32_t j;
    bool dead = false;
    bool usable = false;
    quil_repair_pivot_t pivot;
    quil_status_t st;
    *out_low_klen = 0xFFU;
    *out_high_klen = 0xFFU;
    if (db->repair_walk_depth < 2U)
    {
        return QUIL_OK;
    }
    parent = &db->repair_walk_path[db->repair_walk_depth - 2U];
    taken = db->repair_walk_taken_pivot_idx[db->repair_walk_depth - 2U];
    st = quil_repair_count_(db, parent, replica_count, owner_id, &count, &dead);
    if (st != QUIL_OK || dead)
    {
        return st != QUIL_OK ? st : QUIL_ERR_IO;
    }
    if (taken < count)
    {
        st = quil_repair_routing_pivot_(db, parent, replica_count, owner_id, vis_seq, taken, count, &pivot, &usable);
        if (st != QUIL_OK)
        {
            return st;
        }
        if (usable && pivot.klen > 0U)
        {
            memcpy(low_buf, pivot.key, pivot.klen);
            *out_low_klen = pivot.klen;
        }
    }
    for (j = 0U; j < count; ++j)
    {
        st = quil_repair_routing_pivot_(db, parent, replica_count, owner_id, vis_seq, j, count, &pivot, &usable);
        if (st != QUIL_OK)
        {
            return st;
        }
        if (!usable || pivot.klen == 0U)
        {
            continue;
        }
        if (*out_low_klen != 0xFFU && quil_repair_key_cmp_(pivot.key, pivot.klen, low_buf, *out_low_klen) <= 0)
        {
            continue;
        }
        if (*out_high_klen == 0xFFU || quil_repair_key_cmp_(pivot.key, pivot.klen, high_buf, *out_high_klen) < 0)
        {
            memcpy(high_buf, pivot.key, pivot.klen);
            *out_high_klen = pivot.klen;
        }
    }
    return QUIL_OK;
}

static int quil_repair_key_cmp_(const uint8_t *a, uint8_t alen, const uint8_t *b, uint8_t blen)
{
    uint8_t shorter = alen < blen ? alen : blen;
    int c = shorter > 0U ? memcmp(a, b, shorter) : 0;
    if (c != 0)
    {
        return c;
    }
    return (int)alen - (int)blen;
}

/* The walk's place: the next table, or the same table from its root. */
static void quil_repair_walk_restart_(quil_db_t *db, bool next_table)
{
    if (next_table)
    {
        ++db->repair_walk_table_idx;
    }
    db->repair_walk_depth = 0U;
    db->repair_walk_leaf_record_idx = 0U;
}

/* Pops the node on top of the path; the walk goes on with its parent's
   next pivot, or with the next table after the root. */
static void quil_repair_walk_pop_(quil_db_t *db)
{
    db->repair_walk_leaf_record_idx = 0U;
    if (db->repair_walk_depth > 0U)
    {
        --db->repair_walk_depth;
    }
    if (db->repair_walk_depth == 0U)
    {
        ++db->repair_walk_table_idx;
    }
}

/* Leaf record idx as the walk checks it: committed at the walk's sequence
   and not above it. out_key: its key; out_ovf: the overflow reference of an
   insert with overflow; out_type: 0 for a record that does not count. */
static quil_status_t quil_repair_leaf_record_(quil_db_t *db, const quil_block_ref_t *leaf, uint8_t replica_count, uint16_t owner_id, uint32_t idx, uint8_t *out_type, uint8_t *out_key, uint8_t *out_klen, uint8_t *out_ovf)
{
    uint64_t seq = 0U;
    uint16_t value_len = 0U;
    bool committed = false;
    quil_status_t st;
    quil_rcache_status_t cs = quil_cache_read_leaf_kv(&db->rcache, leaf, replica_count, owner_id, idx, out_type, &seq, out_key, out_klen, NULL, 0U, &value_len, out_ovf);
    if (cs == QUIL_CACHE_ERR_BUSY)
    {
        return QUIL_ERR_BUSY;
    }
    if (cs == QUIL_CACHE_ERR_IO)
    {
        return QUIL_ERR_IO;
    }
    if (cs != QUIL_CACHE_OK || seq > db->superblock.commit_seq || (*out_type != QUIL_REC_LEAF_INSERT && *out_type != QUIL_REC_LEAF_INSERT_OVF && *out_type != QUIL_REC_LEAF_DELETE))
    {
        *out_type = 0U;
        return QUIL_OK;
    }
    st = quil_record_committed_(db, leaf, replica_count, owner_id, seq, db->superblock.commit_seq, &committed);
    if (st == QUIL_OK && !committed)
    {
        *out_type = 0U;
    }
    return st;
}

/* Whether a later counting record of the leaf holds the same key: the
   earlier one's value, and any chain it had, is no longer the row's. */
static quil_status_t quil_repair_leaf_superseded_(quil_db_t *db, const quil_block_ref_t *leaf, uint8_t replica_count, uint16_t owner_id, uint32_t idx, uint32_t count, const uint8_t *key, uint8_t klen, bool *out_superseded)
{
    uint8_t other[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t *ovf = db->betree_work_buf_[2];
    uint32_t j;
    *out_superseded = false;
    for (j = idx + 1U; j < count; ++j)
    {
        uint8_t type = 0U;
        uint8_t other_len = 0U;
        quil_status_t st = quil_repair_leaf_record_(db, leaf, replica_count, owner_id, j, &type, other, &other_len, ovf);
        if (st != QUIL_OK)
        {
            return st;
        }
        if (type != 0U && quil_repair_key_cmp_(other, other_len, key, klen) == 0)
        {
            *out_superseded = true;
            return QUIL_OK;
        }
    }
    return QUIL_OK;
}

/* Follows a value chain as a read of its row does, remembering each block
   for as many as the longest stored value can need: a block met again, a
   chain longer than that, and one that ends early or meets a block that is
   not its chunk leave the row unreadable (out_broken). A block that could
   not be read says nothing: its status is returned. */
static quil_status_t quil_repair_chain_broken_(quil_db_t *db, const uint8_t *ovf_ref, uint8_t replica_count, uint16_t owner_id, bool *out_broken)
{
    quil_block_ref_t cur;
    uint32_t total;
    uint32_t copied = 0U;
    uint32_t visited = 0U;
    *out_broken = true;
    memcpy(&total, ovf_ref, 4U);
    quil_block_ref_unpack(ovf_ref + 4U, replica_count, &cur);
    while (cur.replicas[0] != 0U)
    {
        quil_block_ref_t next;
        uint32_t chunk_len = 0U;
        uint32_t k;
        quil_status_t st;
        if (cur.replicas[0] >= (uint64_t)QUIL_BLOCK_COUNT || visited >= (uint32_t)QUIL_MAX_OVF_CHAIN_LEN)
        {
            return QUIL_OK;
        }
        for (k = 0U; k < visited; ++k)
        {
            if (db->betree_ovf_visited_[k] == cur.replicas[0])
            {
                return QUIL_OK;
            }
        }
        db->betree_ovf_visited_[visited] = cur.replicas[0];
        ++visited;
        st = quil_ovf_chunk_step_(db, &cur, replica_count, owner_id, total, copied, &chunk_len, &next);
        if (st == QUIL_ERR_CORRUPT)
        {
            return QUIL_OK;
        }
        if (st != QUIL_OK)
        {
            *out_broken = false;
            return st;
        }
        copied += chunk_len;
        cur = next;
    }
    *out_broken = copied != total;
    return QUIL_OK;
}

/* A leaf that could not be read is passed over for this cycle; a busy
   cache repeats the record in the next unit. */
static quil_status_t quil_repair_walk_leaf_failed_(quil_db_t *db, uint32_t idx, quil_status_t st)
{
    if (st == QUIL_ERR_BUSY)
    {
        db->repair_walk_leaf_record_idx = (uint16_t)idx;
    }
    else
    {
        quil_repair_walk_pop_(db);
    }
    return st;
}

/* Checks up to QUIL_RECOVER_BLOCK_GROUPS_PER_CALL records of the leaf on
   top of the path, while the row deletion queue has room. A key outside the
   leaf's range cuts the leaf out; a row whose value chain loops or is
   broken cannot be read, and is queued for deletion. */
static quil_status_t quil_repair_walk_leaf_(quil_db_t *db, uint32_t count, uint8_t replica_count, uint16_t owner_id, uint16_t root_sb_offset, const uint8_t *low, uint8_t low_klen, const uint8_t *high, uint8_t high_klen)
{
    quil_table_id_t table_id = (quil_table_id_t)db->repair_walk_table_idx;
    const quil_block_ref_t *leaf = &db->repair_walk_path[db->repair_walk_depth - 1U];
    uint8_t *ovf = db->betree_work_buf_[1];
    uint32_t idx = db->repair_walk_leaf_record_idx;
    uint32_t checked = 0U;
    quil_status_t st;
    while (idx < count && checked < QUIL_RECOVER_BLOCK_GROUPS_PER_CALL && db->repair_pending_delete_count_ < QUIL_REPAIR_PENDING_DELETE_QUEUE_SIZE)
    {
        uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
        uint8_t klen = 0U;
        uint8_t type = 0U;
        bool superseded = false;
        bool broken = false;
        st = quil_repair_leaf_record_(db, leaf, replica_count, owner_id, idx, &type, key, &klen, ovf);
        if (st != QUIL_OK)
        {
            return quil_repair_walk_leaf_failed_(db, idx, st);
        }
        ++idx;
        ++checked;
        if (type != QUIL_REC_LEAF_INSERT && type != QUIL_REC_LEAF_INSERT_OVF)
        {
            continue;
        }
        if (klen > 0U && ((low_klen != 0xFFU && quil_repair_key_cmp_(key, klen, low, low_klen) < 0) || (high_klen != 0xFFU && quil_repair_key_cmp_(key, klen, high, high_klen) >= 0)))
        {
            quil_corruption_report_(db, QUIL_CORRUPTION_DATA_LOSS, table_id, leaf->replicas[0], 0U);
            st = quil_drop_dead_pivot_(db, db->repair_walk_path, db->repair_walk_taken_pivot_idx, (uint32_t)db->repair_walk_depth - 1U, leaf, leaf->replicas[0], root_sb_offset, table_id, replica_count, owner_id);
            quil_repair_walk_restart_(db, false);
            return st;
        }
        if (type != QUIL_REC_LEAF_INSERT_OVF)
        {
            continue;
        }
        st = quil_repair_leaf_superseded_(db, leaf, replica_count, owner_id, idx - 1U, count, key, klen, &superseded);
        if (st == QUIL_OK && !superseded)
        {
            st = quil_repair_chain_broken_(db, ovf, replica_count, owner_id, &broken);
        }
        if (st != QUIL_OK)
        {
            return quil_repair_walk_leaf_failed_(db, idx - 1U, st);
        }
        if (broken)
        {
            quil_repair_pending_delete_t *entry = &db->repair_pending_delete_queue_[db->repair_pending_delete_count_];
            quil_corruption_report_(db, QUIL_CORRUPTION_DATA_LOSS, table_id, leaf->replicas[0], 0U);
            entry->table_id = table_id;
            entry->klen = klen;
            memcpy(entry->key, key, klen);
            ++db->repair_pending_delete_count_;
        }
    }
    if (idx < count && db->repair_pending_delete_count_ < QUIL_REPAIR_PENDING_DELETE_QUEUE_SIZE)
    {
        db->repair_walk_leaf_record_idx = (uint16_t)idx;
        return QUIL_OK;
    }
    quil_repair_walk_pop_(db);
    return QUIL_OK;
}

/* One pivot of the internal node on top of the path: descend through it,
   or cut out what it leads to. */
static quil_status_t quil_repair_walk_pivot_(quil_db_t *db, uint32_t count, uint8_t replica_count, uint16_t owner_id, uint16_t root_sb_offset, const uint8_t *low, uint8_t low_klen, const uint8_t *high, uint8_t high_klen)
{
    quil_table_id_t table_id = (quil_table_id_t)db->repair_walk_table_idx;
    uint32_t depth = db->repair_walk_depth;
    const quil_block_ref_t *node = &db->repair_walk_path[depth - 1U];
    uint32_t i = db->repair_walk_next_pivot_idx[depth - 1U];
    quil_repair_pivot_t pivot;
    uint32_t child_count = 0U;
    uint32_t k;
    bool usable = false;
    bool dead = false;
    bool drop_child = false;
    quil_status_t st;
    /* Passed whatever happens next: a pivot that cannot be read now waits
       for the next cycle instead of holding the walk. */
    db->repair_walk_next_pivot_idx[depth - 1U] = i + 1U;
    st = quil_repair_routing_pivot_(db, node, replica_count, owner_id, db->superblock.commit_seq, i, count, &pivot, &usable);
    if (st != QUIL_OK || !usable)
    {
        return st;
    }
    if (pivot.klen > 0U && ((low_klen != 0xFFU && quil_repair_key_cmp_(pivot.key, pivot.klen, low, low_klen) < 0) || (high_klen != 0xFFU && quil_repair_key_cmp_(pivot.key, pivot.klen, high, high_klen) >= 0)))
    {
        quil_corruption_report_(db, QUIL_CORRUPTION_DATA_LOSS, table_id, node->replicas[0], 0U);
        st = quil_drop_dead_pivot_(db, db->repair_walk_path, db->repair_walk_taken_pivot_idx, depth - 1U, node, node->replicas[0], root_sb_offset, table_id, replica_count, owner_id);
        quil_repair_walk_restart_(db, false);
        return st;
    }
    for (k = 0U; k < depth; ++k)
    {
        if (db->repair_walk_path[k].replicas[0] == pivot.child.replicas[0])
        {
            quil_corruption_report_(db, QUIL_CORRUPTION_DATA_LOSS, table_id, pivot.child.replicas[0], 0U);
            drop_child = true;
            break;
        }
    }
    if (!drop_child && (pivot.child.replicas[0] == 0U || pivot.child.replicas[0] >= (uint64_t)QUIL_BLOCK_COUNT))
    {
        drop_child = true;
    }
    if (!drop_child)
    {
        st = quil_repair_count_(db, &pivot.child, replica_count, owner_id, &child_count, &dead);
        if (st != QUIL_OK)
        {
            return st;
        }
        drop_child = dead || depth >= QUIL_BETREE_MAX_DEPTH;
    }
    db->repair_walk_taken_pivot_idx[depth - 1U] = i;
    if (drop_child)
    {
        st = quil_drop_dead_pivot_(db, db->repair_walk_path, db->repair_walk_taken_pivot_idx, depth, &pivot.child, pivot.child.replicas[0], root_sb_offset, table_id, replica_count, owner_id);
        quil_repair_walk_restart_(db, false);
        return st;
    }
    db->repair_walk_path[depth] = pivot.child;
    db->repair_walk_next_pivot_idx[depth] = 0U;
    db->repair_walk_leaf_record_idx = 0U;
    db->repair_walk_depth = (uint8_t)(depth + 1U);
    return QUIL_OK;
}

/* Whether the node on top of the walk must be written afresh: its block
   lost records to damage (reported as it was loaded), or it is an internal
   node none of whose pivots routes, whose rows are reported lost here. */
static quil_status_t quil_repair_node_unsound_(quil_db_t *db, const quil_block_ref_t *node, uint32_t count, bool internal, uint8_t replica_count, uint16_t owner_id, bool *out_unsound)
{
    quil_repair_pivot_t pivot;
    quil_rcache_status_t cs;
    uint32_t i;
    bool usable = false;
    *out_unsound = false;
    cs = quil_cache_records_lost(&db->rcache, node, replica_count, owner_id, out_unsound);
    if (cs != QUIL_CACHE_OK)
    {
        return cs == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_IO;
    }
    if (*out_unsound || !internal)
    {
        return QUIL_OK;
    }
    for (i = 0U; i < count && !usable; ++i)
    {
        quil_status_t st = quil_repair_routing_pivot_(db, node, replica_count, owner_id, db->superblock.commit_seq, i, count, &pivot, &usable);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    if (!usable)
    {
        quil_corruption_report_(db, QUIL_CORRUPTION_DATA_LOSS, (quil_table_id_t)db->repair_walk_table_idx, node->replicas[0], 0U);
        *out_unsound = true;
    }
    return QUIL_OK;
}

/* One unit of the walk over the table trees, run with the writer lock held
   and no transaction open. A read failure passes over the part that could
   not be read, drops nothing and gives QUIL_ERR_IO; the next cycle reads it
   again. */
static quil_status_t quil_repair_walk_step_(quil_db_t *db)
{
    uint8_t low[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t high[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t low_klen = 0xFFU;
    uint8_t high_klen = 0xFFU;
    quil_block_ref_t root;
    const quil_block_ref_t *node;
    uint32_t slot;
    uint32_t count = 0U;
    uint16_t owner_id;
    uint16_t root_sb_offset;
    uint8_t replica_count;
    uint8_t type = 0U;
    bool dead = false;
    bool current = false;
    quil_status_t st;
    quil_rcache_status_t cs;
    while (db->repair_walk_table_idx < QUIL_SB_TABLE_CAPACITY && db->superblock.table_roots[db->repair_walk_table_idx].replicas[0] == 0U)
    {
        quil_repair_walk_restart_(db, true);
    }
    if (db->repair_walk_table_idx >= QUIL_SB_TABLE_CAPACITY)
    {
        db->repair_walk_depth = 0U;
        db->repair_phase = QUIL_REPAIR_PHASE_DONE;
        return QUIL_OK;
    }
    slot = db->repair_walk_table_idx;
    owner_id = QUIL_OWNER_TABLE(slot);
    root_sb_offset = quil_table_root_sb_offset_(slot);
    replica_count = quil_sb_table_replica_count_(db->superblock.schema_version, slot);
    if (replica_count == 0U || replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        quil_repair_walk_restart_(db, true);
        return QUIL_OK;
    }
    root = db->superblock.table_roots[slot];
    if (db->repair_walk_depth == 0U)
    {
        st = quil_repair_count_(db, &root, replica_count, owner_id, &count, &dead);
        if (st != QUIL_OK || dead)
        {
            if (st == QUIL_OK)
            {
                st = quil_replace_dead_primary_root_(db, (quil_table_id_t)slot, root_sb_offset, replica_count, root.replicas[0]);
            }
            /* A root a writer replaced meanwhile is walked from the start. */
            quil_repair_walk_restart_(db, db->superblock.table_roots[slot].replicas[0] == 0U || db->superblock.table_roots[slot].replicas[0] == root.replicas[0]);
            return st;
        }
        db->repair_walk_path[0] = root;
        db->repair_walk_next_pivot_idx[0] = 0U;
        db->repair_walk_leaf_record_idx = 0U;
        db->repair_walk_depth = 1U;
        return QUIL_OK;
    }
    /* Writers may have run since the last unit. */
    st = quil_repair_path_current_(db, db->repair_walk_path, db->repair_walk_taken_pivot_idx, (uint32_t)db->repair_walk_depth - 1U, &db->repair_walk_path[db->repair_walk_depth - 1U], root_sb_offset, replica_count, owner_id, &current);
    if (st != QUIL_OK)
    {
        quil_repair_walk_pop_(db);
        return st;
    }
    if (!current)
    {
        quil_repair_walk_restart_(db, false);
        return QUIL_OK;
    }
    node = &db->repair_walk_path[db->repair_walk_depth - 1U];
    st = quil_repair_count_(db, node, replica_count, owner_id, &count, &dead);
    if (st == QUIL_OK && count > 0U)
    {
        cs = quil_cache_read_record(&db->rcache, node, replica_count, owner_id, 0U, &type, NULL, 0U, NULL, NULL);
        st = cs == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : (cs == QUIL_CACHE_ERR_IO ? QUIL_ERR_IO : QUIL_OK);
    }
    if (st == QUIL_OK)
    {
        st = quil_repair_walk_node_bounds_(db, replica_count, owner_id, low, &low_klen, high, &high_klen);
    }
    if (st == QUIL_OK && db->repair_walk_leaf_record_idx == 0U && db->repair_walk_next_pivot_idx[db->repair_walk_depth - 1U] == 0U)
    {
        /* A node entered anew: one that is not sound is written afresh, and
           the walk starts the tree again. */
        bool unsound = false;
        st = quil_repair_node_unsound_(db, node, count, type == QUIL_REC_INTERNAL_PIVOT, replica_count, owner_id, &unsound);
        if (st == QUIL_OK && unsound)
        {
            st = quil_repair_rewrite_path_(db, db->repair_walk_path, db->repair_walk_taken_pivot_idx, (uint32_t)db->repair_walk_depth - 1U, node, root_sb_offset, (quil_table_id_t)slot, replica_count, owner_id, type == QUIL_REC_INTERNAL_PIVOT ? QUIL_REPAIR_NODE_AFRESH_ : QUIL_REPAIR_LEAF_AFRESH_);
            if (st == QUIL_OK)
            {
                quil_repair_walk_restart_(db, false);
                return st;
            }
        }
    }
    if (st != QUIL_OK)
    {
        quil_repair_walk_pop_(db);
        return st;
    }
    if (type != QUIL_REC_INTERNAL_PIVOT)
    {
        return quil_repair_walk_leaf_(db, count, replica_count, owner_id, root_sb_offset, low, low_klen, high, high_klen);
    }
    if (db->repair_walk_next_pivot_idx[db->repair_walk_depth - 1U] >= count)
    {
        quil_repair_walk_pop_(db);
        return QUIL_OK;
    }
    return quil_repair_walk_pivot_(db, count, replica_count, owner_id, root_sb_offset, low, low_klen, high, high_klen);
}

)C";

}  // namespace

// Has to be emitted ahead of the walk text, which uses the quil_repair_pivot_t type and the
// QUIL_REPAIR_ macros defined here. A path rewrite runs from the child up to the root, and install
// carries each result to the level above. Cutting a leaf under two nodes first rewrites the lower
// node without its pivot. If that leaves no pivot, install becomes all-zero, so the upper node
// drops its pivot too, and a root left with none gets a zeroed slot. The writer role is given up
// before the repair's own transaction begins, so root or path is confirmed again inside it before
// anything changes.
void RuntimeEmitter::EmitBlockScrubAndDeadRoots() { CTextLines::Write(Writer(), kScrubAndRepairs); }

// Each walk step does one bounded unit and keeps its place in the repair_walk_ fields, so writers
// can run between units and the path is confirmed before it is used again. A cut or a fresh node
// replaces blocks up to the root, which makes the stored path stale, so the walk restarts that
// table from its root. With parent separators empty, "g" and "p", a child taken through "g" may
// hold keys from "g" up to but not including "p"; one taken through the empty separator has no
// lower bound and ends before "g". The root itself has no bounds.
void RuntimeEmitter::EmitTreeWalkRepair() { CTextLines::Write(Writer(), kWalk); }

}  // namespace quillmark
