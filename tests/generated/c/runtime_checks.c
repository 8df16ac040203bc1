/* Checks of the runtime's block helpers, bad-block chain, superblock ring and
 * the tree engine's allocator, release and record placement, run on the RAM
 * flash simulator in strict mode (NOR rules for byte-granular
 * builds, pages programmed once for page-aware builds). Compiled in one
 * translation unit with the emitted runtime text, so that
 * the file-local helpers can be called. Usage: runtime_checks [group]. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "generated/c/check.h"
#include "support/flash_sim_quil.h"

#ifndef QUIL_TEST_LOCK
#define QUIL_TEST_LOCK ""
#endif

#define DB_ID UINT64_C(0x5151000012345678)
#define OTHER_DB_ID UINT64_C(0x0BADC0DE00000001)
#define IMAGE_LEN 200U
#define Q QUIL_BB_QUANTUM

static flash_sim_t *sim;
static quil_db_t db;
static uint32_t violations;
static quil_sb_blocks_state_t ring;
static uint8_t image[IMAGE_LEN];
static uint8_t delta[2048];

static void on_violation(const char *message, void *ctx)
{
    (void)ctx;
    printf("flash rule broken: %s\n", message);
    ++violations;
}

/* A boot: the handle starts over, the flash stays. */
static void attach(void)
{
    /* A boot ends whatever write the thread ran. */
    quil_writer_leave_(&db);
    memset(&db, 0, sizeof(db));
    db.read_fn = flash_sim_quil_read_block;
    db.erase_fn = flash_sim_quil_erase_block;
    db.write_fn = flash_sim_quil_write_block;
    db.io_ctx = sim;
    CHECK(quil_rcache_setup_(&db) == QUIL_OK);
    QUIL_LOCK_INIT(&db.writer_lock);
    QUIL_COMMIT_DRAIN_INIT(&db);
    db.rcache.database_id = DB_ID;
    db.superblock.database_id = DB_ID;
}

static void fresh_device(void)
{
    flash_sim_config_t config = FLASH_SIM_QUIL_CONFIG();
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    sim = flash_sim_create(&config);
    flash_sim_set_violation_handler(sim, on_violation, NULL);
    violations = 0U;
    attach();
}

static uint64_t first_device_block(uint64_t logical)
{
    return quil_logical_to_physical_block(logical) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
}

static void fail_forever(uint64_t logical, flash_sim_op_t op)
{
    uint64_t d;
    for (d = 0U; d < QUIL_BLOCKS_PER_LOGICAL; ++d)
    {
        flash_sim_fault_t fault;
        memset(&fault, 0, sizeof(fault));
        fault.op = op;
        fault.block = first_device_block(logical) + d;
        fault.count = FLASH_SIM_FOREVER;
        CHECK(flash_sim_add_fault(sim, &fault));
    }
}

static void writer_on(void)
{
    quil_writer_enter_(&db);
}

/* A superblock image: format byte, database id, filler. */
static void make_image(uint64_t database_id, uint64_t seq)
{
    uint32_t b;
    memset(image, (int)(0x20U + (seq & 0x3FU)), sizeof(image));
    image[0] = (uint8_t)QUIL_SB_DISK_FORMAT_VERSION;
    for (b = 0U; b < 8U; ++b)
    {
        image[1U + b] = (uint8_t)(database_id >> (8U * b));
    }
}

static void ring_ref(uint8_t block, quil_block_ref_t *ref)
{
    memset(ref, 0, sizeof(*ref));
    ref->replicas[0] = block;
}

static uint32_t ring_count(uint8_t block)
{
    quil_block_ref_t ref;
    uint32_t count = 0U;
    ring_ref(block, &ref);
    if (quil_cache_record_count(&db.rcache, &ref, 1U, QUIL_OWNER_SB, &count) != QUIL_CACHE_OK)
    {
        return 0U;
    }
    return count;
}

/* Mounts as init would: the best block, its sequence and database id. */
static quil_rcache_status_t mount(uint64_t *out_seq, uint64_t *out_database_id, uint8_t *out_best)
{
    uint8_t best = 0U;
    uint8_t oldest = 0U;
    uint32_t count = 0U;
    uint8_t payload[IMAGE_LEN];
    quil_block_ref_t ref;
    quil_rcache_status_t status;
    uint32_t b;
    attach();
    status = quil_sb_blocks_find_best(&db.rcache, &best, &count, out_seq, &oldest, NULL);
    if (status != QUIL_CACHE_OK)
    {
        return status;
    }
    ring_ref(best, &ref);
    memset(payload, 0, sizeof(payload));
    CHECK(quil_cache_read_record(&db.rcache, &ref, 1U, QUIL_OWNER_SB, 0U, NULL, payload, sizeof(payload), NULL, NULL) == QUIL_CACHE_OK);
    *out_database_id = 0U;
    for (b = 0U; b < 8U; ++b)
    {
        *out_database_id |= (uint64_t)payload[1U + b] << (8U * b);
    }
    if (out_best != NULL)
    {
        *out_best = best;
    }
    return status;
}

static quil_rcache_status_t format_ring(uint64_t database_id)
{
    make_image(database_id, 1U);
    db.rcache.database_id = database_id;
    return quil_sb_blocks_format(&db.rcache, image, IMAGE_LEN, 1U, &ring);
}

/* A ring holding the packed working superblock, which the real superblock
   write can go on from. */
static void format_for_writes(void)
{
    uint8_t packed[QUIL_SB_DISK_BYTES];
    size_t len;
    db.superblock.schema_version = QUIL_SCHEMA_VERSION;
    db.superblock.table_count = QUIL_TABLE_COUNT;
    db.superblock.alloc_cursor = (quil_disk_block_id_t)QUIL_METADATA_BLOCKS;
    len = quil_superblock_pack_(&db.superblock, packed);
    CHECK(len > 0U);
    CHECK(quil_sb_blocks_format(&db.rcache, packed, (uint16_t)len, db.superblock.commit_seq, &db.sb_blocks_state) == QUIL_CACHE_OK);
    db.sb_baseline = db.superblock;
}

static quil_rcache_status_t commit(uint64_t seq, uint16_t delta_len)
{
    make_image(DB_ID, seq);
    memset(delta, (int)(seq & 0xFFU), sizeof(delta));
    return quil_sb_blocks_commit(&db.rcache, (uint8_t)QUIL_REC_SB_DELTA, delta, delta_len, image, IMAGE_LEN, seq, &ring);
}

/* ---- Superblock ring ---------------------------------------------------- */

static void check_ring_format_and_commits(void)
{
    uint64_t seq = 0U;
    uint64_t id = 0U;
    uint8_t best = 0xFFU;
    uint8_t previous_first;
    bool wrapped = false;
    uint32_t rotations = 0U;
    uint32_t i;
    fresh_device();
    CHECK(mount(&seq, &id, NULL) == QUIL_CACHE_ERR_CORRUPT);
    CHECK(format_ring(DB_ID) == QUIL_CACHE_OK);
    CHECK(ring.active_set[0] == 0U && ring.active_set[1] == 1U && ring.alloc_cursor == 2U && ring.commit_seq == 1U);
    CHECK(ring_count(0U) == 1U && ring_count(1U) == 1U);
    for (i = 2U; i < QUIL_SB_TOTAL; ++i)
    {
        CHECK(flash_sim_block_data(sim, first_device_block(i))[0] == 0xFFU);
    }
    CHECK(mount(&seq, &id, &best) == QUIL_CACHE_OK && seq == 1U && id == DB_ID && best == 0U);
    /* Large deltas: two fit a block, so the ring rotates often and wraps. */
    attach();
    previous_first = ring.active_set[0];
    for (seq = 2U; seq <= 40U; ++seq)
    {
        uint64_t found = 0U;
        CHECK(commit(seq, 1500U) == QUIL_CACHE_OK);
        CHECK(ring.commit_seq == seq);
        if (ring.active_set[0] != previous_first)
        {
            /* A rotation seeds the full image; the record is not written. */
            ++rotations;
            CHECK(ring_count(ring.active_set[0]) == 1U && ring_count(ring.active_set[1]) == 1U);
            if (ring.active_set[0] < previous_first)
            {
                wrapped = true;
            }
            previous_first = ring.active_set[0];
        }
        CHECK(mount(&found, &id, NULL) == QUIL_CACHE_OK && found == seq && id == DB_ID);
    }
    CHECK(rotations >= 8U);
    CHECK(wrapped);
    CHECK(violations == 0U);
}

static void check_ring_ties(void)
{
    uint64_t seq = 0U;
    uint64_t id = 0U;
    uint8_t best = 0xFFU;
    fresh_device();
    CHECK(format_ring(DB_ID) == QUIL_CACHE_OK);
    CHECK(commit(5U, 10U) == QUIL_CACHE_OK);
    ring.alloc_cursor = 7U;
    make_image(DB_ID, 5U);
    CHECK(quil_sb_blocks_rotate_active(&db.rcache, image, IMAGE_LEN, 5U, &ring) == QUIL_CACHE_OK);
    /* Blocks 0, 1, 7 and 8 end at 5: the ones that start with the later
       image win, the lower index of those. */
    CHECK(mount(&seq, &id, &best) == QUIL_CACHE_OK && seq == 5U && best == 7U);
    /* Then the one with more records. */
    attach();
    ring.active_set[0] = 8U;
    ring.active_set[1] = 8U;
    CHECK(commit(5U, 10U) == QUIL_CACHE_OK);
    CHECK(mount(&seq, &id, &best) == QUIL_CACHE_OK && seq == 5U && best == 8U);
}

/* A superblock of another database in ring blocks 5 and 6 (and 0, 1). */
static void plant_other_database(void)
{
    CHECK(format_ring(OTHER_DB_ID) == QUIL_CACHE_OK);
    ring.alloc_cursor = 5U;
    make_image(OTHER_DB_ID, 1000U);
    CHECK(quil_sb_blocks_rotate_active(&db.rcache, image, IMAGE_LEN, 1000U, &ring) == QUIL_CACHE_OK);
}

