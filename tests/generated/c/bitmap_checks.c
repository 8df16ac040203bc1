/* Checks of the in-use bitmap on the RAM flash simulator: the rebuild by
 * walking every tree over hand-built trees and overflow chains, the load of
 * persisted chunks and its refusal of stale or damaged ones, read failures
 * during the rebuild, and the allocator after it; then random workloads
 * through the tree write and the transactions, where an independent walk of
 * the flash says what the rebuild must mark, with restarts through format
 * and init. Compiled in one translation unit with the emitted runtime text,
 * so that the file-local functions can be called. The hand-built cases call
 * the functions in the order init runs them: superblock read, load, rebuild
 * when the load fails.
 * Usage: bitmap_checks [rebuild|faults|load|powercuts|wide|workload [seeds
 * [stride [first seed]]]]; without a group every group but wide and workload
 * runs. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "generated/c/tree_blocks.h"

#define WORDS ((QUIL_BLOCK_COUNT + 31U) / 32U)

/* The blocks a check expects in use, built from what it wrote. */
static uint32_t expect[WORDS];

static void expect_clear(void)
{
    memset(expect, 0, sizeof(expect));
}

static void expect_ref(const quil_block_ref_t *ref, uint8_t rc)
{
    uint8_t r;
    for (r = 0U; r < rc; ++r)
    {
        quil_retire_bitmap_set_(expect, ref->replicas[r]);
    }
}

/* Whether the in-use bitmap holds exactly the expected data blocks; prints
   the first few differences. */
static bool bitmap_is_expected(const char *what)
{
    uint64_t id;
    uint32_t shown = 0U;
    for (id = QUIL_METADATA_BLOCKS; id < QUIL_BLOCK_COUNT; ++id)
    {
        const bool want = quil_retire_bitmap_test_(expect, id);
        if (quil_in_use_bitmap_test_(&db, id) != want && shown < 5U)
        {
            printf("%s: block %llu is %s\n", what, (unsigned long long)id, want ? "free but reachable" : "in use but unreachable");
            ++shown;
        }
    }
    return shown == 0U;
}

static bool chunks_all_dirty(void)
{
    uint32_t c;
    for (c = 0U; c < QUIL_BITMAP_CHUNK_COUNT; ++c)
    {
        if (((db.bitmap_chunk_dirty[c >> 5] >> (c & 31U)) & 1U) == 0U)
        {
            return false;
        }
    }
    return true;
}

static bool txn_bitmap_clear(void)
{
    uint32_t w;
    for (w = 0U; w < WORDS; ++w)
    {
        if (db.alloc_bitmap_txn[w] != 0U)
        {
            return false;
        }
    }
    return true;
}

/* Write begin hands a transaction its bitmaps with no bit the transaction
   before left, retire bits of a pending commit apart: it clears only the
   words their notes name, so a bit set without its note would stay. */
static bool txn_bitmaps_begin_clear(void)
{
    uint32_t w;
    for (w = 0U; w < WORDS; ++w)
    {
        if (db.alloc_bitmap_txn[w] != 0U || db.touched_ancestor_bitmap_txn[w] != 0U || (!db.commit_pending_ && db.retire_bitmap_txn[w] != 0U))
        {
            return false;
        }
    }
    return true;
}

/* A reboot that keeps the working superblock: init's stand-in. What the
   cache holds of partly written pages goes to flash first, as the next
   commit's seal would write it. */
static void reboot_keeping_superblock(void)
{
    const quil_superblock_t kept = db.superblock;
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
    attach();
    db.superblock = kept;
    db.seq_high_water = kept.commit_seq;
}

/* Allocates until the data area is full; no block handed out may be one the
   check expects in use. */
static void allocate_everything(const char *what)
{
    uint64_t id = 0U;
    uint32_t handed = 0U;
    quil_status_t st;
    writer_on();
    while ((st = quil_alloc_block(&db, &id)) == QUIL_OK)
    {
        if (quil_retire_bitmap_test_(expect, id))
        {
            printf("%s: reachable block %llu handed out\n", what, (unsigned long long)id);
            failures++;
        }
        ++handed;
    }
    CHECK(st == QUIL_ERR_FULL && handed > 0U);
    quil_writer_leave_(&db);
}

/* ---- Hand-built overflow records and chains ------------------------------ */

/* A chain of n blocks of seq written last block first, as the writer does;
   ovf_ref receives the overflow reference. loop_to: 0 for a chain that
   ends, else the position (1-based) the last block names instead of no
   block. */
static void build_chain(uint8_t rc, uint32_t n, uint64_t seq, uint32_t loop_to, quil_block_ref_t *blocks, uint8_t *ovf_ref)
{
    uint8_t payload[QUIL_BLOCK_REF_BYTES_MAX + 16U];
    uint8_t next[QUIL_BLOCK_REF_BYTES_MAX];
    static const uint8_t chunk[16] = "overflow chunk.";
    const uint32_t total = 16U * n;
    uint32_t i;
    for (i = 0U; i < n; ++i)
    {
        blocks[i] = new_block(rc, seq);
    }
    for (i = n; i-- > 0U;)
    {
        quil_block_ref_t to;
        memset(&to, 0, sizeof(to));
        if (i + 1U < n)
        {
            to = blocks[i + 1U];
        }
        else if (loop_to != 0U)
        {
            to = blocks[loop_to - 1U];
        }
        (void)quil_block_ref_pack(&to, rc, next);
        (void)append(&blocks[i], rc, (uint8_t)QUIL_REC_OVF_CHUNK, payload, quil_pack_ovf_chunk(payload, sizeof(payload), next, rc, chunk, sizeof(chunk)), seq);
    }
    memcpy(ovf_ref, &total, 4U);
    (void)quil_block_ref_pack(&blocks[0], rc, ovf_ref + 4U);
}

/* An overflow record of a key of key_len bytes (a byte pattern of key). */
static void put_ovf(const quil_block_ref_t *leaf, uint8_t rc, uint32_t key, uint8_t key_len, const uint8_t *ovf_ref, uint64_t seq)
{
    uint8_t payload[1U + 64U + QUIL_OVF_REF_BYTES_MAX];
    const uint32_t ref_bytes = QUIL_OVF_REF_BYTES(rc);
    uint8_t k[4];
    uint32_t i;
    key_bytes(key, k);
    payload[0] = key_len;
    for (i = 0U; i < key_len; ++i)
    {
        payload[1U + i] = i < 4U ? k[i] : (uint8_t)i;
    }
    memcpy(payload + 1U + key_len, ovf_ref, ref_bytes);
    (void)append(leaf, rc, (uint8_t)QUIL_REC_LEAF_INSERT_OVF, payload, (uint16_t)(1U + key_len + ref_bytes), seq);
}

static void put_delete(const quil_block_ref_t *leaf, uint8_t rc, uint32_t key, uint64_t seq)
{
    uint8_t payload[8];
    uint8_t k[4];
    key_bytes(key, k);
    (void)append(leaf, rc, (uint8_t)QUIL_REC_LEAF_DELETE, payload, quil_pack_leaf_delete(payload, sizeof(payload), k, 4U), seq);
}

/* An inline value longer than any buffer of the walk. */
static void put_long_row(const quil_block_ref_t *leaf, uint8_t rc, uint32_t key, uint64_t seq)
{
    uint8_t payload[600];
    uint8_t value[500];
    uint8_t k[4];
    key_bytes(key, k);
    memset(value, 0x5A, sizeof(value));
    (void)append(leaf, rc, (uint8_t)QUIL_REC_LEAF_INSERT, payload, quil_pack_leaf_insert(payload, sizeof(payload), k, 4U, value, (uint16_t)sizeof(value)), seq);
}

/* ---- The rebuild over a tree of every case ------------------------------- */

/* The tree of one slot: commit 10 wrote a root over three leaves; commit 11
   replaced the third leaf through a later pivot of the same separator and
   replaced overflow values; transaction 12 rolled back after writing a pivot
   and a delete. The working sequence is 13, as after init.
   Leaf 0 holds the overflow records:
     key 5  live chain of three blocks                 in use
     key 6  replaced by a committed row of 11          free
     key 7  deleted only by rolled-back 12             in use
     key 8  written only by rolled-back 12             free
     key 9  replaced by a committed long row of 11     free
     key of 40 bytes                                   in use
   Leaf 1 holds a chain that names itself and one that loops back.
   Free besides: the leaf the dead pivot names, the child of the rolled-back
   pivot, a block no tree names. */
typedef struct
{
    quil_block_ref_t root;
    quil_block_ref_t leaves[3];
    quil_block_ref_t replacement;
    quil_block_ref_t rolled_back_child;
    quil_block_ref_t stray;
    quil_block_ref_t live_chain[3];
    quil_block_ref_t replaced_chain[2];
    quil_block_ref_t deleted_chain[1];
    quil_block_ref_t uncommitted_chain[1];
    quil_block_ref_t long_row_chain[2];
    quil_block_ref_t long_key_chain[2];
    quil_block_ref_t self_chain[1];
    quil_block_ref_t cycle_chain[3];
} case_tree_t;

