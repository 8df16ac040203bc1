// Write and read transactions of quil_runtime.c: the writer's identity per
// thread, begin, commit with its publish, rollback, the completion of a
// durable commit whose markers failed, and the reader's entry point.

#include <string>
#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// The bad-block chain, the table mutators and the write entry ask whether
// this thread runs db's write transaction. A thread-local answer is exact in
// every .c file and reads nothing another thread writes.
constexpr std::string_view kWriterThreadTls = R"C(
/* The handle whose write transaction this thread runs; a thread that runs
   writes on two handles at once keeps the outer one in the inner handle. */
#ifdef QUIL_THREAD_LOCAL_
static QUIL_THREAD_LOCAL_ const quil_db_t *quil_writer_db_ = NULL;
#endif

bool quil_in_writer_thread_(const quil_db_t *db)
{
#ifdef QUIL_THREAD_LOCAL_
    return quil_writer_db_ == db;
#else
    (void)db;
    return QUIL_THREAD_REENTRANT(db);
#endif
}

static void quil_writer_enter_(quil_db_t *db)
{
#ifdef QUIL_THREAD_LOCAL_
    if (quil_writer_db_ != db)
    {
        db->writer_outer_db_ = quil_writer_db_;
        quil_writer_db_ = db;
    }
#endif
    db->writer_owner_ = QUIL_THREAD_ID();
    db->active_writer_ = true;
}

static void quil_writer_leave_(quil_db_t *db)
{
    db->active_writer_ = false;
#ifdef QUIL_THREAD_LOCAL_
    if (quil_writer_db_ == db)
    {
        quil_writer_db_ = (const quil_db_t *)db->writer_outer_db_;
    }
    db->writer_outer_db_ = NULL;
#endif
}
)C";

// Under None the application keeps readers and the writer apart, so a running
// write transaction is this thread's.
constexpr std::string_view kWriterThreadNone = R"C(
bool quil_in_writer_thread_(const quil_db_t *db)
{
    return db->active_writer_;
}

static void quil_writer_enter_(quil_db_t *db)
{
    db->writer_owner_ = QUIL_THREAD_ID();
    db->active_writer_ = true;
}

static void quil_writer_leave_(quil_db_t *db)
{
    db->active_writer_ = false;
}
)C";

// A rollback restores first, frees second and saves bad blocks again last. The restore passes
// begin as false, so alloc_bitmap_txn survives for the freeing: bit 5 of its word 2 frees block 2
// * 32 + 5 = 69. The freeing leaves the bitmap zero, which the last step needs, since it frees
// whatever it finds there when its own ring write fails. Notes have two levels: bitmap word 1250
// is bit 2 of txn_bitmap_words_[39], and that word is bit 7 of txn_notes_top_[1]. The clearing
// goes back the same way, 1 * 32 + 7 = 39.
constexpr std::string_view kRollback = R"C(
/* Readers may be inside the cache: the slots are dropped under its lock. A
   seal that failed belongs to the rolled-back records and must not fail the
   next commit. Under None nothing else can hold the lock. */
static void quil_txn_drop_cache_(quil_db_t *db)
{
    bool locked = QUIL_RCACHE_LOCK_ACQUIRE(&db->rcache);
    uint32_t i;
    for (i = 0U; i < QUIL_CACHE_BLOCKS; ++i)
    {
        db->rcache.slots[i].valid = false;
    }
    memset(db->rcache.maybe_free_, 0xFF, sizeof(db->rcache.maybe_free_));
    db->rcache.seal_failed_ = false;
    db->rcache.copy_lost_ = false;
    db->rcache.lost_seq_ = 0U;
    if (locked)
    {
        QUIL_RCACHE_LOCK_RELEASE(&db->rcache);
    }
}

static void quil_txn_free_allocations_(quil_db_t *db)
{
    uint32_t w;
    for (w = 0U; w < (uint32_t)((QUIL_BLOCK_COUNT + 31U) / 32U); ++w)
    {
        uint32_t bits = db->alloc_bitmap_txn[w];
        uint32_t bit;
        for (bit = 0U; bits != 0U && bit < 32U; ++bit)
        {
            if (((bits >> bit) & 1U) != 0U)
            {
                quil_in_use_bitmap_clear_(db, (uint64_t)w * 32U + bit);
            }
        }
        db->alloc_bitmap_txn[w] = 0U;
    }
}

/* Clears the words of the transaction's bitmaps that their notes name, and
   the notes, so that the clearing costs the words the last transaction set
   bits in, not the device's block count. With begin, the allocations and
   the touched ancestors go too: a rollback frees the allocations after. */