static void check_ring_full_and_failures(void)
{
    uint64_t seq = 0U;
    uint64_t id = 0U;
    uint32_t i;
    /* Fourteen dead blocks and both others active: no rotation. */
    fresh_device();
    CHECK(format_ring(DB_ID) == QUIL_CACHE_OK);
    for (i = 2U; i < QUIL_SB_TOTAL; ++i)
    {
        quil_retire_bitmap_set_(db.bad_block_bitmap, quil_logical_to_physical_block(i));
    }
    make_image(DB_ID, 2U);
    CHECK(quil_sb_blocks_rotate_active(&db.rcache, image, IMAGE_LEN, 2U, &ring) == QUIL_CACHE_ERR_FULL);
    CHECK(ring.active_set[0] == 0U && ring.active_set[1] == 1U && ring.commit_seq == 1U);

    /* A rotation whose second seeding fails puts the next block in its
       place, and never writes the failed block again. */
    fresh_device();
    CHECK(format_ring(DB_ID) == QUIL_CACHE_OK);
    fail_forever(3U, FLASH_SIM_OP_PROGRAM);
    make_image(DB_ID, 2U);
    CHECK(quil_sb_blocks_rotate_active(&db.rcache, image, IMAGE_LEN, 2U, &ring) == QUIL_CACHE_OK);
    CHECK(ring.active_set[0] == 2U && ring.active_set[1] == 4U);
    CHECK(quil_bad_block_test_(&db, quil_logical_to_physical_block(3U)));
    flash_sim_clear_faults(sim);
    {
        const flash_sim_counters_t failed = flash_sim_block_counters(sim, first_device_block(3U));
        flash_sim_counters_t after;
        for (i = 0U; i < QUIL_SB_TOTAL; ++i)
        {
            make_image(DB_ID, 3U + i);
            CHECK(quil_sb_blocks_rotate_active(&db.rcache, image, IMAGE_LEN, 3U + i, &ring) == QUIL_CACHE_OK);
        }
        after = flash_sim_block_counters(sim, first_device_block(3U));
        CHECK(after.programs == failed.programs && after.erases == failed.erases);
    }
    CHECK(mount(&seq, &id, NULL) == QUIL_CACHE_OK && seq == 2U + QUIL_SB_TOTAL);

    /* One whose seedings fail on every block it tries (two in place of
       failed ones at most) leaves no newer image behind. */
    fresh_device();
    CHECK(format_ring(DB_ID) == QUIL_CACHE_OK);
    fail_forever(3U, FLASH_SIM_OP_PROGRAM);
    fail_forever(4U, FLASH_SIM_OP_PROGRAM);
    fail_forever(5U, FLASH_SIM_OP_PROGRAM);
    make_image(DB_ID, 2U);
    CHECK(quil_sb_blocks_rotate_active(&db.rcache, image, IMAGE_LEN, 2U, &ring) != QUIL_CACHE_OK);
    CHECK(ring.active_set[0] == 0U && ring.active_set[1] == 1U);
    CHECK(ring_count(2U) == 0U);
    flash_sim_clear_faults(sim);
    CHECK(mount(&seq, &id, NULL) == QUIL_CACHE_OK && seq == 1U);

    /* A commit that reaches one active block and cannot rotate: the block
       that took it leaves the ring, so the failed commit never mounts. */
    fresh_device();
    CHECK(format_ring(DB_ID) == QUIL_CACHE_OK);
    CHECK(commit(2U, 40U) == QUIL_CACHE_OK);
    fail_forever(1U, FLASH_SIM_OP_PROGRAM);
    for (i = 2U; i < QUIL_SB_TOTAL; ++i)
    {
        quil_retire_bitmap_set_(db.bad_block_bitmap, quil_logical_to_physical_block(i));
    }
    CHECK(commit(3U, 40U) != QUIL_CACHE_OK);
    CHECK(ring.active_set[0] == QUIL_SB_SLOT_NONE);
    flash_sim_clear_faults(sim);
    CHECK(mount(&seq, &id, NULL) == QUIL_CACHE_OK && seq == 2U);
    CHECK(violations == 0U);
}

static void check_ring_stale_database(void)
{
    uint64_t seq = 0U;
    uint64_t id = 0U;
    flash_sim_counters_t totals;
    /* Block 5 holds a newer superblock of another database and will not
       erase: format programs zeros over its start. */
    fresh_device();
    plant_other_database();
    CHECK(mount(&seq, &id, NULL) == QUIL_CACHE_OK && seq == 1000U && id == OTHER_DB_ID);
    fail_forever(5U, FLASH_SIM_OP_ERASE);
    flash_sim_reset_counters(sim);
    attach();
    CHECK(format_ring(DB_ID) == QUIL_CACHE_OK);
    totals = flash_sim_totals(sim);
    CHECK(totals.illegal_reprograms == 0U);
    /* The zeros land on a programmed page by design: one re-program. */
    CHECK(totals.page_reprograms == (QUIL_PROGRAM_PAGE_SIZE > 0U ? 1U : 0U));
    CHECK(mount(&seq, &id, NULL) == QUIL_CACHE_OK && seq == 1U && id == DB_ID);

    /* Neither erase nor program takes: the format fails. */
    fresh_device();
    plant_other_database();
    fail_forever(5U, FLASH_SIM_OP_ERASE);
    fail_forever(5U, FLASH_SIM_OP_PROGRAM);
    attach();
    CHECK(format_ring(DB_ID) == QUIL_CACHE_ERR_IO);
}

static void check_ring_read_errors(void)
{
    flash_sim_fault_t fault;
    uint64_t seq = 0U;
    uint64_t id = 0U;
    uint32_t i;
    fresh_device();
    CHECK(mount(&seq, &id, NULL) == QUIL_CACHE_ERR_CORRUPT);
    CHECK(format_ring(DB_ID) == QUIL_CACHE_OK);
    for (i = 2U; i < 6U; ++i)
    {
        fail_forever(i, FLASH_SIM_OP_READ);
    }
    CHECK(mount(&seq, &id, NULL) == QUIL_CACHE_OK && seq == 1U);
    /* A device that cannot be read is not an empty one. */
    flash_sim_clear_faults(sim);
    memset(&fault, 0, sizeof(fault));
    fault.op = FLASH_SIM_OP_READ;
    fault.block = FLASH_SIM_ANY_BLOCK;
    fault.count = FLASH_SIM_FOREVER;
    CHECK(flash_sim_add_fault(sim, &fault));
    CHECK(mount(&seq, &id, NULL) == QUIL_CACHE_ERR_IO);
}

typedef struct
{
    uint64_t acked;
    uint64_t old_last;
    int failed_at;
} ring_sweep_t;

static void ring_scenario(flash_sim_t *s, void *vctx)
{
    ring_sweep_t *ctx = (ring_sweep_t *)vctx;
    uint64_t seq;
    (void)s;
    ctx->acked = 0U;
    attach();
    if (format_ring(DB_ID) != QUIL_CACHE_OK)
    {
        return;
    }
    ctx->acked = 1U;
    for (seq = 2U; seq <= 51U; ++seq)
    {
        if (commit(seq, 700U) != QUIL_CACHE_OK)
        {
            return;
        }
        ctx->acked = seq;
    }
}

static int ring_check(flash_sim_t *s, uint64_t cut, void *vctx)
{
    ring_sweep_t *ctx = (ring_sweep_t *)vctx;
    uint64_t seq = 0U;
    uint64_t id = 0U;
    quil_rcache_status_t status = mount(&seq, &id, NULL);
    (void)s;
    (void)cut;
    if (ctx->acked == 0U)
    {
        /* Cut inside the format: nothing, the previous database as it last
           was, or the new one. */
        if (status == QUIL_CACHE_ERR_CORRUPT || (status == QUIL_CACHE_OK && ((id == OTHER_DB_ID && seq == ctx->old_last) || (id == DB_ID && seq == 1U))))
        {
            return 0;
        }
        return 1;
    }
    if (status != QUIL_CACHE_OK || id != DB_ID)
    {
        return 2;
    }
    return (seq == ctx->acked || seq == ctx->acked + 1U) ? 0 : 3;
}

static void check_ring_power_cuts(void)
{
    ring_sweep_t ctx;
    flash_sim_sweep_options_t options;
    flash_sim_sweep_result_t result;
    uint64_t seq;
    const flash_sim_tear_t tears[] = {FLASH_SIM_TEAR_HALF, FLASH_SIM_TEAR_RANDOM_BITS, FLASH_SIM_TEAR_COMPLETE};
    uint32_t t;
    /* The device starts with an older database that rotated through the
       whole ring, so the format has stale superblocks to blank. */
    fresh_device();
    CHECK(format_ring(OTHER_DB_ID) == QUIL_CACHE_OK);
    for (seq = 2U; seq <= 60U; ++seq)
    {
        make_image(OTHER_DB_ID, seq);
        CHECK(quil_sb_blocks_commit(&db.rcache, (uint8_t)QUIL_REC_SB_DELTA, delta, 1500U, image, IMAGE_LEN, seq, &ring) == QUIL_CACHE_OK);
    }
    memset(&ctx, 0, sizeof(ctx));
    ctx.old_last = 60U;
    for (t = 0U; t < sizeof(tears) / sizeof(tears[0]); ++t)
    {
        memset(&options, 0, sizeof(options));
        options.stride = flash_sim_sampled_stride(1U);
        options.tear = tears[t];
        result = flash_sim_sweep(sim, ring_scenario, ring_check, &ctx, &options);
        if (result.status != FLASH_SIM_SWEEP_OK)
        {
            printf("ring sweep tear %u: status %d at cut %llu of %llu, check %d\n", (unsigned)tears[t], (int)result.status, (unsigned long long)result.failed_cut, (unsigned long long)result.cut_points, result.check_result);
        }
        CHECK(result.status == FLASH_SIM_SWEEP_OK);
        CHECK(result.cut_points > 60U);
    }
    CHECK(violations == 0U);
}