static void build_case_tree(uint8_t rc, case_tree_t *t)
{
    uint8_t ref[QUIL_OVF_REF_BYTES_MAX];
    t->root = build_tree(rc, 3U, 8U, 10U, t->leaves);
    build_chain(rc, 3U, 10U, 0U, t->live_chain, ref);
    put_ovf(&t->leaves[0], rc, 5U, 4U, ref, 10U);
    build_chain(rc, 2U, 10U, 0U, t->replaced_chain, ref);
    put_ovf(&t->leaves[0], rc, 6U, 4U, ref, 10U);
    build_chain(rc, 1U, 10U, 0U, t->deleted_chain, ref);
    put_ovf(&t->leaves[0], rc, 7U, 4U, ref, 10U);
    build_chain(rc, 2U, 10U, 0U, t->long_row_chain, ref);
    put_ovf(&t->leaves[0], rc, 9U, 4U, ref, 10U);
    build_chain(rc, 2U, 10U, 0U, t->long_key_chain, ref);
    put_ovf(&t->leaves[0], rc, 4U, 40U, ref, 10U);
    build_chain(rc, 1U, 10U, 1U, t->self_chain, ref);
    put_ovf(&t->leaves[1], rc, 12U, 4U, ref, 10U);
    build_chain(rc, 3U, 10U, 2U, t->cycle_chain, ref);
    put_ovf(&t->leaves[1], rc, 13U, 4U, ref, 10U);
    touch_everything();
    CHECK(quil_walk_tree_for_markers_(&db, &t->root, rc, owner_of(rc), 10U) == QUIL_OK);
    /* Commit 11. */
    t->replacement = new_block(rc, 11U);
    (void)put_leaf(&t->replacement, rc, 21U, 11U);
    (void)put_pivot(&t->root, rc, 21U, &t->replacement, 11U);
    (void)put_leaf(&t->leaves[0], rc, 6U, 11U);
    put_long_row(&t->leaves[0], rc, 9U, 11U);
    put_marker(&t->replacement, rc, 11U);
    put_marker(&t->root, rc, 11U);
    put_marker(&t->leaves[0], rc, 11U);
    /* Rolled-back 12: no markers. */
    t->rolled_back_child = new_block(rc, 12U);
    (void)put_leaf(&t->rolled_back_child, rc, 11U, 12U);
    (void)put_pivot(&t->root, rc, 11U, &t->rolled_back_child, 12U);
    put_delete(&t->leaves[0], rc, 7U, 12U);
    build_chain(rc, 1U, 12U, 0U, t->uncommitted_chain, ref);
    put_ovf(&t->leaves[0], rc, 8U, 4U, ref, 12U);
    t->stray = new_block(rc, 10U);
    (void)put_leaf(&t->stray, rc, 99U, 10U);
}

/* The blocks of the tree that stay in use, all of which the rebuild reads. */
static uint32_t case_tree_reachable(const case_tree_t *t, const quil_block_ref_t **out)
{
    const quil_block_ref_t *const blocks[] = {
        &t->root, &t->leaves[0], &t->leaves[1], &t->replacement,
        &t->live_chain[0], &t->live_chain[1], &t->live_chain[2],
        &t->cycle_chain[0], &t->cycle_chain[1], &t->cycle_chain[2],
        &t->long_key_chain[0], &t->long_key_chain[1],
        &t->deleted_chain[0], &t->self_chain[0],
    };
    memcpy(out, blocks, sizeof(blocks));
    return (uint32_t)(sizeof(blocks) / sizeof(blocks[0]));
}

#define CASE_TREE_REACHABLE_MAX 14U

static void expect_case_tree(uint8_t rc, const case_tree_t *t)
{
    const quil_block_ref_t *blocks[CASE_TREE_REACHABLE_MAX];
    const uint32_t n = case_tree_reachable(t, blocks);
    uint32_t i;
    for (i = 0U; i < n; ++i)
    {
        expect_ref(blocks[i], rc);
    }
}

/* Both trees, one of one replica and one of two, a previous chunk block,
   and the working sequence of init. */
static case_tree_t trees[2];
static quil_block_ref_t old_chunk;

static void build_database(void)
{
    uint8_t rc;
    fresh_device();
    writer_on();
    expect_clear();
    for (rc = 1U; rc <= 2U; ++rc)
    {
        build_case_tree(rc, &trees[rc - 1U]);
        *slot_root(rc) = trees[rc - 1U].root;
        expect_case_tree(rc, &trees[rc - 1U]);
    }
    old_chunk = new_block(1U, 10U);
    db.superblock.bitmap_chunk_refs[0] = quil_disk_block_id_narrow_(old_chunk.replicas[0]);
    expect_ref(&old_chunk, 1U);
    db.superblock.commit_seq = 13U;
    quil_writer_leave_(&db);
}

static void check_rebuild(void)
{
    build_database();
    reboot_keeping_superblock();
    CHECK(quil_in_use_bitmap_load_from_disk_(&db, 13U) != QUIL_OK);
    CHECK(quil_in_use_bitmap_reconstruct_(&db) == QUIL_OK);
    CHECK(bitmap_is_expected("rebuild"));
    CHECK(chunks_all_dirty() && txn_bitmap_clear());
    CHECK(reports == 0U && flagged_trees() == 0U);
    allocate_everything("after the rebuild");
}

/* A rolled-back transaction left an overflow record in a committed leaf of
   the tree of two replicas. The chain block it names was freed with the
   transaction; its first replica became a leaf of the tree of three
   replicas, while its second still holds the stale chunk. The rebuild must
   not read through that reference: the cache would take the stale chunk,
   which carries the reference's tag, for the newest image of the block and
   rewrite the other tree's leaf with it. */
static void check_stale_chain_reference(void)
{
    quil_block_ref_t leaves2[2];
    quil_block_ref_t leaf3[1];
    quil_block_ref_t chain[1];
    quil_block_ref_t root2;
    quil_block_ref_t root3;
    quil_block_ref_t reused;
    uint8_t ref[QUIL_OVF_REF_BYTES_MAX];
    uint8_t type = 0U;
    uint64_t hash;
    fresh_device();
    writer_on();
    expect_clear();
    root2 = build_tree(2U, 2U, 8U, 10U, leaves2);
    root3 = build_tree(3U, 1U, 8U, 10U, leaf3);
    touch_everything();
    CHECK(quil_walk_tree_for_markers_(&db, &root2, 2U, owner_of(2U), 10U) == QUIL_OK);
    CHECK(quil_walk_tree_for_markers_(&db, &root3, 3U, owner_of(3U), 10U) == QUIL_OK);
    /* Rolled-back 11. */
    build_chain(2U, 1U, 11U, 0U, chain, ref);
    put_ovf(&leaves2[0], 2U, 8U, 4U, ref, 11U);
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
    CHECK(quil_cache_invalidate(&db.rcache, chain[0].replicas[0]) == QUIL_CACHE_OK);
    /* Commit 12: the new leaf. */
    memset(&reused, 0, sizeof(reused));
    reused.replicas[0] = chain[0].replicas[0];
    CHECK(quil_alloc_block(&db, &reused.replicas[1]) == QUIL_OK);
    CHECK(quil_alloc_block(&db, &reused.replicas[2]) == QUIL_OK);
    reused.tag = 12U;
    CHECK(quil_cache_init_block(&db.rcache, &reused, 3U, owner_of(3U)) == QUIL_CACHE_OK);
    (void)put_leaf(&reused, 3U, 41U, 12U);
    (void)put_pivot(&root3, 3U, 41U, &reused, 12U);
    put_marker(&reused, 3U, 12U);
    put_marker(&root3, 3U, 12U);
    *slot_root(2U) = root2;
    *slot_root(3U) = root3;
    db.superblock.commit_seq = 13U;
    quil_writer_leave_(&db);
    expect_ref(&root2, 2U);
    expect_ref(&leaves2[0], 2U);
    expect_ref(&leaves2[1], 2U);
    expect_ref(&root3, 3U);
    expect_ref(&leaf3[0], 3U);
    expect_ref(&reused, 3U);
    reboot_keeping_superblock();
    hash = flash_sim_content_hash(sim);
    CHECK(quil_in_use_bitmap_reconstruct_(&db) == QUIL_OK);
    CHECK(flash_sim_content_hash(sim) == hash);
    CHECK(bitmap_is_expected("stale chain reference"));
    CHECK(record_count(&reused, 3U) == 2U);
    CHECK(quil_cache_read_record(&db.rcache, &reused, 3U, owner_of(3U), 0U, &type, NULL, 0U, NULL, NULL) == QUIL_CACHE_OK && type == QUIL_REC_LEAF_INSERT);
    CHECK(reports == 0U);
}

/* A committed overflow record whose chain reference is damaged: it names,
   under another tag, the first replica of a leaf of the tree of three
   replicas, which the rebuild walks later. The block is no chunk of the
   chain; the walk must still enter it as a leaf of its own tree, mark its
   other replicas and keep its overflow chain. */
