/* Checks of the repair units on the RAM flash simulator: the scrub of one
 * block id with the dead-root repair, the cut of a dead subtree and the walk
 * over the table trees, called directly with the writer lock taken as the
 * repair machine takes it, and the cycle's scrub of the superblock ring and
 * the bad-block chain. Rows are written into the table trees of the
 * schema of repair_units_test.cc (owner: uint32 keys, blob: int32 keys and
 * two replicas, wide: uint16 keys and rows longer than two chunks) with the
 * tree insert inside real write transactions.
 * Usage: repair_unit_checks [damage|lost|quiet [full]|transient|state|writer|metadata] */
#include <pthread.h>
#include <stdlib.h>

#include "generated/c/tree_blocks.h"

#define OWNER 0U
#define BLOB 1U
#define WIDE 2U
#define OWNER_ROWS 300U
#define BLOB_ROWS 30U
#define WIDE_ROWS 12U

/* ---- Reports ---------------------------------------------------------------- */

typedef struct
{
    quil_corruption_event_t event;
    quil_table_id_t table;
    uint64_t block;
} report_t;

static report_t seen[64];
static uint32_t seen_count;

static void record_report(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)replica_idx;
    (void)ctx;
    if (seen_count < 64U)
    {
        seen[seen_count].event = event;
        seen[seen_count].table = table_id;
        seen[seen_count].block = block_id;
    }
    ++seen_count;
}

static uint32_t count_reports(quil_corruption_event_t event)
{
    uint32_t n = 0U;
    uint32_t i;
    for (i = 0U; i < seen_count && i < 64U; ++i)
    {
        n += seen[i].event == event ? 1U : 0U;
    }
    return n;
}

static bool reported(quil_corruption_event_t event, quil_table_id_t table, uint64_t block)
{
    uint32_t i;
    for (i = 0U; i < seen_count && i < 64U; ++i)
    {
        if (seen[i].event == event && seen[i].table == table && seen[i].block == block)
        {
            return true;
        }
    }
    return false;
}

/* ---- Rows ------------------------------------------------------------------- */

static uint8_t table_rc(uint32_t t)
{
    return quil_sb_table_replica_count_(db.superblock.schema_version, t);
}

static uint8_t key_of(uint32_t t, uint32_t id, uint8_t *out)
{
    if (t == WIDE)
    {
        out[0] = (uint8_t)(id >> 8);
        out[1] = (uint8_t)id;
        return 2U;
    }
    key_bytes(t == BLOB ? id ^ 0x80000000U : id, out);
    return 4U;
}

/* The stored value of row id of table t in version v: its length, and
   bytes that name the row and the version. */
static uint32_t value_len(uint32_t t, uint32_t id, uint32_t v)
{
    if (t == WIDE)
    {
        return (uint32_t)sizeof(quil_wide_row_t) - (v % 3U == 0U ? 0U : 1000U * (v % 3U));
    }
    if (t == BLOB)
    {
        return (id + v) % 4U == 0U ? 5000U + (id * 37U + v) % 2000U : 8U + (id + v) % 60U;
    }
    return (uint32_t)sizeof(quil_owner_row_t);
}

static uint8_t value_byte(uint32_t t, uint32_t id, uint32_t v, uint32_t i)
{
    return (uint8_t)(t * 131U + id * 7U + v * 13U + i);
}

static uint8_t value_buf[16384];
static uint8_t read_buf[16384];

static void fill_value(uint32_t t, uint32_t id, uint32_t v, uint32_t len)
{
    uint32_t i;
    for (i = 0U; i < len; ++i)
    {
        value_buf[i] = value_byte(t, id, v, i);
    }
}

static quil_status_t put(quil_txn_t *txn, uint32_t t, uint32_t id, uint32_t v)
{
    uint8_t key[4];
    uint8_t klen = key_of(t, id, key);
    uint32_t len = value_len(t, id, v);
    fill_value(t, id, v, len);
    return quil_betree_insert_msg(txn, &db.superblock.table_roots[t], QUIL_MSG_INSERT, key, klen, value_buf, len, &db.superblock.table_roots[t], table_rc(t), QUIL_OWNER_TABLE(t));
}

static quil_status_t erase_row(quil_txn_t *txn, uint32_t t, uint32_t id)
{
    uint8_t key[4];
    uint8_t klen = key_of(t, id, key);
    return quil_betree_insert_msg(txn, &db.superblock.table_roots[t], QUIL_MSG_DELETE, key, klen, NULL, 0U, &db.superblock.table_roots[t], table_rc(t), QUIL_OWNER_TABLE(t));
}

/* QUIL_OK with the value compared, QUIL_ERR_NOT_FOUND, or the lookup's
   failure. */
static quil_status_t get(uint32_t t, uint32_t id, uint32_t v)
{
    quil_txn_t txn;
    uint8_t key[4];
    uint8_t klen = key_of(t, id, key);
    uint32_t len = 0U;
    uint32_t want = value_len(t, id, v);
    quil_status_t st;
    txn.db = &db;
    txn.sb = &db.superblock;
    txn.serial = 0U;
    st = quil_betree_lookup(&txn, &db.superblock.table_roots[t], table_rc(t), key, klen, read_buf, sizeof(read_buf), &len, QUIL_OWNER_TABLE(t));
    if (st != QUIL_OK)
    {
        return st;
    }
    fill_value(t, id, v, want);
    return len == want && memcmp(read_buf, value_buf, want) == 0 ? QUIL_OK : QUIL_ERR_CORRUPT;
}

static quil_writer_ctx_t wc;

static void begin(void)
{
    CHECK(quil_transaction_write_begin_(&db, &wc) == QUIL_OK);
}

static void commit(void)
{
    CHECK(quil_transaction_write_commit_(&db, &wc, QUIL_OK) == QUIL_OK);
}

/* The fixture: owner rows make a two-level tree, blob rows carry chains of
   one and two blocks, wide rows chains of up to three, and index slot 0
   holds a tree too. All of version 0. */
static void build_fixture(void)
{
    uint32_t i;
    uint8_t key[4];
    format_database();
    db.corruption_fn = record_report;
    begin();
    /* Scrambled, so that the leaves keep room. */
    for (i = 0U; i < OWNER_ROWS; ++i)
    {
        CHECK(put(&wc.txn, OWNER, (i * 7919U) % OWNER_ROWS + 1U, 0U) == QUIL_OK);
    }
    for (i = 1U; i <= BLOB_ROWS; ++i)
    {
        CHECK(put(&wc.txn, BLOB, i, 0U) == QUIL_OK);
    }
    for (i = 1U; i <= WIDE_ROWS; ++i)
    {
        CHECK(put(&wc.txn, WIDE, i, 0U) == QUIL_OK);
    }
    for (i = 1U; i <= 20U; ++i)
    {
        key_bytes(i, key);
        CHECK(quil_betree_insert_msg(&wc.txn, &db.superblock.index_roots[0], QUIL_MSG_INSERT, key, 4U, NULL, 0U, &db.superblock.index_roots[0], quil_sb_index_replica_count_(db.superblock.schema_version, 0U), QUIL_OWNER_INDEX(0U)) == QUIL_OK);
    }
    commit();
}

static uint32_t rows_found(uint32_t t, uint32_t first, uint32_t last, uint32_t v)
{
    uint32_t n = 0U;
    uint32_t i;
    for (i = first; i <= last; ++i)
    {
        quil_status_t st = get(t, i, v);
        CHECK(st == QUIL_OK || st == QUIL_ERR_NOT_FOUND);
        n += st == QUIL_OK ? 1U : 0U;
    }
    return n;
}

static uint32_t record_count_of(const quil_block_ref_t *ref, uint8_t rc, uint16_t owner)
{
    uint32_t count = 0U;
    CHECK(quil_cache_record_count(&db.rcache, ref, rc, owner, &count) == QUIL_CACHE_OK);
    return count;
}

/* ---- Running the units ------------------------------------------------------ */

/* Every data block id once; the first status other than QUIL_OK. */
static quil_status_t scrub_all(void)
{
    quil_status_t worst = QUIL_OK;
    uint64_t id = QUIL_METADATA_BLOCKS;
    while (id < QUIL_BLOCK_COUNT)
    {
        uint64_t next = id;
        quil_status_t st = quil_repair_step_block_group(&db, id, &next);
        CHECK(next == id + 1U);
        if (worst == QUIL_OK)
        {
            worst = st;
        }
        id = id + 1U;
    }
    return worst;
}

/* One walk unit under the writer lock, as the repair machine runs it. */
static quil_status_t walk_unit(void)
{
    quil_status_t st;
    CHECK(QUIL_WRITE_ACQUIRE(&db.writer_lock));
    quil_writer_enter_(&db);
    st = quil_repair_walk_step_(&db);
    quil_writer_release_(&db);
    return st;
}

static void walk_start(void)
{
    db.repair_phase = QUIL_REPAIR_PHASE_WALK;
    db.repair_walk_table_idx = 0U;
    db.repair_walk_depth = 0U;
    db.repair_walk_leaf_record_idx = 0U;
}

