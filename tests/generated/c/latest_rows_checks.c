/*
 * The latest rows of a key as docs/schema.md quotes them: the observations
 * of its schema, channels 1 to 4 in turn, written ten a transaction on the
 * flash simulator, then each of its four queries for the ten latest (or
 * oldest) rows of channel 1, of channel 4 and of channel 0, which has none,
 * each in a read transaction of its own after a start, so that the cache
 * holds nothing of the query before it. Prints "rows <rows written>", then
 * "query <name> <channel> <rows returned> <blocks read>" for each; returns
 * non-zero where a query returns other rows than the latest (or oldest) ten
 * of the channel, newest (or oldest) first.
 */
#include <stdio.h>
#include <string.h>

#include "quil.h"
#include "quil_internal.h"
#include "support/flash_sim.h"

#define ROWS 4000U
#define CHANNELS 4U
#define WANTED 10U

static flash_sim_t *sim;
static quil_db_t db;
static uint32_t next_id = 1U;

static quil_status_t add_ten(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 0U; i < 10U; i++, next_id++) {
        quil_obs_row_t row;
        quil_status_t st;
        memset(&row, 0, sizeof(row));
        row.id = next_id;
        row.channel_id = (uint16_t)((next_id - 1U) % CHANNELS + 1U);
        row.ts = next_id * 60U;
        row.back = 4294967295U - row.ts;
        row.value = (int32_t)(next_id % 100U);
        st = quil_obs_insert(txn, &row);
        if (st != QUIL_OK) {
            return st;
        }
    }
    return QUIL_OK;
}

enum { LATEST, LATEST_KEYED, OLDEST, LATEST_BACK, QUERIES };

static const char *const names[QUERIES] = {"latest", "latest_keyed", "oldest", "latest_back"};

typedef struct {
    int query;
    uint16_t channel;
    uint32_t rows;
    int wrong;
} run_t;

static union {
    quil_query_latest_iter_t latest;
    quil_query_latest_keyed_iter_t latest_keyed;
    quil_query_oldest_iter_t oldest;
    quil_query_latest_back_iter_t latest_back;
} iter;

/* The k-th row the query must return: the channel's rows of ids c, c + 4,
   ..., newest first but for the oldest. */
static uint32_t expected_id(const run_t *run, uint32_t k)
{
    const uint32_t last = ROWS - (CHANNELS - run->channel);
    return run->query == OLDEST ? run->channel + k * CHANNELS : last - k * CHANNELS;
}

static quil_status_t next_row(quil_txn_t *txn, int query, quil_obs_row_t *row)
{
    switch (query) {
    case LATEST:
        return quil_query_latest_next(txn, &iter.latest, row);
    case LATEST_KEYED:
        return quil_query_latest_keyed_next(txn, &iter.latest_keyed, row);
    case OLDEST:
        return quil_query_oldest_next(txn, &iter.oldest, row);
    default:
        return quil_query_latest_back_next(txn, &iter.latest_back, row);
    }
}

static quil_status_t run_query(quil_txn_t *txn, void *ctx)
{
    run_t *run = (run_t *)ctx;
    quil_obs_row_t row;
    quil_status_t st;
    switch (run->query) {
    case LATEST:
        st = quil_query_latest_open(txn, run->channel, WANTED, &iter.latest);
        break;
    case LATEST_KEYED:
        st = quil_query_latest_keyed_open(txn, run->channel, WANTED, &iter.latest_keyed);
        break;
    case OLDEST:
        st = quil_query_oldest_open(txn, run->channel, WANTED, &iter.oldest);
        break;
    default:
        st = quil_query_latest_back_open(txn, run->channel, WANTED, &iter.latest_back);
        break;
    }
    while (st == QUIL_OK && (st = next_row(txn, run->query, &row)) == QUIL_OK) {
        run->wrong |= run->channel == 0U || row.id != expected_id(run, run->rows);
        run->rows++;
    }
    return st == QUIL_DONE ? QUIL_OK : st;
}

int main(void)
{
    flash_sim_config_t config =
        flash_sim_default_config(QUIL_PHYSICAL_BLOCK_SIZE, QUIL_PHYSICAL_BLOCK_COUNT, QUIL_PROGRAM_PAGE_SIZE);
    static const uint16_t channels[] = {1U, CHANNELS, 0U};
    int failed = 0;
    int q;
    sim = flash_sim_create(&config);
    if (sim == NULL || quil_format(&db, flash_sim_read_cb, flash_sim_erase_cb, flash_sim_write_cb, sim, NULL, 1U) != QUIL_OK) {
        return 1;
    }
    while (next_id <= ROWS) {
        if (quil_transaction_write(&db, add_ten, NULL) != QUIL_OK) {
            printf("the write of row %u failed\n", (unsigned)next_id);
            return 1;
        }
    }
    printf("rows %u\n", (unsigned)ROWS);
    for (q = 0; q < QUERIES; q++) {
        uint32_t c;
        for (c = 0U; c < sizeof(channels) / sizeof(channels[0]); c++) {
            run_t run;
            uint64_t reads;
            quil_status_t st;
            memset(&run, 0, sizeof(run));
            run.query = q;
            run.channel = channels[c];
            memset(&db, 0, sizeof(db));
            if (quil_init(&db, flash_sim_read_cb, flash_sim_erase_cb, flash_sim_write_cb, sim, NULL) != QUIL_OK) {
                return 1;
            }
            reads = flash_sim_totals(sim).reads;
            st = quil_transaction_read(&db, run_query, &run);
            reads = flash_sim_totals(sim).reads - reads;
            printf("query %s %u %u %llu\n", names[q], (unsigned)run.channel, (unsigned)run.rows,
                   (unsigned long long)reads);
            if (st != QUIL_OK || run.wrong || run.rows != (run.channel == 0U ? 0U : WANTED)) {
                printf("query %s of channel %u: status %d, wrong rows\n", names[q], (unsigned)run.channel, (int)st);
                failed = 1;
            }
        }
    }
    flash_sim_destroy(sim);
    return failed;
}
