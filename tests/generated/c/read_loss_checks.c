/*
 * What a loss a read reports means, and what gives a block its copies back
 * after a reader's rewrite of one failed, measured on the flash simulator
 * for the errors and porting guides (DocumentFiguresTest checks their
 * figures against this output). The table holds 100 rows in one leaf of two
 * copies; each case starts from a fresh device and a cache that must load
 * the leaf from flash.
 *
 * transient <read> <read again> <after a repair> <after a restart> <after a
 *   write into the leaf, a repair and a restart> <loss events of the read>
 *   <after a write transaction that read the leaf while both copies read
 *   wrong and inserted a row into it once the fault was gone, a repair and
 *   a restart>: rows seen while both copies read wrong (the flash intact),
 *   then once the fault is gone.
 * persistent <read> <after a repair> <after a restart> <loss events of the
 *   repair>: both copies damaged on the flash.
 * copies <repair> <write>: rows seen once the copy a reader read by is
 *   damaged too, after a repair cycle, or after a write into the leaf,
 *   followed the reader's failed rewrite of the other copy.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quil.h"
#include "quil_internal.h"
#include "support/flash_sim.h"

#define ROWS 100U

static flash_sim_t *sim;
static quil_db_t db;
static unsigned losses;

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id,
                          uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    losses += event == QUIL_CORRUPTION_DATA_LOSS;
}

static void must(quil_status_t st, const char *what)
{
    if (st != QUIL_OK)
    {
        printf("%s: status %d\n", what, (int)st);
        exit(1);
    }
}

static quil_status_t fill_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 1U; i <= ROWS; ++i)
    {
        quil_reading_row_t r;
        quil_status_t st;
        memset(&r, 0, sizeof(r));
        r.id = i;
        r.taken_at = i;
        st = quil_reading_insert(txn, &r);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

/* A write into the leaf: one row's value changes. */
static quil_status_t touch_fn(quil_txn_t *txn, void *ctx)
{
    quil_reading_row_t r;
    quil_status_t st = quil_reading_get(txn, ROWS / 2U, &r);
    (void)ctx;
    if (st != QUIL_OK)
    {
        return st;
    }
    r.taken_at++;
    return quil_reading_update(txn, &r);
}

static quil_status_t count_fn(quil_txn_t *txn, void *ctx);

/* Reads the leaf while its copies read wrong, then, the fault gone, writes
   a new row into it: the write must not keep what the read found. */
static quil_status_t read_then_insert_fn(quil_txn_t *txn, void *ctx)
{
    quil_reading_row_t r;
    unsigned rows = 0U;
    quil_status_t st = count_fn(txn, &rows);
    (void)ctx;
    if (st != QUIL_OK)
    {
        return st;
    }
    flash_sim_clear_faults(sim);
    memset(&r, 0, sizeof(r));
    r.id = ROWS + 1U;
    r.taken_at = ROWS + 1U;
    return quil_reading_insert(txn, &r);
}

