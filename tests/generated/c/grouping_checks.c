/* GROUP BY without aggregates against results worked out here: each group
 * once, as its row with the smallest id, in group order (NULL after every
 * value) or in ORDER BY order with ties in group order; groups, the NULL
 * group among them, much larger than the buffers; then every query run with
 * reads failing from the n-th on, for growing n, until the call that meets
 * the failure returns it: the failure is cleared and next goes on, and the
 * result must be the uninterrupted one. Failures are met in open's first
 * pass, in refills and in batch fills. Buffer sizes are defined on the
 * command line. Prints "failures <n>". */
#include "generated/c/query_checks.h"

#define ROWS 150U
#define MAX_OUT (ROWS + 8U)

/* The rows as inserted: a is NULL for every fourth id (a group of a quarter
   of the table), b for every fifth. */
static quil_g_row_t rows[ROWS];

static void make_rows(void)
{
    uint32_t i;
    for (i = 0U; i < ROWS; i++)
    {
        quil_g_row_t *r = &rows[i];
        const uint32_t id = i + 1U;
        static const int16_t as[] = {-3, 0, 9};
        memset(r, 0, sizeof(*r));
        r->id = (int32_t)id;
        if (id % 4U == 0U) quil_g_set_null_a(r); else r->a = as[(id * 7U) % 3U];
        if (id % 5U == 0U) quil_g_set_null_b(r); else r->b[0] = (char)('p' + (char)(id % 3U));
        r->score = (int32_t)((id * 37U) % 11U) - 5;
    }
}

static quil_status_t insert_rows(quil_txn_t *txn, void *ctx)
{
    quil_status_t st = QUIL_OK;
    uint32_t i;
    (void)ctx;
    /* Out of key order, as an application inserts them. */
    for (i = 0U; i < ROWS && st == QUIL_OK; i++) st = quil_g_insert(txn, &rows[(i * 67U) % ROWS]);
    return st;
}

/* The key order: NULL after every value. */
static int cmp_a(const quil_g_row_t *x, const quil_g_row_t *y)
{
    const int xn = quil_g_is_null_a(x) ? 1 : 0;
    const int yn = quil_g_is_null_a(y) ? 1 : 0;
    if (xn || yn) return xn - yn;
    return (x->a > y->a) - (x->a < y->a);
}

static int cmp_b(const quil_g_row_t *x, const quil_g_row_t *y)
{
    const int xn = quil_g_is_null_b(x) ? 1 : 0;
    const int yn = quil_g_is_null_b(y) ? 1 : 0;
    if (xn || yn) return xn - yn;
    return memcmp(x->b, y->b, sizeof(x->b));
}

static int cmp_id(const quil_g_row_t *x, const quil_g_row_t *y)
{
    return (x->id > y->id) - (x->id < y->id);
}

/* Query 0: GROUP BY a; 1: GROUP BY a, b; 2: GROUP BY a ORDER BY score DESC;
   3: GROUP BY b, a ORDER BY b DESC. */
static int query;

static int same_group(const quil_g_row_t *x, const quil_g_row_t *y)
{
    if (cmp_a(x, y) != 0) return 0;
    return query == 0 || query == 2 || cmp_b(x, y) == 0;
}

static int group_order(const void *pa, const void *pb)
{
    const quil_g_row_t *x = (const quil_g_row_t *)pa;
    const quil_g_row_t *y = (const quil_g_row_t *)pb;
    int c;
    if (query == 3)
    {
        c = cmp_b(x, y);
        if (c != 0) return c;
    }
    c = cmp_a(x, y);
    if (c != 0) return c;
    if (query == 1)
    {
        c = cmp_b(x, y);
        if (c != 0) return c;
    }
    return cmp_id(x, y);
}

static int result_order(const void *pa, const void *pb)
{
    const quil_g_row_t *x = (const quil_g_row_t *)pa;
    const quil_g_row_t *y = (const quil_g_row_t *)pb;
    if (query == 2 && x->score != y->score) return y->score > x->score ? 1 : -1;
    if (query == 3 && cmp_b(x, y) != 0) return -cmp_b(x, y);
    return group_order(pa, pb);
}

/* The ids the query must return: per group its smallest id. */
static size_t expected(uint32_t *ids)
{
    static quil_g_row_t sorted[ROWS];
    static quil_g_row_t firsts[ROWS];
    size_t n = 0;
    size_t i;
    memcpy(sorted, rows, sizeof(rows));
    qsort(sorted, ROWS, sizeof(sorted[0]), group_order);
    for (i = 0; i < ROWS; i++)
    {
        if (i == 0 || !same_group(&sorted[i], &sorted[i - 1])) firsts[n++] = sorted[i];
    }
    if (query >= 2) qsort(firsts, n, sizeof(firsts[0]), result_order);
    for (i = 0; i < n; i++) ids[i] = (uint32_t)firsts[i].id;
    return n;
}

