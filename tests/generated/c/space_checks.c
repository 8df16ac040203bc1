/* Checks of the space queries and the debug accessors on the RAM flash
 * simulator. The free count is held to what the allocator really hands out:
 * after every step the checks take blocks until the allocator runs out,
 * inside a transaction that is then rolled back. Compiled in one translation
 * unit with the emitted runtime text, so that the file-local functions can be
 * called.
 * The narrow groups narrow the largest stored block id and the one above it,
 * which stops the program in builds with internal asserts.
 * Usage: space_checks [all|space|debug|outcome|narrow-largest|narrow-above] */
#include <pthread.h>

#include "generated/c/tree_blocks.h"

/* The allocator's range: data blocks below the reserve. */
#define ALLOC_FIRST ((uint64_t)QUIL_METADATA_BLOCKS)
#define ALLOC_LIMIT ((uint64_t)QUIL_BLOCK_COUNT - (uint64_t)QUIL_RESERVED_BLOCKS)
#define PHYSICAL(logical) ((uint64_t)(logical) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL)
#define FAILED_IO (-5)

/* A second handle, opened by init over the same flash as a restart would
   open it; the first handle is not used for writes afterwards. */
static quil_db_t mounted;

static quil_status_t init_second_handle(void)
{
    memset(&mounted, 0, sizeof(mounted));
    return quil_init(&mounted, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, NULL);
}

/* ---- Changes ----------------------------------------------------------- */

/* A copy-on-write of table slot 0: a fresh leaf holding key becomes the
   root and the old root is retired. */
static quil_status_t replace_root_fn(quil_txn_t *txn, void *ctx)
{
    const uint32_t key = *(const uint32_t *)ctx;
    quil_block_ref_t old = *slot_root(1U);
    quil_block_ref_t made;
    uint64_t seq = txn->db->superblock.commit_seq;
    memset(&made, 0, sizeof(made));
    if (quil_alloc_block_ref(txn->db, 1U, &made) != QUIL_OK)
    {
        return QUIL_ERR_FULL;
    }
    made.tag = seq;
    CHECK(quil_cache_init_block(&txn->db->rcache, &made, 1U, owner_of(1U)) == QUIL_CACHE_OK);
    (void)put_leaf(&made, 1U, key, seq);
    quil_touched_blocks_record_(txn->db, &made, 1U, owner_of(1U));
    *slot_root(1U) = made;
    quil_marker_stacks_record_tree_(txn->db, owner_of(1U));
    if (old.replicas[0] != 0U)
    {
        (void)quil_record_retired_ref_(txn->db, &old, 1U);
    }
    return QUIL_OK;
}

static quil_status_t replace_root(uint32_t key)
{
    return quil_transaction_write(&db, replace_root_fn, &key);
}

static quil_status_t nothing_fn(quil_txn_t *txn, void *ctx)
{
    (void)txn;
    (void)ctx;
    return QUIL_OK;
}

/* Out of space without asking the allocator. */
static quil_status_t full_fn(quil_txn_t *txn, void *ctx)
{
    (void)txn;
    (void)ctx;
    return QUIL_ERR_FULL;
}

static quil_status_t missing_fn(quil_txn_t *txn, void *ctx)
{
    (void)txn;
    (void)ctx;
    return QUIL_ERR_NOT_FOUND;
}

/* ---- What the allocator hands out ---------------------------------------- */

typedef struct
{
    uint64_t taken;
    uint64_t bad_taken;       /* blocks handed out that are marked bad */
    uint64_t free_when_full;  /* the queries once the allocator is out */
    uint64_t used_when_full;
} take_all_t;

/* Takes every block the allocator hands out and fails, so that the
   rollback frees them again. */
static quil_status_t take_all_fn(quil_txn_t *txn, void *ctx)
{
    take_all_t *t = (take_all_t *)ctx;
    uint64_t id = 0U;
    while (quil_alloc_block(txn->db, &id) == QUIL_OK)
    {
        ++t->taken;
        if (quil_bad_block_test_(txn->db, quil_logical_to_physical_block(id)))
        {
            ++t->bad_taken;
        }
    }
    t->free_when_full = quil_free_blocks(txn->db);
    t->used_when_full = quil_used_blocks(txn->db);
    return QUIL_ERR_FULL;
}

