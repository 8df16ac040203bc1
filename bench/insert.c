/* Inserts into a table of n rows, filled beforehand outside the measured
 * phases: ops rows in transactions of 100, then ops rows one per
 * transaction. Measuring at a size rather than over the growth to it keeps
 * the counted part of a large size short under callgrind. */
#include "bench.h"
#include "bench_schema.h"

static void run(bench_engine_t engine, const bench_options_t *o, uint64_t n)
{
    const uint64_t user = bench_schema.row_bytes;
    bench_begin(engine, "insert", n, "txn100");
    bench_insert_rows(engine, n, n + o->ops, n, 100U);
    bench_end(o->ops, o->ops, o->ops * user);
    bench_begin(engine, "insert", n, "txn1");
    bench_insert_rows(engine, n + o->ops, n + 2U * o->ops, n, 1U);
    bench_end(o->ops, o->ops, o->ops * user);
}

int main(int argc, char **argv)
{
    bench_options_t o = bench_parse_args(argc, argv);
    uint32_t s;
    bench_results_open(&o);
    for (s = 0U; s < o.size_count; ++s)
    {
        const uint64_t n = o.sizes[s];
        bench_open_both(&o, n + 2U * o.ops, n);
        run(BENCH_QUIL, &o, n);
        run(BENCH_SQLITE, &o, n);
        bench_same_rows("insert");
        bench_close_both();
    }
    bench_results_close();
    return 0;
}