/* A cold cache before every call, so that each pass reads the device. */
static void before_call(void)
{
    drop_cache();
}

typedef union
{
    quil_query_by_a_iter_t by_a;
    quil_query_by_ab_iter_t by_ab;
    quil_query_top_score_iter_t top_score;
    quil_query_top_b_iter_t top_b;
} any_iter_t;

static any_iter_t it;

static quil_status_t open_query(quil_txn_t *txn)
{
    before_call();
    switch (query)
    {
    case 0: return quil_query_by_a_open(txn, &it.by_a);
    case 1: return quil_query_by_ab_open(txn, &it.by_ab);
    case 2: return quil_query_top_score_open(txn, &it.top_score);
    default: return quil_query_top_b_open(txn, 1000, &it.top_b);
    }
}

static quil_status_t next_query(quil_txn_t *txn, quil_g_row_t *row)
{
    before_call();
    switch (query)
    {
    case 0: return quil_query_by_a_next(txn, &it.by_a, row);
    case 1: return quil_query_by_ab_next(txn, &it.by_ab, row);
    case 2: return quil_query_top_score_next(txn, &it.top_score, row);
    default: return quil_query_top_b_next(txn, &it.top_b, row);
    }
}

/* The whole result; with faulting, reads fail from skip on until a call
   returns the failure. where: 0 no failure met, 1 in open, 2 in a next
   that then handed out a row, 3 in a next after which the result ended. */
static size_t run(quil_txn_t *txn, uint32_t *ids, int faulting, uint32_t skip, int *where)
{
    quil_g_row_t row;
    quil_status_t st;
    size_t n = 0;
    int met = 0;
    *where = 0;
    if (faulting) fail_reads_from(skip);
    st = open_query(txn);
    if (st != QUIL_OK)
    {
        if (!reads_failing || st != QUIL_ERR_IO) printf("query %d: open %d\n", query, (int)st), failures++;
        *where = 1;
        clear_faults();
    }
    for (;;)
    {
        st = next_query(txn, &row);
        if (st == QUIL_OK)
        {
            if (met) *where = 2, met = 0;
            if (n < MAX_OUT) ids[n] = (uint32_t)row.id;
            n++;
            continue;
        }
        if (st == QUIL_DONE) break;
        if (!reads_failing || st != QUIL_ERR_IO)
        {
            printf("query %d: next %d after %u rows\n", query, (int)st, (unsigned)n);
            failures++;
            break;
        }
        met = 1;
        clear_faults();
    }
    if (met) *where = 3;
    /* The end stays the end. */
    if (st == QUIL_DONE && next_query(txn, &row) != QUIL_DONE) printf("query %d: a call after the end\n", query), failures++;
    clear_faults();
    return n;
}

static void expect(const char *what, int skip, const uint32_t *got, size_t n_got, const uint32_t *want,
                   size_t n_want)
{
    size_t i;
    int same = n_got == n_want;
    for (i = 0; same && i < n_got; i++) same = got[i] == want[i];
    if (same) return;
    failures++;
    printf("query %d %s (reads failing from %d):", query, what, skip);
    for (i = 0; i < n_got && i < 40; i++) printf(" %u", (unsigned)got[i]);
    printf(" want");
    for (i = 0; i < n_want && i < 40; i++) printf(" %u", (unsigned)want[i]);
    printf("\n");
}

static quil_status_t check_queries(quil_txn_t *txn, void *ctx)
{
    static uint32_t want[MAX_OUT];
    static uint32_t got[MAX_OUT];
    (void)ctx;
    for (query = 0; query < 4; query++)
    {
        int seen[4] = {0, 0, 0, 0};
        int where;
        uint32_t skip;
        const size_t n_want = expected(want);
        size_t n = run(txn, got, 0, 0U, &where);
        expect("uninterrupted", -1, got, n, want, n_want);
        for (skip = 0U; skip < 1000000U; skip += 1U + skip / 16U)
        {
            n = run(txn, got, 1, skip, &where);
            seen[where]++;
            expect("interrupted", (int)skip, got, n, want, n_want);
            if (where == 0 || failures > 10) break;
        }
        if (seen[1] == 0 || seen[2] == 0 || seen[3] == 0)
        {
            printf("query %d: failures in open %d, before a row %d, before the end %d\n", query, seen[1],
                   seen[2], seen[3]);
            failures++;
        }
    }
    return QUIL_OK;
}

int main(void)
{
    quil_status_t st;
    open_database();
    make_rows();
    st = quil_transaction_write(&db, insert_rows, NULL);
    if (st != QUIL_OK) printf("insert %d\n", (int)st), failures++;
    if (st == QUIL_OK) (void)quil_transaction_read(&db, check_queries, NULL);
    (void)finish_checks();
    return 0;
}
