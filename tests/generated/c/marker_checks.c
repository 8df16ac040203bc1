/* Checks of commit markers and record visibility on the RAM flash simulator:
 * the committed test and pivot liveness over hand-built blocks, the marker
 * stacks and their finalising, the marker walk, power cuts during the marker
 * writes and their re-stamp, and readers beside a writer. Compiled in one
 * translation unit with the emitted runtime text, so that
 * the file-local functions can be called.
 * Usage: marker_checks [visibility|stacks|walk|powercuts|wide|threads];
 * without a group every group but wide and threads runs. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "generated/c/tree_blocks.h"

/* ---- Visibility --------------------------------------------------------- */

enum { READER, WRITER };

static quil_status_t committed_at(const quil_block_ref_t *ref, uint8_t rc, uint32_t index, int who, bool *out_committed)
{
    quil_superblock_t reader_sb = db.superblock;
    quil_txn_t writer = { &db, &db.superblock, 0U };
    quil_txn_t reader = { &db, &reader_sb, 0U };
    uint64_t seq = 0U;
    *out_committed = false;
    CHECK(quil_cache_read_record(&db.rcache, ref, rc, owner_of(rc), index, NULL, NULL, 0U, NULL, &seq) == QUIL_CACHE_OK);
    return quil_record_committed_(&db, ref, rc, owner_of(rc), seq, quil_txn_own_seq_(who == WRITER ? &writer : &reader), out_committed);
}

static void check_visibility(void)
{
    quil_block_ref_t a;
    quil_block_ref_t b;
    quil_block_ref_t b_untagged;
    quil_block_ref_t c;
    uint32_t in_a[4];
    uint32_t in_b[2];
    bool committed = false;
    uint32_t i;
    fresh_device();
    writer_on();
    /* Block a: commit 5, a rolled-back 7, commit 8, and the running 9. */
    a = new_block(2U, 5U);
    in_a[0] = put_leaf(&a, 2U, 1U, 5U);
    put_marker(&a, 2U, 5U);
    in_a[1] = put_leaf(&a, 2U, 2U, 7U);
    in_a[2] = put_leaf(&a, 2U, 3U, 8U);
    put_marker(&a, 2U, 8U);
    in_a[3] = put_leaf(&a, 2U, 4U, 9U);
    /* Block b: compacted by commit 8, every row restamped with 8. */
    b = new_block(2U, 8U);
    in_b[0] = put_leaf(&b, 2U, 1U, 8U);
    in_b[1] = put_leaf(&b, 2U, 2U, 8U);
    /* The same block under a reference that does not name its generation. */
    b_untagged = b;
    b_untagged.tag = 0U;
    db.superblock.commit_seq = 9U;
    {
        const struct
        {
            const char *name;
            const quil_block_ref_t *block;
            uint32_t index;
            int who;
            bool committed;
        } cases[] = {
            {"record 0 under the baseline", &a, in_a[0], READER, true},
            {"an exact marker", &a, in_a[2], READER, true},
            {"a rolled-back record after newer markers", &a, in_a[1], READER, false},
            {"a rolled-back record seen by the writer", &a, in_a[1], WRITER, false},
            {"the writer's own record, to the writer", &a, in_a[3], WRITER, true},
            {"the writer's own record, to a reader", &a, in_a[3], READER, false},
            {"a compacted block before its marker", &b_untagged, in_b[0], READER, false},
            {"a compacted block before its marker, later row", &b_untagged, in_b[1], READER, false},
            /* A committed reference names the generation with the sequence
               of the commit that wrote it: its records count without the
               marker, which damage may take. */
            {"a block's own generation through its reference", &b, in_b[0], READER, true},
            {"a block's own generation through its reference, later row", &b, in_b[1], READER, true},
            {"a later commit's record through the block's reference", &a, in_a[2], READER, true},
            {"a rolled-back record through the block's reference", &a, in_a[1], READER, false},
        };
        for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
        {
            quil_status_t st = committed_at(cases[i].block, 2U, cases[i].index, cases[i].who, &committed);
            if (st != QUIL_OK || committed != cases[i].committed)
            {
                printf("visibility: %s: status %d committed %d\n", cases[i].name, (int)st, (int)committed);
                failures++;
            }
        }
    }
    /* Its marker makes every row of the compacted block committed. */
    put_marker(&b, 2U, 8U);
    CHECK(committed_at(&b_untagged, 2U, in_b[0], READER, &committed) == QUIL_OK && committed);
    CHECK(committed_at(&b_untagged, 2U, in_b[1], READER, &committed) == QUIL_OK && committed);
    /* A block that cannot be loaded: unknown, not "not committed". */
    c = new_block(2U, 5U);
    (void)put_leaf(&c, 2U, 1U, 5U);
    put_marker(&c, 2U, 5U);
    (void)put_leaf(&c, 2U, 2U, 6U);
    put_marker(&c, 2U, 6U);
    fail_reads(&c, 2U);
    committed = true;
    CHECK(quil_record_committed_(&db, &c, 2U, owner_of(2U), 6U, 0U, &committed) == QUIL_ERR_IO && !committed);
#ifdef QUIL_TEST_LOCK_NONE
    /* A held cache lock is busy, never an answer. */
    CHECK(QUIL_RCACHE_LOCK_ACQUIRE(&db.rcache));
    CHECK(quil_record_committed_(&db, &a, 2U, owner_of(2U), 8U, 0U, &committed) == QUIL_ERR_BUSY);
    QUIL_RCACHE_LOCK_RELEASE(&db.rcache);
#endif
}

