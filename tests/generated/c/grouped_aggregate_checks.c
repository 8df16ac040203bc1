/* GROUP BY with aggregates against results worked out here: the groups in
 * GROUP BY order (NULL after every value), or in ORDER BY order with ties
 * in GROUP BY order, a NULL SUM ranked like a NULL key; groups much larger
 * than the buffers, and as many groups as the batch and one more. Every
 * query then runs with reads failing from the n-th on, for growing n, until
 * the call that meets the failure returns it: the failure is cleared and
 * next goes on, and the result must be the uninterrupted one. Failures are
 * met in open's first pass, in rescans and in batch fills. Last, a SUM that
 * leaves 64 bits fails the query for good in both forms, after the groups
 * before it. Buffer sizes are defined on the command line. Prints
 * "failures <n>". */
#include "generated/c/query_checks.h"

#define ROWS 150U
#define MAX_GROUPS 32U
#define LINE 64

/* a is NULL for every fourth id, else one of four values; where a is 7, v is always NULL (its SUM
   is NULL); v is NULL for every sixth id; b NULL for every fifth. big
   overflows a SUM in the group a = 9 only. */
static quil_g_row_t rows[ROWS];

static void make_rows(void)
{
    uint32_t i;
    for (i = 0U; i < ROWS; i++)
    {
        quil_g_row_t *r = &rows[i];
        const uint32_t id = i + 1U;
        static const int16_t as[] = {-3, 0, 9, 7};
        memset(r, 0, sizeof(*r));
        r->id = (int32_t)id;
        if (id % 4U == 0U) quil_g_set_null_a(r); else r->a = as[(id % 7U) % 4U];
        if (id % 5U == 0U) quil_g_set_null_b(r); else r->b[0] = (char)('p' + (char)(id % 3U));
        if (id % 6U == 0U || (!quil_g_is_null_a(r) && r->a == 7)) quil_g_set_null_v(r);
        else r->v = (int32_t)((id * 37U) % 11U) - 5;
        r->big = !quil_g_is_null_a(r) && r->a == 9 ? INT64_C(2000000000000000000) : (int64_t)id;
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

/* One group as worked out here. */
typedef struct
{
    const quil_g_row_t *first;
    int64_t n, count_v, sum_v;
    int32_t lo, hi;
} group_t;

/* Query 0: GROUP BY a; 1: GROUP BY a, b; 2 and 3: GROUP BY a ORDER BY
   SUM(v) DESC (as many groups as the batch, and one more); 4: GROUP BY b,
   a ORDER BY COUNT(*) DESC. */
static int query;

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

static int uses_b(void) { return query == 1 || query == 4; }

/* GROUP BY order. */
static int cmp_keys(const group_t *x, const group_t *y)
{
    int c;
    if (query == 4)
    {
        c = cmp_b(x->first, y->first);
        return c != 0 ? c : cmp_a(x->first, y->first);
    }
    c = cmp_a(x->first, y->first);
    return c != 0 || !uses_b() ? c : cmp_b(x->first, y->first);
}

static int result_order(const void *pa, const void *pb)
{
    const group_t *x = (const group_t *)pa;
    const group_t *y = (const group_t *)pb;
    if (query == 2 || query == 3)
    {
        /* DESC: a NULL SUM first, like a NULL key. */
        const int xn = x->count_v == 0;
        const int yn = y->count_v == 0;
        if (xn != yn) return yn - xn;
        if (!xn && x->sum_v != y->sum_v) return x->sum_v > y->sum_v ? -1 : 1;
    }
    if (query == 4 && x->n != y->n) return x->n > y->n ? -1 : 1;
    return cmp_keys(x, y);
}

static void put_a(char *out, const quil_g_row_t *r)
{
    if (quil_g_is_null_a(r)) strcat(out, "N"); else sprintf(out + strlen(out), "%d", (int)r->a);
}

static void put_b(char *out, const quil_g_row_t *r)
{
    if (quil_g_is_null_b(r)) strcat(out, "N"); else sprintf(out + strlen(out), "%.2s", r->b);
}

static size_t expected(char lines[][LINE])
{
    static group_t groups[MAX_GROUPS];
    size_t n = 0;
    size_t i;
    size_t g;
    for (i = 0; i < ROWS; i++)
    {
        const quil_g_row_t *r = &rows[i];
        group_t probe;
        probe.first = r;
        for (g = 0; g < n && cmp_keys(&groups[g], &probe) != 0; g++) { }
        if (g == n)
        {
            memset(&groups[n], 0, sizeof(groups[n]));
            groups[n++].first = r;
        }
        groups[g].n++;
        if (quil_g_is_null_v(r)) continue;
        if (groups[g].count_v == 0 || r->v < groups[g].lo) groups[g].lo = r->v;
        if (groups[g].count_v == 0 || r->v > groups[g].hi) groups[g].hi = r->v;
        groups[g].count_v++;
        groups[g].sum_v += r->v;
    }
    qsort(groups, n, sizeof(groups[0]), result_order);
    for (g = 0; g < n; g++)
    {
        const group_t *x = &groups[g];
        char *out = lines[g];
        out[0] = '\0';
        if (query == 4) put_b(out, x->first), strcat(out, "|");
        put_a(out, x->first);
        if (query == 1) strcat(out, "|"), put_b(out, x->first);
        switch (query)
        {
        case 0:
            if (x->count_v == 0) sprintf(out + strlen(out), "|%lld|N|N", (long long)x->n);
            else sprintf(out + strlen(out), "|%lld|%lld|%d", (long long)x->n, (long long)x->sum_v, (int)x->lo);
            break;
        case 1:
            if (x->count_v == 0) sprintf(out + strlen(out), "|%lld|N", (long long)x->count_v);
            else sprintf(out + strlen(out), "|%lld|%d", (long long)x->count_v, (int)x->hi);
            break;
        case 4:
            sprintf(out + strlen(out), "|%lld", (long long)x->n);
            break;
        default:
            if (x->count_v == 0) sprintf(out + strlen(out), "|N|%lld", (long long)x->n);
            else sprintf(out + strlen(out), "|%lld|%lld", (long long)x->sum_v, (long long)x->n);
            break;
        }
    }
    return n;
}

static union
{
    quil_query_sums_by_a_iter_t sums_by_a;
    quil_query_sums_by_ab_iter_t sums_by_ab;
    quil_query_top_sum_iter_t top_sum;
    quil_query_top_sum_more_iter_t top_sum_more;
    quil_query_top_b_iter_t top_b;
    quil_query_big_sums_iter_t big_sums;
    quil_query_big_sorted_iter_t big_sorted;
} it;

static quil_status_t open_query(quil_txn_t *txn)
{
    /* A cold cache before every call, so that each pass reads the device. */
    drop_cache();
    switch (query)
    {
    case 0: return quil_query_sums_by_a_open(txn, &it.sums_by_a);
    case 1: return quil_query_sums_by_ab_open(txn, &it.sums_by_ab);
    case 2: return quil_query_top_sum_open(txn, &it.top_sum);
    case 3: return quil_query_top_sum_more_open(txn, &it.top_sum_more);
    default: return quil_query_top_b_open(txn, 1000, &it.top_b);
    }
}

static void put_sum_row(char *out, bool a_null, int16_t a, bool s_null, int64_t s, int64_t n)
{
    if (a_null) strcat(out, "N"); else sprintf(out, "%d", (int)a);
    if (s_null) strcat(out, "|N"); else sprintf(out + strlen(out), "|%lld", (long long)s);
    sprintf(out + strlen(out), "|%lld", (long long)n);
}

/* The next row as a line. */
static quil_status_t next_query(quil_txn_t *txn, char *out)
{
    quil_status_t st;
    out[0] = '\0';
    drop_cache();
    switch (query)
    {
    case 0: {
        quil_query_sums_by_a_row_t r;
        st = quil_query_sums_by_a_next(txn, &it.sums_by_a, &r);
        if (st != QUIL_OK) return st;
        if (r._is_null_a) strcat(out, "N"); else sprintf(out, "%d", (int)r.a);
        if (r._is_null_s) sprintf(out + strlen(out), "|%lld|N", (long long)r.n);
        else sprintf(out + strlen(out), "|%lld|%lld", (long long)r.n, (long long)r.s);
        if (r._is_null_lo) strcat(out, "|N"); else sprintf(out + strlen(out), "|%d", (int)r.lo);
        return st;
    }
    case 1: {
        quil_query_sums_by_ab_row_t r;
        st = quil_query_sums_by_ab_next(txn, &it.sums_by_ab, &r);
        if (st != QUIL_OK) return st;
        if (r._is_null_a) strcat(out, "N"); else sprintf(out, "%d", (int)r.a);
        if (r._is_null_b) strcat(out, "|N"); else sprintf(out + strlen(out), "|%.2s", r.b);
        sprintf(out + strlen(out), "|%lld", (long long)r.n);
        if (r._is_null_hi) strcat(out, "|N"); else sprintf(out + strlen(out), "|%d", (int)r.hi);
        return st;
    }
    case 2: {
        quil_query_top_sum_row_t r;
        st = quil_query_top_sum_next(txn, &it.top_sum, &r);
        if (st == QUIL_OK) put_sum_row(out, r._is_null_a, r.a, r._is_null_s, r.s, r.n);
        return st;
    }
    case 3: {
        quil_query_top_sum_more_row_t r;
        st = quil_query_top_sum_more_next(txn, &it.top_sum_more, &r);
        if (st == QUIL_OK) put_sum_row(out, r._is_null_a, r.a, r._is_null_s, r.s, r.n);
        return st;
    }
    default: {
        quil_query_top_b_row_t r;
        st = quil_query_top_b_next(txn, &it.top_b, &r);
        if (st != QUIL_OK) return st;
        if (r._is_null_b) strcat(out, "N"); else sprintf(out, "%.2s", r.b);
        if (r._is_null_a) strcat(out, "|N"); else sprintf(out + strlen(out), "|%d", (int)r.a);
        sprintf(out + strlen(out), "|%lld", (long long)r.n);
        return st;
    }
    }
}

/* The whole result; with faulting, reads fail from skip on until a call
   returns the failure. where: 0 no failure met, 1 in open, 2 in a next
   that then handed out a row, 3 in a next after which the result ended. */
static size_t run(quil_txn_t *txn, char got[][LINE], int faulting, uint32_t skip, int *where)
{
    char line[LINE];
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
        st = next_query(txn, line);
        if (st == QUIL_OK)
        {
            if (met) *where = 2, met = 0;
            if (n < MAX_GROUPS) strcpy(got[n], line);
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
    if (st == QUIL_DONE && next_query(txn, line) != QUIL_DONE) printf("query %d: a call after the end\n", query), failures++;
    clear_faults();
    return n;
}

static void expect(const char *what, int skip, char got[][LINE], size_t n_got, char want[][LINE],
                   size_t n_want)
{
    size_t i;
    int same = n_got == n_want;
    for (i = 0; same && i < n_got; i++) same = strcmp(got[i], want[i]) == 0;
    if (same) return;
    failures++;
    printf("query %d %s (reads failing from %d):", query, what, skip);
    for (i = 0; i < n_got && i < MAX_GROUPS; i++) printf(" (%s)", got[i]);
    printf(" want");
    for (i = 0; i < n_want; i++) printf(" (%s)", want[i]);
    printf("\n");
}

/* The SUM of big leaves 64 bits in the group a = 9: the plain form hands
   out the groups before it, then fails on every call; the sorted form
   fails in open and on every later call. */
static void check_overflow(quil_txn_t *txn)
{
    quil_query_big_sums_row_t r;
    quil_status_t st;
    int before = 0;
    int i;
    if (quil_query_big_sums_open(txn, &it.big_sums) != QUIL_OK) printf("big_sums open\n"), failures++;
    while ((st = quil_query_big_sums_next(txn, &it.big_sums, &r)) == QUIL_OK)
    {
        int64_t want = 0;
        uint32_t k;
        for (k = 0; k < ROWS; k++)
        {
            if (!r._is_null_a && !quil_g_is_null_a(&rows[k]) && rows[k].a == r.a) want += rows[k].big;
        }
        if (r._is_null_a || r.a >= 9 || r.s != want) printf("big_sums group (%d, %lld)\n", (int)r.a, (long long)r.s), failures++;
        before++;
    }
    if (st != QUIL_ERR_CONSTRAINT || before != 3) printf("big_sums ended %d after %d groups\n", (int)st, before), failures++;
    for (i = 0; i < 3; i++)
    {
        if (quil_query_big_sums_next(txn, &it.big_sums, &r) != QUIL_ERR_CONSTRAINT) printf("big_sums recovered\n"), failures++;
    }
    if (quil_query_big_sorted_open(txn, &it.big_sorted) != QUIL_ERR_CONSTRAINT) printf("big_sorted open\n"), failures++;
    for (i = 0; i < 3; i++)
    {
        quil_query_big_sorted_row_t s;
        if (quil_query_big_sorted_next(txn, &it.big_sorted, &s) != QUIL_ERR_CONSTRAINT) printf("big_sorted recovered\n"), failures++;
    }
}

static quil_status_t check_queries(quil_txn_t *txn, void *ctx)
{
    static char want[MAX_GROUPS][LINE];
    static char got[MAX_GROUPS][LINE];
    (void)ctx;
    for (query = 0; query < 5; query++)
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
        /* Where a failure must have been met: open always; a rescan of the
           plain form is followed by a row (the last group at least); the
           batch after five groups finds none, the one after four finds
           the fifth. */
        static const int needs_row[5] = {1, 1, 0, 1, 1};
        static const int needs_end[5] = {0, 0, 1, 0, 0};
        if (seen[1] == 0 || (needs_row[query] && seen[2] == 0) || (needs_end[query] && seen[3] == 0))
        {
            printf("query %d: failures in open %d, before a row %d, before the end %d\n", query, seen[1],
                   seen[2], seen[3]);
            failures++;
        }
    }
    check_overflow(txn);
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
