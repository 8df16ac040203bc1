/* Checks of the UNION pipelines on the RAM flash simulator, for the schema of
 * UnionSelectTest.FailedScansEndOrResume (union_select_test.cc). The table
 * scan that every branch reads through is wrapped at link time
 * (-Wl,--wrap=quil_t_scan_open,--wrap=quil_t_scan_next), so that any one of
 * its calls can be made to fail with a chosen status:
 *   damage:  a failing scan call in any branch ends a UNION ALL with that
 *            status (QUIL_ERR_CORRUPT and QUIL_ERR_IO alike) after the rows
 *            before it, never with a shortened QUIL_DONE.
 * Usage: union_query_checks damage */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quil.h"
#include "quil_internal.h"
#include "generated/c/check.h"
#include "support/flash_sim_quil.h"

#define ROWS 40U
#define MAX_OUT 256U

static quil_db_t db;
static flash_sim_t *sim;

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    (void)event; (void)table_id; (void)block_id; (void)replica_idx; (void)ctx;
}

/* ---- the wrapped table scan ------------------------------------------------ */

static unsigned long scan_calls;   /* opens and nexts since the last reset */
static unsigned long fail_at;      /* the call that fails, 0: none */
static quil_status_t fail_status;

quil_status_t __real_quil_t_scan_open(quil_txn_t *txn, quil_t_iter_t *iter);
quil_status_t __real_quil_t_scan_next(quil_txn_t *txn, quil_t_iter_t *iter, quil_t_row_t *out_row);
quil_status_t __wrap_quil_t_scan_open(quil_txn_t *txn, quil_t_iter_t *iter);
quil_status_t __wrap_quil_t_scan_next(quil_txn_t *txn, quil_t_iter_t *iter, quil_t_row_t *out_row);

quil_status_t __wrap_quil_t_scan_open(quil_txn_t *txn, quil_t_iter_t *iter)
{
    if (++scan_calls == fail_at) return fail_status;
    return __real_quil_t_scan_open(txn, iter);
}

quil_status_t __wrap_quil_t_scan_next(quil_txn_t *txn, quil_t_iter_t *iter, quil_t_row_t *out_row)
{
    if (++scan_calls == fail_at) return fail_status;
    return __real_quil_t_scan_next(txn, iter, out_row);
}

static void fail_call(unsigned long at, quil_status_t status)
{
    scan_calls = 0U;
    fail_at = at;
    fail_status = status;
}

/* ---- the database ------------------------------------------------------------ */

static quil_status_t insert_rows(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 1U; i <= ROWS; i++)
    {
        quil_t_row_t row;
        quil_status_t st;
        memset(&row, 0, sizeof(row));
        row.id = i;
        row.v = (int32_t)(i % 5U);
        st = quil_t_insert(txn, &row);
        if (st != QUIL_OK) return st;
    }
    return QUIL_OK;
}

static void fresh_database(void)
{
    flash_sim_config_t config = FLASH_SIM_QUIL_CONFIG();
    sim = flash_sim_create(&config);
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption, 46U) == QUIL_OK);
    CHECK(quil_transaction_write(&db, insert_rows, NULL) == QUIL_OK);
}

/* ---- damage -------------------------------------------------------------------- */

typedef struct
{
    uint32_t ids[MAX_OUT];
    uint32_t count;
    quil_status_t end;
} result_t;

static quil_status_t run_halves(quil_txn_t *txn, void *ctx)
{
    result_t *res = (result_t *)ctx;
    quil_query_halves_iter_t it;
    quil_query_halves_row_t row;
    res->count = 0U;
    res->end = quil_query_halves_open(txn, &it);
    if (res->end != QUIL_OK) return QUIL_OK;
    while ((res->end = quil_query_halves_next(txn, &it, &row)) == QUIL_OK && res->count < MAX_OUT)
    {
        res->ids[res->count++] = row.id;
    }
    return QUIL_OK;
}

static void check_damage(void)
{
    static const quil_status_t kStatuses[] = {QUIL_ERR_CORRUPT, QUIL_ERR_IO};
    result_t whole;
    unsigned long calls;
    unsigned long at;
    size_t s;
    fresh_database();
    fail_call(0U, QUIL_OK);
    CHECK(quil_transaction_read(&db, run_halves, &whole) == QUIL_OK);
    calls = scan_calls;
    /* Branch 0 takes v < 3, branch 1 v >= 2: v = 2 comes twice. */
    CHECK(whole.end == QUIL_DONE && whole.count == ROWS / 5U * 6U);
    for (s = 0U; s < sizeof(kStatuses) / sizeof(kStatuses[0]); s++)
    {
        for (at = 1U; at <= calls; at++)
        {
            result_t cut;
            uint32_t i;
            fail_call(at, kStatuses[s]);
            CHECK(quil_transaction_read(&db, run_halves, &cut) == QUIL_OK);
            CHECK(cut.end == kStatuses[s]);
            CHECK(cut.count <= whole.count);
            for (i = 0U; i < cut.count; i++) CHECK(cut.ids[i] == whole.ids[i]);
        }
    }
    fail_call(0U, QUIL_OK);
    flash_sim_destroy(sim);
}

int main(int argc, char **argv)
{
    if (argc < 2)
    {
        puts("usage: union_query_checks damage");
        return 0;
    }
    if (strcmp(argv[1], "damage") == 0) check_damage();
    return check_report();
}