static void check_damaged_chain_reference(void)
{
    quil_block_ref_t leaf1[1];
    quil_block_ref_t leaf3[1];
    quil_block_ref_t chain[2];
    quil_block_ref_t root1;
    quil_block_ref_t root3;
    quil_block_ref_t wrong;
    uint8_t ref[QUIL_OVF_REF_BYTES_MAX];
    fresh_device();
    writer_on();
    expect_clear();
    root1 = build_tree(1U, 1U, 8U, 10U, leaf1);
    root3 = build_tree(3U, 1U, 8U, 10U, leaf3);
    build_chain(3U, 2U, 10U, 0U, chain, ref);
    put_ovf(&leaf3[0], 3U, 5U, 4U, ref, 10U);
    memset(&wrong, 0, sizeof(wrong));
    wrong.replicas[0] = leaf3[0].replicas[0];
    wrong.tag = 7U;
    memset(ref, 0, sizeof(ref));
    (void)quil_block_ref_pack(&wrong, 1U, ref + 4U);
    put_ovf(&leaf1[0], 1U, 5U, 4U, ref, 10U);
    touch_everything();
    CHECK(quil_walk_tree_for_markers_(&db, &root1, 1U, owner_of(1U), 10U) == QUIL_OK);
    CHECK(quil_walk_tree_for_markers_(&db, &root3, 3U, owner_of(3U), 10U) == QUIL_OK);
    *slot_root(1U) = root1;
    *slot_root(3U) = root3;
    db.superblock.commit_seq = 11U;
    quil_writer_leave_(&db);
    expect_ref(&root1, 1U);
    expect_ref(&leaf1[0], 1U);
    expect_ref(&root3, 3U);
    expect_ref(&leaf3[0], 3U);
    expect_ref(&chain[0], 3U);
    expect_ref(&chain[1], 3U);
    reboot_keeping_superblock();
    CHECK(quil_in_use_bitmap_reconstruct_(&db) == QUIL_OK);
    CHECK(bitmap_is_expected("damaged chain reference"));
}

/* A node that reads but holds no records is damage: it stays in use, is
   reported, and nothing is reachable below it. */
static void check_empty_node(void)
{
    quil_block_ref_t leaves[2];
    quil_block_ref_t root;
    quil_block_ref_t empty;
    fresh_device();
    writer_on();
    expect_clear();
    root = build_tree(2U, 2U, 8U, 10U, leaves);
    empty = new_block(2U, 10U);
    (void)put_pivot(&root, 2U, 31U, &empty, 10U);
    touch_everything();
    CHECK(quil_walk_tree_for_markers_(&db, &root, 2U, owner_of(2U), 10U) == QUIL_OK);
    *slot_root(2U) = root;
    db.superblock.commit_seq = 11U;
    expect_ref(&root, 2U);
    expect_ref(&leaves[0], 2U);
    expect_ref(&leaves[1], 2U);
    expect_ref(&empty, 2U);
    reboot_keeping_superblock();
    CHECK(quil_in_use_bitmap_reconstruct_(&db) == QUIL_OK);
    CHECK(bitmap_is_expected("empty node"));
    CHECK(reports == 1U);
}

/* ---- Read failures during the rebuild ------------------------------------ */

/* Every block the rebuild reads, failing on every replica, fails the rebuild
   with QUIL_ERR_IO; one failing replica of two is read from the other. */
static void check_read_failures(void)
{
    uint8_t rc;
    build_database();
    for (rc = 1U; rc <= 2U; ++rc)
    {
        const quil_block_ref_t *blocks[CASE_TREE_REACHABLE_MAX];
        const uint32_t n = case_tree_reachable(&trees[rc - 1U], blocks);
        uint32_t i;
        for (i = 0U; i < n; ++i)
        {
            quil_status_t st;
            reboot_keeping_superblock();
            fail_reads(blocks[i], rc);
            st = quil_in_use_bitmap_reconstruct_(&db);
            if (st != QUIL_ERR_IO)
            {
                printf("read failure at block %llu of the tree of %u replicas: status %d\n", (unsigned long long)blocks[i]->replicas[0], (unsigned)rc, (int)st);
                failures++;
            }
            CHECK(txn_bitmap_clear());
            flash_sim_clear_faults(sim);
        }
        for (i = 0U; rc == 2U && i < n; ++i)
        {
            reboot_keeping_superblock();
            fail_reads(blocks[i], 1U);
            CHECK(quil_in_use_bitmap_reconstruct_(&db) == QUIL_OK);
            CHECK(bitmap_is_expected("one replica of two unreadable"));
            flash_sim_clear_faults(sim);
        }
    }
}

/* ---- Loading persisted chunks --------------------------------------------- */

/* A database whose one table tree commit 10 wrote; the superblock write of
   that commit finds no readable ring block and persists every chunk with the
   full image. */
static quil_block_ref_t load_leaves[3];
static quil_block_ref_t load_root;
static quil_block_ref_t load_chain[2];

static void persisted_database(void)
{
    uint8_t ref[QUIL_OVF_REF_BYTES_MAX];
    fresh_device();
    writer_on();
    expect_clear();
    db.superblock.schema_checksum = QUIL_SCHEMA_CHECKSUM;
    db.superblock.table_count = QUIL_TABLE_COUNT;
    db.superblock.alloc_cursor = (quil_disk_block_id_t)QUIL_METADATA_BLOCKS;
    db.superblock.seq_floor = 0U;
    load_root = build_tree(1U, 3U, 8U, 10U, load_leaves);
    build_chain(1U, 2U, 10U, 0U, load_chain, ref);
    put_ovf(&load_leaves[0], 1U, 5U, 4U, ref, 10U);
    touch_everything();
    CHECK(quil_walk_tree_for_markers_(&db, &load_root, 1U, owner_of(1U), 10U) == QUIL_OK);
    *slot_root(1U) = load_root;
    db.superblock.commit_seq = 10U;
    db.seq_high_water = 10U;
    CHECK(quil_in_use_bitmap_reconstruct_(&db) == QUIL_OK);
    CHECK(quil_superblock_write(&db) == QUIL_OK);
    CHECK(db.superblock.bitmap_chunk_refs[0] != 0U);
    expect_ref(&load_root, 1U);
    expect_ref(&load_leaves[0], 1U);
    expect_ref(&load_leaves[1], 1U);
    expect_ref(&load_leaves[2], 1U);
    expect_ref(&load_chain[0], 1U);
    expect_ref(&load_chain[1], 1U);
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
    quil_writer_leave_(&db);
}

/* Init's first steps: a fresh handle reads the ring. */
static void reboot_reading_ring(void)
{
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
    attach();
    CHECK(quil_superblock_read(&db) == QUIL_OK);
}

static void expect_chunk_blocks(void)
{
    uint32_t c;
    for (c = 0U; c < QUIL_BITMAP_CHUNK_COUNT; ++c)
    {
        quil_retire_bitmap_set_(expect, quil_disk_block_id_widen_(db.superblock.bitmap_chunk_refs[c]));
    }
}

static void check_current_chunks_load(void)
{
    persisted_database();
    reboot_reading_ring();
    expect_chunk_blocks();
    CHECK(db.sb_baseline.commit_seq == 10U);
    CHECK(quil_in_use_bitmap_load_from_disk_(&db, db.sb_baseline.commit_seq) == QUIL_OK);
    CHECK(bitmap_is_expected("current chunks"));
    CHECK(db.bitmap_chunk_dirty[0] == 0U);
}

/* Commit 11 splits a leaf in place under the root commit 10 wrote: the new
   leaf hangs under an unchanged root, and the commit writes a delta only.
   The chunks of commit 10 miss the new leaf. */
static void check_stale_chunks_rebuild(void)
{
    quil_block_ref_t split;
    persisted_database();
    writer_on();
    db.superblock.commit_seq = 11U;
    db.seq_high_water = 11U;
    split = new_block(1U, 11U);
    (void)put_leaf(&split, 1U, 35U, 11U);
    (void)put_pivot(&load_root, 1U, 35U, &split, 11U);
    put_marker(&split, 1U, 11U);
    put_marker(&load_root, 1U, 11U);
    CHECK(quil_superblock_write(&db) == QUIL_OK);
    quil_writer_leave_(&db);
    expect_ref(&split, 1U);
    reboot_reading_ring();
    expect_chunk_blocks();
    CHECK(db.sb_baseline.commit_seq == 11U);
    /* What trusting them would do: the new leaf reads as free. */
    CHECK(quil_in_use_bitmap_load_from_disk_(&db, 10U) == QUIL_OK && !quil_in_use_bitmap_test_(&db, split.replicas[0]));
    CHECK(quil_in_use_bitmap_load_from_disk_(&db, db.sb_baseline.commit_seq) == QUIL_ERR_NOT_FOUND);
    CHECK(!quil_in_use_bitmap_test_(&db, load_root.replicas[0]));
    CHECK(quil_in_use_bitmap_reconstruct_(&db) == QUIL_OK);
    CHECK(bitmap_is_expected("stale chunks rebuilt"));
    allocate_everything("after stale chunks");
}