static void quil_txn_bitmaps_clear_(quil_db_t *db, bool begin)
{
    uint32_t t;
    for (t = 0U; t < (uint32_t)(sizeof(db->txn_notes_top_) / sizeof(db->txn_notes_top_[0])); ++t)
    {
        uint32_t noted = db->txn_notes_top_[t] | (begin ? db->touched_notes_top_[t] : 0U);
        db->txn_notes_top_[t] = 0U;
        if (begin)
        {
            db->touched_notes_top_[t] = 0U;
        }
        while (noted != 0U)
        {
            const uint32_t s = t * 32U + QUIL_CTZ32(noted);
            noted &= noted - 1U;
            if (db->txn_bitmap_words_[s] != 0U)
            {
                db->txn_bitmap_words_[s] = 0U;
                quil_bitmap_clear_noted_group_(db->retire_bitmap_txn, s);
                if (begin)
                {
                    quil_bitmap_clear_noted_group_(db->alloc_bitmap_txn, s);
                }
            }
            if (begin && db->touched_ancestor_words_[s] != 0U)
            {
                db->touched_ancestor_words_[s] = 0U;
                quil_bitmap_clear_noted_group_(db->touched_ancestor_bitmap_txn, s);
            }
        }
    }
}

/* The retire bits a transaction starts from: none, or, while a durable
   commit is pending, the blocks that commit retired. They are released with
   the commit that completes it, and a transaction that rolls back leaves
   them as they were. Their words are not noted, so every word is visited
   at the publish. */
static void quil_txn_retired_start_(quil_db_t *db, bool begin)
{
    uint32_t w;
    quil_txn_bitmaps_clear_(db, begin);
    if (!db->commit_pending_)
    {
        return;
    }
    memcpy(db->retire_bitmap_txn, db->retire_bitmap_pending_, sizeof(db->retire_bitmap_txn));
    for (w = 0U; w < (uint32_t)((QUIL_BLOCK_COUNT + 31U) / 32U); ++w)
    {
        db->txn_bitmap_words_[w >> 5] |= (uint32_t)1U << (w & 31U);
        db->txn_notes_top_[w >> 10] |= (uint32_t)1U << ((w >> 5) & 31U);
    }
}

/* Everything but freeing the transaction's blocks. Sequences handed out
   stay used, and so do the bitmap chunks the ring holds: a ring write of
   this transaction may have replaced them, and the blocks they replaced are
   free already. */
static void quil_txn_restore_(quil_db_t *db, const quil_superblock_t *snapshot, uint64_t seq_high_water_snapshot)
{
    uint64_t high_water = db->seq_high_water;
    uint64_t floor = db->superblock.seq_floor;
    db->superblock = *snapshot;
    memcpy(db->superblock.bitmap_chunk_refs, db->sb_baseline.bitmap_chunk_refs, sizeof(db->superblock.bitmap_chunk_refs));
    if (floor > db->superblock.seq_floor)
    {
        db->superblock.seq_floor = floor;
    }
    db->seq_high_water = high_water > seq_high_water_snapshot ? high_water : seq_high_water_snapshot;
    /* The blocks this transaction retired stay in use; those of a pending
       commit wait for the transaction that completes it. */
    quil_txn_retired_start_(db, false);
    quil_bad_block_chain_rollback_(db);
    quil_txn_drop_cache_(db);
    memset(db->marker_stacks_pending, 0, sizeof(db->marker_stacks_pending));
    db->marker_stacks_pending_count = 0U;
}

/* A commit record whose write failed may survive in ring blocks whose
   blanking failed too, and a restart would mount trees in blocks the
   rollback frees. The rolled-back state therefore goes to fresh ring blocks
   under a sequence above the failed one, which no record carries. */
static quil_status_t quil_superblock_write_rolled_back_(quil_db_t *db)
{
    uint8_t image[QUIL_SB_DISK_BYTES];
    uint64_t committed = db->superblock.commit_seq;
    uint64_t seq = db->seq_high_water + 1U;
    uint64_t floor = seq + QUIL_SEQ_RESERVATION_BATCH;
    quil_rcache_status_t ring;
    size_t len;
    db->seq_high_water = seq;
    db->superblock.commit_seq = seq;
    if (floor > db->superblock.seq_floor)
    {
        db->superblock.seq_floor = floor;
    }
    len = quil_superblock_pack_(&db->superblock, image);
    ring = len == 0U || len > QUIL_RECORD_MAX_PAYLOAD ? QUIL_CACHE_ERR_CORRUPT : quil_sb_blocks_rotate_active(&db->rcache, image, (uint16_t)len, seq, &db->sb_blocks_state);
    if (ring != QUIL_CACHE_OK)
    {
        db->superblock.commit_seq = committed;
        switch (ring)
        {
            case QUIL_CACHE_ERR_BUSY:
                return QUIL_ERR_BUSY;
            case QUIL_CACHE_ERR_FULL:
                return QUIL_ERR_FULL;
            case QUIL_CACHE_ERR_IO:
                return QUIL_ERR_IO;
            default:
                return QUIL_ERR_CORRUPT;
        }
    }
    db->sb_baseline = db->superblock;
    return QUIL_OK;
}

/* A commit whose ring write failed may have left its record in a ring
   block that could not be blanked either, with the highest sequence: until
   the rolled-back state goes out above it, a restart would mount the
   failed commit. Tried before the next write of any kind. */
static void quil_ring_catch_up_(quil_db_t *db)
{
    if (db->ring_ahead_ && !db->commit_pending_ && quil_superblock_write_rolled_back_(db) == QUIL_OK)
    {
        db->ring_ahead_ = false;
    }
}

