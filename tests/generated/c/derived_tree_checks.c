/* Checks of the derived-tree layer on the RAM flash simulator: which root
 * offsets name a secondary-index or foreign-key tree, the rebuild queue, the
 * lookup and insert wrappers, and rebuilds through the dispatcher with
 * rebuild functions of this program's own, which rebuild a tree of long
 * entries from its table tree so that a few hundred rows make three levels
 * (the table code's rebuilds of real rows are checked with the table
 * actions): the replaced tree is given up whole, damaged or not, readers of the
 * older snapshot keep it, and power cuts leave every index equal to its
 * table. Compiled in one translation unit with the emitted runtime text.
 * Usage: derived_tree_checks [offsets|wrappers|rebuilds|damage|readers|cuts
 * [full]]; without a group offsets, wrappers, rebuilds, damage and readers
 * run. */
#include <stdlib.h>

#include "generated/c/tree_blocks.h"
#include "generated/c/torn_trees.h"

/* ---- The schema's derived trees ------------------------------------------ */

/* One derived tree: its slot, the table it follows and that table's
   replica count. */
typedef struct
{
    bool fk;
    uint32_t slot;
    uint32_t table;
    uint8_t rc;
} derived_t;

static const derived_t trees[] = {
    {false, 0U, 0U, 1U}, {false, 1U, 1U, 2U}, {false, 2U, 2U, 1U}, {false, 3U, 5U, 3U},
    {true, 0U, 0U, 1U},  {true, 1U, 2U, 1U},
};
#define TREES (sizeof(trees) / sizeof(trees[0]))
#define TABLES 6U
static const uint8_t table_rc[TABLES] = {1U, 2U, 1U, 1U, 1U, 3U};

#define ELEMENT sizeof(((quil_superblock_t *)0)->index_roots[0])
#define INDEX_OFFSET(s) ((uint16_t)(offsetof(quil_superblock_t, index_roots) + (s) * ELEMENT))
#define FK_OFFSET(s) ((uint16_t)(offsetof(quil_superblock_t, fk_roots) + (s) * ELEMENT))
#define TABLE_OFFSET(s) ((uint16_t)(offsetof(quil_superblock_t, table_roots) + (s) * ELEMENT))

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

static const derived_t *tree_of(bool fk, uint32_t slot)
{
    uint32_t i;
    for (i = 0U; i < TREES; ++i)
    {
        if (trees[i].fk == fk && trees[i].slot == slot)
        {
            return &trees[i];
        }
    }
    return NULL;
}

/* ---- Rows and their entries ----------------------------------------------- */

/* A row is (id, v) under the four-byte big-endian id. Its entry in every
   derived tree of its table is keyed by v, id and filler, and carries a value
   made of the id: entry_value bytes, ENTRY_VALUE but in the deep trees of the
   rebuild and damage checks, whose entries are as long as a leaf holds
   inline, up to DEEP_VALUE_MAX, so that a few hundred rows make three
   levels. */
#define ENTRY_KEY 24U
#define ENTRY_VALUE 48U
#define DEEP_VALUE_MAX 400U
#define DEEP_INLINE_MAX (QUIL_LEAF_DIRECT_PAYLOAD_CAP_(ENTRY_KEY, 1U) - 3U - ENTRY_KEY)
#define DEEP_VALUE (DEEP_INLINE_MAX < DEEP_VALUE_MAX ? DEEP_INLINE_MAX : DEEP_VALUE_MAX)
#define MAX_ID 4096U

static uint32_t entry_value = ENTRY_VALUE;

static uint32_t rows[TABLES][MAX_ID]; /* v + 1, 0 = absent */

static uint32_t be32(const uint8_t *k)
{
    return ((uint32_t)k[0] << 24) | ((uint32_t)k[1] << 16) | ((uint32_t)k[2] << 8) | (uint32_t)k[3];
}

static void entry_of(uint32_t id, uint32_t v, uint8_t *key, uint8_t *value)
{
    uint32_t i;
    key_bytes(v, key);
    key_bytes(id, key + 4);
    for (i = 8U; i < ENTRY_KEY; ++i)
    {
        key[i] = (uint8_t)(id * 31U + i);
    }
    for (i = 0U; i < entry_value; ++i)
    {
        value[i] = (uint8_t)(id + 7U * i);
    }
}

/* Writes or deletes a row in its table tree and its derived trees through
   the insert wrapper, as the row functions will. */
