/* Scans of a table of n rows: ranges of 100 rows through the schema's range
 * index at random positions, and one scan of every row in key order. */
#include "bench.h"
#include "bench_schema.h"

/* Times the same reads in Quil and then in SQLite, and checks that both saw the same rows. For
   each table size, both databases are opened and filled once, then phase runs the range scans and
   the full scan. Row counts and digests build up from zero on each side, so both must visit the
   same positions in the same order. */
typedef struct
{
    uint64_t n;
    uint64_t scans; /* 0: one full scan */
    uint64_t digest;
    uint64_t rows;
} scans_t;

static quil_status_t quil_scans(quil_txn_t *txn, void *ctx)
{
    scans_t *s = (scans_t *)ctx;
    uint64_t k;
    if (s->scans == 0U)
    {
        return schema_quil_full_scan(txn, &s->digest, &s->rows);
    }
    for (k = 0U; k < s->scans; ++k)
    {
        quil_status_t st = schema_quil_range(txn, bench_range_start(k, s->n), s->n, &s->digest, &s->rows);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

static void phase(const char *name, uint64_t n, uint64_t scans)
{
    scans_t q = {n, scans, 0U, 0U};
    uint64_t sql_digest = 0U;
    uint64_t sql_rows = 0U;
    uint64_t k;
    /* A full scan counts its rows as operations, a range run its scans. */
    const uint64_t ops = scans == 0U ? n : scans;
    bench_begin(BENCH_QUIL, "scan", n, name);
    bench_quil_read(quil_scans, &q);
    bench_end(ops, 0U, 0U);
    bench_begin(BENCH_SQLITE, "scan", n, name);
    bench_sql_begin();
    if (scans == 0U)
    {
        schema_sql_full_scan(&sql_digest, &sql_rows);
    }
    /* Runs zero times after a full scan. */
    for (k = 0U; k < scans; ++k)
    {
        schema_sql_range(bench_range_start(k, n), n, &sql_digest, &sql_rows);
    }
    bench_sql_commit();
    bench_end(ops, 0U, 0U);
    /* Ranges are capped by the table: 3 scans of 40 rows must read 120. */
    if (q.rows != sql_rows || q.rows != (scans == 0U ? n : scans * (n < BENCH_RANGE_ROWS ? n : BENCH_RANGE_ROWS)))
    {
        bench_fail("%s: %llu rows read, %llu by SQLite", name, (unsigned long long)q.rows, (unsigned long long)sql_rows);
    }
    bench_same(q.digest, sql_digest, name);
}

int main(int argc, char **argv)
{
    bench_options_t o = bench_parse_args(argc, argv);
    uint32_t s;
    bench_results_open(&o);
    for (s = 0U; s < o.size_count; ++s)
    {
        const uint64_t n = o.sizes[s];
        bench_open_both(&o, n, n);
        /* At least 1, since 0 would select the full scan: 9 ops give 1, 50 give 5. */
        phase("range100", n, o.ops / 10U > 0U ? o.ops / 10U : 1U);
        phase("full", n, 0U);
        bench_close_both();
    }
    bench_results_close();
    return 0;
}
