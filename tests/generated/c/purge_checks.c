/*
 * The cold-chain logger of docs/guide.md ("A full device") on the flash
 * simulator as the guide and docs/errors.md quote it: temperature samples
 * of four sensors, ten to a transaction, and at each fortieth sample an
 * excursion that names the first and the last of its transaction's ten,
 * written until the
 * device answers QUIL_ERR_FULL; then the oldest quarter of both tables
 * purged through their named DELETEs, one table a transaction, cycle after
 * cycle. The figures are the blocks in use at their peak, read from the
 * in-use bitmap at every program and erase.
 *
 * Usage: purge_checks cycles   at each full device: the blocks free for
 *                              deletes, the peak of the quarter of each
 *                              table alone and of both in one transaction,
 *                              and of both again after a power cut during
 *                              them; then what a repair cycle costs
 *        purge_checks work     the device work of the first quarter of
 *                              samples purged
 *        purge_checks wear N...  for each N, from the same start, the
 *                              erases of every block over 12 cycles of
 *                              filling the device until no more than N
 *                              blocks are free (0: until inserts fail) and
 *                              purging the oldest quarter as the
 *                              application does
 * Lines: "cycle <n> <samples> <free> <samples' peak> <excursions' peak>
 * <both's status> <both's peak> <status after the cut> <peak after the
 * cut>" (statuses as numbers, the peaks of transactions that failed up to
 * the failure); after the first purge and after the last, "repair <free
 * before> <free after> <erases> <free after another> <its erases>" (free
 * as quil_free_blocks counts); "work <rows> <erases> <programs> <bytes
 * programmed> <bytes read>"; for each N "wear <N> <cycles> <blocks> <ring
 * blocks> <reserved blocks>", then "erases <block> <erases>" for every
 * block, by the block ids of the database (the ring's first, the reserve's
 * last).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quil.h"
#include "quil_internal.h"
#include "support/flash_sim.h"

#define CYCLES 8U
#define WEAR_CYCLES 12U

static flash_sim_t *sim;
static quil_db_t db;
static uint32_t next_sample = 1U;
static uint32_t next_excursion = 1U;
static uint32_t cutoff;
static uint32_t oldest;
static uint32_t samples;
static uint32_t peak;

static uint32_t in_use(void)
{
    uint32_t n = 0U;
    uint32_t b;
    for (b = 0U; b < QUIL_BLOCK_COUNT; b++) {
        n += (db.in_use_bitmap[b / 32U] >> (b % 32U)) & 1U;
    }
    return n;
}

/* The blocks outside the superblock ring that no tree holds. */
static uint32_t free_data_blocks(void)
{
    uint32_t n = 0U;
    uint32_t b;
    for (b = QUIL_METADATA_BLOCKS; b < QUIL_BLOCK_COUNT; b++) {
        n += ((db.in_use_bitmap[b / 32U] >> (b % 32U)) & 1U) == 0U ? 1U : 0U;
    }
    return n;
}

static int peak_erase(uint64_t block_id, void *ctx)
{
    const uint32_t n = in_use();
    peak = n > peak ? n : peak;
    return flash_sim_erase_cb(block_id, ctx);
}

static int peak_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len, void *ctx)
{
    const uint32_t n = in_use();
    peak = n > peak ? n : peak;
    return flash_sim_write_cb(block_id, offset, data, len, ctx);
}

static quil_status_t open_database(void)
{
    memset(&db, 0, sizeof(db));
    return quil_init(&db, flash_sim_read_cb, peak_erase, peak_write, sim, NULL);
}

static quil_status_t add_ten(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 0U; i < 10U; i++) {
        const uint32_t id = next_sample + i;
        quil_sample_row_t s;
        quil_status_t st;
        memset(&s, 0, sizeof(s));
        s.id = id;
        s.sensor_id = (uint16_t)(id % 4U + 1U);
        s.taken_at = id * 60U;
        s.celsius = (int16_t)(id % 50U);
        st = quil_sample_insert(txn, &s);
        if (st != QUIL_OK) {
            return st;
        }
    }
    if ((next_sample + 9U) % 40U == 0U) {
        quil_excursion_row_t e;
        quil_status_t st;
        memset(&e, 0, sizeof(e));
        e.id = next_excursion;
        e.first_id = next_sample;
        e.last_id = next_sample + 9U;
        e.started_at = next_sample * 60U;
        e.peak = 9;
        st = quil_excursion_insert(txn, &e);
        if (st != QUIL_OK) {
            return st;
        }
        next_excursion++;
    }
    next_sample += 10U;
    return QUIL_OK;
}

enum { PURGE_SAMPLES = 1, PURGE_EXCURSIONS = 2, PURGE_BOTH = 3 };