/* Blocks retired by a transaction that rolled back: the restored
   superblock names the chain as it was, which may lack them. They are
   appended to it again, and a chain that had to take a new head block goes
   to the ring at once under the rolled-back state: a restart must not hand
   out a block again that failed. While a commit is pending its sequence
   stays the newest durable one, and the next transaction saves them. */
static void quil_bad_block_resave_(quil_db_t *db)
{
    uint64_t ids[QUIL_BAD_BLOCK_PENDING_CAP];
    const uint32_t count = db->bb_unsaved_count_;
    const bool overflow = db->bb_unsaved_overflow_;
    uint32_t i;
    if (db->commit_pending_ || (count == 0U && !overflow))
    {
        return;
    }
    /* Each append lists its ids again while the ring does not name its
       block: the list is taken whole first. */
    memcpy(ids, db->bb_unsaved_, sizeof(ids));
    db->bb_unsaved_count_ = 0U;
    db->bb_unsaved_overflow_ = false;
    for (i = 0U; i < count && !overflow; ++i)
    {
        quil_bad_block_chain_persist_(db, ids[i]);
    }
    if (overflow)
    {
        quil_bad_block_chain_compact_(db, NULL, NULL);
        db->bb_unsaved_overflow_ = true;
    }
    if (db->superblock.bad_block_chain_head != db->sb_baseline.bad_block_chain_head && quil_superblock_write_rolled_back_(db) != QUIL_OK)
    {
        quil_txn_free_allocations_(db);
        quil_bad_block_chain_rollback_(db);
        return;
    }
    memset(db->alloc_bitmap_txn, 0, sizeof(db->alloc_bitmap_txn));
    db->bb_unsaved_count_ = 0U;
    db->bb_unsaved_overflow_ = false;
}

static void quil_txn_rollback_(quil_db_t *db, const quil_superblock_t *snapshot, uint64_t seq_high_water_snapshot)
{
    quil_txn_restore_(db, snapshot, seq_high_water_snapshot);
    quil_txn_free_allocations_(db);
    quil_bad_block_resave_(db);
}
)C";

// Step 6 to 9 of a commit, shared by the commit and by the completion of a
// commit whose markers failed.
constexpr std::string_view kPublishHead = R"C(
/* Publishes the working superblock to new readers, in the slot of the copy
   before the newest once that copy's readers have left. unfinished_seq
   names the commit the copy holds unfinished (0: none), whose records count
   for its readers without their markers. The snapshot lock is held for a
   few instructions at a time, so the publish takes it until it gets it: a
   durable commit is never left unpublished. True when the copy published
   before it has no readers left either. */
static bool quil_publish_copy_(quil_db_t *db, uint64_t unfinished_seq)
{
    const uint32_t cur = (uint32_t)QUIL_SBSEQ_LOAD(&db->commit_epoch);
    const uint32_t prev_slot = cur & 1U;
    const uint32_t next_slot = (cur + 1U) & 1U;
    bool drained;
    while (!QUIL_SNAPSHOT_LOCK(db))
    {
    }
    QUIL_SNAPSHOT_WAIT_DRAIN(db, &db->query_count[next_slot]);
)C";

// Starts in the middle of quil_publish_copy_ and ends in the middle of quil_transaction_write, so
// it fits only between the lines EmitTransactionImpl writes around it. With an epoch of 6, the old
// copy is in slot 0 and the new one goes to slot 1; drained then tells whether slot 0 has no
// readers. quil_commit_publish_ works out prev_slot before it calls quil_publish_copy_, because
// the same expression afterwards would give slot 1, the copy just published. It waits a second
// time for slot 0 only if no reader was counted when the transaction began.
constexpr std::string_view kPublishTail = R"C(    drained = QUIL_QUERY_LOAD(&db->query_count[prev_slot]) == 0U;
    QUIL_SNAPSHOT_UNLOCK(db);
    return drained;
}

/* Clears the stacks, publishes the working superblock to new readers and
   hands the retired blocks to the release. The blocks retired now are named
   by the copy published before this one: they are free once its readers
   have left, which is known when its count is seen at 0 under the snapshot
   lock after the new epoch is stored, since no reader can pick that copy
   any more. */
static void quil_commit_publish_(quil_db_t *db, bool any_reader_active)
{
    const bool clear_stacks = quil_marker_stacks_worth_clearing_(db);
    const uint32_t prev_slot = (uint32_t)QUIL_SBSEQ_LOAD(&db->commit_epoch) & 1U;
    bool drained;
    memset(db->superblock.marker_stacks, 0, sizeof(db->superblock.marker_stacks));
    db->superblock.marker_stacks_count = 0U;
    /* Otherwise the next restart reads what they name to stamp it again;
       should the write fail, it does, which changes nothing. A block retired
       while the markers were written may have started a chain block the
       ring does not name yet: a restart would hand it out again. */
    if ((clear_stacks || db->superblock.bad_block_chain_head != db->sb_baseline.bad_block_chain_head) && quil_superblock_write(db) != QUIL_OK && db->superblock.bad_block_chain_head != db->sb_baseline.bad_block_chain_head)
    {
        (void)quil_superblock_write(db);
    }
    drained = quil_publish_copy_(db, 0U);
    if (!drained && !any_reader_active && QUIL_SNAPSHOT_LOCK(db))
    {
        QUIL_SNAPSHOT_WAIT_DRAIN(db, &db->query_count[prev_slot]);
        drained = QUIL_QUERY_LOAD(&db->query_count[prev_slot]) == 0U;
        QUIL_SNAPSHOT_UNLOCK(db);
    }
    (void)quil_publish_txn_retired_(db, drained);
}

