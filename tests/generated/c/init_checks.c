/* Checks of format, init and power-loss recovery on the RAM flash simulator:
 * the init cases in one table, stamping from the stored marker stacks and
 * what it does with blocks it cannot stamp, a failed program or erase at each
 * write of one commit followed by restarts, ring blocks that fail under
 * init's rotation, the stored in-use bitmap and the bytes a boot reads.
 * Compiled in one translation unit with the emitted runtime text, so that
 * the file-local functions can be called; rows go through the real write
 * and read transactions and the tree insert.
 * Usage: init_checks [cases|stacks|faults|faults-full|ring|bitmap|boot|locks]; faults
 * fails a seeded sample of the commit's writes, faults-full every one; locks only in a
 * build that wraps the lock initialisers (INIT_CHECKS_WRAP_LOCKS 1 for
 * pthread, 2 for C11 threads). */
#include <stdlib.h>

#include "generated/c/tree_blocks.h"

/* ---- Restarts and rows ----------------------------------------------------- */

/* A restart: init on a zeroed handle over the same flash. */
static quil_status_t boot(void)
{
    quil_writer_leave_(&db);
    flags_booted += flags_of(&db);
    memset(&db, 0, sizeof(db));
    return quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption);
}

/* Erased flash, formatted. */
static void formatted_device(void)
{
    fresh_device();
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption, DB_ID) == QUIL_OK);
}

/* The root slot n counts table slots first, then index slots. */
#define INDEX_SLOT(i) (QUIL_SB_TABLE_CAPACITY + (i))

typedef struct
{
    uint32_t slot;       /* root slot, as INDEX_SLOT for an index */
    uint32_t first;      /* keys first .. first + count - 1 */
    uint32_t count;
    uint32_t value;      /* key k gets value + k */
    quil_status_t result;
    uint8_t msg;         /* QUIL_MSG_INSERT, or QUIL_MSG_DELETE of the keys */
} batch_t;