/* ---- Bad-block chain ---------------------------------------------------- */

static uint32_t bitmap_copy[(QUIL_BLOCK_COUNT + 31U) / 32U];

static uint64_t retired(uint32_t n)
{
    /* Physical ids from the top of the device, away from the chain blocks. */
    return (uint64_t)QUIL_BLOCK_COUNT - 1U - n;
}

static void retire_range(uint32_t from, uint32_t to)
{
    uint32_t n;
    for (n = from; n < to; ++n)
    {
        quil_block_io_outcome_(&db, retired(n), -3);
    }
}

/* Mount: a fresh handle walks the chain that the superblock names. */
static void remount_chain(uint64_t head)
{
    attach();
    db.superblock.bad_block_chain_head = head;
    quil_bad_block_chain_walk_(&db);
}

static void check_chain_fill_compact_and_walk(void)
{
    const uint32_t e = QUIL_BB_ENTRY_PAGES_PER_BLOCK;
    uint64_t head;
    uint64_t first_block;
    uint32_t next;
    fresh_device();
    writer_on();
    retire_range(0U, e);
    CHECK(quil_bb_count_chain_blocks_(&db) == 1U);
    CHECK(db.bad_block_chain_head_next == QUIL_BLOCK_SIZE);
    CHECK(db.retire_pending_remap_);
    first_block = db.bad_block_chain_head;
    CHECK(db.superblock.bad_block_chain_head == first_block);
    retire_range(e, e + 1U);
    CHECK(quil_bb_count_chain_blocks_(&db) == 2U);
    CHECK(db.bad_block_chain_head != first_block && db.bad_block_chain_head_next == 2U * Q);
    retire_range(e + 1U, 2U * e);
    CHECK(db.bad_block_chain_head_next == QUIL_BLOCK_SIZE);
    /* The next one finds both blocks full while one dense block holds all. */
    retire_range(2U * e, 2U * e + 1U);
    CHECK(quil_bb_count_chain_blocks_(&db) == 1U);
    CHECK(db.bad_block_chain_head_next == (1U + (2U * e + 1U + QUIL_BB_ENTRIES_PER_PAGE - 1U) / QUIL_BB_ENTRIES_PER_PAGE) * Q);
    /* The replaced chain waits for the transaction's reclamation. */
    CHECK(quil_retire_bitmap_test_(db.retire_bitmap_txn, first_block));
    CHECK(quil_in_use_bitmap_test_(&db, first_block));
    CHECK(quil_bb_count_set_bits_(db.bad_block_bitmap, (uint32_t)((QUIL_BLOCK_COUNT + 31U) / 32U)) == 2U * e + 1U);
    memcpy(bitmap_copy, db.bad_block_bitmap, sizeof(bitmap_copy));
    head = db.bad_block_chain_head;
    next = db.bad_block_chain_head_next;
    remount_chain(head);
    CHECK(memcmp(bitmap_copy, db.bad_block_bitmap, sizeof(bitmap_copy)) == 0);
    CHECK(db.bad_block_chain_head == head && db.bad_block_chain_head_next == next);
    CHECK(quil_in_use_bitmap_test_(&db, head));
    CHECK(violations == 0U);
}

/* Raw bytes at an offset of a logical block, past every flash rule. */
static void poke_logical(uint64_t logical, uint32_t offset, const void *data, uint32_t len)
{
    flash_sim_poke(sim, first_device_block(logical) + offset / QUIL_PHYSICAL_BLOCK_SIZE, offset % QUIL_PHYSICAL_BLOCK_SIZE, data, len);
}

static void write_link(uint64_t block, uint64_t link)
{
    uint8_t page[Q];
    uint64_t physical = quil_logical_to_physical_block(block);
    CHECK(quil_bb_build_page_(DB_ID, page, physical, 0U, (uint8_t)QUIL_REC_BB_CONT, link));
    poke_logical(block, 0U, page, Q);
}

static void check_chain_walk_survives_damage(void)
{
    const uint32_t e = QUIL_BB_ENTRY_PAGES_PER_BLOCK;
    const uint64_t bad_links[] = {0U, 3U, (uint64_t)QUIL_BLOCK_COUNT + 5U};
    uint64_t older;
    uint64_t newer;
    uint32_t i;
    uint8_t junk[8];
    flash_sim_counters_t before;
    fresh_device();
    writer_on();
    retire_range(0U, e + 2U);
    newer = db.bad_block_chain_head;
    memcpy(bitmap_copy, db.bad_block_bitmap, sizeof(bitmap_copy));
    attach();
    db.superblock.bad_block_chain_head = newer;
    CHECK(quil_bb_read_link_(&db, newer, &older));

    /* Links that loop: both blocks load, the walk ends. */
    write_link(older, newer);
    remount_chain(newer);
    CHECK(memcmp(bitmap_copy, db.bad_block_bitmap, sizeof(bitmap_copy)) == 0);
    CHECK(quil_bb_count_chain_blocks_(&db) <= 3U);
    write_link(older, older);
    remount_chain(newer);
    CHECK(memcmp(bitmap_copy, db.bad_block_bitmap, sizeof(bitmap_copy)) == 0);

    /* Links into the metadata area or past the device end the chain there. */
    for (i = 0U; i < sizeof(bad_links) / sizeof(bad_links[0]); ++i)
    {
        write_link(older, bad_links[i]);
        remount_chain(newer);
        CHECK(memcmp(bitmap_copy, db.bad_block_bitmap, sizeof(bitmap_copy)) == 0);
        CHECK(quil_bb_count_chain_blocks_(&db) == 2U);
    }

    /* An older block that cannot be read: the newer one's ids still load,
       nothing is written. */
    fail_forever(older, FLASH_SIM_OP_READ);
    before = flash_sim_totals(sim);
    remount_chain(newer);
    CHECK(quil_retire_bitmap_test_(db.bad_block_bitmap, retired(e)) && quil_retire_bitmap_test_(db.bad_block_bitmap, retired(e + 1U)));
    CHECK(!quil_retire_bitmap_test_(db.bad_block_bitmap, retired(0U)));
    CHECK(db.bad_block_chain_head == newer && db.bad_block_chain_head_next == 3U * Q);
    CHECK(flash_sim_totals(sim).programs == before.programs && flash_sim_totals(sim).erases == before.erases);
    flash_sim_clear_faults(sim);

    /* A torn page after the last entry: the next entry goes past it. */
    memset(junk, 0x5A, sizeof(junk));
    poke_logical(newer, 3U * Q + 4U, junk, sizeof(junk));
    remount_chain(newer);
    CHECK(db.bad_block_chain_head_next == 4U * Q);
    writer_on();
    retire_range(e + 2U, e + 3U);
    CHECK(db.bad_block_chain_head_next == 5U * Q);
    remount_chain(newer);
    CHECK(quil_retire_bitmap_test_(db.bad_block_bitmap, retired(e + 2U)));
    CHECK(violations == 0U);
}

static void check_chain_rollback_and_threads(void)
{
    const uint32_t e = QUIL_BB_ENTRY_PAGES_PER_BLOCK;
    quil_superblock_t snapshot;
    uint64_t head;
    fresh_device();
    writer_on();
    retire_range(0U, 2U);
    head = db.bad_block_chain_head;
    snapshot = db.superblock;
    retire_range(2U, 4U);
    /* Rolled back: the chain in force is the snapshot's, and the pages the
       transaction wrote stay used. */
    db.superblock = snapshot;
    quil_bad_block_chain_rollback_(&db);
    CHECK(db.bad_block_chain_head == head && db.bad_block_chain_head_next == 5U * Q);
    retire_range(e + 10U, e + 11U);
    CHECK(db.bad_block_chain_head_next == 6U * Q);

    /* A new head block, then a rollback: back to the old head. */
    retire_range(4U, e + 1U);
    CHECK(db.bad_block_chain_head != head);
    snapshot.bad_block_chain_head = head;
    db.superblock = snapshot;
    quil_bad_block_chain_rollback_(&db);
    CHECK(db.bad_block_chain_head == head && db.bad_block_chain_head_next == QUIL_BLOCK_SIZE);
    CHECK(violations == 0U);

    /* Outside the writer a failure is queued, then retired by the writer;
       format and init, which run alone, also mark it bad at once. */
    fresh_device();
    quil_block_io_outcome_(&db, 42U, -3);
    CHECK(db.rcache.held_count_ == 1U && quil_bad_block_test_(&db, 42U));
    fresh_device();
    db.init_magic = QUIL_INIT_MAGIC;
    quil_block_io_outcome_(&db, 40U, -3);
    quil_block_io_outcome_(&db, 40U, -3);
    quil_block_io_outcome_(&db, 41U, 0);
    CHECK(db.rcache.held_count_ == 1U && !quil_bad_block_test_(&db, 40U));
    CHECK(db.bad_block_chain_head == 0U);
    writer_on();
    quil_bad_block_drain_pending_(&db);
    db.init_magic = 0U;
    CHECK(db.rcache.held_count_ == 0U && quil_bad_block_test_(&db, 40U));
    CHECK(db.bad_block_chain_head != 0U);
    quil_bad_block_retire_(&db, QUIL_BLOCK_COUNT);
    CHECK(!quil_bad_block_test_(&db, QUIL_BLOCK_COUNT));
}

/* ---- Allocator ---------------------------------------------------------- */

#define DATA_FROM ((uint64_t)QUIL_METADATA_BLOCKS)
#define DATA_LIMIT ((uint64_t)QUIL_BLOCK_COUNT - (uint64_t)QUIL_RESERVED_BLOCKS)
#define DEVICE_END ((uint64_t)QUIL_BLOCK_COUNT)