static void check_pivot_liveness(void)
{
    quil_block_ref_t node;
    quil_block_ref_t child;
    uint8_t k[4];
    uint32_t at[4];
    bool live = false;
    uint32_t i;
    fresh_device();
    writer_on();
    child = new_block(2U, 5U);
    key_bytes(10U, k);
    /* Separator 10 three times: committed by 5, rolled back by 7, committed
       by 8. */
    node = new_block(2U, 5U);
    at[0] = put_pivot(&node, 2U, 0U, &child, 5U);
    at[1] = put_pivot(&node, 2U, 10U, &child, 5U);
    put_marker(&node, 2U, 5U);
    at[2] = put_pivot(&node, 2U, 10U, &child, 7U);
    at[3] = put_pivot(&node, 2U, 10U, &child, 8U);
    put_marker(&node, 2U, 8U);
    {
        const struct
        {
            const char *name;
            uint32_t pivot;
            uint64_t vis_seq;
            uint64_t own_seq;
            bool live;
        } cases[] = {
            {"the later committed pivot wins", at[1], 8U, 0U, false},
            {"later pivots rolled back or above the snapshot do not count", at[1], 7U, 0U, true},
            {"the writer's own later pivot counts", at[1], 7U, 7U, false},
            {"the last pivot of a separator is live", at[3], 8U, 0U, true},
            {"the empty separator is its own", at[0], 8U, 0U, true},
        };
        for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
        {
            const bool empty = cases[i].pivot == at[0];
            quil_status_t st = quil_betree_pivot_is_live_(&db, &node, 2U, owner_of(2U), cases[i].vis_seq, cases[i].own_seq, cases[i].pivot, record_count(&node, 2U), k, empty ? 0U : 4U, &live);
            if (st != QUIL_OK || live != cases[i].live)
            {
                printf("liveness: %s: status %d live %d\n", cases[i].name, (int)st, (int)live);
                failures++;
            }
        }
    }
    /* A count taken before a rollback dropped unwritten records: those are
       absent, not unreadable. */
    CHECK(quil_betree_pivot_is_live_(&db, &node, 2U, owner_of(2U), 8U, 0U, at[3], 9U, k, 4U, &live) == QUIL_OK && live);
    fail_reads(&node, 2U);
    CHECK(quil_betree_pivot_is_live_(&db, &node, 2U, owner_of(2U), 8U, 0U, at[1], 6U, k, 4U, &live) == QUIL_ERR_IO);
}

/* ---- Marker stacks ------------------------------------------------------ */

#define SLOTS (QUIL_SB_TABLE_CAPACITY + QUIL_SB_INDEX_CAPACITY + QUIL_SB_FK_CAPACITY)

static uint16_t owner_at(uint32_t n)
{
    if (n < QUIL_SB_TABLE_CAPACITY)
    {
        return QUIL_OWNER_TABLE(n);
    }
    if (n < QUIL_SB_TABLE_CAPACITY + QUIL_SB_INDEX_CAPACITY)
    {
        return QUIL_OWNER_INDEX(n - QUIL_SB_TABLE_CAPACITY);
    }
    return QUIL_OWNER_FK(n - QUIL_SB_TABLE_CAPACITY - QUIL_SB_INDEX_CAPACITY);
}

static quil_block_ref_t *root_at(quil_superblock_t *sb, uint32_t n)
{
    if (n < QUIL_SB_TABLE_CAPACITY)
    {
        return &sb->table_roots[n];
    }
    if (n < QUIL_SB_TABLE_CAPACITY + QUIL_SB_INDEX_CAPACITY)
    {
        return &sb->index_roots[n - QUIL_SB_TABLE_CAPACITY];
    }
    return &sb->fk_roots[n - QUIL_SB_TABLE_CAPACITY - QUIL_SB_INDEX_CAPACITY];
}

static quil_block_ref_t ref_of(uint64_t id)
{
    quil_block_ref_t ref;
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = id;
    return ref;
}

/* Slot n's root is block 100 + n. */
static void stacks_reset(void)
{
    uint32_t n;
    memset(&db, 0, sizeof(db));
    db.superblock.schema_version = QUIL_SCHEMA_VERSION;
    writer_on();
    for (n = 0U; n < SLOTS; ++n)
    {
        root_at(&db.superblock, n)->replicas[0] = 100U + n;
    }
}

static bool stack_is(uint32_t i, uint64_t root, uint64_t below_1, uint64_t below_2)
{
    const quil_marker_stack_t *s = &db.marker_stacks_pending[i];
    uint32_t level;
    for (level = 0U; level + 3U < QUIL_BETREE_MAX_DEPTH; ++level)
    {
        if (s->levels[level] != 0U)
        {
            return false;
        }
    }
    return s->levels[TOP] == root && s->levels[TOP - 1U] == below_1 && s->levels[TOP - 2U] == below_2;
}

/* Whether stack i names root and, below it, exactly the n blocks of ids in
   any order. */
static bool stack_names(uint32_t i, uint64_t root, const uint64_t *ids, uint32_t n)
{
    const quil_marker_stack_t *s = &db.marker_stacks_pending[i];
    uint32_t named = 0U;
    uint32_t level;
    for (level = 0U; level < TOP; ++level)
    {
        uint32_t k;
        bool listed = false;
        for (k = 0U; k < n && s->levels[level] != 0U; ++k)
        {
            listed = listed || ids[k] == s->levels[level];
        }
        if (s->levels[level] != 0U && !listed)
        {
            return false;
        }
        named += s->levels[level] != 0U ? 1U : 0U;
    }
    return s->levels[TOP] == root && named == n;
}

static bool every_stack_in_a_slot(void)
{
    uint32_t i;
    uint32_t n;
    for (i = 0U; i < db.marker_stacks_pending_count; ++i)
    {
        bool found = db.marker_stacks_pending[i].levels[TOP] == 0U;
        for (n = 0U; n < SLOTS; ++n)
        {
            found = found || root_at(&db.superblock, n)->replicas[0] == db.marker_stacks_pending[i].levels[TOP];
        }
        if (!found)
        {
            return false;
        }
    }
    return true;
}

