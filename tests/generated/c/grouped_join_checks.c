/* Grouped joins whose device reads fail part-way: from a cold cache before
 * every call, reads fail from the skip-th of the run on until a call returns
 * the failure; the next call goes on. The inner table spans several blocks,
 * so a failure can strike in the middle of one outer row's join, after some
 * of its pairs were folded, and a small buffer (defined on the command line)
 * makes every group span passes of the outer table. Every interrupted run
 * must give the uninterrupted result, group for group. */
#include "generated/c/query_checks.h"

#define A_ROWS 40U
#define B_ROWS 300U
#define MAX_GROUPS 64U
#define LINE 96

static int query;

static quil_status_t insert_rows(quil_txn_t *txn, void *ctx)
{
    quil_status_t st = QUIL_OK;
    uint32_t i;
    (void)ctx;
    for (i = 1U; i <= A_ROWS && st == QUIL_OK; i++)
    {
        quil_a_row_t a;
        memset(&a, 0, sizeof a);
        a.id = (int32_t)i;
        a.g = (uint8_t)(i % 6U);
        if (i % 9U == 0U) quil_a_set_null_g(&a);
        /* v of 13 to 16 meets no b row: unmatched outer rows. */
        a.v = (uint8_t)(i % 17U);
        st = quil_a_insert(txn, &a);
    }
    for (i = 1U; i <= B_ROWS && st == QUIL_OK; i++)
    {
        quil_b_row_t b;
        memset(&b, 0, sizeof b);
        b.id = (int32_t)i;
        b.k = (uint8_t)(i % 13U);
        b.w = (int32_t)((i * 37U) % 200U) - 50;
        if (i % 7U == 0U) quil_b_set_null_w(&b);
        memset(b.t, 'a' + (int)(i % 26U), sizeof b.t);
        st = quil_b_insert(txn, &b);
    }
    return st;
}

static union
{
    quil_query_left_groups_iter_t left_groups;
    quil_query_where_groups_iter_t where_groups;
} it;

static quil_status_t open_query(quil_txn_t *txn)
{
    if (query == 0) return quil_query_left_groups_open(txn, &it.left_groups);
    return quil_query_where_groups_open(txn, &it.where_groups);
}

static void put_key(char *out, bool is_null, uint8_t g)
{
    if (is_null) strcpy(out, "N");
    else sprintf(out, "%u", (unsigned)g);
}

static quil_status_t next_query(quil_txn_t *txn, char *out)
{
    quil_status_t st;
    if (query == 0)
    {
        quil_query_left_groups_row_t r;
        st = quil_query_left_groups_next(txn, &it.left_groups, &r);
        if (st != QUIL_OK) return st;
        put_key(out, r._is_null_g, r.g);
        sprintf(out + strlen(out), "|%lld|%lld", (long long)r.n, (long long)r.nb);
        if (r._is_null_sw) strcat(out, "|N|N|N");
        else sprintf(out + strlen(out), "|%lld|%d|%.6f", (long long)r.sw, (int)r.lo, r.av);
        return st;
    }
    {
        quil_query_where_groups_row_t r;
        st = quil_query_where_groups_next(txn, &it.where_groups, &r);
        if (st != QUIL_OK) return st;
        put_key(out, r._is_null_g, r.g);
        sprintf(out + strlen(out), "|%lld|%d", (long long)r.n, (int)r.hi);
        return st;
    }
}

/* The whole result; with faulting, reads fail from skip on until a call
   returns the failure. *met: 0 no failure met, 1 in open, 2 in next. */
static size_t run(quil_txn_t *txn, char got[][LINE], int faulting, uint32_t skip, int *met)
{
    char line[LINE];
    quil_status_t st;
    size_t n = 0;
    *met = 0;
    if (faulting) fail_reads_from(skip);
    st = open_query(txn);
    if (st != QUIL_OK)
    {
        if (!reads_failing || st != QUIL_ERR_IO) printf("query %d: open %d\n", query, (int)st), failures++;
        *met = 1;
        clear_faults();
        /* An open that failed is opened again, as a caller would. */
        st = open_query(txn);
        if (st != QUIL_OK) printf("query %d: open again %d\n", query, (int)st), failures++;
    }
    for (;;)
    {
        /* Every call reads the device afresh, so the failure can strike in
           any pass and any join. */
        drop_cache();
        st = next_query(txn, line);
        if (st == QUIL_OK)
        {
            if (n < MAX_GROUPS) strcpy(got[n], line);
            n++;
            continue;
        }
        if (st == QUIL_DONE) break;
        if (!reads_failing || st != QUIL_ERR_IO)
        {
            printf("query %d: next %d after %u groups\n", query, (int)st, (unsigned)n);
            failures++;
            break;
        }
        *met = 2;
        clear_faults();
    }
    if (st == QUIL_DONE && next_query(txn, line) != QUIL_DONE) printf("query %d: a call after the end\n", query), failures++;
    clear_faults();
    return n;
}

static quil_status_t check_queries(quil_txn_t *txn, void *ctx)
{
    static char want[MAX_GROUPS][LINE];
    static char got[MAX_GROUPS][LINE];
    (void)ctx;
    for (query = 0; query < 2; query++)
    {
        int met;
        int in_next = 0;
        uint32_t skip;
        size_t i;
        const size_t n_want = run(txn, want, 0, 0U, &met);
        if (n_want < 3U || n_want > MAX_GROUPS) printf("query %d: %u groups uninterrupted\n", query, (unsigned)n_want), failures++;
        for (skip = 0U; skip < 1000000U; skip += 1U + skip / 8U)
        {
            const size_t n = run(txn, got, 1, skip, &met);
            int same = n == n_want;
            for (i = 0; same && i < n; i++) same = strcmp(got[i], want[i]) == 0;
            if (!same)
            {
                printf("query %d: reads failing from %u:", query, (unsigned)skip);
                for (i = 0; i < n && i < MAX_GROUPS; i++) printf(" (%s)", got[i]);
                printf(" want");
                for (i = 0; i < n_want; i++) printf(" (%s)", want[i]);
                printf("\n");
                failures++;
            }
            in_next += met == 2;
            /* A run that met no failure read fewer than skip blocks. */
            if (met == 0 || failures > 10) break;
        }
        if (in_next < 20) printf("query %d: %d runs met the failure in next\n", query, in_next), failures++;
    }
    return QUIL_OK;
}

int main(void)
{
    quil_status_t st;
    open_database();
    st = quil_transaction_write(&db, insert_rows, NULL);
    if (st == QUIL_OK) st = quil_transaction_read(&db, check_queries, NULL);
    if (st != QUIL_OK) printf("setup %d\n", (int)st), failures++;
    return finish_checks();
}