/* A chunk block that is not a chunk of the right length, or does not read,
   fails the load with the bitmap clear; no chunk at all is missing chunks. */
static void check_damaged_chunks(void)
{
    enum { WRONG_TYPE, SHORT, LONG, FLIPPED_BIT, UNREADABLE, NO_CHUNKS };
    static const struct
    {
        const char *name;
        int damage;
        quil_status_t status;
    } cases[] = {
        {"a record of another type", WRONG_TYPE, QUIL_ERR_IO},
        {"a chunk four bytes short", SHORT, QUIL_ERR_IO},
        {"a chunk four bytes long", LONG, QUIL_ERR_IO},
        {"a flipped payload bit", FLIPPED_BIT, QUIL_ERR_IO},
        {"an unreadable chunk block", UNREADABLE, QUIL_ERR_IO},
        {"no chunk references", NO_CHUNKS, QUIL_ERR_NOT_FOUND},
    };
    uint32_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const uint32_t size = quil_bitmap_chunk_bytes_(0U);
        quil_block_ref_t chunk;
        uint8_t payload[QUIL_BLOCK_SIZE];
        uint32_t w;
        bool clear = true;
        persisted_database();
        reboot_reading_ring();
        memset(&chunk, 0, sizeof(chunk));
        chunk.replicas[0] = quil_disk_block_id_widen_(db.superblock.bitmap_chunk_refs[0]);
        memset(payload, 0xFF, sizeof(payload));
        writer_on();
        switch (cases[i].damage)
        {
        case WRONG_TYPE:
        case SHORT:
        case LONG:
            CHECK(quil_cache_init_block(&db.rcache, &chunk, 1U, QUIL_OWNER_BITMAP) == QUIL_CACHE_OK);
            CHECK(quil_cache_append_record(&db.rcache, &chunk, 1U, QUIL_OWNER_BITMAP, cases[i].damage == WRONG_TYPE ? (uint8_t)QUIL_REC_SB_DELTA : (uint8_t)QUIL_REC_BITMAP_CHUNK, payload, (uint16_t)(cases[i].damage == SHORT ? size - 4U : cases[i].damage == LONG ? size + 4U : size), 10U, NULL) == QUIL_CACHE_OK);
            break;
        case FLIPPED_BIT:
        {
            uint8_t byte = 0U;
            const uint64_t device = quil_logical_to_physical_block(chunk.replicas[0]) * QUIL_BLOCKS_PER_LOGICAL;
            CHECK(flash_sim_read_cb(device, 20U, &byte, 1U, sim) == 0);
            byte ^= 0x10U;
            flash_sim_poke(sim, device, 20U, &byte, 1U);
            break;
        }
        case UNREADABLE:
            fail_reads(&chunk, 1U);
            break;
        default:
            memset(db.superblock.bitmap_chunk_refs, 0, sizeof(db.superblock.bitmap_chunk_refs));
            quil_in_use_bitmap_set_(&db, load_root.replicas[0]);
            break;
        }
        quil_writer_leave_(&db);
        if (quil_in_use_bitmap_load_from_disk_(&db, 10U) != cases[i].status)
        {
            printf("damaged chunks: %s: wrong status\n", cases[i].name);
            failures++;
        }
        for (w = 0U; w < WORDS; ++w)
        {
            clear = clear && db.in_use_bitmap[w] == 0U;
        }
        /* Missing chunks leave the bitmap as it was. */
        if (clear != (cases[i].status != QUIL_ERR_NOT_FOUND))
        {
            printf("damaged chunks: %s: bitmap %s\n", cases[i].name, clear ? "cleared" : "not cleared");
            failures++;
        }
        flash_sim_clear_faults(sim);
    }
}

/* ---- Power cuts in a commit ---------------------------------------------- */

/* Commit 10 left a root over three leaves, the first holding an overflow
   value, and persisted the chunks with its full image. Commit 11 splits a
   leaf in place under that root, with an overflow value in the new leaf, and
   replaces the first leaf's overflow value, retiring the old chain. A cut at
   every program and erase of commit 11; after each reboot, stamping and the
   load or rebuild, the bitmap holds exactly the blocks reachable from the
   superblock the ring kept, and the chunk blocks. */
typedef struct
{
    quil_block_ref_t root;
    quil_block_ref_t leaves[3];
    quil_block_ref_t old_chain[2];
    quil_block_ref_t split;
    quil_block_ref_t split_chain[2];
    quil_block_ref_t new_chain[1];
} cut_state_t;

/* Reboots that found commit 10 and commit 11 durable. */
static uint32_t durable_seen[2];

static void cut_boot(void)
{
    attach();
    CHECK(quil_superblock_read(&db) == QUIL_OK);
    db.seq_high_water = db.superblock.commit_seq;
}

/* A block of commit 11 that ignores failures: past the cut nothing writes. */
static quil_block_ref_t cut_block(uint64_t seq)
{
    quil_block_ref_t ref;
    memset(&ref, 0, sizeof(ref));
    (void)quil_alloc_block_ref(&db, 1U, &ref);
    ref.tag = seq;
    (void)quil_cache_init_block(&db.rcache, &ref, 1U, owner_of(1U));
    return ref;
}

static void cut_append(const quil_block_ref_t *ref, uint8_t type, const uint8_t *payload, uint16_t length, uint64_t seq)
{
    (void)quil_cache_append_record(&db.rcache, ref, 1U, owner_of(1U), type, payload, length, seq, NULL);
    quil_touched_blocks_record_(&db, ref, 1U, owner_of(1U));
}

/* A chain of n blocks of seq, ending; its overflow record goes into leaf. */
static void cut_chain(const quil_block_ref_t *leaf, uint32_t key, uint32_t n, uint64_t seq, quil_block_ref_t *blocks)
{
    uint8_t payload[QUIL_BLOCK_REF_BYTES_MAX + 16U];
    uint8_t next[QUIL_BLOCK_REF_BYTES_MAX];
    uint8_t ovf_ref[QUIL_OVF_REF_BYTES_MAX];
    uint8_t record[1U + 4U + QUIL_OVF_REF_BYTES_MAX];
    static const uint8_t chunk[16] = "overflow chunk.";
    const uint32_t total = 16U * n;
    uint8_t k[4];
    uint32_t i;
    for (i = 0U; i < n; ++i)
    {
        blocks[i] = cut_block(seq);
    }
    for (i = n; i-- > 0U;)
    {
        quil_block_ref_t to;
        memset(&to, 0, sizeof(to));
        if (i + 1U < n)
        {
            to = blocks[i + 1U];
        }
        (void)quil_block_ref_pack(&to, 1U, next);
        (void)quil_cache_append_record(&db.rcache, &blocks[i], 1U, owner_of(1U), (uint8_t)QUIL_REC_OVF_CHUNK, payload, quil_pack_ovf_chunk(payload, sizeof(payload), next, 1U, chunk, sizeof(chunk)), seq, NULL);
    }
    memcpy(ovf_ref, &total, 4U);
    (void)quil_block_ref_pack(&blocks[0], 1U, ovf_ref + 4U);
    key_bytes(key, k);
    cut_append(leaf, (uint8_t)QUIL_REC_LEAF_INSERT_OVF, record, quil_pack_leaf_insert_ovf(record, sizeof(record), k, 4U, ovf_ref, 1U), seq);
}