static void check_stack_recording(void)
{
    quil_block_ref_t path[QUIL_BETREE_MAX_DEPTH];
    uint32_t k;
    /* Equal paths leave one stack that lists them. */
    stacks_reset();
    path[0] = ref_of(100U);
    path[1] = ref_of(200U);
    quil_marker_stacks_record_path_(&db, owner_at(0U), path, 2U, 300U);
    quil_marker_stacks_record_path_(&db, owner_at(0U), path, 2U, 300U);
    CHECK(db.marker_stacks_pending_count == 1U && stack_is(0U, 100U, 200U, 300U));
    /* Paths that part below the root: one stack names the blocks of both. */
    path[1] = ref_of(201U);
    quil_marker_stacks_record_path_(&db, owner_at(0U), path, 2U, 301U);
    {
        static const uint64_t both[] = {200U, 300U, 201U, 301U};
        CHECK(db.marker_stacks_pending_count == 1U && stack_names(0U, 100U, both, 4U));
    }
    /* Paths that share the inner block and part at the leaf. */
    stacks_reset();
    quil_marker_stacks_record_path_(&db, owner_at(0U), path, 2U, 300U);
    quil_marker_stacks_record_path_(&db, owner_at(0U), path, 2U, 301U);
    {
        static const uint64_t shared[] = {201U, 300U, 301U};
        CHECK(db.marker_stacks_pending_count == 1U && stack_names(0U, 100U, shared, 3U));
    }
    /* Paths whose blocks outnumber the levels below the root: the whole
       tree. One path less still fits. */
    stacks_reset();
    for (k = 0U; k < (QUIL_BETREE_MAX_DEPTH - 1U) / 2U; ++k)
    {
        path[1] = ref_of(200U + k);
        quil_marker_stacks_record_path_(&db, owner_at(0U), path, 2U, 300U + k);
    }
    CHECK(db.marker_stacks_pending_count == 1U && !stack_is(0U, 100U, 0U, 0U));
    path[1] = ref_of(200U + k);
    quil_marker_stacks_record_path_(&db, owner_at(0U), path, 2U, 300U + k);
    CHECK(db.marker_stacks_pending_count == 1U && stack_is(0U, 100U, 0U, 0U));
    /* A path after a whole-tree recording stays the whole tree, and a
       whole-tree recording after a path widens it. */
    stacks_reset();
    quil_marker_stacks_record_tree_(&db, owner_at(0U));
    quil_marker_stacks_record_path_(&db, owner_at(0U), path, 2U, 300U);
    CHECK(db.marker_stacks_pending_count == 1U && stack_is(0U, 100U, 0U, 0U));
    stacks_reset();
    quil_marker_stacks_record_path_(&db, owner_at(0U), path, 2U, 300U);
    quil_marker_stacks_record_tree_(&db, owner_at(0U));
    CHECK(db.marker_stacks_pending_count == 1U && stack_is(0U, 100U, 0U, 0U));
    /* A path of QUIL_BETREE_MAX_DEPTH internal blocks has no level for its
       leaf; one level less lists the leaf at level 0. */
    for (k = 1U; k < QUIL_BETREE_MAX_DEPTH; ++k)
    {
        path[k] = ref_of(200U + k);
    }
    stacks_reset();
    quil_marker_stacks_record_path_(&db, owner_at(0U), path, QUIL_BETREE_MAX_DEPTH, 400U);
    CHECK(db.marker_stacks_pending_count == 1U && stack_is(0U, 100U, 0U, 0U));
    stacks_reset();
    quil_marker_stacks_record_path_(&db, owner_at(0U), path, QUIL_BETREE_MAX_DEPTH - 1U, 400U);
    CHECK(db.marker_stacks_pending_count == 1U && db.marker_stacks_pending[0].levels[0] == 400U && db.marker_stacks_pending[0].levels[1] == 200U + QUIL_BETREE_MAX_DEPTH - 2U);
    /* A path that does not start at the slot's root, or has a hole. */
    stacks_reset();
    path[0] = ref_of(999U);
    quil_marker_stacks_record_path_(&db, owner_at(0U), path, 2U, 300U);
    CHECK(db.marker_stacks_pending_count == 1U && stack_is(0U, 100U, 0U, 0U));
    stacks_reset();
    path[0] = ref_of(100U);
    path[1] = ref_of(0U);
    quil_marker_stacks_record_path_(&db, owner_at(0U), path, 2U, 300U);
    CHECK(db.marker_stacks_pending_count == 1U && stack_is(0U, 100U, 0U, 0U));
    /* An empty slot and an owner of no slot record nothing. */
    stacks_reset();
    root_at(&db.superblock, 1U)->replicas[0] = 0U;
    quil_marker_stacks_record_tree_(&db, owner_at(1U));
    quil_marker_stacks_record_tree_(&db, (uint16_t)0xC001U);
    CHECK(db.marker_stacks_pending_count == 0U);
    /* Eight trees fit, a ninth stands for the whole database. */
    stacks_reset();
    for (k = 0U; k < 8U; ++k)
    {
        quil_marker_stacks_record_tree_(&db, owner_at(k));
    }
    CHECK(db.marker_stacks_pending_count == 8U && stack_is(7U, 107U, 0U, 0U));
    quil_marker_stacks_record_tree_(&db, owner_at(8U));
    CHECK(db.marker_stacks_pending_count == 1U && stack_is(0U, 0U, 0U, 0U));
    quil_marker_stacks_record_tree_(&db, owner_at(0U));
    CHECK(db.marker_stacks_pending_count == 1U && stack_is(0U, 0U, 0U, 0U));
}

/* The pending stack of root, or QUIL_MARKER_STACK_COUNT. */
static uint32_t stack_of(uint64_t root)
{
    uint32_t i;
    for (i = 0U; i < db.marker_stacks_pending_count; ++i)
    {
        if (db.marker_stacks_pending[i].levels[TOP] == root)
        {
            return i;
        }
    }
    return QUIL_MARKER_STACK_COUNT;
}

/* Block id, in use, written by the transaction in the tree of slot n. */
static void touch_in_slot(uint64_t id, uint32_t n)
{
    quil_block_ref_t ref = ref_of(id);
    quil_in_use_bitmap_set_(&db, id);
    quil_touched_blocks_record_(&db, &ref, 1U, owner_at(n));
}

