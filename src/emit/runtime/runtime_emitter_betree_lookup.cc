// Overflow value chains and point lookup of quil_runtime.c.

#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// A value too long for its leaf record lives in a chain of blocks, one chunk
// each, written last chunk first so that every block names the one after it.
// Chain blocks carry the tag rule like tree nodes: record 0's sequence is the
// tag of the reference that names the block. That, and chunks that add up to
// the stored total, tell a live chain from blocks freed and reused since.
constexpr std::string_view kOverflowChains = R"C(/* A full chunk record fills its block, within a record's 16-bit length. */
static uint32_t quil_ovf_chunk_cap_(uint8_t replica_count)
{
    uint32_t ref_bytes = QUIL_BLOCK_REF_BYTES(replica_count);
    uint32_t cap = (uint32_t)QUIL_BLOCK_SIZE - (uint32_t)QUIL_RECORD_OVERHEAD - ref_bytes;
    if (cap > (uint32_t)QUIL_RECORD_MAX_PAYLOAD - ref_bytes)
    {
        cap = (uint32_t)QUIL_RECORD_MAX_PAYLOAD - ref_bytes;
    }
    return cap;
}

static quil_status_t quil_ovf_damage_(quil_db_t *db, uint16_t owner_id, uint64_t block_id)
{
    quil_tree_damage_(db, owner_id, block_id);
    return QUIL_ERR_CORRUPT;
}

/* Reads the head of chain block cur and checks that it is the chunk its
   reference promises: a chunk record carrying the reference's tag, full
   unless it is the last, within the stored total and, the last, ending
   exactly there. QUIL_OK with the chunk's length and the next reference;
   QUIL_ERR_CORRUPT for a block that is not that chunk; QUIL_ERR_IO or
   QUIL_ERR_BUSY for a read that failed. */
static quil_status_t quil_ovf_chunk_step_(quil_db_t *db, const quil_block_ref_t *cur, uint8_t replica_count, uint16_t owner_id, uint32_t total, uint32_t copied, uint32_t *out_chunk_len, quil_block_ref_t *out_next)
{
    uint8_t next_bytes[QUIL_BLOCK_REF_BYTES_MAX];
    const uint32_t ref_bytes = QUIL_BLOCK_REF_BYTES(replica_count);
    uint32_t payload_len = 0U;
    uint32_t chunk_len;
    uint64_t seq = 0U;
    uint8_t type = 0U;
    quil_rcache_status_t cst = quil_cache_read_record_from(&db->rcache, cur, replica_count, owner_id, 0U, 0U, &type, next_bytes, ref_bytes, &payload_len, &seq);
    if (cst == QUIL_CACHE_ERR_BUSY)
    {
        return QUIL_ERR_BUSY;
    }
    if (cst == QUIL_CACHE_ERR_IO)
    {
        return QUIL_ERR_IO;
    }
    if (cst != QUIL_CACHE_OK || type != QUIL_REC_OVF_CHUNK || seq != cur->tag || payload_len < ref_bytes)
    {
        return QUIL_ERR_CORRUPT;
    }
    chunk_len = payload_len - ref_bytes;
    quil_block_ref_unpack(next_bytes, replica_count, out_next);
    if (out_next->replicas[0] == cur->replicas[0] || chunk_len > total - copied || (out_next->replicas[0] != 0U && chunk_len != quil_ovf_chunk_cap_(replica_count)) || (out_next->replicas[0] == 0U && copied + chunk_len != total))
    {
        return QUIL_ERR_CORRUPT;
    }
    *out_chunk_len = chunk_len;
    return QUIL_OK;
}

/* Readers run beside the writer, so the chain is read straight into the
   caller's buffer, with no scratch area of the handle. A block that cannot
   be read is a failed read, not damage. */
