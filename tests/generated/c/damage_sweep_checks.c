/* A damage sweep over a database filled through the public interface:
 * parent (one replica, a UNIQUE and a plain index), child (two replicas, a
 * foreign key to parent ON DELETE CASCADE), ledger (three replicas, a UNIQUE
 * and a plain index) and blob (two replicas, varbinary rows that need
 * overflow chains of one or two blocks), written by inserts, updates,
 * deletes and rolled-back transactions across restarts. Every block of
 * every tree and chain, the newest superblock pair and the whole ring are
 * damaged in turn on a copy of that flash (one bit, a byte range, an erased
 * block, a zeroed block; one replica or every replica), and each copy is
 * opened (a device whose ring holds no readable superblock any more must be
 * told as damaged, never as one to format), read by every table scan, get,
 * index scan and lookup and named query, repaired (a ring block damaged in
 * one copy of its pair is rewritten from the other),
 * read whole, written, restarted and read whole again. Every read must give
 * rows that were committed and never taken back; a row missing, or older
 * than committed, must be covered by a data-loss report naming its table
 * since the open; before the repair a read may instead fail with
 * QUIL_ERR_CORRUPT_NEEDS_REPAIR or QUIL_ERR_CORRUPT or report a partial
 * result, but never give a wrong or short answer as success. Every data-loss
 * report names a table; damage to an index or foreign-key tree is never
 * reported as a loss, and one a read met is reported rebuilt by the repair.
 * After the repair the UNIQUE indexes and the foreign key hold, the plain
 * indexes name the rows, writes succeed, a repair that says QUIL_OK leaves
 * nothing flagged, and one that does not leaves what the next one finishes.
 * The fixtures damage one block of one tree in every copy on a fresh
 * database and read through it.
 * Compiled in one translation unit with the emitted runtime text.
 * Usage: damage_sweep_checks [full | case <n> | fixtures]: a seeded sample of
 * the blocks (every one, each damaged at several places, with full or with
 * QUIL_FULL_SWEEP=1), one case as a failure names it, or the fixtures. */
#include <stdlib.h>

#include "generated/c/check.h"
#include "support/flash_sim_quil.h"

#define DB_ID UINT64_C(0x0DA3A6E5EED0F00D)
#define PARENT 0U
#define CHILD 1U
#define LEDGER 2U
#define BLOB 3U
#define TABLES 4U /* the tables the workload writes */
/* Tables only the fixtures fill: settings under a two-column UNIQUE index
   and owners under an inline UNIQUE tag. */
#define SETTING 4U
#define OWNER 5U
#define TABLE_IDS 6U
#define MAX_ID 240U
#define MAX_VERSIONS 96U
#define MAX_COMMITS 96U
/* Which blocks a sampled run takes. */
#define SWEEP_SEED 1U

typedef uint8_t version_t;

static const char *const table_names[TABLE_IDS] = {"parent", "child", "ledger", "blob", "setting", "owner"};
/* Ids the fill uses; the writes after a repair take ids above them. */
static const uint32_t fill_ids[TABLES] = {130U, 90U, 190U, 40U};

static flash_sim_t *sim;
static quil_db_t db;
static uint32_t violations;

/* ---- Reports ----------------------------------------------------------------- */

static uint32_t losses[TABLE_IDS + 1U]; /* data-loss reports since the open, the last: no table */
static uint32_t other_losses;        /* naming a table id this schema does not have */
static uint32_t partials;            /* partial-result reports since the open */
static uint32_t case_rebuilt;        /* derived-rebuilt reports in the running case */
static uint32_t case_unnamed;        /* data-loss reports naming no table of this schema in it */
static uint32_t case_losses;         /* data-loss reports in it */
static quil_table_id_t rebuilt_table;  /* the table the last derived-rebuilt report named */

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    /* A copy rewritten from a good one names no table, a table's block as
       well as any other. */
    CHECK(event != QUIL_CORRUPTION_REPLICA_REPAIRED || table_id == QUIL_TABLE_NONE);
    partials += event == QUIL_CORRUPTION_PARTIAL_RESULT ? 1U : 0U;
    case_rebuilt += event == QUIL_CORRUPTION_DERIVED_REBUILT ? 1U : 0U;
    rebuilt_table = event == QUIL_CORRUPTION_DERIVED_REBUILT ? table_id : rebuilt_table;
    if (event != QUIL_CORRUPTION_DATA_LOSS)
    {
        return;
    }
    ++case_losses;
    if (table_id < TABLE_IDS)
    {
        ++losses[table_id];
        return;
    }
    ++case_unnamed;
    if (table_id == QUIL_TABLE_NONE)
    {
        ++losses[TABLE_IDS];
    }
    else
    {
        ++other_losses;
    }
}

static void on_violation(const char *message, void *ctx)
{
    (void)ctx;
    if (violations < 3U)
    {
        printf("flash rule broken: %s\n", message);
    }
    ++violations;
}

static bool loss_covers(uint32_t t)
{
    return losses[t] > 0U;
}

static uint32_t all_losses(void)
{
    uint32_t sum = other_losses;
    uint32_t t;
    for (t = 0U; t <= TABLE_IDS; ++t)
    {
        sum += losses[t];
    }
    return sum;
}

/* ---- Rows -------------------------------------------------------------------- */

static uint64_t rng_state;

static uint32_t rnd(void)
{
    rng_state = rng_state * UINT64_C(6364136223846793005) + UINT64_C(1442695040888963407);
    return (uint32_t)(rng_state >> 33);
}

/* The parent a child version names (0: none), set when the version is made. */
static uint16_t child_parent[MAX_ID + 1U][MAX_VERSIONS];
/* The next version of each row; versions only grow, so a row deleted and
   inserted again never repeats one. */
static version_t next_version[TABLES][MAX_ID + 1U];
static uint32_t top_id[TABLES]; /* the highest id each table has used */
/* The two above as the fill left them: every case starts from them. */
static version_t filled_versions[TABLES][MAX_ID + 1U];
static uint32_t filled_top_id[TABLES];

static void parent_row(uint32_t id, uint32_t v, quil_parent_row_t *r)
{
    uint32_t i;
    memset(r, 0, sizeof(*r));
    r->id = id;
    r->code = v * 100000U + id;
    r->name[0] = 'p';
    for (i = 1U; i < 9U; ++i)
    {
        r->name[i] = (char)('a' + (id * 7U + v * 3U + i) % 26U);
    }
    if (id % 9U == 0U)
    {
        quil_parent_set_null_score(r);
    }
    else
    {
        r->score = (int32_t)((id * 3U + v) % 41U) - 20;
    }
}

static void child_row(uint32_t id, uint32_t v, quil_child_row_t *r)
{
    uint32_t i;
    memset(r, 0, sizeof(*r));
    r->id = id;
    r->parent_id = child_parent[id][v];
    if (r->parent_id == 0U)
    {
        quil_child_set_null_parent_id(r);
    }
    r->note_len = 2U + (id * 7U + v) % 60U;
    r->note[0] = (uint8_t)v;
    for (i = 1U; i < r->note_len; ++i)
    {
        r->note[i] = (uint8_t)(id * 31U + v * 7U + i);
    }
}

static void blob_row(uint32_t id, uint32_t v, quil_blob_row_t *r)
{
    uint32_t i;
    memset(r, 0, sizeof(*r));
    r->id = id;
    /* Every third row lies in a chain of one or two blocks. */
    r->body_len = id % 3U == 0U ? 4200U + (id * 131U + v * 977U) % 4800U : 20U + (id * 13U + v) % 300U;
    r->body[0] = (uint8_t)v;
    for (i = 1U; i < r->body_len; ++i)
    {
        r->body[i] = (uint8_t)(id * 29U + v * 5U + i);
    }
}

static void ledger_row(uint32_t id, uint32_t v, quil_ledger_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = id;
    r->amount = (int64_t)((id * 37U + v * 11U) % 500U) - 250;
    r->tag = (uint16_t)(v * 400U + id);
}

/* ---- Models -------------------------------------------------------------------- */

/* The version of every row (0: absent). */
typedef struct
{
    version_t v[TABLES][MAX_ID + 1U];
} state_t;

static state_t states[MAX_COMMITS]; /* after each commit of the fill, states[0] empty */
static uint64_t commit_seqs[MAX_COMMITS];
static uint32_t commits;
static state_t staged;              /* what the running transaction makes */

/* Copies of the flash: 0 the filled database, then one at the end of each
   round but the first and the last, with the commit each was taken after
   and the ring pair active then. */
#define COPIES 6U
static flash_sim_t *copies[COPIES];
static uint32_t copy_last[COPIES];
static uint64_t copy_ring[COPIES][2];
static uint32_t copy_count = 1U;

static void cascade(state_t *s, uint32_t parent)
{
    uint32_t id;
    for (id = 1U; id <= MAX_ID; ++id)
    {
        if (s->v[CHILD][id] != 0U && child_parent[id][s->v[CHILD][id]] == parent)
        {
            s->v[CHILD][id] = 0U;
        }
    }
}

/* A present parent picked at random, 0 when there is none or the pick
   leaves the row without one. */
static uint32_t pick_parent(const state_t *s)
{
    uint32_t tries;
    if (rnd() % 8U == 0U)
    {
        return 0U;
    }
    for (tries = 0U; tries < 64U; ++tries)
    {
        uint32_t p = 1U + rnd() % MAX_ID;
        if (s->v[PARENT][p] != 0U)
        {
            return p;
        }
    }
    return 0U;
}

static version_t new_version(uint32_t t, uint32_t id, const state_t *s)
{
    version_t v = ++next_version[t][id];
    if (id > top_id[t])
    {
        top_id[t] = id;
    }
    if (t == CHILD)
    {
        child_parent[id][v] = (uint16_t)pick_parent(s);
    }
    return v;
}

static quil_status_t put_row(quil_txn_t *txn, uint32_t t, uint32_t id, uint32_t v, bool insert)
{
    static quil_blob_row_t blob;
    quil_child_row_t child;
    quil_parent_row_t parent;
    quil_ledger_row_t ledger;
    switch (t)
    {
        case PARENT:
            parent_row(id, v, &parent);
            return insert ? quil_parent_insert(txn, &parent) : quil_parent_update(txn, &parent);
        case CHILD:
            child_row(id, v, &child);
            return insert ? quil_child_insert(txn, &child) : quil_child_update(txn, &child);
        case BLOB:
            blob_row(id, v, &blob);
            return insert ? quil_blob_insert(txn, &blob) : quil_blob_update(txn, &blob);
        default:
            ledger_row(id, v, &ledger);
            return insert ? quil_ledger_insert(txn, &ledger) : quil_ledger_update(txn, &ledger);
    }
}

static quil_status_t delete_row(quil_txn_t *txn, uint32_t t, uint32_t id)
{
    switch (t)
    {
        case PARENT:
            return quil_parent_delete(txn, id);
        case CHILD:
            return quil_child_delete(txn, id);
        case BLOB:
            return quil_blob_delete(txn, id);
        default:
            return quil_ledger_delete(txn, (uint64_t)id);
    }
}

/* One change of a row, made in the running transaction and in s. */
static quil_status_t change(quil_txn_t *txn, state_t *s, uint32_t t, uint32_t id, bool erase)
{
    quil_status_t st;
    if (erase)
    {
        st = delete_row(txn, t, id);
        if (st == QUIL_OK)
        {
            s->v[t][id] = 0U;
            if (t == PARENT)
            {
                cascade(s, id);
            }
        }
        return st;
    }
    {
        const bool insert = s->v[t][id] == 0U;
        const version_t v = new_version(t, id, s);
        st = put_row(txn, t, id, v, insert);
        if (st == QUIL_OK)
        {
            s->v[t][id] = v;
        }
    }
    return st;
}

/* ---- The fill ---------------------------------------------------------------------- */

typedef struct
{
    uint32_t ops;
    bool bulk;
    bool roll_back;
} fill_txn_t;

static quil_status_t fill_fn(quil_txn_t *txn, void *ctx)
{
    const fill_txn_t *f = (const fill_txn_t *)ctx;
    uint32_t i;
    uint32_t t;
    if (f->bulk)
    {
        for (t = 0U; t < TABLES; ++t)
        {
            uint32_t id;
            for (id = 1U; id <= fill_ids[t]; id += 1U + (id % 5U == 0U ? 1U : 0U))
            {
                quil_status_t st = change(txn, &staged, t, id, false);
                if (st != QUIL_OK)
                {
                    printf("bulk insert into %s of %u: %d\n", table_names[t], (unsigned)id, (int)st);
                    return st;
                }
            }
        }
        return QUIL_OK;
    }
    for (i = 0U; i < f->ops; ++i)
    {
        const uint32_t r = rnd() % 12U;
        const uint32_t tt = r < 4U ? LEDGER : (r < 7U ? PARENT : (r < 10U ? CHILD : BLOB));
        const uint32_t id = 1U + rnd() % fill_ids[tt];
        const bool erase = staged.v[tt][id] != 0U && rnd() % 4U == 0U;
        quil_status_t st = change(txn, &staged, tt, id, erase);
        if (st != QUIL_OK)
        {
            printf("fill change of %s %u: %d\n", table_names[tt], (unsigned)id, (int)st);
            return st;
        }
    }
    return f->roll_back ? QUIL_ERR_NOT_FOUND : QUIL_OK;
}

static quil_status_t open_db(void)
{
    memset(&db, 0, sizeof(db));
    memset(losses, 0, sizeof(losses));
    other_losses = 0U;
    partials = 0U;
    return quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption);
}

/* Transactions in rounds, each round after a restart; the last round's
   commits are the ones the newest superblock pair alone holds. */
static void fill(void)
{
    static const uint32_t rounds[] = {1U, 14U, 12U, 12U, 10U, 6U};
    flash_sim_config_t config = FLASH_SIM_QUIL_CONFIG();
    uint32_t round;
    sim = flash_sim_create(&config);
    flash_sim_set_violation_handler(sim, on_violation, NULL);
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption, DB_ID) == QUIL_OK);
    rng_state = UINT64_C(0x5EED);
    memset(&states[0], 0, sizeof(states[0]));
    commits = 1U;
    for (round = 0U; round < sizeof(rounds) / sizeof(rounds[0]); ++round)
    {
        uint32_t n;
        if (round > 1U && copy_count < COPIES)
        {
            copies[copy_count] = flash_sim_save(sim);
            CHECK(copies[copy_count] != NULL);
            copy_last[copy_count] = commits - 1U;
            copy_ring[copy_count][0] = db.sb_blocks_state.active_set[0];
            copy_ring[copy_count][1] = db.sb_blocks_state.active_set[1];
            ++copy_count;
        }
        if (round > 0U)
        {
            CHECK(open_db() == QUIL_OK);
        }
        for (n = 0U; n < rounds[round]; ++n)
        {
            fill_txn_t f;
            quil_status_t st;
            f.bulk = round == 0U;
            f.ops = 1U + rnd() % 12U;
            f.roll_back = !f.bulk && rnd() % 6U == 0U;
            staged = states[commits - 1U];
            st = quil_transaction_write(&db, fill_fn, &f);
            CHECK(st == (f.roll_back ? QUIL_ERR_NOT_FOUND : QUIL_OK));
            if (st == QUIL_OK && commits < MAX_COMMITS)
            {
                states[commits] = staged;
                commit_seqs[commits] = db.superblock.commit_seq;
                ++commits;
            }
        }
    }
    CHECK(all_losses() == 0U);
    memcpy(filled_versions, next_version, sizeof(filled_versions));
    memcpy(filled_top_id, top_id, sizeof(filled_top_id));
}