static quil_status_t write_row(quil_txn_t *txn, uint32_t table, uint32_t id, uint32_t v, bool delete_it)
{
    uint8_t k[4];
    uint8_t val[4];
    uint8_t ek[ENTRY_KEY];
    uint8_t ev[DEEP_VALUE_MAX];
    quil_block_ref_t *root = &db.superblock.table_roots[table];
    quil_status_t st;
    uint32_t i;
    key_bytes(id, k);
    key_bytes(v, val);
    if (rows[table][id] != 0U)
    {
        entry_of(id, rows[table][id] - 1U, ek, ev);
        for (i = 0U; i < TREES; ++i)
        {
            if (trees[i].table != table)
            {
                continue;
            }
            st = quil_derived_insert_msg_with_rebuild(txn, tree_offset(&trees[i]), QUIL_MSG_DELETE, ek, ENTRY_KEY, NULL, 0U, table_rc[table], tree_owner(&trees[i]));
            if (st != QUIL_OK)
            {
                return st;
            }
        }
    }
    st = quil_betree_insert_msg(txn, root, delete_it ? QUIL_MSG_DELETE : QUIL_MSG_INSERT, k, 4U, delete_it ? NULL : val, delete_it ? 0U : 4U, root, table_rc[table], QUIL_OWNER_TABLE(table));
    if (st != QUIL_OK)
    {
        return st;
    }
    rows[table][id] = delete_it ? 0U : v + 1U;
    if (delete_it)
    {
        return QUIL_OK;
    }
    entry_of(id, v, ek, ev);
    for (i = 0U; i < TREES; ++i)
    {
        if (trees[i].table != table)
        {
            continue;
        }
        st = quil_derived_insert_msg_with_rebuild(txn, tree_offset(&trees[i]), QUIL_MSG_INSERT, ek, ENTRY_KEY, ev, entry_value, table_rc[table], tree_owner(&trees[i]));
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

/* ---- The test rebuild functions --------------------------------------------- */

static uint32_t hook_fail_after = UINT32_MAX; /* entries written before QUIL_ERR_FULL */
static const derived_t *hook_last;
static uint32_t rebuild_calls;

/* Rebuilds a derived tree from its table tree in the writer's working
   superblock, as the table code's rebuild functions do. */
static quil_status_t rebuild_from_table(quil_db_t *d, bool fk, uint32_t slot, uint32_t table, quil_block_ref_t *out_root_ref)
{
    quil_txn_t t = {d, &d->superblock, 0U};
    const derived_t *tree = tree_of(fk, slot);
    quil_block_ref_t root;
    quil_status_t st;
    uint32_t n = 0U;
    ++rebuild_calls;
    hook_last = tree;
    if (tree == NULL || tree->table != table)
    {
        return QUIL_ERR_PARAM;
    }
    memset(&root, 0, sizeof(root));
    st = quil_raw_scan_open(&t, &d->superblock.table_roots[table], table_rc[table], TABLE_OFFSET(table), QUIL_OWNER_TABLE(table), &d->rebuild_scan_buf_);
    while (st == QUIL_OK)
    {
        uint8_t k[8];
        uint8_t v[8];
        uint32_t klen = 0U;
        uint32_t vlen = 0U;
        uint8_t ek[ENTRY_KEY];
        uint8_t ev[DEEP_VALUE_MAX];
        st = quil_raw_scan_next(&t, &d->rebuild_scan_buf_, k, sizeof(k), &klen, v, sizeof(v), &vlen);
        if (st != QUIL_OK)
        {
            break;
        }
        if (klen != 4U || vlen != 4U)
        {
            return QUIL_ERR_CORRUPT;
        }
        if (n++ >= hook_fail_after)
        {
            return QUIL_ERR_FULL;
        }
        entry_of(be32(k), be32(v), ek, ev);
        st = quil_betree_insert_msg(&t, &root, QUIL_MSG_INSERT, ek, ENTRY_KEY, ev, entry_value, &root, tree->rc, tree_owner(tree));
    }
    if (st != QUIL_DONE)
    {
        return st;
    }
    *out_root_ref = root;
    return QUIL_OK;
}

/* The names the dispatcher calls for the schema's derived trees. */
quil_status_t quil_internal_rebuild_index_t0_ix_t0_v(quil_db_t *d, quil_block_ref_t *out_root_ref);
quil_status_t quil_internal_rebuild_index_t1_ix_t1_v(quil_db_t *d, quil_block_ref_t *out_root_ref);
quil_status_t quil_internal_rebuild_index_t2_ix_t2_v(quil_db_t *d, quil_block_ref_t *out_root_ref);
quil_status_t quil_internal_rebuild_index_t5_ix_t5_v(quil_db_t *d, quil_block_ref_t *out_root_ref);
quil_status_t quil_internal_rebuild_fk_t0_p(quil_db_t *d, quil_block_ref_t *out_root_ref);
quil_status_t quil_internal_rebuild_fk_t2_p(quil_db_t *d, quil_block_ref_t *out_root_ref);

quil_status_t quil_internal_rebuild_index_t0_ix_t0_v(quil_db_t *d, quil_block_ref_t *out_root_ref)
{
    return rebuild_from_table(d, false, QUIL_IDX_T0_IX_T0_V, 0U, out_root_ref);
}

quil_status_t quil_internal_rebuild_index_t1_ix_t1_v(quil_db_t *d, quil_block_ref_t *out_root_ref)
{
    return rebuild_from_table(d, false, QUIL_IDX_T1_IX_T1_V, 1U, out_root_ref);
}

quil_status_t quil_internal_rebuild_index_t2_ix_t2_v(quil_db_t *d, quil_block_ref_t *out_root_ref)
{
    return rebuild_from_table(d, false, QUIL_IDX_T2_IX_T2_V, 2U, out_root_ref);
}

quil_status_t quil_internal_rebuild_index_t5_ix_t5_v(quil_db_t *d, quil_block_ref_t *out_root_ref)
{
    return rebuild_from_table(d, false, QUIL_IDX_T5_IX_T5_V, 5U, out_root_ref);
}

quil_status_t quil_internal_rebuild_fk_t0_p(quil_db_t *d, quil_block_ref_t *out_root_ref)
{
    return rebuild_from_table(d, true, QUIL_FK_T0_P, 0U, out_root_ref);
}

quil_status_t quil_internal_rebuild_fk_t2_p(quil_db_t *d, quil_block_ref_t *out_root_ref)
{
    return rebuild_from_table(d, true, QUIL_FK_T2_P, 2U, out_root_ref);
}

/* The repair checks the foreign keys through the table code, which this
   program does not link: every table reads as checked. */
quil_status_t quil_internal_check_fk_t0_p(quil_txn_t *snap, uint8_t *key, uint32_t *klen, bool *out_orphan)
{
    (void)snap;
    (void)key;
    (void)klen;
    *out_orphan = false;
    return QUIL_DONE;
}

quil_status_t quil_internal_check_fk_t2_p(quil_txn_t *snap, uint8_t *key, uint32_t *klen, bool *out_orphan)
{
    return quil_internal_check_fk_t0_p(snap, key, klen, out_orphan);
}

quil_status_t quil_internal_orphan_fk_t0_p(quil_db_t *d, const uint8_t *key, uint32_t klen)
{
    (void)d;
    (void)key;
    (void)klen;
    return QUIL_OK;
}

quil_status_t quil_internal_orphan_fk_t2_p(quil_db_t *d, const uint8_t *key, uint32_t klen)
{
    return quil_internal_orphan_fk_t0_p(d, key, klen);
}

/* The repair machine deletes rows through the table code, which this
   program does not link; nothing here queues a row deletion. */
quil_status_t quil_repair_delete_row_(quil_db_t *d, quil_table_id_t table_id, const uint8_t *key, uint8_t klen)
{
    (void)d;
    (void)table_id;
    (void)key;
    (void)klen;
    return QUIL_ERR_CORRUPT;
}

/* ---- Reading trees back ----------------------------------------------------- */

typedef struct
{
    uint32_t v;
    uint32_t id;
} pair_t;

static pair_t expected[MAX_ID];
static uint32_t expected_count;

static int pair_order(const void *a, const void *b)
{
    const pair_t *x = (const pair_t *)a;
    const pair_t *y = (const pair_t *)b;
    if (x->v != y->v)
    {
        return x->v < y->v ? -1 : 1;
    }
    return x->id < y->id ? -1 : (x->id > y->id ? 1 : 0);
}

/* The rows of a table tree as txn sees it, in entry order; false when the
   scan fails. */
static bool table_pairs(quil_txn_t *txn, uint32_t table)
{
    quil_raw_iter_t iter;
    quil_status_t st;
    expected_count = 0U;
    st = quil_raw_scan_open(txn, &txn->sb->table_roots[table], table_rc[table], TABLE_OFFSET(table), QUIL_OWNER_TABLE(table), &iter);
    while (st == QUIL_OK && expected_count < MAX_ID)
    {
        uint8_t k[8];
        uint8_t v[8];
        uint32_t klen = 0U;
        uint32_t vlen = 0U;
        st = quil_raw_scan_next(txn, &iter, k, sizeof(k), &klen, v, sizeof(v), &vlen);
        if (st == QUIL_OK)
        {
            if (klen != 4U || vlen != 4U)
            {
                return false;
            }
            expected[expected_count].id = be32(k);
            expected[expected_count].v = be32(v);
            ++expected_count;
        }
    }
    if (st != QUIL_DONE)
    {
        printf("table %u: scan status %d\n", (unsigned)table, (int)st);
        return false;
    }
    qsort(expected, expected_count, sizeof(expected[0]), pair_order);
    return true;
}

/* Whether a table tree holds exactly the rows the checks wrote. */
static bool table_is_model(quil_txn_t *txn, uint32_t table)
{
    uint32_t id;
    uint32_t n = 0U;
    if (!table_pairs(txn, table))
    {
        return false;
    }
    for (id = 0U; id < MAX_ID; ++id)
    {
        n += rows[table][id] != 0U ? 1U : 0U;
    }
    if (n != expected_count)
    {
        return false;
    }
    for (n = 0U; n < expected_count; ++n)
    {
        if (rows[table][expected[n].id] != expected[n].v + 1U)
        {
            return false;
        }
    }
    return true;
}

/* Whether a derived tree holds exactly the entries of its table's rows,
   keys and values; a scan cut short by iter_limit keys is read on from
   where a caller left it. */
static bool tree_scan_matches(quil_txn_t *txn, quil_raw_iter_t *iter, uint32_t from, uint32_t to)
{
    uint32_t n;
    for (n = from; n < to; ++n)
    {
        uint8_t k[ENTRY_KEY + 8U];
        uint8_t v[DEEP_VALUE_MAX + 8U];
        uint8_t ek[ENTRY_KEY];
        uint8_t ev[DEEP_VALUE_MAX];
        uint32_t klen = 0U;
        uint32_t vlen = 0U;
        quil_status_t st = quil_raw_scan_next(txn, iter, k, sizeof(k), &klen, v, sizeof(v), &vlen);
        if (st != QUIL_OK)
        {
            printf("entry %u of %u: status %d\n", (unsigned)n, (unsigned)expected_count, (int)st);
            return false;
        }
        entry_of(expected[n].id, expected[n].v, ek, ev);
        if (klen != ENTRY_KEY || vlen != entry_value || memcmp(k, ek, ENTRY_KEY) != 0 || memcmp(v, ev, entry_value) != 0)
        {
            printf("entry %u: (%u, %u) expected, key of length %u read\n", (unsigned)n, (unsigned)expected[n].v, (unsigned)expected[n].id, (unsigned)klen);
            return false;
        }
    }
    return true;
}

static quil_status_t open_tree(quil_txn_t *txn, const derived_t *d, quil_raw_iter_t *iter)
{
    return quil_raw_scan_open(txn, tree_root(txn->sb, d), d->rc, tree_offset(d), tree_owner(d), iter);
}

static bool tree_is_table(quil_txn_t *txn, const derived_t *d)
{
    quil_raw_iter_t iter;
    if (!table_pairs(txn, d->table) || open_tree(txn, d, &iter) != QUIL_OK || !tree_scan_matches(txn, &iter, 0U, expected_count))
    {
        return false;
    }
    return quil_raw_scan_next(txn, &iter, NULL, 0U, NULL, NULL, 0U, NULL) == QUIL_DONE;
}

static bool every_tree_is_table(quil_txn_t *txn)
{
    uint32_t i;
    bool ok = true;
    for (i = 0U; i < TREES; ++i)
    {
        if (!tree_is_table(txn, &trees[i]))
        {
            printf("%s slot %u differs from table %u\n", trees[i].fk ? "foreign key" : "index", (unsigned)trees[i].slot, (unsigned)trees[i].table);
            ok = false;
        }
    }
    return ok;
}

/* ---- Blocks ---------------------------------------------------------------- */

static uint32_t reached[(QUIL_BLOCK_COUNT + 31U) / 32U];

/* Walks one tree as committed in sb, marking every node in reached; false
   when a node is reached a second time, from this tree or an earlier one,
   or the walk fails. */
static bool reach_tree(const quil_superblock_t *sb, const quil_block_ref_t *root, uint8_t rc, uint16_t owner_id)
{
    quil_tree_walk_t walk;
    quil_tree_walk_level_t *level = NULL;
    quil_status_t st;
    bool ok = true;
    quil_tree_walk_begin_(&walk, &db, root, rc, owner_id, sb->commit_seq, 0U);
    walk.check_tags = true;
    while ((st = quil_tree_walk_next_(&walk, &level)) == QUIL_OK)
    {
        uint8_t r;
        if (quil_retire_bitmap_test_(reached, level->ref.replicas[0]))
        {
            printf("block %llu reached twice\n", (unsigned long long)level->ref.replicas[0]);
            ok = false;
        }
        for (r = 0U; r < rc; ++r)
        {
            quil_retire_bitmap_set_(reached, level->ref.replicas[r]);
        }
    }
    return ok && st == QUIL_DONE && !walk.unreadable;
}

static bool reach_all_trees(const quil_superblock_t *sb)
{
    uint32_t n;
    bool ok = true;
    memset(reached, 0, sizeof(reached));
    for (n = 0U; n < QUIL_SB_ROOT_SLOTS_; ++n)
    {
        uint16_t owner_id = 0U;
        uint8_t rc = 0U;
        const quil_block_ref_t *root = quil_sb_root_slot_(sb, n, &owner_id, &rc);
        ok = reach_tree(sb, root, rc, owner_id) && ok;
    }
    return ok;
}

/* The blocks of one tree alone, in reached. */
static uint32_t reach_one(const quil_superblock_t *sb, const derived_t *d)
{
    uint32_t w;
    uint32_t n = 0U;
    memset(reached, 0, sizeof(reached));
    CHECK(reach_tree(sb, tree_root(sb, d), d->rc, tree_owner(d)));
    for (w = 0U; w < (uint32_t)((QUIL_BLOCK_COUNT + 31U) / 32U); ++w)
    {
        uint32_t bits = reached[w];
        for (; bits != 0U; bits &= bits - 1U)
        {
            ++n;
        }
    }
    return n;
}

static uint64_t free_blocks(void)
{
    return quil_free_blocks(&db);
}

/* The height of a tree: 1 for a root leaf. */
static uint32_t tree_height(const quil_superblock_t *sb, const derived_t *d)
{
    quil_tree_walk_t walk;
    quil_tree_walk_level_t *level = NULL;
    uint32_t height = 0U;
    quil_tree_walk_begin_(&walk, &db, tree_root(sb, d), d->rc, tree_owner(d), sb->commit_seq, 0U);
    while (quil_tree_walk_next_(&walk, &level) == QUIL_OK)
    {
        if (!level->internal && walk.depth > height)
        {
            height = walk.depth;
        }
    }
    return height;
}


/* ---- Databases and transactions ----------------------------------------------- */

/* An empty database as format leaves it, no rows; rebuilds go to the
   table-tree rebuild. */
static void fresh_database(void)
{
    format_database();
    memset(rows, 0, sizeof(rows));
    hook_fail_after = UINT32_MAX;
    entry_value = ENTRY_VALUE;
}

static void clear_flags(void)
{
    memset((void *)db.derived_rebuild_pending_index, 0, sizeof(db.derived_rebuild_pending_index));
    memset((void *)db.derived_rebuild_pending_fk, 0, sizeof(db.derived_rebuild_pending_fk));
}

/* The flags set: index slots count once, foreign-key slots add
   QUIL_SB_INDEX_CAPACITY; the last set one in *last. */
static uint32_t flags_set(uint32_t *last)
{
    uint32_t n = 0U;
    uint32_t s;
    for (s = 0U; s < QUIL_SB_INDEX_CAPACITY; ++s)
    {
        if (db.derived_rebuild_pending_index[s] != 0U)
        {
            CHECK(db.derived_rebuild_pending_index[s] == 1U);
            ++n;
            *last = s;
        }
    }
    for (s = 0U; s < QUIL_SB_FK_CAPACITY; ++s)
    {
        if (db.derived_rebuild_pending_fk[s] != 0U)
        {
            CHECK(db.derived_rebuild_pending_fk[s] == 1U);
            ++n;
            *last = QUIL_SB_INDEX_CAPACITY + s;
        }
    }
    return n;
}

static quil_txn_t writer_txn(void)
{
    quil_txn_t t;
    t.db = &db;
    t.sb = &db.superblock;
    t.serial = 0U;
    return t;
}

/* Rows 0 .. n-1 of a table, v = f(id), committed every 250 rows. */
static void fill_table(uint32_t table, uint32_t n, uint32_t mult)
{
    quil_writer_ctx_t txn;
    quil_txn_t t = writer_txn();
    uint32_t id;
    bool ok = true;
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    for (id = 0U; id < n && ok; ++id)
    {
        if (id % 250U == 249U)
        {
            /* Blocks a transaction retires are free only after its commit. */
            CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
            CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        }
        const quil_status_t st = write_row(&t, table, id, (id * mult) % 1000U, false);
        if (st != QUIL_OK)
        {
            printf("table %u, row %u of %u: status %d, %llu blocks free\n", (unsigned)table, (unsigned)id, (unsigned)n, (int)st, (unsigned long long)free_blocks());
            ok = false;
        }
    }
    CHECK(ok);
    CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
}

/* One rebuild in a transaction of its own; the commit's status. */
static quil_status_t rebuild_txn(const derived_t *d, quil_status_t *rebuild_status)
{
    quil_writer_ctx_t txn;
    quil_txn_t t = writer_txn();
    quil_status_t st;
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    st = quil_rebuild_derived_root_locked_(&t, tree_offset(d));
    if (rebuild_status != NULL)
    {
        *rebuild_status = st;
    }
    return quil_transaction_write_commit_(&db, &txn, st);
}

/* ---- Offsets, queue and dispatch ---------------------------------------------- */

typedef struct
{
    const char *name;
    uint16_t offset;
    int32_t flag;            /* flag index (foreign keys after the index slots), -1: none */
    quil_status_t dispatched; /* what the dispatcher answers */
} offset_case_t;

/* The tree engine's flag by owner: a derived tree's queues its rebuild, a
   table's own tree asks for the walk of the primary trees again, other
   owners change nothing. */
static void check_flag_owners(void)
{
    static const struct
    {
        uint16_t owner;
        int32_t flag; /* as in flags_set, -1: none */
        bool remap;
    } cases[] = {
        {QUIL_OWNER_INDEX(3U), 3, false},
        {QUIL_OWNER_FK(1U), (int32_t)QUIL_SB_INDEX_CAPACITY + 1, false},
        {QUIL_OWNER_TABLE(2U), -1, true},
        {QUIL_OWNER_SB, -1, false},
        {QUIL_OWNER_INDEX(QUIL_SB_INDEX_CAPACITY), -1, false},
        {QUIL_OWNER_FK(QUIL_SB_FK_CAPACITY), -1, false},
    };
    uint32_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        uint32_t last = UINT32_MAX;
        clear_flags();
        db.retire_pending_remap_ = false;
        quil_flag_tree_corrupt_for_repair_(&db, cases[i].owner);
        quil_flag_tree_corrupt_for_repair_(&db, cases[i].owner);
        CHECK(db.retire_pending_remap_ == cases[i].remap);
        if (cases[i].flag < 0)
        {
            CHECK(flags_set(&last) == 0U);
        }
        else
        {
            CHECK(flags_set(&last) == 1U && last == (uint32_t)cases[i].flag);
        }
    }
    db.retire_pending_remap_ = false;
    clear_flags();
}

static void check_offsets(void)
{
    const uint16_t index_end = (uint16_t)(offsetof(quil_superblock_t, index_roots) + sizeof(((quil_superblock_t *)0)->index_roots));
    const uint16_t fk_end = (uint16_t)(offsetof(quil_superblock_t, fk_roots) + sizeof(((quil_superblock_t *)0)->fk_roots));
    /* One past index_roots is fk_roots[0] when the arrays touch. */
    const int32_t after_index = index_end == FK_OFFSET(0U) ? (int32_t)QUIL_SB_INDEX_CAPACITY : -1;
    /* Capacity slots past the schema's own have no rebuild function. */
    const offset_case_t cases[] = {
        {"first index slot", INDEX_OFFSET(0U), 0, QUIL_OK},
        {"last index slot of the schema", INDEX_OFFSET(3U), 3, QUIL_OK},
        {"last index element", INDEX_OFFSET(QUIL_SB_INDEX_CAPACITY - 1U), (int32_t)QUIL_SB_INDEX_CAPACITY - 1, QUIL_SB_INDEX_CAPACITY - 1U == 3U ? QUIL_OK : QUIL_ERR_CORRUPT},
        {"first foreign-key slot", FK_OFFSET(0U), (int32_t)QUIL_SB_INDEX_CAPACITY, QUIL_OK},
        {"last foreign-key element", FK_OFFSET(QUIL_SB_FK_CAPACITY - 1U), (int32_t)(QUIL_SB_INDEX_CAPACITY + QUIL_SB_FK_CAPACITY) - 1, QUIL_SB_FK_CAPACITY - 1U == 1U ? QUIL_OK : QUIL_ERR_CORRUPT},
        {"inside the first index element", (uint16_t)(INDEX_OFFSET(0U) + 1U), -1, QUIL_ERR_CORRUPT},
        {"inside the last foreign-key element", (uint16_t)(FK_OFFSET(QUIL_SB_FK_CAPACITY - 1U) + 1U), -1, QUIL_ERR_CORRUPT},
        {"first table slot", TABLE_OFFSET(0U), -1, QUIL_ERR_CORRUPT},
        {"one past index_roots", index_end, after_index, after_index >= 0 ? QUIL_OK : QUIL_ERR_CORRUPT},
        {"one past fk_roots", fk_end, -1, QUIL_ERR_CORRUPT},
        {"start of the superblock", 0U, -1, QUIL_ERR_CORRUPT},
        {"far past the superblock", 0xFFFFU, -1, QUIL_ERR_CORRUPT},
    };
    uint32_t i;
    fresh_database();
    fill_table(0U, 5U, 3U);
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const offset_case_t *c = &cases[i];
        const quil_superblock_t before = db.superblock;
        uint32_t last = UINT32_MAX;
        quil_status_t rebuilt = QUIL_OK;
        uint32_t calls = rebuild_calls;
        quil_writer_ctx_t txn;
        quil_txn_t t = writer_txn();
        int before_failures = failures;
        CHECK(quil_root_sb_offset_is_derived_(c->offset) == (c->flag >= 0));
        clear_flags();
        quil_enqueue_derived_rebuild_(&db, c->offset);
        quil_enqueue_derived_rebuild_(&db, c->offset);
        if (c->flag < 0)
        {
            CHECK(flags_set(&last) == 0U);
        }
        else
        {
            CHECK(flags_set(&last) == 1U && last == (uint32_t)c->flag);
        }
        hook_last = NULL;
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        rebuilt = quil_rebuild_derived_root_locked_(&t, c->offset);
        CHECK(rebuilt == c->dispatched);
        CHECK(rebuild_calls - calls == (c->dispatched == QUIL_OK ? 1U : 0U));
        if (c->dispatched == QUIL_OK)
        {
            /* The function of that very slot ran. */
            const bool fk = (uint32_t)c->flag >= QUIL_SB_INDEX_CAPACITY;
            CHECK(hook_last == tree_of(fk, fk ? (uint32_t)c->flag - QUIL_SB_INDEX_CAPACITY : (uint32_t)c->flag));
        }
        else
        {
            CHECK(memcmp(&before.index_roots, &db.superblock.index_roots, sizeof(before.index_roots)) == 0);
            CHECK(memcmp(&before.fk_roots, &db.superblock.fk_roots, sizeof(before.fk_roots)) == 0);
            CHECK(memcmp(&before.table_roots, &db.superblock.table_roots, sizeof(before.table_roots)) == 0);
        }
        (void)quil_transaction_write_commit_(&db, &txn, rebuilt);
        if (failures != before_failures)
        {
            printf("  offset case: %s (%u)\n", c->name, (unsigned)c->offset);
        }
    }
    check_flag_owners();
}