/* Calls of the block permutation: the allocator asks it once for every
   candidate whose in-use bit is clear. */
static uint64_t permutation_calls;
uint64_t __real_quil_logical_to_physical_block(uint64_t logical_block_id);
uint64_t __wrap_quil_logical_to_physical_block(uint64_t logical_block_id);
uint64_t __wrap_quil_logical_to_physical_block(uint64_t logical_block_id)
{
    ++permutation_calls;
    return __real_quil_logical_to_physical_block(logical_block_id);
}

static quil_writer_ctx_t txn;

static void txn_begin(void)
{
    /* The sequence reservation at begin writes the superblock: the ring
       must hold one first. */
    if (db.superblock.schema_version == 0U)
    {
        format_for_writes();
    }
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
}

/* Not drained: a reader of the copy published before this commit, counted
   since before its begin, is still inside. */
static void txn_commit(bool previous_copy_drained)
{
    uint32_t slot = QUIL_SBSEQ_LOAD(&db.commit_epoch) & 1U;
    if (!previous_copy_drained)
    {
        txn.any_reader_active = true;
        QUIL_QUERY_INC(&db.query_count[slot]);
    }
    CHECK(quil_transaction_write_commit_(&db, &txn, QUIL_OK) == QUIL_OK);
    if (!previous_copy_drained)
    {
        QUIL_QUERY_DEC(&db.query_count[slot]);
    }
}

static void txn_rollback(void)
{
    CHECK(quil_transaction_write_commit_(&db, &txn, QUIL_ERR_NOT_FOUND) == QUIL_ERR_NOT_FOUND);
}

static void use_range(uint64_t from, uint64_t to, bool in_use)
{
    uint64_t id;
    for (id = from; id < to; ++id)
    {
        if (in_use)
        {
            quil_in_use_bitmap_set_(&db, id);
        }
        else
        {
            quil_in_use_bitmap_clear_(&db, id);
        }
    }
}

/* A block other than its own permuted position's: marking that position bad
   must not keep it from the allocator. */
static uint64_t moved_block(void)
{
    uint64_t id;
    for (id = DATA_FROM; id < DATA_LIMIT; ++id)
    {
        if (quil_logical_to_physical_block(id) != id)
        {
            return id;
        }
    }
    return 0U;
}

typedef enum
{
    BAD_NONE,
    BAD_ALL,         /* every data block, at its permuted position */
    BAD_PERMUTED,    /* the first free block, at its permuted position */
    BAD_OWN_NUMBER   /* the position numbered like the first free block */
} bad_marking_t;

typedef struct
{
    const char *name;
    uint64_t cursor;
    uint64_t free_from; /* the only blocks not in use: [free_from, free_to) */
    uint64_t free_to;
    bad_marking_t bad;
    bool using_reserve;
    uint64_t reserve_used; /* blocks in use from the reserve's first on; the rest of it is free */
    quil_status_t status;
    uint64_t id;
    uint64_t cursor_after;
} alloc_case_t;

static void check_alloc_case(const alloc_case_t *c)
{
    uint64_t id = UINT64_MAX;
    uint64_t cursor_before;
    quil_status_t status;
    uint64_t examined;
    fresh_device();
    txn_begin();
    use_range(DATA_FROM, DATA_LIMIT + c->reserve_used, true);
    use_range(DATA_LIMIT + c->reserve_used, DEVICE_END, false);
    use_range(c->free_from, c->free_to, false);
    if (c->bad == BAD_ALL)
    {
        uint64_t b;
        for (b = DATA_FROM; b < DEVICE_END; ++b)
        {
            quil_retire_bitmap_set_(db.bad_block_bitmap, quil_logical_to_physical_block(b));
        }
    }
    else if (c->bad == BAD_PERMUTED)
    {
        quil_retire_bitmap_set_(db.bad_block_bitmap, quil_logical_to_physical_block(c->free_from));
    }
    else if (c->bad == BAD_OWN_NUMBER)
    {
        quil_retire_bitmap_set_(db.bad_block_bitmap, c->free_from);
    }
    if (c->free_from < c->free_to)
    {
        /* Stale retire bits of a free block go when it is handed out. */
        quil_retire_bitmap_set_(db.retire_bitmap_aged, c->free_from);
        quil_retire_bitmap_set_(db.retire_bitmap_held_, c->free_from);
    }
    db.superblock.alloc_cursor = (quil_disk_block_id_t)c->cursor;
    db.using_reserve = c->using_reserve;
    cursor_before = c->cursor;
    permutation_calls = 0U;
    status = quil_alloc_block(&db, &id);
    examined = permutation_calls;
    if (status != c->status)
    {
        printf("allocator case '%s': status %d\n", c->name, (int)status);
    }
    CHECK(status == c->status);
    if (c->status != QUIL_OK)
    {
        CHECK(db.debug_last_full_site == 33U);
        CHECK(quil_disk_block_id_widen_(db.superblock.alloc_cursor) == cursor_before);
        CHECK(id == UINT64_MAX);
        if (c->bad == BAD_ALL)
        {
            /* Each data id examined exactly once. */
            CHECK(examined == (c->using_reserve ? DEVICE_END : DATA_LIMIT) - DATA_FROM);
        }
        return;
    }
    if (id != c->id || quil_disk_block_id_widen_(db.superblock.alloc_cursor) != c->cursor_after)
    {
        printf("allocator case '%s': id %llu, cursor %llu\n", c->name, (unsigned long long)id, (unsigned long long)quil_disk_block_id_widen_(db.superblock.alloc_cursor));
    }
    CHECK(id == c->id);
    CHECK(quil_disk_block_id_widen_(db.superblock.alloc_cursor) == c->cursor_after);
    CHECK(quil_in_use_bitmap_test_(&db, id) && quil_retire_bitmap_test_(db.alloc_bitmap_txn, id));
    CHECK(!quil_retire_bitmap_test_(db.retire_bitmap_aged, id) && !quil_retire_bitmap_test_(db.retire_bitmap_held_, id));
    CHECK(db.debug_last_full_site == 0U);
}

static void check_allocator_cases(void)
{
    const uint64_t moved = moved_block();
    const alloc_case_t cases[] = {
        {"every data block in use", DATA_FROM + 5U, 0U, 0U, BAD_NONE, false, 0U, QUIL_ERR_FULL, 0U, 0U},
        {"every data block bad: each examined once", DATA_FROM + 5U, DATA_FROM, DEVICE_END, BAD_ALL, false, 0U, QUIL_ERR_FULL, 0U, 0U},
        {"the reserve too, with using_reserve", DATA_FROM, DATA_FROM, DEVICE_END, BAD_ALL, true, 0U, QUIL_ERR_FULL, 0U, 0U},
        {"the one free block just behind the cursor, after a full wrap", DATA_FROM + 10U, DATA_FROM + 9U, DATA_FROM + 10U, BAD_NONE, false, 0U, QUIL_OK, DATA_FROM + 9U, DATA_FROM + 10U},
        {"the last data block wraps the cursor", DATA_LIMIT - 1U, DATA_LIMIT - 1U, DATA_LIMIT, BAD_NONE, false, 0U, QUIL_OK, DATA_LIMIT - 1U, DATA_FROM},
        {"only the reserve free", DATA_FROM, DATA_LIMIT, DEVICE_END, BAD_NONE, false, 0U, QUIL_ERR_FULL, 0U, 0U},
        {"only the reserve free, with using_reserve: the cursor stays", DATA_FROM + 6U, DATA_LIMIT, DEVICE_END, BAD_NONE, true, 0U, QUIL_OK, DATA_LIMIT, DATA_FROM + 6U},
        {"with using_reserve a free block below the reserve goes first", DATA_LIMIT - 1U, DATA_FROM + 4U, DATA_FROM + 5U, BAD_NONE, true, 0U, QUIL_OK, DATA_FROM + 4U, DATA_FROM + 5U},
        {"two reserve blocks in use keep two free blocks below it", DATA_FROM, DATA_FROM, DATA_FROM + 2U, BAD_NONE, false, 2U, QUIL_ERR_FULL, 0U, 0U},
        {"a third free block below them is handed out", DATA_FROM, DATA_FROM, DATA_FROM + 3U, BAD_NONE, false, 2U, QUIL_OK, DATA_FROM, DATA_FROM + 1U},
        {"a delete takes the two kept free", DATA_FROM, DATA_FROM, DATA_FROM + 2U, BAD_NONE, true, 2U, QUIL_OK, DATA_FROM, DATA_FROM + 1U},
        {"a cursor left in the reserve restarts at the data area", DATA_LIMIT + 3U, DATA_FROM + 2U, DATA_LIMIT, BAD_NONE, false, 0U, QUIL_OK, DATA_FROM + 2U, DATA_FROM + 3U},
        {"a cursor in the superblock ring is reset", 3U, DATA_FROM + 4U, DATA_LIMIT, BAD_NONE, false, 0U, QUIL_OK, DATA_FROM + 4U, DATA_FROM + 5U},
        {"a cursor past the device is reset", DEVICE_END + 7U, DATA_FROM, DATA_LIMIT, BAD_NONE, false, 0U, QUIL_OK, DATA_FROM, DATA_FROM + 1U},
        {"a block bad at its permuted position is skipped", DATA_FROM, DATA_FROM, DATA_LIMIT, BAD_PERMUTED, false, 0U, QUIL_OK, DATA_FROM + 1U, DATA_FROM + 2U},
        {"a bad mark at a block's own number does not skip it", moved, moved, DATA_LIMIT, BAD_OWN_NUMBER, false, 0U, QUIL_OK, moved, moved + 1U},
    };
    size_t i;
    CHECK(moved != 0U);
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        check_alloc_case(&cases[i]);
    }
}

static bool cached(uint64_t id)
{
    uint32_t i;
    for (i = 0U; i < QUIL_CACHE_BLOCKS; ++i)
    {
        if (db.rcache.slots[i].valid && db.rcache.slots[i].logical_block_id == id)
        {
            return true;
        }
    }
    return false;
}

