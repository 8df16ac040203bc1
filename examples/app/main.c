/*
 * The example application of docs/guide.md: a greenhouse controller that
 * keeps its beds and their soil moisture readings in the generated
 * database. It formats or opens the device, inserts rows, reads them back
 * through a named query, changes and deletes rows, runs the repair, then
 * reboots (zeroes the handle and opens the device again) and checks that
 * every committed row is still there. It prints what it does and exits
 * with 0 when every step went as expected.
 */
#include <stdio.h>
#include <string.h>

#include "quil.h"
#include "ram_flash.h"

/* Any non-zero value; a real device picks a random one at its first format. */
#define DATABASE_ID UINT64_C(0x67726e6873650001)

/* The handle holds the block cache and the work buffers: far too large for
   a stack, so it is static. quil_init wants it zeroed. */
static quil_db_t db;
static ram_flash_t flash;
static int failures;

#define EXPECT(cond)                                                    \
    do {                                                                \
        if (!(cond)) {                                                  \
            printf("FAILED line %d: %s\n", __LINE__, #cond);            \
            failures++;                                                 \
        }                                                               \
    } while (0)

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id,
                          uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)ctx;
    printf("corruption event %d: table %u, block %llu, replica %u\n", (int)event,
           (unsigned)table_id, (unsigned long long)block_id, (unsigned)replica_idx);
}

/* Opens the database the flash holds, or formats a device that holds none.
   Any other status leaves the device as it is: QUIL_ERR_CORRUPT tells of a
   database whose metadata is damaged while its rows are still on the
   device, and a format would give them up. */
static quil_status_t open_database(void)
{
    quil_status_t st;
    memset(&db, 0, sizeof(db));
    st = quil_init(&db, ram_flash_read, ram_flash_erase, ram_flash_write, &flash, on_corruption);
    if (st == QUIL_NEEDS_FORMATTING) {
        printf("blank device: formatting\n");
        st = quil_format(&db, ram_flash_read, ram_flash_erase, ram_flash_write, &flash,
                         on_corruption, DATABASE_ID);
    } else if (st == QUIL_ERR_CORRUPT) {
        printf("the database on the device is damaged: left as it is\n");
    }
    return st;
}

static quil_bed_row_t bed(uint16_t id, const char *name, uint8_t target)
{
    quil_bed_row_t row;
    size_t n = strlen(name);
    /* A char[16] column holds up to 16 bytes; a shorter text ends at a NUL. */
    memset(&row, 0, sizeof(row));
    row.id = id;
    memcpy(row.name, name, n < sizeof(row.name) ? n : sizeof(row.name));
    row.target = target;
    return row;
}

/* A write transaction: everything fn does commits together, or nothing
   does when it returns anything but QUIL_OK. */
static quil_status_t add_readings(quil_txn_t *txn, void *ctx)
{
    uint32_t t;
    (void)ctx;
    for (t = 1; t <= 20; t++) {
        quil_reading_row_t r;
        quil_status_t st;
        memset(&r, 0, sizeof(r));
        r.id = t;
        r.bed_id = (uint16_t)(t % 2 + 1);
        r.taken_at = 1000 + t * 60;
        r.moisture = (uint8_t)(30 + t);
        st = quil_reading_insert(txn, &r);
        if (st != QUIL_OK) {
            return st;
        }
    }
    return QUIL_OK;
}

struct bed_query {
    uint16_t bed;
    uint32_t since;
    uint32_t rows;
};

/* The query's iterator is large too (see QUIL_QUERY_READINGS_OF_BED_ITER_SIZE);
   it lives outside the stack. */
static quil_query_readings_of_bed_iter_t readings_iter;

