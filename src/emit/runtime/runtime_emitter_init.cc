// Format, init and power-loss recovery of quil_runtime.c: the entry of the
// generated database, with the sanity checks the transactions call and the
// list of derived trees the repair machine rebuilds.

#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// Holds most of the C text for the generated runtime's format, init and recovery as raw string
// literals, and one emitter method that writes them out between the output of other emitter
// methods. The C functions run on the device, not in the generator. In them, init reads the
// superblock, stamps the last commit's markers, builds the in-use bitmap, copies blocks that took
// no marker, and only then raises the sequence and rotates the ring. Format seeds a new ring
// instead, and both end in quil_init_open_. They share one quil_db_t, whose working superblock is
// compared with sb_baseline, the durable state, to see what changed.
constexpr std::string_view kFormatAndIdentity = R"C(/* Writes an empty database carrying database_id into the superblock ring.
   Data blocks are neither erased nor read: records left by an earlier
   format carry another database id in their CRC scope and no longer
   verify. */
static quil_status_t quil_format_internal_(quil_db_t *db, uint64_t database_id)
{
    uint8_t image[QUIL_SB_DISK_BYTES];
    quil_rcache_status_t ring;
    size_t len;
    memset(&db->superblock, 0, sizeof(db->superblock));
    db->superblock.database_id = database_id;
    db->rcache.database_id = database_id;
    db->superblock.commit_seq = 1U;
    db->superblock.seq_floor = db->superblock.commit_seq + QUIL_SEQ_RESERVATION_BATCH;
    db->superblock.alloc_cursor = quil_disk_block_id_narrow_((uint64_t)QUIL_METADATA_BLOCKS);
    db->superblock.table_count = QUIL_TABLE_COUNT;
    db->superblock.schema_version = QUIL_SCHEMA_VERSION;
    db->superblock.schema_checksum = QUIL_SCHEMA_CHECKSUM;
    len = quil_sb_pack_working_(db, image);
    if (len == 0U)
    {
        return QUIL_ERR_CORRUPT;
    }
    /* Every ring block is blanked, oldest superblock first, before the new
       pair is seeded: a cut part way leaves the newest states of the old
       database or the new one, never an older state of the old one. */
    ring = quil_sb_blocks_format(&db->rcache, image, (uint16_t)len, db->superblock.commit_seq, &db->sb_blocks_state);
    db->sb_baseline = db->superblock;
    return ring == QUIL_CACHE_OK ? QUIL_OK : QUIL_ERR_IO;
}

static quil_status_t quil_validate_schema_identity(const quil_db_t *db)
{
    if (db->superblock.schema_version != QUIL_SCHEMA_VERSION || db->superblock.schema_checksum != QUIL_SCHEMA_CHECKSUM)
    {
        return QUIL_ERR_SCHEMA;
    }
    return QUIL_OK;
}

/* The root offsets of every non-empty secondary-index and foreign-key tree,
   index slots first; returns how many there are, which may exceed
   offset_capacity. */
static size_t quil_collect_present_derived_roots_(quil_db_t *db, uint16_t *out_offsets, size_t offset_capacity)
{
    size_t count = 0U;
    uint32_t slot;
    for (slot = 0U; slot < QUIL_SB_INDEX_CAPACITY; ++slot)
    {
        if (db->superblock.index_roots[slot].replicas[0] != 0U)
        {
            if (count < offset_capacity)
            {
                out_offsets[count] = (uint16_t)(offsetof(quil_superblock_t, index_roots) + (size_t)slot * sizeof(quil_block_ref_t));
            }
            ++count;
        }
    }
    for (slot = 0U; slot < QUIL_SB_FK_CAPACITY; ++slot)
    {
        if (db->superblock.fk_roots[slot].replicas[0] != 0U)
        {
            if (count < offset_capacity)
            {
                out_offsets[count] = (uint16_t)(offsetof(quil_superblock_t, fk_roots) + (size_t)slot * sizeof(quil_block_ref_t));
            }
            ++count;
        }
    }
    return count;
}

)C";

// Written out when InternalAsserts is set. A root passes if its first replica is 0, an empty tree,
// or lies from QUIL_METADATA_BLOCKS up to but not including QUIL_BLOCK_COUNT: the first data block
// passes, while an id equal to QUIL_BLOCK_COUNT fails, as does a nonzero id inside the metadata
// area. The other replicas are not looked at. quil_init_open_ calls this with a stack transaction
// in which it has filled in db, sb and serial alone, so a check added here must not depend on
// another field of the transaction.
constexpr std::string_view kSanityChecked = R"C(static void quil_assert_superblock_sane_(const quil_txn_t *txn)
{
    uint32_t n;
    QUIL_ASSERT(txn->db != NULL);
    QUIL_ASSERT(txn->sb != NULL);
    QUIL_ASSERT(quil_superblock_valid_(txn->sb));
    for (n = 0U; n < QUIL_SB_ROOT_SLOTS_; ++n)
    {
        uint16_t owner_id = 0U;
        const quil_block_ref_t *root = quil_sb_root_slot_(txn->sb, n, &owner_id, NULL);
        QUIL_ASSERT(root->replicas[0] == 0U || (root->replicas[0] >= QUIL_METADATA_BLOCKS && root->replicas[0] < QUIL_BLOCK_COUNT));
    }
}

static void quil_assert_db_sane_(quil_txn_t *txn)
{
    quil_assert_superblock_sane_(txn);
}

)C";

// The counterpart without checks: the same two names and signatures, so that quil_init_open_ and
// other callers compile unchanged whichever text is chosen. A change to a signature in one literal
// must be made in the other too, or one of the two configurations stops building. The casts to
// void keep the C compiler from warning about a parameter that is not used.
constexpr std::string_view kSanityPlain = R"C(static void quil_assert_superblock_sane_(const quil_txn_t *txn)
{
    (void)txn;
}

static void quil_assert_db_sane_(quil_txn_t *txn)
{
    (void)txn;
}

)C";

constexpr std::string_view kRecovery = R"C(/* Saves to the chain the blocks format or init found bad, which the
   allocator and the ring already keep off: the next start keeps off them
   too, instead of failing on them again. Init has copied what they held;
   the repair walk has nothing to look for in them. */
static void quil_init_save_bad_blocks_(quil_db_t *db)
{
    const bool walk_asked = db->retire_pending_remap_;
    quil_bad_block_drain_pending_(db);
    db->retire_pending_remap_ = walk_asked;
}

/* Notes a block of the last commit that takes no marker, to be copied: one
   with no room left for it (failed programs filled its pages), or, unless
   full is set, one every copy of which is bad, found so as its program
   failed now or retired before. Its records count while the mounted
   commit is the newest. False when a copy may still take a write, or the
   handle notes no more such blocks. */
