/* Top-K over keys the SQLite comparison cannot carry: NaN (SQLite stores it
 * as NULL), -0.0 beside +0.0, and uint64 values above INT64_MAX. Equal keys
 * keep scan order (primary key ascending over a full scan), so each result
 * is one exact list of ids. Then opens whose scan fails partway: next must
 * hand out nothing after them. */
#include <math.h>

#include "generated/c/query_checks.h"

static const struct
{
    uint64_t id;
    uint64_t big;
    int big_null;
    float f;
    int f_null;
    double d;
} rows[] = {
    {1U, 0U, 0, NAN, 0, NAN},
    {2U, UINT64_MAX, 0, -0.0f, 0, 1.0},
    {3U, 9223372036854775808U, 0, 0.0f, 0, -0.0},
    {4U, 9223372036854775807U, 0, 0.0f, 1, -NAN},
    {5U, 0U, 1, -INFINITY, 0, 0.0},
    {6U, 1U, 0, 2.5f, 0, -1.0},
    {UINT64_MAX, 5U, 0, -NAN, 0, INFINITY},
};

static quil_status_t insert_rows(quil_txn_t *txn, void *ctx)
{
    size_t i;
    (void)ctx;
    for (i = 0; i < sizeof rows / sizeof rows[0]; i++)
    {
        quil_m_row_t row;
        quil_status_t st;
        memset(&row, 0, sizeof row);
        row.id = rows[i].id;
        row.big = rows[i].big;
        row.f = rows[i].f;
        row.d = rows[i].d;
        if (rows[i].big_null) quil_m_set_null_big(&row);
        if (rows[i].f_null) quil_m_set_null_f(&row);
        st = quil_m_insert(txn, &row);
        if (st != QUIL_OK) return st;
    }
    return QUIL_OK;
}

static void expect(const char *query, const uint64_t *got, size_t n_got, const uint64_t *want,
                   size_t n_want)
{
    size_t i;
    int same = n_got == n_want;
    for (i = 0; same && i < n_got; i++) same = got[i] == want[i];
    if (same) return;
    failures++;
    printf("%s:", query);
    for (i = 0; i < n_got; i++) printf(" %llu", (unsigned long long)got[i]);
    printf(" want");
    for (i = 0; i < n_want; i++) printf(" %llu", (unsigned long long)want[i]);
    printf("\n");
}

#define RUN(name, ...)                                                                    \
    do                                                                                   \
    {                                                                                    \
        static const uint64_t want[] = {__VA_ARGS__};                                    \
        quil_query_##name##_iter_t it;                                                   \
        quil_query_##name##_row_t row;                                                   \
        uint64_t got[16];                                                                \
        size_t n = 0;                                                                    \
        quil_status_t st = quil_query_##name##_open(txn, &it);                           \
        if (st != QUIL_OK) return st;                                                    \
        while (n < 16 && (st = quil_query_##name##_next(txn, &it, &row)) == QUIL_OK)      \
        {                                                                                \
            got[n++] = row.id;                                                           \
        }                                                                                \
        if (st != QUIL_DONE) return st;                                                  \
        expect(#name, got, n, want, sizeof want / sizeof want[0]);                       \
    } while (0)

static quil_status_t run_queries(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    /* NaN after every number, NULL after NaN; -0.0 and +0.0 one key. */
    RUN(by_f, 5U, 2U, 3U, 6U, 1U, UINT64_MAX);
    RUN(by_f_desc, 4U, 1U, UINT64_MAX, 6U, 2U, 3U);
    /* Unsigned above INT64_MAX, NULL first when descending. */
    RUN(by_big_desc, 5U, 2U, 3U, 4U);
    /* A tie on d (-0.0, 0.0) settled by big, whose NULL sorts last. */
    RUN(by_d_big, 6U, 3U, 5U, 2U, UINT64_MAX);
    return QUIL_OK;
}

/* Rows of about a kilobyte, more than the block cache holds, so that reads
   go on after the first rows reach the buffer and can fail there. */
#define WIDE_ROWS 300U

static quil_status_t insert_wide_rows(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 1U; i <= WIDE_ROWS; i++)
    {
        quil_w_row_t row;
        quil_status_t st;
        memset(&row, 0, sizeof row);
        row.id = i;
        row.v = (int32_t)((i * 17U) % WIDE_ROWS);
        st = quil_w_insert(txn, &row);
        if (st != QUIL_OK) return st;
    }
    return QUIL_OK;
}

/* Every read from the n-th on fails, for growing n, until open completes.
   A failed open returns the read's status and next then hands out no row,
   not the smallest of the rows read before the failure. */
static quil_status_t check_failed_opens(quil_txn_t *txn, void *ctx)
{
    static const uint64_t want[] = {300U, 53U, 106U};
    uint32_t skip;
    uint32_t failed = 0U;
    (void)ctx;
    for (skip = 0U; skip < 100000U; skip += 1U + skip / 8U)
    {
        quil_query_w_top_iter_t it;
        quil_query_w_top_row_t row;
        uint64_t got[4];
        size_t n = 0;
        quil_status_t st;
        fail_reads_from(skip);
        st = quil_query_w_top_open(txn, &it);
        clear_faults();
        drop_cache();
        if (st == QUIL_OK)
        {
            while (n < 4 && (st = quil_query_w_top_next(txn, &it, &row)) == QUIL_OK) got[n++] = row.id;
            if (st != QUIL_DONE) printf("w_top after %u failed opens: next %d\n", (unsigned)failed, (int)st);
            expect("w_top", got, n, want, sizeof want / sizeof want[0]);
            break;
        }
        failed++;
        if (st != QUIL_ERR_IO)
        {
            printf("w_top reads failing from %u: open %d\n", (unsigned)skip, (int)st);
            failures++;
        }
        st = quil_query_w_top_next(txn, &it, &row);
        if (st != QUIL_DONE)
        {
            printf("w_top reads failing from %u: next %d after a failed open (row %llu)\n", (unsigned)skip,
                   (int)st, (unsigned long long)row.id);
            failures++;
        }
    }
    if (failed < 3U)
    {
        printf("w_top: only %u opens failed\n", (unsigned)failed);
        failures++;
    }
    return QUIL_OK;
}

int main(void)
{
    quil_status_t st;
    open_database();
    st = quil_transaction_write(&db, insert_rows, NULL);
    if (st != QUIL_OK)
    {
        printf("insert %d\n", (int)st);
        return 1;
    }
    st = quil_transaction_read(&db, run_queries, NULL);
    if (st != QUIL_OK)
    {
        printf("queries %d\n", (int)st);
        return 1;
    }
    st = quil_transaction_write(&db, insert_wide_rows, NULL);
    if (st == QUIL_OK) st = quil_transaction_read(&db, check_failed_opens, NULL);
    if (st != QUIL_OK)
    {
        printf("failed opens %d\n", (int)st);
        return 1;
    }
    return finish_checks();
}