/* ---- The wrappers ------------------------------------------------------------- */

static quil_status_t lookup_entry(quil_txn_t *txn, const derived_t *d, uint32_t id, uint32_t v, uint16_t offset)
{
    uint8_t ek[ENTRY_KEY];
    uint8_t ev[DEEP_VALUE_MAX];
    uint8_t got[DEEP_VALUE_MAX];
    uint32_t len = 0U;
    quil_status_t st;
    entry_of(id, v, ek, ev);
    st = quil_derived_lookup_with_rebuild(txn, offset, d->rc, ek, ENTRY_KEY, got, sizeof(got), &len, tree_owner(d));
    if (st == QUIL_OK && (len != entry_value || memcmp(got, ev, entry_value) != 0))
    {
        return QUIL_ERR_CORRUPT;
    }
    return st;
}

static void check_wrappers(void)
{
    const derived_t *ix = tree_of(false, 1U);
    const derived_t *empty = tree_of(false, 3U);
    quil_txn_t t = writer_txn();
    quil_superblock_t snapshot;
    quil_txn_t reader = {&db, &snapshot, 0U};
    quil_writer_ctx_t txn;
    quil_block_ref_t root;
    uint8_t ek[ENTRY_KEY];
    uint8_t ev[DEEP_VALUE_MAX];
    uint32_t last = 0U;
    quil_db_t uninitialised;
    quil_txn_t bad = {&uninitialised, &uninitialised.superblock, 0U};
    uint32_t len = 0U;

    fresh_database();
    /* The insert wrapper moves the working slot to each new root. */
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    CHECK(write_row(&t, 1U, 1U, 10U, false) == QUIL_OK);
    CHECK(db.superblock.index_roots[1].replicas[0] != 0U && db.superblock.index_roots[1].replicas[1] != 0U);
    root = db.superblock.index_roots[1];
    CHECK(write_row(&t, 1U, 2U, 20U, false) == QUIL_OK);
    CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
    CHECK(tree_is_table(&t, ix));
    (void)root;

    /* Lookups: found, not found, in the transaction's own snapshot. */
    snapshot = db.superblock;
    CHECK(lookup_entry(&reader, ix, 1U, 10U, INDEX_OFFSET(1U)) == QUIL_OK);
    CHECK(lookup_entry(&reader, ix, 1U, 11U, INDEX_OFFSET(1U)) == QUIL_ERR_NOT_FOUND);
    memset(&snapshot.index_roots[1], 0, sizeof(snapshot.index_roots[1]));
    CHECK(lookup_entry(&reader, ix, 1U, 10U, INDEX_OFFSET(1U)) == QUIL_ERR_NOT_FOUND);
    CHECK(lookup_entry(&t, ix, 1U, 10U, INDEX_OFFSET(1U)) == QUIL_OK);
    CHECK(lookup_entry(&t, empty, 1U, 10U, INDEX_OFFSET(3U)) == QUIL_ERR_NOT_FOUND);
    CHECK(flags_set(&last) == 0U);

    /* Refused: an uninitialised handle, a slot past the superblock. */
    memset(&uninitialised, 0, sizeof(uninitialised));
    entry_of(1U, 10U, ek, ev);
    CHECK(quil_derived_lookup_with_rebuild(&bad, INDEX_OFFSET(1U), 2U, ek, ENTRY_KEY, ev, ENTRY_VALUE, &len, tree_owner(ix)) == QUIL_ERR_PARAM);
    CHECK(quil_derived_insert_msg_with_rebuild(&bad, INDEX_OFFSET(1U), QUIL_MSG_INSERT, ek, ENTRY_KEY, ev, ENTRY_VALUE, 2U, tree_owner(ix)) == QUIL_ERR_PARAM);
    CHECK(quil_derived_lookup_with_rebuild(&t, (uint16_t)(sizeof(quil_superblock_t) - 1U), 2U, ek, ENTRY_KEY, ev, ENTRY_VALUE, &len, tree_owner(ix)) == QUIL_ERR_PARAM);

    /* A refused write leaves the slot as it was. */
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    root = db.superblock.index_roots[1];
    CHECK(quil_derived_insert_msg_with_rebuild(&t, INDEX_OFFSET(1U), QUIL_MSG_INSERT, ek, 0U, ev, ENTRY_VALUE, 2U, tree_owner(ix)) == QUIL_ERR_PARAM);
    CHECK(memcmp(&root, &db.superblock.index_roots[1], sizeof(root)) == 0);
    txn_roll_back(&txn);

    /* Damage: every replica of the index root erased. Lookups and writes
       queue the slot and ask for repair, with no data-loss report, since
       the index loses nothing; a write leaves the slot as it was. The same
       damage under a table's slot is the tree's own answer. */
    erase_replicas(&db.superblock.index_roots[1], 2U);
    snapshot = db.superblock;
    reports = 0U;
    CHECK(lookup_entry(&reader, ix, 1U, 10U, INDEX_OFFSET(1U)) == QUIL_ERR_CORRUPT_NEEDS_REPAIR);
    CHECK(reports == 0U);
    CHECK(flags_set(&last) == 1U && last == 1U);
    clear_flags();
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    root = db.superblock.index_roots[1];
    entry_of(3U, 30U, ek, ev);
    CHECK(quil_derived_insert_msg_with_rebuild(&t, INDEX_OFFSET(1U), QUIL_MSG_INSERT, ek, ENTRY_KEY, ev, ENTRY_VALUE, 2U, tree_owner(ix)) == QUIL_ERR_CORRUPT_NEEDS_REPAIR);
    CHECK(memcmp(&root, &db.superblock.index_roots[1], sizeof(root)) == 0);
    CHECK(flags_set(&last) == 1U && last == 1U);
    txn_roll_back(&txn);
    clear_flags();
    erase_replicas(&db.superblock.table_roots[1], 2U);
    {
        uint8_t k[4];
        quil_status_t st;
        key_bytes(1U, k);
        reports = 0U;
        st = quil_derived_lookup_with_rebuild(&t, TABLE_OFFSET(1U), 2U, k, 4U, ev, ENTRY_VALUE, &len, QUIL_OWNER_TABLE(1U));
        CHECK(st == QUIL_ERR_NOT_FOUND && reports == 1U);
    }
    CHECK(flags_set(&last) == 0U);

    /* An empty tree answers for itself: nothing to rebuild. */
    CHECK(lookup_entry(&t, empty, 1U, 10U, INDEX_OFFSET(3U)) == QUIL_ERR_NOT_FOUND);
    CHECK(flags_set(&last) == 0U);
}