static quil_status_t quil_read_row_overflow_(quil_txn_t *txn, const uint8_t *ovf_ref, uint8_t table_replica_count, uint16_t owner_id, void *out_val, uint32_t val_capacity, uint32_t *out_len)
{
    quil_db_t *db = txn->db;
    quil_block_ref_t cur;
    uint32_t ref_bytes;
    uint32_t total;
    uint32_t copied = 0U;
    uint64_t steps = 0U;
    if (ovf_ref == NULL || table_replica_count == 0U || table_replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        return QUIL_ERR_PARAM;
    }
    ref_bytes = QUIL_BLOCK_REF_BYTES(table_replica_count);
    memcpy(&total, ovf_ref, 4U);
    quil_block_ref_unpack(ovf_ref + 4U, table_replica_count, &cur);
    if (out_len != NULL)
    {
        *out_len = total;
    }
    while (cur.replicas[0] != 0U)
    {
        uint64_t id = cur.replicas[0];
        quil_block_ref_t next;
        quil_rcache_status_t cst;
        uint32_t chunk_len = 0U;
        quil_status_t st;
        if (steps >= (uint64_t)QUIL_BLOCK_COUNT || id >= (uint64_t)QUIL_BLOCK_COUNT)
        {
            return quil_ovf_damage_(db, owner_id, id);
        }
        ++steps;
        st = quil_ovf_chunk_step_(db, &cur, table_replica_count, owner_id, total, copied, &chunk_len, &next);
        if (st == QUIL_ERR_CORRUPT)
        {
            return quil_ovf_damage_(db, owner_id, id);
        }
        if (st != QUIL_OK)
        {
            return st;
        }
        if (out_val != NULL && copied < val_capacity && chunk_len > 0U)
        {
            uint32_t room = val_capacity - copied;
            cst = quil_cache_read_record_from(&db->rcache, &cur, table_replica_count, owner_id, 0U, ref_bytes, NULL, (uint8_t *)out_val + copied, chunk_len < room ? chunk_len : room, NULL, NULL);
            if (cst == QUIL_CACHE_ERR_BUSY)
            {
                return QUIL_ERR_BUSY;
            }
            if (cst == QUIL_CACHE_ERR_IO)
            {
                return QUIL_ERR_IO;
            }
            if (cst != QUIL_CACHE_OK)
            {
                return quil_ovf_damage_(db, owner_id, id);
            }
        }
        copied += chunk_len;
        cur = next;
    }
    if (copied != total)
    {
        return quil_ovf_damage_(db, owner_id, 0U);
    }
    return QUIL_OK;
}

/* Retires the chain block by block. A block that cannot be read, or that is
   no longer this chain's (its tag differs), ends the walk: it and the rest
   stay as they are. */
static quil_status_t quil_retire_ovf_chain_(quil_txn_t *txn, const quil_block_ref_t *first_ovf_chain_ref, uint8_t replica_count, uint16_t owner_id)
{
    quil_db_t *db = txn->db;
    uint8_t next_bytes[QUIL_BLOCK_REF_BYTES_MAX];
    quil_block_ref_t cur;
    uint32_t ref_bytes;
    uint64_t steps = 0U;
    if (first_ovf_chain_ref == NULL)
    {
        return QUIL_OK;
    }
    if (replica_count == 0U || replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        return QUIL_ERR_PARAM;
    }
    ref_bytes = QUIL_BLOCK_REF_BYTES(replica_count);
    cur = *first_ovf_chain_ref;
    while (cur.replicas[0] != 0U)
    {
        uint64_t id = cur.replicas[0];
        quil_block_ref_t next;
        quil_rcache_status_t cst;
        quil_status_t st;
        uint32_t payload_len = 0U;
        uint64_t seq = 0U;
        uint8_t type = 0U;
        if (steps >= (uint64_t)QUIL_BLOCK_COUNT || id >= (uint64_t)QUIL_BLOCK_COUNT)
        {
            return quil_ovf_damage_(db, owner_id, id);
        }
        ++steps;
        cst = quil_cache_read_record_from(&db->rcache, &cur, replica_count, owner_id, 0U, 0U, &type, next_bytes, ref_bytes, &payload_len, &seq);
        if (cst == QUIL_CACHE_ERR_BUSY)
        {
            return QUIL_ERR_BUSY;
        }
        if (cst != QUIL_CACHE_OK || type != QUIL_REC_OVF_CHUNK || seq != cur.tag)
        {
            return QUIL_OK;
        }
        memset(&next, 0, sizeof(next));
        if (payload_len >= ref_bytes)
        {
            quil_block_ref_unpack(next_bytes, replica_count, &next);
        }
        if (next.replicas[0] == id)
        {
            memset(&next, 0, sizeof(next));
        }
        st = quil_record_retired_ref_(db, &cur, replica_count);
        if (st != QUIL_OK)
        {
            return st;
        }
        cur = next;
    }
    return QUIL_OK;
}

