/* Row fetches that start from the leaf the previous fetch of the same read
 * reached, for the schema of StreamingSelectTest.FetchesFromTheLastLeafAs
 * FromTheRoot (streaming_select_test.cc). Each part compares them with
 * fetches that route from the root:
 *   gets:    a walk over keys near and far, in the writer between its own
 *            inserts (splits), deletes, updates, commits and rollbacks, and
 *            in readers after them; each hinted get against a plain get;
 *   queries: a range and a left join in the writer, changing both tables
 *            between their rows, on two equal databases, one of them with
 *            the scan's hint dropped before every row: the same rows,
 *            reports and flash; every inner row the join's own hinted
 *            lookup fetched is the row a plain get returns;
 *   reader:  a range and a join of a reader while a writer commits changes
 *            to the rows ahead, then the same queries again with the hint
 *            dropped before every row;
 *   damage:  the leaf a hint names damaged or unreadable before the next
 *            fetch: the same status, row, reports and flash as the fetch
 *            from the root on an equal database.
 * Usage: leaf_hint_checks gets|queries|reader|damage */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quil.h"
#include "quil_internal.h"
#include "generated/c/check.h"
#include "generated/c/stages.h"
#include "support/flash_sim_quil.h"
#include "generated/c/replica_faults.h"

#define ROWS 1500U
#define GROUPS 200U
#define MAX_EVENTS 64U
#define MAX_ROWS 4096U

/* One database on its own simulator, with the reports it made. */
typedef struct
{
    quil_db_t db;
    flash_sim_t *sim;
    uint32_t events;
    uint64_t event_log[MAX_EVENTS];
} side_t;

static side_t sides[2];

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    /* The handle passes its simulator, the flash callbacks' context. */
    side_t *side = ctx == (void *)sides[0].sim ? &sides[0] : &sides[1];
    if (side->events < MAX_EVENTS)
    {
        side->event_log[side->events] = ((uint64_t)event << 56) ^ ((uint64_t)table_id << 48) ^ (block_id << 8) ^ replica_idx;
    }
    side->events++;
}

static void drop_cache(side_t *side)
{
    uint64_t block;
    for (block = 0U; block < QUIL_BLOCK_COUNT; ++block) (void)quil_cache_invalidate(&side->db.rcache, block);
}

/* Row i of the starting table: ids step by 4, leaving room for inserts
   between them; v follows the id but for every fourth row, so that a range
   of v holds runs of neighbouring rows and rows from far away. */
static void start_row(uint32_t i, quil_t_row_t *row)
{
    memset(row, 0, sizeof(*row));
    row->id = 4U * i + 4U;
    row->gid = 4U * (i % GROUPS + 1U);
    row->v = (int32_t)(i % 4U == 3U ? (i * 7919U) % ROWS : i);
    (void)snprintf(row->pad, sizeof(row->pad), "row %u", (unsigned)i);
}

static quil_status_t fill(quil_txn_t *txn, void *ctx)
{
    uint32_t *next = (uint32_t *)ctx;
    uint32_t end = *next + 300U;
    quil_status_t st = QUIL_OK;
    if (*next == 0U)
    {
        uint32_t g;
        for (g = 1U; g <= GROUPS && st == QUIL_OK; ++g)
        {
            quil_g_row_t group;
            memset(&group, 0, sizeof(group));
            group.id = 4U * g;
            (void)snprintf(group.name, sizeof(group.name), "g%u", (unsigned)g);
            st = quil_g_insert(txn, &group);
        }
    }
    for (; *next < end && *next < ROWS && st == QUIL_OK; ++*next)
    {
        quil_t_row_t row;
        start_row(*next, &row);
        st = quil_t_insert(txn, &row);
    }
    return st;
}

static void fresh(side_t *side)
{
    flash_sim_config_t config = FLASH_SIM_QUIL_CONFIG();
    uint32_t next = 0U;
    side->sim = flash_sim_create(&config);
    side->events = 0U;
    memset(&side->db, 0, sizeof(side->db));
    CHECK(quil_format(&side->db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, side->sim, on_corruption, 77U) == QUIL_OK);
    while (next < ROWS)
    {
        CHECK(quil_transaction_write(&side->db, fill, &next) == QUIL_OK);
    }
}

static uint32_t rng = 12345U;

