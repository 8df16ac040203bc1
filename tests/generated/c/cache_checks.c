/* Checks of the generated block cache, run on the RAM flash simulator in
 * strict mode: NOR rules for byte-granular builds, whole pages programmed
 * once for page-aware builds. Logical block ids map to physical ids through
 * the generated permutation; one device block is one cache block.
 *
 * Usage: cache_checks [group], group one of loads, appends, failures, slots,
 * powercuts, model, damage; without one every group runs. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quil_internal.h"
#include "generated/c/check.h"
#include "support/flash_sim.h"

/* The sealing pass has no prototype in the headers: its caller declares it. */
quil_rcache_status_t quil_cache_seal_all_dirty_(quil_rcache_t *cache);

#define DB_ID UINT64_C(0x5151000012345678)
#define OWNER ((uint16_t)0x0007U)
#define PAGE ((uint32_t)QUIL_TEST_PAGE_SIZE)

static flash_sim_t *sim;
static quil_rcache_t cache;
static uint32_t bad_bitmap[(QUIL_BLOCK_COUNT + 31U) / 32U];
static uint32_t reports;
static uint32_t reported_copies; /* a bit per replica index reported */

static void on_violation(const char *message, void *ctx)
{
    (void)ctx;
    printf("FLASH RULE BROKEN: %s\n", message);
    failures++;
}

static void on_report(uint64_t logical_block_id, uint8_t replica_idx, void *io_ctx)
{
    (void)logical_block_id;
    (void)io_ctx;
    reports++;
    reported_copies |= 1U << replica_idx;
}

static void on_outcome(uint64_t physical_block_id, int rc, void *io_ctx)
{
    (void)physical_block_id;
    (void)rc;
    (void)io_ctx;
}

/* A reboot: the cache's RAM starts over, flash stays. */
static void new_cache(void)
{
    memset(&cache, 0, sizeof(cache));
    CHECK(quil_cache_init(&cache, flash_sim_cache_read_cb, flash_sim_cache_write_cb, flash_sim_cache_erase_cb, on_report, on_outcome, sim, bad_bitmap) == QUIL_CACHE_OK);
    cache.database_id = DB_ID;
}

static void fresh_device(void)
{
    flash_sim_config_t config = flash_sim_default_config(QUIL_BLOCK_SIZE, QUIL_BLOCK_COUNT, PAGE);
    config.mode = PAGE > 0U ? FLASH_SIM_MODE_PAGE : FLASH_SIM_MODE_NOR;
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    sim = flash_sim_create(&config);
    flash_sim_set_violation_handler(sim, on_violation, NULL);
    memset(bad_bitmap, 0, sizeof(bad_bitmap));
    reports = 0U;
    reported_copies = 0U;
    new_cache();
}

static uint64_t phys(uint64_t logical)
{
    return quil_logical_to_physical_block(logical);
}

static void set_bad(uint64_t logical)
{
    uint64_t p = phys(logical);
    bad_bitmap[p >> 5] |= 1U << (p & 31U);
}

/* Block b of a test: logical ids 4b+1 .. 4b+rc. */
static quil_block_ref_t block_ref(uint32_t b, uint8_t rc, uint64_t tag)
{
    quil_block_ref_t ref;
    uint8_t r;
    memset(&ref, 0, sizeof(ref));
    for (r = 0U; r < rc; ++r)
    {
        ref.replicas[r] = 4U * b + 1U + r;
    }
    ref.tag = tag;
    return ref;
}

static void fill_payload(uint8_t *out, uint32_t len, uint32_t seed)
{
    uint32_t i;
    for (i = 0U; i < len; ++i)
    {
        out[i] = (uint8_t)(seed * 131U + i * 7U + 1U);
    }
}

static flash_sim_counters_t counters(uint64_t logical)
{
    return flash_sim_block_counters(sim, phys(logical));
}

static uint32_t walk_replica(uint64_t logical)
{
    uint32_t after = 0U;
    return quil_record_walk(DB_ID, OWNER, flash_sim_block_data(sim, phys(logical)), QUIL_BLOCK_SIZE, phys(logical), PAGE, &after);
}

static const quil_rcache_slot_t *slot_of(uint64_t logical)
{
    uint32_t i;
    for (i = 0U; i < QUIL_CACHE_BLOCKS; ++i)
    {
        if (cache.slots[i].valid && cache.slots[i].logical_block_id == logical)
        {
            return &cache.slots[i];
        }
    }
    return NULL;
}

/* The slot index finds a block where a scan of every slot does: no two
   valid slots hold one block, every valid slot is on the chain of its
   block's bucket, and every chain ends within the number of slots. */
static void check_index(void)
{
    uint32_t i;
    uint32_t j;
    for (i = 0U; i < QUIL_CACHE_BLOCKS; ++i)
    {
        const quil_rcache_slot_t *slot = &cache.slots[i];
        uint32_t at;
        uint32_t steps = 0U;
        int on_chain = 0;
        if (!slot->valid)
        {
            continue;
        }
        for (j = i + 1U; j < QUIL_CACHE_BLOCKS; ++j)
        {
            CHECK(!cache.slots[j].valid || cache.slots[j].logical_block_id != slot->logical_block_id);
        }
        for (at = cache.index_heads_[quil_cache_index_bucket_(slot->logical_block_id)]; at != 0U && steps <= QUIL_CACHE_BLOCKS; at = cache.slots[at - 1U].index_next_)
        {
            on_chain = on_chain || at == i + 1U;
            ++steps;
        }
        CHECK(on_chain && at == 0U);
    }
}

static uint32_t record_count(const quil_block_ref_t *ref, uint8_t rc)
{
    uint32_t count = 0xFFFFFFFFU;
    CHECK(quil_cache_record_count(&cache, ref, rc, OWNER, &count) == QUIL_CACHE_OK);
    return count;
}

/* Appends a LEAF_INSERT-typed record of len payload bytes made from seed. */
static int append_leaf(const quil_block_ref_t *ref, uint8_t rc, uint16_t len, uint64_t seq, uint32_t seed, uint32_t *out_index)
{
    uint8_t payload[1024];
    fill_payload(payload, len, seed);
    return quil_cache_append_record(&cache, ref, rc, OWNER, QUIL_REC_LEAF_INSERT, payload, len, seq, out_index);
}

static int append_marker(const quil_block_ref_t *ref, uint8_t rc, uint64_t seq)
{
    return quil_cache_append_record(&cache, ref, rc, OWNER, QUIL_REC_COMMIT_MARKER, NULL, 0U, seq, NULL);
}

/* Record i reads back as a leaf of len bytes from seed with sequence seq. */
static int record_is(const quil_block_ref_t *ref, uint8_t rc, uint32_t i, uint8_t type, uint16_t len, uint64_t seq, uint32_t seed)
{
    uint8_t expected[1024];
    uint8_t got[1024];
    uint8_t got_type = 0U;
    uint32_t got_len = 0U;
    uint64_t got_seq = 0U;
    if (quil_cache_read_record(&cache, ref, rc, OWNER, i, &got_type, got, sizeof(got), &got_len, &got_seq) != QUIL_CACHE_OK)
    {
        return 0;
    }
    fill_payload(expected, len, seed);
    return got_type == type && got_len == len && got_seq == seq && memcmp(got, expected, len) == 0;
}

/* ---- Loads: which replica is chosen, which are repaired -------------- */

#define TAIL_CLEAN 0U
#define TAIL_TORN 1U
/* One byte programmed far behind the records, amid erased words on both
   sides: the search for the erased tail must not step over it. */
#define TAIL_STRAY 2U
#define STRAY_AT (QUIL_BLOCK_SIZE - 45U)
/* Bytes over more than one record (and one page) behind the records, as
   damage over a block's last records leaves them: no cut leaves as many. */
#define TAIL_WIDE 3U
#define WIDE_BYTES 300U
#define READ_OK 0U
#define READ_FAILS_ONCE 1U
#define READ_FAILS_ALWAYS 2U

typedef struct
{
    uint64_t seq0;  /* commit sequence of record 0 (0: erased replica) */
    uint32_t count; /* records of that generation */
    uint8_t tail;
    uint8_t read;
    uint8_t bad;
} replica_setup_t;

typedef struct
{
    const char *name;
    uint8_t rc;
    uint64_t tag;
    replica_setup_t rep[3];
    int status;
    uint32_t count;   /* records the load finds */
    uint8_t chosen;   /* replica whose physical id the image is bound to */
    uint8_t repaired; /* replicas erased and rewritten */
    uint8_t targets;  /* replicas the next append is written to */
    uint32_t reports;
} load_case_t;

static uint32_t plant_replica(uint64_t logical, const replica_setup_t *setup)
{
    static uint8_t image[QUIL_BLOCK_SIZE];
    static uint8_t torn[QUIL_BLOCK_SIZE];
    uint32_t after = 0U;
    uint32_t i;
    memset(image, 0xFF, sizeof(image));
    for (i = 0U; i < setup->count; ++i)
    {
        uint8_t payload[24];
        fill_payload(payload, sizeof(payload), (uint32_t)setup->seq0 * 100U + i);
        CHECK(quil_record_append(DB_ID, OWNER, image, QUIL_BLOCK_SIZE, phys(logical), setup->seq0, i, after, QUIL_REC_LEAF_INSERT, sizeof(payload), setup->seq0 + i, payload, &after));
    }
    if (setup->tail == TAIL_TORN)
    {
        /* The start of a record longer than a page, cut short. */
        uint8_t payload[300];
        memcpy(torn, image, sizeof(torn));
        fill_payload(payload, sizeof(payload), 999U);
        CHECK(quil_record_append(DB_ID, OWNER, torn, QUIL_BLOCK_SIZE, phys(logical), setup->seq0, setup->count, after, QUIL_REC_LEAF_INSERT, sizeof(payload), setup->seq0 + 50U, payload, NULL));
        memcpy(&image[after], &torn[after], 9U);
    }
    if (setup->tail == TAIL_STRAY)
    {
        image[STRAY_AT] = 0x5AU;
    }
    if (setup->tail == TAIL_WIDE)
    {
        fill_payload(&image[after], WIDE_BYTES, 777U);
        image[after] = QUIL_REC_LEAF_INSERT;
    }
    flash_sim_poke(sim, phys(logical), 0U, image, QUIL_BLOCK_SIZE);
    return after;
}

/* After a load: the image is bound to the chosen replica, the next append
   goes to exactly the expected replicas, and each of those holds every record
   under its own physical id. */
static void check_loaded_case(const load_case_t *c, const quil_block_ref_t *ref_in, uint32_t count)
{
    quil_block_ref_t ref = *ref_in;
    const quil_rcache_slot_t *slot;
    uint8_t r;
    CHECK(count == c->count);
    slot = slot_of(ref.replicas[0]);
    CHECK(slot != NULL && slot->chosen_physical_id == phys(ref.replicas[c->chosen]));
    flash_sim_reset_counters(sim);
    CHECK(append_marker(&ref, c->rc, 500U) == QUIL_CACHE_OK);
    for (r = 0U; r < c->rc; ++r)
    {
        uint8_t target = (uint8_t)((c->targets >> r) & 1U);
        CHECK(counters(ref.replicas[r]).programs == target);
        if (target)
        {
            CHECK(walk_replica(ref.replicas[r]) == c->count + 1U);
        }
    }
}

static void check_load_case(const load_case_t *c)
{
    int before = failures;
    quil_block_ref_t ref = block_ref(1U, c->rc, c->tag);
    uint32_t count = 0xFFFFFFFFU;
    uint8_t r;
    int status;
    fresh_device();
    for (r = 0U; r < c->rc; ++r)
    {
        uint64_t p = phys(ref.replicas[r]);
        plant_replica(ref.replicas[r], &c->rep[r]);
        if (c->rep[r].bad)
        {
            set_bad(ref.replicas[r]);
        }
        if (c->rep[r].read != READ_OK)
        {
            flash_sim_fault_t fault = {FLASH_SIM_OP_READ, p, 0U, c->rep[r].read == READ_FAILS_ONCE ? 1U : FLASH_SIM_FOREVER, FLASH_SIM_TEAR_NONE, 0U};
            CHECK(flash_sim_add_fault(sim, &fault));
        }
    }
    flash_sim_reset_counters(sim);
    status = quil_cache_record_count(&cache, &ref, c->rc, OWNER, &count);
    CHECK(status == c->status);
    CHECK(reports == c->reports);
    for (r = 0U; r < c->rc; ++r)
    {
        flash_sim_counters_t n = counters(ref.replicas[r]);
        uint8_t repaired = (uint8_t)((c->repaired >> r) & 1U);
        CHECK(n.erases == repaired);
        CHECK(n.programs == repaired);
        if (c->rep[r].bad && r != c->chosen)
        {
            CHECK(n.reads == 0U);
        }
    }
    if (c->status != QUIL_CACHE_OK)
    {
        CHECK(slot_of(ref.replicas[0]) == NULL);
    }
    else
    {
        check_loaded_case(c, &ref, count);
    }
    if (failures != before)
    {
        printf("  in load case: %s\n", c->name);
    }
}

static void check_loads(void)
{
    static const load_case_t cases[] = {
        {"lagging replica rewritten from the first of the longest", 3U, 0U,
         {{5U, 5U, TAIL_CLEAN, READ_OK, 0U}, {5U, 7U, TAIL_CLEAN, READ_OK, 0U}, {5U, 7U, TAIL_CLEAN, READ_OK, 0U}},
         QUIL_CACHE_OK, 7U, 1U, 0x1U, 0x7U, 1U},
        {"a lagging replica read after the longest is rewritten too", 3U, 0U,
         {{5U, 7U, TAIL_CLEAN, READ_OK, 0U}, {5U, 4U, TAIL_CLEAN, READ_OK, 0U}, {5U, 7U, TAIL_CLEAN, READ_OK, 0U}},
         QUIL_CACHE_OK, 7U, 0U, 0x2U, 0x7U, 1U},
        {"newer record 0 beats more records", 2U, 0U,
         {{9U, 3U, TAIL_CLEAN, READ_OK, 0U}, {12U, 1U, TAIL_CLEAN, READ_OK, 0U}},
         QUIL_CACHE_OK, 1U, 1U, 0x1U, 0x3U, 1U},
        {"the tagged generation wins; a newer one is never overwritten", 2U, 9U,
         {{9U, 3U, TAIL_CLEAN, READ_OK, 0U}, {12U, 1U, TAIL_CLEAN, READ_OK, 0U}},
         QUIL_CACHE_OK, 3U, 0U, 0x0U, 0x1U, 0U},
        {"an erased replica beats another generation", 2U, 20U,
         {{0U, 0U, TAIL_CLEAN, READ_OK, 0U}, {12U, 4U, TAIL_CLEAN, READ_OK, 0U}},
         QUIL_CACHE_OK, 0U, 0U, 0x0U, 0x1U, 0U},
        {"an older generation is rewritten from the tagged one", 2U, 20U,
         {{20U, 1U, TAIL_CLEAN, READ_OK, 0U}, {12U, 4U, TAIL_CLEAN, READ_OK, 0U}},
         QUIL_CACHE_OK, 1U, 0U, 0x2U, 0x3U, 1U},
        {"a bad replica is neither read nor repaired nor written", 2U, 0U,
         {{5U, 2U, TAIL_CLEAN, READ_OK, 1U}, {5U, 4U, TAIL_CLEAN, READ_OK, 0U}},
         QUIL_CACHE_OK, 4U, 1U, 0x0U, 0x2U, 0U},
        {"a bad replica is read when no other holds the block", 2U, 0U,
         {{0U, 0U, TAIL_CLEAN, READ_OK, 0U}, {5U, 3U, TAIL_CLEAN, READ_OK, 1U}},
         QUIL_CACHE_OK, 3U, 1U, 0x1U, 0x1U, 1U},
        {"an unreadable replica is rewritten from a good one", 2U, 0U,
         {{5U, 3U, TAIL_CLEAN, READ_FAILS_ALWAYS, 0U}, {5U, 3U, TAIL_CLEAN, READ_OK, 0U}},
         QUIL_CACHE_OK, 3U, 1U, 0x1U, 0x3U, 1U},
        {"nothing readable: an error and flash untouched", 2U, 0U,
         {{5U, 3U, TAIL_CLEAN, READ_FAILS_ALWAYS, 0U}, {5U, 3U, TAIL_CLEAN, READ_FAILS_ALWAYS, 0U}},
         QUIL_CACHE_ERR_IO, 0U, 0U, 0x0U, 0x0U, 0U},
        {"an empty image never overwrites an unreadable replica", 2U, 0U,
         {{0U, 0U, TAIL_CLEAN, READ_OK, 0U}, {5U, 3U, TAIL_CLEAN, READ_FAILS_ALWAYS, 0U}},
         QUIL_CACHE_OK, 0U, 0U, 0x0U, 0x1U, 0U},
        {"a replica whose read fails once is read again, not rewritten from a lagging one", 2U, 0U,
         {{5U, 4U, TAIL_CLEAN, READ_FAILS_ONCE, 0U}, {5U, 3U, TAIL_CLEAN, READ_OK, 0U}},
         QUIL_CACHE_OK, 4U, 0U, 0x2U, 0x3U, 1U},
        {"a replica with leftovers behind its records lags", 2U, 0U,
         {{5U, 3U, TAIL_TORN, READ_OK, 0U}, {5U, 3U, TAIL_CLEAN, READ_OK, 0U}},
         QUIL_CACHE_OK, 3U, 1U, 0x1U, 0x3U, 1U},
        {"a replica with one byte programmed far behind its records lags", 3U, 0U,
         {{5U, 3U, TAIL_CLEAN, READ_OK, 0U}, {5U, 3U, TAIL_STRAY, READ_OK, 0U}, {5U, 3U, TAIL_CLEAN, READ_OK, 0U}},
         QUIL_CACHE_OK, 3U, 0U, 0x2U, 0x7U, 1U},
        {"all replicas empty: nothing repaired, all written", 3U, 0U,
         {{0U, 0U, TAIL_CLEAN, READ_OK, 0U}, {0U, 0U, TAIL_CLEAN, READ_OK, 0U}, {0U, 0U, TAIL_CLEAN, READ_OK, 0U}},
         QUIL_CACHE_OK, 0U, 0U, 0x0U, 0x7U, 0U},
    };
    size_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        check_load_case(&cases[i]);
    }
}

/* Only record 0 may be an SB_INIT record: behind it one whose CRC holds
   under the block's scope, as any other record's would, still ends the
   records a miss takes, in the replica it reads first (each record's CRC
   computed) and in one it compares with that one. The same bytes as an
   SB_DELTA record are taken. */