quil_status_t quil_retire_ovf_ref_(quil_txn_t *txn, const uint8_t *ovf_ref, uint8_t replica_count, uint16_t owner_id)
{
    quil_block_ref_t first;
    if (txn == NULL || ovf_ref == NULL || replica_count == 0U || replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        return QUIL_ERR_PARAM;
    }
    quil_block_ref_unpack(ovf_ref + 4U, replica_count, &first);
    return quil_retire_ovf_chain_(txn, &first, replica_count, owner_id);
}

/* The last chunk first, so that each block names the one written before it;
   the chain is whole on flash before the leaf record that names it. Every
   block is tagged with the transaction's sequence before it is set up. */
quil_status_t quil_emit_ovf_chain_(quil_txn_t *txn, const void *value, uint32_t total_len, uint8_t replica_count, uint16_t owner_id, uint8_t *out_ovf_ref)
{
    quil_db_t *db;
    uint8_t next_bytes[QUIL_BLOCK_REF_BYTES_MAX];
    quil_block_ref_t next;
    uint32_t chunk_cap;
    uint32_t c;
    if (txn == NULL || out_ovf_ref == NULL || (value == NULL && total_len > 0U) || replica_count == 0U || replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        return QUIL_ERR_PARAM;
    }
    db = txn->db;
    chunk_cap = quil_ovf_chunk_cap_(replica_count);
    memset(&next, 0, sizeof(next));
    for (c = total_len == 0U ? 1U : (total_len - 1U) / chunk_cap + 1U; c-- > 0U;)
    {
        uint32_t offset = c * chunk_cap;
        uint32_t chunk_len = total_len - offset < chunk_cap ? total_len - offset : chunk_cap;
        quil_block_ref_t block;
        quil_rcache_status_t cst;
        quil_status_t st;
        uint16_t payload_len;
        st = quil_alloc_block_ref(db, replica_count, &block);
        if (st != QUIL_OK)
        {
            return st;
        }
        block.tag = db->superblock.commit_seq;
        cst = quil_cache_init_block(&db->rcache, &block, replica_count, owner_id);
        if (cst != QUIL_CACHE_OK)
        {
            return cst == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_IO;
        }
        (void)quil_block_ref_pack(&next, replica_count, next_bytes);
        payload_len = quil_pack_ovf_chunk(db->betree_work_buf_[0], QUIL_BLOCK_SIZE, next_bytes, replica_count, value == NULL ? NULL : (const uint8_t *)value + offset, (uint16_t)chunk_len);
        if (payload_len == 0U)
        {
            return QUIL_ERR_PARAM;
        }
        cst = quil_cache_append_record(&db->rcache, &block, replica_count, owner_id, QUIL_REC_OVF_CHUNK, db->betree_work_buf_[0], payload_len, db->superblock.commit_seq, NULL);
        if (cst != QUIL_CACHE_OK)
        {
            return cst == QUIL_CACHE_ERR_BUSY ? QUIL_ERR_BUSY : QUIL_ERR_IO;
        }
        next = block;
    }
    memcpy(out_ovf_ref, &total_len, 4U);
    (void)quil_block_ref_pack(&next, replica_count, out_ovf_ref + 4U);
    return QUIL_OK;
}

)C";


// Routing and the point lookup. A node or a record below the node's count
// that cannot be read ends the lookup with QUIL_ERR_IO: read as absence, it
// would make the table insert overwrite a row, and routing on a partial view
// would send a key to a leaf that does not own it.
constexpr std::string_view kRoutingAndLookup = R"C(/* A record of a node being visited as routing sees it: a pivot the
   transaction sees, and whether its separator takes the key. */
typedef struct
{
    const uint8_t *sep;
    const uint8_t *child;
    uint8_t klen;
    bool seen;
    bool takes_key;
} quil_pivot_view_t;

static quil_status_t quil_betree_view_pivot_(const quil_txn_t *txn, const quil_rcache_slot_t *slot, const quil_block_ref_t *node_ref, uint8_t replica_count, uint32_t index, const void *key, uint32_t key_len, quil_pivot_view_t *view, uint32_t *damaged)
{
    quil_status_t st = quil_betree_seen_pivot_in_(txn, slot, node_ref, replica_count, index, &view->klen, &view->sep, &view->child, &view->seen, damaged);
    view->takes_key = view->seen && (view->klen == 0U || (key_len >= (uint32_t)view->klen && memcmp(key, view->sep, view->klen) >= 0));
    return st;
}