/* The blocks a transaction could take now, in logical blocks; the device is
   full for a moment and left as it was. */
static uint64_t allocatable(void)
{
    take_all_t t;
    uint64_t free_before = quil_free_blocks(&db);
    memset(&t, 0, sizeof(t));
    CHECK(quil_transaction_write(&db, take_all_fn, &t) == QUIL_ERR_FULL);
    CHECK(t.bad_taken == 0U);
    CHECK(t.free_when_full == 0U);
    CHECK(t.used_when_full == (uint64_t)QUIL_PHYSICAL_BLOCK_COUNT);
    CHECK(quil_debug_last_full_site(&db) == 33U);
    CHECK(quil_free_blocks(&db) == free_before);
    return t.taken;
}

/* The four queries agree with each other and with the allocator. */
static void check_counts_agree(const char *name)
{
    const uint64_t free_blocks = quil_free_blocks(&db);
    const uint64_t taken = allocatable();
    if (free_blocks != PHYSICAL(taken))
    {
        printf("FAIL %s: %llu free blocks, the allocator hands out %llu logical blocks\n", name, (unsigned long long)free_blocks, (unsigned long long)taken);
        failures++;
    }
    CHECK(free_blocks % (uint64_t)QUIL_BLOCKS_PER_LOGICAL == 0U);
    CHECK(quil_used_blocks(&db) == (uint64_t)QUIL_PHYSICAL_BLOCK_COUNT - free_blocks);
    CHECK(quil_free_bytes(&db) == free_blocks * (uint64_t)QUIL_PHYSICAL_BLOCK_SIZE);
    CHECK(quil_used_bytes(&db) == quil_used_blocks(&db) * (uint64_t)QUIL_PHYSICAL_BLOCK_SIZE);
}

/* A logical block of [first, limit) that is neither in use nor bad. */
static uint64_t free_block_in(uint64_t first, uint64_t limit)
{
    uint64_t id;
    for (id = first; id < limit; ++id)
    {
        if (!quil_in_use_bitmap_test_(&db, id) && !quil_bad_block_test_(&db, quil_logical_to_physical_block(id)))
        {
            return id;
        }
    }
    CHECK(!"no free block in the range");
    return first;
}

/* ---- Space ----------------------------------------------------------- */

static uint64_t marked_bad;

static void step_commit_a_root(void)
{
    CHECK(replace_root(1U) == QUIL_OK);
}

/* A reader of the copy published before the commit is still counted, so
   the replaced root is held back. */
static void step_replace_under_a_reader(void)
{
    quil_writer_ctx_t wc;
    uint32_t key = 2U;
    quil_block_ref_t old = *slot_root(1U);
    CHECK(quil_transaction_write_begin_(&db, &wc) == QUIL_OK);
    CHECK(replace_root_fn(&wc.txn, &key) == QUIL_OK);
    CHECK(txn_commit_drained(&wc, false) == QUIL_OK);
    CHECK(quil_in_use_bitmap_test_(&db, old.replicas[0]));
}

static void step_reclaim(void)
{
    CHECK(quil_transaction_write(&db, nothing_fn, NULL) == QUIL_OK);
    CHECK(quil_transaction_write(&db, nothing_fn, NULL) == QUIL_OK);
}

static void mark_bad(uint64_t logical)
{
    marked_bad = logical;
    quil_debug_force_io_outcome(&db, quil_logical_to_physical_block(logical), FAILED_IO);
    CHECK(quil_debug_bad_block_test(&db, quil_logical_to_physical_block(logical)) == 1);
}

static void step_bad_below_the_reserve(void)
{
    mark_bad(free_block_in(ALLOC_FIRST, ALLOC_LIMIT));
}

static void step_bad_in_the_reserve(void)
{
    mark_bad(free_block_in(ALLOC_LIMIT, QUIL_BLOCK_COUNT));
}

static void step_bad_in_use(void)
{
    mark_bad(slot_root(1U)->replicas[0]);
}

typedef struct
{
    const char *name;
    void (*step)(void);
    int64_t change;  /* of the free count in logical blocks, besides new chain blocks */
} space_case_t;