static void check_alloc_refs(void)
{
    uint8_t n;
    quil_block_ref_t ref;
    uint8_t payload[40];
    uint64_t stale;
    memset(payload, 0x33, sizeof(payload));
    for (n = 1U; n <= QUIL_MAX_DATA_REPLICAS; ++n)
    {
        uint8_t r;
        uint8_t s;
        fresh_device();
        txn_begin();
        memset(&ref, 0xEE, sizeof(ref));
        ref.tag = UINT64_C(0x1234);
        CHECK(quil_alloc_block_ref(&db, n, &ref) == QUIL_OK);
        CHECK(ref.tag == UINT64_C(0x1234));
        for (r = 0U; r < QUIL_MAX_DATA_REPLICAS; ++r)
        {
            if (r >= n)
            {
                CHECK(ref.replicas[r] == 0U);
                continue;
            }
            CHECK(ref.replicas[r] >= DATA_FROM && ref.replicas[r] < DATA_LIMIT);
            CHECK(quil_retire_bitmap_test_(db.alloc_bitmap_txn, ref.replicas[r]));
            for (s = 0U; s < r; ++s)
            {
                CHECK(ref.replicas[s] != ref.replicas[r]);
            }
        }
    }
    /* No replica: refused, the reference untouched. */
    memset(&ref, 0xEE, sizeof(ref));
    CHECK(quil_alloc_block_ref(&db, 0U, &ref) == QUIL_ERR_PARAM);
    CHECK(ref.replicas[0] == UINT64_C(0xEEEEEEEEEEEEEEEE) && ref.tag == UINT64_C(0xEEEEEEEEEEEEEEEE));

    /* A freed block still cached with its old records is dropped from the
       cache when it is handed out again. */
    fresh_device();
    txn_begin();
    CHECK(quil_alloc_block_ref(&db, 1U, &ref) == QUIL_OK);
    ref.tag = db.superblock.commit_seq;
    CHECK(quil_cache_init_block(&db.rcache, &ref, 1U, QUIL_OWNER_TABLE(0U)) == QUIL_CACHE_OK);
    CHECK(quil_cache_append_record(&db.rcache, &ref, 1U, QUIL_OWNER_TABLE(0U), QUIL_REC_LEAF_INSERT, payload, sizeof(payload), ref.tag, NULL) == QUIL_CACHE_OK);
    stale = ref.replicas[0];
    CHECK(cached(stale));
    quil_free_block(&db, stale);
    CHECK(!quil_in_use_bitmap_test_(&db, stale));
    db.superblock.alloc_cursor = (quil_disk_block_id_t)stale;
    CHECK(quil_alloc_block_ref(&db, 1U, &ref) == QUIL_OK && ref.replicas[0] == stale);
    CHECK(!cached(stale));

    /* Out of blocks at the third replica: the two taken stay recorded for
       the rollback, the rest of the reference is 0. */
    fresh_device();
    txn_begin();
    use_range(DATA_FROM, DATA_LIMIT, true);
    use_range(DATA_FROM + 20U, DATA_FROM + 22U, false);
    CHECK(quil_alloc_block_ref(&db, 3U, &ref) == QUIL_ERR_FULL);
    CHECK(ref.replicas[0] == DATA_FROM + 20U && ref.replicas[1] == DATA_FROM + 21U && ref.replicas[2] == 0U);
    CHECK(quil_retire_bitmap_test_(db.alloc_bitmap_txn, DATA_FROM + 20U) && quil_retire_bitmap_test_(db.alloc_bitmap_txn, DATA_FROM + 21U));
    CHECK(db.debug_last_full_site == 33U);
    txn_rollback();
    CHECK(!quil_in_use_bitmap_test_(&db, DATA_FROM + 20U) && !quil_in_use_bitmap_test_(&db, DATA_FROM + 21U));

    /* A rollback drops every slot: the next block the cache takes goes to
       its first slot, as after a reboot. */
    fresh_device();
    txn_begin();
    for (n = 0U; n < 3U; ++n)
    {
        CHECK(quil_alloc_block_ref(&db, 1U, &ref) == QUIL_OK);
        CHECK(quil_cache_init_block(&db.rcache, &ref, 1U, QUIL_OWNER_TABLE(0U)) == QUIL_CACHE_OK);
    }
    txn_rollback();
    txn_begin();
    CHECK(quil_alloc_block_ref(&db, 1U, &ref) == QUIL_OK);
    CHECK(quil_cache_init_block(&db.rcache, &ref, 1U, QUIL_OWNER_TABLE(0U)) == QUIL_CACHE_OK);
    CHECK(db.rcache.slots[0].valid && db.rcache.slots[0].logical_block_id == ref.replicas[0]);
    txn_rollback();

    /* A held cache lock: busy, and the block already taken is the
       transaction's. Only the no-lock strategy answers a held lock. */
    if (strcmp(QUIL_TEST_LOCK, "none") == 0)
    {
        fresh_device();
        txn_begin();
        CHECK(QUIL_RCACHE_LOCK_ACQUIRE(&db.rcache));
        CHECK(quil_alloc_block_ref(&db, 2U, &ref) == QUIL_ERR_BUSY);
        QUIL_RCACHE_LOCK_RELEASE(&db.rcache);
        CHECK(quil_in_use_bitmap_test_(&db, DATA_FROM) && quil_retire_bitmap_test_(db.alloc_bitmap_txn, DATA_FROM));
    }
}

static quil_block_ref_t ref_of(uint64_t a, uint64_t b)
{
    quil_block_ref_t ref;
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = a;
    ref.replicas[1] = b;
    return ref;
}

static void touch(const quil_block_ref_t *ref)
{
    db.touched_blocks[db.touched_blocks_count] = *ref;
    db.touched_blocks_replica_count[db.touched_blocks_count] = 2U;
    db.touched_blocks_owner_id[db.touched_blocks_count] = (uint16_t)(0x100U + db.touched_blocks_count);
    ++db.touched_blocks_count;
}

static uint32_t set_bits(const uint32_t *bm)
{
    return quil_bb_count_set_bits_(bm, (uint32_t)((QUIL_BLOCK_COUNT + 31U) / 32U));
}

static void check_retire(void)
{
    const quil_block_ref_t a = ref_of(DATA_FROM + 1U, DATA_FROM + 2U);
    const quil_block_ref_t b = ref_of(DATA_FROM + 3U, DATA_FROM + 4U);
    quil_block_ref_t wide = ref_of(DATA_FROM + 5U, DATA_FROM + 6U);
    const quil_block_ref_t outside[] = {ref_of(0U, DATA_FROM + 7U), ref_of(QUIL_SB_TOTAL - 1U, DATA_FROM + 7U), ref_of(DEVICE_END, DATA_FROM + 7U)};
    uint32_t i;
    fresh_device();
    txn_begin();
    /* The same block listed twice: one entry goes per call. */
    touch(&a);
    touch(&b);
    touch(&a);
    CHECK(quil_record_retired_ref_(&db, &a, 2U) == QUIL_OK);
    CHECK(db.touched_blocks_count == 2U && db.touched_blocks[0].replicas[0] == b.replicas[0] && db.touched_blocks[1].replicas[0] == a.replicas[0]);
    CHECK(db.touched_blocks_owner_id[0] == 0x101U && db.touched_blocks_owner_id[1] == 0x102U);
    CHECK(quil_record_retired_ref_(&db, &a, 2U) == QUIL_OK);
    CHECK(db.touched_blocks_count == 1U && db.touched_blocks[0].replicas[0] == b.replicas[0]);
    CHECK(quil_record_retired_ref_(&db, &a, 2U) == QUIL_OK);
    CHECK(db.touched_blocks_count == 1U);
    CHECK(set_bits(db.retire_bitmap_txn) == 2U);
    CHECK(quil_retire_bitmap_test_(db.retire_bitmap_txn, a.replicas[0]) && quil_retire_bitmap_test_(db.retire_bitmap_txn, a.replicas[1]));
    /* Replicas beyond the count are not the block's. */
    wide.replicas[2] = DATA_FROM + 8U;
    CHECK(quil_record_retired_ref_(&db, &wide, 2U) == QUIL_OK);
    CHECK(set_bits(db.retire_bitmap_txn) == 4U && !quil_retire_bitmap_test_(db.retire_bitmap_txn, DATA_FROM + 8U));
    /* No reference, no replica, or a primary outside the data area. */
    CHECK(quil_record_retired_ref_(&db, NULL, 2U) == QUIL_OK);
    CHECK(quil_record_retired_ref_(&db, &b, 0U) == QUIL_OK);
    for (i = 0U; i < sizeof(outside) / sizeof(outside[0]); ++i)
    {
        CHECK(quil_record_retired_ref_(&db, &outside[i], 2U) == QUIL_OK);
    }
    CHECK(set_bits(db.retire_bitmap_txn) == 4U && db.touched_blocks_count == 1U);

    /* Retired by a transaction that rolls back: still in use afterwards. */
    fresh_device();
    txn_begin();
    CHECK(quil_alloc_block_ref(&db, 2U, &wide) == QUIL_OK);
    txn_commit(true);
    txn_begin();
    CHECK(quil_record_retired_ref_(&db, &wide, 2U) == QUIL_OK);
    txn_rollback();
    txn_begin();
    txn_commit(true);
    txn_begin();
    txn_commit(true);
    CHECK(quil_in_use_bitmap_test_(&db, wide.replicas[0]) && quil_in_use_bitmap_test_(&db, wide.replicas[1]));
    CHECK(set_bits(db.retire_bitmap_aged) == 0U && set_bits(db.retire_bitmap_held_) == 0U);
}

/* ---- Release of retired blocks ------------------------------------------ */

/* Takes every block the allocator hands out, then rolls the transaction
   back; gives how many of ids were among them. */
