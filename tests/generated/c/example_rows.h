/*
 * The example application's rows as the programs that measure it for the
 * documents write them: its 16 beds, and readings numbered from 1 spread
 * over the beds, one a minute.
 */
#ifndef EXAMPLE_ROWS_H
#define EXAMPLE_ROWS_H

#include <stdio.h>
#include <string.h>

#include "quil.h"

/* Beds 1 to 16, each in a transaction of its own. */
static quil_status_t example_add_beds(quil_db_t *db)
{
    uint16_t b;
    for (b = 1U; b <= 16U; b++) {
        quil_bed_row_t row;
        quil_status_t st;
        memset(&row, 0, sizeof(row));
        row.id = b;
        snprintf(row.name, sizeof(row.name), "bed %u", (unsigned)b);
        row.target = 40U;
        st = quil_bed_insert_auto(db, &row);
        if (st != QUIL_OK) {
            return st;
        }
    }
    return QUIL_OK;
}

/* Reading number id. */
static quil_status_t example_insert_reading(quil_txn_t *txn, uint32_t id)
{
    quil_reading_row_t r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    r.bed_id = (uint16_t)(id % 16U + 1U);
    r.taken_at = 1000U + id * 60U;
    r.moisture = (uint8_t)(id % 100U);
    return quil_reading_insert(txn, &r);
}

#endif /* EXAMPLE_ROWS_H */
