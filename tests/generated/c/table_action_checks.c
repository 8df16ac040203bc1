/* Checks of what the table code does beside the row operations, on the RAM
 * flash simulator: the rebuild of every secondary-index and foreign-key
 * reverse tree from its table, the wrappers that run one operation in a
 * transaction of their own, the ON DELETE actions (with power cuts, and
 * the deepest chain on a stack of the budget's size) and the repair's
 * delete by stored key. The schema is the one of table_actions_test.cc.
 * Usage: table_action_checks [rebuilds|wrappers|ondelete|repair|cuts [full]|stack] */
#include <sqlite3.h>
#include <stdlib.h>

#include "generated/c/tree_blocks.h"
#include "generated/c/torn_trees.h"

/* ---- Device, transactions and random numbers ------------------------------- */

static void reboot(void)
{
    quil_writer_leave_(&db);
    memset(&db, 0, sizeof(db));
    CHECK(quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption) == QUIL_OK);
}

static uint64_t rng_state = 1U;

static uint64_t rnd(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

static uint32_t below(uint32_t n)
{
    return (uint32_t)(rnd() % n);
}

#define ELEMENT sizeof(((quil_superblock_t *)0)->index_roots[0])
#define INDEX_OFFSET(s) ((uint16_t)(offsetof(quil_superblock_t, index_roots) + (s) * ELEMENT))
#define FK_OFFSET(s) ((uint16_t)(offsetof(quil_superblock_t, fk_roots) + (s) * ELEMENT))
#define TABLE_OFFSET(s) ((uint16_t)(offsetof(quil_superblock_t, table_roots) + (s) * ELEMENT))

/* ---- The schema's trees ------------------------------------------------------ */

typedef quil_status_t (*rebuild_fn_t)(quil_db_t *d, quil_block_ref_t *out_root_ref);

/* One derived tree: where its root lies, its owner, its replica count and
   the table code's rebuild of it. */
typedef struct
{
    const char *name;
    bool fk;
    uint32_t slot;
    uint8_t rc;
    rebuild_fn_t rebuild;
} derived_t;

static const derived_t trees[] = {
    {"ux_parent_name", false, QUIL_IDX_PARENT_UX_PARENT_NAME, QUIL_TABLE_PARENT_REPLICAS, quil_internal_rebuild_index_parent_ux_parent_name},
    {"ix_parent_score", false, QUIL_IDX_PARENT_IX_PARENT_SCORE, QUIL_TABLE_PARENT_REPLICAS, quil_internal_rebuild_index_parent_ix_parent_score},
    {"ix_child_v", false, QUIL_IDX_CHILD_IX_CHILD_V, QUIL_TABLE_CHILD_REPLICAS, quil_internal_rebuild_index_child_ix_child_v},
    {"ix_node_tag", false, QUIL_IDX_NODE_IX_NODE_TAG, QUIL_TABLE_NODE_REPLICAS, quil_internal_rebuild_index_node_ix_node_tag},
    {"ix_folder_up", false, QUIL_IDX_FOLDER_IX_FOLDER_UP, QUIL_TABLE_FOLDER_REPLICAS, quil_internal_rebuild_index_folder_ix_folder_up},
    {"child.parent_id", true, QUIL_FK_CHILD_PARENT_ID, QUIL_TABLE_CHILD_REPLICAS, quil_internal_rebuild_fk_child_parent_id},
    {"child.alt_id", true, QUIL_FK_CHILD_ALT_ID, QUIL_TABLE_CHILD_REPLICAS, quil_internal_rebuild_fk_child_alt_id},
    {"grandchild.child_id", true, QUIL_FK_GRANDCHILD_CHILD_ID, QUIL_TABLE_GRANDCHILD_REPLICAS, quil_internal_rebuild_fk_grandchild_child_id},
    {"keeper.parent_id", true, QUIL_FK_KEEPER_PARENT_ID, QUIL_TABLE_KEEPER_REPLICAS, quil_internal_rebuild_fk_keeper_parent_id},
    {"node.up", true, QUIL_FK_NODE_UP, QUIL_TABLE_NODE_REPLICAS, quil_internal_rebuild_fk_node_up},
    {"folder.up", true, QUIL_FK_FOLDER_UP, QUIL_TABLE_FOLDER_REPLICAS, quil_internal_rebuild_fk_folder_up},
    {"ux_label_name_up", false, QUIL_IDX_LABEL_UX_LABEL_NAME_UP, QUIL_TABLE_LABEL_REPLICAS, quil_internal_rebuild_index_label_ux_label_name_up},
    {"label.up", true, QUIL_FK_LABEL_UP, QUIL_TABLE_LABEL_REPLICAS, quil_internal_rebuild_fk_label_up},
    {"ux_tag_name_ref", false, QUIL_IDX_TAG_UX_TAG_NAME_REF, QUIL_TABLE_TAG_REPLICAS, quil_internal_rebuild_index_tag_ux_tag_name_ref},
    {"tag.up", true, QUIL_FK_TAG_UP, QUIL_TABLE_TAG_REPLICAS, quil_internal_rebuild_fk_tag_up},
    {"tag.ref", true, QUIL_FK_TAG_REF, QUIL_TABLE_TAG_REPLICAS, quil_internal_rebuild_fk_tag_ref},
    {"ix_blob_v", false, QUIL_IDX_BLOB_IX_BLOB_V, QUIL_TABLE_BLOB_REPLICAS, quil_internal_rebuild_index_blob_ix_blob_v},
};
#define TREES (sizeof(trees) / sizeof(trees[0]))

static uint16_t tree_offset(const derived_t *d)
{
    return d->fk ? FK_OFFSET(d->slot) : INDEX_OFFSET(d->slot);
}

static uint16_t tree_owner(const derived_t *d)
{
    return d->fk ? QUIL_OWNER_FK(d->slot) : QUIL_OWNER_INDEX(d->slot);
}

static const quil_block_ref_t *tree_root(const quil_superblock_t *sb, const derived_t *d)
{
    return d->fk ? &sb->fk_roots[d->slot] : &sb->index_roots[d->slot];
}

static const uint8_t table_rc[] = {QUIL_TABLE_PARENT_REPLICAS, QUIL_TABLE_CHILD_REPLICAS, QUIL_TABLE_GRANDCHILD_REPLICAS, QUIL_TABLE_KEEPER_REPLICAS, QUIL_TABLE_NODE_REPLICAS, QUIL_TABLE_FOLDER_REPLICAS, QUIL_TABLE_K_I8_REPLICAS, QUIL_TABLE_K_I16_REPLICAS, QUIL_TABLE_K_U64_REPLICAS, QUIL_TABLE_PAD_REPLICAS, QUIL_TABLE_CRUMB_REPLICAS, QUIL_TABLE_BLOB_REPLICAS, QUIL_TABLE_LABEL_REPLICAS, QUIL_TABLE_TAG_REPLICAS};
#define TABLES (sizeof(table_rc) / sizeof(table_rc[0]))

/* ---- Reading trees whole --------------------------------------------------- */

typedef struct
{
    uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint32_t kl;
    uint8_t val[8];
    uint32_t vl;
} entry_t;

#define ENTRY_MAX 2048U
static entry_t got_entries[ENTRY_MAX];
static entry_t want_entries[ENTRY_MAX];
static quil_raw_iter_t tree_iter;

/* Every entry of a tree in key order; UINT32_MAX when the scan fails. */
static uint32_t tree_entries(quil_txn_t *txn, const quil_block_ref_t *root, uint8_t rc, uint16_t offset, uint16_t owner, entry_t *out)
{
    uint32_t n = 0U;
    quil_status_t st = quil_raw_scan_open(txn, root, rc, offset, owner, &tree_iter);
    while (st == QUIL_OK && n < ENTRY_MAX)
    {
        entry_t *e = &out[n];
        memset(e, 0, sizeof(*e));
        st = quil_raw_scan_next(txn, &tree_iter, e->key, sizeof(e->key), &e->kl, e->val, sizeof(e->val), &e->vl);
        if (st == QUIL_OK)
        {
            ++n;
        }
    }
    return st == QUIL_DONE ? n : UINT32_MAX;
}

static uint32_t derived_entries(quil_txn_t *txn, const quil_block_ref_t *root, const derived_t *d, entry_t *out)
{
    return tree_entries(txn, root, d->rc, tree_offset(d), tree_owner(d), out);
}

static bool same_entries(const entry_t *a, const entry_t *b, uint32_t n)
{
    uint32_t i;
    for (i = 0U; i < n; ++i)
    {
        if (a[i].kl != b[i].kl || a[i].vl != b[i].vl || memcmp(a[i].key, b[i].key, a[i].kl) != 0 || memcmp(a[i].val, b[i].val, a[i].vl) != 0)
        {
            return false;
        }
    }
    return true;
}

/* The rebuilt tree at root holds exactly the entries of the maintained
   tree in the slot of sb. */
static bool equals_maintained(quil_txn_t *txn, const quil_superblock_t *sb, const derived_t *d, const quil_block_ref_t *root)
{
    const uint32_t want = derived_entries(txn, tree_root(sb, d), d, want_entries);
    const uint32_t got = derived_entries(txn, root, d, got_entries);
    return want != UINT32_MAX && got == want && same_entries(got_entries, want_entries, got);
}

/* ---- A digest of everything committed -------------------------------------- */

static uint64_t fnv(uint64_t h, const void *data, uint32_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    uint32_t i;
    for (i = 0U; i < len; ++i)
    {
        h = (h ^ p[i]) * UINT64_C(0x100000001B3);
    }
    return h;
}

static uint64_t digest_entries(uint64_t h, const entry_t *e, uint32_t n)
{
    uint32_t i;
    h = fnv(h, &n, sizeof(n));
    for (i = 0U; i < n; ++i)
    {
        h = fnv(h, e[i].key, e[i].kl);
        h = fnv(h, e[i].val, e[i].vl);
    }
    return h;
}

static uint64_t digest_value;

/* Every table row (whole value) and every derived entry, and the counters. */
static quil_status_t digest_fn(quil_txn_t *txn, void *ctx)
{
    uint64_t h = UINT64_C(0xCBF29CE484222325);
    uint32_t t;
    uint32_t i;
    (void)ctx;
    for (t = 0U; t < TABLES; ++t)
    {
        quil_raw_iter_t *it = &tree_iter;
        quil_status_t st = quil_raw_scan_open(txn, &txn->sb->table_roots[t], table_rc[t], TABLE_OFFSET(t), QUIL_OWNER_TABLE(t), it);
        static uint8_t value[8192];
        uint8_t key[8];
        uint32_t kl;
        uint32_t vl;
        while (st == QUIL_OK)
        {
            st = quil_raw_scan_next(txn, it, key, sizeof(key), &kl, value, sizeof(value), &vl);
            if (st == QUIL_OK)
            {
                h = fnv(h, key, kl);
                h = fnv(h, value, vl < sizeof(value) ? vl : sizeof(value));
            }
        }
        CHECK(st == QUIL_DONE);
        h = fnv(h, &txn->sb->table_next_id[t], sizeof(txn->sb->table_next_id[t]));
    }
    for (i = 0U; i < TREES; ++i)
    {
        const uint32_t n = derived_entries(txn, tree_root(txn->sb, &trees[i]), &trees[i], got_entries);
        CHECK(n != UINT32_MAX);
        h = n != UINT32_MAX ? digest_entries(h, got_entries, n) : h;
    }
    digest_value = h;
    return QUIL_OK;
}

static uint64_t digest(void)
{
    CHECK(quil_transaction_read(&db, digest_fn, NULL) == QUIL_OK);
    return digest_value;
}

/* ---- Rows ------------------------------------------------------------------- */

#define PARENTS 60U
#define CHILDREN 150U

static quil_parent_row_t parent_row(uint32_t id)
{
    quil_parent_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    snprintf(r.name, sizeof(r.name), "p%04u", (unsigned)id);
    /* Few scores, so the index holds many equal values; some NULL. */
    if (id % 7U == 0U)
    {
        quil_parent_set_null_score(&r);
    }
    else
    {
        r.score = (int32_t)(id % 4U) - 2;
    }
    return r;
}

static quil_child_row_t child_row(int32_t id, uint32_t parent_id, uint32_t alt_id)
{
    quil_child_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.v = (int16_t)(id % 5);
    if (parent_id == 0U)
    {
        quil_child_set_null_parent_id(&r);
    }
    else
    {
        r.parent_id = parent_id;
    }
    if (alt_id == 0U)
    {
        quil_child_set_null_alt_id(&r);
    }
    else
    {
        r.alt_id = alt_id;
    }
    return r;
}

static quil_node_row_t node_row(int64_t id, int64_t up, bool has_up)
{
    quil_node_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.tag = (uint16_t)(id & 3);
    if (has_up)
    {
        r.up = up;
    }
    else
    {
        quil_node_set_null_up(&r);
    }
    return r;
}

static quil_folder_row_t folder_row(uint16_t id, uint16_t up, uint32_t body_len)
{
    quil_folder_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    if (up == 0U)
    {
        quil_folder_set_null_up(&r);
    }
    else
    {
        r.up = up;
    }
    r.body_len = body_len;
    memset(r.body, 'a' + (int)(id % 26U), body_len);
    return r;
}

/* Rows in every table with derived trees: parents with unique names and
   repeated scores, children of random parents (some without one; none with
   an alternative parent, so that reverse tree stays empty), grandchildren,
   keepers, a chain of nodes and folders with long bodies. */
static quil_status_t populate_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 1U; i <= PARENTS; ++i)
    {
        const quil_parent_row_t p = parent_row(i);
        CHECK(quil_parent_insert(txn, &p) == QUIL_OK);
    }
    for (i = 0U; i < CHILDREN; ++i)
    {
        const quil_child_row_t c = child_row((int32_t)i - 40, below(4U) == 0U ? 0U : 1U + below(PARENTS), 0U);
        CHECK(quil_child_insert(txn, &c) == QUIL_OK);
    }
    for (i = 1U; i <= 40U; ++i)
    {
        quil_grandchild_row_t g;
        memset(&g, 0, sizeof(g));
        g.id = (uint16_t)i;
        g.child_id = (int32_t)below(CHILDREN) - 40;
        CHECK(quil_grandchild_insert(txn, &g) == QUIL_OK);
    }
    for (i = 1U; i <= 5U; ++i)
    {
        quil_keeper_row_t k;
        memset(&k, 0, sizeof(k));
        k.id = (uint8_t)i;
        k.parent_id = 1U + below(PARENTS);
        CHECK(quil_keeper_insert(txn, &k) == QUIL_OK);
    }
    for (i = 0U; i < 30U; ++i)
    {
        const quil_node_row_t n = node_row((int64_t)i * 1000 - 7000, (int64_t)i * 1000 - 8000, i > 0U);
        CHECK(quil_node_insert(txn, &n) == QUIL_OK);
    }
    for (i = 1U; i <= 12U; ++i)
    {
        const quil_folder_row_t f = folder_row((uint16_t)i, (uint16_t)(i > 1U ? 1U + below(i - 1U) : 0U), 300U + (i * 373U) % 2100U);
        CHECK(quil_folder_insert(txn, &f) == QUIL_OK);
    }
    return QUIL_OK;
}