static void check_stack_finalising(void)
{
    static const uint64_t moved[] = {200U, 300U, 400U};
    static const uint64_t kept[] = {200U, 301U, 401U};
    static const uint64_t created[] = {502U};
    static const uint64_t fresh[] = {403U};
    quil_superblock_t begin;
    quil_block_ref_t path[2];
    uint32_t k;
    /* A path recorded under a root replaced since, whose stack moves to the
       new root and names the blocks written afresh; an unchanged tree whose
       path stays listed beside a block written afresh and a block the
       transaction gave up; a root created in an empty slot, named as a
       block below itself; and a tree written to only afresh. */
    stacks_reset();
    root_at(&db.superblock, 2U)->replicas[0] = 0U;
    begin = db.superblock;
    path[0] = ref_of(100U);
    path[1] = ref_of(200U);
    quil_marker_stacks_record_path_(&db, owner_at(0U), path, 2U, 300U);
    touch_in_slot(300U, 0U);
    touch_in_slot(400U, 0U);
    touch_in_slot(500U, 0U);
    path[0] = ref_of(101U);
    quil_marker_stacks_record_path_(&db, owner_at(1U), path, 2U, 301U);
    touch_in_slot(301U, 1U);
    touch_in_slot(401U, 1U);
    touch_in_slot(402U, 1U);
    quil_in_use_bitmap_clear_(&db, 402U);
    touch_in_slot(502U, 2U);
    touch_in_slot(403U, 3U);
    root_at(&db.superblock, 0U)->replicas[0] = 500U;
    root_at(&db.superblock, 2U)->replicas[0] = 502U;
    quil_marker_stacks_finalise_(&db, &begin);
    CHECK(db.marker_stacks_pending_count == 4U && every_stack_in_a_slot());
    CHECK(stack_of(500U) < 4U && stack_names(stack_of(500U), 500U, moved, 3U));
    CHECK(stack_of(101U) < 4U && stack_names(stack_of(101U), 101U, kept, 3U));
    CHECK(stack_of(502U) < 4U && stack_names(stack_of(502U), 502U, created, 1U));
    CHECK(stack_of(103U) < 4U && stack_names(stack_of(103U), 103U, fresh, 1U));
    /* A tree emptied in the transaction leaves no stack. */
    stacks_reset();
    begin = db.superblock;
    quil_marker_stacks_record_tree_(&db, owner_at(3U));
    touch_in_slot(403U, 3U);
    root_at(&db.superblock, 3U)->replicas[0] = 0U;
    quil_marker_stacks_finalise_(&db, &begin);
    CHECK(db.marker_stacks_pending_count == 0U);
    /* Eight recorded trees and a block written in a ninth: the whole
       database. So is a stack whose tree cannot be told, and a touched list
       that overflowed. */
    stacks_reset();
    begin = db.superblock;
    for (k = 0U; k < 8U; ++k)
    {
        quil_marker_stacks_record_tree_(&db, owner_at(k));
    }
    root_at(&db.superblock, 9U)->replicas[0] = 509U;
    touch_in_slot(509U, 9U);
    quil_marker_stacks_finalise_(&db, &begin);
    CHECK(db.marker_stacks_pending_count == 1U && stack_is(0U, 0U, 0U, 0U) && every_stack_in_a_slot());
    stacks_reset();
    begin = db.superblock;
    quil_marker_stacks_record_tree_(&db, owner_at(4U));
    root_at(&db.superblock, 4U)->replicas[0] = 504U;
    root_at(&begin, 4U)->replicas[0] = 505U;
    quil_marker_stacks_finalise_(&db, &begin);
    CHECK(db.marker_stacks_pending_count == 1U && stack_is(0U, 0U, 0U, 0U));
    stacks_reset();
    begin = db.superblock;
    quil_marker_stacks_record_tree_(&db, owner_at(4U));
    db.touched_overflowed = true;
    quil_marker_stacks_finalise_(&db, &begin);
    CHECK(db.marker_stacks_pending_count == 1U && stack_is(0U, 0U, 0U, 0U));
}

/* ---- Marker walk -------------------------------------------------------- */

static uint32_t stamped_leaves(const quil_block_ref_t *leaves, uint32_t n, uint8_t rc, uint64_t seq)
{
    uint32_t stamped = 0U;
    uint32_t i;
    for (i = 0U; i < n; ++i)
    {
        stamped += holds_marker(&leaves[i], rc, seq) ? 1U : 0U;
    }
    return stamped;
}

static void check_walk_enters_touched_blocks_once(void)
{
    quil_block_ref_t leaves[3];
    quil_block_ref_t old_leaf;
    quil_block_ref_t root;
    uint64_t programs;
    fresh_device();
    writer_on();
    root = build_tree(2U, 3U, 8U, 20U, leaves);
    /* An older leaf under the root holds no row of the commit. */
    old_leaf = new_block(2U, 10U);
    (void)put_leaf(&old_leaf, 2U, 1000U, 10U);
    put_marker(&old_leaf, 2U, 10U);
    (void)put_pivot(&root, 2U, 1000U, &old_leaf, 20U);
    touch(&root);
    touch(&leaves[0]);
    touch(&leaves[1]);
    touch(&old_leaf);
    CHECK(quil_walk_tree_for_markers_(&db, &root, 2U, owner_of(2U), 20U) == QUIL_OK);
    CHECK(holds_marker(&root, 2U, 20U) && holds_marker(&leaves[0], 2U, 20U) && holds_marker(&leaves[1], 2U, 20U));
    CHECK(!holds_marker(&leaves[2], 2U, 20U) && !holds_marker(&old_leaf, 2U, 20U));
    /* A second run finds every marker in place and writes nothing. */
    programs = flash_sim_totals(sim).programs;
    CHECK(quil_walk_tree_for_markers_(&db, &root, 2U, owner_of(2U), 20U) == QUIL_OK);
    CHECK(flash_sim_totals(sim).programs == programs && record_count(&root, 2U) == 5U);
}