/* ---- Rebuilds ------------------------------------------------------------------ */

static uint32_t old_blocks[(QUIL_BLOCK_COUNT + 31U) / 32U];
static uint32_t in_use_before[(QUIL_BLOCK_COUNT + 31U) / 32U];

/* Notes the blocks of a tree about to be replaced and the bitmap. */
static void note_old_tree(const derived_t *d)
{
    (void)reach_one(&db.superblock, d);
    memcpy(old_blocks, reached, sizeof(old_blocks));
    memcpy(in_use_before, db.in_use_bitmap, sizeof(in_use_before));
}

/* After a committed rebuild: every block of the old tree that the walk
   reached is free, nothing else was freed, and every tree is whole, each
   block reached once and in use. */
static void check_only_old_tree_freed(const derived_t *d, bool all_old_freed)
{
    uint64_t id;
    uint32_t wrong = 0U;
    for (id = QUIL_METADATA_BLOCKS; id < QUIL_BLOCK_COUNT; ++id)
    {
        const bool was = quil_retire_bitmap_test_(in_use_before, id);
        const bool is = quil_in_use_bitmap_test_(&db, id);
        const bool old = quil_retire_bitmap_test_(old_blocks, id);
        if ((was && !is && !old) || (all_old_freed && old && is && quil_retire_bitmap_test_(in_use_before, id)))
        {
            ++wrong;
        }
    }
    CHECK(wrong == 0U);
    CHECK(reach_all_trees(&db.superblock));
    for (id = QUIL_METADATA_BLOCKS; id < QUIL_BLOCK_COUNT; ++id)
    {
        if (quil_retire_bitmap_test_(reached, id) && !quil_in_use_bitmap_test_(&db, id))
        {
            ++wrong;
        }
    }
    CHECK(wrong == 0U);
    (void)d;
}