/* A durable commit left pending by failed markers is published as it is,
   once, so that readers see at once what returned QUIL_OK: its records
   count for the readers of that copy without their markers
   (quil_txn_own_seq_) until the commit that finishes it replaces the copy. The stacks stay, to
   lead a restart to its blocks, and what it retired stays in use until it
   is finished. */
static void quil_commit_publish_unfinished_(quil_db_t *db)
{
    (void)quil_publish_copy_(db, db->pending_seq_);
    db->pending_published_ = true;
}

/* Notes the blocks of the pending commit that lack its marker after a
   second try, from the commit's touched list: blocks whose writes fail, as
   a block of one replica does once it went bad. False when they cannot all
   be noted (the list overflowed, or there are more than the handle holds)
   or the cache is busy. */
static bool quil_commit_note_unmarked_(quil_db_t *db)
{
    uint32_t i;
    db->unmarked_count_ = 0U;
    if (db->touched_overflowed)
    {
        return false;
    }
    for (i = 0U; i < db->touched_blocks_count; ++i)
    {
        uint64_t baseline = 0U;
        bool has_marker = false;
        quil_rcache_status_t cs = quil_cache_block_visibility(&db->rcache, &db->touched_blocks[i], db->touched_blocks_replica_count[i], db->touched_blocks_owner_id[i], db->pending_seq_, &baseline, &has_marker);
        if (cs == QUIL_CACHE_ERR_BUSY || (!has_marker && db->unmarked_count_ >= QUIL_UNMARKED_CAPACITY))
        {
            db->unmarked_count_ = 0U;
            return false;
        }
        if (cs == QUIL_CACHE_OK && has_marker)
        {
            continue;
        }
        db->unmarked_blocks_[db->unmarked_count_] = db->touched_blocks[i];
        db->unmarked_owner_id_[db->unmarked_count_] = db->touched_blocks_owner_id[i];
        db->unmarked_replica_count_[db->unmarked_count_] = db->touched_blocks_replica_count[i];
        ++db->unmarked_count_;
    }
    return db->unmarked_count_ > 0U;
}

/* A commit whose superblock is durable but whose markers failed is finished
   here, by the writer, before anything else writes: its records in blocks
   without a marker would stop being visible once a new sequence is in use.
   Blocks already marked are skipped. Blocks that still take no marker are
   noted instead, and the transaction about to begin copies them
   (quil_commit_copy_unmarked_): its commit completes this one. Until one of
   the two succeeds, nothing else starts; without copy_follows (a writer
   that begins no transaction) such blocks fail the call as they are. */
static quil_status_t quil_commit_complete_pending_(quil_db_t *db, bool copy_follows)
{
    quil_status_t st;
    if (!db->commit_pending_)
    {
        return QUIL_OK;
    }
    if (db->unmarked_count_ > 0U)
    {
        return copy_follows ? QUIL_OK : QUIL_ERR_IO;
    }
    st = quil_write_commit_markers_(db);
    if (st != QUIL_OK)
    {
        return copy_follows && st != QUIL_ERR_BUSY && quil_commit_note_unmarked_(db) ? QUIL_OK : st;
    }
    db->commit_pending_ = false;
    quil_commit_publish_(db, db->commit_pending_readers_);
    return QUIL_OK;
}

/* Copies each block of the pending commit that took no marker, with what it
   holds, into a block of this transaction and carries it up to its root;
   the pending commit is complete once this transaction's superblock is
   durable, since no block it names then lacks a marker. */
static quil_status_t quil_commit_copy_unmarked_(quil_db_t *db, quil_txn_t *txn)
{
    /* Finishing a commit makes no room and takes none for long: the copies
       may take the reserve, as a delete's may on a full device. */
    const bool reserve = db->using_reserve;
    quil_status_t st = QUIL_OK;
    uint32_t i;
    db->using_reserve = true;
    for (i = 0U; i < db->unmarked_count_ && st == QUIL_OK; ++i)
    {
        quil_block_ref_t *root = (quil_block_ref_t *)quil_owner_root_ref_(&db->superblock, db->unmarked_owner_id_[i]);
        bool found = false;
        if (root != NULL)
        {
            st = quil_betree_rewrite_block_(txn, root, db->unmarked_replica_count_[i], db->unmarked_owner_id_[i], db->unmarked_blocks_[i].replicas[0], false, &found);
        }
    }
    db->using_reserve = reserve;
    return st;
}

/* A commit left pending and not yet published is published as the writer
   leaves, except while it is being finished: the finishing publishes it
   once its tries are over, unless one of them finished it, so that one call
   publishes once (a reader of the caller's own thread may hold the copy a
   second publish would wait for). */
