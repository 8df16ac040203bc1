/* The multi-pass sort against exact id lists: the worked example (a buffer
 * of 2), NaN keys with a buffer of 1, window ranks over a run of equal keys
 * that spans two passes, and passes interrupted by read failures: every
 * read from the n-th on fails, for growing n, until the call that meets
 * the failure returns it; the failure is cleared and next goes on, and the
 * whole result must come out as an uninterrupted run gives it, no row lost
 * or repeated, with the same numbers and ranks. Buffer sizes are defined on
 * the command line; the wide query's divides its rows, so that the last
 * rescan finds nothing. */
#include <math.h>

#include "generated/c/query_checks.h"

static void expect(const char *what, const uint32_t *got, size_t n_got, const uint32_t *want,
                   size_t n_want)
{
    size_t i;
    int same = n_got == n_want;
    for (i = 0; same && i < n_got; i++) same = got[i] == want[i];
    if (same) return;
    failures++;
    printf("%s:", what);
    for (i = 0; i < n_got && i < 40; i++) printf(" %u", (unsigned)got[i]);
    printf(" want");
    for (i = 0; i < n_want && i < 40; i++) printf(" %u", (unsigned)want[i]);
    printf("\n");
}

#define WIDE_ROWS 300U

static quil_status_t insert_rows(quil_txn_t *txn, void *ctx)
{
    static const int32_t ks[][2] = {{1, 5}, {2, 3}, {3, 5}, {4, 1}, {5, 3}};
    static const int32_t scores[] = {7, 9, 4, 7, 7};
    quil_status_t st = QUIL_OK;
    uint32_t i;
    (void)ctx;
    for (i = 0; i < 5U && st == QUIL_OK; i++)
    {
        quil_p_row_t p;
        quil_s_row_t s;
        memset(&p, 0, sizeof p);
        p.id = (uint32_t)ks[i][0];
        p.k = ks[i][1];
        st = quil_p_insert(txn, &p);
        memset(&s, 0, sizeof s);
        s.id = i + 1U;
        s.score = scores[i];
        if (st == QUIL_OK) st = quil_s_insert(txn, &s);
    }
    for (i = 0; i < 3U && st == QUIL_OK; i++)
    {
        static const double fs[] = {2.0, NAN, 1.0};
        quil_n_row_t n;
        memset(&n, 0, sizeof n);
        n.id = i + 1U;
        n.f = fs[i];
        st = quil_n_insert(txn, &n);
    }
    for (i = 1U; i <= WIDE_ROWS && st == QUIL_OK; i++)
    {
        quil_w_row_t w;
        memset(&w, 0, sizeof w);
        w.id = i;
        w.v = (int32_t)((i * 17U) % 7U);
        if (i % 11U == 0U) quil_w_set_null_v(&w);
        st = quil_w_insert(txn, &w);
    }
    return st;
}

static quil_status_t check_examples(quil_txn_t *txn, void *ctx)
{
    static const uint32_t by_k[] = {4U, 2U, 5U, 1U, 3U};
    /* NaN after every number, each row once. */
    static const uint32_t by_f[] = {3U, 1U, 2U};
    /* Scores 9, 7, 7, 7, 4 with two rows a pass. */
    static const uint32_t ranked_ids[] = {2U, 1U, 4U, 5U, 3U};
    static const uint32_t ranked_numbers[] = {1U, 2U, 3U, 4U, 5U};
    static const uint32_t ranked_ranks[] = {1U, 2U, 2U, 2U, 5U};
    uint32_t got[8], numbers[8], ranks[8];
    size_t n = 0;
    int calls = 0;
    quil_status_t st;
    (void)ctx;
    {
        quil_query_by_k_iter_t it;
        quil_query_by_k_row_t row;
        st = quil_query_by_k_open(txn, &it);
        while (st == QUIL_OK && n < 8 && (st = quil_query_by_k_next(txn, &it, &row)) == QUIL_OK) got[n++] = row.id;
        if (st != QUIL_DONE) printf("by_k ended with %d\n", (int)st), failures++;
        expect("worked example", got, n, by_k, 5);
    }
    {
        quil_query_by_f_iter_t it;
        quil_query_by_f_row_t row;
        n = 0;
        st = quil_query_by_f_open(txn, &it);
        while (st == QUIL_OK && n < 8)
        {
            calls++;
            st = quil_query_by_f_next(txn, &it, &row);
            if (st == QUIL_OK) got[n++] = row.id;
        }
        if (st != QUIL_DONE || calls != 4) printf("by_f: status %d on call %d\n", (int)st, calls), failures++;
        expect("NaN keys", got, n, by_f, 3);
    }
    {
        quil_query_ranked_iter_t it;
        quil_query_ranked_row_t row;
        n = 0;
        st = quil_query_ranked_open(txn, &it);
        while (st == QUIL_OK && n < 8 && (st = quil_query_ranked_next(txn, &it, &row)) == QUIL_OK)
        {
            got[n] = row.row.id;
            numbers[n] = row.row_number;
            ranks[n++] = row.rank;
        }
        if (st != QUIL_DONE) printf("ranked ended with %d\n", (int)st), failures++;
        expect("ranked ids", got, n, ranked_ids, 5);
        expect("ranked numbers", numbers, n, ranked_numbers, 5);
        expect("ranked ranks", ranks, n, ranked_ranks, 5);
    }
    return QUIL_OK;
}