static quil_status_t batch_fn(quil_txn_t *txn, void *ctx)
{
    const batch_t *b = (const batch_t *)ctx;
    uint16_t owner_id = 0U;
    uint8_t rc = 0U;
    quil_block_ref_t *root = (quil_block_ref_t *)quil_sb_root_slot_(&txn->db->superblock, b->slot, &owner_id, &rc);
    uint32_t i;
    for (i = 0U; i < b->count; ++i)
    {
        uint8_t k[4];
        uint8_t v[4];
        quil_status_t st;
        key_bytes(b->first + i, k);
        key_bytes(b->value + b->first + i, v);
        st = quil_betree_insert_msg(txn, root, b->msg, k, 4U, v, b->msg == (uint8_t)QUIL_MSG_DELETE ? 0U : 4U, root, rc, owner_id);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return b->result;
}

static batch_t batch_of(uint32_t slot, uint32_t first, uint32_t count, uint32_t value)
{
    batch_t b;
    b.slot = slot;
    b.first = first;
    b.count = count;
    b.value = value;
    b.result = QUIL_OK;
    b.msg = (uint8_t)QUIL_MSG_INSERT;
    return b;
}

static quil_status_t write_rows(uint32_t slot, uint32_t first, uint32_t count, uint32_t value)
{
    batch_t b = batch_of(slot, first, count, value);
    return quil_transaction_write(&db, batch_fn, &b);
}

static quil_status_t two_batches_fn(quil_txn_t *txn, void *ctx)
{
    const batch_t *b = (const batch_t *)ctx;
    const quil_status_t st = batch_fn(txn, (void *)&b[0]);
    return st != QUIL_OK ? st : batch_fn(txn, (void *)&b[1]);
}

/* Keys first .. first + count - 1 of a slot written with value, and then
   keys gone_first .. gone_first + gone_count - 1 deleted, in one commit. */
static quil_status_t write_and_delete_rows(uint32_t slot, uint32_t first, uint32_t count, uint32_t value,
                                           uint32_t gone_first, uint32_t gone_count)
{
    batch_t b[2];
    b[0] = batch_of(slot, first, count, value);
    b[1] = batch_of(slot, gone_first, gone_count, 0U);
    b[1].msg = (uint8_t)QUIL_MSG_DELETE;
    return quil_transaction_write(&db, two_batches_fn, b);
}

/* Whether a reader sees exactly keys first .. first + count - 1 of a slot
   with value + k, and nothing at the key after them. */
static quil_status_t rows_fn(quil_txn_t *txn, void *ctx)
{
    const batch_t *b = (const batch_t *)ctx;
    uint16_t owner_id = 0U;
    uint8_t rc = 0U;
    const quil_block_ref_t *root = quil_sb_root_slot_(txn->sb, b->slot, &owner_id, &rc);
    uint32_t i;
    for (i = 0U; i <= b->count; ++i)
    {
        uint8_t k[4];
        uint8_t v[4];
        uint32_t len = 0U;
        quil_status_t st;
        key_bytes(b->first + i, k);
        memset(v, 0, sizeof(v));
        st = quil_betree_lookup(txn, root, rc, k, 4U, v, 4U, &len, owner_id);
        if (i == b->count)
        {
            return st == QUIL_ERR_NOT_FOUND ? QUIL_OK : QUIL_ERR_CORRUPT;
        }
        if (st != QUIL_OK || len != 4U || ((uint32_t)v[0] << 24 | (uint32_t)v[1] << 16 | (uint32_t)v[2] << 8 | (uint32_t)v[3]) != b->value + b->first + i)
        {
            return QUIL_ERR_CORRUPT;
        }
    }
    return QUIL_OK;
}

static bool rows_are(uint32_t slot, uint32_t first, uint32_t count, uint32_t value)
{
    batch_t b = batch_of(slot, first, count, value);
    return quil_transaction_read(&db, rows_fn, &b) == QUIL_OK;
}

/* ---- The ring as flash holds it ---------------------------------------------- */

/* The superblock a restart would mount. */
static quil_db_t mounted;

static bool same_superblock(const quil_superblock_t *a, const quil_superblock_t *b)
{
    uint8_t image_a[QUIL_SB_DISK_BYTES];
    uint8_t image_b[QUIL_SB_DISK_BYTES];
    size_t len_a = quil_superblock_pack_(a, image_a);
    size_t len_b = quil_superblock_pack_(b, image_b);
    return len_a > 0U && len_a == len_b && memcmp(image_a, image_b, len_a) == 0 && a->commit_seq == b->commit_seq;
}

/* Seeds the ring with db.superblock as its only image, at commit_seq; the
   schema version and checksum bytes are patched when not 0. */
static void seed_ring(uint64_t commit_seq, uint32_t version, uint32_t checksum)
{
    uint8_t image[QUIL_SB_DISK_BYTES];
    quil_sb_blocks_state_t state;
    size_t len;
    db.superblock.commit_seq = commit_seq;
    len = quil_superblock_pack_(&db.superblock, image);
    CHECK(len > 0U);
    if (version != 0U)
    {
        quil_sb_put_u32_(image + 25U + QUIL_DISK_BLOCK_ID_BYTES, version);
    }
    if (checksum != 0U)
    {
        quil_sb_put_u32_(image + 29U + QUIL_DISK_BLOCK_ID_BYTES, checksum);
    }
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
    CHECK(quil_sb_blocks_format(&db.rcache, image, (uint16_t)len, commit_seq, &state) == QUIL_CACHE_OK);
}

/* Calls that reached the device, and the programs and erases among them. */
static uint64_t device_calls(void)
{
    flash_sim_counters_t t = flash_sim_totals(sim);
    return t.reads + t.programs + t.erases + t.failures;
}

static uint64_t device_writes(void)
{
    flash_sim_counters_t t = flash_sim_totals(sim);
    return t.programs + t.erases;
}

/* ---- Stamping from the stored stacks --------------------------------------------- */

#define LAST 20U /* the last commit's sequence in the hand-built trees */

/* Two trees whose records of LAST lack their markers, as after a cut
   between the superblock write of a commit and its markers:
   - slot 0, one replica: root -> a -> {l1, l2}, root -> b -> {l3}, and
     root -> old, a leaf of an earlier commit with its marker;
   - slot 1, two replicas: root2 -> {m1, m2}.
   Every block was written by the commit EARLIER, which LAST then appended
   to in place: a block's own generation counts through its reference, the
   appended records only by their marker. */
typedef struct
{
    quil_block_ref_t root, a, b, l1, l2, l3, old;
    quil_block_ref_t root2, m1, m2;
} trees_t;

static trees_t trees;

#define EARLIER 15U

static quil_block_ref_t earlier_leaf(uint8_t rc, uint32_t key)
{
    quil_block_ref_t ref = new_block(rc, EARLIER);
    (void)put_leaf(&ref, rc, key, EARLIER);
    put_marker(&ref, rc, EARLIER);
    return ref;
}

static quil_block_ref_t earlier_node(uint8_t rc, const quil_block_ref_t *first_child)
{
    quil_block_ref_t ref = new_block(rc, EARLIER);
    (void)put_pivot(&ref, rc, 0U, first_child, EARLIER);
    put_marker(&ref, rc, EARLIER);
    return ref;
}

static void build_unmarked_trees(void)
{
    trees_t *t = &trees;
    fresh_device();
    writer_on();
    t->old = new_block(1U, 10U);
    (void)put_leaf(&t->old, 1U, 300U, 10U);
    put_marker(&t->old, 1U, 10U);
    t->l1 = earlier_leaf(1U, 2U);
    t->l2 = earlier_leaf(1U, 61U);
    t->l3 = earlier_leaf(1U, 121U);
    t->a = earlier_node(1U, &t->l1);
    t->b = earlier_node(1U, &t->l3);
    t->root = earlier_node(1U, &t->a);
    (void)put_pivot(&t->root, 1U, 0U, &t->a, LAST);
    (void)put_pivot(&t->root, 1U, 100U, &t->b, LAST);
    (void)put_pivot(&t->root, 1U, 300U, &t->old, LAST);
    (void)put_pivot(&t->a, 1U, 0U, &t->l1, LAST);
    (void)put_pivot(&t->a, 1U, 50U, &t->l2, LAST);
    (void)put_pivot(&t->b, 1U, 0U, &t->l3, LAST);
    (void)put_leaf(&t->l1, 1U, 1U, LAST);
    (void)put_leaf(&t->l2, 1U, 60U, LAST);
    (void)put_leaf(&t->l3, 1U, 120U, LAST);
    t->m1 = earlier_leaf(2U, 401U);
    t->m2 = earlier_leaf(2U, 601U);
    t->root2 = earlier_node(2U, &t->m1);
    (void)put_pivot(&t->root2, 2U, 0U, &t->m1, LAST);
    (void)put_pivot(&t->root2, 2U, 500U, &t->m2, LAST);
    (void)put_leaf(&t->m1, 2U, 400U, LAST);
    (void)put_leaf(&t->m2, 2U, 600U, LAST);
    db.superblock.schema_checksum = QUIL_SCHEMA_CHECKSUM;
    db.superblock.table_roots[0] = t->root;
    db.superblock.table_roots[1] = t->root2;
    db.superblock.seq_floor = 1025U;
    quil_writer_leave_(&db);
}

/* Stores the stacks and seeds the ring with the trees' superblock. */
static void store_stacks(uint32_t count, const quil_marker_stack_t *stacks)
{
    memset(db.superblock.marker_stacks, 0, sizeof(db.superblock.marker_stacks));
    if (count > 0U)
    {
        memcpy(db.superblock.marker_stacks, stacks, count * sizeof(quil_marker_stack_t));
    }
    db.superblock.marker_stacks_count = (uint8_t)count;
    seed_ring(LAST, 0U, 0U);
}

/* The blocks that hold a marker of LAST, one bit each in the order of
   trees_t. */
static uint32_t stamped(void)
{
    const quil_block_ref_t *refs[] = {&trees.root, &trees.a, &trees.b, &trees.l1, &trees.l2, &trees.l3, &trees.old, &trees.root2, &trees.m1, &trees.m2};
    uint32_t bits = 0U;
    uint32_t i;
    for (i = 0U; i < sizeof(refs) / sizeof(refs[0]); ++i)
    {
        if (holds_marker(refs[i], i < 7U ? 1U : 2U, LAST))
        {
            bits |= 1U << i;
        }
    }
    return bits;
}

#define B_ROOT 0x001U
#define B_A 0x002U
#define B_B 0x004U
#define B_L1 0x008U
#define B_L2 0x010U
#define B_L3 0x020U
#define B_ROOT2 0x080U
#define B_M1 0x100U
#define B_M2 0x200U
#define TREE0 (B_ROOT | B_A | B_B | B_L1 | B_L2 | B_L3)
#define TREE1 (B_ROOT2 | B_M1 | B_M2)

/* What a reader sees of the rows after init: one bit per row in the order
   l1, l2, l3, old, m1, m2. */
static quil_status_t visible_fn(quil_txn_t *txn, void *ctx)
{
    static const uint32_t keys[] = {1U, 60U, 120U, 300U, 400U, 600U};
    uint32_t *bits = (uint32_t *)ctx;
    uint32_t i;
    *bits = 0U;
    for (i = 0U; i < 6U; ++i)
    {
        uint32_t slot = i < 4U ? 0U : 1U;
        uint8_t k[4];
        uint8_t v[4];
        uint32_t len = 0U;
        key_bytes(keys[i], k);
        if (quil_betree_lookup(txn, &txn->sb->table_roots[slot], slot == 0U ? 1U : 2U, k, 4U, v, 4U, &len, QUIL_OWNER_TABLE(slot)) == QUIL_OK)
        {
            *bits |= 1U << i;
        }
    }
    return QUIL_OK;
}

static uint32_t visible_rows(void)
{
    uint32_t bits = 0U;
    CHECK(quil_transaction_read(&db, visible_fn, &bits) == QUIL_OK);
    return bits;
}

static quil_marker_stack_t stack_of(uint64_t root, uint64_t level1, uint64_t level0)
{
    quil_marker_stack_t s;
    memset(&s, 0, sizeof(s));
    s.levels[TOP] = root;
    s.levels[TOP - 1U] = level1;
    s.levels[TOP - 2U] = level0;
    return s;
}

static void check_stack_cases(void)
{
    static const struct
    {
        const char *name;
        uint32_t count;
        uint32_t kind[2];    /* per stack: 0 every tree, 1 root of slot 0, 2 root of slot 1, 3 slot 0 path root-a-l1, 4 a root no slot holds */
        uint32_t marked;     /* blocks holding a marker of LAST after init */
        uint32_t rows;       /* rows a reader sees */
    } cases[] = {
        {"all-zero stack: every tree", 1U, {0U, 0U}, TREE0 | TREE1, 0x3FU},
        {"root only: that whole tree", 1U, {2U, 0U}, TREE1, 0x30U},
        {"root and two path blocks: only those", 1U, {3U, 0U}, B_ROOT | B_A | B_L1, 0x01U | 0x08U},
        {"path stack and a root-only stack", 2U, {3U, 2U}, B_ROOT | B_A | B_L1 | TREE1, 0x01U | 0x08U | 0x30U},
        {"a root no slot holds: nothing", 1U, {4U, 0U}, 0U, 0U},
        {"no stacks: nothing", 0U, {0U, 0U}, 0U, 0U},
    };
    uint32_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        quil_marker_stack_t stacks[2];
        uint32_t failures_before = (uint32_t)failures;
        uint32_t j;
        build_unmarked_trees();
        for (j = 0U; j < cases[i].count; ++j)
        {
            switch (cases[i].kind[j])
            {
                case 0U:
                    stacks[j] = stack_of(0U, 0U, 0U);
                    break;
                case 1U:
                    stacks[j] = stack_of(trees.root.replicas[0], 0U, 0U);
                    break;
                case 2U:
                    stacks[j] = stack_of(trees.root2.replicas[0], 0U, 0U);
                    break;
                case 3U:
                    stacks[j] = stack_of(trees.root.replicas[0], trees.a.replicas[0], trees.l1.replicas[0]);
                    break;
                default:
                    stacks[j] = stack_of(QUIL_BLOCK_COUNT - 1U, 0U, 0U);
                    break;
            }
        }
        store_stacks(cases[i].count, stacks);
        CHECK(boot() == QUIL_OK);
        CHECK(stamped() == cases[i].marked);
        CHECK(visible_rows() == cases[i].rows);
        /* The stacks are done with, on flash too; a second init stamps
           nothing more and sees the same rows. */
        CHECK(db.superblock.marker_stacks_count == 0U);
        CHECK(read_mounted(&mounted) && mounted.superblock.marker_stacks_count == 0U);
        CHECK(boot() == QUIL_OK && stamped() == cases[i].marked && visible_rows() == cases[i].rows);
        CHECK(reports == 0U && flagged_trees() == 0U);
        if ((uint32_t)failures != failures_before)
        {
            printf("stack case: %s (marked %#x, rows %#x)\n", cases[i].name, (unsigned)stamped(), (unsigned)visible_rows());
        }
    }
}

/* Stamping that cannot finish: a block whose marker program fails, and
   one with no room left for its marker, is copied, with the blocks above
   it, into fresh blocks that count without a marker, and init opens with
   every row, the failed block never written again; a tree the walk cannot
   finish is reported as lost and flagged, and init goes on. */