/* A separator as the keys of a hint's length order it: a separator takes
   a key of that length exactly when the key is at or above the separator
   padded with zero bytes. */
static void quil_leaf_hint_pad_(const uint8_t *sep, uint8_t klen, uint8_t *out)
{
    memset(out, 0, QUIL_LEAF_HINT_KEY_MAX);
    memcpy(out, sep, klen);
}

/* Narrows a hint being built to the keys this node routes as it routed
   the key: those that the chosen separator (at key order position pos)
   takes and that the next separator with a pivot the transaction sees
   does not. What it cannot prove (a separator longer than the key, a
   record that fails to read or decode) leaves the hint unusable; nothing
   is reported, since the fetch itself did not need those records. */
static void quil_leaf_hint_narrow_(const quil_txn_t *txn, const quil_rcache_slot_t *slot, const quil_block_ref_t *node_ref, uint8_t replica_count, uint32_t pos, const quil_pivot_view_t *best, quil_leaf_hint_t *hint)
{
    uint8_t pad[QUIL_LEAF_HINT_KEY_MAX];
    uint32_t p;
    if (best->klen > hint->_key_len)
    {
        hint->_key_len = 0U;
        return;
    }
    quil_leaf_hint_pad_(best->sep, best->klen, pad);
    if (best->klen > 0U && (hint->_has_lo == 0U || memcmp(pad, hint->_lo, hint->_key_len) > 0))
    {
        memcpy(hint->_lo, pad, sizeof(pad));
        hint->_has_lo = 1U;
    }
    for (p = pos + 1U; p < slot->key_count_; ++p)
    {
        uint32_t j = slot->key_order_[p];
        for (;;)
        {
            quil_pivot_view_t view;
            uint32_t damaged = 0U;
            if (quil_betree_seen_pivot_in_(txn, slot, node_ref, replica_count, j, &view.klen, &view.sep, &view.child, &view.seen, &damaged) != QUIL_OK || damaged != 0U || (view.seen && view.klen > hint->_key_len))
            {
                hint->_key_len = 0U;
                return;
            }
            if (view.seen)
            {
                quil_leaf_hint_pad_(view.sep, view.klen, pad);
                if (hint->_has_hi == 0U || memcmp(pad, hint->_hi, hint->_key_len) < 0)
                {
                    memcpy(hint->_hi, pad, sizeof(pad));
                    hint->_has_hi = 1U;
                }
                return;
            }
            if (slot->key_prev_[j] == j)
            {
                break;
            }
            j = slot->key_prev_[j];
        }
    }
}

/* The greatest visible committed separator at or below the key among the
   first count records of a node being visited; among equal separators the
   later record wins. Pivots that do not decode are counted in *damaged.
   With a hint being built, narrows it to the keys routed the same way, or,
   where the node has no usable key table, leaves it unusable. */
static quil_status_t quil_betree_route_in_(const quil_txn_t *txn, const quil_rcache_slot_t *slot, const quil_block_ref_t *node_ref,
    uint8_t replica_count, const void *key, uint32_t key_len, uint32_t count,
    quil_block_ref_t *out_child_ref, uint8_t *out_sep_key, uint8_t *out_sep_klen, bool *out_have, uint32_t *damaged, quil_leaf_hint_t *hint)
{
    quil_pivot_view_t best;
    quil_pivot_view_t view;
    uint32_t i;
    *out_have = false;
    memset(&best, 0, sizeof(best));
    if (slot->keys_usable_ && slot->keys_internal_ && slot->keys_built_ == count)
    {
        /* Only separators at or below the key can take it: from the
           greatest down, the newest pivot of each that the transaction
           sees decides for its separator. */
        bool equal = false;
        uint32_t pos = 0U;
        quil_rcache_status_t cs = quil_cache_visit_seek(slot, (const uint8_t *)key, key_len, &i, &equal);
        if (cs != QUIL_CACHE_OK)
        {
            return quil_betree_cache_status_(cs);
        }
        while (i-- > 0U && !best.takes_key)
        {
            uint32_t j = slot->key_order_[i];
            pos = i;
            for (;;)
            {
                quil_status_t st = quil_betree_view_pivot_(txn, slot, node_ref, replica_count, j, key, key_len, &view, damaged);
                if (st != QUIL_OK)
                {
                    return st;
                }
                if (view.seen || slot->key_prev_[j] == j)
                {
                    break;
                }
                j = slot->key_prev_[j];
            }
            best = view;
        }
        if (hint != NULL && best.takes_key)
        {
            quil_leaf_hint_narrow_(txn, slot, node_ref, replica_count, pos, &best, hint);
        }
    }
    else
    {
        if (hint != NULL)
        {
            hint->_key_len = 0U;
        }
        for (i = 0U; i < count; ++i)
        {
            quil_status_t st = quil_betree_view_pivot_(txn, slot, node_ref, replica_count, i, key, key_len, &view, damaged);
            if (st != QUIL_OK)
            {
                return st;
            }
            if (view.takes_key && (!best.takes_key || quil_tree_key_cmp(view.sep, view.klen, best.sep, best.klen) >= 0))
            {
                best = view;
            }
        }
    }
    if (!best.takes_key)
    {
        return QUIL_OK;
    }
    quil_block_ref_unpack(best.child, replica_count, out_child_ref);
    if (out_sep_key != NULL && best.klen > 0U)
    {
        memcpy(out_sep_key, best.sep, best.klen);
    }
    if (out_sep_klen != NULL)
    {
        *out_sep_klen = best.klen;
    }
    *out_have = true;
    return QUIL_OK;
}

