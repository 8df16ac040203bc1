/* Boots of a table of n rows: the device bytes read and the instructions of
 * one quil_init on a fresh handle, the way a device that resets opens its
 * database. The first boot after the rows were written, a second one with
 * nothing written between, and one after a commit of one row, which is what
 * a power cut between transactions leaves. A boot is one operation; its
 * device figures are what the ops column divides. */
#include "bench.h"
#include "bench_schema.h"

static quil_status_t insert_one(quil_txn_t *txn, void *ctx)
{
    const uint64_t *row = (const uint64_t *)ctx;
    return schema_quil_insert(txn, row[0], row[1]);
}

static void boot(uint64_t n, const char *phase)
{
    bench_begin(BENCH_QUIL, "boot", n, phase);
    bench_quil_boot();
    bench_end(1U, 0U, 0U);
}

int main(int argc, char **argv)
{
    bench_options_t o = bench_parse_args(argc, argv);
    uint32_t s;
    bench_results_open(&o);
    for (s = 0U; s < o.size_count; ++s)
    {
        const uint64_t n = o.sizes[s];
        uint64_t row[2];
        bench_quil_open();
        schema_parents(BENCH_QUIL, n + 1U);
        bench_insert_rows(BENCH_QUIL, 0U, n, n, 100U);
        boot(n, "first");
        boot(n, "again");
        row[0] = n;
        row[1] = n;
        bench_quil_write(insert_one, row);
        boot(n, "commit");
        bench_quil_close();
    }
    bench_results_close();
    return 0;
}
