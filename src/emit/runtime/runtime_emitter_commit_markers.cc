// Commit markers and record visibility: the blocks a write transaction
// touched, the marker stacks that let recovery find them again, the
// visibility rule every tree reader applies, the bounded tree walk, and the
// commit step that stamps the markers.

#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// The raw string is C source that CTextLines::Write puts into the emitted program, so the comments
// inside it are part of its text. The text ends at the first closing parenthesis followed by C and
// a double quote, so that sequence must not occur inside. The C functions are static and defined
// before their first use; moving one above something it calls breaks the emitted build. Nothing
// here is checked by the C++ compiler beyond being a string, so an error in the C shows up when
// the emitted code is compiled.
constexpr std::string_view kStacks = R"C(/* The root slot of the tree an owner id names, or NULL. */
static const quil_block_ref_t *quil_owner_root_ref_(const quil_superblock_t *sb, uint16_t owner_id)
{
    const uint32_t slot = (uint32_t)owner_id & 0x3FFFU;
    const uint32_t kind = (uint32_t)owner_id & 0xC000U;
    if (kind == 0x0000U && slot < QUIL_SB_TABLE_CAPACITY)
    {
        return &sb->table_roots[slot];
    }
    if (kind == 0x4000U && slot < QUIL_SB_INDEX_CAPACITY)
    {
        return &sb->index_roots[slot];
    }
    if (kind == 0x8000U && slot < QUIL_SB_FK_CAPACITY)
    {
        return &sb->fk_roots[slot];
    }
    return NULL;
}

#define QUIL_SB_ROOT_SLOTS_ (QUIL_SB_TABLE_CAPACITY + QUIL_SB_INDEX_CAPACITY + QUIL_SB_FK_CAPACITY)

/* Root slot n of a superblock, counting the table slots, then the index
   slots, then the foreign-key slots; with the tree's owner id and, when
   out_replica_count is not NULL, its replica count. */
static const quil_block_ref_t *quil_sb_root_slot_(const quil_superblock_t *sb, uint32_t n, uint16_t *out_owner_id, uint8_t *out_replica_count)
{
    if (n < QUIL_SB_TABLE_CAPACITY)
    {
        *out_owner_id = QUIL_OWNER_TABLE(n);
        if (out_replica_count != NULL)
        {
            *out_replica_count = quil_sb_table_replica_count_(sb->schema_version, n);
        }
        return &sb->table_roots[n];
    }
    n -= QUIL_SB_TABLE_CAPACITY;
    if (n < QUIL_SB_INDEX_CAPACITY)
    {
        *out_owner_id = QUIL_OWNER_INDEX(n);
        if (out_replica_count != NULL)
        {
            *out_replica_count = quil_sb_index_replica_count_(sb->schema_version, n);
        }
        return &sb->index_roots[n];
    }
    n -= QUIL_SB_INDEX_CAPACITY;
    *out_owner_id = QUIL_OWNER_FK(n);
    if (out_replica_count != NULL)
    {
        *out_replica_count = quil_sb_fk_replica_count_(sb->schema_version, n);
    }
    return &sb->fk_roots[n];
}

/* A stack of one root level stands for that root's whole tree. */
static void quil_marker_stack_root_only_(quil_marker_stack_t *stack, uint64_t root_primary)
{
    memset(stack->levels, 0, sizeof(stack->levels));
    stack->levels[QUIL_BETREE_MAX_DEPTH - 1U] = root_primary;
}

/* Whether a stack names its root alone, standing for the whole tree.
   Looked at from the level below the root down, where a path's first
   block lies. */
static bool quil_marker_stack_root_alone_(const quil_marker_stack_t *stack)
{
    uint32_t level = QUIL_BETREE_MAX_DEPTH - 1U;
    while (level-- > 0U)
    {
        if (stack->levels[level] != 0U)
        {
            return false;
        }
    }
    return true;
}

/* Whether a level of stack, the root's or one below, names block id. */
static bool quil_marker_stack_names_(const quil_marker_stack_t *stack, uint64_t id)
{
    uint32_t level = QUIL_BETREE_MAX_DEPTH;
    while (level-- > 0U)
    {
        if (stack->levels[level] == id)
        {
            return true;
        }
    }
    return false;
}

/* Adds block id to pending, a stack below whose root it lies, on its lowest
   free level; with no level free, the stack widens to the whole tree. A
   stack of the root alone stays one. */
static void quil_marker_stack_name_(quil_marker_stack_t *pending, uint64_t id)
{
    uint32_t level = 0U;
    if (id == 0U || quil_marker_stack_names_(pending, id) || quil_marker_stack_root_alone_(pending))
    {
        return;
    }
    while (level + 1U < QUIL_BETREE_MAX_DEPTH && pending->levels[level] != 0U)
    {
        ++level;
    }
    if (level + 1U >= QUIL_BETREE_MAX_DEPTH)
    {
        quil_marker_stack_root_only_(pending, pending->levels[QUIL_BETREE_MAX_DEPTH - 1U]);
        return;
    }
    pending->levels[level] = id;
}

/* Adds the blocks of stack that pending, a stack of the same root, does not
   name yet to its free levels. Recovery takes the levels below the root as
   a set, descending from the root into the blocks named and no others, so
   one stack stamps the blocks of several paths as a stack of each would. A
   stack of the root alone stays one; where the levels run out, the stack
   widens to the whole tree. Widening at the second path made every commit
   that changes two leaves of a tree, an update that moves an index key
   among them, stand for the whole tree, which the commit then cleared with
   a second ring record lest the next restart read the tree through. */
static void quil_marker_stack_merge_(quil_marker_stack_t *pending, const quil_marker_stack_t *stack)
{
    uint32_t level = QUIL_BETREE_MAX_DEPTH - 1U;
    /* The same path again, as each row a transaction writes into one leaf
       records it, or a stack that stands for the whole tree already. */
    if (memcmp(pending->levels, stack->levels, sizeof(pending->levels)) == 0 || quil_marker_stack_root_alone_(pending))
    {
        return;
    }
    if (quil_marker_stack_root_alone_(stack))
    {
        quil_marker_stack_root_only_(pending, pending->levels[QUIL_BETREE_MAX_DEPTH - 1U]);
        return;
    }
    while (level-- > 0U)
    {
        if (stack->levels[level] != 0U)
        {
            quil_marker_stack_name_(pending, stack->levels[level]);
        }
    }
}

/* One all-zero stack, standing for every tree. */
static void quil_marker_stacks_whole_database_(quil_db_t *db)
{
    memset(db->marker_stacks_pending, 0, sizeof(db->marker_stacks_pending));
    db->marker_stacks_pending_count = 1U;
}

/* Adds a recorded path to the pending stacks, one stack per root. */
static void quil_marker_stacks_add_(quil_db_t *db, const quil_marker_stack_t *stack)
{
    const uint64_t root = stack->levels[QUIL_BETREE_MAX_DEPTH - 1U];
    uint32_t i;
    if (db->marker_stacks_pending_count == 1U && db->marker_stacks_pending[0].levels[QUIL_BETREE_MAX_DEPTH - 1U] == 0U)
    {
        return;
    }
    for (i = 0U; i < db->marker_stacks_pending_count; ++i)
    {
        quil_marker_stack_t *pending = &db->marker_stacks_pending[i];
        if (pending->levels[QUIL_BETREE_MAX_DEPTH - 1U] != root)
        {
            continue;
        }
        quil_marker_stack_merge_(pending, stack);
        return;
    }
    if (db->marker_stacks_pending_count < QUIL_MARKER_STACK_COUNT)
    {
        db->marker_stacks_pending[db->marker_stacks_pending_count] = *stack;
        ++db->marker_stacks_pending_count;
        return;
    }
    /* A ninth tree. */
    quil_marker_stacks_whole_database_(db);
}