static bool quil_init_note_unmarked_(quil_db_t *db, const quil_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id, bool full)
{
    uint64_t physical_ids[QUIL_MAX_DATA_REPLICAS];
    uint32_t i;
    uint8_t r;
    if (replica_count == 0U || replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        return false;
    }
    quil_block_ref_resolve_physicals(ref, replica_count, physical_ids);
    for (r = 0U; r < replica_count && !full; ++r)
    {
        if (!quil_bad_block_test_(db, physical_ids[r]))
        {
            return false;
        }
    }
    for (i = 0U; i < db->unmarked_count_; ++i)
    {
        if (db->unmarked_blocks_[i].replicas[0] == ref->replicas[0])
        {
            return true;
        }
    }
    if (db->unmarked_count_ >= QUIL_UNMARKED_CAPACITY)
    {
        return false;
    }
    db->unmarked_blocks_[db->unmarked_count_] = *ref;
    db->unmarked_owner_id_[db->unmarked_count_] = owner_id;
    db->unmarked_replica_count_[db->unmarked_count_] = replica_count;
    ++db->unmarked_count_;
    return true;
}

/* Stamps the markers of the last commit into one tree after a restart,
   entering only the blocks set in touched_ancestor_bitmap_txn. Records
   without their marker would vanish once the sequence moves on, so:
   - a block no copy of which takes a write (its program failed now, or it
     was retired before: a commit whose marker failed, cut before its copy
     was written elsewhere), and one with no room left for its marker (the
     pages of failed marker programs filled it), are noted, and init copies
     them before the sequence moves on (quil_init_copy_unmarked_); such a
     block beyond what the handle notes is passed over, and noted by the
     stamping of every tree that follows the copies of those noted
     (quil_init_copy_unmarked_rounds_);
   - a tree the walk cannot finish loses records (quil_tree_loss_: a
     table's loss is reported, and the tree is flagged for repair);
     stamping goes on, since no later init could do better;
   - a block that cannot be read, or written for another reason, fails the
     stamping, after the other blocks were stamped, so that init stops
     before its ring write and the next init stamps again from the same
     durable state. */
static quil_status_t quil_recovery_stamp_slot_(quil_db_t *db, uint32_t n, uint64_t stamp_seq)
{
    quil_tree_walk_t walk;
    quil_tree_walk_level_t *level = NULL;
    quil_status_t failed = QUIL_OK;
    quil_status_t st;
    uint16_t owner_id = 0U;
    uint8_t replica_count = 0U;
    const quil_block_ref_t *root = quil_sb_root_slot_(&db->superblock, n, &owner_id, &replica_count);
    quil_tree_walk_begin_(&walk, db, root, replica_count, owner_id, stamp_seq, stamp_seq);
    walk.enter_only = db->touched_ancestor_bitmap_txn;
    walk.mark_seq = stamp_seq;
    while ((st = quil_tree_walk_next_(&walk, &level)) == QUIL_OK)
    {
        if (!level->marked)
        {
            continue;
        }
        if (quil_init_note_unmarked_(db, &level->ref, replica_count, owner_id, false))
        {
            continue;
        }
        st = quil_stamp_block_(db, &level->ref, replica_count, owner_id, stamp_seq);
        if ((st == QUIL_ERR_IO || st == QUIL_ERR_FULL) && quil_init_note_unmarked_(db, &level->ref, replica_count, owner_id, st == QUIL_ERR_FULL))
        {
            continue;
        }
        if ((st == QUIL_ERR_IO || st == QUIL_ERR_FULL) && db->unmarked_count_ >= QUIL_UNMARKED_CAPACITY)
        {
            continue;
        }
        if (st == QUIL_ERR_FULL)
        {
            quil_tree_loss_(db, owner_id, level->ref.replicas[0]);
            continue;
        }
        if (!quil_note_failure_(&failed, st))
        {
            return st;
        }
    }
    if (st == QUIL_ERR_BUSY)
    {
        return st;
    }
    if (st != QUIL_DONE)
    {
        quil_tree_loss_(db, owner_id, root->replicas[0]);
    }
    if (failed != QUIL_OK)
    {
        return failed;
    }
    return walk.unreadable ? QUIL_ERR_IO : QUIL_OK;
}

/* Every tree, tables, then indexes, then foreign keys, in slot order (an
   empty slot costs nothing); the first failure is returned once every tree
   was stamped. */
static quil_status_t quil_recovery_stamp_all_roots_(quil_db_t *db, uint64_t stamp_seq)
{
    quil_status_t failed = QUIL_OK;
    uint32_t n;
    for (n = 0U; n < QUIL_SB_ROOT_SLOTS_; ++n)
    {
        quil_status_t st = quil_recovery_stamp_slot_(db, n, stamp_seq);
        if (!quil_note_failure_(&failed, st))
        {
            return st;
        }
    }
    return failed;
}

/* The first slot whose root has root_primary as its first replica, tables
   first; a root no slot holds any longer stamps nothing. */
static quil_status_t quil_recovery_stamp_specific_tree_(quil_db_t *db, uint64_t root_primary, uint64_t stamp_seq)
{
    uint32_t n;
    for (n = 0U; n < QUIL_SB_ROOT_SLOTS_; ++n)
    {
        uint16_t owner_id = 0U;
        if (quil_sb_root_slot_(&db->superblock, n, &owner_id, NULL)->replicas[0] == root_primary)
        {
            return quil_recovery_stamp_slot_(db, n, stamp_seq);
        }
    }
    return QUIL_OK;
}

/* Stamps the last commit from the stacks the durable superblock holds: a
   stack of root 0 stands for every tree, a stack of a root alone for that
   whole tree, a stack with path levels for the blocks it names. The caller
   clears the stacks once every stamp is on flash. */
static quil_status_t quil_recovery_stamp_marker_stacks_(quil_db_t *db)
{
    const uint64_t stamp_seq = db->superblock.commit_seq;
    quil_status_t st = QUIL_OK;
    uint32_t s;
    if (db->superblock.marker_stacks_count == 0U)
    {
        return QUIL_OK;
    }
    for (s = 0U; s < db->superblock.marker_stacks_count && s < QUIL_MARKER_STACK_COUNT; ++s)
    {
        const quil_marker_stack_t *stack = &db->superblock.marker_stacks[s];
        const uint64_t root = stack->levels[QUIL_BETREE_MAX_DEPTH - 1U];
        bool path = false;
        uint32_t level;
        for (level = 0U; level + 1U < QUIL_BETREE_MAX_DEPTH; ++level)
        {
            path = path || stack->levels[level] != 0U;
        }
        if (root == 0U)
        {
            memset(db->touched_ancestor_bitmap_txn, 0xFF, sizeof(db->touched_ancestor_bitmap_txn));
            st = quil_recovery_stamp_all_roots_(db, stamp_seq);
            break;
        }
        if (path)
        {
            memset(db->touched_ancestor_bitmap_txn, 0, sizeof(db->touched_ancestor_bitmap_txn));
            for (level = 0U; level < QUIL_BETREE_MAX_DEPTH; ++level)
            {
                if (stack->levels[level] != 0U)
                {
                    quil_retire_bitmap_set_(db->touched_ancestor_bitmap_txn, stack->levels[level]);
                }
            }
        }
        else
        {
            memset(db->touched_ancestor_bitmap_txn, 0xFF, sizeof(db->touched_ancestor_bitmap_txn));
        }
        st = quil_recovery_stamp_specific_tree_(db, root, stamp_seq);
        if (st != QUIL_OK)
        {
            break;
        }
    }
    memset(db->touched_ancestor_bitmap_txn, 0, sizeof(db->touched_ancestor_bitmap_txn));
    return st;
}

/* Passes of a write at init, each of which may find one more block bad. */
#define QUIL_INIT_WRITE_PASSES_ 4U