static void quil_writer_release_(quil_db_t *db)
{
    if (db->commit_pending_ && !db->pending_published_ && !db->finishing_commit_)
    {
        quil_commit_publish_unfinished_(db);
    }
    quil_writer_leave_(db);
    QUIL_WRITE_RELEASE(&db->writer_lock);
}

/* one_attempt: the caller never waits for another writer (QUIL_ERR_BUSY
   when the lock is held). */
static quil_status_t quil_transaction_write_open_(quil_db_t *db, quil_writer_ctx_t *wc, bool one_attempt)
{
    uint64_t seq = 0U;
    quil_status_t st;
    bool locked;
    wc->any_reader_active = QUIL_QUERY_LOAD(&db->query_count[0]) != 0U || QUIL_QUERY_LOAD(&db->query_count[1]) != 0U;
    /* With a reader counted, a blocked writer would hold up the commit that
       reader may be waiting for in its own thread. */
    if (wc->any_reader_active || one_attempt)
    {
        locked = QUIL_WRITE_TRY_ACQUIRE(&db->writer_lock);
    }
    else
    {
        locked = QUIL_WRITE_ACQUIRE(&db->writer_lock);
    }
    if (!locked)
    {
        return QUIL_ERR_BUSY;
    }
    quil_writer_enter_(db);
    wc->txn.db = db;
    wc->txn.sb = &db->superblock;
    wc->txn.serial = 0U;
    quil_assert_superblock_sane_(&wc->txn);
    /* Init opened the durable superblock where no commit may follow: the
       sequence must stay where it is (quil_init_open_durable_). */
    if (db->opened_for_reads_)
    {
        quil_writer_release_(db);
        return QUIL_ERR_FULL;
    }
    st = quil_commit_complete_pending_(db, true);
    if (st != QUIL_OK)
    {
        quil_writer_release_(db);
        return st;
    }
    quil_ring_catch_up_(db);
    quil_reclaim_drain_(db);
    wc->snapshot = db->superblock;
    wc->seq_high_water_snapshot = db->seq_high_water;
    quil_txn_retired_start_(db, true);
    memset(db->marker_stacks_pending, 0, sizeof(db->marker_stacks_pending));
    db->marker_stacks_pending_count = 0U;
    db->touched_blocks_count = 0U;
    db->touched_overflowed = false;
    db->debug_last_full_site = 0U;
    db->debug_subtree_growths = 0U;
    db->write_failed_ = false;
    db->write_failures_ = 0U;
    db->rcache.copy_lost_ = false;
    db->write_failed_status_ = QUIL_OK;
    db->reuse_held_ = false;
    st = quil_reserve_commit_seq_(db, &seq);
    if (st != QUIL_OK)
    {
        quil_writer_release_(db);
        return st;
    }
    /* Chain blocks allocated for blocks that other threads found bad now
       belong to this transaction. */
    db->bb_carried_ = db->bb_unsaved_overflow_ ? QUIL_BAD_BLOCK_PENDING_CAP : db->bb_unsaved_count_;
    quil_bad_block_drain_pending_(db);
    db->superblock.commit_seq = seq;
    wc->txn.sb = &db->superblock;
    /* No write transaction takes the sequence of another: an iterator of
       one refuses the next. */
    wc->txn.serial = (uint32_t)seq;
    if (db->commit_pending_)
    {
        st = quil_commit_copy_unmarked_(db, &wc->txn);
        if (st != QUIL_OK)
        {
            quil_txn_rollback_(db, &wc->snapshot, wc->seq_high_water_snapshot);
            quil_writer_release_(db);
            return st;
        }
    }
    return QUIL_OK;
}

static quil_status_t quil_transaction_write_begin_(quil_db_t *db, quil_writer_ctx_t *wc)
{
    return quil_transaction_write_open_(db, wc, false);
}

static quil_status_t quil_transaction_write_try_begin_(quil_db_t *db, quil_writer_ctx_t *wc)
{
    return quil_transaction_write_open_(db, wc, true);
}

/* A commit whose superblock is durable but whose markers failed (a block
   whose program failed takes none) is finished by a transaction of nothing
   else: its begin writes the blocks without a marker afresh, and its commit
   makes them durable and publishes both. A few tries, each of which may
   retire a block; a writer of another thread that takes the lock first
   finishes it instead. The status of the last try: QUIL_ERR_FULL where no
   block is free for the copies. A commit the tries leave pending is
   published as it is (by the writer holding the lock, if another does). */
static quil_status_t quil_commit_finish_(quil_db_t *db)
{
    quil_status_t st = QUIL_OK;
    uint32_t attempt;
    if (db->finishing_commit_)
    {
        return QUIL_ERR_BUSY;
    }
    db->finishing_commit_ = true;
    for (attempt = 0U; attempt < 3U && db->commit_pending_; ++attempt)
    {
        quil_writer_ctx_t wc;
        st = quil_transaction_write_try_begin_(db, &wc);
        if (st == QUIL_OK)
        {
            st = quil_transaction_write_commit_(db, &wc, QUIL_OK);
        }
        if (st == QUIL_ERR_BUSY || st == QUIL_ERR_FULL)
        {
            break;
        }
    }
    db->finishing_commit_ = false;
    if (db->commit_pending_ && !db->pending_published_ && QUIL_WRITE_TRY_ACQUIRE(&db->writer_lock))
    {
        quil_writer_enter_(db);
        quil_writer_release_(db);
    }
    return st;
}

