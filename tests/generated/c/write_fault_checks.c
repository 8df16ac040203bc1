/* Failed programs and erases, as a worn block gives them: the part answers
 * QUIL_ERR_IO for one call and goes on working. A device log of three
 * tables (devices of two copies with a unique name, settings of three,
 * samples of one with an index and a foreign key ON DELETE CASCADE) takes
 * a workload of inserts, upserts, updates, named purges and cascading
 * deletes, once with no fault and then once per chosen program or erase
 * that fails. A transaction that does not commit must leave the tables as
 * they were, live, after a reboot and after a repair; the same transaction
 * then commits; the block that failed is never programmed or erased again,
 * reboots included; no QUIL_ERR_IO comes without a failed call, and no
 * row is reported lost. The tables are checked against a model the
 * program keeps: every row through the table scans, the unique index and
 * the sample index, and the entries of the foreign-key tree. A power cut
 * leaves nothing for the repair: the boot after it and every read answer at
 * once, from the transaction whole or absent.
 *
 * Usage: write_fault_checks sweep <mode> <points|all>
 *        write_fault_checks point <mode> <n>
 *        write_fault_checks lives <first seed> <lives> <transactions> [worn]
 *        write_fault_checks worn
 * with <mode> one of once, bad, twice, cut, power, flip, readfail.
 * once: the n-th program or erase of the workload fails once; bad: its
 * block fails every program and erase from then on; twice: the n-th and
 * one a few calls later fail once each; cut: the n-th fails once and the
 * power is cut a few calls later, in what undoes or repairs the failure or
 * runs the transaction again, after which the device boots to the
 * transaction whole or absent; power: the n-th is torn by a power cut
 * alone (three kinds of tear by turns), in a workload that also runs a
 * repair and a reboot now and then; flip: the n-th read returns its bytes
 * with one bit turned, once, the flash keeping every byte; readfail: the
 * n-th read fails once. <points> fault points are drawn
 * from a fixed seed; "all" takes every one; point replays one. lives runs
 * lives of a device it fills and purges, with every kind of fault at
 * seeded random steps, where they meet (built with MAX_SAMPLES large enough
 * for the rows the device holds); with "worn", one life in two has a part
 * that from a random transaction on fails one program in a hundred and one
 * erase in two hundred anywhere on the device, until it is full or a
 * transaction or a repair cycle meets a failed write at every try. Built with
 * RECORDS, the schema also has a table of records (below) that the lives
 * write in batches of up to forty rows. worn wears the superblock ring out.
 * QUIL_FAULT_VERBOSE=1 prints each failure as it strikes and each
 * transaction it met; QUIL_FAULT_TALLY=1 runs every point of a sweep and
 * counts those that fail instead of stopping at the first. */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "generated/c/check.h"
#include "quil.h"
#include "quil_internal.h"
#include "support/flash_sim.h"
#include "generated/c/torn_trees.h"

#define DB_ID UINT64_C(0x0FA17ED0B10C4242)
#define TXNS 160U
#define DEVICES 12U
#define SETTINGS 8U
/* Sample ids live in a window of this many: a life purges the oldest. */
#ifndef MAX_SAMPLES
#define MAX_SAMPLES 2048U
#endif
#define AT_BASE 100000U
#define MAX_FAILED 256U

/* A field station's records: rec (one copy) with a unique index on (unit,
   seq), a nullable unique tag, a varbinary payload that may be NULL and a
   device ON DELETE SET NULL, and a named purge, purge_recs. Only the lives
   write them, in batches of up to forty rows, beside the samples. */
#ifdef RECORDS
#define MAX_RECS 4096U
#define REC_PAYLOAD 200U
#endif

/* A life's purges before one transaction: of a quarter of the rows, and on
   the field log's small devices a last one of every row. */
#ifdef RECORDS
#define PURGES 5U
#else
#define PURGES 4U
#endif

/* ---- The model ---------------------------------------------------------- */

typedef struct
{
    bool present;
    uint32_t fw;
    uint16_t gen; /* names the device: "dev<id>-<gen>" */
} device_t;

typedef struct
{
    bool present;
    int32_t value;
} setting_t;

typedef struct
{
    bool present;
    bool null_value;
    uint16_t device;
    int32_t value;
} sample_t;

#ifdef RECORDS
/* Unit, sequence number, tag and payload bytes follow from the id. */
typedef struct
{
    bool present;
    bool tagged;
    bool null_payload;
    uint8_t len;     /* of the payload */
    uint16_t device; /* 0: NULL */
} rec_t;
#endif

typedef struct
{
    device_t devices[DEVICES + 1U]; /* ids 1..DEVICES */
    setting_t settings[SETTINGS];
    sample_t samples[MAX_SAMPLES]; /* id at id % MAX_SAMPLES */
    uint32_t first_sample;         /* no sample below it is present */
    uint32_t next_sample;
    uint16_t next_gen;
#ifdef RECORDS
    rec_t recs[MAX_RECS]; /* id at id % MAX_RECS */
    uint32_t first_rec;   /* no record below it is present */
    uint32_t next_rec;
    uint32_t untagged;    /* the record with a NULL tag, if present */
#endif
} model_t;

static model_t committed;
static model_t working;

#define SAMPLE(m, id) ((m)->samples[(id) % MAX_SAMPLES])
#ifdef RECORDS
#define REC(m, id) ((m)->recs[(id) % MAX_RECS])

static uint16_t rec_unit(uint32_t id)
{
    return (uint16_t)(1U + id % 5U);
}

static uint32_t rec_seq(uint32_t id)
{
    return id / 5U;
}

static void rec_tag(uint32_t id, char *out)
{
    char text[16];
    snprintf(text, sizeof(text), "r%u", (unsigned)id);
    memset(out, 0, 8U);
    memcpy(out, text, strlen(text) < 8U ? strlen(text) : 8U);
}

static uint8_t rec_byte(uint32_t id, uint32_t k)
{
    return (uint8_t)(id * 7U + k * 13U);
}
#endif

static uint32_t at_of(uint32_t id)
{
    return AT_BASE + id * 3U;
}

static void device_name(uint16_t id, uint16_t gen, char *out)
{
    char text[24];
    snprintf(text, sizeof(text), "dev%u-%u", (unsigned)id, (unsigned)gen);
    memset(out, 0, 12U);
    memcpy(out, text, strlen(text) < 12U ? strlen(text) : 12U);
}

/* ---- The device and its faults ------------------------------------------ */

typedef enum
{
    FAULT_NONE,
    FAULT_ONCE,
    FAULT_BAD,
    FAULT_TWICE,
    FAULT_CUT,
    FAULT_POWER,
    FAULT_FLIP,     /* a read returns one bit turned, once */
    FAULT_READ_FAIL, /* a read fails, once */
    FAULT_BAD_CUT    /* the block fails for good, and the power goes a few calls later */
} fault_mode_t;

static flash_sim_t *sim;
static quil_db_t db;
static bool checking_at_the_end; /* no cut is armed there */
static uint64_t workload_end;     /* programs and erases before it */
static uint64_t reads;            /* reads counted from the workload's start */
static uint64_t reads_end;        /* reads before the check at its end */
static fault_mode_t mode;
static uint64_t fault_at[2];       /* programs and erases counted from the workload's start */
static uint64_t mutations;
static bool counting;
static uint64_t failed_blocks[MAX_FAILED];
static uint32_t failed_count;
/* Of failed_blocks, how many a write transaction, a repair or a boot has
   recorded since: the others a read met, which the next write records. */
static uint32_t failed_recorded;
static uint64_t faults_fired;      /* how many armed faults have struck */
static uint64_t calls_failed;      /* programs, erases and reads that failed */
static uint32_t touched_after_failure;
static uint32_t losses;
static const char *label = "";

static bool life;    /* a life of many faults (below), not one point */
static bool purging; /* the transaction that runs is a life's purge */
static uint32_t worn_count; /* a life's blocks that fail for good */
static uint32_t purge_share = 4U; /* a life's purge takes one sample in so many */
/* What the lives met, for the summary. */
static uint64_t life_purges;
static uint64_t life_cuts;
static uint64_t life_failed_calls;
static uint64_t life_worn_out;
static uint64_t life_worn_part_failures;
static uint64_t life_txns; /* committed in every life */
/* A life's worn part fails from this transaction on (UINT32_MAX: never). */
static uint32_t worn_part_txn = UINT32_MAX;
static uint32_t worn_rng;
static uint32_t life_txn; /* the transaction a life runs */

