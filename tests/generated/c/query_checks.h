/* What the query check programs share: one database on the flash
 * simulator, the failure counter and CHECK of check.h, a corruption
 * callback that expects no report except while reads are made to fail,
 * and the read failures themselves. A program calls open_database first and ends with
 * finish_checks, which prints the verdict the test compares. */
#ifndef QUERY_CHECKS_H
#define QUERY_CHECKS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "generated/c/check.h"
#include "quil.h"
#include "quil_internal.h"
#include "support/flash_sim_quil.h"

static quil_db_t db;
static flash_sim_t *sim;
/* Set while reads are made to fail: scans report the blocks they cannot
   read. */
static int reads_failing;

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    (void)event; (void)table_id; (void)block_id; (void)replica_idx; (void)ctx;
    if (reads_failing) return;
    printf("unexpected corruption report\n");
    failures++;
}

/* A freshly formatted database; the program cannot go on without one. */
static inline void open_database(void)
{
    flash_sim_config_t config = FLASH_SIM_QUIL_CONFIG();
    quil_status_t st;
    sim = flash_sim_create(&config);
    memset(&db, 0, sizeof(db));
    st = quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block,
                     flash_sim_quil_write_block, sim, on_corruption, 0x5157ULL);
    if (st != QUIL_OK)
    {
        printf("format %d\n", (int)st);
        exit(1);
    }
}

/* A cold cache, so that the next reads go to the device. */
static inline void drop_cache(void)
{
    uint64_t block;
    for (block = 0U; block < QUIL_BLOCK_COUNT; ++block)
    {
        (void)quil_cache_invalidate(&db.rcache, block);
    }
}

/* Every device read from the skip-th on fails, from a cold cache. */
static inline void fail_reads_from(uint32_t skip)
{
    flash_sim_fault_t fault;
    memset(&fault, 0, sizeof fault);
    fault.op = FLASH_SIM_OP_READ;
    fault.block = FLASH_SIM_ANY_BLOCK;
    fault.skip = skip;
    fault.count = FLASH_SIM_FOREVER;
    drop_cache();
    if (!flash_sim_add_fault(sim, &fault)) printf("fault table full\n"), failures++;
    reads_failing = 1;
}

static inline void clear_faults(void)
{
    flash_sim_clear_faults(sim);
    reads_failing = 0;
}

/* A sweep of failed reads: reads fail from skip on, for skip 0 and then
   growing by 1 + skip / divisor, until a run reads fewer blocks than skip
   and so meets no failure. A program under the sanitizers runs several
   times slower: there (flash_sim_sampled_stride, 8) the sweep takes every
   eighth of those points, and once a run met no failure it goes back and
   takes every point after the last run that met one. The failures in a
   result's last reads (its last rescan, its last batch) come from the
   points just before the end, so a sample meets every kind of failure the
   whole sweep meets. QUIL_FULL_SWEEP=1 takes every point. */
typedef struct
{
    uint32_t skip;     /* the point to run */
    uint32_t divisor;
    uint32_t sparse;   /* points stepped over per run, 1 once at the end */
    uint32_t last_met; /* the last point whose run met a failure */
    uint32_t end;      /* a point whose run met none, or 0 */
    int done;
} read_sweep_t;

static inline read_sweep_t read_sweep(uint32_t divisor)
{
    read_sweep_t sweep;
    sweep.skip = 0U;
    sweep.divisor = divisor;
    sweep.sparse = (uint32_t)flash_sim_sampled_stride(1U);
    sweep.last_met = 0U;
    sweep.end = 0U;
    sweep.done = 0;
    return sweep;
}

/* After the run of the current point: met tells whether it met a failure. */
static inline void read_sweep_next(read_sweep_t *sweep, int met)
{
    uint32_t i;
    if (!met)
    {
        if (sweep->sparse == 1U)
        {
            sweep->done = 1;
            return;
        }
        /* Every point between the last that met a failure and this one. */
        sweep->end = sweep->skip;
        sweep->skip = sweep->last_met;
        sweep->sparse = 1U;
    }
    else
    {
        sweep->last_met = sweep->skip;
    }
    for (i = 0U; i < sweep->sparse; i++) sweep->skip += 1U + sweep->skip / sweep->divisor;
    /* That point's run is known already: it meets no failure. */
    if (sweep->end != 0U && sweep->skip >= sweep->end) sweep->done = 1;
}

static inline int finish_checks(void)
{
    printf("failures %d\n", failures);
    flash_sim_destroy(sim);
    return failures != 0;
}

#endif