static void cut_commit_11(flash_sim_t *s, void *ctx)
{
    cut_state_t *state = (cut_state_t *)ctx;
    quil_writer_ctx_t txn;
    uint8_t payload[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint8_t child[QUIL_FAT_PTR_BYTES_MAX];
    uint8_t k[4];
    uint32_t i;
    (void)s;
    cut_boot();
    if (quil_in_use_bitmap_load_from_disk_(&db, db.sb_baseline.commit_seq) != QUIL_OK)
    {
        CHECK(quil_in_use_bitmap_reconstruct_(&db) == QUIL_OK);
    }
    if (quil_transaction_write_begin_(&db, &txn) != QUIL_OK)
    {
        return;
    }
    state->split = cut_block(11U);
    key_bytes(25U, k);
    cut_append(&state->split, (uint8_t)QUIL_REC_LEAF_INSERT, payload, quil_pack_leaf_insert(payload, sizeof(payload), k, 4U, k, 4U), 11U);
    cut_chain(&state->split, 26U, 2U, 11U, state->split_chain);
    (void)quil_block_ref_pack(&state->split, 1U, child);
    cut_append(&state->root, (uint8_t)QUIL_REC_INTERNAL_PIVOT, payload, quil_pack_internal_pivot(payload, sizeof(payload), k, 4U, child, 1U), 11U);
    cut_chain(&state->leaves[0], 5U, 1U, 11U, state->new_chain);
    for (i = 0U; i < 2U; ++i)
    {
        (void)quil_record_retired_ref_(&db, &state->old_chain[i], 1U);
    }
    quil_marker_stacks_record_tree_(&db, owner_of(1U));
    (void)quil_transaction_write_commit_(&db, &txn, QUIL_OK);
}

static int cut_check(flash_sim_t *s, uint64_t cut, void *ctx)
{
    const cut_state_t *state = (const cut_state_t *)ctx;
    uint64_t durable;
    uint32_t i;
    (void)s;
    attach();
    if (quil_superblock_read(&db) != QUIL_OK)
    {
        return 1;
    }
    durable = db.superblock.commit_seq;
    touch_everything();
    if (quil_walk_all_trees_for_markers_(&db, durable) != QUIL_OK)
    {
        return 2;
    }
    memset(db.touched_ancestor_bitmap_txn, 0, sizeof(db.touched_ancestor_bitmap_txn));
    db.superblock.commit_seq = db.superblock.seq_floor + 1U;
    if (quil_in_use_bitmap_load_from_disk_(&db, db.sb_baseline.commit_seq) != QUIL_OK && quil_in_use_bitmap_reconstruct_(&db) != QUIL_OK)
    {
        return 3;
    }
    expect_clear();
    expect_chunk_blocks();
    expect_ref(&state->root, 1U);
    for (i = 0U; i < 3U; ++i)
    {
        expect_ref(&state->leaves[i], 1U);
    }
    if (durable == 10U || durable == 11U)
    {
        ++durable_seen[durable - 10U];
    }
    if (durable == 11U)
    {
        expect_ref(&state->split, 1U);
        expect_ref(&state->split_chain[0], 1U);
        expect_ref(&state->split_chain[1], 1U);
        expect_ref(&state->new_chain[0], 1U);
    }
    else if (durable == 10U)
    {
        expect_ref(&state->old_chain[0], 1U);
        expect_ref(&state->old_chain[1], 1U);
    }
    else
    {
        return 4;
    }
    if (!bitmap_is_expected("after a cut"))
    {
        printf("cut %llu, durable commit %llu\n", (unsigned long long)cut, (unsigned long long)durable);
        return 5;
    }
    return 0;
}

static void check_power_cuts(void)
{
    static cut_state_t state;
    flash_sim_sweep_options_t options;
    flash_sim_sweep_result_t result;
    persisted_database();
    state.root = load_root;
    memcpy(state.leaves, load_leaves, sizeof(state.leaves));
    memcpy(state.old_chain, load_chain, sizeof(state.old_chain));
    memset(&options, 0, sizeof(options));
    options.tear = FLASH_SIM_TEAR_HALF;
    result = flash_sim_sweep(sim, cut_commit_11, cut_check, &state, &options);
    if (result.status != FLASH_SIM_SWEEP_OK || result.cut_points < 8U || durable_seen[0] == 0U || durable_seen[1] == 0U)
    {
        printf("power cuts: status %d at cut %llu of %llu, check %d, %u and %u reboots at commits 10 and 11\n", (int)result.status, (unsigned long long)result.failed_cut, (unsigned long long)result.cut_points, result.check_result, (unsigned)durable_seen[0], (unsigned)durable_seen[1]);
        failures++;
    }
}

/* ---- A root wider than the walker's stack figure ------------------------- */

static void check_wide_root(void)
{
    static quil_block_ref_t leaves[400];
    uint32_t i;
    fresh_device();
    writer_on();
    expect_clear();
    CHECK(QUIL_BETREE_WALKER_PENDING_CAPACITY < 400U);
    *slot_root(1U) = build_tree(1U, 400U, 400U, 20U, leaves);
    touch_everything();
    CHECK(quil_walk_tree_for_markers_(&db, slot_root(1U), 1U, owner_of(1U), 20U) == QUIL_OK);
    expect_ref(slot_root(1U), 1U);
    for (i = 0U; i < 400U; ++i)
    {
        expect_ref(&leaves[i], 1U);
    }
    db.superblock.commit_seq = 21U;
    reboot_keeping_superblock();
    CHECK(quil_in_use_bitmap_reconstruct_(&db) == QUIL_OK);
    CHECK(bitmap_is_expected("wide root"));
    CHECK(reports == 0U && flagged_trees() == 0U);
}

/* ---- An independent checker of what the trees reach ---------------------- */

/* The checker reads each record through the block cache, which reads flash
   and checks the record framing, and decides everything else itself: which
   records are committed (markers and the block baseline), which pivots are
   live, which overflow records a later record replaces, and where a chain
   ends. What it reaches is what the rebuild must mark: tree nodes through
   live visible pivots, and every block of the chain of each visible overflow
   record that no later visible record of its key replaces. A chain goes on
   while a block holds a chunk carrying the tag of the reference that named
   it; the block where it stops is reached too. The checker never reads
   through the reference of a record that is not visible: such a reference
   may be stale, and a read through it lets the cache rewrite a reused
   block. */
#define NODE_RECORDS (QUIL_BLOCK_SIZE / QUIL_RECORD_OVERHEAD + 1U)

typedef struct
{
    uint32_t count;
    uint64_t baseline;
    uint8_t type[NODE_RECORDS];
    bool present[NODE_RECORDS];
    uint64_t seq[NODE_RECORDS];
    uint32_t offset[NODE_RECORDS];
    uint32_t length[NODE_RECORDS];
    uint8_t bytes[QUIL_BLOCK_SIZE];
} node_image_t;

static node_image_t node_images[QUIL_BETREE_MAX_DEPTH + 1U];
static uint32_t reachable[WORDS];
static uint32_t nodes_entered[WORDS];
static uint64_t checker_seq;

static bool tree_type(uint8_t type)
{
    return type == QUIL_REC_LEAF_INSERT || type == QUIL_REC_LEAF_INSERT_OVF || type == QUIL_REC_LEAF_DELETE || type == QUIL_REC_INTERNAL_PIVOT;
}

static void reach_block(const quil_block_ref_t *ref, uint8_t rc)
{
    uint8_t r;
    for (r = 0U; r < rc; ++r)
    {
        if (ref->replicas[r] != 0U && ref->replicas[r] < QUIL_BLOCK_COUNT)
        {
            quil_retire_bitmap_set_(reachable, ref->replicas[r]);
        }
    }
}

static void load_node(const quil_block_ref_t *ref, uint8_t rc, uint16_t owner, node_image_t *img)
{
    uint32_t used = 0U;
    uint32_t i;
    img->count = 0U;
    img->baseline = 0U;
    CHECK(quil_cache_record_count(&db.rcache, ref, rc, owner, &img->count) == QUIL_CACHE_OK);
    CHECK(img->count <= NODE_RECORDS);
    for (i = 0U; i < img->count && i < NODE_RECORDS; ++i)
    {
        uint32_t length = 0U;
        const quil_rcache_status_t cs = quil_cache_read_record(&db.rcache, ref, rc, owner, i, &img->type[i], img->bytes + used, QUIL_BLOCK_SIZE - used, &length, &img->seq[i]);
        CHECK(cs == QUIL_CACHE_OK || cs == QUIL_CACHE_ERR_NOT_FOUND);
        img->present[i] = cs == QUIL_CACHE_OK;
        img->offset[i] = used;
        img->length[i] = img->present[i] ? length : 0U;
        used += img->length[i];
    }
    if (img->count > 0U && img->present[0] && tree_type(img->type[0]))
    {
        for (i = 1U; i < img->count; ++i)
        {
            if (img->present[i] && img->type[i] == QUIL_REC_COMMIT_MARKER && img->seq[i] == img->seq[0])
            {
                img->baseline = img->seq[0];
            }
        }
    }
}

static bool visible(const node_image_t *img, uint32_t i)
{
    uint32_t j;
    const uint64_t s = img->seq[i];
    if (!img->present[i] || s > checker_seq)
    {
        return false;
    }
    if (s <= img->baseline || s == checker_seq)
    {
        return true;
    }
    for (j = 0U; j < img->count; ++j)
    {
        if (img->present[j] && img->type[j] == QUIL_REC_COMMIT_MARKER && img->seq[j] == s)
        {
            return true;
        }
    }
    return false;
}

/* The key of a tree record, and where the reference behind it starts;
   false for a record that does not decode. */
static bool record_key(const node_image_t *img, uint32_t i, uint8_t rc, uint8_t *klen, const uint8_t **key, const uint8_t **ref)
{
    const uint8_t *p = img->bytes + img->offset[i];
    const uint32_t len = img->length[i];
    uint32_t tail;
    if (!img->present[i] || len < 1U || p[0] > QUIL_BETREE_MAX_PIVOT_BYTES)
    {
        return false;
    }
    switch (img->type[i])
    {
    case QUIL_REC_LEAF_INSERT:
        tail = len >= 3U ? 2U + ((uint32_t)p[1] | (uint32_t)p[2] << 8) : UINT32_MAX;
        break;
    case QUIL_REC_LEAF_INSERT_OVF:
        tail = QUIL_OVF_REF_BYTES(rc);
        break;
    case QUIL_REC_LEAF_DELETE:
        tail = 0U;
        break;
    case QUIL_REC_INTERNAL_PIVOT:
        tail = QUIL_FAT_PTR_BYTES(rc);
        break;
    default:
        return false;
    }
    if (tail == UINT32_MAX || 1U + (uint32_t)p[0] + tail != len)
    {
        return false;
    }
    *klen = p[0];
    *key = img->type[i] == QUIL_REC_LEAF_INSERT ? p + 3 : p + 1;
    *ref = p + 1U + p[0];
    return true;
}

/* Whether a visible record after i, of one of the given kinds, carries the
   same key. */
static bool replaced_later(const node_image_t *img, uint32_t i, uint8_t rc, bool pivots, uint8_t klen, const uint8_t *key)
{
    uint32_t j;
    for (j = i + 1U; j < img->count; ++j)
    {
        uint8_t later_len = 0U;
        const uint8_t *later = NULL;
        const uint8_t *ref = NULL;
        if ((img->type[j] == QUIL_REC_INTERNAL_PIVOT) != pivots || !record_key(img, j, rc, &later_len, &later, &ref))
        {
            continue;
        }
        if (later_len == klen && memcmp(later, key, klen) == 0 && visible(img, j))
        {
            return true;
        }
    }
    return false;
}

static void unpack_ref(const uint8_t *bytes, uint8_t rc, quil_block_ref_t *out)
{
    uint8_t r;
    uint32_t b;
    memset(out, 0, sizeof(*out));
    for (r = 0U; r < rc; ++r)
    {
        for (b = 0U; b < QUIL_DISK_BLOCK_ID_BYTES; ++b)
        {
            out->replicas[r] |= (uint64_t)bytes[r * QUIL_DISK_BLOCK_ID_BYTES + b] << (8U * b);
        }
    }
    for (b = 0U; b < 8U; ++b)
    {
        out->tag |= (uint64_t)bytes[rc * QUIL_DISK_BLOCK_ID_BYTES + b] << (8U * b);
    }
}

static uint32_t chain_blocks_reached;

static void reach_chain_of(const uint8_t *ovf_ref, uint8_t rc, uint16_t owner)
{
    static uint8_t chunk[QUIL_BLOCK_SIZE];
    quil_block_ref_t cur;
    uint64_t steps;
    unpack_ref(ovf_ref + 4U, rc, &cur);
    for (steps = 0U; cur.replicas[0] != 0U && cur.replicas[0] < QUIL_BLOCK_COUNT && steps < QUIL_BLOCK_COUNT; ++steps)
    {
        uint8_t type = 0U;
        uint32_t length = 0U;
        uint64_t seq = 0U;
        quil_block_ref_t next;
        reach_block(&cur, rc);
        ++chain_blocks_reached;
        if (quil_cache_read_record(&db.rcache, &cur, rc, owner, 0U, &type, chunk, sizeof(chunk), &length, &seq) != QUIL_CACHE_OK || type != QUIL_REC_OVF_CHUNK || seq != cur.tag || length < QUIL_BLOCK_REF_BYTES(rc))
        {
            return;
        }
        unpack_ref(chunk, rc, &next);
        if (next.replicas[0] == cur.replicas[0])
        {
            return;
        }
        cur = next;
    }
}

/* Reaches the tree below ref; returns its height. */
static uint32_t reach_node(const quil_block_ref_t *ref, uint8_t rc, uint16_t owner, uint32_t depth)
{
    node_image_t *img;
    uint32_t height = 0U;
    uint32_t i;
    CHECK(depth <= QUIL_BETREE_MAX_DEPTH);
    if (depth > QUIL_BETREE_MAX_DEPTH || quil_retire_bitmap_test_(nodes_entered, ref->replicas[0]))
    {
        return 0U;
    }
    quil_retire_bitmap_set_(nodes_entered, ref->replicas[0]);
    reach_block(ref, rc);
    img = &node_images[depth];
    load_node(ref, rc, owner, img);
    CHECK(img->count > 0U);
    for (i = 0U; i < img->count; ++i)
    {
        uint8_t klen = 0U;
        const uint8_t *key = NULL;
        const uint8_t *tail = NULL;
        if (img->type[0] == QUIL_REC_INTERNAL_PIVOT)
        {
            quil_block_ref_t child;
            uint32_t h;
            if (img->type[i] != QUIL_REC_INTERNAL_PIVOT || !visible(img, i) || !record_key(img, i, rc, &klen, &key, &tail) || replaced_later(img, i, rc, true, klen, key))
            {
                continue;
            }
            unpack_ref(tail, rc, &child);
            if (child.replicas[0] == 0U)
            {
                continue;
            }
            h = reach_node(&child, rc, owner, depth + 1U);
            /* The child's image slot is reused below; this node's stays. */
            height = h > height ? h : height;
        }
        else if (img->type[i] == QUIL_REC_LEAF_INSERT_OVF && img->present[i] && img->length[i] >= 1U + QUIL_OVF_REF_BYTES(rc))
        {
            const uint8_t *ovf_ref = img->bytes + img->offset[i] + img->length[i] - QUIL_OVF_REF_BYTES(rc);
            if (!visible(img, i) || (record_key(img, i, rc, &klen, &key, &tail) && replaced_later(img, i, rc, false, klen, key)))
            {
                continue;
            }
            reach_chain_of(ovf_ref, rc, owner);
        }
    }
    return height + 1U;
}

/* Fills reachable with what the trees of the working superblock reach, and
   expect with that and the chunk blocks; returns the height of the tree of
   table slot 0. */
static uint32_t run_checker(void)
{
    uint32_t height0 = 0U;
    uint32_t t;
    memset(reachable, 0, sizeof(reachable));
    memset(nodes_entered, 0, sizeof(nodes_entered));
    checker_seq = db.superblock.commit_seq;
    for (t = 0U; t < QUIL_SB_TABLE_CAPACITY; ++t)
    {
        const quil_block_ref_t *root = &db.superblock.table_roots[t];
        if (root->replicas[0] != 0U)
        {
            const uint32_t h = reach_node(root, quil_sb_table_replica_count_(db.superblock.schema_version, t), QUIL_OWNER_TABLE(t), 0U);
            height0 = t == 0U ? h : height0;
        }
    }
    /* The workloads write table trees only. */
    for (t = 0U; t < QUIL_SB_INDEX_CAPACITY; ++t)
    {
        CHECK(db.superblock.index_roots[t].replicas[0] == 0U);
    }
    for (t = 0U; t < QUIL_SB_FK_CAPACITY; ++t)
    {
        CHECK(db.superblock.fk_roots[t].replicas[0] == 0U);
    }
    memcpy(expect, reachable, sizeof(expect));
    expect_chunk_blocks();
    return height0;
}

/* Whether every block the checker expects is in use. */
static bool expected_in_use(const char *what)
{
    uint64_t id;
    for (id = QUIL_METADATA_BLOCKS; id < QUIL_BLOCK_COUNT; ++id)
    {
        if (quil_retire_bitmap_test_(expect, id) && !quil_in_use_bitmap_test_(&db, id))
        {
            printf("%s: reachable block %llu is free\n", what, (unsigned long long)id);
            return false;
        }
    }
    return true;
}

/* ---- Random workloads through the tree write and the transactions ------- */

#define WL_KEY_LEN 32U
#define WL_MAX_KEYS 8000U
#define WL_MAX_VALUE (2U * QUIL_BLOCK_SIZE + 300U)

/* The trees of the workload, by table slot: the first grows three levels
   deep, the others take more overflow values. */
typedef struct
{
    uint32_t slot;
    uint8_t rc;
    uint32_t keys;
    uint32_t overflow_percent;
    uint32_t version[WL_MAX_KEYS]; /* 0: absent */
    uint32_t len[WL_MAX_KEYS];
} wl_tree_t;

static wl_tree_t wl_trees[3] = {
    {0U, 1U, WL_MAX_KEYS, 4U, {0U}, {0U}},
    {1U, 2U, 200U, 25U, {0U}, {0U}},
    {5U, 3U, 120U, 25U, {0U}, {0U}},
};
static wl_tree_t wl_saved[3];
static uint32_t wl_rng;
static uint32_t wl_version;
static uint8_t wl_value[WL_MAX_VALUE];
static uint8_t wl_got[WL_MAX_VALUE];

static uint32_t wl_random(void)
{
    wl_rng ^= wl_rng << 13;
    wl_rng ^= wl_rng >> 17;
    wl_rng ^= wl_rng << 5;
    return wl_rng;
}

static void wl_key(uint32_t key, uint8_t *out)
{
    memset(out, 0x6B, WL_KEY_LEN);
    key_bytes(key, out);
}

static void wl_make_value(uint32_t key, uint32_t version, uint32_t len)
{
    uint32_t i;
    for (i = 0U; i < len; ++i)
    {
        wl_value[i] = (uint8_t)(key * 31U + version * 17U + i * 7U + (i >> 8));
    }
}

static uint32_t wl_len(const wl_tree_t *tree)
{
    const uint32_t cap = QUIL_LEAF_DIRECT_PAYLOAD_CAP_(WL_KEY_LEN, tree->rc) - 3U - WL_KEY_LEN;
    const uint32_t roll = wl_random() % 100U;
    if (roll < tree->overflow_percent)
    {
        return cap + 1U + wl_random() % (QUIL_BLOCK_SIZE + 300U);
    }
    if (roll < tree->overflow_percent + 5U)
    {
        return cap - 1U + wl_random() % 3U;
    }
    return wl_random() % 60U;
}

static quil_status_t wl_lookup(const wl_tree_t *tree, uint32_t key, uint32_t *len, uint8_t *kind, uint8_t *ovf_ref)
{
    quil_txn_t txn = {&db, &db.superblock, 0U};
    uint8_t k[WL_KEY_LEN];
    wl_key(key, k);
    return quil_betree_lookup_with_meta_(&txn, &db.superblock.table_roots[tree->slot], tree->rc, k, WL_KEY_LEN, wl_got, sizeof(wl_got), len, kind, ovf_ref, QUIL_OWNER_TABLE(tree->slot));
}

/* A row written or deleted as the row layer does it: the chain of the value
   it replaces is retired. */
static quil_status_t wl_write(wl_tree_t *tree, uint32_t key, bool remove, uint32_t len)
{
    quil_txn_t txn = {&db, &db.superblock, 0U};
    quil_block_ref_t *root = &db.superblock.table_roots[tree->slot];
    const uint16_t owner = QUIL_OWNER_TABLE(tree->slot);
    uint8_t kind = 0U;
    uint8_t ovf_ref[QUIL_OVF_REF_BYTES_MAX];
    uint8_t k[WL_KEY_LEN];
    uint32_t old_len = 0U;
    quil_status_t st;
    (void)wl_lookup(tree, key, &old_len, &kind, ovf_ref);
    wl_key(key, k);
    if (remove)
    {
        st = quil_betree_insert_msg(&txn, root, QUIL_MSG_DELETE, k, WL_KEY_LEN, NULL, 0U, root, tree->rc, owner);
    }
    else
    {
        wl_make_value(key, ++wl_version, len);
        st = quil_betree_insert_msg(&txn, root, QUIL_MSG_INSERT, k, WL_KEY_LEN, wl_value, len, root, tree->rc, owner);
    }
    if (st == QUIL_OK && kind == QUIL_MSG_INSERT_OVF)
    {
        st = quil_retire_ovf_ref_(&txn, ovf_ref, tree->rc, owner);
    }
    if (st == QUIL_OK)
    {
        tree->version[key] = remove ? 0U : wl_version;
        tree->len[key] = len;
    }
    return st;
}

/* One transaction of 5 to 34 writes over the three trees, committed or
   rolled back. The first failure ends it, rolled back, and is returned: the
   power-cut runs go on until the power is gone. */
static quil_status_t wl_transaction(bool roll_back)
{
    quil_writer_ctx_t txn;
    const uint32_t writes = 5U + wl_random() % 30U;
    uint32_t w;
    quil_status_t st = quil_transaction_write_begin_(&db, &txn);
    if (st != QUIL_OK)
    {
        return st;
    }
    CHECK(txn_bitmaps_begin_clear());
    memcpy(wl_saved, wl_trees, sizeof(wl_saved));
    for (w = 0U; w < writes && st == QUIL_OK; ++w)
    {
        const uint32_t pick = wl_random() % 100U;
        wl_tree_t *tree = &wl_trees[pick < 80U ? 0U : (pick < 93U ? 1U : 2U)];
        const uint32_t key = wl_random() % tree->keys;
        const bool remove = wl_random() % 5U == 0U;
        st = wl_write(tree, key, remove, remove ? 0U : wl_len(tree));
    }
    if (roll_back || st != QUIL_OK)
    {
        txn_roll_back(&txn);
        memcpy(wl_trees, wl_saved, sizeof(wl_trees));
        return st;
    }
    st = txn_commit_drained(&txn, true);
    if (st != QUIL_OK)
    {
        memcpy(wl_trees, wl_saved, sizeof(wl_trees));
    }
    return st;
}

/* Every stride-th row of every tree reads as the model holds it. */
static void wl_check_rows(const char *what, uint32_t stride)
{
    uint32_t t;
    for (t = 0U; t < 3U; ++t)
    {
        const wl_tree_t *tree = &wl_trees[t];
        uint32_t key;
        uint32_t wrong = 0U;
        for (key = 0U; key < tree->keys; key += stride)
        {
            uint32_t len = 0U;
            const quil_status_t st = wl_lookup(tree, key, &len, NULL, NULL);
            if (tree->version[key] == 0U)
            {
                wrong += st != QUIL_ERR_NOT_FOUND ? 1U : 0U;
                continue;
            }
            wl_make_value(key, tree->version[key], tree->len[key]);
            wrong += (st != QUIL_OK || len != tree->len[key] || memcmp(wl_got, wl_value, len) != 0) ? 1U : 0U;
        }
        if (wrong != 0U)
        {
            printf("%s: %u rows of slot %u read wrong\n", what, (unsigned)wrong, (unsigned)tree->slot);
            failures++;
        }
    }
}

static uint32_t trusted_loads;

/* Erased flash, formatted. */
static void wl_format(void)
{
    fresh_device();
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption, DB_ID) == QUIL_OK);
}