/* Bad blocks in the bitmap. */
static uint32_t quil_bad_block_count_(const quil_db_t *db)
{
    return quil_bb_count_set_bits_(db->bad_block_bitmap, (uint32_t)QUIL_ARRAY_LEN(db->bad_block_bitmap));
}

/* The stamps of the last commit, on flash, from the stored stacks, or with
   every_tree in every block of every tree. A marker whose program fails as
   the cache seals it leaves its block bad: stamping again notes it with the
   blocks that take none, as long as each pass finds more blocks bad. */
static quil_status_t quil_init_stamp_(quil_db_t *db, bool every_tree)
{
    uint32_t pass;
    quil_status_t st = QUIL_OK;
    if (db->superblock.marker_stacks_count == 0U && !every_tree)
    {
        return QUIL_OK;
    }
    for (pass = 0U; pass < QUIL_INIT_WRITE_PASSES_; ++pass)
    {
        const uint32_t bad = quil_bad_block_count_(db);
        if (every_tree)
        {
            memset(db->touched_ancestor_bitmap_txn, 0xFF, sizeof(db->touched_ancestor_bitmap_txn));
            st = quil_recovery_stamp_all_roots_(db, db->superblock.commit_seq);
            memset(db->touched_ancestor_bitmap_txn, 0, sizeof(db->touched_ancestor_bitmap_txn));
        }
        else
        {
            st = quil_recovery_stamp_marker_stacks_(db);
        }
        if (st == QUIL_OK && quil_cache_seal_all_dirty_(&db->rcache) != QUIL_CACHE_OK)
        {
            st = QUIL_ERR_IO;
        }
        if (st != QUIL_ERR_IO || quil_bad_block_count_(db) == bad)
        {
            break;
        }
    }
    if (st == QUIL_OK)
    {
        memset(db->superblock.marker_stacks, 0, sizeof(db->superblock.marker_stacks));
        db->superblock.marker_stacks_count = 0U;
    }
    return st == QUIL_OK || st == QUIL_ERR_BUSY ? st : QUIL_ERR_IO;
}

/* Copies each block of the last commit that took no marker into a fresh
   block, with every block above it up to the root the working superblock
   names, while that commit is still the newest: the copies' records carry
   its sequence, and their references its tag, so they count without a
   marker once the sequence moves on, as soon as the new image names them.
   Nothing written before changes, so that a copy whose program fails is
   dropped whole: its root is put back, and the next pass copies the block
   elsewhere, the failed one kept from the allocator. A block the trees no
   longer reach needs nothing. The copies may take the reserve; the blocks
   they replace go back when the bitmap is rebuilt from the new roots. */
static quil_status_t quil_init_copy_unmarked_(quil_db_t *db)
{
    const bool reserve = db->using_reserve;
    quil_status_t failed = QUIL_ERR_IO;
    quil_status_t st;
    quil_txn_t txn;
    uint32_t pass;
    txn.db = db;
    txn.sb = &db->superblock;
    db->using_reserve = true;
    for (pass = 0U; db->unmarked_count_ > 0U && pass < QUIL_INIT_WRITE_PASSES_; ++pass)
    {
        const uint32_t count = db->unmarked_count_;
        const uint32_t bad = quil_bad_block_count_(db);
        uint32_t i;
        db->unmarked_count_ = 0U;
        for (i = 0U; i < count; ++i)
        {
            const quil_block_ref_t block = db->unmarked_blocks_[i];
            const uint16_t owner_id = db->unmarked_owner_id_[i];
            const uint8_t replica_count = db->unmarked_replica_count_[i];
            quil_block_ref_t *root = (quil_block_ref_t *)quil_owner_root_ref_(&db->superblock, owner_id);
            quil_block_ref_t before;
            bool found = false;
            if (root == NULL)
            {
                continue;
            }
            before = *root;
            st = quil_betree_rewrite_block_(&txn, root, replica_count, owner_id, block.replicas[0], true, &found);
            if (st == QUIL_OK && quil_cache_seal_all_dirty_(&db->rcache) != QUIL_CACHE_OK)
            {
                st = QUIL_ERR_IO;
            }
            if (st == QUIL_OK)
            {
                continue;
            }
            /* What the failed copy left in the cache, unsealed, is no one's:
               a later seal must not fail on it. Everything else there is on
               flash. */
            quil_txn_drop_cache_(db);
            *root = before;
            failed = st;
            db->unmarked_blocks_[db->unmarked_count_] = block;
            db->unmarked_owner_id_[db->unmarked_count_] = owner_id;
            db->unmarked_replica_count_[db->unmarked_count_] = replica_count;
            ++db->unmarked_count_;
        }
        /* A pass that found no block bad failed otherwise: a read, tried
           by the next init. */
        if (db->unmarked_count_ > 0U && quil_bad_block_count_(db) == bad)
        {
            break;
        }
    }
    db->using_reserve = reserve;
    if (db->unmarked_count_ > 0U)
    {
        db->unmarked_count_ = 0U;
        return failed;
    }
    return QUIL_OK;
}

/* Copies the blocks of the last commit that took no marker, in rounds:
   where the handle noted as many as it holds, the stamping may have passed
   more over, so once the noted ones are copied every tree is stamped again,
   which notes the rest (the copies take their markers as well). Each round
   copies a full list; the device's blocks bound the rounds. */
static quil_status_t quil_init_copy_unmarked_rounds_(quil_db_t *db)
{
    quil_status_t st = QUIL_OK;
    uint64_t round;
    for (round = 0U; round < QUIL_BLOCK_COUNT && db->unmarked_count_ > 0U && st == QUIL_OK; ++round)
    {
        const bool more = db->unmarked_count_ >= QUIL_UNMARKED_CAPACITY;
        st = quil_init_copy_unmarked_(db);
        if (st == QUIL_OK && more)
        {
            st = quil_init_stamp_(db, true);
        }
    }
    return st;
}

/* Whether the working superblock names the trees the durable one does. */
static bool quil_init_roots_durable_(const quil_db_t *db)
{
    return memcmp(db->superblock.table_roots, db->sb_baseline.table_roots, sizeof(db->superblock.table_roots)) == 0 && memcmp(db->superblock.index_roots, db->sb_baseline.index_roots, sizeof(db->superblock.index_roots)) == 0 && memcmp(db->superblock.fk_roots, db->sb_baseline.fk_roots, sizeof(db->superblock.fk_roots)) == 0;
}

/* Every sequence handed out before the restart is at most the durable
   floor, and the last commit's is commit_seq. */
static void quil_recover_seq_high_water_(quil_db_t *db)
{
    db->seq_high_water = db->superblock.commit_seq > db->superblock.seq_floor ? db->superblock.commit_seq : db->superblock.seq_floor;
}

/* One level of a tree being copied without the records of lost commits:
   the block, its copy (all-zero until the copy's first record) and the
   record to copy next; a pivot whose child is being copied stays next until
   the child's copy is known. */
typedef struct {
    quil_block_ref_t old_ref;
    quil_block_ref_t new_ref;
    uint32_t count;
    uint32_t next;
} quil_purge_level_t;