static bool power_cut(void);
static bool read_mode(void);
static void life_wear_out(uint64_t block);
static void life_make_room(void);
static uint32_t cut_delay; /* a life's cut after a failure: calls from it */

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)ctx;
    if (getenv("QUIL_FAULT_VERBOSE") != NULL)
    {
        printf("%s: event %d table %d block %llu replica %u\n", label, (int)event, (int)table_id, (unsigned long long)block_id, (unsigned)replica_idx);
    }
    /* A failed copy names no table, whichever tree's block it was. */
    CHECK(event != QUIL_CORRUPTION_REPLICA_REPAIRED || table_id == QUIL_TABLE_NONE);
    /* What a run reports after its power went is nobody's; a read that
       goes right when read again is no damage at all. */
    if ((event == QUIL_CORRUPTION_DATA_LOSS || event == QUIL_CORRUPTION_PARTIAL_RESULT || event == QUIL_CORRUPTION_DERIVED_REBUILT || (read_mode() && !life)) && !power_cut())
    {
        printf("%s: event %d for block %llu\n", label, (int)event, (unsigned long long)block_id);
        ++losses;
    }
}

/* A program or erase real flash would not take: a failure of the run, not
   the end of the sweep. */
static void on_violation(const char *message, void *ctx)
{
    (void)ctx;
    printf("%s: %s\n", label, message);
    CHECK(false);
}

static flash_sim_tear_t tear_of(uint64_t n)
{
    static const flash_sim_tear_t tears[] = {FLASH_SIM_TEAR_NONE, FLASH_SIM_TEAR_HALF, FLASH_SIM_TEAR_RANDOM_BITS, FLASH_SIM_TEAR_COMPLETE};
    return tears[n % 4U];
}

static void add_fault(flash_sim_op_t op, uint64_t block, uint32_t count, flash_sim_tear_t tear)
{
    flash_sim_fault_t fault;
    memset(&fault, 0, sizeof(fault));
    fault.op = op;
    fault.block = block;
    fault.count = count;
    fault.tear = tear;
    CHECK(flash_sim_add_fault(sim, &fault));
}

/* Ring blocks retired as bad. With fewer than four left, a commit that
   needs a fresh pair of ring blocks gets QUIL_ERR_FULL: the part is worn
   out, as failed programs retire blocks for good. */
static uint32_t ring_blocks_retired(void)
{
    uint32_t retired = 0U;
    uint64_t b;
    for (b = 0U; b < QUIL_SB_TOTAL; ++b)
    {
        const uint64_t physical = quil_logical_to_physical_block(b);
        retired += (db.bad_block_bitmap[physical / 32U] >> (physical % 32U)) & 1U;
    }
    return retired;
}

/* Whether a device block is one of the superblock ring's. */
static bool ring_block(uint64_t block)
{
    uint64_t b;
    for (b = 0U; b < QUIL_SB_TOTAL; ++b)
    {
        if (quil_logical_to_physical_block(b) == block / QUIL_BLOCKS_PER_LOGICAL)
        {
            return true;
        }
    }
    return false;
}

/* A life spares its superblock ring beyond half of it: failed programs
   retire blocks for good, and the ring's, written by every commit, would
   take most of them, leaving the device worn out long before its data
   blocks. */
static bool ring_spared(uint64_t block)
{
    return life && block < QUIL_BLOCK_COUNT && ring_block(block) && ring_blocks_retired() >= QUIL_SB_TOTAL / 2U;
}

static void failed_at(uint64_t block)
{
    if (failed_count < MAX_FAILED)
    {
        failed_blocks[failed_count++] = block;
    }
}

static bool worn_part(void)
{
    return life && life_txn >= worn_part_txn && !checking_at_the_end;
}

/* A life's worn part: one program in a hundred and one erase in two
   hundred fail, once each, on any block, as the armed faults fail. */
static void worn_part_call(flash_sim_op_t op, uint64_t block)
{
    if (!worn_part() || flash_sim_power_lost(sim))
    {
        return;
    }
    worn_rng = worn_rng * 1664525U + 1013904223U;
    if ((worn_rng >> 8) % (op == FLASH_SIM_OP_PROGRAM ? 100U : 200U) != 0U || ring_spared(block))
    {
        return;
    }
    life_make_room();
    add_fault(op, block, 1U, tear_of(mutations));
    failed_at(block);
    ++life_worn_part_failures;
    if (getenv("QUIL_FAULT_VERBOSE") != NULL)
    {
        printf("%s: the worn part fails the %s of block %llu (call %llu)\n", label, flash_sim_op_name(op), (unsigned long long)block, (unsigned long long)mutations);
    }
}

/* Every program and erase passes here: a call on a block that failed
   before is counted, and the call the plan names fails. */
static void before_mutation(flash_sim_op_t op, uint64_t block)
{
    uint32_t i;
    if (!counting)
    {
        return;
    }
    for (i = 0U; i < failed_count; ++i)
    {
        if (failed_blocks[i] == block)
        {
            if (touched_after_failure == 0U)
            {
                printf("%s: %s of block %llu, which failed before, at call %llu\n", label, flash_sim_op_name(op), (unsigned long long)block, (unsigned long long)mutations + 1U);
            }
            ++touched_after_failure;
        }
    }
    ++mutations;
    worn_part_call(op, block);
    if (mode == FAULT_POWER)
    {
        if (mutations == fault_at[0] && !checking_at_the_end)
        {
            /* The call that starts now is the one the cut tears. */
            static const flash_sim_tear_t tears[] = {FLASH_SIM_TEAR_PREFIX, FLASH_SIM_TEAR_HALF, FLASH_SIM_TEAR_RANDOM_BITS};
            flash_sim_arm_power_cut(sim, 1U, tears[mutations % 3U], 1U + (uint32_t)(mutations / 3U % 40U));
            ++faults_fired;
            if (getenv("QUIL_FAULT_VERBOSE") != NULL)
            {
                printf("%s: the power goes at the %s of block %llu (call %llu)\n", label, flash_sim_op_name(op), (unsigned long long)block, (unsigned long long)mutations);
            }
        }
        return;
    }
    if (read_mode())
    {
        return;
    }
    for (i = 0U; i < 2U; ++i)
    {
        if (fault_at[i] != 0U && mutations == fault_at[i])
        {
            if (ring_spared(block))
            {
                ++fault_at[i];
                continue;
            }
            life_make_room();
            if (mode == FAULT_BAD || mode == FAULT_BAD_CUT)
            {
                life_wear_out(block);
                add_fault(FLASH_SIM_OP_PROGRAM, block, FLASH_SIM_FOREVER, op == FLASH_SIM_OP_PROGRAM ? tear_of(mutations) : FLASH_SIM_TEAR_NONE);
                add_fault(FLASH_SIM_OP_ERASE, block, FLASH_SIM_FOREVER, op == FLASH_SIM_OP_ERASE ? tear_of(mutations) : FLASH_SIM_TEAR_NONE);
            }
            else
            {
                add_fault(op, block, 1U, tear_of(mutations));
            }
            if ((mode == FAULT_CUT || mode == FAULT_BAD_CUT) && !checking_at_the_end)
            {
                /* This call counts as the first from now. */
                flash_sim_arm_power_cut(sim, life ? cut_delay : 2U + mutations % 9U, tear_of(mutations + 1U), 16U);
            }
            failed_at(block);
            ++faults_fired;
            if (getenv("QUIL_FAULT_VERBOSE") != NULL)
            {
                printf("%s: the %s of block %llu fails (call %llu, mode %d)\n", label, flash_sim_op_name(op), (unsigned long long)block, (unsigned long long)mutations, (int)mode);
            }
        }
    }
}

/* A life's worn blocks fail again long after their fault was armed: what
   a life asks of a QUIL_ERR_IO is a failed call. */
static int counted(int rc)
{
    if (rc != 0 && !flash_sim_power_lost(sim))
    {
        ++calls_failed;
    }
    return rc;
}

/* The read modes' fault: the read the plan names returns one bit turned,
   or fails, once. */
static bool read_mode(void)
{
    return mode == FAULT_FLIP || mode == FAULT_READ_FAIL;
}

static int fault_read(uint64_t block, uint32_t offset, void *buf, uint32_t len, void *ctx)
{
    if (counting)
    {
        ++reads;
        if (read_mode() && reads == fault_at[0] && !checking_at_the_end)
        {
            flash_sim_fault_t fault;
            life_make_room();
            memset(&fault, 0, sizeof(fault));
            fault.op = FLASH_SIM_OP_READ;
            fault.block = block;
            fault.count = 1U;
            fault.tear = mode == FAULT_FLIP ? FLASH_SIM_TEAR_RANDOM_BITS : FLASH_SIM_TEAR_NONE;
            fault.tear_bytes = (uint32_t)(reads * 2654435761U);
            CHECK(flash_sim_add_fault(sim, &fault));
            ++faults_fired;
            if (getenv("QUIL_FAULT_VERBOSE") != NULL)
            {
                printf("%s: the read of block %llu at %u turns a bit or fails (read %llu)\n", label, (unsigned long long)block, (unsigned)offset, (unsigned long long)reads);
            }
        }
    }
    return counted(flash_sim_read_cb(block, offset, buf, len, ctx));
}