/* The in-RAM bitmap equals, bit for bit over the data blocks, one rebuilt
   from the roots. */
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

/* Pages of 256 bytes hold entries of under 100 bytes and few pivots each:
   three levels take more rows there. */
#define DEEP_ROWS (QUIL_PROGRAM_PAGE_SIZE == 0U || QUIL_PROGRAM_PAGE_SIZE >= 512U ? 600U : 1800U)

static void check_rebuilds(void)
{
    const derived_t *ix = tree_of(false, 0U); /* table 0, one replica */
    const derived_t *fk = tree_of(true, 0U);  /* table 0 too */
    const derived_t *wide = tree_of(false, 3U); /* table 5, three replicas */
    quil_txn_t t = writer_txn();
    quil_status_t rebuilt = QUIL_ERR_IO;
    quil_block_ref_t before;
    uint64_t start_free;
    uint32_t i;

    fresh_database();
    entry_value = DEEP_VALUE;
    fill_table(0U, DEEP_ROWS, 7919U);
    CHECK(tree_height(&db.superblock, ix) == 3U);

    /* A rebuild installs a new tree equal to the table and gives up the
       old one whole. */
    before = db.superblock.index_roots[0];
    note_old_tree(ix);
    CHECK(rebuild_txn(ix, &rebuilt) == QUIL_OK && rebuilt == QUIL_OK);
    CHECK(db.superblock.index_roots[0].replicas[0] != before.replicas[0] && db.superblock.index_roots[0].tag != before.tag);
    CHECK(tree_is_table(&t, ix));
    check_only_old_tree_freed(ix, true);
    note_old_tree(fk);
    CHECK(rebuild_txn(fk, &rebuilt) == QUIL_OK && rebuilt == QUIL_OK);
    CHECK(tree_is_table(&t, fk));
    check_only_old_tree_freed(fk, true);

    /* A hundred rebuilds of the three-level index leave the free blocks
       where they were and the bitmap what a rebuild from the roots gives. */
    start_free = free_blocks();
    for (i = 0U; i < 100U && failures == 0; ++i)
    {
        CHECK(rebuild_txn(ix, &rebuilt) == QUIL_OK && rebuilt == QUIL_OK);
    }
    CHECK(free_blocks() == start_free);
    CHECK(tree_is_table(&t, ix) && tree_height(&db.superblock, ix) == 3U);
    check_bitmap_is_rebuilt_bitmap();

    /* A failing rebuild leaves the slot as it was, and its rollback the old
       tree and the free blocks. */
    start_free = free_blocks();
    before = db.superblock.index_roots[0];
    hook_fail_after = DEEP_ROWS / 2U;
    CHECK(rebuild_txn(ix, &rebuilt) == QUIL_ERR_FULL && rebuilt == QUIL_ERR_FULL);
    hook_fail_after = UINT32_MAX;
    CHECK(memcmp(&before, &db.superblock.index_roots[0], sizeof(before)) == 0);
    CHECK(free_blocks() == start_free);
    CHECK(tree_is_table(&t, ix));
    {
        /* Inside the transaction, too, the slot is untouched by the failure. */
        quil_writer_ctx_t txn;
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        hook_fail_after = 3U;
        CHECK(quil_rebuild_derived_root_locked_(&t, INDEX_OFFSET(0U)) == QUIL_ERR_FULL);
        hook_fail_after = UINT32_MAX;
        CHECK(memcmp(&before, &db.superblock.index_roots[0], sizeof(before)) == 0);
        txn_roll_back(&txn);
    }

    /* An emptied table rebuilds to an all-zero root; the old tree goes. */
    fill_table(5U, 60U, 3U);
    {
        quil_writer_ctx_t txn;
        bool ok = true;
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        for (i = 0U; i < 60U && ok; ++i)
        {
            ok = write_row(&t, 5U, i, 0U, true) == QUIL_OK;
        }
        CHECK(ok);
        CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
    }
    CHECK(db.superblock.index_roots[3].replicas[0] != 0U);
    note_old_tree(wide);
    CHECK(rebuild_txn(wide, &rebuilt) == QUIL_OK && rebuilt == QUIL_OK);
    {
        quil_block_ref_t zero;
        memset(&zero, 0, sizeof(zero));
        CHECK(memcmp(&zero, &db.superblock.index_roots[3], sizeof(zero)) == 0);
    }
    check_only_old_tree_freed(wide, true);
    CHECK(tree_is_table(&t, wide));
}