static void fresh_populated(void)
{
    format_database();
    CHECK(quil_transaction_write(&db, populate_fn, NULL) == QUIL_OK);
}

/* ---- Rebuilds ----------------------------------------------------------------- */

static quil_txn_t working_txn(void)
{
    quil_txn_t t;
    t.db = &db;
    t.sb = &db.superblock;
    t.serial = 0U;
    return t;
}

static bool all_zero(const void *p, size_t n)
{
    const uint8_t *b = (const uint8_t *)p;
    size_t i;
    for (i = 0U; i < n; ++i)
    {
        if (b[i] != 0U)
        {
            return false;
        }
    }
    return true;
}

/* Each function on an empty database gives an empty tree; NULL arguments
   are refused. */
static quil_status_t empty_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)txn;
    (void)ctx;
    for (i = 0U; i < TREES; ++i)
    {
        quil_block_ref_t root;
        memset(&root, 0xAB, sizeof(root));
        CHECK(trees[i].rebuild(&db, &root) == QUIL_OK);
        CHECK(all_zero(&root, sizeof(root)));
        CHECK(trees[i].rebuild(NULL, &root) == QUIL_ERR_PARAM);
        CHECK(trees[i].rebuild(&db, NULL) == QUIL_ERR_PARAM);
    }
    return QUIL_OK;
}

/* Each rebuilt tree holds the entries the upkeep keeps, equal values and
   NULL keys included, and nothing for NULL references. Not installed. */
static quil_status_t compare_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 0U; i < TREES; ++i)
    {
        quil_block_ref_t root;
        memset(&root, 0, sizeof(root));
        CHECK(trees[i].rebuild(&db, &root) == QUIL_OK);
        if (!equals_maintained(txn, txn->sb, &trees[i], &root))
        {
            printf("rebuilt %s differs from its maintained tree\n", trees[i].name);
            failures++;
        }
    }
    /* One entry per parent although scores repeat; the alternative
       parents are all NULL. */
    CHECK(derived_entries(txn, tree_root(txn->sb, &trees[1]), &trees[1], got_entries) == PARENTS);
    CHECK(derived_entries(txn, tree_root(txn->sb, &trees[6]), &trees[6], got_entries) == 0U);
    return QUIL_ERR_NOT_FOUND;
}

/* Through the dispatcher, as the repair machine installs them. */
static quil_status_t dispatch_all_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 0U; i < TREES; ++i)
    {
        CHECK(quil_rebuild_derived_root_locked_(txn, tree_offset(&trees[i])) == QUIL_OK);
    }
    return QUIL_OK;
}

static quil_status_t lookups_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 1U; i <= PARENTS; ++i)
    {
        const quil_parent_row_t p = parent_row(i);
        uint32_t id = 0U;
        CHECK(quil_index_parent_ux_parent_name_lookup(txn, p.name, &id) == QUIL_OK && id == i);
    }
    return QUIL_OK;
}

/* Pads until the device refuses a block: big rows first, then the smallest
   rows, so that no block is left over. */
static void fill_device(quil_txn_t *txn)
{
    static quil_pad_row_t pad;
    uint32_t id = 1U;
    quil_status_t st;
    memset(&pad, 0x5A, sizeof(pad));
    do
    {
        pad.id = id++;
        st = quil_pad_insert(txn, &pad);
    } while (st == QUIL_OK);
    CHECK(st == QUIL_ERR_FULL);
    id = 1U;
    do
    {
        quil_crumb_row_t c;
        c.id = id++;
        st = quil_crumb_insert(txn, &c);
    } while (st == QUIL_OK);
    CHECK(st == QUIL_ERR_FULL);
}

/* With no free block a rebuild fails with QUIL_ERR_FULL and touches
   neither its out-parameter nor the superblock. */
static quil_status_t full_fn(quil_txn_t *txn, void *ctx)
{
    static quil_superblock_t before;
    uint32_t i;
    (void)ctx;
    fill_device(txn);
    memcpy(&before, &db.superblock, sizeof(before));
    for (i = 0U; i < TREES; ++i)
    {
        quil_block_ref_t root;
        if (tree_root(&db.superblock, &trees[i])->replicas[0] == 0U)
        {
            continue; /* nothing to write */
        }
        memset(&root, 0xAB, sizeof(root));
        CHECK(trees[i].rebuild(&db, &root) == QUIL_ERR_FULL);
        CHECK(memcmp(&before, &db.superblock, sizeof(before)) == 0);
        {
            quil_block_ref_t sentinel;
            memset(&sentinel, 0xAB, sizeof(sentinel));
            CHECK(memcmp(&root, &sentinel, sizeof(root)) == 0);
        }
        CHECK(quil_rebuild_derived_root_locked_(txn, tree_offset(&trees[i])) == QUIL_ERR_FULL);
        CHECK(memcmp(&before, &db.superblock, sizeof(before)) == 0);
    }
    return QUIL_ERR_NOT_FOUND;
}

