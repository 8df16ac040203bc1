/* A full device as a data logger meets it, built as an application builds
 * it: samples go in ten to a transaction until the device answers
 * QUIL_ERR_FULL, and the oldest go again in one transaction, through the
 * schema's named DELETE or through the CASCADE of the batches they belong
 * to. Each sample belongs to a batch of BATCH_ROWS consecutive samples and
 * has two index entries and a foreign-key entry (the schema is the one of
 * end_to_end_test.cc). After every change the rows are checked through the
 * table scan, both indexes and the entries of every derived tree, and
 * again after a reboot. A delete too large for a full device must leave it
 * as it was; repair cycles on a full device mend what they can and say
 * what they cannot; a power cut during a purge leaves it whole or absent.
 *
 * Usage: full_device_checks roll      eight rounds of fill and purge
 *        full_device_checks cascade   a quarter deleted through its batches
 *        full_device_checks refusal   a delete too large for the device
 *        full_device_checks repair    repair cycles on a full device
 *        full_device_checks sweep <cuts|all>
 *                                     power cuts over one purge
 *        full_device_checks faults <points|all|at=n>
 *                                     failed writes in a row in one purge */
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "generated/c/check.h"
#include "quil.h"
#include "quil_internal.h"
#include "support/flash_sim.h"

#define DB_ID UINT64_C(0xF011DE01C0FFEE42)
#define BATCH_ROWS 64U
#define AT_BASE 100000U

static flash_sim_t *sim;
static quil_db_t db;
static uint32_t losses;
static uint32_t reports;

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    ++reports;
    if (event == QUIL_CORRUPTION_DATA_LOSS)
    {
        ++losses;
    }
}

/* The samples the device holds: ids first..next-1. A sample of id n is
   taken at AT_BASE + n on channel n % 4 and belongs to batch_of(n). */
static uint32_t first = 1U;
static uint32_t next = 1U;
/* Samples up to split belong to batch 1, the others to batch 2; without a
   split each batch holds BATCH_ROWS samples in a row. */
static uint32_t split;

static uint16_t batch_of(uint32_t n)
{
    if (split != 0U)
    {
        return n <= split ? 1U : 2U;
    }
    return (uint16_t)(1U + (n - 1U) / BATCH_ROWS);
}

/* A run of failed programs and erases, as a part that wears out answers
   them: from the burst_from-th call counted since burst_start on, burst_len
   calls fail and change nothing. */
static uint64_t burst_calls;
static uint64_t burst_from;
static uint64_t burst_len;
static uint64_t burst_failed;

static bool burst_fails(void)
{
    ++burst_calls;
    if (burst_from != 0U && burst_calls >= burst_from && burst_calls < burst_from + burst_len)
    {
        ++burst_failed;
        return true;
    }
    return false;
}

static int burst_write(uint64_t block, uint32_t offset, const void *data, uint32_t len, void *ctx)
{
    return burst_fails() ? FLASH_SIM_ERR_IO : flash_sim_write_cb(block, offset, data, len, ctx);
}

static int burst_erase(uint64_t block, void *ctx)
{
    return burst_fails() ? FLASH_SIM_ERR_IO : flash_sim_erase_cb(block, ctx);
}

static quil_txn_t handle(void)
{
    quil_txn_t txn;
    txn.db = &db;
    txn.sb = &db.superblock;
    txn.serial = 0U;
    return txn;
}

static void format_device(void)
{
    flash_sim_config_t config = flash_sim_geometry_config(QUIL_PHYSICAL_BLOCK_SIZE, QUIL_PHYSICAL_BLOCK_COUNT, QUIL_PROGRAM_PAGE_SIZE, QUIL_BLOCKS_PER_LOGICAL);
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    sim = flash_sim_create(&config);
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_read_cb, burst_erase, burst_write, sim, on_corruption, DB_ID) == QUIL_OK);
    first = 1U;
    next = 1U;
}