static int said(int rc, flash_sim_op_t op, uint64_t block)
{
    if (rc != 0 && life && !power_cut() && getenv("QUIL_FAULT_VERBOSE") != NULL)
    {
        printf("%s: the %s of block %llu failed (call %llu)\n", label, flash_sim_op_name(op), (unsigned long long)block, (unsigned long long)mutations);
    }
    return counted(rc);
}

static int fault_write(uint64_t block, uint32_t offset, const void *data, uint32_t len, void *ctx)
{
    before_mutation(FLASH_SIM_OP_PROGRAM, block);
    return said(flash_sim_write_cb(block, offset, data, len, ctx), FLASH_SIM_OP_PROGRAM, block);
}

static int fault_erase(uint64_t block, void *ctx)
{
    before_mutation(FLASH_SIM_OP_ERASE, block);
    return said(flash_sim_erase_cb(block, ctx), FLASH_SIM_OP_ERASE, block);
}

static quil_status_t boot(void)
{
    quil_status_t st;
    memset(&db, 0, sizeof(db));
    st = quil_init(&db, fault_read, fault_erase, fault_write, sim, on_corruption);
    failed_recorded = failed_count;
    return st;
}

/* The power goes between calls. A block that failed under a read, which
   the next write transaction would have recorded, may be used again, as
   after a cut; what a write, a repair or init recorded may not. */
static void power_off(void)
{
    failed_count = failed_recorded;
    flash_sim_reboot(sim);
}

/* A call that may meet a fault itself: QUIL_ERR_IO is its answer only to a
   failed call, and it succeeds when called again. */
/* The power is gone: every call fails until the device boots again. */
static bool power_cut(void)
{
    return flash_sim_power_lost(sim);
}

/* Where a QUIL_ERR_IO may come from: a count that a failed call moves. */
static uint64_t failure_mark(void)
{
    return life ? calls_failed : faults_fired;
}

/* Whether a call failed since the mark; a turned bit is no failed call. */
static bool failed_since(uint64_t mark)
{
    return life ? calls_failed != mark : faults_fired != mark && mode != FAULT_FLIP;
}

/* Set when a life's worn part failed a write of every try of a repair or
   of a transaction: the part is failing, and the life ends worn out. */
static bool worn_part_failing;

static quil_status_t repair(void);

static bool ok_or_failed_once(const char *what, quil_status_t (*call)(void))
{
    uint64_t mark = failure_mark();
    quil_status_t st = call();
    uint32_t tries;
    /* A life's worn blocks and worn part may fail one call after
       another. */
    for (tries = 0U; st == QUIL_ERR_IO && failed_since(mark) && tries < (worn_part() ? 12U : life ? 3U : 1U); ++tries)
    {
        mark = failure_mark();
        st = call();
    }
    if (st != QUIL_OK)
    {
        if (power_cut())
        {
            return false;
        }
        /* A repair cycle rebuilds every index and foreign-key tree from
           its table, a program an entry on byte-granular flash: under a
           part that fails one program in a hundred, a cycle over a few
           hundred rows fails one of them nearly every time. */
        if (st == QUIL_ERR_IO && failed_since(mark) && worn_part() && call == repair)
        {
            worn_part_failing = true;
            return false;
        }
        printf("%s: %s returned %d\n", label, what, (int)st);
        CHECK(st == QUIL_OK);
        return false;
    }
    return true;
}

static quil_status_t repair(void)
{
    const quil_status_t st = quil_repair_full(&db);
    failed_recorded = failed_count;
    return st;
}

static bool reboot(void)
{
    power_off();
    return ok_or_failed_once("init", boot);
}

/* ---- Reads -------------------------------------------------------------- */

typedef struct
{
    const model_t *m;
    char what[96];
    quil_status_t st;
} read_ctx_t;

static bool wrong(read_ctx_t *r, const char *what, unsigned at)
{
    if (r->what[0] == '\0')
    {
        snprintf(r->what, sizeof(r->what), "%s (at %u)", what, at);
    }
    return false;
}

static bool devices_hold(quil_txn_t *txn, read_ctx_t *r)
{
    static quil_device_iter_t it;
    static quil_index_device_ux_device_name_iter_t ix;
    quil_device_row_t row;
    char name[12];
    uint16_t id = 1U;
    uint16_t pk;
    uint32_t entries = 0U;
    uint32_t present = 0U;
    quil_status_t st = quil_device_scan_open(txn, &it);
    while (st == QUIL_OK && (st = quil_device_scan_next(txn, &it, &row)) == QUIL_OK)
    {
        while (id <= DEVICES && !r->m->devices[id].present)
        {
            ++id;
        }
        device_name(id, r->m->devices[id <= DEVICES ? id : 0U].gen, name);
        if (id > DEVICES || row.id != id || row.fw != r->m->devices[id].fw || memcmp(row.name, name, 12U) != 0)
        {
            if (getenv("QUIL_FAULT_VERBOSE") != NULL)
            {
                printf("device %u (fw %u, name %.12s) where %u (fw %u) was expected\n", (unsigned)row.id, (unsigned)row.fw, row.name, (unsigned)id, id <= DEVICES ? (unsigned)r->m->devices[id].fw : 0U);
            }
            return wrong(r, "device row", row.id);
        }
        ++id;
        ++present;
    }
    if (st != QUIL_DONE)
    {
        r->st = st;
        return wrong(r, "device scan", id);
    }
    for (id = 1U; id <= DEVICES; ++id)
    {
        if (r->m->devices[id].present)
        {
            --present;
            device_name(id, r->m->devices[id].gen, name);
            st = quil_index_device_ux_device_name_lookup(txn, name, &pk);
            if (st != QUIL_OK || pk != id)
            {
                r->st = st;
                return wrong(r, "device by name", id);
            }
        }
    }
    if (present != 0U)
    {
        return wrong(r, "device count", present);
    }
    st = quil_index_device_ux_device_name_scan_open(txn, &ix);
    while (st == QUIL_OK && (st = quil_index_device_ux_device_name_scan_next(txn, &ix, name, &pk)) == QUIL_OK)
    {
        ++entries;
    }
    for (id = 1U; id <= DEVICES; ++id)
    {
        entries -= r->m->devices[id].present ? 1U : 0U;
    }
    if (st != QUIL_DONE || entries != 0U)
    {
        r->st = st;
        return wrong(r, "name index entries", entries);
    }
    return true;
}

static bool settings_hold(quil_txn_t *txn, read_ctx_t *r)
{
    static quil_setting_iter_t it;
    quil_setting_row_t row;
    uint16_t id = 0U;
    quil_status_t st = quil_setting_scan_open(txn, &it);
    while (st == QUIL_OK && (st = quil_setting_scan_next(txn, &it, &row)) == QUIL_OK)
    {
        while (id < SETTINGS && !r->m->settings[id].present)
        {
            ++id;
        }
        if (id >= SETTINGS || row.id != id || row.value != r->m->settings[id].value)
        {
            return wrong(r, "setting row", row.id);
        }
        ++id;
    }
    while (id < SETTINGS && !r->m->settings[id].present)
    {
        ++id;
    }
    if (st != QUIL_DONE || id != SETTINGS)
    {
        r->st = st;
        return wrong(r, "setting scan", id);
    }
    return true;
}

/* The entries of foreign-key tree slot. */
static quil_status_t fk_entries(quil_txn_t *txn, uint16_t slot, uint32_t *out)
{
    static quil_raw_iter_t raw;
    quil_status_t st = quil_raw_scan_open(txn, &txn->sb->fk_roots[slot], quil_sb_fk_replica_count_(QUIL_SCHEMA_VERSION, slot), (uint16_t)(offsetof(quil_superblock_t, fk_roots) + slot * sizeof(quil_block_ref_t)), QUIL_OWNER_FK(slot), &raw);
    *out = 0U;
    while (st == QUIL_OK && (st = quil_raw_scan_next(txn, &raw, NULL, 0U, NULL, NULL, 0U, NULL)) == QUIL_OK)
    {
        ++*out;
    }
    return st;
}

static uint32_t next_present(const model_t *m, uint32_t id)
{
    while (id < m->next_sample && !SAMPLE(m, id).present)
    {
        ++id;
    }
    return id;
}