static quil_status_t count_fn(quil_txn_t *txn, void *ctx)
{
    quil_reading_iter_t it;
    quil_reading_row_t r;
    quil_status_t st = quil_reading_scan_open(txn, &it);
    unsigned *rows = (unsigned *)ctx;
    *rows = 0U;
    while (st == QUIL_OK && (st = quil_reading_scan_next(txn, &it, &r)) == QUIL_OK)
    {
        ++*rows;
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

static unsigned rows_read(void)
{
    unsigned rows = 0U;
    must(quil_transaction_read(&db, count_fn, &rows), "read");
    return rows;
}

static void boot(void)
{
    memset(&db, 0, sizeof(db));
    must(quil_init(&db, flash_sim_read_cb, flash_sim_erase_cb, flash_sim_write_cb, sim, on_corruption), "init");
}

/* The next read loads every block from flash. */
static void cold_cache(void)
{
    uint32_t i;
    for (i = 0U; i < QUIL_CACHE_BLOCKS; ++i)
    {
        db.rcache.slots[i].valid = false;
    }
}

/* The device blocks of copy r of the table's root, a leaf here. */
static uint64_t leaf_copy(uint32_t r)
{
    return quil_logical_to_physical_block(db.superblock.table_roots[0].replicas[r]) * QUIL_BLOCKS_PER_LOGICAL;
}

static void fresh_device(void)
{
    flash_sim_config_t config = flash_sim_geometry_config(QUIL_PHYSICAL_BLOCK_SIZE, QUIL_PHYSICAL_BLOCK_COUNT, QUIL_PROGRAM_PAGE_SIZE, QUIL_BLOCKS_PER_LOGICAL);
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    sim = flash_sim_create(&config);
    memset(&db, 0, sizeof(db));
    must(quil_format(&db, flash_sim_read_cb, flash_sim_erase_cb, flash_sim_write_cb, sim, on_corruption, 7U), "format");
    must(quil_transaction_write(&db, fill_fn, NULL), "fill");
    boot();
    cold_cache();
    losses = 0U;
}

/* Every read of either copy turns the same bit, as a failing bus or cell
   might for a while, until the faults are cleared. */
static void both_copies_read_wrong(void)
{
    uint32_t r;
    for (r = 0U; r < 2U; ++r)
    {
        flash_sim_fault_t fault;
        memset(&fault, 0, sizeof(fault));
        fault.op = FLASH_SIM_OP_READ;
        fault.block = leaf_copy(r);
        fault.count = FLASH_SIM_FOREVER;
        fault.tear = FLASH_SIM_TEAR_RANDOM_BITS;
        fault.tear_bytes = 1000U;
        if (!flash_sim_add_fault(sim, &fault))
        {
            exit(1);
        }
    }
}

static void transient(void)
{
    unsigned seen[7] = {0U, 0U, 0U, 0U, 0U, 0U, 0U};
    uint32_t then;
    for (then = 0U; then < 4U; ++then)
    {
        fresh_device();
        both_copies_read_wrong();
        seen[0] = rows_read();
        seen[5] = losses;
        flash_sim_clear_faults(sim);
        if (then == 0U)
        {
            seen[1] = rows_read();
        }
        else if (then == 1U)
        {
            must(quil_repair_full(&db), "repair");
            seen[2] = rows_read();
        }
        else if (then == 2U)
        {
            boot();
            seen[3] = rows_read();
        }
        else
        {
            must(quil_transaction_write(&db, touch_fn, NULL), "write");
            must(quil_repair_full(&db), "repair");
            boot();
            seen[4] = rows_read();
        }
    }
    fresh_device();
    both_copies_read_wrong();
    must(quil_transaction_write(&db, read_then_insert_fn, NULL), "read then insert");
    must(quil_repair_full(&db), "repair");
    boot();
    seen[6] = rows_read();
    printf("transient %u %u %u %u %u %u %u\n", seen[0], seen[1], seen[2], seen[3], seen[4], seen[5], seen[6]);
}

static void persistent(void)
{
    unsigned seen[3];
    unsigned repair_losses;
    fresh_device();
    flash_sim_flip_bit(sim, leaf_copy(0U), 200U, 3U);
    flash_sim_flip_bit(sim, leaf_copy(1U), 200U, 3U);
    seen[0] = rows_read();
    losses = 0U;
    must(quil_repair_full(&db), "repair");
    repair_losses = losses;
    seen[1] = rows_read();
    boot();
    seen[2] = rows_read();
    printf("persistent %u %u %u %u\n", seen[0], seen[1], seen[2], repair_losses);
}

/* Copy 1 damaged on the flash and failing every erase and program: the
   reader that finds it damaged cannot rewrite it. Then a repair cycle, or a
   write into the leaf; then copy 0 is damaged too. */
static unsigned after_failed_rewrite(bool write)
{
    uint32_t op;
    fresh_device();
    flash_sim_flip_bit(sim, leaf_copy(1U), 200U, 3U);
    for (op = 0U; op < 2U; ++op)
    {
        flash_sim_fault_t fault;
        memset(&fault, 0, sizeof(fault));
        fault.op = op == 0U ? FLASH_SIM_OP_ERASE : FLASH_SIM_OP_PROGRAM;
        fault.block = leaf_copy(1U);
        fault.count = FLASH_SIM_FOREVER;
        if (!flash_sim_add_fault(sim, &fault))
        {
            exit(1);
        }
    }
    if (rows_read() != ROWS)
    {
        printf("a read by the intact copy lost rows\n");
        exit(1);
    }
    must(write ? quil_transaction_write(&db, touch_fn, NULL) : quil_repair_full(&db), "write or repair");
    flash_sim_clear_faults(sim);
    flash_sim_flip_bit(sim, leaf_copy(0U), 200U, 3U);
    boot();
    return rows_read();
}

int main(void)
{
    transient();
    persistent();
    printf("copies %u %u\n", after_failed_rewrite(false), after_failed_rewrite(true));
    flash_sim_destroy(sim);
    return 0;
}
