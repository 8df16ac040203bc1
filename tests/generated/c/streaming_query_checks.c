/* Checks of streaming SELECTs on the RAM flash simulator, for the schema of
 * StreamingSelectTest.SnapshotsAndReadFailures (streaming_select_test.cc):
 *   snapshot: queries opened inside quil_transaction_read keep returning the
 *             rows of their snapshot while another thread commits between
 *             their next calls;
 *   faults:   reads failing from sampled points of a query's run end it with
 *             the status the table scan itself gives, never with a shortened
 *             QUIL_DONE.
 * Usage: streaming_query_checks snapshot|faults */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quil.h"
#include "quil_internal.h"
#include "generated/c/check.h"
#include "generated/c/stages.h"
#include "support/flash_sim_quil.h"

/* Both groups build the same table of 600 even keys in one global handle over one simulated flash.
   The snapshot group runs a reader inside a read transaction on the main thread and a writer on a
   second one, and the stage counter orders them: the reader gets partway into three open queries,
   the writer commits, then the reader drains the queries and its tallies are compared. The faults
   group runs the generated query and the plain table scan under the same injected read failures,
   from a cold cache, and compares how each ended. Each group creates and destroys its own
   simulator. */
#define ROWS 600U

static quil_db_t db;
static flash_sim_t *sim;

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    (void)event; (void)table_id; (void)block_id; (void)replica_idx; (void)ctx;
}

/* A cold block cache, so that every run reads its blocks from the device. */
static void drop_cache(void)
{
    uint64_t block;
    for (block = 0U; block < QUIL_BLOCK_COUNT; ++block) (void)quil_cache_invalidate(&db.rcache, block);
}

typedef struct
{
    uint32_t first;
    uint32_t step;
    uint32_t count;
} insert_range_t;

/* Transaction body shared by the set-up and the writer thread. It stops at the first insert that
   fails and hands that status to the transaction. */
static quil_status_t insert_range(quil_txn_t *txn, void *ctx)
{
    const insert_range_t *r = (const insert_range_t *)ctx;
    uint32_t i;
    for (i = 0U; i < r->count; i++)
    {
        quil_t_row_t row;
        quil_status_t st;
        memset(&row, 0, sizeof(row));
        row.id = r->first + i * r->step;
        /* v follows from the id alone, so a check can work out which rows a query by v must
           return: id 10 gets v 3, id 12 gets v 5. */
        row.v = (int32_t)(row.id % 7U);
        st = quil_t_insert(txn, &row);
        if (st != QUIL_OK) return st;
    }
    return QUIL_OK;
}

/* Even keys 2..2*ROWS, in transactions of 100 rows. */
static void fresh_database(void)
{
    flash_sim_config_t config = FLASH_SIM_QUIL_CONFIG();
    uint32_t base;
    sim = flash_sim_create(&config);
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption, 77U) == QUIL_OK);
    for (base = 0U; base < ROWS; base += 100U)
    {
        /* Base 100 gives keys 202, 204 to 400; the last base, 500, ends at 1200, which is 2 *
           ROWS. ROWS must stay a multiple of 100 or the last batch overshoots it. */
        insert_range_t r = {2U + 2U * base, 2U, 100U};
        CHECK(quil_transaction_write(&db, insert_range, &r) == QUIL_OK);
    }
}

/* ---- snapshot ------------------------------------------------------------ */

/* Stages: 1, the reader is inside its queries; 2, the writer committed. */

static void *writer_thread(void *arg)
{
    /* Keys 1, 3 to 599 fall between the even keys. The reader has only reached key 20 when they
       are committed, so nearly all of them lie ahead of its open cursors, where a leak from the
       new commit would show. */
    insert_range_t odd = {1U, 2U, 300U};
    insert_range_t more = {5001U, 2U, 50U};
    (void)arg;
    wait_stage(1);
    CHECK(quil_transaction_write(&db, insert_range, &odd) == QUIL_OK);
    /* Must come before the second commit. That commit waits for the reader, and the reader waits
       for this stage, so announcing it later would leave both waiting until wait_stage times out. */
    set_stage(2);
    /* A second commit waits for the reader's snapshot to be released. */
    CHECK(quil_transaction_write(&db, insert_range, &more) == QUIL_OK);
    return NULL;
}