static void quil_marker_stacks_record_path_(quil_db_t *db, uint16_t owner_id, const quil_block_ref_t *path_parents, uint32_t path_depth, uint64_t leaf_primary)
{
    const quil_block_ref_t *root = quil_owner_root_ref_(&db->superblock, owner_id);
    quil_marker_stack_t stack;
    bool listed;
    uint32_t k;
    /* A root that is not in its slot yet gets its stack when the commit
       finalises the stacks. */
    if (root == NULL || root->replicas[0] == 0U)
    {
        return;
    }
    quil_marker_stack_root_only_(&stack, root->replicas[0]);
    /* Only a path from the slot's root down to its end block, with a level
       left for that block, lists blocks; any other recording stands for
       the whole tree. A path that ends at the root names the root on the
       level below its own as well, as a block of the stack's set. */
    listed = path_parents != NULL && path_depth < QUIL_BETREE_MAX_DEPTH && leaf_primary != 0U && path_parents[0].replicas[0] == root->replicas[0] && (path_depth > 0U || leaf_primary == root->replicas[0]);
    for (k = 1U; listed && k < path_depth; ++k)
    {
        listed = path_parents[k].replicas[0] != 0U;
        stack.levels[QUIL_BETREE_MAX_DEPTH - 1U - k] = path_parents[k].replicas[0];
    }
    if (listed)
    {
        stack.levels[QUIL_BETREE_MAX_DEPTH - 1U - (path_depth > 0U ? path_depth : 1U)] = leaf_primary;
    }
    else
    {
        quil_marker_stack_root_only_(&stack, root->replicas[0]);
    }
    quil_marker_stacks_add_(db, &stack);
}

static void quil_marker_stacks_record_tree_(quil_db_t *db, uint16_t owner_id)
{
    quil_marker_stacks_record_path_(db, owner_id, NULL, 0U, 0U);
}

/* Whether recovery would read whole trees through for a stack of the
   superblock: the stack of every tree (root 0), or that of one tree by its
   root alone where the root is an internal node (a root that is its tree's
   only leaf is one block to stamp). Looked at from its last level, which
   names a tree's root. A root that does not read counts as a tree. */
static bool quil_marker_stack_walks_trees_(quil_db_t *db, const quil_marker_stack_t *stack)
{
    const uint64_t root = stack->levels[QUIL_BETREE_MAX_DEPTH - 1U];
    uint32_t n;
    if (root == 0U)
    {
        return true;
    }
    if (!quil_marker_stack_root_alone_(stack))
    {
        return false;
    }
    for (n = 0U; n < QUIL_SB_ROOT_SLOTS_; ++n)
    {
        uint16_t owner_id = 0U;
        uint8_t replica_count = 0U;
        const quil_block_ref_t *ref = quil_sb_root_slot_(&db->superblock, n, &owner_id, &replica_count);
        uint8_t type = 0U;
        if (ref->replicas[0] == root)
        {
            return quil_cache_read_record(&db->rcache, ref, replica_count, owner_id, 0U, &type, NULL, 0U, NULL, NULL) != QUIL_CACHE_OK || type == (uint8_t)QUIL_REC_INTERNAL_PIVOT;
        }
    }
    return false;
}

/* Whether the next restart would read more for the superblock's stacks
   than keeping them is worth once the commit's markers are written: a stack
   of every tree, or of a whole tree of more than one block, or more blocks
   named below the roots than the ring has blocks, as a transaction that
   changes many rows names. The commit then clears them with a second ring
   record, which spares the restart after it those reads at the cost of a
   record in the ring. A commit of a few rows names a few blocks a tree,
   which a restart reads for less than the ring's own reads. */
static bool quil_marker_stacks_worth_clearing_(quil_db_t *db)
{
    uint32_t named = 0U;
    uint8_t i;
    for (i = 0U; i < db->superblock.marker_stacks_count && i < QUIL_MARKER_STACK_COUNT; ++i)
    {
        const quil_marker_stack_t *stack = &db->superblock.marker_stacks[i];
        uint32_t level;
        if (quil_marker_stack_walks_trees_(db, stack))
        {
            return true;
        }
        for (level = 0U; level + 1U < QUIL_BETREE_MAX_DEPTH; ++level)
        {
            named += stack->levels[level] != 0U ? 1U : 0U;
        }
    }
    return named > QUIL_SB_TOTAL;
}

/* The tree a recorded stack belongs to: the slot that holds its root, or,
   where the root changed since it was recorded, the owner of a block of the
   transaction's that it names, or the slot that held its root at write
   begin. False when none tells. */
static bool quil_marker_stack_owner_(const quil_db_t *db, const quil_superblock_t *begin_sb, const quil_marker_stack_t *stack, uint16_t *out_owner_id)
{
    const uint64_t root = stack->levels[QUIL_BETREE_MAX_DEPTH - 1U];
    uint32_t n;
    uint32_t t;
    for (n = 0U; n < QUIL_SB_ROOT_SLOTS_; ++n)
    {
        if (quil_sb_root_slot_(&db->superblock, n, out_owner_id, NULL)->replicas[0] == root)
        {
            return true;
        }
    }
    for (t = 0U; t < db->touched_blocks_count; ++t)
    {
        if (db->touched_blocks[t].replicas[0] != root && quil_marker_stack_names_(stack, db->touched_blocks[t].replicas[0]))
        {
            *out_owner_id = db->touched_blocks_owner_id[t];
            return true;
        }
    }
    for (n = 0U; n < QUIL_SB_ROOT_SLOTS_; ++n)
    {
        if (quil_sb_root_slot_(begin_sb, n, out_owner_id, NULL)->replicas[0] == root)
        {
            return true;
        }
    }
    return false;
}

/* Run by the commit just before it copies the stacks into the superblock.
   Recovery stamps, from each tree's root, the blocks its stack names: every
   block the transaction wrote to in the tree as it now stands, each with
   its path from the root. The recorded paths give the blocks above those
   written in place; the touched list gives every block written to, those
   written afresh (a rewrite's copies and the nodes above them, up to a new
   root) among them, each under its parent, which the transaction wrote to
   as well. A path names the root its slot held when it was recorded, but
   compaction and root growth put a new root into the slot after the
   descent, and a first insert creates one: each stack is moved to the root
   its tree has now. Blocks written afresh used to widen their tree's stack
   to the whole tree, which the commit then cleared with a second ring
   record at nearly every commit of a page-aware build. A tree emptied in
   the transaction needs no stack; where the touched list overflowed or a
   stack's tree cannot be told, one stack stands for every tree. */
static void quil_marker_stacks_finalise_(quil_db_t *db, const quil_superblock_t *begin_sb)
{
    const uint8_t recorded = db->marker_stacks_pending_count;
    uint32_t i;
    uint32_t t;
    if (recorded == 1U && db->marker_stacks_pending[0].levels[QUIL_BETREE_MAX_DEPTH - 1U] == 0U)
    {
        return;
    }
    if (db->touched_overflowed)
    {
        quil_marker_stacks_whole_database_(db);
        return;
    }
    db->marker_stacks_pending_count = 0U;
    for (i = 0U; i < recorded; ++i)
    {
        quil_marker_stack_t stack = db->marker_stacks_pending[i];
        uint16_t owner_id = 0U;
        const quil_block_ref_t *root;
        memset(db->marker_stacks_pending[i].levels, 0, sizeof(db->marker_stacks_pending[i].levels));
        if (!quil_marker_stack_owner_(db, begin_sb, &stack, &owner_id))
        {
            quil_marker_stacks_whole_database_(db);
            return;
        }
        root = quil_owner_root_ref_(&db->superblock, owner_id);
        if (root == NULL || root->replicas[0] == 0U)
        {
            continue;
        }
        stack.levels[QUIL_BETREE_MAX_DEPTH - 1U] = root->replicas[0];
        quil_marker_stacks_add_(db, &stack);
    }
    for (t = 0U; t < db->touched_blocks_count; ++t)
    {
        const uint64_t id = db->touched_blocks[t].replicas[0];
        const quil_block_ref_t *root = quil_owner_root_ref_(&db->superblock, db->touched_blocks_owner_id[t]);
        /* A block the transaction gave up is in no tree. */
        if (root == NULL || root->replicas[0] == 0U || !quil_in_use_bitmap_test_(db, id) || quil_retire_bitmap_test_(db->retire_bitmap_txn, id))
        {
            continue;
        }
        for (i = 0U; i < db->marker_stacks_pending_count && db->marker_stacks_pending[i].levels[QUIL_BETREE_MAX_DEPTH - 1U] != root->replicas[0]; ++i)
        {
        }
        if (i < db->marker_stacks_pending_count)
        {
            quil_marker_stack_name_(&db->marker_stacks_pending[i], id);
        }
        else
        {
            /* The root, named below its own level too, is a block of the
               stack's set. */
            quil_marker_stack_t stack;
            quil_marker_stack_root_only_(&stack, root->replicas[0]);
            stack.levels[QUIL_BETREE_MAX_DEPTH - 2U] = id;
            quil_marker_stacks_add_(db, &stack);
        }
    }
}

