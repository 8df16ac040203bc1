/* End-to-end checks of the generated database, built as an application
 * builds it: the ten generated files compiled into a library, rows written
 * through quil_transaction_write with the tree insert on table and index
 * root slots, read back through quil_transaction_read, and the device
 * rebooted on the RAM flash simulator, also with the power cut at every
 * program and erase of a workload of about forty transactions over ten trees.
 *
 * The trees are checked against a model of their keys and values that the
 * program keeps on its own, by three readers: the raw scan, the point lookup,
 * and a walk of the blocks written here from the visibility rule, which also
 * checks that no block is reached twice and that every block reached is in use.
 *
 * Usage: end_to_end_checks basic
 *        end_to_end_checks sweep <ram|nor|page> <cuts|all> [cut]
 *        end_to_end_checks double <ram|nor|page> <first cuts>
 *        end_to_end_checks format <ram|nor|page>
 * <cuts> cut points are drawn from a fixed seed; "all" cuts at every one, and
 * [cut] replays one cut point of a failed sweep alone. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "generated/c/check.h"
#include "quil.h"
#include "quil_internal.h"
#include "support/flash_sim.h"

#define DB_ID UINT64_C(0x0E2E000012345678)
#define NEW_DB_ID UINT64_C(0x0E2E0000ABCDEF01)
#define TABLE_TREES 5U
#define TREES 10U
#define KEYS 2048U
#define VALUE_MAX 6000U

/* ---- Trees: table slots 0..4, then index slots 0..4 ------------------- */

static uint8_t tree_rc(uint32_t t)
{
    return t < TABLE_TREES ? quil_sb_table_replica_count_(QUIL_SCHEMA_VERSION, t) : quil_sb_index_replica_count_(QUIL_SCHEMA_VERSION, t - TABLE_TREES);
}

static uint16_t tree_owner(uint32_t t)
{
    return t < TABLE_TREES ? QUIL_OWNER_TABLE(t) : QUIL_OWNER_INDEX(t - TABLE_TREES);
}

static const quil_block_ref_t *tree_root(const quil_superblock_t *sb, uint32_t t)
{
    return t < TABLE_TREES ? &sb->table_roots[t] : &sb->index_roots[t - TABLE_TREES];
}

static uint16_t tree_offset(uint32_t t)
{
    return (uint16_t)(t < TABLE_TREES ? offsetof(quil_superblock_t, table_roots) + t * sizeof(quil_block_ref_t) : offsetof(quil_superblock_t, index_roots) + (t - TABLE_TREES) * sizeof(quil_block_ref_t));
}

static void key_bytes(uint32_t key, uint8_t *out)
{
    out[0] = (uint8_t)(key >> 24);
    out[1] = (uint8_t)(key >> 16);
    out[2] = (uint8_t)(key >> 8);
    out[3] = (uint8_t)key;
}

static uint32_t key_of(const uint8_t *k)
{
    return ((uint32_t)k[0] << 24) | ((uint32_t)k[1] << 16) | ((uint32_t)k[2] << 8) | (uint32_t)k[3];
}

/* The value a transaction writes under a key: its bytes follow from the
   tree, the key and the transaction, so the model keeps only those. */
static void value_bytes(uint32_t tree, uint32_t key, uint16_t gen, uint16_t len, uint8_t *out)
{
    uint32_t x = tree * 0x9E3779B1U ^ key * 0x85EBCA77U ^ (uint32_t)gen * 0xC2B2AE3DU;
    uint16_t i;
    for (i = 0U; i < len; ++i)
    {
        x = x * 1103515245U + 12345U;
        out[i] = (uint8_t)(x >> 16);
    }
}

/* ---- The workload ------------------------------------------------------- */

enum
{
    PUT,
    DEL
};

/* count keys first, first + step, ...; a put of transaction gen writes len
   bytes plus a part of spread that varies with the key. */
typedef struct
{
    uint8_t kind;
    uint8_t tree;
    uint16_t first;
    uint16_t count;
    uint16_t step;
    uint16_t len;
    uint16_t spread;
} op_t;

#define ROLL_BACK 1U  /* the callback writes and then fails */
#define LOSE_RING 2U  /* before it, the first active ring block stops reading */

typedef struct
{
    const char *what;
    op_t ops[12];
    uint8_t flags;
} txn_plan_t;

/* Rows of the big tree: long enough that its leaves split every dozen rows,
   short enough to stay in the leaf in page-aware builds. */
#define BIG_ROW (QUIL_PROGRAM_PAGE_SIZE > 0U ? 96U : 300U)

/* Tree roles: 2 takes rows in ascending runs, so its leaves split and its
   root fills with pivots until it compacts; 3 takes every other key and then
   the gaps; 1 is a one-leaf tree whose rows are overwritten until it
   compacts; 0 holds values long enough for overflow chains in every build;
   5 is overwritten across its leaves; 9 stays empty until the transaction
   that writes every tree. The overwrites near the end rewrite leaves that
   keep room for changes, so that the ring takes enough superblocks to turn
   over more than once. */