/* The lookup. A damaged node (no records, or record 0 not of the
   reference's tag, or records lost behind a hole) reads as not found; with
   out_damaged the caller learns of it instead of a report: a derived tree
   is rebuilt from its table, so its damage loses nothing but must not pass
   for an absent key, nor an entry it lost for one it still holds. */
static void quil_lookup_damage_(quil_db_t *db, uint16_t owner_id, const quil_block_ref_t *node, bool *out_damaged)
{
    if (out_damaged != NULL)
    {
        *out_damaged = true;
        return;
    }
    quil_tree_damage_(db, owner_id, node->replicas[0]);
}

/* What a lookup carries through the records of the leaf it visits. */
typedef struct
{
    const quil_txn_t *txn;
    const quil_block_ref_t *node;
    const void *key;
    void *out_val;
    uint64_t own_seq;
    uint32_t key_len;
    uint32_t val_capacity;
    uint32_t damaged;
    uint16_t value_len;
    uint8_t replica_count;
    uint8_t found;
    bool unreadable;
    uint8_t ovf_ref[QUIL_OVF_REF_BYTES_MAX];
} quil_lookup_in_t;

/* One record of the visited leaf: 1 when it decides the lookup (found is
   its type; the value, or the overflow reference, copied), -1 when it
   cannot be read, 0 to go on. */
static int quil_lookup_entry_in_(quil_lookup_in_t *lookup, const quil_rcache_slot_t *slot, uint32_t index)
{
    quil_record_header_t header;
    const uint8_t *payload = NULL;
    const uint8_t *found_key = NULL;
    const uint8_t *rest = NULL;
    uint8_t found_klen = 0U;
    if (quil_cache_visit_record(slot, index, &header, &payload) != QUIL_CACHE_OK)
    {
        lookup->unreadable = true;
        return -1;
    }
    if (quil_cache_leaf_entry(&header, payload, lookup->replica_count, &found_klen, &found_key, &rest, &lookup->value_len) != QUIL_CACHE_OK)
    {
        /* Read, but its lengths do not add up. */
        ++lookup->damaged;
        return 0;
    }
    if ((header.type != QUIL_REC_LEAF_INSERT && header.type != QUIL_REC_LEAF_DELETE && header.type != QUIL_REC_LEAF_INSERT_OVF) || (uint32_t)found_klen != lookup->key_len || (lookup->key_len > 0U && memcmp(found_key, lookup->key, lookup->key_len) != 0) || header.commit_seq > lookup->txn->sb->commit_seq)
    {
        return 0;
    }
    if (!quil_record_committed_in_(lookup->txn->db, slot, lookup->node, header.commit_seq, lookup->own_seq))
    {
        return 0;
    }
    lookup->found = header.type;
    if (header.type == QUIL_REC_LEAF_INSERT && lookup->out_val != NULL && lookup->value_len > 0U)
    {
        memcpy(lookup->out_val, rest, lookup->value_len < lookup->val_capacity ? lookup->value_len : lookup->val_capacity);
    }
    if (header.type == QUIL_REC_LEAF_INSERT_OVF)
    {
        memcpy(lookup->ovf_ref, rest, QUIL_OVF_REF_BYTES(lookup->replica_count));
    }
    return 1;
}