static void check_stamping_failures(void)
{
    quil_marker_stack_t every = stack_of(0U, 0U, 0U);
    quil_superblock_t before;
    quil_block_ref_t loop;
    uint8_t filler[16];
    uint8_t key[4];
    uint16_t filler_len;
    uint32_t filled = 0U;
    /* A marker that cannot be written: its block fails every program. */
    build_unmarked_trees();
    store_stacks(1U, &every);
    before = db.superblock;
    fail_blocks(&trees.l2, 1U, FLASH_SIM_OP_PROGRAM);
    CHECK(boot() == QUIL_OK);
    CHECK(stamped() == ((TREE0 | TREE1) & ~B_L2) && visible_rows() == 0x3FU);
    CHECK(db.superblock.table_roots[0].replicas[0] != before.table_roots[0].replicas[0]);
    CHECK(read_mounted(&mounted) && mounted.superblock.marker_stacks_count == 0U);
    CHECK(boot() == QUIL_OK && visible_rows() == 0x3FU);
    CHECK(flash_sim_totals(sim).failures == 1U);
    CHECK(reports == 0U && flagged_trees() == 0U);
    flash_sim_clear_faults(sim);

    /* The same where the block's retirement reached the chain before the
       restart, as when its marker failed during the commit: no call fails,
       and the block is not written at all. */
    {
        uint64_t device;
        flash_sim_counters_t touched;
        build_unmarked_trees();
        device = quil_logical_to_physical_block(trees.l2.replicas[0]) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
        CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
        writer_on();
        quil_bad_block_retire_(&db, quil_logical_to_physical_block(trees.l2.replicas[0]));
        quil_writer_leave_(&db);
        /* What the retirement asks of the repair is the setup's, not init's. */
        db.retire_pending_remap_ = false;
        store_stacks(1U, &every);
        flash_sim_reset_counters(sim);
        CHECK(boot() == QUIL_OK);
        CHECK(stamped() == ((TREE0 | TREE1) & ~B_L2) && visible_rows() == 0x3FU);
        CHECK(boot() == QUIL_OK && visible_rows() == 0x3FU);
        touched = flash_sim_block_counters(sim, device);
        CHECK(touched.programs == 0U && touched.erases == 0U && flash_sim_totals(sim).failures == 0U);
        CHECK(reports == 0U && flagged_trees() == 0U);
    }

    /* A leaf with no room left for its marker is copied too, and loses
       nothing. */
    build_unmarked_trees();
    writer_on();
    key_bytes(127U, key);
    filler_len = quil_pack_leaf_delete(filler, sizeof(filler), key, 4U);
    while (quil_cache_append_record(&db.rcache, &trees.l3, 1U, owner_of(1U), (uint8_t)QUIL_REC_LEAF_DELETE, filler, filler_len, LAST, NULL) == QUIL_CACHE_OK)
    {
        ++filled;
    }
    /* Markers of other commits take the last room. */
    while (quil_cache_append_record(&db.rcache, &trees.l3, 1U, owner_of(1U), (uint8_t)QUIL_REC_COMMIT_MARKER, NULL, 0U, EARLIER + 1U, NULL) == QUIL_CACHE_OK)
    {
        ++filled;
    }
    quil_writer_leave_(&db);
    CHECK(filled > 0U);
    store_stacks(1U, &every);
    CHECK(boot() == QUIL_OK);
    CHECK(stamped() == ((TREE0 | TREE1) & ~B_L3) && visible_rows() == 0x3FU);
    CHECK(reports == 0U && flagged_trees() == 0U);
    CHECK(read_mounted(&mounted) && mounted.superblock.marker_stacks_count == 0U);

    /* A cycle below a root: b names the root again. */
    build_unmarked_trees();
    writer_on();
    loop = trees.root;
    (void)put_pivot(&trees.b, 1U, 110U, &loop, LAST);
    quil_writer_leave_(&db);
    store_stacks(1U, &every);
    CHECK(boot() == QUIL_OK);
    CHECK((stamped() & TREE1) == TREE1);
    CHECK(reports == 1U && tree_flagged(owner_of(1U)) && flagged_trees() == 1U);
    CHECK((visible_rows() & 0x30U) == 0x30U);
    CHECK(read_mounted(&mounted) && mounted.superblock.marker_stacks_count == 0U);
}

/* A worn part: free blocks retired as bad, from the last one down, until
   left (or one fewer, the last one a chain block) are free as a restart
   counts them, the reserve included, before the ring is seeded. */
static void wear_out_but(uint32_t left)
{
    uint32_t free_now = 0U;
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
    /* The trees as the ring will name them, with the records of LAST. */
    db.superblock.commit_seq = LAST;
    writer_on();
    for (;;)
    {
        uint64_t last = 0U;
        uint64_t id;
        /* As a restart finds it: chain blocks the chain replaced are free. */
        CHECK(quil_in_use_bitmap_reconstruct_(&db) == QUIL_OK);
        quil_bad_block_chain_walk_(&db);
        free_now = 0U;
        for (id = QUIL_METADATA_BLOCKS; id < QUIL_BLOCK_COUNT; ++id)
        {
            if (!quil_in_use_bitmap_test_(&db, id) && !quil_bad_block_test_(&db, quil_logical_to_physical_block(id)))
            {
                ++free_now;
                last = id;
            }
        }
        if (free_now <= left)
        {
            break;
        }
        quil_bad_block_retire_(&db, quil_logical_to_physical_block(last));
    }
    quil_writer_leave_(&db);
    db.retire_pending_remap_ = false;
    /* The last retirement may have started a chain block. */
    CHECK(free_now == left || free_now + 1U == left);
}

/* A commit whose blocks took no marker, on a worn part with too few blocks
   free for init's copies (the block and every block above it): init opens
   the device with the commit unfinished and writes nothing, every row
   readable. With a block or two free, the first write copies the block, its
   parent taking the new pivot in place, and finishes the commit with its
   own; with none, writes and repair steps answer QUIL_ERR_FULL and every
   restart opens the same state. More blocks without a marker than the
   handle notes at once are copied in rounds, and where no block is free
   for them the device opens so too: no commit may follow, which would
   leave the blocks the handle does not hold without a marker. Nothing is
   reported lost or rebuilt. */
static void check_unfinished_commits(void)
{
    static const struct
    {
        const char *name;
        uint32_t free_blocks; /* UINT32_MAX: as many as the device has */
        uint32_t failing;     /* blocks of tree 0 whose programs fail: l2, a, l1, l3, b */
    } cases[] = {
        {"a block or two free, one marker failing", 2U, 1U},
        {"no block free, one marker failing", 0U, 1U},
        {"five markers failing", UINT32_MAX, 5U},
        {"no block free, five markers failing", 0U, 5U},
    };
    quil_marker_stack_t every = stack_of(0U, 0U, 0U);
    size_t c;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        const quil_block_ref_t *failing[5];
        uint32_t i;
        quil_status_t st;
        build_unmarked_trees();
        failing[0] = &trees.l2;
        failing[1] = &trees.a;
        failing[2] = &trees.l1;
        failing[3] = &trees.l3;
        failing[4] = &trees.b;
        if (cases[c].free_blocks != UINT32_MAX)
        {
            wear_out_but(cases[c].free_blocks);
        }
        store_stacks(1U, &every);
        for (i = 0U; i < cases[c].failing; ++i)
        {
            fail_blocks(failing[i], 1U, FLASH_SIM_OP_PROGRAM);
        }
        CHECK(boot() == QUIL_OK);
        CHECK(visible_rows() == 0x3FU);
        CHECK(db.commit_pending_ == (cases[c].free_blocks != UINT32_MAX));
        if (cases[c].free_blocks == 0U)
        {
            CHECK(write_rows(0U, 5U, 1U, 7U) == QUIL_ERR_FULL);
            CHECK(quil_repair_step(&db) == QUIL_ERR_FULL);
            CHECK(boot() == QUIL_OK && db.commit_pending_ && visible_rows() == 0x3FU);
        }
        else
        {
            /* Key 5, in l1: an append in place. */
            st = write_rows(0U, 5U, 1U, 7U);
            CHECK(st == QUIL_OK && !db.commit_pending_);
            CHECK(visible_rows() == 0x3FU && rows_are(0U, 5U, 1U, 7U));
            CHECK(boot() == QUIL_OK && !db.commit_pending_);
            CHECK(visible_rows() == 0x3FU && rows_are(0U, 5U, 1U, 7U));
        }
        CHECK(reports == 0U && rebuild_reports == 0U && flagged_trees() == 0U);
        flash_sim_clear_faults(sim);
        printf("unfinished commit: %s\n", cases[c].name);
    }
}

/* ---- A failed program or erase at each write of one commit ------------------------ */

/* The state before the commit under test: format, rows in two trees, a
   restart. With chunks, the first active ring block reads as empty, so the
   commit's superblock write persists the bitmap chunks to fresh blocks and
   rotates the ring. */
static void fault_prelude(bool chunks)
{
    quil_block_ref_t ring;
    formatted_device();
    CHECK(write_rows(0U, 1U, 60U, 1U) == QUIL_OK);
    CHECK(write_rows(INDEX_SLOT(0U), 1U, 60U, 2U) == QUIL_OK);
    CHECK(boot() == QUIL_OK);
    CHECK(write_rows(1U, 1U, 30U, 3U) == QUIL_OK);
    if (chunks)
    {
        memset(&ring, 0, sizeof(ring));
        ring.replicas[0] = db.sb_blocks_state.active_set[0];
        fail_blocks(&ring, 1U, FLASH_SIM_OP_READ);
        CHECK(quil_cache_invalidate(&db.rcache, ring.replicas[0]) == QUIL_CACHE_OK);
    }
}

/* The commit under test writes 12 rows into slot 2; every earlier row
   stays. */
static bool prelude_rows_are_there(void)
{
    return rows_are(0U, 1U, 60U, 1U) && rows_are(INDEX_SLOT(0U), 1U, 60U, 2U) && rows_are(1U, 1U, 30U, 3U);
}

/* Whether the sweep fails write k of the commit: every write in a full
   sweep, else the first and last programs, every erase and a seeded fifth
   of the rest, the seed taken from the build. */
static bool fault_sampled(bool full, uint32_t k, uint32_t programs)
{
    const uint32_t seed = (uint32_t)QUIL_PROGRAM_PAGE_SIZE + (uint32_t)QUIL_BLOCKS_PER_LOGICAL * 7U;
    if (full || k < 2U || k >= programs || k + 3U >= programs)
    {
        return true;
    }
    return ((k + seed) * 2654435761U >> 16) % 5U == 0U;
}