static const txn_plan_t workload[] = {
    {"first rows", {{PUT, 2, 0, 80, 1, BIG_ROW, 0}, {PUT, 1, 0, 10, 1, 70, 0}}, 0},
    {"first chains", {{PUT, 0, 0, 4, 1, 2600, 2400}, {PUT, 5, 0, 200, 1, 24, 8}}, 0},
    {"big tree", {{PUT, 2, 80, 80, 1, BIG_ROW, 0}, {PUT, 3, 0, 150, 2, 40, 0}}, 0},
    {"hot leaf", {{PUT, 1, 0, 10, 1, 71, 0}, {PUT, 6, 0, 40, 1, 16, 0}}, 0},
    {"big tree", {{PUT, 2, 160, 80, 1, BIG_ROW, 0}, {PUT, 7, 0, 30, 1, 12, 0}}, 0},
    {"hot leaf", {{PUT, 1, 0, 10, 1, 72, 0}, {PUT, 8, 0, 30, 2, 12, 0}}, 0},
    {"gaps", {{PUT, 3, 1, 25, 2, 40, 0}}, 0},
    {"big tree", {{PUT, 2, 240, 80, 1, BIG_ROW, 0}, {PUT, 4, 0, 60, 1, 20, 10}}, 0},
    {"hot leaf", {{PUT, 1, 0, 10, 1, 73, 0}, {PUT, 5, 0, 20, 10, 28, 0}}, 0},
    {"chains replaced", {{PUT, 0, 1, 2, 1, 3000, 1500}, {PUT, 0, 10, 3, 1, 90, 0}}, 0},
    {"big tree", {{PUT, 2, 320, 80, 1, BIG_ROW, 0}, {DEL, 6, 0, 10, 2, 0, 0}}, 0},
    {"hot leaf", {{PUT, 1, 0, 10, 1, 74, 0}, {PUT, 5, 1, 20, 10, 28, 0}}, 0},
    {"gaps", {{PUT, 3, 101, 25, 2, 40, 0}}, 0},
    {"big tree", {{PUT, 2, 400, 80, 1, BIG_ROW, 0}}, 0},
    {"hot leaf", {{PUT, 1, 0, 10, 1, 75, 0}, {PUT, 5, 2, 20, 10, 28, 0}}, 0},
    {"deletes", {{DEL, 2, 0, 10, 8, 0, 0}, {PUT, 3, 300, 100, 1, 36, 0}}, 0},
    {"split rolled back", {{PUT, 3, 1000, 200, 1, 40, 0}, {PUT, 1, 0, 10, 1, 76, 0}}, ROLL_BACK},
    {"hot leaf", {{PUT, 1, 0, 10, 1, 77, 0}, {PUT, 7, 30, 30, 1, 12, 0}}, 0},
    {"big tree", {{PUT, 8, 1, 30, 2, 12, 0}, {PUT, 2, 480, 80, 1, BIG_ROW, 0}}, 0},
    {"big tree", {{PUT, 2, 560, 80, 1, BIG_ROW, 0}, {PUT, 5, 3, 20, 10, 28, 0}}, 0},
    {"every tree",
     {{PUT, 0, 20, 1, 1, 4000, 0},
      {PUT, 1, 0, 3, 1, 78, 0},
      {PUT, 2, 1500, 20, 1, 30, 0},
      {PUT, 3, 800, 20, 1, 30, 0},
      {PUT, 4, 60, 5, 1, 20, 0},
      {PUT, 5, 1000, 10, 1, 20, 0},
      {PUT, 6, 100, 5, 1, 16, 0},
      {PUT, 7, 100, 5, 1, 16, 0},
      {PUT, 8, 100, 5, 1, 16, 0},
      {PUT, 9, 0, 5, 1, 16, 0}},
     0},
    {"hot leaf", {{PUT, 1, 0, 10, 1, 79, 0}, {PUT, 9, 5, 10, 1, 16, 0}}, 0},
    {"big tree", {{PUT, 2, 640, 80, 1, BIG_ROW, 0}, {PUT, 3, 201, 50, 2, 40, 0}}, 0},
    {"index rows", {{PUT, 5, 4, 20, 10, 28, 0}}, 0},
    {"chains deleted", {{DEL, 0, 0, 2, 1, 0, 0}, {PUT, 0, 30, 2, 1, 5000, 0}}, 0},
    {"hot leaf", {{PUT, 1, 0, 10, 1, 80, 0}, {DEL, 7, 0, 20, 1, 0, 0}}, 0},
    {"big tree", {{PUT, 2, 720, 80, 1, BIG_ROW, 0}, {PUT, 4, 100, 60, 1, 20, 10}}, 0},
    {"index rows", {{PUT, 5, 5, 20, 10, 28, 0}}, 0},
    {"hot leaf", {{PUT, 1, 0, 10, 1, 81, 0}, {PUT, 6, 200, 40, 1, 16, 0}}, 0},
    {"rewrites", {{PUT, 3, 0, 34, 9, 44, 0}}, 0},
    {"big tree", {{PUT, 2, 800, 80, 1, BIG_ROW, 0}}, 0},
    {"hot leaf", {{PUT, 1, 0, 10, 1, 82, 0}, {PUT, 8, 200, 20, 1, 12, 0}}, 0},
    {"index rows", {{PUT, 5, 6, 20, 10, 28, 0}}, 0},
    {"deletes", {{DEL, 2, 400, 100, 2, 0, 0}, {DEL, 3, 300, 50, 1, 0, 0}}, 0},
    {"hot leaf", {{PUT, 1, 0, 10, 1, 83, 0}, {PUT, 9, 20, 30, 1, 16, 0}}, 0},
    {"big tree", {{PUT, 2, 880, 80, 1, BIG_ROW, 0}}, 0},
    {"index rows", {{PUT, 5, 7, 20, 10, 28, 0}}, 0},
    {"hot leaf", {{PUT, 1, 0, 10, 1, 84, 0}, {PUT, 0, 40, 2, 1, 2200, 0}}, 0},
    {"small writes", {{PUT, 4, 0, 10, 1, 21, 0}, {PUT, 6, 0, 10, 1, 17, 0}}, 0},
    {"big tree", {{PUT, 2, 960, 80, 1, BIG_ROW, 0}, {PUT, 1, 0, 10, 1, 85, 0}}, 0},
    {"index rows", {{PUT, 5, 8, 20, 10, 28, 0}, {PUT, 5, 9, 20, 10, 28, 0}}, 0},
    {"overwrites", {{PUT, 2, 0, 80, 1, BIG_ROW, 0}, {PUT, 3, 0, 100, 2, 44, 0}, {PUT, 5, 0, 20, 10, 30, 0}}, 0},
    {"overwrites", {{PUT, 2, 240, 80, 1, BIG_ROW, 0}, {PUT, 4, 0, 60, 1, 22, 10}, {PUT, 6, 0, 40, 1, 18, 0}}, 0},
    {"overwrites", {{PUT, 2, 480, 80, 1, BIG_ROW, 0}, {PUT, 3, 1, 100, 2, 44, 0}, {PUT, 8, 0, 30, 2, 14, 0}}, 0},
    {"overwrites", {{PUT, 2, 720, 80, 1, BIG_ROW, 0}, {PUT, 5, 1, 20, 10, 30, 0}, {PUT, 7, 30, 30, 1, 14, 0}}, 0},
    {"ring lost", {{PUT, 2, 1040, 40, 1, BIG_ROW, 0}, {DEL, 3, 0, 20, 3, 0, 0}}, LOSE_RING},
    {"last", {{PUT, 1, 0, 10, 1, 86, 0}, {PUT, 9, 60, 20, 1, 16, 0}}, 0},
};
#define WORKLOAD_TXNS (sizeof(workload) / sizeof(workload[0]))

/* What runs after a recovery: five transactions over several trees. */
static const txn_plan_t afterwards[] = {
    {"after 1", {{PUT, 2, 1600, 60, 1, 40, 0}, {PUT, 9, 100, 10, 1, 16, 0}}, 0},
    {"after 2", {{PUT, 1, 0, 10, 1, 90, 0}, {PUT, 0, 50, 1, 1, 2500, 0}}, 0},
    {"after 3", {{DEL, 2, 1600, 30, 2, 0, 0}, {PUT, 5, 2000, 40, 1, 20, 0}}, 0},
    {"after 4", {{PUT, 3, 1000, 80, 1, 30, 0}}, 0},
    {"after 5", {{PUT, 4, 300, 20, 1, 20, 0}, {PUT, 7, 300, 20, 1, 12, 0}, {PUT, 8, 300, 20, 1, 12, 0}}, 0},
};
#define AFTER_TXNS (sizeof(afterwards) / sizeof(afterwards[0]))

/* Besides its own rows, every transaction logs one row into each of these
   trees, as an application keeps a journal: a commit changes many trees, and
   the ring fills with their marker stacks. */
static const uint8_t journal_trees[] = {0, 4, 5, 6, 7, 8};
#define JOURNAL_TREES (sizeof(journal_trees) / sizeof(journal_trees[0]))

static uint32_t journal_key(uint16_t gen)
{
    return 1500U + gen % 500U;
}

static uint16_t journal_len(uint16_t gen)
{
    return (uint16_t)(8U + gen % 8U);
}

static uint32_t op_key(const op_t *op, uint32_t i)
{
    return (uint32_t)op->first + i * (uint32_t)op->step;
}

static uint16_t op_len(const op_t *op, uint32_t key, uint16_t gen)
{
    return (uint16_t)(op->len + (op->spread == 0U ? 0U : (key * 7U + gen) % op->spread));
}

static uint32_t op_count(const txn_plan_t *plan)
{
    uint32_t n = 0U;
    while (n < 12U && plan->ops[n].count != 0U)
    {
        ++n;
    }
    return n;
}

/* ---- The model: per tree and key, the length and writer of its value --- */

typedef struct
{
    uint16_t len;
    uint16_t gen; /* 0: absent */
} entry_t;

typedef struct
{
    entry_t e[TREES][KEYS];
} model_t;

static void model_apply(model_t *m, const txn_plan_t *plan, uint16_t gen)
{
    uint32_t o;
    if ((plan->flags & ROLL_BACK) != 0U)
    {
        return;
    }
    for (o = 0U; o < JOURNAL_TREES; ++o)
    {
        entry_t *e = &m->e[journal_trees[o]][journal_key(gen)];
        e->len = journal_len(gen);
        e->gen = gen;
    }
    for (o = 0U; o < op_count(plan); ++o)
    {
        const op_t *op = &plan->ops[o];
        uint32_t i;
        for (i = 0U; i < op->count; ++i)
        {
            uint32_t key = op_key(op, i);
            entry_t *e = &m->e[op->tree][key];
            if (op->kind == PUT)
            {
                e->len = op_len(op, key, gen);
                e->gen = gen;
            }
            else
            {
                e->len = 0U;
                e->gen = 0U;
            }
        }
    }
}