static void quil_touched_blocks_record_(quil_db_t *db, const quil_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id)
{
    uint32_t i;
    QUIL_ASSERT(db->active_writer_ || db->init_magic != QUIL_INIT_MAGIC);
    ++db->tree_changes_;
    if (block_ref == NULL || replica_count == 0U)
    {
        return;
    }
    for (i = 0U; i < replica_count && i < QUIL_MAX_DATA_REPLICAS; ++i)
    {
        quil_touched_ancestor_set_(db, block_ref->replicas[i]);
    }
    if (db->touched_overflowed)
    {
        return;
    }
    for (i = 0U; i < db->touched_blocks_count; ++i)
    {
        if (db->touched_blocks[i].replicas[0] == block_ref->replicas[0])
        {
            return;
        }
    }
    if (db->touched_blocks_count >= QUIL_TOUCHED_BLOCKS_CAPACITY)
    {
        db->touched_overflowed = true;
        return;
    }
    db->touched_blocks[db->touched_blocks_count] = *block_ref;
    db->touched_blocks_replica_count[db->touched_blocks_count] = replica_count;
    db->touched_blocks_owner_id[db->touched_blocks_count] = owner_id;
    ++db->touched_blocks_count;
}

/* The sequence whose records count as committed for a transaction without
   their markers: the writer's own. A reader gets the commit its copy holds
   unfinished (quil_commit_publish_unfinished_), 0 for any other copy, whose
   records all have their markers: the copy's entry changes only once its
   readers have left, and readers must not read the working superblock the
   writer changes. */
static uint64_t quil_txn_own_seq_(const quil_txn_t *txn)
{
    const quil_db_t *db = txn->db;
    if (txn->sb == &db->superblock)
    {
        return txn->sb->commit_seq;
    }
    return txn->sb == &db->committed_sb[0] ? db->unfinished_seq_[0] : (txn->sb == &db->committed_sb[1] ? db->unfinished_seq_[1] : 0U);
}

/* own_seq: the running writer's sequence (quil_txn_own_seq_), the stamp
   sequence in the walks of the commit and of init, for readers that of the
   commit their copy holds unfinished or 0. While a durable commit lacks
   markers in blocks that took none (commit_pending_), the writer counts its
   records as well: the superblock made them durable, and the next commit
   copies those blocks. So do, for every reader, the records of a commit
   init opened unfinished (opened_unmarked_seq_), whose superblock the
   readers' first copy is: that commit is durable, and no later one takes
   its sequence. A block that cannot be loaded gives
   QUIL_ERR_IO: whether the record counts is then unknown, not false. */
static bool quil_record_counts_unmarked_(const quil_db_t *db, const quil_block_ref_t *block_ref, uint64_t rec_seq, uint64_t own_seq)
{
    /* A committed reference names its block with the sequence of the
       transaction that wrote the block's first record, so that transaction
       committed: its records count without their marker, which damage may
       have taken. */
    return (own_seq != 0U && (rec_seq == own_seq || (db->commit_pending_ && rec_seq == db->pending_seq_))) || (block_ref->tag != 0U && rec_seq == block_ref->tag) || (db->opened_unmarked_seq_ != 0U && rec_seq == db->opened_unmarked_seq_);
}

/* The same answer for a record of a block the caller is visiting. */
static bool quil_record_committed_in_(const quil_db_t *db, const quil_rcache_slot_t *slot, const quil_block_ref_t *block_ref, uint64_t rec_seq, uint64_t own_seq)
{
    return quil_record_counts_unmarked_(db, block_ref, rec_seq, own_seq) || quil_cache_visit_committed(slot, rec_seq);
}

static quil_status_t quil_record_committed_(quil_db_t *db, const quil_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint64_t rec_seq, uint64_t own_seq, bool *out_committed)
{
    uint64_t baseline = 0U;
    bool has_marker = false;
    quil_rcache_status_t cs;
    *out_committed = false;
    if (quil_record_counts_unmarked_(db, block_ref, rec_seq, own_seq))
    {
        *out_committed = true;
        return QUIL_OK;
    }
    cs = quil_cache_block_visibility(&db->rcache, block_ref, replica_count, owner_id, rec_seq, &baseline, &has_marker);
    if (cs == QUIL_CACHE_ERR_BUSY)
    {
        return QUIL_ERR_BUSY;
    }
    if (cs != QUIL_CACHE_OK)
    {
        return QUIL_ERR_IO;
    }
    *out_committed = has_marker || (baseline != 0U && rec_seq <= baseline);
    return QUIL_OK;
}

)C";

// A C function may be called before its body if a declaration stands above the call, and this text
// puts that declaration ahead of the liveness and walk code. It carries the static linkage and the
// full parameter list, so the definition has to agree with it in both; a parameter added or moved
// in one place must be changed in the other and in the calls. It is written as a separate text
// because its place in the output, after the types it names and before the code that follows, is
// what matters.
constexpr std::string_view kRoutePrototype =
    R"C(static quil_status_t quil_betree_route_in_(const quil_txn_t *txn, const quil_rcache_slot_t *slot, const quil_block_ref_t *node_ref,
    uint8_t replica_count, const void *key, uint32_t key_len, uint32_t count,
    quil_block_ref_t *out_child_ref, uint8_t *out_sep_key, uint8_t *out_sep_klen, bool *out_have, uint32_t *damaged, quil_leaf_hint_t *hint);

)C";

// quil_betree_pivot_counts_ orders its tests so that the cheap ones protect the later ones: the
// record must be present, be a pivot, be within vis_seq and be no longer than the largest pivot
// before its payload is unpacked. It works on a slot the caller is visiting and asks
// quil_record_committed_in_, which uses that same slot instead of loading the block again. The key
// and child come back as pointers, so callers use them before quil_cache_visit_end.
constexpr std::string_view kLivenessAndWalk = R"C(static bool quil_is_tree_record_(uint8_t type)
{
    return type == QUIL_REC_LEAF_INSERT || type == QUIL_REC_LEAF_INSERT_OVF || type == QUIL_REC_LEAF_DELETE || type == QUIL_REC_INTERNAL_PIVOT;
}

/* Whether record index of a node being visited is a pivot that counts
   for vis_seq and own_seq, with its separator and child. A record whose CRC
   fails in RAM counts as absent, as one below the count the cache no longer
   has. */
static bool quil_betree_pivot_counts_(const quil_db_t *db, const quil_rcache_slot_t *slot, const quil_block_ref_t *node_ref, uint32_t index, uint64_t vis_seq, uint64_t own_seq, uint8_t *out_klen, const uint8_t **out_key, const uint8_t **out_child)
{
    quil_record_header_t header;
    const uint8_t *payload = NULL;
    if (quil_cache_visit_record(slot, index, &header, &payload) != QUIL_CACHE_OK)
    {
        return false;
    }
    /* A pivot longer than its largest form is damage. */
    if (header.type != QUIL_REC_INTERNAL_PIVOT || header.commit_seq > vis_seq || header.length > (uint32_t)QUIL_INTERNAL_PIVOT_MAX_PAYLOAD)
    {
        return false;
    }
    return quil_record_committed_in_(db, slot, node_ref, header.commit_seq, own_seq) && quil_unpack_internal_pivot(payload, header.length, slot->replica_count, out_klen, out_key, out_child);
}

/* Whether the pivot at after_idx is live: no later visible committed pivot of
   node_ref below count has the same separator. A node that cannot be loaded
   gives QUIL_ERR_IO, since the answer is then unknown. A record the cache no
   longer has below count is absent: a rollback dropped the block from the
   cache, and its reload lacks the records the rolled-back transaction had
   not yet written out, which no reader could see anyway. The node's key
   table leads straight to the later pivots of the separator. */