static quil_status_t quil_purge_enter_(quil_db_t *db, quil_purge_level_t *level, const quil_block_ref_t *ref, uint8_t replica_count, uint16_t owner_id)
{
    quil_rcache_status_t cs;
    memset(level, 0, sizeof(*level));
    level->old_ref = *ref;
    cs = quil_cache_record_count(&db->rcache, ref, replica_count, owner_id, &level->count);
    if (cs == QUIL_CACHE_ERR_BUSY)
    {
        return QUIL_ERR_BUSY;
    }
    /* The walk that found the lost records read every block on their paths:
       one that cannot be read now is a failed read, tried by the next init. */
    return cs == QUIL_CACHE_OK || cs == QUIL_CACHE_ERR_FULL ? QUIL_OK : QUIL_ERR_IO;
}

/* Appends one record to the copy of a level. The copy is taken at its first
   tree record, whose sequence is its tag, as record 0 of every tree block
   carries its block's. */
static quil_status_t quil_purge_append_(quil_db_t *db, quil_purge_level_t *level, uint8_t replica_count, uint16_t owner_id, uint8_t type, const uint8_t *payload, uint32_t length, uint64_t seq)
{
    quil_rcache_status_t cs;
    if (level->new_ref.replicas[0] == 0U)
    {
        quil_status_t st;
        if (!quil_is_tree_record_(type))
        {
            return QUIL_OK;
        }
        st = quil_alloc_block_ref(db, replica_count, &level->new_ref);
        if (st != QUIL_OK)
        {
            return st;
        }
        level->new_ref.tag = seq;
        cs = quil_cache_init_block(&db->rcache, &level->new_ref, replica_count, owner_id);
        if (cs != QUIL_CACHE_OK)
        {
            return quil_betree_cache_status_(cs);
        }
    }
    cs = quil_cache_append_record(&db->rcache, &level->new_ref, replica_count, owner_id, type, payload, (uint16_t)length, seq, NULL);
    return cs == QUIL_CACHE_OK ? QUIL_OK : quil_betree_cache_status_(cs);
}

/* The pivot a level waits at, appended to its copy naming the copy of its
   child; a child whose copy holds nothing loses its pivot. */
static quil_status_t quil_purge_close_pivot_(quil_db_t *db, quil_purge_level_t *level, uint8_t replica_count, uint16_t owner_id, const quil_block_ref_t *child_copy)
{
    uint8_t *payload = db->betree_work_buf_[0];
    uint8_t *packed = db->betree_work_buf_[1];
    uint8_t child_bytes[QUIL_FAT_PTR_BYTES_MAX];
    const uint8_t *sep = NULL;
    const uint8_t *old_child = NULL;
    uint8_t klen = 0U;
    uint8_t type = 0U;
    uint32_t length = 0U;
    uint64_t seq = 0U;
    uint16_t packed_len;
    quil_rcache_status_t cs;
    if (child_copy->replicas[0] == 0U)
    {
        return QUIL_OK;
    }
    cs = quil_cache_read_record(&db->rcache, &level->old_ref, replica_count, owner_id, level->next, &type, payload, QUIL_BLOCK_SIZE, &length, &seq);
    if (cs != QUIL_CACHE_OK)
    {
        return cs == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_IO;
    }
    if (length > QUIL_BLOCK_SIZE || !quil_unpack_internal_pivot(payload, (uint16_t)length, replica_count, &klen, &sep, &old_child))
    {
        return QUIL_ERR_CORRUPT;
    }
    (void)quil_block_ref_pack(child_copy, replica_count, child_bytes);
    packed_len = quil_pack_internal_pivot(packed, QUIL_LEAF_RECORD_PAYLOAD_MAX, sep, klen, child_bytes, replica_count);
    if (packed_len == 0U)
    {
        return QUIL_ERR_CORRUPT;
    }
    return quil_purge_append_(db, level, replica_count, owner_id, (uint8_t)QUIL_REC_INTERNAL_PIVOT, packed, packed_len, seq);
}

/* Whether record idx of a level is a live pivot at after_seq whose child
   must be copied: the scan noted it, and it is not on the path already. */
static quil_status_t quil_purge_descends_(quil_db_t *db, const quil_purge_level_t *path, uint32_t depth, uint8_t replica_count, uint16_t owner_id, const quil_lost_scan_t *lost, const uint8_t *payload, uint32_t length, quil_block_ref_t *out_child, bool *out_descend)
{
    const quil_purge_level_t *level = &path[depth - 1U];
    const uint8_t *sep = NULL;
    const uint8_t *child = NULL;
    uint8_t klen = 0U;
    uint32_t d;
    *out_descend = false;
    if (depth > QUIL_BETREE_MAX_DEPTH || !quil_unpack_internal_pivot(payload, (uint16_t)length, replica_count, &klen, &sep, &child))
    {
        return QUIL_OK;
    }
    quil_block_ref_unpack(child, replica_count, out_child);
    if (out_child->replicas[0] == 0U || !quil_retire_bitmap_test_(lost->blocks, out_child->replicas[0]))
    {
        return QUIL_OK;
    }
    for (d = 0U; d < depth; ++d)
    {
        if (path[d].old_ref.replicas[0] == out_child->replicas[0])
        {
            return QUIL_OK;
        }
    }
    return quil_betree_pivot_is_live_(db, &level->old_ref, replica_count, owner_id, lost->after_seq, 0U, level->next, level->count, sep, klen, out_descend);
}

/* Copies the tree at *root without the records of sequences beyond
   lost->after_seq: the blocks the scan noted, every one of them a block
   that holds such a committed record or lies above one, are rewritten into
   fresh blocks in record order, every other record kept with its own
   sequence and every commit marker of a kept sequence kept, so that what
   the mounted commit saw stays visible as it was; the blocks not noted are
   shared. A pivot whose child's copy holds nothing is left out, and a root
   whose copy holds nothing empties the tree. *root receives the copy. */
static quil_status_t quil_purge_tree_(quil_db_t *db, quil_block_ref_t *root, uint8_t replica_count, uint16_t owner_id, const quil_lost_scan_t *lost)
{
    quil_purge_level_t path[QUIL_BETREE_MAX_DEPTH + 1U];
    uint8_t *payload = db->betree_work_buf_[0];
    uint32_t depth = 1U;
    quil_status_t st;
    if (root->replicas[0] == 0U || replica_count == 0U || !quil_retire_bitmap_test_(lost->blocks, root->replicas[0]))
    {
        return QUIL_OK;
    }
    st = quil_purge_enter_(db, &path[0], root, replica_count, owner_id);
    while (st == QUIL_OK && depth > 0U)
    {
        quil_purge_level_t *level = &path[depth - 1U];
        quil_block_ref_t child;
        uint8_t type = 0U;
        uint32_t length = 0U;
        uint64_t seq = 0U;
        bool keep = false;
        bool descend = false;
        quil_rcache_status_t cs;
        if (level->next >= level->count)
        {
            const quil_block_ref_t copy = level->new_ref;
            --depth;
            if (depth == 0U)
            {
                *root = copy;
                break;
            }
            st = quil_purge_close_pivot_(db, &path[depth - 1U], replica_count, owner_id, &copy);
            ++path[depth - 1U].next;
            continue;
        }
        cs = quil_cache_read_record(&db->rcache, &level->old_ref, replica_count, owner_id, level->next, &type, payload, QUIL_BLOCK_SIZE, &length, &seq);
        if (cs == QUIL_CACHE_ERR_BUSY)
        {
            return QUIL_ERR_BUSY;
        }
        /* A record that does not read was nothing the mounted commit saw;
           one of a tree record's sequence counts only once committed. */
        keep = cs == QUIL_CACHE_OK && seq <= lost->after_seq && length <= QUIL_BLOCK_SIZE;
        if (keep && quil_is_tree_record_(type))
        {
            st = quil_record_committed_(db, &level->old_ref, replica_count, owner_id, seq, 0U, &keep);
        }
        if (st == QUIL_OK && keep && type == QUIL_REC_INTERNAL_PIVOT)
        {
            st = quil_purge_descends_(db, path, depth, replica_count, owner_id, lost, payload, length, &child, &descend);
        }
        if (st != QUIL_OK)
        {
            break;
        }
        if (descend)
        {
            st = quil_purge_enter_(db, &path[depth], &child, replica_count, owner_id);
            ++depth;
            continue;
        }
        if (keep)
        {
            st = quil_purge_append_(db, level, replica_count, owner_id, type, payload, length, seq);
        }
        ++level->next;
    }
    return st;
}