/* Reads start failing after `skip` more reads from flash, with nothing
   cached: a rebuild through the dispatcher either succeeds with the
   maintained entries or fails and leaves the slot as it was. */
typedef struct
{
    uint32_t tree;
    uint32_t skip;
    quil_status_t st;
} read_fault_t;

static quil_status_t read_fault_fn(quil_txn_t *txn, void *ctx)
{
    read_fault_t *f = (read_fault_t *)ctx;
    const derived_t *d = &trees[f->tree];
    const quil_block_ref_t before = *tree_root(txn->sb, d);
    flash_sim_fault_t fault;
    uint64_t b;
    for (b = 0U; b < QUIL_BLOCK_COUNT / QUIL_BLOCKS_PER_LOGICAL; ++b)
    {
        (void)quil_cache_invalidate(&db.rcache, b);
    }
    memset(&fault, 0, sizeof(fault));
    fault.op = FLASH_SIM_OP_READ;
    fault.block = FLASH_SIM_ANY_BLOCK;
    fault.skip = f->skip;
    fault.count = FLASH_SIM_FOREVER;
    CHECK(flash_sim_add_fault(sim, &fault));
    f->st = quil_rebuild_derived_root_locked_(txn, tree_offset(d));
    flash_sim_clear_faults(sim);
    if (f->st != QUIL_OK)
    {
        CHECK(memcmp(&before, tree_root(txn->sb, d), sizeof(before)) == 0);
        return f->st;
    }
    /* Committed and compared below. */
    return QUIL_OK;
}

static void check_read_faults(void)
{
    const uint32_t picks[] = {0U, 2U, 5U}; /* unique, reverse, non-unique */
    uint32_t p;
    for (p = 0U; p < sizeof(picks) / sizeof(picks[0]); ++p)
    {
        uint32_t failed = 0U;
        uint32_t skip;
        for (skip = 0U; skip < 64U; skip += 1U + skip / 8U)
        {
            read_fault_t f = {picks[p], skip, QUIL_OK};
            const uint64_t before = digest();
            const quil_status_t st = quil_transaction_write(&db, read_fault_fn, &f);
            if (f.st != QUIL_OK)
            {
                ++failed;
                CHECK(st == f.st);
                CHECK(digest() == before);
            }
            else
            {
                CHECK(st == QUIL_OK);
                CHECK(digest() == before); /* the same entries */
            }
        }
        CHECK(failed > 0U);
    }
}

static void check_rebuilds(void)
{
    uint64_t before;
    format_database();
    CHECK(quil_transaction_write(&db, empty_fn, NULL) == QUIL_OK);

    fresh_populated();
    before = digest();
    CHECK(quil_transaction_write(&db, compare_fn, NULL) == QUIL_ERR_NOT_FOUND);
    CHECK(digest() == before);
    CHECK(quil_transaction_write(&db, dispatch_all_fn, NULL) == QUIL_OK);
    CHECK(digest() == before);
    reboot();
    CHECK(digest() == before);
    CHECK(quil_transaction_read(&db, lookups_fn, NULL) == QUIL_OK);

    CHECK(quil_transaction_write(&db, full_fn, NULL) == QUIL_ERR_NOT_FOUND);
    CHECK(digest() == before);

    check_read_faults();
    CHECK(digest() == before);
}

/* ---- Wrappers ------------------------------------------------------------------ */

static quil_status_t nested_wrapper_fn(quil_txn_t *txn, void *ctx)
{
    const quil_parent_row_t p = parent_row(PARENTS + 2U);
    quil_status_t *st = (quil_status_t *)ctx;
    (void)txn;
    *st = quil_parent_insert_auto(&db, &p);
    return QUIL_OK;
}

static void check_wrappers(void)
{
    quil_parent_row_t p = parent_row(3U);
    quil_parent_row_t out;
    quil_status_t nested = QUIL_OK;
    uint64_t before;
    fresh_populated();
    before = digest();
    /* A taken key: the insert's status, nothing written. */
    CHECK(quil_parent_insert_auto(&db, &p) == QUIL_ERR_DUPLICATE);
    CHECK(quil_parent_insert_auto(NULL, &p) == QUIL_ERR_PARAM);
    CHECK(quil_parent_insert_auto(&db, NULL) == QUIL_ERR_PARAM);
    CHECK(digest() == before);
    CHECK(quil_parent_get_auto(&db, PARENTS + 1U, &out) == QUIL_ERR_NOT_FOUND);
    CHECK(quil_parent_get_auto(&db, 3U, NULL) == QUIL_ERR_PARAM);
    CHECK(quil_parent_get_auto(&db, 3U, &out) == QUIL_OK && memcmp(&out, &p, sizeof(p)) == 0);
    /* One committed transaction of its own. */
    p = parent_row(PARENTS + 1U);
    CHECK(quil_parent_insert_auto(&db, &p) == QUIL_OK);
    CHECK(quil_parent_get_auto(&db, PARENTS + 1U, &out) == QUIL_OK && memcmp(&out, &p, sizeof(p)) == 0);
    /* The other writes, each its own transaction with its own status. */
    p.score = 9;
    CHECK(quil_parent_update_auto(&db, &p) == QUIL_OK);
    CHECK(quil_parent_get_auto(&db, PARENTS + 1U, &out) == QUIL_OK && out.score == 9);
    p = parent_row(PARENTS + 3U);
    CHECK(quil_parent_update_auto(&db, &p) == QUIL_ERR_NOT_FOUND);
    CHECK(quil_parent_upsert_auto(&db, &p) == QUIL_OK);
    CHECK(quil_parent_delete_auto(&db, PARENTS + 3U) == QUIL_OK);
    CHECK(quil_parent_delete_auto(&db, PARENTS + 3U) == QUIL_ERR_NOT_FOUND);
    CHECK(quil_parent_update_auto(NULL, &p) == QUIL_ERR_PARAM && quil_parent_upsert_auto(&db, NULL) == QUIL_ERR_PARAM);
    CHECK(quil_parent_delete_auto(NULL, 1U) == QUIL_ERR_PARAM);
    before = digest();
    /* From inside a write callback a wrapper cannot open its own
       transaction; the row is not written by the outer one either. */
    CHECK(quil_transaction_write(&db, nested_wrapper_fn, &nested) == QUIL_OK);
#ifdef QUIL_TEST_LOCK_NONE
    CHECK(nested == QUIL_ERR_BUSY);
#else
    CHECK(nested == QUIL_ERR_PARAM);
#endif
    CHECK(digest() == before);
}

/* ---- ON DELETE actions -------------------------------------------------------- */

/* Every derived tree equals its rebuild from the rows: no entry of a row
   that is gone or changed, none missing. */
static quil_status_t consistent_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 0U; i < TREES; ++i)
    {
        quil_block_ref_t root;
        memset(&root, 0, sizeof(root));
        CHECK(trees[i].rebuild(&db, &root) == QUIL_OK);
        if (!equals_maintained(txn, txn->sb, &trees[i], &root))
        {
            printf("%s does not agree with its rows\n", trees[i].name);
            failures++;
        }
    }
    return QUIL_ERR_NOT_FOUND;
}

static void check_consistent(void)
{
    CHECK(quil_transaction_write(&db, consistent_fn, NULL) == QUIL_ERR_NOT_FOUND);
}

static bool has_parent(uint32_t id)
{
    quil_parent_row_t r;
    return quil_parent_get_auto(&db, id, &r) == QUIL_OK;
}

static bool has_child(int32_t id)
{
    quil_child_row_t r;
    return quil_child_get_auto(&db, id, &r) == QUIL_OK;
}

static bool has_grandchild(uint16_t id)
{
    quil_grandchild_row_t r;
    return quil_grandchild_get_auto(&db, id, &r) == QUIL_OK;
}

static bool has_node(int64_t id)
{
    quil_node_row_t r;
    return quil_node_get_auto(&db, id, &r) == QUIL_OK;
}

static quil_child_row_t get_child(int32_t id)
{
    quil_child_row_t r;
    memset(&r, 0, sizeof(r));
    CHECK(quil_child_get_auto(&db, id, &r) == QUIL_OK);
    return r;
}

static void put_parent(quil_txn_t *txn, uint32_t id)
{
    const quil_parent_row_t p = parent_row(id);
    CHECK(quil_parent_insert(txn, &p) == QUIL_OK);
}

static void put_child(quil_txn_t *txn, int32_t id, uint32_t parent_id, uint32_t alt_id)
{
    const quil_child_row_t c = child_row(id, parent_id, alt_id);
    CHECK(quil_child_insert(txn, &c) == QUIL_OK);
}

static void put_grandchild(quil_txn_t *txn, uint16_t id, int32_t child_id)
{
    quil_grandchild_row_t g;
    memset(&g, 0, sizeof(g));
    g.id = id;
    g.child_id = child_id;
    CHECK(quil_grandchild_insert(txn, &g) == QUIL_OK);
}

static void put_keeper(quil_txn_t *txn, uint8_t id, uint32_t parent_id)
{
    quil_keeper_row_t k;
    memset(&k, 0, sizeof(k));
    k.id = id;
    k.parent_id = parent_id;
    CHECK(quil_keeper_insert(txn, &k) == QUIL_OK);
}

/* Nodes 1 .. n, each but the first pointing to the one before, under
   base; the first points to none, or closes a cycle through the last. */
static void put_node_chain(quil_txn_t *txn, int64_t base, uint32_t n, bool cycle)
{
    uint32_t i;
    for (i = 1U; i <= n; ++i)
    {
        const quil_node_row_t r = node_row(base + i, base + i - 1, i > 1U);
        CHECK(quil_node_insert(txn, &r) == QUIL_OK);
    }
    if (cycle)
    {
        const quil_node_row_t first = node_row(base + 1, base + n, true);
        CHECK(quil_node_update(txn, &first) == QUIL_OK);
    }
}