static uint32_t handed_out(const uint64_t *ids, uint32_t count)
{
    uint64_t id = 0U;
    uint32_t found = 0U;
    uint32_t i;
    txn_begin();
    while (quil_alloc_block(&db, &id) == QUIL_OK)
    {
        for (i = 0U; i < count; ++i)
        {
            found += ids[i] == id ? 1U : 0U;
        }
    }
    txn_rollback();
    return found;
}

static void check_release_waits_for_readers(void)
{
    quil_block_ref_t live[12];
    uint64_t ids[12];
    uint32_t k;
    fresh_device();
    txn_begin();
    for (k = 0U; k < 12U; ++k)
    {
        CHECK(quil_alloc_block_ref(&db, 1U, &live[k]) == QUIL_OK);
        ids[k] = live[k].replicas[0];
    }
    txn_commit(true);
    /* Readers never drain: each commit retires one block; it stays in use
       through the next transaction and is free after the next publish. The
       held-back set never spans more than two commits. */
    for (k = 0U; k < 10U; ++k)
    {
        txn_begin();
        CHECK(quil_record_retired_ref_(&db, &live[k], 1U) == QUIL_OK);
        txn_commit(false);
        CHECK(quil_in_use_bitmap_test_(&db, ids[k]) && quil_retire_bitmap_test_(db.retire_bitmap_held_, ids[k]));
        CHECK(set_bits(db.retire_bitmap_held_) == 1U && set_bits(db.retire_bitmap_aged) == 0U);
        CHECK(handed_out(&ids[k], 1U) == 0U);
        if (k > 0U)
        {
            CHECK(!quil_in_use_bitmap_test_(&db, ids[k - 1U]));
            CHECK(handed_out(&ids[k - 1U], 1U) == 1U);
        }
    }
    /* Readers seen gone: what the commit retired is free at once, with what
       the commit before held back. */
    txn_begin();
    CHECK(quil_record_retired_ref_(&db, &live[10], 1U) == QUIL_OK);
    txn_commit(true);
    CHECK(handed_out(&ids[9], 2U) == 2U);
    CHECK(set_bits(db.retire_bitmap_held_) == 0U && set_bits(db.retire_bitmap_aged) == 0U);
}

/* A compaction of the bad-block chain retires the old chain blocks; they
   wait for readers like blocks of a tree. */
static void check_release_of_replaced_chain(void)
{
    const uint32_t e = QUIL_BB_ENTRY_PAGES_PER_BLOCK;
    uint64_t old_chain[2];
    fresh_device();
    txn_begin();
    retire_range(0U, 2U * e);
    old_chain[0] = db.bad_block_chain_head;
    CHECK(quil_bb_read_link_(&db, old_chain[0], &old_chain[1]));
    txn_commit(true);
    txn_begin();
    retire_range(2U * e, 2U * e + 1U);
    CHECK(db.bad_block_chain_head != old_chain[0] && db.bad_block_chain_head != old_chain[1]);
    CHECK(quil_retire_bitmap_test_(db.retire_bitmap_txn, old_chain[0]) && quil_retire_bitmap_test_(db.retire_bitmap_txn, old_chain[1]));
    txn_commit(false);
    CHECK(handed_out(old_chain, 2U) == 0U);
    txn_begin();
    txn_commit(false);
    CHECK(handed_out(old_chain, 2U) == 2U);
}

/* ---- The bad-block chain on the real allocator --------------------------- */

/* A write that fails under an append retires the block as bad from inside
   the cache's I/O hook, under the cache lock: the chain's new block comes
   from the allocator, which must not take that lock again. */
static void check_chain_block_from_append(void)
{
    quil_block_ref_t ref;
    uint8_t payload[64];
    uint64_t head;
    uint64_t bad;
    memset(payload, 0x42, sizeof(payload));
    fresh_device();
    txn_begin();
    CHECK(quil_alloc_block_ref(&db, 2U, &ref) == QUIL_OK);
    ref.tag = db.superblock.commit_seq;
    CHECK(quil_cache_init_block(&db.rcache, &ref, 2U, QUIL_OWNER_TABLE(0U)) == QUIL_CACHE_OK);
    fail_forever(ref.replicas[1], FLASH_SIM_OP_PROGRAM);
    CHECK(quil_cache_append_record(&db.rcache, &ref, 2U, QUIL_OWNER_TABLE(0U), QUIL_REC_OVF_CHUNK, payload, sizeof(payload), ref.tag, NULL) == QUIL_CACHE_OK);
    bad = quil_logical_to_physical_block(ref.replicas[1]);
    head = db.bad_block_chain_head;
    CHECK(quil_bad_block_test_(&db, bad));
    CHECK(head >= DATA_FROM && head != ref.replicas[0] && head != ref.replicas[1]);
    CHECK(quil_in_use_bitmap_test_(&db, head) && quil_retire_bitmap_test_(db.alloc_bitmap_txn, head));
    txn_commit(true);
    remount_chain(head);
    CHECK(quil_bad_block_test_(&db, bad));
    CHECK(violations == 0U);
}

/* ---- Record placement --------------------------------------------------- */

static uint32_t placement_rng = 0x2545F491U;

static uint32_t placement_random(void)
{
    placement_rng ^= placement_rng << 13;
    placement_rng ^= placement_rng >> 17;
    placement_rng ^= placement_rng << 5;
    return placement_rng;
}

static const quil_rcache_slot_t *slot_of(uint64_t id)
{
    uint32_t i;
    for (i = 0U; i < QUIL_CACHE_BLOCKS; ++i)
    {
        if (db.rcache.slots[i].valid && db.rcache.slots[i].logical_block_id == id)
        {
            return &db.rcache.slots[i];
        }
    }
    return NULL;
}

static bool is_tree_record(uint8_t type)
{
    return type == QUIL_REC_LEAF_INSERT || type == QUIL_REC_LEAF_INSERT_OVF || type == QUIL_REC_LEAF_DELETE || type == QUIL_REC_INTERNAL_PIVOT;
}

/* Appends one record through the cache where the placement test is asked
   first: both must answer alike, and end the record at the same offset. */
static bool place_and_append(const quil_block_ref_t *ref, uint8_t rc, uint8_t type, uint16_t len)
{
    static uint8_t payload[QUIL_BLOCK_SIZE];
    const quil_rcache_slot_t *slot = slot_of(ref->replicas[0]);
    uint32_t after = slot->after_offset;
    uint32_t planned_end = 0U;
    uint32_t index = 0U;
    bool fits = quil_tree_record_fits_after_(after, type, len, rc, &planned_end);
    quil_rcache_status_t status = quil_cache_append_record(&db.rcache, ref, rc, QUIL_OWNER_TABLE(0U), type, payload, len, ref->tag, &index);
    if ((status == QUIL_CACHE_OK) != fits)
    {
        printf("placement: type 0x%02x, %u bytes after %u, %u replicas: test %d, cache %d\n", (unsigned)type, (unsigned)len, (unsigned)after, (unsigned)rc, (int)fits, (int)status);
    }
    CHECK(status == QUIL_CACHE_OK || status == QUIL_CACHE_ERR_FULL);
    CHECK((status == QUIL_CACHE_OK) == fits);
    slot = slot_of(ref->replicas[0]);
    if (status == QUIL_CACHE_OK)
    {
        CHECK(slot->record_offsets[index] + QUIL_RECORD_OVERHEAD + len == planned_end);
    }
    else
    {
        CHECK(slot->after_offset == after);
    }
    return status == QUIL_CACHE_OK;
}

static quil_block_ref_t placement_block(uint8_t rc)
{
    quil_block_ref_t ref;
    CHECK(quil_alloc_block_ref(&db, rc, &ref) == QUIL_OK);
    ref.tag = db.superblock.commit_seq;
    CHECK(quil_cache_init_block(&db.rcache, &ref, rc, QUIL_OWNER_TABLE(0U)) == QUIL_CACHE_OK);
    return ref;
}

static void check_placement_agrees_with_cache(void)
{
    static const uint8_t types[] = {QUIL_REC_LEAF_INSERT, QUIL_REC_LEAF_INSERT_OVF, QUIL_REC_LEAF_DELETE, QUIL_REC_INTERNAL_PIVOT, QUIL_REC_OVF_CHUNK, QUIL_REC_COMMIT_MARKER};
    uint8_t rc;
    for (rc = 1U; rc <= 2U; ++rc)
    {
        uint32_t b;
        fresh_device();
        txn_begin();
        for (b = 0U; b < 30U; ++b)
        {
            quil_block_ref_t ref = placement_block(rc);
            uint32_t refused = 0U;
            while (refused < 6U)
            {
                uint8_t type = types[placement_random() % (sizeof(types) / sizeof(types[0]))];
                uint32_t span = placement_random() % 4U == 0U ? QUIL_BLOCK_SIZE : 200U;
                uint16_t len = type == QUIL_REC_COMMIT_MARKER ? 0U : (uint16_t)(1U + placement_random() % span);
                refused += place_and_append(&ref, rc, type, len) ? 0U : 1U;
            }
        }
        /* A block filled with tree records keeps room for the commit
           markers: two stamps on a single page-aware replica, one
           otherwise. */
        for (b = 0U; b < 20U; ++b)
        {
            quil_block_ref_t ref = placement_block(rc);
            uint32_t refused = 0U;
            uint32_t markers = 0U;
            while (refused < 6U)
            {
                uint8_t type = types[placement_random() % 4U];
                refused += place_and_append(&ref, rc, type, (uint16_t)(1U + placement_random() % 300U)) ? 0U : 1U;
            }
            while (markers < 3U && place_and_append(&ref, rc, QUIL_REC_COMMIT_MARKER, 0U))
            {
                ++markers;
            }
            CHECK(markers >= (QUIL_PROGRAM_PAGE_SIZE > 0U && rc == 1U ? 2U : 1U));
        }
        txn_rollback();
    }
    CHECK(violations == 0U);
}