static quil_status_t quil_betree_pivot_is_live_(quil_db_t *db, const quil_block_ref_t *node_ref, uint8_t replica_count, uint16_t owner_id, uint64_t vis_seq, uint64_t own_seq, uint32_t after_idx, uint32_t count, const uint8_t *sep_key, uint8_t sep_klen, bool *out_live)
{
    const quil_rcache_slot_t *slot = NULL;
    uint32_t found = 0U;
    bool equal = false;
    uint32_t j;
    quil_rcache_status_t cs;
    *out_live = true;
    if (after_idx + 1U >= count)
    {
        return QUIL_OK;
    }
    cs = quil_cache_visit_keyed(&db->rcache, node_ref, replica_count, owner_id, &slot);
    if (cs != QUIL_CACHE_OK)
    {
        return cs == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_IO;
    }
    if (slot->keys_usable_ && slot->keys_internal_ && slot->keys_built_ == slot->valid_records && quil_cache_visit_seek(slot, sep_key, sep_klen, &found, &equal) == QUIL_CACHE_OK)
    {
        uint8_t klen = 0U;
        const uint8_t *key = NULL;
        const uint8_t *child = NULL;
        for (j = equal ? slot->key_order_[found - 1U] : after_idx; j > after_idx && *out_live; j = slot->key_prev_[j] == j ? after_idx : slot->key_prev_[j])
        {
            *out_live = j >= count || !quil_betree_pivot_counts_(db, slot, node_ref, j, vis_seq, own_seq, &klen, &key, &child);
        }
    }
    else
    {
        for (j = after_idx + 1U; j < count && *out_live; ++j)
        {
            uint8_t klen = 0U;
            const uint8_t *key = NULL;
            const uint8_t *child = NULL;
            *out_live = !quil_betree_pivot_counts_(db, slot, node_ref, j, vis_seq, own_seq, &klen, &key, &child) || klen != sep_klen || (klen > 0U && memcmp(key, sep_key, klen) != 0);
        }
    }
    quil_cache_visit_end(&db->rcache);
    return QUIL_OK;
}

/* One level of a tree walk: a node, its record count, the next record to
   examine, and whether the node holds a tree record of the walk's mark
   sequence. */
typedef struct {
    quil_block_ref_t ref;
    uint32_t count;
    uint32_t next;
    bool internal;
    bool marked;
} quil_tree_walk_level_t;

/* What a walk learns of the records of sequences beyond after_seq, the
   commit the database was opened at: the highest such sequence, and the
   blocks that hold a committed one, each with every block above it on the
   walk's path (a block bitmap), which must be rewritten without them before
   a later commit could make them visible. */
typedef struct {
    uint64_t after_seq;
    uint64_t max_seq;
    uint32_t *blocks;
    bool any;
} quil_lost_scan_t;

/* A depth-first walk over the live pivots of one tree. It keeps the path
   from the root, at most QUIL_BETREE_MAX_DEPTH internal nodes and a leaf,
   each level remembering its place, instead of a stack of pending children:
   a node of any fanout is walked in the same room, and the walk lives in its
   caller's frame, so concurrent walks share nothing.
   - enter_only: when not NULL, the bitmap of the blocks the walk may enter.
   - vis_seq, own_seq: pivots above vis_seq are not followed; own_seq is the
     sequence whose records count as committed without a marker (0: none).
   - mark_seq: when not 0, each level notes whether its node holds a tree
     record of that sequence (leaves are read for it before they are handed
     out).
   - check_tags: a node that holds no records, or whose record 0 does not
     carry its reference's tag, is reported as damage (quil_tree_damage_)
     and passed over.
   - visited: when not NULL, a node whose primary is set there is passed over,
     and every node the walk enters is added.
   - mark_in_use: every node the walk enters has its replicas marked in use
     before it is read, so that a node that cannot be read stays in use; a
     node that holds no records is reported as damage.
   - skip: when not NULL, a node whose primary is set there, or that is on
     the path already, is passed over without being read, so that a walk
     that sets what it has handed out there enters each node once and runs
     around no loop.
   - quiet: nodes passed over for damage are not reported; for walks of a
     tree that is being given up, whose damage loses nothing.
   - reported: the node passed over for damage that the walk reported last
     (0: none), not reported again when the walk passes it once more.
   - damaged: a node was passed over for damage. A walk of an index or
     foreign-key tree that passed one over has not read all of it.
   - unreadable, unreadable_block: a node or record that could not be read
     was passed over; the first such block. Callers decide what a partial
     walk means for them. A record missing below the count is absent, as in
     quil_betree_pivot_is_live_.
   - lost: when not NULL, every tree record the walk reads (the records of
     internal nodes as it goes, those of leaves as its caller reads them)
     is noted there.
   - probe_leaves: a node whose record 0 shows it a leaf is marked but not
     entered (see quil_tree_walk_probe_leaf_); for a walk that needs no
     leaf's records.
   At most QUIL_BLOCK_COUNT + 1 nodes are entered; a walk beyond that, or a
   path deeper than a tree grows, is a cycle or damage. */
typedef struct {
    quil_db_t *db;
    const uint32_t *enter_only;
    const uint32_t *skip;
    uint32_t *visited;
    uint64_t vis_seq;
    uint64_t own_seq;
    uint64_t mark_seq;
    uint64_t entered;
    uint64_t unreadable_block;
    uint64_t reported;
    uint16_t owner_id;
    uint8_t replica_count;
    uint8_t depth;
    bool check_tags;
    bool mark_in_use;
    bool quiet;
    bool damaged;
    bool unreadable;
    bool root_pending;
    bool leave_pending;
    bool probe_leaves;
    quil_lost_scan_t *lost;
    quil_tree_walk_level_t path[QUIL_BETREE_MAX_DEPTH + 1U];
} quil_tree_walk_t;

static void quil_tree_walk_begin_(quil_tree_walk_t *walk, quil_db_t *db, const quil_block_ref_t *root_ref, uint8_t replica_count, uint16_t owner_id, uint64_t vis_seq, uint64_t own_seq)
{
    memset(walk, 0, sizeof(*walk));
    walk->db = db;
    walk->replica_count = replica_count;
    walk->owner_id = owner_id;
    walk->vis_seq = vis_seq;
    walk->own_seq = own_seq;
    if (root_ref != NULL && root_ref->replicas[0] != 0U && replica_count > 0U && replica_count <= QUIL_MAX_DATA_REPLICAS)
    {
        walk->path[0].ref = *root_ref;
        walk->root_pending = true;
    }
}

static void quil_tree_walk_unreadable_(quil_tree_walk_t *walk, uint64_t block_id)
{
    if (!walk->unreadable)
    {
        walk->unreadable = true;
        walk->unreadable_block = block_id;
    }
}

/* A tree record the walk read in the node on top of its path. One of a
   sequence beyond the commit the database was opened at raises the highest
   sequence seen; a committed one is a lost commit's, and its node and every
   node above it are noted for rewriting. Whether it is committed is asked
   of the cache; a block that cannot be loaded leaves the record unnoted. */
static quil_status_t quil_tree_walk_note_(quil_tree_walk_t *walk, const quil_tree_walk_level_t *level, uint8_t type, uint64_t seq)
{
    quil_lost_scan_t *lost = walk->lost;
    bool committed = false;
    quil_status_t st;
    uint8_t d;
    if (lost == NULL || seq <= lost->after_seq || !quil_is_tree_record_(type))
    {
        return QUIL_OK;
    }
    if (seq > lost->max_seq)
    {
        lost->max_seq = seq;
    }
    st = quil_record_committed_(walk->db, &level->ref, walk->replica_count, walk->owner_id, seq, 0U, &committed);
    if (st != QUIL_OK || !committed)
    {
        return st == QUIL_ERR_IO ? QUIL_OK : st;
    }
    for (d = 0U; d < walk->depth; ++d)
    {
        quil_retire_bitmap_set_(lost->blocks, walk->path[d].ref.replicas[0]);
    }
    lost->any = true;
    return QUIL_OK;
}

/* Whether the walk may go on after a failed test: a block that could not be
   loaded is noted and the record passed over; anything else ends the walk. */
static bool quil_tree_walk_passes_(quil_tree_walk_t *walk, const quil_tree_walk_level_t *level, quil_status_t st)
{
    if (st == QUIL_ERR_IO)
    {
        quil_tree_walk_unreadable_(walk, level->ref.replicas[0]);
        return true;
    }
    return st == QUIL_OK;
}

/* Whether a leaf holds a tree record of the mark sequence. Those are its
   newest records, the sequence being the one just written or stamped, so
   they are looked for from the last record down: a leaf that took a few
   rows of a long transaction is not read whole for them. */
static quil_status_t quil_tree_walk_mark_leaf_(quil_tree_walk_t *walk, quil_tree_walk_level_t *level)
{
    const quil_rcache_slot_t *slot = NULL;
    uint32_t i;
    quil_rcache_status_t cs = quil_cache_visit_begin(&walk->db->rcache, &level->ref, walk->replica_count, walk->owner_id, &slot);
    if (cs == QUIL_CACHE_ERR_BUSY)
    {
        return QUIL_ERR_BUSY;
    }
    if (cs != QUIL_CACHE_OK)
    {
        quil_tree_walk_unreadable_(walk, level->ref.replicas[0]);
        return QUIL_OK;
    }
    for (i = level->count; i-- > 0U && !level->marked;)
    {
        quil_record_header_t header;
        if (quil_cache_visit_record(slot, i, &header, NULL) == QUIL_CACHE_OK)
        {
            level->marked = header.commit_seq == walk->mark_seq && quil_is_tree_record_(header.type);
        }
    }
    quil_cache_visit_end(&walk->db->rcache);
    return QUIL_OK;
}