/* A whole walk; the first status other than QUIL_OK. */
static quil_status_t walk_all(void)
{
    quil_status_t worst = QUIL_OK;
    uint32_t units = 0U;
    walk_start();
    while (db.repair_phase != QUIL_REPAIR_PHASE_DONE && units < 100000U)
    {
        quil_status_t st = walk_unit();
        if (worst == QUIL_OK)
        {
            worst = st;
        }
        ++units;
    }
    CHECK(db.repair_phase == QUIL_REPAIR_PHASE_DONE);
    return worst;
}

static quil_status_t cycle(void)
{
    quil_status_t scrub = scrub_all();
    quil_status_t walk = walk_all();
    return scrub != QUIL_OK ? scrub : walk;
}

/* The machine's step at the end of the block scrub, which takes the ring
   and the bad-block chain before the walk begins. */
static void scrub_metadata(void)
{
    db.repair_phase = QUIL_REPAIR_PHASE_SCRUB;
    db.repair_cursor = QUIL_BLOCK_COUNT;
    seen_count = 0U;
    CHECK(quil_repair_step(&db) == QUIL_OK && db.repair_phase == QUIL_REPAIR_PHASE_WALK);
}

/* ---- Damage ----------------------------------------------------------------- */

/* Pivot idx of node: its separator length and child. */
static quil_block_ref_t pivot_child(const quil_block_ref_t *node, uint8_t rc, uint16_t owner, uint32_t idx, uint8_t *out_klen)
{
    uint8_t payload[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint32_t length = 0U;
    uint8_t type = 0U;
    uint8_t klen = 0U;
    const uint8_t *key = NULL;
    const uint8_t *child = NULL;
    quil_block_ref_t ref;
    memset(&ref, 0, sizeof(ref));
    if (out_klen != NULL)
    {
        *out_klen = 0xFFU;
    }
    CHECK(quil_cache_read_record(&db.rcache, node, rc, owner, idx, &type, payload, sizeof(payload), &length, NULL) == QUIL_CACHE_OK);
    if (type != QUIL_REC_INTERNAL_PIVOT || !quil_unpack_internal_pivot(payload, (uint16_t)length, rc, &klen, &key, &child))
    {
        return ref;
    }
    quil_block_ref_unpack(child, rc, &ref);
    if (out_klen != NULL)
    {
        *out_klen = klen;
    }
    return ref;
}

/* Appends a record to a block inside a write transaction that commits it. */
static void append_committed(const quil_block_ref_t *block, uint32_t t, uint8_t type, const uint8_t *payload, uint16_t length)
{
    begin();
    CHECK(quil_cache_append_record(&db.rcache, block, table_rc(t), QUIL_OWNER_TABLE(t), type, payload, length, db.superblock.commit_seq, NULL) == QUIL_CACHE_OK);
    quil_touched_blocks_record_(&db, block, table_rc(t), QUIL_OWNER_TABLE(t));
    commit();
}

/* Row id of table t, rewritten to a chain of n blocks whose last block
   names block loop_to (1-based) of the chain; returns the row's key length
   and its key in key. */
static uint8_t make_looping_row(uint32_t t, uint32_t id, uint32_t n, uint32_t loop_to, uint8_t *key)
{
    uint8_t rc = table_rc(t);
    uint16_t owner = QUIL_OWNER_TABLE(t);
    quil_block_ref_t blocks[8];
    uint8_t next[QUIL_BLOCK_REF_BYTES_MAX];
    uint8_t ovf[QUIL_OVF_REF_BYTES_MAX];
    uint8_t payload[QUIL_LEAF_RECORD_PAYLOAD_MAX];
    uint32_t total = 3U * 4000U;
    uint8_t klen = key_of(t, id, key);
    uint32_t i;
    begin();
    for (i = 0U; i < n; ++i)
    {
        memset(&blocks[i], 0, sizeof(blocks[i]));
        CHECK(quil_alloc_block_ref(&db, rc, &blocks[i]) == QUIL_OK);
        blocks[i].tag = db.superblock.commit_seq;
        CHECK(quil_cache_init_block(&db.rcache, &blocks[i], rc, owner) == QUIL_CACHE_OK);
    }
    for (i = 0U; i < n; ++i)
    {
        const quil_block_ref_t *to = i + 1U < n ? &blocks[i + 1U] : &blocks[loop_to - 1U];
        uint16_t length;
        (void)quil_block_ref_pack(to, rc, next);
        memset(value_buf, 0x5A, 4000U);
        length = quil_pack_ovf_chunk(payload, sizeof(payload), next, rc, value_buf, 4000U);
        CHECK(length != 0U);
        CHECK(quil_cache_append_record(&db.rcache, &blocks[i], rc, owner, QUIL_REC_OVF_CHUNK, payload, length, db.superblock.commit_seq, NULL) == QUIL_CACHE_OK);
    }
    memcpy(ovf, &total, 4U);
    (void)quil_block_ref_pack(&blocks[0], rc, ovf + 4U);
    CHECK(quil_betree_insert_msg(&wc.txn, &db.superblock.table_roots[t], QUIL_MSG_INSERT_OVF, key, klen, ovf, QUIL_OVF_REF_BYTES(rc), &db.superblock.table_roots[t], rc, owner) == QUIL_OK);
    commit();
    return klen;
}

static bool queued(uint32_t t, const uint8_t *key, uint8_t klen)
{
    uint32_t i;
    for (i = 0U; i < db.repair_pending_delete_count_; ++i)
    {
        const quil_repair_pending_delete_t *e = &db.repair_pending_delete_queue_[i];
        if (e->table_id == t && e->klen == klen && memcmp(e->key, key, klen) == 0)
        {
            return true;
        }
    }
    return false;
}

/* Blocks of the chain of row id of table t. */
static uint32_t chain_length(uint32_t t, uint32_t id)
{
    quil_txn_t txn;
    uint8_t key[4];
    uint8_t klen = key_of(t, id, key);
    uint8_t next[QUIL_BLOCK_REF_BYTES_MAX];
    uint8_t leaf_key[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t ovf[QUIL_OVF_REF_BYTES_MAX];
    uint8_t rc = table_rc(t);
    quil_block_ref_t cur = db.superblock.table_roots[t];
    uint32_t count = record_count_of(&cur, rc, QUIL_OWNER_TABLE(t));
    uint32_t n = 0U;
    uint32_t i;
    bool found = false;
    (void)txn;
    for (i = 0U; i < count; ++i)
    {
        uint8_t type = 0U;
        uint8_t leaf_klen = 0U;
        uint16_t vlen = 0U;
        if (quil_cache_read_leaf_kv(&db.rcache, &cur, rc, QUIL_OWNER_TABLE(t), i, &type, NULL, leaf_key, &leaf_klen, NULL, 0U, &vlen, ovf) == QUIL_CACHE_OK && type == QUIL_REC_LEAF_INSERT_OVF && leaf_klen == klen && memcmp(leaf_key, key, klen) == 0)
        {
            found = true;
            quil_block_ref_unpack(ovf + 4U, rc, &cur);
        }
    }
    CHECK(found);
    while (found && cur.replicas[0] != 0U && n < 16U)
    {
        uint32_t length = 0U;
        ++n;
        CHECK(quil_cache_read_record_from(&db.rcache, &cur, rc, QUIL_OWNER_TABLE(t), 0U, 0U, NULL, next, QUIL_BLOCK_REF_BYTES(rc), &length, NULL) == QUIL_CACHE_OK);
        quil_block_ref_unpack(next, rc, &cur);
    }
    return n;
}

static bool root_pivot_live(uint32_t t, uint32_t idx);

/* The child of the n-th live pivot of the table's root, in record order,
   among those with the empty separator or among the others; out_idx: its
   record, UINT32_MAX when there is none. */
static quil_block_ref_t live_child(uint32_t t, bool empty_separator, uint32_t n, uint32_t *out_idx)
{
    quil_block_ref_t root = db.superblock.table_roots[t];
    uint8_t rc = table_rc(t);
    uint32_t count = record_count_of(&root, rc, QUIL_OWNER_TABLE(t));
    quil_block_ref_t none;
    uint32_t i;
    memset(&none, 0, sizeof(none));
    *out_idx = UINT32_MAX;
    for (i = 0U; i < count; ++i)
    {
        uint8_t klen = 0xFFU;
        quil_block_ref_t c = pivot_child(&root, rc, QUIL_OWNER_TABLE(t), i, &klen);
        if (klen != 0xFFU && (klen == 0U) == empty_separator && root_pivot_live(t, i) && n-- == 0U)
        {
            *out_idx = i;
            return c;
        }
    }
    return none;
}

/* Whether pivot idx of the table's root still routes its separator. */
static bool root_pivot_live(uint32_t t, uint32_t idx)
{
    quil_block_ref_t root = db.superblock.table_roots[t];
    uint8_t rc = table_rc(t);
    uint8_t payload[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint32_t length = 0U;
    uint8_t type = 0U;
    uint8_t klen = 0U;
    const uint8_t *key = NULL;
    const uint8_t *child = NULL;
    bool live = false;
    uint32_t count = record_count_of(&root, rc, QUIL_OWNER_TABLE(t));
    CHECK(quil_cache_read_record(&db.rcache, &root, rc, QUIL_OWNER_TABLE(t), idx, &type, payload, sizeof(payload), &length, NULL) == QUIL_CACHE_OK);
    CHECK(quil_unpack_internal_pivot(payload, (uint16_t)length, rc, &klen, &key, &child));
    CHECK(quil_betree_pivot_is_live_(&db, &root, rc, QUIL_OWNER_TABLE(t), db.superblock.commit_seq, db.superblock.commit_seq, idx, count, key, klen, &live) == QUIL_OK);
    return live;
}

static flash_sim_t *fixture;

/* A restart; what its init reports counts only with init_reports. */
static void restart(bool init_reports)
{
    quil_writer_leave_(&db);
    memset(&db, 0, sizeof(db));
    seen_count = 0U;
    CHECK(quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, record_report) == QUIL_OK);
    if (!init_reports)
    {
        seen_count = 0U;
    }
}

static void reboot(void)
{
    restart(false);
}

/* The fixture as a restart finds it. */
static void fixture_device(void)
{
    if (fixture == NULL)
    {
        build_fixture();
        fixture = flash_sim_save(sim);
    }
    flash_sim_clear_faults(sim);
    flash_sim_restore(sim, fixture);
    reboot();
}

static bool all_rows_intact(void)
{
    return rows_found(OWNER, 1U, OWNER_ROWS, 0U) == OWNER_ROWS && rows_found(BLOB, 1U, BLOB_ROWS, 0U) == BLOB_ROWS && rows_found(WIDE, 1U, WIDE_ROWS, 0U) == WIDE_ROWS;
}

/* The bytes of one replica of a block, over its device blocks. */
static void replica_image(const quil_block_ref_t *ref, uint8_t r, uint8_t *out)
{
    uint64_t first = quil_logical_to_physical_block(ref->replicas[r]) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
    uint64_t d;
    for (d = 0U; d < QUIL_BLOCKS_PER_LOGICAL; ++d)
    {
        memcpy(out + d * QUIL_PHYSICAL_BLOCK_SIZE, flash_sim_block_data(sim, first + d), QUIL_PHYSICAL_BLOCK_SIZE);
    }
}

static uint8_t image_a[QUIL_BLOCK_SIZE];

/* Records one replica of a table block holds on its own. */
static uint32_t replica_records(const quil_block_ref_t *ref, uint8_t r)
{
    quil_block_ref_t alone;
    uint32_t count;
    memset(&alone, 0, sizeof(alone));
    alone.replicas[0] = ref->replicas[r];
    alone.tag = ref->tag;
    CHECK(quil_cache_invalidate(&db.rcache, ref->replicas[0]) == QUIL_CACHE_OK);
    count = record_count_of(&alone, 1U, QUIL_OWNER_TABLE(BLOB));
    CHECK(quil_cache_invalidate(&db.rcache, alone.replicas[0]) == QUIL_CACHE_OK);
    return count;
}

/* Replica 1 of the blob table's root loses the second half of what it
   holds, as an interrupted copy leaves it. */
static void lag_replica(const quil_block_ref_t *ref)
{
    uint64_t first = quil_logical_to_physical_block(ref->replicas[1]) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
    uint32_t used = QUIL_BLOCK_SIZE;
    uint64_t d;
    replica_image(ref, 0U, image_a);
    while (used > 0U && image_a[used - 1U] == 0xFFU)
    {
        --used;
    }
    CHECK(used > 200U);
    used /= 2U;
    for (d = 0U; d < QUIL_BLOCKS_PER_LOGICAL; ++d)
    {
        uint32_t from = (uint32_t)d * QUIL_PHYSICAL_BLOCK_SIZE;
        CHECK(flash_sim_erase(sim, first + d) == 0);
        if (used > from)
        {
            uint32_t n = used - from < QUIL_PHYSICAL_BLOCK_SIZE ? used - from : QUIL_PHYSICAL_BLOCK_SIZE;
            flash_sim_poke(sim, first + d, 0U, image_a + from, n);
        }
    }
    CHECK(quil_cache_invalidate(&db.rcache, ref->replicas[0]) == QUIL_CACHE_OK);
}

/* One injected damage and what a scrub and a walk make of it. */
static void check_damage(void)
{
    quil_block_ref_t root;
    quil_block_ref_t child;
    uint8_t key[4];
    uint8_t keys[4][4];
    uint8_t klens[4];
    uint8_t payload[64];
    uint32_t idx = 0U;
    uint32_t i;

    /* Intact: nothing reported, nothing changed, and the longest chain a
       stored row needs is exactly the bound of the loop check. */
    fixture_device();
    root = db.superblock.table_roots[OWNER];
    CHECK(cycle() == QUIL_OK);
    CHECK(seen_count == 0U && db.repair_pending_delete_count_ == 0U);
    CHECK(quil_repair_same_ref_(&root, &db.superblock.table_roots[OWNER], table_rc(OWNER)));
    CHECK(chain_length(WIDE, 1U) == QUIL_MAX_OVF_CHAIN_LEN);
    CHECK(all_rows_intact());

    /* A table root with every replica erased: the table is emptied and the
       loss reported once, with the table and the block. */
    fixture_device();
    root = db.superblock.table_roots[WIDE];
    erase_replicas(&root, table_rc(WIDE));
    CHECK(cycle() == QUIL_OK);
    CHECK(db.superblock.table_roots[WIDE].replicas[0] == 0U);
    CHECK(count_reports(QUIL_CORRUPTION_DATA_LOSS) == 1U && reported(QUIL_CORRUPTION_DATA_LOSS, WIDE, root.replicas[0]));
    CHECK(rows_found(OWNER, 1U, OWNER_ROWS, 0U) == OWNER_ROWS && rows_found(BLOB, 1U, BLOB_ROWS, 0U) == BLOB_ROWS);
    reboot();
    CHECK(db.superblock.table_roots[WIDE].replicas[0] == 0U);

    /* A root with a lagging replica: rewritten from the other, no loss. */
    fixture_device();
    root = db.superblock.table_roots[BLOB];
    lag_replica(&root);
    CHECK(cycle() == QUIL_OK);
    CHECK(count_reports(QUIL_CORRUPTION_DATA_LOSS) == 0U && count_reports(QUIL_CORRUPTION_REPLICA_REPAIRED) >= 1U);
    CHECK(replica_records(&root, 1U) == replica_records(&root, 0U));
    CHECK(all_rows_intact());

    /* An index root erased: queued for its rebuild, never dropped. */
    fixture_device();
    root = db.superblock.index_roots[0];
    erase_replicas(&root, quil_sb_index_replica_count_(db.superblock.schema_version, 0U));
    CHECK(cycle() == QUIL_OK);
    CHECK(db.superblock.index_roots[0].replicas[0] == root.replicas[0]);
    CHECK(db.derived_rebuild_pending_index[0] != 0U && seen_count == 0U);
    CHECK(all_rows_intact());

    /* A child erased: cut out with one report; its keys take inserts again. */
    fixture_device();
    root = db.superblock.table_roots[OWNER];
    CHECK(record_count_of(&root, table_rc(OWNER), QUIL_OWNER_TABLE(OWNER)) >= 3U);
    child = live_child(OWNER, false, 1U, &idx);
    erase_replicas(&child, table_rc(OWNER));
    CHECK(cycle() == QUIL_OK);
    CHECK(count_reports(QUIL_CORRUPTION_DATA_LOSS) == 1U && reported(QUIL_CORRUPTION_DATA_LOSS, OWNER, child.replicas[0]));
    i = rows_found(OWNER, 1U, OWNER_ROWS, 0U);
    CHECK(i > 0U && i < OWNER_ROWS);
    begin();
    for (i = 1U; i <= OWNER_ROWS; ++i)
    {
        CHECK(put(&wc.txn, OWNER, i, 0U) == QUIL_OK);
    }
    commit();
    CHECK(all_rows_intact());

    /* A pivot naming the root: dropped, the root keeps every other pivot. */
    fixture_device();
    root = db.superblock.table_roots[OWNER];
    i = record_count_of(&root, table_rc(OWNER), QUIL_OWNER_TABLE(OWNER));
    {
        uint8_t ref_bytes[QUIL_FAT_PTR_BYTES_MAX];
        key_bytes(0xFFFFFF00U, key);
        (void)quil_block_ref_pack(&root, table_rc(OWNER), ref_bytes);
        append_committed(&root, OWNER, QUIL_REC_INTERNAL_PIVOT, payload, quil_pack_internal_pivot(payload, sizeof(payload), key, 4U, ref_bytes, table_rc(OWNER)));
    }
    CHECK(cycle() == QUIL_OK);
    CHECK(count_reports(QUIL_CORRUPTION_DATA_LOSS) == 2U && reported(QUIL_CORRUPTION_DATA_LOSS, OWNER, root.replicas[0]));
    CHECK(db.superblock.table_roots[OWNER].replicas[0] != root.replicas[0]);
    CHECK(all_rows_intact());
    seen_count = 0U;
    CHECK(cycle() == QUIL_OK && seen_count == 0U);

    /* A key above the range of the lowest leaf: two reports, the leaf cut
       out, and the rewritten root gives its lowest pivot the empty
       separator, so keys below every separator are inserted again. */
    fixture_device();
    child = live_child(OWNER, true, 0U, &idx);
    key_bytes(OWNER_ROWS + 1000U, key);
    append_committed(&child, OWNER, QUIL_REC_LEAF_INSERT, payload, quil_pack_leaf_insert(payload, sizeof(payload), key, 4U, key, 4U));
    CHECK(cycle() == QUIL_OK);
    CHECK(count_reports(QUIL_CORRUPTION_DATA_LOSS) == 2U && reported(QUIL_CORRUPTION_DATA_LOSS, OWNER, child.replicas[0]));
    CHECK(get(OWNER, 1U, 0U) == QUIL_ERR_NOT_FOUND && get(OWNER, OWNER_ROWS, 0U) == QUIL_OK);
    (void)live_child(OWNER, true, 0U, &idx);
    CHECK(idx != UINT32_MAX);
    begin();
    for (i = 1U; i <= OWNER_ROWS; ++i)
    {
        CHECK(put(&wc.txn, OWNER, i, 0U) == QUIL_OK);
    }
    commit();
    CHECK(all_rows_intact());

    /* Chains looping back to their first and to their third block, in the
       packed table and the plain one: the rows are queued for deletion. */
    fixture_device();
    root = db.superblock.table_roots[OWNER];
    klens[0] = make_looping_row(BLOB, 3U, 2U, 1U, keys[0]);
    klens[1] = make_looping_row(WIDE, 2U, 3U, 1U, keys[1]);
    klens[2] = make_looping_row(BLOB, 5U, 3U, 3U, keys[2]);
    klens[3] = make_looping_row(WIDE, 4U, 3U, 3U, keys[3]);
    CHECK(cycle() == QUIL_OK);
    CHECK(db.repair_pending_delete_count_ == 4U);
    for (i = 0U; i < 4U; ++i)
    {
        CHECK(queued(i % 2U == 0U ? BLOB : WIDE, keys[i], klens[i]));
    }
    CHECK(count_reports(QUIL_CORRUPTION_DATA_LOSS) == 4U);
    CHECK(quil_repair_same_ref_(&root, &db.superblock.table_roots[OWNER], table_rc(OWNER)));
}

/* ---- Records lost to damage ------------------------------------------------- */

#define LAYOUT_MAX 512U

/* The records one replica of a block holds as its own walk finds them:
   offsets and types; page-aware builds step over sealed page tails. */
static uint32_t replica_layout(const quil_block_ref_t *ref, uint8_t r, uint16_t owner, uint32_t *offsets, uint8_t *types)
{
    uint64_t physical = quil_logical_to_physical_block(ref->replicas[r]);
    uint64_t record0_seq = 0U;
    uint32_t at = 0U;
    uint32_t n = 0U;
    replica_image(ref, r, image_a);
    while (n < LAYOUT_MAX && at + QUIL_RECORD_OVERHEAD <= QUIL_BLOCK_SIZE)
    {
        quil_record_header_t header;
        uint32_t next = quil_record_step(db.superblock.database_id, owner, image_a, QUIL_BLOCK_SIZE, physical, record0_seq, n, at, &header, NULL);
        if (next == 0U)
        {
            if (QUIL_PROGRAM_PAGE_SIZE == 0U)
            {
                break;
            }
            at = (at + QUIL_PROGRAM_PAGE_SIZE) & ~(QUIL_PROGRAM_PAGE_SIZE - 1U);
            continue;
        }
        if (n == 0U)
        {
            record0_seq = header.commit_seq;
        }
        offsets[n] = at;
        types[n] = header.type;
        ++n;
        at = next;
    }
    return n;
}

/* One stored bit of one replica of a block turned over. */
static void flip_bit(const quil_block_ref_t *ref, uint8_t r, uint32_t offset, uint8_t bit)
{
    uint64_t first = quil_logical_to_physical_block(ref->replicas[r]) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
    flash_sim_flip_bit(sim, first + offset / QUIL_PHYSICAL_BLOCK_SIZE, offset % QUIL_PHYSICAL_BLOCK_SIZE, bit);
}

/* The row that leaf record idx of table t is about. */
static uint32_t record_row(const quil_block_ref_t *leaf, uint32_t t, uint32_t idx)
{
    uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t klen = 0U;
    uint8_t type = 0U;
    uint16_t vlen = 0U;
    uint32_t id;
    CHECK(quil_cache_read_leaf_kv(&db.rcache, leaf, table_rc(t), QUIL_OWNER_TABLE(t), idx, &type, NULL, key, &klen, NULL, 0U, &vlen, NULL) == QUIL_CACHE_OK && klen == 4U);
    id = ((uint32_t)key[0] << 24) | ((uint32_t)key[1] << 16) | ((uint32_t)key[2] << 8) | (uint32_t)key[3];
    return t == BLOB ? id ^ 0x80000000U : id;
}

/* A leaf of table t: its root when that is one, else a child of the root. */
static quil_block_ref_t some_leaf(uint32_t t)
{
    quil_block_ref_t root = db.superblock.table_roots[t];
    uint32_t idx = 0U;
    uint8_t type = 0U;
    CHECK(quil_cache_read_record(&db.rcache, &root, table_rc(t), QUIL_OWNER_TABLE(t), 0U, &type, NULL, 0U, NULL, NULL) == QUIL_CACHE_OK);
    return type == QUIL_REC_INTERNAL_PIVOT ? live_child(t, false, 0U, &idx) : root;
}

static uint32_t model_of[OWNER_ROWS + 1U]; /* version + 1 of each row; 0: deleted */

static uint32_t rows_of(uint32_t t)
{
    return t == OWNER ? OWNER_ROWS : BLOB_ROWS;
}

/* Rows of table t that read as the model has them. */
static uint32_t rows_as_modelled(uint32_t t)
{
    uint32_t n = 0U;
    uint32_t id;
    for (id = 1U; id <= rows_of(t); ++id)
    {
        quil_status_t st = get(t, id, model_of[id] == 0U ? 0U : model_of[id] - 1U);
        n += (model_of[id] == 0U ? st == QUIL_ERR_NOT_FOUND : st == QUIL_OK) ? 1U : 0U;
    }
    return n;
}

/* Each kind of damage turns one bit: where one replica only is damaged,
   another still holds the record. */
typedef enum
{
    LOST_MIDDLE_RECORD, /* a record's payload in the middle of the block, in every replica */
    LOST_EACH_REPLICA,  /* replica 0 at its third record, replica 1 at its last but one */
    LOST_FIRST_MARKER   /* the sequence of the first commit marker, in every replica */
} lost_damage_t;

typedef struct
{
    const char *name;
    uint32_t table;
    lost_damage_t damage;
    bool later_commit; /* a commit into the leaf after the fixture's: an update and a delete */
    bool loss;         /* rows are lost: reported naming the table, which is flagged */
} lost_case_t;

static const lost_case_t lost_cases[] = {
    {"a record in the middle of a leaf, in every replica", OWNER, LOST_MIDDLE_RECORD, false, true},
    {"a record in the middle of a leaf, in every replica, a later commit behind it", OWNER, LOST_MIDDLE_RECORD, true, true},
    {"each replica of a root leaf damaged at another record", BLOB, LOST_EACH_REPLICA, true, false},
    {"the first commit marker of a child leaf, in every replica", OWNER, LOST_FIRST_MARKER, false, false},
    {"the first commit marker of a root leaf, in every replica", BLOB, LOST_FIRST_MARKER, false, false},
    {"the first commit marker of a root leaf, in every replica, a later commit behind it", BLOB, LOST_FIRST_MARKER, true, false},
};

/* Damage inside a tree block that leaves records past it: the records
   any replica still holds are read, what none holds is reported as lost
   and the repair writes the block afresh with the rest; afterwards the
   damage is gone and every row takes writes. A lost record in the middle of
   the rows may have deleted any row written before it: those rows are
   reported lost and never returned, the rows behind it keep their version.
   A lost commit marker deleted none. */
static void check_lost_records(void)
{
    uint32_t i;
    for (i = 0U; i < sizeof(lost_cases) / sizeof(lost_cases[0]); ++i)
    {
        const lost_case_t *c = &lost_cases[i];
        const uint32_t t = c->table;
        const uint16_t owner = QUIL_OWNER_TABLE(t);
        uint8_t rc;
        static uint32_t offsets[LAYOUT_MAX];
        static uint8_t types[LAYOUT_MAX];
        uint32_t intact[LAYOUT_MAX];
        uint32_t intact_count = 0U;
        uint32_t dropped[LAYOUT_MAX];
        uint32_t dropped_count = 0U;
        uint32_t first_marker = 0U;
        uint32_t damaged;
        uint32_t changed[2] = {0U, 0U};
        quil_block_ref_t leaf;
        uint32_t n;
        uint32_t id;
        uint32_t k;
        uint8_t r;
        const int before = failures;
        fixture_device();
        rc = table_rc(t);
        for (id = 1U; id <= rows_of(t); ++id)
        {
            model_of[id] = 1U;
        }
        leaf = some_leaf(t);
        if (c->later_commit)
        {
            changed[0] = record_row(&leaf, t, 0U);
            changed[1] = record_row(&leaf, t, 1U);
            begin();
            CHECK(put(&wc.txn, t, changed[0], 1U) == QUIL_OK);
            CHECK(erase_row(&wc.txn, t, changed[1]) == QUIL_OK);
            commit();
            model_of[changed[0]] = 2U;
            model_of[changed[1]] = 0U;
            leaf = some_leaf(t);
        }
        n = replica_layout(&leaf, 0U, owner, offsets, types);
        for (first_marker = 0U; first_marker < n && types[first_marker] != QUIL_REC_COMMIT_MARKER; ++first_marker)
        {
        }
        CHECK(first_marker > 4U && first_marker < n);
        damaged = c->damage == LOST_MIDDLE_RECORD ? first_marker / 2U : first_marker;
        for (k = 0U; k < first_marker; ++k)
        {
            if (k != damaged && (types[k] == QUIL_REC_LEAF_INSERT || types[k] == QUIL_REC_LEAF_INSERT_OVF))
            {
                id = record_row(&leaf, t, k);
                if (id == changed[0] || id == changed[1])
                {
                    continue;
                }
                if (c->damage == LOST_MIDDLE_RECORD && k < damaged)
                {
                    dropped[dropped_count++] = id;
                }
                else
                {
                    intact[intact_count++] = id;
                }
            }
        }
        CHECK(intact_count > 0U && (dropped_count > 0U) == (c->damage == LOST_MIDDLE_RECORD));
        switch (c->damage)
        {
            case LOST_MIDDLE_RECORD:
                for (r = 0U; r < rc; ++r)
                {
                    flip_bit(&leaf, r, offsets[damaged] + QUIL_RECORD_HEADER_BYTES + 2U, 3U);
                }
                break;
            case LOST_EACH_REPLICA:
                CHECK(rc == 2U);
                flip_bit(&leaf, 0U, offsets[2] + QUIL_RECORD_HEADER_BYTES + 2U, 3U);
                flip_bit(&leaf, 1U, offsets[n - 2U] + QUIL_RECORD_HEADER_BYTES + 1U, 5U);
                break;
            default:
                for (r = 0U; r < rc; ++r)
                {
                    flip_bit(&leaf, r, offsets[damaged] + 3U, 0U);
                }
                break;
        }
        restart(true);
        if (c->loss)
        {
            CHECK(rows_as_modelled(t) < rows_of(t));
            CHECK(reported(QUIL_CORRUPTION_DATA_LOSS, t, leaf.replicas[0]) && tree_flagged(owner));
            CHECK(count_reports(QUIL_CORRUPTION_REPLICA_REPAIRED) == 0U);
        }
        else
        {
            CHECK(rows_as_modelled(t) == rows_of(t));
            CHECK(count_reports(QUIL_CORRUPTION_DATA_LOSS) == 0U && !tree_flagged(owner));
            CHECK(c->damage != LOST_EACH_REPLICA || count_reports(QUIL_CORRUPTION_REPLICA_REPAIRED) > 0U);
        }
        for (k = 0U; k < intact_count; ++k)
        {
            CHECK(get(t, intact[k], model_of[intact[k]] - 1U) == QUIL_OK);
        }
        for (k = 0U; k < dropped_count; ++k)
        {
            CHECK(get(t, dropped[k], 0U) == QUIL_ERR_NOT_FOUND);
            model_of[dropped[k]] = 0U;
        }
        /* A repair cycle leaves no damage behind and keeps what was read. */
        CHECK(cycle() == QUIL_OK);
        restart(true);
        CHECK(cycle() == QUIL_OK);
        for (k = 0U; k < intact_count; ++k)
        {
            CHECK(get(t, intact[k], model_of[intact[k]] - 1U) == QUIL_OK);
        }
        for (k = 0U; k < dropped_count; ++k)
        {
            CHECK(get(t, dropped[k], 0U) == QUIL_ERR_NOT_FOUND);
        }
        CHECK(rows_as_modelled(t) == rows_of(t) || c->loss);
        CHECK(count_reports(QUIL_CORRUPTION_DATA_LOSS) == 0U && !tree_flagged(owner));
        leaf = some_leaf(t);
        for (r = 1U; r < rc; ++r)
        {
            CHECK(replica_records(&leaf, r) == replica_records(&leaf, 0U));
        }
        begin();
        for (id = 1U; id <= rows_of(t); ++id)
        {
            CHECK(put(&wc.txn, t, id, 2U) == QUIL_OK);
            model_of[id] = 3U;
        }
        commit();
        CHECK(rows_as_modelled(t) == rows_of(t));
        if (failures != before)
        {
            printf("  in case: %s\n", c->name);
        }
    }
}

/* The separator of pivot idx of node and its key length. */
static uint8_t pivot_separator(const quil_block_ref_t *node, uint8_t rc, uint16_t owner, uint32_t idx, uint8_t *out_key)
{
    uint8_t payload[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD];
    uint32_t length = 0U;
    uint8_t klen = 0U;
    const uint8_t *key = NULL;
    const uint8_t *child = NULL;
    CHECK(quil_cache_read_record(&db.rcache, node, rc, owner, idx, NULL, payload, sizeof(payload), &length, NULL) == QUIL_CACHE_OK);
    CHECK(quil_unpack_internal_pivot(payload, (uint16_t)length, rc, &klen, &key, &child));
    memcpy(out_key, key, klen);
    return klen;
}

typedef struct
{
    const char *name;
    bool planted;             /* a node whose only pivot does not decode, behind a pivot of the root */
    quil_status_t insert;     /* what an insert into the node's range returns */
} unroutable_case_t;

static const unroutable_case_t unroutable_cases[] = {
    {"the first commit marker of an internal root, in every replica", false, QUIL_OK},
    {"an internal node none of whose pivots routes", true, QUIL_ERR_CORRUPT_NEEDS_REPAIR},
};

/* An internal node that routing cannot use: an insert through it gives a
   status the insert's documentation lists, the loss is reported and the
   tree flagged, and the walk repair mends the node so that every row takes
   writes again. A marker lost from the node's own commit is no such node. */
static void check_unroutable(void)
{
    uint32_t i;
    for (i = 0U; i < sizeof(unroutable_cases) / sizeof(unroutable_cases[0]); ++i)
    {
        const unroutable_case_t *c = &unroutable_cases[i];
        const uint16_t owner = QUIL_OWNER_TABLE(OWNER);
        uint8_t rc;
        quil_block_ref_t root;
        quil_block_ref_t node;
        uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
        uint32_t probe = 1U;
        uint32_t id;
        uint8_t r;
        const int before = failures;
        fixture_device();
        rc = table_rc(OWNER);
        root = db.superblock.table_roots[OWNER];
        memset(&node, 0, sizeof(node));
        if (c->planted)
        {
            static const uint8_t undecodable[8] = {0xFFU, 1U, 2U, 3U, 4U, 5U, 6U, 7U};
            uint8_t child_bytes[QUIL_FAT_PTR_BYTES_MAX];
            uint8_t payload[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD];
            uint32_t idx = UINT32_MAX;
            uint8_t klen;
            (void)live_child(OWNER, false, 1U, &idx);
            CHECK(idx != UINT32_MAX);
            klen = pivot_separator(&root, rc, owner, idx, key);
            CHECK(klen == 4U);
            probe = ((uint32_t)key[0] << 24) | ((uint32_t)key[1] << 16) | ((uint32_t)key[2] << 8) | (uint32_t)key[3];
            begin();
            CHECK(quil_alloc_block_ref(&db, rc, &node) == QUIL_OK);
            node.tag = db.superblock.commit_seq;
            CHECK(quil_cache_init_block(&db.rcache, &node, rc, owner) == QUIL_CACHE_OK);
            CHECK(quil_cache_append_record(&db.rcache, &node, rc, owner, QUIL_REC_INTERNAL_PIVOT, undecodable, sizeof(undecodable), db.superblock.commit_seq, NULL) == QUIL_CACHE_OK);
            quil_touched_blocks_record_(&db, &node, rc, owner);
            (void)quil_block_ref_pack(&node, rc, child_bytes);
            CHECK(quil_cache_append_record(&db.rcache, &root, rc, owner, QUIL_REC_INTERNAL_PIVOT, payload, quil_pack_internal_pivot(payload, sizeof(payload), key, klen, child_bytes, rc), db.superblock.commit_seq, NULL) == QUIL_CACHE_OK);
            quil_touched_blocks_record_(&db, &root, rc, owner);
            commit();
        }
        else
        {
            static uint32_t offsets[LAYOUT_MAX];
            static uint8_t types[LAYOUT_MAX];
            uint32_t n = replica_layout(&root, 0U, owner, offsets, types);
            uint32_t m;
            for (m = 0U; m < n && types[m] != QUIL_REC_COMMIT_MARKER; ++m)
            {
            }
            CHECK(types[0] == QUIL_REC_INTERNAL_PIVOT && m < n);
            for (r = 0U; r < rc; ++r)
            {
                flip_bit(&root, r, offsets[m] + 3U, 0U);
            }
        }
        restart(true);
        begin();
        CHECK(put(&wc.txn, OWNER, probe, 1U) == c->insert);
        CHECK(quil_transaction_write_commit_(&db, &wc, c->insert) == c->insert);
        if (c->planted)
        {
            CHECK(reported(QUIL_CORRUPTION_DATA_LOSS, OWNER, node.replicas[0]) && tree_flagged(owner));
            CHECK(get(OWNER, probe, 0U) == QUIL_ERR_NOT_FOUND);
        }
        else
        {
            CHECK(count_reports(QUIL_CORRUPTION_DATA_LOSS) == 0U && !tree_flagged(owner));
            CHECK(get(OWNER, probe, 1U) == QUIL_OK);
            CHECK(rows_found(OWNER, 2U, OWNER_ROWS, 0U) == OWNER_ROWS - 1U);
        }
        CHECK(cycle() == QUIL_OK);
        begin();
        for (id = 1U; id <= OWNER_ROWS; ++id)
        {
            CHECK(put(&wc.txn, OWNER, id, 2U) == QUIL_OK);
        }
        commit();
        CHECK(rows_found(OWNER, 1U, OWNER_ROWS, 2U) == OWNER_ROWS);
        restart(true);
        CHECK(cycle() == QUIL_OK && count_reports(QUIL_CORRUPTION_DATA_LOSS) == 0U);
        CHECK(rows_found(OWNER, 1U, OWNER_ROWS, 2U) == OWNER_ROWS);
        if (failures != before)
        {
            printf("  in case: %s\n", c->name);
        }
    }
}

/* ---- Read failures ---------------------------------------------------------- */

static void check_transient(void)
{
    quil_block_ref_t root;
    quil_block_ref_t child;
    uint64_t next = 0U;
    uint32_t idx = 0U;
    uint32_t units = 0U;

    /* Every replica of a root unreadable: the scrub and the walk give
       QUIL_ERR_IO and drop nothing; once the reads work, nothing is
       reported. */
    fixture_device();
    root = db.superblock.table_roots[BLOB];
    fail_blocks(&root, table_rc(BLOB), FLASH_SIM_OP_READ);
    CHECK(quil_repair_step_block_group(&db, root.replicas[0], &next) == QUIL_ERR_IO);
    CHECK(next == root.replicas[0] + 1U);
    CHECK(cycle() == QUIL_ERR_IO);
    CHECK(quil_repair_same_ref_(&root, &db.superblock.table_roots[BLOB], table_rc(BLOB)) && seen_count == 0U);
    flash_sim_clear_faults(sim);
    CHECK(cycle() == QUIL_OK && seen_count == 0U);
    CHECK(all_rows_intact());

    /* One replica of a root erased and the other unreadable: an empty
       block read from one replica is no proof that the root is dead, so
       nothing is dropped; once the reads work the erased replica is
       rewritten from the other and nothing is lost. */
    fixture_device();
    root = db.superblock.table_roots[BLOB];
    memset(&child, 0, sizeof(child));
    child.replicas[0] = root.replicas[0];
    erase_replicas(&child, 1U);
    child.replicas[0] = root.replicas[1];
    fail_blocks(&child, 1U, FLASH_SIM_OP_READ);
    CHECK(cycle() == QUIL_ERR_IO);
    CHECK(quil_repair_same_ref_(&root, &db.superblock.table_roots[BLOB], table_rc(BLOB)) && seen_count == 0U);
    flash_sim_clear_faults(sim);
    CHECK(quil_cache_invalidate(&db.rcache, root.replicas[0]) == QUIL_CACHE_OK);
    CHECK(cycle() == QUIL_OK && count_reports(QUIL_CORRUPTION_DATA_LOSS) == 0U);
    CHECK(all_rows_intact());

    /* A block no tree names as its root, unreadable: nothing to say. */
    memset(&child, 0, sizeof(child));
    child.replicas[0] = QUIL_BLOCK_COUNT - 1U;
    fail_blocks(&child, 1U, FLASH_SIM_OP_READ);
    CHECK(quil_repair_step_block_group(&db, child.replicas[0], &next) == QUIL_OK && next == QUIL_BLOCK_COUNT);
    flash_sim_clear_faults(sim);

    /* A child unreadable. */
    fixture_device();
    root = db.superblock.table_roots[OWNER];
    child = live_child(OWNER, true, 0U, &idx);
    fail_reads(&child, table_rc(OWNER));
    CHECK(cycle() == QUIL_ERR_IO);
    CHECK(quil_repair_same_ref_(&root, &db.superblock.table_roots[OWNER], table_rc(OWNER)) && seen_count == 0U);
    flash_sim_clear_faults(sim);
    CHECK(cycle() == QUIL_OK && seen_count == 0U);
    CHECK(all_rows_intact());

    /* A node on the path of a walk under way. */
    fixture_device();
    root = db.superblock.table_roots[OWNER];
    walk_start();
    while (db.repair_walk_depth < 2U && units < 100U)
    {
        CHECK(walk_unit() == QUIL_OK);
        ++units;
    }
    fail_reads(&root, table_rc(OWNER));
    CHECK(walk_unit() == QUIL_ERR_IO);
    while (db.repair_phase != QUIL_REPAIR_PHASE_DONE && units < 10000U)
    {
        (void)walk_unit();
        ++units;
    }
    CHECK(quil_repair_same_ref_(&root, &db.superblock.table_roots[OWNER], table_rc(OWNER)) && seen_count == 0U);
    flash_sim_clear_faults(sim);
    CHECK(cycle() == QUIL_OK && seen_count == 0U);
    CHECK(all_rows_intact());
}

/* ---- Walk state and writers ------------------------------------------------- */

/* Walks units until the walk is part way through a leaf. */
static void walk_into_leaf(uint32_t *units)
{
    if (db.repair_phase != QUIL_REPAIR_PHASE_WALK)
    {
        walk_start();
    }
    while ((db.repair_walk_depth < 2U || db.repair_walk_leaf_record_idx == 0U) && *units < 200U)
    {
        CHECK(walk_unit() == QUIL_OK);
        ++*units;
    }
    CHECK(db.repair_walk_depth == 2U);
}

static void check_state(void)
{
    quil_block_ref_t root;
    quil_block_ref_t child;
    quil_block_ref_t path[1];
    uint32_t taken[1];
    uint32_t idx = 0U;
    uint32_t units = 0U;
    uint32_t i;

    /* Writes between two walk units compact the leaves below the root, and
       then replace the root; each time the walk starts the table again, and
       no row is lost. */
    fixture_device();
    root = db.superblock.table_roots[OWNER];
    walk_into_leaf(&units);
    begin();
    for (i = 1U; i <= OWNER_ROWS; ++i)
    {
        CHECK(put(&wc.txn, OWNER, i, 2U) == QUIL_OK);
    }
    commit();
    CHECK(quil_repair_same_ref_(&root, &db.superblock.table_roots[OWNER], table_rc(OWNER)));
    CHECK(walk_unit() == QUIL_OK);
    CHECK(db.repair_walk_table_idx == OWNER && db.repair_walk_depth <= 1U);
    walk_into_leaf(&units);
    begin();
    /* Rows past the last key, and more until the root itself is written
       anew. */
    for (i = 1U; i <= 20U * OWNER_ROWS || (i <= 40U * OWNER_ROWS && db.superblock.table_roots[OWNER].replicas[0] == root.replicas[0]); ++i)
    {
        CHECK(put(&wc.txn, OWNER, i, 1U) == QUIL_OK);
    }
    commit();
    CHECK(db.superblock.table_roots[OWNER].replicas[0] != root.replicas[0]);
    CHECK(walk_unit() == QUIL_OK);
    CHECK(db.repair_walk_table_idx == OWNER && db.repair_walk_depth <= 1U);
    while (db.repair_phase != QUIL_REPAIR_PHASE_DONE && units < 10000U)
    {
        CHECK(walk_unit() == QUIL_OK);
        ++units;
    }
    CHECK(seen_count == 0U);
    CHECK(rows_found(OWNER, 1U, 20U * OWNER_ROWS, 1U) == 20U * OWNER_ROWS);

    /* A cut whose path a writer changed before the cut's transaction:
       nothing is committed, the writer's rows stay. */
    fixture_device();
    root = db.superblock.table_roots[OWNER];
    child = live_child(OWNER, true, 0U, &idx);
    begin();
    for (i = 1U; i <= OWNER_ROWS; ++i)
    {
        CHECK(put(&wc.txn, OWNER, i, 1U) == QUIL_OK);
    }
    commit();
    CHECK(quil_repair_same_ref_(&root, &db.superblock.table_roots[OWNER], table_rc(OWNER)));
    CHECK(!root_pivot_live(OWNER, idx));
    path[0] = root;
    taken[0] = idx;
    CHECK(QUIL_WRITE_ACQUIRE(&db.writer_lock));
    quil_writer_enter_(&db);
    CHECK(quil_drop_dead_pivot_(&db, path, taken, 1U, &child, child.replicas[0], quil_table_root_sb_offset_(OWNER), OWNER, table_rc(OWNER), QUIL_OWNER_TABLE(OWNER)) == QUIL_OK);
    /* An emptied root whose slot was written since. */
    CHECK(quil_replace_dead_primary_root_(&db, OWNER, quil_table_root_sb_offset_(OWNER), table_rc(OWNER), child.replicas[0]) == QUIL_OK);
    quil_writer_release_(&db);
    CHECK(quil_repair_same_ref_(&root, &db.superblock.table_roots[OWNER], table_rc(OWNER)));
    CHECK(seen_count == 0U);
    CHECK(rows_found(OWNER, 1U, OWNER_ROWS, 1U) == OWNER_ROWS);

    /* A rolled-back transaction that split leaves and the root, its
       records written out before the rollback, below a later commit: its
       pivots route nothing, bound nothing and are never copied. */
    fixture_device();
    root = db.superblock.table_roots[OWNER];
    begin();
    for (i = 0U; i < 40U * OWNER_ROWS && db.superblock.table_roots[OWNER].replicas[0] == root.replicas[0]; ++i)
    {
        uint8_t key[5];
        key_bytes(1U + i % OWNER_ROWS, key);
        key[4] = (uint8_t)(i / OWNER_ROWS);
        CHECK(quil_betree_insert_msg(&wc.txn, &db.superblock.table_roots[OWNER], QUIL_MSG_INSERT, key, 5U, key, 5U, &db.superblock.table_roots[OWNER], table_rc(OWNER), QUIL_OWNER_TABLE(OWNER)) == QUIL_OK);
    }
    CHECK(db.superblock.table_roots[OWNER].replicas[0] != root.replicas[0]);
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
    (void)quil_transaction_write_commit_(&db, &wc, QUIL_ERR_NOT_FOUND);
    begin();
    CHECK(put(&wc.txn, BLOB, BLOB_ROWS + 1U, 0U) == QUIL_OK);
    commit();
    CHECK(cycle() == QUIL_OK && seen_count == 0U);
    CHECK(quil_repair_same_ref_(&root, &db.superblock.table_roots[OWNER], table_rc(OWNER)));
    CHECK(all_rows_intact());
    /* A cut after it copies none of those pivots. */
    child = live_child(OWNER, false, 2U, &idx);
    erase_replicas(&child, table_rc(OWNER));
    CHECK(cycle() == QUIL_OK && count_reports(QUIL_CORRUPTION_DATA_LOSS) == 1U);
    seen_count = 0U;
    CHECK(cycle() == QUIL_OK && seen_count == 0U);
    CHECK(rows_found(OWNER, 1U, OWNER_ROWS, 0U) > OWNER_ROWS / 2U);
}

#ifndef QUIL_TEST_LOCK_NONE
static volatile int scrub_done;
static quil_status_t scrub_status;
static uint32_t scrub_moved;

/* Scrubs every block id while the main thread runs a write transaction. */
static void *scrub_beside_writer(void *arg)
{
    uint64_t id;
    (void)arg;
    scrub_status = QUIL_OK;
    scrub_moved = 0U;
    for (id = QUIL_METADATA_BLOCKS; id < QUIL_BLOCK_COUNT; ++id)
    {
        uint64_t next = 0U;
        quil_status_t st = quil_repair_step_block_group(&db, id, &next);
        if (st != QUIL_OK)
        {
            scrub_status = st;
        }
        scrub_moved += next != id ? 1U : 0U;
    }
    scrub_done = 1;
    return NULL;
}

/* The scrub leaves a running writer's blocks alone: every unit does
   nothing while the writer holds the lock, and the writer's rows, still in
   the cache only in a page-aware build, are all there after a restart. */
static void check_writer(void)
{
    pthread_t thread;
    uint32_t i;
    fixture_device();
    begin();
    for (i = OWNER_ROWS + 1U; i <= OWNER_ROWS + 5U; ++i)
    {
        CHECK(put(&wc.txn, OWNER, i, 0U) == QUIL_OK);
    }
    scrub_done = 0;
    CHECK(pthread_create(&thread, NULL, scrub_beside_writer, NULL) == 0);
    CHECK(pthread_join(thread, NULL) == 0);
    CHECK(scrub_done == 1 && scrub_status == QUIL_OK && scrub_moved == 0U);
    commit();
    reboot();
    CHECK(rows_found(OWNER, 1U, OWNER_ROWS + 5U, 0U) == OWNER_ROWS + 5U);
}
#endif

/* ---- Random transactions ---------------------------------------------------- */

static uint64_t rng = 1U;

static uint32_t below(uint32_t n)
{
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return (uint32_t)(rng % n);
}

#define MODEL_KEYS 1200U

static uint32_t model_version[3][MODEL_KEYS]; /* 0: absent */
static uint32_t shadow_version[3][MODEL_KEYS];

static const uint32_t key_range[3] = {MODEL_KEYS, 300U, 40U};

/* Replaces or deletes one row, giving back a chain the old value had. */
static quil_status_t apply(uint32_t t, uint32_t id, uint32_t v)
{
    uint8_t key[4];
    uint8_t klen = key_of(t, id, key);
    uint8_t prev_type = 0U;
    uint8_t prev_ovf[QUIL_OVF_REF_BYTES_MAX];
    uint32_t len = 0U;
    quil_status_t st = quil_betree_lookup_with_meta_(&wc.txn, &db.superblock.table_roots[t], table_rc(t), key, klen, NULL, 0U, &len, &prev_type, prev_ovf, QUIL_OWNER_TABLE(t));
    if (st != QUIL_OK && st != QUIL_ERR_NOT_FOUND)
    {
        return st;
    }
    if (st == QUIL_OK && prev_type == (uint8_t)QUIL_MSG_INSERT_OVF)
    {
        st = quil_retire_ovf_ref_(&wc.txn, prev_ovf, table_rc(t), QUIL_OWNER_TABLE(t));
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return v == 0U ? erase_row(&wc.txn, t, id) : put(&wc.txn, t, id, v);
}

/* Transactions of one to thirty writes, every tenth of a hundred and fifty; a
   quarter rolled back, so that rolled-back splits of leaves and inner nodes
   leave their pivots behind. Then twenty scrubs and walks: no report, no
   queued deletion, no tree changed, and every row as the model has it. */
static void check_quiet(bool full)
{
    const uint32_t transactions = full ? 3000U : 300U;
    uint32_t version = 1U;
    uint32_t n;
    uint32_t pass;
    uint32_t t;
    quil_block_ref_t roots[3];
    format_database();
    db.corruption_fn = record_report;
    seen_count = 0U;
    memset(model_version, 0, sizeof(model_version));
    for (n = 0U; n < transactions; ++n)
    {
        const bool roll_back = below(4U) == 0U;
        const uint32_t writes = n % 10U == 0U ? 150U : 1U + below(30U);
        uint32_t w;
        bool ok = true;
        memcpy(shadow_version, model_version, sizeof(model_version));
        begin();
        for (w = 0U; w < writes && ok; ++w)
        {
            uint32_t pick = below(100U);
            uint32_t table = pick < 70U ? OWNER : (pick < 96U ? BLOB : WIDE);
            uint32_t id = 1U + below(key_range[table]);
            uint32_t v = below(5U) == 0U ? 0U : ++version;
            quil_status_t st = apply(table, id, v);
            if (st != QUIL_OK)
            {
                printf("write %u of transaction %u: table %u id %u gives %d\n", w, n, table, id, (int)st);
            }
            CHECK(st == QUIL_OK);
            ok = st == QUIL_OK;
            shadow_version[table][id - 1U] = v;
        }
        if (roll_back || !ok)
        {
            /* Written out first, as a full cache writes blocks out: the
               rolled-back records, split pivots among them, stay on flash. */
            CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
            (void)quil_transaction_write_commit_(&db, &wc, QUIL_ERR_NOT_FOUND);
        }
        else
        {
            commit();
            memcpy(model_version, shadow_version, sizeof(model_version));
        }
    }
    for (t = 0U; t < 3U; ++t)
    {
        roots[t] = db.superblock.table_roots[t];
    }
    for (pass = 0U; pass < 20U; ++pass)
    {
        CHECK(cycle() == QUIL_OK);
    }
    CHECK(seen_count == 0U && db.repair_pending_delete_count_ == 0U);
    /* Nor does the ring the transactions rotated through, nor the chain. */
    scrub_metadata();
    CHECK(seen_count == 0U);
    for (t = 0U; t < 3U; ++t)
    {
        uint32_t id;
        CHECK(quil_repair_same_ref_(&roots[t], &db.superblock.table_roots[t], table_rc(t)));
        for (id = 1U; id <= key_range[t]; ++id)
        {
            uint32_t v = model_version[t][id - 1U];
            quil_status_t st = get(t, id, v);
            CHECK(v == 0U ? st == QUIL_ERR_NOT_FOUND : st == QUIL_OK);
        }
    }
}

/* The commit marker at the tail of a leaf damaged in every replica, its
   type byte left: the rows of its commit (an update appended to the leaf)
   count only through it, so they are lost; they are reported naming the
   table rather than read as the tail a power cut leaves, the row reads as
   it was before, and the repair writes the leaf afresh, after which no
   report comes again. The damage falls on the marker's length, its
   sequence or its CRC. The leaf is blob's root: the row stays in it. */
static void check_lost_last_marker(void)
{
    static const struct
    {
        const char *name;
        uint32_t byte;
    } cases[] = {
        {"its length", 1U},
        {"its sequence", 5U},
        {"its CRC", QUIL_RECORD_HEADER_BYTES + 1U},
    };
    static uint32_t offsets[LAYOUT_MAX];
    static uint8_t types[LAYOUT_MAX];
    uint32_t c;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        const uint32_t failures_before = (uint32_t)failures;
        const uint16_t owner = QUIL_OWNER_TABLE(BLOB);
        quil_block_ref_t leaf;
        uint32_t before = 0U;
        uint32_t id;
        uint32_t n = 0U;
        uint32_t v;
        uint8_t r;
        fixture_device();
        leaf = db.superblock.table_roots[BLOB];
        id = record_row(&leaf, BLOB, 0U);
        /* Short values, until the update is appended to the leaf rather
           than written with the leaf's copy (a page-aware leaf may lack the
           room). */
        for (v = 1U; v <= 8U; ++v)
        {
            if (value_len(BLOB, id, v) > 100U)
            {
                continue;
            }
            begin();
            CHECK(put(&wc.txn, BLOB, id, v) == QUIL_OK);
            commit();
            if (quil_repair_same_ref_(&leaf, &db.superblock.table_roots[BLOB], table_rc(BLOB)))
            {
                break;
            }
            leaf = db.superblock.table_roots[BLOB];
            before = v;
        }
        CHECK(v <= 8U);
        /* A later commit elsewhere: no restart writes this marker again. */
        begin();
        CHECK(put(&wc.txn, WIDE, 1U, 0U) == QUIL_OK);
        commit();
        n = replica_layout(&leaf, 0U, owner, offsets, types);
        CHECK(n > 2U && types[n - 1U] == QUIL_REC_COMMIT_MARKER && types[n - 2U] == QUIL_REC_LEAF_INSERT);
        for (r = 0U; r < table_rc(BLOB); ++r)
        {
            flip_bit(&leaf, r, offsets[n - 1U] + cases[c].byte, 1U);
        }
        restart(true);
        CHECK(get(BLOB, id, before) == QUIL_OK);
        CHECK(reported(QUIL_CORRUPTION_DATA_LOSS, BLOB, leaf.replicas[0]));
        CHECK(cycle() == QUIL_OK);
        restart(true);
        CHECK(seen_count == 0U && get(BLOB, id, before) == QUIL_OK);
        CHECK(rows_found(BLOB, 1U, id - 1U, 0U) + rows_found(BLOB, id + 1U, BLOB_ROWS, 0U) == BLOB_ROWS - 1U && rows_found(OWNER, 1U, OWNER_ROWS, 0U) == OWNER_ROWS);
        if ((uint32_t)failures != failures_before)
        {
            printf("last marker case: %s\n", cases[c].name);
        }
    }
}

/* ---- The ring and the bad-block chain ------------------------------------------------ */

/* Flips the first bit of the CRC of ring block b's last record, on flash. */
static void damage_ring_block(uint8_t b)
{
    const quil_rcache_slot_t *slot = NULL;
    quil_record_header_t header;
    quil_block_ref_t ref;
    uint32_t at = 0U;
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = b;
    CHECK(quil_cache_visit_begin(&db.rcache, &ref, 1U, QUIL_OWNER_SB, &slot) == QUIL_CACHE_OK);
    if (slot != NULL && slot->valid_records > 0U)
    {
        at = slot->record_offsets[slot->valid_records - 1U];
        quil_record_header_unpack(&slot->data[at], &header);
        at += QUIL_RECORD_HEADER_BYTES + (uint32_t)header.length;
    }
    quil_cache_visit_end(&db.rcache);
    CHECK(at > 0U);
    flip_bit(&ref, 0U, at, 0U);
}

/* Whether ring block b reads whole and holds count records. */
static bool ring_block_whole(uint8_t b, uint32_t count)
{
    quil_ring_scan_t scan;
    CHECK(quil_repair_ring_scan_(&db, b, &scan) == QUIL_OK);
    return scan.whole && scan.count == count && count > 0U;
}

typedef enum
{
    RING_ONE_ACTIVE,     /* one block of the pair in force */
    RING_BOTH_ACTIVE,    /* both blocks of the pair in force */
    RING_BEFORE_RESTART  /* one block of the pair in force, then a restart moves past it */
} ring_damage_t;

/* A damaged ring block is rewritten from the intact block of its pair, or,
   for the pair in force with no intact block, the superblock moves to a
   fresh pair; each is reported as a repaired copy, nothing as lost, and
   the next restart opens the same rows. */
static void check_ring_scrub(void)
{
    static const struct
    {
        const char *name;
        ring_damage_t damage;
    } cases[] = {
        {"one block of the pair in force", RING_ONE_ACTIVE},
        {"both blocks of the pair in force", RING_BOTH_ACTIVE},
        {"one block of the pair a restart left", RING_BEFORE_RESTART},
    };
    uint32_t c;
    for (c = 0U; c < sizeof(cases) / sizeof(cases[0]); ++c)
    {
        const uint32_t failures_before = (uint32_t)failures;
        uint8_t pair[QUIL_SB_ACTIVE];
        quil_ring_scan_t scan;
        uint32_t count;
        uint32_t i;
        fixture_device();
        for (i = 1U; i <= 3U; ++i)
        {
            begin();
            CHECK(put(&wc.txn, OWNER, i, 0U) == QUIL_OK);
            commit();
        }
        memcpy(pair, db.sb_blocks_state.active_set, sizeof(pair));
        CHECK(quil_repair_ring_scan_(&db, pair[1], &scan) == QUIL_OK);
        count = scan.count;
        damage_ring_block(pair[0] < pair[1] ? pair[0] : pair[1]);
        if (cases[c].damage == RING_BOTH_ACTIVE)
        {
            damage_ring_block(pair[0] < pair[1] ? pair[1] : pair[0]);
        }
        if (cases[c].damage == RING_BEFORE_RESTART)
        {
            reboot();
            CHECK(db.sb_blocks_state.active_set[0] != pair[0] && db.sb_blocks_state.active_set[0] != pair[1]);
        }
        scrub_metadata();
        CHECK(count_reports(QUIL_CORRUPTION_DATA_LOSS) == 0U);
        CHECK(reported(QUIL_CORRUPTION_REPLICA_REPAIRED, QUIL_TABLE_NONE, pair[0] < pair[1] ? pair[0] : pair[1]));
        if (cases[c].damage == RING_BOTH_ACTIVE)
        {
            CHECK(reported(QUIL_CORRUPTION_REPLICA_REPAIRED, QUIL_TABLE_NONE, pair[0] < pair[1] ? pair[1] : pair[0]));
            for (i = 0U; i < QUIL_SB_ACTIVE; ++i)
            {
                CHECK(db.sb_blocks_state.active_set[i] != pair[0] && db.sb_blocks_state.active_set[i] != pair[1]);
                CHECK(ring_block_whole(db.sb_blocks_state.active_set[i], 1U));
            }
        }
        else
        {
            CHECK(ring_block_whole(pair[0], count) && ring_block_whole(pair[1], count));
        }
        /* Once mended, the next cycle finds nothing. */
        scrub_metadata();
        CHECK(seen_count == 0U);
        reboot();
        CHECK(all_rows_intact() && rows_found(OWNER, 1U, 3U, 0U) == 3U);
        if ((uint32_t)failures != failures_before)
        {
            printf("ring scrub case: %s\n", cases[c].name);
        }
    }
}

/* A damaged page of the bad-block chain: the walk at mount skips it, and
   the scrub writes the chain afresh from the bad blocks the handle knows,
   reported as a repaired copy. */
static void check_chain_scrub(void)
{
    uint64_t bad[4];
    uint64_t damaged = 0U;
    quil_block_ref_t head;
    uint32_t i;
    fixture_device();
    begin();
    for (i = 0U; i < 4U; ++i)
    {
        bad[i] = quil_logical_to_physical_block(QUIL_BLOCK_COUNT - 1U - i);
        quil_bad_block_retire_(&db, bad[i]);
    }
    commit();
    memset(&head, 0, sizeof(head));
    head.replicas[0] = db.superblock.bad_block_chain_head;
    CHECK(head.replicas[0] != 0U && !quil_repair_chain_damaged_(&db, &damaged));
    /* Page 2 holds the second id. */
    flip_bit(&head, 0U, 2U * QUIL_BB_QUANTUM + QUIL_RECORD_HEADER_BYTES, 2U);
    reboot();
    CHECK(!quil_bad_block_bitmap_test(db.bad_block_bitmap, bad[1]) && quil_bad_block_bitmap_test(db.bad_block_bitmap, bad[2]));
    CHECK(quil_repair_chain_damaged_(&db, &damaged) && damaged == head.replicas[0]);
    scrub_metadata();
    CHECK(reported(QUIL_CORRUPTION_REPLICA_REPAIRED, QUIL_TABLE_NONE, head.replicas[0]) && count_reports(QUIL_CORRUPTION_DATA_LOSS) == 0U);
    CHECK(db.superblock.bad_block_chain_head != head.replicas[0] && !quil_repair_chain_damaged_(&db, &damaged));
    reboot();
    for (i = 0U; i < 4U; ++i)
    {
        CHECK(quil_bad_block_bitmap_test(db.bad_block_bitmap, bad[i]) == (i != 1U));
    }
    CHECK(all_rows_intact());
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    const bool all = group[0] == '\0';
    if (all || strcmp(group, "damage") == 0)
    {
        check_damage();
    }
    if (all || strcmp(group, "lost") == 0)
    {
        check_lost_records();
        check_unroutable();
        check_lost_last_marker();
    }
    if (all || strcmp(group, "transient") == 0)
    {
        check_transient();
    }
    if (all || strcmp(group, "state") == 0)
    {
        check_state();
    }
#ifndef QUIL_TEST_LOCK_NONE
    if (all || strcmp(group, "writer") == 0)
    {
        check_writer();
    }
#endif
    if (all || strcmp(group, "metadata") == 0)
    {
        check_ring_scrub();
        check_chain_scrub();
    }
    if (all || strcmp(group, "quiet") == 0)
    {
        check_quiet(argc > 2 && strcmp(argv[2], "full") == 0);
    }
    if (fixture != NULL)
    {
        flash_sim_destroy(fixture);
    }
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
