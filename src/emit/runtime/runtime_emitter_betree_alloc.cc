// Block allocation and the deferred release of retired blocks in
// quil_runtime.c: the first piece of the tree engine.

#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// Every block of the data area is free or named by the in-use bitmap; a
// block replaced by copy-on-write is retired, and freed only once no reader
// can still reach it through a published superblock copy.
constexpr std::string_view kAllocFree = R"C(static void quil_retire_bitmap_clear_id_(quil_db_t *db, uint64_t block_id)
{
    quil_retire_bitmap_clear_(db->retire_bitmap_txn, block_id);
    quil_retire_bitmap_clear_(db->retire_bitmap_aged, block_id);
    quil_retire_bitmap_clear_(db->retire_bitmap_held_, block_id);
}

/* The bits of in-use word w that name blocks in [first, limit); first lies
   in word w or before it, limit after its first bit. */
static uint32_t quil_space_word_mask_(uint32_t w, uint64_t first, uint64_t limit)
{
    uint64_t lo = (uint64_t)w * 32U;
    uint32_t mask = 0xFFFFFFFFU;
    if (first > lo)
    {
        mask &= 0xFFFFFFFFU << (uint32_t)(first - lo);
    }
    if (limit < lo + 32U)
    {
        mask &= (uint32_t)((UINT64_C(1) << (uint32_t)(limit - lo)) - 1U);
    }
    return mask;
}

static bool quil_space_any_bad_(const quil_db_t *db)
{
    uint32_t w;
    for (w = 0U; w < (uint32_t)QUIL_ARRAY_LEN(db->bad_block_bitmap); ++w)
    {
        if (db->bad_block_bitmap[w] != 0U)
        {
            return true;
        }
    }
    return false;
}

/* The data blocks below limit that are neither in use nor bad, counted up
   to at_least. Bad blocks are rare, so the permutation is evaluated only
   when there is one. */
static uint64_t quil_free_in_(const quil_db_t *db, uint64_t limit, uint64_t at_least)
{
    const uint64_t first = (uint64_t)QUIL_METADATA_BLOCKS;
    uint64_t free_count = 0U;
    bool any_bad;
    uint32_t w;
    if (limit <= first)
    {
        return 0U;
    }
    any_bad = quil_space_any_bad_(db);
    for (w = (uint32_t)(first >> 5); (uint64_t)w * 32U < limit && free_count < at_least; ++w)
    {
        uint32_t free_bits = ~db->in_use_bitmap[w] & quil_space_word_mask_(w, first, limit);
        uint32_t bit;
        if (!any_bad)
        {
            free_count += quil_popcount32_(free_bits);
            continue;
        }
        for (bit = 0U; free_bits != 0U; ++bit, free_bits >>= 1)
        {
            if ((free_bits & 1U) != 0U && !quil_bad_block_test_(db, quil_logical_to_physical_block((uint64_t)w * 32U + bit)))
            {
                ++free_count;
            }
        }
    }
    return free_count;
}

/* The blocks of the reserve in use: what deletes wrote there while the
   device was full stays until a later write replaces it. No bit is set at
   or above QUIL_BLOCK_COUNT, so only the first word needs a mask. */
static uint64_t quil_reserve_taken_(const quil_db_t *db)
{
    const uint64_t first = (uint64_t)QUIL_BLOCK_COUNT - (uint64_t)QUIL_RESERVED_BLOCKS;
    uint32_t w = (uint32_t)(first >> 5);
    uint64_t taken;
    uint32_t bits;
    if ((uint64_t)QUIL_RESERVED_BLOCKS == 0U)
    {
        return 0U;
    }
    taken = 0U;
    for (bits = db->in_use_bitmap[w] & (0xFFFFFFFFU << (uint32_t)(first & 31U)); ; bits = db->in_use_bitmap[w])
    {
        /* Mostly the reserve is free: no count at all. */
        if (bits != 0U)
        {
            taken += quil_popcount32_(bits);
        }
        if (++w >= (uint32_t)QUIL_ARRAY_LEN(db->in_use_bitmap))
        {
            return taken;
        }
    }
}