/* ---- Reading the database whole ------------------------------------------------ */

/* What one read found: the version of each row (0: absent); bad: rows that
   were never written as they read. */
typedef struct
{
    state_t rows;
    uint32_t bad;
    bool complete; /* every scan ran to its end */
} seen_t;

/* A version the workload wrote for this row: anything else read back is a
   row that was never written. */
static bool version_written(uint32_t t, uint64_t id, uint32_t v)
{
    return id != 0U && id <= MAX_ID && v != 0U && v < MAX_VERSIONS && v <= next_version[t][id];
}

static version_t parent_version(const quil_parent_row_t *r)
{
    quil_parent_row_t want;
    const uint32_t v = r->code / 100000U;
    if (!version_written(PARENT, r->id, v))
    {
        return 0U;
    }
    parent_row(r->id, v, &want);
    return memcmp(&want, r, sizeof(want)) == 0 ? (version_t)v : 0U;
}

static version_t child_version(const quil_child_row_t *r)
{
    quil_child_row_t want;
    const uint32_t v = r->note_len >= 1U ? r->note[0] : 0U;
    if (!version_written(CHILD, r->id, v))
    {
        return 0U;
    }
    child_row(r->id, v, &want);
    return memcmp(&want, r, sizeof(want)) == 0 ? (version_t)v : 0U;
}

static version_t blob_version(const quil_blob_row_t *r)
{
    static quil_blob_row_t want;
    const uint32_t v = r->body_len >= 1U ? r->body[0] : 0U;
    if (!version_written(BLOB, r->id, v))
    {
        return 0U;
    }
    blob_row(r->id, v, &want);
    return memcmp(&want, r, sizeof(want)) == 0 ? (version_t)v : 0U;
}

static version_t ledger_version(const quil_ledger_row_t *r)
{
    quil_ledger_row_t want;
    const uint32_t v = r->tag / 400U;
    if (!version_written(LEDGER, r->id, v))
    {
        return 0U;
    }
    ledger_row((uint32_t)r->id, v, &want);
    return memcmp(&want, r, sizeof(want)) == 0 ? (version_t)v : 0U;
}

static void saw(seen_t *s, uint32_t t, uint32_t id, version_t v)
{
    if (v == 0U)
    {
        ++s->bad;
        return;
    }
    if (s->rows.v[t][id] != 0U && s->rows.v[t][id] != v)
    {
        ++s->bad;
    }
    s->rows.v[t][id] = v;
}

/* Row id of table t by its key: QUIL_OK with the version it reads as (0: a
   row never written). */
static quil_status_t get_version(quil_txn_t *txn, uint32_t t, uint32_t id, version_t *out)
{
    static quil_blob_row_t blob;
    quil_parent_row_t parent;
    quil_child_row_t child;
    quil_ledger_row_t ledger;
    quil_status_t st;
    switch (t)
    {
        case PARENT:
            st = quil_parent_get(txn, id, &parent);
            *out = parent_version(&parent);
            break;
        case CHILD:
            st = quil_child_get(txn, id, &child);
            *out = child_version(&child);
            break;
        case BLOB:
            st = quil_blob_get(txn, id, &blob);
            *out = blob_version(&blob);
            break;
        default:
            st = quil_ledger_get(txn, (uint64_t)id, &ledger);
            *out = ledger_version(&ledger);
            break;
    }
    return st;
}

/* One table scanned whole into s; false when the scan ended early. */
static bool scan_table(quil_txn_t *txn, uint32_t t, seen_t *s)
{
    static quil_blob_row_t blob;
    union
    {
        quil_parent_iter_t parent;
        quil_child_iter_t child;
        quil_ledger_iter_t ledger;
        quil_blob_iter_t blob;
    } it;
    quil_parent_row_t parent;
    quil_child_row_t child;
    quil_ledger_row_t ledger;
    quil_status_t st;
    switch (t)
    {
        case PARENT:
            st = quil_parent_scan_open(txn, &it.parent);
            while (st == QUIL_OK && (st = quil_parent_scan_next(txn, &it.parent, &parent)) == QUIL_OK)
            {
                saw(s, t, parent.id <= MAX_ID ? parent.id : 0U, parent_version(&parent));
            }
            break;
        case CHILD:
            st = quil_child_scan_open(txn, &it.child);
            while (st == QUIL_OK && (st = quil_child_scan_next(txn, &it.child, &child)) == QUIL_OK)
            {
                saw(s, t, child.id <= MAX_ID ? child.id : 0U, child_version(&child));
            }
            break;
        case BLOB:
            st = quil_blob_scan_open(txn, &it.blob);
            while (st == QUIL_OK && (st = quil_blob_scan_next(txn, &it.blob, &blob)) == QUIL_OK)
            {
                saw(s, t, blob.id <= MAX_ID ? blob.id : 0U, blob_version(&blob));
            }
            break;
        default:
            st = quil_ledger_scan_open(txn, &it.ledger);
            while (st == QUIL_OK && (st = quil_ledger_scan_next(txn, &it.ledger, &ledger)) == QUIL_OK)
            {
                saw(s, t, ledger.id <= MAX_ID ? (uint32_t)ledger.id : 0U, ledger_version(&ledger));
            }
            break;
    }
    return st == QUIL_DONE;
}

static quil_status_t read_fn(quil_txn_t *txn, void *ctx)
{
    seen_t *s = (seen_t *)ctx;
    uint32_t t;
    memset(s, 0, sizeof(*s));
    s->complete = true;
    for (t = 0U; t < TABLES; ++t)
    {
        uint32_t id;
        s->complete = scan_table(txn, t, s) && s->complete;
        /* A get agrees with the scan about every row it handed out; a row
           a scan cut short missed may still be found by its key. */
        for (id = 1U; id <= top_id[t]; ++id)
        {
            version_t v = 0U;
            if (get_version(txn, t, id, &v) == QUIL_OK)
            {
                saw(s, t, id, v);
            }
            else if (s->complete && s->rows.v[t][id] != 0U)
            {
                ++s->bad;
            }
        }
    }
    return QUIL_OK;
}

static bool read_all(seen_t *s)
{
    quil_status_t st = quil_transaction_read(&db, read_fn, s);
    if (st != QUIL_OK)
    {
        printf("the read transaction gives %d\n", (int)st);
        return false;
    }
    return true;
}

/* ---- Judging a read -------------------------------------------------------------- */

/* Whether version v of a row was ever committed at or before commit k. */
static bool committed_by(uint32_t t, uint32_t id, version_t v, uint32_t k)
{
    uint32_t c;
    for (c = 1U; c <= k; ++c)
    {
        if (states[c].v[t][id] == v)
        {
            return true;
        }
    }
    return false;
}

/* A read against the reference state ref, the one of commit k of the fill:
   every row read is the reference's, or an older version committed by then;
   with coverage, an older or missing row must be covered by a report. The
   number of rows that break this; lost counts the rows missing or older. */
static uint32_t judge(const seen_t *s, const state_t *ref, uint32_t k, bool coverage, bool verbose, uint32_t *lost)
{
    uint32_t wrong = 0U;
    uint32_t t;
    *lost = 0U;
    for (t = 0U; t < TABLES; ++t)
    {
        uint32_t id;
        for (id = 1U; id <= MAX_ID; ++id)
        {
            const version_t got = s->rows.v[t][id];
            const version_t want = ref->v[t][id];
            const char *why = NULL;
            if (got == want)
            {
                continue;
            }
            if (got != 0U && (want == 0U || got > want || !committed_by(t, id, got, k)))
            {
                why = want == 0U ? "is back after its delete" : "reads as a version not committed by then";
            }
            else
            {
                ++*lost;
                if (coverage && !loss_covers(t))
                {
                    why = got == 0U ? "is missing without a report" : "is older without a report";
                }
            }
            if (why != NULL)
            {
                if (verbose && wrong < 4U)
                {
                    printf("  %s row %u %s (read %u, committed %u)\n", table_names[t], (unsigned)id, why, (unsigned)got, (unsigned)want);
                }
                ++wrong;
            }
        }
    }
    return wrong;
}

/* ---- The indexes and the foreign key after a repair --------------------------------- */

static quil_status_t indexes_fn(quil_txn_t *txn, void *ctx)
{
    const seen_t *s = (const seen_t *)ctx;
    quil_index_parent_ux_parent_code_iter_t by_code;
    quil_index_parent_ix_parent_score_iter_t by_score;
    quil_index_ledger_ux_ledger_tag_iter_t by_tag;
    quil_index_ledger_ix_ledger_amount_iter_t by_amount;
    uint32_t present[TABLES] = {0U, 0U, 0U};
    uint32_t entries = 0U;
    uint32_t wrong = 0U;
    uint32_t id;
    uint32_t code;
    int32_t score;
    bool score_null;
    uint32_t pk;
    uint16_t tag;
    int64_t amount;
    uint64_t lpk;
    quil_status_t st;
    for (id = 1U; id <= MAX_ID; ++id)
    {
        if (s->rows.v[PARENT][id] != 0U)
        {
            quil_parent_row_t want;
            parent_row(id, s->rows.v[PARENT][id], &want);
            ++present[PARENT];
            wrong += quil_index_parent_ux_parent_code_lookup(txn, want.code, &pk) == QUIL_OK && pk == id ? 0U : 1U;
        }
        if (s->rows.v[LEDGER][id] != 0U)
        {
            quil_ledger_row_t want;
            ledger_row(id, s->rows.v[LEDGER][id], &want);
            ++present[LEDGER];
            wrong += quil_index_ledger_ux_ledger_tag_lookup(txn, want.tag, &lpk) == QUIL_OK && lpk == id ? 0U : 1U;
        }
        /* The foreign key: a child names a present parent or none. */
        if (s->rows.v[CHILD][id] != 0U)
        {
            const uint32_t parent = child_parent[id][s->rows.v[CHILD][id]];
            if (parent != 0U && s->rows.v[PARENT][parent] == 0U)
            {
                printf("  child %u names parent %u, which is gone\n", (unsigned)id, (unsigned)parent);
                ++wrong;
            }
        }
    }
    CHECK(quil_index_parent_ux_parent_code_scan_open(txn, &by_code) == QUIL_OK);
    while ((st = quil_index_parent_ux_parent_code_scan_next(txn, &by_code, &code, &pk)) == QUIL_OK)
    {
        ++entries;
        wrong += pk >= 1U && pk <= MAX_ID && s->rows.v[PARENT][pk] != 0U && code == s->rows.v[PARENT][pk] * 100000U + pk ? 0U : 1U;
    }
    wrong += st == QUIL_DONE && entries == present[PARENT] ? 0U : 1U;
    entries = 0U;
    CHECK(quil_index_parent_ix_parent_score_scan_open(txn, &by_score) == QUIL_OK);
    while ((st = quil_index_parent_ix_parent_score_scan_next(txn, &by_score, &score, &score_null, &pk)) == QUIL_OK)
    {
        quil_parent_row_t want;
        ++entries;
        if (pk < 1U || pk > MAX_ID || s->rows.v[PARENT][pk] == 0U)
        {
            ++wrong;
            continue;
        }
        parent_row(pk, s->rows.v[PARENT][pk], &want);
        wrong += (score_null ? quil_parent_is_null_score(&want) != 0U : (quil_parent_is_null_score(&want) == 0U && want.score == score)) ? 0U : 1U;
    }
    wrong += st == QUIL_DONE && entries == present[PARENT] ? 0U : 1U;
    entries = 0U;
    CHECK(quil_index_ledger_ux_ledger_tag_scan_open(txn, &by_tag) == QUIL_OK);
    while ((st = quil_index_ledger_ux_ledger_tag_scan_next(txn, &by_tag, &tag, &lpk)) == QUIL_OK)
    {
        ++entries;
        wrong += lpk >= 1U && lpk <= MAX_ID && s->rows.v[LEDGER][lpk] != 0U && tag == (uint16_t)(s->rows.v[LEDGER][lpk] * 400U + lpk) ? 0U : 1U;
    }
    wrong += st == QUIL_DONE && entries == present[LEDGER] ? 0U : 1U;
    entries = 0U;
    CHECK(quil_index_ledger_ix_ledger_amount_scan_open(txn, &by_amount) == QUIL_OK);
    while ((st = quil_index_ledger_ix_ledger_amount_scan_next(txn, &by_amount, &amount, &lpk)) == QUIL_OK)
    {
        quil_ledger_row_t want;
        ++entries;
        if (lpk < 1U || lpk > MAX_ID || s->rows.v[LEDGER][lpk] == 0U)
        {
            ++wrong;
            continue;
        }
        ledger_row((uint32_t)lpk, s->rows.v[LEDGER][lpk], &want);
        wrong += want.amount == amount ? 0U : 1U;
    }
    wrong += st == QUIL_DONE && entries == present[LEDGER] ? 0U : 1U;
    return wrong == 0U ? QUIL_OK : QUIL_ERR_CORRUPT;
}

/* ---- Reads before a repair -------------------------------------------------------- */

/* Every read of the damaged database before any repair: each table scanned
   both ways and read by every key, each index scanned both ways and looked
   up by every key it ever held, and every named query. A read may fail
   with QUIL_ERR_CORRUPT_NEEDS_REPAIR or QUIL_ERR_CORRUPT or report a
   partial result; rows of a table a data-loss report named may be missing
   or older; anything else must be the answer of the mounted commit. */

typedef struct
{
    const state_t *ref; /* the mounted commit's rows */
    uint32_t k;
    uint32_t wrong;
    uint32_t flagged; /* reads that failed or reported a partial result */
    uint32_t partial_mark;
    const char *what;
} reads_t;

static void read_begins(reads_t *r, const char *what)
{
    r->what = what;
    r->partial_mark = partials;
}

/* Whether the read that began last owned up to damage. */
static bool read_flagged(reads_t *r, quil_status_t st)
{
    const bool flagged = st == QUIL_ERR_CORRUPT_NEEDS_REPAIR || st == QUIL_ERR_CORRUPT || partials != r->partial_mark;
    r->flagged += flagged ? 1U : 0U;
    return flagged;
}

static void read_wrong(reads_t *r, const char *why, uint32_t id, int64_t detail)
{
    if (r->wrong < 4U)
    {
        printf("  before the repair, %s: %s (row %u, %lld)\n", r->what, why, (unsigned)id, (long long)detail);
    }
    ++r->wrong;
}

/* A row read as version got where the mounted commit holds want: right,
   or older or missing under a report naming its table. */
static bool row_allowed(const reads_t *r, uint32_t t, uint32_t id, version_t got, version_t want)
{
    if (got == want)
    {
        return true;
    }
    if (got != 0U && (want == 0U || got > want || !committed_by(t, id, got, r->k)))
    {
        return false;
    }
    return losses[t] > 0U;
}

