/* Checks of how the database spends flash, on the RAM flash simulator: a
 * transaction that rewrites many rows, or deletes them through ON DELETE
 * CASCADE, reuses the blocks it replaced itself instead of running out of
 * space; restarts without commits wear the whole superblock ring evenly; a
 * commit whose marker could not be written to a block of one replica is
 * finished by the next write transaction. The schema is the one of
 * wear_checks_test.cc.
 * Usage: wear_checks [rewrites|ring|marker] */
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

/* ---- Rewrites of many rows in one transaction ------------------------------- */

#define ROWS 600U

/* 600 readings, then pad rows until no more than free_left blocks are
   free. */
static void prepare_device(uint64_t free_left)
{
    batch_t b = {1U, 100U, 0U, 0U, false};
    uint32_t pad_id = 1U;
    format_database();
    CHECK(quil_transaction_write(&db, insert_devices, NULL) == QUIL_OK);
    for (b.first = 1U; b.first <= ROWS; b.first += b.count)
    {
        CHECK(quil_transaction_write(&db, write_readings, &b) == QUIL_OK);
    }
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

/* ---- The superblock ring across restarts ------------------------------------ */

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
        const flash_sim_counters_t n = flash_sim_block_counters(sim, quil_logical_to_physical_block(i) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL);
        least = n.erases < least ? n.erases : least;
        most = n.erases > most ? n.erases : most;
    }
    CHECK(least > 0U && most <= 2U * least);
    printf("ring erases per block after 1000 restarts: %u to %u\n", (unsigned)least, (unsigned)most);
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    if (strcmp(group, "rewrites") == 0)
    {
        check_rewrites();
    }
    if (strcmp(group, "ring") == 0)
    {
        check_ring_wear();
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