/* ---- Helpers ------------------------------------------------------------ */

static uint32_t callbacks;
static bool inside_seen;

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)event;
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    ++callbacks;
    inside_seen = quil_in_corruption_fn_(&db);
}

static void check_helpers(void)
{
    flash_sim_counters_t before;
    flash_sim_fault_t fault;
    uint64_t seq = 0U;
    uint32_t i;
    fresh_device();
    /* Bitmaps: out of range changes nothing; a set bit still marks its chunk. */
    quil_in_use_bitmap_set_(&db, QUIL_BLOCK_COUNT);
    CHECK(db.bitmap_chunk_dirty[0] == 0U);
    quil_in_use_bitmap_set_(&db, 20U);
    db.bitmap_chunk_dirty[0] = 0U;
    quil_in_use_bitmap_set_(&db, 20U);
    CHECK(quil_in_use_bitmap_test_(&db, 20U) && db.bitmap_chunk_dirty[0] == 1U);
    CHECK(!quil_in_use_bitmap_test_(&db, QUIL_BLOCK_COUNT));
    CHECK(quil_load_disk_block_id_(&db.superblock.alloc_cursor) == 0U);

    /* Reservation: a write only when the floor is reached; a failed write
       leaves the high-water mark and the floor as they were. */
    writer_on();
    format_for_writes();
    db.seq_high_water = 10U;
    db.superblock.commit_seq = 10U;
    db.superblock.seq_floor = 10U + QUIL_SEQ_RESERVATION_BATCH;
    db.sb_baseline = db.superblock;
    before = flash_sim_totals(sim);
    for (i = 1U; i <= QUIL_SEQ_RESERVATION_BATCH; ++i)
    {
        CHECK(quil_reserve_commit_seq_(&db, &seq) == QUIL_OK && seq == 10U + i);
    }
    CHECK(flash_sim_totals(sim).programs == before.programs);
    memset(&fault, 0, sizeof(fault));
    fault.op = FLASH_SIM_OP_PROGRAM;
    fault.block = FLASH_SIM_ANY_BLOCK;
    fault.count = FLASH_SIM_FOREVER;
    CHECK(flash_sim_add_fault(sim, &fault));
    CHECK(quil_reserve_commit_seq_(&db, &seq) == QUIL_ERR_IO);
    CHECK(flash_sim_totals(sim).failures > before.failures);
    CHECK(db.seq_high_water == 10U + QUIL_SEQ_RESERVATION_BATCH);
    CHECK(db.superblock.seq_floor == 10U + QUIL_SEQ_RESERVATION_BATCH);
    flash_sim_clear_faults(sim);
    CHECK(quil_reserve_commit_seq_(&db, &seq) == QUIL_OK && seq == 11U + QUIL_SEQ_RESERVATION_BATCH);
    CHECK(db.superblock.seq_floor == seq + QUIL_SEQ_RESERVATION_BATCH);
    /* The raised floor is durable: a fresh handle reads it back. */
    attach();
    CHECK(quil_superblock_read(&db) == QUIL_OK && db.superblock.seq_floor == seq + QUIL_SEQ_RESERVATION_BATCH);

    /* Corruption shim: queued once, at most eight, every report delivered. */
    db.corruption_fn = on_corruption;
    callbacks = 0U;
    quil_rcache_corruption_shim_(30U, 1U, &db);
    quil_rcache_corruption_shim_(30U, 0U, &db);
    CHECK(db.known_corrupt_count_ == 1U && callbacks == 2U);
    CHECK(inside_seen && !quil_in_corruption_fn_(&db));
    for (i = 0U; i < 9U; ++i)
    {
        quil_rcache_corruption_shim_(100U + i, 0U, &db);
    }
    CHECK(db.known_corrupt_count_ == QUIL_KNOWN_CORRUPT_RING_CAP && callbacks == 11U);
    CHECK(db.known_corrupt_blocks_[QUIL_KNOWN_CORRUPT_RING_CAP - 1U] == 100U + QUIL_KNOWN_CORRUPT_RING_CAP - 2U);
    db.corruption_fn = NULL;
    quil_corruption_report_(&db, QUIL_CORRUPTION_REPLICA_REPAIRED, QUIL_TABLE_NONE, 1U, 0U);
    CHECK(callbacks == 11U);
}

/* ---- Overflow chains ------------------------------------------------------ */

#define CHAIN_OWNER QUIL_OWNER_TABLE(0U)

static uint8_t chain_value[3U * QUIL_BLOCK_SIZE];
static uint8_t chain_read[3U * QUIL_BLOCK_SIZE];

static void fill_bytes(uint8_t *out, uint32_t len, uint32_t seed)
{
    uint32_t i;
    for (i = 0U; i < len; ++i)
    {
        out[i] = (uint8_t)(seed * 29U + i * 13U + (i >> 8));
    }
}

static quil_txn_t writer_txn(void)
{
    quil_txn_t t;
    t.db = &db;
    t.sb = &db.superblock;
    t.serial = 0U;
    return t;
}

static uint32_t chunk_cap(uint8_t rc)
{
    return QUIL_BLOCK_SIZE - QUIL_RECORD_OVERHEAD - QUIL_BLOCK_REF_BYTES(rc);
}

/* The blocks of a chain in order, as the records name them. */
static uint32_t chain_blocks(const uint8_t *ovf_ref, uint8_t rc, quil_block_ref_t *out, uint32_t max)
{
    uint8_t payload[QUIL_BLOCK_REF_BYTES_MAX];
    quil_block_ref_t cur;
    uint32_t n = 0U;
    quil_block_ref_unpack(ovf_ref + 4U, rc, &cur);
    while (cur.replicas[0] != 0U && n < max)
    {
        out[n++] = cur;
        if (quil_cache_read_record(&db.rcache, &cur, rc, CHAIN_OWNER, 0U, NULL, payload, sizeof(payload), NULL, NULL) != QUIL_CACHE_OK)
        {
            break;
        }
        quil_block_ref_unpack(payload, rc, &cur);
    }
    return n;
}

static quil_status_t read_chain(const uint8_t *ovf_ref, uint8_t rc, uint32_t capacity, uint32_t *out_len)
{
    quil_txn_t t = writer_txn();
    memset(chain_read, 0xA5, sizeof(chain_read));
    return quil_read_row_overflow_(&t, ovf_ref, rc, CHAIN_OWNER, chain_read, capacity, out_len);
}

static void check_chain_round_trips(void)
{
    uint8_t rc;
    for (rc = 1U; rc <= 2U; ++rc)
    {
        const uint32_t cap = chunk_cap(rc);
        const struct
        {
            uint32_t len;
            uint32_t blocks;
        } sizes[] = {{0U, 1U}, {1U, 1U}, {cap, 1U}, {cap + 1U, 2U}, {2U * cap + 100U, 3U}};
        uint32_t i;
        for (i = 0U; i < sizeof(sizes) / sizeof(sizes[0]); ++i)
        {
            quil_txn_t t;
            uint8_t ovf_ref[QUIL_OVF_REF_BYTES_MAX];
            quil_block_ref_t blocks[4];
            uint32_t len = 0U;
            uint32_t b;
            uint32_t n;
            fresh_device();
            txn_begin();
            t = writer_txn();
            fill_bytes(chain_value, sizeof(chain_value), i + 7U * rc);
            CHECK(quil_emit_ovf_chain_(&t, sizes[i].len == 0U ? NULL : chain_value, sizes[i].len, rc, CHAIN_OWNER, ovf_ref) == QUIL_OK);
            n = chain_blocks(ovf_ref, rc, blocks, 4U);
            CHECK(n == sizes[i].blocks);
            for (b = 0U; b < n; ++b)
            {
                /* Tagged with the transaction's sequence, every replica. */
                CHECK(blocks[b].tag == db.superblock.commit_seq && blocks[b].replicas[rc - 1U] != 0U);
            }
            txn_commit(true);
            /* A reader's view from a fresh cache, the writer's scratch row
               left alone. */
            quil_rcache_setup_(&db);
            db.rcache.database_id = DB_ID;
            memset(db.betree_work_buf_[0], 0x3C, QUIL_BLOCK_SIZE);
            CHECK(read_chain(ovf_ref, rc, sizeof(chain_read), &len) == QUIL_OK);
            CHECK(len == sizes[i].len && memcmp(chain_read, chain_value, len) == 0 && chain_read[len] == 0xA5U);
            CHECK(db.betree_work_buf_[0][0] == 0x3CU && db.betree_work_buf_[0][QUIL_BLOCK_SIZE - 1U] == 0x3CU);
            /* A smaller buffer: its bytes only, the whole length told. */
            CHECK(read_chain(ovf_ref, rc, 10U, &len) == QUIL_OK && len == sizes[i].len);
            CHECK(memcmp(chain_read, chain_value, len < 10U ? len : 10U) == 0 && chain_read[len < 10U ? len : 10U] == 0xA5U);
            /* No buffer: the chain is checked and its length told. */
            CHECK(quil_read_row_overflow_(&t, ovf_ref, rc, CHAIN_OWNER, NULL, 0U, &len) == QUIL_OK && len == sizes[i].len);
            /* Retired whole. */
            txn_begin();
            t = writer_txn();
            CHECK(quil_retire_ovf_ref_(&t, ovf_ref, rc, CHAIN_OWNER) == QUIL_OK);
            CHECK(set_bits(db.retire_bitmap_txn) == n * rc);
            txn_commit(true);
        }
    }
}

