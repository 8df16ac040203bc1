/* Checks of the write and read transactions on the RAM flash simulator: every
 * outcome of a write transaction with the state it leaves, a failed program or
 * erase at each write of one commit, readers beside a writer, a scan given
 * to a transaction other than its own, and the test whether a thread is the
 * writer. Compiled in one translation unit with the emitted runtime text, so
 * that the file-local functions can be called. A change
 * here is what a copy-on-write does to a tree: a fresh leaf holding one key
 * becomes the root of a table slot and the old root is retired.
 * Usage: txn_checks [outcomes|faults|readers|threads] */
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include "generated/c/tree_blocks.h"

bool other_file_in_writer_thread(const quil_db_t *handle);

static uint8_t slot_rc(uint32_t slot)
{
    return quil_sb_table_replica_count_(db.superblock.schema_version, slot);
}

static void fail_device_blocks(uint64_t logical, flash_sim_op_t op, uint32_t count)
{
    uint64_t first = quil_logical_to_physical_block(logical) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
    uint64_t d;
    for (d = 0U; d < QUIL_BLOCKS_PER_LOGICAL; ++d)
    {
        flash_sim_fault_t fault;
        memset(&fault, 0, sizeof(fault));
        fault.op = op;
        fault.block = first + d;
        fault.count = count;
        CHECK(flash_sim_add_fault(sim, &fault));
    }
}

/* The superblock a restart would mount. */
static quil_db_t mounted;

/* ---- One change ---------------------------------------------------------- */

typedef struct change change_t;
struct change
{
    uint32_t slot;
    bool index;                   /* an index slot rather than a table slot */
    uint32_t key;
    uint32_t next_key;            /* a second row of the new root, 0 for none */
    uint32_t extra_blocks;        /* taken and left unused */
    quil_status_t result;         /* what the callback returns */
    void (*hook)(change_t *c);    /* runs last inside the callback */
    quil_block_ref_t made;        /* the new root */
    quil_block_ref_t extra[4];
    uint64_t seq;
    quil_status_t nested;         /* a call made by the hook */
};

static quil_status_t change_fn(quil_txn_t *txn, void *ctx)
{
    change_t *c = (change_t *)ctx;
    quil_db_t *d = txn->db;
    uint8_t rc = c->index ? quil_sb_index_replica_count_(d->superblock.schema_version, c->slot) : slot_rc(c->slot);
    uint16_t owner = c->index ? QUIL_OWNER_INDEX(c->slot) : QUIL_OWNER_TABLE(c->slot);
    quil_block_ref_t *root = c->index ? &d->superblock.index_roots[c->slot] : &d->superblock.table_roots[c->slot];
    quil_block_ref_t old = *root;
    uint8_t payload[32];
    uint8_t k[4];
    uint32_t i;
    c->seq = d->superblock.commit_seq;
    if (quil_alloc_block_ref(d, rc, &c->made) != QUIL_OK)
    {
        return QUIL_ERR_FULL;
    }
    c->made.tag = c->seq;
    if (quil_cache_init_block(&d->rcache, &c->made, rc, owner) != QUIL_CACHE_OK)
    {
        return QUIL_ERR_IO;
    }
    for (i = 0U; i < (c->next_key != 0U ? 2U : 1U); ++i)
    {
        key_bytes(i == 0U ? c->key : c->next_key, k);
        if (quil_cache_append_record(&d->rcache, &c->made, rc, owner, (uint8_t)QUIL_REC_LEAF_INSERT, payload, quil_pack_leaf_insert(payload, sizeof(payload), k, 4U, k, 4U), c->seq, NULL) != QUIL_CACHE_OK)
        {
            return QUIL_ERR_IO;
        }
    }
    quil_touched_blocks_record_(d, &c->made, rc, owner);
    *root = c->made;
    quil_marker_stacks_record_tree_(d, owner);
    if (old.replicas[0] != 0U)
    {
        (void)quil_record_retired_ref_(d, &old, rc);
    }
    for (i = 0U; i < c->extra_blocks && i < 4U; ++i)
    {
        if (quil_alloc_block_ref(d, 1U, &c->extra[i]) != QUIL_OK)
        {
            return QUIL_ERR_FULL;
        }
    }
    if (c->hook != NULL)
    {
        c->hook(c);
    }
    return c->result;
}

static quil_status_t change(uint32_t slot, uint32_t key)
{
    change_t c;
    memset(&c, 0, sizeof(c));
    c.slot = slot;
    c.key = key;
    return quil_transaction_write(&db, change_fn, &c);
}

/* The key a transaction sees in a slot: 0 for an empty slot or a root whose
   record is not visible to it. */
typedef struct
{
    uint32_t slot;
    uint32_t key;
    uint64_t seq;                 /* the snapshot's sequence */
    void (*inside)(void *arg);    /* runs after the read, inside the callback */
    void *arg;
} lookup_t;

static uint32_t key_in(quil_txn_t *txn, uint32_t slot)
{
    const quil_block_ref_t *root = &txn->sb->table_roots[slot];
    uint8_t rc = quil_sb_table_replica_count_(txn->sb->schema_version, slot);
    uint8_t type = 0U;
    uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t key_len = 0U;
    uint16_t value_len = 0U;
    uint64_t seq = 0U;
    bool committed = false;
    if (root->replicas[0] == 0U)
    {
        return 0U;
    }
    if (quil_cache_read_leaf_kv(&txn->db->rcache, root, rc, QUIL_OWNER_TABLE(slot), 0U, &type, &seq, key, &key_len, NULL, 0U, &value_len, NULL) != QUIL_CACHE_OK || type != (uint8_t)QUIL_REC_LEAF_INSERT || key_len != 4U)
    {
        return 0U;
    }
    if (seq > txn->sb->commit_seq || quil_record_committed_(txn->db, root, rc, QUIL_OWNER_TABLE(slot), seq, quil_txn_own_seq_(txn), &committed) != QUIL_OK || !committed)
    {
        return 0U;
    }
    return ((uint32_t)key[0] << 24) | ((uint32_t)key[1] << 16) | ((uint32_t)key[2] << 8) | (uint32_t)key[3];
}

static quil_status_t lookup_fn(quil_txn_t *txn, void *ctx)
{
    lookup_t *l = (lookup_t *)ctx;
    l->key = key_in(txn, l->slot);
    l->seq = txn->sb->commit_seq;
    if (l->inside != NULL)
    {
        l->inside(l->arg);
    }
    return QUIL_OK;
}