/* Reverse entries the upkeep never wrote: (parent key, child key) under a
   column of child, and one of the wrong length. */
static void put_reverse_entry(quil_txn_t *txn, uint32_t fk_slot, uint32_t parent, int32_t child, uint32_t extra)
{
    uint8_t key[16];
    memset(key, 0, sizeof(key));
    quil_key_enc_u32_(key, &parent, 1U);
    quil_key_enc_i32_(key + 4, &child, 1U);
    CHECK(quil_derived_insert_msg_with_rebuild(txn, FK_OFFSET(fk_slot), QUIL_MSG_INSERT, key, 8U + extra, NULL, 0U, QUIL_TABLE_CHILD_REPLICAS, QUIL_OWNER_FK(fk_slot)) == QUIL_OK);
}

/* The cases start from a database holding parents 1 .. 20 and nothing
   else, each writes its rows, deletes one row in a transaction of its own
   and checks what is left. */
static quil_status_t family_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 1U; i <= 20U; ++i)
    {
        put_parent(txn, i);
    }
    return QUIL_OK;
}

static quil_status_t setup_restrict(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    put_keeper(txn, 1U, 2U);
    return QUIL_OK;
}

static quil_status_t setup_seventy(quil_txn_t *txn, void *ctx)
{
    int32_t i;
    (void)ctx;
    for (i = 0; i < 70; ++i)
    {
        put_child(txn, 100 + i, 3U, 0U);
    }
    put_child(txn, 99, 4U, 0U); /* another parent's */
    return QUIL_OK;
}

static void verify_seventy(void)
{
    int32_t i;
    for (i = 0; i < 70; ++i)
    {
        CHECK(!has_child(100 + i));
    }
    CHECK(has_child(99) && has_parent(4U));
}

static quil_status_t setup_two_levels(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    put_child(txn, 1, 4U, 0U);
    put_child(txn, 2, 4U, 0U);
    put_child(txn, 3, 5U, 0U);
    put_grandchild(txn, 1U, 1);
    put_grandchild(txn, 2U, 2);
    put_grandchild(txn, 3U, 2);
    put_grandchild(txn, 4U, 3);
    return QUIL_OK;
}

static void verify_two_levels(void)
{
    CHECK(!has_child(1) && !has_child(2) && has_child(3));
    CHECK(!has_grandchild(1U) && !has_grandchild(2U) && !has_grandchild(3U) && has_grandchild(4U));
}

static quil_status_t setup_set_null(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    put_child(txn, 1, 6U, 5U);
    put_child(txn, 2, 0U, 5U);
    put_child(txn, 3, 6U, 7U);
    return QUIL_OK;
}

static void verify_set_null(void)
{
    const quil_child_row_t a = get_child(1);
    const quil_child_row_t b = get_child(2);
    const quil_child_row_t c = get_child(3);
    CHECK(quil_child_is_null_alt_id(&a) && a.alt_id == 0U && a.parent_id == 6U);
    CHECK(quil_child_is_null_alt_id(&b) && quil_child_is_null_parent_id(&b));
    CHECK(!quil_child_is_null_alt_id(&c) && c.alt_id == 7U);
}

/* Both columns of one child name the parent: the cascade goes first and
   takes the row; a child that names it only as alternative keeps its row. */
static quil_status_t setup_two_columns(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    put_child(txn, 1, 7U, 7U);
    put_child(txn, 2, 8U, 7U);
    return QUIL_OK;
}

static void verify_two_columns(void)
{
    const quil_child_row_t b = get_child(2);
    CHECK(!has_child(1));
    CHECK(b.parent_id == 8U && quil_child_is_null_alt_id(&b));
}

/* A keeper is later in model order than the children: the cascade runs,
   then the refusal, and the rollback brings the children back. */
static quil_status_t setup_restrict_after_cascade(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    put_child(txn, 1, 9U, 0U);
    put_child(txn, 2, 9U, 9U);
    put_grandchild(txn, 1U, 1);
    put_keeper(txn, 2U, 9U);
    return QUIL_OK;
}

static quil_status_t setup_cycle(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    put_node_chain(txn, 1000, 2U, true);
    put_node_chain(txn, 2000, 1U, true); /* a node that names itself */
    return QUIL_OK;
}

static void verify_cycle(void)
{
    CHECK(!has_node(1001) && !has_node(1002));
}

static void verify_self(void)
{
    CHECK(!has_node(2001));
}

static quil_status_t setup_chain_at_bound(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    put_node_chain(txn, 3000, QUIL_CASCADE_DEPTH_MAX, false);
    put_node_chain(txn, 4000, QUIL_CASCADE_DEPTH_MAX + 1U, false);
    return QUIL_OK;
}

static void verify_chain_at_bound(void)
{
    uint32_t i;
    for (i = 1U; i <= QUIL_CASCADE_DEPTH_MAX; ++i)
    {
        CHECK(!has_node(3000 + (int64_t)i));
    }
    CHECK(has_node(4001) && has_node(4000 + (int64_t)QUIL_CASCADE_DEPTH_MAX + 1));
}

/* Entries whose child is gone or names another parent, under both
   actions: scrubbed, and no row is written or deleted. */
static quil_status_t setup_stale(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    put_child(txn, 1, 12U, 13U);
    put_reverse_entry(txn, QUIL_FK_CHILD_PARENT_ID, 11U, 1, 0U);  /* names 12 */
    put_reverse_entry(txn, QUIL_FK_CHILD_PARENT_ID, 11U, 77, 0U); /* no such child */
    put_reverse_entry(txn, QUIL_FK_CHILD_ALT_ID, 11U, 1, 0U);     /* names 13 */
    put_reverse_entry(txn, QUIL_FK_CHILD_ALT_ID, 11U, 78, 0U);
    return QUIL_OK;
}

static void verify_stale(void)
{
    const quil_child_row_t c = get_child(1);
    CHECK(c.parent_id == 12U && c.alt_id == 13U && !quil_child_is_null_alt_id(&c));
}

static quil_status_t setup_malformed(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    put_reverse_entry(txn, QUIL_FK_CHILD_PARENT_ID, 14U, 5, 1U);
    return QUIL_OK;
}

typedef struct
{
    const char *name;
    quil_txn_fn setup;
    uint32_t parent; /* deleted; 0: the node named by node */
    int64_t node;
    quil_status_t want;
    void (*verify)(void);
} delete_case_t;

static const delete_case_t delete_cases[] = {
    {"no children", NULL, 1U, 0, QUIL_OK, NULL},
    {"restrict", setup_restrict, 2U, 0, QUIL_ERR_CONSTRAINT, NULL},
    {"cascade of 70", setup_seventy, 3U, 0, QUIL_OK, verify_seventy},
    {"two levels", setup_two_levels, 4U, 0, QUIL_OK, verify_two_levels},
    {"set null", setup_set_null, 5U, 0, QUIL_OK, verify_set_null},
    {"two columns", setup_two_columns, 7U, 0, QUIL_OK, verify_two_columns},
    {"restrict after cascade", setup_restrict_after_cascade, 9U, 0, QUIL_ERR_CONSTRAINT, NULL},
    {"cycle", setup_cycle, 0U, 1001, QUIL_OK, verify_cycle},
    {"self", setup_cycle, 0U, 2001, QUIL_OK, verify_self},
    {"chain at the bound", setup_chain_at_bound, 0U, 3001, QUIL_OK, verify_chain_at_bound},
    {"chain past the bound", setup_chain_at_bound, 0U, 4001, QUIL_ERR_CONSTRAINT, NULL},
    {"stale entries", setup_stale, 11U, 0, QUIL_OK, verify_stale},
    {"malformed entry", setup_malformed, 14U, 0, QUIL_ERR_CORRUPT_NEEDS_REPAIR, NULL},
};

static void check_delete_cases(void)
{
    uint32_t i;
    for (i = 0U; i < sizeof(delete_cases) / sizeof(delete_cases[0]); ++i)
    {
        const delete_case_t *c = &delete_cases[i];
        const int before_failures = failures;
        uint64_t before;
        quil_status_t st;
        format_database();
        CHECK(quil_transaction_write(&db, family_fn, NULL) == QUIL_OK);
        if (c->setup != NULL)
        {
            CHECK(quil_transaction_write(&db, c->setup, NULL) == QUIL_OK);
        }
        before = digest();
        st = c->parent != 0U ? quil_parent_delete_auto(&db, c->parent) : quil_node_delete_auto(&db, c->node);
        CHECK(st == c->want);
        if (c->want == QUIL_OK)
        {
            CHECK(c->parent == 0U || !has_parent(c->parent));
            if (c->verify != NULL)
            {
                c->verify();
            }
            check_consistent();
        }
        else
        {
            CHECK(digest() == before);
        }
        if (c->want == QUIL_ERR_CORRUPT_NEEDS_REPAIR)
        {
            CHECK(db.derived_rebuild_pending_fk[QUIL_FK_CHILD_PARENT_ID] != 0U);
        }
        if (failures != before_failures)
        {
            printf("case: %s (status %d)\n", c->name, (int)st);
        }
    }
}

/* A failed read of the reverse tree: the delete ends with it, and its
   transaction leaves everything as it was. */
static quil_status_t fault_family_fn(quil_txn_t *txn, void *ctx)
{
    int32_t i;
    (void)ctx;
    put_parent(txn, 1U);
    for (i = 0; i < 40; ++i)
    {
        put_child(txn, i, 1U, 0U);
    }
    return QUIL_OK;
}

static void check_reverse_read_fault(void)
{
    const quil_block_ref_t *root = &db.superblock.fk_roots[QUIL_FK_CHILD_PARENT_ID];
    uint64_t before;
    quil_status_t st;
    format_database();
    CHECK(quil_transaction_write(&db, fault_family_fn, NULL) == QUIL_OK);
    before = digest();
    fail_reads(root, QUIL_TABLE_CHILD_REPLICAS);
    CHECK(quil_cache_invalidate(&db.rcache, root->replicas[0]) == QUIL_CACHE_OK);
    st = quil_parent_delete_auto(&db, 1U);
    CHECK(st == QUIL_ERR_IO);
    flash_sim_clear_faults(sim);
    CHECK(digest() == before);
    CHECK(has_parent(1U) && has_child(0) && has_child(39));
}