static uint32_t next_random(void)
{
    rng = rng * 1103515245U + 12345U;
    return rng >> 8;
}

/* A row changed by the walk: ids between the starting ones (id + 1..3)
   come and go, starting rows get new values. */
static quil_status_t change_rows_near(quil_txn_t *txn, uint32_t id, uint32_t kind, uint32_t count)
{
    uint32_t k;
    for (k = 0U; k < count; ++k)
    {
        quil_t_row_t row;
        quil_status_t st;
        uint32_t at = (id & ~3U) + 4U * k;
        memset(&row, 0, sizeof(row));
        row.id = kind == 2U ? at : at + 1U + k % 3U;
        row.gid = 4U * (at % GROUPS + 1U);
        row.v = (int32_t)(at / 4U);
        (void)snprintf(row.pad, sizeof(row.pad), "changed %u", (unsigned)(at + kind));
        if (kind == 0U)
        {
            st = quil_t_insert(txn, &row);
            if (st == QUIL_ERR_DUPLICATE) st = QUIL_OK;
        }
        else if (kind == 1U)
        {
            st = quil_t_delete(txn, row.id);
            if (st == QUIL_ERR_NOT_FOUND) st = QUIL_OK;
        }
        else
        {
            st = quil_t_update(txn, &row);
            if (st == QUIL_ERR_NOT_FOUND) st = QUIL_OK;
        }
        if (st != QUIL_OK) return st;
    }
    return QUIL_OK;
}

/* Groups come between the starting ones (ids step by 4) and get new names,
   so that the join's inner lookups meet splits and changed rows. */
static quil_status_t change_groups_near(quil_txn_t *txn, uint32_t id, uint32_t count)
{
    uint32_t k;
    for (k = 0U; k < count; ++k)
    {
        quil_g_row_t group;
        quil_status_t st;
        uint32_t at = ((id & ~3U) + 4U * k) % (4U * GROUPS) + 4U;
        memset(&group, 0, sizeof(group));
        group.id = at + 1U + k % 3U;
        (void)snprintf(group.name, sizeof(group.name), "n%u", (unsigned)(k % 100U));
        st = quil_g_insert(txn, &group);
        if (st == QUIL_ERR_DUPLICATE) st = QUIL_OK;
        group.id = at;
        if (st == QUIL_OK) st = quil_g_update(txn, &group);
        if (st != QUIL_OK) return st;
    }
    return QUIL_OK;
}

/* ---- gets ----------------------------------------------------------------- */

typedef struct
{
    quil_leaf_hint_t hint;
    uint32_t key;
    uint32_t fetches;
    uint32_t leaf_kept; /* fetches whose hint held before and named the same leaf after */
    int writes;
    int roll_back;
} walk_t;

/* One fetch, hinted and plain: the same status and row. */
static void fetch_both(quil_txn_t *txn, walk_t *walk, uint32_t key)
{
    quil_t_row_t hinted;
    quil_t_row_t plain;
    uint64_t leaf_before = walk->hint._valid ? walk->hint._leaf.replicas[0] : 0U;
    quil_status_t hs;
    quil_status_t ps;
    memset(&hinted, 0xA5, sizeof(hinted));
    memset(&plain, 0xA5, sizeof(plain));
    hs = quil_t_get_hinted_(txn, key, &hinted, &walk->hint);
    ps = quil_t_get(txn, key, &plain);
    CHECK(hs == ps);
    if (hs == QUIL_OK && ps == QUIL_OK) CHECK(memcmp(&hinted, &plain, sizeof(plain)) == 0);
    walk->fetches++;
    walk->leaf_kept += leaf_before != 0U && walk->hint._valid && walk->hint._leaf.replicas[0] == leaf_before;
}

static quil_status_t walk_steps(quil_txn_t *txn, void *ctx)
{
    walk_t *walk = (walk_t *)ctx;
    uint32_t step;
    for (step = 0U; step < 60U; ++step)
    {
        uint32_t r = next_random() % 100U;
        if (r < 8U)
        {
            walk->key = next_random() % (4U * ROWS + 16U);
        }
        else
        {
            walk->key += next_random() % 9U;
        }
        if (walk->key > 4U * ROWS + 16U) walk->key = next_random() % 64U;
        if (walk->writes && r >= 70U)
        {
            /* Inserts most often: they split the leaves the walk is in. */
            uint32_t kind = r < 85U ? 0U : (r < 93U ? 1U : 2U);
            quil_status_t st = change_rows_near(txn, walk->key, kind, 1U + next_random() % (kind == 0U ? 40U : 6U));
            CHECK(st == QUIL_OK);
            if (st != QUIL_OK) return st;
        }
        fetch_both(txn, walk, walk->key);
    }
    /* Any status but QUIL_OK rolls the transaction back. */
    return walk->roll_back ? QUIL_ERR_PARAM : QUIL_OK;
}

