/* Checks of how the database spends flash, on the RAM flash simulator: a
 * transaction that rewrites many rows, or deletes them through ON DELETE
 * CASCADE, reuses the blocks it replaced itself instead of running out of
 * space; restarts without commits wear the whole superblock ring evenly,
 * and one-row commits write it once each; rows written in key order take
 * updates in place; the rows deleted from a
 * full device make room for about as many new ones.
 * The schema is the one of wear_checks_test.cc.
 * Usage: wear_checks [rewrites|updates|ring|commits|space|marker] */
#include "generated/c/tree_blocks.h"

/* ---- Device and rows --------------------------------------------------------- */

static void reboot(void)
{
    quil_writer_leave_(&db);
    memset(&db, 0, sizeof(db));
    CHECK(quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption) == QUIL_OK);
}

#define DEVICES 10U

static quil_reading_row_t reading_of(uint32_t id, uint32_t generation)
{
    quil_reading_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    /* Device 1 has three rows in ten, spread over the whole table. */
    r.device_id = id % DEVICES < 3U ? 1U : id % DEVICES;
    r.tag = ((uint64_t)id * UINT64_C(0x9E3779B97F4A7C15)) >> 8;
    r.ts = id * 10U + generation;
    r.value = (int32_t)(id * 7U + generation);
    snprintf(r.note, sizeof(r.note), "n%u.%u", (unsigned)id, (unsigned)generation);
    return r;
}

typedef struct
{
    uint32_t first;
    uint32_t count;
    uint32_t generation;
    uint32_t device; /* the device deleted, 0 for none */
    bool update;     /* the rows exist and are updated */
} batch_t;