/* The trees reach records of commits the mounted superblock does not hold:
   the ring lost its newest blocks. Those commits are lost, and their
   records must never become visible, as they would once a later commit's
   sequence passes theirs. Every tree that reaches one is copied without
   them, with the reserve blocks at hand; the blocks replaced go back when
   the bitmap is rebuilt from the new roots. */
static quil_status_t quil_init_purge_lost_(quil_db_t *db, const quil_lost_scan_t *lost)
{
    const bool reserve = db->using_reserve;
    quil_status_t st = QUIL_OK;
    uint32_t n;
    db->using_reserve = true;
    for (n = 0U; n < QUIL_SB_ROOT_SLOTS_ && st == QUIL_OK; ++n)
    {
        uint16_t owner_id = 0U;
        uint8_t replica_count = 0U;
        quil_block_ref_t *root = (quil_block_ref_t *)quil_sb_root_slot_(&db->superblock, n, &owner_id, &replica_count);
        st = quil_purge_tree_(db, root, replica_count, owner_id, lost);
    }
    db->using_reserve = reserve;
    if (st == QUIL_OK && quil_cache_seal_all_dirty_(&db->rcache) != QUIL_CACHE_OK)
    {
        st = QUIL_ERR_IO;
    }
    if (st != QUIL_OK)
    {
        /* A copy that failed its program leaves a bad block the allocator
           would hand out again to the next init's copy. */
        quil_init_save_bad_blocks_(db);
        return st;
    }
    return quil_in_use_bitmap_reconstruct_(db);
}

/* Whether the ring may have held a newer superblock than the mounted one,
   lost since: the trees may then reach committed records the mounted
   superblock does not hold, and only a walk of every tree finds them. A
   ring that every write left whole answers no from the blocks it already
   read: a commit appends its record to both blocks of the active pair and
   leaves them for a fresh pair only once the next record does not fit (or
   for a change no record carries), and init always takes the block beside
   the newest for its own pair. The mounted superblock may not be the newest
   when
   - its block holds bytes behind its last record: a record torn by a power
     cut, or damage that cut the newest records off. They are looked for
     from the end of that record: a page-aware cache starts appending behind
     the last page programmed, so that records behind a damaged one lie
     before the point it appends at;
   - the block beside it, which holds the same records in a whole ring, ends
     elsewhere: a write cut between the two, or a newer pair written over it
     by init and lost since;
   - its pair is in doubt (quil_sb_pair_in_doubt_): the next record may not
     have fitted.
   A boot that finds any of these walks every tree. */
static bool quil_sb_ring_doubtful_(quil_db_t *db)
{
    const uint8_t best = db->sb_blocks_state.active_set[0];
    const uint8_t beside = (uint8_t)((best + 1U) % QUIL_SB_TOTAL);
    const uint64_t seq = db->sb_blocks_state.commit_seq;
    const quil_rcache_slot_t *slot = NULL;
    quil_block_ref_t ref;
    uint32_t count = 0U;
    uint32_t other_count = 0U;
    uint64_t other_seq = 0U;
    uint32_t at;
    bool whole = true;
    if (best >= QUIL_SB_TOTAL || !quil_sb_ring_block_end_(db, best, &count, &other_seq))
    {
        return true;
    }
    memset(&ref, 0, sizeof(ref));
    ref.replicas[0] = (uint64_t)best;
    if (quil_cache_visit_begin(&db->rcache, &ref, 1U, QUIL_OWNER_SB, &slot) != QUIL_CACHE_OK)
    {
        return true;
    }
    at = slot->after_offset;
    if (slot->valid_records > 0U)
    {
        quil_record_header_t last;
        at = slot->record_offsets[slot->valid_records - 1U];
        quil_record_header_unpack(&slot->data[at], &last);
        at += QUIL_RECORD_OVERHEAD + (uint32_t)last.length;
    }
    for (; at < QUIL_BLOCK_SIZE && whole; ++at)
    {
        whole = slot->data[at] == 0xFFU;
    }
    quil_cache_visit_end(&db->rcache);
    return !whole || !quil_sb_ring_block_end_(db, beside, &other_count, &other_seq) || other_count != count || other_seq != seq || quil_sb_pair_in_doubt_(db, best);
}

/* The in-use bitmap, and every record the trees reach beyond the mounted
   commit. Stored chunks are trusted only when they carry the sequence of
   the superblock they were read with; a root outside the loaded bitmap
   means they are stale all the same, and the trees are walked to rebuild
   it, without reading the leaves that name no chain. Where the ring may
   have lost a newer superblock, every tree is walked whole instead: the
   highest sequence any record carries raises the high-water mark, so that
   no sequence is handed out twice, and records of lost commits are set
   apart. The commits lost may have written any table, some without a
   record left where the trees reach (a root they rewrote): the loss is
   reported once for each table. Otherwise the durable floor bounds every
   sequence handed out, and no record beyond the mounted commit is
   committed. */
static quil_status_t quil_init_in_use_(quil_db_t *db, uint64_t read_seq)
{
    quil_lost_scan_t lost;
    quil_status_t st;
    uint32_t n;
    const bool doubtful = quil_sb_ring_doubtful_(db);
    memset(&lost, 0, sizeof(lost));
    lost.after_seq = read_seq;
    lost.blocks = db->touched_ancestor_bitmap_txn;
    memset(db->touched_ancestor_bitmap_txn, 0, sizeof(db->touched_ancestor_bitmap_txn));
    st = quil_in_use_bitmap_load_from_disk_(db, read_seq);
    for (n = 0U; st == QUIL_OK && n < QUIL_SB_ROOT_SLOTS_; ++n)
    {
        uint16_t owner_id = 0U;
        const uint64_t root = quil_sb_root_slot_(&db->superblock, n, &owner_id, NULL)->replicas[0];
        if (root != 0U && root < QUIL_BLOCK_COUNT && !quil_in_use_bitmap_test_(db, root))
        {
            st = QUIL_ERR_NOT_FOUND;
        }
    }
    if (!doubtful)
    {
        return st == QUIL_OK ? QUIL_OK : quil_in_use_bitmap_reconstruct_(db);
    }
    st = st == QUIL_OK ? quil_in_use_bitmap_walk_all_(db, &lost) : quil_in_use_bitmap_reconstruct_noting_(db, &lost);
    if (st == QUIL_OK && lost.max_seq > db->seq_high_water)
    {
        db->seq_high_water = lost.max_seq;
    }
    if (st == QUIL_OK && lost.any)
    {
        for (n = 0U; n < QUIL_SB_TABLE_CAPACITY; ++n)
        {
            if (quil_table_live_[n] != 0U)
            {
                quil_corruption_report_(db, QUIL_CORRUPTION_DATA_LOSS, (quil_table_id_t)n, 0U, 0U);
            }
        }
        /* The copies keep off the bad blocks and the chain's own. */
        quil_bad_block_chain_walk_(db);
        st = quil_init_purge_lost_(db, &lost);
    }
    memset(db->touched_ancestor_bitmap_txn, 0, sizeof(db->touched_ancestor_bitmap_txn));
    return st;
}