/* A chain block written by hand: its chunk record names next. */
static quil_block_ref_t hand_block(uint8_t rc, uint64_t tag, const quil_block_ref_t *next, uint32_t chunk_len)
{
    static uint8_t payload[QUIL_BLOCK_SIZE];
    uint8_t next_bytes[QUIL_BLOCK_REF_BYTES_MAX];
    quil_block_ref_t ref;
    uint16_t n;
    CHECK(quil_alloc_block_ref(&db, rc, &ref) == QUIL_OK);
    ref.tag = tag;
    CHECK(quil_cache_init_block(&db.rcache, &ref, rc, CHAIN_OWNER) == QUIL_CACHE_OK);
    quil_block_ref_pack(next == NULL ? &ref : next, rc, next_bytes);
    n = quil_pack_ovf_chunk(payload, sizeof(payload), next_bytes, rc, chain_value, (uint16_t)chunk_len);
    CHECK(quil_cache_append_record(&db.rcache, &ref, rc, CHAIN_OWNER, QUIL_REC_OVF_CHUNK, payload, n, tag, NULL) == QUIL_CACHE_OK);
    return ref;
}

static void make_ovf_ref(uint8_t *ovf_ref, uint32_t total, const quil_block_ref_t *first, uint8_t rc)
{
    memcpy(ovf_ref, &total, 4U);
    quil_block_ref_pack(first, rc, ovf_ref + 4U);
}

typedef enum
{
    DAMAGE_NAMES_ITSELF,
    DAMAGE_SECOND_ERASED,
    DAMAGE_REUSED_BY_ANOTHER_CHAIN,
    DAMAGE_TOTAL_ONE_MORE,
    DAMAGE_TOTAL_ONE_LESS,
    DAMAGE_SHORT_MIDDLE_CHUNK,
    DAMAGE_SECOND_UNREADABLE
} chain_damage_t;

typedef struct
{
    const char *name;
    chain_damage_t damage;
    quil_status_t read_status;
    uint32_t reports;
    uint32_t retired_blocks; /* by quil_retire_ovf_ref_ */
} chain_damage_case_t;

static void check_chain_damage_case(const chain_damage_case_t *c)
{
    const uint8_t rc = 2U;
    const uint32_t cap = chunk_cap(rc);
    uint8_t ovf_ref[QUIL_OVF_REF_BYTES_MAX];
    quil_block_ref_t blocks[4];
    quil_txn_t t;
    uint32_t total = 2U * cap + 100U;
    uint32_t len = 0U;
    quil_status_t status;
    fresh_device();
    db.corruption_fn = on_corruption;
    fill_bytes(chain_value, sizeof(chain_value), 3U);
    txn_begin();
    t = writer_txn();
    if (c->damage == DAMAGE_NAMES_ITSELF)
    {
        blocks[0] = hand_block(rc, db.superblock.commit_seq, NULL, 100U);
        total = 100U;
        make_ovf_ref(ovf_ref, total, &blocks[0], rc);
    }
    else if (c->damage == DAMAGE_SHORT_MIDDLE_CHUNK)
    {
        blocks[1] = hand_block(rc, db.superblock.commit_seq, &(quil_block_ref_t){{0U, 0U, 0U, 0U}, 0U}, 100U);
        blocks[0] = hand_block(rc, db.superblock.commit_seq, &blocks[1], cap - 1U);
        total = cap + 99U;
        make_ovf_ref(ovf_ref, total, &blocks[0], rc);
    }
    else
    {
        CHECK(quil_emit_ovf_chain_(&t, chain_value, total, rc, CHAIN_OWNER, ovf_ref) == QUIL_OK);
        CHECK(chain_blocks(ovf_ref, rc, blocks, 4U) == 3U);
    }
    txn_commit(true);
    txn_begin();
    t = writer_txn();
    switch (c->damage)
    {
    case DAMAGE_SECOND_ERASED:
        CHECK(quil_cache_erase_block(&db.rcache, &blocks[1], rc) == QUIL_CACHE_OK);
        break;
    case DAMAGE_REUSED_BY_ANOTHER_CHAIN:
    {
        /* The chain is retired and freed; another chain takes its blocks. */
        uint8_t other[QUIL_OVF_REF_BYTES_MAX];
        CHECK(quil_retire_ovf_ref_(&t, ovf_ref, rc, CHAIN_OWNER) == QUIL_OK);
        txn_commit(true);
        txn_begin();
        t = writer_txn();
        /* Written last chunk first: the lowest ids hold the last chunk, and the
           same sizes take the same ids again. */
        db.superblock.alloc_cursor = (quil_disk_block_id_t)blocks[2].replicas[0];
        CHECK(quil_emit_ovf_chain_(&t, chain_value, total, rc, CHAIN_OWNER, other) == QUIL_OK);
        CHECK(memcmp(other + 4U, ovf_ref + 4U, QUIL_DISK_BLOCK_ID_BYTES) == 0);
        break;
    }
    case DAMAGE_TOTAL_ONE_MORE:
        total += 1U;
        memcpy(ovf_ref, &total, 4U);
        break;
    case DAMAGE_TOTAL_ONE_LESS:
        total -= 1U;
        memcpy(ovf_ref, &total, 4U);
        break;
    case DAMAGE_SECOND_UNREADABLE:
        CHECK(quil_cache_invalidate(&db.rcache, blocks[1].replicas[0]) == QUIL_CACHE_OK);
        fail_forever(blocks[1].replicas[0], FLASH_SIM_OP_READ);
        fail_forever(blocks[1].replicas[1], FLASH_SIM_OP_READ);
        break;
    default:
        break;
    }
    callbacks = 0U;
    status = read_chain(ovf_ref, rc, sizeof(chain_read), &len);
    if (status != c->read_status || callbacks != c->reports)
    {
        printf("chain damage '%s': read %d, %u reports\n", c->name, (int)status, (unsigned)callbacks);
    }
    CHECK(status == c->read_status && callbacks == c->reports);
    CHECK(len == total);
    memset(db.retire_bitmap_txn, 0, sizeof(db.retire_bitmap_txn));
    CHECK(quil_retire_ovf_ref_(&t, ovf_ref, rc, CHAIN_OWNER) == QUIL_OK);
    CHECK(set_bits(db.retire_bitmap_txn) == c->retired_blocks * rc);
    if (c->retired_blocks > 0U)
    {
        CHECK(quil_retire_bitmap_test_(db.retire_bitmap_txn, blocks[0].replicas[0]));
    }
    flash_sim_clear_faults(sim);
    db.corruption_fn = NULL;
}

static void check_chain_damage(void)
{
    const chain_damage_case_t cases[] = {
        {"a block that names itself", DAMAGE_NAMES_ITSELF, QUIL_ERR_CORRUPT, 1U, 1U},
        {"an erased second block", DAMAGE_SECOND_ERASED, QUIL_ERR_CORRUPT, 1U, 1U},
        {"blocks reused by another chain", DAMAGE_REUSED_BY_ANOTHER_CHAIN, QUIL_ERR_CORRUPT, 1U, 0U},
        {"a total one above the chunks", DAMAGE_TOTAL_ONE_MORE, QUIL_ERR_CORRUPT, 1U, 3U},
        {"a total one below the chunks", DAMAGE_TOTAL_ONE_LESS, QUIL_ERR_CORRUPT, 1U, 3U},
        {"a chunk short of full before the last", DAMAGE_SHORT_MIDDLE_CHUNK, QUIL_ERR_CORRUPT, 1U, 2U},
        {"a block that cannot be read", DAMAGE_SECOND_UNREADABLE, QUIL_ERR_IO, 0U, 1U},
    };
    size_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        check_chain_damage_case(&cases[i]);
    }
}

/* Out of blocks in the middle of a chain: full, no reference written. */
static void check_chain_out_of_blocks(void)
{
    uint8_t ovf_ref[QUIL_OVF_REF_BYTES_MAX];
    quil_txn_t t;
    fresh_device();
    txn_begin();
    t = writer_txn();
    use_range(DATA_FROM, DATA_LIMIT, true);
    use_range(DATA_FROM, DATA_FROM + 3U, false);
    memset(ovf_ref, 0x77, sizeof(ovf_ref));
    CHECK(quil_emit_ovf_chain_(&t, chain_value, 2U * chunk_cap(2U), 2U, CHAIN_OWNER, ovf_ref) == QUIL_ERR_FULL);
    CHECK(ovf_ref[0] == 0x77U && ovf_ref[4] == 0x77U);
    CHECK(quil_emit_ovf_chain_(&t, NULL, 5U, 2U, CHAIN_OWNER, ovf_ref) == QUIL_ERR_PARAM);
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    if (group[0] == '\0' || strcmp(group, "ring") == 0)
    {
        check_ring_format_and_commits();
        check_ring_ties();
        check_ring_full_and_failures();
        check_ring_stale_database();
        check_ring_read_errors();
    }
    if (group[0] == '\0' || strcmp(group, "powercuts") == 0)
    {
        check_ring_power_cuts();
    }
    if (group[0] == '\0' || strcmp(group, "chain") == 0)
    {
        check_chain_fill_compact_and_walk();
        check_chain_walk_survives_damage();
        check_chain_rollback_and_threads();
    }
    if (group[0] == '\0' || strcmp(group, "helpers") == 0)
    {
        check_helpers();
    }
    if (group[0] == '\0' || strcmp(group, "allocator") == 0)
    {
        check_allocator_cases();
        check_alloc_refs();
        check_retire();
    }
    if (group[0] == '\0' || strcmp(group, "release") == 0)
    {
        check_release_waits_for_readers();
        check_release_of_replaced_chain();
        check_chain_block_from_append();
    }
    if (group[0] == '\0' || strcmp(group, "placement") == 0)
    {
        check_placement_agrees_with_cache();
    }
    if (group[0] == '\0' || strcmp(group, "chains") == 0)
    {
        check_chain_round_trips();
        check_chain_damage();
        check_chain_out_of_blocks();
    }
    if (strcmp(group, "narrow") == 0)
    {
        /* Stops the program in builds with internal asserts. */
        (void)quil_disk_block_id_narrow_((uint64_t)QUIL_DISK_BLOCK_ID_MAX + 1U);
        printf("an id above the stored width was narrowed\n");
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
