/* Point lookups in a table of n rows: by primary key and through the
 * unique index, rows picked at random, all in one read transaction. */
#include "bench.h"
#include "bench_schema.h"

/* Measures single-row reads in both engines and checks that they returned the same data. For each
   size, phase runs the Quil lookups through the quil_lookups callback, repeats the same picks in
   SQLite and compares the two digests. The struct carries the parameters into the callback and the
   digest out of it. */
typedef struct
{
    uint64_t n;
    uint64_t ops;
    bool unique;
    uint64_t digest;
} lookups_t;

/* Depends on k and n alone, so both engines visit the same rows in the same order, as the chained
   digest requires. */
static uint64_t pick(uint64_t k, uint64_t n)
{
    return bench_shuffle(k * 7919U, n);
}

static quil_status_t quil_lookups(quil_txn_t *txn, void *ctx)
{
    lookups_t *l = (lookups_t *)ctx;
    uint64_t k;
    for (k = 0U; k < l->ops; ++k)
    {
        quil_status_t st = l->unique ? schema_quil_get_unique(txn, pick(k, l->n), l->n, &l->digest) : schema_quil_get(txn, pick(k, l->n), l->n, &l->digest);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

static void phase(const char *name, bool unique, uint64_t n, uint64_t ops)
{
    lookups_t l = {n, ops, unique, 0U};
    uint64_t sql_digest = 0U;
    uint64_t k;
    bench_begin(BENCH_QUIL, "lookup", n, name);
    bench_quil_read(quil_lookups, &l);
    bench_end(ops, 0U, 0U);
    bench_begin(BENCH_SQLITE, "lookup", n, name);
    /* Without an explicit transaction SQLite would open one for each SELECT. */
    bench_sql_begin();
    for (k = 0U; k < ops; ++k)
    {
        if (unique)
        {
            schema_sql_get_unique(pick(k, n), n, &sql_digest);
        }
        else
        {
            schema_sql_get(pick(k, n), n, &sql_digest);
        }
    }
    bench_sql_commit();
    bench_end(ops, 0U, 0U);
    /* Compared after both measured phases have ended. */
    bench_same(l.digest, sql_digest, name);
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
        phase("pk", false, n, o.ops);
        phase("unique", true, n, o.ops);
        bench_close_both();
    }
    bench_results_close();
    return 0;
}
