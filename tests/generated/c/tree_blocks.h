/* The device and hand-built tree blocks shared by the check programs of the
 * tree engine: a handle on the RAM flash simulator in strict mode, blocks
 * allocated and filled record by record, and read faults. Included once, by
 * a check program compiled in one translation unit with the emitted runtime
 * text. Table slot 0 holds trees of one replica, slot 1 trees of two, slot 5
 * trees of three. */
#ifndef TREE_BLOCKS_H
#define TREE_BLOCKS_H

#include <stdio.h>
#include <string.h>

#include "generated/c/check.h"
#include "support/flash_sim_quil.h"
#include "generated/c/replica_faults.h"

#define DB_ID UINT64_C(0x5151000012345678)
#define TOP (QUIL_BETREE_MAX_DEPTH - 1U)

static flash_sim_t *sim;
static quil_db_t db;
static uint32_t reports;         /* data-loss reports */
static uint32_t tables_reported; /* a bit per table id a data-loss report named */
static uint32_t partial_reports; /* partial-result reports */
static uint32_t rebuild_reports; /* derived-tree rebuild reports */

static void on_violation(const char *message, void *ctx)
{
    (void)ctx;
    printf("flash rule broken: %s\n", message);
    failures++;
}

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    if (event == QUIL_CORRUPTION_DATA_LOSS)
    {
        ++reports;
        tables_reported |= table_id < 32U ? 1U << table_id : 0x80000000U;
    }
    if (event == QUIL_CORRUPTION_PARTIAL_RESULT)
    {
        ++partial_reports;
    }
    if (event == QUIL_CORRUPTION_DERIVED_REBUILT)
    {
        ++rebuild_reports;
    }
}

/* Trees flagged for repair on the handle: a table's own trees count once. */
static uint32_t flags_of(const quil_db_t *d)
{
    uint32_t n = d->retire_pending_remap_ ? 1U : 0U;
    uint32_t i;
    for (i = 0U; i < QUIL_SB_INDEX_CAPACITY; ++i)
    {
        n += d->derived_rebuild_pending_index[i] != 0U ? 1U : 0U;
    }
    for (i = 0U; i < QUIL_SB_FK_CAPACITY; ++i)
    {
        n += d->derived_rebuild_pending_fk[i] != 0U ? 1U : 0U;
    }
    return n;
}

static uint32_t flags_booted; /* flags of the boots since fresh_device() */

/* Trees flagged for repair since fresh_device(), over every boot. */
static uint32_t flagged_trees(void)
{
    return flags_booted + flags_of(&db);
}

/* Whether the tree of owner_id is flagged on the handle. */
static bool tree_flagged(uint16_t owner_id)
{
    uint32_t slot = (uint32_t)owner_id & 0x3FFFU;
    switch ((uint32_t)owner_id & 0xC000U)
    {
        case 0x0000U:
            return db.retire_pending_remap_;
        case 0x4000U:
            return slot < QUIL_SB_INDEX_CAPACITY && db.derived_rebuild_pending_index[slot] != 0U;
        default:
            return slot < QUIL_SB_FK_CAPACITY && db.derived_rebuild_pending_fk[slot] != 0U;
    }
}

/* A boot: the handle starts over, the flash stays. */
static void attach(void)
{
    /* A boot ends whatever write the thread ran. */
    quil_writer_leave_(&db);
    flags_booted += flags_of(&db);
    memset(&db, 0, sizeof(db));
    db.read_fn = flash_sim_quil_read_block;
    db.erase_fn = flash_sim_quil_erase_block;
    db.write_fn = flash_sim_quil_write_block;
    db.io_ctx = sim;
    db.corruption_fn = on_corruption;
    CHECK(quil_rcache_setup_(&db) == QUIL_OK);
    QUIL_LOCK_INIT(&db.writer_lock);
    QUIL_COMMIT_DRAIN_INIT(&db);
    db.rcache.database_id = DB_ID;
    db.superblock.database_id = DB_ID;
    db.superblock.schema_version = QUIL_SCHEMA_VERSION;
    db.superblock.seq_floor = UINT64_C(1) << 40;
    db.superblock.alloc_cursor = (quil_disk_block_id_t)QUIL_METADATA_BLOCKS;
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
    attach();
    reports = 0U;
    tables_reported = 0U;
    partial_reports = 0U;
    rebuild_reports = 0U;
    flags_booted = 0U;
}

/* An empty database on erased flash, as format leaves it. */
static void format_database(void)
{
    fresh_device();
    memset(&db, 0, sizeof(db));
    CHECK(quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption, DB_ID) == QUIL_OK);
}

