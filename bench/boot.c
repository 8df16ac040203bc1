/* Boots of a table of n rows: the device bytes read and the instructions of
 * one quil_init on a fresh handle, the way a device that resets opens its
 * database. The first boot after the rows were written, a second one with
 * nothing written between, and one after a commit of one row, which is what
 * a power cut between transactions leaves. A boot is one operation; its
 * device figures are what the ops column divides.
 *
 * Beside them, what the superblock ring wears: one-row updates, each its own
 * transaction, at rows picked at random (bench_schema.h: the reading's time
 * stamp moves to the end of its index), and a boot after the last of them.
 * Every commit appends to the ring and every boot rotates it, so a change
 * that spares a boot some reads by writing the ring more shows in both. */
#include "bench.h"
#include "bench_schema.h"

typedef struct
{
    uint64_t i;
    uint64_t n;
    uint64_t k;
} ring_update_t;

static quil_status_t insert_one(quil_txn_t *txn, void *ctx)
{
    const uint64_t *row = (const uint64_t *)ctx;
    return schema_quil_insert(txn, row[0], row[1]);
}

static quil_status_t ring_update_one(quil_txn_t *txn, void *ctx)
{
    const ring_update_t *u = (const ring_update_t *)ctx;
    return schema_quil_ring_update(txn, u->i, u->n, u->k);
}

static void boot(uint64_t n, const char *phase)
{
    bench_begin(BENCH_QUIL, "boot", n, phase);
    bench_quil_boot();
    bench_end(1U, 0U, 0U);
}

static void ring_updates(uint64_t n, uint64_t ops)
{
    ring_update_t u = {0U, n, 0U};
    bench_begin(BENCH_QUIL, "ring", n, "update");
    for (u.k = 0U; u.k < ops; ++u.k)
    {
        u.i = bench_shuffle(u.k * 7919U, n);
        bench_quil_write(ring_update_one, &u);
    }
    bench_end(ops, ops, ops * bench_schema.row_bytes);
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
        ring_updates(n, o.ops);
        boot(n, "updated");
        bench_quil_close();
    }
    bench_results_close();
    return 0;
}