/* A restart: init on a zeroed handle over the same flash. */
static quil_status_t wl_boot(void)
{
    quil_writer_leave_(&db);
    flags_booted += flags_of(&db);
    memset(&db, 0, sizeof(db));
    return quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption);
}

/* The sequence of the last commit as the ring holds it; init moves it on. */
static uint64_t wl_durable_seq(void)
{
    attach();
    CHECK(quil_superblock_read(&db) == QUIL_OK);
    return db.superblock.commit_seq;
}

/* A restart through init, which loads the stored bitmap when it carries the
   last commit's sequence and rebuilds it otherwise: either way the bitmap
   must hold what the checker then reaches. The rebuild, run again, must give
   exactly that and the chunk blocks, without writing the flash. Returns the
   height of slot 0's tree. */
static uint32_t wl_restart(const char *what)
{
    uint32_t height;
    flash_sim_counters_t before;
    flash_sim_counters_t after;
    CHECK(wl_boot() == QUIL_OK);
    height = run_checker();
    /* A load leaves every chunk clean, a rebuild every chunk dirty. */
    trusted_loads += chunks_all_dirty() ? 0U : 1U;
    CHECK(expected_in_use(what));
    writer_on();
    before = flash_sim_totals(sim);
    CHECK(quil_in_use_bitmap_reconstruct_(&db) == QUIL_OK);
    after = flash_sim_totals(sim);
    CHECK(after.programs == before.programs && after.erases == before.erases);
    CHECK(bitmap_is_expected(what));
    CHECK(chunks_all_dirty() && txn_bitmap_clear());
    quil_bad_block_chain_walk_(&db);
    quil_writer_leave_(&db);
    return height;
}