typedef struct
{
    uint32_t id, number, rank;
} ranked_t;

static ranked_t clean[WIDE_ROWS];
static ranked_t faulted[WIDE_ROWS + 8U];

/* The whole result; with skip set, reads fail from the skip-th on until a
   call returns the failure, which is then cleared. Where: 0 none, 1 open,
   2 a next that then hands out a row, 3 a next after which the result
   ends (the last rescan). */
static size_t run_wide(quil_txn_t *txn, ranked_t *out, size_t cap, int faulting, uint32_t skip,
                       int *where)
{
    quil_query_wide_v_iter_t it;
    quil_query_wide_v_row_t row;
    quil_status_t st;
    size_t n = 0;
    *where = 0;
    if (faulting) fail_reads_from(skip);
    st = quil_query_wide_v_open(txn, &it);
    if (st != QUIL_OK)
    {
        if (!faulting || st != QUIL_ERR_IO) printf("open %d\n", (int)st), failures++;
        *where = 1;
        clear_faults();
    }
    for (;;)
    {
        st = quil_query_wide_v_next(txn, &it, &row);
        if (st == QUIL_OK)
        {
            if (*where == -1) *where = 2;
            if (n < cap)
            {
                out[n].id = row.row.id;
                out[n].number = row.row_number;
                out[n].rank = row.rank;
            }
            n++;
            continue;
        }
        if (st == QUIL_DONE) break;
        if (!reads_failing || st != QUIL_ERR_IO || *where != 0)
        {
            printf("next %d after %u rows\n", (int)st, (unsigned)n);
            failures++;
            break;
        }
        *where = -1;
        clear_faults();
    }
    if (*where == -1) *where = 3;
    clear_faults();
    return n;
}

/* The order key of a wide row: NULL above every value, as it comes first
   descending. */
static int32_t wide_key(uint32_t id)
{
    return id % 11U == 0U ? 1000 : (int32_t)((id * 17U) % 7U);
}

static quil_status_t check_interrupted_passes(quil_txn_t *txn, void *ctx)
{
    read_sweep_t sweep;
    int seen[4] = {0, 0, 0, 0};
    int where;
    size_t i;
    size_t n = run_wide(txn, clean, WIDE_ROWS, 0, 0U, &where);
    (void)ctx;
    if (n != WIDE_ROWS || clean[0].number != 1U || clean[0].rank != 1U)
    {
        printf("uninterrupted run: %u rows\n", (unsigned)n);
        failures++;
        return QUIL_OK;
    }
    /* v descending with NULL first, ties by id; ranks over v. */
    for (i = 1; i < n; i++)
    {
        const int32_t v = wide_key(clean[i].id);
        const int32_t prev = wide_key(clean[i - 1].id);
        if (clean[i].number != (uint32_t)i + 1U || v > prev || (v == prev && clean[i].id < clean[i - 1].id) ||
            clean[i].rank != (v == prev ? clean[i - 1].rank : clean[i].number))
        {
            printf("uninterrupted run: row %u id %u number %u rank %u\n", (unsigned)i,
                   (unsigned)clean[i].id, (unsigned)clean[i].number, (unsigned)clean[i].rank);
            failures++;
            return QUIL_OK;
        }
    }
    for (sweep = read_sweep(24U); !sweep.done && sweep.skip < 1000000U; read_sweep_next(&sweep, where != 0))
    {
        const uint32_t skip = sweep.skip;
        n = run_wide(txn, faulted, WIDE_ROWS + 8U, 1, skip, &where);
        seen[where]++;
        if (n != WIDE_ROWS || memcmp(faulted, clean, sizeof clean) != 0)
        {
            size_t at = 0;
            while (at < WIDE_ROWS && at < n && memcmp(&faulted[at], &clean[at], sizeof clean[0]) == 0) at++;
            printf("reads failing from %u (where %d): %u rows, first difference at %u\n", (unsigned)skip,
                   where, (unsigned)n, (unsigned)at);
            if (++failures > 10) break;
        }
    }
    if (seen[1] == 0 || seen[2] == 0 || seen[3] == 0)
    {
        printf("failures in open %d, in a rescan %d, in the last rescan %d\n", seen[1], seen[2], seen[3]);
        failures++;
    }
    return QUIL_OK;
}

int main(void)
{
    quil_status_t st;
    open_database();
    st = quil_transaction_write(&db, insert_rows, NULL);
    if (st == QUIL_OK) st = quil_transaction_read(&db, check_examples, NULL);
    if (st == QUIL_OK) st = quil_transaction_read(&db, check_interrupted_passes, NULL);
    if (st != QUIL_OK)
    {
        printf("setup %d\n", (int)st);
        return 1;
    }
    return finish_checks();
}