static quil_status_t quil_transaction_write_commit_(quil_db_t *db, quil_writer_ctx_t *wc, quil_status_t user_st)
{
    quil_rcache_status_t sealed;
    quil_status_t st;
    quil_txn_t check;
    if (user_st == QUIL_OK && db->write_failed_)
    {
        user_st = db->write_failed_status_ != QUIL_OK ? db->write_failed_status_ : QUIL_ERR_CORRUPT;
    }
    if (user_st != QUIL_OK)
    {
        quil_txn_rollback_(db, &wc->snapshot, wc->seq_high_water_snapshot);
        if (user_st == QUIL_ERR_FULL && db->debug_last_full_site == 0U)
        {
            db->debug_last_full_site = 61U;
        }
        quil_writer_release_(db);
        return user_st;
    }
    sealed = quil_cache_seal_all_dirty_(&db->rcache);
    /* A block of several copies that this transaction's records left with
       one cannot take its marker again after a cut that tears it. */
    if (sealed == QUIL_CACHE_OK && db->rcache.copy_lost_)
    {
        sealed = QUIL_CACHE_ERR_IO;
    }
    if (sealed != QUIL_CACHE_OK)
    {
        quil_txn_rollback_(db, &wc->snapshot, wc->seq_high_water_snapshot);
        quil_writer_release_(db);
        return sealed == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_IO;
    }
    quil_bad_block_save_carried_(db);
    quil_marker_stacks_finalise_(db, &wc->snapshot);
    memcpy(db->superblock.marker_stacks, db->marker_stacks_pending, sizeof(db->superblock.marker_stacks));
    db->superblock.marker_stacks_count = db->marker_stacks_pending_count;
    st = quil_superblock_write(db);
    if (st != QUIL_OK)
    {
        /* The transaction's blocks are freed only once no superblock that
           may still be mounted names them; otherwise they stay in use until
           the bitmap is rebuilt. While a commit is pending, its sequence
           stays the newest durable one: a rolled-back image under a new
           sequence would leave the records of its unmarked blocks counted
           by nothing after a restart. */
        quil_txn_restore_(db, &wc->snapshot, wc->seq_high_water_snapshot);
        if (!db->commit_pending_ && quil_superblock_write_rolled_back_(db) == QUIL_OK)
        {
            quil_txn_free_allocations_(db);
        }
        else
        {
            db->ring_ahead_ = !db->commit_pending_;
            memset(db->alloc_bitmap_txn, 0, sizeof(db->alloc_bitmap_txn));
        }
        quil_bad_block_resave_(db);
        quil_writer_release_(db);
        return st;
    }
    /* A pending commit is complete: its unmarked blocks were copied into
       this one. The chain is durable with the blocks retired so far. */
    db->commit_pending_ = false;
    db->bb_unsaved_count_ = 0U;
    db->bb_unsaved_overflow_ = false;
    db->unmarked_count_ = 0U;
    st = quil_write_commit_markers_(db);
    if (st != QUIL_OK)
    {
        /* Durable already, so committed: finished here at once, or else by
           the next write begin. */
        const bool finishing = db->finishing_commit_;
        db->pending_seq_ = db->superblock.commit_seq;
        db->commit_pending_ = true;
        db->commit_pending_readers_ = wc->any_reader_active;
        db->pending_published_ = false;
        memcpy(db->retire_bitmap_pending_, db->retire_bitmap_txn, sizeof(db->retire_bitmap_pending_));
        /* Published by the finishing: at its end as it is, or finished. */
        db->finishing_commit_ = true;
        quil_writer_release_(db);
        db->finishing_commit_ = finishing;
        (void)quil_commit_finish_(db);
        return QUIL_OK;
    }
    quil_commit_publish_(db, wc->any_reader_active);
    check = wc->txn;
    quil_assert_db_sane_(&check);
    quil_writer_release_(db);
    return QUIL_OK;
}

quil_status_t quil_transaction_write(quil_db_t *db, quil_txn_fn fn, void *user_ctx)
{
    quil_writer_ctx_t wc;
    quil_status_t st;
    if (db == NULL || fn == NULL || db->init_magic != QUIL_INIT_MAGIC)
    {
        return QUIL_ERR_PARAM;
    }
)C";

// Refuses a nested write on the handle before the lock is asked for, since the outer call of the
// same thread already holds it and can't let go until the inner one returns. Nothing has been
// taken yet, so a plain return is enough. A write on a second handle from inside the first passes,
// because quil_in_writer_thread_ compares the handle and not just the thread.
constexpr std::string_view kReentryTest = R"C(    if (quil_in_corruption_fn_(db) || quil_in_writer_thread_(db))
    {
        return QUIL_ERR_PARAM;
    }
)C";