/* A hint holds for this fetch when it was taken in the same tree as the
   transaction sees it now and the key lies in its interval. A reader's
   snapshot does not change under it; the writer's tree changes with every
   append to a node, which tree_changes_ counts. */
static bool quil_leaf_hint_fits_(const quil_txn_t *txn, const quil_leaf_hint_t *hint, const quil_block_ref_t *root_ref, const void *key, uint32_t key_len)
{
    return hint->_valid != 0U && (uint32_t)hint->_key_len == key_len && hint->_root == root_ref->replicas[0] && hint->_root_tag == root_ref->tag && hint->_sb == txn->sb && hint->_seq == txn->sb->commit_seq && (txn->sb != &txn->db->superblock || hint->_changes == txn->db->tree_changes_) && (hint->_has_lo == 0U || memcmp(key, hint->_lo, key_len) >= 0) && (hint->_has_hi == 0U || memcmp(key, hint->_hi, key_len) < 0);
}

/* A hint to be built by this fetch's routing: unusable until routing
   reaches a leaf with every level's interval known. */
static void quil_leaf_hint_start_(const quil_txn_t *txn, quil_leaf_hint_t *hint, const quil_block_ref_t *root_ref, uint32_t key_len)
{
    hint->_valid = 0U;
    hint->_has_lo = 0U;
    hint->_has_hi = 0U;
    hint->_key_len = key_len <= QUIL_LEAF_HINT_KEY_MAX ? (uint8_t)key_len : 0U;
    hint->_root = root_ref->replicas[0];
    hint->_root_tag = root_ref->tag;
    hint->_sb = txn->sb;
    hint->_seq = txn->sb->commit_seq;
    /* Only the writer reads its count: readers run beside its appends. */
    hint->_changes = txn->sb == &txn->db->superblock ? txn->db->tree_changes_ : 0U;
}