/* The rows of table t one read gave, against the mounted commit; a read
   that owned up to damage may have missed rows, never made one up. */
static void judge_rows(reads_t *r, uint32_t t, const version_t *got, uint32_t bad, bool flagged)
{
    uint32_t id;
    if (bad != 0U)
    {
        read_wrong(r, "rows never written", 0U, (int64_t)bad);
    }
    for (id = 1U; id <= MAX_ID; ++id)
    {
        if (!row_allowed(r, t, id, got[id], r->ref->v[t][id]) && !(flagged && got[id] == 0U))
        {
            read_wrong(r, got[id] == 0U ? "a row missing" : "a row not as committed", id, (int64_t)got[id]);
        }
    }
}

static version_t row_version(uint32_t t, const void *row, uint32_t *out_id)
{
    switch (t)
    {
        case PARENT:
            *out_id = ((const quil_parent_row_t *)row)->id;
            return parent_version((const quil_parent_row_t *)row);
        case CHILD:
            *out_id = ((const quil_child_row_t *)row)->id;
            return child_version((const quil_child_row_t *)row);
        case BLOB:
            *out_id = ((const quil_blob_row_t *)row)->id;
            return blob_version((const quil_blob_row_t *)row);
        default:
            *out_id = (uint32_t)((const quil_ledger_row_t *)row)->id;
            return ledger_version((const quil_ledger_row_t *)row);
    }
}

/* Table t scanned one way: the rows it gave, in key order. */
static void scan_rows(reads_t *r, quil_txn_t *txn, uint32_t t, bool desc)
{
    static quil_blob_row_t blob;
    static version_t got[MAX_ID + 1U];
    union
    {
        quil_parent_iter_t parent;
        quil_child_iter_t child;
        quil_ledger_iter_t ledger;
        quil_blob_iter_t blob;
    } it;
    union
    {
        quil_parent_row_t parent;
        quil_child_row_t child;
        quil_ledger_row_t ledger;
    } row;
    void *out = t == BLOB ? (void *)&blob : (void *)&row;
    uint32_t bad = 0U;
    uint32_t last = desc ? MAX_ID + 1U : 0U;
    quil_status_t st;
    memset(got, 0, sizeof(got));
    read_begins(r, desc ? "a table scan down" : "a table scan up");
    switch (t)
    {
        case PARENT:
            st = desc ? quil_parent_scan_desc_open(txn, &it.parent) : quil_parent_scan_open(txn, &it.parent);
            break;
        case CHILD:
            st = desc ? quil_child_scan_desc_open(txn, &it.child) : quil_child_scan_open(txn, &it.child);
            break;
        case BLOB:
            st = desc ? quil_blob_scan_desc_open(txn, &it.blob) : quil_blob_scan_open(txn, &it.blob);
            break;
        default:
            st = desc ? quil_ledger_scan_desc_open(txn, &it.ledger) : quil_ledger_scan_open(txn, &it.ledger);
            break;
    }
    while (st == QUIL_OK)
    {
        uint32_t id = 0U;
        version_t v;
        switch (t)
        {
            case PARENT:
                st = quil_parent_scan_next(txn, &it.parent, out);
                break;
            case CHILD:
                st = quil_child_scan_next(txn, &it.child, out);
                break;
            case BLOB:
                st = quil_blob_scan_next(txn, &it.blob, out);
                break;
            default:
                st = quil_ledger_scan_next(txn, &it.ledger, out);
                break;
        }
        if (st != QUIL_OK)
        {
            break;
        }
        v = row_version(t, out, &id);
        if (v == 0U || (desc ? id >= last : id <= last))
        {
            ++bad;
            continue;
        }
        last = id;
        got[id] = v;
    }
    {
        const bool flagged = read_flagged(r, st);
        if (st != QUIL_DONE && !flagged)
        {
            read_wrong(r, "an undocumented status", 0U, (int64_t)st);
        }
        judge_rows(r, t, got, bad, flagged);
    }
}

/* Every id table t ever used, read by its key. */
static void get_rows(reads_t *r, quil_txn_t *txn, uint32_t t)
{
    uint32_t id;
    for (id = 1U; id <= top_id[t]; ++id)
    {
        version_t v = 0U;
        quil_status_t st;
        read_begins(r, "a get");
        st = get_version(txn, t, id, &v);
        if (read_flagged(r, st) || (st == QUIL_ERR_NOT_FOUND && row_allowed(r, t, id, 0U, r->ref->v[t][id])))
        {
            continue;
        }
        if (st != QUIL_OK)
        {
            read_wrong(r, "a get gives this status", id, (int64_t)st);
        }
        else if (!row_allowed(r, t, id, v, r->ref->v[t][id]))
        {
            read_wrong(r, "a get gives a row not as committed", id, (int64_t)v);
        }
    }
}

/* One index scanned one way: every entry names a present row by its key,
   each once, and none is missing, unless the scan owned up to damage. */
typedef struct
{
    uint32_t t;
    uint32_t present[MAX_ID + 1U]; /* entries seen per primary key */
    uint32_t entries;
    uint32_t strays;
} index_seen_t;

static void index_entry(index_seen_t *s, uint64_t pk, bool key_right)
{
    ++s->entries;
    if (pk < 1U || pk > MAX_ID || !key_right)
    {
        ++s->strays;
        return;
    }
    ++s->present[pk];
}

static bool parent_code_right(const reads_t *r, uint64_t pk, uint32_t code)
{
    return pk >= 1U && pk <= MAX_ID && r->ref->v[PARENT][pk] != 0U && code == r->ref->v[PARENT][pk] * 100000U + (uint32_t)pk;
}

static bool ledger_tag_right(const reads_t *r, uint64_t pk, uint16_t tag)
{
    return pk >= 1U && pk <= MAX_ID && r->ref->v[LEDGER][pk] != 0U && tag == (uint16_t)(r->ref->v[LEDGER][pk] * 400U + pk);
}

static bool parent_score_right(const reads_t *r, uint64_t pk, int32_t score, bool null)
{
    quil_parent_row_t want;
    if (pk < 1U || pk > MAX_ID || r->ref->v[PARENT][pk] == 0U)
    {
        return false;
    }
    parent_row((uint32_t)pk, r->ref->v[PARENT][pk], &want);
    return null ? quil_parent_is_null_score(&want) != 0U : (quil_parent_is_null_score(&want) == 0U && want.score == score);
}

static bool ledger_amount_right(const reads_t *r, uint64_t pk, int64_t amount)
{
    quil_ledger_row_t want;
    if (pk < 1U || pk > MAX_ID || r->ref->v[LEDGER][pk] == 0U)
    {
        return false;
    }
    ledger_row((uint32_t)pk, r->ref->v[LEDGER][pk], &want);
    return want.amount == amount;
}

static void scan_index(reads_t *r, quil_txn_t *txn, uint32_t which, bool desc)
{
    static const char *const names[4] = {"a scan of ux_parent_code", "a scan of ix_parent_score", "a scan of ux_ledger_tag", "a scan of ix_ledger_amount"};
    static index_seen_t s;
    union
    {
        quil_index_parent_ux_parent_code_iter_t code;
        quil_index_parent_ix_parent_score_iter_t score;
        quil_index_ledger_ux_ledger_tag_iter_t tag;
        quil_index_ledger_ix_ledger_amount_iter_t amount;
    } it;
    uint32_t id;
    quil_status_t st;
    memset(&s, 0, sizeof(s));
    s.t = which < 2U ? PARENT : LEDGER;
    read_begins(r, names[which]);
    switch (which)
    {
        case 0U:
            st = desc ? quil_index_parent_ux_parent_code_scan_desc_open(txn, &it.code) : quil_index_parent_ux_parent_code_scan_open(txn, &it.code);
            break;
        case 1U:
            st = desc ? quil_index_parent_ix_parent_score_scan_desc_open(txn, &it.score) : quil_index_parent_ix_parent_score_scan_open(txn, &it.score);
            break;
        case 2U:
            st = desc ? quil_index_ledger_ux_ledger_tag_scan_desc_open(txn, &it.tag) : quil_index_ledger_ux_ledger_tag_scan_open(txn, &it.tag);
            break;
        default:
            st = desc ? quil_index_ledger_ix_ledger_amount_scan_desc_open(txn, &it.amount) : quil_index_ledger_ix_ledger_amount_scan_open(txn, &it.amount);
            break;
    }
    while (st == QUIL_OK && s.entries <= 2U * MAX_ID)
    {
        uint32_t pk = 0U;
        uint64_t lpk = 0U;
        uint32_t code = 0U;
        int32_t score = 0;
        bool null = false;
        uint16_t tag = 0U;
        int64_t amount = 0;
        switch (which)
        {
            case 0U:
                st = quil_index_parent_ux_parent_code_scan_next(txn, &it.code, &code, &pk);
                lpk = pk;
                if (st == QUIL_OK)
                {
                    index_entry(&s, lpk, parent_code_right(r, lpk, code));
                }
                break;
            case 1U:
                st = quil_index_parent_ix_parent_score_scan_next(txn, &it.score, &score, &null, &pk);
                lpk = pk;
                if (st == QUIL_OK)
                {
                    index_entry(&s, lpk, parent_score_right(r, lpk, score, null));
                }
                break;
            case 2U:
                st = quil_index_ledger_ux_ledger_tag_scan_next(txn, &it.tag, &tag, &lpk);
                if (st == QUIL_OK)
                {
                    index_entry(&s, lpk, ledger_tag_right(r, lpk, tag));
                }
                break;
            default:
                st = quil_index_ledger_ix_ledger_amount_scan_next(txn, &it.amount, &amount, &lpk);
                if (st == QUIL_OK)
                {
                    index_entry(&s, lpk, ledger_amount_right(r, lpk, amount));
                }
                break;
        }
    }
    if (read_flagged(r, st))
    {
        return;
    }
    if (st != QUIL_DONE)
    {
        read_wrong(r, "an undocumented status", 0U, (int64_t)st);
    }
    if (s.strays != 0U)
    {
        read_wrong(r, "entries naming no row as committed", 0U, (int64_t)s.strays);
    }
    for (id = 1U; id <= MAX_ID; ++id)
    {
        if (s.present[id] != (r->ref->v[s.t][id] != 0U ? 1U : 0U))
        {
            read_wrong(r, s.present[id] == 0U ? "an entry missing" : "an entry twice", id, (int64_t)s.present[id]);
        }
    }
}

/* The unique indexes looked up by the key of every version any row ever
   had: the present one gives its row, every other one no row. */
static void look_up_keys(reads_t *r, quil_txn_t *txn)
{
    uint32_t id;
    for (id = 1U; id <= MAX_ID; ++id)
    {
        uint32_t v;
        for (v = 1U; v <= next_version[PARENT][id]; ++v)
        {
            const bool live = r->ref->v[PARENT][id] == v;
            uint32_t pk = 0U;
            quil_status_t st;
            read_begins(r, "a lookup of ux_parent_code");
            st = quil_index_parent_ux_parent_code_lookup(txn, v * 100000U + id, &pk);
            if (!read_flagged(r, st) && (live ? (st != QUIL_OK || pk != id) : st != QUIL_ERR_NOT_FOUND))
            {
                read_wrong(r, live ? "the row's key not found" : "a key the row no longer holds found", id, (int64_t)st);
            }
        }
        for (v = 1U; v <= next_version[LEDGER][id]; ++v)
        {
            const bool live = r->ref->v[LEDGER][id] == v;
            uint64_t pk = 0U;
            quil_status_t st;
            read_begins(r, "a lookup of ux_ledger_tag");
            st = quil_index_ledger_ux_ledger_tag_lookup(txn, (uint16_t)(v * 400U + id), &pk);
            if (!read_flagged(r, st) && (live ? (st != QUIL_OK || pk != id) : st != QUIL_ERR_NOT_FOUND))
            {
                read_wrong(r, live ? "the row's key not found" : "a key the row no longer holds found", id, (int64_t)st);
            }
        }
    }
}

/* The named queries, each with the rows it must give. */
typedef enum
{
    Q_PARENT_BY_CODE = 0,
    Q_PARENTS_BY_SCORE,
    Q_CHILDREN_OF,
    Q_LEDGER_BY_TAG,
    Q_LEDGER_BETWEEN,
    Q_LATEST_OF_AMOUNT,
    Q_TOP_AMOUNTS,
    Q_CHILDREN_BY_CODE,
    Q_FIRST_CODES,
    Q_LOW_SCORES,
    QUERIES
} query_t;

typedef struct
{
    const char *name;
    uint32_t t;       /* the table whose rows it gives */
    uint32_t limit;   /* 0: every row, in no set order */
    bool descending;  /* the order of the key a limited query sorts by */
} query_def_t;

static const query_def_t query_defs[QUERIES] = {
    {"query parent_by_code", PARENT, 0U, false}, {"query parents_by_score", PARENT, 0U, false}, {"query children_of", CHILD, 0U, false}, {"query ledger_by_tag", LEDGER, 0U, false}, {"query ledger_between", LEDGER, 0U, false},
    {"query latest_of_amount", LEDGER, 5U, true}, {"query top_amounts", LEDGER, 5U, true},       {"query children_by_code", CHILD, 0U, false}, {"query first_codes", PARENT, 5U, false},    {"query low_scores", PARENT, 4U, true},
};

/* Whether row id of the query's table, as version v, is one the query
   asks for with argument a (b the upper bound of a range); its sort key. */
static bool query_matches(const reads_t *r, query_t q, uint32_t id, version_t v, int64_t a, int64_t b, int64_t *out_key)
{
    quil_parent_row_t p;
    quil_ledger_row_t l;
    uint32_t parent;
    switch (q)
    {
        case Q_PARENT_BY_CODE:
        case Q_PARENTS_BY_SCORE:
        case Q_FIRST_CODES:
        case Q_LOW_SCORES:
            parent_row(id, v, &p);
            *out_key = q == Q_FIRST_CODES ? (int64_t)p.code : (int64_t)p.score;
            if (q == Q_PARENT_BY_CODE)
            {
                return (int64_t)p.code == a;
            }
            if (q == Q_FIRST_CODES)
            {
                return true;
            }
            return quil_parent_is_null_score(&p) == 0U && (q == Q_PARENTS_BY_SCORE ? (int64_t)p.score == a : (int64_t)p.score < a);
        case Q_CHILDREN_OF:
        case Q_CHILDREN_BY_CODE:
            parent = child_parent[id][v];
            *out_key = (int64_t)id;
            if (q == Q_CHILDREN_OF)
            {
                return parent != 0U && (int64_t)parent == a;
            }
            return parent != 0U && r->ref->v[PARENT][parent] != 0U && (int64_t)(r->ref->v[PARENT][parent] * 100000U + parent) == a;
        default:
            ledger_row(id, v, &l);
            *out_key = q == Q_LATEST_OF_AMOUNT ? (int64_t)id : l.amount;
            if (q == Q_LEDGER_BY_TAG)
            {
                return (int64_t)l.tag == a;
            }
            if (q == Q_LEDGER_BETWEEN)
            {
                return l.amount >= a && l.amount < b;
            }
            return q == Q_TOP_AMOUNTS || l.amount == a;
    }
}

