/* Joins whose reads of one table fail part-way through: the failing table
 * is the hash join's inner side, read again by every batch refill, and the
 * outer table of a FULL join, probed for every inner row of its second
 * pass. Reads of the table's blocks fail from a growing point of the result
 * on until the call that meets the failure returns it; the failure is then
 * cleared and next goes on. The whole result must come out as an
 * uninterrupted run gives it, in the same order, no pair lost or repeated.
 * The hash join's buffer is defined on the command line. */
#include "generated/c/query_checks.h"
#include "generated/c/replica_faults.h"

#define ROWS 60U
#define MAX_PAIRS 1024U

typedef struct
{
    int32_t left, right;
} pair_t;

static quil_status_t insert_rows(quil_txn_t *txn, void *ctx)
{
    quil_status_t st = QUIL_OK;
    uint32_t i;
    (void)ctx;
    for (i = 1U; i <= ROWS && st == QUIL_OK; i++)
    {
        /* a.k reaches 13 and 14, which no b row has; b rows come in pairs
           that no a row matches, so a probe that fails right after one
           such row is handed out is one that must be repeated. */
        quil_a_row_t a;
        quil_b_row_t b;
        memset(&a, 0, sizeof a);
        a.id = (int32_t)i;
        a.k = (uint8_t)(i % 15U);
        st = quil_a_insert(txn, &a);
        memset(&b, 0, sizeof b);
        b.id = (int32_t)(i * 2U);
        b.k = (uint8_t)((i * 3U) % 13U + (i % 4U <= 1U ? 20U : 0U));
        if (st == QUIL_OK) st = quil_b_insert(txn, &b);
    }
    return st;
}

/* Every read of a table's root blocks fails; the tables here are one leaf
   each, so that is every read of the table. */
static void fail_table_reads(quil_txn_t *txn, uint32_t table_id)
{
    const quil_block_ref_t *root = &txn->sb->table_roots[table_id];
    uint8_t r;
    for (r = 0U; r < QUIL_MAX_DATA_REPLICAS; ++r)
    {
        if (root->replicas[r] != 0U && !fail_replica(sim, root->replicas[r], FLASH_SIM_OP_READ)) printf("fault table full\n"), failures++;
    }
    drop_cache();
    reads_failing = 1;
}

/* One run of a join query; when fail_at is not NO_FAULT, reads of the table
   fail from the row of that index on until a call returns the failure
   (*met then set). The missing side of a pair is its zero key. */
#define NO_FAULT ((size_t)-1)
#define JOIN_RUN(name, left_member, right_member)                                                   \
    static size_t run_##name(quil_txn_t *txn, pair_t *out, size_t fail_at, uint32_t table, int *met) \
    {                                                                                               \
        quil_query_##name##_iter_t it;                                                              \
        quil_query_##name##_row_t row;                                                              \
        quil_status_t st;                                                                           \
        size_t n = 0;                                                                               \
        *met = 0;                                                                                   \
        st = quil_query_##name##_open(txn, &it);                                                    \
        if (st != QUIL_OK)                                                                          \
        {                                                                                           \
            printf(#name " open %d\n", (int)st);                                                    \
            failures++;                                                                             \
            return 0;                                                                               \
        }                                                                                           \
        for (;;)                                                                                    \
        {                                                                                           \
            if (n == fail_at && !*met && !reads_failing) fail_table_reads(txn, table);              \
            st = quil_query_##name##_next(txn, &it, &row);                                          \
            if (st == QUIL_OK)                                                                      \
            {                                                                                       \
                if (n < MAX_PAIRS)                                                                  \
                {                                                                                   \
                    out[n].left = row.left_member.id;                                               \
                    out[n].right = row.right_member.id;                                             \
                }                                                                                   \
                n++;                                                                                \
                continue;                                                                           \
            }                                                                                       \
            if (st == QUIL_DONE) break;                                                             \
            if (!reads_failing || st != QUIL_ERR_IO)                                                \
            {                                                                                       \
                printf(#name " next %d after %u rows\n", (int)st, (unsigned)n);                    \
                failures++;                                                                         \
                break;                                                                              \
            }                                                                                       \
            *met = 1;                                                                               \
            clear_faults();                                                                         \
        }                                                                                           \
        clear_faults();                                                                             \
        return n;                                                                                   \
    }

JOIN_RUN(full_join, a, b)
JOIN_RUN(hash_join, a, b)

static pair_t clean[MAX_PAIRS];
static pair_t faulted[MAX_PAIRS];

typedef size_t (*run_fn)(quil_txn_t *, pair_t *, size_t, uint32_t, int *);

/* Failures from every row index on that the table's reads can reach (first
   at the earliest); each interrupted run gives the uninterrupted result,
   and at least `interrupted` of them meet the failure. */
static void check_query(quil_txn_t *txn, const char *name, run_fn run, uint32_t table, size_t first,
                        size_t interrupted)
{
    int met;
    size_t at;
    size_t i;
    size_t hits = 0;
    const size_t n = run(txn, clean, NO_FAULT, table, &met);
    if (n <= first || n > MAX_PAIRS)
    {
        printf("%s: %u rows uninterrupted\n", name, (unsigned)n);
        failures++;
        return;
    }
    for (at = first; at <= n; at++)
    {
        const size_t got = run(txn, faulted, at, table, &met);
        int same = got == n;
        for (i = 0; same && i < n; i++) same = faulted[i].left == clean[i].left && faulted[i].right == clean[i].right;
        hits += (size_t)met;
        if (same) continue;
        printf("%s: failure from row %u: %u rows, want %u\n", name, (unsigned)at, (unsigned)got, (unsigned)n);
        for (i = 0; i < got && i < n && i < MAX_PAIRS; i++)
        {
            if (faulted[i].left != clean[i].left || faulted[i].right != clean[i].right)
            {
                printf("  first difference at row %u: %d|%d, want %d|%d\n", (unsigned)i, (int)faulted[i].left,
                       (int)faulted[i].right, (int)clean[i].left, (int)clean[i].right);
                break;
            }
        }
        failures++;
        return;
    }
    if (hits < interrupted)
    {
        printf("%s: %u runs met the failure, want at least %u\n", name, (unsigned)hits, (unsigned)interrupted);
        failures++;
    }
}

/* The FULL join's second pass begins at its first row without an outer
   side. */
static size_t second_pass_start(quil_txn_t *txn)
{
    int met;
    size_t i;
    const size_t n = run_full_join(txn, clean, NO_FAULT, QUIL_TABLE_A_ID, &met);
    for (i = 0; i < n && i < MAX_PAIRS; i++)
    {
        if (clean[i].left == 0) return i;
    }
    printf("full_join: no second pass\n");
    failures++;
    return n;
}

static quil_status_t check_interrupted_joins(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    /* The probe of the second pass reads the outer table a. */
    check_query(txn, "full_join", run_full_join, QUIL_TABLE_A_ID, second_pass_start(txn), 10U);
    /* The hash join's inner side is a: every refill reads it. */
    check_query(txn, "hash_join", run_hash_join, QUIL_TABLE_A_ID, 0U, 10U);
    return QUIL_OK;
}

int main(void)
{
    quil_status_t st;
    open_database();
    st = quil_transaction_write(&db, insert_rows, NULL);
    if (st == QUIL_OK) st = quil_transaction_read(&db, check_interrupted_joins, NULL);
    if (st != QUIL_OK) printf("setup %d\n", (int)st), failures++;
    return finish_checks();
}