static void check_touched_list_overflow(void)
{
    static quil_block_ref_t leaves[257];
    quil_block_ref_t root;
    uint32_t i;
    fresh_device();
    writer_on();
    db.superblock.commit_seq = 20U;
    root = build_tree(1U, 257U, 100U, 20U, leaves);
    *slot_root(1U) = root;
    for (i = 0U; i < 257U; ++i)
    {
        quil_touched_blocks_record_(&db, &leaves[i], 1U, owner_of(1U));
        CHECK(db.touched_overflowed == (i >= QUIL_TOUCHED_BLOCKS_CAPACITY));
    }
    CHECK(db.touched_blocks_count == QUIL_TOUCHED_BLOCKS_CAPACITY);
    /* The descent paths put the root and the inner nodes in the bitmap. */
    touch_everything();
    CHECK(quil_write_commit_markers_(&db) == QUIL_OK);
    CHECK(stamped_leaves(leaves, 257U, 1U, 20U) == 257U && holds_marker(&root, 1U, 20U));
}

static void check_walk_failures(void)
{
    quil_block_ref_t leaves[3];
    quil_block_ref_t root;
    quil_block_ref_t a;
    quil_block_ref_t chain[10];
    quil_block_ref_t leaf;
    uint32_t i;
    /* An unreadable leaf: the rest is stamped and the walk says so. */
    fresh_device();
    writer_on();
    root = build_tree(2U, 3U, 8U, 20U, leaves);
    fail_reads(&leaves[1], 2U);
    touch_everything();
    CHECK(quil_walk_tree_for_markers_(&db, &root, 2U, owner_of(2U), 20U) == QUIL_ERR_IO);
    CHECK(holds_marker(&root, 2U, 20U) && holds_marker(&leaves[0], 2U, 20U) && holds_marker(&leaves[2], 2U, 20U));
    /* The same through the touched list. */
    fresh_device();
    writer_on();
    db.superblock.commit_seq = 20U;
    root = build_tree(2U, 3U, 8U, 20U, leaves);
    quil_touched_blocks_record_(&db, &leaves[0], 2U, owner_of(2U));
    quil_touched_blocks_record_(&db, &leaves[1], 2U, owner_of(2U));
    quil_touched_blocks_record_(&db, &leaves[2], 2U, owner_of(2U));
    fail_reads(&leaves[1], 2U);
    CHECK(quil_write_commit_markers_(&db) == QUIL_ERR_IO);
    CHECK(holds_marker(&leaves[0], 2U, 20U) && holds_marker(&leaves[2], 2U, 20U));
    /* A cycle of two nodes ends at the depth bound, is reported and its tree
       flagged for repair. */
    fresh_device();
    writer_on();
    root = new_block(2U, 20U);
    a = new_block(2U, 20U);
    (void)put_pivot(&root, 2U, 0U, &a, 20U);
    (void)put_pivot(&a, 2U, 0U, &root, 20U);
    touch_everything();
    CHECK(quil_walk_tree_for_markers_(&db, &root, 2U, owner_of(2U), 20U) == QUIL_ERR_CORRUPT);
    CHECK(reports == 1U && flagged_trees() == 1U && tree_flagged(owner_of(2U)));
    /* Shared children, two live pivots to each: within the depth bound, but
       2^10 paths, so the walk ends at the bound on the nodes it enters. */
    fresh_device();
    writer_on();
    leaf = new_block(1U, 20U);
    (void)put_leaf(&leaf, 1U, 1U, 20U);
    chain[9] = leaf;
    for (i = 9U; i > 0U; --i)
    {
        chain[i - 1U] = new_block(1U, 20U);
        (void)put_pivot(&chain[i - 1U], 1U, 0U, &chain[i], 20U);
        (void)put_pivot(&chain[i - 1U], 1U, 5U, &chain[i], 20U);
    }
    CHECK(QUIL_BLOCK_COUNT < 1023U && QUIL_BETREE_MAX_DEPTH >= 10U);
    touch_everything();
    CHECK(quil_walk_tree_for_markers_(&db, &chain[0], 1U, owner_of(1U), 20U) == QUIL_ERR_CORRUPT);
    CHECK(flagged_trees() == 1U);
}

/* The commit: stacks finalised into the superblock around its write,
   markers on every block the transaction touched. */
static void check_commit(void)
{
    quil_writer_ctx_t txn;
    quil_block_ref_t leaf;
    quil_block_ref_t root;
    uint64_t seq;
    bool committed = false;
    fresh_device();
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    seq = db.superblock.commit_seq;
    leaf = new_block(2U, seq);
    (void)put_leaf(&leaf, 2U, 1U, seq);
    quil_touched_blocks_record_(&db, &leaf, 2U, owner_of(2U));
    root = new_block(2U, seq);
    (void)put_pivot(&root, 2U, 0U, &leaf, seq);
    quil_touched_blocks_record_(&db, &root, 2U, owner_of(2U));
    *slot_root(2U) = root;
    CHECK(quil_transaction_write_commit_(&db, &txn, QUIL_OK) == QUIL_OK);
    CHECK(holds_marker(&leaf, 2U, seq) && holds_marker(&root, 2U, seq));
    CHECK(db.superblock.marker_stacks_count == 0U && db.marker_stacks_pending_count == 1U && db.marker_stacks_pending[0].levels[TOP] == root.replicas[0]);
    CHECK(quil_record_committed_(&db, &leaf, 2U, owner_of(2U), seq, 0U, &committed) == QUIL_OK && committed);
}

/* Records of the ring block in force. */
static uint32_t ring_records_in_force(void)
{
    quil_block_ref_t ref = ref_of(db.sb_blocks_state.active_set[0]);
    uint32_t count = 0U;
    CHECK(quil_cache_record_count(&db.rcache, &ref, 1U, QUIL_OWNER_SB, &count) == QUIL_CACHE_OK);
    return count;
}

/* A commit that writes leaves afresh under new roots in three trees, each
   block noted as the tree insert notes it, appends one ring record while
   its stacks name no more blocks than the ring has, which a restart reads
   to stamp them, and a second, clearing them, once they name more. */