static void writer_on(void)
{
    quil_writer_enter_(&db);
}

static uint16_t owner_of(uint8_t rc)
{
    return rc == 1U ? QUIL_OWNER_TABLE(0U) : (rc == 2U ? QUIL_OWNER_TABLE(1U) : QUIL_OWNER_TABLE(5U));
}

static quil_block_ref_t *slot_root(uint8_t rc)
{
    return &db.superblock.table_roots[rc == 1U ? 0U : (rc == 2U ? 1U : 5U)];
}

static quil_block_ref_t new_block(uint8_t rc, uint64_t tag)
{
    quil_block_ref_t ref;
    memset(&ref, 0, sizeof(ref));
    CHECK(quil_alloc_block_ref(&db, rc, &ref) == QUIL_OK);
    ref.tag = tag;
    CHECK(quil_cache_init_block(&db.rcache, &ref, rc, owner_of(rc)) == QUIL_CACHE_OK);
    return ref;
}

static void key_bytes(uint32_t key, uint8_t *out)
{
    out[0] = (uint8_t)(key >> 24);
    out[1] = (uint8_t)(key >> 16);
    out[2] = (uint8_t)(key >> 8);
    out[3] = (uint8_t)key;
}

static uint32_t append(const quil_block_ref_t *ref, uint8_t rc, uint8_t type, const uint8_t *payload, uint16_t length, uint64_t seq)
{
    uint32_t index = UINT32_MAX;
    CHECK(quil_cache_append_record(&db.rcache, ref, rc, owner_of(rc), type, payload, length, seq, &index) == QUIL_CACHE_OK);
    return index;
}

/* A row of a four-byte key and a four-byte value, both big-endian. */
static uint32_t put_row(const quil_block_ref_t *ref, uint8_t rc, uint32_t key, uint32_t value, uint64_t seq)
{
    uint8_t payload[32];
    uint8_t k[4];
    uint8_t v[4];
    key_bytes(key, k);
    key_bytes(value, v);
    return append(ref, rc, (uint8_t)QUIL_REC_LEAF_INSERT, payload, quil_pack_leaf_insert(payload, sizeof(payload), k, 4U, v, 4U), seq);
}

/* A row whose value is its key. */
static uint32_t put_leaf(const quil_block_ref_t *ref, uint8_t rc, uint32_t key, uint64_t seq)
{
    return put_row(ref, rc, key, key, seq);
}

static uint32_t put_leaf_delete(const quil_block_ref_t *ref, uint8_t rc, uint32_t key, uint64_t seq)
{
    uint8_t payload[8];
    uint8_t k[4];
    key_bytes(key, k);
    return append(ref, rc, (uint8_t)QUIL_REC_LEAF_DELETE, payload, quil_pack_leaf_delete(payload, sizeof(payload), k, 4U), seq);
}