/* What a leaf probe reads first: record 0 of a leaf is one entry, most
   often shorter. */
#define QUIL_LEAF_PROBE_BYTES_ (QUIL_BLOCK_SIZE < 64U ? (uint32_t)QUIL_BLOCK_SIZE : 64U)

/* Whether the block a walk is about to enter is a leaf, told by record 0 of
   its first replica alone, read from the device and checked as the cache
   checks it (a leaf's record 0 is one of its entries, an internal node's a
   pivot). A walk that only marks blocks in use needs nothing else of a leaf
   that names no chain: its replicas are marked from the reference that
   reached it. Anything else, a replica that does not read or check
   included, is entered through the cache, which tries every replica. */
static bool quil_tree_walk_probe_leaf_(quil_tree_walk_t *walk, const quil_block_ref_t *ref)
{
    uint8_t *buf = walk->db->betree_work_buf_[0];
    const uint64_t id = ref->replicas[0];
    uint64_t physical;
    quil_record_header_t header;
    uint32_t have = QUIL_LEAF_PROBE_BYTES_;
    uint32_t need;
    if (id < (uint64_t)QUIL_METADATA_BLOCKS || id >= (uint64_t)QUIL_BLOCK_COUNT)
    {
        return false;
    }
    physical = quil_logical_to_physical_block(id);
    if (quil_io_read_logical_(walk->db->read_fn, physical, 0U, buf, have, walk->db->io_ctx) != QUIL_OK)
    {
        return false;
    }
    need = QUIL_RECORD_OVERHEAD + (uint32_t)quil_rf_get_u16_(buf + 1U);
    if (need > QUIL_BLOCK_SIZE)
    {
        return false;
    }
    if (need > have && quil_io_read_logical_(walk->db->read_fn, physical, have, buf + have, need - have, walk->db->io_ctx) != QUIL_OK)
    {
        return false;
    }
    have = need > have ? need : have;
    if (quil_record_step(walk->db->rcache.database_id, walk->owner_id, buf, have, physical, 0U, 0U, 0U, &header, NULL) == 0U)
    {
        return false;
    }
    /* A replica of another generation, one the block held before it was
       taken again, is no answer either. */
    return (ref->tag == 0U || header.commit_seq == ref->tag) && (header.type == (uint8_t)QUIL_REC_LEAF_INSERT || header.type == (uint8_t)QUIL_REC_LEAF_DELETE);
}

/* Puts a node on the path; QUIL_OK also when the node is passed over. */
static quil_status_t quil_tree_walk_enter_(quil_tree_walk_t *walk, const quil_block_ref_t *ref)
{
    quil_tree_walk_level_t *level;
    quil_rcache_status_t cs;
    uint32_t count = 0U;
    uint64_t seq0 = 0U;
    uint8_t type0 = 0U;
    if (walk->enter_only != NULL && !quil_retire_bitmap_test_(walk->enter_only, ref->replicas[0]))
    {
        return QUIL_OK;
    }
    if (walk->visited != NULL && ref->replicas[0] < QUIL_BLOCK_COUNT && quil_retire_bitmap_test_(walk->visited, ref->replicas[0]))
    {
        return QUIL_OK;
    }
    if (walk->skip != NULL)
    {
        uint8_t d;
        if (quil_retire_bitmap_test_(walk->skip, ref->replicas[0]))
        {
            return QUIL_OK;
        }
        for (d = 0U; d < walk->depth; ++d)
        {
            if (walk->path[d].ref.replicas[0] == ref->replicas[0])
            {
                return QUIL_OK;
            }
        }
    }
    if (walk->entered > QUIL_BLOCK_COUNT || walk->depth > QUIL_BETREE_MAX_DEPTH)
    {
        return QUIL_ERR_CORRUPT;
    }
    ++walk->entered;
    if (walk->visited != NULL)
    {
        quil_retire_bitmap_set_(walk->visited, ref->replicas[0]);
    }
    if (walk->mark_in_use)
    {
        uint32_t r;
        for (r = 0U; r < walk->replica_count; ++r)
        {
            quil_in_use_bitmap_set_(walk->db, ref->replicas[r]);
        }
    }
    if (walk->probe_leaves && quil_tree_walk_probe_leaf_(walk, ref))
    {
        return QUIL_OK;
    }
    cs = quil_cache_record_count(&walk->db->rcache, ref, walk->replica_count, walk->owner_id, &count);
    if (cs == QUIL_CACHE_OK && count > 0U)
    {
        cs = quil_cache_read_record(&walk->db->rcache, ref, walk->replica_count, walk->owner_id, 0U, &type0, NULL, 0U, NULL, &seq0);
    }
    if (cs == QUIL_CACHE_ERR_BUSY)
    {
        return QUIL_ERR_BUSY;
    }
    /* A node the running transaction began and a failed write of it lost:
       the walk fails as that write did, and the tree is as it was. */
    if (cs == QUIL_CACHE_ERR_IO && ref->tag != 0U && ref->tag == quil_cache_lost_seq(&walk->db->rcache))
    {
        return QUIL_ERR_IO;
    }
    if (cs != QUIL_CACHE_OK)
    {
        quil_tree_walk_unreadable_(walk, ref->replicas[0]);
        return QUIL_OK;
    }
    if (count == 0U || (walk->check_tags && ref->tag != 0U && seq0 != ref->tag))
    {
        if ((walk->check_tags || walk->mark_in_use) && !walk->quiet && ref->replicas[0] != walk->reported)
        {
            quil_tree_damage_(walk->db, walk->owner_id, ref->replicas[0]);
            walk->reported = ref->replicas[0];
        }
        walk->damaged = true;
        return QUIL_OK;
    }
    level = &walk->path[walk->depth];
    level->ref = *ref;
    level->count = count;
    level->next = 0U;
    level->internal = type0 == QUIL_REC_INTERNAL_PIVOT;
    level->marked = false;
    ++walk->depth;
    if (!level->internal && walk->mark_seq != 0U)
    {
        return quil_tree_walk_mark_leaf_(walk, level);
    }
    return QUIL_OK;
}

/* Moves on to the next node that needs the caller: a leaf just entered, whose
   records the caller reads, or an internal node whose live children are all
   walked. QUIL_OK with *out_level, QUIL_DONE when the walk is over,
   QUIL_ERR_BUSY, QUIL_ERR_CORRUPT for a cycle, or the error of a visibility
   test. The level handed out stays valid until the next call. */