/* ---- A damaged old tree -------------------------------------------------------- */

typedef enum
{
    DAMAGE_ERASED_NODE,
    DAMAGE_PIVOT_TO_TABLE,
    DAMAGE_PIVOT_TO_ROOT,
    DAMAGE_PIVOT_TO_ITSELF,
    DAMAGE_PIVOT_TO_SIBLING
} damage_t;

/* The nth node of a tree at a depth (1: the root), in walk order. */
static quil_block_ref_t node_at_depth(const derived_t *d, uint8_t depth, uint32_t nth)
{
    quil_tree_walk_t walk;
    quil_tree_walk_level_t *level = NULL;
    quil_block_ref_t found;
    memset(&found, 0, sizeof(found));
    quil_tree_walk_begin_(&walk, &db, tree_root(&db.superblock, d), d->rc, tree_owner(d), db.superblock.commit_seq, 0U);
    while (quil_tree_walk_next_(&walk, &level) == QUIL_OK)
    {
        if (walk.depth == depth && nth-- == 0U)
        {
            found = level->ref;
        }
    }
    return found;
}

/* The node below the root with the fewest records: the one with room for
   the pivot and the marker that add_pivot writes, since a node is rewritten
   only when it is full. */
static quil_block_ref_t roomiest_inner_node(const derived_t *d)
{
    quil_block_ref_t best = node_at_depth(d, 2U, 0U);
    uint32_t nth;
    for (nth = 1U;; ++nth)
    {
        quil_block_ref_t node = node_at_depth(d, 2U, nth);
        uint32_t count = 0U;
        uint32_t best_count = 0U;
        if (node.replicas[0] == 0U)
        {
            return best;
        }
        CHECK(quil_cache_record_count(&db.rcache, &node, d->rc, tree_owner(d), &count) == QUIL_CACHE_OK);
        CHECK(quil_cache_record_count(&db.rcache, &best, d->rc, tree_owner(d), &best_count) == QUIL_CACHE_OK);
        if (count < best_count)
        {
            best = node;
        }
    }
}