static bool samples_hold(quil_txn_t *txn, read_ctx_t *r)
{
    static quil_sample_iter_t it;
    static quil_index_sample_ix_sample_at_iter_t ix;
    quil_sample_row_t row;
    uint32_t id = next_present(r->m, r->m->first_sample);
    uint32_t at;
    uint32_t pk;
    uint32_t rows = 0U;
    uint32_t entries = 0U;
    quil_status_t st = quil_sample_scan_open(txn, &it);
    while (st == QUIL_OK && (st = quil_sample_scan_next(txn, &it, &row)) == QUIL_OK)
    {
        const sample_t *s = &SAMPLE(r->m, id);
        if (id >= r->m->next_sample || row.id != id || row.device_id != s->device || row.at != at_of(id) || (quil_sample_is_null_value(&row) != 0U) != s->null_value || (!s->null_value && row.value != s->value))
        {
            if (getenv("QUIL_FAULT_VERBOSE") != NULL)
            {
                printf("sample %u (device %u, value %d) where %u (device %u, value %d) was expected\n", (unsigned)row.id, (unsigned)row.device_id, (int)row.value, (unsigned)id, (unsigned)s->device, (int)s->value);
            }
            return wrong(r, "sample row", row.id);
        }
        id = next_present(r->m, id + 1U);
        ++rows;
    }
    if (st != QUIL_DONE || id != r->m->next_sample)
    {
        r->st = st;
        return wrong(r, "sample scan", id);
    }
    id = next_present(r->m, r->m->first_sample);
    st = quil_index_sample_ix_sample_at_scan_open(txn, &ix);
    while (st == QUIL_OK && (st = quil_index_sample_ix_sample_at_scan_next(txn, &ix, &at, &pk)) == QUIL_OK)
    {
        if (pk != id || at != at_of(id))
        {
            return wrong(r, "time index entry", pk);
        }
        id = next_present(r->m, id + 1U);
    }
    if (st != QUIL_DONE || id != r->m->next_sample)
    {
        r->st = st;
        return wrong(r, "time index scan", id);
    }
    st = fk_entries(txn, 0U, &entries);
    if (st != QUIL_DONE || entries != rows)
    {
        r->st = st;
        return wrong(r, "foreign-key entries", entries);
    }
    return true;
}

#ifdef RECORDS
static uint32_t next_rec_present(const model_t *m, uint32_t id)
{
    while (id < m->next_rec && !REC(m, id).present)
    {
        ++id;
    }
    return id;
}

static bool rec_row_holds(const quil_rec_row_t *row, uint32_t id, const rec_t *c)
{
    char tag[8];
    uint32_t k;
    rec_tag(id, tag);
    if (row->id != id || row->unit != rec_unit(id) || row->seq != rec_seq(id) || quil_rec_is_null_device_id(row) != (c->device == 0U) || (c->device != 0U && row->device_id != c->device) || quil_rec_is_null_tag(row) == c->tagged || (c->tagged && memcmp(row->tag, tag, 8U) != 0) || quil_rec_is_null_payload(row) != c->null_payload)
    {
        return false;
    }
    if (c->null_payload)
    {
        return true;
    }
    if (row->payload_len != c->len)
    {
        return false;
    }
    for (k = 0U; k < c->len; ++k)
    {
        if (row->payload[k] != rec_byte(id, k))
        {
            return false;
        }
    }
    return true;
}

/* The records, through their scan, both unique indexes (the tag's with
   the NULL one) and the foreign-key tree, whose entries are those of the
   records with a device. */
static bool recs_hold(quil_txn_t *txn, read_ctx_t *r)
{
    static quil_rec_iter_t it;
    static quil_index_rec_ux_rec_unit_seq_iter_t us;
    static quil_index_rec_ix_rec_tag_iter_t tg;
    static quil_rec_row_t row;
    uint32_t id = next_rec_present(r->m, r->m->first_rec);
    uint32_t rows = 0U;
    uint32_t with_device = 0U;
    uint32_t entries = 0U;
    uint32_t pk;
    uint32_t seq;
    uint16_t unit;
    char tag[8];
    char want[8];
    bool tag_null;
    quil_status_t st = quil_rec_scan_open(txn, &it);
    while (st == QUIL_OK && (st = quil_rec_scan_next(txn, &it, &row)) == QUIL_OK)
    {
        if (id >= r->m->next_rec || !rec_row_holds(&row, id, &REC(r->m, id)))
        {
            if (getenv("QUIL_FAULT_VERBOSE") != NULL)
            {
                printf("record %u where %u was expected\n", (unsigned)row.id, (unsigned)id);
            }
            return wrong(r, "record row", row.id);
        }
        with_device += REC(r->m, id).device != 0U ? 1U : 0U;
        id = next_rec_present(r->m, id + 1U);
        ++rows;
    }
    if (st != QUIL_DONE || id != r->m->next_rec)
    {
        r->st = st;
        return wrong(r, "record scan", id);
    }
    st = quil_index_rec_ux_rec_unit_seq_scan_open(txn, &us);
    while (st == QUIL_OK && (st = quil_index_rec_ux_rec_unit_seq_scan_next(txn, &us, &unit, &seq, &pk)) == QUIL_OK)
    {
        if (pk < r->m->first_rec || pk >= r->m->next_rec || !REC(r->m, pk).present || unit != rec_unit(pk) || seq != rec_seq(pk))
        {
            return wrong(r, "unit and sequence entry", pk);
        }
        ++entries;
    }
    if (st != QUIL_DONE || entries != rows)
    {
        r->st = st;
        return wrong(r, "unit and sequence entries", entries);
    }
    entries = 0U;
    st = quil_index_rec_ix_rec_tag_scan_open(txn, &tg);
    while (st == QUIL_OK && (st = quil_index_rec_ix_rec_tag_scan_next(txn, &tg, tag, &tag_null, &pk)) == QUIL_OK)
    {
        rec_tag(pk, want);
        if (pk < r->m->first_rec || pk >= r->m->next_rec || !REC(r->m, pk).present || tag_null == REC(r->m, pk).tagged || (!tag_null && memcmp(tag, want, 8U) != 0))
        {
            return wrong(r, "tag entry", pk);
        }
        ++entries;
    }
    if (st != QUIL_DONE || entries != rows)
    {
        r->st = st;
        return wrong(r, "tag entries", entries);
    }
    st = fk_entries(txn, 1U, &entries);
    if (st != QUIL_DONE || entries != with_device)
    {
        r->st = st;
        return wrong(r, "record foreign-key entries", entries);
    }
    return true;
}
#endif

static quil_status_t read_fn(quil_txn_t *txn, void *ctx)
{
    read_ctx_t *r = (read_ctx_t *)ctx;
    if (devices_hold(txn, r) && settings_hold(txn, r) && samples_hold(txn, r))
    {
#ifdef RECORDS
        (void)recs_hold(txn, r);
#endif
    }
    return QUIL_OK;
}

/* The tables hold model m, nothing more and nothing less; quiet: say
   nothing when they do not. */
static bool model_holds(const model_t *m, const char *when, bool quiet)
{
    read_ctx_t r;
    quil_status_t st;
    memset(&r, 0, sizeof(r));
    r.m = m;
    st = quil_transaction_read(&db, read_fn, &r);
    if (st != QUIL_OK || r.what[0] != '\0')
    {
        if (quiet && getenv("QUIL_FAULT_VERBOSE") != NULL)
        {
            printf("%s, %s: not so: read %d, wrong %s (status %d)\n", label, when, (int)st, r.what, (int)r.st);
        }
        if (quiet || power_cut())
        {
            return false;
        }
        printf("%s, %s: read %d, wrong %s (status %d)\n", label, when, (int)st, r.what, (int)r.st);
        CHECK(st == QUIL_OK && r.what[0] == '\0');
        return false;
    }
    return true;
}

static bool tables_hold(const char *when)
{
    return model_holds(&committed, when, false);
}

/* Whether the tables hold m, saying nothing; a life reads again where a
   read failed once, as its read faults strike these reads too. */
static bool model_read_holds(const model_t *m)
{
    uint32_t tries;
    for (tries = 0U; tries < 3U; ++tries)
    {
        const uint64_t mark = calls_failed;
        if (model_holds(m, "after the cut", true))
        {
            return true;
        }
        if (!life || power_cut() || calls_failed == mark)
        {
            return false;
        }
    }
    return false;
}

/* ---- The workload ------------------------------------------------------- */

static uint32_t rng;
/* Whether the transaction's function ran since working was set from
   committed: a cut before it leaves nothing of the transaction written. */
static bool txn_ran;

static uint32_t rand_next(void)
{
    rng = rng * 1103515245U + 12345U;
    return (rng >> 16) & 0x7FFFU;
}

static uint16_t devices_present(const model_t *m)
{
    uint16_t n = 0U;
    uint16_t id;
    for (id = 1U; id <= DEVICES; ++id)
    {
        n = (uint16_t)(n + (m->devices[id].present ? 1U : 0U));
    }
    return n;
}

/* The k-th present device, k counted modulo their number. */
static uint16_t pick_device(const model_t *m, uint32_t k)
{
    uint16_t id;
    k %= devices_present(m);
    for (id = 1U; id <= DEVICES; ++id)
    {
        if (m->devices[id].present && k-- == 0U)
        {
            return id;
        }
    }
    return 0U;
}