static quil_status_t quil_tree_walk_next_(quil_tree_walk_t *walk, quil_tree_walk_level_t **out_level)
{
    uint8_t payload[QUIL_INTERNAL_PIVOT_MAX_PAYLOAD];
    quil_status_t st;
    if (walk->leave_pending)
    {
        walk->leave_pending = false;
        --walk->depth;
    }
    if (walk->root_pending)
    {
        const quil_block_ref_t root = walk->path[0].ref;
        walk->root_pending = false;
        st = quil_tree_walk_enter_(walk, &root);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    while (walk->depth > 0U)
    {
        quil_tree_walk_level_t *level = &walk->path[walk->depth - 1U];
        uint8_t type = 0U;
        uint32_t length = 0U;
        uint64_t seq = 0U;
        uint8_t sep_klen = 0U;
        const uint8_t *sep = NULL;
        const uint8_t *child = NULL;
        quil_block_ref_t child_ref;
        bool committed = false;
        bool live = false;
        uint32_t idx;
        quil_rcache_status_t cs;
        if (!level->internal || level->next >= level->count)
        {
            walk->leave_pending = true;
            *out_level = level;
            return QUIL_OK;
        }
        idx = level->next;
        ++level->next;
        cs = quil_cache_read_record(&walk->db->rcache, &level->ref, walk->replica_count, walk->owner_id, idx, &type, payload, (uint32_t)sizeof(payload), &length, &seq);
        if (cs == QUIL_CACHE_ERR_BUSY)
        {
            return QUIL_ERR_BUSY;
        }
        if (cs == QUIL_CACHE_ERR_NOT_FOUND)
        {
            continue;
        }
        if (cs != QUIL_CACHE_OK)
        {
            quil_tree_walk_unreadable_(walk, level->ref.replicas[0]);
            continue;
        }
        if (walk->mark_seq != 0U && seq == walk->mark_seq && quil_is_tree_record_(type))
        {
            level->marked = true;
        }
        st = quil_tree_walk_note_(walk, level, type, seq);
        if (st != QUIL_OK)
        {
            return st;
        }
        if (type != QUIL_REC_INTERNAL_PIVOT || seq > walk->vis_seq || length > sizeof(payload))
        {
            continue;
        }
        st = quil_record_committed_(walk->db, &level->ref, walk->replica_count, walk->owner_id, seq, walk->own_seq, &committed);
        if (!quil_tree_walk_passes_(walk, level, st))
        {
            return st;
        }
        if (st != QUIL_OK || !committed || !quil_unpack_internal_pivot(payload, (uint16_t)length, walk->replica_count, &sep_klen, &sep, &child))
        {
            continue;
        }
        st = quil_betree_pivot_is_live_(walk->db, &level->ref, walk->replica_count, walk->owner_id, walk->vis_seq, walk->own_seq, idx, level->count, sep, sep_klen, &live);
        if (!quil_tree_walk_passes_(walk, level, st))
        {
            return st;
        }
        if (st != QUIL_OK || !live)
        {
            continue;
        }
        quil_block_ref_unpack(child, walk->replica_count, &child_ref);
        if (child_ref.replicas[0] == 0U)
        {
            continue;
        }
        st = quil_tree_walk_enter_(walk, &child_ref);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return QUIL_DONE;
}

/* Keeps the first failure of a pass that goes on past failures; false when
   the pass must end at once (a busy cache). */
static bool quil_note_failure_(quil_status_t *failed, quil_status_t st)
{
    if (*failed == QUIL_OK)
    {
        *failed = st;
    }
    return st != QUIL_ERR_BUSY;
}

/* Appends the commit marker of seq to a block unless it holds one already.
   Markers are written again after a power cut, and a tree block keeps room
   for one marker only, so stamping twice must change nothing. A torn marker
   is no marker: the cache completes it or writes past it. */
static quil_status_t quil_stamp_block_(quil_db_t *db, const quil_block_ref_t *block_ref, uint8_t replica_count, uint16_t owner_id, uint64_t seq)
{
    quil_rcache_status_t cs = quil_cache_stamp_marker(&db->rcache, block_ref, replica_count, owner_id, seq);
    if (cs == QUIL_CACHE_OK)
    {
        return QUIL_OK;
    }
    if (cs == QUIL_CACHE_ERR_BUSY)
    {
        return QUIL_ERR_BUSY;
    }
    return cs == QUIL_CACHE_ERR_FULL ? QUIL_ERR_FULL : QUIL_ERR_IO;
}

/* Stamps commit_seq into every block of the tree, among those set in
   touched_ancestor_bitmap_txn, that holds a record of that sequence. The walk
   goes on past what it cannot read or stamp and then gives the first such
   failure (QUIL_ERR_IO for a block it could not read): a commit must not
   count as done while a block of it lacks its marker. */
static quil_status_t quil_walk_tree_for_markers_(quil_db_t *db, const quil_block_ref_t *root_ref, uint8_t replica_count, uint16_t owner_id, uint64_t commit_seq)
{
    quil_tree_walk_t walk;
    quil_tree_walk_level_t *level = NULL;
    quil_status_t failed = QUIL_OK;
    quil_status_t st;
    quil_tree_walk_begin_(&walk, db, root_ref, replica_count, owner_id, commit_seq, commit_seq);
    walk.enter_only = db->touched_ancestor_bitmap_txn;
    walk.mark_seq = commit_seq;
    while ((st = quil_tree_walk_next_(&walk, &level)) == QUIL_OK)
    {
        if (!level->marked)
        {
            continue;
        }
        st = quil_stamp_block_(db, &level->ref, replica_count, owner_id, commit_seq);
        if (!quil_note_failure_(&failed, st))
        {
            return st;
        }
    }
    if (st == QUIL_ERR_CORRUPT)
    {
        quil_tree_loss_(db, owner_id, root_ref->replicas[0]);
    }
    if (st != QUIL_DONE)
    {
        return st;
    }
    if (failed != QUIL_OK)
    {
        return failed;
    }
    return walk.unreadable ? QUIL_ERR_IO : QUIL_OK;
}

/* Every tree of the superblock in slot order, tables, indexes, foreign keys. */
static quil_status_t quil_walk_all_trees_for_markers_(quil_db_t *db, uint64_t commit_seq)
{
    quil_status_t failed = QUIL_OK;
    uint32_t n;
    for (n = 0U; n < QUIL_SB_ROOT_SLOTS_; ++n)
    {
        uint16_t owner_id = 0U;
        uint8_t replica_count = 0U;
        const quil_block_ref_t *root = quil_sb_root_slot_(&db->superblock, n, &owner_id, &replica_count);
        quil_status_t st = quil_walk_tree_for_markers_(db, root, replica_count, owner_id, commit_seq);
        if (!quil_note_failure_(&failed, st))
        {
            return st;
        }
    }
    return failed;
}

)C";

// quil_in_use_bitmap_walk_chain_ sets a block as walked only after its chunk has checked. In a
// chain A, B, A the second arrival at A marks its replicas again, finds it walked and stops; a
// block naming itself is caught before that, and the step limit bounds the rest. The next
// reference is unpacked into a local before the following read, because that read overwrites
// betree_work_buf_[0]. A missing or mismatched chunk ends the chain quietly, while a read failure
// also makes the walk partial, which the tree walk turns into QUIL_ERR_IO.
constexpr std::string_view kInUseBitmap = R"C(/* Marks every block of the overflow chain whose first block first_ref packs.
   The chain's blocks are walked at most once: two records that name one
   chain, or a chain that loops, end where the walk has been. A chunk that
   does not carry its reference's tag is not the chain's any more, and what it
   names is not followed. Such a block is marked but not taken as walked: a
   damaged reference may name a block of another chain or tree, which must
   still be walked whole when its own reference is reached. Every block
   reached is marked under the reference that reached it, before the test
   whether it was walked, so that what ends in use does not depend on the
   order of the walk. */
static quil_status_t quil_in_use_bitmap_walk_chain_(quil_tree_walk_t *walk, const uint8_t *first_ref)
{
    quil_db_t *db = walk->db;
    quil_block_ref_t cur;
    uint64_t steps;
    quil_block_ref_unpack(first_ref, walk->replica_count, &cur);
    for (steps = 0U; cur.replicas[0] != 0U && cur.replicas[0] < QUIL_BLOCK_COUNT && steps < QUIL_BLOCK_COUNT; ++steps)
    {
        uint8_t type = 0U;
        uint32_t length = 0U;
        uint64_t seq = 0U;
        const uint8_t *next = NULL;
        const uint8_t *chunk = NULL;
        uint16_t chunk_len = 0U;
        quil_block_ref_t next_ref;
        quil_rcache_status_t cs;
        uint32_t r;
        for (r = 0U; r < walk->replica_count; ++r)
        {
            quil_in_use_bitmap_set_(db, cur.replicas[r]);
        }
        if (quil_retire_bitmap_test_(walk->visited, cur.replicas[0]))
        {
            break;
        }
        cs = quil_cache_read_record(&db->rcache, &cur, walk->replica_count, walk->owner_id, 0U, &type, db->betree_work_buf_[0], QUIL_BLOCK_SIZE, &length, &seq);
        if (cs == QUIL_CACHE_ERR_BUSY)
        {
            return QUIL_ERR_BUSY;
        }
        if (cs == QUIL_CACHE_ERR_NOT_FOUND)
        {
            break;
        }
        if (cs != QUIL_CACHE_OK)
        {
            quil_tree_walk_unreadable_(walk, cur.replicas[0]);
            break;
        }
        if (type != QUIL_REC_OVF_CHUNK || seq != cur.tag || length > QUIL_BLOCK_SIZE || !quil_unpack_ovf_chunk(db->betree_work_buf_[0], (uint16_t)length, walk->replica_count, &next, &chunk, &chunk_len))
        {
            break;
        }
        quil_retire_bitmap_set_(walk->visited, cur.replicas[0]);
        quil_block_ref_unpack(next, walk->replica_count, &next_ref);
        if (next_ref.replicas[0] == cur.replicas[0])
        {
            break;
        }
        cur = next_ref;
    }
    return QUIL_OK;
}

/* Whether a record after index in the leaf, visible to the walk, replaces the
   key. Keys are decoded without their values: a value too long for a buffer
   must not make a replaced record count as live. Records that do not decode
   replace nothing; one that cannot be read leaves the walk partial. */
static quil_status_t quil_in_use_bitmap_superseded_(quil_tree_walk_t *walk, const quil_tree_walk_level_t *level, uint32_t index, const uint8_t *key, uint8_t key_len, bool *out_superseded)
{
    uint32_t j;
    *out_superseded = false;
    for (j = index + 1U; j < level->count; ++j)
    {
        uint8_t type = 0U;
        uint64_t seq = 0U;
        uint8_t later_key[QUIL_BETREE_MAX_PIVOT_BYTES];
        uint8_t later_len = 0U;
        uint16_t value_len = 0U;
        bool committed = false;
        quil_status_t st;
        quil_rcache_status_t cs = quil_cache_read_leaf_kv(&walk->db->rcache, &level->ref, walk->replica_count, walk->owner_id, j, &type, &seq, later_key, &later_len, NULL, 0U, &value_len, NULL);
        if (cs == QUIL_CACHE_ERR_BUSY)
        {
            return QUIL_ERR_BUSY;
        }
        if (cs == QUIL_CACHE_ERR_NOT_FOUND || cs == QUIL_CACHE_ERR_CORRUPT)
        {
            continue;
        }
        if (cs != QUIL_CACHE_OK)
        {
            quil_tree_walk_unreadable_(walk, level->ref.replicas[0]);
            continue;
        }
        if ((type != QUIL_REC_LEAF_INSERT && type != QUIL_REC_LEAF_INSERT_OVF && type != QUIL_REC_LEAF_DELETE) || later_len != key_len || (key_len > 0U && memcmp(later_key, key, key_len) != 0) || seq > walk->vis_seq)
        {
            continue;
        }
        st = quil_record_committed_(walk->db, &level->ref, walk->replica_count, walk->owner_id, seq, walk->own_seq, &committed);
        if (st == QUIL_ERR_IO)
        {
            quil_tree_walk_unreadable_(walk, level->ref.replicas[0]);
            continue;
        }
        if (st != QUIL_OK)
        {
            return st;
        }
        if (committed)
        {
            *out_superseded = true;
            return QUIL_OK;
        }
    }
    return QUIL_OK;
}

/* Keeps the chain of a visible overflow record in use unless a later record
   replaces its key. The reference is taken from the end of the payload
   whatever the key length says: a record whose key is longer than any tree
   key does not decode, but its chain must not be handed out. Such a record is
   never replaced. The record of a transaction that never committed keeps
   nothing: the blocks it names were freed when that transaction ended and
   may belong to another chain or tree since, and a read through its stale
   reference would let the cache rewrite such a block from replicas that
   still hold the old chunk. */
static quil_status_t quil_in_use_bitmap_walk_record_(quil_tree_walk_t *walk, const quil_tree_walk_level_t *level, uint32_t index)
{
    quil_db_t *db = walk->db;
    const uint32_t ref_bytes = QUIL_OVF_REF_BYTES(walk->replica_count);
    uint8_t ovf_ref[QUIL_OVF_REF_BYTES_MAX];
    uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t key_len;
    uint8_t type = 0U;
    uint32_t length = 0U;
    uint64_t seq = 0U;
    bool superseded = false;
    bool committed = false;
    quil_status_t st;
    quil_rcache_status_t cs = quil_cache_read_record(&db->rcache, &level->ref, walk->replica_count, walk->owner_id, index, &type, db->betree_work_buf_[0], QUIL_BLOCK_SIZE, &length, &seq);
    if (cs == QUIL_CACHE_ERR_BUSY)
    {
        return QUIL_ERR_BUSY;
    }
    if (cs == QUIL_CACHE_ERR_NOT_FOUND)
    {
        return QUIL_OK;
    }
    if (cs != QUIL_CACHE_OK)
    {
        quil_tree_walk_unreadable_(walk, level->ref.replicas[0]);
        return QUIL_OK;
    }
    st = quil_tree_walk_note_(walk, level, type, seq);
    if (st != QUIL_OK || type != QUIL_REC_LEAF_INSERT_OVF || length < 1U + ref_bytes || length > QUIL_BLOCK_SIZE || seq > walk->vis_seq)
    {
        return st;
    }
    memcpy(ovf_ref, db->betree_work_buf_[0] + length - ref_bytes, ref_bytes);
    key_len = db->betree_work_buf_[0][0];
    if (key_len <= QUIL_BETREE_MAX_PIVOT_BYTES)
    {
        memcpy(key, db->betree_work_buf_[0] + 1U, key_len);
    }
    st = quil_record_committed_(db, &level->ref, walk->replica_count, walk->owner_id, seq, walk->own_seq, &committed);
    if (st == QUIL_ERR_IO)
    {
        quil_tree_walk_unreadable_(walk, level->ref.replicas[0]);
        return QUIL_OK;
    }
    if (st != QUIL_OK || !committed)
    {
        return st;
    }
    if (key_len <= QUIL_BETREE_MAX_PIVOT_BYTES && 1U + (uint32_t)key_len + ref_bytes == length)
    {
        st = quil_in_use_bitmap_superseded_(walk, level, index, key, key_len, &superseded);
        if (st != QUIL_OK)
        {
            return st;
        }
    }
    return superseded ? QUIL_OK : quil_in_use_bitmap_walk_chain_(walk, ovf_ref + 4U);
}

/* Whether the leaves of a tree may hold overflow records, which name chains:
   a value goes to a chain when the leaf record of its key and value passes
   the direct cap. A table's values are its rows; an index or foreign-key
   tree keeps a key and a primary key, each of at most a pivot's bytes. */
static bool quil_tree_values_chain_(uint16_t owner_id)
{
    const uint32_t cap = QUIL_LEAF_DIRECT_PAYLOAD_CAP_(0U, 0U);
    if (((uint32_t)owner_id & 0xC000U) == 0U)
    {
        return 1U + (uint32_t)QUIL_BETREE_MAX_PIVOT_BYTES + (uint32_t)QUIL_LONGEST_VALUE_BYTES > cap;
    }
    return 1U + 2U * (uint32_t)QUIL_BETREE_MAX_PIVOT_BYTES > cap;
}

/* Marks in use every block reachable from one root through live visible
   pivots, and every block of each chain that a live overflow record names,
   with alloc_bitmap_txn as the set of blocks already walked. A block is
   marked before it is read; without lost, a leaf of a tree whose values
   never go to a chain is not read beyond its record 0. Whatever could not be read fails the walk with
   QUIL_ERR_IO instead of leaving the blocks below it free for the allocator;
   init reports it and can be retried. The records read are noted in lost
   when it is not NULL. */
static quil_status_t quil_in_use_bitmap_walk_tree_(quil_db_t *db, const quil_block_ref_t *root_ref, uint8_t replica_count, uint16_t owner_id, quil_lost_scan_t *lost)
{
    quil_tree_walk_t walk;
    quil_tree_walk_level_t *level = NULL;
    quil_status_t st;
    quil_tree_walk_begin_(&walk, db, root_ref, replica_count, owner_id, db->superblock.commit_seq, db->superblock.commit_seq);
    walk.visited = db->alloc_bitmap_txn;
    walk.mark_in_use = true;
    walk.lost = lost;
    walk.probe_leaves = lost == NULL && !quil_tree_values_chain_(owner_id);
    while ((st = quil_tree_walk_next_(&walk, &level)) == QUIL_OK)
    {
        uint32_t i;
        for (i = 0U; !level->internal && i < level->count; ++i)
        {
            st = quil_in_use_bitmap_walk_record_(&walk, level, i);
            if (st != QUIL_OK)
            {
                return st;
            }
        }
    }
    if (st == QUIL_ERR_CORRUPT)
    {
        quil_tree_loss_(db, owner_id, root_ref->replicas[0]);
    }
    if (st != QUIL_DONE)
    {
        return st;
    }
    return walk.unreadable ? QUIL_ERR_IO : QUIL_OK;
}

/* Every tree of the working superblock walked into the in-use bitmap, with
   alloc_bitmap_txn as the set of blocks already walked, emptied after. */
static quil_status_t quil_in_use_bitmap_walk_all_(quil_db_t *db, quil_lost_scan_t *lost)
{
    quil_status_t st = QUIL_OK;
    uint32_t n;
    memset(db->alloc_bitmap_txn, 0, sizeof(db->alloc_bitmap_txn));
    for (n = 0U; n < QUIL_SB_ROOT_SLOTS_ && st == QUIL_OK; ++n)
    {
        uint16_t owner_id = 0U;
        uint8_t replica_count = 0U;
        const quil_block_ref_t *root = quil_sb_root_slot_(&db->superblock, n, &owner_id, &replica_count);
        st = quil_in_use_bitmap_walk_tree_(db, root, replica_count, owner_id, lost);
    }
    /* The walk's visited set must not look like allocations to a rollback. */
    memset(db->alloc_bitmap_txn, 0, sizeof(db->alloc_bitmap_txn));
    return st;
}

/* Loads the bitmap from the chunk blocks the superblock names. Chunks are
   written only with some full superblock images, and every later commit
   changes the in-use set without them; they are trusted only when every
   chunk carries commit_seq, the sequence of the newest durable superblock.
   Stale chunks answer as missing ones, QUIL_ERR_NOT_FOUND, with the bitmap
   clear, so that the caller rebuilds. */
/* Chunk ci's record, read again while it does not check. */
static bool quil_bitmap_chunk_read_(quil_db_t *db, uint32_t ci, uint64_t physical, uint8_t *block, quil_record_header_t *header, const uint8_t **payload)
{
    uint32_t again;
    for (again = 0U; again <= QUIL_READ_AGAIN_; ++again)
    {
        if (quil_io_read_logical_(db->read_fn, physical, 0U, block, QUIL_BLOCK_SIZE, db->io_ctx) != QUIL_OK)
        {
            return false;
        }
        if (quil_record_step(db->rcache.database_id, QUIL_OWNER_BITMAP, block, QUIL_BLOCK_SIZE, physical, 0U, 0U, 0U, header, payload) != 0U && header->type == (uint8_t)QUIL_REC_BITMAP_CHUNK && header->length != 0U && header->length == quil_bitmap_chunk_bytes_(ci))
        {
            return true;
        }
    }
    return false;
}

static quil_status_t quil_in_use_bitmap_load_from_disk_(quil_db_t *db, uint64_t commit_seq)
{
    uint8_t *block = db->write_scratch_a_;
    uint32_t ci;
    bool any = false;
    for (ci = 0U; ci < QUIL_BITMAP_CHUNK_COUNT; ++ci)
    {
        any = any || db->superblock.bitmap_chunk_refs[ci] != 0U;
    }
    if (!any)
    {
        return QUIL_ERR_NOT_FOUND;
    }
    memset(db->in_use_bitmap, 0, sizeof(db->in_use_bitmap));
    for (ci = 0U; ci < QUIL_BITMAP_CHUNK_COUNT; ++ci)
    {
        const uint64_t id = quil_disk_block_id_widen_(db->superblock.bitmap_chunk_refs[ci]);
        const uint64_t physical = quil_logical_to_physical_block(id);
        quil_record_header_t header;
        const uint8_t *payload = NULL;
        uint32_t w;
        if (id == 0U)
        {
            continue;
        }
        if (id < QUIL_METADATA_BLOCKS || id >= QUIL_BLOCK_COUNT || !quil_bitmap_chunk_read_(db, ci, physical, block, &header, &payload))
        {
            memset(db->in_use_bitmap, 0, sizeof(db->in_use_bitmap));
            return QUIL_ERR_IO;
        }
        if (header.commit_seq != commit_seq)
        {
            memset(db->in_use_bitmap, 0, sizeof(db->in_use_bitmap));
            return QUIL_ERR_NOT_FOUND;
        }
        for (w = 0U; w < (uint32_t)header.length / 4U; ++w)
        {
            db->in_use_bitmap[ci * QUIL_BITMAP_CHUNK_WORDS + w] = quil_rf_get_u32_(payload + 4U * w);
        }
    }
    for (ci = 0U; ci < QUIL_BITMAP_CHUNK_COUNT; ++ci)
    {
        quil_in_use_bitmap_set_(db, quil_disk_block_id_widen_(db->superblock.bitmap_chunk_refs[ci]));
    }
    memset(db->bitmap_chunk_dirty, 0, sizeof(db->bitmap_chunk_dirty));
    return QUIL_OK;
}

/* Rebuilds the bitmap by walking every tree of the working superblock. The
   blocks that still hold the previous chunks stay in use until the next chunk
   persistence replaces them, and every chunk is dirty, so that the rebuilt
   bitmap is what the next persistence writes. */
static quil_status_t quil_in_use_bitmap_reconstruct_noting_(quil_db_t *db, quil_lost_scan_t *lost)
{
    quil_status_t st;
    uint32_t n;
    memset(db->in_use_bitmap, 0, sizeof(db->in_use_bitmap));
    st = quil_in_use_bitmap_walk_all_(db, lost);
    if (st != QUIL_OK)
    {
        return st;
    }
    for (n = 0U; n < QUIL_BITMAP_CHUNK_COUNT; ++n)
    {
        quil_in_use_bitmap_set_(db, quil_disk_block_id_widen_(db->superblock.bitmap_chunk_refs[n]));
        db->bitmap_chunk_dirty[n >> 5] |= (uint32_t)1U << (n & 31U);
    }
    return QUIL_OK;
}

static quil_status_t quil_in_use_bitmap_reconstruct_(quil_db_t *db)
{
    return quil_in_use_bitmap_reconstruct_noting_(db, NULL);
}

)C";