static void check_sb_init_behind_record_0(void)
{
    static const struct
    {
        uint8_t type;
        uint32_t count;
    } cases[] = {{QUIL_REC_SB_DELTA, 2U}, {QUIL_REC_SB_INIT, 1U}};
    uint32_t c;
    uint8_t rc;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        for (rc = 1U; rc <= 2U; ++rc)
        {
            static uint8_t image[QUIL_BLOCK_SIZE];
            quil_block_ref_t ref = block_ref(14U, rc, 0U);
            quil_record_header_t header;
            uint8_t payload[24];
            uint32_t after = 0U;
            uint8_t r;
            fresh_device();
            fill_payload(payload, sizeof(payload), 6U);
            for (r = 0U; r < rc; ++r)
            {
                const uint64_t p = phys(ref.replicas[r]);
                memset(image, 0xFF, sizeof(image));
                CHECK(quil_record_append(DB_ID, OWNER, image, QUIL_BLOCK_SIZE, p, 0U, 0U, 0U, QUIL_REC_OVF_CHUNK, sizeof(payload), 5U, payload, &after));
                header.type = cases[c].type;
                header.length = 0U;
                header.commit_seq = 6U;
                quil_record_header_pack(&image[after], &header);
                quil_rf_put_u32_(&image[after + QUIL_RECORD_HEADER_BYTES], quil_record_crc_compute(DB_ID, OWNER, 5U, 1U, &header, NULL) ^ quil_record_crc_id_fold(p));
                flash_sim_poke(sim, p, 0U, image, QUIL_BLOCK_SIZE);
            }
            CHECK(record_count(&ref, rc) == cases[c].count);
        }
    }
}

/* Page-aware: where the first replica's page ends in fill, the second holds
   two more records of its own, and on the next page the record the first
   holds there. The second is read record by record, not passed over to the
   first's next record: it holds more records and is chosen. */
static void check_fill_beside_records(void)
{
    static uint8_t image[QUIL_BLOCK_SIZE];
    quil_block_ref_t ref = block_ref(1U, 2U, 0U);
    uint8_t r;
    if (PAGE == 0U)
    {
        return;
    }
    fresh_device();
    for (r = 0U; r < 2U; ++r)
    {
        uint64_t p = phys(ref.replicas[r]);
        uint8_t payload[24];
        uint32_t after = 0U;
        uint32_t i;
        memset(image, 0xFF, sizeof(image));
        /* Records 0 and 1 in both, and 2 on the next page; the second
           replica's own 2 and 3 behind its 1. */
        for (i = 0U; i < (r == 0U ? 2U : 4U); ++i)
        {
            fill_payload(payload, sizeof(payload), i < 2U ? i : 100U + i);
            CHECK(quil_record_append(DB_ID, OWNER, image, QUIL_BLOCK_SIZE, p, 5U, i, after, QUIL_REC_LEAF_INSERT, sizeof(payload), 5U + i, payload, &after));
        }
        fill_payload(payload, sizeof(payload), 2U);
        CHECK(quil_record_append(DB_ID, OWNER, image, QUIL_BLOCK_SIZE, p, 5U, 2U, PAGE, QUIL_REC_LEAF_INSERT, sizeof(payload), 7U, payload, NULL));
        flash_sim_poke(sim, p, 0U, image, QUIL_BLOCK_SIZE);
    }
    CHECK(record_count(&ref, 2U) == 4U);
    CHECK(slot_of(ref.replicas[0])->chosen_physical_id == phys(ref.replicas[1]));
    CHECK(reports == 1U);
}

/* Page-aware: two replicas of records 0 and 1 on the first page, which ends
   in fill, and the rest on the next. A replica compared with the one read
   first takes the records it holds in step with it by comparison, across
   the fill; it is compared record by record where its fill or a record
   differs, and fill it holds beyond the byte the step tests changes
   nothing. Whichever is chosen, the slot holds its image exactly as on
   flash and every record reads back. */
static void check_runs_across_fill(void)
{
    static const struct
    {
        const char *name;
        uint32_t counts[2]; /* records of each replica */
        uint32_t other;     /* record of the second of other bytes (0: none) */
        uint32_t stray;     /* byte of the second's fill programmed (0: none) */
        uint8_t chosen;
    } cases[] = {
        {"in step across the fill, the second one record longer", {4U, 5U}, 0U, 0U, 1U},
        {"a byte programmed amid the second's fill", {4U, 5U}, 0U, 9U, 1U},
        {"a record of other bytes behind the fill", {4U, 5U}, 3U, 0U, 1U},
        {"the first one record longer", {5U, 4U}, 0U, 0U, 0U},
    };
    static uint8_t image[QUIL_BLOCK_SIZE];
    uint32_t c;
    if (PAGE == 0U)
    {
        return;
    }
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        quil_block_ref_t ref = block_ref(1U, 2U, 0U);
        const quil_rcache_slot_t *slot;
        const uint32_t count = cases[c].counts[cases[c].chosen];
        int before = failures;
        uint32_t i;
        uint8_t r;
        fresh_device();
        for (r = 0U; r < 2U; ++r)
        {
            uint64_t p = phys(ref.replicas[r]);
            uint32_t after = 0U;
            memset(image, 0xFF, sizeof(image));
            for (i = 0U; i < cases[c].counts[r]; ++i)
            {
                uint8_t payload[24];
                fill_payload(payload, sizeof(payload), i + (r == 1U && i != 0U && i == cases[c].other ? 50U : 0U));
                CHECK(quil_record_append(DB_ID, OWNER, image, QUIL_BLOCK_SIZE, p, 5U, i, i == 2U ? PAGE : after, QUIL_REC_LEAF_INSERT, sizeof(payload), 5U + i, payload, &after));
            }
            if (r == 1U && cases[c].stray != 0U)
            {
                image[PAGE - cases[c].stray] = 0x00U;
            }
            flash_sim_poke(sim, p, 0U, image, QUIL_BLOCK_SIZE);
        }
        CHECK(record_count(&ref, 2U) == count);
        slot = slot_of(ref.replicas[0]);
        CHECK(slot != NULL && slot->chosen_physical_id == phys(ref.replicas[cases[c].chosen]));
        CHECK(slot != NULL && memcmp(slot->data, flash_sim_block_data(sim, phys(ref.replicas[cases[c].chosen])), QUIL_BLOCK_SIZE) == 0);
        for (i = 0U; i < count; ++i)
        {
            CHECK(record_is(&ref, 2U, i, QUIL_REC_LEAF_INSERT, 24U, 5U + i, i + (cases[c].chosen == 1U && i != 0U && i == cases[c].other ? 50U : 0U)));
        }
        if (failures != before)
        {
            printf("  in fill case: %s\n", cases[c].name);
        }
    }
}

/* ---- Appends: costs, placement, refusals ----------------------------- */

/* Exactly one write per replica per record (byte-granular), or whole aligned
   pages each written once (page-aware, which the strict simulator enforces);
   every replica then holds every record under its own id. */
static void check_append_costs(void)
{
    uint8_t rc;
    for (rc = 1U; rc <= 3U; ++rc)
    {
        quil_block_ref_t ref = block_ref(2U, rc, 0U);
        uint32_t i;
        uint32_t index = 0U;
        uint8_t r;
        fresh_device();
        CHECK(quil_cache_init_block(&cache, &ref, rc, OWNER) == QUIL_CACHE_OK);
        flash_sim_reset_counters(sim);
        for (i = 0U; i < 12U; ++i)
        {
            if (i % 4U == 3U)
            {
                CHECK(append_marker(&ref, rc, 10U + i) == QUIL_CACHE_OK);
            }
            else
            {
                CHECK(append_leaf(&ref, rc, (uint16_t)(20U + 9U * i), 10U + i, i, &index) == QUIL_CACHE_OK);
                CHECK(index == i);
            }
        }
        for (r = 0U; r < rc; ++r)
        {
            flash_sim_counters_t n = counters(ref.replicas[r]);
            CHECK(n.erases == 0U && n.reads == 0U);
            if (PAGE == 0U)
            {
                CHECK(n.programs == 12U);
            }
            CHECK(walk_replica(ref.replicas[r]) == 12U);
        }
        if (PAGE == 0U)
        {
            /* Each write is exactly the record's bytes. */
            flash_sim_log_entry_t entry;
            CHECK(flash_sim_log_entry(sim, flash_sim_log_size(sim) - 1U, &entry));
            CHECK(entry.op == FLASH_SIM_OP_PROGRAM && entry.len == QUIL_RECORD_OVERHEAD);
        }
        for (i = 0U; i < 12U; ++i)
        {
            if (i % 4U != 3U)
            {
                CHECK(record_is(&ref, rc, i, QUIL_REC_LEAF_INSERT, (uint16_t)(20U + 9U * i), 10U + i, i));
            }
        }
    }
}

/* Placement edge cases of a 4096-byte block. */
static void check_placement(void)
{
    quil_block_ref_t ref = block_ref(3U, 2U, 0U);
    uint8_t big[4096];
    const quil_rcache_slot_t *slot;
    uint64_t hash;
    uint8_t rc;
    memset(big, 0x5A, sizeof(big));
    fresh_device();
    CHECK(quil_cache_init_block(&cache, &ref, 2U, OWNER) == QUIL_CACHE_OK);
    slot = slot_of(ref.replicas[0]);
    if (PAGE == 0U)
    {
        /* after_offset 4000: 60 bytes of leaf payload fit with the marker's
           reserve (4090), 67 do not (4097); a marker fits exactly. */
        CHECK(quil_cache_append_record(&cache, &ref, 2U, OWNER, QUIL_REC_OVF_CHUNK, big, 4000U - QUIL_RECORD_OVERHEAD, 1U, NULL) == QUIL_CACHE_OK);
        hash = flash_sim_content_hash(sim);
        CHECK(append_leaf(&ref, 2U, 67U, 2U, 1U, NULL) == QUIL_CACHE_ERR_FULL);
        CHECK(flash_sim_content_hash(sim) == hash && record_count(&ref, 2U) == 1U);
        CHECK(append_leaf(&ref, 2U, 60U, 2U, 1U, NULL) == QUIL_CACHE_OK);
        CHECK(slot->after_offset == 4075U);
        CHECK(append_leaf(&ref, 2U, 7U, 3U, 2U, NULL) == QUIL_CACHE_ERR_FULL);
        CHECK(append_marker(&ref, 2U, 3U) == QUIL_CACHE_OK && slot->after_offset == 4090U);
        /* Overflow chunks keep no marker's reserve: two fill a block to its
           last byte, and a load takes the one whose CRC ends the block. */
        ref = block_ref(4U, 2U, 0U);
        CHECK(quil_cache_init_block(&cache, &ref, 2U, OWNER) == QUIL_CACHE_OK);
        CHECK(quil_cache_append_record(&cache, &ref, 2U, OWNER, QUIL_REC_OVF_CHUNK, big, 4000U - QUIL_RECORD_OVERHEAD, 1U, NULL) == QUIL_CACHE_OK);
        CHECK(quil_cache_append_record(&cache, &ref, 2U, OWNER, QUIL_REC_OVF_CHUNK, big, 96U - QUIL_RECORD_OVERHEAD, 1U, NULL) == QUIL_CACHE_OK);
        CHECK(slot_of(ref.replicas[0])->after_offset == QUIL_BLOCK_SIZE);
    }
    else
    {
        flash_sim_log_entry_t entry;
        /* after_offset 250, nothing flushed: a 20-byte record moves to 256
           behind 0xFF fill and the first page is written; nothing more until
           a marker seals the second page. */
        CHECK(append_leaf(&ref, 2U, 235U, 1U, 1U, NULL) == QUIL_CACHE_OK);
        CHECK(slot->after_offset == 250U && slot->flushed_offset == 0U);
        flash_sim_reset_counters(sim);
        CHECK(append_leaf(&ref, 2U, 5U, 2U, 2U, NULL) == QUIL_CACHE_OK);
        CHECK(slot->after_offset == 276U && slot->flushed_offset == 256U);
        CHECK(counters(ref.replicas[0]).programs == 1U && counters(ref.replicas[1]).programs == 1U);
        CHECK(flash_sim_log_entry(sim, flash_sim_log_size(sim) - 1U, &entry) && entry.offset == 0U && entry.len == 256U);
        CHECK(flash_sim_block_data(sim, phys(ref.replicas[0]))[255] == 0xFFU);
        CHECK(append_marker(&ref, 2U, 2U) == QUIL_CACHE_OK);
        CHECK(slot->after_offset == 512U && slot->flushed_offset == 512U);
        CHECK(flash_sim_log_entry(sim, flash_sim_log_size(sim) - 1U, &entry) && entry.offset == 256U && entry.len == 256U);
        /* An SB_INIT record anywhere but first is refused before any write,
           even where it would have needed a fill page. */
        CHECK(append_leaf(&ref, 2U, 100U, 3U, 3U, NULL) == QUIL_CACHE_OK);
        hash = flash_sim_content_hash(sim);
        CHECK(quil_cache_append_record(&cache, &ref, 2U, OWNER, QUIL_REC_SB_INIT, big, 200U, 3U, NULL) == QUIL_CACHE_ERR_FULL);
        CHECK(flash_sim_content_hash(sim) == hash && slot->after_offset == 627U);
        /* after_offset 3800: a tree record of need 100 would leave no page
           for its marker; the same bytes as an overflow chunk fit and seal. */
        CHECK(append_marker(&ref, 2U, 3U) == QUIL_CACHE_OK && slot->after_offset == 768U);
        CHECK(quil_cache_append_record(&cache, &ref, 2U, OWNER, QUIL_REC_OVF_CHUNK, big, 3584U - 768U - QUIL_RECORD_OVERHEAD, 4U, NULL) == QUIL_CACHE_OK);
        CHECK(append_leaf(&ref, 2U, 216U - QUIL_RECORD_OVERHEAD, 5U, 5U, NULL) == QUIL_CACHE_OK);
        CHECK(slot->after_offset == 3800U);
        hash = flash_sim_content_hash(sim);
        CHECK(append_leaf(&ref, 2U, 100U - QUIL_RECORD_OVERHEAD, 5U, 6U, NULL) == QUIL_CACHE_ERR_FULL);
        CHECK(flash_sim_content_hash(sim) == hash && slot->after_offset == 3800U && slot->flushed_offset == 3584U);
        CHECK(quil_cache_append_record(&cache, &ref, 2U, OWNER, QUIL_REC_OVF_CHUNK, big, 100U - QUIL_RECORD_OVERHEAD, 5U, NULL) == QUIL_CACHE_OK);
        CHECK(slot->after_offset == 4096U && slot->flushed_offset == 4096U);
        /* A leaf record longer than a page seals although leaves do not. */
        ref = block_ref(4U, 1U, 0U);
        CHECK(quil_cache_init_block(&cache, &ref, 1U, OWNER) == QUIL_CACHE_OK);
        slot = slot_of(ref.replicas[0]);
        CHECK(append_leaf(&ref, 1U, 300U - QUIL_RECORD_OVERHEAD, 1U, 1U, NULL) == QUIL_CACHE_OK);
        CHECK(slot->after_offset == 512U && slot->flushed_offset == 512U);
        CHECK(flash_sim_block_data(sim, phys(ref.replicas[0]))[511] == 0xFFU);
        /* after_offset 3328: a tree record ending in the page before the
           last two leaves one page behind it, enough for two replicas; a
           single replica keeps a second one, to stamp a torn marker again. */
        for (rc = 1U; rc <= 2U; ++rc)
        {
            ref = block_ref(5U + rc, rc, 0U);
            CHECK(quil_cache_init_block(&cache, &ref, rc, OWNER) == QUIL_CACHE_OK);
            CHECK(quil_cache_append_record(&cache, &ref, rc, OWNER, QUIL_REC_OVF_CHUNK, big, 3328U - QUIL_RECORD_OVERHEAD, 1U, NULL) == QUIL_CACHE_OK);
            CHECK(append_leaf(&ref, rc, 300U - QUIL_RECORD_OVERHEAD, 1U, 1U, NULL) == (rc == 1U ? QUIL_CACHE_ERR_FULL : QUIL_CACHE_OK));
            if (rc == 1U)
            {
                /* One that ends in the same page still fits. */
                CHECK(append_leaf(&ref, rc, 200U - QUIL_RECORD_OVERHEAD, 1U, 1U, NULL) == QUIL_CACHE_OK);
            }
        }
    }
    /* Everything reads back after a reboot. */
    new_cache();
    ref = block_ref(3U, 2U, 0U);
    CHECK(record_count(&ref, 2U) == (PAGE == 0U ? 3U : 8U));
    if (PAGE == 0U)
    {
        ref = block_ref(4U, 2U, 0U);
        CHECK(record_count(&ref, 2U) == 2U);
    }
    CHECK(reports == 0U);
}

/* Appends made under one visit of the block write what the same appends
   made one call each write: the same status, the same place in the block
   and the same flash, record by record, up to the first that does not fit.
   So do the same records appended as runs of many: a run stops at the
   first record that does not fit, as a writer appending them one by one
   would, and a run that starts past the first record takes the records it
   is given from there. */
typedef struct
{
    int status;
    uint32_t after;
    uint32_t flushed;
    uint64_t flash;
} append_step_t;

#define APPEND_STEPS 48U

/* Record n of the runs: a mix of page-filling, sealing and short records,
   then long and one-byte leaves by turns until the block is full (a short
   one may still fit behind a long one that does not). */
static void run_record(uint32_t n, uint8_t *out_type, uint16_t *out_len)
{
    static const struct
    {
        uint8_t type;
        uint16_t len;
    } run[] = {
        {QUIL_REC_LEAF_INSERT, 235U}, {QUIL_REC_LEAF_INSERT, 5U}, {QUIL_REC_COMMIT_MARKER, 0U},
        {QUIL_REC_LEAF_INSERT, 300U}, {QUIL_REC_OVF_CHUNK, 700U}, {QUIL_REC_LEAF_INSERT, 40U},
        {QUIL_REC_COMMIT_MARKER, 0U}, {QUIL_REC_LEAF_INSERT, 90U},
    };
    *out_type = n < sizeof(run) / sizeof(run[0]) ? run[n].type : QUIL_REC_LEAF_INSERT;
    *out_len = n < sizeof(run) / sizeof(run[0]) ? run[n].len : ((n & 1U) != 0U ? 1U : 180U);
}

/* The records of the runs as a writer's table holds them: rows wider than
   what the run reads, so that a run that steps by anything but the
   table's stride takes other records. */
typedef struct
{
    uint32_t off;
    uint16_t len;
    uint8_t type;
    uint8_t unused;
    uint32_t filler;
} run_entry_t;

