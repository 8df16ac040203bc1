/*
 * A logger on the example's schema as docs/sizing.md and docs/guide.md
 * quote it, on a RAM device of the settings the generator was run with
 * (the tests give it one cache slot): readings written ten a transaction
 * until the device is full, then the oldest quarter purged through the
 * example's named DELETE an eighth of it a transaction, cycle after cycle.
 * Prints "cycles <cycles> <writes that failed other than full> <readings
 * left>", then what a repair cycle of the healthy device costs, whole and
 * step by step: "repair full <programs> <bytes programmed> <erases>" and
 * "repair steps <calls a cycle takes> <programs> <bytes programmed>
 * <erases>".
 */
#include <stdio.h>
#include <string.h>

#include "quil.h"
#include "example_rows.h"
#include "quil_internal.h"
#include "ram_flash.h"

static quil_db_t db;
static ram_flash_t flash;
static uint32_t next_id = 1U;
static uint64_t bytes_programmed;
static uint32_t cutoff;

static quil_status_t counting_write(uint64_t block_id, uint32_t offset, const void *data, uint32_t len,
                                    void *ctx)
{
    bytes_programmed += len;
    return ram_flash_write(block_id, offset, data, len, ctx);
}

static quil_status_t add_ten(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 0U; i < 10U; i++) {
        const quil_status_t st = example_insert_reading(txn, next_id);
        if (st != QUIL_OK) {
            return st;
        }
        next_id++;
    }
    return QUIL_OK;
}

static quil_status_t purge(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    return quil_query_forget_before(txn, cutoff);
}

static quil_reading_iter_t scan;

static quil_status_t count_readings(quil_txn_t *txn, void *ctx)
{
    uint32_t *n = (uint32_t *)ctx;
    quil_reading_row_t r;
    quil_status_t st = quil_reading_scan_open(txn, &scan);
    *n = 0U;
    while (st == QUIL_OK) {
        st = quil_reading_scan_next(txn, &scan, &r);
        *n += st == QUIL_OK ? 1U : 0U;
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

static uint32_t readings(void)
{
    uint32_t n = 0U;
    return quil_transaction_read(&db, count_readings, &n) == QUIL_OK ? n : 0U;
}

int main(void)
{
    const uint32_t cycles = 12U;
    uint32_t failed = 0U;
    uint32_t c;
    uint32_t steps = 0U;
    uint32_t programs;
    uint32_t erases;
    uint64_t bytes;
    ram_flash_init(&flash);
    if (quil_format(&db, ram_flash_read, ram_flash_erase, counting_write, &flash, NULL, 1U) != QUIL_OK) {
        return 1;
    }
    if (example_add_beds(&db) != QUIL_OK) {
        return 2;
    }
    for (c = 0U; c < cycles; c++) {
        quil_status_t st;
        uint32_t oldest;
        uint32_t count;
        uint32_t k;
        while ((st = quil_transaction_write(&db, add_ten, NULL)) == QUIL_OK) {
        }
        if (st != QUIL_ERR_FULL) {
            printf("cycle %u: insert returned %d\n", (unsigned)c, (int)st);
            failed++;
        }
        count = readings();
        oldest = next_id - count;
        for (k = 1U; k <= 8U; k++) {
            cutoff = 1000U + (oldest + count * k / 32U) * 60U;
            st = quil_transaction_write(&db, purge, NULL);
            if (st != QUIL_OK) {
                printf("cycle %u: purge %u returned %d\n", (unsigned)c, (unsigned)k, (int)st);
                failed++;
            }
        }
    }
    printf("cycles %u %u %u\n", (unsigned)cycles, (unsigned)failed, (unsigned)readings());
    programs = flash.programs;
    erases = flash.erases;
    bytes = bytes_programmed;
    if (quil_repair_full(&db) != QUIL_OK || db.repair_phase != QUIL_REPAIR_PHASE_DONE) {
        return 3;
    }
    printf("repair full %u %llu %u\n", (unsigned)(flash.programs - programs),
           (unsigned long long)(bytes_programmed - bytes), (unsigned)(flash.erases - erases));
    programs = flash.programs;
    erases = flash.erases;
    bytes = bytes_programmed;
    do {
        if (quil_repair_step(&db) != QUIL_OK) {
            return 4;
        }
        steps++;
    } while (db.repair_phase != QUIL_REPAIR_PHASE_DONE && steps < 100000U);
    printf("repair steps %u %u %llu %u\n", (unsigned)steps, (unsigned)(flash.programs - programs),
           (unsigned long long)(bytes_programmed - bytes), (unsigned)(flash.erases - erases));
    return 0;
}