static void check_faults(bool full)
{
    uint32_t seen[3] = {0U, 0U, 0U}; /* committed, durable with markers missing, rolled back */
    uint32_t stuck = 0U;             /* durable commits the next write could not complete */
    uint32_t variant;
    for (variant = 0U; variant < 2U && failures == 0; ++variant)
    {
        const bool chunks = variant == 1U;
        flash_sim_counters_t start;
        flash_sim_counters_t end;
        uint32_t programs;
        uint32_t writes;
        uint32_t k;
        fault_prelude(chunks);
        start = flash_sim_totals(sim);
        CHECK(write_rows(2U, 200U, 12U, 5U) == QUIL_OK);
        end = flash_sim_totals(sim);
        CHECK(!chunks || db.superblock.bitmap_chunk_refs[0] != 0U);
        programs = (uint32_t)(end.programs - start.programs);
        writes = programs + (uint32_t)(end.erases - start.erases);
        for (k = 0U; k < 2U * writes && failures == 0; ++k)
        {
            /* Each write is failed twice: once followed by more writes and
               restarts, once by a restart at once. */
            const bool restart_at_once = k >= writes;
            const uint32_t at = restart_at_once ? k - writes : k;
            const bool program = at < programs;
            flash_sim_fault_t fault;
            quil_status_t st;
            quil_status_t next = QUIL_OK;
            bool pending;
            if (!fault_sampled(full, at, programs))
            {
                continue;
            }
            fault_prelude(chunks);
            memset(&fault, 0, sizeof(fault));
            fault.op = program ? FLASH_SIM_OP_PROGRAM : FLASH_SIM_OP_ERASE;
            fault.block = FLASH_SIM_ANY_BLOCK;
            fault.skip = program ? at : at - programs;
            fault.count = 1U;
            CHECK(flash_sim_add_fault(sim, &fault));
            st = write_rows(2U, 200U, 12U, 5U);
            pending = st != QUIL_OK && db.commit_pending_;
            flash_sim_clear_faults(sim);
            ++seen[st == QUIL_OK ? 0 : (pending ? 1 : 2)];
            /* Readers see a commit only once its markers are all there. */
            CHECK(rows_are(2U, 200U, st == QUIL_OK ? 12U : 0U, 5U));
            if (!restart_at_once)
            {
                /* The next write completes a durable commit first. Where the
                   failed marker was the only replica's, the cache has
                   retired the block as bad and writes it no more: the
                   commit stays durable but unseen, later writes fail, and
                   the restart completes it. */
                next = write_rows(3U, 1U, 10U, 6U);
                stuck += next != QUIL_OK ? 1U : 0U;
                CHECK(next == QUIL_OK || (pending && db.commit_pending_));
                CHECK(rows_are(2U, 200U, st == QUIL_OK || (pending && next == QUIL_OK) ? 12U : 0U, 5U));
            }
            CHECK(boot() == QUIL_OK);
            CHECK(rows_are(2U, 200U, st == QUIL_OK || pending ? 12U : 0U, 5U));
            CHECK(rows_are(3U, 1U, !restart_at_once && next == QUIL_OK ? 10U : 0U, 6U));
            CHECK(prelude_rows_are_there());
            /* And the database goes on: a write, a restart, everything. */
            CHECK(write_rows(4U, 1U, 20U, 7U) == QUIL_OK);
            CHECK(boot() == QUIL_OK && prelude_rows_are_there() && rows_are(4U, 1U, 20U, 7U));
            CHECK(reports == 0U);
            if (failures != 0)
            {
                printf("fault: %s, %s %u of the commit, %s: status %d%s\n", chunks ? "chunk persistence" : "delta", program ? "program" : "erase", (unsigned)fault.skip, restart_at_once ? "restart at once" : "more writes first", (int)st, pending ? " (durable)" : "");
            }
        }
    }
    printf("faulted commits: %u committed, %u durable with markers missing (%u completed only by a restart), %u rolled back\n", (unsigned)seen[0], (unsigned)seen[1], (unsigned)stuck, (unsigned)seen[2]);
    CHECK(seen[0] > 0U && seen[2] > 0U);
}

/* ---- The stored in-use bitmap --------------------------------------------------- */

/* Walks every tree of the handle's superblock: no block is reached twice
   and every block reached is in use. Returns the number of blocks. */
static uint32_t walk_reachable(void)
{
    static uint32_t reached[(QUIL_BLOCK_COUNT + 31U) / 32U];
    uint32_t count = 0U;
    uint32_t n;
    memset(reached, 0, sizeof(reached));
    for (n = 0U; n < QUIL_SB_ROOT_SLOTS_; ++n)
    {
        quil_tree_walk_t walk;
        quil_tree_walk_level_t *level = NULL;
        uint16_t owner_id = 0U;
        uint8_t rc = 0U;
        const quil_block_ref_t *root = quil_sb_root_slot_(&db.superblock, n, &owner_id, &rc);
        quil_status_t st;
        quil_tree_walk_begin_(&walk, &db, root, rc, owner_id, db.superblock.commit_seq, 0U);
        while ((st = quil_tree_walk_next_(&walk, &level)) == QUIL_OK)
        {
            uint8_t r;
            for (r = 0U; r < rc; ++r)
            {
                const uint64_t id = level->ref.replicas[r];
                CHECK(id < QUIL_BLOCK_COUNT && !quil_retire_bitmap_test_(reached, id));
                CHECK(quil_in_use_bitmap_test_(&db, id));
                quil_retire_bitmap_set_(reached, id);
                ++count;
            }
        }
        CHECK(st == QUIL_DONE && !walk.unreadable);
    }
    return count;
}

static quil_block_ref_t root_now(uint32_t slot)
{
    return db.superblock.table_roots[slot];
}

/* Chunks are trusted only at the sequence they were written with: after
   later commits that allocated blocks under an unchanged root, init
   rebuilds; right after the persistence it loads them. A block marked in
   use that no tree reaches tells the two apart. */
static void check_stored_bitmap(void)
{
    const uint64_t unreached = QUIL_BLOCK_COUNT - 1U;
    flash_sim_t *after_persistence;
    quil_block_ref_t ring;
    quil_block_ref_t root;
    uint32_t unchanged = 0U;
    uint32_t i;
    formatted_device();
    for (i = 0U; i < 6U; ++i)
    {
        CHECK(write_rows(0U, 1U + 100U * i, 100U, 1U) == QUIL_OK);
    }
    CHECK(!quil_in_use_bitmap_test_(&db, unreached));
    quil_in_use_bitmap_set_(&db, unreached);
    memset(&ring, 0, sizeof(ring));
    ring.replicas[0] = db.sb_blocks_state.active_set[0];
    fail_blocks(&ring, 1U, FLASH_SIM_OP_READ);
    CHECK(quil_cache_invalidate(&db.rcache, ring.replicas[0]) == QUIL_CACHE_OK);
    CHECK(write_rows(1U, 1U, 10U, 2U) == QUIL_OK);
    flash_sim_clear_faults(sim);
    CHECK(db.superblock.bitmap_chunk_refs[0] != 0U);
    after_persistence = flash_sim_save(sim);
    CHECK(after_persistence != NULL);
    /* Rewrites of keys already there compact leaves; the root stays. */
    for (i = 0U; i < 8U; ++i)
    {
        root = root_now(0U);
        CHECK(write_rows(0U, 1U + 73U * i, 60U, 1U) == QUIL_OK);
        unchanged += quil_block_ref_eq(&root, &db.superblock.table_roots[0], 1U) ? 1U : 0U;
    }
    CHECK(unchanged > 0U);
    CHECK(boot() == QUIL_OK);
    CHECK(!quil_in_use_bitmap_test_(&db, unreached));
    CHECK(walk_reachable() > 0U);
    /* Many more blocks handed out: none of them was a tree's. */
    for (i = 0U; i < 10U; ++i)
    {
        CHECK(write_rows(5U, 1U + 50U * i, 50U, 9U) == QUIL_OK);
        CHECK(write_rows(0U, 1U + 57U * i, 40U, 1U) == QUIL_OK);
    }
    CHECK(rows_are(0U, 1U, 600U, 1U) && rows_are(1U, 1U, 10U, 2U) && rows_are(5U, 1U, 500U, 9U));
    CHECK(boot() == QUIL_OK && rows_are(0U, 1U, 600U, 1U) && rows_are(5U, 1U, 500U, 9U));
    (void)walk_reachable();
    /* Right after the persistence the chunks are loaded. */
    flash_sim_restore(sim, after_persistence);
    flash_sim_destroy(after_persistence);
    CHECK(boot() == QUIL_OK);
    CHECK(quil_in_use_bitmap_test_(&db, unreached));
    (void)walk_reachable();
    CHECK(rows_are(0U, 1U, 600U, 1U) && rows_are(1U, 1U, 10U, 2U));
    CHECK(reports == 0U);
}

/* ---- What a boot reads ------------------------------------------------------------ */

/* Device bytes one boot reads. */
static uint64_t boot_read_bytes(void)
{
    const uint64_t before = flash_sim_totals(sim).read_bytes;
    CHECK(boot() == QUIL_OK);
    return flash_sim_totals(sim).read_bytes - before;
}

/* A boot of a device written without damage reads the superblock ring and
   what marks the trees' blocks in use, not the trees: with thirty times the
   rows in three index trees (one of two replicas), whose short values never
   go to a chain, it reads at most twice the bytes, the first boot after the
   writes, a boot with nothing written since and one after a commit of one
   row, which is what a power cut between transactions leaves. Each stays
   under a tenth of the device. */