_Static_assert(offsetof(run_entry_t, type) == QUIL_CACHE_RUN_TYPE_AT, "a run reads the type at its place");

static run_entry_t run_entries[APPEND_STEPS];
static uint8_t run_payloads[APPEND_STEPS * 700U];

static void run_table(quil_cache_run_t *run)
{
    uint32_t off = 0U;
    uint32_t n;
    for (n = 0U; n < APPEND_STEPS; ++n)
    {
        run_record(n, &run_entries[n].type, &run_entries[n].len);
        fill_payload(&run_payloads[off], run_entries[n].len, n);
        run_entries[n].off = off;
        run_entries[n].unused = 0U;
        run_entries[n].filler = 0xFFFFFFFFU;
        off += run_entries[n].len;
    }
    run->entries = (const uint8_t *)run_entries;
    run->payloads = run_payloads;
    run->stride = (uint32_t)sizeof(run_entry_t);
    run->type = 0U;
}

/* One record a call (in_visit: each a run of one under one visit), each
   with its own sequence unless same_seq. */
static uint32_t append_run(uint8_t rc, int in_visit, int same_seq, append_step_t *steps)
{
    quil_block_ref_t ref = block_ref(2U, rc, 0U);
    const quil_rcache_slot_t *slot = NULL;
    uint8_t payload[1024];
    uint32_t n = 0U;
    fresh_device();
    CHECK(quil_cache_init_block(&cache, &ref, rc, OWNER) == QUIL_CACHE_OK);
    if (in_visit)
    {
        CHECK(quil_cache_visit_begin(&cache, &ref, rc, OWNER, &slot) == QUIL_CACHE_OK);
    }
    while (n < APPEND_STEPS)
    {
        const uint64_t seq = same_seq ? 10U : 10U + n;
        uint8_t type;
        uint16_t len;
        const quil_rcache_slot_t *now;
        run_record(n, &type, &len);
        fill_payload(payload, len, n);
        if (in_visit)
        {
            quil_cache_run_t one_run;
            quil_cache_one_record_t one;
            quil_cache_one_record(&one_run, &one, type, payload, len);
            steps[n].status = quil_cache_visit_append_run(&cache, slot, rc, OWNER, seq, 0U, 1U, &one_run);
        }
        else
        {
            steps[n].status = quil_cache_append_record(&cache, &ref, rc, OWNER, type, payload, len, seq, NULL);
        }
        now = slot_of(ref.replicas[0]);
        steps[n].after = now->after_offset;
        steps[n].flushed = now->flushed_offset;
        steps[n].flash = flash_sim_content_hash(sim);
        if (steps[n++].status != QUIL_CACHE_OK)
        {
            break;
        }
    }
    if (in_visit)
    {
        quil_cache_visit_end(&cache);
    }
    return n;
}

static void check_visit_appends(void)
{
    uint8_t rc;
    for (rc = 1U; rc <= 3U; ++rc)
    {
        append_step_t one_by_one[APPEND_STEPS];
        append_step_t in_visit[APPEND_STEPS];
        const uint32_t n = append_run(rc, 0, 0, one_by_one);
        /* Where the records are split into two runs: 0 leaves the first
           empty, n - 1 the second with only the record that does not fit. */
        const uint32_t splits[] = {0U, 1U, 3U, 8U, n - 1U};
        uint32_t i;
        CHECK(n > 8U && n < APPEND_STEPS && one_by_one[n - 1U].status == QUIL_CACHE_ERR_FULL);
        CHECK(append_run(rc, 1, 0, in_visit) == n);
        for (i = 0U; i < n; ++i)
        {
            CHECK(in_visit[i].status == one_by_one[i].status && in_visit[i].after == one_by_one[i].after && in_visit[i].flushed == one_by_one[i].flushed && in_visit[i].flash == one_by_one[i].flash);
        }
        /* And they read back after a reboot. */
        CHECK(quil_cache_seal_all_dirty_(&cache) == QUIL_CACHE_OK);
        new_cache();
        {
            quil_block_ref_t ref = block_ref(2U, rc, 0U);
            CHECK(record_count(&ref, rc) == n - 1U);
        }
        /* A run takes one sequence for all its records. */
        CHECK(append_run(rc, 0, 1, one_by_one) == n);
        for (i = 0U; i < sizeof(splits) / sizeof(splits[0]); ++i)
        {
            quil_block_ref_t ref = block_ref(2U, rc, 0U);
            const quil_rcache_slot_t *slot = NULL;
            const quil_rcache_slot_t *now;
            quil_cache_run_t run;
            run_table(&run);
            fresh_device();
            CHECK(quil_cache_init_block(&cache, &ref, rc, OWNER) == QUIL_CACHE_OK);
            CHECK(quil_cache_visit_begin(&cache, &ref, rc, OWNER, &slot) == QUIL_CACHE_OK);
            CHECK(quil_cache_visit_append_run(&cache, slot, rc, OWNER, 10U, 0U, splits[i], &run) == QUIL_CACHE_OK);
            now = slot_of(ref.replicas[0]);
            CHECK(now->valid_records == splits[i] && (splits[i] == 0U || now->after_offset == one_by_one[splits[i] - 1U].after));
            CHECK(quil_cache_visit_append_run(&cache, slot, rc, OWNER, 10U, splits[i], APPEND_STEPS, &run) == QUIL_CACHE_ERR_FULL);
            quil_cache_visit_end(&cache);
            now = slot_of(ref.replicas[0]);
            CHECK(now->valid_records == n - 1U && now->after_offset == one_by_one[n - 1U].after && now->flushed_offset == one_by_one[n - 1U].flushed && flash_sim_content_hash(sim) == one_by_one[n - 1U].flash);
            CHECK(quil_cache_seal_all_dirty_(&cache) == QUIL_CACHE_OK);
            new_cache();
            CHECK(record_count(&ref, rc) == n - 1U);
        }
        /* A run whose records all take one type reads none from its table:
           here each entry's own would be refused behind record 0. */
        {
            quil_block_ref_t ref = block_ref(2U, rc, 0U);
            const quil_rcache_slot_t *slot = NULL;
            quil_record_header_t header;
            const uint8_t *payload = NULL;
            quil_cache_run_t run;
            uint32_t k;
            run_table(&run);
            for (k = 0U; k < APPEND_STEPS; ++k)
            {
                run_entries[k].type = QUIL_REC_SB_INIT;
            }
            run.type = QUIL_REC_LEAF_INSERT;
            fresh_device();
            CHECK(quil_cache_init_block(&cache, &ref, rc, OWNER) == QUIL_CACHE_OK);
            CHECK(quil_cache_visit_begin(&cache, &ref, rc, OWNER, &slot) == QUIL_CACHE_OK);
            CHECK(quil_cache_visit_append_run(&cache, slot, rc, OWNER, 10U, 0U, 4U, &run) == QUIL_CACHE_OK);
            CHECK(quil_cache_visit_record(slot, 3U, &header, &payload) == QUIL_CACHE_OK && header.type == QUIL_REC_LEAF_INSERT && header.length == 300U && payload[0] == run_payloads[run_entries[3].off]);
            quil_cache_visit_end(&cache);
        }
    }
}

/* Page-aware, a record of a run that ends exactly where its page ends
   writes that page before the run goes on, and one that ends inside it
   leaves the page open: after any run, every page up to the one the last
   record ends in is on flash, byte for byte as the slot holds it, each
   page written once, the slot counts as written the records that end in
   those pages, and the records read back. The lengths put records 1 and 3
   on the ends of pages 0 and 1, behind records that leave part of their
   page, and the last record to the next page behind fill; runs stop at
   each record in turn, on one replica (the write finds
   the records it puts on flash by their ends) and on two (by turning
   their CRCs). */
static void check_run_page_ends(void)
{
    const uint16_t lens[] = {100U, 0U, 30U, 0U, 10U, 20U, (uint16_t)(PAGE - 40U)};
    const uint32_t count = (uint32_t)(sizeof(lens) / sizeof(lens[0]));
    run_entry_t entries[sizeof(lens) / sizeof(lens[0])];
    uint8_t payloads[2U * 4096U];
    uint32_t to;
    uint32_t ends[sizeof(lens) / sizeof(lens[0])];
    if (PAGE == 0U)
    {
        return;
    }
    {
        uint32_t off = 0U;
        uint32_t end = 0U;
        uint32_t n;
        for (n = 0U; n < count; ++n)
        {
            const uint16_t len = lens[n] != 0U ? lens[n] : (uint16_t)(((end + PAGE) & ~(PAGE - 1U)) - end - QUIL_RECORD_OVERHEAD);
            entries[n].off = off;
            entries[n].len = len;
            entries[n].type = QUIL_REC_LEAF_INSERT;
            entries[n].unused = 0U;
            entries[n].filler = 0xFFFFFFFFU;
            fill_payload(&payloads[off], len, n);
            off += len;
            if (((end + QUIL_RECORD_OVERHEAD + len - 1U) & ~(PAGE - 1U)) != (end & ~(PAGE - 1U)))
            {
                end = (end + PAGE - 1U) & ~(PAGE - 1U);
            }
            end += QUIL_RECORD_OVERHEAD + len;
            ends[n] = end;
        }
        CHECK(ends[1] == PAGE && ends[3] == 2U * PAGE && ends[count - 1U] == 4U * PAGE - 25U);
    }
    for (to = 1U; to <= 2U * count; ++to)
    {
        const uint8_t rc = to <= count ? 1U : 2U;
        const uint32_t last = to <= count ? to : to - count;
        quil_block_ref_t ref = block_ref(2U, rc, 0U);
        const quil_rcache_slot_t *slot = NULL;
        const quil_rcache_slot_t *now;
        quil_cache_run_t run;
        const uint32_t written = ends[last - 1U] & ~(PAGE - 1U);
        uint32_t ended = 0U;
        uint8_t r;
        while (ended < last && ends[ended] <= written)
        {
            ++ended;
        }
        run.entries = (const uint8_t *)entries;
        run.payloads = payloads;
        run.stride = (uint32_t)sizeof(run_entry_t);
        run.type = 0U;
        fresh_device();
        CHECK(quil_cache_init_block(&cache, &ref, rc, OWNER) == QUIL_CACHE_OK);
        flash_sim_reset_counters(sim);
        CHECK(quil_cache_visit_begin(&cache, &ref, rc, OWNER, &slot) == QUIL_CACHE_OK);
        CHECK(quil_cache_visit_append_run(&cache, slot, rc, OWNER, 10U, 0U, last, &run) == QUIL_CACHE_OK);
        quil_cache_visit_end(&cache);
        now = slot_of(ref.replicas[0]);
        CHECK(now->valid_records == last && now->after_offset == ends[last - 1U] && now->flushed_offset == written && now->flushed_record_index == ended);
        for (r = 0U; r < rc; ++r)
        {
            CHECK(counters(ref.replicas[r]).programs * PAGE == written);
        }
        CHECK(memcmp(flash_sim_block_data(sim, now->chosen_physical_id), now->data, written) == 0);
        CHECK(quil_cache_seal_all_dirty_(&cache) == QUIL_CACHE_OK);
        now = slot_of(ref.replicas[0]);
        CHECK(now->flushed_record_index == last);
        new_cache();
        CHECK(record_count(&ref, rc) == last);
    }
}

/* A block set up while its first replica is marked bad lives on replica 1:
   its records verify under replica 1's physical id. */
static void check_init_block(void)
{
    quil_block_ref_t ref = block_ref(5U, 2U, 0U);
    fresh_device();
    set_bad(ref.replicas[0]);
    CHECK(quil_cache_init_block(&cache, &ref, 2U, OWNER) == QUIL_CACHE_OK);
    CHECK(slot_of(ref.replicas[0])->chosen_physical_id == phys(ref.replicas[1]));
    CHECK(append_marker(&ref, 2U, 4U) == QUIL_CACHE_OK);
    CHECK(counters(ref.replicas[0]).erases == 0U && counters(ref.replicas[0]).programs == 0U);
    CHECK(walk_replica(ref.replicas[1]) == 1U);
    /* Counts above the maximum are refused before anything is touched. */
    CHECK(quil_cache_init_block(&cache, &ref, QUIL_MAX_DATA_REPLICAS + 1U, OWNER) == QUIL_CACHE_ERR_PARAM);
    CHECK(quil_cache_init_block(&cache, &ref, 0U, OWNER) == QUIL_CACHE_ERR_PARAM);
    CHECK(quil_cache_erase_block(&cache, &ref, QUIL_MAX_DATA_REPLICAS + 1U) == QUIL_CACHE_ERR_PARAM);
    /* Erase: the bad replica is skipped, the other erased, the slot dropped. */
    CHECK(quil_cache_erase_block(&cache, &ref, 2U) == QUIL_CACHE_OK);
    CHECK(slot_of(ref.replicas[0]) == NULL && walk_replica(ref.replicas[1]) == 0U);
    bad_bitmap[0] = bad_bitmap[1] = 0xFFFFFFFFU;
    CHECK(quil_cache_erase_block(&cache, &ref, 2U) == QUIL_CACHE_ERR_IO);
    CHECK(quil_cache_init_block(&cache, &ref, 2U, OWNER) == QUIL_CACHE_ERR_IO);
}

/* A new block takes a slot as the block before it left it, none of its
   bytes 0xFF here: beside its records the new block puts only 0xFF on
   flash all the same. Page-aware that is the fill before a record moved to
   the next page, behind a record that seals its page and closing the tail
   page the sealing pass writes; byte-granular the erased bytes an append
   may only go over with its own. A stale byte read as a record start shows
   as a record too many. */
static void check_init_block_over_old_bytes(void)
{
    static const uint16_t lens[] = {235U, 5U, 0U, 300U, 40U}; /* 0: a marker */
    static uint8_t zeros[QUIL_BLOCK_SIZE];
    const uint32_t n = (uint32_t)(sizeof(lens) / sizeof(lens[0]));
    quil_block_ref_t ref;
    uint32_t i;
    uint8_t r;
    fresh_device();
    for (i = 0U; i < QUIL_CACHE_BLOCKS; ++i)
    {
        ref = block_ref(i, 1U, 0U);
        CHECK(quil_cache_init_block(&cache, &ref, 1U, OWNER) == QUIL_CACHE_OK);
        CHECK(quil_cache_append_record(&cache, &ref, 1U, OWNER, QUIL_REC_OVF_CHUNK, zeros, QUIL_BLOCK_SIZE - QUIL_RECORD_OVERHEAD, 1U, NULL) == QUIL_CACHE_OK);
    }
    ref = block_ref(QUIL_CACHE_BLOCKS, 2U, 0U);
    CHECK(quil_cache_init_block(&cache, &ref, 2U, OWNER) == QUIL_CACHE_OK);
    for (i = 0U; i < n; ++i)
    {
        CHECK((lens[i] == 0U ? append_marker(&ref, 2U, 2U) : append_leaf(&ref, 2U, lens[i], 2U, i, NULL)) == QUIL_CACHE_OK);
    }
    CHECK(quil_cache_seal_all_dirty_(&cache) == QUIL_CACHE_OK);
    for (r = 0U; r < 2U; ++r)
    {
        const uint8_t *image = flash_sim_block_data(sim, phys(ref.replicas[r]));
        uint32_t records = 0U;
        uint32_t at = 0U;
        while (at + QUIL_RECORD_OVERHEAD <= QUIL_BLOCK_SIZE)
        {
            if (image[at] == 0xFFU)
            {
                ++at;
                continue;
            }
            at += QUIL_RECORD_OVERHEAD + (uint32_t)(image[at + 1U] | (image[at + 2U] << 8));
            ++records;
        }
        CHECK(records == n);
    }
    new_cache();
    CHECK(record_count(&ref, 2U) == n);
}

/* ---- Failures: write, erase and repair faults ------------------------- */

static void fail_programs(uint64_t logical, uint32_t count)
{
    flash_sim_fault_t fault = {FLASH_SIM_OP_PROGRAM, phys(logical), 0U, count, FLASH_SIM_TEAR_NONE, 0U};
    CHECK(flash_sim_add_fault(sim, &fault));
}

/* A replica whose write failed takes no more writes of that block until a
   load repairs it; then it takes them again. */
static void check_write_failure_excludes_replica(void)
{
    quil_block_ref_t ref = block_ref(6U, 2U, 0U);
    fresh_device();
    CHECK(quil_cache_init_block(&cache, &ref, 2U, OWNER) == QUIL_CACHE_OK);
    fail_programs(ref.replicas[1], 1U);
    CHECK(append_marker(&ref, 2U, 1U) == QUIL_CACHE_OK);
    CHECK(reports == 1U);
    flash_sim_reset_counters(sim);
    CHECK(append_marker(&ref, 2U, 2U) == QUIL_CACHE_OK);
    CHECK(counters(ref.replicas[0]).programs == 1U && counters(ref.replicas[1]).programs == 0U);
    CHECK(quil_cache_invalidate(&cache, ref.replicas[0]) == QUIL_CACHE_OK);
    CHECK(record_count(&ref, 2U) == 2U);
    CHECK(counters(ref.replicas[1]).erases == 1U && counters(ref.replicas[1]).programs == 1U);
    CHECK(reports == 2U);
    CHECK(append_marker(&ref, 2U, 3U) == QUIL_CACHE_OK);
    CHECK(walk_replica(ref.replicas[0]) == 3U && walk_replica(ref.replicas[1]) == 3U);
    /* A repair whose write fails leaves the replica out as well. */
    CHECK(quil_cache_invalidate(&cache, ref.replicas[0]) == QUIL_CACHE_OK);
    flash_sim_flip_bit(sim, phys(ref.replicas[1]), 3U, 0U);
    fail_programs(ref.replicas[1], 1U);
    CHECK(record_count(&ref, 2U) == 3U);
    flash_sim_reset_counters(sim);
    CHECK(append_marker(&ref, 2U, 4U) == QUIL_CACHE_OK);
    CHECK(counters(ref.replicas[0]).programs == 1U && counters(ref.replicas[1]).programs == 0U);
}

/* A write that reaches no replica drops the slot: the record is not kept
   counted, so the next record gets the right index and survives a reload. */
