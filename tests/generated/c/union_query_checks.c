/* Checks of the UNION pipelines on the RAM flash simulator, for the schema of
 * UnionSelectTest.FailedScansEndOrResume (union_select_test.cc). The table
 * scan that every branch reads through is wrapped at link time
 * (-Wl,--wrap=quil_t_scan_open,--wrap=quil_t_scan_next), so that any one of
 * its calls can be made to fail with a chosen status:
 *   damage:      a failing scan call in any branch ends a UNION ALL with
 *                that status (QUIL_ERR_CORRUPT and QUIL_ERR_IO alike) after
 *                the rows before it, never with a shortened QUIL_DONE.
 *   unreadable:  the table's last leaf unreadable in every replica on the
 *                device ends every UNION form with the error a plain scan
 *                of the table meets there, never with QUIL_DONE, a UNION ALL
 *                handing out the rows before it first; the leaf's bits
 *                flipped in every replica lose its rows (a data-loss
 *                report), and every form gives exactly the rows left.
 *   interrupted: a scan call failing once in any pass of a multi-pass UNION
 *                or any batch fill of a sorted UNION fails that open or next
 *                call; calling next again completes the result exactly, no
 *                row lost or repeated. The buffers hold a few rows only
 *                (QUIL_QUERY_<NAME>_SORT_BUFFER defined by the build), so
 *                that there are many passes and fills.
 * Usage: union_query_checks damage|interrupted|unreadable; prints
 * "failures <n>". */
#include "generated/c/query_checks.h"

#define ROWS 40U
#define MAX_OUT 256U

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

typedef struct
{
    uint32_t first;
    uint32_t last;
} id_range_t;