typedef union
{
    quil_query_parent_by_code_iter_t parent_by_code;
    quil_query_parents_by_score_iter_t parents_by_score;
    quil_query_children_of_iter_t children_of;
    quil_query_ledger_by_tag_iter_t ledger_by_tag;
    quil_query_ledger_between_iter_t ledger_between;
    quil_query_latest_of_amount_iter_t latest_of_amount;
    quil_query_top_amounts_iter_t top_amounts;
    quil_query_children_by_code_iter_t children_by_code;
    quil_query_first_codes_iter_t first_codes;
    quil_query_low_scores_iter_t low_scores;
} query_iter_t;

typedef union
{
    quil_parent_row_t parent;
    quil_child_row_t child;
    quil_ledger_row_t ledger;
    quil_query_children_by_code_row_t join;
} query_row_t;

static quil_status_t query_open(quil_txn_t *txn, query_t q, int64_t a, int64_t b, query_iter_t *it)
{
    switch (q)
    {
        case Q_PARENT_BY_CODE:
            return quil_query_parent_by_code_open(txn, (uint32_t)a, &it->parent_by_code);
        case Q_PARENTS_BY_SCORE:
            return quil_query_parents_by_score_open(txn, (int32_t)a, &it->parents_by_score);
        case Q_CHILDREN_OF:
            return quil_query_children_of_open(txn, (uint32_t)a, &it->children_of);
        case Q_LEDGER_BY_TAG:
            return quil_query_ledger_by_tag_open(txn, (uint16_t)a, &it->ledger_by_tag);
        case Q_LEDGER_BETWEEN:
            return quil_query_ledger_between_open(txn, a, b, &it->ledger_between);
        case Q_LATEST_OF_AMOUNT:
            return quil_query_latest_of_amount_open(txn, a, &it->latest_of_amount);
        case Q_TOP_AMOUNTS:
            return quil_query_top_amounts_open(txn, &it->top_amounts);
        case Q_CHILDREN_BY_CODE:
            return quil_query_children_by_code_open(txn, (uint32_t)a, &it->children_by_code);
        case Q_FIRST_CODES:
            return quil_query_first_codes_open(txn, &it->first_codes);
        default:
            return quil_query_low_scores_open(txn, (int32_t)a, &it->low_scores);
    }
}

/* The next row; for the join, its parent must be the one the child names. */
static quil_status_t query_next(quil_txn_t *txn, query_t q, query_iter_t *it, query_row_t *row, const void **out_row)
{
    *out_row = row;
    switch (q)
    {
        case Q_PARENT_BY_CODE:
            return quil_query_parent_by_code_next(txn, &it->parent_by_code, &row->parent);
        case Q_PARENTS_BY_SCORE:
            return quil_query_parents_by_score_next(txn, &it->parents_by_score, &row->parent);
        case Q_CHILDREN_OF:
            return quil_query_children_of_next(txn, &it->children_of, &row->child);
        case Q_LEDGER_BY_TAG:
            return quil_query_ledger_by_tag_next(txn, &it->ledger_by_tag, &row->ledger);
        case Q_LEDGER_BETWEEN:
            return quil_query_ledger_between_next(txn, &it->ledger_between, &row->ledger);
        case Q_LATEST_OF_AMOUNT:
            return quil_query_latest_of_amount_next(txn, &it->latest_of_amount, &row->ledger);
        case Q_TOP_AMOUNTS:
            return quil_query_top_amounts_next(txn, &it->top_amounts, &row->ledger);
        case Q_CHILDREN_BY_CODE:
            *out_row = &row->join.child;
            return quil_query_children_by_code_next(txn, &it->children_by_code, &row->join);
        case Q_FIRST_CODES:
            return quil_query_first_codes_next(txn, &it->first_codes, &row->parent);
        default:
            return quil_query_low_scores_next(txn, &it->low_scores, &row->parent);
    }
}

static int compare_keys(const void *a, const void *b)
{
    const int64_t x = *(const int64_t *)a;
    const int64_t y = *(const int64_t *)b;
    return x < y ? -1 : (x > y ? 1 : 0);
}

/* One query run to its end against the rows the mounted commit holds. */
static void run_query(reads_t *r, quil_txn_t *txn, query_t q, int64_t a, int64_t b)
{
    const query_def_t *def = &query_defs[q];
    static query_iter_t it;
    static int64_t want_keys[MAX_ID + 1U];
    static uint8_t seen[MAX_ID + 1U];
    query_row_t row;
    uint32_t wanted = 0U;
    uint32_t got = 0U;
    uint32_t id;
    quil_status_t st;
    /* Rows of a table a report named may be gone or older. */
    const bool lossy = losses[def->t] > 0U || (q == Q_CHILDREN_BY_CODE && losses[PARENT] > 0U);
    memset(seen, 0, sizeof(seen));
    read_begins(r, def->name);
    for (id = 1U; id <= MAX_ID; ++id)
    {
        int64_t key = 0;
        if (r->ref->v[def->t][id] != 0U && query_matches(r, q, id, r->ref->v[def->t][id], a, b, &key))
        {
            want_keys[wanted++] = key;
        }
    }
    qsort(want_keys, wanted, sizeof(want_keys[0]), compare_keys);
    if (def->limit != 0U && wanted > def->limit)
    {
        /* The first rows of the order the query sorts by. */
        if (def->descending)
        {
            memmove(want_keys, want_keys + (wanted - def->limit), def->limit * sizeof(want_keys[0]));
        }
        wanted = def->limit;
    }
    st = query_open(txn, q, a, b, &it);
    while (st == QUIL_OK && got <= MAX_ID)
    {
        const void *out = NULL;
        version_t v;
        int64_t key = 0;
        st = query_next(txn, q, &it, &row, &out);
        if (st != QUIL_OK)
        {
            break;
        }
        v = row_version(def->t, out, &id);
        if (v == 0U || seen[id] != 0U || !query_matches(r, q, id, v, a, b, &key))
        {
            read_wrong(r, "a row that does not answer it", id, (int64_t)v);
            continue;
        }
        seen[id] = 1U;
        if (q == Q_CHILDREN_BY_CODE && (parent_version(&row.join.parent) == 0U || row.join.parent.id != child_parent[id][v]))
        {
            read_wrong(r, "a child joined to another parent", id, (int64_t)row.join.parent.id);
        }
        if (lossy)
        {
            continue;
        }
        if (v != r->ref->v[def->t][id])
        {
            read_wrong(r, "a row not as committed", id, (int64_t)v);
        }
        else if (def->limit != 0U && (got >= wanted || key != (def->descending ? want_keys[wanted - 1U - got] : want_keys[got])))
        {
            read_wrong(r, "rows out of order or not the first", id, key);
        }
        ++got;
    }
    if (read_flagged(r, st))
    {
        return;
    }
    if (st != QUIL_DONE)
    {
        read_wrong(r, "an undocumented status", 0U, (int64_t)st);
    }
    else if (!lossy && got != wanted)
    {
        read_wrong(r, "rows missing", 0U, (int64_t)(wanted - got));
    }
}

/* Each query with the arguments that reach every row the fill wrote. */
static void run_queries(reads_t *r, quil_txn_t *txn)
{
    static const int64_t bounds[] = {-250, -120, -30, 0, 45, 130, 250};
    uint32_t id;
    int32_t s;
    for (id = 1U; id <= MAX_ID; ++id)
    {
        uint32_t v;
        for (v = 1U; v <= next_version[PARENT][id]; ++v)
        {
            run_query(r, txn, Q_PARENT_BY_CODE, (int64_t)(v * 100000U + id), 0);
            run_query(r, txn, Q_CHILDREN_BY_CODE, (int64_t)(v * 100000U + id), 0);
        }
        for (v = 1U; v <= next_version[LEDGER][id]; ++v)
        {
            run_query(r, txn, Q_LEDGER_BY_TAG, (int64_t)(v * 400U + id), 0);
        }
        if (r->ref->v[PARENT][id] != 0U)
        {
            run_query(r, txn, Q_CHILDREN_OF, (int64_t)id, 0);
        }
        if (r->ref->v[LEDGER][id] != 0U)
        {
            quil_ledger_row_t l;
            ledger_row(id, r->ref->v[LEDGER][id], &l);
            run_query(r, txn, Q_LATEST_OF_AMOUNT, l.amount, 0);
        }
    }
    for (s = -21; s <= 21; ++s)
    {
        run_query(r, txn, Q_PARENTS_BY_SCORE, s, 0);
    }
    for (id = 0U; id + 1U < sizeof(bounds) / sizeof(bounds[0]); ++id)
    {
        run_query(r, txn, Q_LEDGER_BETWEEN, bounds[id], bounds[id + 1U]);
        run_query(r, txn, Q_LOW_SCORES, bounds[id] / 10, 0);
    }
    run_query(r, txn, Q_TOP_AMOUNTS, 0, 0);
    run_query(r, txn, Q_FIRST_CODES, 0, 0);
}

static quil_status_t reads_fn(quil_txn_t *txn, void *ctx)
{
    reads_t *r = (reads_t *)ctx;
    uint32_t t;
    for (t = 0U; t < TABLES; ++t)
    {
        scan_rows(r, txn, t, false);
        scan_rows(r, txn, t, true);
        get_rows(r, txn, t);
    }
    for (t = 0U; t < 4U; ++t)
    {
        scan_index(r, txn, t, false);
        scan_index(r, txn, t, true);
    }
    look_up_keys(r, txn);
    run_queries(r, txn);
    return QUIL_OK;
}

/* The wrong answers the reads gave; *out_flagged the reads that owned up
   to damage. */
static uint32_t reads_before_repair(uint32_t k, uint32_t *out_flagged)
{
    reads_t r;
    quil_status_t st;
    memset(&r, 0, sizeof(r));
    r.ref = &states[k];
    r.k = k;
    st = quil_transaction_read(&db, reads_fn, &r);
    if (st != QUIL_OK)
    {
        printf("  before the repair, the read transaction gives %d\n", (int)st);
        ++r.wrong;
    }
    *out_flagged = r.flagged;
    return r.wrong;
}

/* ---- Writes after a repair -------------------------------------------------------- */

typedef struct
{
    state_t *s;
    uint32_t t;
    uint32_t id;
    bool erase;
} write_op_t;

static quil_status_t write_fn(quil_txn_t *txn, void *ctx)
{
    const write_op_t *w = (const write_op_t *)ctx;
    return change(txn, w->s, w->t, w->id, w->erase);
}

/* A present row of table t, or 0. */
static uint32_t some_row(const state_t *s, uint32_t t)
{
    uint32_t n;
    for (n = 0U; n < MAX_ID; ++n)
    {
        const uint32_t id = 1U + (rnd() + n) % MAX_ID;
        if (s->v[t][id] != 0U)
        {
            return id;
        }
    }
    return 0U;
}

/* A new row, an update and a delete in each table, one transaction each,
   made in s as they commit; the count of writes that failed otherwise than
   for lack of space. */
static uint32_t write_some(state_t *s)
{
    uint32_t failed = 0U;
    uint32_t t;
    for (t = 0U; t < TABLES; ++t)
    {
        uint32_t kind;
        for (kind = 0U; kind < 3U; ++kind)
        {
            state_t *staged_s = &staged;
            write_op_t w;
            quil_status_t st;
            w.s = staged_s;
            w.t = t;
            w.erase = kind == 2U;
            w.id = kind == 0U ? fill_ids[t] + 1U + rnd() % (MAX_ID - fill_ids[t]) : some_row(s, t);
            if (w.id == 0U || (kind == 0U && s->v[t][w.id] != 0U))
            {
                continue;
            }
            *staged_s = *s;
            st = quil_transaction_write(&db, write_fn, &w);
            if (st == QUIL_OK)
            {
                *s = *staged_s;
            }
            else if (st != QUIL_ERR_FULL)
            {
                printf("  %s of %s row %u after the repair: %d\n", kind == 0U ? "insert" : (kind == 1U ? "update" : "delete"), table_names[t], (unsigned)w.id, (int)st);
                ++failed;
            }
        }
    }
    return failed;
}

/* ---- Block groups --------------------------------------------------------------- */

typedef enum
{
    GROUP_NODE = 0,
    GROUP_CHAIN = 1,
    GROUP_RING = 2,
    GROUP_WHOLE_RING = 3,
    GROUP_KINDS = 4
} group_kind_t;

static const char *const group_names[GROUP_KINDS] = {"tree node", "chain block", "newest superblock pair", "every ring block"};

typedef struct
{
    uint64_t ids[QUIL_MAX_DATA_REPLICAS];
    uint8_t count;
    group_kind_t kind;
    uint8_t copy; /* the copy of the flash it is damaged on, 0: the filled one */
    bool derived; /* a block of an index or foreign-key tree */
} group_t;

static group_t groups[QUIL_BLOCK_COUNT];
static uint32_t group_count;

static void add_group(const quil_block_ref_t *ref, uint8_t rc, group_kind_t kind, uint16_t owner)
{
    uint32_t g;
    uint8_t r;
    for (g = 0U; g < group_count; ++g)
    {
        if (groups[g].ids[0] == ref->replicas[0])
        {
            return;
        }
    }
    if (group_count >= QUIL_BLOCK_COUNT)
    {
        return;
    }
    for (r = 0U; r < rc; ++r)
    {
        groups[group_count].ids[r] = ref->replicas[r];
    }
    groups[group_count].count = rc;
    groups[group_count].kind = kind;
    groups[group_count].derived = (owner & 0xC000U) == 0x4000U || (owner & 0xC000U) == 0x8000U;
    ++group_count;
}

static void add_chain(const uint8_t *first_ref, uint8_t rc, uint16_t owner)
{
    static uint8_t buf[QUIL_BLOCK_SIZE];
    quil_block_ref_t cur;
    uint32_t steps;
    quil_block_ref_unpack(first_ref, rc, &cur);
    for (steps = 0U; cur.replicas[0] != 0U && steps < 16U; ++steps)
    {
        const uint8_t *next = NULL;
        const uint8_t *chunk = NULL;
        uint16_t chunk_len = 0U;
        uint8_t type = 0U;
        uint32_t len = 0U;
        if (quil_cache_read_record(&db.rcache, &cur, rc, owner, 0U, &type, buf, sizeof(buf), &len, NULL) != QUIL_CACHE_OK || type != QUIL_REC_OVF_CHUNK || !quil_unpack_ovf_chunk(buf, (uint16_t)len, rc, &next, &chunk, &chunk_len))
        {
            return;
        }
        add_group(&cur, rc, GROUP_CHAIN, owner);
        quil_block_ref_unpack(next, rc, &cur);
    }
}

/* Every block of the ring of the filled database at once: ring block 0 as
   the group's one block, the others with it (damage_rest_of_ring). */
static void add_whole_ring_group(void)
{
    group_t *g = &groups[group_count];
    if (group_count >= QUIL_BLOCK_COUNT)
    {
        return;
    }
    memset(g, 0, sizeof(*g));
    g->count = 1U;
    g->kind = GROUP_WHOLE_RING;
    ++group_count;
}

/* Every node and chain block of every tree, and the active ring pair. Only
   the chains of live records are followed: the blocks of a replaced chain
   may belong to another tree since, and a read through the old reference
   would have the cache rewrite them from a replica that still holds the
   chain. */