/* The in-RAM bitmap equals, bit for bit over the data blocks, one rebuilt
   from the roots: no block in use that no tree reaches. */
static void check_bitmap_is_rebuilt_bitmap(void)
{
    static uint32_t kept[(QUIL_BLOCK_COUNT + 31U) / 32U];
    uint64_t id;
    memcpy(kept, db.in_use_bitmap, sizeof(kept));
    CHECK(quil_in_use_bitmap_reconstruct_(&db) == QUIL_OK);
    for (id = QUIL_METADATA_BLOCKS; id < QUIL_BLOCK_COUNT; ++id)
    {
        if (quil_retire_bitmap_test_(kept, id) != quil_in_use_bitmap_test_(&db, id))
        {
            printf("block %llu: %s in use\n", (unsigned long long)id, quil_retire_bitmap_test_(kept, id) ? "only the running bitmap has it" : "only the rebuilt bitmap has it");
            failures++;
        }
    }
}

/* A folder that names itself, indexed on that column and with a body in
   an overflow chain: its delete leaves it as it is (it is on the chain of
   deletes), sets the other folder's reference to NULL and takes the
   entries and the chain of the row it reads again. */
static quil_status_t self_folder_fn(quil_txn_t *txn, void *ctx)
{
    quil_folder_row_t f = folder_row(1U, 0U, 2300U);
    const quil_folder_row_t g = folder_row(2U, 0U, 2200U);
    (void)ctx;
    CHECK(quil_folder_insert(txn, &f) == QUIL_OK);
    CHECK(quil_folder_insert(txn, &g) == QUIL_OK);
    f.up = 1U;
    quil_folder_clear_null_up(&f);
    CHECK(quil_folder_update(txn, &f) == QUIL_OK);
    f = folder_row(2U, 1U, 2200U);
    CHECK(quil_folder_update(txn, &f) == QUIL_OK);
    return QUIL_OK;
}

static void check_self_set_null(void)
{
    quil_folder_row_t out;
    format_database();
    CHECK(quil_transaction_write(&db, self_folder_fn, NULL) == QUIL_OK);
    CHECK(quil_folder_delete_auto(&db, 1U) == QUIL_OK);
    CHECK(quil_folder_get_auto(&db, 1U, &out) == QUIL_ERR_NOT_FOUND);
    CHECK(quil_folder_get_auto(&db, 2U, &out) == QUIL_OK && quil_folder_is_null_up(&out) && out.body_len == 2200U);
    check_consistent();
    check_bitmap_is_rebuilt_bitmap();
}

static quil_label_row_t label_row(uint16_t id, uint16_t up, const char *name)
{
    quil_label_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.up = up;
    if (up == 0U)
    {
        quil_label_set_null_up(&r);
    }
    memcpy(r.name, name, strlen(name));
    return r;
}

/* Labels 1 and 2 share a name; 1 names itself, 2 names nothing, and 3
   names 1. Setting 1's own reference to NULL would meet 2's key in the
   unique index: the row that is being deleted is left alone, and only 3
   becomes NULL (its name differs). */
static quil_status_t self_label_fn(quil_txn_t *txn, void *ctx)
{
    const quil_label_row_t rows[] = {label_row(1U, 0U, "ab"), label_row(3U, 1U, "cd"), label_row(1U, 1U, "ab"), label_row(2U, 0U, "ab")};
    (void)ctx;
    CHECK(quil_label_insert(txn, &rows[0]) == QUIL_OK && quil_label_insert(txn, &rows[1]) == QUIL_OK);
    CHECK(quil_label_update(txn, &rows[2]) == QUIL_OK && quil_label_insert(txn, &rows[3]) == QUIL_OK);
    return QUIL_OK;
}

static void check_self_set_null_unique(void)
{
    quil_label_row_t out;
    format_database();
    CHECK(quil_transaction_write(&db, self_label_fn, NULL) == QUIL_OK);
    CHECK(quil_label_delete_auto(&db, 1U) == QUIL_OK);
    CHECK(quil_label_get_auto(&db, 1U, &out) == QUIL_ERR_NOT_FOUND);
    CHECK(quil_label_get_auto(&db, 3U, &out) == QUIL_OK && quil_label_is_null_up(&out));
    check_consistent();
}

/* ---- SET NULL and unique keys, beside SQLite ----------------------------------- */

/* A delete stands or falls by the rows it leaves: it must succeed when no two
   of them hold one key of a unique index, NULL components equal, and must
   leave nothing changed otherwise, even when the transaction's function
   goes on to commit. SQLite, whose unique indexes take NULLs as distinct,
   runs the same delete on the same rows; the rule is asked of the rows it
   leaves, and the rows this database leaves must equal them.

   label is (id, up, name) with up a SET NULL reference to label; tag is
   (id, up, ref, name) with up a CASCADE and ref a SET NULL reference to tag.
   A unique index covers (name, up) and (name, ref). 0 stands for NULL. */
typedef struct
{
    uint16_t id;
    uint16_t up;
    uint16_t ref;
    const char *name;
} keyed_row_t;

#define KEYED_ROWS 8U

typedef struct
{
    const char *name;
    bool tag;
    keyed_row_t rows[KEYED_ROWS];
    uint16_t deleted;
} keyed_case_t;

static const keyed_case_t keyed_cases[] = {
    /* The deleted row held the key its child comes to. */
    {"the child takes the deleted row's key", false, {{1U, 0U, 0U, "ab"}, {2U, 1U, 0U, "ab"}}, 1U},
    {"the child meets a row that stays", false, {{1U, 0U, 0U, "xy"}, {2U, 1U, 0U, "ab"}, {3U, 0U, 0U, "ab"}}, 1U},
    {"children of other names", false, {{1U, 0U, 0U, "x"}, {2U, 1U, 0U, "ab"}, {3U, 1U, 0U, "cd"}}, 1U},
    /* 1 removes 2 and 3 in that order: 4 comes to the key of 5, which
       goes with 3. */
    {"the holder goes later in the same delete", true, {{1U, 0U, 0U, "r"}, {2U, 1U, 0U, "p"}, {3U, 1U, 0U, "q"}, {4U, 0U, 2U, "a"}, {5U, 3U, 0U, "a"}}, 1U},
    {"two rows come to one key", true, {{1U, 0U, 0U, "r"}, {2U, 1U, 0U, "p"}, {3U, 1U, 0U, "q"}, {4U, 0U, 2U, "a"}, {6U, 0U, 3U, "a"}}, 1U},
    /* 7 comes to the key of 8 as 2 goes, and goes itself with 1. */
    {"the rewritten row goes later", true, {{1U, 0U, 0U, "r"}, {2U, 1U, 0U, "p"}, {8U, 0U, 0U, "a"}, {7U, 1U, 2U, "a"}}, 1U},
    {"a holder outside the delete", true, {{1U, 0U, 0U, "r"}, {2U, 1U, 0U, "p"}, {8U, 0U, 0U, "a"}, {7U, 0U, 2U, "a"}}, 1U},
};

static sqlite3 *keyed_sql;

static void keyed_exec(const char *text)
{
    char *error = NULL;
    if (sqlite3_exec(keyed_sql, text, NULL, NULL, &error) != SQLITE_OK)
    {
        printf("SQLite: %s: %s\n", text, error != NULL ? error : "?");
        failures++;
    }
    sqlite3_free(error);
}

static sqlite3_stmt *keyed_prepare(const char *text)
{
    sqlite3_stmt *stmt = NULL;
    CHECK(sqlite3_prepare_v2(keyed_sql, text, -1, &stmt, NULL) == SQLITE_OK);
    return stmt;
}

static void keyed_bind_ref(sqlite3_stmt *stmt, int at, uint16_t value)
{
    if (value == 0U)
    {
        sqlite3_bind_null(stmt, at);
    }
    else
    {
        sqlite3_bind_int(stmt, at, value);
    }
}

static quil_status_t keyed_insert_fn(quil_txn_t *txn, void *ctx)
{
    const keyed_case_t *c = (const keyed_case_t *)ctx;
    uint32_t i;
    for (i = 0U; i < KEYED_ROWS && c->rows[i].id != 0U; ++i)
    {
        const keyed_row_t *k = &c->rows[i];
        if (c->tag)
        {
            quil_tag_row_t r;
            memset(&r, 0, sizeof(r));
            r.id = k->id;
            r.up = k->up;
            r.ref = k->ref;
            memcpy(r.name, k->name, strlen(k->name));
            if (k->up == 0U)
            {
                quil_tag_set_null_up(&r);
            }
            if (k->ref == 0U)
            {
                quil_tag_set_null_ref(&r);
            }
            CHECK(quil_tag_insert(txn, &r) == QUIL_OK);
        }
        else
        {
            const quil_label_row_t r = label_row(k->id, k->up, k->name);
            CHECK(quil_label_insert(txn, &r) == QUIL_OK);
        }
    }
    return QUIL_OK;
}