static void check_gets(void)
{
    walk_t walk;
    uint32_t round;
    memset(&walk, 0, sizeof(walk));
    fresh(&sides[0]);
    for (round = 0U; round < 60U; ++round)
    {
        quil_status_t st;
        walk.writes = round % 5U != 4U;
        walk.roll_back = round % 7U == 3U;
        /* The hint of the last round stays: a hint of another snapshot, of
           the writer before a commit or a rollback, must not be taken. */
        st = walk.writes ? quil_transaction_write(&sides[0].db, walk_steps, &walk) : quil_transaction_read(&sides[0].db, walk_steps, &walk);
        CHECK(st == (walk.roll_back ? QUIL_ERR_PARAM : QUIL_OK));
        if (round % 11U == 10U) drop_cache(&sides[0]);
    }
    CHECK(sides[0].events == 0U);
    /* The walk mostly stays near its last key: most fetches must have
       found their leaf by the hint, or the check proves nothing. */
    CHECK(walk.leaf_kept * 3U > walk.fetches);
    printf("gets: %u fetches, %u from the hinted leaf\n", (unsigned)walk.fetches, (unsigned)walk.leaf_kept);
    flash_sim_destroy(sides[0].sim);
}

/* A hint taken in one transaction and offered to the next, where the leaf
   it names has been split (a new pivot in a node above it, the root kept)
   and its rows changed since, or where the split was rolled back. */
typedef struct
{
    const char *name;
    int first_writes;     /* the hint is taken by the writer, after its split */
    int first_rolls_back; /* ... which it then rolls back */
    uint32_t commits;     /* commits that split the leaf and change its rows */
    int then_writes;      /* the hint is offered to the writer, not a reader */
} scene_t;

static const scene_t scenes[] = {
    {"writer splits and rolls back, then a reader", 1, 1, 0U, 0},
    {"writer splits and rolls back, then the writer", 1, 1, 0U, 1},
    {"writer splits and commits, then a reader", 1, 0, 0U, 0},
    {"a reader, one commit, a reader", 0, 0, 1U, 0},
    {"a reader, two commits, a reader", 0, 0, 2U, 0},
    {"a reader, one commit, the writer", 0, 0, 1U, 1},
    {"the writer, one commit, the writer", 1, 0, 1U, 1},
};

#define SCENE_KEY (4U * 800U)

static quil_status_t scene_take(quil_txn_t *txn, void *ctx)
{
    walk_t *walk = (walk_t *)ctx;
    if (walk->writes) CHECK(change_rows_near(txn, SCENE_KEY - 40U, 0U, 40U) == QUIL_OK);
    fetch_both(txn, walk, SCENE_KEY);
    return walk->roll_back ? QUIL_ERR_PARAM : QUIL_OK;
}

static quil_status_t scene_change(quil_txn_t *txn, void *ctx)
{
    quil_status_t st = change_rows_near(txn, SCENE_KEY - 40U, 0U, 40U);
    (void)ctx;
    return st == QUIL_OK ? change_rows_near(txn, SCENE_KEY, 2U, 20U) : st;
}

static quil_status_t scene_offer(quil_txn_t *txn, void *ctx)
{
    walk_t *walk = (walk_t *)ctx;
    uint32_t key;
    for (key = SCENE_KEY - 40U; key < SCENE_KEY + 80U; ++key) fetch_both(txn, walk, key);
    return QUIL_OK;
}