static quil_status_t insert_samples(quil_txn_t *txn, uint32_t count)
{
    uint32_t i;
    for (i = 0U; i < count && working.next_sample - working.first_sample < MAX_SAMPLES; ++i)
    {
        const uint32_t id = working.next_sample;
        sample_t *s = &SAMPLE(&working, id);
        quil_sample_row_t row;
        quil_status_t st;
        s->present = true;
        s->device = pick_device(&working, rand_next());
        s->null_value = rand_next() % 8U == 0U;
        s->value = s->null_value ? 0 : (int32_t)rand_next() - 16000;
        memset(&row, 0, sizeof(row));
        row.id = id;
        row.device_id = s->device;
        row.at = at_of(id);
        row.value = s->value;
        if (s->null_value)
        {
            quil_sample_set_null_value(&row);
        }
        st = quil_sample_insert(txn, &row);
        if (st != QUIL_OK)
        {
            return st;
        }
        ++working.next_sample;
    }
    return QUIL_OK;
}

#ifdef RECORDS
/* A batch of records: one in four with no device, one in ten with no
   payload, the others a payload of 0 to 200 bytes; one in three with no
   tag where no record present has none, as NULLs of a UNIQUE index compare
   equal. */
static quil_status_t insert_recs(quil_txn_t *txn, uint32_t count)
{
    static quil_rec_row_t row;
    uint32_t i;
    uint32_t k;
    for (i = 0U; i < count && working.next_rec - working.first_rec < MAX_RECS; ++i)
    {
        const uint32_t id = working.next_rec;
        rec_t *c = &REC(&working, id);
        quil_status_t st;
        c->present = true;
        c->device = rand_next() % 4U == 0U ? 0U : pick_device(&working, rand_next());
        c->tagged = rand_next() % 3U != 0U || (working.untagged >= working.first_rec && REC(&working, working.untagged).present);
        working.untagged = c->tagged ? working.untagged : id;
        c->null_payload = rand_next() % 10U == 0U;
        c->len = c->null_payload ? 0U : (uint8_t)(rand_next() % (REC_PAYLOAD + 1U));
        memset(&row, 0, sizeof(row));
        row.id = id;
        row.unit = rec_unit(id);
        row.seq = rec_seq(id);
        row.device_id = c->device;
        if (c->device == 0U)
        {
            quil_rec_set_null_device_id(&row);
        }
        rec_tag(id, row.tag);
        if (!c->tagged)
        {
            quil_rec_set_null_tag(&row);
        }
        row.payload_len = c->len;
        for (k = 0U; k < c->len; ++k)
        {
            row.payload[k] = rec_byte(id, k);
        }
        if (c->null_payload)
        {
            quil_rec_set_null_payload(&row);
        }
        st = quil_rec_insert(txn, &row);
        if (st != QUIL_OK)
        {
            return st;
        }
        ++working.next_rec;
    }
    return QUIL_OK;
}
#endif

static quil_status_t upsert_settings(quil_txn_t *txn, uint32_t count)
{
    uint32_t i;
    for (i = 0U; i < count; ++i)
    {
        quil_setting_row_t row;
        quil_status_t st;
        row.id = (uint16_t)(rand_next() % SETTINGS);
        row.value = (int32_t)rand_next();
        st = quil_setting_upsert(txn, &row);
        if (st != QUIL_OK)
        {
            return st;
        }
        working.settings[row.id].present = true;
        working.settings[row.id].value = row.value;
    }
    return QUIL_OK;
}

static quil_status_t update_device(quil_txn_t *txn)
{
    quil_device_row_t row;
    const uint16_t id = pick_device(&working, rand_next());
    memset(&row, 0, sizeof(row));
    row.id = id;
    device_name(id, working.devices[id].gen, row.name);
    row.fw = working.devices[id].fw + 1U + rand_next() % 5U;
    working.devices[id].fw = row.fw;
    return quil_device_update(txn, &row);
}

static quil_status_t add_device(quil_txn_t *txn)
{
    quil_device_row_t row;
    uint16_t id;
    for (id = 1U; id <= DEVICES && working.devices[id].present; ++id)
    {
    }
    if (id > DEVICES)
    {
        return QUIL_OK;
    }
    working.devices[id].present = true;
    working.devices[id].gen = ++working.next_gen;
    working.devices[id].fw = rand_next();
    memset(&row, 0, sizeof(row));
    row.id = id;
    device_name(id, working.devices[id].gen, row.name);
    row.fw = working.devices[id].fw;
    return quil_device_insert(txn, &row);
}

/* The oldest device and, through the cascade, its samples. */
static quil_status_t drop_device(quil_txn_t *txn)
{
    uint16_t id;
    uint32_t s;
    if (devices_present(&working) < 3U)
    {
        return QUIL_OK;
    }
    id = pick_device(&working, 0U);
    working.devices[id].present = false;
    for (s = working.first_sample; s < working.next_sample; ++s)
    {
        if (SAMPLE(&working, s).present && SAMPLE(&working, s).device == id)
        {
            SAMPLE(&working, s).present = false;
        }
    }
#ifdef RECORDS
    for (s = working.first_rec; s < working.next_rec; ++s)
    {
        if (REC(&working, s).device == id)
        {
            REC(&working, s).device = 0U;
        }
    }
#endif
    return quil_device_delete(txn, id);
}

/* The oldest third of the samples (a life's oldest quarter when the device
   is full, or a smaller part where that purge found it too full to run, as
   the errors guide advises), through the named DELETE. */
static bool *sample_present(uint32_t id)
{
    return &SAMPLE(&working, id).present;
}

#ifdef RECORDS
static bool *rec_present(uint32_t id)
{
    return &REC(&working, id).present;
}
#endif

/* Takes the oldest share of the rows first to next - 1 out of working;
   the id below which none is left. */
static uint32_t purge_cutoff(uint32_t first, uint32_t next, bool *(*present_at)(uint32_t))
{
    const uint32_t share = life ? purge_share : 3U;
    uint32_t present = 0U;
    uint32_t s;
    uint32_t cutoff_id = first;
    for (s = first; s < next; ++s)
    {
        present += *present_at(s) ? 1U : 0U;
    }
    present = present / share + (life && present % share != 0U && present / share == 0U ? 1U : 0U);
    for (s = first; s < next && present > 0U; ++s)
    {
        if (*present_at(s))
        {
            *present_at(s) = false;
            cutoff_id = s + 1U;
            --present;
        }
    }
    return cutoff_id;
}

static quil_status_t purge(quil_txn_t *txn)
{
    quil_status_t st;
    working.first_sample = purge_cutoff(working.first_sample, working.next_sample, sample_present);
    st = quil_query_purge_before(txn, at_of(working.first_sample));
#ifdef RECORDS
    /* The oldest records go in the same transaction. */
    working.first_rec = purge_cutoff(working.first_rec, working.next_rec, rec_present);
    if (st == QUIL_OK)
    {
        st = quil_query_purge_recs(txn, working.first_rec);
    }
#endif
    return st;
}

/* Transaction i of the workload; what it writes follows from i and the
   committed tables, so a retry writes the same. */
static quil_status_t txn_fn(quil_txn_t *txn, void *ctx)
{
    const uint32_t i = *(const uint32_t *)ctx;
    quil_status_t st = QUIL_OK;
    txn_ran = true;
    rng = i * 2654435761U + 17U;
    if (purging)
    {
        return purge(txn);
    }
    if (i == 0U)
    {
        uint32_t d;
        for (d = 0U; d < 4U && st == QUIL_OK; ++d)
        {
            st = add_device(txn);
        }
        return st == QUIL_OK ? upsert_settings(txn, SETTINGS) : st;
    }
    switch (i % 10U)
    {
        case 3U:
            st = upsert_settings(txn, 3U);
            break;
        case 5U:
            st = update_device(txn);
            if (st == QUIL_OK)
            {
                st = insert_samples(txn, 4U);
            }
            if (st == QUIL_OK)
            {
                st = upsert_settings(txn, 1U);
            }
#ifdef RECORDS
            /* Tables of one, two and three copies in one transaction. */
            if (st == QUIL_OK)
            {
                st = insert_recs(txn, 1U + rand_next() % 8U);
            }
#endif
            break;
        case 7U:
            st = i % 20U == 7U && !life ? purge(txn) : add_device(txn);
            break;
        case 9U:
            st = i % 40U == 9U ? drop_device(txn) : update_device(txn);
            break;
        default:
#ifdef RECORDS
            /* Batches of up to forty rows. */
            st = i % 2U == 0U ? insert_recs(txn, 1U + rand_next() % 40U) : insert_samples(txn, 1U + rand_next() % 40U);
#else
            st = insert_samples(txn, 8U);
#endif
            break;
    }
    return st;
}