static quil_status_t print_readings(quil_txn_t *txn, void *ctx)
{
    struct bed_query *q = (struct bed_query *)ctx;
    quil_query_readings_of_bed_row_t row;
    quil_status_t st = quil_query_readings_of_bed_open(txn, q->bed, q->since, &readings_iter);
    q->rows = 0;
    while (st == QUIL_OK) {
        st = quil_query_readings_of_bed_next(txn, &readings_iter, &row);
        if (st == QUIL_OK) {
            printf("  bed %u at %lu: moisture %u\n", (unsigned)row.bed_id,
                   (unsigned long)row.taken_at, (unsigned)row.moisture);
            q->rows++;
        }
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

static uint32_t readings_of(uint16_t bed_id, uint32_t since)
{
    struct bed_query q = {0, 0, 0};
    q.bed = bed_id;
    q.since = since;
    EXPECT(quil_transaction_read(&db, print_readings, &q) == QUIL_OK);
    return q.rows;
}

static quil_status_t raise_target(quil_txn_t *txn, void *ctx)
{
    quil_status_t st = quil_query_set_target(txn, 55, "tomatoes");
    (void)ctx;
    if (st != QUIL_OK) {
        return st;
    }
    /* No bed has this name: the named UPDATE changes nothing and still
       returns QUIL_OK. */
    return quil_query_set_target(txn, 70, "cucumbers");
}

static quil_status_t forget_old(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    return quil_query_forget_before(txn, 1000 + 10 * 60);
}

/* A table scan iterator; every row of the table in primary-key order. */
static quil_reading_iter_t scan_iter;

static quil_status_t count_readings(quil_txn_t *txn, void *ctx)
{
    uint32_t *count = (uint32_t *)ctx;
    quil_reading_row_t row;
    quil_status_t st = quil_reading_scan_open(txn, &scan_iter);
    *count = 0;
    while (st == QUIL_OK) {
        st = quil_reading_scan_next(txn, &scan_iter, &row);
        if (st == QUIL_OK) {
            (*count)++;
        }
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

static uint32_t reading_count(void)
{
    uint32_t count = 0;
    EXPECT(quil_transaction_read(&db, count_readings, &count) == QUIL_OK);
    return count;
}

int main(void)
{
    quil_bed_row_t row;
    quil_status_t st;
    int steps;

    ram_flash_init(&flash);
    st = open_database();
    if (st != QUIL_OK) {
        printf("cannot open the device: status %d\n", (int)st);
        return 1;
    }

    /* Rows: one at a time in transactions of their own, or many in one. */
    row = bed(1, "tomatoes", 40);
    EXPECT(quil_bed_insert_auto(&db, &row) == QUIL_OK);
    row = bed(2, "lettuce", 60);
    EXPECT(quil_bed_insert_auto(&db, &row) == QUIL_OK);
    row = bed(3, "herbs", 35);
    EXPECT(quil_bed_insert_auto(&db, &row) == QUIL_OK);
    EXPECT(quil_bed_insert_auto(&db, &row) == QUIL_ERR_DUPLICATE);
    EXPECT(quil_transaction_write(&db, add_readings, NULL) == QUIL_OK);
    printf("20 readings stored, %llu bytes of flash free\n",
           (unsigned long long)quil_free_bytes(&db));

    /* A named query: bed 2's readings from time 1600 on. */
    printf("readings of bed 2 since 1600:\n");
    EXPECT(readings_of(2, 1600) == 5);

    /* An update through a named query, and one of a whole row. */
    EXPECT(quil_transaction_write(&db, raise_target, NULL) == QUIL_OK);
    EXPECT(quil_bed_get_auto(&db, 1, &row) == QUIL_OK && row.target == 55);
    row = bed(3, "herbs", 45);
    EXPECT(quil_bed_update_auto(&db, &row) == QUIL_OK);
    row = bed(9, "melons", 45);
    EXPECT(quil_bed_update_auto(&db, &row) == QUIL_ERR_NOT_FOUND);

    /* Deletes: a named DELETE of the old readings, and a bed whose
       readings go with it (ON DELETE CASCADE). */
    EXPECT(quil_transaction_write(&db, forget_old, NULL) == QUIL_OK);
    EXPECT(reading_count() == 11);
    EXPECT(quil_bed_delete_auto(&db, 1) == QUIL_OK);
    EXPECT(reading_count() == 5);

    /* Repair: a few steps from an idle loop, or a whole cycle at once. */
    for (steps = 0; steps < 8; steps++) {
        EXPECT(quil_repair_step(&db) == QUIL_OK);
    }
    EXPECT(quil_repair_full(&db) == QUIL_OK);

    /* A reboot: the RAM is gone, the flash stays. The handle is zeroed and
       the device opened again; it holds what was committed. */
    EXPECT(open_database() == QUIL_OK);
    EXPECT(reading_count() == 5);
    EXPECT(quil_bed_get_auto(&db, 1, &row) == QUIL_ERR_NOT_FOUND);
    EXPECT(quil_bed_get_auto(&db, 3, &row) == QUIL_OK && row.target == 45);
    printf("after the reboot, readings of bed 2 since 0:\n");
    EXPECT(readings_of(2, 0) == 5);

    printf("%d erases, %d programs\n", (int)flash.erases, (int)flash.programs);
    printf(failures == 0 ? "all steps passed\n" : "%d steps failed\n", failures);
    return failures == 0 ? 0 : 1;
}