static void check_write_reaching_no_replica(void)
{
    quil_block_ref_t ref = block_ref(7U, 2U, 0U);
    uint32_t index = 99U;
    fresh_device();
    CHECK(quil_cache_init_block(&cache, &ref, 2U, OWNER) == QUIL_CACHE_OK);
    CHECK(append_marker(&ref, 2U, 1U) == QUIL_CACHE_OK);
    fail_programs(ref.replicas[0], 1U);
    fail_programs(ref.replicas[1], 1U);
    CHECK(append_marker(&ref, 2U, 2U) == QUIL_CACHE_ERR_IO);
    CHECK(slot_of(ref.replicas[0]) == NULL);
    CHECK(append_leaf(&ref, 2U, 40U, 3U, 3U, &index) == QUIL_CACHE_OK && index == 1U);
    CHECK(append_marker(&ref, 2U, 3U) == QUIL_CACHE_OK);
    new_cache();
    CHECK(record_count(&ref, 2U) == 3U);
    CHECK(record_is(&ref, 2U, 1U, QUIL_REC_LEAF_INSERT, 40U, 3U, 3U));
}

/* A block set up again while one replica's erase fails: that replica keeps
   the old generation, takes no writes, and never wins a later load; it is
   rewritten from the new generation once there is one. */
static void check_failed_erase_keeps_old_generation_out(void)
{
    quil_block_ref_t ref = block_ref(8U, 2U, 20U);
    replica_setup_t old = {12U, 4U, TAIL_CLEAN, READ_OK, 0U};
    flash_sim_fault_t fault = {FLASH_SIM_OP_ERASE, 0U, 0U, 1U, FLASH_SIM_TEAR_NONE, 0U};
    fresh_device();
    plant_replica(ref.replicas[0], &old);
    plant_replica(ref.replicas[1], &old);
    fault.block = phys(ref.replicas[1]);
    CHECK(flash_sim_add_fault(sim, &fault));
    CHECK(quil_cache_init_block(&cache, &ref, 2U, OWNER) == QUIL_CACHE_OK);
    CHECK(reports == 1U);
    /* Dropped before any record: it reloads empty, not as the old block. */
    CHECK(quil_cache_invalidate(&cache, ref.replicas[0]) == QUIL_CACHE_OK);
    CHECK(record_count(&ref, 2U) == 0U);
    CHECK(counters(ref.replicas[1]).programs == 0U);
    flash_sim_reset_counters(sim);
    CHECK(append_leaf(&ref, 2U, 30U, 20U, 1U, NULL) == QUIL_CACHE_OK);
    CHECK(append_marker(&ref, 2U, 20U) == QUIL_CACHE_OK);
    CHECK(counters(ref.replicas[1]).programs == 0U);
    new_cache();
    CHECK(record_count(&ref, 2U) == 2U);
    CHECK(record_is(&ref, 2U, 0U, QUIL_REC_LEAF_INSERT, 30U, 20U, 1U));
    CHECK(walk_replica(ref.replicas[1]) == 2U);
    /* Straight after such a set-up, writes skip that replica too. */
    CHECK(flash_sim_add_fault(sim, &fault));
    CHECK(quil_cache_init_block(&cache, &ref, 2U, OWNER) == QUIL_CACHE_OK);
    flash_sim_reset_counters(sim);
    CHECK(append_marker(&ref, 2U, 30U) == QUIL_CACHE_OK);
    CHECK(counters(ref.replicas[0]).programs == 1U && counters(ref.replicas[1]).programs == 0U);
}

/* Page-aware: records acknowledged but still in RAM are lost when the write
   that should carry them reaches no replica, or an eviction's seal fails;
   the next sealing pass reports it, once. */
static void check_lost_tail_is_reported(void)
{
    quil_block_ref_t ref = block_ref(9U, 2U, 0U);
    uint32_t b;
    fresh_device();
    CHECK(quil_cache_init_block(&cache, &ref, 2U, OWNER) == QUIL_CACHE_OK);
    CHECK(append_leaf(&ref, 2U, 30U, 1U, 1U, NULL) == QUIL_CACHE_OK);
    fail_programs(ref.replicas[0], 1U);
    fail_programs(ref.replicas[1], 1U);
    CHECK(append_marker(&ref, 2U, 1U) == (PAGE == 0U ? QUIL_CACHE_ERR_IO : QUIL_CACHE_ERR_IO));
    CHECK(quil_cache_seal_all_dirty_(&cache) == (PAGE == 0U ? QUIL_CACHE_OK : QUIL_CACHE_ERR_IO));
    CHECK(quil_cache_seal_all_dirty_(&cache) == QUIL_CACHE_OK);
    /* Eviction of a dirty slot whose seal fails. */
    CHECK(quil_cache_init_block(&cache, &ref, 2U, OWNER) == QUIL_CACHE_OK);
    CHECK(append_leaf(&ref, 2U, 30U, 2U, 2U, NULL) == QUIL_CACHE_OK);
    fail_programs(ref.replicas[0], FLASH_SIM_FOREVER);
    fail_programs(ref.replicas[1], FLASH_SIM_FOREVER);
    for (b = 10U; b < 10U + QUIL_CACHE_BLOCKS; ++b)
    {
        quil_block_ref_t other = block_ref(b, 1U, 0U);
        CHECK(record_count(&other, 1U) == 0U);
    }
    CHECK(slot_of(ref.replicas[0]) == NULL);
    CHECK(quil_cache_seal_all_dirty_(&cache) == (PAGE == 0U ? QUIL_CACHE_OK : QUIL_CACHE_ERR_IO));
    CHECK(quil_cache_seal_all_dirty_(&cache) == QUIL_CACHE_OK);
    flash_sim_clear_faults(sim);
}

/* A fresh single-replica block of a marker and, behind it, the first torn
   bytes of a 40-byte chunk of payload, after a reboot: the flash's hash. */
static uint64_t torn_behind_marker(const quil_block_ref_t *ref, uint32_t torn, const uint8_t *payload)
{
    flash_sim_fault_t tear = {FLASH_SIM_OP_PROGRAM, 0U, 0U, 1U, FLASH_SIM_TEAR_PREFIX, torn};
    fresh_device();
    tear.block = phys(ref->replicas[0]);
    CHECK(quil_cache_init_block(&cache, ref, 1U, OWNER) == QUIL_CACHE_OK);
    CHECK(append_marker(ref, 1U, 1U) == QUIL_CACHE_OK);
    CHECK(flash_sim_add_fault(sim, &tear));
    CHECK(quil_cache_append_record(&cache, ref, 1U, OWNER, QUIL_REC_OVF_CHUNK, payload, 40U, 2U, NULL) == QUIL_CACHE_ERR_IO);
    new_cache();
    CHECK(record_count(ref, 1U) == 1U);
    return flash_sim_content_hash(sim);
}

/* A cut leaves half a record behind the last one on the only replica.
   Programming can only clear bits, so a different record written over it
   would come out garbled: byte-granular builds refuse it (the block is
   full), page-aware builds put it on the next page. The same record written
   again completes its torn copy. */
static void check_torn_leftovers(void)
{
    quil_block_ref_t ref = block_ref(13U, 1U, 0U);
    uint8_t payload[40];
    uint64_t hash;
    fill_payload(payload, sizeof(payload), 4U);
    hash = torn_behind_marker(&ref, 20U, payload);
    if (PAGE == 0U)
    {
        CHECK(append_marker(&ref, 1U, 3U) == QUIL_CACHE_ERR_FULL);
        CHECK(flash_sim_content_hash(sim) == hash);
        CHECK(quil_cache_append_record(&cache, &ref, 1U, OWNER, QUIL_REC_OVF_CHUNK, payload, 40U, 2U, NULL) == QUIL_CACHE_OK);
        CHECK(slot_of(ref.replicas[0])->after_offset == 2U * QUIL_RECORD_OVERHEAD + 40U);
    }
    else
    {
        CHECK(append_marker(&ref, 1U, 3U) == QUIL_CACHE_OK);
        CHECK(slot_of(ref.replicas[0]) != NULL && slot_of(ref.replicas[0])->record_offsets[1] == 2U * PAGE);
    }
    new_cache();
    CHECK(record_count(&ref, 1U) == 2U);
    CHECK(walk_replica(ref.replicas[0]) == 2U);
}

/* Byte-granular, a record goes over what a cut left of one behind the last
   only where programming yields exactly its bytes: a byte that would need
   a bit set again refuses it wherever it lies, in the leading words the
   comparison takes eight bytes at a time (a cut of 40 bytes leaves the
   others erased) or in the bytes behind the last whole word (the record's
   bytes 48 to 54 here), and a change over erased bytes alone goes through.
   The torn record is 55 bytes behind a 15-byte one, its payload 40. */
static void check_torn_overwrites(void)
{
    static const struct
    {
        uint32_t torn;  /* leading bytes the cut left */
        int32_t turned; /* payload byte the new record turns, or -1 */
        int written;
    } cases[] = {
        {52U, -1, 1}, {40U, 0, 0}, {40U, 20, 0}, {52U, 38, 0}, {30U, 25, 1},
    };
    quil_block_ref_t ref = block_ref(13U, 1U, 0U);
    uint32_t c;
    if (PAGE != 0U)
    {
        return;
    }
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        uint8_t payload[40];
        uint64_t hash;
        int status;
        fill_payload(payload, sizeof(payload), 4U);
        hash = torn_behind_marker(&ref, cases[c].torn, payload);
        if (cases[c].turned >= 0)
        {
            payload[cases[c].turned] = (uint8_t)~payload[cases[c].turned];
        }
        status = quil_cache_append_record(&cache, &ref, 1U, OWNER, QUIL_REC_OVF_CHUNK, payload, 40U, 2U, NULL);
        if ((status == QUIL_CACHE_OK) != cases[c].written)
        {
            printf("  %u bytes torn, payload byte %d turned: status %d\n", (unsigned)cases[c].torn, (int)cases[c].turned, status);
        }
        CHECK(status == (cases[c].written ? QUIL_CACHE_OK : QUIL_CACHE_ERR_FULL));
        CHECK(cases[c].written || flash_sim_content_hash(sim) == hash);
        new_cache();
        CHECK(record_count(&ref, 1U) == (cases[c].written ? 2U : 1U));
    }
}

/* ---- Damage: records read from any replica, losses told ------------- */

static uint32_t losses;
static uint32_t torn_asks;
static bool torn_lost; /* the owner's answer to a torn tail: an index's is damage */

static bool on_loss(uint64_t logical_block_id, uint16_t owner_id, uint64_t unmarked_seq, bool torn_tail, void *io_ctx)
{
    (void)logical_block_id;
    (void)unmarked_seq;
    (void)io_ctx;
    CHECK(owner_id == OWNER);
    if (torn_tail)
    {
        ++torn_asks;
        return torn_lost;
    }
    losses++;
    return true;
}

#define INTACT 0xFFU
#define DAMAGE_RECORDS 8U
#define IN_PAYLOAD (QUIL_RECORD_HEADER_BYTES + 3U)
/* The length's high byte: the record claims a kilobyte more, past every
   record behind it, as a record a cut left would claim its whole length. */
#define IN_LENGTH 2U
/* The stored CRC alone: header and payload are those of every replica. */
#define IN_CRC (QUIL_RECORD_HEADER_BYTES + 24U + 1U)

typedef struct
{
    const char *name;
    uint8_t rc;
    uint8_t damaged[3]; /* per replica: the record with a bit turned, or INTACT */
    uint8_t byte;       /* the damaged record's byte whose bit 2 is turned */
    uint8_t tail;       /* TAIL_TORN: every replica ends in a record cut short */
    uint32_t count;     /* records the load finds */
    uint32_t first;     /* the record the load finds first */
    uint32_t losses;    /* losses told by the load */
    uint32_t repairs;   /* replicas the load reports repaired */
} damage_case_t;

/* Replicas hold the same records at the same offsets: a record whole in any
   of them is read, and the replicas the load rewrites get every record.
   What no replica holds whole is told as a loss when records were written
   behind it, and never for a record a cut left behind the last one; the
   last record damaged cannot be told from such a cut. The records behind a
   loss are read, those before it dropped (record 0 too, which does not
   decode as a leaf here), and the block takes no more records. */
static void check_damage(void)
{
    static const damage_case_t cases[] = {
        {"each replica damaged at another record", 3U, {2U, 4U, 6U}, IN_PAYLOAD, TAIL_CLEAN, DAMAGE_RECORDS, 0U, 0U, 2U},
        {"two replicas damaged at other records, each with a cut record behind", 2U, {3U, 6U, INTACT}, IN_PAYLOAD, TAIL_TORN, DAMAGE_RECORDS, 0U, 0U, 1U},
        {"two replicas damaged in the lengths of other records", 2U, {3U, 5U, INTACT}, IN_LENGTH, TAIL_CLEAN, DAMAGE_RECORDS, 0U, 0U, 1U},
        {"every replica damaged at the same record", 2U, {3U, 3U, INTACT}, IN_PAYLOAD, TAIL_CLEAN, 4U, 4U, 1U, 0U},
        {"the only replica damaged in the middle", 1U, {3U, INTACT, INTACT}, IN_PAYLOAD, TAIL_CLEAN, 4U, 4U, 1U, 0U},
        {"the only replica damaged in the length of a record in the middle", 1U, {3U, INTACT, INTACT}, IN_LENGTH, TAIL_CLEAN, 4U, 4U, 1U, 0U},
        {"the only replica ends in a cut record", 1U, {INTACT, INTACT, INTACT}, IN_PAYLOAD, TAIL_TORN, DAMAGE_RECORDS, 0U, 0U, 0U},
        {"the only replica's last record damaged", 1U, {DAMAGE_RECORDS - 1U, INTACT, INTACT}, IN_PAYLOAD, TAIL_CLEAN, DAMAGE_RECORDS - 1U, 0U, 0U, 0U},
        {"each replica damaged in the CRC of another record", 3U, {2U, 4U, 6U}, IN_CRC, TAIL_CLEAN, DAMAGE_RECORDS, 0U, 0U, 2U},
        {"the first replica damaged in its record 0", 2U, {0U, INTACT, INTACT}, IN_PAYLOAD, TAIL_CLEAN, DAMAGE_RECORDS, 0U, 0U, 1U},
        {"a later replica damaged in its record 0", 3U, {INTACT, INTACT, 0U}, IN_PAYLOAD, TAIL_CLEAN, DAMAGE_RECORDS, 0U, 0U, 1U},
        {"a later replica damaged in the CRC of its record 0", 2U, {INTACT, 0U, INTACT}, IN_CRC, TAIL_CLEAN, DAMAGE_RECORDS, 0U, 0U, 1U},
        {"the first replica's last record damaged", 2U, {DAMAGE_RECORDS - 1U, INTACT, INTACT}, IN_PAYLOAD, TAIL_CLEAN, DAMAGE_RECORDS, 0U, 0U, 1U},
        {"a later replica's last record damaged", 3U, {INTACT, DAMAGE_RECORDS - 1U, INTACT}, IN_PAYLOAD, TAIL_CLEAN, DAMAGE_RECORDS, 0U, 0U, 1U},
        {"a later replica damaged in the CRC of its last record", 2U, {INTACT, DAMAGE_RECORDS - 1U, INTACT}, IN_CRC, TAIL_CLEAN, DAMAGE_RECORDS, 0U, 0U, 1U},
    };
    const uint32_t record_bytes = QUIL_RECORD_OVERHEAD + 24U;
    size_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const damage_case_t *c = &cases[i];
        /* A data block: superblock blocks choose their replica by generation. */
        quil_block_ref_t ref = block_ref(QUIL_METADATA_BLOCKS / 4U + 1U, c->rc, 5U);
        replica_setup_t setup = {5U, DAMAGE_RECORDS, TAIL_CLEAN, READ_OK, 0U};
        int before = failures;
        uint8_t r;
        fresh_device();
        cache.loss_fn = on_loss;
        losses = 0U;
        setup.tail = c->tail;
        for (r = 0U; r < c->rc; ++r)
        {
            plant_replica(ref.replicas[r], &setup);
            if (c->damaged[r] != INTACT)
            {
                flash_sim_flip_bit(sim, phys(ref.replicas[r]), c->damaged[r] * record_bytes + c->byte, 2U);
            }
        }
        CHECK(record_count(&ref, c->rc) == c->count);
        CHECK(losses == c->losses && reports == c->repairs);
        for (r = 0U; r < c->count; ++r)
        {
            CHECK(record_is(&ref, c->rc, r, QUIL_REC_LEAF_INSERT, 24U, 5U + c->first + r, 500U + c->first + r));
        }
        if (c->losses > 0U)
        {
            /* Nothing is appended behind the damage, and the next load
               finds and tells the same. */
            CHECK(append_leaf(&ref, c->rc, 24U, 90U, 9000U, NULL) == QUIL_CACHE_ERR_FULL);
            new_cache();
            cache.loss_fn = on_loss;
            CHECK(record_count(&ref, c->rc) == c->count);
            CHECK(losses == 2U * c->losses);
        }
        else
        {
            /* A second load repairs what the first chose from: then every
               replica holds every record on its own. */
            new_cache();
            CHECK(record_count(&ref, c->rc) == c->count);
            for (r = 0U; r < c->rc; ++r)
            {
                CHECK(walk_replica(ref.replicas[r]) == c->count);
            }
        }
        if (failures != before)
        {
            printf("  in damage case: %s\n", c->name);
        }
    }
}

/* A leaf of rows by one-byte keys: inserts of keys 1, 2 and 3, a delete of
   2, an insert of 4, a delete of 3, a marker. Whichever record every replica
   lost, no row that a record behind it deleted, nor one the lost record
   itself may have deleted, may read as present: the rows the load leaves
   present are those written behind the damage and not deleted there. */
#define ROW_RECORDS 7U

/* Plants count records of a leaf of generation 7: kinds[i] of key keys[i]
   under sequence seqs[i] (NULL: all 7). */
static uint32_t plant_records(uint64_t logical, const uint8_t *kinds, const uint8_t *keys, const uint64_t *seqs, uint32_t count, uint32_t *offsets)
{
    static uint8_t image[QUIL_BLOCK_SIZE];
    uint32_t after = 0U;
    uint32_t i;
    memset(image, 0xFF, sizeof(image));
    for (i = 0U; i < count; ++i)
    {
        uint8_t payload[64];
        uint8_t value[20];
        uint16_t len = 0U;
        fill_payload(value, sizeof(value), keys[i]);
        if (kinds[i] == QUIL_REC_LEAF_INSERT)
        {
            len = quil_pack_leaf_insert(payload, sizeof(payload), &keys[i], 1U, value, sizeof(value));
        }
        else if (kinds[i] == QUIL_REC_LEAF_DELETE)
        {
            len = quil_pack_leaf_delete(payload, sizeof(payload), &keys[i], 1U);
        }
        else if (kinds[i] == QUIL_REC_INTERNAL_PIVOT)
        {
            /* A separator of one byte (none for key 0) and a child of one
               replica; only the records' shapes are read here. */
            quil_block_ref_t child = block_ref(QUIL_METADATA_BLOCKS / 4U + 40U + keys[i], 1U, 7U);
            uint8_t fat[QUIL_FAT_PTR_BYTES_MAX];
            (void)quil_block_ref_pack(&child, 1U, fat);
            len = quil_pack_internal_pivot(payload, sizeof(payload), &keys[i], keys[i] == 0U ? 0U : 1U, fat, 1U);
        }
        offsets[i] = after;
        CHECK(quil_record_append(DB_ID, OWNER, image, QUIL_BLOCK_SIZE, phys(logical), 7U, i, after, kinds[i], len, seqs != NULL ? seqs[i] : 7U, payload, &after));
    }
    flash_sim_poke(sim, phys(logical), 0U, image, QUIL_BLOCK_SIZE);
    return after;
}