static quil_status_t start_device(void)
{
    const flash_sim_config_t config = flash_sim_geometry_config(QUIL_PHYSICAL_BLOCK_SIZE, QUIL_PHYSICAL_BLOCK_COUNT, QUIL_PROGRAM_PAGE_SIZE, QUIL_BLOCKS_PER_LOGICAL);
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    sim = flash_sim_create(&config);
    flash_sim_set_violation_handler(sim, on_violation, NULL);
    memset(&db, 0, sizeof(db));
    memset(&committed, 0, sizeof(committed));
    committed.first_sample = 1U;
    committed.next_sample = 1U;
#ifdef RECORDS
    committed.first_rec = 1U;
    committed.next_rec = 1U;
#endif
    return quil_format(&db, fault_read, fault_erase, fault_write, sim, on_corruption, DB_ID);
}

typedef enum
{
    RUN_FAILED,
    RUN_COMMITTED,
    RUN_CUT,     /* the power went during it */
    RUN_WORN_OUT /* a life's device has too few ring blocks left to commit */
} run_t;



static void life_arm(void);
static void life_label(uint32_t i);
static void life_arm_boot(void);

/* One transaction of the workload until it commits. After a failed one the
   tables must be as committed, live, after a repair and, every other
   time, after a reboot; then it runs again. A life's full device purges
   its oldest rows first, a quarter of them up to four times. The field
   log's small devices then purge every row, and run a repair cycle: there
   the blocks that every tree's copies hold leave room for few
   transactions' fresh copies, and where even the empty tables leave too
   little the device is full, the life over. */
static run_t run_txn(uint32_t i)
{
    uint32_t attempt = 0U;
    uint32_t purges = 0U;
    bool emptied = false; /* a purge of every row committed */
    bool repaired = false;
    while (attempt < (worn_part() ? 24U : life ? 6U : 3U))
    {
        const uint64_t mark = failure_mark();
        quil_status_t st;
        life_arm();
        working = committed;
        txn_ran = false;
        st = quil_transaction_write(&db, txn_fn, &i);
        failed_recorded = failed_count;
        if (getenv("QUIL_FAULT_VERBOSE") != NULL && (st != QUIL_OK || failed_since(mark)))
        {
            printf("%s: %s %u returned %d\n", label, purging ? "the purge before transaction" : "transaction", (unsigned)i, (int)st);
        }
        if (power_cut())
        {
            return RUN_CUT;
        }
        if (st == QUIL_OK)
        {
            committed = working;
            /* A commit that met a failed call holds every row at once. */
            if (life && failed_since(mark) && !tables_hold("after a commit that met a failure"))
            {
                return power_cut() ? RUN_CUT : RUN_FAILED;
            }
            if (!purging)
            {
                return RUN_COMMITTED;
            }
            purging = false;
            emptied = purge_share == 1U;
            continue;
        }
        if (st == QUIL_ERR_FULL && life && ring_blocks_retired() + 4U > QUIL_SB_TOTAL)
        {
            return RUN_WORN_OUT;
        }
        if (st == QUIL_ERR_FULL && purging && purge_share < 8192U)
        {
            purge_share *= 2U;
            continue;
        }
        if (st == QUIL_ERR_FULL && life && !purging && purges < PURGES)
        {
            if (getenv("QUIL_FAULT_VERBOSE") != NULL)
            {
                uint32_t present = 0U;
                uint32_t id;
                for (id = committed.first_sample; id < committed.next_sample; ++id)
                {
                    present += SAMPLE(&committed, id).present ? 1U : 0U;
                }
#ifdef RECORDS
                for (id = committed.first_rec; id < committed.next_rec; ++id)
                {
                    present += REC(&committed, id).present ? 1U : 0U;
                }
#endif
                printf("%s: full with %u rows, %llu blocks free, %u worn\n", label, (unsigned)present, (unsigned long long)quil_free_blocks(&db), (unsigned)worn_count);
            }
            purging = true;
            purge_share = purges < 4U ? 4U : 1U;
            ++purges;
            ++life_purges;
            continue;
        }
        /* Deletes may have filled the reserve, which a repair cycle
           empties again. */
        if (st == QUIL_ERR_FULL && !purging && emptied && !repaired)
        {
            repaired = true;
            if (!ok_or_failed_once("repair", repair))
            {
                return power_cut() ? RUN_CUT : worn_part_failing ? RUN_WORN_OUT : RUN_FAILED;
            }
            continue;
        }
        /* The worn part has retired so many blocks that even purges leave
           no room, or no row is left to purge: the device is full, its life
           over. */
        if (st == QUIL_ERR_FULL && (worn_part() || (!purging && emptied)))
        {
            return RUN_WORN_OUT;
        }
        if (st != QUIL_ERR_IO || !failed_since(mark))
        {
            printf("%s: %s %u returned %d after %llu faults (%llu before it)\n", label, purging ? "the purge before transaction" : "transaction", (unsigned)i, (int)st, (unsigned long long)failure_mark(), (unsigned long long)mark);
            CHECK(st == QUIL_ERR_IO && failed_since(mark));
            return RUN_FAILED;
        }
        if (!tables_hold("after the failed transaction") || ((i + attempt) % 2U == 0U && (!reboot() || !tables_hold("after a reboot"))) || !ok_or_failed_once("repair", repair) || !tables_hold("after the repair"))
        {
            return power_cut() ? RUN_CUT : worn_part_failing ? RUN_WORN_OUT : RUN_FAILED;
        }
        ++attempt;
    }
    /* Every try met a failed write of its own: a transaction of a table of
       one copy, whose failed program no other copy takes, of hundreds of
       programs (a full device's purge) does not get through a worn part. */
    if (worn_part())
    {
        if (getenv("QUIL_FAULT_VERBOSE") != NULL)
        {
            printf("%s: transaction %u met a failed write at every try: the part is failing\n", label, (unsigned)i);
        }
        worn_part_failing = true;
        return RUN_WORN_OUT;
    }
    printf("%s: transaction %u never committed\n", label, (unsigned)i);
    CHECK(false);
    return RUN_FAILED;
}

/* After the power cut that struck during transaction i, or while a failure
   of it was undone or repaired, or during a repair or a boot: the device
   boots to the transaction whole or absent, every read answers at once and
   no index or foreign-key tree waits for a rebuild; the workload goes on.
   In a life the boot may meet a cut or a failure of its own. A purge found
   whole leaves transaction i to run. */
static run_t recover_from_cut(uint32_t i)
{
    run_t run;
    uint32_t boots;
    bool whole = false;
    bool absent = false;
    /* A block whose retirement the cut kept from the ring may be used
       again: what a block may not take is judged from here on. */
    failed_count = 0U;
    failed_recorded = 0U;
    for (boots = 0U;; ++boots)
    {
        life_cuts += life ? 1U : 0U;
        flash_sim_reboot(sim);
        if (boots < 2U)
        {
            life_arm_boot();
        }
        /* A cut leaves nothing to repair: the boot and every read after it
           answer at once. */
        if (!ok_or_failed_once("init after the cut", boot))
        {
            if (!power_cut())
            {
                return RUN_FAILED;
            }
            failed_count = 0U;
            failed_recorded = 0U;
            continue;
        }
        whole = model_read_holds(&working);
        absent = whole || model_read_holds(&committed);
        /* A read may write the copy of a block it repaired, and a life's
           cut may strike there too. */
        if (!power_cut())
        {
            break;
        }
        failed_count = 0U;
        failed_recorded = 0U;
    }
    /* A cut before the transaction's function ran leaves working as
       committed: absent, and the transaction runs again rather than count
       as committed with what it would have written never run. */
    run = whole && txn_ran ? RUN_COMMITTED : RUN_CUT;
    if (!absent)
    {
        (void)tables_hold("after the cut");
        printf("%s: transaction %u is neither whole nor absent after the cut\n", label, (unsigned)i);
        return RUN_FAILED;
    }
    if (torn_trees_pending(&db) != 0U)
    {
        printf("%s: %u index or foreign-key trees queued for a rebuild after the cut\n", label, (unsigned)torn_trees_pending(&db));
        CHECK(torn_trees_pending(&db) == 0U);
        return RUN_FAILED;
    }
    if (run == RUN_COMMITTED)
    {
        committed = working;
        if (purging)
        {
            purging = false;
            run = RUN_CUT;
        }
    }
    return run;
}

/* Power cuts strike repairs and boots too: the workload runs a repair
   and a reboot now and then, after which the tables hold what was
   committed, cut or not. */
