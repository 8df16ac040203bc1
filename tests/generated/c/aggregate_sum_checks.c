/* The aggregate SELECT's uint64_t SUM on the RAM flash simulator, for the
 * schema of AggregateSelectTest.UnsignedSumsReachTheTopOf64Bits
 * (aggregate_select_test.cc), where SQLite cannot follow: its integers end
 * at INT64_MAX. A sum of exactly UINT64_MAX is handed out whole; one more
 * makes open return QUIL_ERR_CONSTRAINT, after which next hands out no row;
 * NULL values are skipped.
 * Usage: aggregate_sum_checks */
#include <stdio.h>
#include <string.h>

#include "quil.h"
#include "quil_internal.h"
#include "generated/c/check.h"
#include "support/flash_sim_quil.h"

static quil_db_t db;
static flash_sim_t *sim;
static uint32_t next_id = 1U;

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    (void)event; (void)table_id; (void)block_id; (void)replica_idx; (void)ctx;
}

typedef struct
{
    uint64_t value;
    int is_null;
} value_t;

static quil_status_t insert_value(quil_txn_t *txn, void *ctx)
{
    const value_t *v = (const value_t *)ctx;
    quil_w_row_t row;
    memset(&row, 0, sizeof(row));
    row.id = next_id++;
    row.c = v->value;
    if (v->is_null) quil_w_set_null_c(&row);
    return quil_w_insert(txn, &row);
}

typedef struct
{
    quil_status_t open;
    quil_status_t after;
    quil_query_total_row_t row;
    int rows;
} result_t;

static quil_status_t run_total(quil_txn_t *txn, void *ctx)
{
    result_t *res = (result_t *)ctx;
    quil_query_total_iter_t it;
    quil_query_total_row_t row;
    res->rows = 0;
    res->open = quil_query_total_open(txn, &it);
    while ((res->after = quil_query_total_next(txn, &it, &row)) == QUIL_OK)
    {
        res->row = row;
        res->rows++;
    }
    return QUIL_OK;
}

static void add(uint64_t value, int is_null)
{
    value_t v = {value, is_null};
    CHECK(quil_transaction_write(&db, insert_value, &v) == QUIL_OK);
}

static result_t total(void)
{
    result_t res;
    memset(&res, 0, sizeof(res));
    CHECK(quil_transaction_read(&db, run_total, &res) == QUIL_OK);
    return res;
}

int main(void)
{
    flash_sim_config_t config = FLASH_SIM_QUIL_CONFIG();
    result_t res;
    sim = flash_sim_create(&config);
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption, 77U) == QUIL_OK);

    add(UINT64_MAX - 1U, 0);
    add(12345U, 1);
    add(1U, 0);
    res = total();
    CHECK(res.open == QUIL_OK && res.after == QUIL_DONE && res.rows == 1);
    CHECK(res.row.s == UINT64_MAX && !res.row._is_null_s);
    CHECK(res.row.n == 3 && res.row.known == 2);

    add(1U, 0);
    res = total();
    CHECK(res.open == QUIL_ERR_CONSTRAINT);
    CHECK(res.after == QUIL_DONE && res.rows == 0);
    flash_sim_destroy(sim);
    return check_report();
}