static void check_commit_clears_many_blocks(void)
{
    static const struct
    {
        uint32_t leaves; /* per tree */
        uint32_t records;
    } cases[] = {
        {5U, 1U},
        {6U, 2U},
    };
    uint32_t c;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        quil_writer_ctx_t txn;
        uint32_t before;
        uint8_t rc;
        fresh_device();
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        for (rc = 1U; rc <= 3U; ++rc)
        {
            const uint64_t seq = db.superblock.commit_seq;
            quil_block_ref_t root = new_block(rc, seq);
            uint32_t k;
            for (k = 0U; k < cases[c].leaves; ++k)
            {
                quil_block_ref_t leaf = new_block(rc, seq);
                (void)put_leaf(&leaf, rc, 100U * k, seq);
                (void)put_pivot(&root, rc, k == 0U ? 0U : 100U * k, &leaf, seq);
                quil_touched_blocks_record_(&db, &leaf, rc, owner_of(rc));
            }
            quil_touched_blocks_record_(&db, &root, rc, owner_of(rc));
            *slot_root(rc) = root;
        }
        before = ring_records_in_force();
        CHECK(quil_transaction_write_commit_(&db, &txn, QUIL_OK) == QUIL_OK);
        CHECK(ring_records_in_force() == before + cases[c].records);
    }
}

/* More live children under one root than a stack of pending references of
   QUIL_BETREE_WALKER_PENDING_CAPACITY entries holds. */
static void check_wide_root(void)
{
    static quil_block_ref_t leaves[400];
    quil_block_ref_t root;
    fresh_device();
    writer_on();
    CHECK(QUIL_BETREE_WALKER_PENDING_CAPACITY < 400U);
    root = build_tree(1U, 400U, 400U, 20U, leaves);
    CHECK(record_count(&root, 1U) == 400U);
    touch_everything();
    CHECK(quil_walk_tree_for_markers_(&db, &root, 1U, owner_of(1U), 20U) == QUIL_OK);
    CHECK(stamped_leaves(leaves, 400U, 1U, 20U) == 400U && holds_marker(&root, 1U, 20U));
    CHECK(reports == 0U && flagged_trees() == 0U);
}

/* ---- Power cuts during the marker writes -------------------------------- */

/* The commit of sequence 11 over a tree that commit 10 left as a root r0
   with leaves l1 and l2: a row appended to l1 in place, l2 compacted into
   l2n (its rows of commit 10 restamped with 11, and rows added until it is
   full, so that its marker goes into the room kept for it), and a new root
   r1 over l1 and l2n, which one stack lists below r1; or, with in_place, a
   row appended to each leaf in place under r0, which one stack lists. The test keeps what the
   superblock would carry across the reboot: the root and the finalised
   stacks. */
typedef struct
{
    uint8_t rc;
    bool in_place;
    uint32_t rows;
    quil_block_ref_t root;
    quil_block_ref_t touched[3];
    uint32_t touched_count;
    quil_marker_stack_t stacks[QUIL_MARKER_STACK_COUNT];
    uint8_t stack_count;
} commit_state_t;

static void build_commit(commit_state_t *state)
{
    const uint8_t rc = state->rc;
    quil_superblock_t begin;
    quil_block_ref_t path[1];
    quil_block_ref_t r0;
    quil_block_ref_t l1;
    quil_block_ref_t l2;
    quil_block_ref_t l2n;
    quil_block_ref_t r1;
    uint32_t key;
    fresh_device();
    writer_on();
    r0 = new_block(rc, 10U);
    l1 = new_block(rc, 10U);
    l2 = new_block(rc, 10U);
    for (key = 1U; key <= 5U; ++key)
    {
        (void)put_leaf(&l1, rc, key, 10U);
        (void)put_leaf(&l2, rc, 100U + key, 10U);
    }
    (void)put_pivot(&r0, rc, 0U, &l1, 10U);
    (void)put_pivot(&r0, rc, 101U, &l2, 10U);
    put_marker(&r0, rc, 10U);
    put_marker(&l1, rc, 10U);
    put_marker(&l2, rc, 10U);
    *slot_root(rc) = r0;
    begin = db.superblock;
    db.superblock.commit_seq = 11U;
    /* The in-place append, recorded with the root of its descent. */
    (void)put_leaf(&l1, rc, 6U, 11U);
    path[0] = r0;
    quil_marker_stacks_record_path_(&db, owner_of(rc), path, 1U, l1.replicas[0]);
    if (state->in_place)
    {
        const uint64_t leaves[] = {l1.replicas[0], l2.replicas[0]};
        (void)put_leaf(&l2, rc, 106U, 11U);
        quil_marker_stacks_record_path_(&db, owner_of(rc), path, 1U, l2.replicas[0]);
        quil_marker_stacks_finalise_(&db, &begin);
        CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
        CHECK(db.marker_stacks_pending_count == 1U && stack_names(0U, r0.replicas[0], leaves, 2U));
        state->rows = 12U;
        state->root = r0;
        state->touched[0] = l1;
        state->touched[1] = l2;
        state->touched_count = 2U;
        memcpy(state->stacks, db.marker_stacks_pending, sizeof(state->stacks));
        state->stack_count = db.marker_stacks_pending_count;
        return;
    }
    /* The compaction, then the new root. */
    l2n = new_block(rc, 11U);
    state->rows = 6U;
    for (key = 101U; key < 1000U; ++key)
    {
        uint8_t payload[32];
        uint8_t k[4];
        key_bytes(key, k);
        if (quil_cache_append_record(&db.rcache, &l2n, rc, owner_of(rc), (uint8_t)QUIL_REC_LEAF_INSERT, payload, quil_pack_leaf_insert(payload, sizeof(payload), k, 4U, k, 4U), 11U, NULL) != QUIL_CACHE_OK)
        {
            break;
        }
        ++state->rows;
    }
    CHECK(key > 150U && key < 1000U);
    r1 = new_block(rc, 11U);
    (void)put_pivot(&r1, rc, 0U, &l1, 11U);
    (void)put_pivot(&r1, rc, 101U, &l2n, 11U);
    *slot_root(rc) = r1;
    state->root = r1;
    state->touched[0] = l1;
    state->touched[1] = l2n;
    state->touched[2] = r1;
    state->touched_count = 3U;
    for (key = 0U; key < state->touched_count; ++key)
    {
        quil_touched_blocks_record_(&db, &state->touched[key], rc, owner_of(rc));
    }
    /* The path of l1 moves to the new root, beside the block written
       afresh under it. */
    quil_marker_stacks_finalise_(&db, &begin);
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
    memcpy(state->stacks, db.marker_stacks_pending, sizeof(state->stacks));
    state->stack_count = db.marker_stacks_pending_count;
    {
        const uint64_t named[] = {l1.replicas[0], l2n.replicas[0]};
        CHECK(state->stack_count == 1U && stack_names(0U, r1.replicas[0], named, 2U));
    }
}