static uint32_t read_key(uint32_t slot)
{
    lookup_t l;
    memset(&l, 0, sizeof(l));
    l.slot = slot;
    CHECK(quil_transaction_read(&db, lookup_fn, &l) == QUIL_OK);
    return l.key;
}

static bool all_in_use(const quil_block_ref_t *ref, uint8_t rc)
{
    uint8_t r;
    bool used = true;
    for (r = 0U; r < rc; ++r)
    {
        used = used && quil_in_use_bitmap_test_(&db, ref->replicas[r]);
    }
    return used;
}

static bool none_in_use(const quil_block_ref_t *ref, uint8_t rc)
{
    uint8_t r;
    bool used = false;
    for (r = 0U; r < rc; ++r)
    {
        used = used || quil_in_use_bitmap_test_(&db, ref->replicas[r]);
    }
    return !used;
}

/* Free again after a rollback, or taken since by the bad-block chain, which
   a block the transaction found bad started. */
static bool freed_or_chain(const quil_block_ref_t *ref)
{
    return none_in_use(ref, 1U) || ref->replicas[0] == db.superblock.bad_block_chain_head;
}

/* ---- Outcomes ------------------------------------------------------------ */

static uint32_t corruption_statuses_seen;
static quil_status_t corruption_write_status;
static quil_status_t corruption_read_status;

static quil_status_t nothing_fn(quil_txn_t *txn, void *ctx)
{
    (void)txn;
    (void)ctx;
    return QUIL_OK;
}

static void calls_from_callback(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)event;
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    corruption_write_status = quil_transaction_write(&db, nothing_fn, NULL);
    corruption_read_status = quil_transaction_read(&db, nothing_fn, NULL);
    ++corruption_statuses_seen;
}

static void hook_nested(change_t *c)
{
    c->nested = quil_transaction_write(&db, nothing_fn, NULL);
}

static void hook_fail_tree_write(change_t *c)
{
    (void)c;
    db.write_failed_ = true;
    db.write_failed_status_ = QUIL_ERR_IO;
}

/* The leaf's partly written page goes out at the seal, which fails. */
static void hook_fail_seal(change_t *c)
{
    fail_device_blocks(c->made.replicas[0], FLASH_SIM_OP_PROGRAM, FLASH_SIM_FOREVER);
}

/* The leaf is pushed out of the cache by other blocks; its page fails then. */
static void hook_fail_eviction_seal(change_t *c)
{
    quil_block_ref_t other;
    uint32_t i;
    fail_device_blocks(c->made.replicas[0], FLASH_SIM_OP_PROGRAM, FLASH_SIM_FOREVER);
    for (i = 0U; i < QUIL_CACHE_BLOCKS + 1U; ++i)
    {
        CHECK(quil_alloc_block_ref(&db, 1U, &other) == QUIL_OK);
        other.tag = c->seq;
        CHECK(quil_cache_init_block(&db.rcache, &other, 1U, QUIL_OWNER_TABLE(5U)) == QUIL_CACHE_OK);
    }
}

/* The first active ring block fails, and so do the next count ring blocks
   the ring may turn to. */
static void fail_ring_blocks(uint32_t count)
{
    uint8_t b = (uint8_t)(db.sb_blocks_state.alloc_cursor % QUIL_SB_TOTAL);
    uint32_t failed = 0U;
    uint32_t n;
    fail_device_blocks(db.sb_blocks_state.active_set[0], FLASH_SIM_OP_PROGRAM, FLASH_SIM_FOREVER);
    for (n = 0U; n < QUIL_SB_TOTAL && failed < count; ++n, b = (uint8_t)((b + 1U) % QUIL_SB_TOTAL))
    {
        if (b != db.sb_blocks_state.active_set[0] && b != db.sb_blocks_state.active_set[1] && !quil_bad_block_test_(&db, quil_logical_to_physical_block(b)))
        {
            fail_device_blocks(b, FLASH_SIM_OP_PROGRAM, FLASH_SIM_FOREVER);
            ++failed;
        }
    }
}

/* The rotation after the active block puts the next block in place of the
   one that failed. */
static void hook_fail_ring_block(change_t *c)
{
    (void)c;
    fail_ring_blocks(1U);
}

/* The rotation takes two blocks and two in place of those that fail, and
   gives up; the blocks after them take the undo. */
static void hook_fail_ring_write(change_t *c)
{
    (void)c;
    fail_ring_blocks(4U);
}

/* The transaction's pages are out; nothing written after them lands. */
static void hook_fail_ring(change_t *c)
{
    (void)c;
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
    fail_everything(FLASH_SIM_OP_PROGRAM);
    fail_everything(FLASH_SIM_OP_ERASE);
}

/* The leaf is written out and dropped from the cache, and cannot be read
   back when its marker is due. */
static void hook_fail_marker(change_t *c)
{
    CHECK(quil_cache_seal_all_dirty_(&db.rcache) == QUIL_CACHE_OK);
    CHECK(quil_cache_invalidate(&db.rcache, c->made.replicas[0]) == QUIL_CACHE_OK);
    fail_device_blocks(c->made.replicas[0], FLASH_SIM_OP_READ, FLASH_SIM_FOREVER);
}

/* A block of the data area found bad inside the transaction: the chain
   takes it, and keeps it through the rollback. */
static void hook_block_goes_bad(change_t *c)
{
    uint64_t id;
    (void)c;
    for (id = QUIL_METADATA_BLOCKS; quil_in_use_bitmap_test_(&db, id); ++id)
    {
    }
    quil_block_io_outcome_(&db, quil_logical_to_physical_block(id), -5);
    CHECK(db.bad_block_chain_head != 0U && db.superblock.bad_block_chain_head != 0U);
}

/* A block that a reader's failure queued as bad before this write began. */
static uint64_t queued_bad;

typedef enum
{
    UNCHANGED,    /* refused before anything was done */
    COMMITTED,
    ROLLED_BACK,
    LEAKED,       /* rolled back; its blocks stay in use */
    PENDING,      /* durable, published by the next write */
    FINISHED      /* committed and finished by a transaction of its own */
} outcome_t;

typedef struct
{
    const char *name;
    int setup;                    /* see run_outcome */
    void (*hook)(change_t *c);
    quil_status_t result;         /* the callback's */
    quil_status_t status;         /* the transaction's */
    outcome_t outcome;
    bool page_aware_only;
} outcome_case_t;