static void quil_alloc_take_(quil_db_t *db, uint64_t id)
{
    quil_in_use_bitmap_set_(db, id);
    quil_txn_bitmap_set_(db, db->alloc_bitmap_txn, id);
    quil_retire_bitmap_clear_id_(db, id);
}

/* Next fit below the reserve, from the cursor kept in the superblock. The
   reserve serves only when no block below it is free, and only the writes
   that make room (deletes, repairs, the bookkeeping of their commits):
   taken from its first block on, without moving the cursor. A transaction
   that does not use the reserve leaves as many blocks free below it as the
   reserve has in use, so that a delete on a full device always finds the
   reserve's worth of blocks. Takes no cache lock: the bad-block chain
   allocates from inside the cache's I/O outcome hook, which runs under that
   lock. */
quil_status_t quil_alloc_block(quil_db_t *db, uint64_t *out_block_id)
{
    const uint64_t limit = (uint64_t)QUIL_BLOCK_COUNT - (uint64_t)QUIL_RESERVED_BLOCKS;
    uint64_t cursor;
    uint64_t examined;
    uint64_t candidate;
    uint64_t taken;
    QUIL_ASSERT(db->active_writer_ || db->init_magic != QUIL_INIT_MAGIC);
    taken = db->using_reserve ? 0U : quil_reserve_taken_(db);
    if (limit > (uint64_t)QUIL_METADATA_BLOCKS && (taken == 0U || quil_free_in_(db, limit, taken + 1U) > taken))
    {
        cursor = quil_disk_block_id_widen_(db->superblock.alloc_cursor);
        if (cursor < (uint64_t)QUIL_METADATA_BLOCKS || cursor >= limit)
        {
            cursor = QUIL_METADATA_BLOCKS;
        }
        for (examined = 0U; examined < limit - (uint64_t)QUIL_METADATA_BLOCKS; ++examined)
        {
            candidate = cursor;
            ++cursor;
            if (cursor >= limit)
            {
                cursor = QUIL_METADATA_BLOCKS;
            }
            if (quil_in_use_bitmap_test_(db, candidate) || quil_bad_block_test_(db, quil_logical_to_physical_block(candidate)))
            {
                continue;
            }
            quil_alloc_take_(db, candidate);
            db->superblock.alloc_cursor = quil_disk_block_id_narrow_(cursor);
            *out_block_id = candidate;
            return QUIL_OK;
        }
    }
    candidate = limit > (uint64_t)QUIL_METADATA_BLOCKS ? limit : (uint64_t)QUIL_METADATA_BLOCKS;
    for (; db->using_reserve && candidate < (uint64_t)QUIL_BLOCK_COUNT; ++candidate)
    {
        if (quil_in_use_bitmap_test_(db, candidate) || quil_bad_block_test_(db, quil_logical_to_physical_block(candidate)))
        {
            continue;
        }
        quil_alloc_take_(db, candidate);
        *out_block_id = candidate;
        return QUIL_OK;
    }
    db->debug_last_full_site = 33U;
    return QUIL_ERR_FULL;
}

/* The tag is the caller's: it sets it to its sequence before it sets the
   block up. A failure leaves the ids already taken in alloc_bitmap_txn, so
   the rollback frees them. */
quil_status_t quil_alloc_block_ref(quil_db_t *db, uint8_t n, quil_block_ref_t *out_ref)
{
    uint8_t r;
    if (n == 0U || n > QUIL_MAX_DATA_REPLICAS)
    {
        return QUIL_ERR_PARAM;
    }
    for (r = 0U; r < QUIL_MAX_DATA_REPLICAS; ++r)
    {
        out_ref->replicas[r] = 0U;
    }
    for (r = 0U; r < n; ++r)
    {
        uint64_t id = 0U;
        quil_rcache_status_t cst;
        quil_status_t st = quil_alloc_block(db, &id);
        if (st != QUIL_OK)
        {
            return st;
        }
        /* A reused id may still be cached with the generation it held
           before it was freed. */
        cst = quil_cache_invalidate(&db->rcache, id);
        if (cst != QUIL_CACHE_OK)
        {
            return cst == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_PARAM;
        }
        out_ref->replicas[r] = id;
    }
    return QUIL_OK;
}