/* Writes overflow values into an empty tree until the device is full; no
   block the trees reached at the restart before may be programmed or
   erased meanwhile, and every row still reads as before. */
static void wl_fill_device(void)
{
    static uint32_t kept[WORDS];
    const uint32_t slot = 2U;
    const uint8_t rc = quil_sb_table_replica_count_(db.superblock.schema_version, slot);
    quil_block_ref_t *root = &db.superblock.table_roots[slot];
    uint32_t key = 0U;
    uint32_t round;
    uint64_t id;
    bool full = false;
    memcpy(kept, reachable, sizeof(kept));
    flash_sim_reset_counters(sim);
    memset(wl_value, 0x3C, sizeof(wl_value));
    for (round = 0U; round < QUIL_BLOCK_COUNT && !full; ++round)
    {
        quil_writer_ctx_t txn;
        quil_txn_t t = {&db, &db.superblock, 0U};
        uint32_t w;
        quil_status_t st = QUIL_OK;
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        for (w = 0U; w < 10U && st == QUIL_OK; ++w)
        {
            uint8_t k[WL_KEY_LEN];
            wl_key(key++, k);
            st = quil_betree_insert_msg(&t, root, QUIL_MSG_INSERT, k, WL_KEY_LEN, wl_value, QUIL_BLOCK_SIZE + 100U, root, rc, QUIL_OWNER_TABLE(slot));
        }
        CHECK(st == QUIL_OK || st == QUIL_ERR_FULL);
        if (st == QUIL_OK)
        {
            st = txn_commit_drained(&txn, true);
            CHECK(st == QUIL_OK || st == QUIL_ERR_FULL);
        }
        else
        {
            txn_roll_back(&txn);
        }
        full = st == QUIL_ERR_FULL;
    }
    CHECK(full);
    for (id = QUIL_METADATA_BLOCKS; id < QUIL_BLOCK_COUNT; ++id)
    {
        uint64_t d;
        if (!quil_retire_bitmap_test_(kept, id))
        {
            continue;
        }
        for (d = 0U; d < QUIL_BLOCKS_PER_LOGICAL; ++d)
        {
            const flash_sim_counters_t c = flash_sim_block_counters(sim, quil_logical_to_physical_block(id) * QUIL_BLOCKS_PER_LOGICAL + d);
            if (c.programs != 0U || c.erases != 0U)
            {
                printf("filling the device: reachable block %llu written\n", (unsigned long long)id);
                failures++;
                d = QUIL_BLOCKS_PER_LOGICAL;
            }
        }
    }
    wl_check_rows("after filling the device", 1U);
}