static void keyed_setup(const keyed_case_t *c)
{
    sqlite3_stmt *insert;
    uint32_t i;
    format_database();
    CHECK(quil_transaction_write(&db, keyed_insert_fn, (void *)c) == QUIL_OK);
    keyed_exec("DELETE FROM tag; DELETE FROM label");
    insert = keyed_prepare(c->tag ? "INSERT INTO tag VALUES (?, ?, ?, ?)" : "INSERT INTO label VALUES (?, ?, ?)");
    for (i = 0U; i < KEYED_ROWS && c->rows[i].id != 0U; ++i)
    {
        const keyed_row_t *k = &c->rows[i];
        int at = 1;
        sqlite3_bind_int(insert, at++, k->id);
        keyed_bind_ref(insert, at++, k->up);
        if (c->tag)
        {
            keyed_bind_ref(insert, at++, k->ref);
        }
        sqlite3_bind_text(insert, at, k->name, -1, SQLITE_STATIC);
        CHECK(sqlite3_step(insert) == SQLITE_DONE);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
}

/* The rule, asked of the rows SQLite left: one row per key of each unique
   index, NULL equal to NULL. */
static bool keyed_rows_left_break_a_key(void)
{
    sqlite3_stmt *twice = keyed_prepare("SELECT 1 FROM label GROUP BY name, up IS NULL, ifnull(up, 0) HAVING count(*) > 1 UNION ALL SELECT 1 FROM tag GROUP BY name, ref IS NULL, ifnull(ref, 0) HAVING count(*) > 1");
    const bool broken = sqlite3_step(twice) == SQLITE_ROW;
    sqlite3_finalize(twice);
    return broken;
}

/* Every row of the case's table here equals SQLite's row of its key, and
   none is here that SQLite lost. */
static void keyed_compare(const keyed_case_t *c)
{
    sqlite3_stmt *one = keyed_prepare(c->tag ? "SELECT up, ref, name FROM tag WHERE id = ?" : "SELECT up, NULL, name FROM label WHERE id = ?");
    uint32_t i;
    for (i = 0U; i < KEYED_ROWS && c->rows[i].id != 0U; ++i)
    {
        const uint16_t id = c->rows[i].id;
        bool there;
        bool here;
        bool up_null = true;
        bool ref_null = true;
        uint16_t up = 0U;
        uint16_t ref = 0U;
        char name[4] = {0};
        sqlite3_bind_int(one, 1, id);
        there = sqlite3_step(one) == SQLITE_ROW;
        if (c->tag)
        {
            quil_tag_row_t r;
            here = quil_tag_get_auto(&db, id, &r) == QUIL_OK;
            up_null = quil_tag_is_null_up(&r);
            ref_null = quil_tag_is_null_ref(&r);
            up = r.up;
            ref = r.ref;
            memcpy(name, r.name, sizeof(r.name));
        }
        else
        {
            quil_label_row_t r;
            here = quil_label_get_auto(&db, id, &r) == QUIL_OK;
            up_null = quil_label_is_null_up(&r);
            up = r.up;
            memcpy(name, r.name, sizeof(r.name));
        }
        CHECK(here == there);
        if (here && there)
        {
            CHECK(up_null == (sqlite3_column_type(one, 0) == SQLITE_NULL));
            CHECK(up_null || up == (uint16_t)sqlite3_column_int(one, 0));
            CHECK(ref_null == (sqlite3_column_type(one, 1) == SQLITE_NULL));
            CHECK(ref_null || ref == (uint16_t)sqlite3_column_int(one, 1));
            CHECK(strcmp(name, (const char *)sqlite3_column_text(one, 2)) == 0);
        }
        sqlite3_reset(one);
    }
    sqlite3_finalize(one);
}

static quil_status_t keyed_delete(const keyed_case_t *c, quil_txn_t *txn)
{
    return c->tag ? quil_tag_delete(txn, c->deleted) : quil_label_delete(txn, c->deleted);
}

/* The delete inside a transaction whose function commits whatever the
   delete answered. */
static quil_status_t keyed_status;

static quil_status_t keyed_commit_anyway_fn(quil_txn_t *txn, void *ctx)
{
    keyed_status = keyed_delete((const keyed_case_t *)ctx, txn);
    return QUIL_OK;
}

static void check_set_null_unique_keys(void)
{
    uint32_t i;
    int through_txn;
    CHECK(sqlite3_open(":memory:", &keyed_sql) == SQLITE_OK);
    keyed_exec("PRAGMA foreign_keys = ON;"
               "CREATE TABLE label (id INTEGER PRIMARY KEY, up INTEGER REFERENCES label(id) ON DELETE SET NULL, name TEXT NOT NULL);"
               "CREATE UNIQUE INDEX ux ON label (name, up);"
               "CREATE TABLE tag (id INTEGER PRIMARY KEY, up INTEGER REFERENCES tag(id) ON DELETE CASCADE, ref INTEGER REFERENCES tag(id) ON DELETE SET NULL, name TEXT NOT NULL);"
               "CREATE UNIQUE INDEX ux_tag ON tag (name, ref)");
    for (i = 0U; i < sizeof(keyed_cases) / sizeof(keyed_cases[0]); ++i)
    {
        const keyed_case_t *c = &keyed_cases[i];
        for (through_txn = 0; through_txn < 2; ++through_txn)
        {
            const int before_failures = failures;
            sqlite3_stmt *erase;
            quil_status_t st;
            uint64_t before;
            bool refuse;
            keyed_setup(c);
            before = digest();
            erase = keyed_prepare(c->tag ? "DELETE FROM tag WHERE id = ?" : "DELETE FROM label WHERE id = ?");
            sqlite3_bind_int(erase, 1, c->deleted);
            CHECK(sqlite3_step(erase) == SQLITE_DONE);
            sqlite3_finalize(erase);
            refuse = keyed_rows_left_break_a_key();
            if (through_txn)
            {
                st = quil_transaction_write(&db, keyed_commit_anyway_fn, (void *)c);
                CHECK(st == keyed_status);
            }
            else
            {
                st = c->tag ? quil_tag_delete_auto(&db, c->deleted) : quil_label_delete_auto(&db, c->deleted);
            }
            CHECK(st == (refuse ? QUIL_ERR_DUPLICATE : QUIL_OK));
            if (refuse)
            {
                CHECK(digest() == before);
            }
            else
            {
                keyed_compare(c);
                check_consistent();
            }
            if (failures != before_failures)
            {
                printf("case: %s%s (status %d)\n", c->name, through_txn ? ", in a transaction that commits" : "", (int)st);
            }
        }
    }
    sqlite3_close(keyed_sql);
}

/* More parents than the first delete can keep wait for rows it removes
   later: refused as a bound met, and nothing changed. Root 1 removes its
   children 2 to last in key order; the child of each but the last comes to
   the key of a row that goes with the last. */
#define DEFERRED_LAST ((uint16_t)(QUIL_DELETE_DEFERRED_MAX + 3U))

static quil_status_t deferred_bound_fn(quil_txn_t *txn, void *ctx)
{
    uint16_t k;
    (void)ctx;
    for (k = 1U; k <= DEFERRED_LAST; ++k)
    {
        const char own[3] = {'p', (char)('a' + k), '\0'};
        const keyed_row_t parent = {k, k == 1U ? 0U : 1U, 0U, own};
        const keyed_case_t one = {"", true, {parent}, 0U};
        CHECK(keyed_insert_fn(txn, (void *)&one) == QUIL_OK);
    }
    for (k = 2U; k < DEFERRED_LAST; ++k)
    {
        const char name[2] = {(char)('A' + k), '\0'};
        const keyed_row_t rewritten = {(uint16_t)(100U + k), 0U, k, name};
        const keyed_row_t holder = {(uint16_t)(200U + k), DEFERRED_LAST, 0U, name};
        const keyed_case_t two = {"", true, {rewritten, holder}, 0U};
        CHECK(keyed_insert_fn(txn, (void *)&two) == QUIL_OK);
    }
    return QUIL_OK;
}

static void check_deferred_bound(void)
{
    uint64_t before;
    format_database();
    CHECK(quil_transaction_write(&db, deferred_bound_fn, NULL) == QUIL_OK);
    before = digest();
    CHECK(quil_tag_delete_auto(&db, 1U) == QUIL_ERR_CONSTRAINT);
    CHECK(digest() == before);
}

/* ---- The deepest chain within the stack budget ------------------------------- */

#ifdef QUIL_TEST_MAX_STACK
#include <pthread.h>

static quil_status_t deep_status;

static void *deep_delete(void *arg)
{
    (void)arg;
    deep_status = quil_node_delete_auto(&db, 5001);
    return NULL;
}

static quil_status_t deep_chain_fn(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    put_node_chain(txn, 5000, QUIL_CASCADE_DEPTH_MAX, false);
    return QUIL_OK;
}

static void check_stack(void)
{
    pthread_attr_t attr;
    pthread_t thread;
    format_database();
    CHECK(quil_transaction_write(&db, deep_chain_fn, NULL) == QUIL_OK);
    CHECK(pthread_attr_init(&attr) == 0);
    CHECK(pthread_attr_setstacksize(&attr, QUIL_TEST_MAX_STACK) == 0);
    CHECK(pthread_create(&thread, &attr, deep_delete, NULL) == 0);
    CHECK(pthread_join(thread, NULL) == 0);
    CHECK(pthread_attr_destroy(&attr) == 0);
    CHECK(deep_status == QUIL_OK);
    CHECK(!has_node(5001) && !has_node(5000 + (int64_t)QUIL_CASCADE_DEPTH_MAX));
}
#endif

/* ---- Power cuts during a cascading delete ------------------------------------ */

static quil_status_t reopen(void)
{
    quil_writer_leave_(&db);
    memset(&db, 0, sizeof(db));
    return quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption);
}

/* Parent 1 with four children, two grandchildren each, and two children
   of parent 2 that name parent 1 as alternative: deleting parent 1
   cascades through three levels and sets NULL at the second. */
static quil_status_t three_levels_fn(quil_txn_t *txn, void *ctx)
{
    int32_t c;
    (void)ctx;
    put_parent(txn, 1U);
    put_parent(txn, 2U);
    for (c = 1; c <= 4; ++c)
    {
        put_child(txn, c, 1U, 0U);
        put_grandchild(txn, (uint16_t)(2 * c), c);
        put_grandchild(txn, (uint16_t)(2 * c + 1), c);
    }
    put_child(txn, 5, 2U, 1U);
    put_child(txn, 6, 2U, 1U);
    return QUIL_OK;
}

static uint64_t cut_before;
static uint64_t cut_after;

static void cut_scenario(flash_sim_t *s, void *ctx)
{
    (void)s;
    (void)ctx;
    if (reopen() == QUIL_OK)
    {
        (void)quil_parent_delete_auto(&db, 1U);
    }
}