static void quil_free_block_core_(quil_db_t *db, uint64_t block_id)
{
    quil_in_use_bitmap_clear_(db, block_id);
    quil_retire_bitmap_clear_id_(db, block_id);
}

void quil_free_block(quil_db_t *db, uint64_t block_id)
{
    quil_free_block_core_(db, block_id);
}

/* A block of an earlier commit stays in use: the published copy that
   readers see still names it. One that the running transaction allocated is
   named by nothing durable and by no reader, so it is free again at once and
   the transaction reuses it (erased first, as any reused block), unless a
   scan of the writer that cannot follow the tree's slot may still reach it
   through a node it replaced. The frees are counted: a scan that follows
   its slot drops the leaves it saved when the count moves. Only ids of the
   data area are taken. A block freed so leaves the cache too: its slot is
   kept under the first copy's id and names every copy, so a reuse of any
   other copy's id would not find it, and its open page, sealed when the
   slot is evicted, would be programmed into the block's next use. */
static quil_status_t quil_record_retired_ref_(quil_db_t *db, const quil_block_ref_t *ref, uint8_t replica_count)
{
    uint64_t primary;
    uint32_t i;
    uint8_t r;
    bool freed = false;
    QUIL_ASSERT(db->active_writer_ || db->init_magic != QUIL_INIT_MAGIC);
    if (ref == NULL || replica_count == 0U)
    {
        return QUIL_OK;
    }
    primary = ref->replicas[0];
    if (primary < (uint64_t)QUIL_METADATA_BLOCKS || primary >= (uint64_t)QUIL_BLOCK_COUNT)
    {
        return QUIL_OK;
    }
    if (replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        replica_count = QUIL_MAX_DATA_REPLICAS;
    }
    /* A retired block needs no commit marker. */
    for (i = 0U; i < (uint32_t)db->touched_blocks_count; ++i)
    {
        if (db->touched_blocks[i].replicas[0] != primary)
        {
            continue;
        }
        for (; i + 1U < (uint32_t)db->touched_blocks_count; ++i)
        {
            db->touched_blocks[i] = db->touched_blocks[i + 1U];
            db->touched_blocks_replica_count[i] = db->touched_blocks_replica_count[i + 1U];
            db->touched_blocks_owner_id[i] = db->touched_blocks_owner_id[i + 1U];
        }
        --db->touched_blocks_count;
        break;
    }
    for (r = 0U; r < replica_count; ++r)
    {
        uint64_t id = ref->replicas[r];
        if (id < (uint64_t)QUIL_METADATA_BLOCKS)
        {
            continue;
        }
        if (!db->reuse_held_ && quil_retire_bitmap_test_(db->alloc_bitmap_txn, id))
        {
            quil_retire_bitmap_clear_(db->alloc_bitmap_txn, id);
            quil_free_block_core_(db, id);
            ++db->txn_frees_;
            freed = true;
            continue;
        }
        quil_txn_bitmap_set_(db, db->retire_bitmap_txn, id);
    }
    if (freed)
    {
        quil_rcache_status_t cst = quil_cache_invalidate(&db->rcache, primary);
        if (cst != QUIL_CACHE_OK)
        {
            return cst == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_PARAM;
        }
    }
    return QUIL_OK;
}