// Under None a nested call meets the held lock and gets QUIL_ERR_BUSY.
constexpr std::string_view kReentryTestNone = R"C(    if (quil_in_corruption_fn_(db))
    {
        return QUIL_ERR_PARAM;
    }
)C";

// A failed begin has either never got the writer lock or has already released it, and has rolled
// back what it copied, so the error is returned without a commit call and without running fn.
// Calling commit here would release a lock this thread doesn't hold and read a snapshot in wc that
// may never have been filled. The lost views are dealt with after the begin, when this thread is
// the writer.
constexpr std::string_view kWriteCall = R"C(    st = quil_transaction_write_begin_(db, &wc);
    if (st != QUIL_OK)
    {
        return st;
    }
    if (QUIL_SBSEQ_LOAD(&db->lost_views_) != 0U)
    {
        quil_rcache_forget_lost_(db);
    }
)C";

// The reader keeps the slot it was counted in, because the epoch may move while fn runs: entered
// at epoch 6 it counts in slot 0, and after a publish has stored 7 it must still be taken out of
// slot 0. Looking the slot up again would lower the count of slot 1 and leave slot 0 counted for
// good, so that a later publish into it would wait. A failed snapshot lock returns before anything
// is counted. A read inside a write transaction is allowed and gets the last published superblock,
// not the working one.
constexpr std::string_view kRead = R"C(
/* A reader counted in the committed copy in force, which stays while it is
   counted. Choosing the copy and counting in it is one step for a publish
   that waits for the copy's readers; the serial, taken in the same step,
   tells the reader from every other over the same copy (but one 2^32
   readers later). */
static bool quil_reader_enter_(quil_db_t *db, quil_txn_t *txn, uint32_t *out_slot)
{
    uint32_t slot;
    if (!QUIL_SNAPSHOT_LOCK(db))
    {
        return false;
    }
    slot = (uint32_t)QUIL_SBSEQ_LOAD(&db->commit_epoch) & 1U;
    QUIL_QUERY_INC(&db->query_count[slot]);
    txn->serial = ++db->reader_serial_;
    QUIL_SNAPSHOT_UNLOCK(db);
    txn->db = db;
    txn->sb = &db->committed_sb[slot];
    *out_slot = slot;
    return true;
}

quil_status_t quil_transaction_read(quil_db_t *db, quil_txn_fn fn, void *user_ctx)
{
    quil_txn_t txn;
    quil_status_t st;
    uint32_t slot;
    if (db == NULL || fn == NULL || db->init_magic != QUIL_INIT_MAGIC)
    {
        return QUIL_ERR_PARAM;
    }
    if (quil_in_corruption_fn_(db))
    {
        return QUIL_ERR_PARAM;
    }
    if (QUIL_SBSEQ_LOAD(&db->lost_views_) != 0U)
    {
        quil_rcache_forget_lost_(db);
    }
    if (!quil_reader_enter_(db, &txn, &slot))
    {
        return QUIL_ERR_BUSY;
    }
    quil_assert_superblock_sane_(&txn);
    st = fn(&txn, user_ctx);
    QUIL_QUERY_DEC_SIG(db, &db->query_count[slot]);
    return st;
}
)C";

}  // namespace