static bool maintain(uint32_t i)
{
    if ((!life && mode != FAULT_POWER && !read_mode()) || (i % 50U != 25U && i % 50U != 45U))
    {
        return true;
    }
    working = committed;
    txn_ran = false;
    life_arm();
    if (i % 50U == 25U && life)
    {
        if (!ok_or_failed_once("repair", repair) && !power_cut())
        {
            return false;
        }
    }
    else if (i % 50U == 25U)
    {
        const quil_status_t st = repair();
        if (!power_cut() && st != QUIL_OK)
        {
            printf("%s: repair before transaction %u returned %d\n", label, (unsigned)i, (int)st);
            CHECK(st == QUIL_OK);
            return false;
        }
    }
    else
    {
        power_off();
        if (!ok_or_failed_once("init", boot) && !power_cut())
        {
            return false;
        }
    }
    /* Nothing was written but what the repair or the boot writes: the
       tables read as committed, which the recovery calls absent. */
    return !power_cut() || recover_from_cut(i) != RUN_FAILED;
}

/* The workload with the faults of the plan; the count of programs and
   erases it made. */
static uint64_t run_workload(fault_mode_t m, uint64_t first, uint64_t second, uint32_t txns)
{
    uint32_t i;
    bool ok = true;
    mode = m;
    fault_at[0] = first;
    fault_at[1] = second;
    mutations = 0U;
    reads = 0U;
    failed_count = 0U;
    failed_recorded = 0U;
    faults_fired = 0U;
    calls_failed = 0U;
    worn_part_failing = false;
    touched_after_failure = 0U;
    losses = 0U;
    counting = false;
    CHECK(start_device() == QUIL_OK);
    counting = true;
    for (i = 0U; i < txns && ok; ++i)
    {
        run_t run;
        life_label(i);
        run = maintain(i) ? run_txn(i) : worn_part_failing ? RUN_WORN_OUT : RUN_FAILED;
        while (run == RUN_CUT)
        {
            run = recover_from_cut(i);
            /* Absent: it runs again. */
            if (run == RUN_CUT)
            {
                run = run_txn(i);
            }
        }
        if (run == RUN_WORN_OUT)
        {
            ++life_worn_out;
            break;
        }
        ok = run == RUN_COMMITTED;
    }
    life_label(txns);
    life_txns += life ? i : 0U;
    /* Everything once more from the flash, repaired, and written to: a
       check, where no cut strikes. */
    flash_sim_disarm_power_cut(sim);
    checking_at_the_end = true;
    workload_end = mutations;
    reads_end = reads;
    if (!ok && life)
    {
        printf("%s: the life ends here\n", label);
        CHECK(false);
    }
    if (i < txns && ok)
    {
        /* Worn out: what was committed still reads, and a restart opens
           the device with it. */
        ok = tables_hold("worn out") && reboot() && tables_hold("worn out, after a reboot");
    }
    else if (ok && reboot() && tables_hold("at the end, after a reboot") && ok_or_failed_once("repair", repair) && tables_hold("at the end, after the repair"))
    {
        ok = run_txn(txns + 1U) == RUN_COMMITTED && reboot() && tables_hold("at the end, after the last reboot");
    }
    if (touched_after_failure != 0U)
    {
        printf("%s: %u programs and erases of a block after it failed\n", label, (unsigned)touched_after_failure);
        CHECK(touched_after_failure == 0U);
    }
    if (losses != 0U)
    {
        printf("%s: %u rows reported lost\n", label, (unsigned)losses);
        CHECK(losses == 0U);
    }
    if (m != FAULT_NONE && first != 0U && faults_fired == 0U && first <= mutations)
    {
        printf("%s: the fault at %llu never struck\n", label, (unsigned long long)first);
        CHECK(false);
    }
    counting = false;
    checking_at_the_end = false;
    flash_sim_clear_faults(sim);
    return mutations;
}

/* ---- Lives -------------------------------------------------------------- */

/* A life: a device of few blocks filled and purged by many transactions,
   with faults of every kind at seeded random steps, where they meet as a
   device in the field meets them: a failed program or erase, or a block
   worn out, and a power cut while its handling runs; a cut or a failure in
   the boot after a cut; faults in the repairs and reboots the workload
   runs now and then; a device near full. Every check of the sweeps holds
   throughout, and the life ends with the tables as committed. */
#define LIFE_WORN_MAX 8U
#define LIFE_FAULT_ENTRIES 24U /* of the simulator's 32 */
static uint64_t worn[LIFE_WORN_MAX];
static uint32_t fault_entries;
static uint32_t life_rng;
static uint32_t life_seed;

static uint32_t life_next(void)
{
    life_rng = life_rng * 1664525U + 1013904223U;
    return life_rng >> 8;
}

static void life_label(uint32_t i)
{
    static char text[64];
    if (life)
    {
        snprintf(text, sizeof(text), "life %u txn %u", (unsigned)life_seed, (unsigned)i);
        label = text;
        life_txn = i;
    }
}

static void life_wear_out(uint64_t block)
{
    if (life && worn_count < LIFE_WORN_MAX)
    {
        worn[worn_count++] = block;
    }
}

/* The simulator's table of faults is small, and the faults of a point
   strike at the call they were added for: a life keeps its worn blocks'
   and clears the rest before it adds more. */
static void life_make_room(void)
{
    uint32_t w;
    if (!life || fault_entries < LIFE_FAULT_ENTRIES)
    {
        fault_entries += 2U;
        return;
    }
    flash_sim_clear_faults(sim);
    fault_entries = 2U;
    for (w = 0U; w < worn_count; ++w)
    {
        add_fault(FLASH_SIM_OP_PROGRAM, worn[w], FLASH_SIM_FOREVER, FLASH_SIM_TEAR_NONE);
        add_fault(FLASH_SIM_OP_ERASE, worn[w], FLASH_SIM_FOREVER, FLASH_SIM_TEAR_NONE);
        fault_entries += 2U;
    }
}

/* Whether the armed fault is still to strike. */
static bool life_fault_pending(void)
{
    if (read_mode())
    {
        return reads < fault_at[0];
    }
    return mutations < fault_at[0] || mutations < fault_at[1];
}

static void life_arm_at(fault_mode_t kind, uint32_t within)
{
    if ((kind == FAULT_BAD || kind == FAULT_BAD_CUT) && worn_count == LIFE_WORN_MAX)
    {
        kind = kind == FAULT_BAD ? FAULT_ONCE : FAULT_CUT;
    }
    mode = kind;
    cut_delay = 2U + life_next() % 20U;
    fault_at[1] = 0U;
    if (read_mode())
    {
        fault_at[0] = reads + 1U + life_next() % (within * 8U);
        return;
    }
    fault_at[0] = mutations + 1U + life_next() % within;
    if (kind == FAULT_TWICE)
    {
        fault_at[1] = fault_at[0] + 1U + life_next() % 5U;
    }
}

/* Now and then, when nothing is armed, a fault a few calls ahead: in a
   thousand transactions some thirty-five power cuts, eight failed programs
   or erases (a block worn out among them), half of them with a cut while
   their handling runs, and fifty reads that go wrong once. */
static void life_arm(void)
{
    static const struct
    {
        uint32_t below; /* per mille, summed */
        fault_mode_t kind;
    } kinds[] = {{35U, FAULT_POWER}, {37U, FAULT_ONCE}, {38U, FAULT_BAD}, {39U, FAULT_TWICE}, {41U, FAULT_CUT}, {43U, FAULT_BAD_CUT}, {68U, FAULT_FLIP}, {93U, FAULT_READ_FAIL}};
    uint32_t r;
    uint32_t k;
    if (!life || life_fault_pending())
    {
        return;
    }
    r = life_next() % 1000U;
    for (k = 0U; k < sizeof(kinds) / sizeof(kinds[0]); ++k)
    {
        if (r < kinds[k].below)
        {
            life_arm_at(kinds[k].kind, 60U);
            return;
        }
    }
}

/* The boot after a cut meets a cut or a failure of its own now and then. */
static void life_arm_boot(void)
{
    static const fault_mode_t kinds[] = {FAULT_POWER, FAULT_ONCE, FAULT_BAD, FAULT_BAD_CUT};
    if (!life || life_next() % 3U != 0U)
    {
        return;
    }
    life_arm_at(kinds[life_next() % (sizeof(kinds) / sizeof(kinds[0]))], 6U);
}

/* True when the life passed every check; with worn, a life of an odd seed
   has a worn part from a random transaction of its first half on. */
static bool run_life(uint32_t seed, uint32_t txns, bool worn)
{
    const int before = failures;
    life = true;
    life_seed = seed;
    life_rng = seed * 2654435761U + 1U;
    worn_rng = seed * 40503U + 7U;
    worn_part_txn = worn && seed % 2U == 1U ? life_next() % (txns / 2U + 1U) : UINT32_MAX;
    worn_count = 0U;
    fault_entries = 0U;
    purging = false;
    purge_share = 4U;
    life_label(0U);
    (void)run_workload(FAULT_NONE, 0U, 0U, txns);
    life_failed_calls += calls_failed;
    life = false;
    worn_part_txn = UINT32_MAX;
    mode = FAULT_NONE;
    return failures == before;
}

