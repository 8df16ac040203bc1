/* The schema's joins and grouped aggregates in a table of n rows, in one
 * read transaction: a join of the rows of a 100-row range with their parent
 * rows, at random positions, and the queries that group the whole table,
 * each run several times. Only the queries the generated code builds run
 * (bench_queries). */
#include "bench.h"
#include "bench_schema.h"

typedef struct
{
    const bench_query_t *query;
    uint64_t n;
    uint64_t runs;
    uint64_t digest;
    uint64_t rows;
} runs_t;

static quil_status_t quil_runs(quil_txn_t *txn, void *ctx)
{
    runs_t *r = (runs_t *)ctx;
    uint64_t k;
    for (k = 0U; k < r->runs; ++k)
    {
        quil_status_t st = r->query->quil_run(txn, bench_range_start(k, r->n), r->n, &r->digest, &r->rows);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

static void phase(const bench_query_t *query, uint64_t n, uint64_t runs)
{
    runs_t q = {query, n, runs, 0U, 0U};
    uint64_t sql_digest = 0U;
    uint64_t sql_rows = 0U;
    uint64_t k;
    /* A whole-table query counts per row read, as the full scan does. */
    const uint64_t ops = query->whole_table ? runs * n : runs;
    bench_begin(BENCH_QUIL, "join", n, query->phase);
    bench_quil_read(quil_runs, &q);
    bench_end(ops, 0U, 0U);
    bench_begin(BENCH_SQLITE, "join", n, query->phase);
    bench_sql_begin();
    for (k = 0U; k < runs; ++k)
    {
        query->sql_run(bench_range_start(k, n), n, &sql_digest, &sql_rows);
    }
    bench_sql_commit();
    bench_end(ops, 0U, 0U);
    if (q.rows != sql_rows || q.rows == 0U)
    {
        bench_fail("%s: %llu rows read, %llu by SQLite", query->phase, (unsigned long long)q.rows, (unsigned long long)sql_rows);
    }
    bench_same(q.digest, sql_digest, query->phase);
}

int main(int argc, char **argv)
{
    bench_options_t o = bench_parse_args(argc, argv);
    uint32_t s;
    bench_results_open(&o);
    for (s = 0U; s < o.size_count; ++s)
    {
        const uint64_t n = o.sizes[s];
        const bench_query_t *query;
        bench_open_both(&o, n, n);
        for (query = bench_queries; query->phase != NULL; ++query)
        {
            /* A grouped query rescans the table per buffer of groups, so its
               cost grows with the square of the table: at 100,000 rows it
               takes hours under callgrind. */
            if (query->whole_table && o.whole_table_max_rows != 0U && n > o.whole_table_max_rows)
            {
                continue;
            }
            const uint64_t runs = query->whole_table ? (o.ops / 100U > 0U ? o.ops / 100U : 1U) : (o.ops / 10U > 0U ? o.ops / 10U : 1U);
            phase(query, n, runs);
        }
        bench_close_both();
    }
    bench_results_close();
    return 0;
}