static void collect_groups(void)
{
    static uint8_t buf[QUIL_BLOCK_SIZE];
    uint32_t n;
    group_count = 0U;
    for (n = 0U; n < QUIL_SB_ROOT_SLOTS_; ++n)
    {
        uint16_t owner = 0U;
        uint8_t rc = 0U;
        const quil_block_ref_t *root = quil_sb_root_slot_(&db.superblock, n, &owner, &rc);
        quil_tree_walk_t walk;
        quil_tree_walk_level_t *level = NULL;
        quil_tree_walk_begin_(&walk, &db, root, rc, owner, db.superblock.commit_seq, db.superblock.commit_seq);
        while (quil_tree_walk_next_(&walk, &level) == QUIL_OK)
        {
            uint32_t i;
            add_group(&level->ref, rc, GROUP_NODE, owner);
            for (i = 0U; !level->internal && i < level->count; ++i)
            {
                uint8_t type = 0U;
                uint32_t len = 0U;
                uint64_t seq = 0U;
                bool committed = false;
                bool superseded = true;
                if (quil_cache_read_record(&db.rcache, &level->ref, rc, owner, i, &type, buf, sizeof(buf), &len, &seq) != QUIL_CACHE_OK || type != QUIL_REC_LEAF_INSERT_OVF || len < 1U + QUIL_OVF_REF_BYTES(rc) || len > sizeof(buf) || buf[0] > QUIL_BETREE_MAX_PIVOT_BYTES)
                {
                    continue;
                }
                if (quil_record_committed_(&db, &level->ref, rc, owner, seq, walk.own_seq, &committed) != QUIL_OK || !committed || quil_in_use_bitmap_superseded_(&walk, level, i, buf + 1, buf[0], &superseded) != QUIL_OK || superseded)
                {
                    continue;
                }
                add_chain(buf + len - QUIL_OVF_REF_BYTES(rc) + 4U, rc, owner);
            }
        }
    }
    copy_ring[0][0] = db.sb_blocks_state.active_set[0];
    copy_ring[0][1] = db.sb_blocks_state.active_set[1];
    for (n = 0U; n < copy_count && group_count < QUIL_BLOCK_COUNT; ++n)
    {
        group_t *g = &groups[group_count];
        memset(g, 0, sizeof(*g));
        g->ids[0] = copy_ring[n][0];
        g->ids[1] = copy_ring[n][1];
        g->count = 2U;
        g->kind = GROUP_RING;
        g->copy = (uint8_t)n;
        ++group_count;
    }
    add_whole_ring_group();
}

/* ---- Damage ------------------------------------------------------------------------- */

typedef enum
{
    DAMAGE_BIT = 0,
    DAMAGE_RANGE = 1,
    DAMAGE_ERASED = 2,
    DAMAGE_ZEROED = 3,
    DAMAGE_KINDS = 4
} damage_t;

static const char *const damage_names[DAMAGE_KINDS] = {"one bit", "a byte range", "erased", "zeroed"};

/* The bytes of a block up to its last programmed one. */
static uint32_t used_bytes(uint64_t physical)
{
    const uint8_t *data = flash_sim_block_data(sim, physical);
    uint32_t used = QUIL_PHYSICAL_BLOCK_SIZE;
    while (used > 0U && data[used - 1U] == 0xFFU)
    {
        --used;
    }
    return used > 0U ? used : 1U;
}

static void damage_block(uint64_t logical, damage_t kind, uint32_t where)
{
    const uint64_t physical = quil_logical_to_physical_block(logical);
    const uint32_t used = used_bytes(physical);
    const uint32_t offset = where % used;
    uint8_t bytes[QUIL_PHYSICAL_BLOCK_SIZE];
    uint32_t len;
    uint32_t i;
    switch (kind)
    {
        case DAMAGE_BIT:
            flash_sim_flip_bit(sim, physical, offset, (uint8_t)(where >> 24) % 8U);
            break;
        case DAMAGE_RANGE:
            len = 1U + (where >> 20) % 48U;
            if (offset + len > QUIL_PHYSICAL_BLOCK_SIZE)
            {
                len = QUIL_PHYSICAL_BLOCK_SIZE - offset;
            }
            for (i = 0U; i < len; ++i)
            {
                bytes[i] = (uint8_t)rnd();
            }
            flash_sim_poke(sim, physical, offset, bytes, len);
            break;
        case DAMAGE_ERASED:
            CHECK(flash_sim_erase(sim, physical) == FLASH_SIM_OK);
            break;
        default:
            memset(bytes, 0, sizeof(bytes));
            flash_sim_poke(sim, physical, 0U, bytes, QUIL_PHYSICAL_BLOCK_SIZE);
            break;
    }
}

/* ---- Fixtures: one tree damaged in every copy ------------------------------------ */

/* Two fresh databases: a large one of MAX_ID parents (code 100000 + id)
   and as many ledger rows that all hold one amount, so that the newest of
   that amount lie in the last leaf of its index and every index has several
   leaves under its root; and a small one of SMALL_ROWS of each, whose every
   index and foreign-key tree is a single leaf. Both hold FIXTURE_CHILDREN
   children of the first parents, written by transactions of their own after
   the rest, so that the leaf of the foreign-key tree holds the records of
   several commits. The small one also holds FIXTURE_SETTINGS settings under
   a unique index of two text columns, and FIXTURE_OWNERS owners under an
   inline UNIQUE tag, each written by one transaction, so that each index
   is one leaf of a three-copy and a two-copy table: an application's
   settings store and the owners of its records. Each fixture damages every
   copy of one block of one tree,
   opens the copy and reads through the damage before any repair, then
   repairs and reads again. A read must own up to the damage or answer right;
   each data-loss report names the damaged table, once per read at most; an
   index's damage loses nothing and is reported rebuilt, naming its table. */
#define SMALL_ROWS 12U
#define FIXTURE_AMOUNT 7
#define FIXTURE_CHILDREN 24U
#define FIXTURE_PARENTS 8U /* the parents the children name, in turn */
/* As many as the unique index keeps in one leaf when one transaction
   writes them: 71 keys and the commit's marker byte-granular, as in an
   application's settings store; a page-aware leaf holds fewer. */
#define FIXTURE_SETTINGS (QUIL_PROGRAM_PAGE_SIZE == 0U ? 71U : 35U)
#define FIXTURE_OWNERS 60U

typedef enum
{
    READ_LATEST = 0, /* the five newest ledger rows of the amount, by its index */
    READ_BY_CODE,    /* every parent by its code, through the unique index */
    READ_BY_TAG,     /* every ledger row by its tag, through the unique index */
    READ_CHILDREN,   /* the children of each parent, through the foreign-key tree */
    READ_ROWS,       /* every parent by its key, then a scan */
    READ_SETTINGS,   /* every setting by its scope and name, through the unique index */
    READ_OWNERS      /* every owner by its tag, through the inline UNIQUE */
} fixture_read_t;

typedef enum
{
    AT_ROOT = 0,  /* the root of a tree of several leaves */
    AT_LAST_LEAF, /* the leaf of its greatest keys, of several */
    AT_ONLY_LEAF  /* the only block of a tree of one leaf (the small database) */
} fixture_at_t;

typedef enum
{
    HIT_ERASED = 0,
    HIT_ZEROED,
    HIT_HOLE, /* a bit flipped midway, losing the records behind it */
    HIT_LAST_HOLE, /* a bit flipped in the record before its last, a marker */
    HIT_TAIL  /* random bytes over its last three records, to its last programmed byte */
} fixture_hit_t;

typedef struct
{
    const char *name;
    uint16_t owner; /* the tree damaged */
    uint32_t t;     /* the table whose rows it stands for */
    fixture_at_t at;
    fixture_hit_t hit;
    fixture_read_t read;
} fixture_t;

static const fixture_t fixtures[] = {
    {"the leaf of a plain index with the newest entries, erased", QUIL_OWNER_INDEX_LEDGER_IX_LEDGER_AMOUNT, LEDGER, AT_LAST_LEAF, HIT_ERASED, READ_LATEST},
    {"the leaf of a plain index with the newest entries, a hole", QUIL_OWNER_INDEX_LEDGER_IX_LEDGER_AMOUNT, LEDGER, AT_LAST_LEAF, HIT_HOLE, READ_LATEST},
    {"the leaf of a plain index with the newest entries, its tail garbled", QUIL_OWNER_INDEX_LEDGER_IX_LEDGER_AMOUNT, LEDGER, AT_LAST_LEAF, HIT_TAIL, READ_LATEST},
    {"the root of a plain index, erased", QUIL_OWNER_INDEX_LEDGER_IX_LEDGER_AMOUNT, LEDGER, AT_ROOT, HIT_ERASED, READ_LATEST},
    {"the root of a plain index, zeroed", QUIL_OWNER_INDEX_LEDGER_IX_LEDGER_AMOUNT, LEDGER, AT_ROOT, HIT_ZEROED, READ_LATEST},
    {"the root of a unique index, erased", QUIL_OWNER_INDEX_PARENT_UX_PARENT_CODE, PARENT, AT_ROOT, HIT_ERASED, READ_BY_CODE},
    {"the root of a unique index of three copies, zeroed", QUIL_OWNER_INDEX_LEDGER_UX_LEDGER_TAG, LEDGER, AT_ROOT, HIT_ZEROED, READ_BY_TAG},
    {"the last leaf of a unique index, a hole", QUIL_OWNER_INDEX_PARENT_UX_PARENT_CODE, PARENT, AT_LAST_LEAF, HIT_HOLE, READ_BY_CODE},
    {"the last leaf of a unique index, erased", QUIL_OWNER_INDEX_PARENT_UX_PARENT_CODE, PARENT, AT_LAST_LEAF, HIT_ERASED, READ_BY_CODE},
    {"the last leaf of a unique index of three copies, erased", QUIL_OWNER_INDEX_LEDGER_UX_LEDGER_TAG, LEDGER, AT_LAST_LEAF, HIT_ERASED, READ_BY_TAG},
    {"the last leaf of a unique index of three copies, zeroed", QUIL_OWNER_INDEX_LEDGER_UX_LEDGER_TAG, LEDGER, AT_LAST_LEAF, HIT_ZEROED, READ_BY_TAG},
    {"the only leaf of a unique index, erased", QUIL_OWNER_INDEX_PARENT_UX_PARENT_CODE, PARENT, AT_ONLY_LEAF, HIT_ERASED, READ_BY_CODE},
    {"the only leaf of a unique index, zeroed", QUIL_OWNER_INDEX_PARENT_UX_PARENT_CODE, PARENT, AT_ONLY_LEAF, HIT_ZEROED, READ_BY_CODE},
    {"the only leaf of a unique index of three copies, its tail garbled", QUIL_OWNER_INDEX_LEDGER_UX_LEDGER_TAG, LEDGER, AT_ONLY_LEAF, HIT_TAIL, READ_BY_TAG},
    {"the only leaf of a two-column unique index of three copies, erased", QUIL_OWNER_INDEX_SETTING_UX_SETTING_KEY, SETTING, AT_ONLY_LEAF, HIT_ERASED, READ_SETTINGS},
    {"the only leaf of a two-column unique index of three copies, zeroed", QUIL_OWNER_INDEX_SETTING_UX_SETTING_KEY, SETTING, AT_ONLY_LEAF, HIT_ZEROED, READ_SETTINGS},
    {"the only leaf of a two-column unique index of three copies, a hole", QUIL_OWNER_INDEX_SETTING_UX_SETTING_KEY, SETTING, AT_ONLY_LEAF, HIT_HOLE, READ_SETTINGS},
    {"the only leaf of a two-column unique index of three copies, its tail garbled", QUIL_OWNER_INDEX_SETTING_UX_SETTING_KEY, SETTING, AT_ONLY_LEAF, HIT_TAIL, READ_SETTINGS},
    {"the only leaf of an inline UNIQUE of two copies, erased", QUIL_OWNER_INDEX_OWNER_IX_OWNER_TAG, OWNER, AT_ONLY_LEAF, HIT_ERASED, READ_OWNERS},
    {"the only leaf of an inline UNIQUE of two copies, zeroed", QUIL_OWNER_INDEX_OWNER_IX_OWNER_TAG, OWNER, AT_ONLY_LEAF, HIT_ZEROED, READ_OWNERS},
    {"the only leaf of an inline UNIQUE of two copies, its tail garbled", QUIL_OWNER_INDEX_OWNER_IX_OWNER_TAG, OWNER, AT_ONLY_LEAF, HIT_TAIL, READ_OWNERS},
    {"the only leaf of a foreign-key tree, erased", QUIL_OWNER_FK_CHILD_PARENT_ID, CHILD, AT_ONLY_LEAF, HIT_ERASED, READ_CHILDREN},
    {"the only leaf of a foreign-key tree, zeroed", QUIL_OWNER_FK_CHILD_PARENT_ID, CHILD, AT_ONLY_LEAF, HIT_ZEROED, READ_CHILDREN},
    {"the only leaf of a foreign-key tree, its tail garbled", QUIL_OWNER_FK_CHILD_PARENT_ID, CHILD, AT_ONLY_LEAF, HIT_TAIL, READ_CHILDREN},
    {"the last leaf of a table, erased", QUIL_OWNER_TABLE_PARENT, PARENT, AT_LAST_LEAF, HIT_ERASED, READ_ROWS},
    {"the root of a table, erased", QUIL_OWNER_TABLE_PARENT, PARENT, AT_ROOT, HIT_ERASED, READ_ROWS},
    {"the root of a table, its last pivot lost", QUIL_OWNER_TABLE_PARENT, PARENT, AT_ROOT, HIT_LAST_HOLE, READ_ROWS},
};

/* The rows of the database being filled: parents and ledger rows 1 to it. */
static uint32_t fixture_rows;

