/*
 * The flash the example application's rows take, as docs/sizing.md quotes
 * it: the example's schema on a RAM device, its beds, then readings in
 * write transactions of ten rows. Prints the blocks in use after the
 * format and after each mark, one line each: "<rows> <blocks in use>".
 */
#include <stdio.h>
#include <string.h>

#include "quil.h"
#include "ram_flash.h"

static quil_db_t db;
static ram_flash_t flash;
static uint32_t next_id = 1U;

static quil_status_t add_readings(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 0U; i < 10U; i++, next_id++) {
        quil_reading_row_t r;
        quil_status_t st;
        memset(&r, 0, sizeof(r));
        r.id = next_id;
        r.bed_id = (uint16_t)(next_id % 16U + 1U);
        r.taken_at = 1000U + next_id * 60U;
        r.moisture = (uint8_t)(next_id % 100U);
        st = quil_reading_insert(txn, &r);
        if (st != QUIL_OK) {
            return st;
        }
    }
    return QUIL_OK;
}

int main(void)
{
    static const uint32_t marks[] = {1000U, 10000U};
    uint16_t b;
    size_t m;
    ram_flash_init(&flash);
    if (quil_format(&db, ram_flash_read, ram_flash_erase, ram_flash_write, &flash, NULL, 1U) != QUIL_OK) {
        return 1;
    }
    printf("0 %u\n", (unsigned)quil_used_blocks(&db));
    for (b = 1U; b <= 16U; b++) {
        quil_bed_row_t row;
        memset(&row, 0, sizeof(row));
        row.id = b;
        snprintf(row.name, sizeof(row.name), "bed %u", (unsigned)b);
        row.target = 40U;
        if (quil_bed_insert_auto(&db, &row) != QUIL_OK) {
            return 2;
        }
    }
    for (m = 0U; m < sizeof(marks) / sizeof(marks[0]); m++) {
        while (next_id <= marks[m]) {
            quil_status_t st = quil_transaction_write(&db, add_readings, NULL);
            if (st != QUIL_OK) {
                printf("insert failed at row %u: %d\n", (unsigned)next_id, (int)st);
                return 3;
            }
        }
        printf("%u %u\n", (unsigned)marks[m], (unsigned)quil_used_blocks(&db));
    }
    return 0;
}