enum
{
    PLAIN,
    NULL_HANDLE,
    NULL_CALLBACK,
    UNINITIALISED,
    HELD_LOCK,
    FLOOR_WRITE_FAILS,
    QUEUED_BAD_BLOCK,
    CHUNKS_AT_BEGIN
};

static void run_outcome(const outcome_case_t *c)
{
    change_t ch;
    quil_block_ref_t old_root;
    uint64_t high_water;
    uint64_t chain_head;
    uint64_t mutations;
    quil_status_t st;
    uint32_t i;
    int before = failures;
    format_database();
    CHECK(change(0U, 7U) == QUIL_OK);
    old_root = db.superblock.table_roots[0];
    high_water = db.seq_high_water;
    chain_head = db.superblock.bad_block_chain_head;
    memset(&ch, 0, sizeof(ch));
    ch.slot = 0U;
    ch.key = 8U;
    ch.extra_blocks = 2U;
    ch.result = c->result;
    ch.hook = c->hook;
    mutations = flash_sim_mutations(sim);
    switch (c->setup)
    {
        case NULL_HANDLE:
            st = quil_transaction_write(NULL, change_fn, &ch);
            break;
        case NULL_CALLBACK:
            st = quil_transaction_write(&db, NULL, &ch);
            break;
        case UNINITIALISED:
            db.init_magic = 0U;
            st = quil_transaction_write(&db, change_fn, &ch);
            db.init_magic = QUIL_INIT_MAGIC;
            break;
        case HELD_LOCK:
            /* With a reader counted the writer tries once. */
            CHECK(QUIL_WRITE_ACQUIRE(&db.writer_lock));
            QUIL_QUERY_INC(&db.query_count[0]);
            st = quil_transaction_write(&db, change_fn, &ch);
            QUIL_QUERY_DEC(&db.query_count[0]);
            QUIL_WRITE_RELEASE(&db.writer_lock);
            break;
        case FLOOR_WRITE_FAILS:
            db.superblock.seq_floor = db.seq_high_water;
            db.sb_baseline.seq_floor = db.seq_high_water;
            fail_everything(FLASH_SIM_OP_PROGRAM);
            fail_everything(FLASH_SIM_OP_ERASE);
            st = quil_transaction_write(&db, change_fn, &ch);
            break;
        case CHUNKS_AT_BEGIN:
            /* The floor-raising write finds the first active ring block
               unreadable and writes the bitmap chunks with a full image. */
            db.superblock.seq_floor = db.seq_high_water;
            db.sb_baseline.seq_floor = db.seq_high_water;
            CHECK(quil_cache_invalidate(&db.rcache, db.sb_blocks_state.active_set[0]) == QUIL_CACHE_OK);
            fail_device_blocks(db.sb_blocks_state.active_set[0], FLASH_SIM_OP_READ, FLASH_SIM_FOREVER);
            st = quil_transaction_write(&db, change_fn, &ch);
            CHECK(db.superblock.bitmap_chunk_refs[0] != 0U && quil_in_use_bitmap_test_(&db, db.superblock.bitmap_chunk_refs[0]));
            CHECK(memcmp(db.superblock.bitmap_chunk_refs, db.sb_baseline.bitmap_chunk_refs, sizeof(db.superblock.bitmap_chunk_refs)) == 0);
            break;
        case QUEUED_BAD_BLOCK:
            for (queued_bad = QUIL_METADATA_BLOCKS; quil_in_use_bitmap_test_(&db, queued_bad); ++queued_bad)
            {
            }
            quil_block_io_outcome_(&db, quil_logical_to_physical_block(queued_bad), -5);
            CHECK(db.rcache.held_count_ == 1U);
            st = quil_transaction_write(&db, change_fn, &ch);
            break;
        default:
            st = quil_transaction_write(&db, change_fn, &ch);
            break;
    }
    CHECK(st == c->status);
    CHECK(!db.active_writer_ && !quil_in_writer_thread_(&db));
    switch (c->outcome)
    {
        case UNCHANGED:
            CHECK(flash_sim_mutations(sim) == mutations || c->setup == FLOOR_WRITE_FAILS);
            CHECK(db.seq_high_water == high_water);
            CHECK(quil_block_ref_eq(&db.superblock.table_roots[0], &old_root, 1U));
            break;
        case COMMITTED:
            CHECK(read_key(0U) == 8U);
            CHECK(db.superblock.commit_seq == ch.seq && db.committed_sb[QUIL_SBSEQ_LOAD(&db.commit_epoch) & 1U].commit_seq == ch.seq);
            CHECK(all_in_use(&ch.made, 1U) && all_in_use(&ch.extra[0], 1U));
            CHECK(db.superblock.marker_stacks_count == 0U);
            CHECK(holds_marker(&ch.made, 1U, ch.seq));
            break;
        case FINISHED:
            /* Its new root reads once the part reads it again (below). */
            CHECK(!db.commit_pending_ && db.superblock.commit_seq > ch.seq);
            CHECK(read_mounted(&mounted) && quil_block_ref_eq(&mounted.superblock.table_roots[0], &ch.made, 1U));
            break;
        case ROLLED_BACK:
        case LEAKED:
        case PENDING:
            CHECK(read_key(0U) == 7U);
            /* Retired by the failed transaction: still in use. */
            CHECK(all_in_use(&old_root, 1U));
            CHECK(db.bad_block_chain_head == db.superblock.bad_block_chain_head);
            if (c->outcome == PENDING)
            {
                CHECK(db.commit_pending_ && db.superblock.commit_seq == ch.seq);
                CHECK(all_in_use(&ch.made, 1U));
                break;
            }
            CHECK(quil_block_ref_eq(&db.superblock.table_roots[0], &old_root, 1U));
            /* A restart would mount the state before the transaction, with
               the chain of every block the transaction found bad, unless
               the undo could not be written either. */
            CHECK(read_mounted(&mounted));
            CHECK(quil_block_ref_eq(&mounted.superblock.table_roots[0], &old_root, 1U) && mounted.superblock.commit_seq != ch.seq);
            CHECK(mounted.superblock.bad_block_chain_head == db.superblock.bad_block_chain_head || c->outcome == LEAKED);
            CHECK(db.superblock.bad_block_chain_head != chain_head || c->hook != hook_block_goes_bad);
            CHECK(db.seq_high_water >= ch.seq);
            if (c->outcome == ROLLED_BACK)
            {
                CHECK(freed_or_chain(&ch.made) && freed_or_chain(&ch.extra[0]) && freed_or_chain(&ch.extra[1]));
            }
            else
            {
                CHECK(all_in_use(&ch.made, 1U) && all_in_use(&ch.extra[0], 1U));
            }
            CHECK(db.marker_stacks_pending_count == 0U);
            break;
    }
    if (c->result == QUIL_ERR_FULL)
    {
        CHECK(db.debug_last_full_site == 61U);
    }
    if (c->hook == hook_nested)
    {
#ifdef QUIL_TEST_LOCK_NONE
        CHECK(ch.nested == QUIL_ERR_BUSY);
#else
        CHECK(ch.nested == QUIL_ERR_PARAM);
#endif
    }
    if (c->setup == QUEUED_BAD_BLOCK)
    {
        /* Retired by the write begin, in the chain once that committed. */
        CHECK(db.rcache.held_count_ == 0U && quil_bad_block_test_(&db, quil_logical_to_physical_block(queued_bad)));
        CHECK(db.superblock.bad_block_chain_head != 0U && db.committed_sb[QUIL_SBSEQ_LOAD(&db.commit_epoch) & 1U].bad_block_chain_head == db.superblock.bad_block_chain_head);
    }
    /* Whatever happened, the next transactions run, get sequences above
       every one handed out, and commit. */
    flash_sim_clear_faults(sim);
    high_water = db.seq_high_water;
    CHECK(change(2U, 9U) == QUIL_OK);
    CHECK(db.superblock.commit_seq > high_water);
    CHECK(read_key(0U) == (c->outcome == COMMITTED || c->outcome == PENDING || c->outcome == FINISHED ? 8U : 7U));
    CHECK(read_key(2U) == 9U);
    for (i = 0U; i < 3U; ++i)
    {
        CHECK(change(3U, 10U + i) == QUIL_OK);
    }
    /* A replaced root is free again once the readers of its copy left. */
    CHECK(none_in_use(&old_root, 1U) == (c->outcome == COMMITTED || c->outcome == PENDING || c->outcome == FINISHED));
    CHECK(read_mounted(&mounted));
    CHECK(mounted.superblock.commit_seq == db.superblock.commit_seq);
    CHECK(quil_block_ref_eq(&mounted.superblock.table_roots[0], &db.superblock.table_roots[0], 1U));
    CHECK(memcmp(mounted.superblock.bitmap_chunk_refs, db.superblock.bitmap_chunk_refs, sizeof(db.superblock.bitmap_chunk_refs)) == 0);
    if (failures != before)
    {
        printf("outcome case failed: %s\n", c->name);
    }
}