static quil_status_t fixture_fill_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t id;
    (void)ctx;
    for (id = 1U; id <= fixture_rows; ++id)
    {
        quil_parent_row_t p;
        quil_ledger_row_t l;
        quil_status_t st;
        parent_row(id, 1U, &p);
        ledger_row(id, 1U, &l);
        l.amount = FIXTURE_AMOUNT;
        st = quil_parent_insert(txn, &p);
        if (st == QUIL_OK)
        {
            st = quil_ledger_insert(txn, &l);
        }
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

/* Children *first to *first + 7, each naming parent (id - 1) % 8 + 1. */
static quil_status_t fixture_children_fn(quil_txn_t *txn, void *ctx)
{
    const uint32_t *first = (const uint32_t *)ctx;
    uint32_t id;
    for (id = *first; id < *first + 8U; ++id)
    {
        quil_child_row_t c;
        quil_status_t st;
        child_row(id, 1U, &c);
        st = quil_child_insert(txn, &c);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

/* Setting id: its scope one of three, its name unique within it. */
static void setting_row(uint32_t id, quil_setting_row_t *r)
{
    static const char *const scopes[3] = {"net", "app", "ui"};
    memset(r, 0, sizeof(*r));
    r->id = id;
    memcpy(r->scope, scopes[id % 3U], strlen(scopes[id % 3U]));
    (void)snprintf(r->name, sizeof(r->name), "s%u.%u", (unsigned)(id % 7U), (unsigned)(id * 13U));
    r->value = (int64_t)id * 3;
}

static void owner_row(uint32_t id, quil_owner_row_t *r)
{
    memset(r, 0, sizeof(*r));
    r->id = id;
    r->tag = 5000U + id * 7U;
    (void)snprintf(r->name, sizeof(r->name), "o%u", (unsigned)id);
}

/* Settings 1 to FIXTURE_SETTINGS, then owners 1 to FIXTURE_OWNERS as *ctx
   says, one transaction each. */
static quil_status_t fixture_stores_fn(quil_txn_t *txn, void *ctx)
{
    const bool owners = *(const bool *)ctx;
    uint32_t id;
    for (id = 1U; id <= (owners ? FIXTURE_OWNERS : FIXTURE_SETTINGS); ++id)
    {
        quil_setting_row_t s;
        quil_owner_row_t o;
        quil_status_t st;
        if (owners)
        {
            owner_row(id, &o);
            st = quil_owner_insert(txn, &o);
        }
        else
        {
            setting_row(id, &s);
            st = quil_setting_insert(txn, &s);
        }
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

/* The root of the tree of owner, with its replica count. */
static const quil_block_ref_t *fixture_root(uint16_t owner, uint8_t *out_rc)
{
    uint32_t n;
    for (n = 0U; n < QUIL_SB_ROOT_SLOTS_; ++n)
    {
        uint16_t o = 0U;
        const quil_block_ref_t *root = quil_sb_root_slot_(&db.superblock, n, &o, out_rc);
        if (o == owner)
        {
            return root;
        }
    }
    CHECK(false);
    return &db.superblock.table_roots[0];
}

/* The block a fixture damages: the root, or the leaf that holds the
   greatest key of the tree. */
static quil_block_ref_t fixture_block(const fixture_t *f, uint8_t *out_rc)
{
    const quil_block_ref_t *root = fixture_root(f->owner, out_rc);
    quil_block_ref_t leaf = *root;
    uint8_t best[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t best_kl = 0U;
    uint32_t leaves = 0U;
    quil_tree_walk_t walk;
    quil_tree_walk_level_t *level = NULL;
    quil_tree_walk_begin_(&walk, &db, root, *out_rc, f->owner, db.superblock.commit_seq, db.superblock.commit_seq);
    while (quil_tree_walk_next_(&walk, &level) == QUIL_OK)
    {
        uint32_t i;
        for (i = 0U; !level->internal && i < level->count; ++i)
        {
            uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
            uint8_t kl = 0U;
            uint8_t type = 0U;
            uint16_t vl = 0U;
            if (quil_cache_read_leaf_kv(&db.rcache, &level->ref, *out_rc, f->owner, i, &type, NULL, key, &kl, NULL, 0U, &vl, NULL) == QUIL_CACHE_OK && kl > 0U && (best_kl == 0U || quil_tree_key_cmp(key, kl, best, best_kl) > 0))
            {
                memcpy(best, key, kl);
                best_kl = kl;
                leaf = level->ref;
            }
        }
        leaves += level->internal ? 0U : 1U;
    }
    /* The shape the fixture names: several leaves under a root, or one. */
    CHECK(f->at == AT_ONLY_LEAF ? leaves == 1U && leaf.replicas[0] == root->replicas[0] : leaves > 1U);
    return f->at == AT_ROOT ? *root : leaf;
}

/* Where the n-th record from the end of a block starts (1: the last), as
   the open database reads it. */
static uint32_t record_from_end(const quil_block_ref_t *block, uint8_t rc, uint16_t owner, uint32_t n)
{
    const quil_rcache_slot_t *slot = NULL;
    uint32_t from = 0U;
    CHECK(quil_cache_visit_begin(&db.rcache, block, rc, owner, &slot) == QUIL_CACHE_OK);
    if (slot != NULL)
    {
        from = slot->valid_records > n ? slot->record_offsets[slot->valid_records - n] : 0U;
        quil_cache_visit_end(&db.rcache);
    }
    return from;
}

/* Random bytes from offset from to the last programmed byte of a block. */
static void garble_tail(uint64_t logical, uint32_t from)
{
    const uint64_t physical = quil_logical_to_physical_block(logical);
    const uint32_t used = used_bytes(physical);
    uint8_t bytes[QUIL_PHYSICAL_BLOCK_SIZE];
    uint32_t i;
    CHECK(from < used);
    for (i = from; i < used; ++i)
    {
        bytes[i - from] = (uint8_t)rnd();
    }
    flash_sim_poke(sim, physical, from, bytes, used - from);
}

/* One fixture's reads, before the repair or after it. */
typedef struct
{
    const fixture_t *f;
    bool repaired;
    uint32_t wrong;
    uint32_t op_losses;  /* case_losses when the read began */
    uint32_t op_table;   /* losses of the fixture's table then */
    uint32_t op_partial; /* partials then */
} fixture_run_t;

static void fixture_wrong(fixture_run_t *r, const char *why, uint32_t id, int64_t detail)
{
    if (r->wrong < 4U)
    {
        printf("  %s: %s (row %u, %lld)\n", r->repaired ? "after the repair" : "before the repair", why, (unsigned)id, (long long)detail);
    }
    ++r->wrong;
}

static void fixture_op_begins(fixture_run_t *r)
{
    r->op_losses = case_losses;
    r->op_table = losses[r->f->t];
    r->op_partial = partials;
}

/* Whether the read owned up to damage; its data-loss reports must name the
   damaged table, once at most. A repaired database owns up to none. */
static bool fixture_op_ends(fixture_run_t *r, quil_status_t st, uint32_t id)
{
    const uint32_t made = case_losses - r->op_losses;
    const bool owned = st == QUIL_ERR_CORRUPT_NEEDS_REPAIR || st == QUIL_ERR_CORRUPT || partials != r->op_partial;
    if (made > 1U)
    {
        fixture_wrong(r, "one read reports the loss more than once", id, (int64_t)made);
    }
    if (losses[r->f->t] - r->op_table != made)
    {
        fixture_wrong(r, "a data-loss report names another table", id, (int64_t)made);
    }
    if (owned && r->repaired)
    {
        fixture_wrong(r, "a read still owns up to damage", id, (int64_t)st);
    }
    return owned;
}

/* The five newest ledger rows of the amount, through its index. */
static void fixture_read_latest(fixture_run_t *r, quil_txn_t *txn)
{
    quil_query_latest_of_amount_iter_t it;
    quil_ledger_row_t row;
    uint32_t n = 0U;
    uint32_t bad = 0U;
    quil_status_t st;
    fixture_op_begins(r);
    st = quil_query_latest_of_amount_open(txn, FIXTURE_AMOUNT, &it);
    while (st == QUIL_OK && (st = quil_query_latest_of_amount_next(txn, &it, &row)) == QUIL_OK)
    {
        bad += row.id == fixture_rows - n && row.amount == FIXTURE_AMOUNT && row.tag == (uint16_t)(400U + row.id) ? 0U : 1U;
        ++n;
    }
    if (!fixture_op_ends(r, st, fixture_rows) && (st != QUIL_DONE || n != 5U || bad != 0U))
    {
        fixture_wrong(r, "the newest rows of the amount are not the answer", (unsigned)(n > 0U ? fixture_rows - n : 0U), (int64_t)st);
    }
}

/* Every parent by its code, or every ledger row by its tag: through a
   unique index, one query a row. */
static void fixture_read_by_key(fixture_run_t *r, quil_txn_t *txn, bool by_tag)
{
    uint32_t id;
    for (id = 1U; id <= fixture_rows; ++id)
    {
        union
        {
            quil_query_parent_by_code_iter_t code;
            quil_query_ledger_by_tag_iter_t tag;
        } it;
        quil_parent_row_t parent;
        quil_ledger_row_t ledger;
        bool right;
        quil_status_t st;
        fixture_op_begins(r);
        st = by_tag ? quil_query_ledger_by_tag_open(txn, (uint16_t)(400U + id), &it.tag) : quil_query_parent_by_code_open(txn, 100000U + id, &it.code);
        if (st == QUIL_OK)
        {
            st = by_tag ? quil_query_ledger_by_tag_next(txn, &it.tag, &ledger) : quil_query_parent_by_code_next(txn, &it.code, &parent);
        }
        right = st == QUIL_OK && (by_tag ? ledger.id == id && ledger.tag == (uint16_t)(400U + id) : parent.id == id && parent_version(&parent) == 1U);
        if (!fixture_op_ends(r, st, id) && !right)
        {
            fixture_wrong(r, by_tag ? "a ledger row its tag does not find" : "a parent its code does not find", id, (int64_t)st);
        }
    }
}

/* The children of each parent, through the foreign-key tree: each of them
   once, and none of another parent. */
static void fixture_read_children(fixture_run_t *r, quil_txn_t *txn)
{
    uint32_t parent;
    for (parent = 1U; parent <= FIXTURE_PARENTS; ++parent)
    {
        quil_query_children_of_iter_t it;
        quil_child_row_t row;
        uint32_t seen = 0U;
        uint32_t n = 0U;
        quil_status_t st;
        fixture_op_begins(r);
        st = quil_query_children_of_open(txn, parent, &it);
        while (st == QUIL_OK && (st = quil_query_children_of_next(txn, &it, &row)) == QUIL_OK)
        {
            if (row.id < 1U || row.id > FIXTURE_CHILDREN || (row.id - 1U) % FIXTURE_PARENTS + 1U != parent || child_version(&row) != 1U || (seen & (1U << (row.id - 1U))) != 0U)
            {
                fixture_wrong(r, "a child of another parent, or twice", row.id, (int64_t)parent);
                continue;
            }
            seen |= 1U << (row.id - 1U);
            ++n;
        }
        if (!fixture_op_ends(r, st, parent) && (st != QUIL_DONE || n != FIXTURE_CHILDREN / FIXTURE_PARENTS))
        {
            fixture_wrong(r, "children of the parent missing", parent, (int64_t)n);
        }
    }
}

/* Every parent by its key, then a scan: a row missing needs a data-loss
   report naming the table. */
static void fixture_read_rows(fixture_run_t *r, quil_txn_t *txn)
{
    quil_parent_iter_t it;
    quil_parent_row_t row;
    uint32_t last = 0U;
    uint32_t n = 0U;
    uint32_t id;
    quil_status_t st;
    for (id = 1U; id <= fixture_rows; ++id)
    {
        fixture_op_begins(r);
        st = quil_parent_get(txn, id, &row);
        if (!fixture_op_ends(r, st, id) && (st == QUIL_OK ? parent_version(&row) != 1U || row.id != id : st != QUIL_ERR_NOT_FOUND || losses[PARENT] == 0U))
        {
            fixture_wrong(r, st == QUIL_OK ? "a get gives a row not as written" : "a row missing without a report", id, (int64_t)st);
        }
    }
    fixture_op_begins(r);
    st = quil_parent_scan_open(txn, &it);
    while (st == QUIL_OK && (st = quil_parent_scan_next(txn, &it, &row)) == QUIL_OK)
    {
        if (parent_version(&row) != 1U || row.id <= last)
        {
            fixture_wrong(r, "a scan gives a row not as written", row.id, (int64_t)last);
        }
        last = row.id;
        ++n;
    }
    if (!fixture_op_ends(r, st, 0U) && (st != QUIL_DONE || (n != fixture_rows && losses[PARENT] == 0U)))
    {
        fixture_wrong(r, "a scan misses rows without a report", n, (int64_t)st);
    }
}

/* Every setting by its scope and name, or every owner by its tag: through
   a unique index, one query a row. */
static void fixture_read_stores(fixture_run_t *r, quil_txn_t *txn, bool owners)
{
    uint32_t id;
    for (id = 1U; id <= (owners ? FIXTURE_OWNERS : FIXTURE_SETTINGS); ++id)
    {
        union
        {
            quil_query_setting_get_iter_t setting;
            quil_query_owner_by_tag_iter_t owner;
        } it;
        quil_setting_row_t want_s;
        quil_owner_row_t want_o;
        quil_setting_row_t setting;
        quil_owner_row_t owner;
        bool right;
        quil_status_t st;
        setting_row(id, &want_s);
        owner_row(id, &want_o);
        fixture_op_begins(r);
        st = owners ? quil_query_owner_by_tag_open(txn, want_o.tag, &it.owner) : quil_query_setting_get_open(txn, want_s.scope, want_s.name, &it.setting);
        if (st == QUIL_OK)
        {
            st = owners ? quil_query_owner_by_tag_next(txn, &it.owner, &owner) : quil_query_setting_get_next(txn, &it.setting, &setting);
        }
        right = st == QUIL_OK && (owners ? memcmp(&owner, &want_o, sizeof(owner)) == 0 : memcmp(&setting, &want_s, sizeof(setting)) == 0);
        if (!fixture_op_ends(r, st, id) && !right)
        {
            fixture_wrong(r, owners ? "an owner its tag does not find" : "a setting its scope and name do not find", id, (int64_t)st);
        }
    }
}

static quil_status_t fixture_reads_fn(quil_txn_t *txn, void *ctx)
{
    fixture_run_t *r = (fixture_run_t *)ctx;
    switch (r->f->read)
    {
        case READ_LATEST:
            fixture_read_latest(r, txn);
            break;
        case READ_BY_CODE:
        case READ_BY_TAG:
            fixture_read_by_key(r, txn, r->f->read == READ_BY_TAG);
            break;
        case READ_CHILDREN:
            fixture_read_children(r, txn);
            break;
        case READ_SETTINGS:
        case READ_OWNERS:
            fixture_read_stores(r, txn, r->f->read == READ_OWNERS);
            break;
        default:
            fixture_read_rows(r, txn);
            break;
    }
    return QUIL_OK;
}

/* A row whose entry in the damaged tree goes where the damage is, past its
   greatest key: the insert must not write through the damage before the
   repair, which would hide it from every later read. Where a table is
   damaged, a child of its last parent, whose foreign-key check reads
   through the damage. */
static quil_status_t fixture_write_fn(quil_txn_t *txn, void *ctx)
{
    const fixture_t *f = (const fixture_t *)ctx;
    const uint32_t id = fixture_rows + 1U;
    quil_parent_row_t p;
    quil_ledger_row_t l;
    quil_child_row_t c;
    quil_setting_row_t s;
    quil_owner_row_t o;
    switch (f->read)
    {
        case READ_SETTINGS:
            setting_row(FIXTURE_SETTINGS + 1U, &s);
            return quil_setting_insert(txn, &s);
        case READ_OWNERS:
            owner_row(FIXTURE_OWNERS + 1U, &o);
            return quil_owner_insert(txn, &o);
        case READ_BY_CODE:
            parent_row(id, 1U, &p);
            return quil_parent_insert(txn, &p);
        case READ_CHILDREN:
        case READ_ROWS:
            child_parent[FIXTURE_CHILDREN + 1U][1] = (uint16_t)(f->read == READ_ROWS ? fixture_rows : 1U);
            child_row(FIXTURE_CHILDREN + 1U, 1U, &c);
            return quil_child_insert(txn, &c);
        default:
            ledger_row(id, 1U, &l);
            l.amount = FIXTURE_AMOUNT;
            return quil_ledger_insert(txn, &l);
    }
}

static quil_status_t fixture_cascade_fn(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    return quil_parent_delete(txn, 1U);
}

/* Parent 1 and each of its children, by key. */
static quil_status_t fixture_family_fn(quil_txn_t *txn, void *ctx)
{
    fixture_run_t *r = (fixture_run_t *)ctx;
    quil_parent_row_t parent;
    quil_child_row_t child;
    uint32_t id;
    if (quil_parent_get(txn, 1U, &parent) != QUIL_OK)
    {
        fixture_wrong(r, "the parent of a refused delete is gone", 1U, 0);
    }
    for (id = 1U; id <= FIXTURE_CHILDREN; id += FIXTURE_PARENTS)
    {
        if (quil_child_get(txn, id, &child) != QUIL_OK)
        {
            fixture_wrong(r, "a child of a refused delete is gone", id, 0);
        }
    }
    return QUIL_OK;
}

/* The parent's delete and, through the foreign key's damage, its cascade:
   refused whole, the parent and each of its children there after it. */
static void fixture_cascade(fixture_run_t *r)
{
    const quil_status_t st = quil_transaction_write(&db, fixture_cascade_fn, NULL);
    if (st != QUIL_ERR_CORRUPT_NEEDS_REPAIR)
    {
        fixture_wrong(r, "a cascading delete through the damage gives", 1U, (int64_t)st);
    }
    CHECK(quil_transaction_read(&db, fixture_family_fn, r) == QUIL_OK);
}

/* A parent past the greatest key, where a damaged leaf or root of the
   table would take it: the insert writes through the damage or refuses
   with a status it lists. Rolled back, so that the reads after it judge
   the rows the fixture wrote. */
static quil_status_t fixture_key_write_fn(quil_txn_t *txn, void *ctx)
{
    quil_parent_row_t p;
    parent_row(fixture_rows + 1U, 1U, &p);
    *(quil_status_t *)ctx = quil_parent_insert(txn, &p);
    return QUIL_ERR_NOT_FOUND;
}

static bool run_fixture(const fixture_t *f, flash_sim_t *filled)
{
    const bool derived = (f->owner & 0xC000U) != 0U;
    fixture_run_t r;
    quil_block_ref_t block;
    uint32_t tail;
    uint8_t rc = 0U;
    uint8_t i;
    quil_status_t st;
    memset(&r, 0, sizeof(r));
    r.f = f;
    flash_sim_restore(sim, filled);
    case_rebuilt = 0U;
    case_unnamed = 0U;
    case_losses = 0U;
    CHECK(open_db() == QUIL_OK);
    block = fixture_block(f, &rc);
    /* Damage from the start of a record, as the tail's random bytes and the
       bit in the record before the marker take it. */
    tail = record_from_end(&block, rc, f->owner, f->hit == HIT_TAIL ? 3U : 2U);
    for (i = 0U; i < rc; ++i)
    {
        static const damage_t kinds[] = {DAMAGE_ERASED, DAMAGE_ZEROED, DAMAGE_BIT, DAMAGE_BIT};
        if (f->hit == HIT_TAIL)
        {
            garble_tail(block.replicas[i], tail);
            continue;
        }
        damage_block(block.replicas[i], kinds[f->hit], f->hit == HIT_LAST_HOLE ? tail + QUIL_RECORD_HEADER_BYTES : used_bytes(quil_logical_to_physical_block(block.replicas[i])) / 2U);
    }
    st = open_db();
    CHECK(st == QUIL_OK);
    /* A derived tree's damage refuses the write; a table's may leave the
       row it needs lost (a foreign key then names no row) or refuse it,
       with a status the insert lists. */
    st = quil_transaction_write(&db, fixture_write_fn, (void *)f);
    if (derived ? st != QUIL_ERR_CORRUPT_NEEDS_REPAIR : st != QUIL_OK && st != QUIL_ERR_CONSTRAINT && st != QUIL_ERR_CORRUPT_NEEDS_REPAIR)
    {
        fixture_wrong(&r, "a write through the damage before the repair gives", 0U, (int64_t)st);
    }
    if (f->owner == QUIL_OWNER_FK_CHILD_PARENT_ID)
    {
        fixture_cascade(&r);
    }
    if (!derived)
    {
        quil_status_t key_st = QUIL_OK;
        (void)quil_transaction_write(&db, fixture_key_write_fn, &key_st);
        if (key_st != QUIL_OK && key_st != QUIL_ERR_CORRUPT_NEEDS_REPAIR)
        {
            fixture_wrong(&r, "an insert of a key where the damage is gives", fixture_rows + 1U, (int64_t)key_st);
        }
    }
    CHECK(quil_transaction_read(&db, fixture_reads_fn, &r) == QUIL_OK);
    st = quil_repair_full(&db);
    if (st != QUIL_OK)
    {
        fixture_wrong(&r, "the repair gives", 0U, (int64_t)st);
    }
    r.repaired = true;
    CHECK(quil_transaction_read(&db, fixture_reads_fn, &r) == QUIL_OK);
    if (derived && (case_losses != 0U || case_rebuilt != 1U || rebuilt_table != f->t))
    {
        printf("  an index's damage gives %u data-loss reports and %u rebuilt (table %u)\n", (unsigned)case_losses, (unsigned)case_rebuilt, (unsigned)rebuilt_table);
        ++r.wrong;
    }
    if (!derived && (losses[f->t] == 0U || case_rebuilt != 0U))
    {
        printf("  a table's damage gives %u data-loss reports naming it and %u rebuilt\n", (unsigned)losses[f->t], (unsigned)case_rebuilt);
        ++r.wrong;
    }
    if (case_unnamed != 0U)
    {
        printf("  %u data-loss reports name no table\n", (unsigned)case_unnamed);
        ++r.wrong;
    }
    if (r.wrong != 0U)
    {
        printf("FAIL fixture: %s\n", f->name);
        ++failures;
        return false;
    }
    return true;
}

/* A fresh database of rows parents and ledger rows and the children, with
   the settings and owners when it is the small one, its flash saved. */
static flash_sim_t *fixture_database(uint32_t rows)
{
    flash_sim_config_t config = FLASH_SIM_QUIL_CONFIG();
    flash_sim_t *filled;
    uint32_t first;
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    sim = flash_sim_create(&config);
    flash_sim_set_violation_handler(sim, on_violation, NULL);
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption, DB_ID) == QUIL_OK);
    fixture_rows = rows;
    CHECK(quil_transaction_write(&db, fixture_fill_fn, NULL) == QUIL_OK);
    for (first = 1U; first <= FIXTURE_CHILDREN; first += 8U)
    {
        CHECK(quil_transaction_write(&db, fixture_children_fn, &first) == QUIL_OK);
    }
    if (rows == SMALL_ROWS)
    {
        bool owners = false;
        CHECK(quil_transaction_write(&db, fixture_stores_fn, &owners) == QUIL_OK);
        owners = true;
        CHECK(quil_transaction_write(&db, fixture_stores_fn, &owners) == QUIL_OK);
    }
    filled = flash_sim_save(sim);
    CHECK(filled != NULL);
    return filled;
}

static void run_fixtures(void)
{
    flash_sim_t *large;
    flash_sim_t *small;
    uint32_t i;
    for (i = 1U; i <= MAX_ID; ++i)
    {
        next_version[PARENT][i] = 1U;
    }
    for (i = 1U; i <= FIXTURE_CHILDREN; ++i)
    {
        next_version[CHILD][i] = 1U;
        child_parent[i][1] = (uint16_t)((i - 1U) % FIXTURE_PARENTS + 1U);
    }
    rng_state = UINT64_C(0xF1C5);
    large = fixture_database(MAX_ID);
    small = fixture_database(SMALL_ROWS);
    for (i = 0U; i < sizeof(fixtures) / sizeof(fixtures[0]); ++i)
    {
        const bool only = fixtures[i].at == AT_ONLY_LEAF;
        fixture_rows = only ? SMALL_ROWS : MAX_ID;
        (void)run_fixture(&fixtures[i], only ? small : large);
    }
    CHECK(violations == 0U);
    flash_sim_destroy(large);
    flash_sim_destroy(small);
    flash_sim_destroy(sim);
    sim = NULL;
}

/* ---- A device without a readable superblock ---------------------------------------- */

static void damage_rest_of_ring(const group_t *g, damage_t kind, uint32_t where)
{
    uint64_t b;
    if (g->kind != GROUP_WHOLE_RING)
    {
        return;
    }
    for (b = 1U; b < QUIL_SB_TOTAL; ++b)
    {
        damage_block(b, kind, where + (uint32_t)b * 977U);
    }
}

/* A handle of its own on the flash, with nothing but its block cache: the
   ring as it is on the device, not as an open database holds it. */
static quil_db_t *flash_probe(void)
{
    static quil_db_t probe;
    memset(&probe, 0, sizeof(probe));
    probe.read_fn = flash_sim_quil_read_block;
    probe.erase_fn = flash_sim_quil_erase_block;
    probe.write_fn = flash_sim_quil_write_block;
    probe.io_ctx = sim;
    CHECK(quil_rcache_setup_(&probe) == QUIL_OK);
    return &probe;
}

/* The sequence of the newest readable ring record; false when no ring
   block holds one. */
static bool newest_ring_seq(uint64_t *out_seq)
{
    uint8_t best = 0U;
    uint32_t count = 0U;
    return quil_sb_blocks_find_best(&flash_probe()->rcache, &best, &count, out_seq, NULL, NULL) == QUIL_CACHE_OK;
}

/* Whether an open that failed told the damage as it is: with no ring block
   holding a readable superblock any more and the tables' blocks still
   there, QUIL_ERR_CORRUPT. A device that holds data is never one to
   format. */
static bool open_told_ring_lost(quil_status_t st)
{
    uint64_t seq = 0U;
    if (st == QUIL_NEEDS_FORMATTING)
    {
        printf("  the open calls a damaged device blank\n");
        return false;
    }
    return st == QUIL_ERR_CORRUPT && !newest_ring_seq(&seq);
}

/* A block of the newest pair damaged in one copy is rewritten by the repair
   from the other, which the same rotation seeded: it reads whole again
   (as does one that a restart's rotation took over), unless the damage
   took the head of its first record, which names the pair, leaving nothing
   the ring can read, or erased it, leaving a blank ring block. */
static bool ring_copy_mended(const group_t *g, damage_t kind, bool every)
{
    uint32_t r;
    if (g->kind != GROUP_RING || every || kind == DAMAGE_ERASED)
    {
        return true;
    }
    for (r = 0U; r < g->count; ++r)
    {
        const uint64_t physical = quil_logical_to_physical_block(g->ids[r]);
        quil_ring_scan_t scan;
        CHECK(quil_repair_ring_scan_(&db, (uint8_t)g->ids[r], &scan) == QUIL_OK);
        if (!scan.whole && memcmp(flash_sim_block_data(sim, physical), flash_sim_block_data(copies[g->copy], physical), QUIL_RECORD_HEADER_BYTES) == 0)
        {
            printf("  ring block %u stays damaged after the repair\n", (unsigned)g->ids[r]);
            return false;
        }
    }
    return true;
}

/* ---- One case --------------------------------------------------------------------- */

typedef struct
{
    uint32_t cases;
    uint32_t reported;  /* cases with a data-loss report */
    uint32_t rows_lost; /* rows missing or older after the repair */
    uint32_t repeated;  /* cases whose first repair left work behind */
    uint32_t flagged;   /* cases with a read before the repair that owned up to damage */
    uint32_t rebuilt;   /* cases with a derived tree reported rebuilt */
    uint32_t failed;
} tally_t;

static tally_t tallies[GROUP_KINDS][DAMAGE_KINDS][2];

/* The commit of the fill that the newest readable ring record names: the
   state an open must start from. */
static uint32_t mounted_commit(uint32_t last)
{
    uint64_t seq = 0U;
    uint32_t k = last;
    if (!newest_ring_seq(&seq))
    {
        return k;
    }
    while (k > 0U && commit_seqs[k] > seq)
    {
        --k;
    }
    return k;
}

static bool trees_flagged(void);

/* A whole cycle through repeated steps, as an application runs it; like a
   full cycle, one that ends with a tree flagged has left work behind. */
static quil_status_t repair_by_steps(void)
{
    uint64_t n;
    bool left_done = db.repair_phase != QUIL_REPAIR_PHASE_DONE;
    for (n = 0U; n < QUIL_BLOCK_COUNT * 16U; ++n)
    {
        quil_status_t st = quil_repair_step(&db);
        if (st != QUIL_OK)
        {
            return st;
        }
        if (db.repair_phase != QUIL_REPAIR_PHASE_DONE)
        {
            left_done = true;
        }
        else if (left_done)
        {
            return trees_flagged() ? QUIL_ERR_CORRUPT : QUIL_OK;
        }
    }
    return QUIL_ERR_CORRUPT;
}

/* Whether a read flagged an index or foreign-key tree for its rebuild. */
static bool derived_trees_flagged(void)
{
    uint32_t i;
    bool any = false;
    for (i = 0U; i < QUIL_SB_INDEX_CAPACITY; ++i)
    {
        any = any || db.derived_rebuild_pending_index[i] != 0U;
    }
    for (i = 0U; i < QUIL_SB_FK_CAPACITY; ++i)
    {
        any = any || db.derived_rebuild_pending_fk[i] != 0U;
    }
    return any;
}

/* What the case's reports claimed beyond the damage: a data loss naming no
   table, a loss where only an index or foreign-key tree was damaged, which
   its table rebuilds, and any report on an undamaged copy. */
static uint32_t reports_untrue(const group_t *g, uint32_t flagged)
{
    uint32_t wrong = 0U;
    if (case_unnamed != 0U)
    {
        printf("  %u data-loss reports name no table\n", (unsigned)case_unnamed);
        ++wrong;
    }
    if (g->derived && case_losses != 0U)
    {
        printf("  data loss reported for damage to an index or foreign-key tree\n");
        ++wrong;
    }
    if (g->count == 0U && (flagged != 0U || case_rebuilt != 0U || case_losses != 0U))
    {
        printf("  damage reported on the undamaged copy\n");
        ++wrong;
    }
    return wrong;
}

static bool trees_flagged(void)
{
    uint32_t i;
    bool any = db.retire_pending_remap_;
    for (i = 0U; i < QUIL_SB_INDEX_CAPACITY; ++i)
    {
        any = any || db.derived_rebuild_pending_index[i] != 0U;
    }
    for (i = 0U; i < QUIL_SB_FK_CAPACITY; ++i)
    {
        any = any || db.derived_rebuild_pending_fk[i] != 0U;
    }
    return any;
}

static bool run_case(uint32_t number, const group_t *g, damage_t kind, bool every, bool verbose)
{
    static seen_t seen;
    static state_t after;
    const uint32_t before_failures = (uint32_t)failures;
    static tally_t control;
    tally_t *tally = g->count == 0U ? &control : &tallies[g->kind][kind][every ? 1 : 0];
    uint32_t wrong = 0U;
    uint32_t lost = 0U;
    uint32_t flagged = 0U;
    bool derived_flagged = false;
    uint32_t k;
    uint32_t where;
    bool by_steps;
    uint8_t r;
    quil_status_t st;
    const uint32_t last = copy_last[g->copy];
    flash_sim_restore(sim, copies[g->copy]);
    memcpy(next_version, filled_versions, sizeof(next_version));
    memcpy(top_id, filled_top_id, sizeof(top_id));
    violations = 0U;
    case_rebuilt = 0U;
    case_unnamed = 0U;
    case_losses = 0U;
    rng_state = UINT64_C(0xD00D) + (uint64_t)number * UINT64_C(0x9E3779B97F4A7C15);
    where = rnd();
    /* A quarter of the cases repair as an application's idle time does. */
    by_steps = (rnd() & 3U) == 3U;
    for (r = 0U; r < g->count; ++r)
    {
        if (every || r == (uint8_t)(where % g->count))
        {
            /* Every replica damaged at one place, or each at its own. */
            const uint32_t at = ((where >> 7) & 1U) != 0U ? where : rnd();
            if (verbose)
            {
                const uint64_t physical = quil_logical_to_physical_block(g->ids[r]);
                printf("  %s at byte %u of block %u (%u bytes programmed), bit %u\n", damage_names[kind], (unsigned)(at % used_bytes(physical)), (unsigned)g->ids[r], (unsigned)used_bytes(physical), (unsigned)((at >> 24) % 8U));
            }
            damage_block(g->ids[r], kind, at);
        }
    }
    damage_rest_of_ring(g, kind, where);
    k = mounted_commit(last);
    st = open_db();
    if (st != QUIL_OK)
    {
        if (!open_told_ring_lost(st))
        {
            printf("  the open gives %d\n", (int)st);
            ++wrong;
        }
    }
    else
    {
        /* Nothing may come back that was taken back, before the repair
           either; the reports made up to the restart cover the losses. */
        if (read_all(&seen) && (judge(&seen, &states[k], k, false, verbose, &lost) != 0U || seen.bad != 0U))
        {
            printf("  before the repair (%u rows never written)\n", (unsigned)seen.bad);
            ++wrong;
        }
        wrong += reads_before_repair(k, &flagged);
        derived_flagged = derived_trees_flagged();
        st = by_steps ? repair_by_steps() : quil_repair_full(&db);
        if (st != QUIL_OK && st != QUIL_ERR_IO && st != QUIL_ERR_CORRUPT && st != QUIL_ERR_BUSY && st != QUIL_ERR_FULL)
        {
            printf("  the repair gives %d, which it does not document\n", (int)st);
            ++wrong;
        }
        if (st == QUIL_OK && trees_flagged())
        {
            printf("  the repair gives QUIL_OK with a tree still flagged\n");
            ++wrong;
        }
        /* The device is not full and reads do not fail: a cycle that left
           work behind must be finished by the next one. */
        if (st != QUIL_OK)
        {
            ++tally->repeated;
            st = quil_repair_full(&db);
            if (st != QUIL_OK || trees_flagged())
            {
                printf("  the second repair gives %d%s\n", (int)st, trees_flagged() ? " with a tree still flagged" : "");
                ++wrong;
            }
        }
        wrong += ring_copy_mended(g, kind, every) ? 0U : 1U;
        if (!read_all(&seen))
        {
            ++wrong;
        }
        else
        {
            if (judge(&seen, &states[k], k, false, true, &lost) != 0U || seen.bad != 0U || !seen.complete)
            {
                printf("  after the repair (%u rows never written, scans %s)\n", (unsigned)seen.bad, seen.complete ? "whole" : "cut short");
                ++wrong;
            }
            if (quil_transaction_read(&db, indexes_fn, &seen) != QUIL_OK)
            {
                printf("  the indexes or the foreign key do not hold after the repair\n");
                ++wrong;
            }
            if (k < last && all_losses() == 0U && memcmp(&states[k], &states[last], sizeof(states[k])) != 0)
            {
                printf("  the commits after %u are gone without a report\n", (unsigned)k);
                ++wrong;
            }
            if (derived_flagged && case_rebuilt == 0U)
            {
                printf("  a damaged index or foreign-key tree was rebuilt without a report\n");
                ++wrong;
            }
            after = seen.rows;
            wrong += write_some(&after);
            if (judge(&seen, &states[k], k, true, true, &lost) != 0U)
            {
                printf("  rows lost up to the restart without a report\n");
                ++wrong;
            }
            tally->reported += all_losses() > 0U ? 1U : 0U;
            (void)judge(&seen, &states[last], last, false, false, &lost);
            tally->rows_lost += lost;
            /* A restart: what it loses, its own reports cover. */
            if (open_db() != QUIL_OK || !read_all(&seen))
            {
                printf("  the restart fails\n");
                ++wrong;
            }
            else if (judge(&seen, &after, last, true, true, &lost) != 0U || seen.bad != 0U || !seen.complete)
            {
                printf("  after the writes and a restart\n");
                ++wrong;
            }
        }
    }
    if (violations != 0U)
    {
        printf("  %u flash rules broken\n", (unsigned)violations);
        ++wrong;
    }
    wrong += reports_untrue(g, flagged);
    tally->flagged += flagged != 0U ? 1U : 0U;
    tally->rebuilt += case_rebuilt != 0U ? 1U : 0U;
    ++tally->cases;
    if (wrong != 0U || (uint32_t)failures != before_failures)
    {
        printf("FAIL case %u: %s, %s of %s %u (copy %u); rerun with: case %u\n", (unsigned)number, damage_names[kind], every ? "every replica" : "one replica", group_names[g->kind], (unsigned)g->ids[0], (unsigned)g->copy, (unsigned)number);
        ++tally->failed;
        ++failures;
        return false;
    }
    return true;
}

/* Case numbers run through the groups, each with every kind of damage, on
   one replica and, where there are several, on every one, each at up to
   PLACES places (the damage's offsets follow from the number). */
#define PLACES 4U

static bool case_of(uint32_t number, uint32_t *out_group, damage_t *out_kind, bool *out_every)
{
    const uint32_t base = number / PLACES;
    uint32_t g;
    uint32_t n = 0U;
    for (g = 0U; g < group_count; ++g)
    {
        const uint32_t per = DAMAGE_KINDS * (groups[g].count > 1U ? 2U : 1U);
        if (base < n + per)
        {
            const uint32_t i = base - n;
            *out_group = g;
            *out_kind = (damage_t)(i % DAMAGE_KINDS);
            *out_every = groups[g].count == 1U || i >= DAMAGE_KINDS;
            return true;
        }
        n += per;
    }
    return false;
}

static void print_tallies(void)
{
    uint32_t g;
    uint32_t kind;
    uint32_t e;
    printf("%u blocks and ring pairs, %u commits\n", (unsigned)group_count, (unsigned)commits - 1U);
    for (g = 0U; g < GROUP_KINDS; ++g)
    {
        for (kind = 0U; kind < DAMAGE_KINDS; ++kind)
        {
            for (e = 0U; e < 2U; ++e)
            {
                const tally_t *t = &tallies[g][kind][e];
                if (t->cases != 0U)
                {
                    printf("%-22s %-12s %-13s cases %4u  reported %4u  rows lost %5u  repaired twice %3u  reads owned up %4u  rebuilt %4u  failed %u\n", group_names[g], damage_names[kind], e == 1U ? "every replica" : "one replica", (unsigned)t->cases, (unsigned)t->reported, (unsigned)t->rows_lost, (unsigned)t->repeated, (unsigned)t->flagged, (unsigned)t->rebuilt, (unsigned)t->failed);
                }
            }
        }
    }
}

/* ---- Fixture: every ring block damaged ------------------------------------------ */

/* Where record n of ring block b starts, 0 when it holds no such record. */
static uint32_t ring_record_at(uint8_t b, uint32_t n)
{
    quil_rcache_t *cache = &flash_probe()->rcache;
    const quil_rcache_slot_t *slot = NULL;
    quil_block_ref_t ref;
    uint32_t at = 0U;
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = b;
    if (quil_cache_visit_begin(cache, &ref, 1U, QUIL_OWNER_SB, &slot) == QUIL_CACHE_OK)
    {
        at = slot->valid_records > n ? slot->record_offsets[n] : 0U;
        quil_cache_visit_end(cache);
    }
    return at;
}

/* A database restarted after each of its first commits until its ring has
   gone round (every block then holds a superblock, as on a device in use),
   then changed by two commits that only the newest ring pair holds, behind
   the restart's full image. Every ring block takes random bytes from its
   second record to its last programmed byte (from the middle of a block of
   one record), so that the open falls back to the restart's image. It must
   report a loss naming every table the lost commits changed; nothing they
   wrote may come back, before the repair or after it or after the writes
   that follow and a restart; the repair must finish, and the indexes and
   the foreign key must hold. */
/* More commits than the ring has blocks, each after a restart that takes
   a block afresh, and the two lost ones. */
#define RING_COMMITS (QUIL_SB_TOTAL + 6U)

static void run_ring_fixture(void)
{
    static seen_t seen;
    static state_t after;
    flash_sim_config_t config = FLASH_SIM_QUIL_CONFIG();
    uint32_t lost = 0U;
    uint32_t last;
    uint32_t k;
    uint32_t n;
    uint32_t t;
    uint8_t b;
    memset(next_version, 0, sizeof(next_version));
    memset(top_id, 0, sizeof(top_id));
    memset(&states[0], 0, sizeof(states[0]));
    sim = flash_sim_create(&config);
    flash_sim_set_violation_handler(sim, on_violation, NULL);
    violations = 0U;
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption, DB_ID) == QUIL_OK);
    rng_state = UINT64_C(0xA11B10C5);
    commits = 1U;
    for (n = 0U; n < RING_COMMITS; ++n)
    {
        fill_txn_t f;
        if (n > 0U && n + 2U <= RING_COMMITS)
        {
            CHECK(open_db() == QUIL_OK);
        }
        f.bulk = n == 0U;
        f.ops = 6U + rnd() % 10U;
        f.roll_back = false;
        staged = states[commits - 1U];
        CHECK(quil_transaction_write(&db, fill_fn, &f) == QUIL_OK);
        states[commits] = staged;
        commit_seqs[commits] = db.superblock.commit_seq;
        ++commits;
    }
    last = commits - 1U;
    for (b = 0U; b < QUIL_SB_TOTAL; ++b)
    {
        const uint32_t second = ring_record_at(b, 1U);
        garble_tail(b, second != 0U ? second : used_bytes(quil_logical_to_physical_block(b)) / 2U);
    }
    k = mounted_commit(last);
    CHECK(k + 2U == last);
    case_unnamed = 0U;
    CHECK(open_db() == QUIL_OK);
    for (t = 0U; t < TABLES; ++t)
    {
        if (memcmp(states[k].v[t], states[last].v[t], sizeof(states[k].v[t])) != 0 && losses[t] == 0U)
        {
            printf("FAIL ring fixture: the lost commits changed %s without a report naming it\n", table_names[t]);
            ++failures;
        }
    }
    CHECK(case_unnamed == 0U);
    if (read_all(&seen) && (judge(&seen, &states[k], k, true, true, &lost) != 0U || seen.bad != 0U))
    {
        printf("FAIL ring fixture: the open's reads (%u rows never written)\n", (unsigned)seen.bad);
        ++failures;
    }
    CHECK(quil_repair_full(&db) == QUIL_OK);
    CHECK(read_all(&seen));
    if (judge(&seen, &states[k], k, true, true, &lost) != 0U || seen.bad != 0U || !seen.complete || quil_transaction_read(&db, indexes_fn, &seen) != QUIL_OK)
    {
        printf("FAIL ring fixture: the reads after the repair, its indexes or its foreign key\n");
        ++failures;
    }
    after = seen.rows;
    CHECK(write_some(&after) == 0U);
    CHECK(open_db() == QUIL_OK);
    CHECK(read_all(&seen));
    if (judge(&seen, &after, last, true, true, &lost) != 0U || seen.bad != 0U || !seen.complete || quil_transaction_read(&db, indexes_fn, &seen) != QUIL_OK)
    {
        printf("FAIL ring fixture: the writes after the repair and a restart\n");
        ++failures;
    }
    CHECK(violations == 0U);
    flash_sim_destroy(sim);
    sim = NULL;
}

int main(int argc, char **argv)
{
    const char *full_env = getenv("QUIL_FULL_SWEEP");
    const bool full = (argc > 1 && strcmp(argv[1], "full") == 0) || (full_env != NULL && strcmp(full_env, "1") == 0);
    const bool one = argc > 2 && strcmp(argv[1], "case") == 0;
    /* Blocks, not cases, are sampled: a sampled block gets every damage,
       at two places, or at every place in the full run. The ring pair of
       the filled database is damaged in every run. */
    const uint64_t stride = full ? 1U : flash_sim_sampled_stride(2U);
    const uint32_t places = full ? PLACES : 2U;
    uint32_t sampled_so_far[GROUP_KINDS] = {0U, 0U, 0U, 0U};
    uint32_t number = 0U;
    uint32_t g;
    if (argc > 1 && strcmp(argv[1], "fixtures") == 0)
    {
        run_fixtures();
        run_ring_fixture();
        return check_report();
    }
    fill();
    CHECK(quil_repair_full(&db) == QUIL_OK);
    copies[0] = flash_sim_save(sim);
    copy_last[0] = commits - 1U;
    CHECK(copies[0] != NULL);
    collect_groups();
    /* The undamaged copy first: what every case is judged against. */
    {
        group_t none;
        memset(&none, 0, sizeof(none));
        none.kind = GROUP_NODE;
        CHECK(run_case(0U, &none, DAMAGE_BIT, true, true));
    }
    if (one)
    {
        uint32_t gi = 0U;
        damage_t dk = DAMAGE_BIT;
        bool every = false;
        number = (uint32_t)strtoul(argv[2], NULL, 10);
        CHECK(case_of(number, &gi, &dk, &every));
        if (failures == 0)
        {
            (void)run_case(number, &groups[gi], dk, every, true);
        }
        return check_report();
    }
    for (g = 0U; g < group_count; ++g)
    {
        const uint32_t per = DAMAGE_KINDS * (groups[g].count > 1U ? 2U : 1U);
        const bool always = (groups[g].kind == GROUP_RING || groups[g].kind == GROUP_WHOLE_RING) && groups[g].copy == 0U;
        /* Each kind of block sampled apart, so that a sparse run still
           meets every kind. */
        const uint32_t nth = sampled_so_far[groups[g].kind]++;
        uint32_t i;
        uint32_t p;
        if (always || (nth + SWEEP_SEED) % stride == 0U)
        {
            for (i = 0U; i < per; ++i)
            {
                for (p = 0U; p < places; ++p)
                {
                    uint32_t gi = 0U;
                    damage_t dk = DAMAGE_BIT;
                    bool every = false;
                    CHECK(case_of((number + i) * PLACES + p, &gi, &dk, &every));
                    (void)run_case((number + i) * PLACES + p, &groups[gi], dk, every, false);
                }
            }
        }
        number += per;
    }
    print_tallies();
    for (g = 0U; g < copy_count; ++g)
    {
        flash_sim_destroy(copies[g]);
    }
    flash_sim_destroy(sim);
    return check_report();
}