static void check_boot_cost(void)
{
    static const uint32_t slots[] = {INDEX_SLOT(0U), INDEX_SLOT(1U), INDEX_SLOT(2U)};
    static const uint32_t rows[] = {100U, 3000U};
    static const char *const phases[] = {"first", "again", "commit"};
    uint64_t read[2][3];
    uint32_t size;
    uint32_t p;
    for (size = 0U; size < 2U; ++size)
    {
        uint32_t first;
        uint32_t s;
        formatted_device();
        for (first = 1U; first <= rows[size]; first += 100U)
        {
            for (s = 0U; s < sizeof(slots) / sizeof(slots[0]); ++s)
            {
                CHECK(write_rows(slots[s], first, 100U, s) == QUIL_OK);
            }
        }
        read[size][0] = boot_read_bytes();
        read[size][1] = boot_read_bytes();
        CHECK(write_rows(slots[0], rows[size] + 1U, 1U, 0U) == QUIL_OK);
        read[size][2] = boot_read_bytes();
        CHECK(rows_are(slots[0], 1U, rows[size] + 1U, 0U) && rows_are(slots[2], 1U, rows[size], 2U));
    }
    for (p = 0U; p < 3U; ++p)
    {
        if (read[1][p] > 2U * read[0][p] || read[1][p] * 10U > (uint64_t)QUIL_BLOCK_COUNT * QUIL_BLOCK_SIZE)
        {
            printf("boot %s: %llu bytes read at %u rows, %llu at %u\n", phases[p], (unsigned long long)read[0][p], (unsigned)rows[0], (unsigned long long)read[1][p], (unsigned)rows[1]);
            failures++;
        }
    }
    CHECK(reports == 0U);
}

/* ---- Lock set-up that fails ----------------------------------------------------- */

#ifdef INIT_CHECKS_WRAP_LOCKS
/* The lock and condition initialisers, wrapped by the linker (--wrap) so
   that the n-th call fails. */
static uint32_t lock_inits;
static uint32_t failing_lock_init; /* counted from 1; 0: none fails */

static bool lock_init_fails(void)
{
    return ++lock_inits == failing_lock_init;
}

#if INIT_CHECKS_WRAP_LOCKS == 1
int __real_pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *a);
int __real_pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *a);
int __wrap_pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *a);
int __wrap_pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *a);

int __wrap_pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *a)
{
    return lock_init_fails() ? 11 : __real_pthread_mutex_init(m, a);
}

int __wrap_pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *a)
{
    return lock_init_fails() ? 11 : __real_pthread_cond_init(c, a);
}
#else
int __real_mtx_init(mtx_t *m, int type);
int __real_cnd_init(cnd_t *c);
int __wrap_mtx_init(mtx_t *m, int type);
int __wrap_cnd_init(cnd_t *c);

int __wrap_mtx_init(mtx_t *m, int type)
{
    return lock_init_fails() ? thrd_error : __real_mtx_init(m, type);
}

int __wrap_cnd_init(cnd_t *c)
{
    return lock_init_fails() ? thrd_nomem : __real_cnd_init(c);
}
#endif

/* Every lock that init and format set up is used by later calls: when any
   of them cannot be set up, both entries refuse with QUIL_ERR_PARAM, write
   nothing, and leave the handle closed. */
static void check_lock_setup_failures(void)
{
    uint32_t calls;
    uint32_t n;
    formatted_device();
    lock_inits = 0U;
    failing_lock_init = 0U;
    CHECK(boot() == QUIL_OK);
    calls = lock_inits;
    CHECK(calls >= 4U);
    for (n = 1U; n <= calls; ++n)
    {
        uint64_t writes_before = device_writes();
        lock_inits = 0U;
        failing_lock_init = n;
        CHECK(boot() == QUIL_ERR_PARAM);
        CHECK(db.init_magic != QUIL_INIT_MAGIC);
        lock_inits = 0U;
        memset(&db, 0, sizeof(db));
        CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption, DB_ID + 1U) == QUIL_ERR_PARAM);
        CHECK(db.init_magic != QUIL_INIT_MAGIC);
        CHECK(device_writes() == writes_before);
    }
    failing_lock_init = 0U;
    CHECK(boot() == QUIL_OK && rows_are(0U, 1U, 0U, 0U));
}
#endif

/* ---- The init cases ------------------------------------------------------------ */

typedef enum
{
    SETUP_ERASED,        /* nothing was ever formatted */
    SETUP_RING,          /* a ring seeded at (commit, floor), version and checksum patched when set */
    SETUP_FORMATTED,     /* format, rows in two trees, then a restart */
    SETUP_RING_UNREADABLE, /* formatted, then every read fails */
    SETUP_RING_DAMAGED,  /* rows in two trees, the programmed bytes of every ring block garbled */
    SETUP_RING_ERASED,   /* rows in two trees, every ring block erased */
    SETUP_FORMAT_CUT,    /* the first format cut in half where it seeds the ring */
    SETUP_GARBAGE,       /* never formatted, every byte pseudo-random */
    SETUP_ZEROED         /* never formatted, every byte 0 */
} init_setup_t;

typedef struct
{
    const char *name;
    init_setup_t setup;
    uint64_t commit;           /* SETUP_RING */
    uint64_t floor;
    int32_t version_shift;     /* added to the compiled schema version */
    uint32_t checksum;         /* replaces the stored checksum when not 0 */
    uint32_t inits;            /* inits in a row, each on a fresh handle */
    quil_status_t expect;
    uint64_t expect_seq;       /* commit_seq and seq_high_water after the last init */
} init_case_t;

/* Each device block of every ring block erased, or its bytes up to its
   last programmed one replaced by seeded random bytes; a setup for the
   whole device fills every device block so. */
static void garble_blocks(uint64_t first, uint64_t count, bool erase, bool zero)
{
    static uint8_t bytes[QUIL_PHYSICAL_BLOCK_SIZE];
    uint64_t state = UINT64_C(0x6A5B1E);
    uint64_t device;
    for (device = first; device < first + count; ++device)
    {
        const uint8_t *data = flash_sim_block_data(sim, device);
        uint32_t used = QUIL_PHYSICAL_BLOCK_SIZE;
        uint32_t i;
        if (erase)
        {
            CHECK(flash_sim_erase(sim, device) == 0);
            continue;
        }
        while (!zero && used > 0U && data[used - 1U] == 0xFFU)
        {
            --used;
        }
        for (i = 0U; i < used; ++i)
        {
            state = state * UINT64_C(6364136223846793005) + UINT64_C(1442695040888963407);
            bytes[i] = zero ? 0U : (uint8_t)(state >> 56);
        }
        if (used > 0U)
        {
            flash_sim_poke(sim, device, 0U, bytes, used);
        }
    }
}

static void garble_ring(bool erase)
{
    uint32_t b;
    for (b = 0U; b < QUIL_SB_TOTAL; ++b)
    {
        garble_blocks(quil_logical_to_physical_block(b) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL, QUIL_BLOCKS_PER_LOGICAL, erase, false);
    }
}

static quil_status_t no_work(quil_txn_t *txn, void *ctx)
{
    (void)txn;
    (void)ctx;
    return QUIL_OK;
}

/* A handle that init left closed over a database's blocks: no call reads
   or writes the device through it, and a format on the same handle, which
   gives up the rows, opens an empty database. */
static void check_closed_over_rows(void)
{
    const uint64_t calls_before = device_calls();
    CHECK(quil_transaction_read(&db, no_work, NULL) == QUIL_ERR_PARAM);
    CHECK(quil_transaction_write(&db, no_work, NULL) == QUIL_ERR_PARAM);
    CHECK(quil_repair_step(&db) == QUIL_ERR_PARAM);
    CHECK(quil_repair_full(&db) == QUIL_ERR_PARAM);
    CHECK(quil_free_blocks(&db) == 0U && quil_used_blocks(&db) == 0U);
    CHECK(device_calls() == calls_before);
    CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption, DB_ID + 2U) == QUIL_OK);
    CHECK(rows_are(0U, 100U, 0U, 7U) && rows_are(INDEX_SLOT(1U), 500U, 0U, 9U));
    CHECK(boot() == QUIL_OK && rows_are(0U, 100U, 0U, 7U));
}