/* Transactions are numbered from 1; the first n of the workload applied. */
static void model_after(model_t *m, uint32_t n)
{
    uint32_t t;
    memset(m, 0, sizeof(*m));
    for (t = 0U; t < n && t < WORKLOAD_TXNS; ++t)
    {
        model_apply(m, &workload[t], (uint16_t)(t + 1U));
    }
}

static uint32_t model_rows(const model_t *m, uint32_t tree)
{
    uint32_t k;
    uint32_t n = 0U;
    for (k = 0U; k < KEYS; ++k)
    {
        n += m->e[tree][k].gen != 0U ? 1U : 0U;
    }
    return n;
}

static bool value_matches(const model_t *m, uint32_t tree, uint32_t key, const uint8_t *value, uint32_t len)
{
    static uint8_t expected[VALUE_MAX];
    const entry_t *e;
    if (key >= KEYS)
    {
        return false;
    }
    e = &m->e[tree][key];
    if (e->gen == 0U || e->len != len)
    {
        return false;
    }
    value_bytes(tree, key, e->gen, e->len, expected);
    return memcmp(expected, value, len) == 0;
}

/* ---- The device and the handle ----------------------------------------- */

static flash_sim_t *sim;
static quil_db_t db;
static uint32_t loss_reports;
static flash_sim_mode_t sim_mode = FLASH_SIM_MODE_NOR;

static void on_violation(const char *message, void *ctx)
{
    (void)ctx;
    printf("flash rule broken: %s\n", message);
    failures++;
}

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)ctx;
    if (event == QUIL_CORRUPTION_DATA_LOSS)
    {
        ++loss_reports;
        printf("data loss reported: table %u block %llu replica %u\n", (unsigned)table_id, (unsigned long long)block_id, (unsigned)replica_idx);
    }
}

static void new_device(void)
{
    flash_sim_config_t config = flash_sim_geometry_config(QUIL_PHYSICAL_BLOCK_SIZE, QUIL_PHYSICAL_BLOCK_COUNT, QUIL_PROGRAM_PAGE_SIZE, QUIL_BLOCKS_PER_LOGICAL);
    config.mode = sim_mode;
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    sim = flash_sim_create(&config);
    flash_sim_set_violation_handler(sim, on_violation, NULL);
}

/* A boot: the old handle is forgotten, a zeroed one opens the flash. */
static quil_status_t boot(void)
{
    memset(&db, 0, sizeof(db));
    return quil_init(&db, flash_sim_read_cb, flash_sim_erase_cb, flash_sim_write_cb, sim, on_corruption);
}

static quil_status_t format_device(uint64_t id)
{
    memset(&db, 0, sizeof(db));
    return quil_format(&db, flash_sim_read_cb, flash_sim_erase_cb, flash_sim_write_cb, sim, on_corruption, id);
}

/* ---- Writing ------------------------------------------------------------ */

typedef struct
{
    const txn_plan_t *plan;
    uint16_t gen;
    bool split_seen; /* the rolled-back transaction split its tree */
} write_ctx_t;

typedef struct
{
    uint32_t nodes;
    uint32_t leaves;
    uint32_t depth;
    uint32_t chain_blocks;
    uint32_t longest_chain;
} tree_stats_t;

static bool walk_tree(quil_db_t *d, uint32_t t, bool check_in_use, const model_t *m, tree_stats_t *stats);

/* One row put or deleted through the tree insert on the tree's root slot of
   the writer's superblock, which the insert moves on. */
static quil_status_t write_row(quil_txn_t *txn, uint32_t t, uint8_t kind, uint32_t key, uint16_t gen, uint16_t len)
{
    static uint8_t value[VALUE_MAX];
    quil_block_ref_t *root = t < TABLE_TREES ? &txn->db->superblock.table_roots[t] : &txn->db->superblock.index_roots[t - TABLE_TREES];
    uint8_t k[4];
    key_bytes(key, k);
    if (kind == DEL)
    {
        return quil_betree_insert_msg(txn, root, QUIL_MSG_DELETE, k, 4U, NULL, 0U, root, tree_rc(t), tree_owner(t));
    }
    value_bytes(t, key, gen, len, value);
    return quil_betree_insert_msg(txn, root, QUIL_MSG_INSERT, k, 4U, value, len, root, tree_rc(t), tree_owner(t));
}

static uint32_t leaves_of_every_tree(quil_db_t *d)
{
    uint32_t leaves = 0U;
    uint32_t t;
    for (t = 0U; t < TREES; ++t)
    {
        tree_stats_t stats;
        (void)walk_tree(d, t, false, NULL, &stats);
        leaves += stats.leaves;
    }
    return leaves;
}

static quil_status_t write_fn(quil_txn_t *txn, void *user_ctx)
{
    write_ctx_t *w = (write_ctx_t *)user_ctx;
    const bool roll_back = (w->plan->flags & ROLL_BACK) != 0U;
    const uint32_t leaves_before = roll_back ? leaves_of_every_tree(txn->db) : 0U;
    quil_status_t st = QUIL_OK;
    uint32_t o;
    for (o = 0U; o < op_count(w->plan) && st == QUIL_OK; ++o)
    {
        const op_t *op = &w->plan->ops[o];
        uint32_t i;
        for (i = 0U; i < op->count && st == QUIL_OK; ++i)
        {
            const uint32_t key = op_key(op, i);
            st = write_row(txn, op->tree, op->kind, key, w->gen, op_len(op, key, w->gen));
        }
    }
    for (o = 0U; o < JOURNAL_TREES && st == QUIL_OK; ++o)
    {
        st = write_row(txn, journal_trees[o], PUT, journal_key(w->gen), w->gen, journal_len(w->gen));
    }
    if (st != QUIL_OK || !roll_back)
    {
        return st;
    }
    w->split_seen = leaves_of_every_tree(txn->db) > leaves_before;
    return QUIL_ERR_NOT_FOUND;
}

/* First active ring block loses its first record, so the next write finds
   it unreadable: zeros past every flash rule, and the cache forgets it. A
   slot of the active set the ring left empty names no block. */
static void lose_first_ring_block(void)
{
    static const uint8_t zeros[16];
    uint32_t i = 0U;
    uint64_t logical;
    while (i + 1U < QUIL_SB_ACTIVE && db.sb_blocks_state.active_set[i] == QUIL_SB_SLOT_NONE)
    {
        ++i;
    }
    logical = db.sb_blocks_state.active_set[i];
    if (logical == QUIL_SB_SLOT_NONE)
    {
        return;
    }
    flash_sim_poke(sim, quil_logical_to_physical_block(logical) * QUIL_BLOCKS_PER_LOGICAL, 0U, zeros, sizeof(zeros));
    (void)quil_cache_invalidate(&db.rcache, logical);
}

static quil_status_t run_txn(const txn_plan_t *plan, uint16_t gen, bool *split_seen)
{
    write_ctx_t w;
    quil_status_t st;
    w.plan = plan;
    w.gen = gen;
    w.split_seen = false;
    if ((plan->flags & LOSE_RING) != 0U)
    {
        lose_first_ring_block();
    }
    st = quil_transaction_write(&db, write_fn, &w);
    if (split_seen != NULL)
    {
        *split_seen = w.split_seen;
    }
    if ((plan->flags & ROLL_BACK) != 0U)
    {
        return st == QUIL_ERR_NOT_FOUND ? QUIL_OK : (st == QUIL_OK ? QUIL_ERR_CORRUPT : st);
    }
    return st;
}

/* ---- Reading: raw scans and point lookups ------------------------------ */

/* One read of every tree, compared with two states at once: per state,
   whether every tree reads exactly as that state. */