/* After a cut every index and foreign-key tree answers at once
   (generated/c/torn_trees.h). */
static void repair_torn_trees(void)
{
    quil_status_t read = QUIL_OK;
    CHECK(torn_trees_queued(&db, &read) == 0U && read == QUIL_OK);
}

/* The delete is there whole or not at all, and every derived tree agrees
   with the rows. */
static int cut_check(flash_sim_t *s, uint64_t point, void *ctx)
{
    const int before = failures;
    uint64_t now;
    (void)s;
    (void)ctx;
    if (reopen() != QUIL_OK)
    {
        printf("cut %llu: the database does not open\n", (unsigned long long)point);
        return 1;
    }
    repair_torn_trees();
    now = digest();
    CHECK(now == cut_before || now == cut_after);
    CHECK(point != 0U || now == cut_after);
    check_consistent();
    if (failures != before)
    {
        printf("  cut %llu\n", (unsigned long long)point);
        return 2;
    }
    return 0;
}

/* Every cut point when full, else a seeded sample with the first and the
   last. */
static void check_power_cuts(bool full)
{
    const flash_sim_tear_t tears[] = {FLASH_SIM_TEAR_HALF, FLASH_SIM_TEAR_RANDOM_BITS};
    flash_sim_t *start;
    uint64_t points;
    uint32_t i;
    format_database();
    CHECK(quil_transaction_write(&db, three_levels_fn, NULL) == QUIL_OK);
    cut_before = digest();
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
    start = flash_sim_save(sim);
    CHECK(start != NULL);
    if (start == NULL)
    {
        return;
    }
    points = flash_sim_mutations(sim);
    cut_scenario(sim, NULL);
    points = flash_sim_mutations(sim) - points;
    CHECK(reopen() == QUIL_OK);
    cut_after = digest();
    CHECK(cut_after != cut_before && !has_child(1) && !has_grandchild(9U));
    for (i = 0U; i < sizeof(tears) / sizeof(tears[0]); ++i)
    {
        flash_sim_sweep_options_t options;
        uint32_t rng = 0x2545F491U + i;
        uint64_t n;
        memset(&options, 0, sizeof(options));
        options.tear = tears[i];
        for (n = 0U; n <= (full ? points : 20U) && failures == 0; ++n)
        {
            uint64_t point = n;
            if (!full)
            {
                rng = rng * 1103515245U + 12345U;
                point = n < 2U ? n : (n == 2U ? points : 1U + (rng >> 8) % points);
            }
            flash_sim_restore(sim, start);
            if (flash_sim_run_cut(sim, cut_scenario, cut_check, NULL, &options, point) != 0)
            {
                printf("power cut at %llu of %llu, tear %d\n", (unsigned long long)point, (unsigned long long)points, (int)tears[i]);
                failures++;
            }
        }
    }
    flash_sim_restore(sim, start);
    flash_sim_destroy(start);
}

/* ---- Repair delete by key -------------------------------------------------------- */

/* Every key of a table's tree, in tree order. */
static uint32_t table_keys(uint32_t slot, uint8_t keys[][8], uint32_t max)
{
    quil_txn_t t = working_txn();
    uint32_t n = 0U;
    quil_status_t st = quil_raw_scan_open(&t, &db.superblock.table_roots[slot], table_rc[slot], TABLE_OFFSET(slot), QUIL_OWNER_TABLE(slot), &tree_iter);
    while (st == QUIL_OK && n < max)
    {
        static uint8_t value[8192];
        uint32_t kl = 0U;
        uint32_t vl = 0U;
        memset(keys[n], 0, 8U);
        st = quil_raw_scan_next(&t, &tree_iter, keys[n], 8U, &kl, value, sizeof(value), &vl);
        if (st == QUIL_OK)
        {
            ++n;
        }
    }
    CHECK(st == QUIL_DONE);
    return n;
}

/* Two rows per primary-key type whose keys are each other's bytes
   reversed (two small keys for one byte): the first key of the tree,
   passed with its table id, deletes its own row and nothing else. */
static quil_status_t key_rows_fn(quil_txn_t *txn, void *ctx)
{
    quil_keeper_row_t k8;
    quil_k_i8_row_t s8;
    quil_grandchild_row_t k16;
    quil_k_i16_row_t s16;
    quil_k_u64_row_t k64;
    uint32_t i;
    (void)ctx;
    memset(&k8, 0, sizeof(k8));
    memset(&s8, 0, sizeof(s8));
    memset(&k16, 0, sizeof(k16));
    memset(&s16, 0, sizeof(s16));
    memset(&k64, 0, sizeof(k64));
    quil_keeper_set_null_parent_id(&k8);
    put_child(txn, 0x01020304, 0U, 0U);
    put_child(txn, 0x04030201, 0U, 0U);
    for (i = 0U; i < 2U; ++i)
    {
        k8.id = (uint8_t)(1U + i);
        CHECK(quil_keeper_insert(txn, &k8) == QUIL_OK);
        s8.id = (int8_t)(1 + (int)i);
        CHECK(quil_k_i8_insert(txn, &s8) == QUIL_OK);
        k16.id = i == 0U ? 0x0102U : 0x0201U;
        k16.child_id = 0x04030201; /* the child that stays */
        CHECK(quil_grandchild_insert(txn, &k16) == QUIL_OK);
        s16.id = i == 0U ? 0x0102 : 0x0201;
        CHECK(quil_k_i16_insert(txn, &s16) == QUIL_OK);
        k64.id = i == 0U ? UINT64_C(0x0102030405060708) : UINT64_C(0x0807060504030201);
        CHECK(quil_k_u64_insert(txn, &k64) == QUIL_OK);
        put_parent(txn, i == 0U ? 0x01020304U : 0x04030201U);
        {
            const quil_node_row_t n = node_row(i == 0U ? INT64_C(0x0102030405060708) : INT64_C(0x0807060504030201), 0, false);
            CHECK(quil_node_insert(txn, &n) == QUIL_OK);
        }
    }
    return QUIL_OK;
}

static void check_repair_by_key(void)
{
    const uint32_t slots[] = {QUIL_TABLE_PARENT_ID, QUIL_TABLE_CHILD_ID, QUIL_TABLE_GRANDCHILD_ID, QUIL_TABLE_KEEPER_ID, QUIL_TABLE_NODE_ID, QUIL_TABLE_K_I8_ID, QUIL_TABLE_K_I16_ID, QUIL_TABLE_K_U64_ID};
    const uint8_t widths[] = {4U, 4U, 2U, 1U, 8U, 1U, 2U, 8U};
    static uint8_t keys[TABLES][4][8];
    static uint8_t now[4][8];
    uint8_t gone[8];
    uint32_t counts[TABLES];
    uint32_t i;
    uint32_t t;
    format_database();
    CHECK(quil_transaction_write(&db, key_rows_fn, NULL) == QUIL_OK);
    for (t = 0U; t < TABLES; ++t)
    {
        counts[t] = table_keys(t, keys[t], 4U);
    }
    for (i = 0U; i < sizeof(slots) / sizeof(slots[0]); ++i)
    {
        const uint32_t slot = slots[i];
        const uint8_t klen = widths[i];
        const uint64_t whole = digest();
        CHECK(counts[slot] == 2U);
        CHECK(quil_repair_delete_row_(&db, (quil_table_id_t)slot, keys[slot][0], (uint8_t)(klen - 1U)) == QUIL_ERR_PARAM);
        CHECK(digest() == whole);
        CHECK(quil_repair_delete_row_(&db, (quil_table_id_t)slot, keys[slot][0], klen) == QUIL_OK);
        memcpy(gone, keys[slot][0], sizeof(gone));
        memmove(keys[slot][0], keys[slot][1], sizeof(keys[slot]) - sizeof(keys[slot][0]));
        counts[slot] -= 1U;
        /* Exactly that row is gone: the table's other rows and every other
           table stay as they were. */
        for (t = 0U; t < TABLES; ++t)
        {
            CHECK(table_keys(t, now, 4U) == counts[t]);
            CHECK(memcmp(now, keys[t], (size_t)counts[t] * 8U) == 0);
        }
        CHECK(quil_repair_delete_row_(&db, (quil_table_id_t)slot, gone, klen) == QUIL_ERR_NOT_FOUND);
    }
    /* Ids that name no table, and missing arguments, reach no table. */
    {
        const uint64_t whole = digest();
        CHECK(quil_repair_delete_row_(&db, (quil_table_id_t)TABLES, keys[0][0], 4U) == QUIL_ERR_PARAM);
        CHECK(quil_repair_delete_row_(&db, QUIL_TABLE_NONE, keys[0][0], 4U) == QUIL_ERR_PARAM);
        CHECK(quil_repair_delete_row_(NULL, 0U, keys[0][0], 4U) == QUIL_ERR_PARAM);
        CHECK(quil_repair_delete_row_(&db, 0U, NULL, 4U) == QUIL_ERR_PARAM);
        CHECK(digest() == whole);
    }
    check_consistent();
}

/* A stored row whose overflow chain leads from its last block back to its
   first: the reads stop at it, and so does the public delete. */