static void check_init_case(const init_case_t *c)
{
    uint64_t writes_before;
    uint64_t last_seq = 0U;
    uint8_t last_active = QUIL_SB_SLOT_NONE;
    quil_status_t st = QUIL_OK;
    uint32_t i;
    uint32_t failures_before = (uint32_t)failures;
    switch (c->setup)
    {
        case SETUP_ERASED:
            fresh_device();
            break;
        case SETUP_RING:
            formatted_device();
            db.superblock.seq_floor = c->floor;
            seed_ring(c->commit, c->version_shift != 0 ? (uint32_t)((int32_t)QUIL_SCHEMA_VERSION + c->version_shift) : 0U, c->checksum);
            break;
        case SETUP_FORMATTED:
        case SETUP_RING_UNREADABLE:
        case SETUP_RING_DAMAGED:
        case SETUP_RING_ERASED:
            formatted_device();
            CHECK(write_rows(0U, 100U, 40U, 7U) == QUIL_OK);
            CHECK(write_rows(INDEX_SLOT(1U), 500U, 40U, 9U) == QUIL_OK);
            if (c->setup == SETUP_RING_UNREADABLE)
            {
                fail_everything(FLASH_SIM_OP_READ);
            }
            if (c->setup == SETUP_RING_DAMAGED || c->setup == SETUP_RING_ERASED)
            {
                CHECK(boot() == QUIL_OK);
                garble_ring(c->setup == SETUP_RING_ERASED);
            }
            break;
        case SETUP_FORMAT_CUT:
            fresh_device();
            /* The erase of ring block 0, then its first record. */
            flash_sim_arm_power_cut(sim, 2U, FLASH_SIM_TEAR_HALF, 0U);
            memset(&db, 0, sizeof(db));
            CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption, DB_ID) != QUIL_OK);
            flash_sim_reboot(sim);
            break;
        case SETUP_GARBAGE:
        case SETUP_ZEROED:
            fresh_device();
            garble_blocks(0U, QUIL_PHYSICAL_BLOCK_COUNT, false, c->setup == SETUP_ZEROED);
            break;
    }
    writes_before = device_writes();
    for (i = 0U; i < c->inits; ++i)
    {
        st = boot();
        if (st == QUIL_OK)
        {
            /* Each init moves the ring to a fresh pair past the last. */
            CHECK(db.sb_blocks_state.active_set[0] != last_active);
            CHECK(db.superblock.commit_seq > last_seq);
            last_active = db.sb_blocks_state.active_set[0];
            last_seq = db.superblock.commit_seq;
        }
    }
    CHECK(st == c->expect);
    if (st != QUIL_OK)
    {
        CHECK(db.init_magic != QUIL_INIT_MAGIC);
        /* Refused before anything was written. */
        CHECK(device_writes() == writes_before);
        if (c->setup == SETUP_RING_DAMAGED || c->setup == SETUP_RING_ERASED)
        {
            check_closed_over_rows();
        }
    }
    else
    {
        CHECK(db.init_magic == QUIL_INIT_MAGIC);
        CHECK(db.superblock.commit_seq == db.seq_high_water);
        CHECK(c->expect_seq == 0U || db.superblock.commit_seq == c->expect_seq);
        CHECK(c->setup != SETUP_RING || db.superblock.seq_floor == c->floor);
        /* The ring holds the image init wrote, and the baseline of the next
           delta is that image; readers start on it. */
        CHECK(read_mounted(&mounted));
        CHECK(same_superblock(&mounted.superblock, &db.superblock));
        CHECK(same_superblock(&db.sb_baseline, &db.superblock));
        CHECK(same_superblock(&db.committed_sb[0], &db.superblock));
        CHECK(db.superblock.marker_stacks_count == 0U);
        if (c->setup == SETUP_FORMATTED)
        {
            CHECK(rows_are(0U, 100U, 40U, 7U));
            CHECK(rows_are(INDEX_SLOT(1U), 500U, 40U, 9U));
            /* The first write after init raises the durable floor past the
               new sequence before using it. */
            CHECK(write_rows(0U, 140U, 1U, 7U) == QUIL_OK);
            CHECK(read_mounted(&mounted) && mounted.superblock.seq_floor > mounted.superblock.commit_seq);
            CHECK(boot() == QUIL_OK && rows_are(0U, 100U, 41U, 7U));
        }
    }
    flash_sim_clear_faults(sim);
    if ((uint32_t)failures != failures_before)
    {
        printf("init case: %s (status %d)\n", c->name, (int)st);
    }
}

/* The handle rules of both entries: NULL arguments, a handle already open or
   whose memory happens to hold the magic, and database id 0. */
static void check_handle_rules(void)
{
    static const struct
    {
        bool format;
        uint32_t null_arg; /* 0 none, 1 db, 2 read, 3 erase, 4 write */
        bool magic;        /* the handle holds the magic already */
        uint64_t id;
    } cases[] = {
        {false, 1U, false, DB_ID}, {false, 2U, false, DB_ID}, {false, 3U, false, DB_ID}, {false, 4U, false, DB_ID},
        {true, 1U, false, DB_ID},  {true, 2U, false, DB_ID},  {true, 3U, false, DB_ID},  {true, 4U, false, DB_ID},
        {false, 0U, true, DB_ID},  {true, 0U, true, DB_ID},   {true, 0U, false, 0U},
    };
    uint32_t i;
    formatted_device();
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        quil_db_t *handle = cases[i].null_arg == 1U ? NULL : &db;
        quil_read_block_fn read_fn = cases[i].null_arg == 2U ? NULL : flash_sim_quil_read_block;
        quil_erase_block_fn erase_fn = cases[i].null_arg == 3U ? NULL : flash_sim_quil_erase_block;
        quil_write_block_fn write_fn = cases[i].null_arg == 4U ? NULL : flash_sim_quil_write_block;
        uint64_t calls_before = device_calls();
        quil_status_t st;
        memset(&db, 0, sizeof(db));
        db.seq_high_water = 77U;
        db.init_magic = cases[i].magic ? QUIL_INIT_MAGIC : 0U;
        if (cases[i].format)
        {
            st = quil_format(handle, read_fn, erase_fn, write_fn, sim, on_corruption, cases[i].id);
        }
        else
        {
            st = quil_init(handle, read_fn, erase_fn, write_fn, sim, on_corruption);
        }
        CHECK(st == QUIL_ERR_PARAM);
        /* The handle is left as it was and the device untouched. */
        CHECK(db.seq_high_water == 77U);
        CHECK(device_calls() == calls_before);
        if (failures != 0)
        {
            printf("handle case %u\n", (unsigned)i);
            return;
        }
    }
    /* Init on erased flash leaves the handle closed; format opens it; a
       second entry on the open handle is refused; a fresh handle opens the
       same database. */
    fresh_device();
    memset(&db, 0, sizeof(db));
    CHECK(quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, NULL) == QUIL_NEEDS_FORMATTING);
    CHECK(db.init_magic != QUIL_INIT_MAGIC);
    CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, NULL, DB_ID) == QUIL_OK);
    CHECK(db.superblock.commit_seq == 1U && db.superblock.seq_floor == 1U + QUIL_SEQ_RESERVATION_BATCH && db.seq_high_water == 1U);
    CHECK(quil_disk_block_id_widen_(db.superblock.alloc_cursor) == QUIL_METADATA_BLOCKS && db.superblock.bad_block_chain_head == 0U);
    CHECK(db.sb_blocks_state.active_set[0] == 0U && db.sb_blocks_state.active_set[1] == 1U);
    CHECK(quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, NULL) == QUIL_ERR_PARAM);
    CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, NULL, DB_ID) == QUIL_ERR_PARAM);
    CHECK(write_rows(1U, 1U, 30U, 3U) == QUIL_OK);
    CHECK(boot() == QUIL_OK && rows_are(1U, 1U, 30U, 3U));
}

static void check_init_cases(void)
{
    static const init_case_t cases[] = {
        {"erased flash", SETUP_ERASED, 0U, 0U, 0, 0U, 1U, QUIL_NEEDS_FORMATTING, 0U},
        {"last commit 40, floor 1025", SETUP_RING, 40U, 1025U, 0, 0U, 1U, QUIL_OK, 1026U},
        {"last commit 1026, floor 1025", SETUP_RING, 1026U, 1025U, 0, 0U, 1U, QUIL_OK, 1027U},
        {"two inits in a row", SETUP_RING, 40U, 1025U, 0, 0U, 2U, QUIL_OK, 1027U},
        {"earlier schema version", SETUP_RING, 40U, 1025U, -1, 0U, 1U, QUIL_ERR_SCHEMA, 0U},
        {"later schema version", SETUP_RING, 40U, 1025U, 1, 0U, 1U, QUIL_ERR_SCHEMA, 0U},
        {"other schema checksum", SETUP_RING, 40U, 1025U, 0, 0x5EEDU, 1U, QUIL_ERR_SCHEMA, 0U},
        {"rows in two trees", SETUP_FORMATTED, 0U, 0U, 0, 0U, 2U, QUIL_OK, 0U},
        {"every ring read fails", SETUP_RING_UNREADABLE, 0U, 0U, 0, 0U, 1U, QUIL_ERR_IO, 0U},
        {"ring garbled over rows", SETUP_RING_DAMAGED, 0U, 0U, 0, 0U, 2U, QUIL_ERR_CORRUPT, 0U},
        {"ring erased over rows", SETUP_RING_ERASED, 0U, 0U, 0, 0U, 2U, QUIL_ERR_CORRUPT, 0U},
        {"first format cut short", SETUP_FORMAT_CUT, 0U, 0U, 0, 0U, 1U, QUIL_NEEDS_FORMATTING, 0U},
        {"flash of random bytes", SETUP_GARBAGE, 0U, 0U, 0, 0U, 1U, QUIL_NEEDS_FORMATTING, 0U},
        {"flash of zeros", SETUP_ZEROED, 0U, 0U, 0, 0U, 1U, QUIL_NEEDS_FORMATTING, 0U},
    };
    uint32_t i;
    CHECK(QUIL_SCHEMA_VERSION > 1U);
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        check_init_case(&cases[i]);
    }
    check_handle_rules();
}

/* The ring loses its newest pair after commits that appended records to
   blocks the older pair's trees still reach: init opens at the older pair,
   reports the lost commits once for each table (they may have written any)
   and sets their records apart, so that no later commit, however far its sequence goes,
   and no restart makes them visible; what was committed after the loss
   stays. Rows the lost commits deleted are back. */