typedef struct
{
    const model_t *state[2];
    bool equal[2];
    bool every_key; /* look every key up, not a sample */
} read_ctx_t;

static void compare_row(read_ctx_t *r, uint32_t t, uint32_t key, const uint8_t *value, uint32_t len)
{
    uint32_t s;
    for (s = 0U; s < 2U; ++s)
    {
        r->equal[s] = r->equal[s] && value_matches(r->state[s], t, key, value, len);
    }
}

static quil_status_t scan_tree(quil_txn_t *txn, uint32_t t, read_ctx_t *r)
{
    static quil_raw_iter_t iter;
    static uint8_t value[VALUE_MAX];
    uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint32_t klen = 0U;
    uint32_t vlen = 0U;
    uint32_t rows = 0U;
    uint32_t last = 0U;
    uint32_t s;
    quil_status_t st;
    if (!quil_block_ref_is_null(tree_root(txn->sb, t), tree_rc(t)))
    {
        st = quil_raw_scan_open_with_replicas(txn, tree_root(txn->sb, t), tree_offset(t), tree_rc(t), tree_owner(t), &iter);
        if (st != QUIL_OK)
        {
            return st;
        }
        while ((st = quil_raw_scan_next(txn, &iter, key, sizeof(key), &klen, value, sizeof(value), &vlen)) == QUIL_OK)
        {
            uint32_t k = klen == 4U ? key_of(key) : UINT32_MAX;
            if (rows > 0U && k <= last)
            {
                r->equal[0] = false;
                r->equal[1] = false;
            }
            compare_row(r, t, k, value, vlen);
            last = k;
            ++rows;
        }
        if (st != QUIL_DONE)
        {
            return st;
        }
    }
    for (s = 0U; s < 2U; ++s)
    {
        r->equal[s] = r->equal[s] && rows == model_rows(r->state[s], t);
    }
    return QUIL_OK;
}

/* Point lookups of a sample of keys, rows and absent keys of either state. */
static quil_status_t look_up_tree(quil_txn_t *txn, uint32_t t, read_ctx_t *r)
{
    static uint8_t value[VALUE_MAX];
    uint32_t key;
    if (quil_block_ref_is_null(tree_root(txn->sb, t), tree_rc(t)))
    {
        return QUIL_OK;
    }
    for (key = 0U; key < KEYS; ++key)
    {
        uint8_t k[4];
        uint32_t len = 0U;
        uint32_t s;
        quil_status_t st;
        if (!r->every_key && key % 7U != 0U)
        {
            continue;
        }
        if (r->state[0]->e[t][key].gen == 0U && r->state[1]->e[t][key].gen == 0U && key % 91U != 0U)
        {
            continue;
        }
        key_bytes(key, k);
        st = quil_betree_lookup(txn, tree_root(txn->sb, t), tree_rc(t), k, 4U, value, sizeof(value), &len, tree_owner(t));
        if (st == QUIL_OK)
        {
            compare_row(r, t, key, value, len);
            continue;
        }
        if (st != QUIL_ERR_NOT_FOUND)
        {
            return st;
        }
        for (s = 0U; s < 2U; ++s)
        {
            r->equal[s] = r->equal[s] && r->state[s]->e[t][key].gen == 0U;
        }
    }
    return QUIL_OK;
}