typedef struct
{
    uint32_t all_rows;
    uint32_t by_v_rows;
    uint32_t limited_rows;
    int odd_seen;
    int out_of_order;
} snapshot_result_t;

/* Keeps three iterators open at once in one transaction, takes ten rows from each, lets the writer
   commit, then drains them one after another. It records what it saw in the result, and
   check_snapshot judges the totals. */
static quil_status_t read_during_commits(quil_txn_t *txn, void *ctx)
{
    snapshot_result_t *res = (snapshot_result_t *)ctx;
    quil_query_all_rows_iter_t all;
    quil_query_by_v_iter_t by_v;
    quil_query_first_rows_iter_t first;
    quil_query_all_rows_row_t row;
    quil_status_t st;
    uint32_t last = 0U;
    uint32_t i;
    CHECK(quil_query_all_rows_open(txn, &all) == QUIL_OK);
    CHECK(quil_query_by_v_open(txn, 3, &by_v) == QUIL_OK);
    CHECK(quil_query_first_rows_open(txn, 400, &first) == QUIL_OK);
    for (i = 0U; i < 10U; i++)
    {
        CHECK(quil_query_all_rows_next(txn, &all, &row) == QUIL_OK);
        res->all_rows++;
        res->odd_seen |= (row.id & 1U) != 0U;
        /* Ids must rise strictly, so a repeated row counts as out of order too. The first
           comparison is with 0, below the smallest key, 2. */
        res->out_of_order |= row.id <= last;
        last = row.id;
        CHECK(quil_query_by_v_next(txn, &by_v, &row) == QUIL_OK);
        res->by_v_rows++;
        CHECK(quil_query_first_rows_next(txn, &first, &row) == QUIL_OK);
        res->limited_rows++;
    }
    /* Reached only when all three queries are open and partly consumed, so that the commit falls
       between two of their next calls. */
    set_stage(1);
    wait_stage(2);
    while ((st = quil_query_all_rows_next(txn, &all, &row)) == QUIL_OK)
    {
        res->all_rows++;
        res->odd_seen |= (row.id & 1U) != 0U;
        res->out_of_order |= row.id <= last;
        last = row.id;
    }
    CHECK(st == QUIL_DONE);
    while ((st = quil_query_by_v_next(txn, &by_v, &row)) == QUIL_OK)
    {
        res->by_v_rows++;
        /* The flag also catches a row with the wrong v, which would mean the query by v returned a
           row outside its condition. */
        res->odd_seen |= (row.id & 1U) != 0U || row.v != 3;
    }
    CHECK(st == QUIL_DONE);
    while ((st = quil_query_first_rows_next(txn, &first, &row)) == QUIL_OK)
    {
        res->limited_rows++;
        res->odd_seen |= (row.id & 1U) != 0U;
    }
    CHECK(st == QUIL_DONE);
    return QUIL_OK;
}

static quil_status_t count_all(quil_txn_t *txn, void *ctx)
{
    quil_query_all_rows_iter_t all;
    quil_query_all_rows_row_t row;
    uint32_t *count = (uint32_t *)ctx;
    quil_status_t st;
    CHECK(quil_query_all_rows_open(txn, &all) == QUIL_OK);
    while ((st = quil_query_all_rows_next(txn, &all, &row)) == QUIL_OK) (*count)++;
    return st == QUIL_DONE ? QUIL_OK : st;
}

static void check_snapshot(void)
{
    pthread_t writer;
    snapshot_result_t res;
    uint32_t even_with_v3 = 0U;
    uint32_t id;
    uint32_t after = 0U;
    fresh_database();
    memset(&res, 0, sizeof(res));
    /* A plain store is enough here, since the writer thread does not exist yet. It must precede
       pthread_create, or the writer could act on a stale stage. */
    stage = 0;
    CHECK(pthread_create(&writer, NULL, writer_thread, NULL) == 0);
    CHECK(quil_transaction_read(&db, read_during_commits, &res) == QUIL_OK);
    CHECK(pthread_join(writer, NULL) == 0);
    /* Even ids with remainder 3 modulo 7 are 10, 24, 38 to 1196, which makes 86 rows. */
    for (id = 2U; id <= 2U * ROWS; id += 2U) even_with_v3 += id % 7U == 3U;
    CHECK(res.all_rows == ROWS);
    CHECK(res.by_v_rows == even_with_v3);
    CHECK(res.limited_rows == 400U);
    CHECK(!res.odd_seen);
    CHECK(!res.out_of_order);
    /* A read after both commits sees them. */
    CHECK(quil_transaction_read(&db, count_all, &after) == QUIL_OK);
    /* 600 original rows plus 300 odd keys plus 50 keys from 5001 on: 950. */
    CHECK(after == ROWS + 350U);
    flash_sim_destroy(sim);
}