/* From a formatted device, phases of random transactions, a quarter rolled
   back, each ending in a restart through init; phases go on until the first
   tree is three levels deep. Its key range and the bound on phases leave
   room for leaves that splits fill well: the root splits only after some 60
   leaves. */
static void check_workload(uint32_t seed, uint32_t phases)
{
    uint32_t phase;
    uint32_t height = 0U;
    uint32_t t;
    wl_format();
    for (t = 0U; t < 3U; ++t)
    {
        memset(wl_trees[t].version, 0, sizeof(wl_trees[t].version));
    }
    wl_rng = seed;
    wl_version = 0U;
    trusted_loads = 0U;
    for (phase = 0U; (phase < phases || height < 3U) && phase < 12U * phases && failures == 0; ++phase)
    {
        char what[64];
        uint32_t n;
        for (n = 0U; n < 12U; ++n)
        {
            const quil_status_t st = wl_transaction(wl_random() % 4U == 0U);
            if (st != QUIL_OK)
            {
                printf("workload transaction: status %d\n", (int)st);
                failures++;
            }
        }
        (void)run_checker();
        CHECK(expected_in_use("before the restart"));
        wl_check_rows("before the restart", 7U);
        snprintf(what, sizeof(what), "seed %u, restart %u", (unsigned)seed, (unsigned)phase);
        height = wl_restart(what);
        wl_check_rows(what, 1U);
    }
    CHECK(height >= 3U);
    CHECK(reports == 0U && flagged_trees() == 0U);
    if (failures == 0)
    {
        wl_fill_device();
    }
    printf("workload seed %u: %u restarts, height %u, %u trusted loads, %u chain blocks reached\n", (unsigned)seed, (unsigned)phase, (unsigned)height, (unsigned)trusted_loads, (unsigned)chain_blocks_reached);
}

/* ---- Power cuts in random transactions ---------------------------------- */

/* The trees take a few transactions; then a committed transaction, a
   rolled-back one and another committed one run with a power cut at each
   program and erase (or at every stride-th), each run starting with init.
   After each reboot through init, the bitmap holds what the checker reaches
   from the superblock the ring kept, the rebuild gives exactly that, and
   every row reads as that commit left it. */
#define CUT_TXNS 3U

typedef struct
{
    uint32_t rng;
    uint32_t version;
    uint64_t seq[CUT_TXNS + 1U]; /* 0: the commit the runs start from; 0 for the rolled-back one */
    uint64_t boot_seq;           /* the sequence the boot moved to, which the ring may carry before commit 1 */
    uint32_t durable_seen[CUT_TXNS + 1U];
} wl_cut_t;

static wl_cut_t wl_cut;
static wl_tree_t wl_cut_models[CUT_TXNS + 1U][3];

static void wl_cut_scenario(flash_sim_t *s, void *ctx)
{
    uint32_t n;
    (void)s;
    (void)ctx;
    wl_rng = wl_cut.rng;
    wl_version = wl_cut.version;
    memcpy(wl_trees, wl_cut_models[0], sizeof(wl_trees));
    if (wl_boot() != QUIL_OK)
    {
        return;
    }
    wl_cut.boot_seq = db.superblock.commit_seq;
    for (n = 1U; n <= CUT_TXNS; ++n)
    {
        const bool roll_back = n == 2U;
        if (wl_transaction(roll_back) != QUIL_OK)
        {
            return;
        }
        wl_cut.seq[n] = roll_back ? 0U : db.superblock.commit_seq;
        memcpy(wl_cut_models[n], wl_trees, sizeof(wl_trees));
    }
}

static int wl_cut_check_on(uint64_t cut)
{
    const int before = failures;
    char what[64];
    uint64_t durable;
    uint32_t c;
    snprintf(what, sizeof(what), "cut %llu", (unsigned long long)cut);
    durable = wl_durable_seq();
    (void)wl_restart(what);
    for (c = 0U; c <= CUT_TXNS && (wl_cut.seq[c] == 0U || wl_cut.seq[c] != durable); ++c)
    {
    }
    if (durable == wl_cut.boot_seq)
    {
        c = 0U;
    }
    if (c > CUT_TXNS)
    {
        printf("%s: the ring holds commit %llu, none of the runs'\n", what, (unsigned long long)durable);
        return 1;
    }
    ++wl_cut.durable_seen[c];
    memcpy(wl_trees, wl_cut_models[c], sizeof(wl_trees));
    wl_check_rows(what, 1U);
    return failures != before ? 2 : 0;
}

/* Init writes the ring, and the sweep counts the writes of its uncut run's
   check among the cut points: the check runs on a copy of the device. */
static int wl_cut_check(flash_sim_t *s, uint64_t cut, void *ctx)
{
    flash_sim_t *const device = sim;
    int result;
    (void)ctx;
    sim = flash_sim_save(s);
    CHECK(sim != NULL);
    if (sim == NULL)
    {
        sim = device;
        return 3;
    }
    result = wl_cut_check_on(cut);
    flash_sim_destroy(sim);
    sim = device;
    return result;
}

static void check_workload_power_cuts(uint64_t stride)
{
    flash_sim_sweep_options_t options;
    flash_sim_sweep_result_t result;
    uint32_t n;
    uint32_t t;
    wl_format();
    for (t = 0U; t < 3U; ++t)
    {
        memset(wl_trees[t].version, 0, sizeof(wl_trees[t].version));
    }
    /* Fewer keys: the runs repeat every read. */
    wl_trees[0].keys = 400U;
    wl_rng = 0x6C078965U;
    wl_version = 0U;
    for (n = 0U; n < 8U; ++n)
    {
        CHECK(wl_transaction(false) == QUIL_OK);
    }
    memset(&wl_cut, 0, sizeof(wl_cut));
    wl_cut.rng = wl_rng;
    wl_cut.version = wl_version;
    wl_cut.seq[0] = db.superblock.commit_seq;
    memcpy(wl_cut_models[0], wl_trees, sizeof(wl_trees));
    memset(&options, 0, sizeof(options));
    options.stride = stride;
    options.tear = FLASH_SIM_TEAR_HALF;
    result = flash_sim_sweep(sim, wl_cut_scenario, wl_cut_check, NULL, &options);
    if (result.status != FLASH_SIM_SWEEP_OK || result.cut_points < 50U || wl_cut.durable_seen[0] == 0U || wl_cut.durable_seen[1] == 0U || wl_cut.durable_seen[3] == 0U)
    {
        printf("workload power cuts: status %d at cut %llu of %llu, check %d; reboots at each commit %u %u %u\n", (int)result.status, (unsigned long long)result.failed_cut, (unsigned long long)result.cut_points, result.check_result, (unsigned)wl_cut.durable_seen[0], (unsigned)wl_cut.durable_seen[1], (unsigned)wl_cut.durable_seen[3]);
        failures++;
    }
    printf("workload power cuts: %llu cut points, %llu runs\n", (unsigned long long)result.cut_points, (unsigned long long)result.runs);
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    const bool all = group[0] == '\0';
    if (all || strcmp(group, "rebuild") == 0)
    {
        check_rebuild();
        check_stale_chain_reference();
        check_damaged_chain_reference();
        check_empty_node();
    }
    if (all || strcmp(group, "faults") == 0)
    {
        check_read_failures();
    }
    if (all || strcmp(group, "load") == 0)
    {
        check_current_chunks_load();
        check_stale_chunks_rebuild();
        check_damaged_chunks();
    }
    if (all || strcmp(group, "powercuts") == 0)
    {
        check_power_cuts();
    }
    if (strcmp(group, "wide") == 0)
    {
        check_wide_root();
    }
    if (strcmp(group, "workload") == 0)
    {
        /* workload [seeds [stride [first seed]]]: the power cuts at every
           stride-th point, none for stride 0. */
        const uint32_t seeds = argc > 2 ? (uint32_t)strtoul(argv[2], NULL, 10) : 1U;
        const uint64_t stride = argc > 3 ? (uint64_t)strtoull(argv[3], NULL, 10) : 1U;
        uint32_t s;
        for (s = argc > 4 ? (uint32_t)strtoul(argv[4], NULL, 10) : 0U; s < seeds && failures == 0; ++s)
        {
            check_workload(0x2545F491U + s * 0x9E3779B9U, 3U);
        }
        if (stride > 0U && failures == 0)
        {
            check_workload_power_cuts(stride);
        }
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