static quil_status_t nine_trees_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t i;
    (void)ctx;
    for (i = 0U; i < 9U; ++i)
    {
        change_t c;
        quil_status_t st;
        memset(&c, 0, sizeof(c));
        c.index = i >= 6U;
        c.slot = i >= 6U ? i - 6U : i;
        c.key = i;
        st = change_fn(txn, &c);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    CHECK(db.marker_stacks_pending_count == 1U);
    return QUIL_OK;
}

static void check_outcomes(void)
{
    const outcome_case_t cases[] = {
        {"success", PLAIN, NULL, QUIL_OK, QUIL_OK, COMMITTED, false},
        {"NULL handle", NULL_HANDLE, NULL, QUIL_OK, QUIL_ERR_PARAM, UNCHANGED, false},
        {"NULL callback", NULL_CALLBACK, NULL, QUIL_OK, QUIL_ERR_PARAM, UNCHANGED, false},
        {"uninitialised handle", UNINITIALISED, NULL, QUIL_OK, QUIL_ERR_PARAM, UNCHANGED, false},
        {"writer lock held while a reader runs", HELD_LOCK, NULL, QUIL_OK, QUIL_ERR_BUSY, UNCHANGED, false},
        {"floor-raising write fails", FLOOR_WRITE_FAILS, NULL, QUIL_OK, QUIL_ERR_IO, UNCHANGED, false},
        {"nested call from the callback", PLAIN, hook_nested, QUIL_OK, QUIL_OK, COMMITTED, false},
        {"callback fails", PLAIN, NULL, QUIL_ERR_NOT_FOUND, QUIL_ERR_NOT_FOUND, ROLLED_BACK, false},
        {"callback fails after the bitmap chunks moved", CHUNKS_AT_BEGIN, NULL, QUIL_ERR_NOT_FOUND, QUIL_ERR_NOT_FOUND, ROLLED_BACK, false},
        {"callback fails after a block went bad", PLAIN, hook_block_goes_bad, QUIL_ERR_NOT_FOUND, QUIL_ERR_NOT_FOUND, ROLLED_BACK, false},
        {"callback full without an allocator site", PLAIN, NULL, QUIL_ERR_FULL, QUIL_ERR_FULL, ROLLED_BACK, false},
        {"tree write marked failed, callback OK", PLAIN, hook_fail_tree_write, QUIL_OK, QUIL_ERR_IO, ROLLED_BACK, false},
        {"seal fails at commit", PLAIN, hook_fail_seal, QUIL_OK, QUIL_ERR_IO, ROLLED_BACK, true},
        {"seal fails in an eviction", PLAIN, hook_fail_eviction_seal, QUIL_OK, QUIL_ERR_IO, ROLLED_BACK, true},
        {"seal fails in an eviction, callback fails", PLAIN, hook_fail_eviction_seal, QUIL_ERR_NOT_FOUND, QUIL_ERR_NOT_FOUND, ROLLED_BACK, true},
        {"commit superblock write fails on two ring blocks", PLAIN, hook_fail_ring_block, QUIL_OK, QUIL_OK, COMMITTED, false},
        {"commit superblock write fails on every block it tries", PLAIN, hook_fail_ring_write, QUIL_OK, QUIL_ERR_IO, ROLLED_BACK, false},
        {"commit superblock write and its undo fail", PLAIN, hook_fail_ring, QUIL_OK, QUIL_ERR_IO, LEAKED, false},
        {"commit marker fails", PLAIN, hook_fail_marker, QUIL_OK, QUIL_OK, FINISHED, false},
        {"block queued bad by a reader", QUEUED_BAD_BLOCK, NULL, QUIL_OK, QUIL_OK, COMMITTED, false},
    };
    uint32_t i;
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        if (cases[i].page_aware_only && QUIL_PROGRAM_PAGE_SIZE == 0U)
        {
            continue;
        }
        run_outcome(&cases[i]);
    }

    /* Calls from inside the corruption callback are refused. */
    format_database();
    db.corruption_fn = calls_from_callback;
    corruption_statuses_seen = 0U;
    quil_corruption_report_(&db, QUIL_CORRUPTION_DATA_LOSS, QUIL_TABLE_NONE, 0U, 0U);
    CHECK(corruption_statuses_seen == 1U && corruption_write_status == QUIL_ERR_PARAM && corruption_read_status == QUIL_ERR_PARAM);
    CHECK(quil_transaction_write(&db, nothing_fn, NULL) == QUIL_OK);

    /* A reader right after format reads copy 0. */
    format_database();
    {
        lookup_t l;
        memset(&l, 0, sizeof(l));
        CHECK(quil_transaction_read(&db, lookup_fn, &l) == QUIL_OK && l.seq == 1U);
    }

    /* Nine trees in one transaction leave one whole-database stack, which
       the commit clears on flash with a second superblock write; the stack
       of a single tree stays there until the next write. */
    format_database();
    CHECK(quil_transaction_write(&db, nine_trees_fn, NULL) == QUIL_OK);
    CHECK(read_mounted(&mounted) && mounted.superblock.marker_stacks_count == 0U);
    CHECK(read_key(5U) == 5U);
    CHECK(change(0U, 1U) == QUIL_OK);
    CHECK(read_mounted(&mounted) && mounted.superblock.marker_stacks_count == 1U);
}