static void check_scenes(void)
{
    size_t i;
    for (i = 0U; i < sizeof(scenes) / sizeof(scenes[0]); ++i)
    {
        const scene_t *scene = &scenes[i];
        int failed_before = failures;
        walk_t walk;
        uint32_t c;
        memset(&walk, 0, sizeof(walk));
        fresh(&sides[0]);
        walk.writes = scene->first_writes;
        walk.roll_back = scene->first_rolls_back;
        if (walk.writes) (void)quil_transaction_write(&sides[0].db, scene_take, &walk);
        else CHECK(quil_transaction_read(&sides[0].db, scene_take, &walk) == QUIL_OK);
        CHECK(walk.hint._valid != 0U);
        for (c = 0U; c < scene->commits; ++c) CHECK(quil_transaction_write(&sides[0].db, scene_change, NULL) == QUIL_OK);
        if (scene->then_writes) CHECK(quil_transaction_write(&sides[0].db, scene_offer, &walk) == QUIL_OK);
        else CHECK(quil_transaction_read(&sides[0].db, scene_offer, &walk) == QUIL_OK);
        CHECK(sides[0].events == 0U);
        if (failures != failed_before) printf("scene: %s\n", scene->name);
        flash_sim_destroy(sides[0].sim);
    }
}

/* ---- queries -------------------------------------------------------------- */

/* Every query iterator here starts with the scan of its first access; the
   hint it keeps is dropped through that to force routing from the root. */
/* A streaming query's iterator begins as this: the transaction that
   opened it, then its scan. */
typedef struct
{
    quil_txn_stamp_t txn;
    quil_range_iter_t scan;
} streaming_head_t;

static quil_leaf_hint_t *scan_hint(void *iter)
{
    return &((streaming_head_t *)iter)->scan._raw._hint;
}

typedef struct
{
    uint32_t id;
    int32_t v;
    char text[40];
} out_row_t;

typedef struct
{
    int drop_hint;
    int reader_pause; /* the reader waits for a writer's commit after this many rows */
    uint32_t count[2];
    out_row_t rows[2][MAX_ROWS];
    quil_status_t end[2];
    uint32_t hint_held;
} query_run_t;

static void hold_for_writer(query_run_t *run, uint32_t n);

/* Between rows the writer changes rows ahead of the scan; a reader waits
   once for a writer thread's commit. */
static quil_status_t between_rows(quil_txn_t *txn, query_run_t *run, uint32_t n, int32_t v)
{
    if (run->reader_pause != 0)
    {
        hold_for_writer(run, n);
        return QUIL_OK;
    }
    if (n % 5U != 4U) return QUIL_OK;
    if (n % 3U == 0U) return change_groups_near(txn, 4U * n, 1U + n % 11U);
    return change_rows_near(txn, 4U * (uint32_t)(v + 3), (n / 5U) % 3U, 1U + n % 13U);
}

static quil_status_t run_queries(quil_txn_t *txn, void *ctx)
{
    query_run_t *run = (query_run_t *)ctx;
    quil_query_t_between_iter_t range;
    quil_query_t_with_g_iter_t join;
    quil_status_t st;
    CHECK(quil_query_t_between_open(txn, 300, 700, &range) == QUIL_OK);
    for (;;)
    {
        quil_query_t_between_row_t row;
        uint32_t n = run->count[0];
        if (run->drop_hint) scan_hint(&range)->_valid = 0U;
        st = quil_query_t_between_next(txn, &range, &row);
        if (st != QUIL_OK || n >= MAX_ROWS) break;
        run->hint_held += scan_hint(&range)->_valid != 0U;
        run->rows[0][n].id = row.id;
        run->rows[0][n].v = row.v;
        memcpy(run->rows[0][n].text, row.pad, sizeof(row.pad));
        run->count[0]++;
        st = between_rows(txn, run, n, row.v);
        if (st != QUIL_OK) return st;
    }
    run->end[0] = st;
    CHECK(quil_query_t_with_g_open(txn, 900, 1300, &join) == QUIL_OK);
    for (;;)
    {
        quil_query_t_with_g_row_t row;
        quil_g_row_t group;
        uint32_t n = run->count[1];
        if (run->drop_hint) scan_hint(&join)->_valid = 0U;
        st = quil_query_t_with_g_next(txn, &join, &row);
        if (st != QUIL_OK || n >= MAX_ROWS) break;
        run->hint_held += scan_hint(&join)->_valid != 0U;
        /* The inner row, fetched with the hint its lookup keeps, is the
           row a plain get of its key returns: every row's group exists, so
           one that the hinted fetch missed would come as the left join's
           empty side. */
        CHECK(quil_g_get(txn, row.t.gid, &group) == QUIL_OK);
        CHECK(memcmp(&group, &row.g, sizeof(group)) == 0);
        run->rows[1][n].id = row.t.id;
        run->rows[1][n].v = row.t.v;
        memset(run->rows[1][n].text, 0, sizeof(run->rows[1][n].text));
        memcpy(run->rows[1][n].text, row.g.name, sizeof(row.g.name));
        run->count[1]++;
        st = between_rows(txn, run, n + 1000U, row.t.v);
        if (st != QUIL_OK) return st;
    }
    run->end[1] = st;
    return QUIL_OK;
}

