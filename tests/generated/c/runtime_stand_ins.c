/* Small stand-ins for the durability functions that the runtime helpers and
 * the tree engine call, compiled in the same translation unit as the emitted
 * runtime text (the file-local ones must be). */

/* A write transaction until the real one exists. Begin takes a sequence and
 * starts the per-transaction state afresh; commit seals the cache, writes the
 * superblock with the finalised marker stacks, stamps the markers and hands
 * the retired blocks to the release, but publishes no superblock copy; the
 * caller says whether the readers of the copy before the commit have
 * finished. Rollback undoes the allocations and the working superblock. */
typedef struct
{
    quil_superblock_t snapshot;
    uint64_t seq_high_water;
} stand_in_txn_t;

/* The transaction begun last: its commit finalises the marker stacks against
   the roots it began with. */
static const stand_in_txn_t *stand_in_open_txn;

static quil_status_t stand_in_write_begin(quil_db_t *db, stand_in_txn_t *txn)
{
    uint64_t seq = 0U;
    quil_status_t st;
    db->active_writer_ = true;
    db->writer_owner_ = QUIL_THREAD_ID();
    quil_reclaim_drain_(db);
    txn->snapshot = db->superblock;
    txn->seq_high_water = db->seq_high_water;
    stand_in_open_txn = txn;
    memset(db->retire_bitmap_txn, 0, sizeof(db->retire_bitmap_txn));
    memset(db->alloc_bitmap_txn, 0, sizeof(db->alloc_bitmap_txn));
    memset(db->touched_ancestor_bitmap_txn, 0, sizeof(db->touched_ancestor_bitmap_txn));
    memset(db->marker_stacks_pending, 0, sizeof(db->marker_stacks_pending));
    db->marker_stacks_pending_count = 0U;
    db->touched_blocks_count = 0U;
    db->touched_overflowed = false;
    db->debug_last_full_site = 0U;
    db->debug_subtree_growths = 0U;
    db->write_failed_ = false;
    db->write_failed_status_ = QUIL_OK;
    st = quil_reserve_commit_seq_(db, &seq);
    if (st != QUIL_OK)
    {
        db->active_writer_ = false;
    }
    return st;
}

static void stand_in_write_rollback(quil_db_t *db, const stand_in_txn_t *txn);

/* A transaction whose tree write failed rolls back whatever its callback
   answered. */
static quil_status_t stand_in_write_commit(quil_db_t *db, bool previous_copy_drained)
{
    quil_status_t st = QUIL_OK;
    if (db->write_failed_)
    {
        st = db->write_failed_status_;
        stand_in_write_rollback(db, stand_in_open_txn);
        return st;
    }
    if (quil_cache_seal_all_dirty_(&db->rcache) != QUIL_CACHE_OK)
    {
        st = QUIL_ERR_IO;
    }
    else
    {
        quil_marker_stacks_finalise_(db, &stand_in_open_txn->snapshot);
        memcpy(db->superblock.marker_stacks, db->marker_stacks_pending, sizeof(db->superblock.marker_stacks));
        db->superblock.marker_stacks_count = db->marker_stacks_pending_count;
        st = quil_superblock_write(db);
        if (st == QUIL_OK)
        {
            st = quil_write_commit_markers_(db);
        }
        memset(db->superblock.marker_stacks, 0, sizeof(db->superblock.marker_stacks));
        db->superblock.marker_stacks_count = 0U;
        if (st == QUIL_OK)
        {
            (void)quil_publish_txn_retired_(db, previous_copy_drained);
        }
    }
    db->active_writer_ = false;
    return st;
}

static void stand_in_write_rollback(quil_db_t *db, const stand_in_txn_t *txn)
{
    uint64_t floor = db->superblock.seq_floor;
    uint64_t id;
    uint32_t i;
    db->superblock = txn->snapshot;
    if (floor > db->superblock.seq_floor)
    {
        db->superblock.seq_floor = floor;
    }
    if (txn->seq_high_water > db->seq_high_water)
    {
        db->seq_high_water = txn->seq_high_water;
    }
    /* Under the cache lock: readers load blocks through the same slots. */
    if (QUIL_RCACHE_LOCK_ACQUIRE(&db->rcache))
    {
        for (i = 0U; i < QUIL_CACHE_BLOCKS; ++i)
        {
            db->rcache.slots[i].valid = false;
        }
        QUIL_RCACHE_LOCK_RELEASE(&db->rcache);
    }
    for (id = 0U; id < QUIL_BLOCK_COUNT; ++id)
    {
        if (quil_retire_bitmap_test_(db->alloc_bitmap_txn, id))
        {
            quil_in_use_bitmap_clear_(db, id);
        }
    }
    memset(db->alloc_bitmap_txn, 0, sizeof(db->alloc_bitmap_txn));
    db->active_writer_ = false;
}

/* The repair flag records its calls; the tests check them. */
static uint32_t stand_in_flag_calls;
static uint16_t stand_in_flag_owner;

static void quil_flag_tree_corrupt_for_repair_(quil_db_t *db, uint16_t owner_id)
{
    (void)db;
    ++stand_in_flag_calls;
    stand_in_flag_owner = owner_id;
}
