/*
 * The flash the example application's rows take, as docs/sizing.md quotes
 * it: the example's schema on a RAM device, its beds, then readings in
 * write transactions of ten rows. Prints the blocks in use after the
 * format and after each mark, one line each: "<rows> <blocks in use>".
 * Then what the superblock ring wears: readings written one a transaction,
 * and restarts, each line "ring <commits|boots> <how many> <erases of the
 * ring's blocks>".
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
static uint32_t ring_erases;

/* The example's erase, counting the erases of the ring's blocks. */
static quil_status_t counting_erase(uint64_t block_id, void *ctx)
{
    uint32_t i;
    for (i = 0U; i < QUIL_SB_TOTAL; i++) {
        const uint64_t first = quil_logical_to_physical_block(i) * QUIL_BLOCKS_PER_LOGICAL;
        ring_erases += block_id >= first && block_id < first + QUIL_BLOCKS_PER_LOGICAL ? 1U : 0U;
    }
    return ram_flash_erase(block_id, ctx);
}

/* The next reading, the one after it the next time. */
static quil_status_t insert_next(quil_txn_t *txn)
{
    return example_insert_reading(txn, next_id++);
}

static quil_status_t add_readings(quil_txn_t *txn, void *ctx)
{
    const uint32_t count = *(const uint32_t *)ctx;
    uint32_t i;
    for (i = 0U; i < count; i++) {
        quil_status_t st = insert_next(txn);
        if (st != QUIL_OK) {
            return st;
        }
    }
    return QUIL_OK;
}

int main(void)
{
    static const uint32_t marks[] = {1000U, 10000U};
    const uint32_t commits = 2000U;
    uint32_t ten = 10U;
    uint32_t one = 1U;
    const uint32_t boots = 100U;
    uint32_t k;
    size_t m;
    ram_flash_init(&flash);
    if (quil_format(&db, ram_flash_read, counting_erase, ram_flash_write, &flash, NULL, 1U) != QUIL_OK) {
        return 1;
    }
    printf("0 %u\n", (unsigned)quil_used_blocks(&db));
    if (example_add_beds(&db) != QUIL_OK) {
        return 2;
    }
    for (m = 0U; m < sizeof(marks) / sizeof(marks[0]); m++) {
        while (next_id <= marks[m]) {
            quil_status_t st = quil_transaction_write(&db, add_readings, &ten);
            if (st != QUIL_OK) {
                printf("insert failed at row %u: %d\n", (unsigned)next_id, (int)st);
                return 3;
            }
        }
        printf("%u %u\n", (unsigned)marks[m], (unsigned)quil_used_blocks(&db));
    }
    ring_erases = 0U;
    for (k = 0U; k < commits; k++) {
        if (quil_transaction_write(&db, add_readings, &one) != QUIL_OK) {
            return 4;
        }
    }
    printf("ring commits %u %u\n", (unsigned)commits, (unsigned)ring_erases);
    ring_erases = 0U;
    for (k = 0U; k < boots; k++) {
        memset(&db, 0, sizeof(db));
        if (quil_init(&db, ram_flash_read, counting_erase, ram_flash_write, &flash, NULL) != QUIL_OK) {
            return 5;
        }
    }
    printf("ring boots %u %u\n", (unsigned)boots, (unsigned)ring_erases);
    return 0;
}