/* The handle after a reboot: the superblock as the commit left it. */
static void remount(const commit_state_t *state)
{
    attach();
    writer_on();
    db.superblock.commit_seq = 11U;
    *slot_root(state->rc) = state->root;
}

static void write_markers(flash_sim_t *s, void *ctx)
{
    const commit_state_t *state = (const commit_state_t *)ctx;
    uint32_t i;
    (void)s;
    remount(state);
    for (i = 0U; i < state->touched_count; ++i)
    {
        quil_touched_blocks_record_(&db, &state->touched[i], state->rc, owner_of(state->rc));
    }
    (void)quil_write_commit_markers_(&db);
}

/* Stamps from the stacks as recovery does: a stack of only a root stands for
   its whole tree, a longer one for the blocks it lists. */
static quil_status_t restamp(const commit_state_t *state)
{
    quil_status_t st = QUIL_OK;
    uint32_t i;
    uint32_t level;
    remount(state);
    for (i = 0U; i < state->stack_count && st == QUIL_OK; ++i)
    {
        const quil_marker_stack_t *stack = &state->stacks[i];
        bool listed = false;
        for (level = 0U; level < TOP; ++level)
        {
            listed = listed || stack->levels[level] != 0U;
        }
        memset(db.touched_ancestor_bitmap_txn, listed ? 0 : 0xFF, sizeof(db.touched_ancestor_bitmap_txn));
        for (level = 0U; listed && level <= TOP; ++level)
        {
            quil_retire_bitmap_set_(db.touched_ancestor_bitmap_txn, stack->levels[level]);
        }
        if (stack->levels[TOP] == state->root.replicas[0])
        {
            st = quil_walk_tree_for_markers_(&db, &state->root, state->rc, owner_of(state->rc), 11U);
        }
    }
    return st;
}

/* Every row of both commits is visible to a reader of commit 11. */
static int rows_visible(const commit_state_t *state)
{
    quil_tree_walk_t walk;
    quil_tree_walk_level_t *level = NULL;
    uint32_t rows = 0U;
    quil_status_t st;
    uint32_t i;
    quil_tree_walk_begin_(&walk, &db, &state->root, state->rc, owner_of(state->rc), 11U, 0U);
    while ((st = quil_tree_walk_next_(&walk, &level)) == QUIL_OK)
    {
        for (i = 0U; !level->internal && i < level->count; ++i)
        {
            uint8_t type = 0U;
            uint64_t seq = 0U;
            bool committed = false;
            CHECK(quil_cache_read_record(&db.rcache, &level->ref, state->rc, owner_of(state->rc), i, &type, NULL, 0U, NULL, &seq) == QUIL_CACHE_OK);
            CHECK(quil_record_committed_(&db, &level->ref, state->rc, owner_of(state->rc), seq, 0U, &committed) == QUIL_OK);
            rows += (type == QUIL_REC_LEAF_INSERT && committed) ? 1U : 0U;
        }
    }
    return (st == QUIL_DONE && !walk.unreadable && rows == state->rows) ? 0 : 1;
}

static void restamp_scenario(flash_sim_t *s, void *ctx)
{
    (void)s;
    (void)restamp((const commit_state_t *)ctx);
}

static int restamp_and_check(flash_sim_t *s, uint64_t cut, void *ctx)
{
    const commit_state_t *state = (const commit_state_t *)ctx;
    (void)s;
    (void)cut;
    if (restamp(state) != QUIL_OK)
    {
        return 2;
    }
    return rows_visible(state);
}

/* After a cut in the marker writes: a cut in every re-stamp first, then a
   re-stamp that runs through. */
static int check_after_cut(flash_sim_t *s, uint64_t cut, void *ctx)
{
    flash_sim_sweep_options_t options;
    flash_sim_sweep_result_t inner;
    memset(&options, 0, sizeof(options));
    options.stride = flash_sim_sampled_stride(1U);
    options.tear = FLASH_SIM_TEAR_HALF;
    inner = flash_sim_sweep(s, restamp_scenario, restamp_and_check, ctx, &options);
    if (inner.status != FLASH_SIM_SWEEP_OK)
    {
        printf("re-stamp after cut %llu: cut %llu of %llu fails (%d)\n", (unsigned long long)cut, (unsigned long long)inner.failed_cut, (unsigned long long)inner.cut_points, inner.check_result);
        return 10;
    }
    return restamp_and_check(s, cut, ctx);
}

static void check_power_cuts(void)
{
    const flash_sim_tear_t tears[] = {FLASH_SIM_TEAR_HALF, FLASH_SIM_TEAR_NONE, FLASH_SIM_TEAR_RANDOM_BITS};
    uint32_t c;
    uint32_t t;
    for (c = 0U; c < 4U; ++c)
    {
        const uint8_t rc = (uint8_t)(1U + c % 2U);
        commit_state_t state;
        memset(&state, 0, sizeof(state));
        state.rc = rc;
        state.in_place = c >= 2U;
        build_commit(&state);
        for (t = 0U; t < sizeof(tears) / sizeof(tears[0]); ++t)
        {
            flash_sim_sweep_options_t options;
            flash_sim_sweep_result_t result;
            memset(&options, 0, sizeof(options));
            options.stride = flash_sim_sampled_stride(1U);
            options.tear = tears[t];
            result = flash_sim_sweep(sim, write_markers, check_after_cut, &state, &options);
            if (result.status != FLASH_SIM_SWEEP_OK || result.cut_points < state.touched_count * rc)
            {
                printf("power cuts, %u replicas%s, tear %d: status %d at cut %llu of %llu, check %d\n", (unsigned)rc, state.in_place ? ", leaves in place" : "", (int)tears[t], (int)result.status, (unsigned long long)result.failed_cut, (unsigned long long)result.cut_points, result.check_result);
                failures++;
            }
        }
    }
}