static quil_status_t insert_rows(quil_txn_t *txn, void *ctx)
{
    const id_range_t *range = (const id_range_t *)ctx;
    uint32_t i;
    for (i = range->first; i <= range->last; i++)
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

/* Rows 1..rows, v = id % 5, written a few hundred per transaction. */
static void fresh_database_of(uint32_t rows)
{
    id_range_t range;
    open_database();
    for (range.first = 1U; range.first <= rows; range.first += 250U)
    {
        range.last = range.first + 249U < rows ? range.first + 249U : rows;
        CHECK(quil_transaction_write(&db, insert_rows, &range) == QUIL_OK);
    }
}

static void fresh_database(void) { fresh_database_of(ROWS); }

/* ---- damage -------------------------------------------------------------------- */

typedef struct
{
    uint32_t ids[MAX_OUT];
    uint32_t count;
    uint32_t errors;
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
}

/* ---- interrupted ----------------------------------------------------------------- */

/* Runs a query to its end, calling next again after every failed call (open
   included); errors counts the failed calls. */
#define RUN_RESUMING(query)                                                                   \
    static quil_status_t resume_##query(quil_txn_t *txn, void *ctx)                           \
    {                                                                                         \
        result_t *res = (result_t *)ctx;                                                      \
        quil_query_##query##_iter_t it;                                                       \
        quil_query_##query##_row_t row;                                                       \
        quil_status_t st = quil_query_##query##_open(txn, &it);                              \
        uint32_t calls = 0U;                                                                  \
        res->count = 0U;                                                                      \
        res->errors = st == QUIL_OK ? 0U : 1U;                                                \
        while (calls++ < 4U * MAX_OUT)                                                        \
        {                                                                                     \
            st = quil_query_##query##_next(txn, &it, &row);                                   \
            if (st == QUIL_DONE) break;                                                       \
            if (st != QUIL_OK)                                                                \
            {                                                                                 \
                res->errors++;                                                                \
                continue;                                                                     \
            }                                                                                 \
            if (res->count < MAX_OUT) res->ids[res->count] = row.id;                          \
            res->count++;                                                                     \
        }                                                                                     \
        res->end = st;                                                                        \
        return QUIL_OK;                                                                       \
    }

RUN_RESUMING(merged)
RUN_RESUMING(sorted_all)
RUN_RESUMING(sorted_set)

static void check_resumes(const char *name, quil_txn_fn run, uint32_t expected_rows)
{
    result_t whole;
    unsigned long calls;
    unsigned long at;
    unsigned long resumed = 0U;
    fail_call(0U, QUIL_OK);
    CHECK(quil_transaction_read(&db, run, &whole) == QUIL_OK);
    calls = scan_calls;
    if (whole.end != QUIL_DONE || whole.errors != 0U || whole.count != expected_rows)
    {
        printf("%s: %u rows, %u errors, end %d\n", name, (unsigned)whole.count, (unsigned)whole.errors, (int)whole.end);
        failures++;
        return;
    }
    /* A sample of the calls, denser at the start, and the last one. */
    for (at = 1U; at <= calls; at = at == calls ? calls + 1U : (at + 1U + at / 16U < calls ? at + 1U + at / 16U : calls))
    {
        result_t cut;
        uint32_t i;
        int same = 1;
        fail_call(at, QUIL_ERR_IO);
        CHECK(quil_transaction_read(&db, run, &cut) == QUIL_OK);
        same = cut.end == QUIL_DONE && cut.errors == 1U && cut.count == whole.count;
        for (i = 0U; same && i < cut.count; i++) same = cut.ids[i] == whole.ids[i];
        if (!same)
        {
            printf("%s: failing scan call %lu of %lu: %u rows, %u errors, end %d\n", name, at, calls,
                   (unsigned)cut.count, (unsigned)cut.errors, (int)cut.end);
            failures++;
        }
        resumed++;
    }
    fail_call(0U, QUIL_OK);
    CHECK(resumed > 0U);
}

static void check_interrupted(void)
{
    fresh_database();
    /* v = i % 5 over ids 1..40; "merged": v < 3 or v >= 2 or id > 30, each row once. */
    check_resumes("merged", resume_merged, ROWS);
    /* v < 3 (24 rows) and v >= 2 (24 rows), v = 2 twice, first 30 by v descending. */
    check_resumes("sorted_all", resume_sorted_all, 30U);
    /* v < 3 or v >= 1: every row once. */
    check_resumes("sorted_set", resume_sorted_set, ROWS);
}

/* ---- unreadable -------------------------------------------------------------- */

/* Enough rows for a tree of several leaves. */
#define WIDE_ROWS 400U

/* A run to the end: the rows handed out, the largest id among them, and
   the status that ended it (that of a failed open included). */
typedef struct
{
    uint32_t count;
    uint32_t max_id;
    quil_status_t end;
} tally_t;

/* The ids a plain scan handed out. */
static unsigned char present[WIDE_ROWS + 1U];

#define RUN_TO_END(query)                                                                     \
    static quil_status_t tally_##query(quil_txn_t *txn, void *ctx)                            \
    {                                                                                         \
        tally_t *res = (tally_t *)ctx;                                                        \
        quil_query_##query##_iter_t it;                                                       \
        quil_query_##query##_row_t row;                                                       \
        memset(res, 0, sizeof(*res));                                                         \
        res->end = quil_query_##query##_open(txn, &it);                                      \
        if (res->end != QUIL_OK) return QUIL_OK;                                              \
        while ((res->end = quil_query_##query##_next(txn, &it, &row)) == QUIL_OK &&           \
               res->count <= 4U * WIDE_ROWS)                                                  \
        {                                                                                     \
            res->count++;                                                                     \
            if (row.id > res->max_id) res->max_id = row.id;                                   \
        }                                                                                     \
        return QUIL_OK;                                                                       \
    }

RUN_TO_END(halves)
RUN_TO_END(merged)
RUN_TO_END(sorted_all)
RUN_TO_END(sorted_set)

static quil_status_t tally_scan(quil_txn_t *txn, void *ctx)
{
    tally_t *res = (tally_t *)ctx;
    quil_t_iter_t it;
    quil_t_row_t row;
    memset(res, 0, sizeof(*res));
    res->end = quil_t_scan_open(txn, &it);
    if (res->end != QUIL_OK) return QUIL_OK;
    memset(present, 0, sizeof(present));
    while ((res->end = quil_t_scan_next(txn, &it, &row)) == QUIL_OK)
    {
        if (row.id <= WIDE_ROWS) present[row.id] = 1U;
        res->count++;
        if (row.id > res->max_id) res->max_id = row.id;
    }
    return QUIL_OK;
}

/* A plain scan from a cold cache; the device reads it made are in the
   simulator's log. */
static tally_t logged_scan(void)
{
    tally_t res;
    drop_cache();
    flash_sim_log_clear(sim);
    CHECK(quil_transaction_read(&db, tally_scan, &res) == QUIL_OK);
    return res;
}

/* The blocks the logged scan read, each once, in the order of their first
   read. */
static uint32_t blocks_read(uint64_t *blocks, uint32_t cap)
{
    uint32_t n = 0U;
    uint64_t i;
    for (i = 0U; i < flash_sim_log_size(sim); i++)
    {
        flash_sim_log_entry_t entry;
        uint32_t k;
        if (!flash_sim_log_entry(sim, i, &entry) || entry.op != FLASH_SIM_OP_READ) continue;
        for (k = 0U; k < n && blocks[k] != entry.block; k++) {}
        if (k == n && n < cap) blocks[n++] = entry.block;
    }
    return n;
}

typedef struct
{
    const char *name;
    quil_txn_fn run;
} form_t;

static const form_t kForms[] = {
    {"UNION ALL", tally_halves},
    {"UNION", tally_merged},
    {"UNION ALL with ORDER BY", tally_sorted_all},
    {"UNION with ORDER BY", tally_sorted_set},
};

/* Every form ends as the plain scan did. After a complete scan each gives
   its rows over the ids the scan handed out; after a failed one a UNION ALL
   first hands out its first branch's rows (v < 3) among them, in key order. */
static void expect_forms(const char *damage, const tally_t *scan)
{
    uint32_t want[sizeof(kForms) / sizeof(kForms[0])] = {0U, 0U, 0U, 0U};
    uint32_t first_branch = 0U;
    uint32_t id;
    size_t f;
    for (id = 1U; id <= WIDE_ROWS; id++)
    {
        const uint32_t accepted = (id % 5U < 3U ? 1U : 0U) + (id % 5U >= 2U ? 1U : 0U);
        if (!present[id]) continue;
        first_branch += id % 5U < 3U ? 1U : 0U;
        /* halves and sorted_all: v < 3 and v >= 2, v = 2 twice; merged and
           sorted_set: each row once. */
        want[0] += accepted;
        want[1]++;
        want[2] += accepted;
        want[3]++;
    }
    if (want[2] > 30U) want[2] = 30U; /* sorted_all's LIMIT */
    for (f = 0U; f < sizeof(kForms) / sizeof(kForms[0]); f++)
    {
        tally_t got;
        int same;
        CHECK(quil_transaction_read(&db, kForms[f].run, &got) == QUIL_OK);
        if (scan->end == QUIL_DONE)
        {
            same = got.end == QUIL_DONE && got.count == want[f];
        }
        else
        {
            same = got.end == scan->end && (f != 0U || got.count == first_branch);
        }
        if (!same)
        {
            printf("%s, %s: %u rows, end %d; the scan: %u rows, end %d\n", damage, kForms[f].name,
                   (unsigned)got.count, (int)got.end, (unsigned)scan->count, (int)scan->end);
            failures++;
        }
    }
}

static void check_unreadable(void)
{
    uint64_t blocks[QUIL_BLOCK_COUNT];
    uint32_t n;
    uint32_t r;
    tally_t scan;
    fresh_database_of(WIDE_ROWS);
    scan = logged_scan();
    CHECK(scan.end == QUIL_DONE && scan.count == WIDE_ROWS);
    /* A block is read with all its replicas side by side, and the last leaf
       last of all: its replicas are the last blocks a cold scan reads. */
    n = blocks_read(blocks, QUIL_BLOCK_COUNT);
    if (n <= 2U * QUIL_TABLE_T_REPLICAS)
    {
        printf("the scan read %u blocks: no leaf to damage\n", (unsigned)n);
        failures++;
        return;
    }

    /* From here on the scans report the leaf they cannot read. */
    reads_failing = 1;
    for (r = 0U; r < QUIL_TABLE_T_REPLICAS; r++)
    {
        flash_sim_fault_t fault;
        memset(&fault, 0, sizeof fault);
        fault.op = FLASH_SIM_OP_READ;
        fault.block = blocks[n - 1U - r];
        fault.count = FLASH_SIM_FOREVER;
        CHECK(flash_sim_add_fault(sim, &fault));
    }
    scan = logged_scan();
    CHECK(scan.end != QUIL_DONE && scan.end != QUIL_OK && scan.count > 0U && scan.count < WIDE_ROWS);
    expect_forms("read failures", &scan);
    flash_sim_clear_faults(sim);

    for (r = 0U; r < QUIL_TABLE_T_REPLICAS; r++) flash_sim_flip_bit(sim, blocks[n - 1U - r], 24U, 3U);
    scan = logged_scan();
    CHECK(scan.count > 0U && scan.count < WIDE_ROWS);
    expect_forms("flipped bits", &scan);
}

int main(int argc, char **argv)
{
    if (argc < 2)
    {
        puts("usage: union_query_checks damage|interrupted|unreadable");
        return 0;
    }
    if (strcmp(argv[1], "damage") == 0) check_damage();
    if (strcmp(argv[1], "interrupted") == 0) check_interrupted();
    if (strcmp(argv[1], "unreadable") == 0) check_unreadable();
    return finish_checks();
}