static quil_status_t quil_betree_lookup_core_(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count, const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity, uint32_t *out_len, uint8_t *out_prev_msg_type, uint8_t *out_prev_ovf_ref, uint16_t owner_id, bool *out_damaged, quil_leaf_hint_t *hint)
{
    quil_db_t *db;
    quil_block_ref_t node;
    quil_leaf_hint_t *build = NULL;
    uint64_t own_seq;
    uint32_t depth = 0U;
    if (out_prev_msg_type != NULL)
    {
        *out_prev_msg_type = 0U;
    }
    if (txn == NULL || root_ref == NULL || root_ref->replicas[0] == 0U || replica_count == 0U)
    {
        return QUIL_ERR_NOT_FOUND;
    }
    if (replica_count > QUIL_MAX_DATA_REPLICAS || (key == NULL && key_len > 0U))
    {
        return QUIL_ERR_PARAM;
    }
    db = txn->db;
    own_seq = quil_txn_own_seq_(txn);
    node = *root_ref;
    if (hint != NULL)
    {
        if (quil_leaf_hint_fits_(txn, hint, root_ref, key, key_len))
        {
            node = hint->_leaf;
        }
        else
        {
            quil_leaf_hint_start_(txn, hint, root_ref, key_len);
            build = hint->_key_len != 0U ? hint : NULL;
        }
    }
    for (;;)
    {
        const quil_rcache_slot_t *slot = NULL;
        quil_record_header_t header0;
        quil_lookup_in_t lookup;
        uint32_t count;
        uint32_t damaged = 0U;
        quil_rcache_status_t cs;
        if (depth > (uint32_t)QUIL_BETREE_MAX_DEPTH + 2U)
        {
            return QUIL_ERR_CORRUPT;
        }
        ++depth;
        /* The node is read in one visit of the cache; what needs more of the
           database (reports, the overflow chain) waits until it has ended. */
        cs = quil_cache_visit_keyed(&db->rcache, &node, replica_count, owner_id, &slot);
        if (cs == QUIL_CACHE_ERR_BUSY)
        {
            return QUIL_ERR_BUSY;
        }
        if (cs != QUIL_CACHE_OK)
        {
            return QUIL_ERR_IO;
        }
        count = slot->valid_records;
        if (count == 0U)
        {
            quil_cache_visit_end(&db->rcache);
            quil_lookup_damage_(db, owner_id, &node, out_damaged);
            return QUIL_ERR_NOT_FOUND;
        }
        if (quil_cache_visit_record(slot, 0U, &header0, NULL) != QUIL_CACHE_OK)
        {
            quil_cache_visit_end(&db->rcache);
            return QUIL_ERR_IO;
        }
        if (header0.commit_seq != node.tag)
        {
            quil_cache_visit_end(&db->rcache);
            quil_lookup_damage_(db, owner_id, &node, out_damaged);
            return QUIL_ERR_NOT_FOUND;
        }
        if (header0.type == QUIL_REC_INTERNAL_PIVOT)
        {
            quil_block_ref_t child;
            bool have = false;
            quil_status_t st = quil_betree_route_in_(txn, slot, &node, replica_count, key, key_len, count, &child, NULL, NULL, &have, &damaged, build);
            /* Records behind a hole were reported when the block was
               loaded; a lookup in a derived tree must not answer from it. */
            if (out_damaged != NULL && slot->records_lost_)
            {
                ++damaged;
            }
            quil_cache_visit_end(&db->rcache);
            if (build != NULL && (build->_key_len == 0U || damaged != 0U))
            {
                build = NULL;
            }
            if (damaged != 0U)
            {
                if (out_damaged != NULL)
                {
                    *out_damaged = true;
                    return QUIL_ERR_NOT_FOUND;
                }
                quil_betree_report_damaged_(db, owner_id, &node, damaged);
            }
            if (st != QUIL_OK)
            {
                return st;
            }
            if (!have || child.replicas[0] == 0U)
            {
                /* A node no key can pass: what lies behind it is lost to
                   every reader until the repair writes the node afresh. */
                if (out_damaged != NULL)
                {
                    *out_damaged = true;
                }
                else
                {
                    quil_tree_loss_(db, owner_id, node.replicas[0]);
                }
                return QUIL_ERR_NOT_FOUND;
            }
            node = child;
            continue;
        }
        if (header0.type != QUIL_REC_LEAF_INSERT && header0.type != QUIL_REC_LEAF_DELETE && header0.type != QUIL_REC_LEAF_INSERT_OVF)
        {
            quil_cache_visit_end(&db->rcache);
            return QUIL_ERR_CORRUPT;
        }
        if (build != NULL)
        {
            build->_leaf = node;
            build->_valid = 1U;
        }
        /* The newest visible committed entry of the key decides: found by
           the leaf's key table among the key's own entries, or, in a leaf
           holding an entry that does not decode, record by record. */
        lookup.txn = txn;
        lookup.node = &node;
        lookup.key = key;
        lookup.key_len = key_len;
        lookup.own_seq = own_seq;
        lookup.replica_count = replica_count;
        lookup.out_val = out_val;
        lookup.val_capacity = val_capacity;
        lookup.value_len = 0U;
        lookup.found = 0U;
        lookup.unreadable = false;
        lookup.damaged = 0U;
        if (slot->keys_usable_ && !slot->keys_internal_ && slot->keys_built_ == count)
        {
            bool equal = false;
            if (quil_cache_visit_seek(slot, (const uint8_t *)key, key_len, &count, &equal) != QUIL_CACHE_OK)
            {
                lookup.unreadable = true;
            }
            else if (equal)
            {
                uint32_t j = slot->key_order_[count - 1U];
                while (quil_lookup_entry_in_(&lookup, slot, j) == 0 && slot->key_prev_[j] != j)
                {
                    j = slot->key_prev_[j];
                }
            }
        }
        else
        {
            while (count-- > 0U && quil_lookup_entry_in_(&lookup, slot, count) == 0)
            {
            }
        }
        if (out_damaged != NULL && slot->records_lost_)
        {
            ++lookup.damaged;
        }
        quil_cache_visit_end(&db->rcache);
        if (lookup.damaged != 0U)
        {
            if (out_damaged != NULL)
            {
                *out_damaged = true;
                return QUIL_ERR_NOT_FOUND;
            }
            quil_betree_report_damaged_(db, owner_id, &node, lookup.damaged);
        }
        if (lookup.unreadable)
        {
            return QUIL_ERR_IO;
        }
        if (lookup.found == QUIL_REC_LEAF_DELETE)
        {
            if (out_prev_msg_type != NULL)
            {
                *out_prev_msg_type = (uint8_t)QUIL_MSG_DELETE;
            }
            return QUIL_ERR_NOT_FOUND;
        }
        if (lookup.found == QUIL_REC_LEAF_INSERT)
        {
            if (out_prev_msg_type != NULL)
            {
                *out_prev_msg_type = (uint8_t)QUIL_MSG_INSERT;
            }
            if (out_len != NULL)
            {
                *out_len = lookup.value_len;
            }
            return QUIL_OK;
        }
        if (lookup.found == QUIL_REC_LEAF_INSERT_OVF)
        {
            if (out_prev_msg_type != NULL)
            {
                *out_prev_msg_type = (uint8_t)QUIL_MSG_INSERT_OVF;
            }
            if (out_prev_ovf_ref != NULL)
            {
                memcpy(out_prev_ovf_ref, lookup.ovf_ref, QUIL_OVF_REF_BYTES(replica_count));
            }
            return quil_read_row_overflow_(txn, lookup.ovf_ref, replica_count, owner_id, out_val, out_val == NULL ? 0U : val_capacity, out_len);
        }
        return QUIL_ERR_NOT_FOUND;
    }
}