/* Separator 0 is the empty separator. */
static uint32_t put_pivot(const quil_block_ref_t *ref, uint8_t rc, uint32_t sep, const quil_block_ref_t *child, uint64_t seq)
{
    uint8_t payload[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint8_t child_bytes[QUIL_FAT_PTR_BYTES_MAX];
    uint8_t k[4];
    key_bytes(sep, k);
    (void)quil_block_ref_pack(child, rc, child_bytes);
    return append(ref, rc, (uint8_t)QUIL_REC_INTERNAL_PIVOT, payload, quil_pack_internal_pivot(payload, sizeof(payload), k, sep == 0U ? 0U : 4U, child_bytes, rc), seq);
}

static void put_marker(const quil_block_ref_t *ref, uint8_t rc, uint64_t seq)
{
    (void)append(ref, rc, (uint8_t)QUIL_REC_COMMIT_MARKER, NULL, 0U, seq);
}

static bool holds_marker(const quil_block_ref_t *ref, uint8_t rc, uint64_t seq)
{
    uint64_t baseline = 0U;
    bool has_marker = false;
    CHECK(quil_cache_block_visibility(&db.rcache, ref, rc, owner_of(rc), seq, &baseline, &has_marker) == QUIL_CACHE_OK);
    return has_marker;
}

static uint32_t record_count(const quil_block_ref_t *ref, uint8_t rc)
{
    uint32_t count = 0U;
    CHECK(quil_cache_record_count(&db.rcache, ref, rc, owner_of(rc), &count) == QUIL_CACHE_OK);
    return count;
}

/* Every call of op on the device blocks of a block's replicas fails from
   now on. */
static void fail_blocks(const quil_block_ref_t *ref, uint8_t rc, flash_sim_op_t op)
{
    uint8_t r;
    for (r = 0U; r < rc; ++r)
    {
        CHECK(fail_replica(sim, ref->replicas[r], op));
    }
}

/* Every replica of a block erased, as a failed erase-and-rewrite leaves
   it, and the block gone from the cache. */
static void erase_replicas(const quil_block_ref_t *ref, uint8_t rc)
{
    uint8_t r;
    for (r = 0U; r < rc; ++r)
    {
        uint64_t first = quil_logical_to_physical_block(ref->replicas[r]) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
        uint64_t d;
        for (d = 0U; d < QUIL_BLOCKS_PER_LOGICAL; ++d)
        {
            CHECK(flash_sim_erase(sim, first + d) == 0);
        }
    }
    CHECK(quil_cache_invalidate(&db.rcache, ref->replicas[0]) == QUIL_CACHE_OK);
}

/* Every call of op fails from now on. */
static void fail_everything(flash_sim_op_t op)
{
    flash_sim_fault_t fault;
    memset(&fault, 0, sizeof(fault));
    fault.op = op;
    fault.block = FLASH_SIM_ANY_BLOCK;
    fault.count = FLASH_SIM_FOREVER;
    CHECK(flash_sim_add_fault(sim, &fault));
}

static void fail_reads(const quil_block_ref_t *ref, uint8_t rc)
{
    fail_blocks(ref, rc, FLASH_SIM_OP_READ);
    CHECK(quil_cache_invalidate(&db.rcache, ref->replicas[0]) == QUIL_CACHE_OK);
}

/* The superblock a restart would mount, read from the ring by a second
   handle over the same flash. */
static bool read_mounted(quil_db_t *out)
{
    memset(out, 0, sizeof(*out));
    out->read_fn = flash_sim_quil_read_block;
    out->erase_fn = flash_sim_quil_erase_block;
    out->write_fn = flash_sim_quil_write_block;
    out->io_ctx = sim;
    return quil_rcache_setup_(out) == QUIL_OK && quil_superblock_read(out) == QUIL_OK;
}

static void touch(const quil_block_ref_t *ref)
{
    quil_retire_bitmap_set_(db.touched_ancestor_bitmap_txn, ref->replicas[0]);
}

static void touch_everything(void)
{
    memset(db.touched_ancestor_bitmap_txn, 0xFF, sizeof(db.touched_ancestor_bitmap_txn));
}

/* A tree of n leaves, each holding one row of seq: up to fanout leaves
   under the root, else a level of inner nodes between them. */
static quil_block_ref_t build_tree(uint8_t rc, uint32_t n, uint32_t fanout, uint64_t seq, quil_block_ref_t *leaves)
{
    quil_block_ref_t root = new_block(rc, seq);
    quil_block_ref_t inner = root;
    uint32_t i;
    for (i = 0U; i < n; ++i)
    {
        leaves[i] = new_block(rc, seq);
        (void)put_leaf(&leaves[i], rc, 10U * i + 1U, seq);
    }
    if (n <= fanout)
    {
        for (i = 0U; i < n; ++i)
        {
            (void)put_pivot(&root, rc, i == 0U ? 0U : 10U * i + 1U, &leaves[i], seq);
        }
        return root;
    }
    for (i = 0U; i < n; ++i)
    {
        if (i % fanout == 0U)
        {
            inner = new_block(rc, seq);
            (void)put_pivot(&root, rc, i == 0U ? 0U : 10U * i + 1U, &inner, seq);
        }
        (void)put_pivot(&inner, rc, i % fanout == 0U ? 0U : 10U * i + 1U, &leaves[i], seq);
    }
    return root;
}

/* The write transaction of the checks. Not drained: a reader of the copy
   published before the commit, counted since before its begin, is still
   inside. A rollback is a commit of a failed callback. */
static quil_status_t txn_commit_drained(quil_writer_ctx_t *txn, bool previous_copy_drained)
{
    uint32_t slot = QUIL_SBSEQ_LOAD(&db.commit_epoch) & 1U;
    quil_status_t st;
    if (!previous_copy_drained)
    {
        txn->any_reader_active = true;
        QUIL_QUERY_INC(&db.query_count[slot]);
    }
    st = quil_transaction_write_commit_(&db, txn, QUIL_OK);
    if (!previous_copy_drained)
    {
        QUIL_QUERY_DEC(&db.query_count[slot]);
    }
    return st;
}

static void txn_roll_back(quil_writer_ctx_t *txn)
{
    (void)quil_transaction_write_commit_(&db, txn, QUIL_ERR_NOT_FOUND);
}

#endif