static quil_status_t read_fn(quil_txn_t *txn, void *user_ctx)
{
    read_ctx_t *r = (read_ctx_t *)user_ctx;
    uint32_t t;
    for (t = 0U; t < TREES && (r->equal[0] || r->equal[1]); ++t)
    {
        quil_status_t st = scan_tree(txn, t, r);
        if (st == QUIL_OK)
        {
            st = look_up_tree(txn, t, r);
        }
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

/* Reads every tree through a read transaction: 0 when it reads as a, 1 as
   b (a first when they are equal), -1 for neither. */
static int read_state(const model_t *a, const model_t *b, bool every_key)
{
    read_ctx_t r;
    quil_status_t st;
    r.state[0] = a;
    r.state[1] = b;
    r.equal[0] = true;
    r.equal[1] = true;
    r.every_key = every_key;
    st = quil_transaction_read(&db, read_fn, &r);
    if (st != QUIL_OK)
    {
        printf("read transaction: %d\n", (int)st);
        return -1;
    }
    return r.equal[0] ? 0 : (r.equal[1] ? 1 : -1);
}

static bool reads_as(const model_t *m)
{
    return read_state(m, m, false) == 0;
}

/* ---- The walk: blocks as the visibility rule reads them ---------------- */

static uint32_t reached[(QUIL_BLOCK_COUNT + 31U) / 32U];
static bool walk_ok;

static bool bit_test(const uint32_t *bm, uint64_t id)
{
    return id < QUIL_BLOCK_COUNT && ((bm[id >> 5] >> (id & 31U)) & 1U) != 0U;
}

/* Walks that only count (inside a transaction cut by the power) are quiet. */
static bool walk_quiet;

static void walk_fail(const char *what, uint32_t t, uint64_t id)
{
    if (walk_ok && !walk_quiet)
    {
        printf("walk of tree %u: %s (block %llu)\n", (unsigned)t, what, (unsigned long long)id);
    }
    walk_ok = false;
}

/* Every replica of a block is reached once, lies in the data area and, in
   a committed state, is in use. */
static void reach(quil_db_t *d, uint32_t t, const quil_block_ref_t *ref, bool check_in_use)
{
    uint8_t r;
    for (r = 0U; r < tree_rc(t); ++r)
    {
        uint64_t id = ref->replicas[r];
        if (id < QUIL_METADATA_BLOCKS || id >= QUIL_BLOCK_COUNT)
        {
            walk_fail("a block outside the data area", t, id);
            continue;
        }
        if (bit_test(reached, id))
        {
            walk_fail("a block reached twice", t, id);
        }
        reached[id >> 5] |= 1U << (id & 31U);
        if (check_in_use && !bit_test(d->in_use_bitmap, id))
        {
            walk_fail("a reached block that is not in use", t, id);
        }
    }
}

/* The visibility rule: a record counts when a marker of its sequence, or
   of the block's first record, stands in its block, or when it is the
   writer's own; and only up to the sequence the walk reads at. */
static bool record_visible(quil_db_t *d, uint32_t t, const quil_block_ref_t *ref, uint64_t seq, uint64_t vis)
{
    uint64_t baseline = 0U;
    bool marker = false;
    if (seq > vis)
    {
        return false;
    }
    if (seq == d->superblock.commit_seq)
    {
        return true;
    }
    if (quil_cache_block_visibility(&d->rcache, ref, tree_rc(t), tree_owner(t), seq, &baseline, &marker) != QUIL_CACHE_OK)
    {
        walk_fail("a block without visibility", t, ref->replicas[0]);
        return false;
    }
    return seq <= baseline || marker;
}

/* A visible record of a node: its type and key (separator), enough to
   tell which records a later one replaces. */
typedef struct
{
    uint32_t index;
    uint8_t type;
    uint8_t klen;
    uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
} walk_record_t;

static walk_record_t walk_records[QUIL_BETREE_MAX_DEPTH + 1U][QUIL_MAX_RECORDS_PER_BLOCK];

/* The key of a tree record; rest gets the value, the overflow reference or
   the child reference. */
static bool record_key(uint32_t t, uint8_t type, const uint8_t *payload, uint32_t len, uint8_t *klen, const uint8_t **key, const uint8_t **rest, uint16_t *vlen)
{
    *key = NULL;
    *rest = NULL;
    *vlen = 0U;
    switch (type)
    {
        case QUIL_REC_INTERNAL_PIVOT:
            return quil_unpack_internal_pivot(payload, (uint16_t)len, tree_rc(t), klen, key, rest);
        case QUIL_REC_LEAF_INSERT:
            return quil_unpack_leaf_insert(payload, (uint16_t)len, klen, key, vlen, rest);
        case QUIL_REC_LEAF_INSERT_OVF:
            return quil_unpack_leaf_insert_ovf(payload, (uint16_t)len, tree_rc(t), klen, key, rest);
        case QUIL_REC_LEAF_DELETE:
            return quil_unpack_leaf_delete(payload, (uint16_t)len, klen, key);
        default:
            return false;
    }
}

static void walk_chain(quil_db_t *d, uint32_t t, const uint8_t *ovf_ref, bool check_in_use, const model_t *m, uint32_t key, tree_stats_t *stats)
{
    static uint8_t value[VALUE_MAX];
    static uint8_t payload[QUIL_BLOCK_SIZE];
    uint32_t total;
    uint32_t got = 0U;
    uint32_t blocks = 0U;
    quil_block_ref_t block;
    uint8_t rc = tree_rc(t);
    memcpy(&total, ovf_ref, 4U);
    memset(&block, 0, sizeof(block));
    quil_block_ref_unpack(ovf_ref + 4U, rc, &block);
    while (!quil_block_ref_is_null(&block, rc) && walk_ok)
    {
        uint8_t type = 0U;
        uint32_t len = 0U;
        uint64_t seq = 0U;
        const uint8_t *next = NULL;
        const uint8_t *chunk = NULL;
        uint16_t chunk_len = 0U;
        reach(d, t, &block, check_in_use);
        if (++blocks > QUIL_BLOCK_COUNT || quil_cache_read_record(&d->rcache, &block, rc, tree_owner(t), 0U, &type, payload, sizeof(payload), &len, &seq) != QUIL_CACHE_OK || type != QUIL_REC_OVF_CHUNK || !quil_unpack_ovf_chunk(payload, (uint16_t)len, rc, &next, &chunk, &chunk_len) || got + chunk_len > total || got + chunk_len > VALUE_MAX)
        {
            walk_fail("an overflow block that does not read", t, block.replicas[0]);
            return;
        }
        memcpy(value + got, chunk, chunk_len);
        got += chunk_len;
        if (got == total)
        {
            break;
        }
        memset(&block, 0, sizeof(block));
        quil_block_ref_unpack(next, rc, &block);
    }
    stats->chain_blocks += blocks;
    stats->longest_chain = blocks > stats->longest_chain ? blocks : stats->longest_chain;
    if (got != total)
    {
        walk_fail("an overflow chain shorter than its value", t, block.replicas[0]);
    }
    if (m != NULL && !value_matches(m, t, key, value, got))
    {
        walk_fail("an overflow value that differs from the model", t, key);
    }
}

static uint32_t walk_rows;

/* A record of a node with what record_key finds in it; the payload stays in
   a buffer that the next read reuses. */
typedef struct
{
    uint8_t type;
    uint64_t seq;
    uint8_t klen;
    const uint8_t *key;
    const uint8_t *rest;
    uint16_t vlen;
} node_record_t;

/* 0: read and decoded (a marker only read), -1: not read, -2: not decoded. */
static int read_node_record(quil_db_t *d, uint32_t t, const quil_block_ref_t *ref, uint32_t index, node_record_t *out)
{
    static uint8_t payload[QUIL_BLOCK_SIZE];
    uint32_t len = 0U;
    memset(out, 0, sizeof(*out));
    if (quil_cache_read_record(&d->rcache, ref, tree_rc(t), tree_owner(t), index, &out->type, payload, sizeof(payload), &len, &out->seq) != QUIL_CACHE_OK)
    {
        return -1;
    }
    if (out->type == QUIL_REC_COMMIT_MARKER)
    {
        return 0;
    }
    return record_key(t, out->type, payload, len, &out->klen, &out->key, &out->rest, &out->vlen) && out->klen <= QUIL_BETREE_MAX_PIVOT_BYTES ? 0 : -2;
}

/* One node and everything below it; level bounds the depth. */
static void walk_node(quil_db_t *d, uint32_t t, const quil_block_ref_t *ref, uint32_t level, bool check_in_use, const model_t *m, tree_stats_t *stats)
{
    uint8_t rc = tree_rc(t);
    uint64_t vis = d->superblock.commit_seq;
    walk_record_t *recs;
    uint32_t count = 0U;
    uint32_t kept = 0U;
    uint32_t i;
    bool internal = false;
    if (level > QUIL_BETREE_MAX_DEPTH)
    {
        walk_fail("a tree deeper than its bound", t, ref->replicas[0]);
        return;
    }
    recs = walk_records[level];
    reach(d, t, ref, check_in_use);
    ++stats->nodes;
    stats->depth = level + 1U > stats->depth ? level + 1U : stats->depth;
    if (quil_cache_record_count(&d->rcache, ref, rc, tree_owner(t), &count) != QUIL_CACHE_OK || count == 0U || count > QUIL_MAX_RECORDS_PER_BLOCK)
    {
        walk_fail("a node that does not read", t, ref->replicas[0]);
        return;
    }
    for (i = 0U; i < count && walk_ok; ++i)
    {
        node_record_t rec;
        const int got = read_node_record(d, t, ref, i, &rec);
        if (got == -1)
        {
            walk_fail("a record that does not read", t, ref->replicas[0]);
            return;
        }
        if (rec.type == QUIL_REC_COMMIT_MARKER || !record_visible(d, t, ref, rec.seq, vis))
        {
            continue;
        }
        if (got != 0 || (kept > 0U && internal != (rec.type == QUIL_REC_INTERNAL_PIVOT)))
        {
            walk_fail("a record that does not decode", t, ref->replicas[0]);
            return;
        }
        internal = rec.type == QUIL_REC_INTERNAL_PIVOT;
        recs[kept].index = i;
        recs[kept].type = rec.type;
        recs[kept].klen = rec.klen;
        memcpy(recs[kept].key, rec.key, rec.klen);
        ++kept;
    }
    if (kept == 0U)
    {
        walk_fail("a node without visible records", t, ref->replicas[0]);
        return;
    }
    if (!internal)
    {
        ++stats->leaves;
    }
    /* A later record for the same separator or key replaces an earlier one. */
    for (i = 0U; i < kept && walk_ok; ++i)
    {
        node_record_t rec;
        uint32_t j;
        bool later = false;
        for (j = i + 1U; j < kept && !later; ++j)
        {
            later = recs[j].klen == recs[i].klen && memcmp(recs[j].key, recs[i].key, recs[i].klen) == 0;
        }
        if (later || recs[i].type == QUIL_REC_LEAF_DELETE)
        {
            continue;
        }
        if (read_node_record(d, t, ref, recs[i].index, &rec) != 0 || rec.type != recs[i].type)
        {
            walk_fail("a record that reads differently the second time", t, ref->replicas[0]);
            return;
        }
        if (internal)
        {
            quil_block_ref_t child;
            memset(&child, 0, sizeof(child));
            quil_block_ref_unpack(rec.rest, rc, &child);
            walk_node(d, t, &child, level + 1U, check_in_use, m, stats);
            continue;
        }
        if (rec.klen != 4U)
        {
            walk_fail("a row key of another length", t, ref->replicas[0]);
            return;
        }
        ++walk_rows;
        if (rec.type == QUIL_REC_LEAF_INSERT_OVF)
        {
            walk_chain(d, t, rec.rest, check_in_use, m, key_of(rec.key), stats);
        }
        else if (m != NULL && !value_matches(m, t, key_of(rec.key), rec.rest, rec.vlen))
        {
            walk_fail("a row that differs from the model", t, key_of(rec.key));
        }
    }
}

/* Walks one tree; with a model, its rows must be the model's. A walk with
   check_in_use also counts blocks of the trees walked before it since the
   last clear of reached. */
static bool walk_tree(quil_db_t *d, uint32_t t, bool check_in_use, const model_t *m, tree_stats_t *stats)
{
    const quil_block_ref_t *root = tree_root(&d->superblock, t);
    memset(stats, 0, sizeof(*stats));
    walk_quiet = !check_in_use && m == NULL;
    if (!check_in_use)
    {
        memset(reached, 0, sizeof(reached));
    }
    walk_ok = true;
    walk_rows = 0U;
    if (!quil_block_ref_is_null(root, tree_rc(t)))
    {
        walk_node(d, t, root, 0U, check_in_use, m, stats);
    }
    if (m != NULL && walk_ok && walk_rows != model_rows(m, t))
    {
        walk_fail("rows missing from the walk", t, walk_rows);
    }
    return walk_ok;
}

/* Every tree walked in one pass over a shared set of reached blocks. */
static bool walk_all(const model_t *m)
{
    uint32_t t;
    bool ok = true;
    memset(reached, 0, sizeof(reached));
    for (t = 0U; t < TREES; ++t)
    {
        tree_stats_t stats;
        ok = walk_tree(&db, t, true, m, &stats) && ok;
    }
    return ok;
}

/* ---- The scenario and what a reboot must find --------------------------- */

typedef struct
{
    bool formatted; /* format returned QUIL_OK */
    uint32_t acked; /* transactions that returned (rolled back ones included) */
    /* What the tracked run met: */
    uint32_t rotations;
    bool chunks_written;
    bool root_grew;        /* a tree gained a level */
    bool leaf_root_moved;  /* a one-leaf tree's root changed */
    bool inner_root_moved; /* an internal root changed at unchanged depth */
    bool first_insert;     /* an empty tree got its first row */
    bool split_rolled_back;
    uint32_t longest_chain;
} run_t;

static run_t run;
/* Cuts inside a recovering init may leave a reported loss (page-aware
   builds only); the other checks still hold for every other outcome. */
static bool loss_accepted;
static uint32_t accepted_losses;
/* The uncut run of the coverage checks reads and walks after every
   transaction and notes what the workload met. */
static bool track;
static model_t expect_old;
static model_t expect_new;
static model_t scratch;

static void note_transaction(uint32_t t, const tree_stats_t *before, const uint64_t *roots, uint8_t first_ring)
{
    uint32_t i;
    model_after(&scratch, t + 1U);
    if (read_state(&scratch, &scratch, false) != 0)
    {
        printf("after transaction %u (%s) the trees do not read as written\n", (unsigned)(t + 1U), workload[t].what);
        failures++;
    }
    if ((workload[t].flags & LOSE_RING) != 0U)
    {
        run.chunks_written = db.superblock.bitmap_chunk_refs[0] != 0U;
    }
    else if (db.sb_blocks_state.active_set[0] != first_ring)
    {
        ++run.rotations;
    }
    for (i = 0U; i < TREES; ++i)
    {
        tree_stats_t after;
        bool moved;
        if (!walk_tree(&db, i, false, &scratch, &after))
        {
            printf("after transaction %u the walk of tree %u fails\n", (unsigned)(t + 1U), (unsigned)i);
            failures++;
        }
        moved = roots[i] != 0U && tree_root(&db.superblock, i)->replicas[0] != roots[i] && after.depth == before[i].depth;
        run.leaf_root_moved = run.leaf_root_moved || (moved && after.depth == 1U);
        run.inner_root_moved = run.inner_root_moved || (moved && after.depth > 1U);
        run.root_grew = run.root_grew || (before[i].nodes > 0U && after.depth > before[i].depth);
        run.first_insert = run.first_insert || (t > 0U && before[i].nodes == 0U && after.nodes > 0U);
        run.longest_chain = after.longest_chain > run.longest_chain ? after.longest_chain : run.longest_chain;
    }
}

/* The uncut run keeps the device and the handle at the start of every
   CHECKPOINT_EVERY-th transaction, so that a run cut inside a later
   transaction starts from there: the same calls on the same state, byte for
   byte, as a run from the format (the sweep checks that once). The handle is
   copied between transactions, when it holds no lock. */
#define CHECKPOINT_EVERY 4U

typedef struct
{
    flash_sim_t *flash;
    quil_db_t *handle;
    uint64_t mutations; /* programs and erases of the run before it */
} checkpoint_t;

static checkpoint_t checkpoints[WORKLOAD_TXNS];
static bool keep_checkpoints;
static uint64_t run_start_mutations;
/* Programs and erases of the uncut run up to the end of each transaction. */
static uint64_t txn_end[WORKLOAD_TXNS];

static void keep_checkpoint(uint32_t t)
{
    checkpoint_t *c = &checkpoints[t];
    if (!keep_checkpoints || t == 0U || t % CHECKPOINT_EVERY != 0U || c->flash != NULL)
    {
        return;
    }
    c->flash = flash_sim_save(sim);
    c->handle = (quil_db_t *)malloc(sizeof(quil_db_t));
    CHECK(c->flash != NULL && c->handle != NULL);
    if (c->handle != NULL)
    {
        memcpy(c->handle, &db, sizeof(db));
    }
    c->mutations = flash_sim_mutations(sim) - run_start_mutations;
}

static void drop_checkpoints(void)
{
    uint32_t t;
    for (t = 0U; t < WORKLOAD_TXNS; ++t)
    {
        if (checkpoints[t].flash != NULL)
        {
            flash_sim_destroy(checkpoints[t].flash);
        }
        free(checkpoints[t].handle);
    }
    memset(checkpoints, 0, sizeof(checkpoints));
}

/* Format and the workload, or the workload from the checkpoint of
   transaction from (0: from the format). */
static void scenario_from(uint32_t from)
{
    uint32_t t;
    memset(&run, 0, sizeof(run));
    if (from == 0U)
    {
        if (format_device(DB_ID) != QUIL_OK)
        {
            return;
        }
    }
    else
    {
        memcpy(&db, checkpoints[from].handle, sizeof(db));
    }
    run.formatted = true;
    run.acked = from;
    for (t = from; t < WORKLOAD_TXNS; ++t)
    {
        tree_stats_t before[TREES];
        uint64_t roots[TREES];
        uint8_t first_ring = db.sb_blocks_state.active_set[0];
        bool split = false;
        uint32_t i;
        quil_status_t st;
        keep_checkpoint(t);
        for (i = 0U; i < TREES && track; ++i)
        {
            (void)walk_tree(&db, i, false, NULL, &before[i]);
            roots[i] = tree_root(&db.superblock, i)->replicas[0];
        }
        st = run_txn(&workload[t], (uint16_t)(t + 1U), &split);
        if (st != QUIL_OK)
        {
            if (track)
            {
                printf("transaction %u (%s) returned %d\n", (unsigned)(t + 1U), workload[t].what, (int)st);
            }
            return;
        }
        run.acked = t + 1U;
        run.split_rolled_back = run.split_rolled_back || split;
        if (keep_checkpoints)
        {
            txn_end[t] = flash_sim_mutations(sim) - run_start_mutations;
        }
        if (track)
        {
            note_transaction(t, before, roots, first_ring);
        }
    }
}

static void scenario(void)
{
    scenario_from(0U);
}

/* Everything a recovery must give: init opens the device, the trees read
   as one of the two states and walk cleanly, a second boot reads the same,
   five more transactions commit and survive a reopen. label names the run
   for a replay. */
static bool check_recovery(const char *label, int *out_state)
{
    quil_status_t st;
    int state;
    int again;
    uint32_t t;
    loss_reports = 0U;
    st = boot();
    if (out_state != NULL)
    {
        *out_state = 0;
    }
    if (!run.formatted && st == QUIL_NEEDS_FORMATTING)
    {
        return true;
    }
    if (st != QUIL_OK)
    {
        printf("%s: init returned %d\n", label, (int)st);
        return false;
    }
    if (loss_reports != 0U && loss_accepted)
    {
        /* Both marker pages of a single-replica page-aware block torn: the
           one loss that a recovery cut twice may report. */
        ++accepted_losses;
        return true;
    }
    model_after(&expect_old, run.acked);
    model_after(&expect_new, run.formatted ? run.acked + 1U : 0U);
    state = read_state(&expect_old, &expect_new, false);
    if (state < 0)
    {
        printf("%s: the trees hold neither the acknowledged state (%u transactions) nor the one in flight\n", label, (unsigned)run.acked);
        return false;
    }
    if (!walk_all(state == 0 ? &expect_old : &expect_new))
    {
        printf("%s: the walk failed\n", label);
        return false;
    }
    st = boot();
    again = st == QUIL_OK ? read_state(&expect_old, &expect_new, false) : -1;
    if (again != state)
    {
        printf("%s: a second boot returned %d and read state %d, not %d\n", label, (int)st, again, state);
        return false;
    }
    memcpy(&scratch, state == 0 ? &expect_old : &expect_new, sizeof(scratch));
    for (t = 0U; t < AFTER_TXNS; ++t)
    {
        uint16_t gen = (uint16_t)(WORKLOAD_TXNS + 1U + t);
        st = run_txn(&afterwards[t], gen, NULL);
        if (st != QUIL_OK)
        {
            printf("%s: transaction %u after the recovery returned %d\n", label, (unsigned)(t + 1U), (int)st);
            return false;
        }
        model_apply(&scratch, &afterwards[t], gen);
    }
    st = boot();
    if (st != QUIL_OK || !reads_as(&scratch) || !walk_all(&scratch))
    {
        printf("%s: after five more transactions and a reopen: init %d\n", label, (int)st);
        return false;
    }
    if (loss_reports != 0U)
    {
        printf("%s: %u data-loss reports\n", label, (unsigned)loss_reports);
        return false;
    }
    if (out_state != NULL)
    {
        *out_state = state;
    }
    return true;
}

/* ---- Groups ------------------------------------------------------------- */

/* The workload uncut, read back through a read transaction on the same
   handle, then after a reboot. */
static void check_basic(void)
{
    model_t *final_state = &expect_new;
    new_device();
    scenario();
    CHECK(run.formatted && run.acked == WORKLOAD_TXNS);
    model_after(final_state, WORKLOAD_TXNS);
    CHECK(read_state(final_state, final_state, true) == 0);
    CHECK(check_recovery("uncut run", NULL));
}

/* The workload uncut, read and walked after every transaction, and what it
   must reach to be worth its cuts. */
static void check_coverage(void)
{
    new_device();
    track = true;
    scenario();
    track = false;
    CHECK(run.formatted && run.acked == WORKLOAD_TXNS);
    printf("ring rotations %u, longest chain %u blocks\n", (unsigned)run.rotations, (unsigned)run.longest_chain);
    CHECK(run.rotations >= 2U);
    CHECK(run.chunks_written);
    CHECK(run.root_grew);
    CHECK(run.leaf_root_moved);
    CHECK(run.inner_root_moved);
    CHECK(run.first_insert);
    CHECK(run.split_rolled_back);
    CHECK(run.longest_chain >= 2U);
    CHECK(check_recovery("uncut run", NULL));
}

static uint64_t seed_state = UINT64_C(0x2545F4914F6CDD1D);

static uint64_t next_random(void)
{
    seed_state ^= seed_state << 13;
    seed_state ^= seed_state >> 7;
    seed_state ^= seed_state << 17;
    return seed_state;
}

static const flash_sim_tear_t tears[] = {FLASH_SIM_TEAR_PREFIX, FLASH_SIM_TEAR_RANDOM_BITS, FLASH_SIM_TEAR_HALF};
static const char *const tear_names[] = {"prefix", "bits", "half"};

static bool from_checkpoints = true;

/* Cut at the cut-th program or erase of the run with the tear of the cut,
   run the scenario from the last checkpoint before it, reboot. */
static void run_cut(const flash_sim_t *start, uint64_t cut)
{
    uint32_t from = 0U;
    uint32_t t;
    for (t = 0U; t < WORKLOAD_TXNS && from_checkpoints; ++t)
    {
        if (checkpoints[t].flash != NULL && checkpoints[t].mutations < cut)
        {
            from = t;
        }
    }
    flash_sim_restore(sim, from == 0U ? start : checkpoints[from].flash);
    flash_sim_arm_power_cut(sim, cut - (from == 0U ? 0U : checkpoints[from].mutations), tears[cut % 3U], 1U + (uint32_t)((cut * 37U) % 300U));
    scenario_from(from);
    CHECK(flash_sim_power_lost(sim));
    flash_sim_reboot(sim);
}

/* The uncut run: its programs and erases, and the checkpoints. */
static uint64_t count_mutations(void)
{
    flash_sim_t *start = flash_sim_save(sim);
    uint64_t n;
    run_start_mutations = flash_sim_mutations(sim);
    keep_checkpoints = true;
    scenario();
    keep_checkpoints = false;
    n = flash_sim_mutations(sim) - run_start_mutations;
    flash_sim_restore(sim, start);
    flash_sim_destroy(start);
    return n;
}

/* Sampled cut points: every other one uniform over the run, the others
   among the last writes of a transaction, where its commit lies. */
static uint64_t sample_cut(uint64_t total, uint64_t n)
{
    uint32_t t;
    uint64_t first;
    if (n % 2U == 0U)
    {
        return 1U + next_random() % total;
    }
    t = (uint32_t)(next_random() % WORKLOAD_TXNS);
    first = t == 0U ? 0U : txn_end[t - 1U];
    return txn_end[t] - next_random() % (txn_end[t] - first < 16U ? txn_end[t] - first : 16U);
}

/* The transactions whose every cut point the window sweep takes. */
static bool in_window(uint64_t cut)
{
    static const char *const names[] = {"every tree"};
    uint32_t t;
    for (t = 0U; t < WORKLOAD_TXNS; ++t)
    {
        uint64_t first = t == 0U ? 0U : txn_end[t - 1U];
        uint32_t i;
        if (cut <= first || cut > txn_end[t])
        {
            continue;
        }
        for (i = 0U; i < sizeof(names) / sizeof(names[0]); ++i)
        {
            if (strcmp(workload[t].what, names[i]) == 0)
            {
                return true;
            }
        }
        return false;
    }
    return false;
}

/* cuts: a number of sampled cut points, "all", or "window"; only replays
   one cut point. */
static void check_sweep(const char *mode, const char *cuts, uint64_t only)
{
    const bool all = strcmp(cuts, "all") == 0;
    const bool window = strcmp(cuts, "window") == 0;
    flash_sim_t *start;
    uint64_t total;
    uint64_t n;
    uint64_t runs = 0U;
    uint32_t states[2] = {0U, 0U};
    new_device();
    total = count_mutations();
    start = flash_sim_save(sim);
    printf("%llu cut points\n", (unsigned long long)total);
    /* A run from a checkpoint leaves the flash as the run from the format. */
    {
        uint64_t hash;
        from_checkpoints = false;
        run_cut(start, total - total / 3U);
        hash = flash_sim_content_hash(sim);
        from_checkpoints = true;
        run_cut(start, total - total / 3U);
        CHECK(hash == flash_sim_content_hash(sim));
    }
    for (n = 0U; n < (all || window ? total : strtoull(cuts, NULL, 10)); ++n)
    {
        uint64_t cut = only != 0U ? only : (all || window ? n + 1U : sample_cut(total, n));
        char label[96];
        int state = -1;
        if (window && only == 0U && !in_window(cut))
        {
            continue;
        }
        run_cut(start, cut);
        ++runs;
        snprintf(label, sizeof(label), "sweep %s cut %llu (%s)", mode, (unsigned long long)cut, tear_names[cut % 3U]);
        if (!check_recovery(label, &state))
        {
            failures++;
            break;
        }
        states[state]++;
        if (only != 0U)
        {
            break;
        }
    }
    printf("%llu cuts: the acknowledged state %u times, the one in flight %u times\n", (unsigned long long)runs, (unsigned)states[0], (unsigned)states[1]);
    flash_sim_destroy(start);
    drop_checkpoints();
}

/* A second cut at every program and erase of the recovering init. */
static void check_double(const char *mode, uint64_t first_cuts)
{
    flash_sim_t *start;
    uint64_t n;
    new_device();
    (void)count_mutations();
    start = flash_sim_save(sim);
    loss_accepted = QUIL_PROGRAM_PAGE_SIZE > 0U;
    for (n = 0U; n < first_cuts && failures == 0; ++n)
    {
        /* The last write of a transaction: its markers are not all there,
           and the recovering init writes them. */
        uint64_t cut = txn_end[next_random() % WORKLOAD_TXNS] - 1U;
        flash_sim_t *cut_state;
        uint64_t init_writes;
        uint64_t second;
        run_t first;
        run_cut(start, cut);
        first = run;
        cut_state = flash_sim_save(sim);
        (void)boot();
        init_writes = flash_sim_mutations(sim) - flash_sim_mutations(cut_state);
        printf("first cut %llu: the recovering init writes %llu times\n", (unsigned long long)cut, (unsigned long long)init_writes);
        for (second = 1U; second <= init_writes; ++second)
        {
            char label[96];
            flash_sim_restore(sim, cut_state);
            flash_sim_arm_power_cut(sim, second, tears[(cut + second) % 3U], 1U + (uint32_t)((second * 53U) % 300U));
            (void)boot();
            flash_sim_reboot(sim);
            run = first;
            snprintf(label, sizeof(label), "double %s cut %llu then %llu", mode, (unsigned long long)cut, (unsigned long long)second);
            if (!check_recovery(label, NULL))
            {
                failures++;
                break;
            }
        }
        flash_sim_destroy(cut_state);
    }
    loss_accepted = false;
    printf("reported losses after a second cut: %u\n", (unsigned)accepted_losses);
    flash_sim_destroy(start);
    drop_checkpoints();
}

/* Format over a database, cut at every program and erase: the next init
   opens the old database at its newest state or the new empty one, never a
   device without a superblock over the old database's blocks, which init
   tells as damage. Once with the newest superblock in ring block 0 or 1,
   which the new pair takes, and once with it outside them. */
static void check_format_cuts(const char *where, const model_t *old_state)
{
    static model_t empty;
    flash_sim_t *start;
    uint64_t total;
    uint64_t cut;
    uint32_t outcomes[2] = {0U, 0U};
    memset(&empty, 0, sizeof(empty));
    start = flash_sim_save(sim);
    CHECK(format_device(NEW_DB_ID) == QUIL_OK);
    total = flash_sim_mutations(sim) - flash_sim_mutations(start);
    for (cut = 1U; cut <= total; ++cut)
    {
        quil_status_t st;
        flash_sim_restore(sim, start);
        flash_sim_arm_power_cut(sim, cut, tears[cut % 3U], 1U + (uint32_t)((cut * 37U) % 300U));
        (void)format_device(NEW_DB_ID);
        flash_sim_reboot(sim);
        st = boot();
        if (st != QUIL_OK)
        {
            printf("format cut %llu, newest superblock %s: init returned %d\n", (unsigned long long)cut, where, (int)st);
            failures++;
            continue;
        }
        if (db.superblock.database_id == DB_ID && reads_as(old_state) && walk_all(old_state))
        {
            outcomes[0]++;
        }
        else if (db.superblock.database_id == NEW_DB_ID && reads_as(&empty) && walk_all(&empty))
        {
            outcomes[1]++;
        }
        else
        {
            printf("format cut %llu (%s), newest superblock %s: the device opens neither database\n", (unsigned long long)cut, tear_names[cut % 3U], where);
            failures++;
        }
    }
    printf("%llu cut points in format, newest superblock %s: old database %u, new database %u\n", (unsigned long long)total, where, (unsigned)outcomes[0], (unsigned)outcomes[1]);
    flash_sim_restore(sim, start);
    flash_sim_destroy(start);
}

static void check_format(void)
{
    static model_t old_state;
    uint32_t t;
    new_device();
    CHECK(format_device(DB_ID) == QUIL_OK);
    CHECK(run_txn(&workload[0], 1U, NULL) == QUIL_OK);
    model_after(&old_state, 1U);
    CHECK(db.sb_blocks_state.active_set[0] <= 1U && db.sb_blocks_state.active_set[1] <= 1U);
    check_format_cuts("in ring block 0 or 1", &old_state);
    CHECK(boot() == QUIL_OK);
    for (t = 1U; t < 8U; ++t)
    {
        CHECK(run_txn(&workload[t], (uint16_t)(t + 1U), NULL) == QUIL_OK);
        if (t % 3U == 2U)
        {
            CHECK(boot() == QUIL_OK);
        }
    }
    model_after(&old_state, 8U);
    /* A lost ring block moves the newest state on to fresh ring blocks. */
    for (t = 0U; t < 4U && (db.sb_blocks_state.active_set[0] <= 1U || db.sb_blocks_state.active_set[1] <= 1U); ++t)
    {
        static const txn_plan_t moved = {"ring moved", {{PUT, 4, 900, 4, 1, 20, 0}}, LOSE_RING};
        CHECK(run_txn(&moved, (uint16_t)(100U + t), NULL) == QUIL_OK);
        model_apply(&old_state, &moved, (uint16_t)(100U + t));
    }
    CHECK(db.sb_blocks_state.active_set[0] > 1U && db.sb_blocks_state.active_set[1] > 1U);
    /* Id 0 is refused before any flash call. */
    flash_sim_log_clear(sim);
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_read_cb, flash_sim_erase_cb, flash_sim_write_cb, sim, on_corruption, 0U) == QUIL_ERR_PARAM);
    CHECK(flash_sim_log_size(sim) == 0U);
    CHECK(db.init_magic != QUIL_INIT_MAGIC);
    check_format_cuts("outside ring blocks 0 and 1", &old_state);
}