/* The first steps of both entries: the arguments, then a cleared handle
   with its locks, callbacks and block cache. */
static quil_status_t quil_init_handle_(quil_db_t *db, quil_read_block_fn read_fn, quil_erase_block_fn erase_fn, quil_write_block_fn write_fn, void *io_ctx, void (*corruption_fn)(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx))
{
    if (db == NULL || read_fn == NULL || erase_fn == NULL || write_fn == NULL)
    {
        return QUIL_ERR_PARAM;
    }
    if (db->init_magic == QUIL_INIT_MAGIC)
    {
        return QUIL_ERR_PARAM;
    }
    memset(db, 0, sizeof(*db));
    /* Every later call takes these locks: one that could not be set up
       leaves the handle closed. */
    if (!QUIL_LOCK_INIT(&db->writer_lock) || !QUIL_LOCK_INIT(&db->io_lock) || !QUIL_COMMIT_DRAIN_INIT(db))
    {
        return QUIL_ERR_PARAM;
    }
    db->repair_cursor = QUIL_METADATA_BLOCKS;
    db->read_fn = read_fn;
    db->erase_fn = erase_fn;
    db->write_fn = write_fn;
    db->io_ctx = io_ctx;
    db->corruption_fn = corruption_fn;
    return quil_rcache_setup_(db);
}

/* The last steps of both entries: the bad-block chain, then the handle is
   open, its magic written after all other state. Blocks whose erase or
   program failed since the last save, as a ring block of the rotation,
   go to the chain at once: a page in the head block the ring names is
   durable as written; a new head block is named by a delta to the pair
   just written, so that the next start keeps off them even if no
   transaction follows, and does not erase them again. A ring block that
   fails that delta is saved the same way, a few times at most. A delta
   that cannot be written leaves the chain to the first commit: the image
   written is whole without it. So does an init that opens the durable
   superblock (quil_init_open_durable_), which writes no superblock and
   rotates no ring (ring_written false). */
static quil_status_t quil_init_open_(quil_db_t *db, bool ring_written)
{
    quil_txn_t check;
    uint32_t pass;
    quil_bad_block_chain_walk_(db);
    quil_init_save_bad_blocks_(db);
    for (pass = 0U; pass < QUIL_INIT_WRITE_PASSES_ && ring_written && db->superblock.bad_block_chain_head != db->sb_baseline.bad_block_chain_head; ++pass)
    {
        const uint64_t floor = db->superblock.seq_floor;
        if (quil_superblock_write(db) != QUIL_OK)
        {
            /* The write raised the floor in RAM only: the first write
               transaction must reserve its sequence on flash. */
            db->superblock.seq_floor = floor;
            break;
        }
        quil_init_save_bad_blocks_(db);
        if (db->superblock.bad_block_chain_head == db->sb_baseline.bad_block_chain_head)
        {
            /* The ring names the chain now, as after the rotation. */
            db->bb_unsaved_count_ = 0U;
            db->bb_unsaved_overflow_ = false;
        }
    }
    db->init_magic = QUIL_INIT_MAGIC;
    check.db = db;
    check.sb = &db->superblock;
    check.serial = 0U;
    quil_assert_db_sane_(&check);
    return QUIL_OK;
}

/* Opens the device on the durable superblock, with nothing written to the
   ring, where init cannot move the sequence on: the copies it must make
   first (of the blocks of the last commit that took no marker, of trees
   without the records of lost commits) found no free block, or the ring
   has no fresh pair left for its image. The trees as the durable
   superblock names them, with the last commit's sequence and the stacks
   that lead the next init to its blocks again (a ring write before the
   commit is finished, a sequence reservation raising the floor, must keep
   them); the copies init wrote are given up, and the bitmap is built from
   the durable trees again, so that no block they name is handed out.
   Readers see that commit: records of lost commits carry later sequences.
   The count blocks that took no marker are held as a commit whose markers
   failed holds them, and the records of that commit count without their
   markers, for readers too (opened_unmarked_seq_), as long as no later
   commit moves the sequence on. Where the handle holds them all and no
   lost records wait, the first write transaction copies them, which takes
   fewer blocks than init's copies (their parents take the new pivots in
   place), and its commit finishes that commit; until then writes answer
   what the copy does, QUIL_ERR_FULL on a device with no block free.
   Otherwise (reads_only) no commit may follow: it would leave blocks the
   handle does not hold without a marker, or make the lost records count,
   and the ring without a fresh pair takes none; every write transaction
   answers QUIL_ERR_FULL before it writes anything. The next init finds
   the same state, unless writes that failed under this one go through. */
static quil_status_t quil_init_open_durable_(quil_db_t *db, uint64_t read_seq, uint64_t high_water, const quil_block_ref_t *blocks, const uint16_t *owner_ids, const uint8_t *replica_counts, uint8_t count, bool reads_only)
{
    quil_status_t st;
    memcpy(db->superblock.table_roots, db->sb_baseline.table_roots, sizeof(db->superblock.table_roots));
    memcpy(db->superblock.index_roots, db->sb_baseline.index_roots, sizeof(db->superblock.index_roots));
    memcpy(db->superblock.fk_roots, db->sb_baseline.fk_roots, sizeof(db->superblock.fk_roots));
    memcpy(db->superblock.marker_stacks, db->sb_baseline.marker_stacks, sizeof(db->superblock.marker_stacks));
    db->superblock.marker_stacks_count = db->sb_baseline.marker_stacks_count;
    db->superblock.commit_seq = read_seq;
    db->seq_high_water = high_water;
    if (count > 0U)
    {
        memcpy(db->unmarked_blocks_, blocks, (size_t)count * sizeof(blocks[0]));
        memcpy(db->unmarked_owner_id_, owner_ids, (size_t)count * sizeof(owner_ids[0]));
        memcpy(db->unmarked_replica_count_, replica_counts, (size_t)count * sizeof(replica_counts[0]));
        db->commit_pending_ = true;
        db->commit_pending_readers_ = false;
        db->pending_published_ = true;
        db->pending_seq_ = read_seq;
        db->opened_unmarked_seq_ = read_seq;
    }
    db->unmarked_count_ = count;
    db->opened_for_reads_ = reads_only;
    memset(db->retire_bitmap_pending_, 0, sizeof(db->retire_bitmap_pending_));
    st = quil_in_use_bitmap_reconstruct_(db);
    if (st != QUIL_OK)
    {
        return st;
    }
    db->committed_sb[0] = db->superblock;
    db->repair_cursor = QUIL_METADATA_BLOCKS;
    return quil_init_open_(db, false);
}