/* A committed pivot added to an internal node of an index, naming child. */
static void add_pivot(const derived_t *d, const quil_block_ref_t *node, const quil_block_ref_t *child)
{
    uint8_t payload[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint8_t child_bytes[QUIL_FAT_PTR_BYTES_MAX];
    uint8_t sep[ENTRY_KEY];
    const uint64_t seq = db.superblock.commit_seq;
    memset(sep, 0xEE, sizeof(sep));
    (void)quil_block_ref_pack(child, d->rc, child_bytes);
    writer_on();
    CHECK(quil_cache_append_record(&db.rcache, node, d->rc, tree_owner(d), (uint8_t)QUIL_REC_INTERNAL_PIVOT, payload, quil_pack_internal_pivot(payload, sizeof(payload), sep, ENTRY_KEY, child_bytes, d->rc), seq, NULL) == QUIL_CACHE_OK);
    CHECK(quil_stamp_block_(&db, node, d->rc, tree_owner(d), seq) == QUIL_OK);
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
    quil_writer_leave_(&db);
}

static void check_damaged_old_tree(void)
{
    static const struct
    {
        const char *name;
        damage_t damage;
    } cases[] = {
        {"an erased inner node", DAMAGE_ERASED_NODE},
        {"a pivot naming a block of the table's tree", DAMAGE_PIVOT_TO_TABLE},
        {"a pivot looping back to the root", DAMAGE_PIVOT_TO_ROOT},
        {"a pivot naming its own node", DAMAGE_PIVOT_TO_ITSELF},
        {"a pivot naming a node another pivot names", DAMAGE_PIVOT_TO_SIBLING},
    };
    const derived_t *ix = tree_of(false, 0U);
    uint32_t c;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        quil_txn_t t = writer_txn();
        quil_status_t rebuilt = QUIL_ERR_IO;
        quil_block_ref_t root;
        quil_block_ref_t inner;
        quil_block_ref_t sibling;
        uint32_t round;
        const int before = failures;
        fresh_database();
        entry_value = DEEP_VALUE;
        fill_table(0U, DEEP_ROWS, 7919U);
        root = *tree_root(&db.superblock, ix);
        inner = roomiest_inner_node(ix);
        sibling = node_at_depth(ix, 2U, inner.replicas[0] == node_at_depth(ix, 2U, 0U).replicas[0] ? 1U : 0U);
        CHECK(tree_height(&db.superblock, ix) == 3U && inner.replicas[0] != 0U && sibling.replicas[0] != 0U);
        note_old_tree(ix);
        switch (cases[c].damage)
        {
        case DAMAGE_ERASED_NODE:
            erase_replicas(&inner, ix->rc);
            break;
        case DAMAGE_PIVOT_TO_TABLE:
            add_pivot(ix, &inner, &db.superblock.table_roots[0]);
            break;
        case DAMAGE_PIVOT_TO_ROOT:
            add_pivot(ix, &inner, &root);
            break;
        case DAMAGE_PIVOT_TO_ITSELF:
            add_pivot(ix, &inner, &inner);
            break;
        case DAMAGE_PIVOT_TO_SIBLING:
            add_pivot(ix, &inner, &sibling);
            break;
        }
        CHECK(rebuild_txn(ix, &rebuilt) == QUIL_OK && rebuilt == QUIL_OK);
        CHECK(tree_is_table(&t, ix));
        check_only_old_tree_freed(ix, cases[c].damage != DAMAGE_ERASED_NODE);
        /* Later transactions take the freed blocks; the table stays whole. */
        for (round = 0U; round < 4U; ++round)
        {
            fill_table(3U + round % 2U, 400U + 100U * round, 13U + round);
        }
        CHECK(table_is_model(&t, 0U));
        CHECK(every_tree_is_table(&t));
        CHECK(reach_all_trees(&db.superblock));
        if (failures != before)
        {
            printf("  damaged old tree: %s\n", cases[c].name);
        }
    }
}

/* ---- A reader of the older snapshot ------------------------------------------------ */

static void check_reader_of_older_snapshot(void)
{
    const derived_t *ix = tree_of(false, 1U); /* table 1, two replicas */
    quil_superblock_t published;
    quil_txn_t reader = {&db, &published, 0U};
    quil_txn_t t = writer_txn();
    quil_raw_iter_t iter;
    quil_writer_ctx_t txn;
    quil_status_t rebuilt = QUIL_ERR_IO;
    uint32_t third;
    fresh_database();
    fill_table(1U, 300U, 31U);
    published = db.superblock;
    CHECK(table_pairs(&reader, 1U));
    third = expected_count / 3U;
    CHECK(open_tree(&reader, ix, &iter) == QUIL_OK);
    CHECK(tree_scan_matches(&reader, &iter, 0U, third));
    /* The rebuild runs and commits while the reader is inside. */
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    CHECK(quil_rebuild_derived_root_locked_(&t, INDEX_OFFSET(1U)) == QUIL_OK);
    CHECK(tree_scan_matches(&reader, &iter, third, 2U * third));
    CHECK(txn_commit_drained(&txn, false) == QUIL_OK);
    /* The next writer allocates while the reader still reads. */
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    rebuilt = quil_rebuild_derived_root_locked_(&t, INDEX_OFFSET(1U));
    CHECK(rebuilt == QUIL_OK);
    {
        uint32_t id;
        bool ok = true;
        for (id = 0U; id < 300U && ok; ++id)
        {
            ok = write_row(&t, 3U, id, id, false) == QUIL_OK;
        }
        CHECK(ok);
    }
    CHECK(tree_scan_matches(&reader, &iter, 2U * third, expected_count));
    CHECK(quil_raw_scan_next(&reader, &iter, NULL, 0U, NULL, NULL, 0U, NULL) == QUIL_DONE);
    CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
    CHECK(tree_is_table(&t, ix));
}

/* ---- Power cuts ------------------------------------------------------------------ */