static flash_sim_mode_t mode_of(const char *name)
{
    if (strcmp(name, "ram") == 0)
    {
        return FLASH_SIM_MODE_RAM;
    }
    return strcmp(name, "page") == 0 ? FLASH_SIM_MODE_PAGE : FLASH_SIM_MODE_NOR;
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "help";
    const char *mode = argc > 2 ? argv[2] : (QUIL_PROGRAM_PAGE_SIZE > 0U ? "page" : "nor");
    sim_mode = mode_of(mode);
    if ((sim_mode == FLASH_SIM_MODE_PAGE) != (QUIL_PROGRAM_PAGE_SIZE > 0U))
    {
        printf("simulator mode %s does not fit a build with page size %u\n", mode, (unsigned)QUIL_PROGRAM_PAGE_SIZE);
        return 2;
    }
    if (strcmp(group, "basic") == 0)
    {
        check_basic();
    }
    else if (strcmp(group, "coverage") == 0)
    {
        check_coverage();
    }
    else if (strcmp(group, "sweep") == 0)
    {
        check_sweep(mode, argc > 3 ? argv[3] : "20", argc > 4 ? strtoull(argv[4], NULL, 10) : 0U);
    }
    else if (strcmp(group, "double") == 0)
    {
        check_double(mode, argc > 3 ? strtoull(argv[3], NULL, 10) : 2U);
    }
    else if (strcmp(group, "format") == 0)
    {
        check_format();
    }
    else
    {
        printf("usage: end_to_end_checks basic|coverage [mode]\n"
               "       end_to_end_checks sweep <ram|nor|page> <cuts|all|window> [cut]\n"
               "       end_to_end_checks double <ram|nor|page> <first cuts>\n"
               "       end_to_end_checks format <ram|nor|page>\n");
        return strcmp(group, "help") == 0 ? 0 : 2;
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
