/* The fill run: rows one per transaction into the measured table until 90 %
 * of the device is in use, recording each insert's device operations
 * (programs and erases) and bytes programmed. Per tenth of the fill it
 * prints the median, the 99th percentile and the worst insert, so a cliff
 * as the device fills shows as a jump in the later tenths. */
#include <stdio.h>
#include <stdlib.h>

#include "bench.h"
#include "bench_schema.h"

#define TENTHS 10U

typedef struct
{
    uint64_t ops;   /* programs + erases */
    uint64_t bytes; /* bytes programmed */
} insert_cost_t;

static int by_ops(const void *a, const void *b)
{
    const insert_cost_t *x = (const insert_cost_t *)a;
    const insert_cost_t *y = (const insert_cost_t *)b;
    return x->ops < y->ops ? -1 : (x->ops > y->ops ? 1 : 0);
}

static int by_bytes(const void *a, const void *b)
{
    const insert_cost_t *x = (const insert_cost_t *)a;
    const insert_cost_t *y = (const insert_cost_t *)b;
    return x->bytes < y->bytes ? -1 : (x->bytes > y->bytes ? 1 : 0);
}

static quil_status_t insert_one(quil_txn_t *txn, void *ctx)
{
    const uint64_t *row = (const uint64_t *)ctx;
    return schema_quil_insert(txn, row[0], row[1]);
}

static double fill_level(void)
{
    const double used = (double)quil_used_blocks(&bench_db);
    const double free_blocks = (double)quil_free_blocks(&bench_db);
    return used / (used + free_blocks);
}

/* Prints one tenth's percentiles: a phase line whose figures are the
   tenth's, not a measured span. */
static void report_tenth(uint32_t tenth, insert_cost_t *costs, uint64_t count, uint64_t rows, FILE *out)
{
    uint64_t p50_ops;
    uint64_t p99_ops;
    uint64_t max_ops;
    if (count == 0U)
    {
        return;
    }
    qsort(costs, (size_t)count, sizeof(*costs), by_ops);
    p50_ops = costs[count / 2U].ops;
    p99_ops = costs[(count * 99U) / 100U].ops;
    max_ops = costs[count - 1U].ops;
    qsort(costs, (size_t)count, sizeof(*costs), by_bytes);
    fprintf(out, "%s/%s/quil/fill/%llu/tenth%u\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\n", bench_schema.name, BENCH_VARIANT_NAME, (unsigned long long)rows, tenth, (unsigned long long)count,
            (unsigned long long)p50_ops, (unsigned long long)p99_ops, (unsigned long long)max_ops,
            (unsigned long long)costs[count / 2U].bytes, (unsigned long long)costs[(count * 99U) / 100U].bytes, (unsigned long long)costs[count - 1U].bytes);
}

int main(int argc, char **argv)
{
    bench_options_t o = bench_parse_args(argc, argv);
    /* More rows than the device can hold, so the fill always ends on the
       device's side. */
    const uint64_t max_rows = o.smoke ? 300U : (uint64_t)QUIL_PHYSICAL_BLOCK_COUNT * QUIL_PHYSICAL_BLOCK_SIZE / bench_schema.row_bytes;
    insert_cost_t *costs = (insert_cost_t *)calloc((size_t)max_rows, sizeof(insert_cost_t));
    uint32_t *tenth_of = (uint32_t *)calloc((size_t)max_rows, sizeof(uint32_t));
    insert_cost_t *bucket = (insert_cost_t *)calloc((size_t)max_rows, sizeof(insert_cost_t));
    FILE *out = o.out_path != NULL ? fopen(o.out_path, "a") : stdout;
    uint64_t rows = 0U;
    quil_status_t st = QUIL_OK;
    double level;
    uint32_t t;
    if (costs == NULL || tenth_of == NULL || bucket == NULL || out == NULL)
    {
        bench_fail("out of memory");
    }
    bench_quil_open();
    schema_parents(BENCH_QUIL, max_rows);
    level = fill_level();
    while (rows < max_rows && level < 0.9)
    {
        const flash_sim_counters_t before = flash_sim_totals(bench_sim);
        flash_sim_counters_t after;
        uint64_t row[2];
        tenth_of[rows] = (uint32_t)(level * TENTHS);
        row[0] = rows;
        row[1] = max_rows;
        st = quil_transaction_write(&bench_db, insert_one, row);
        if (st == QUIL_ERR_FULL)
        {
            break; /* the end of the fill, recorded with its level */
        }
        bench_quil_ok(st, "fill insert");
        after = flash_sim_totals(bench_sim);
        costs[rows].ops = (after.programs - before.programs) + (after.erases - before.erases);
        costs[rows].bytes = after.program_bytes - before.program_bytes;
        ++rows;
        level = fill_level();
    }
    for (t = 0U; t < TENTHS; ++t)
    {
        uint64_t count = 0U;
        uint64_t i;
        for (i = 0U; i < rows; ++i)
        {
            if (tenth_of[i] == t)
            {
                bucket[count++] = costs[i];
            }
        }
        report_tenth(t, bucket, count, rows, out);
    }
    /* rows, the level reached in tenths of a percent, and whether the
       device refused an insert before 90 % */
    fprintf(out, "%s/%s/quil/fill/%llu/end\t%llu\t%.0f\t%d\n", bench_schema.name, BENCH_VARIANT_NAME, (unsigned long long)rows, (unsigned long long)rows, level * 1000.0, st == QUIL_ERR_FULL ? 1 : 0);
    if (out != stdout)
    {
        fclose(out);
    }
    bench_quil_close();
    free(costs);
    free(tenth_of);
    free(bucket);
    return 0;
}