static uint32_t plant_rows(uint64_t logical, uint32_t *offsets)
{
    static const uint8_t kinds[ROW_RECORDS] = {QUIL_REC_LEAF_INSERT, QUIL_REC_LEAF_INSERT, QUIL_REC_LEAF_INSERT, QUIL_REC_LEAF_DELETE, QUIL_REC_LEAF_INSERT, QUIL_REC_LEAF_DELETE, QUIL_REC_COMMIT_MARKER};
    static const uint8_t keys[ROW_RECORDS] = {1U, 2U, 3U, 2U, 4U, 3U, 0U};
    return plant_records(logical, kinds, keys, NULL, ROW_RECORDS, offsets);
}

/* The keys that read as present: the newest leaf record of each is an insert. */
static uint32_t present_keys(const quil_block_ref_t *ref, uint8_t rc)
{
    uint32_t present = 0U;
    uint32_t count = record_count(ref, rc);
    uint32_t i;
    for (i = 0U; i < count; ++i)
    {
        uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
        uint8_t value[64];
        uint8_t ovf[QUIL_OVF_REF_BYTES_MAX];
        uint8_t type = 0U;
        uint8_t key_len = 0U;
        uint16_t value_len = 0U;
        CHECK(quil_cache_read_leaf_kv(&cache, ref, rc, OWNER, i, &type, NULL, key, &key_len, value, sizeof(value), &value_len, ovf) == QUIL_CACHE_OK);
        if (key_len == 1U && key[0] < 32U)
        {
            if (type == QUIL_REC_LEAF_INSERT)
            {
                present |= 1U << key[0];
            }
            else if (type == QUIL_REC_LEAF_DELETE)
            {
                present &= ~(1U << key[0]);
            }
        }
    }
    return present;
}

static void check_damage_rows(void)
{
    static const struct
    {
        uint8_t rc;
        uint8_t damaged; /* the record every replica lost */
        uint32_t present;
    } cases[] = {
        {1U, 3U, 1U << 4}, /* the delete of 2: 1, 2 and 3 were written before it */
        {2U, 3U, 1U << 4},
        {1U, 5U, 0U}, /* the delete of 3, with only the marker behind it */
        {3U, 1U, 1U << 4},
    };
    size_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        quil_block_ref_t ref = block_ref(QUIL_METADATA_BLOCKS / 4U + 2U, cases[i].rc, 7U);
        uint32_t offsets[ROW_RECORDS];
        int before = failures;
        uint8_t r;
        fresh_device();
        cache.loss_fn = on_loss;
        losses = 0U;
        for (r = 0U; r < cases[i].rc; ++r)
        {
            plant_rows(ref.replicas[r], offsets);
            flash_sim_flip_bit(sim, phys(ref.replicas[r]), offsets[cases[i].damaged] + QUIL_RECORD_HEADER_BYTES, 0U);
        }
        CHECK(present_keys(&ref, cases[i].rc) == cases[i].present);
        CHECK(losses == 1U);
        /* A reader learns the node's kind and generation from record 0. */
        CHECK(record_count(&ref, cases[i].rc) > 0U);
        {
            uint8_t type = 0U;
            uint64_t seq = 0U;
            CHECK(quil_cache_read_record(&cache, &ref, cases[i].rc, OWNER, 0U, &type, NULL, 0U, NULL, &seq) == QUIL_CACHE_OK);
            CHECK(type == QUIL_REC_LEAF_DELETE && seq == 7U);
        }
        if (failures != before)
        {
            printf("  in row damage case %u\n", (unsigned)i);
        }
    }
}

/* A fresh device with the records planted in every replica of ref, each
   with bit of byte at of record damaged turned; losses counted from 0. */
static void plant_damaged(const quil_block_ref_t *ref, uint8_t rc, const uint8_t *kinds, const uint8_t *keys, const uint64_t *seqs, uint32_t count, uint32_t damaged, uint32_t at, uint8_t bit)
{
    uint32_t offsets[16];
    uint8_t r;
    fresh_device();
    cache.loss_fn = on_loss;
    losses = 0U;
    for (r = 0U; r < rc; ++r)
    {
        plant_records(ref->replicas[r], kinds, keys, seqs, count, offsets);
        flash_sim_flip_bit(sim, phys(ref->replicas[r]), offsets[damaged] + at, bit);
    }
}

/* A leaf of three commits, each closed by its marker: inserts of keys 1 and
   2 (its generation, 7), a delete of 2 (8), an insert of 3 (9). Every
   replica lost one of the markers, with records behind it that read: the
   hole held the marker of the commit before it, which still counts, so no
   deleted row comes back and nothing is lost. */
#define MARKED_RECORDS 7U

static void check_lost_markers(void)
{
    static const uint8_t kinds[MARKED_RECORDS] = {QUIL_REC_LEAF_INSERT, QUIL_REC_LEAF_INSERT, QUIL_REC_COMMIT_MARKER, QUIL_REC_LEAF_DELETE, QUIL_REC_COMMIT_MARKER, QUIL_REC_LEAF_INSERT, QUIL_REC_COMMIT_MARKER};
    static const uint8_t keys[MARKED_RECORDS] = {1U, 2U, 0U, 2U, 0U, 3U, 0U};
    static const uint64_t seqs[MARKED_RECORDS] = {7U, 7U, 7U, 8U, 8U, 9U, 9U};
    static const struct
    {
        uint8_t rc;
        uint8_t damaged; /* the marker every replica lost */
    } cases[] = {
        {1U, 4U}, /* the delete's */
        {2U, 4U},
        {3U, 4U},
        {2U, 2U}, /* the generation's own */
    };
    size_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        quil_block_ref_t ref = block_ref(QUIL_METADATA_BLOCKS / 4U + 2U, cases[i].rc, 7U);
        int before = failures;
        uint64_t seq;
        plant_damaged(&ref, cases[i].rc, kinds, keys, seqs, MARKED_RECORDS, cases[i].damaged, 5U, 3U);
        CHECK(present_keys(&ref, cases[i].rc) == ((1U << 1) | (1U << 3)));
        CHECK(record_count(&ref, cases[i].rc) == MARKED_RECORDS);
        for (seq = 7U; seq <= 9U; ++seq)
        {
            uint64_t baseline = 0U;
            bool marked = false;
            CHECK(quil_cache_block_visibility(&cache, &ref, cases[i].rc, OWNER, seq, &baseline, &marked) == QUIL_CACHE_OK);
            CHECK(marked);
        }
        CHECK(losses == 0U);
        if (failures != before)
        {
            printf("  in lost marker case %u\n", (unsigned)i);
        }
    }
}

/* An internal node of two commits: pivots of no separator and of 5 (its
   generation, 7), then 5 pointed at a new child and 9 added (8). A pivot
   every replica lost may have pointed any separator at a newer child, and
   the child a pivot before it names may hold rows since deleted: the
   pivots before the damage are dropped and the loss told, so that readers
   find the node lost instead of reading older rows. Those behind it stay. */
#define PIVOT_RECORDS 6U

static void check_lost_pivots(void)
{
    static const uint8_t kinds[PIVOT_RECORDS] = {QUIL_REC_INTERNAL_PIVOT, QUIL_REC_INTERNAL_PIVOT, QUIL_REC_COMMIT_MARKER, QUIL_REC_INTERNAL_PIVOT, QUIL_REC_INTERNAL_PIVOT, QUIL_REC_COMMIT_MARKER};
    static const uint8_t keys[PIVOT_RECORDS] = {0U, 5U, 0U, 5U, 9U, 0U};
    static const uint64_t seqs[PIVOT_RECORDS] = {7U, 7U, 7U, 8U, 8U, 8U};
    static const struct
    {
        uint8_t rc;
        uint8_t damaged; /* the pivot every replica lost */
        uint32_t pivots; /* pivots the load keeps */
    } cases[] = {
        {1U, 4U, 0U}, /* 9's: the marker behind it reads */
        {2U, 4U, 0U},
        {1U, 3U, 1U}, /* 5's new child: 9's pivot behind it stays */
    };
    size_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        quil_block_ref_t ref = block_ref(QUIL_METADATA_BLOCKS / 4U + 2U, cases[i].rc, 7U);
        int before = failures;
        uint32_t pivots = 0U;
        uint32_t count;
        uint32_t k;
        plant_damaged(&ref, cases[i].rc, kinds, keys, seqs, PIVOT_RECORDS, cases[i].damaged, QUIL_RECORD_HEADER_BYTES, 0U);
        count = record_count(&ref, cases[i].rc);
        for (k = 0U; k < count; ++k)
        {
            uint8_t type = 0U;
            CHECK(quil_cache_read_record(&cache, &ref, cases[i].rc, OWNER, k, &type, NULL, 0U, NULL, NULL) == QUIL_CACHE_OK);
            pivots += type == QUIL_REC_INTERNAL_PIVOT ? 1U : 0U;
        }
        CHECK(pivots == cases[i].pivots);
        CHECK(losses == 1U);
        if (failures != before)
        {
            printf("  in lost pivot case %u\n", (unsigned)i);
        }
    }
}

/* ---- Slots: hits, eviction, owners, the lock ------------------------- */

static void check_slots(void)
{
    quil_block_ref_t refs[QUIL_CACHE_BLOCKS + 1U];
    quil_block_ref_t a;
    const quil_rcache_slot_t *slot;
    uint32_t b;
    uint32_t after;
    fresh_device();
    for (b = 0U; b <= QUIL_CACHE_BLOCKS; ++b)
    {
        refs[b] = block_ref(b, 2U, 0U);
        CHECK(quil_cache_init_block(&cache, &refs[b], 2U, OWNER) == QUIL_CACHE_OK);
        CHECK(append_leaf(&refs[b], 2U, 20U, 1U, b, NULL) == QUIL_CACHE_OK);
        CHECK(append_marker(&refs[b], 2U, 1U) == QUIL_CACHE_OK);
    }
    new_cache();
    /* A hit touches no flash. */
    CHECK(record_count(&refs[0], 2U) == 2U);
    flash_sim_reset_counters(sim);
    CHECK(record_is(&refs[0], 2U, 0U, QUIL_REC_LEAF_INSERT, 20U, 1U, 0U));
    CHECK(flash_sim_totals(sim).reads == 0U);
    /* The least recently used slot goes first. */
    for (b = 1U; b < QUIL_CACHE_BLOCKS; ++b)
    {
        CHECK(record_count(&refs[b], 2U) == 2U);
    }
    CHECK(record_count(&refs[0], 2U) == 2U);
    CHECK(record_count(&refs[QUIL_CACHE_BLOCKS], 2U) == 2U);
    CHECK(slot_of(refs[0].replicas[0]) != NULL);
    CHECK(QUIL_CACHE_BLOCKS < 2U || slot_of(refs[1].replicas[0]) == NULL);
    /* A dirty victim is sealed before it goes: its tail page is written,
       filled with 0xFF; an invalidated one loses its tail. */
    a = refs[0];
    CHECK(append_leaf(&a, 2U, 20U, 2U, 50U, NULL) == QUIL_CACHE_OK);
    slot = slot_of(a.replicas[0]);
    after = slot->after_offset;
    CHECK(PAGE == 0U || slot->flushed_offset < after);
    flash_sim_reset_counters(sim);
    for (b = 1U; b <= QUIL_CACHE_BLOCKS; ++b)
    {
        CHECK(record_count(&refs[b], 2U) == 2U);
    }
    CHECK(slot_of(a.replicas[0]) == NULL);
    CHECK(counters(a.replicas[0]).programs == (PAGE == 0U ? 0U : 1U));
    CHECK(PAGE == 0U || flash_sim_block_data(sim, phys(a.replicas[1]))[PAGE - 1U] == 0xFFU);
    CHECK(record_count(&a, 2U) == 3U);
    CHECK(append_leaf(&a, 2U, 20U, 3U, 51U, NULL) == QUIL_CACHE_OK);
    CHECK(quil_cache_invalidate(&cache, a.replicas[0]) == QUIL_CACHE_OK);
    CHECK(record_count(&a, 2U) == (PAGE == 0U ? 4U : 3U));
    /* Another owner: a clean slot is read again from flash (where, under
       that owner's CRC scope, no record verifies); a slot holding records
       only in RAM is refused and left as it was. */
    flash_sim_reset_counters(sim);
    {
        uint32_t count = 7U;
        CHECK(quil_cache_record_count(&cache, &a, 2U, (uint16_t)(OWNER + 1U), &count) == QUIL_CACHE_OK && count == 0U);
        CHECK(flash_sim_totals(sim).reads > 0U);
        CHECK(record_count(&a, 2U) == (PAGE == 0U ? 4U : 3U));
        CHECK(append_leaf(&a, 2U, 20U, 4U, 52U, NULL) == QUIL_CACHE_OK);
        slot = slot_of(a.replicas[0]);
        after = slot->after_offset;
        flash_sim_reset_counters(sim);
        CHECK(quil_cache_record_count(&cache, &a, 2U, (uint16_t)(OWNER + 1U), &count) == (PAGE == 0U ? QUIL_CACHE_OK : QUIL_CACHE_ERR_CORRUPT));
        if (PAGE > 0U)
        {
            CHECK(slot->valid && slot->after_offset == after && flash_sim_totals(sim).reads == 0U);
        }
    }
    /* The lock: a busy cache says so, invalidation and the sealing pass too.
       Only the no-lock strategy answers a held lock at once; the others
       would wait for it. */
    if (strcmp(QUIL_TEST_LOCK, "none") == 0)
    {
        CHECK(QUIL_RCACHE_LOCK_ACQUIRE(&cache));
        CHECK(quil_cache_invalidate(&cache, a.replicas[0]) == QUIL_CACHE_ERR_BUSY);
        CHECK(quil_cache_seal_all_dirty_(&cache) == (PAGE == 0U ? QUIL_CACHE_OK : QUIL_CACHE_ERR_BUSY));
        CHECK(append_marker(&a, 2U, 9U) == QUIL_CACHE_ERR_BUSY);
        QUIL_RCACHE_LOCK_RELEASE(&cache);
    }
    CHECK(quil_cache_invalidate(NULL, 1U) == QUIL_CACHE_ERR_PARAM);
    /* The sealing pass writes each dirty tail page once and nothing else. */
    CHECK(append_leaf(&refs[QUIL_CACHE_BLOCKS], 2U, 20U, 5U, 53U, NULL) == QUIL_CACHE_OK);
    flash_sim_reset_counters(sim);
    CHECK(quil_cache_seal_all_dirty_(&cache) == QUIL_CACHE_OK);
    CHECK(flash_sim_totals(sim).programs == (PAGE == 0U ? 0U : 4U));
    CHECK(flash_sim_totals(sim).reads == 0U);
    flash_sim_reset_counters(sim);
    CHECK(quil_cache_seal_all_dirty_(&cache) == QUIL_CACHE_OK);
    CHECK(flash_sim_totals(sim).programs == 0U);
    check_index();
    new_cache();
    CHECK(record_count(&a, 2U) == (PAGE == 0U ? 5U : 4U));
    check_index();
}

/* The slot a miss takes: the first in index order that holds no block,
   else the least recently used. Random reads and invalidations over more
   blocks than the cache holds; after each, every block sits in the slot
   this rule put it in. */
#define VICTIM_BLOCKS (QUIL_CACHE_BLOCKS + 3U)

static void check_victims(void)
{
    quil_block_ref_t refs[VICTIM_BLOCKS];
    uint32_t held[QUIL_CACHE_BLOCKS]; /* block + 1; 0: none */
    uint64_t used[QUIL_CACHE_BLOCKS];
    uint64_t clock = 0U;
    uint32_t state = 1U;
    uint32_t op;
    uint32_t b;
    fresh_device();
    for (b = 0U; b < VICTIM_BLOCKS; ++b)
    {
        refs[b] = block_ref(b, 2U, 0U);
        CHECK(quil_cache_init_block(&cache, &refs[b], 2U, OWNER) == QUIL_CACHE_OK);
        CHECK(append_marker(&refs[b], 2U, 1U) == QUIL_CACHE_OK);
    }
    new_cache();
    memset(held, 0, sizeof(held));
    memset(used, 0, sizeof(used));
    for (op = 0U; op < 2000U && failures == 0; ++op)
    {
        uint32_t at = QUIL_CACHE_BLOCKS;
        uint32_t s;
        state = state * 1103515245U + 12345U;
        b = (state >> 8) % VICTIM_BLOCKS;
        for (s = 0U; s < QUIL_CACHE_BLOCKS; ++s)
        {
            at = held[s] == b + 1U ? s : at;
        }
        if ((state >> 24) % 4U == 0U)
        {
            CHECK(quil_cache_invalidate(&cache, refs[b].replicas[0]) == QUIL_CACHE_OK);
            if (at < QUIL_CACHE_BLOCKS)
            {
                held[at] = 0U;
            }
            continue;
        }
        CHECK(record_count(&refs[b], 2U) == 1U);
        for (s = 0U; at == QUIL_CACHE_BLOCKS && s < QUIL_CACHE_BLOCKS; ++s)
        {
            at = held[s] == 0U ? s : at;
        }
        if (at == QUIL_CACHE_BLOCKS)
        {
            at = 0U;
            for (s = 1U; s < QUIL_CACHE_BLOCKS; ++s)
            {
                at = used[s] < used[at] ? s : at;
            }
        }
        held[at] = b + 1U;
        used[at] = ++clock;
        for (s = 0U; s < QUIL_CACHE_BLOCKS; ++s)
        {
            CHECK(held[s] == 0U ? !cache.slots[s].valid : (cache.slots[s].valid && cache.slots[s].logical_block_id == refs[held[s] - 1U].replicas[0]));
        }
    }
}

/* ---- Reads ----------------------------------------------------------- */