static void check_same_rows(const query_run_t *a, const query_run_t *b)
{
    int q;
    for (q = 0; q < 2; ++q)
    {
        CHECK(a->end[q] == QUIL_DONE);
        CHECK(b->end[q] == QUIL_DONE);
        CHECK(a->count[q] == b->count[q]);
        CHECK(a->count[q] > 100U);
        if (a->count[q] == b->count[q]) CHECK(memcmp(a->rows[q], b->rows[q], a->count[q] * sizeof(out_row_t)) == 0);
    }
}

static query_run_t run_a;
static query_run_t run_b;

static void check_queries(void)
{
    fresh(&sides[0]);
    fresh(&sides[1]);
    CHECK(flash_sim_content_hash(sides[0].sim) == flash_sim_content_hash(sides[1].sim));
    memset(&run_a, 0, sizeof(run_a));
    memset(&run_b, 0, sizeof(run_b));
    run_b.drop_hint = 1;
    CHECK(quil_transaction_write(&sides[0].db, run_queries, &run_a) == QUIL_OK);
    CHECK(quil_transaction_write(&sides[1].db, run_queries, &run_b) == QUIL_OK);
    check_same_rows(&run_a, &run_b);
    CHECK(run_a.hint_held * 2U > run_a.count[0] + run_a.count[1]);
    CHECK(sides[0].events == 0U);
    CHECK(sides[1].events == 0U);
    CHECK(flash_sim_content_hash(sides[0].sim) == flash_sim_content_hash(sides[1].sim));
    flash_sim_destroy(sides[0].sim);
    flash_sim_destroy(sides[1].sim);
}

/* ---- reader --------------------------------------------------------------- */

static void hold_for_writer(query_run_t *run, uint32_t n)
{
    if (n + 1U == (uint32_t)run->reader_pause)
    {
        set_stage(1);
        wait_stage(2);
    }
}

/* Changes every row the reader's range and join have still to fetch:
   inserts between them (splits), deletes and new values. */
static quil_status_t change_ahead(quil_txn_t *txn, void *ctx)
{
    uint32_t id;
    (void)ctx;
    for (id = 4U * 300U; id < 4U * 1400U; id += 24U)
    {
        quil_status_t st = change_rows_near(txn, id, (id / 24U) % 3U, 5U);
        if (st == QUIL_OK && id % 96U == 0U) st = change_groups_near(txn, id, 4U);
        if (st != QUIL_OK) return st;
    }
    return QUIL_OK;
}

static void *writer_thread(void *arg)
{
    (void)arg;
    wait_stage(1);
    CHECK(quil_transaction_write(&sides[0].db, change_ahead, NULL) == QUIL_OK);
    set_stage(2);
    return NULL;
}

static quil_status_t read_twice(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    CHECK(run_queries(txn, &run_a) == QUIL_OK);
    run_b.reader_pause = -1; /* the second pass needs no writer */
    return run_queries(txn, &run_b);
}

static void check_reader(void)
{
    pthread_t writer;
    fresh(&sides[0]);
    memset(&run_a, 0, sizeof(run_a));
    memset(&run_b, 0, sizeof(run_b));
    run_a.reader_pause = 20;
    run_b.drop_hint = 1;
    stage = 0;
    CHECK(pthread_create(&writer, NULL, writer_thread, NULL) == 0);
    CHECK(quil_transaction_read(&sides[0].db, read_twice, NULL) == QUIL_OK);
    CHECK(pthread_join(writer, NULL) == 0);
    check_same_rows(&run_a, &run_b);
    CHECK(run_a.hint_held * 2U > run_a.count[0] + run_a.count[1]);
    CHECK(sides[0].events == 0U);
    flash_sim_destroy(sides[0].sim);
}