static quil_status_t boot(void)
{
    memset(&db, 0, sizeof(db));
    return quil_init(&db, flash_sim_read_cb, burst_erase, burst_write, sim, on_corruption);
}

static void reboot(void)
{
    flash_sim_reboot(sim);
    CHECK(boot() == QUIL_OK);
}

/* ---- Writes ----------------------------------------------------------- */

static quil_status_t insert_fn(quil_txn_t *txn, void *ctx)
{
    const uint32_t count = *(const uint32_t *)ctx;
    uint32_t n;
    for (n = next; n < next + count; ++n)
    {
        quil_sample_row_t row;
        quil_status_t st;
        if (n == 1U || batch_of(n) != batch_of(n - 1U))
        {
            quil_batch_row_t batch;
            memset(&batch, 0, sizeof(batch));
            batch.id = batch_of(n);
            memcpy(batch.name, "batch", 5U);
            st = quil_batch_insert(txn, &batch);
            if (st != QUIL_OK)
            {
                return st;
            }
        }
        memset(&row, 0, sizeof(row));
        row.id = n;
        row.batch_id = batch_of(n);
        row.at = AT_BASE + n;
        row.channel = (uint8_t)(n % 4U);
        row.value = (int32_t)(n * 7U);
        st = quil_sample_insert(txn, &row);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

static quil_status_t insert_rows(uint32_t count)
{
    quil_status_t st = quil_transaction_write(&db, insert_fn, &count);
    if (st == QUIL_OK)
    {
        next += count;
    }
    return st;
}

static quil_status_t insert_ten(void)
{
    return insert_rows(10U);
}

static uint32_t notes;

static quil_status_t note_fn(quil_txn_t *txn, void *ctx)
{
    quil_note_row_t row;
    (void)ctx;
    memset(&row, 0, sizeof(row));
    row.id = notes + 1U;
    memset(row.body, 'n', sizeof(row.body));
    return quil_note_insert(txn, &row);
}

/* Ten samples a transaction until the device refuses them; to_the_last,
   then notes, whose leaves take one block each, until no block is free. */
static void fill_until(bool to_the_last)
{
    quil_status_t st;
    while ((st = insert_ten()) == QUIL_OK)
    {
    }
    while (to_the_last && (st = quil_transaction_write(&db, note_fn, NULL)) == QUIL_OK)
    {
        ++notes;
    }
    CHECK(st == QUIL_ERR_FULL);
    CHECK(quil_free_blocks(&db) < (to_the_last ? 2U : 64U));
}

static void fill(void)
{
    fill_until(false);
}

/* ---- Reads ------------------------------------------------------------ */

typedef struct
{
    uint32_t rows;
    uint32_t bad;
    quil_status_t st;
} tally_t;

/* Every sample through the table scan, in key order, each as written. */
static quil_status_t table_fn(quil_txn_t *txn, void *ctx)
{
    tally_t *t = (tally_t *)ctx;
    static quil_sample_iter_t it;
    quil_sample_row_t row;
    quil_status_t st = quil_sample_scan_open(txn, &it);
    while (st == QUIL_OK && (st = quil_sample_scan_next(txn, &it, &row)) == QUIL_OK)
    {
        const uint32_t n = first + t->rows;
        if (row.id != n || row.batch_id != batch_of(n) || row.at != AT_BASE + n || row.channel != n % 4U || row.value != (int32_t)(n * 7U))
        {
            ++t->bad;
        }
        ++t->rows;
    }
    t->st = st;
    return QUIL_OK;
}

/* Every sample through the time index, in time order. */
static quil_status_t time_fn(quil_txn_t *txn, void *ctx)
{
    tally_t *t = (tally_t *)ctx;
    static quil_query_samples_from_iter_t it;
    quil_query_samples_from_row_t row;
    quil_status_t st = quil_query_samples_from_open(txn, 0U, &it);
    while (st == QUIL_OK && (st = quil_query_samples_from_next(txn, &it, &row)) == QUIL_OK)
    {
        if (row.id != first + t->rows)
        {
            ++t->bad;
        }
        ++t->rows;
    }
    t->st = st;
    return QUIL_OK;
}

/* Every sample through the channel index, channel by channel. */
static quil_status_t channel_fn(quil_txn_t *txn, void *ctx)
{
    tally_t *t = (tally_t *)ctx;
    static quil_query_samples_of_channel_iter_t it;
    quil_query_samples_of_channel_row_t row;
    uint8_t c;
    t->st = QUIL_DONE;
    for (c = 0U; c < 4U && t->st == QUIL_DONE; ++c)
    {
        quil_status_t st = quil_query_samples_of_channel_open(txn, c, &it);
        while (st == QUIL_OK && (st = quil_query_samples_of_channel_next(txn, &it, &row)) == QUIL_OK)
        {
            if (row.id % 4U != c || row.id < first || row.id >= next)
            {
                ++t->bad;
            }
            ++t->rows;
        }
        t->st = st;
    }
    return QUIL_OK;
}

/* The entries of both indexes and of the foreign key: one per sample. The
   queries pass over an entry whose row is gone; this count does not. */
static quil_status_t entries_fn(quil_txn_t *txn, void *ctx)
{
    tally_t *t = (tally_t *)ctx;
    static quil_raw_iter_t it;
    uint32_t tree;
    t->st = QUIL_DONE;
    for (tree = 0U; tree < 3U && t->st == QUIL_DONE; ++tree)
    {
        const bool fk = tree == 2U;
        const uint32_t slot = fk ? 0U : tree;
        const quil_block_ref_t *root = fk ? &txn->sb->fk_roots[slot] : &txn->sb->index_roots[slot];
        const uint8_t replicas = fk ? quil_sb_fk_replica_count_(QUIL_SCHEMA_VERSION, slot) : quil_sb_index_replica_count_(QUIL_SCHEMA_VERSION, slot);
        const uint16_t offset = (uint16_t)((fk ? offsetof(quil_superblock_t, fk_roots) : offsetof(quil_superblock_t, index_roots)) + slot * sizeof(quil_block_ref_t));
        uint32_t entries = 0U;
        quil_status_t st = quil_raw_scan_open(txn, root, replicas, offset, fk ? QUIL_OWNER_FK(slot) : QUIL_OWNER_INDEX(slot), &it);
        while (st == QUIL_OK && (st = quil_raw_scan_next(txn, &it, NULL, 0U, NULL, NULL, 0U, NULL)) == QUIL_OK)
        {
            ++entries;
        }
        t->bad += entries != next - first ? 1U : 0U;
        t->st = st;
    }
    t->rows = next - first;
    return QUIL_OK;
}

/* The samples first..next-1 and nothing else, through the table and both
   indexes, and the entries of the trees derived from them. */
static bool rows_hold(const char *when)
{
    static quil_txn_fn const readers[] = {table_fn, time_fn, channel_fn, entries_fn};
    static const char *const names[] = {"table", "time index", "channel index", "derived trees"};
    bool ok = true;
    uint32_t r;
    for (r = 0U; r < 4U; ++r)
    {
        tally_t t;
        memset(&t, 0, sizeof(t));
        CHECK(quil_transaction_read(&db, readers[r], &t) == QUIL_OK);
        if (t.st != QUIL_DONE || t.bad != 0U || t.rows != next - first)
        {
            printf("%s, %s: %u rows (%u wrong, status %d), want %u\n", when, names[r], (unsigned)t.rows, (unsigned)t.bad, (int)t.st, (unsigned)(next - first));
            ok = false;
        }
    }
    CHECK(ok);
    return ok;
}

/* ---- Deletes ---------------------------------------------------------- */

/* The oldest quarter through the named DELETE, in one transaction. */
static quil_status_t purge_quarter(void)
{
    const uint32_t cutoff = first + (next - first) / 4U;
    quil_txn_t txn = handle();
    quil_status_t st = quil_query_purge_before(&txn, AT_BASE + cutoff);
    if (st == QUIL_OK)
    {
        first = cutoff;
    }
    return st;
}

/* What a delete that commits must leave: the rows after it, room for ten
   more at once, and all of it after a reboot. */
static void after_delete(const char *what)
{
    char when[96];
    snprintf(when, sizeof(when), "%s, after the delete", what);
    (void)rows_hold(when);
    CHECK(insert_ten() == QUIL_OK);
    reboot();
    snprintf(when, sizeof(when), "%s, after the reboot", what);
    (void)rows_hold(when);
}

/* ---- Groups ----------------------------------------------------------- */

/* A log that fills the device and drops its oldest quarter, round after
   round: the purge always commits. The first full device also takes a
   whole repair cycle, which finds nothing to mend. */
static void check_roll(void)
{
    uint32_t round;
    format_device();
    for (round = 0U; round < 8U && failures == 0; ++round)
    {
        char what[32];
        quil_status_t st;
        fill();
        if (round == 0U)
        {
            CHECK(quil_repair_full(&db) == QUIL_OK);
            CHECK(losses == 0U);
            (void)rows_hold("after the repair of the full device");
        }
        st = purge_quarter();
        snprintf(what, sizeof(what), "round %u", (unsigned)round);
        if (st != QUIL_OK)
        {
            printf("%s: the purge of %u samples returned %d\n", what, (unsigned)((next - first) / 4U), (int)st);
        }
        CHECK(st == QUIL_OK);
        after_delete(what);
    }
}

/* A quarter of a full device's samples deleted through the CASCADE of
   their batches: many batches through a named DELETE that scans the batch
   table, then one batch that holds the whole quarter. */
static void check_cascade(void)
{
    quil_batch_row_t batch;
    quil_txn_t txn;
    uint32_t capacity;
    uint16_t last;
    split = 0U;
    format_device();
    fill();
    capacity = next - first;
    last = (uint16_t)(capacity / 4U / BATCH_ROWS);
    txn = handle();
    CHECK(quil_query_drop_batches_to(&txn, last) == QUIL_OK);
    first = (uint32_t)last * BATCH_ROWS + 1U;
    after_delete("batches");
    CHECK(quil_batch_get_auto(&db, last, &batch) == QUIL_ERR_NOT_FOUND);
    CHECK(quil_batch_get_auto(&db, (uint16_t)(last + 1U), &batch) == QUIL_OK);
    /* The same device again, its first quarter in batch 1. */
    format_device();
    split = capacity / 4U;
    fill();
    CHECK(split * 4U >= (next - first) * 95U / 100U);
    txn = handle();
    CHECK(quil_batch_delete(&txn, 1U) == QUIL_OK);
    first = split + 1U;
    after_delete("batch 1");
    split = 0U;
}

/* Three samples of every four, spread over every leaf of every tree: each
   leaf the delete changes must be written anew beside the old one until
   the commit, more blocks than the reserve. The delete is refused and the
   device is as it was: the rows, the free count, the content after a
   reboot. The oldest quarter still goes in one transaction afterwards. */
static quil_status_t spread_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t n;
    (void)ctx;
    for (n = first; n < next; ++n)
    {
        quil_status_t st = n % 4U == 0U ? QUIL_OK : quil_sample_delete(txn, n);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_OK;
}

static void check_refusal(void)
{
    uint64_t free_before;
    split = 0U;
    format_device();
    fill();
    free_before = quil_free_blocks(&db);
    CHECK(quil_transaction_write(&db, spread_fn, NULL) == QUIL_ERR_FULL);
    CHECK(quil_free_blocks(&db) == free_before);
    (void)rows_hold("after the refused delete");
    reboot();
    CHECK(quil_free_blocks(&db) == free_before);
    (void)rows_hold("after the refused delete and a reboot");
    CHECK(purge_quarter() == QUIL_OK);
    after_delete("the purge after the refusal");
}

/* The first sample's leaf, both replicas, as the table scan finds it. */
static quil_status_t first_leaf_fn(quil_txn_t *txn, void *ctx)
{
    static quil_sample_iter_t it;
    quil_sample_row_t row;
    CHECK(quil_sample_scan_open(txn, &it) == QUIL_OK);
    CHECK(quil_sample_scan_next(txn, &it, &row) == QUIL_OK);
    memcpy(ctx, &it._raw._batch_source_rids[0][0], 2U * sizeof(uint64_t));
    return QUIL_OK;
}

/* Overwrites every replica of a block on the device with zeros. */
static void wipe(uint64_t logical)
{
    static uint8_t zeros[QUIL_BLOCK_SIZE];
    uint32_t part;
    for (part = 0U; part < QUIL_BLOCKS_PER_LOGICAL; ++part)
    {
        flash_sim_poke(sim, quil_logical_to_physical_block(logical) * QUIL_BLOCKS_PER_LOGICAL + part, 0U, zeros, QUIL_PHYSICAL_BLOCK_SIZE);
    }
}

/* A whole repair cycle, which ends whatever it meets. */
static quil_status_t cycle_after_damage(void)
{
    quil_status_t st = quil_repair_full(&db);
    CHECK(db.repair_phase == QUIL_REPAIR_PHASE_DONE);
    return st;
}

/* Repairs on a device full to its last block: a cycle that finds nothing
   to mend succeeds; a lost leaf of the table is cut out with blocks of the
   reserve, and the
   indexes it leaves entries behind in are rebuilt, or, where the device is
   too full for their copies, the cycle ends and says so. A purge still
   finds its room, and the next cycle mends them. */
static void check_repair(void)
{
    uint64_t leaf[2];
    quil_status_t st;
    uint32_t lost;
    split = 0U;
    format_device();
    fill_until(true);
    CHECK(quil_repair_full(&db) == QUIL_OK);
    CHECK(losses == 0U);
    (void)rows_hold("after a repair of the full device");
    CHECK(quil_transaction_read(&db, first_leaf_fn, leaf) == QUIL_OK);
    CHECK(QUIL_TABLE_SAMPLE_REPLICAS == 2U);
    wipe(leaf[0]);
    wipe(leaf[1]);
    reboot();
    /* The reboot found blocks the last commits left to free; notes take them. */
    fill_until(true);
    st = cycle_after_damage();
    CHECK(st == QUIL_OK || st == QUIL_ERR_FULL);
    CHECK(losses > 0U);
    /* The leaf is cut out: the table reads to its end without meeting it. */
    {
        tally_t t;
        memset(&t, 0, sizeof(t));
        reports = 0U;
        CHECK(quil_transaction_read(&db, table_fn, &t) == QUIL_OK);
        CHECK(reports == 0U);
        CHECK(t.st == QUIL_DONE && t.rows > 0U && t.rows < next - first);
        lost = next - first - t.rows;
        first += lost;
    }
    printf("the repair of the lost leaf (%u rows) returned %d\n", (unsigned)lost, (int)st);
    if (st == QUIL_OK)
    {
        /* Nothing left to mend: no index holds an entry of a lost row. */
        (void)rows_hold("after the cycle that cut the lost leaf");
    }
    CHECK(purge_quarter() == QUIL_OK);
    CHECK(cycle_after_damage() == QUIL_OK);
    (void)rows_hold("after the repair of the lost leaf");
    CHECK(insert_ten() == QUIL_OK);
    reboot();
    CHECK(quil_repair_full(&db) == QUIL_OK);
    (void)rows_hold("after the reboot and another cycle");
}

/* ---- Power cuts over one purge ------------------------------------------ */

static uint64_t seed_state = UINT64_C(0x9E3779B97F4A7C15);

static uint64_t next_random(void)
{
    seed_state ^= seed_state << 13;
    seed_state ^= seed_state >> 7;
    seed_state ^= seed_state << 17;
    return seed_state;
}

static const flash_sim_tear_t tears[] = {FLASH_SIM_TEAR_PREFIX, FLASH_SIM_TEAR_RANDOM_BITS, FLASH_SIM_TEAR_HALF};

/* A full device is cut at the cut-th program or erase of one purge of its
   oldest quarter; after the reboot the purge is there whole or not at all,
   every other row is there, and the device takes the purge (again) and
   then new rows. *out_purged says which it found. */
static bool cut_once(const flash_sim_t *full, uint32_t full_first, uint32_t full_next, uint64_t cut, bool *out_purged)
{
    const uint32_t cutoff = full_first + (full_next - full_first) / 4U;
    tally_t t;
    bool ok = true;
    flash_sim_restore(sim, full);
    CHECK(boot() == QUIL_OK);
    first = full_first;
    next = full_next;
    flash_sim_arm_power_cut(sim, cut, tears[cut % 3U], 1U + (uint32_t)((cut * 37U) % 300U));
    (void)purge_quarter();
    CHECK(flash_sim_power_lost(sim));
    flash_sim_reboot(sim);
    if (boot() != QUIL_OK)
    {
        printf("cut %llu: the device does not mount\n", (unsigned long long)cut);
        return false;
    }
    memset(&t, 0, sizeof(t));
    CHECK(quil_transaction_read(&db, table_fn, &t) == QUIL_OK);
    *out_purged = t.rows != full_next - full_first;
    first = *out_purged ? cutoff : full_first;
    if (!rows_hold("after the cut"))
    {
        printf("cut %llu: the purge is neither there nor absent\n", (unsigned long long)cut);
        return false;
    }
    if (!*out_purged)
    {
        ok = purge_quarter() == QUIL_OK;
    }
    ok = ok && insert_ten() == QUIL_OK;
    if (!ok)
    {
        printf("cut %llu: the device takes no purge or no rows after the reboot\n", (unsigned long long)cut);
    }
    CHECK(ok);
    return ok;
}

/* A full device, saved in *full with its rows first..next-1, and the
   programs and erases of one purge of its oldest quarter, counted as every
   run from the image meets them, after a boot of it: what a boot rebuilds
   is not what the writer that filled it held, and the purge may write once
   more or less from either. */
static uint64_t full_purge(flash_sim_t **full, uint32_t *full_first, uint32_t *full_next)
{
    uint64_t before;
    split = 0U;
    format_device();
    fill();
    *full = flash_sim_save(sim);
    *full_first = first;
    *full_next = next;
    flash_sim_reboot(sim);
    CHECK(boot() == QUIL_OK);
    before = flash_sim_mutations(sim);
    CHECK(purge_quarter() == QUIL_OK);
    return flash_sim_mutations(sim) - before;
}

/* cuts: a number of cut points drawn from a fixed seed, half of them among
   the last writes of the purge, where its commit lies; "all" cuts at
   every one. */
static void check_sweep(const char *cuts)
{
    const bool all = strcmp(cuts, "all") == 0;
    flash_sim_t *full;
    uint64_t n;
    uint32_t full_first;
    uint32_t full_next;
    uint32_t purged = 0U;
    const uint64_t total = full_purge(&full, &full_first, &full_next);
    printf("%llu cut points\n", (unsigned long long)total);
    for (n = 0U; n < (all ? total : strtoull(cuts, NULL, 10)) && failures == 0; ++n)
    {
        const uint64_t cut = all ? n + 1U : (n % 2U == 0U ? 1U + next_random() % total : total - next_random() % (total < 32U ? total : 32U));
        bool there = false;
        if (!cut_once(full, full_first, full_next, cut, &there))
        {
            failures++;
            break;
        }
        purged += there ? 1U : 0U;
    }
    printf("%llu cuts, the purge there after %u\n", (unsigned long long)n, (unsigned)purged);
    flash_sim_destroy(full);
}

/* ---- A run of failed writes inside one purge ----------------------------- */

/* A full device whose part fails BURST programs and erases in a row from the
   at-th of one purge of its oldest quarter on: the purge commits or fails
   with QUIL_ERR_IO and changes nothing, a repair cycle then succeeds, and
   all of it holds after a reboot. Tried again, the purge goes through, or,
   where the blocks the failures retired leave the device too little room
   for it, is refused with QUIL_ERR_FULL and changes nothing. */
#define BURST 30U

static bool burst_once(const flash_sim_t *full, uint32_t full_first, uint32_t full_next, uint64_t at)
{
    const uint32_t cutoff = full_first + (full_next - full_first) / 4U;
    quil_status_t st;
    bool ok;
    flash_sim_restore(sim, full);
    CHECK(boot() == QUIL_OK);
    first = full_first;
    next = full_next;
    losses = 0U;
    burst_calls = 0U;
    burst_failed = 0U;
    burst_from = at;
    burst_len = BURST;
    st = purge_quarter();
    burst_from = 0U;
    if (st != QUIL_OK && st != QUIL_ERR_IO)
    {
        printf("burst at %llu: the purge returned %d\n", (unsigned long long)at, (int)st);
        return false;
    }
    if (st == QUIL_ERR_IO && burst_failed == 0U)
    {
        printf("burst at %llu: QUIL_ERR_IO without a failed call\n", (unsigned long long)at);
        return false;
    }
    /* A purge that commits while the part still fails its markers, and the
       writes that would finish it, is seen at once all the same. */
    ok = rows_hold(st == QUIL_OK ? "after the purge" : "after the failed purge");
    st = quil_repair_full(&db);
    if (st != QUIL_OK)
    {
        printf("burst at %llu: the repair returned %d\n", (unsigned long long)at, (int)st);
        ok = false;
    }
    ok = rows_hold("after the repair") && ok;
    if (first != cutoff)
    {
        st = purge_quarter();
        if (st != QUIL_OK && st != QUIL_ERR_FULL)
        {
            printf("burst at %llu: the purge tried again returned %d\n", (unsigned long long)at, (int)st);
            ok = false;
        }
    }
    flash_sim_reboot(sim);
    ok = ok && boot() == QUIL_OK && rows_hold("after the reboot") && losses == 0U;
    CHECK(ok);
    return ok;
}

/* points: a number of burst starts drawn from a fixed seed, "all" for
   every one, or "at=<n>" to replay one. */
static void check_faults(const char *points)
{
    const bool all = strcmp(points, "all") == 0;
    flash_sim_t *full;
    uint64_t n;
    uint32_t full_first;
    uint32_t full_next;
    const uint64_t total = full_purge(&full, &full_first, &full_next);
    printf("%llu programs and erases in the purge\n", (unsigned long long)total);
    for (n = 0U; n < (all ? total : strncmp(points, "at=", 3U) == 0 ? 1U : strtoull(points, NULL, 10)) && failures == 0; ++n)
    {
        const uint64_t at = strncmp(points, "at=", 3U) == 0 ? strtoull(points + 3, NULL, 10) : all ? n + 1U : 1U + next_random() % total;
        if (!burst_once(full, full_first, full_next, at))
        {
            break;
        }
    }
    printf("%llu bursts of %u failed writes\n", (unsigned long long)n, (unsigned)BURST);
    flash_sim_destroy(full);
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "help";
    if (strcmp(group, "roll") == 0)
    {
        check_roll();
    }
    else if (strcmp(group, "cascade") == 0)
    {
        check_cascade();
    }
    else if (strcmp(group, "refusal") == 0)
    {
        check_refusal();
    }
    else if (strcmp(group, "repair") == 0)
    {
        check_repair();
    }
    else if (strcmp(group, "sweep") == 0)
    {
        check_sweep(argc > 2 ? argv[2] : "16");
    }
    else if (strcmp(group, "faults") == 0)
    {
        check_faults(argc > 2 ? argv[2] : "16");
    }
    else
    {
        printf("usage: full_device_checks roll|cascade|refusal|repair\n"
               "       full_device_checks sweep <cuts|all>\n"
               "       full_device_checks faults <points|all|at=n>\n");
        return strcmp(group, "help") == 0 ? 0 : 2;
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