// Writes the write side of the runtime as one run of C text. The constants aren't whole functions:
// kPublishHead stops inside quil_publish_copy_, and kPublishTail finishes it and stops inside
// quil_transaction_write, which the last lines here close. The order of the calls is therefore
// part of the C syntax, and a piece moved or left out gives text that doesn't compile or a
// function without its unlock. The lines written one by one are those next to a choice made from
// the configuration.
void RuntimeEmitter::EmitTransactionImpl() {
  CodeWriter& w = Writer();
  // Decides on two pairs of guard lines, one around the store of the published copy and one around
  // the user's function. Both lines of a pair test the same flag, so an enter is never written
  // without its exit.
  const bool asserts = Config().InternalAsserts;
  // Chooses both the writer's identity and the reentry test, which have to match. Under None
  // quil_in_writer_thread_ only says that some write is running on the handle, so the test that
  // goes with it leaves that question out and lets the lock answer.
  const bool none = Config().LockStrategy == LockStrategy::None;
  // Both variants define the same three functions, so exactly one is written, and before the begin
  // and release code that calls them. In the thread-local variant the handles form a stack: a
  // thread writing on A that starts a write on B stores A in B's writer_outer_db_, and leaving B
  // makes A current again. The comparison in quil_writer_enter_ keeps a handle that is already
  // current from becoming its own outer handle, after which leaving it would never clear the
  // thread's entry.
  CTextLines::Write(w, none ? kWriterThreadNone : kWriterThreadTls);
  // Comes before the begin and commit text, which call these static functions. A rolled-back state
  // is written under a fresh sequence: with seq_high_water at 41 it goes out as 42. If that write
  // fails, commit_seq returns to its old value but seq_high_water stays at 42, so the next try
  // uses a higher number and no two images share one. The restore likewise keeps the larger
  // seq_floor: a snapshot with 100 and a current floor of 164 leave 164, since sequences below it
  // may have been handed out.
  CTextLines::Write(w, kRollback);
  // The text ends with the snapshot lock taken and the readers of next_slot waited for, so the
  // lines up to kPublishTail must not return: the unlock is there. The wait is for next_slot
  // because its copy is about to be overwritten, while readers of prev_slot may go on. The epoch
  // can be read before the snapshot lock because the callers here hold the writer lock, which
  // keeps a second publish from moving it in between.
  CTextLines::Write(w, kPublishHead);
  // Entered only after the drain, so that the guarded stretch holds just the stores that new
  // readers depend on and not the wait for old ones.
  if (asserts) w.Line("    QUIL_CONCURRENT_GUARD_ENTER(&db->sb_publish_guard_);");
  // Readers hold a pointer into committed_sb, not a copy of their own, so this assignment would
  // change the roots under a reader still counted in the slot. That is why it stands after the
  // drain. The whole working superblock is copied, including marker_stacks: quil_commit_publish_
  // has cleared them by now, while the publish of an unfinished commit leaves them filled.
  w.Line("    db->committed_sb[next_slot] = db->superblock;");
  // Written where it changes only: the loss check of a reader of the other
  // copy may read it.
  w.Line("    if (db->unfinished_seq_[next_slot] != unfinished_seq)");
  w.Line("    {");
  // The value belongs to the slot, not to the handle, because readers of both copies can be active
  // at once. Say commit 42 is left pending at epoch 6: slot 1 gets 42 and the epoch becomes 7. The
  // commit that finishes it publishes slot 0 with 0 at epoch 8, and readers still in slot 1 go on
  // counting the records of 42. Slot 1 loses the 42 with the next publish, after its readers have
  // been waited for.
  w.Line("        db->unfinished_seq_[next_slot] = unfinished_seq;");
  w.Line("    }");
  // The store that switches new readers over, so it has to follow the copy and its unfinished
  // sequence: a reader picks its slot from the epoch alone. Adding one always changes the lowest
  // bit, so the two slots take turns. That holds at the wrap too, since 0xFFFFFFFF in slot 1 is
  // followed by 0 in slot 0.
  w.Line("    QUIL_SBSEQ_STORE(&db->commit_epoch, cur + 1U);");
  // Left after the epoch store, so the copy, its unfinished sequence and the switch lie in one
  // guarded stretch.
  if (asserts) w.Line("    QUIL_CONCURRENT_GUARD_EXIT(&db->sb_publish_guard_);");
  // The begin in this text takes its snapshot only after the pending commit, the ring and the
  // reclaim have been seen to; taken earlier, a rollback would also undo what those steps changed
  // in the superblock. A pending commit whose blocks take no marker stays pending through the
  // begin, which copies those blocks into the new transaction. commit_pending_ is cleared only
  // once the superblock naming the copies is written. A rollback before that leaves
  // unmarked_count_ as it was, so the next begin copies the same blocks again.
  CTextLines::Write(w, kPublishTail);
  // Lands between the parameter check and the begin, where db is known not to be null and
  // initialised and no lock is held yet.
  CTextLines::Write(w, none ? kReentryTestNone : kReentryTest);
  // Declares nothing itself: wc and st come from the head of the function at the end of
  // kPublishTail, so renaming either there means changing this text and the lines below.
  CTextLines::Write(w, kWriteCall);
  // Covers the user's function alone. The begin and the commit stay outside, and the commit may
  // itself begin and commit further transactions to finish a pending one.
  if (asserts) w.Line("    QUIL_CONCURRENT_GUARD_ENTER(&db->writer_guard_);");
  // The status is kept and not returned at once, because the transaction is still open and the
  // lock held. An error from fn makes the commit roll back and return that same error. QUIL_OK
  // doesn't settle it: if a write inside fn failed and fn ignored it, write_failed_ makes the
  // commit roll back with write_failed_status_, or with QUIL_ERR_CORRUPT if no status was noted.
  w.Line("    st = fn(&wc.txn, user_ctx);");
  if (asserts) w.Line("    QUIL_CONCURRENT_GUARD_EXIT(&db->writer_guard_);");
  // Called whatever fn returned, since it releases the writer lock on each path. The superblock
  // write is the turning point: a failure before or in it rolls back, while failed markers after
  // it still return QUIL_OK, because the commit is durable. quil_commit_finish_ then tries up to
  // three times. If the markers fail again inside a try, that inner commit finds finishing_commit_
  // set, its own call to finish returns QUIL_ERR_BUSY at once, and the outer loop goes on, so the
  // tries don't nest.
  w.Line("    return quil_transaction_write_commit_(db, &wc, st);");
  // Closes quil_transaction_write, whose opening brace is in the last lines of kPublishTail.
  w.Line("}");
  w.Blank();
}

// Needs no choice from the configuration, as kRead holds whole functions and calls none that
// EmitTransactionImpl writes. The two still share a convention that has to change in both places
// at once: the lowest bit of commit_epoch picks the slot in committed_sb and query_count.
void RuntimeEmitter::EmitQuery() { CTextLines::Write(Writer(), kRead); }

}  // namespace quillmark