static quil_status_t purge(quil_txn_t *txn, void *ctx)
{
    const int what = *(const int *)ctx;
    quil_status_t st = QUIL_OK;
    if ((what & PURGE_SAMPLES) != 0) {
        st = quil_query_purge_samples(txn, cutoff);
    }
    if (st == QUIL_OK && (what & PURGE_EXCURSIONS) != 0) {
        st = quil_query_purge_excursions(txn, cutoff);
    }
    return st;
}

/* The purge of what, and the most blocks beyond those in use before it
   that it had in use at once. */
static quil_status_t measured_purge(int what, uint32_t *took)
{
    const uint32_t before = in_use();
    quil_status_t st;
    peak = before;
    st = quil_transaction_write(&db, purge, &what);
    *took = peak - before;
    return st;
}

static quil_sample_iter_t scan;

static quil_status_t count_samples(quil_txn_t *txn, void *ctx)
{
    quil_sample_row_t r;
    quil_status_t st = quil_sample_scan_open(txn, &scan);
    (void)ctx;
    samples = 0U;
    while (st == QUIL_OK) {
        st = quil_sample_scan_next(txn, &scan, &r);
        if (st == QUIL_OK) {
            oldest = samples == 0U ? r.id : oldest;
            samples++;
        }
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

/* Free blocks at which a fill stops; 0 fills the device until it is full. */
static uint64_t headroom;

/* Samples until the device is full, or until no more than headroom blocks
   are free; the cutoff of the oldest quarter. */
static int fill(void)
{
    quil_status_t st;
    while ((st = quil_transaction_write(&db, add_ten, NULL)) == QUIL_OK &&
           (headroom == 0U || quil_free_blocks(&db) > headroom)) {
    }
    if ((headroom == 0U ? st != QUIL_ERR_FULL : st != QUIL_OK) ||
        quil_transaction_read(&db, count_samples, NULL) != QUIL_OK) {
        printf("fill: %d\n", (int)st);
        return 0;
    }
    cutoff = (oldest + samples / 4U) * 60U;
    return 1;
}

/* The quarter of both tables, one table a transaction, as the application
   purges. */
static int purge_apart(void)
{
    uint32_t took;
    if (measured_purge(PURGE_SAMPLES, &took) != QUIL_OK || measured_purge(PURGE_EXCURSIONS, &took) != QUIL_OK) {
        printf("a purge of one table failed\n");
        return 0;
    }
    return 1;
}

/* Two repair cycles after a purge: "repair <cycle> <free before> <free
   after> <erases> <free after the second> <its erases>". */
static int repair_cycles(void)
{
    const uint64_t free_before = quil_free_blocks(&db);
    uint64_t erases = flash_sim_totals(sim).erases;
    uint64_t free_after;
    uint64_t first_erases;
    if (quil_repair_full(&db) != QUIL_OK) {
        return 1;
    }
    free_after = quil_free_blocks(&db);
    first_erases = flash_sim_totals(sim).erases - erases;
    erases = flash_sim_totals(sim).erases;
    if (quil_repair_full(&db) != QUIL_OK) {
        return 1;
    }
    printf("repair %llu %llu %llu %llu %llu\n", (unsigned long long)free_before, (unsigned long long)free_after,
           (unsigned long long)first_erases, (unsigned long long)quil_free_blocks(&db),
           (unsigned long long)(flash_sim_totals(sim).erases - erases));
    return 0;
}

static int cycles(void)
{
    uint32_t c;
    for (c = 0U; c < CYCLES; c++) {
        flash_sim_t *full;
        uint32_t alone_samples;
        uint32_t alone_excursions;
        uint32_t both;
        uint32_t again;
        uint32_t free_blocks;
        uint64_t mutations;
        quil_status_t both_st;
        quil_status_t again_st = QUIL_OK;
        if (!fill()) {
            return 1;
        }
        full = flash_sim_save(sim);
        free_blocks = free_data_blocks();
        (void)measured_purge(PURGE_SAMPLES, &alone_samples);
        flash_sim_restore(sim, full);
        (void)open_database();
        (void)measured_purge(PURGE_EXCURSIONS, &alone_excursions);
        flash_sim_restore(sim, full);
        (void)open_database();
        mutations = flash_sim_mutations(sim);
        both_st = measured_purge(PURGE_BOTH, &both);
        mutations = flash_sim_mutations(sim) - mutations;
        again = both;
        if (both_st == QUIL_OK) {
            int what = PURGE_BOTH;
            flash_sim_restore(sim, full);
            (void)open_database();
            flash_sim_arm_power_cut(sim, mutations / 2U, FLASH_SIM_TEAR_HALF, 0U);
            (void)quil_transaction_write(&db, purge, &what);
            flash_sim_reboot(sim);
            if (open_database() != QUIL_OK) {
                printf("cycle %u: no start after the cut\n", (unsigned)c);
                return 1;
            }
            again_st = measured_purge(PURGE_BOTH, &again);
        }
        printf("cycle %u %u %u %u %u %d %u %d %u\n", (unsigned)c, (unsigned)samples, (unsigned)free_blocks,
               (unsigned)alone_samples, (unsigned)alone_excursions, (int)both_st, (unsigned)both, (int)again_st,
               (unsigned)again);
        flash_sim_restore(sim, full);
        flash_sim_destroy(full);
        if (open_database() != QUIL_OK || !purge_apart()) {
            return 1;
        }
        if (c == 0U) {
            /* The repair after the first purge, on a copy: the cycles go
               on from the purge. */
            flash_sim_t *purged = flash_sim_save(sim);
            if (repair_cycles() != 0) {
                return 1;
            }
            flash_sim_restore(sim, purged);
            flash_sim_destroy(purged);
            if (open_database() != QUIL_OK) {
                return 1;
            }
        }
    }
    return repair_cycles();
}

static int work(void)
{
    flash_sim_counters_t before;
    flash_sim_counters_t after;
    uint32_t took;
    uint32_t purged;
    if (!fill()) {
        return 1;
    }
    purged = samples;
    before = flash_sim_totals(sim);
    if (measured_purge(PURGE_SAMPLES, &took) != QUIL_OK) {
        return 1;
    }
    after = flash_sim_totals(sim);
    if (quil_transaction_read(&db, count_samples, NULL) != QUIL_OK) {
        return 1;
    }
    purged -= samples;
    printf("work %u %llu %llu %llu %llu\n", (unsigned)purged, (unsigned long long)(after.erases - before.erases),
           (unsigned long long)(after.programs - before.programs),
           (unsigned long long)(after.program_bytes - before.program_bytes),
           (unsigned long long)(after.read_bytes - before.read_bytes));
    return 0;
}

/* The erases of each block over the cycles from the state start, at each
   headroom of the arguments, counted by the simulator. */
static int wear(int argc, char **argv)
{
    flash_sim_t *start = flash_sim_save(sim);
    int a;
    if (start == NULL) {
        return 1;
    }
    for (a = 2; a < argc; a++) {
        uint32_t c;
        uint64_t b;
        headroom = (uint64_t)strtoul(argv[a], NULL, 10);
        flash_sim_restore(sim, start);
        next_sample = 1U;
        next_excursion = 1U;
        if (open_database() != QUIL_OK) {
            return 1;
        }
        flash_sim_reset_counters(sim);
        for (c = 0U; c < WEAR_CYCLES; c++) {
            if (!fill() || !purge_apart()) {
                return 1;
            }
        }
        printf("wear %llu %u %u %u %u\n", (unsigned long long)headroom, (unsigned)WEAR_CYCLES,
               (unsigned)QUIL_BLOCK_COUNT, (unsigned)QUIL_METADATA_BLOCKS, (unsigned)QUIL_RESERVED_BLOCKS);
        for (b = 0U; b < QUIL_BLOCK_COUNT; b++) {
            printf("erases %llu %llu\n", (unsigned long long)b,
                   (unsigned long long)flash_sim_block_counters(sim, quil_logical_to_physical_block(b)).erases);
        }
    }
    flash_sim_destroy(start);
    return 0;
}

int main(int argc, char **argv)
{
    flash_sim_config_t config =
        flash_sim_default_config(QUIL_PHYSICAL_BLOCK_SIZE, QUIL_PHYSICAL_BLOCK_COUNT, QUIL_PROGRAM_PAGE_SIZE);
    uint16_t s;
    int result;
    if (argc < 2 || (argc != 2 && strcmp(argv[1], "wear") != 0)) {
        return 2;
    }
    sim = flash_sim_create(&config);
    if (sim == NULL || quil_format(&db, flash_sim_read_cb, peak_erase, peak_write, sim, NULL, 0xC01DC4A1U) != QUIL_OK) {
        return 1;
    }
    for (s = 1U; s <= 4U; s++) {
        quil_sensor_row_t row;
        memset(&row, 0, sizeof(row));
        row.id = s;
        snprintf(row.name, sizeof(row.name), "sensor %u", (unsigned)s);
        if (quil_sensor_insert_auto(&db, &row) != QUIL_OK) {
            return 1;
        }
    }
    result = strcmp(argv[1], "cycles") == 0 ? cycles()
             : strcmp(argv[1], "work") == 0 ? work()
             : strcmp(argv[1], "wear") == 0 ? wear(argc, argv)
                                             : 2;
    flash_sim_destroy(sim);
    return result;
}