/* ---- Faults at each write of one commit ---------------------------------- */

/* The commit under test, of slot 1 (two replicas), comes after some that
   fill the ring, so that it also appends, rotates or seeds there. */
static void fault_prelude(uint32_t before)
{
    uint32_t i;
    format_database();
    for (i = 0U; i < before; ++i)
    {
        CHECK(change(0U, 100U + i) == QUIL_OK);
    }
}

static void check_faults(void)
{
    uint32_t seen[3] = {0U, 0U, 0U}; /* committed, pending, rolled back */
    uint32_t before;
    for (before = 0U; before < 24U && failures == 0; before += 7U)
    {
        flash_sim_counters_t start;
        flash_sim_counters_t end;
        uint32_t programs;
        uint32_t k;
        fault_prelude(before);
        start = flash_sim_totals(sim);
        CHECK(change(1U, 55U) == QUIL_OK);
        end = flash_sim_totals(sim);
        programs = (uint32_t)(end.programs - start.programs);
        for (k = 0U; k < programs + (uint32_t)(end.erases - start.erases) && failures == 0; ++k)
        {
            bool program = k < programs;
            flash_sim_fault_t fault;
            change_t ch;
            quil_status_t st;
            bool pending;
            fault_prelude(before);
            memset(&fault, 0, sizeof(fault));
            fault.op = program ? FLASH_SIM_OP_PROGRAM : FLASH_SIM_OP_ERASE;
            fault.block = FLASH_SIM_ANY_BLOCK;
            fault.skip = program ? k : k - programs;
            fault.count = 1U;
            CHECK(flash_sim_add_fault(sim, &fault));
            memset(&ch, 0, sizeof(ch));
            ch.slot = 1U;
            ch.key = 55U;
            st = quil_transaction_write(&db, change_fn, &ch);
            pending = st != QUIL_OK && db.commit_pending_;
            ++seen[st == QUIL_OK ? 0 : (pending ? 1 : 2)];
            CHECK(read_key(1U) == (st == QUIL_OK ? 55U : 0U));
            if (st != QUIL_OK && !pending)
            {
                /* What a restart would mount is the rolled-back state. */
                CHECK(read_mounted(&mounted));
                CHECK(mounted.superblock.table_roots[1].replicas[0] == 0U && mounted.superblock.commit_seq != ch.seq);
            }
            flash_sim_clear_faults(sim);
            CHECK(change(2U, 66U) == QUIL_OK);
            CHECK(read_key(1U) == (st == QUIL_OK || pending ? 55U : 0U));
            CHECK(read_key(2U) == 66U);
            CHECK(read_mounted(&mounted));
            CHECK(quil_block_ref_eq(&mounted.superblock.table_roots[1], &db.superblock.table_roots[1], 2U));
            CHECK(mounted.superblock.commit_seq == db.superblock.commit_seq);
            if (failures != 0)
            {
                printf("fault: %u commits before, %s %u of the commit: status %d\n", (unsigned)before, program ? "program" : "erase", (unsigned)fault.skip, (int)st);
            }
        }
    }
    printf("faulted commits: %u committed, %u pending, %u rolled back\n", (unsigned)seen[0], (unsigned)seen[1], (unsigned)seen[2]);
    CHECK(seen[0] > 0U && (QUIL_PROGRAM_PAGE_SIZE == 0U || seen[2] > 0U));
}

/* ---- A reader's failed rewrite ------------------------------------------- */

/* Programs and erases of one copy's device blocks in the log since it was
   last cleared. */
static uint32_t writes_of_copy(uint64_t replica_id)
{
    const uint64_t first = quil_logical_to_physical_block(replica_id) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
    uint32_t n = 0U;
    uint64_t i;
    for (i = 0U; i < flash_sim_log_size(sim); ++i)
    {
        flash_sim_log_entry_t entry;
        CHECK(flash_sim_log_entry(sim, i, &entry));
        n += entry.op != FLASH_SIM_OP_READ && entry.block >= first && entry.block < first + QUIL_BLOCKS_PER_LOGICAL ? 1U : 0U;
    }
    return n;
}

/* A read that finds a copy damaged rewrites it; where that erase or
   program fails the block is the writer's to retire, and until the next
   write transaction does, the cache holds it: neither a read of the block
   loaded afresh nor a repair step programs or erases it again. That
   transaction marks it bad and saves it to the chain its commit makes
   durable, which a restart reads. */