quil_status_t quil_betree_lookup(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count, const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity, uint32_t *out_len, uint16_t owner_id)
{
    return quil_betree_lookup_core_(txn, root_ref, replica_count, key, key_len, out_val, val_capacity, out_len, NULL, NULL, owner_id, NULL, NULL);
}

/* The lookup of a read that fetches row after row: it starts from the leaf
   the hint names where the hint proves routing would reach it, and leaves
   in the hint where this fetch ended. */
quil_status_t quil_betree_lookup_hinted_(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count, const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity, uint32_t *out_len, uint16_t owner_id, quil_leaf_hint_t *hint)
{
    return quil_betree_lookup_core_(txn, root_ref, replica_count, key, key_len, out_val, val_capacity, out_len, NULL, NULL, owner_id, NULL, hint);
}

quil_status_t quil_betree_lookup_with_meta_(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count, const void *key, uint32_t key_len, void *out_val, uint32_t val_capacity, uint32_t *out_len, uint8_t *out_prev_msg_type, uint8_t *out_prev_ovf_ref, uint16_t owner_id)
{
    return quil_betree_lookup_core_(txn, root_ref, replica_count, key, key_len, out_val, val_capacity, out_len, out_prev_msg_type, out_prev_ovf_ref, owner_id, NULL, NULL);
}

)C";

}  // namespace

// Appends two fixed pieces of C to the generated runtime through the emitter's writer; nothing is
// computed or substituted here, so a change to the emitted code is an edit to the literals above.
// The pieces are ordinary C and lean on names they do not define, such as quil_db_t,
// quil_block_ref_unpack, quil_cache_visit_keyed and quil_tree_damage_, so what declares those has
// to come earlier in the generated source. The backslash-free raw literals end at the first )C"
// sequence, which therefore must not occur inside the C text.
void RuntimeEmitter::EmitBetreeLookup() {
  // The chains go first because quil_betree_lookup_core_ in the next piece calls the static
  // quil_read_row_overflow_ defined here. Writer and reader must agree on quil_ovf_chunk_cap_:
  // with a capacity of 1000, a value of 2500 bytes is written as chunks at offsets 2000, 1000 and
  // 0, of 500, 1000 and 1000 bytes, and the reader rejects any chunk but the last that is not
  // exactly 1000 long. An empty value still gets one block, with a chunk of length zero. A short
  // caller buffer receives a prefix, yet the walk continues to the end and out_len holds the full
  // total.
  CTextLines::Write(Writer(), kOverflowChains);
  // Routing descends until record 0 is a leaf entry, then the newest entry of the key that the
  // transaction may see decides, a delete included. An empty separator takes every key. For the
  // key "cx" among separators "", "b" and "d", the seek starts at "b", which takes it; a hint
  // being built then covers two-byte keys from "b" up to but not including "d", each padded with a
  // zero byte. A later "cz" in the unchanged tree starts at that leaf, while "dz" starts again
  // from the root. The leaf's record 0 is checked against the reference's tag either way.
  CTextLines::Write(Writer(), kRoutingAndLookup);
}

}  // namespace quillmark