/* Only the words of retire_bitmap_aged noted as in use are visited. */
static void quil_reclaim_drain_(quil_db_t *db)
{
    uint64_t cur = db->superblock.commit_seq;
    uint32_t t;
    if (cur < db->last_drain_seq + QUIL_RECLAIM_LAG)
    {
        return;
    }
    for (t = 0U; t < (uint32_t)(sizeof(db->aged_notes_top_) / sizeof(db->aged_notes_top_[0])); ++t)
    {
        uint32_t noted = db->aged_notes_top_[t];
        db->aged_notes_top_[t] = 0U;
        while (noted != 0U)
        {
            const uint32_t s = t * 32U + QUIL_CTZ32(noted);
            uint32_t words = db->aged_bitmap_words_[s];
            uint32_t at;
            noted &= noted - 1U;
            db->aged_bitmap_words_[s] = 0U;
            for (at = 0U; words != 0U; ++at, words >>= 1)
            {
                uint32_t w = s * 32U + at;
                uint32_t bits;
                uint32_t bit;
                if ((words & 1U) == 0U)
                {
                    continue;
                }
                bits = db->retire_bitmap_aged[w];
                for (bit = 0U; bits != 0U && bit < 32U; ++bit)
                {
                    uint64_t id = (uint64_t)w * 32U + bit;
                    if (id >= (uint64_t)QUIL_BLOCK_COUNT)
                    {
                        break;
                    }
                    if (((bits >> bit) & 1U) != 0U)
                    {
                        quil_free_block_core_(db, id);
                    }
                }
                db->retire_bitmap_aged[w] = 0U;
            }
        }
    }
    db->last_drain_seq = cur;
}

/* Runs after a publish. The blocks a commit retired are named by the copy
   published before it, so they wait until that copy's readers have finished:
   previous_copy_drained says the caller saw them finish; otherwise they are
   held back until the next publish, which waits for that copy's slot before
   it reuses it. What the last commit held back is therefore free now. Only
   the words the transaction set bits in, and those held back, can change. */
static quil_status_t quil_publish_txn_retired_(quil_db_t *db, bool previous_copy_drained)
{
    uint32_t t;
    for (t = 0U; t < (uint32_t)(sizeof(db->txn_notes_top_) / sizeof(db->txn_notes_top_[0])); ++t)
    {
        uint32_t noted = db->txn_notes_top_[t] | db->held_notes_top_[t];
        db->aged_notes_top_[t] |= previous_copy_drained ? noted : db->held_notes_top_[t];
        db->held_notes_top_[t] = previous_copy_drained ? 0U : db->txn_notes_top_[t];
        while (noted != 0U)
        {
            const uint32_t s = t * 32U + QUIL_CTZ32(noted);
            uint32_t words = db->txn_bitmap_words_[s] | db->held_bitmap_words_[s];
            uint32_t at;
            noted &= noted - 1U;
            if (words == 0U)
            {
                continue;
            }
            db->aged_bitmap_words_[s] |= previous_copy_drained ? words : db->held_bitmap_words_[s];
            db->held_bitmap_words_[s] = previous_copy_drained ? 0U : db->txn_bitmap_words_[s];
            for (at = 0U; words != 0U; ++at, words >>= 1)
            {
                uint32_t w = s * 32U + at;
                if ((words & 1U) == 0U)
                {
                    continue;
                }
                db->retire_bitmap_aged[w] |= db->retire_bitmap_held_[w];
                if (previous_copy_drained)
                {
                    db->retire_bitmap_aged[w] |= db->retire_bitmap_txn[w];
                    db->retire_bitmap_held_[w] = 0U;
                }
                else
                {
                    db->retire_bitmap_held_[w] = db->retire_bitmap_txn[w];
                }
                db->alloc_bitmap_txn[w] = 0U;
            }
        }
    }
    quil_reclaim_drain_(db);
    return QUIL_OK;
}

)C";

}  // namespace

// The text is written whole and unchanged for every configuration: neither the tables nor the
// generator settings are read here, and block counts, the reserve and the replica limit enter as
// macros such as QUIL_BLOCK_COUNT when the generated code is compiled. Its functions stand in
// dependency order, since C needs a static function declared before its first call:
// quil_retire_bitmap_clear_id_ comes before quil_alloc_take_ and quil_free_block_core_, and
// quil_reclaim_drain_ before quil_publish_txn_retired_, which ends by calling it. The bitmap,
// popcount and cache helpers it calls are not defined in this text, so their declarations must
// already stand above it in quil_runtime.c.
void RuntimeEmitter::EmitBetreeAllocFree() { CTextLines::Write(Writer(), kAllocFree); }

}  // namespace quillmark