/* Whether a data block's first bytes hold the head of a record 0 this
   format writes: a type that opens a data block, a length that fits it and
   a sequence far below what a device reaches, one transaction a sequence,
   where eight random bytes land once in 65,536. */
static bool quil_init_head_of_format_(const uint8_t *head)
{
    quil_record_header_t header;
    quil_record_header_unpack(head, &header);
    switch (header.type)
    {
        case QUIL_REC_BITMAP_CHUNK:
        case QUIL_REC_LEAF_INSERT:
        case QUIL_REC_LEAF_INSERT_OVF:
        case QUIL_REC_LEAF_DELETE:
        case QUIL_REC_INTERNAL_PIVOT:
        case QUIL_REC_OVF_CHUNK:
        case QUIL_REC_BB_CONT:
            break;
        default:
            return false;
    }
    return (uint32_t)QUIL_RECORD_OVERHEAD + (uint32_t)header.length <= (uint32_t)QUIL_BLOCK_SIZE && (header.commit_seq >> 48) == 0U;
}

/* No ring block holds a readable superblock. The device is one to format
   only when no data block starts with a record of this format, as on a
   blank device, one used for something else, or one whose first format a
   cut stopped: a ring that damage took must not make a device whose rows
   are still there read as blank, so that no start-up formats it. What the
   ring blocks hold tells nothing more, since no superblock can be read from
   them. One header read a data block. */
static quil_status_t quil_init_without_superblock_(quil_db_t *db)
{
    uint8_t head[QUIL_RECORD_HEADER_BYTES];
    bool unreadable = false;
    uint64_t id;
    for (id = QUIL_METADATA_BLOCKS; id < QUIL_BLOCK_COUNT; ++id)
    {
        if (quil_io_read_logical_(db->read_fn, quil_logical_to_physical_block(id), 0U, head, (uint32_t)sizeof(head), db->io_ctx) != QUIL_OK)
        {
            unreadable = true;
        }
        else if (quil_init_head_of_format_(head))
        {
            return QUIL_ERR_CORRUPT;
        }
    }
    /* A device that could not be read whole is not known to be blank. */
    return unreadable ? QUIL_ERR_IO : QUIL_NEEDS_FORMATTING;
}

/* Nothing is written before the stamping is done: a failure leaves the
   durable state as it was, and the next init starts from it again. */
static quil_status_t quil_init_common(quil_db_t *db, quil_read_block_fn read_fn, quil_erase_block_fn erase_fn, quil_write_block_fn write_fn, void *io_ctx, void (*corruption_fn)(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx), bool validate_schema)
{
    uint8_t image[QUIL_SB_DISK_BYTES];
    quil_rcache_status_t ring;
    quil_disk_block_id_t written_cursor;
    uint64_t written_chain_head;
    uint64_t read_seq;
    uint32_t pass;
    bool copies;
    uint8_t noted;
    uint8_t unfinished;
    uint64_t high_water;
    quil_block_ref_t unmarked[QUIL_UNMARKED_CAPACITY];
    uint16_t unmarked_owner_ids[QUIL_UNMARKED_CAPACITY];
    uint8_t unmarked_replica_counts[QUIL_UNMARKED_CAPACITY];
    size_t len;
    quil_status_t st = quil_init_handle_(db, read_fn, erase_fn, write_fn, io_ctx, corruption_fn);
    if (st != QUIL_OK)
    {
        return st;
    }
    st = quil_superblock_read(db);
    if (st == QUIL_ERR_NOT_FOUND)
    {
        return quil_init_without_superblock_(db);
    }
    if (st != QUIL_OK)
    {
        return st;
    }
    db->rcache.database_id = db->superblock.database_id;
    /* The bad blocks before anything is written: the marker stamps, the
       copies of lost records and the ring's rotation keep off them. The
       walk at the end marks the chain's blocks in use again, in the bitmap
       as loaded. */
    quil_bad_block_chain_walk_(db);
    read_seq = db->superblock.commit_seq;
    quil_recover_seq_high_water_(db);
    if (validate_schema)
    {
        st = quil_validate_schema_identity(db);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    /* The markers must be on flash before an image without the stacks is. */
    st = quil_init_stamp_(db, false);
    if (st != QUIL_OK)
    {
        return st;
    }
    noted = db->unmarked_count_;
    copies = noted > 0U;
    memcpy(unmarked, db->unmarked_blocks_, sizeof(unmarked));
    memcpy(unmarked_owner_ids, db->unmarked_owner_id_, sizeof(unmarked_owner_ids));
    memcpy(unmarked_replica_counts, db->unmarked_replica_count_, sizeof(unmarked_replica_counts));
    /* Before the new sequence is taken: the walk reads the trees as the
       mounted commit left them, and a tree copied without lost records must
       be what the new image names, as must the copies of the blocks that
       took no marker. Where no block is free for the copies without lost
       records, the device opens for reads. */
    st = quil_init_in_use_(db, read_seq);
    if (st == QUIL_ERR_FULL)
    {
        return quil_init_open_durable_(db, read_seq, db->seq_high_water, unmarked, unmarked_owner_ids, unmarked_replica_counts, noted, true);
    }
    if (st != QUIL_OK)
    {
        return st;
    }
    /* A list the handle could hold whole, of a commit whose trees nothing
       changed since the restart, can be left to the first write; where the
       handle holds only part of the list, or lost records were set apart,
       the device opens for reads. */
    unfinished = noted;
    if (unfinished >= QUIL_UNMARKED_CAPACITY || !quil_init_roots_durable_(db))
    {
        unfinished = 0U;
    }
    /* The copies and the chain's own appends keep off the chain's blocks,
       which the bitmap as loaded does not hold. */
    if (copies || db->rcache.held_count_ > 0U)
    {
        quil_bad_block_chain_walk_(db);
    }
    st = quil_init_copy_unmarked_rounds_(db);
    if (st == QUIL_ERR_FULL)
    {
        return quil_init_open_durable_(db, read_seq, db->seq_high_water, unmarked, unmarked_owner_ids, unmarked_replica_counts, noted, unfinished == 0U);
    }
    /* The blocks found bad so far go to the chain, with the bitmap known: a
       next init, after a failure or a cut, keeps off them instead of
       failing on them again. */
    quil_init_save_bad_blocks_(db);
    if (st == QUIL_OK && copies)
    {
        st = quil_in_use_bitmap_reconstruct_(db);
    }
    if (st != QUIL_OK)
    {
        db->unmarked_count_ = 0U;
        return st;
    }
    high_water = db->seq_high_water;
    db->superblock.commit_seq = high_water + 1U;
    db->seq_high_water = db->superblock.commit_seq;
    /* A ring block whose write fails is kept from the ring at once: the
       rotation goes on to the next pair, as long as each pass finds more
       blocks bad, which the ring's size bounds. The blocks a failed pass
       found bad go to the chain before the next, whose image names it:
       the queue of blocks to save holds only a few, where a worn ring may
       fail many. */
    for (pass = 0U; pass < (uint32_t)QUIL_SB_TOTAL; ++pass)
    {
        const uint32_t bad = quil_bad_block_count_(db);
        len = quil_superblock_pack_(&db->superblock, image);
        if (len == 0U)
        {
            return QUIL_ERR_CORRUPT;
        }
        written_cursor = db->superblock.alloc_cursor;
        written_chain_head = db->superblock.bad_block_chain_head;
        ring = quil_sb_blocks_rotate_active(&db->rcache, image, (uint16_t)len, db->superblock.commit_seq, &db->sb_blocks_state);
        if (ring != QUIL_CACHE_ERR_IO || quil_bad_block_count_(db) == bad)
        {
            break;
        }
        quil_bad_block_chain_walk_(db);
        quil_init_save_bad_blocks_(db);
    }
    /* No fresh pair left (failed writes retired the other ring blocks): the
       device opens on the durable superblock, for reads. The blocks that
       took no marker, which init may have copied, count as they are, since
       no commit follows to move the sequence on. */
    if (ring == QUIL_CACHE_ERR_FULL)
    {
        return quil_init_open_durable_(db, read_seq, high_water, unmarked, unmarked_owner_ids, unmarked_replica_counts, noted, true);
    }
    if (ring != QUIL_CACHE_OK)
    {
        return ring == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_IO;
    }
    /* The ring names the chain now, with every block saved to it. */
    db->bb_unsaved_count_ = 0U;
    db->bb_unsaved_overflow_ = false;
    /* The baseline of the next delta is what the ring now holds. */
    db->sb_baseline = db->superblock;
    db->sb_baseline.alloc_cursor = written_cursor;
    db->sb_baseline.bad_block_chain_head = written_chain_head;
    db->committed_sb[0] = db->superblock;
    db->repair_cursor = QUIL_METADATA_BLOCKS;
    return quil_init_open_(db, true);
}

quil_status_t quil_init(quil_db_t *db, quil_read_block_fn read_fn, quil_erase_block_fn erase_fn, quil_write_block_fn write_fn, void *io_ctx, void (*corruption_fn)(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx))
{
    return quil_init_common(db, read_fn, erase_fn, write_fn, io_ctx, corruption_fn, true);
}

/* An id of 0 would make every device read as this database (the ring's CRC
   bootstrap reads 0 as the id the ring holds): refused before anything is
   touched. */
quil_status_t quil_format(quil_db_t *db, quil_read_block_fn read_fn, quil_erase_block_fn erase_fn, quil_write_block_fn write_fn, void *io_ctx, void (*corruption_fn)(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id, uint8_t replica_idx, void *ctx), uint64_t database_id)
{
    quil_status_t st;
    if (database_id == 0U)
    {
        return QUIL_ERR_PARAM;
    }
    st = quil_init_handle_(db, read_fn, erase_fn, write_fn, io_ctx, corruption_fn);
    if (st != QUIL_OK)
    {
        return st;
    }
    st = quil_format_internal_(db, database_id);
    if (st != QUIL_OK)
    {
        return st;
    }
    db->seq_high_water = db->superblock.commit_seq;
    db->committed_sb[0] = db->superblock;
    db->repair_cursor = QUIL_METADATA_BLOCKS;
    st = quil_in_use_bitmap_reconstruct_(db);
    if (st != QUIL_OK)
    {
        return st;
    }
    return quil_init_open_(db, true);
}

)C";

}  // namespace