static void check_space(void)
{
    static const space_case_t cases[] = {
        {"a committed root", step_commit_a_root, -1},
        {"a root replaced under a reader stays used", step_replace_under_a_reader, -1},
        {"the replaced root is reclaimed", step_reclaim, 1},
        {"a bad block below the reserve", step_bad_below_the_reserve, -1},
        {"a bad block in the reserve", step_bad_in_the_reserve, 0},
        {"a bad block in use", step_bad_in_use, 0},
        {"a second bad block below the reserve", step_bad_below_the_reserve, -1},
    };
    uint32_t i;
    format_database();
    CHECK(quil_free_blocks(&db) == (ALLOC_LIMIT > ALLOC_FIRST ? PHYSICAL(ALLOC_LIMIT - ALLOC_FIRST) : 0U));
    check_counts_agree("right after format");
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const uint64_t before = quil_free_blocks(&db);
        const uint32_t chain_before = quil_debug_bad_block_chain_block_count(&db);
        int64_t expected;
        cases[i].step();
        expected = cases[i].change - (int64_t)(quil_debug_bad_block_chain_block_count(&db) - chain_before);
        if ((int64_t)quil_free_blocks(&db) - (int64_t)before != expected * (int64_t)QUIL_BLOCKS_PER_LOGICAL)
        {
            printf("FAIL %s: free blocks %llu -> %llu\n", cases[i].name, (unsigned long long)before, (unsigned long long)quil_free_blocks(&db));
            failures++;
        }
        check_counts_agree(cases[i].name);
    }
    /* The blocks marked bad stay out of the count after a restart. */
    CHECK(quil_transaction_write(&db, nothing_fn, NULL) == QUIL_OK);
    CHECK(init_second_handle() == QUIL_OK);
    CHECK(quil_debug_bad_block_test(&mounted, quil_logical_to_physical_block(marked_bad)) == 1);
    CHECK(quil_free_blocks(&mounted) == quil_free_blocks(&db));
}

/* ---- Handles that are not initialised ------------------------------------ */

static void check_uninitialised(void)
{
    static quil_db_t garbage;
    static quil_db_t copy;
    quil_db_t *handles[3];
    uint32_t i;
    /* Erased flash: init finds nothing to open. */
    fresh_device();
    CHECK(init_second_handle() == QUIL_NEEDS_FORMATTING);
    flash_sim_reset_counters(sim);
    /* Everything set but the magic: no function may look further. */
    memset(&garbage, 0xA5, sizeof(garbage));
    garbage.init_magic = ~(uint32_t)QUIL_INIT_MAGIC;
    copy = garbage;
    handles[0] = NULL;
    handles[1] = &garbage;
    handles[2] = &mounted;
    for (i = 0U; i < 3U; ++i)
    {
        quil_db_t *h = handles[i];
        CHECK(quil_free_blocks(h) == 0U);
        CHECK(quil_used_blocks(h) == 0U);
        CHECK(quil_free_bytes(h) == 0U);
        CHECK(quil_used_bytes(h) == 0U);
        CHECK(quil_debug_max_depth(h) == 0U);
        CHECK(quil_debug_last_full_site(h) == 0U);
        CHECK(quil_debug_superblock_pack_size(h) == 0U);
        CHECK(quil_debug_subtree_growths(h) == 0U);
        CHECK(quil_debug_bad_block_test(h, 1U) == 0);
        CHECK(quil_debug_bad_block_chain_block_count(h) == 0U);
        quil_debug_force_io_outcome(h, 1U, FAILED_IO);
    }
    CHECK(memcmp(&garbage, &copy, sizeof(garbage)) == 0);
    {
        const flash_sim_counters_t touched = flash_sim_totals(sim);
        CHECK(touched.reads == 0U && touched.programs == 0U && touched.erases == 0U);
    }
}

/* ---- Debug counters ------------------------------------------------------ */

typedef struct
{
    const char *name;
    quil_txn_fn fn;
    quil_status_t status;
    uint32_t full_site;
} debug_case_t;

static quil_status_t take_all_quiet_fn(quil_txn_t *txn, void *ctx)
{
    take_all_t t;
    (void)ctx;
    memset(&t, 0, sizeof(t));
    return take_all_fn(txn, &t);
}

static quil_status_t replace_root_key_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t key = 7U;
    (void)ctx;
    return replace_root_fn(txn, &key);
}