static void check_reader_rewrite_held(void)
{
    static const flash_sim_op_t fails[] = {FLASH_SIM_OP_ERASE, FLASH_SIM_OP_PROGRAM};
    uint32_t c;
    for (c = 0U; c < sizeof(fails) / sizeof(fails[0]) && failures == 0; ++c)
    {
        const uint8_t garbage[4] = {0x00U, 0x5AU, 0xA5U, 0x00U};
        quil_block_ref_t root;
        uint64_t copy;
        uint64_t d;
        format_database();
        CHECK(change(1U, 55U) == QUIL_OK);
        root = db.superblock.table_roots[1];
        copy = quil_logical_to_physical_block(root.replicas[1]);
        for (d = 0U; d < QUIL_BLOCKS_PER_LOGICAL; ++d)
        {
            flash_sim_poke(sim, copy * (uint64_t)QUIL_BLOCKS_PER_LOGICAL + d, 4U, garbage, sizeof(garbage));
        }
        CHECK(fail_replica(sim, root.replicas[1], fails[c]));
        CHECK(quil_cache_invalidate(&db.rcache, root.replicas[0]) == QUIL_CACHE_OK);
        flash_sim_log_clear(sim);
        CHECK(read_key(1U) == 55U);
        CHECK(writes_of_copy(root.replicas[1]) >= 1U);
        CHECK(db.rcache.held_count_ == 1U && db.rcache.held_copies_[0] == copy && !quil_bad_block_test_(&db, copy));

        flash_sim_log_clear(sim);
        CHECK(quil_cache_invalidate(&db.rcache, root.replicas[0]) == QUIL_CACHE_OK);
        CHECK(read_key(1U) == 55U);
        CHECK(quil_repair_step(&db) == QUIL_OK);
        CHECK(read_key(1U) == 55U);
        CHECK(writes_of_copy(root.replicas[1]) == 0U);

        CHECK(change(2U, 66U) == QUIL_OK);
        CHECK(db.rcache.held_count_ == 0U && quil_bad_block_test_(&db, copy));
        CHECK(writes_of_copy(root.replicas[1]) == 0U);
        CHECK(read_key(1U) == 55U && read_key(2U) == 66U);
        memset(&mounted, 0, sizeof(mounted));
        CHECK(quil_init(&mounted, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, NULL) == QUIL_OK);
        CHECK(quil_bad_block_test_(&mounted, copy));
        if (failures != 0)
        {
            printf("reader's rewrite: the %s fails\n", flash_sim_op_name(fails[c]));
        }
    }
    flash_sim_clear_faults(sim);
}

/* ---- Readers ------------------------------------------------------------- */

typedef struct
{
    uint32_t slot;
    volatile int stage;           /* 1: reader inside, 2: reader may leave */
    uint32_t seen_before;
    uint32_t seen_after;
} held_reader_t;

/* Bounded by the clock, not by a count of yields: on a loaded machine the
   other thread may get no processor for a second or more, and a count that
   passes in that time fails a sound run. */
static void wait_stage(volatile int *stage, int value)
{
    struct timespec start;
    struct timespec now;
    int reached = 0;
    CHECK(timespec_get(&start, TIME_UTC) == TIME_UTC);
    for (;;)
    {
        reached = __atomic_load_n(stage, __ATOMIC_ACQUIRE) >= value;
        if (reached || timespec_get(&now, TIME_UTC) != TIME_UTC || now.tv_sec - start.tv_sec > 120)
        {
            break;
        }
        sched_yield();
    }
    CHECK(reached);
}

static void reader_inside(void *arg)
{
    held_reader_t *h = (held_reader_t *)arg;
    __atomic_store_n(&h->stage, 1, __ATOMIC_RELEASE);
    wait_stage(&h->stage, 2);
}

static quil_status_t held_read_fn(quil_txn_t *txn, void *ctx)
{
    held_reader_t *h = (held_reader_t *)ctx;
    h->seen_before = key_in(txn, h->slot);
    __atomic_store_n(&h->stage, 1, __ATOMIC_RELEASE);
    wait_stage(&h->stage, 2);
    h->seen_after = key_in(txn, h->slot);
    return QUIL_OK;
}

static void *held_reader_thread(void *arg)
{
    CHECK(quil_transaction_read(&db, held_read_fn, arg) == QUIL_OK);
    return NULL;
}

typedef struct
{
    uint32_t slot;
    uint32_t key;
    volatile int done;
    quil_status_t st;
} writer_job_t;

static void *writer_thread(void *arg)
{
    writer_job_t *j = (writer_job_t *)arg;
    j->st = change(j->slot, j->key);
    __atomic_store_n(&j->done, 1, __ATOMIC_RELEASE);
    return NULL;
}

static quil_block_ref_t held_old_root;
static uint32_t taken_old_root;

static quil_status_t take_everything_fn(quil_txn_t *txn, void *ctx)
{
    uint64_t id = 0U;
    (void)ctx;
    while (quil_alloc_block(txn->db, &id) == QUIL_OK)
    {
        taken_old_root += id == held_old_root.replicas[0] ? 1U : 0U;
    }
    return QUIL_ERR_NOT_FOUND;
}

static void check_readers(void)
{
    held_reader_t h;
    writer_job_t j;
    pthread_t reader;
    pthread_t writer;
    quil_block_ref_t old_root;
    uint32_t i;

    /* A reader that started before a commit keeps its state; one that
       starts after sees the new one. */
    format_database();
    CHECK(change(0U, 1U) == QUIL_OK);
    old_root = db.superblock.table_roots[0];
    memset(&h, 0, sizeof(h));
    CHECK(pthread_create(&reader, NULL, held_reader_thread, &h) == 0);
    wait_stage(&h.stage, 1);
    CHECK(change(0U, 2U) == QUIL_OK);
    CHECK(read_key(0U) == 2U);
    /* The deferred release: a transaction that takes every free block while
       the reader still reads the replaced root never gets it. */
    taken_old_root = 0U;
    held_old_root = old_root;
    CHECK(quil_transaction_write(&db, take_everything_fn, NULL) == QUIL_ERR_NOT_FOUND);
    CHECK(taken_old_root == 0U && all_in_use(&old_root, 1U));
#ifndef QUIL_TEST_LOCK_NONE
    /* A second commit would overwrite the reader's copy: it waits. */
    memset(&j, 0, sizeof(j));
    j.slot = 3U;
    j.key = 4U;
    CHECK(pthread_create(&writer, NULL, writer_thread, &j) == 0);
    for (i = 0U; i < 1000U; ++i)
    {
        sched_yield();
    }
    CHECK(__atomic_load_n(&j.done, __ATOMIC_ACQUIRE) == 0);
    __atomic_store_n(&h.stage, 2, __ATOMIC_RELEASE);
    CHECK(pthread_join(writer, NULL) == 0);
    CHECK(j.st == QUIL_OK);
#else
    (void)writer;
    (void)j;
    (void)i;
    __atomic_store_n(&h.stage, 2, __ATOMIC_RELEASE);
#endif
    CHECK(pthread_join(reader, NULL) == 0);
    CHECK(h.seen_before == 1U && h.seen_after == 1U);
    for (i = 0U; i < 3U; ++i)
    {
        CHECK(change(4U, 20U + i) == QUIL_OK);
    }
    CHECK(none_in_use(&old_root, 1U));
}