/* Lives first to first + count - 1; with QUIL_FAULT_TALLY=1 every one, the
   failed ones counted. */
static void check_lives(uint32_t first, uint32_t count, uint32_t txns, bool worn)
{
    const bool tally = getenv("QUIL_FAULT_TALLY") != NULL;
    uint32_t failed_lives = 0U;
    uint32_t n;
    for (n = 0U; n < count && (failures == 0 || tally); ++n)
    {
        failed_lives += run_life(first + n, txns, worn) ? 0U : 1U;
    }
    printf("lives of %u transactions, page %u, %u blocks of %u bytes: %u of %u failed, %llu worn out or full (%llu transactions, %llu purges of a full device, %llu power cuts, %llu failed calls, %llu of them the worn part's)\n", (unsigned)txns, (unsigned)QUIL_PROGRAM_PAGE_SIZE, (unsigned)QUIL_PHYSICAL_BLOCK_COUNT, (unsigned)QUIL_PHYSICAL_BLOCK_SIZE, (unsigned)failed_lives, (unsigned)n, (unsigned long long)life_worn_out, (unsigned long long)life_txns, (unsigned long long)life_purges, (unsigned long long)life_cuts, (unsigned long long)life_failed_calls, (unsigned long long)life_worn_part_failures);
}

/* A part whose superblock ring wears out: every ring block but three fails
   its programs and erases for good. Commits go on while the active pair
   takes their records and the blocks that fail are retired; the first that
   needs a fresh pair when none is left returns QUIL_ERR_FULL with blocks
   free, and so does the next. A restart opens the device with what was
   committed: init writes its fresh pair beside the newest superblock's
   block, into the two blocks left. */
/* Commits until one gets QUIL_ERR_FULL, each that gets QUIL_ERR_IO run
   again: a ring block is known to fail only once a write to it has failed,
   so the ring may meet failing blocks before it knows too few are left,
   and after a restart meet again those whose commit did not go in. Every
   commit after the first QUIL_ERR_FULL gets it too, with blocks free.
   Returns how many went in. */
static uint32_t commit_until_full(const char *when)
{
    static uint32_t next_txn;
    quil_status_t st = QUIL_OK;
    uint32_t committed_count = 0U;
    uint32_t calls;
    for (calls = 0U; calls < 800U && st != QUIL_ERR_FULL; ++calls)
    {
        working = committed;
        st = quil_transaction_write(&db, txn_fn, &next_txn);
        failed_recorded = failed_count;
        if (st == QUIL_OK)
        {
            committed = working;
            ++committed_count;
            ++next_txn;
        }
        else if (st != QUIL_ERR_IO && st != QUIL_ERR_FULL)
        {
            break;
        }
    }
    if (st != QUIL_ERR_FULL)
    {
        printf("%s, %s: a commit returned %d\n", label, when, (int)st);
        failures++;
    }
    CHECK(quil_free_blocks(&db) > 0U);
    working = committed;
    CHECK(quil_transaction_write(&db, txn_fn, &next_txn) == QUIL_ERR_FULL);
    (void)tables_hold(when);
    return committed_count;
}

static void check_worn_ring(void)
{
    quil_status_t st;
    uint32_t reboot;
    uint64_t b;
    label = "worn ring";
    mode = FAULT_NONE;
    counting = false;
    CHECK(start_device() == QUIL_OK);
    for (b = 3U; b < QUIL_SB_TOTAL; ++b)
    {
        const uint64_t device = quil_logical_to_physical_block(b) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
        add_fault(FLASH_SIM_OP_PROGRAM, device, FLASH_SIM_FOREVER, FLASH_SIM_TEAR_NONE);
        add_fault(FLASH_SIM_OP_ERASE, device, FLASH_SIM_FOREVER, FLASH_SIM_TEAR_NONE);
    }
    CHECK(commit_until_full("with the ring worn out") > 1U);
    for (reboot = 0U; reboot < 2U; ++reboot)
    {
        flash_sim_reboot(sim);
        st = boot();
        if (st != QUIL_OK)
        {
            printf("%s: init returned %d\n", label, (int)st);
            failures++;
            break;
        }
        (void)tables_hold("with the ring worn out, after a reboot");
        CHECK(commit_until_full("with the ring worn out, after a reboot") > 1U);
    }
    flash_sim_clear_faults(sim);
}

static fault_mode_t mode_of(const char *name)
{
    if (strcmp(name, "bad") == 0)
    {
        return FAULT_BAD;
    }
    if (strcmp(name, "cut") == 0)
    {
        return FAULT_CUT;
    }
    if (strcmp(name, "power") == 0)
    {
        return FAULT_POWER;
    }
    if (strcmp(name, "flip") == 0)
    {
        return FAULT_FLIP;
    }
    if (strcmp(name, "readfail") == 0)
    {
        return FAULT_READ_FAIL;
    }
    return strcmp(name, "twice") == 0 ? FAULT_TWICE : FAULT_ONCE;
}

/* True when the workload passed every check. */
static bool run_point(const char *mode_name, uint64_t n)
{
    const int before = failures;
    static char text[64];
    const fault_mode_t m = mode_of(mode_name);
    snprintf(text, sizeof(text), "%s page %u point %llu", mode_name, (unsigned)QUIL_PROGRAM_PAGE_SIZE, (unsigned long long)n);
    label = text;
    (void)run_workload(m, n, m == FAULT_TWICE ? n + 1U + n % 5U : 0U, TXNS);
    return failures == before;
}

static void check_sweep(const char *mode_name, const char *points)
{
    uint64_t total;
    uint64_t n;
    uint64_t pick;
    uint32_t failed_points = 0U;
    const bool tally = getenv("QUIL_FAULT_TALLY") != NULL;
    label = "no fault";
    /* The power-cut sweep's workload has its repairs and reboots without
       a cut too. */
    total = run_workload(mode_of(mode_name) == FAULT_POWER || mode_of(mode_name) == FAULT_FLIP || mode_of(mode_name) == FAULT_READ_FAIL ? mode_of(mode_name) : FAULT_NONE, 0U, 0U, TXNS);
    if (mode_of(mode_name) == FAULT_POWER)
    {
        total = workload_end;
    }
    else if (mode_of(mode_name) == FAULT_FLIP || mode_of(mode_name) == FAULT_READ_FAIL)
    {
        total = reads_end;
    }
    if (failures != 0)
    {
        return;
    }
    printf("%llu %s in the workload\n", (unsigned long long)total, mode_of(mode_name) == FAULT_FLIP || mode_of(mode_name) == FAULT_READ_FAIL ? "reads" : "programs and erases");
    pick = 0x5EED0000U + (uint32_t)mode_of(mode_name);
    if (strcmp(points, "all") == 0)
    {
        for (n = 1U; n <= total && (failures == 0 || tally); ++n)
        {
            failed_points += run_point(mode_name, n) ? 0U : 1U;
        }
        n = total;
    }
    else
    {
        for (n = (uint64_t)strtoul(points, NULL, 10); n > 0U && (failures == 0 || tally); --n)
        {
            pick = pick * 6364136223846793005U + 1442695040888963407U;
            failed_points += run_point(mode_name, 1U + (pick >> 33) % total) ? 0U : 1U;
        }
        n = (uint64_t)strtoul(points, NULL, 10);
    }
    if (tally)
    {
        printf("%s page %u: %u of %llu fault points failed\n", mode_name, (unsigned)QUIL_PROGRAM_PAGE_SIZE, (unsigned)failed_points, (unsigned long long)n);
    }
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "help";
    if (strcmp(group, "sweep") == 0 && argc > 3)
    {
        check_sweep(argv[2], argv[3]);
    }
    else if (strcmp(group, "point") == 0 && argc > 3)
    {
        run_point(argv[2], (uint64_t)strtoull(argv[3], NULL, 10));
    }
    else if (strcmp(group, "worn") == 0)
    {
        check_worn_ring();
    }
    else if (strcmp(group, "lives") == 0 && argc > 4)
    {
        check_lives((uint32_t)strtoul(argv[2], NULL, 10), (uint32_t)strtoul(argv[3], NULL, 10), (uint32_t)strtoul(argv[4], NULL, 10), argc > 5 && strcmp(argv[5], "worn") == 0);
    }
    else
    {
        printf("usage: write_fault_checks sweep <mode> <points|all>\n"
               "       write_fault_checks point <mode> <n>\n"
               "       write_fault_checks lives <first seed> <lives> <transactions> [worn]\n"
               "       write_fault_checks worn\n"
               "mode: once, bad, twice, cut, power, flip or readfail\n");
        return strcmp(group, "help") == 0 ? 0 : 2;
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