static void check_debug(void)
{
    static const debug_case_t cases[] = {
        {"the allocator runs out", take_all_quiet_fn, QUIL_ERR_FULL, 33U},
        {"a successful write after it", replace_root_key_fn, QUIL_OK, 0U},
        {"the callback runs out by itself", full_fn, QUIL_ERR_FULL, 61U},
        {"an empty write after it", nothing_fn, QUIL_OK, 0U},
        {"the allocator runs out again", take_all_quiet_fn, QUIL_ERR_FULL, 33U},
        {"a failed write of another kind", missing_fn, QUIL_ERR_NOT_FOUND, 0U},
    };
    uint32_t i;
    format_database();
    CHECK(quil_debug_last_full_site(&db) == 0U);
    CHECK(quil_debug_subtree_growths(&db) == 0U);
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        uint8_t image[QUIL_SB_DISK_BYTES];
        const quil_status_t st = quil_transaction_write(&db, cases[i].fn, NULL);
        if (st != cases[i].status || quil_debug_last_full_site(&db) != cases[i].full_site)
        {
            printf("FAIL %s: status %d, site %u\n", cases[i].name, (int)st, (unsigned)quil_debug_last_full_site(&db));
            failures++;
        }
        CHECK(quil_debug_subtree_growths(&db) == 0U);
        CHECK(quil_debug_max_depth(&db) == 0U);
        CHECK(quil_debug_superblock_pack_size(&db) == quil_superblock_pack_(&db.superblock, image));
        CHECK(quil_debug_superblock_pack_size(&db) > 0U && quil_debug_superblock_pack_size(&db) <= QUIL_SB_DISK_BYTES);
    }
}

/* ---- Forced I/O outcomes --------------------------------------------------- */

/* What a forced outcome may change. */
typedef struct
{
    uint32_t bad[QUIL_ARRAY_LEN(db.bad_block_bitmap)];
    uint32_t in_use[QUIL_ARRAY_LEN(db.in_use_bitmap)];
    quil_superblock_t superblock;
    uint64_t chain_head;
    uint32_t chain_next;
    uint32_t pending;
} device_state_t;

static void save_state(device_state_t *s)
{
    memset(s, 0, sizeof(*s));
    memcpy(s->bad, db.bad_block_bitmap, sizeof(s->bad));
    memcpy(s->in_use, db.in_use_bitmap, sizeof(s->in_use));
    s->superblock = db.superblock;
    s->chain_head = db.bad_block_chain_head;
    s->chain_next = db.bad_block_chain_head_next;
    s->pending = db.rcache.held_count_;
}

typedef struct
{
    uint64_t logical;
    int rc;
    bool transaction_after;  /* the forcing thread then writes itself */
    quil_status_t written;
} force_t;

static void force(force_t *f)
{
    quil_debug_force_io_outcome(&db, quil_logical_to_physical_block(f->logical), f->rc);
    if (f->transaction_after)
    {
        f->written = replace_root((uint32_t)f->logical);
    }
}

static void *force_thread(void *arg)
{
    force((force_t *)arg);
    return NULL;
}

typedef struct
{
    const char *name;
    int rc;
    bool other_thread;
    bool transaction_after;
} outcome_case_t;