static void check_reads(void)
{
    quil_block_ref_t ref = block_ref(11U, 2U, 0U);
    quil_block_ref_t child = block_ref(12U, 2U, 0U);
    uint8_t payload[256];
    uint8_t key[40];
    uint8_t value[100];
    uint8_t key_buf[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t value_buf[100];
    uint8_t ovf_ref[QUIL_OVF_REF_BYTES_MAX];
    uint8_t got_ref[QUIL_OVF_REF_BYTES_MAX];
    uint8_t type = 0U;
    uint8_t key_len = 9U;
    uint16_t value_len = 9U;
    uint32_t len = 0U;
    uint64_t seq = 0U;
    uint64_t baseline = 99U;
    bool has_marker = true;
    uint16_t n;
    fresh_device();
    fill_payload(key, sizeof(key), 1U);
    fill_payload(value, sizeof(value), 2U);
    fill_payload(ovf_ref, sizeof(ovf_ref), 3U);
    CHECK(quil_cache_init_block(&cache, &ref, 2U, OWNER) == QUIL_CACHE_OK);
    /* 0: a leaf of sequence 7 with a 100-byte value */
    n = quil_pack_leaf_insert(payload, sizeof(payload), key, 8U, value, 100U);
    CHECK(quil_cache_append_record(&cache, &ref, 2U, OWNER, QUIL_REC_LEAF_INSERT, payload, n, 7U, NULL) == QUIL_CACHE_OK);
    /* 1: a leaf with a 33-byte key (well formed, but too long) */
    n = quil_pack_leaf_insert(payload, sizeof(payload), key, 33U, value, 1U);
    CHECK(quil_cache_append_record(&cache, &ref, 2U, OWNER, QUIL_REC_LEAF_INSERT, payload, n, 7U, NULL) == QUIL_CACHE_OK);
    /* 2: a pivot; 3: an overflow leaf written for 2 replicas; 4: a delete */
    quil_block_ref_pack(&child, 2U, ovf_ref);
    n = quil_pack_internal_pivot(payload, sizeof(payload), key, 4U, ovf_ref, 2U);
    CHECK(quil_cache_append_record(&cache, &ref, 2U, OWNER, QUIL_REC_INTERNAL_PIVOT, payload, n, 7U, NULL) == QUIL_CACHE_OK);
    fill_payload(ovf_ref, sizeof(ovf_ref), 3U);
    n = quil_pack_leaf_insert_ovf(payload, sizeof(payload), key, 5U, ovf_ref, 2U);
    CHECK(quil_cache_append_record(&cache, &ref, 2U, OWNER, QUIL_REC_LEAF_INSERT_OVF, payload, n, 7U, NULL) == QUIL_CACHE_OK);
    n = quil_pack_leaf_delete(payload, sizeof(payload), key, 0U);
    CHECK(quil_cache_append_record(&cache, &ref, 2U, OWNER, QUIL_REC_LEAF_DELETE, payload, n, 8U, NULL) == QUIL_CACHE_OK);
    /* 5, 6, 7: markers 5, 7, 12 */
    CHECK(append_marker(&ref, 2U, 5U) == QUIL_CACHE_OK);
    CHECK(append_marker(&ref, 2U, 7U) == QUIL_CACHE_OK);
    CHECK(append_marker(&ref, 2U, 12U) == QUIL_CACHE_OK);
    new_cache();
    /* A cut copy still reports the full length. */
    memset(value_buf, 0, sizeof(value_buf));
    CHECK(quil_cache_read_record(&cache, &ref, 2U, OWNER, 0U, &type, value_buf, 4U, &len, &seq) == QUIL_CACHE_OK);
    CHECK(type == QUIL_REC_LEAF_INSERT && len == 3U + 8U + 100U && seq == 7U && value_buf[0] == 8U && value_buf[4] == 0U);
    CHECK(quil_cache_read_record(&cache, &ref, 2U, OWNER, 8U, &type, NULL, 0U, NULL, NULL) == QUIL_CACHE_ERR_NOT_FOUND);
    CHECK(quil_cache_read_record(&cache, NULL, 2U, OWNER, 0U, NULL, NULL, 0U, NULL, NULL) == QUIL_CACHE_ERR_PARAM);
    /* From an offset: the value part of record 0 (payload bytes 11 on) in
       pieces; a piece past the end copies nothing. */
    memset(value_buf, 0, sizeof(value_buf));
    CHECK(quil_cache_read_record_from(&cache, &ref, 2U, OWNER, 0U, 11U + 30U, &type, value_buf, 20U, &len, &seq) == QUIL_CACHE_OK);
    CHECK(type == QUIL_REC_LEAF_INSERT && len == 111U && seq == 7U && memcmp(value_buf, value + 30, 20U) == 0 && value_buf[20] == 0U);
    memset(value_buf, 0, sizeof(value_buf));
    CHECK(quil_cache_read_record_from(&cache, &ref, 2U, OWNER, 0U, 11U + 95U, NULL, value_buf, 20U, &len, NULL) == QUIL_CACHE_OK);
    CHECK(len == 111U && memcmp(value_buf, value + 95, 5U) == 0 && value_buf[5] == 0U);
    memset(value_buf, 0, sizeof(value_buf));
    CHECK(quil_cache_read_record_from(&cache, &ref, 2U, OWNER, 0U, 111U, NULL, value_buf, 20U, NULL, NULL) == QUIL_CACHE_OK && value_buf[0] == 0U);
    CHECK(quil_cache_read_record_from(&cache, &ref, 2U, OWNER, 8U, 0U, NULL, value_buf, 20U, NULL, NULL) == QUIL_CACHE_ERR_NOT_FOUND);
    /* Leaf entries: value cut to the capacity, or not copied at all. */
    CHECK(quil_cache_read_leaf_kv(&cache, &ref, 2U, OWNER, 0U, &type, &seq, key_buf, &key_len, value_buf, 40U, &value_len, NULL) == QUIL_CACHE_OK);
    CHECK(key_len == 8U && value_len == 100U && memcmp(key_buf, key, 8U) == 0 && memcmp(value_buf, value, 40U) == 0 && value_buf[40] == 0U);
    CHECK(quil_cache_read_leaf_kv(&cache, &ref, 2U, OWNER, 0U, &type, NULL, key_buf, &key_len, NULL, 0U, &value_len, NULL) == QUIL_CACHE_OK && value_len == 100U);
    CHECK(quil_cache_read_leaf_kv(&cache, &ref, 2U, OWNER, 1U, &type, &seq, key_buf, &key_len, value_buf, 40U, &value_len, NULL) == QUIL_CACHE_ERR_CORRUPT);
    CHECK(key_len == 0U && value_len == 0U && type == QUIL_REC_LEAF_INSERT);
    memset(key_buf, 0xEE, sizeof(key_buf));
    CHECK(quil_cache_read_leaf_kv(&cache, &ref, 2U, OWNER, 2U, &type, &seq, key_buf, &key_len, value_buf, 40U, &value_len, got_ref) == QUIL_CACHE_OK);
    CHECK(type == QUIL_REC_INTERNAL_PIVOT && key_len == 0U && value_len == 0U && key_buf[0] == 0xEEU);
    CHECK(quil_cache_read_leaf_kv(&cache, &ref, 2U, OWNER, 3U, &type, &seq, key_buf, &key_len, NULL, 0U, &value_len, got_ref) == QUIL_CACHE_OK);
    CHECK(type == QUIL_REC_LEAF_INSERT_OVF && key_len == 5U && memcmp(got_ref, ovf_ref, QUIL_OVF_REF_BYTES(2U)) == 0);
    CHECK(quil_cache_read_leaf_kv(&cache, &ref, 3U, OWNER, 3U, &type, &seq, key_buf, &key_len, NULL, 0U, &value_len, got_ref) == QUIL_CACHE_ERR_CORRUPT);
    CHECK(quil_cache_read_leaf_kv(&cache, &ref, 2U, OWNER, 4U, &type, &seq, key_buf, &key_len, NULL, 0U, &value_len, NULL) == QUIL_CACHE_OK);
    CHECK(type == QUIL_REC_LEAF_DELETE && key_len == 0U && seq == 8U);
    /* Markers and the baseline: record 0 is a tree record of sequence 7 and
       the block holds marker 7. */
    CHECK(quil_cache_block_visibility(&cache, &ref, 2U, OWNER, 7U, &baseline, &has_marker) == QUIL_CACHE_OK && baseline == 7U && has_marker);
    CHECK(quil_cache_block_visibility(&cache, &ref, 2U, OWNER, 12U, &baseline, &has_marker) == QUIL_CACHE_OK && has_marker);
    CHECK(quil_cache_block_visibility(&cache, &ref, 2U, OWNER, 10U, &baseline, &has_marker) == QUIL_CACHE_OK && !has_marker);
    CHECK(quil_cache_block_visibility(&cache, &ref, 2U, OWNER, 4U, &baseline, &has_marker) == QUIL_CACHE_OK && !has_marker);
    /* A block opened by an overflow chunk has no baseline. */
    CHECK(quil_cache_init_block(&cache, &child, 2U, OWNER) == QUIL_CACHE_OK);
    CHECK(quil_cache_append_record(&cache, &child, 2U, OWNER, QUIL_REC_OVF_CHUNK, payload, 40U, 7U, NULL) == QUIL_CACHE_OK);
    CHECK(append_marker(&child, 2U, 7U) == QUIL_CACHE_OK);
    CHECK(quil_cache_block_visibility(&cache, &child, 2U, OWNER, 7U, &baseline, &has_marker) == QUIL_CACHE_OK && baseline == 0U && has_marker);
    /* A stamp appends the marker of its sequence only to a block that lacks
       it: stamped twice, the block still holds one. */
    CHECK(record_count(&child, 2U) == 2U);
    CHECK(quil_cache_stamp_marker(&cache, &child, 2U, OWNER, 7U) == QUIL_CACHE_OK && record_count(&child, 2U) == 2U);
    CHECK(quil_cache_stamp_marker(&cache, &child, 2U, OWNER, 9U) == QUIL_CACHE_OK && record_count(&child, 2U) == 3U);
    CHECK(quil_cache_stamp_marker(&cache, &child, 2U, OWNER, 9U) == QUIL_CACHE_OK && record_count(&child, 2U) == 3U);
    CHECK(quil_cache_block_visibility(&cache, &child, 2U, OWNER, 9U, &baseline, &has_marker) == QUIL_CACHE_OK && has_marker);
    CHECK(quil_cache_stamp_marker(&cache, NULL, 2U, OWNER, 9U) == QUIL_CACHE_ERR_PARAM);
    /* Every read checks the CRC in RAM: a bit flipped in the slot's image
       makes the record unreadable instead of returning wrong bytes. */
    CHECK(record_count(&ref, 2U) == 8U);
    ((quil_rcache_slot_t *)slot_of(ref.replicas[0]))->data[20] ^= 0x10U;
    CHECK(quil_cache_read_record(&cache, &ref, 2U, OWNER, 0U, &type, value_buf, sizeof(value_buf), &len, &seq) == QUIL_CACHE_ERR_NOT_FOUND);
}

/* A reader that goes through a slot's records in order checks them in one
   call: for a record damaged in RAM (record 0, which takes a scope of its
   own, one inside, the last, or none) and each range, it stops on the
   damaged record when the range holds it, else at the range's end or the
   record count. Payloads of 0 to 40 bytes run the CRC through its word,
   half-word and byte steps. */
static void check_visit_check(void)
{
    static const uint16_t lens[] = {5U, 0U, 40U, 13U, 1U, 22U, 7U};
    static const int32_t damaged[] = {-1, 0, 1, 3, 6};
    static const uint32_t ranges[][2] = {{0U, 7U}, {0U, 12U}, {1U, 7U}, {2U, 5U}, {4U, 7U}, {3U, 3U}, {7U, 12U}, {0U, 0U}};
    const uint32_t count = sizeof(lens) / sizeof(lens[0]);
    quil_block_ref_t ref = block_ref(14U, 2U, 0U);
    uint8_t payload[64];
    uint32_t d;
    uint32_t r;
    uint32_t i;
    for (d = 0U; d < sizeof(damaged) / sizeof(damaged[0]); ++d)
    {
        const quil_rcache_slot_t *slot = NULL;
        fresh_device();
        CHECK(quil_cache_init_block(&cache, &ref, 2U, OWNER) == QUIL_CACHE_OK);
        for (i = 0U; i < count; ++i)
        {
            fill_payload(payload, lens[i], i);
            CHECK(quil_cache_append_record(&cache, &ref, 2U, OWNER, lens[i] == 0U ? QUIL_REC_COMMIT_MARKER : QUIL_REC_OVF_CHUNK, payload, lens[i], 3U, NULL) == QUIL_CACHE_OK);
        }
        CHECK(quil_cache_visit_begin(&cache, &ref, 2U, OWNER, &slot) == QUIL_CACHE_OK && slot->valid_records == count);
        if (damaged[d] >= 0)
        {
            /* The stored CRC's first byte: every record has one. */
            ((quil_rcache_slot_t *)slot)->data[slot->record_offsets[damaged[d]] + QUIL_RECORD_HEADER_BYTES + lens[damaged[d]]] ^= 0x04U;
        }
        for (r = 0U; r < sizeof(ranges) / sizeof(ranges[0]); ++r)
        {
            const uint32_t from = ranges[r][0];
            const uint32_t to = ranges[r][1];
            const uint32_t want = damaged[d] >= (int32_t)from && damaged[d] < (int32_t)to ? (uint32_t)damaged[d] : (to < count ? to : count);
            const uint32_t got = quil_cache_visit_check(slot, from, to);
            if (got != want)
            {
                printf("record %d damaged, records %u to %u: stops at %u, not %u\n", (int)damaged[d], (unsigned)from, (unsigned)to, (unsigned)got, (unsigned)want);
            }
            CHECK(got == want);
        }
        quil_cache_visit_end(&cache);
    }
}

/* ---- Power cuts ------------------------------------------------------ */

/* Two blocks get three transactions each: records, the sealing pass, a
   commit marker. One record is an overflow chunk longer than a page whose
   later bytes are all 0xFF, so a cut inside it can leave programmed pages
   that look erased. After every cut point: a reboot, every record that was
   durable reads back unchanged, appending goes on (first the record the cut
   hit, written again identically) with no illegal re-program, and a second
   reboot sees all of it. */

#define CUT_BLOCKS 2U
#define CUT_TXNS 3U
#define CUT_RECORDS (CUT_TXNS * 3U + 2U)

typedef struct
{
    uint8_t type;
    uint16_t len;
    uint64_t seq;
    uint32_t seed;
} planned_t;

static struct
{
    uint8_t rc;
    planned_t plan[CUT_BLOCKS][CUT_RECORDS];
    uint32_t attempted[CUT_BLOCKS];
    uint32_t acked[CUT_BLOCKS];
    uint32_t durable[CUT_BLOCKS];
} cut;

static void planned_payload(const planned_t *p, uint8_t *out)
{
    fill_payload(out, p->len, p->seed);
    if (p->type == QUIL_REC_OVF_CHUNK)
    {
        memset(out + 100, 0xFF, (size_t)p->len - 100U);
    }
}

static int append_planned(const quil_block_ref_t *ref, uint8_t rc, const planned_t *p)
{
    uint8_t payload[1024];
    planned_payload(p, payload);
    return quil_cache_append_record(&cache, ref, rc, OWNER, p->type, payload, p->len, p->seq, NULL);
}

static int planned_reads_back(const quil_block_ref_t *ref, uint8_t rc, uint32_t i, const planned_t *p)
{
    uint8_t expected[1024];
    uint8_t got[1024];
    uint8_t type = 0U;
    uint32_t len = 0U;
    uint64_t seq = 0U;
    planned_payload(p, expected);
    return quil_cache_read_record(&cache, ref, rc, OWNER, i, &type, got, sizeof(got), &len, &seq) == QUIL_CACHE_OK && type == p->type && len == p->len && seq == p->seq && memcmp(got, expected, p->len) == 0;
}

static void plan_cut_run(uint8_t rc)
{
    uint32_t b;
    uint32_t t;
    cut.rc = rc;
    for (b = 0U; b < CUT_BLOCKS; ++b)
    {
        for (t = 0U; t < CUT_TXNS; ++t)
        {
            planned_t *p = &cut.plan[b][3U * t];
            p[0] = (planned_t){QUIL_REC_LEAF_INSERT, (uint16_t)(20U + 30U * t + b), 10U + t, 100U * b + 3U * t};
            p[1] = (planned_t){QUIL_REC_LEAF_INSERT, (uint16_t)(50U + 7U * t), 10U + t, 100U * b + 3U * t + 1U};
            if (t == 1U && b == 0U)
            {
                p[1] = (planned_t){QUIL_REC_OVF_CHUNK, 700U, 10U + t, 100U * b + 3U * t + 1U};
            }
            p[2] = (planned_t){QUIL_REC_COMMIT_MARKER, 0U, 10U + t, 0U};
        }
        /* What the check appends after the reboot. */
        cut.plan[b][3U * CUT_TXNS] = (planned_t){QUIL_REC_COMMIT_MARKER, 0U, 99U, 0U};
    }
}

static int cut_append(uint32_t b)
{
    quil_block_ref_t ref = block_ref(b, cut.rc, 0U);
    const planned_t *p = &cut.plan[b][cut.attempted[b]];
    ++cut.attempted[b];
    if (append_planned(&ref, cut.rc, p) != QUIL_CACHE_OK)
    {
        return 0;
    }
    ++cut.acked[b];
    /* Page-aware builds keep a partial page in RAM until it is sealed. */
    if (PAGE == 0U || p->type == QUIL_REC_COMMIT_MARKER || p->type == QUIL_REC_OVF_CHUNK)
    {
        cut.durable[b] = cut.acked[b];
    }
    return 1;
}

static void cut_scenario(flash_sim_t *device, void *ctx)
{
    uint32_t b;
    uint32_t t;
    (void)device;
    (void)ctx;
    new_cache();
    memset(cut.attempted, 0, sizeof(cut.attempted));
    memset(cut.acked, 0, sizeof(cut.acked));
    memset(cut.durable, 0, sizeof(cut.durable));
    for (b = 0U; b < CUT_BLOCKS; ++b)
    {
        quil_block_ref_t ref = block_ref(b, cut.rc, 0U);
        if (quil_cache_init_block(&cache, &ref, cut.rc, OWNER) != QUIL_CACHE_OK)
        {
            return;
        }
    }
    for (t = 0U; t < CUT_TXNS; ++t)
    {
        for (b = 0U; b < CUT_BLOCKS; ++b)
        {
            if (!cut_append(b) || !cut_append(b))
            {
                return;
            }
        }
        if (quil_cache_seal_all_dirty_(&cache) != QUIL_CACHE_OK)
        {
            return;
        }
        for (b = 0U; b < CUT_BLOCKS; ++b)
        {
            cut.durable[b] = cut.acked[b];
        }
        for (b = 0U; b < CUT_BLOCKS; ++b)
        {
            if (!cut_append(b))
            {
                return;
            }
        }
    }
}

static int cut_check(flash_sim_t *device, uint64_t cut_point, void *ctx)
{
    int before = failures;
    const planned_t *expected[CUT_BLOCKS][CUT_RECORDS];
    uint32_t counts[CUT_BLOCKS];
    uint32_t b;
    uint32_t i;
    (void)device;
    (void)ctx;
    new_cache();
    for (b = 0U; b < CUT_BLOCKS; ++b)
    {
        quil_block_ref_t ref = block_ref(b, cut.rc, 0U);
        const planned_t *marker = &cut.plan[b][3U * CUT_TXNS];
        uint32_t count = record_count(&ref, cut.rc);
        int status;
        CHECK(count >= cut.durable[b] && count <= cut.attempted[b]);
        for (i = 0U; i < count && i < cut.attempted[b]; ++i)
        {
            CHECK(planned_reads_back(&ref, cut.rc, i, &cut.plan[b][i]));
            expected[b][i] = &cut.plan[b][i];
        }
        counts[b] = count;
        /* The sweep counts the uncut run's programs as its cut points, so
           that run only reads. */
        if (cut_point == 0U)
        {
            CHECK(count == cut.attempted[b]);
            continue;
        }
        if (count < cut.attempted[b])
        {
            status = append_planned(&ref, cut.rc, &cut.plan[b][count]);
            /* Page-aware: a torn header whose length still reads as plausible
               claims the pages it names, which may leave no room. */
            if (status == QUIL_CACHE_ERR_FULL && PAGE > 0U && cut.plan[b][count].len + QUIL_RECORD_OVERHEAD + (cut.rc < 2U ? 2U : 1U) * PAGE + slot_of(ref.replicas[0])->after_offset > QUIL_BLOCK_SIZE)
            {
                continue;
            }
            CHECK(status == QUIL_CACHE_OK);
            expected[b][counts[b]++] = &cut.plan[b][count];
        }
        CHECK(append_planned(&ref, cut.rc, marker) == QUIL_CACHE_OK);
        expected[b][counts[b]++] = marker;
    }
    if (cut_point == 0U)
    {
        return failures != before;
    }
    CHECK(quil_cache_seal_all_dirty_(&cache) == QUIL_CACHE_OK);
    new_cache();
    for (b = 0U; b < CUT_BLOCKS; ++b)
    {
        quil_block_ref_t ref = block_ref(b, cut.rc, 0U);
        uint8_t r;
        CHECK(record_count(&ref, cut.rc) == counts[b]);
        for (i = 0U; i < counts[b]; ++i)
        {
            CHECK(planned_reads_back(&ref, cut.rc, i, expected[b][i]));
        }
        for (r = 0U; r < cut.rc; ++r)
        {
            CHECK(walk_replica(ref.replicas[r]) == counts[b]);
        }
    }
    if (failures != before)
    {
        printf("  after cut %lu, replicas %u\n", (unsigned long)cut_point, (unsigned)cut.rc);
    }
    return failures != before;
}

static void check_power_cuts(void)
{
    static const flash_sim_sweep_options_t tears[] = {
        {1U, FLASH_SIM_TEAR_PREFIX, 300U},
        {1U, FLASH_SIM_TEAR_HALF, 0U},
        {1U, FLASH_SIM_TEAR_RANDOM_BITS, 0U},
        {1U, FLASH_SIM_TEAR_NONE, 0U},
    };
    uint8_t rc;
    size_t t;
    for (rc = 1U; rc <= 3U; ++rc)
    {
        plan_cut_run(rc);
        for (t = 0U; t < sizeof(tears) / sizeof(tears[0]); ++t)
        {
            flash_sim_sweep_result_t result;
            fresh_device();
            result = flash_sim_sweep(sim, cut_scenario, cut_check, NULL, &tears[t]);
            CHECK(result.status == FLASH_SIM_SWEEP_OK);
            CHECK(result.runs == result.cut_points + 1U);
            if (result.status != FLASH_SIM_SWEEP_OK)
            {
                printf("  sweep status %d: replicas %u, tear %u, failed at cut %lu of %lu\n", (int)result.status, (unsigned)rc, (unsigned)tears[t].tear, (unsigned long)result.failed_cut, (unsigned long)result.cut_points);
            }
        }
    }
}

/* ---- A random run against a reference model ------------------------- */

/* Thousands of appends, reads, commits with invalidations and sealing
   passes over more blocks than the cache holds, with single-replica write
   failures (torn or not) and bit flips in stored records. A block takes a
   new fault only after a reload has repaired the last one, so some replica
   always holds every record; every acknowledged record must read back. */

#define MODEL_BLOCKS 9U
#define MODEL_RECORDS 300U

static struct
{
    planned_t recs[MODEL_RECORDS];
    uint32_t count;
    uint8_t rc;
    int degraded;
} model[MODEL_BLOCKS];

static uint64_t rng_state = UINT64_C(0x9E3779B97F4A7C15);

static uint32_t next_random(void)
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return (uint32_t)(rng_state >> 11);
}