/* ---- damage --------------------------------------------------------------- */

typedef struct
{
    const char *name;
    uint32_t replicas; /* bit r: replica r of the leaf is hit */
    int read_fault;    /* reads fail instead of a bit flipping */
} damage_case_t;

static const damage_case_t damage_cases[] = {
    {"first replica flipped", 1U, 0},
    {"second replica flipped", 2U, 0},
    {"both replicas flipped", 3U, 0},
    {"first replica unreadable", 1U, 1},
    {"both replicas unreadable", 3U, 1},
};

typedef struct
{
    int hinted;
    quil_leaf_hint_t hint;
    uint32_t key;
    quil_status_t st;
    quil_t_row_t row;
} damage_fetch_t;

static quil_status_t damage_fetch(quil_txn_t *txn, void *ctx)
{
    damage_fetch_t *f = (damage_fetch_t *)ctx;
    memset(&f->row, 0, sizeof(f->row));
    f->st = f->hinted ? quil_t_get_hinted_(txn, f->key, &f->row, &f->hint) : quil_t_get(txn, f->key, &f->row);
    return QUIL_OK;
}

static void hit_leaf(side_t *side, const quil_block_ref_t *leaf, const damage_case_t *c)
{
    uint32_t r;
    for (r = 0U; r < QUIL_MAX_DATA_REPLICAS; ++r)
    {
        if ((c->replicas & (1U << r)) == 0U || leaf->replicas[r] == 0U) continue;
        if (!c->read_fault)
        {
            flash_sim_flip_bit(side->sim, quil_logical_to_physical_block(leaf->replicas[r]) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL, 40U, 3U);
            continue;
        }
        CHECK(fail_replica(side->sim, leaf->replicas[r], FLASH_SIM_OP_READ));
    }
    drop_cache(side);
}

static void check_damage(void)
{
    size_t i;
    for (i = 0U; i < sizeof(damage_cases) / sizeof(damage_cases[0]); ++i)
    {
        const damage_case_t *c = &damage_cases[i];
        damage_fetch_t f[2];
        quil_block_ref_t leaf;
        int s;
        int failed_before = failures;
        memset(f, 0, sizeof(f));
        for (s = 0; s < 2; ++s)
        {
            fresh(&sides[s]);
            f[s].hinted = s == 0;
            f[s].key = 4U * 700U;
            CHECK(quil_transaction_read(&sides[s].db, damage_fetch, &f[s]) == QUIL_OK);
            CHECK(f[s].st == QUIL_OK);
        }
        CHECK(f[0].hint._valid != 0U);
        leaf = f[0].hint._leaf;
        for (s = 0; s < 2; ++s)
        {
            hit_leaf(&sides[s], &leaf, c);
            f[s].key = 4U * 701U; /* the next row, in the same leaf */
            CHECK(quil_transaction_read(&sides[s].db, damage_fetch, &f[s]) == QUIL_OK);
            flash_sim_clear_faults(sides[s].sim);
        }
        /* The hinted fetch went to the leaf it held. */
        CHECK(f[0].hint._leaf.replicas[0] == leaf.replicas[0]);
        CHECK(f[0].st == f[1].st);
        CHECK(memcmp(&f[0].row, &f[1].row, sizeof(f[0].row)) == 0);
        CHECK(sides[0].events == sides[1].events);
        CHECK(memcmp(sides[0].event_log, sides[1].event_log, sizeof(sides[0].event_log)) == 0);
        CHECK(flash_sim_content_hash(sides[0].sim) == flash_sim_content_hash(sides[1].sim));
        if (failures != failed_before) printf("case: %s\n", c->name);
        for (s = 0; s < 2; ++s) flash_sim_destroy(sides[s].sim);
    }
}

int main(int argc, char **argv)
{
    const char *part = argc > 1 ? argv[1] : "";
    if (strcmp(part, "gets") == 0)
    {
        check_gets();
        check_scenes();
    }
    else if (strcmp(part, "queries") == 0) check_queries();
    else if (strcmp(part, "reader") == 0) check_reader();
    else if (strcmp(part, "damage") == 0) check_damage();
    else
    {
        printf("usage: leaf_hint_checks gets|queries|reader|damage\n");
        return 2;
    }
    return check_report();
}