// Writes the pieces in the order they must stand in the C output. C needs a function declared
// before it is called and a macro defined before it is used, so each piece can lean on the ones
// above it: the recovery text calls quil_validate_schema_identity and quil_format_internal_ from
// the first literal and quil_assert_db_sane_ from the second. Moving a call up or down can
// therefore break the build of the generated file even though the generator still compiles.
// Calling the method twice for one output would define the same static functions twice.
void RuntimeEmitter::EmitInitAndRecovery() {
  // The three literals written below go through this one writer in call order. They name sizes and
  // limits as QUIL_ macros, such as QUIL_BLOCK_COUNT or QUIL_UNMARKED_CAPACITY, instead of numbers
  // taken from Config(), so the same text serves different schemas and devices and the C compiler
  // settles the values. Inside a literal, backslashes and quotes stand as they are; the one
  // sequence the C text must not contain is a closing parenthesis followed by C and a double
  // quote, which would end the raw string early.
  CodeWriter& w = Writer();
  // Comes first because the recovery text uses both the format step and the schema check. The list
  // of derived roots holds byte offsets into quil_superblock_t, not pointers, so an entry can be
  // applied to any copy of the superblock; as each is cast to uint16_t, the root arrays must stay
  // within the first 65,536 bytes of the struct. The count goes on past the capacity: with room
  // for 2 offsets and 3 trees present, 2 are stored and 3 is returned, so a caller must bound its
  // reads by the capacity and can tell that the list was cut short.
  CTextLines::Write(w, kFormatAndIdentity);
  // Exactly one of the two variants may reach the output, since both define the same static
  // functions. The choice is made while generating, so a build without internal asserts carries no
  // root loop at all, rather than one switched off at run time. It has to precede the recovery
  // text, where quil_init_open_ runs the check as its last step, after the magic is set and with
  // the working superblock as the transaction's view.
  CTextLines::Write(w, Config().InternalAsserts ? kSanityChecked : kSanityPlain);
  // Written in both configurations, between the sanity functions and the recovery text. Its output
  // can thus call quil_assert_db_sane_ and the format helpers, and the recovery functions can call
  // what it defines, without a prototype for either.
  EmitBlockScrubAndDeadRoots();
  // Init jumps the sequence past every number that may have been handed out. With commit_seq 40
  // and seq_floor 104, the high-water mark becomes 104 and the new image carries 105, so a record
  // a power cut left at 57 never shares its number with a later commit. If a doubtful ring led to
  // a full walk that met 110, the image carries 111. Markers must be stamped before that jump,
  // while 40 is still the newest commit. The noted blocks are saved in local arrays beforehand,
  // because copying empties the handle's list and quil_init_open_durable_ needs it back when space
  // runs out.
  CTextLines::Write(w, kRecovery);
  // From here on the output stands behind both public entries, quil_init and quil_format, and can
  // use the static helpers of the recovery text, such as quil_bad_block_count_. The reverse does
  // not hold: a recovery function that came to need something defined from this point on would
  // need a declaration ahead of it.
  EmitSpaceAndDebugQueries();
  // Recovery does not rebuild a tree whose walk it cannot finish: quil_recovery_stamp_slot_ hands
  // it to quil_tree_loss_ and goes on to the next, so that one damaged tree does not keep the
  // device from opening. Mending such trees is left to the time after init. This text goes ahead
  // of the repair machine's, which can then call it without a prototype.
  EmitTreeWalkRepair();
  // Last, so that it can call everything written above, including
  // quil_collect_present_derived_roots_ from the first literal. Every path that opens the handle
  // leaves repair_cursor at QUIL_METADATA_BLOCKS, the first data block, so a restart does not
  // resume at the place an earlier run had reached. The field is set in quil_init_handle_ and
  // again by init, by format and by quil_init_open_durable_ shortly before they open the handle; a
  // new way of opening it should keep to the same rule.
  EmitRepairMachine();
}

}  // namespace quillmark