static uint32_t live_tables(void)
{
    uint32_t n = 0U;
    uint32_t t;
    for (t = 0U; t < QUIL_SB_TABLE_CAPACITY; ++t)
    {
        n += quil_table_live_[t] != 0U ? 1U : 0U;
    }
    return n;
}

static void check_lost_newest_pair(void)
{
    quil_block_ref_t ring;
    uint32_t r;
    uint32_t i;
    formatted_device();
    CHECK(write_rows(0U, 1U, 60U, 100U) == QUIL_OK);
    CHECK(write_rows(1U, 1U, 60U, 200U) == QUIL_OK);
    CHECK(boot() == QUIL_OK);
    /* Updated and new rows, in the leaves the older image names. */
    CHECK(write_rows(0U, 1U, 30U, 500U) == QUIL_OK);
    CHECK(write_rows(0U, 61U, 5U, 100U) == QUIL_OK);
    CHECK(write_and_delete_rows(1U, 1U, 10U, 700U, 41U, 20U) == QUIL_OK && rows_are(1U, 11U, 30U, 200U));
    memset(&ring, 0, sizeof(ring));
    for (r = 0U; r < QUIL_SB_ACTIVE; ++r)
    {
        ring.replicas[0] = db.sb_blocks_state.active_set[r];
        erase_replicas(&ring, 1U);
    }
    reports = 0U;
    tables_reported = 0U;
    CHECK(boot() == QUIL_OK);
    CHECK(reports == live_tables() && tables_reported == (1U << live_tables()) - 1U);
    CHECK(rows_are(0U, 1U, 60U, 100U) && rows_are(1U, 1U, 60U, 200U));
    /* Commits whose sequences pass those of the lost ones. */
    for (i = 0U; i < 8U; ++i)
    {
        CHECK(write_rows(3U, 1U + i, 1U, 0U) == QUIL_OK);
    }
    CHECK(rows_are(0U, 1U, 60U, 100U) && rows_are(1U, 1U, 60U, 200U));
    CHECK(write_rows(0U, 1U, 60U, 900U) == QUIL_OK);
    CHECK(boot() == QUIL_OK && reports == live_tables());
    CHECK(rows_are(0U, 1U, 60U, 900U) && rows_are(1U, 1U, 60U, 200U) && rows_are(3U, 1U, 8U, 0U));
}

/* ---- Ring blocks that fail under init ---------------------------------------- */

/* Erases and programs that reached a ring block's device blocks. */
static uint64_t ring_block_calls(uint8_t block)
{
    const uint64_t first = quil_logical_to_physical_block(block) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
    uint64_t calls = 0U;
    uint64_t d;
    for (d = 0U; d < QUIL_BLOCKS_PER_LOGICAL; ++d)
    {
        const flash_sim_counters_t c = flash_sim_block_counters(sim, first + d);
        calls += c.erases + c.programs;
    }
    return calls;
}

/* The two ring blocks after the pair in force fail every erase, or every
   program: the first restart's rotation meets them and must record them,
   so that no later start, and no commit as the ring goes round, tries
   them again, while every start opens. */
static void check_ring_blocks_failing_under_init(void)
{
    static const flash_sim_op_t ops[] = {FLASH_SIM_OP_ERASE, FLASH_SIM_OP_PROGRAM};
    uint32_t o;
    for (o = 0U; o < sizeof(ops) / sizeof(ops[0]); ++o)
    {
        uint8_t last;
        uint8_t failing[2];
        uint64_t met[2] = {0U, 0U};
        uint32_t turned = 0U;
        uint32_t start;
        uint32_t k;
        formatted_device();
        CHECK(write_rows(0U, 1U, 20U, 100U) == QUIL_OK);
        last = db.sb_blocks_state.active_set[0] > db.sb_blocks_state.active_set[1] ? db.sb_blocks_state.active_set[0] : db.sb_blocks_state.active_set[1];
        failing[0] = (uint8_t)((last + 1U) % QUIL_SB_TOTAL);
        failing[1] = (uint8_t)((last + 2U) % QUIL_SB_TOTAL);
        for (k = 0U; k < 2U; ++k)
        {
            CHECK(fail_replica(sim, failing[k], ops[o]));
            turned |= 1U << failing[k];
        }
        for (start = 1U; start <= 24U; ++start)
        {
            const quil_status_t st = boot();
            if (st != QUIL_OK)
            {
                printf("FAIL failing %s: start %u returned %d\n", ops[o] == FLASH_SIM_OP_ERASE ? "erases" : "programs", (unsigned)start, (int)st);
                failures++;
                break;
            }
            for (k = 0U; k < 2U && start == 1U; ++k)
            {
                met[k] = ring_block_calls(failing[k]);
                CHECK(met[k] > 0U);
            }
            /* A turn of the ring under commits, between starts. */
            for (k = 0U; start == 8U && turned != (1U << QUIL_SB_TOTAL) - 1U && k < 20000U; ++k)
            {
                CHECK(write_rows(1U, k % 50U, 1U, k) == QUIL_OK);
                turned |= 1U << db.sb_blocks_state.active_set[0];
                turned |= 1U << db.sb_blocks_state.active_set[1];
            }
        }
        CHECK(turned == (1U << QUIL_SB_TOTAL) - 1U);
        for (k = 0U; k < 2U; ++k)
        {
            if (ring_block_calls(failing[k]) != met[k])
            {
                printf("FAIL failing %s: ring block %u took %llu calls after the start that met it\n", ops[o] == FLASH_SIM_OP_ERASE ? "erases" : "programs", (unsigned)failing[k], (unsigned long long)(ring_block_calls(failing[k]) - met[k]));
                failures++;
            }
        }
        CHECK(rows_are(0U, 1U, 20U, 100U));
        flash_sim_clear_faults(sim);
    }
}

/* The sequence of a ring block's last record, 0 for a block without one. */
static uint64_t ring_block_seq(uint8_t block)
{
    quil_block_ref_t ref;
    uint32_t count = 0U;
    uint64_t seq = 0U;
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = block;
    if (quil_cache_record_count(&db.rcache, &ref, 1U, QUIL_OWNER_SB, &count) != QUIL_CACHE_OK || count == 0U)
    {
        return 0U;
    }
    return quil_cache_read_record(&db.rcache, &ref, 1U, QUIL_OWNER_SB, count - 1U, NULL, NULL, 0U, NULL, &seq) == QUIL_CACHE_OK ? seq : 0U;
}

/* Every ring block but the pair that holds the superblock in force fails
   for good, so that init has no fresh pair for its image: it opens the
   device on the durable superblock all the same, every row readable, also
   where a block of the last commit took no marker (its records count as
   they are, with no later commit to move the sequence on). Writes answer
   QUIL_ERR_FULL before they write anything, a repair cycle finds no tree
   to mend (one that must finish the commit answers QUIL_ERR_FULL), and
   every restart opens the same state. Nothing is reported lost. */
static void check_ring_worn_out(void)
{
    static const struct
    {
        const char *name;
        bool unmarked; /* a block of the last commit took no marker */
    } cases[] = {
        {"rows of commits", false},
        {"a block of the last commit without its marker", true},
    };
    size_t c;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        uint64_t newest = 0U;
        uint8_t b;
        uint32_t start;
        if (cases[c].unmarked)
        {
            quil_marker_stack_t every = stack_of(0U, 0U, 0U);
            build_unmarked_trees();
            store_stacks(1U, &every);
            fail_blocks(&trees.l2, 1U, FLASH_SIM_OP_PROGRAM);
        }
        else
        {
            formatted_device();
            CHECK(write_rows(0U, 1U, 20U, 100U) == QUIL_OK && write_rows(1U, 1U, 20U, 200U) == QUIL_OK);
            CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
        }
        for (b = 0U; b < QUIL_SB_TOTAL; ++b)
        {
            newest = ring_block_seq(b) > newest ? ring_block_seq(b) : newest;
        }
        for (b = 0U; b < QUIL_SB_TOTAL; ++b)
        {
            /* The erase of its first device block: a rotation erases a
               ring block before it programs it. */
            flash_sim_fault_t fault;
            memset(&fault, 0, sizeof fault);
            fault.op = FLASH_SIM_OP_ERASE;
            fault.block = quil_logical_to_physical_block(b) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
            fault.count = FLASH_SIM_FOREVER;
            CHECK(ring_block_seq(b) == newest || flash_sim_add_fault(sim, &fault));
        }
        for (start = 0U; start < 2U; ++start)
        {
            CHECK(boot() == QUIL_OK);
            CHECK(db.commit_pending_ == cases[c].unmarked);
            CHECK(cases[c].unmarked ? visible_rows() == 0x3FU : rows_are(0U, 1U, 20U, 100U) && rows_are(1U, 1U, 20U, 200U));
            CHECK(write_rows(0U, 5U, 1U, 7U) == QUIL_ERR_FULL);
            CHECK(quil_repair_full(&db) == (cases[c].unmarked ? QUIL_ERR_FULL : QUIL_OK));
            CHECK(cases[c].unmarked ? visible_rows() == 0x3FU : rows_are(0U, 1U, 20U, 100U) && rows_are(1U, 1U, 20U, 200U));
        }
        CHECK(reports == 0U && flagged_trees() == 0U);
        flash_sim_clear_faults(sim);
        printf("ring worn out: %s\n", cases[c].name);
    }
}