static quil_block_ref_t model_ref(uint32_t b)
{
    return block_ref(b + 1U, model[b].rc, 0U);
}

static void model_check_block(uint32_t b)
{
    quil_block_ref_t ref = model_ref(b);
    uint32_t i;
    CHECK(record_count(&ref, model[b].rc) == model[b].count);
    for (i = 0U; i < model[b].count; ++i)
    {
        CHECK(planned_reads_back(&ref, model[b].rc, i, &model[b].recs[i]));
    }
}

static void check_random_model(void)
{
    static const flash_sim_tear_t tears[] = {FLASH_SIM_TEAR_NONE, FLASH_SIM_TEAR_PREFIX, FLASH_SIM_TEAR_RANDOM_BITS, FLASH_SIM_TEAR_COMPLETE};
    uint64_t seq = 1U;
    uint32_t op;
    uint32_t b;
    fresh_device();
    for (b = 0U; b < MODEL_BLOCKS; ++b)
    {
        quil_block_ref_t ref;
        model[b].rc = (uint8_t)(2U + b % 2U);
        model[b].count = 0U;
        model[b].degraded = 0;
        ref = model_ref(b);
        CHECK(quil_cache_init_block(&cache, &ref, model[b].rc, OWNER) == QUIL_CACHE_OK);
    }
    for (op = 0U; op < 6000U && failures == 0; ++op)
    {
        uint32_t kind = next_random() % 100U;
        quil_block_ref_t ref;
        b = next_random() % MODEL_BLOCKS;
        ref = model_ref(b);
        if (kind < 50U)
        {
            planned_t p;
            int status;
            p.type = next_random() % 5U == 0U ? (uint8_t)QUIL_REC_COMMIT_MARKER : (uint8_t)QUIL_REC_LEAF_INSERT;
            p.len = p.type == QUIL_REC_COMMIT_MARKER ? 0U : (uint16_t)(next_random() % 200U);
            p.seq = seq++;
            p.seed = next_random();
            status = append_planned(&ref, model[b].rc, &p);
            if (status == QUIL_CACHE_OK)
            {
                CHECK(model[b].count < MODEL_RECORDS);
                model[b].recs[model[b].count++] = p;
            }
            else
            {
                /* A full block is started afresh, as a compaction would. */
                CHECK(status == QUIL_CACHE_ERR_FULL);
                CHECK(quil_cache_seal_all_dirty_(&cache) == QUIL_CACHE_OK);
                CHECK(quil_cache_init_block(&cache, &ref, model[b].rc, OWNER) == QUIL_CACHE_OK);
                model[b].count = 0U;
            }
        }
        else if (kind < 75U)
        {
            if (model[b].count > 0U)
            {
                uint32_t i = next_random() % model[b].count;
                CHECK(planned_reads_back(&ref, model[b].rc, i, &model[b].recs[i]));
            }
        }
        else if (kind < 85U)
        {
            /* A commit, then the block is read again from flash and repaired. */
            CHECK(quil_cache_seal_all_dirty_(&cache) == QUIL_CACHE_OK);
            CHECK(quil_cache_invalidate(&cache, ref.replicas[0]) == QUIL_CACHE_OK);
            model_check_block(b);
            model[b].degraded = 0;
        }
        else if (kind < 90U)
        {
            if (!model[b].degraded)
            {
                uint8_t r = (uint8_t)(next_random() % model[b].rc);
                flash_sim_fault_t fault = {FLASH_SIM_OP_PROGRAM, phys(ref.replicas[r]), 0U, 1U, tears[next_random() % 4U], next_random() % 64U};
                planned_t marker = {QUIL_REC_COMMIT_MARKER, 0U, seq++, 0U};
                /* The fault strikes the marker's write at once (or is
                   dropped), so no fault waits for a later, repaired block. */
                CHECK(flash_sim_add_fault(sim, &fault));
                if (append_planned(&ref, model[b].rc, &marker) == QUIL_CACHE_OK)
                {
                    model[b].recs[model[b].count++] = marker;
                }
                flash_sim_clear_faults(sim);
                model[b].degraded = 1;
            }
        }
        else if (kind < 95U)
        {
            if (!model[b].degraded)
            {
                uint8_t r = (uint8_t)(next_random() % model[b].rc);
                uint32_t after = 0U;
                (void)quil_record_walk(DB_ID, OWNER, flash_sim_block_data(sim, phys(ref.replicas[r])), QUIL_BLOCK_SIZE, phys(ref.replicas[r]), PAGE, &after);
                if (after > 0U)
                {
                    flash_sim_flip_bit(sim, phys(ref.replicas[r]), next_random() % after, (uint8_t)(next_random() % 8U));
                    model[b].degraded = 1;
                }
            }
        }
        else
        {
            CHECK(quil_cache_seal_all_dirty_(&cache) == QUIL_CACHE_OK);
        }
        check_index();
    }
    if (failures != 0)
    {
        printf("  model run stopped at operation %u\n", (unsigned)op);
    }
    CHECK(quil_cache_seal_all_dirty_(&cache) == QUIL_CACHE_OK);
    new_cache();
    for (b = 0U; b < MODEL_BLOCKS; ++b)
    {
        model_check_block(b);
    }
}

typedef struct
{
    const char *name;
    void (*run)(void);
} group_t;

/* ---- Key tables: a tree node's records by key ----------------------------- */

/* Keys of mixed lengths, some prefixes of others, few enough that most
   recur: the first nine are appended, all are searched for. */
#define TABLE_KEYS 9U
#define SEARCH_KEYS 14U

static uint8_t table_key(uint32_t k, uint8_t *out)
{
    static const char *const keys[SEARCH_KEYS] = {"", "a", "ab", "b", "bc", "c", "ca", "abc", "cab",
                                                 "aa", "bb", "bca", "d", "\x01"};
    uint8_t len = (uint8_t)strlen(keys[k]);
    memcpy(out, keys[k], len);
    return len;
}

static int key_order(const uint8_t *a, uint8_t a_len, const uint8_t *b, uint8_t b_len)
{
    int order = memcmp(a, b, a_len < b_len ? a_len : b_len);
    return order != 0 ? order : (int)a_len - (int)b_len;
}

/* Keys that a byte's prefix and zero bytes behind it tell apart, at
   lengths read a byte at a time, as a part of a word and as whole words
   and beyond: a table that orders keys by their first eight bytes with
   zeros behind a short key must still order a key before the same key
   with zeros appended, and must not take the bytes a record holds behind
   a short key (its value, its CRC) into its order. The first ten are
   appended, in key order; all are searched for. */
#define ZERO_KEYS 10U
#define ZERO_SEARCH_KEYS 15U

static uint8_t zero_key(uint32_t k, uint8_t *out)
{
    static const struct
    {
        uint8_t len;
        uint8_t bytes[10];
    } keys[ZERO_SEARCH_KEYS] = {{1U, {'a'}},         {2U, {'a'}},          {3U, {'a'}},       {4U, {'a'}},
                                {7U, {'a'}},         {8U, {'a'}},          {9U, {'a'}},       {8U, {'a', 0, 0, 0, 0, 0, 0, 1}},
                                {3U, {'a', 0, 1}},   {2U, {'a', 1}},       {0U, {0}},         {1U, {0}},
                                {6U, {'a'}},         {10U, {'a'}},         {1U, {'b'}}};
    memcpy(out, keys[k].bytes, keys[k].len);
    return keys[k].len;
}

/* Long keys that agree up to one byte and differ there, at each end of
   every 8 and 4 bytes a table compares at once, by bytes on either side of
   0x80; and prefixes of one key cut inside and at the ends of those steps. */
#define LONG_KEYS 30U

static uint8_t long_key(uint32_t k, uint8_t *out)
{
    static const struct
    {
        uint8_t len;
        uint8_t at;
        uint8_t byte;
    } keys[LONG_KEYS] = {{1U, 32U, 0U},      {4U, 32U, 0U},     {8U, 32U, 0U},     {9U, 32U, 0U},
                         {12U, 32U, 0U},     {16U, 32U, 0U},    {31U, 32U, 0U},    {32U, 32U, 0U},
                         {32U, 0U, 0x7FU},   {32U, 0U, 0xFFU},  {32U, 3U, 0x00U},  {5U, 3U, 0xFFU},
                         {32U, 4U, 0x7FU},   {8U, 4U, 0xFFU},   {32U, 7U, 0x00U},  {9U, 7U, 0xFFU},
                         {32U, 8U, 0x7FU},   {12U, 8U, 0xFFU},  {32U, 11U, 0x00U}, {16U, 11U, 0xFFU},
                         {32U, 12U, 0x7FU},  {13U, 12U, 0xFFU}, {32U, 15U, 0x00U}, {32U, 15U, 0xFFU},
                         {32U, 16U, 0x7FU},  {20U, 16U, 0xFFU}, {32U, 24U, 0x00U}, {25U, 24U, 0xFFU},
                         {32U, 31U, 0x00U},  {32U, 31U, 0xFFU}};
    uint8_t i;
    for (i = 0U; i < keys[k].len; ++i)
    {
        out[i] = i == keys[k].at ? keys[k].byte : (uint8_t)(0x80U + 7U * i);
    }
    return keys[k].len;
}

/* The keys a case appends and searches: the first `appended` are appended,
   all are searched for; rising lists the appended ones in key order, and
   the first seven are in key order. */
typedef struct
{
    uint8_t (*key)(uint32_t k, uint8_t *out);
    uint32_t appended;
    uint32_t searched;
    uint8_t rising[LONG_KEYS];
} key_set_t;

/* The key record i files under, read by itself as any reader reads it; 0
   for a record that is not of the node's kind. */
static int record_key(const quil_block_ref_t *ref, uint8_t rc, uint32_t i, int internal, uint8_t *out, uint8_t *out_len)
{
    uint8_t payload[QUIL_BLOCK_SIZE];
    const uint8_t *key = NULL;
    const uint8_t *rest = NULL;
    uint16_t value_len = 0U;
    uint32_t len = 0U;
    uint8_t type = 0U;
    int keyed;
    CHECK(quil_cache_read_record(&cache, ref, rc, OWNER, i, &type, payload, sizeof(payload), &len, NULL) == QUIL_CACHE_OK);
    if (internal)
    {
        keyed = type == QUIL_REC_INTERNAL_PIVOT && quil_unpack_internal_pivot(payload, (uint16_t)len, rc, out_len, &key, &rest);
    }
    else if (type == QUIL_REC_LEAF_INSERT)
    {
        keyed = quil_unpack_leaf_insert(payload, (uint16_t)len, out_len, &key, &value_len, &rest);
    }
    else if (type == QUIL_REC_LEAF_INSERT_OVF)
    {
        keyed = quil_unpack_leaf_insert_ovf(payload, (uint16_t)len, rc, out_len, &key, &rest);
    }
    else
    {
        keyed = type == QUIL_REC_LEAF_DELETE && quil_unpack_leaf_delete(payload, (uint16_t)len, out_len, &key);
    }
    if (keyed && *out_len > 0U)
    {
        memcpy(out, key, *out_len);
    }
    return keyed;
}

/* Every search against the records read one by one: the search counts the
   distinct keys at or below the one asked for, and that key's chain holds
   exactly its records, newest first. */
static void check_key_table(const quil_block_ref_t *ref, uint8_t rc, int internal, const key_set_t *set)
{
    static uint8_t keys[QUIL_MAX_RECORDS_PER_BLOCK][QUIL_BETREE_MAX_PIVOT_BYTES];
    static uint8_t lens[QUIL_MAX_RECORDS_PER_BLOCK];
    static int keyed[QUIL_MAX_RECORDS_PER_BLOCK];
    const quil_rcache_slot_t *slot = NULL;
    uint32_t count = record_count(ref, rc);
    uint32_t i;
    uint32_t k;
    for (i = 0U; i < count; ++i)
    {
        keyed[i] = record_key(ref, rc, i, internal, keys[i], &lens[i]);
    }
    CHECK(quil_cache_visit_keyed(&cache, ref, rc, OWNER, &slot) == QUIL_CACHE_OK);
    CHECK(slot->keys_usable_ && slot->keys_built_ == count && slot->keys_internal_ == (internal != 0));
    for (k = 1U; k < slot->key_count_; ++k)
    {
        const uint32_t a = slot->key_order_[k - 1U];
        const uint32_t b = slot->key_order_[k];
        CHECK(key_order(keys[a], lens[a], keys[b], lens[b]) < 0);
    }
    for (k = 0U; k < set->searched; ++k)
    {
        uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
        uint8_t key_len = set->key(k, key);
        uint32_t below = 0U;
        uint32_t found = 0U;
        uint32_t j;
        bool equal = false;
        bool more;
        for (i = 0U; i < count; ++i)
        {
            uint32_t e;
            int first = keyed[i] && key_order(keys[i], lens[i], key, key_len) <= 0;
            for (e = 0U; e < i && first; ++e)
            {
                first = !keyed[e] || key_order(keys[e], lens[e], keys[i], lens[i]) != 0;
            }
            below += first ? 1U : 0U;
        }
        CHECK(quil_cache_visit_seek(slot, key, key_len, &found, &equal) == QUIL_CACHE_OK);
        CHECK(found == below);
        more = equal && found > 0U;
        j = more ? slot->key_order_[found - 1U] : 0U;
        for (i = count; i-- > 0U;)
        {
            if (!keyed[i] || key_order(keys[i], lens[i], key, key_len) != 0)
            {
                continue;
            }
            CHECK(more && j == i);
            more = more && slot->key_prev_[j] != j;
            j = slot->key_prev_[j];
        }
        CHECK(!more);
    }
    quil_cache_visit_end(&cache);
}