static void loop_chain_of(uint32_t id)
{
    quil_txn_t t = working_txn();
    const uint32_t enc = QUIL_KEY_ENC_U32(id);
    const uint8_t rc = QUIL_TABLE_BLOB_REPLICAS;
    const uint16_t owner = QUIL_OWNER_TABLE_BLOB;
    static uint8_t value[sizeof(quil_blob_row_t)];
    static uint8_t payload[QUIL_BLOCK_SIZE];
    uint8_t ovf[QUIL_OVF_REF_BYTES_MAX];
    quil_block_ref_t first;
    quil_block_ref_t last;
    quil_block_ref_t next;
    uint32_t len = 0U;
    uint32_t plen = 0U;
    uint64_t seq = 0U;
    uint8_t msg = 0U;
    uint8_t type = 0U;
    uint32_t r;
    CHECK(quil_betree_lookup_with_meta_(&t, &db.superblock.table_roots[QUIL_TABLE_BLOB_ID], rc, &enc, sizeof(enc), value, sizeof(value), &len, &msg, ovf, owner) == QUIL_OK);
    CHECK(msg == QUIL_MSG_INSERT_OVF);
    quil_block_ref_unpack(ovf + 4U, rc, &first);
    last = first;
    for (;;)
    {
        CHECK(quil_cache_read_record_from(&db.rcache, &last, rc, owner, 0U, 0U, &type, payload, sizeof(payload), &plen, &seq) == QUIL_CACHE_OK);
        quil_block_ref_unpack(payload, rc, &next);
        if (next.replicas[0] == 0U)
        {
            break;
        }
        last = next;
    }
    CHECK(last.replicas[0] != first.replicas[0]);
    (void)quil_block_ref_pack(&first, rc, payload);
    for (r = 0U; r < rc; ++r)
    {
        const uint64_t base = quil_logical_to_physical_block(last.replicas[r]) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
        uint64_t b;
        for (b = 0U; b < QUIL_BLOCKS_PER_LOGICAL; ++b)
        {
            CHECK(flash_sim_erase(sim, base + b) == 0);
        }
    }
    CHECK(quil_cache_invalidate(&db.rcache, last.replicas[0]) == QUIL_CACHE_OK);
    writer_on();
    CHECK(quil_cache_init_block(&db.rcache, &last, rc, owner) == QUIL_CACHE_OK);
    CHECK(quil_cache_append_record(&db.rcache, &last, rc, owner, (uint8_t)QUIL_REC_OVF_CHUNK, payload, (uint16_t)plen, seq, NULL) == QUIL_CACHE_OK);
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
    quil_writer_leave_(&db);
}

static quil_blob_row_t blob_row(uint32_t id, uint32_t len)
{
    quil_blob_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.v = (uint16_t)(id % 3U);
    r.data_len = len;
    memset(r.data, (int)('A' + id % 26U), len);
    return r;
}

static quil_status_t blobs_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 1U; i <= 6U; ++i)
    {
        const quil_blob_row_t r = blob_row(i, i == 3U ? 6000U : 100U * i);
        CHECK(quil_blob_insert(txn, &r) == QUIL_OK);
    }
    return QUIL_OK;
}

/* The queued rebuilds, as the repair machine runs them. */
static quil_status_t drain_rebuilds_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t s;
    (void)ctx;
    for (s = 0U; s < QUIL_SB_INDEX_CAPACITY; ++s)
    {
        if (db.derived_rebuild_pending_index[s] != 0U)
        {
            db.derived_rebuild_pending_index[s] = 0U;
            CHECK(quil_rebuild_derived_root_locked_(txn, INDEX_OFFSET(s)) == QUIL_OK);
        }
    }
    for (s = 0U; s < QUIL_SB_FK_CAPACITY; ++s)
    {
        if (db.derived_rebuild_pending_fk[s] != 0U)
        {
            db.derived_rebuild_pending_fk[s] = 0U;
            CHECK(quil_rebuild_derived_root_locked_(txn, FK_OFFSET(s)) == QUIL_OK);
        }
    }
    return QUIL_OK;
}

static void check_repair_of_looping_row(void)
{
    quil_blob_row_t out;
    uint32_t count = 0U;
    uint8_t key[4];
    const uint32_t enc = QUIL_KEY_ENC_U32(3U);
    format_database();
    CHECK(quil_transaction_write(&db, blobs_fn, NULL) == QUIL_OK);
    loop_chain_of(3U);
    CHECK(quil_blob_get_auto(&db, 3U, &out) == QUIL_ERR_CORRUPT);
    CHECK(quil_blob_delete_auto(&db, 3U) == QUIL_ERR_CORRUPT);
    memcpy(key, &enc, sizeof(key));
    CHECK(quil_repair_delete_row_(&db, (quil_table_id_t)QUIL_TABLE_BLOB_ID, key, 4U) == QUIL_OK);
    CHECK(quil_blob_get_auto(&db, 3U, &out) == QUIL_ERR_NOT_FOUND);
    CHECK(db.derived_rebuild_pending_index[QUIL_IDX_BLOB_IX_BLOB_V] != 0U);
    CHECK(quil_transaction_write(&db, drain_rebuilds_fn, NULL) == QUIL_OK);
    check_consistent();
    /* No entry names the row: the index holds the five others. */
    {
        quil_txn_t t = working_txn();
        count = derived_entries(&t, tree_root(&db.superblock, &trees[TREES - 1U]), &trees[TREES - 1U], got_entries);
    }
    CHECK(count == 5U);
    /* The chain's blocks went back: nothing is in use that no tree reaches. */
    check_bitmap_is_rebuilt_bitmap();
}

/* ---- Parents lost to damage ---------------------------------------------------- */

static uint32_t lost_in[TABLES + 1U]; /* data-loss reports per table, the last: none */

static void count_losses(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    if (event == QUIL_CORRUPTION_DATA_LOSS)
    {
        ++lost_in[table_id < TABLES ? table_id : TABLES];
    }
}

/* Children without a parent keep the other one: the alternative parent of
   a child whose parent_id is NULL. */
static quil_status_t alternatives_fn(quil_txn_t *txn, void *ctx)
{
    int32_t id;
    (void)ctx;
    for (id = -40; id < (int32_t)CHILDREN - 40; ++id)
    {
        quil_child_row_t c;
        CHECK(quil_child_get(txn, id, &c) == QUIL_OK);
        if (quil_child_is_null_parent_id(&c))
        {
            c = child_row(id, 0U, 1U + (uint32_t)(id + 40) % PARENTS);
            CHECK(quil_child_update(txn, &c) == QUIL_OK);
        }
    }
    return QUIL_OK;
}

/* Every replica of the parent table's root erased: the repair empties the
   table, and each row that named a parent then gets that reference's ON
   DELETE action as if the parent had been deleted: a CASCADE child goes,
   with its grandchildren, a SET NULL child loses the reference, a RESTRICT
   keeper stays. Each is reported naming its table; the reverse trees agree
   with their tables, and writes behave for the rows that are left. */
static void check_lost_parents(void)
{
    bool cascaded[CHILDREN];
    uint32_t nulled = 0U;
    uint32_t gone = 0U;
    uint32_t i;
    fresh_populated();
    CHECK(quil_transaction_write(&db, alternatives_fn, NULL) == QUIL_OK);
    for (i = 0U; i < CHILDREN; ++i)
    {
        const quil_child_row_t c = get_child((int32_t)i - 40);
        cascaded[i] = !quil_child_is_null_parent_id(&c);
        gone += cascaded[i] ? 1U : 0U;
        nulled += cascaded[i] ? 0U : 1U;
    }
    erase_replicas(&db.superblock.table_roots[QUIL_TABLE_PARENT_ID], QUIL_TABLE_PARENT_REPLICAS);
    reboot();
    db.corruption_fn = count_losses;
    memset(lost_in, 0, sizeof(lost_in));
    CHECK(quil_repair_full(&db) == QUIL_OK);
    CHECK(flags_of(&db) == 0U);
    for (i = 1U; i <= PARENTS; ++i)
    {
        CHECK(!has_parent(i));
    }
    for (i = 0U; i < CHILDREN; ++i)
    {
        quil_child_row_t c;
        const quil_status_t st = quil_child_get_auto(&db, (int32_t)i - 40, &c);
        CHECK(cascaded[i] ? st == QUIL_ERR_NOT_FOUND : st == QUIL_OK && quil_child_is_null_alt_id(&c));
    }
    for (i = 1U; i <= 40U; ++i)
    {
        quil_grandchild_row_t g;
        if (quil_grandchild_get_auto(&db, (uint16_t)i, &g) == QUIL_OK)
        {
            CHECK(!cascaded[g.child_id + 40]);
        }
    }
    for (i = 1U; i <= 5U; ++i)
    {
        quil_keeper_row_t k;
        CHECK(quil_keeper_get_auto(&db, (uint8_t)i, &k) == QUIL_OK);
    }
    CHECK(lost_in[QUIL_TABLE_PARENT_ID] > 0U);
    CHECK(lost_in[QUIL_TABLE_CHILD_ID] == gone + nulled);
    CHECK(lost_in[QUIL_TABLE_KEEPER_ID] == 5U);
    check_consistent();
    /* A keeper can be deleted, not written back naming a lost parent; a
       parent of a lost id, and a child of it, can be inserted again. */
    {
        quil_keeper_row_t k;
        const quil_parent_row_t p = parent_row(1U);
        const quil_child_row_t c = child_row(500, 1U, 1U);
        CHECK(quil_keeper_get_auto(&db, 1U, &k) == QUIL_OK);
        CHECK(quil_keeper_update_auto(&db, &k) == QUIL_ERR_CONSTRAINT);
        CHECK(quil_keeper_delete_auto(&db, 1U) == QUIL_OK);
        CHECK(quil_parent_insert_auto(&db, &p) == QUIL_OK);
        CHECK(quil_child_insert_auto(&db, &c) == QUIL_OK);
    }
    check_consistent();
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    if (strcmp(group, "rebuilds") == 0)
    {
        check_rebuilds();
    }
    if (strcmp(group, "wrappers") == 0)
    {
        check_wrappers();
    }
    if (strcmp(group, "ondelete") == 0)
    {
        check_delete_cases();
        check_reverse_read_fault();
        check_self_set_null();
        check_self_set_null_unique();
        check_set_null_unique_keys();
        check_deferred_bound();
    }
    if (strcmp(group, "repair") == 0)
    {
        check_repair_by_key();
        check_repair_of_looping_row();
        check_lost_parents();
    }
    if (strcmp(group, "cuts") == 0)
    {
        check_power_cuts(argc > 2 && strcmp(argv[2], "full") == 0);
    }
#ifdef QUIL_TEST_MAX_STACK
    if (strcmp(group, "stack") == 0)
    {
        check_stack();
    }
#endif
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