/* The block the allocator hands out next. */
static uint64_t next_free_block(void)
{
    const uint64_t limit = (uint64_t)QUIL_BLOCK_COUNT - (uint64_t)QUIL_RESERVED_BLOCKS;
    uint64_t block = quil_disk_block_id_widen_(db.superblock.alloc_cursor);
    uint64_t n;
    for (n = 0U; n < limit; ++n, ++block)
    {
        if (block < (uint64_t)QUIL_METADATA_BLOCKS || block >= limit)
        {
            block = QUIL_METADATA_BLOCKS;
        }
        if (!quil_in_use_bitmap_test_(&db, block) && !quil_bad_block_test_(&db, quil_logical_to_physical_block(block)))
        {
            return block;
        }
    }
    return 0U;
}

/* The write that raises the floor at a transaction's begin carries the
   sequence of the image before it. Where it went to a fresh pair and the
   pair it left began with that sequence too (init's own), a cut before that
   pair was blanked leaves two images of one sequence, the older with the
   lower floor. Records of transactions that never committed stand under
   sequences the newer floor reserved. A restart must give none of those
   out again: a transaction that fails on a block that will not take its
   program keeps nothing, run again it commits, and nothing it did not write
   becomes visible, with no loss reported and no tree to rebuild. */
static void check_floor_of_a_pair_at_one_sequence(void)
{
    uint8_t image[QUIL_SB_DISK_BYTES];
    quil_block_ref_t worn;
    quil_block_ref_t old_pair;
    quil_block_ref_t leaf;
    uint64_t commit;
    uint32_t count = 0U;
    uint32_t i;
    size_t len;
    batch_t b[2];
    formatted_device();
    CHECK(write_rows(0U, 1U, 40U, 100U) == QUIL_OK);
    CHECK(boot() == QUIL_OK);
    commit = db.superblock.commit_seq;
    CHECK(db.superblock.seq_floor <= commit);
    memset(&old_pair, 0, sizeof(old_pair));
    old_pair.replicas[0] = db.sb_blocks_state.active_set[0];
    /* The reservation's image, seeded on a fresh pair; the cut spares the
       old one. */
    db.seq_high_water = commit + 1U;
    db.superblock.seq_floor = db.seq_high_water + QUIL_SEQ_RESERVATION_BATCH;
    len = quil_superblock_pack_(&db.superblock, image);
    CHECK(len > 0U && quil_sb_blocks_rotate_active(&db.rcache, image, (uint16_t)len, commit, &db.sb_blocks_state) == QUIL_CACHE_OK);
    CHECK(quil_cache_record_count(&db.rcache, &old_pair, 1U, QUIL_OWNER_SB, &count) == QUIL_CACHE_OK && count == 1U);
    /* Rows of transactions that never committed, one under each of the
       next sequences, in the leaf the committed tree names. */
    leaf = *slot_root(1U);
    writer_on();
    for (i = 0U; i < 6U; ++i)
    {
        (void)put_row(&leaf, 1U, 41U + i, 7U, commit + 1U + i);
    }
    quil_cache_seal_all_dirty_(&db.rcache);
    CHECK(boot() == QUIL_OK);
    CHECK(db.seq_high_water > commit + QUIL_SEQ_RESERVATION_BATCH);
    /* A fresh block that takes no program: the transaction fails, its block
       is retired, and run again it commits. */
    memset(&worn, 0, sizeof(worn));
    worn.replicas[0] = next_free_block();
    fail_blocks(&worn, 1U, FLASH_SIM_OP_PROGRAM);
    b[0] = batch_of(3U, 1U, 5U, 7U);
    b[1] = batch_of(0U, 100U, 5U, 900U);
    CHECK(quil_transaction_write(&db, two_batches_fn, b) == QUIL_ERR_IO);
    CHECK(quil_transaction_write(&db, two_batches_fn, b) == QUIL_OK);
    CHECK(write_rows(0U, 200U, 3U, 50U) == QUIL_OK);
    for (i = 0U; i < 2U; ++i)
    {
        uint32_t k;
        CHECK(rows_are(0U, 1U, 40U, 100U));
        for (k = 41U; k <= 46U; ++k)
        {
            CHECK(rows_are(0U, k, 0U, 0U));
        }
        CHECK(rows_are(0U, 100U, 5U, 900U) && rows_are(0U, 200U, 3U, 50U) && rows_are(3U, 1U, 5U, 7U));
        /* The retired block asks the repair walk to start over; no tree
           is flagged. */
        CHECK(reports == 0U && flags_of(&db) == (db.retire_pending_remap_ ? 1U : 0U));
        CHECK(i == 1U || boot() == QUIL_OK);
    }
    /* A device without the retired block for the checks after. */
    fresh_device();
}

/* The power goes at the commit of a transaction whose records are on
   flash: two batches written, every dirty block sealed, then the cut. */
static quil_status_t cut_at_commit_fn(quil_txn_t *txn, void *ctx)
{
    const quil_status_t st = two_batches_fn(txn, ctx);
    (void)quil_cache_seal_all_dirty_(&txn->db->rcache);
    flash_sim_arm_power_cut(sim, 1U, FLASH_SIM_TEAR_NONE, 0U);
    return st;
}

/* The same two images of one sequence, left by a ring block that takes no
   program: the write that raises the floor at a transaction's begin fails
   on one block of the pair in force and goes to a fresh pair under the
   same sequence, and the block that failed is never erased again, so it
   keeps init's image, with the lower floor, for as long as that sequence
   is the newest. With a bad-block chain begun already, the block's entry
   changes no chain head, and the fresh pair holds its image alone, as the
   failed block does. A purge cut short there leaves its deletes, and new
   rows beside them, under the sequences the newer floor reserved. The
   restart must give none of those out again: no deleted row goes missing,
   no row the cut transaction wrote appears, and nothing is reported or
   flagged. Either block of the pair fails. */
static void check_floor_past_a_failed_ring_block(void)
{
    uint32_t r;
    for (r = 0U; r < QUIL_SB_ACTIVE; ++r)
    {
        quil_block_ref_t worn;
        uint64_t commit;
        quil_status_t st;
        batch_t b[2];
        uint32_t i;
        formatted_device();
        CHECK(write_rows(0U, 1U, 40U, 100U) == QUIL_OK);
        memset(&worn, 0, sizeof(worn));
        worn.replicas[0] = next_free_block();
        fail_blocks(&worn, 1U, FLASH_SIM_OP_PROGRAM);
        CHECK(write_rows(3U, 1U, 5U, 7U) == QUIL_ERR_IO && write_rows(3U, 1U, 5U, 7U) == QUIL_OK);
        CHECK(boot() == QUIL_OK);
        commit = db.superblock.commit_seq;
        CHECK(db.superblock.seq_floor <= commit);
        CHECK(fail_replica(sim, db.sb_blocks_state.active_set[r], FLASH_SIM_OP_PROGRAM));
        b[0] = batch_of(0U, 1U, 10U, 0U);
        b[0].msg = (uint8_t)QUIL_MSG_DELETE;
        b[1] = batch_of(0U, 41U, 6U, 100U);
        CHECK(quil_transaction_write(&db, cut_at_commit_fn, b) != QUIL_OK && flash_sim_power_lost(sim));
        flash_sim_reboot(sim);
        CHECK(boot() == QUIL_OK);
        CHECK(db.seq_high_water > commit + QUIL_SEQ_RESERVATION_BATCH);
        /* The ring may meet the failed block again: run again, it commits. */
        st = write_rows(0U, 200U, 3U, 50U);
        CHECK(st == QUIL_OK || (st == QUIL_ERR_IO && write_rows(0U, 200U, 3U, 50U) == QUIL_OK));
        for (i = 0U; i < 2U; ++i)
        {
            uint32_t k;
            CHECK(rows_are(0U, 1U, 40U, 100U) && rows_are(0U, 200U, 3U, 50U) && rows_are(3U, 1U, 5U, 7U));
            for (k = 41U; k <= 46U; ++k)
            {
                CHECK(rows_are(0U, k, 0U, 0U));
            }
            CHECK(reports == 0U && flags_of(&db) == (db.retire_pending_remap_ ? 1U : 0U));
            CHECK(i == 1U || boot() == QUIL_OK);
        }
    }
    /* A device without the retired blocks for the checks after. */
    fresh_device();
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    if (group[0] == '\0' || strcmp(group, "cases") == 0)
    {
        check_init_cases();
        check_lost_newest_pair();
        check_floor_of_a_pair_at_one_sequence();
        check_floor_past_a_failed_ring_block();
        CHECK(flagged_trees() == 0U);
    }
    if (group[0] == '\0' || strcmp(group, "stacks") == 0)
    {
        check_stack_cases();
        check_stamping_failures();
        check_unfinished_commits();
    }
#ifdef INIT_CHECKS_WRAP_LOCKS
    if (strcmp(group, "locks") == 0)
    {
        check_lock_setup_failures();
    }
#endif
    if (group[0] == '\0' || strcmp(group, "faults") == 0 || strcmp(group, "faults-full") == 0)
    {
        check_faults(strcmp(group, "faults-full") == 0);
    }
    if (group[0] == '\0' || strcmp(group, "ring") == 0)
    {
        check_ring_blocks_failing_under_init();
        check_ring_worn_out();
    }
    if (group[0] == '\0' || strcmp(group, "bitmap") == 0)
    {
        check_stored_bitmap();
    }
    if (group[0] == '\0' || strcmp(group, "boot") == 0)
    {
        check_boot_cost();
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
