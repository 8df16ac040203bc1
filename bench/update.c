/* Updates and deletes by key in a table of n rows, one row per transaction:
 * rows picked at random get a new value (and, where the schema indexes it,
 * a new indexed value), then other rows are deleted. */
#include "bench.h"
#include "bench_schema.h"

typedef struct
{
    uint64_t i;
    uint64_t n;
} row_ref_t;

static uint64_t pick(uint64_t k, uint64_t n)
{
    return bench_shuffle(k * 7919U, n);
}

static quil_status_t quil_update_one(quil_txn_t *txn, void *ctx)
{
    const row_ref_t *r = (const row_ref_t *)ctx;
    return schema_quil_update(txn, r->i, r->n);
}

static quil_status_t quil_delete_one(quil_txn_t *txn, void *ctx)
{
    const row_ref_t *r = (const row_ref_t *)ctx;
    return schema_quil_delete(txn, r->i, r->n);
}

static void phase(const char *name, bool deletes, uint64_t n, uint64_t ops)
{
    uint64_t k;
    /* Updates take the rows picked first, deletes the ones after them. */
    const uint64_t first = deletes ? ops : 0U;
    bench_begin(BENCH_QUIL, "update", n, name);
    for (k = first; k < first + ops; ++k)
    {
        row_ref_t r = {pick(k, n), n};
        bench_quil_write(deletes ? quil_delete_one : quil_update_one, &r);
    }
    bench_end(ops, ops, deletes ? 0U : ops * bench_schema.row_bytes);
    bench_begin(BENCH_SQLITE, "update", n, name);
    for (k = first; k < first + ops; ++k)
    {
        bench_sql_begin();
        if (deletes)
        {
            schema_sql_delete(pick(k, n), n);
        }
        else
        {
            schema_sql_update(pick(k, n), n);
        }
        bench_sql_commit();
    }
    bench_end(ops, ops, deletes ? 0U : ops * bench_schema.row_bytes);
}

int main(int argc, char **argv)
{
    bench_options_t o = bench_parse_args(argc, argv);
    uint32_t s;
    bench_results_open(&o);
    for (s = 0U; s < o.size_count; ++s)
    {
        const uint64_t n = o.sizes[s];
        const uint64_t ops = 2U * o.ops <= n ? o.ops : n / 2U;
        bench_open_both(&o, n, n);
        phase("update", false, n, ops);
        phase("delete", true, n, ops);
        bench_same_rows("update and delete");
        bench_close_both();
    }
    bench_results_close();
    return 0;
}