/* A search checks each record it compares as any read does: with the
   stored CRC of the newest record of the key at place p turned in RAM
   (record 0 among them, whose check takes a scope of its own), a search
   for that key, which compares it, fails as the read of it fails; once
   the CRC is put back, it finds the key again. */
static void check_key_table_damage(const quil_block_ref_t *ref, uint8_t rc, int internal)
{
    const quil_rcache_slot_t *slot = NULL;
    uint32_t p;
    CHECK(quil_cache_visit_keyed(&cache, ref, rc, OWNER, &slot) == QUIL_CACHE_OK);
    for (p = 0U; p < slot->key_count_; ++p)
    {
        const uint32_t r = slot->key_order_[p];
        uint8_t *rec;
        uint8_t *crc;
        uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
        uint8_t key_len = 0U;
        uint32_t found = 0U;
        bool equal = false;
        quil_cache_visit_end(&cache);
        CHECK(record_key(ref, rc, r, internal, key, &key_len));
        CHECK(quil_cache_visit_keyed(&cache, ref, rc, OWNER, &slot) == QUIL_CACHE_OK);
        rec = &((quil_rcache_slot_t *)slot)->data[slot->record_offsets[r]];
        crc = rec + QUIL_RECORD_HEADER_BYTES + quil_rf_get_u16_(rec + 1);
        *crc ^= 0x04U;
        CHECK(quil_cache_visit_seek(slot, key, key_len, &found, &equal) == QUIL_CACHE_ERR_NOT_FOUND);
        *crc ^= 0x04U;
        CHECK(quil_cache_visit_seek(slot, key, key_len, &found, &equal) == QUIL_CACHE_OK && found == p + 1U && equal);
    }
    quil_cache_visit_end(&cache);
}

/* The order keys are appended in: at random, or walking the keys upwards
   or downwards, round and round (a leaf rewritten in key order and then
   appended to, a node filled by falling keys), or upwards once, each key
   several times over (a rewritten node holding repeats). */
enum
{
    KEYS_RANDOM,
    KEYS_RISING,
    KEYS_FALLING,
    KEYS_REPEATED
};

static uint8_t next_table_key(const key_set_t *set, int order, uint32_t step, uint8_t *out)
{
    if (order == KEYS_RANDOM)
    {
        return set->key(next_random() % set->appended, out);
    }
    if (order == KEYS_REPEATED)
    {
        /* The first seven keys in key order; a case appends 48. */
        return set->key(step * 7U / 48U, out);
    }
    step %= set->appended;
    return set->key(set->rising[order == KEYS_RISING ? step : set->appended - 1U - step], out);
}

/* The long keys in key order, by the order the table is checked against. */
static void sort_long_keys(key_set_t *set)
{
    uint32_t i;
    for (i = 0U; i < LONG_KEYS; ++i)
    {
        uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
        uint8_t len = long_key(i, key);
        uint32_t at = i;
        while (at > 0U)
        {
            uint8_t below[QUIL_BETREE_MAX_PIVOT_BYTES];
            uint8_t below_len = long_key(set->rising[at - 1U], below);
            if (key_order(below, below_len, key, len) < 0)
            {
                break;
            }
            set->rising[at] = set->rising[at - 1U];
            --at;
        }
        set->rising[at] = (uint8_t)i;
    }
}

/* Appends go on between checks, in a leaf (inserts, overflow inserts and
   deletes) and an internal node (pivots), with markers among them, through
   a reload from flash, keys arriving in or against key order or at random;
   then a record of the node's kind that does not decode turns the table
   off, so that readers read the node record by record and report it. The
   node is block b. */
static void check_key_table_case(const key_set_t *set, uint32_t b, int internal, uint8_t rc, int order, uint64_t *seq)
{
    const quil_rcache_slot_t *slot = NULL;
    quil_block_ref_t ref = block_ref(b, rc, 0U);
    quil_block_ref_t child = block_ref(11U, rc, 0U);
    uint8_t payload[QUIL_BETREE_MAX_PIVOT_BYTES + 64U];
    uint8_t fat[QUIL_FAT_PTR_BYTES_MAX];
    uint8_t ovf_ref[QUIL_OVF_REF_BYTES_MAX];
    uint8_t bad = 200U;
    uint32_t round;
    uint32_t step = 0U;
    CHECK(quil_cache_init_block(&cache, &ref, rc, OWNER) == QUIL_CACHE_OK);
    for (round = 0U; round < 6U; ++round)
    {
        uint32_t n;
        for (n = 0U; n < 8U; ++n)
        {
            uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
            uint8_t key_len = next_table_key(set, order, step++, key);
            uint8_t type = QUIL_REC_INTERNAL_PIVOT;
            uint32_t pick = next_random() % 4U;
            uint16_t len;
            if (internal)
            {
                child.tag = *seq;
                quil_block_ref_pack(&child, rc, fat);
                len = quil_pack_internal_pivot(payload, sizeof(payload), key, key_len, fat, rc);
            }
            else if (pick == 0U)
            {
                type = QUIL_REC_LEAF_DELETE;
                len = quil_pack_leaf_delete(payload, sizeof(payload), key, key_len);
            }
            else if (pick == 1U)
            {
                type = QUIL_REC_LEAF_INSERT_OVF;
                fill_payload(ovf_ref, sizeof(ovf_ref), (uint32_t)*seq);
                len = quil_pack_leaf_insert_ovf(payload, sizeof(payload), key, key_len, ovf_ref, rc);
            }
            else
            {
                type = QUIL_REC_LEAF_INSERT;
                fill_payload(fat, 9U, (uint32_t)*seq);
                len = quil_pack_leaf_insert(payload, sizeof(payload), key, key_len, fat, (uint16_t)(next_random() % 9U));
            }
            CHECK(len > 0U && quil_cache_append_record(&cache, &ref, rc, OWNER, type, payload, len, *seq, NULL) == QUIL_CACHE_OK);
            if (n % 5U == 4U)
            {
                CHECK(append_marker(&ref, rc, *seq) == QUIL_CACHE_OK);
            }
            ++*seq;
        }
        check_key_table(&ref, rc, internal, set);
        if (round == 5U)
        {
            check_key_table_damage(&ref, rc, internal);
        }
        if (round == 2U)
        {
            CHECK(quil_cache_invalidate(&cache, ref.replicas[0]) == QUIL_CACHE_OK);
            check_key_table(&ref, rc, internal, set);
        }
    }
    CHECK(quil_cache_append_record(&cache, &ref, rc, OWNER, internal ? QUIL_REC_INTERNAL_PIVOT : QUIL_REC_LEAF_INSERT, &bad, 1U, *seq, NULL) == QUIL_CACHE_OK);
    CHECK(quil_cache_visit_keyed(&cache, &ref, rc, OWNER, &slot) == QUIL_CACHE_OK);
    CHECK(!slot->keys_usable_);
    quil_cache_visit_end(&cache);
}

static void check_key_tables(void)
{
    static const struct
    {
        int internal;
        uint8_t rc;
        int order;
    } cases[] = {{0, 1U, KEYS_RANDOM},  {0, 3U, KEYS_RANDOM},  {1, 2U, KEYS_RANDOM}, {1, 3U, KEYS_RANDOM},
                 {0, 2U, KEYS_RISING},  {1, 1U, KEYS_RISING},  {0, 3U, KEYS_FALLING}, {1, 2U, KEYS_FALLING},
                 {0, 2U, KEYS_REPEATED}, {1, 1U, KEYS_REPEATED}};
    /* Every case with short keys, then on a fresh device with long ones,
       then with keys apart only by zero bytes behind them. */
    static key_set_t sets[] = {{table_key, TABLE_KEYS, SEARCH_KEYS, {0U, 1U, 2U, 7U, 3U, 4U, 5U, 6U, 8U}},
                               {long_key, LONG_KEYS, LONG_KEYS, {0U}},
                               {zero_key, ZERO_KEYS, ZERO_SEARCH_KEYS, {0U, 1U, 2U, 3U, 4U, 5U, 6U, 7U, 8U, 9U}}};
    uint64_t seq = 1U;
    size_t s;
    sort_long_keys(&sets[1]);
    for (s = 0U; s < sizeof(sets) / sizeof(sets[0]); ++s)
    {
        uint32_t c;
        fresh_device();
        for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
        {
            /* Under the device's last block, past the metadata; 11 is the child. */
            check_key_table_case(&sets[s], c < 8U ? 3U + c : 4U + c, cases[c].internal, cases[c].rc, cases[c].order, &seq);
        }
    }
}

static void run_loads(void)
{
    check_loads();
    check_sb_init_behind_record_0();
    check_fill_beside_records();
    check_runs_across_fill();
}

static void run_appends(void)
{
    check_append_costs();
    check_placement();
    check_visit_appends();
    check_run_page_ends();
    check_init_block();
    check_init_block_over_old_bytes();
}

static void run_failures(void)
{
    check_write_failure_excludes_replica();
    check_write_reaching_no_replica();
    check_failed_erase_keeps_old_generation_out();
    check_lost_tail_is_reported();
    check_torn_leftovers();
    check_torn_overwrites();
}

static void run_slots(void)
{
    check_slots();
    check_victims();
    check_reads();
    check_visit_check();
    check_key_tables();
}

/* ---- Torn tails: the owner judges what no copy shows a cut's --------- */

typedef struct
{
    const char *name;
    uint8_t rc;
    replica_setup_t rep[2];
    bool owner_takes_damage;
    uint32_t count;   /* records the load finds */
    uint8_t chosen;
    uint32_t asks;    /* torn tails the load puts to the owner */
    uint8_t repaired; /* copies rewritten */
} torn_case_t;

/* Where the bytes programmed in a copy end. */
static uint32_t programmed_end(uint64_t logical)
{
    const uint8_t *data = flash_sim_block_data(sim, phys(logical));
    uint32_t end = QUIL_BLOCK_SIZE;
    while (end > 0U && data[end - 1U] == 0xFFU)
    {
        --end;
    }
    return end;
}

/* Bytes behind the last record that start no marker: no more than a cut
   leaves of one record (one page) are a cut's, whoever owns the block; so
   are any beside a copy that ends at its records (the chosen copy took more
   of the write the cut stopped); else the owner judges them. No copy is
   written from one whose owner took them for damage, and a copy written
   from another ends at its records, so that the next load sees the cut
   too, and is reported as a copy repaired, also where every copy held
   such bytes. */
/* Byte-granular, appends go where the records end, over the other copy's
   torn bytes, so the load writes that copy afresh; page-aware, they go past
   the pages the torn record claims, and both copies take them as they are. */
#define TORN_COPY_REWRITTEN (QUIL_TEST_PAGE_SIZE > 0 ? 0x0U : 0x2U)

static void check_torn_tails(void)
{
    static const torn_case_t cases[] = {
        {"the only copy ends in a cut record", 1U, {{5U, 3U, TAIL_TORN, READ_OK, 0U}}, true, 3U, 0U, 0U, 0x0U},
        {"every copy ends in a cut record", 2U, {{5U, 3U, TAIL_TORN, READ_OK, 0U}, {5U, 3U, TAIL_TORN, READ_OK, 0U}}, true, 3U, 0U, 0U, TORN_COPY_REWRITTEN},
        {"the only copy ends in bytes over more than a record, an index's", 1U, {{5U, 3U, TAIL_WIDE, READ_OK, 0U}}, true, 3U, 0U, 1U, 0x0U},
        {"the only copy ends in bytes over more than a record, a table's", 1U, {{5U, 3U, TAIL_WIDE, READ_OK, 0U}}, false, 3U, 0U, 1U, 0x0U},
        {"every copy ends in bytes over more than a record", 2U, {{5U, 3U, TAIL_WIDE, READ_OK, 0U}, {5U, 3U, TAIL_WIDE, READ_OK, 0U}}, true, 3U, 0U, 1U, 0x0U},
        {"the copy with one more record ends in a cut one, the other at its records", 2U, {{5U, 4U, TAIL_TORN, READ_OK, 0U}, {5U, 3U, TAIL_CLEAN, READ_OK, 0U}}, true, 4U, 0U, 0U, 0x2U},
        {"the copy with one more record ends in wide bytes, the other at its records", 2U, {{5U, 4U, TAIL_WIDE, READ_OK, 0U}, {5U, 3U, TAIL_CLEAN, READ_OK, 0U}}, true, 4U, 0U, 0U, 0x2U},
    };
    size_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const torn_case_t *c = &cases[i];
        /* A data block: superblock blocks choose their replica by generation. */
        quil_block_ref_t ref = block_ref(QUIL_METADATA_BLOCKS / 4U + 1U, c->rc, 5U);
        uint32_t records_end = 0U;
        bool lost = false;
        int before = failures;
        uint8_t r;
        fresh_device();
        cache.loss_fn = on_loss;
        torn_asks = 0U;
        torn_lost = c->owner_takes_damage;
        for (r = 0U; r < c->rc; ++r)
        {
            const uint32_t end = plant_replica(ref.replicas[r], &c->rep[r]);
            records_end = r == c->chosen ? end : records_end;
        }
        flash_sim_reset_counters(sim);
        CHECK(record_count(&ref, c->rc) == c->count);
        CHECK(slot_of(ref.replicas[0])->chosen_physical_id == phys(ref.replicas[c->chosen]));
        CHECK(torn_asks == c->asks);
        CHECK(reported_copies == c->repaired && reports == (uint32_t)((c->repaired & 1U) + (c->repaired >> 1)));
        CHECK(quil_cache_records_lost(&cache, &ref, c->rc, OWNER, &lost) == QUIL_CACHE_OK && lost == (c->asks != 0U && c->owner_takes_damage));
        for (r = 0U; r < c->rc; ++r)
        {
            const bool repaired = ((c->repaired >> r) & 1U) != 0U;
            CHECK(counters(ref.replicas[r]).programs == (repaired ? 1U : 0U));
            if (repaired)
            {
                CHECK(programmed_end(ref.replicas[r]) == records_end && walk_replica(ref.replicas[r]) == c->count);
            }
        }
        new_cache();
        cache.loss_fn = on_loss;
        CHECK(record_count(&ref, c->rc) == c->count && torn_asks == 2U * c->asks);
        if (failures != before)
        {
            printf("  in torn-tail case: %s\n", c->name);
        }
    }
}

/* ---- Reads that go wrong once: read again before anything is concluded */

typedef struct
{
    const char *name;
    uint8_t rc;
    uint8_t tail;       /* of every copy */
    uint8_t turned;     /* the first read of copy 0 returns a bit turned at this record, or INTACT */
    bool fails_once;    /* the first read of copy 0 fails */
    uint32_t reads;     /* reads of copy 0 the load makes */
    uint32_t count;     /* records the load finds */
} reread_case_t;

/* A block whose bytes check is read once; one whose bytes fail their check
   is read until two reads in a row agree, so that a bit a read turned on
   the way costs two more reads and nothing else: no copy rewritten, no
   loss told, every record there. A cut's tail, which every read shows,
   costs the same two. A failed read is tried again at once. */
static void check_reads_again(void)
{
    static const reread_case_t cases[] = {
        {"a healthy block", 1U, TAIL_CLEAN, INTACT, false, 1U, 6U},
        {"a bit turned in a record of the only copy", 1U, TAIL_CLEAN, 2U, false, 3U, 6U},
        {"a bit turned in the first copy of two", 2U, TAIL_CLEAN, 4U, false, 3U, 6U},
        {"a bit turned behind the records", 1U, TAIL_CLEAN, 6U, false, 3U, 6U},
        {"a tail a cut left, in every copy", 1U, TAIL_TORN, INTACT, false, 3U, 6U},
        {"a read that fails once", 1U, TAIL_CLEAN, INTACT, true, 2U, 6U},
    };
    const uint32_t record_bytes = QUIL_RECORD_OVERHEAD + 24U;
    size_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const reread_case_t *c = &cases[i];
        quil_block_ref_t ref = block_ref(QUIL_METADATA_BLOCKS / 4U + 1U, c->rc, 5U);
        replica_setup_t setup = {5U, 6U, TAIL_CLEAN, READ_OK, 0U};
        int before = failures;
        uint8_t r;
        fresh_device();
        cache.loss_fn = on_loss;
        losses = 0U;
        torn_asks = 0U;
        setup.tail = c->tail;
        for (r = 0U; r < c->rc; ++r)
        {
            plant_replica(ref.replicas[r], &setup);
        }
        if (c->turned != INTACT || c->fails_once)
        {
            flash_sim_fault_t fault = {FLASH_SIM_OP_READ, phys(ref.replicas[0]), 0U, 1U, c->fails_once ? FLASH_SIM_TEAR_NONE : FLASH_SIM_TEAR_RANDOM_BITS, (c->turned * record_bytes + 20U) * 8U + 3U};
            CHECK(flash_sim_add_fault(sim, &fault));
        }
        flash_sim_reset_counters(sim);
        CHECK(record_count(&ref, c->rc) == c->count);
        CHECK(counters(ref.replicas[0]).reads == c->reads);
        CHECK(reports == 0U && losses == 0U && torn_asks == 0U);
        for (r = 0U; r < c->rc; ++r)
        {
            CHECK(counters(ref.replicas[r]).programs == 0U && counters(ref.replicas[r]).erases == 0U);
        }
        if (failures != before)
        {
            printf("  in read-again case: %s\n", c->name);
        }
    }
}

int main(int argc, char **argv)
{
    static const group_t groups[] = {
        {"loads", run_loads},
        {"appends", run_appends},
        {"failures", run_failures},
        {"slots", run_slots},
        {"powercuts", check_power_cuts},
        {"model", check_random_model},
        {"damage", check_damage},
        {"tails", check_torn_tails},
        {"rereads", check_reads_again},
        {"rows", check_damage_rows},
        {"markers", check_lost_markers},
        {"pivots", check_lost_pivots},
    };
    size_t i;
    int ran = 0;
    for (i = 0U; i < sizeof(groups) / sizeof(groups[0]); ++i)
    {
        if (argc < 2 || strcmp(argv[1], groups[i].name) == 0)
        {
            int before = failures;
            groups[i].run();
            printf("%s: %s\n", groups[i].name, failures == before ? "ok" : "FAILED");
            ran = 1;
        }
    }
    if (!ran)
    {
        printf("unknown group '%s'\n", argv[1]);
        return 2;
    }
    if (sim != NULL)
    {
        flash_sim_counters_t totals = flash_sim_totals(sim);
        CHECK(totals.illegal_reprograms == 0U && totals.page_reprograms == 0U);
        flash_sim_destroy(sim);
    }
    return check_report();
}
