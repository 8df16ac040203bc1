/*
 * Power cuts on an emulated microcontroller: the example application's
 * database (examples/app/greenhouse.quil) on the RAM flash simulator, run by
 * a 32-bit core. A few write transactions, each a bed and its readings, are
 * cut at the first and the last program or erase and at a seeded sample
 * between; after each cut the handle is zeroed and the device opened again.
 * It must hold every transaction that reported its commit, at most the one
 * the cut stopped besides, each whole, pass a full repair and take a new
 * write.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "quil.h"
#include "support/flash_sim.h"
#include "support/flash_sim_quil.h"

#define WRITES 5U
#define READINGS_PER_WRITE 3U
#define CUTS 8U

static quil_db_t db;
static flash_sim_t *sim;
/* Transactions of the last scenario run whose commit was reported, and
   whether its cut came. */
static uint32_t committed;
static int cut_came;

static quil_status_t reopen(void)
{
    memset(&db, 0, sizeof(db));
    return quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block,
                     flash_sim_quil_write_block, sim, NULL);
}

static uint16_t bed_of(uint32_t write)
{
    return (uint16_t)(10U + write);
}

static uint32_t reading_of(uint32_t write, uint32_t j)
{
    return 100U + write * 10U + j;
}

static quil_status_t add_bed(quil_txn_t *txn, uint16_t id)
{
    quil_bed_row_t bed;
    memset(&bed, 0, sizeof(bed));
    bed.id = id;
    (void)snprintf(bed.name, sizeof(bed.name), "bed %u", (unsigned)id);
    bed.target = 40U;
    return quil_bed_insert(txn, &bed);
}

static quil_status_t bed_with_readings(quil_txn_t *txn, void *ctx)
{
    const uint32_t write = *(const uint32_t *)ctx;
    quil_status_t st = add_bed(txn, bed_of(write));
    uint32_t j;
    for (j = 0U; j < READINGS_PER_WRITE && st == QUIL_OK; ++j)
    {
        quil_reading_row_t reading;
        memset(&reading, 0, sizeof(reading));
        reading.id = reading_of(write, j);
        reading.bed_id = bed_of(write);
        reading.taken_at = 1000U + reading.id;
        reading.moisture = (uint8_t)(20U + j);
        st = quil_reading_insert(txn, &reading);
    }
    return st;
}

static quil_status_t one_bed(quil_txn_t *txn, void *ctx)
{
    return add_bed(txn, *(const uint16_t *)ctx);
}

static void writes(void)
{
    uint32_t write;
    committed = 0U;
    if (reopen() != QUIL_OK)
    {
        return;
    }
    for (write = 0U; write < WRITES; ++write)
    {
        if (quil_transaction_write(&db, bed_with_readings, &write) != QUIL_OK)
        {
            return;
        }
        committed++;
    }
}

static void scenario(flash_sim_t *s, void *ctx)
{
    (void)ctx;
    writes();
    cut_came = flash_sim_power_lost(s);
}

/* The writes on the device, 0 to WRITES; WRITES + 1 when one is there in
   part or out of order. */
static uint32_t writes_found(void)
{
    uint32_t found = 0U;
    uint32_t write;
    for (write = 0U; write < WRITES; ++write)
    {
        quil_bed_row_t bed;
        const int present = quil_bed_get_auto(&db, bed_of(write), &bed) == QUIL_OK;
        uint32_t j;
        for (j = 0U; j < READINGS_PER_WRITE; ++j)
        {
            quil_reading_row_t reading;
            if ((quil_reading_get_auto(&db, reading_of(write, j), &reading) == QUIL_OK) != present)
            {
                return WRITES + 1U;
            }
        }
        if (present && found != write)
        {
            return WRITES + 1U;
        }
        found += present ? 1U : 0U;
    }
    return found;
}

static int check(flash_sim_t *s, uint64_t cut, void *ctx)
{
    const int before = failures;
    quil_bed_row_t bed;
    uint16_t extra = 99U;
    uint32_t found;
    (void)s;
    (void)ctx;
    if (reopen() != QUIL_OK)
    {
        printf("cut %llu: the database does not open\n", (unsigned long long)cut);
        return 1;
    }
    found = writes_found();
    CHECK(found >= committed && found <= committed + 1U);
    CHECK(cut == 0U ? found == WRITES : cut_came);
    CHECK(quil_bed_get_auto(&db, 1U, &bed) == QUIL_OK && quil_bed_get_auto(&db, 2U, &bed) == QUIL_OK);
    CHECK(quil_repair_full(&db) == QUIL_OK);
    CHECK(writes_found() == found);
    CHECK(quil_transaction_write(&db, one_bed, &extra) == QUIL_OK);
    CHECK(reopen() == QUIL_OK && quil_bed_get_auto(&db, extra, &bed) == QUIL_OK);
    if (failures != before)
    {
        printf("  cut %llu: %u writes committed, %u found\n", (unsigned long long)cut,
               (unsigned)committed, (unsigned)found);
        return 2;
    }
    return 0;
}

int main(void)
{
    const flash_sim_config_t config = FLASH_SIM_QUIL_CONFIG();
    const flash_sim_tear_t tears[] = {FLASH_SIM_TEAR_HALF, FLASH_SIM_TEAR_RANDOM_BITS};
    flash_sim_sweep_options_t options;
    flash_sim_t *start;
    uint64_t points;
    uint32_t rng = 0x2545F491U;
    uint32_t n;
    uint16_t first = 1U;
    uint16_t second = 2U;

    sim = flash_sim_create(&config);
    CHECK(sim != NULL);
    if (sim == NULL)
    {
        return check_report();
    }
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block,
                      flash_sim_quil_write_block, sim, NULL, 0x67726e6873650002ULL) == QUIL_OK);
    CHECK(quil_transaction_write(&db, one_bed, &first) == QUIL_OK);
    CHECK(quil_transaction_write(&db, one_bed, &second) == QUIL_OK);
    start = flash_sim_save(sim);
    CHECK(start != NULL);
    if (start == NULL)
    {
        return check_report();
    }
    memset(&options, 0, sizeof(options));
    points = flash_sim_mutations(sim);
    writes();
    points = flash_sim_mutations(sim) - points;
    CHECK(committed == WRITES && points > CUTS);
    CHECK(check(sim, 0U, NULL) == 0);
    for (n = 0U; n < CUTS && failures == 0; ++n)
    {
        uint64_t cut = n == 0U ? 1U : points;
        if (n > 1U)
        {
            rng = rng * 1103515245U + 12345U;
            cut = 1U + (rng >> 8) % points;
        }
        options.tear = tears[n % 2U];
        flash_sim_restore(sim, start);
        if (flash_sim_run_cut(sim, scenario, check, NULL, &options, cut) != 0)
        {
            printf("power cut at %llu of %llu, tear %d\n", (unsigned long long)cut,
                   (unsigned long long)points, (int)options.tear);
            failures++;
        }
    }
    printf("%u cuts of %llu points\n", (unsigned)n, (unsigned long long)points);
    flash_sim_destroy(start);
    flash_sim_destroy(sim);
    return check_report();
}