static void check_outcome(void)
{
    static const outcome_case_t cases[] = {
        {"rc 0 on this thread", 0, false, false},
        {"rc 0 on another thread", 0, true, false},
        {"a failure starts the chain", FAILED_IO, false, false},
        {"a failure on another thread, which then writes", FAILED_IO, true, true},
        {"a failure on this thread, which then writes", FAILED_IO, false, true},
    };
    uint32_t i;
    format_database();
    CHECK(quil_debug_bad_block_chain_block_count(&db) == 0U);
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const outcome_case_t *c = &cases[i];
        device_state_t before;
        device_state_t after;
        const uint32_t chain_before = quil_debug_bad_block_chain_block_count(&db);
        const uint64_t free_before = quil_free_blocks(&db);
        force_t f;
        memset(&f, 0, sizeof(f));
        f.logical = free_block_in(ALLOC_FIRST, ALLOC_LIMIT);
        f.rc = c->rc;
        f.transaction_after = c->transaction_after;
        save_state(&before);
        if (c->other_thread)
        {
            pthread_t t;
            CHECK(pthread_create(&t, NULL, force_thread, &f) == 0);
            CHECK(pthread_join(t, NULL) == 0);
        }
        else
        {
            force(&f);
        }
        /* The pose ends with the call. */
        CHECK(!db.active_writer_ && !quil_in_writer_thread_(&db));
        if (c->transaction_after && f.written != QUIL_OK)
        {
            printf("FAIL %s: the forcing thread's write gave %d\n", c->name, (int)f.written);
            failures++;
        }
        save_state(&after);
        if (c->rc == 0)
        {
            if (memcmp(&before, &after, sizeof(before)) != 0 || quil_debug_bad_block_chain_block_count(&db) != chain_before)
            {
                printf("FAIL %s: the device changed\n", c->name);
                failures++;
            }
            continue;
        }
        {
            const bool new_chain_block = after.chain_head != before.chain_head;
            const uint32_t chain_after = quil_debug_bad_block_chain_block_count(&db);
            if (quil_debug_bad_block_test(&db, quil_logical_to_physical_block(f.logical)) != 1 || after.pending != 0U || chain_after != chain_before + (new_chain_block ? 1U : 0U))
            {
                printf("FAIL %s: bad %d, queued %u, chain blocks %u -> %u\n", c->name, quil_debug_bad_block_test(&db, quil_logical_to_physical_block(f.logical)), (unsigned)after.pending, (unsigned)chain_before, (unsigned)chain_after);
                failures++;
            }
            if (chain_before == 0U)
            {
                CHECK(new_chain_block);
            }
            if (!c->transaction_after)
            {
                CHECK(quil_free_blocks(&db) == free_before - PHYSICAL(1U + (new_chain_block ? 1U : 0U)));
            }
        }
    }
    /* The next write commits the chain; a restart finds every block. */
    CHECK(replace_root(99U) == QUIL_OK);
    CHECK(init_second_handle() == QUIL_OK);
    CHECK(mounted.superblock.bad_block_chain_head == db.bad_block_chain_head);
    CHECK(memcmp(mounted.bad_block_bitmap, db.bad_block_bitmap, sizeof(db.bad_block_bitmap)) == 0);
}

/* What quil_free_blocks gives up as blocks are retired one by one: the
   block, and for the first the chain block that starts recording them
   (the errors guide quotes the figures). */
static void check_free_blocks_as_blocks_retire(void)
{
    static const uint64_t drops[] = {2U, 1U, 1U, 1U};
    uint32_t i;
    format_database();
    for (i = 0U; i < sizeof(drops) / sizeof(drops[0]); ++i)
    {
        const uint64_t free_before = quil_free_blocks(&db);
        force_t f;
        memset(&f, 0, sizeof(f));
        f.logical = free_block_in(ALLOC_FIRST, ALLOC_LIMIT);
        f.rc = FAILED_IO;
        force(&f);
        if (quil_free_blocks(&db) != free_before - PHYSICAL(drops[i]))
        {
            printf("FAIL retirement %u: free blocks %llu -> %llu\n", (unsigned)i + 1U, (unsigned long long)free_before, (unsigned long long)quil_free_blocks(&db));
            failures++;
        }
    }
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "all";
    const bool all = strcmp(group, "all") == 0;
    if (all || strcmp(group, "space") == 0)
    {
        check_space();
        check_uninitialised();
    }
    if (all || strcmp(group, "debug") == 0)
    {
        check_debug();
    }
    if (all || strcmp(group, "outcome") == 0)
    {
        check_outcome();
        check_free_blocks_as_blocks_retire();
    }
    if (strcmp(group, "narrow-largest") == 0)
    {
        CHECK(quil_disk_block_id_widen_(quil_disk_block_id_narrow_((uint64_t)QUIL_DISK_BLOCK_ID_MAX)) == (uint64_t)QUIL_DISK_BLOCK_ID_MAX);
    }
    if (strcmp(group, "narrow-above") == 0)
    {
        (void)quil_disk_block_id_narrow_((uint64_t)QUIL_DISK_BLOCK_ID_MAX + 1U); /* the narrowing line */
        printf("an id above the stored width was narrowed\n");
    }
    CHECK(reports == 0U);
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