/* ---- A scan serves the transaction that opened it ------------------------ */

typedef struct
{
    quil_status_t result; /* what the opening transaction's function returns */
    quil_status_t next;   /* a next in the transaction given the scan */
    quil_status_t own[3]; /* the opening transaction's nexts: before that, after it, the last */
    uint32_t own_key[3];  /* the keys they delivered */
} scan_use_t;

static quil_raw_iter_t kept_scan;

static quil_status_t scan_next_in(quil_txn_t *txn, uint32_t *out_key)
{
    uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint32_t key_len = 0U;
    uint32_t value_len = 0U;
    const quil_status_t st = quil_raw_scan_next(txn, &kept_scan, key, sizeof(key), &key_len, NULL, 0U, &value_len);
    *out_key = st == QUIL_OK && key_len == 4U ? ((uint32_t)key[0] << 24) | ((uint32_t)key[1] << 16) | ((uint32_t)key[2] << 8) | (uint32_t)key[3] : 0U;
    return st;
}

static quil_status_t open_scan_fn(quil_txn_t *txn, void *ctx)
{
    CHECK(quil_raw_scan_open(txn, &txn->sb->table_roots[0], slot_rc(0U), (uint16_t)offsetof(quil_superblock_t, table_roots), QUIL_OWNER_TABLE(0U), &kept_scan) == QUIL_OK);
    return ((scan_use_t *)ctx)->result;
}

static quil_status_t next_scan_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t key;
    ((scan_use_t *)ctx)->next = scan_next_in(txn, &key);
    return QUIL_OK;
}

/* Opens the scan and takes its first row, gives the scan to a read
   transaction begun inside this one (over the same snapshot when this one
   reads), and goes on with it to its end. */
static quil_status_t open_and_nest_fn(quil_txn_t *txn, void *ctx)
{
    scan_use_t *u = (scan_use_t *)ctx;
    (void)open_scan_fn(txn, ctx);
    u->own[0] = scan_next_in(txn, &u->own_key[0]);
    CHECK(quil_transaction_read(txn->db, next_scan_fn, ctx) == QUIL_OK);
    u->own[1] = scan_next_in(txn, &u->own_key[1]);
    u->own[2] = scan_next_in(txn, &u->own_key[2]);
    return QUIL_OK;
}

typedef enum
{
    OPENED_BY_READER,
    OPENED_BY_WRITER,
    OPENED_BY_WRITER_ROLLED_BACK
} scan_opener_t;

/* A scan given to any transaction but the one that opened it is refused,
   also by a later or a nested reader of the same commit, where the snapshot
   is the same, and by the next writer after a rollback. The refusal leaves
   it as it was: the opening transaction goes on with the row after the one
   it had, not with the end of a scan cut short. */
static void check_scan_owner(void)
{
    static const struct
    {
        const char *name;
        scan_opener_t opener;
        bool commit_between;
        bool writer_next;
    } cases[] = {
        {"a later reader of the same commit", OPENED_BY_READER, false, false},
        {"a later reader of a later commit", OPENED_BY_READER, true, false},
        {"a writer", OPENED_BY_READER, false, true},
        {"the next writer after a commit", OPENED_BY_WRITER, false, true},
        {"the next writer after a rollback", OPENED_BY_WRITER_ROLLED_BACK, false, true},
        {"a reader of the writer's commit", OPENED_BY_WRITER, false, false},
    };
    scan_use_t u;
    uint32_t i;
    change_t two;
    format_database();
    memset(&two, 0, sizeof(two));
    two.key = 7U;
    two.next_key = 8U;
    CHECK(quil_transaction_write(&db, change_fn, &two) == QUIL_OK);
    for (i = 0U; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        const int before = failures;
        memset(&u, 0, sizeof(u));
        u.result = cases[i].opener == OPENED_BY_WRITER_ROLLED_BACK ? QUIL_ERR_NOT_FOUND : QUIL_OK;
        if (cases[i].opener == OPENED_BY_READER)
        {
            CHECK(quil_transaction_read(&db, open_scan_fn, &u) == QUIL_OK);
        }
        else
        {
            CHECK(quil_transaction_write(&db, open_scan_fn, &u) == u.result);
        }
        if (cases[i].commit_between)
        {
            CHECK(change(1U, 8U) == QUIL_OK);
        }
        u.next = QUIL_OK;
        CHECK((cases[i].writer_next ? quil_transaction_write(&db, next_scan_fn, &u) : quil_transaction_read(&db, next_scan_fn, &u)) == QUIL_OK);
        CHECK(u.next == QUIL_ERR_PARAM);
        if (failures != before)
        {
            printf("  scan given to %s\n", cases[i].name);
        }
    }
    for (i = 0U; i < 2U; ++i)
    {
        memset(&u, 0, sizeof(u));
        CHECK((i == 0U ? quil_transaction_read(&db, open_and_nest_fn, &u) : quil_transaction_write(&db, open_and_nest_fn, &u)) == QUIL_OK);
        CHECK(u.own[0] == QUIL_OK && u.own_key[0] == 7U);
        CHECK(u.next == QUIL_ERR_PARAM);
        CHECK(u.own[1] == QUIL_OK && u.own_key[1] == 8U);
        CHECK(u.own[2] == QUIL_DONE);
        if (u.own[1] != QUIL_OK || u.own_key[1] != 8U)
        {
            printf("  the %s's scan after a nested reader's refused call: status %d, key %u\n", i == 0U ? "reader" : "writer", (int)u.own[1], (unsigned)u.own_key[1]);
        }
    }
}

/* ---- Threads -------------------------------------------------------------- */

/* The writer-thread test, asked from another .c file: true only on the
   writer's thread while its callback runs. */
typedef struct
{
    volatile int stage;
    bool seen_elsewhere;
    quil_status_t own_write;
} writer_probe_t;

/* Then it writes itself: it waits for the writer's commit. */
static void *asks_elsewhere(void *arg)
{
    writer_probe_t *p = (writer_probe_t *)arg;
    wait_stage(&p->stage, 1);
    p->seen_elsewhere = other_file_in_writer_thread(&db);
    __atomic_store_n(&p->stage, 2, __ATOMIC_RELEASE);
    p->own_write = change(4U, 44U);
    return NULL;
}