// quil_write_commit_markers_ takes its sequence from db->superblock, so that must already hold the
// new commit's number, and the superblock must be durable: a marker written earlier could make
// records visible whose commit did not complete. With a complete touched list the blocks are
// stamped straight from it. After an overflow the list lacks blocks, so all trees are walked
// instead. Running it again is harmless, as stamping a block that has its marker changes nothing.
constexpr std::string_view kWriteCommitMarkers = R"C(/* Called after the superblock write of a commit. Every touched block is
   stamped even after a failure, which is returned at the end, but for a
   program the part failed just now: a part that fails one may be failing
   them all, and each block tried would be retired. The blocks after it are
   left to the retry, which passes over those whose every copy is retired
   already without a write. */
static quil_status_t quil_write_commit_markers_(quil_db_t *db)
{
    quil_status_t failed = QUIL_OK;
    uint32_t i;
    if (db->touched_overflowed)
    {
        return quil_walk_all_trees_for_markers_(db, db->superblock.commit_seq);
    }
    for (i = 0U; i < db->touched_blocks_count; ++i)
    {
        const uint32_t write_failures = db->write_failures_;
        quil_status_t st = quil_stamp_block_(db, &db->touched_blocks[i], db->touched_blocks_replica_count[i], db->touched_blocks_owner_id[i], db->superblock.commit_seq);
        if (!quil_note_failure_(&failed, st))
        {
            return st;
        }
        /* A block of several copies takes its marker where one copy failed,
           but the blocks after it are still to be marked. */
        if (db->write_failures_ != write_failures && i + 1U < db->touched_blocks_count)
        {
            return failed != QUIL_OK ? failed : QUIL_ERR_IO;
        }
    }
    return failed;
}

)C";

}  // namespace