/* A restart: init on a zeroed handle over the same flash. */
static quil_status_t reopen(void)
{
    quil_writer_leave_(&db);
    memset(&db, 0, sizeof(db));
    return quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption);
}

/* Transactions of row writes in tables 1 and 2 (an index each, table 2 a
   foreign key too); every third one instead rebuilds one of the three
   derived trees through the dispatcher. The rows of both tables are kept
   per commit. */
#define CUT_STEPS 8U

typedef struct
{
    uint32_t rows[CUT_STEPS + 1U][2][128];
    uint32_t steps;
} cut_run_t;

static cut_run_t cut;
static const derived_t *const cut_trees[] = {&trees[1], &trees[2], &trees[5]};

static void cut_keep(uint32_t step)
{
    memcpy(cut.rows[step][0], rows[1], sizeof(cut.rows[step][0]));
    memcpy(cut.rows[step][1], rows[2], sizeof(cut.rows[step][1]));
    cut.steps = step + 1U;
}

static void cut_scenario(flash_sim_t *s, void *ctx)
{
    uint32_t step;
    (void)s;
    (void)ctx;
    memset(rows, 0, sizeof(rows));
    cut.steps = 0U;
    cut_keep(0U);
    if (reopen() != QUIL_OK)
    {
        return;
    }
    for (step = 1U; step <= CUT_STEPS; ++step)
    {
        quil_writer_ctx_t txn;
        quil_txn_t t = writer_txn();
        quil_status_t st = QUIL_OK;
        uint32_t op;
        if (quil_transaction_write_begin_(&db, &txn) != QUIL_OK)
        {
            return;
        }
        if (step % 3U == 0U)
        {
            st = quil_rebuild_derived_root_locked_(&t, tree_offset(cut_trees[(step / 3U) % 3U]));
        }
        for (op = 0U; op < 40U && st == QUIL_OK && step % 3U != 0U; ++op)
        {
            const uint32_t table = 1U + (op + step) % 2U;
            const uint32_t id = (op * 11U + step * 7U) % 100U;
            st = write_row(&t, table, id, (id * 13U + step) % 9U, rows[table][id] != 0U && (op + step) % 4U == 0U);
        }
        /* Kept before the commit: a cut after its superblock write leaves
           it durable though the commit does not return. */
        cut_keep(step);
        if (quil_transaction_write_commit_(&db, &txn, st) != QUIL_OK || st != QUIL_OK)
        {
            return;
        }
    }
}

/* After a cut every index and foreign-key tree answers at once
   (generated/c/torn_trees.h); the writer's view of what is there then. */
static quil_txn_t repair_torn_trees(void)
{
    quil_status_t read = QUIL_OK;
    CHECK(torn_trees_queued(&db, &read) == 0U && read == QUIL_OK);
    return writer_txn();
}

/* The durable commit is one of the scenario's, with its rows, every derived
   tree equals its table, and no block is reached twice; then five more
   transactions, each writing rows and rebuilding a derived tree, commit and
   survive another restart. */
static int cut_check(flash_sim_t *s, uint64_t point, void *ctx)
{
    const int before = failures;
    quil_txn_t t;
    uint32_t c;
    uint32_t k;
    (void)s;
    (void)ctx;
    if (reopen() != QUIL_OK)
    {
        printf("cut %llu: the database does not open\n", (unsigned long long)point);
        return 1;
    }
    /* Init writes its own sequence: the durable commit is the latest whose
       rows the tables hold. */
    t = writer_txn();
    for (c = cut.steps; c-- > 0U;)
    {
        memset(rows, 0, sizeof(rows));
        memcpy(rows[1], cut.rows[c][0], sizeof(cut.rows[c][0]));
        memcpy(rows[2], cut.rows[c][1], sizeof(cut.rows[c][1]));
        if (table_is_model(&t, 1U) && table_is_model(&t, 2U))
        {
            break;
        }
    }
    if (c >= cut.steps)
    {
        printf("cut %llu: the tables hold none of the scenario's commits\n", (unsigned long long)point);
        return 1;
    }
    CHECK(point != 0U || c == CUT_STEPS);
    t = repair_torn_trees();
    CHECK(every_tree_is_table(&t));
    CHECK(reach_all_trees(&db.superblock));
    if (point == 0U)
    {
        /* The uncut run counts the sweep's cut points: it writes nothing
           past the scenario. */
        return failures != before ? 2 : 0;
    }
    for (k = 0U; k < 5U && failures == before; ++k)
    {
        quil_writer_ctx_t txn;
        quil_status_t st;
        CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
        st = write_row(&t, 2U, 110U + k, k, false);
        if (st == QUIL_OK)
        {
            st = write_row(&t, 1U, 110U + k, k, false);
        }
        if (st == QUIL_OK)
        {
            st = quil_rebuild_derived_root_locked_(&t, tree_offset(cut_trees[k % 3U]));
        }
        CHECK(st == QUIL_OK);
        CHECK(txn_commit_drained(&txn, true) == QUIL_OK);
    }
    CHECK(reopen() == QUIL_OK);
    t = writer_txn();
    CHECK(table_is_model(&t, 1U) && table_is_model(&t, 2U));
    CHECK(every_tree_is_table(&t));
    CHECK(reach_all_trees(&db.superblock));
    if (failures != before)
    {
        printf("  cut %llu, commit %u durable\n", (unsigned long long)point, (unsigned)c);
        return 2;
    }
    return 0;
}

/* Every cut point of the scenario when full, else a seeded sample of them
   with the first and the last. The points are counted on the scenario
   alone: the checks' own restarts write too. */
static void check_power_cuts(bool full)
{
    const flash_sim_tear_t tears[] = {FLASH_SIM_TEAR_HALF, FLASH_SIM_TEAR_RANDOM_BITS};
    flash_sim_t *start;
    uint64_t points;
    uint32_t i;
    fresh_database();
    /* Entries as long as the generated code writes them: a key and at most
       the row's key, an integer of eight bytes. A cut tears one record, and
       only a record that short tells itself from a lost commit. */
    entry_value = 8U;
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
    CHECK(points > 100U && cut.steps == CUT_STEPS + 1U);
    for (i = 0U; i < sizeof(tears) / sizeof(tears[0]); ++i)
    {
        flash_sim_sweep_options_t options;
        uint32_t rng = 0x2545F491U + i;
        uint64_t n;
        memset(&options, 0, sizeof(options));
        options.tear = tears[i];
        for (n = 0U; n <= (full ? points : 25U) && failures == 0; ++n)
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

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    const bool all = group[0] == '\0';
    if (all || strcmp(group, "offsets") == 0)
    {
        check_offsets();
    }
    if (all || strcmp(group, "wrappers") == 0)
    {
        check_wrappers();
    }
    if (all || strcmp(group, "rebuilds") == 0)
    {
        check_rebuilds();
    }
    if (all || strcmp(group, "damage") == 0)
    {
        check_damaged_old_tree();
    }
    if (all || strcmp(group, "readers") == 0)
    {
        check_reader_of_older_snapshot();
    }
    if (strcmp(group, "cuts") == 0)
    {
        check_power_cuts(argc > 2 && strcmp(argv[2], "full") == 0);
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