/* ---- Readers beside a writer -------------------------------------------- */

#define READERS 3
#define WRITER_ROUNDS 60U

static quil_block_ref_t shared_block;
static quil_block_ref_t writer_block;
static uint32_t shared_committed[5];

typedef struct
{
    uint32_t wrong;
    uint32_t errors;
} reader_result_t;

/* A reader of the published copy: the rows of commits 5 and 8 count, the
   rolled-back 7 and everything of the writer does not. */
static void *reader_main(void *arg)
{
    reader_result_t *result = (reader_result_t *)arg;
    quil_txn_t txn = { &db, &db.committed_sb[0], 0U };
    const uint64_t own = quil_txn_own_seq_(&txn);
    /* No committed tree names the writer's block: no reference vouches for
       the commit of its first record. */
    quil_block_ref_t unvouched = writer_block;
    uint32_t round;
    uint32_t i;
    unvouched.tag = 0U;
    for (round = 0U; round < 300U; ++round)
    {
        uint32_t count = 0U;
        for (i = 0U; i < 5U; ++i)
        {
            uint8_t type = 0U;
            uint64_t seq = 0U;
            bool committed = false;
            if (quil_cache_read_record(&db.rcache, &shared_block, 2U, owner_of(2U), i, &type, NULL, 0U, NULL, &seq) != QUIL_CACHE_OK || quil_record_committed_(&db, &shared_block, 2U, owner_of(2U), seq, own, &committed) != QUIL_OK)
            {
                ++result->errors;
                continue;
            }
            if (type == QUIL_REC_LEAF_INSERT)
            {
                result->wrong += committed != (shared_committed[i] != 0U) ? 1U : 0U;
            }
        }
        if (quil_cache_record_count(&db.rcache, &unvouched, 2U, owner_of(2U), &count) != QUIL_CACHE_OK)
        {
            ++result->errors;
            continue;
        }
        /* A rollback can take the writer's unwritten records away between
           the count and the read. */
        for (i = 0U; i < count; ++i)
        {
            uint64_t seq = 0U;
            bool committed = true;
            quil_rcache_status_t cs = quil_cache_read_record(&db.rcache, &unvouched, 2U, owner_of(2U), i, NULL, NULL, 0U, NULL, &seq);
            if (cs == QUIL_CACHE_ERR_NOT_FOUND)
            {
                break;
            }
            if (cs != QUIL_CACHE_OK || quil_record_committed_(&db, &unvouched, 2U, owner_of(2U), seq, own, &committed) != QUIL_OK)
            {
                ++result->errors;
                continue;
            }
            result->wrong += committed ? 1U : 0U;
        }
    }
    return NULL;
}

static void check_readers_beside_writer(void)
{
    pthread_t readers[READERS];
    reader_result_t results[READERS];
    uint32_t round;
    int i;
    fresh_device();
    writer_on();
    shared_block = new_block(2U, 5U);
    shared_committed[put_leaf(&shared_block, 2U, 1U, 5U)] = 1U;
    put_marker(&shared_block, 2U, 5U);
    (void)put_leaf(&shared_block, 2U, 2U, 7U);
    shared_committed[put_leaf(&shared_block, 2U, 3U, 8U)] = 1U;
    put_marker(&shared_block, 2U, 8U);
    writer_block = new_block(2U, 6U);
    (void)put_leaf(&writer_block, 2U, 1U, 6U);
    db.superblock.commit_seq = 8U;
    db.seq_high_water = 8U;
    db.committed_sb[0] = db.superblock;
    memset(results, 0, sizeof(results));
    for (i = 0; i < READERS; ++i)
    {
        CHECK(pthread_create(&readers[i], NULL, reader_main, &results[i]) == 0);
    }
    /* Each round begins a transaction, appends a row and sees it as the
       writer, then rolls back. */
    for (round = 0U; round < WRITER_ROUNDS; ++round)
    {
        quil_txn_t txn = { &db, &db.superblock, 0U };
        quil_writer_ctx_t writer;
        uint32_t index;
        bool committed = false;
        CHECK(quil_transaction_write_begin_(&db, &writer) == QUIL_OK);
        index = put_leaf(&writer_block, 2U, 10U + round, db.superblock.commit_seq);
        CHECK(committed_at(&writer_block, 2U, index, WRITER, &committed) == QUIL_OK && committed);
        CHECK(quil_txn_own_seq_(&txn) == db.superblock.commit_seq && db.superblock.commit_seq > 8U);
        (void)quil_transaction_write_commit_(&db, &writer, QUIL_ERR_NOT_FOUND);
    }
    for (i = 0; i < READERS; ++i)
    {
        CHECK(pthread_join(readers[i], NULL) == 0);
        CHECK(results[i].wrong == 0U && results[i].errors == 0U);
    }
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    const bool all = group[0] == '\0';
    if (all || strcmp(group, "visibility") == 0)
    {
        check_visibility();
        check_pivot_liveness();
    }
    if (all || strcmp(group, "stacks") == 0)
    {
        check_stack_recording();
        check_stack_finalising();
    }
    if (all || strcmp(group, "walk") == 0)
    {
        check_walk_enters_touched_blocks_once();
        check_touched_list_overflow();
        check_walk_failures();
        check_commit();
        check_commit_clears_many_blocks();
    }
    if (all || strcmp(group, "powercuts") == 0)
    {
        check_power_cuts();
    }
    if (strcmp(group, "wide") == 0)
    {
        check_wide_root();
    }
    if (strcmp(group, "threads") == 0)
    {
        check_readers_beside_writer();
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