static quil_status_t write_readings(quil_txn_t *txn, void *ctx)
{
    const batch_t *b = (const batch_t *)ctx;
    uint32_t i;
    for (i = 0U; i < b->count; ++i)
    {
        quil_reading_row_t r = reading_of(b->first + i, b->generation);
        quil_status_t st = b->update ? quil_reading_update(txn, &r) : quil_reading_insert(txn, &r);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

static quil_status_t delete_device(quil_txn_t *txn, void *ctx)
{
    return quil_device_delete(txn, ((const batch_t *)ctx)->device);
}

static quil_status_t insert_devices(quil_txn_t *txn, void *ctx)
{
    uint32_t k;
    (void)ctx;
    for (k = 1U; k <= DEVICES; ++k)
    {
        quil_device_row_t d;
        quil_status_t st;
        memset(&d, 0, sizeof(d));
        d.id = k;
        snprintf(d.serial, sizeof(d.serial), "dev%u", (unsigned)k);
        st = quil_device_insert(txn, &d);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

static quil_status_t insert_pad(quil_txn_t *txn, void *ctx)
{
    quil_pad_row_t p;
    memset(&p, 0, sizeof(p));
    p.id = *(const uint32_t *)ctx;
    memset(p.body, 'p', sizeof(p.body) - 1U);
    return quil_pad_insert(txn, &p);
}

typedef struct
{
    uint32_t rows;
    uint32_t generation;
    uint32_t device; /* rows of this device must be gone, 0 for none */
    uint32_t seen;
    uint32_t gone;
} expect_t;

/* Every reading present with the generation's values, none of the deleted
   device, found by key and through the time-stamp index. */
static quil_status_t read_readings(quil_txn_t *txn, void *ctx)
{
    expect_t *e = (expect_t *)ctx;
    uint32_t id;
    for (id = 1U; id <= e->rows; ++id)
    {
        const quil_reading_row_t want = reading_of(id, e->generation);
        quil_reading_row_t got;
        uint32_t by_ts = 0U;
        quil_status_t st = quil_reading_get(txn, id, &got);
        if (want.device_id == e->device)
        {
            CHECK(st == QUIL_ERR_NOT_FOUND);
            CHECK(quil_index_reading_ix_reading_ts_lookup(txn, want.ts, &by_ts) == QUIL_ERR_NOT_FOUND);
            ++e->gone;
            continue;
        }
        CHECK(st == QUIL_OK && memcmp(&got, &want, sizeof(got)) == 0);
        CHECK(quil_index_reading_ix_reading_ts_lookup(txn, want.ts, &by_ts) == QUIL_OK && by_ts == id);
        ++e->seen;
    }
    return QUIL_OK;
}

static void check_readings(uint32_t rows, uint32_t generation, uint32_t device)
{
    expect_t e = {rows, generation, device, 0U, 0U};
    CHECK(quil_transaction_read(&db, read_readings, &e) == QUIL_OK);
    CHECK(e.seen + e.gone == rows && e.gone == (device == 0U ? 0U : rows * 3U / DEVICES));
}

/* A fresh database with the devices and readings 1 to rows, generation 0,
   written a hundred to a transaction. */
static void write_in_key_order(uint32_t rows)
{
    batch_t b = {1U, 100U, 0U, 0U, false};
    format_database();
    CHECK(quil_transaction_write(&db, insert_devices, NULL) == QUIL_OK);
    for (b.first = 1U; b.first <= rows; b.first += b.count)
    {
        CHECK(quil_transaction_write(&db, write_readings, &b) == QUIL_OK);
    }
}

/* ---- Rewrites of many rows in one transaction ------------------------------- */

#define ROWS 600U

/* 600 readings, then pad rows until no more than free_left blocks are
   free. */
static void prepare_device(uint64_t free_left)
{
    uint32_t pad_id = 1U;
    write_in_key_order(ROWS);
    while (quil_free_blocks(&db) > free_left)
    {
        quil_status_t st = quil_transaction_write(&db, insert_pad, &pad_id);
        CHECK(st == QUIL_OK);
        if (st != QUIL_OK)
        {
            break;
        }
        ++pad_id;
    }
    CHECK(quil_free_blocks(&db) <= free_left);
}

/* One transaction updates every row with 384 blocks free (each row is
   rewritten in four trees); another deletes a device whose rows cascade,
   180 rows spread over every leaf, with 48 blocks free besides the reserve
   that deletes may use. Each commits, and
   what it committed reads back before and after a restart. */
static void check_rewrites(void)
{
    typedef struct
    {
        const char *name;
        quil_txn_fn fn;
        batch_t batch;
        uint32_t generation_after;
        uint64_t free_left;
    } rewrite_t;
    static const rewrite_t cases[] = {
        {"update every row", write_readings, {1U, ROWS, 1U, 0U, true}, 1U, 384U},
        {"cascade a device's rows", delete_device, {0U, 0U, 0U, 1U, false}, 0U, 48U},
    };
    uint32_t c;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        const rewrite_t *k = &cases[c];
        quil_status_t st;
        uint64_t free_before;
        prepare_device(k->free_left);
        free_before = quil_free_blocks(&db);
        st = quil_transaction_write(&db, k->fn, (void *)&k->batch);
        CHECK(st == QUIL_OK);
        printf("%s: status %d, free blocks %u before, %u after\n", k->name, (int)st, (unsigned)free_before, (unsigned)quil_free_blocks(&db));
        if (st != QUIL_OK)
        {
            continue;
        }
        check_readings(ROWS, k->generation_after, k->batch.device);
        reboot();
        check_readings(ROWS, k->generation_after, k->batch.device);
    }
}

/* ---- Updates of rows written in key order ----------------------------------- */

#define ORDERED_ROWS 1500U
#define ORDERED_UPDATES 40U

/* Rows written in key order, then updated one per transaction at keys
   spread over the whole table, each update moving the row's time-stamp
   index entry within its leaf: the blocks the rows went into in order keep
   room for such changes, so updates append their records in place instead
   of copying the rows' leaves whole (three replicas of 4 KiB each, with
   their parents). Byte-granular builds only: a page-aware commit takes whole
   pages of every block it writes to. */
static void check_ordered_updates(void)
{
    batch_t b = {1U, 100U, 0U, 0U, false};
    flash_sim_counters_t before;
    flash_sim_counters_t after;
    uint32_t u;
    write_in_key_order(ORDERED_ROWS);
    before = flash_sim_totals(sim);
    for (u = 0U; u < ORDERED_UPDATES && failures == 0; ++u)
    {
        /* Generation 1 for every row: the rows not picked are written again
           with it below, outside the count. */
        batch_t one = {1U + (u * 7919U) % ORDERED_ROWS, 1U, 1U, 0U, true};
        CHECK(quil_transaction_write(&db, write_readings, &one) == QUIL_OK);
    }
    after = flash_sim_totals(sim);
    printf("an update of a row written in key order: %.0f bytes programmed, %.3f blocks erased\n", (double)(after.program_bytes - before.program_bytes) / ORDERED_UPDATES,
           (double)(after.erases - before.erases) / ORDERED_UPDATES);
    CHECK((after.program_bytes - before.program_bytes) <= 2048U * ORDERED_UPDATES);
    CHECK((after.erases - before.erases) * 5U <= ORDERED_UPDATES);
    b.generation = 1U;
    b.update = true;
    for (b.first = 1U; b.first <= ORDERED_ROWS; b.first += b.count)
    {
        CHECK(quil_transaction_write(&db, write_readings, &b) == QUIL_OK);
    }
    check_readings(ORDERED_ROWS, 1U, 0U);
    reboot();
    check_readings(ORDERED_ROWS, 1U, 0U);
}

/* ---- The superblock ring across restarts ------------------------------------ */

/* Erases of ring block i, over its device blocks. */
static uint64_t ring_block_erases(uint32_t i)
{
    uint64_t n = 0U;
    uint32_t d;
    for (d = 0U; d < QUIL_BLOCKS_PER_LOGICAL; ++d)
    {
        n += flash_sim_block_counters(sim, quil_logical_to_physical_block(i) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL + d).erases;
    }
    return n;
}

/* A thousand restarts without a commit: each rotates the ring once, and the
   rotations go round all of its blocks, so that no ring block is erased
   twice as often as another. */
static void check_ring_wear(void)
{
    uint64_t least = UINT64_MAX;
    uint64_t most = 0U;
    uint32_t i;
    format_database();
    CHECK(quil_transaction_write(&db, insert_devices, NULL) == QUIL_OK);
    flash_sim_reset_counters(sim);
    for (i = 0U; i < 1000U && failures == 0; ++i)
    {
        reboot();
    }
    for (i = 0U; i < QUIL_SB_TOTAL; ++i)
    {
        const uint64_t n = ring_block_erases(i);
        least = n < least ? n : least;
        most = n > most ? n : most;
    }
    CHECK(least > 0U && most <= 2U * least);
    printf("ring erases per block after 1000 restarts: %u to %u\n", (unsigned)least, (unsigned)most);
}

/* ---- The superblock ring across commits --------------------------------------- */

#define RING_ROWS 1500U
#define RING_COMMITS 400U
/* Past every time stamp the rows were written with. */
#define RING_MOVED_TS ((RING_ROWS + 1U) * 10U)

/* Erases of all the ring's blocks. */
static uint64_t ring_erases(void)
{
    uint64_t n = 0U;
    uint32_t i;
    for (i = 0U; i < QUIL_SB_TOTAL; ++i)
    {
        n += ring_block_erases(i);
    }
    return n;
}

typedef struct
{
    uint32_t id;
    uint32_t ts;
} moved_t;

static quil_status_t move_reading(quil_txn_t *txn, void *ctx)
{
    const moved_t *m = (const moved_t *)ctx;
    quil_reading_row_t r = reading_of(m->id, 0U);
    r.ts = m->ts;
    return quil_reading_update(txn, &r);
}

/* The row of each move is found by its last time stamp, the one before it
   no longer. */
static quil_status_t read_moved(quil_txn_t *txn, void *ctx)
{
    uint32_t *wrong = (uint32_t *)ctx;
    uint32_t u;
    for (u = 0U; u < RING_COMMITS; ++u)
    {
        const uint32_t id = 1U + (u * 7919U) % RING_ROWS;
        uint32_t by_ts = 0U;
        quil_reading_row_t got;
        const bool last = quil_reading_get(txn, id, &got) == QUIL_OK && got.ts == RING_MOVED_TS + u;
        if (!last)
        {
            continue;
        }
        *wrong += quil_index_reading_ix_reading_ts_lookup(txn, got.ts, &by_ts) == QUIL_OK && by_ts == id ? 0U : 1U;
        *wrong += quil_index_reading_ix_reading_ts_lookup(txn, reading_of(id, 0U).ts, &by_ts) == QUIL_ERR_NOT_FOUND ? 0U : 1U;
    }
    return QUIL_OK;
}

/* One-row updates, each its own transaction, that move the row's time
   stamp past every other: its index entry leaves its leaf for the last one,
   two leaves of one tree change. Each commit appends one record to the two
   ring blocks in force, and the ring erases two more once they are full: a
   byte-granular record takes some hundred bytes of a 4 KiB block, a
   page-aware one a page of 512 bytes. Commits that wrote the ring twice
   (the second record clearing marker stacks that stood for whole trees)
   erased its blocks twice as often, and more. */
static void check_ring_commits(void)
{
    const uint64_t per_erase = QUIL_PROGRAM_PAGE_SIZE > 0U ? 3U : 16U;
    uint32_t wrong = 0U;
    uint64_t erases;
    uint32_t u;
    write_in_key_order(RING_ROWS);
    erases = ring_erases();
    for (u = 0U; u < RING_COMMITS && failures == 0; ++u)
    {
        moved_t m = {1U + (u * 7919U) % RING_ROWS, RING_MOVED_TS + u};
        CHECK(quil_transaction_write(&db, move_reading, &m) == QUIL_OK);
    }
    erases = ring_erases() - erases;
    printf("ring erases in %u one-row commits that move an index key: %u (%.3f a commit)\n", (unsigned)RING_COMMITS, (unsigned)erases, (double)erases / RING_COMMITS);
    CHECK(erases * per_erase <= RING_COMMITS);
    reboot();
    CHECK(quil_transaction_read(&db, read_moved, &wrong) == QUIL_OK && wrong == 0U);
}

/* ---- A commit marker that cannot be written ---------------------------------- */

#define MARKED_ROWS 400U

enum
{
    TARGET_LEAF,  /* the leaf an updated row went to */
    TARGET_PARENT, /* the internal node above a rewritten leaf */
    TARGET_ANY     /* a block of either kind */
};

typedef struct
{
    uint32_t first;
    uint32_t count;
    uint32_t generation;
    int target;
    uint32_t skip;            /* programs of the target that pass first */
    quil_status_t result;     /* what the callback returns */
    bool armed;
    bool remove;              /* the rows are deleted; the target is a leaf the delete writes in place */
} marker_batch_t;

static quil_ev_row_t ev_of(uint32_t id, uint32_t generation)
{
    quil_ev_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.a = id * 3U + generation;
    r.b = generation;
    snprintf(r.note, sizeof(r.note), "ev %u.%u", (unsigned)id, (unsigned)generation);
    return r;
}

/* Writes the batch (inserts for generation 0, updates otherwise); with a
   target, the programs of a block of ev the transaction wrote fail from the
   skip-th on: in byte-granular builds its records are on flash already, so
   what fails is the commit's marker. */
static quil_status_t marker_batch_fn(quil_txn_t *txn, void *ctx)
{
    marker_batch_t *b = (marker_batch_t *)ctx;
    const uint16_t owner = QUIL_OWNER_TABLE(QUIL_TABLE_EV_ID);
    uint32_t i;
    for (i = 0U; i < b->count; ++i)
    {
        quil_ev_row_t r = ev_of(b->first + i, b->generation);
        quil_status_t st = b->remove ? quil_ev_delete(txn, r.id) : (b->generation == 0U ? quil_ev_insert(txn, &r) : quil_ev_update(txn, &r));
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    for (i = 0U; b->target >= 0 && i < txn->db->touched_blocks_count && !b->armed; ++i)
    {
        const quil_block_ref_t *ref = &txn->db->touched_blocks[i];
        uint8_t type0 = 0U;
        if (txn->db->touched_blocks_owner_id[i] != owner || (b->remove && ref->tag == txn->sb->commit_seq) || quil_cache_read_record(&txn->db->rcache, ref, 1U, owner, 0U, &type0, NULL, 0U, NULL, NULL) != QUIL_CACHE_OK)
        {
            continue;
        }
        if (b->target == TARGET_ANY || (type0 == QUIL_REC_INTERNAL_PIVOT) == (b->target == TARGET_PARENT))
        {
            flash_sim_fault_t fault;
            memset(&fault, 0, sizeof(fault));
            fault.op = FLASH_SIM_OP_PROGRAM;
            fault.block = quil_logical_to_physical_block(ref->replicas[0]) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
            fault.skip = b->skip;
            fault.count = FLASH_SIM_FOREVER;
            CHECK(flash_sim_add_fault(sim, &fault));
            b->armed = true;
        }
    }
    return b->result;
}

#define ABSENT UINT32_MAX

typedef struct
{
    uint32_t generation[MARKED_ROWS + 2U]; /* ABSENT: the row is not there */
    uint32_t wrong;
} marker_expect_t;

static quil_status_t read_marker_rows(quil_txn_t *txn, void *ctx)
{
    marker_expect_t *e = (marker_expect_t *)ctx;
    uint32_t id;
    for (id = 1U; id <= MARKED_ROWS + 1U; ++id)
    {
        const quil_ev_row_t want = ev_of(id, e->generation[id]);
        quil_ev_row_t got;
        quil_status_t st = quil_ev_get(txn, id, &got);
        if (e->generation[id] == ABSENT)
        {
            e->wrong += st == QUIL_ERR_NOT_FOUND ? 0U : 1U;
            continue;
        }
        e->wrong += st == QUIL_OK && memcmp(&got, &want, sizeof(got)) == 0 ? 0U : 1U;
    }
    return QUIL_OK;
}

/* Every block in use is one that the trees, the bitmap chunks or the
   bad-block chain hold: what the pending commit and the transactions after
   it retired was released. The walk that rebuilds the bitmap leaves the
   chain out. */
static void check_blocks_in_use(void)
{
    const uint64_t kept = quil_free_blocks(&db);
    const uint64_t chain = quil_bb_count_chain_blocks_(&db);
    CHECK(quil_in_use_bitmap_reconstruct_(&db) == QUIL_OK);
    if (quil_free_blocks(&db) != kept + chain)
    {
        printf("free blocks %u kept, %u reached, %u in the bad-block chain\n", (unsigned)kept, (unsigned)quil_free_blocks(&db), (unsigned)chain);
        CHECK(false);
    }
}

static void check_marker_rows(marker_expect_t *e)
{
    e->wrong = 0U;
    CHECK(quil_transaction_read(&db, read_marker_rows, e) == QUIL_OK);
    CHECK(e->wrong == 0U);
}

/* Runs b, which makes the programs of its target block fail. False where
   the fault met the records' own page and the transaction rolled back: the
   rows read as before. Otherwise the commit returned QUIL_OK, and *finished
   tells whether a second commit finished it, as one does where the marker
   was what failed. */
static bool faulted_marker_commit(marker_batch_t *b, marker_expect_t *e, bool *finished)
{
    const uint32_t commits = (uint32_t)db.superblock.commit_seq;
    if (quil_transaction_write(&db, marker_batch_fn, b) != QUIL_OK)
    {
        CHECK(b->armed);
        flash_sim_clear_faults(sim);
        check_marker_rows(e);
        return false;
    }
    CHECK(b->armed && !db.commit_pending_);
    *finished = (uint32_t)db.superblock.commit_seq > commits + 1U;
    return true;
}

/* A fresh database of MARKED_ROWS rows, generation 0, as e expects; the
   batch that updates count rows from first to generation 1 with the given
   target and skip. */
static marker_batch_t marked_rows(marker_expect_t *e, int target, uint32_t first, uint32_t count, uint32_t skip)
{
    marker_batch_t b = {1U, MARKED_ROWS, 0U, -1, 0U, QUIL_OK, false, false};
    uint32_t id;
    format_database();
    for (b.first = 1U; b.first <= MARKED_ROWS; b.first += 100U)
    {
        b.count = 100U;
        CHECK(quil_transaction_write(&db, marker_batch_fn, &b) == QUIL_OK);
    }
    for (id = 0U; id <= MARKED_ROWS + 1U; ++id)
    {
        e->generation[id] = id <= MARKED_ROWS ? 0U : ABSENT;
    }
    b.first = first;
    b.count = count;
    b.generation = 1U;
    b.target = target;
    b.skip = skip;
    return b;
}

/* The rows the batch of marked_rows updated read at generation 1, the
   others as before. */
static void updated_rows_read(marker_expect_t *e, uint32_t first, uint32_t count)
{
    uint32_t id;
    for (id = first; id < first + count; ++id)
    {
        e->generation[id] = 1U;
    }
    check_marker_rows(e);
}

/* A commit whose marker cannot be written to a block of one replica (the
   block went bad) is durable, so committed: it returns QUIL_OK, and a
   transaction of its own copies that block into a new one at once. Every
   row reads back right away, after a transaction that rolls back, and after
   a restart, and the failed block is never written again. In page-aware
   builds the records of a commit may still be in the cache when it begins:
   the fault then strikes their page first, and the commit rolls back; a
   later program is the marker's. */
static void check_unwritable_marker(void)
{
    static const struct
    {
        const char *name;
        int target;
        uint32_t first;
        uint32_t count;
        bool roll_back_after;
    } cases[] = {
        {"the leaf of an updated row", TARGET_LEAF, 7U, 1U, false},
        {"the parent of leaves the updates rewrote", TARGET_PARENT, 100U, 120U, false},
        {"the leaf, followed by a transaction that rolls back", TARGET_LEAF, 7U, 1U, true},
    };
    size_t c;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        static marker_expect_t e;
        uint32_t skip;
        bool finished = false;
        for (skip = 0U; skip < 3U && !finished; ++skip)
        {
            marker_batch_t b = marked_rows(&e, cases[c].target, cases[c].first, cases[c].count, skip);
            if (!faulted_marker_commit(&b, &e, &finished))
            {
                continue;
            }
            updated_rows_read(&e, cases[c].first, cases[c].count);
        }
        CHECK(finished);
        if (cases[c].roll_back_after)
        {
            marker_batch_t refused = {MARKED_ROWS + 1U, 1U, 0U, -1, 0U, QUIL_ERR_PARAM, false, false};
            CHECK(quil_transaction_write(&db, marker_batch_fn, &refused) == QUIL_ERR_PARAM);
        }
        {
            marker_batch_t next = {MARKED_ROWS + 1U, 1U, 0U, -1, 0U, QUIL_OK, false, false};
            CHECK(quil_transaction_write(&db, marker_batch_fn, &next) == QUIL_OK);
            next.first = 8U;
            next.generation = 2U;
            CHECK(quil_transaction_write(&db, marker_batch_fn, &next) == QUIL_OK);
            e.generation[8] = 2U;
            e.generation[MARKED_ROWS + 1U] = 0U;
        }
        check_marker_rows(&e);
        check_blocks_in_use();
        reboot();
        check_marker_rows(&e);
        check_blocks_in_use();
        printf("%s: a marker fault, finished by a transaction of its own\n", cases[c].name);
    }
}

/* Rows of ev from 1 on, one a transaction, until one opens a leaf of its
   own below an internal root: that leaf holds the one row, and a delete of
   it appends to the leaf in place. The id of that row. */
static uint32_t fill_until_a_leaf_opens(void)
{
    const quil_block_ref_t *root = &db.superblock.table_roots[QUIL_TABLE_EV_ID];
    marker_batch_t b = {1U, 1U, 0U, -1, 0U, QUIL_OK, false, false};
    for (b.first = 1U; b.first <= MARKED_ROWS; ++b.first)
    {
        uint32_t i;
        CHECK(quil_transaction_write(&db, marker_batch_fn, &b) == QUIL_OK);
        for (i = 0U; i < db.touched_blocks_count && root->tag != db.superblock.commit_seq; ++i)
        {
            /* The leaf the row went to was started by its transaction. */
            if (db.touched_blocks_owner_id[i] == QUIL_OWNER_TABLE(QUIL_TABLE_EV_ID) && db.touched_blocks[i].replicas[0] != root->replicas[0] && db.touched_blocks[i].tag == db.superblock.commit_seq)
            {
                return b.first;
            }
        }
    }
    CHECK(false);
    return 0U;
}

/* A delete that empties a leaf written before, whose commit marker then
   fails, as a worn part's program does: the commit returns QUIL_OK and the
   transaction that finishes it copies the leaf, which holds no row. The
   copy keeps a leaf, so the rows of the other leaves, or none, read back as
   committed, nothing is reported lost or rebuilt, and the next insert and
   delete commit, before and after a restart. With program pages the fault
   meets the delete's own page first where the cache still holds it: the
   transaction rolls back, and a later program is the marker's. */
static void check_unwritable_marker_of_emptied_leaf(void)
{
    static const struct
    {
        const char *name;
        bool others_first; /* the rows of the other leaves are deleted before */
        int target;
    } cases[] = {
        {"the only row of a leaf beside others", false, TARGET_LEAF},
        /* Page-aware, the delete writes the leaf afresh: its parent is
           what takes a marker. */
        {"the last row of the table", true, TARGET_ANY},
    };
    size_t c;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        static marker_expect_t e;
        uint32_t skip;
        uint32_t id;
        uint32_t last = 0U;
        bool finished = false;
        for (skip = 0U; skip < 3U && !finished; ++skip)
        {
            marker_batch_t b = {1U, 1U, 0U, cases[c].target, skip, QUIL_OK, false, true};
            format_database();
            last = fill_until_a_leaf_opens();
            for (id = 0U; id <= MARKED_ROWS + 1U; ++id)
            {
                e.generation[id] = id >= 1U && id <= last ? 0U : ABSENT;
            }
            if (cases[c].others_first)
            {
                marker_batch_t others = {1U, last - 1U, 0U, -1, 0U, QUIL_OK, false, true};
                CHECK(quil_transaction_write(&db, marker_batch_fn, &others) == QUIL_OK);
                for (id = 1U; id < last; ++id)
                {
                    e.generation[id] = ABSENT;
                }
            }
            b.first = last;
            if (!faulted_marker_commit(&b, &e, &finished))
            {
                continue;
            }
            e.generation[last] = ABSENT;
            check_marker_rows(&e);
        }
        CHECK(finished);
        {
            marker_batch_t next = {MARKED_ROWS + 1U, 1U, 0U, -1, 0U, QUIL_OK, false, false};
            CHECK(quil_transaction_write(&db, marker_batch_fn, &next) == QUIL_OK);
            e.generation[MARKED_ROWS + 1U] = 0U;
            check_marker_rows(&e);
            reboot();
            check_marker_rows(&e);
            next.remove = true;
            CHECK(quil_transaction_write(&db, marker_batch_fn, &next) == QUIL_OK);
            e.generation[MARKED_ROWS + 1U] = ABSENT;
            check_marker_rows(&e);
        }
        check_blocks_in_use();
        CHECK(reports == 0U && rebuild_reports == 0U && flagged_trees() == 0U);
        printf("%s: a marker fault after the leaf's last row went, row %u\n", cases[c].name, (unsigned)last);
    }
}

/* A part that, once a program failed, fails every program after it until
   the check heals it: where a commit marker was what failed, the
   transactions that would finish the commit fail as well. */
static bool part_failing;

static int write_of_failing_part(uint64_t block_id, uint32_t offset, const void *data, uint32_t len, void *ctx)
{
    int rc;
    if (part_failing)
    {
        return FLASH_SIM_ERR_IO;
    }
    rc = flash_sim_quil_write_block(block_id, offset, data, len, ctx);
    part_failing = rc != 0;
    return rc;
}

/* A commit whose marker fails where the part goes on failing, so that the
   transactions that finish it fail too, returns QUIL_OK and is seen at once
   by the next read of the same handle, every row of it, although it stays
   unfinished; so it is while a write fails for it, after the write that
   finishes it once the part writes again, and after a restart (before or
   after that write). With a reader of the writer's own thread counted, the
   call publishes once, whether the finishing succeeds (a part that failed
   the target alone) or not: a second publish would wait for that reader.
   Nothing is reported lost or rebuilt. With program pages the fault meets
   the records' own page first where the cache still holds them: the
   transaction rolls back, and a later program is the marker's. */
static void check_unwritable_marker_unfinished(void)
{
    static const struct
    {
        const char *name;
        int target;
        uint32_t first;
        uint32_t count;
        bool part_fails_on;  /* every program after the target's fails */
        bool reader_counted; /* a read transaction of this thread is open */
        bool restart_first;  /* restarted before the part writes again */
    } cases[] = {
        {"the leaf of an updated row", TARGET_LEAF, 7U, 1U, true, false, false},
        {"the parent of leaves the updates rewrote, restarted", TARGET_PARENT, 100U, 120U, true, false, true},
        {"the leaf, with a reader counted", TARGET_LEAF, 7U, 1U, true, true, false},
        {"the leaf, finished at once with a reader counted", TARGET_LEAF, 7U, 1U, false, true, false},
    };
    size_t c;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        static marker_expect_t e;
        uint32_t skip;
        bool committed = false;
        for (skip = 0U; skip < 3U && !committed; ++skip)
        {
            marker_batch_t b = marked_rows(&e, cases[c].target, cases[c].first, cases[c].count, skip);
            uint32_t slot = 0U;
            quil_status_t st;
            part_failing = false;
            if (cases[c].part_fails_on)
            {
                db.write_fn = write_of_failing_part;
            }
            if (cases[c].reader_counted)
            {
                slot = QUIL_SBSEQ_LOAD(&db.commit_epoch) & 1U;
                QUIL_QUERY_INC(&db.query_count[slot]);
            }
            st = quil_transaction_write(&db, marker_batch_fn, &b);
            if (cases[c].reader_counted)
            {
                QUIL_QUERY_DEC(&db.query_count[slot]);
            }
            CHECK(b.armed);
            if (st != QUIL_OK)
            {
                db.write_fn = flash_sim_quil_write_block;
                flash_sim_clear_faults(sim);
                check_marker_rows(&e);
                continue;
            }
            committed = true;
            CHECK(db.commit_pending_ == cases[c].part_fails_on);
            updated_rows_read(&e, cases[c].first, cases[c].count);
        }
        CHECK(committed);
        if (cases[c].part_fails_on)
        {
            marker_batch_t blocked = {MARKED_ROWS + 1U, 1U, 0U, -1, 0U, QUIL_OK, false, false};
            CHECK(quil_transaction_write(&db, marker_batch_fn, &blocked) != QUIL_OK);
            check_marker_rows(&e);
        }
        part_failing = false;
        db.write_fn = flash_sim_quil_write_block;
        flash_sim_clear_faults(sim);
        if (cases[c].restart_first)
        {
            reboot();
            check_marker_rows(&e);
        }
        {
            marker_batch_t next = {MARKED_ROWS + 1U, 1U, 0U, -1, 0U, QUIL_OK, false, false};
            CHECK(quil_transaction_write(&db, marker_batch_fn, &next) == QUIL_OK);
            CHECK(!db.commit_pending_);
            e.generation[MARKED_ROWS + 1U] = 0U;
        }
        check_marker_rows(&e);
        check_blocks_in_use();
        reboot();
        check_marker_rows(&e);
        check_blocks_in_use();
        CHECK(reports == 0U && partial_reports == 0U && rebuild_reports == 0U && flagged_trees() == 0U);
        printf("%s: a marker fault the finishing could not mend, seen at once\n", cases[c].name);
    }
}

/* ---- Space given back by deletes -------------------------------------------- */

enum
{
    SPACE_EV,  /* plain rows of one replica */
    SPACE_LOG  /* an event log of two replicas, with an index */
};

typedef struct
{
    int table;
    uint32_t first;
    uint32_t count;
    uint32_t step; /* between the keys of the batch */
    bool del;
} space_batch_t;

static quil_status_t put_space_row(quil_txn_t *txn, int table, uint32_t id)
{
    if (table == SPACE_EV)
    {
        quil_ev_row_t r;
        memset(&r, 0, sizeof(r));
        r.id = id;
        r.a = id * 3U;
        r.b = id ^ 0x5A5AU;
        snprintf(r.note, sizeof(r.note), "event %u", (unsigned)id);
        return quil_ev_insert(txn, &r);
    }
    {
        quil_log_row_t r;
        memset(&r, 0, sizeof(r));
        r.id = id;
        r.source = (uint16_t)(1U + id % 8U);
        r.at = id * 10U;
        r.value = -(int32_t)id;
        return quil_log_insert(txn, &r);
    }
}

/* The row of id reads back by key as written, or is absent; the log's also
   through its index. */
static bool space_row_is(quil_txn_t *txn, int table, uint32_t id, bool present)
{
    if (table == SPACE_EV)
    {
        quil_ev_row_t r;
        quil_status_t st = quil_ev_get(txn, id, &r);
        return present ? st == QUIL_OK && r.a == id * 3U && r.b == (id ^ 0x5A5AU) : st == QUIL_ERR_NOT_FOUND;
    }
    {
        quil_log_row_t r;
        uint32_t pk = 0U;
        quil_status_t st = quil_log_get(txn, id, &r);
        quil_status_t by_index = quil_index_log_ix_log_at_lookup(txn, (uint16_t)(1U + id % 8U), id * 10U, &pk);
        if (present)
        {
            return st == QUIL_OK && r.value == -(int32_t)id && by_index == QUIL_OK && pk == id;
        }
        return st == QUIL_ERR_NOT_FOUND && by_index == QUIL_ERR_NOT_FOUND;
    }
}

static quil_status_t space_batch_fn(quil_txn_t *txn, void *ctx)
{
    const space_batch_t *b = (const space_batch_t *)ctx;
    uint32_t i;
    for (i = 0U; i < b->count; ++i)
    {
        const uint32_t id = b->first + i * b->step;
        quil_status_t st = b->del ? (b->table == SPACE_EV ? quil_ev_delete(txn, id) : quil_log_delete(txn, id)) : put_space_row(txn, b->table, id);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

/* Rows from first on until the device is full: in batches, then one by
   one once a batch no longer fits. The number written. */
static uint32_t fill_until_full(int table, uint32_t first)
{
    space_batch_t b = {table, first, 20U, 1U, false};
    for (;;)
    {
        quil_status_t st = quil_transaction_write(&db, space_batch_fn, &b);
        if (st == QUIL_OK)
        {
            b.first += b.count;
        }
        else if (st == QUIL_ERR_FULL && b.count > 1U)
        {
            b.count = 1U;
        }
        else
        {
            CHECK(st == QUIL_ERR_FULL);
            return b.first - first;
        }
    }
}

typedef struct
{
    int table;
    uint32_t filled;
    uint32_t refilled;
    uint32_t wrong;
} space_expect_t;

/* Odd keys up to filled and every key of the refill are there, even keys up
   to filled are not. */
static quil_status_t read_space_rows(quil_txn_t *txn, void *ctx)
{
    space_expect_t *e = (space_expect_t *)ctx;
    uint32_t id;
    for (id = 1U; id <= e->filled + e->refilled; ++id)
    {
        e->wrong += space_row_is(txn, e->table, id, id > e->filled || id % 2U == 1U) ? 0U : 1U;
    }
    return QUIL_OK;
}

static void check_space_rows(space_expect_t *e)
{
    e->wrong = 0U;
    CHECK(quil_transaction_read(&db, read_space_rows, e) == QUIL_OK);
    CHECK(e->wrong == 0U);
}

/* A device filled until it is full, then cut to every second row, takes as
   new rows with higher keys at least 60 % of the rows deleted: the leaves
   the deletes leave half empty are merged, which gives their blocks back.
   The deletes take blocks below the reserve once they have freed some, so
   the refill finds the reserve whole and leaves it for the next delete; on
   256 blocks it is a fifth of the device. */
static void check_space(void)
{
    static const struct
    {
        const char *name;
        int table;
    } cases[] = {
        {"plain rows of one replica", SPACE_EV},
        {"an event log of two replicas with an index", SPACE_LOG},
    };
    size_t c;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        space_expect_t e = {cases[c].table, 0U, 0U, 0U};
        space_batch_t cut = {cases[c].table, 2U, 20U, 2U, true};
        uint32_t deleted = 0U;
        quil_status_t st = QUIL_OK;
        format_database();
        e.filled = fill_until_full(e.table, 1U);
        while (cut.first <= e.filled && st == QUIL_OK)
        {
            if (cut.first + (cut.count - 1U) * cut.step > e.filled)
            {
                cut.count = (e.filled - cut.first) / cut.step + 1U;
            }
            st = quil_transaction_write(&db, space_batch_fn, &cut);
            CHECK(st == QUIL_OK);
            deleted += st == QUIL_OK ? cut.count : 0U;
            cut.first += cut.count * cut.step;
        }
        e.refilled = fill_until_full(e.table, e.filled + 1U);
        printf("%s: %u rows, %u deleted, %u new rows after (%u %%)\n", cases[c].name, (unsigned)e.filled, (unsigned)deleted, (unsigned)e.refilled,
               (unsigned)(deleted == 0U ? 0U : 100U * e.refilled / deleted));
        CHECK(deleted > 1000U && e.refilled * 10U >= deleted * 6U);
        check_space_rows(&e);
        reboot();
        check_space_rows(&e);
    }
    CHECK(reports == 0U);
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    if (strcmp(group, "rewrites") == 0)
    {
        check_rewrites();
    }
    if (strcmp(group, "updates") == 0)
    {
        check_ordered_updates();
    }
    if (strcmp(group, "ring") == 0)
    {
        check_ring_wear();
    }
    if (strcmp(group, "commits") == 0)
    {
        check_ring_commits();
    }
    if (strcmp(group, "marker") == 0)
    {
        check_unwritable_marker();
        check_unwritable_marker_of_emptied_leaf();
        check_unwritable_marker_unfinished();
    }
    if (strcmp(group, "space") == 0)
    {
        check_space();
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