static quil_status_t probe_fn(quil_txn_t *txn, void *ctx)
{
    writer_probe_t *p = (writer_probe_t *)ctx;
    CHECK(other_file_in_writer_thread(txn->db));
    __atomic_store_n(&p->stage, 1, __ATOMIC_RELEASE);
    wait_stage(&p->stage, 2);
    return QUIL_OK;
}

/* Inside a read callback, another thread's writer commits; this thread's
   calls from inside a corruption callback are refused meanwhile. */
static volatile int corrupt_stage;

static void refuse_inside(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx)
{
    (void)event;
    (void)table_id;
    (void)block_id;
    (void)replica_idx;
    (void)ctx;
    __atomic_store_n(&corrupt_stage, 1, __ATOMIC_RELEASE);
    wait_stage(&corrupt_stage, 2);
    corruption_write_status = quil_transaction_write(&db, nothing_fn, NULL);
    corruption_read_status = quil_transaction_read(&db, nothing_fn, NULL);
}

static quil_status_t reporting_read_fn(quil_txn_t *txn, void *ctx)
{
    (void)ctx;
    quil_corruption_report_(txn->db, QUIL_CORRUPTION_DATA_LOSS, QUIL_TABLE_NONE, 0U, 0U);
    return QUIL_OK;
}

static void *reporting_reader(void *arg)
{
    (void)arg;
    CHECK(quil_transaction_read(&db, reporting_read_fn, NULL) == QUIL_OK);
    return NULL;
}

/* Readers check what the writer keeps: slots 0 and 2 always hold keys that
   add up to 1000; commits and rollbacks alternate. */
static volatile int stop_readers;
static uint32_t invariant_breaks;

static quil_status_t sum_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t a = key_in(txn, 0U);
    uint32_t b = key_in(txn, 2U);
    (void)ctx;
    if (a + b != 1000U)
    {
        __atomic_add_fetch(&invariant_breaks, 1U, __ATOMIC_RELAXED);
    }
    return QUIL_OK;
}

static void *summing_reader(void *arg)
{
    (void)arg;
    while (__atomic_load_n(&stop_readers, __ATOMIC_ACQUIRE) == 0)
    {
        quil_status_t st = quil_transaction_read(&db, sum_fn, NULL);
        CHECK(st == QUIL_OK);
    }
    return NULL;
}

typedef struct
{
    uint32_t a;
    bool fail;
} pair_t;

static quil_status_t pair_fn(quil_txn_t *txn, void *ctx)
{
    pair_t *p = (pair_t *)ctx;
    change_t c;
    quil_status_t st;
    memset(&c, 0, sizeof(c));
    c.slot = 0U;
    c.key = p->a;
    c.result = QUIL_OK;
    st = change_fn(txn, &c);
    if (st != QUIL_OK)
    {
        return st;
    }
    memset(&c, 0, sizeof(c));
    c.slot = 2U;
    c.key = 1000U - p->a;
    st = change_fn(txn, &c);
    if (st != QUIL_OK)
    {
        return st;
    }
    return p->fail ? QUIL_ERR_NOT_FOUND : QUIL_OK;
}

static void check_threads(void)
{
    pthread_t t[4];
    writer_probe_t p;
    quil_status_t st;
    uint32_t i;

    format_database();
    CHECK(!other_file_in_writer_thread(&db));
    memset(&p, 0, sizeof(p));
    CHECK(pthread_create(&t[0], NULL, asks_elsewhere, &p) == 0);
    CHECK(quil_transaction_write(&db, probe_fn, &p) == QUIL_OK);
    CHECK(pthread_join(t[0], NULL) == 0);
    CHECK(!p.seen_elsewhere && !other_file_in_writer_thread(&db));
    CHECK(p.own_write == QUIL_OK && read_key(4U) == 44U);

    format_database();
    db.corruption_fn = refuse_inside;
    corrupt_stage = 0;
    CHECK(pthread_create(&t[0], NULL, reporting_reader, NULL) == 0);
    wait_stage(&corrupt_stage, 1);
    /* The writer's flag is per thread: this commit goes through. */
    db.corruption_fn = NULL;
    st = change(0U, 5U);
    CHECK(st == QUIL_OK || st == QUIL_ERR_BUSY);
    __atomic_store_n(&corrupt_stage, 2, __ATOMIC_RELEASE);
    CHECK(pthread_join(t[0], NULL) == 0);
    CHECK(corruption_write_status == QUIL_ERR_PARAM && corruption_read_status == QUIL_ERR_PARAM);

    format_database();
    {
        pair_t pr;
        pr.a = 400U;
        pr.fail = false;
        CHECK(quil_transaction_write(&db, pair_fn, &pr) == QUIL_OK);
    }
    stop_readers = 0;
    invariant_breaks = 0U;
    for (i = 0U; i < 3U; ++i)
    {
        CHECK(pthread_create(&t[i], NULL, summing_reader, NULL) == 0);
    }
    for (i = 0U; i < 60U; ++i)
    {
        pair_t pr;
        pr.a = 100U + i;
        pr.fail = (i % 3U) == 2U;
        do
        {
            st = quil_transaction_write(&db, pair_fn, &pr);
        } while (st == QUIL_ERR_BUSY);
        CHECK(st == (pr.fail ? QUIL_ERR_NOT_FOUND : QUIL_OK));
    }
    __atomic_store_n(&stop_readers, 1, __ATOMIC_RELEASE);
    for (i = 0U; i < 3U; ++i)
    {
        CHECK(pthread_join(t[i], NULL) == 0);
    }
    CHECK(invariant_breaks == 0U);
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    if (group[0] == '\0' || strcmp(group, "outcomes") == 0)
    {
        check_outcomes();
    }
    if (group[0] == '\0' || strcmp(group, "faults") == 0)
    {
        check_faults();
        check_reader_rewrite_held();
    }
    if (group[0] == '\0' || strcmp(group, "readers") == 0)
    {
        check_readers();
        check_scan_owner();
    }
    if (strcmp(group, "threads") == 0)
    {
        check_threads();
    }
    /* No walk met damage: the tree engine reports what it flags for repair,
       while a retired bad block raises the same flag as a damaged table
       tree. */
    CHECK(reports == 0U);
    if (sim != NULL)
    {
        flash_sim_destroy(sim);
    }
    return check_report();
}