/* ---- faults -------------------------------------------------------------- */

typedef struct
{
    int query; /* 1: through the query; 0: through the table scan */
    uint32_t rows;
    quil_status_t end;
} fault_run_t;

/* Stores the final status in the run and returns QUIL_OK whatever it was, so that the caller
   compares the status of the query or scan itself, not one the transaction made of it. */
static quil_status_t run_under_fault(quil_txn_t *txn, void *ctx)
{
    fault_run_t *run = (fault_run_t *)ctx;
    quil_t_row_t row;
    if (run->query)
    {
        quil_query_all_rows_iter_t it;
        run->end = quil_query_all_rows_open(txn, &it);
        if (run->end != QUIL_OK) return QUIL_OK;
        while ((run->end = quil_query_all_rows_next(txn, &it, &row)) == QUIL_OK) run->rows++;
    }
    else
    {
        quil_t_iter_t it;
        run->end = quil_t_scan_open(txn, &it);
        if (run->end != QUIL_OK) return QUIL_OK;
        while ((run->end = quil_t_scan_next(txn, &it, &row)) == QUIL_OK) run->rows++;
    }
    return QUIL_OK;
}

/* Does one run in which the first skip device reads succeed and all later ones fail. The fault is
   cleared before returning, so the next run starts with a working device. */
static fault_run_t run_with_reads_failing_after(uint32_t skip, int query)
{
    fault_run_t run;
    flash_sim_fault_t fault;
    memset(&run, 0, sizeof(run));
    memset(&fault, 0, sizeof(fault));
    run.query = query;
    drop_cache(); /* both runs read the same blocks */
    fault.op = FLASH_SIM_OP_READ;
    fault.block = FLASH_SIM_ANY_BLOCK;
    fault.skip = skip;
    fault.count = FLASH_SIM_FOREVER;
    CHECK(flash_sim_add_fault(sim, &fault));
    (void)quil_transaction_read(&db, run_under_fault, &run);
    flash_sim_clear_faults(sim);
    return run;
}

static void check_faults(void)
{
    uint32_t skip;
    uint32_t errors = 0U;
    int whole = 0;
    fresh_database();
    /* The step grows with skip, giving 0, 1, 2, 3, 4, 6, 8, 11, 14, 18 and so on: dense where a
       run begins, sparse later. The loop ends at the first skip that lets a query finish. */
    for (skip = 0U; skip < 100000U && !whole; skip += 1U + skip / 4U)
    {
        const fault_run_t query = run_with_reads_failing_after(skip, 1);
        const fault_run_t scan = run_with_reads_failing_after(skip, 0);
        CHECK(query.end == scan.end);
        CHECK(query.rows == scan.rows);
        if (query.end == QUIL_DONE)
        {
            /* Reaching QUIL_DONE is accepted only with all the rows, so a query that ends early
               without an error is caught here. */
            CHECK(query.rows == ROWS);
            whole = 1;
        }
        else
        {
            errors++;
        }
    }
    CHECK(whole);
    /* Guards against a sweep that proves nothing: at least one run must have ended in an error
       before the complete one. */
    CHECK(errors > 0U);
    flash_sim_destroy(sim);
}

int main(int argc, char **argv)
{
    if (argc < 2)
    {
        puts("usage: streaming_query_checks snapshot|faults");
        return 0;
    }
    if (strcmp(argv[1], "snapshot") == 0) check_snapshot();
    if (strcmp(argv[1], "faults") == 0) check_faults();
    return check_report();
}