// The five texts are joined in the order in which their C functions need one another, because the
// emitted helpers are static and most have no prototype. The block cache, superblock, bitmap and
// I/O names they use must be declared earlier in the output, so this method has to run after
// whatever emits those.
void RuntimeEmitter::EmitCommitMarkerHelpers() {
  // The writer is held by reference, so all the parts go to the same output one after another; a
  // copy could send them elsewhere.
  CodeWriter& w = Writer();
  // This goes first: the walk code below calls quil_record_committed_ and quil_sb_root_slot_,
  // which are defined here.
  CTextLines::Write(w, kStacks);
  // The blank line at the end of this text, as of the others, keeps the parts apart in the emitted
  // source.
  CTextLines::Write(w, kRoutePrototype);
  // This must precede the two texts after it: the in-use walk needs quil_tree_walk_t and its
  // functions, and the commit step needs quil_stamp_block_, quil_note_failure_ and
  // quil_walk_all_trees_for_markers_.
  CTextLines::Write(w, kLivenessAndWalk);
  // The in-use code and the commit step do not call each other, so their order is free as long as
  // both follow the walk.
  CTextLines::Write(w, kInUseBitmap);
  // The commit step uses the walk text for both of its ways, stamping from the list and walking
  // the trees, so it cannot move above that text.
  CTextLines::Write(w, kWriteCommitMarkers);
}

}  // namespace quillmark
