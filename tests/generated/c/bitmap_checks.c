/* Checks of the in-use bitmap on the RAM flash simulator: the rebuild by
 * walking every tree over hand-built trees and overflow chains, the load of
 * persisted chunks and its refusal of stale or damaged ones, read failures
 * during the rebuild, and the allocator after it. Compiled in one translation
 * unit with the emitted runtime text, so that the
 * file-local functions can be called. The functions run in the order init
 * runs them: superblock read, load, rebuild when the load fails.
 * Usage: bitmap_checks [rebuild|faults|load|powercuts|wide]; without a group every
 * group but wide runs. */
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
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
