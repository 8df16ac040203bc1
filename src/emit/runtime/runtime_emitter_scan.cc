// Ordered reads of one tree: the raw scan in sorted batches, and the prefix
// and range filters over it.

#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// Opening descends nowhere: it stores the root and the snapshot (superblock pointer, commit
// sequence, serial) that quil_raw_scan_next compares on each call, and the first refill does the
// reading. A replica_count of 0 is stored as 1. A zero root opens with QUIL_OK and yields
// QUIL_DONE on the first next call; _follows_slot stays clear for it, so that iterator remains
// empty even if the writer fills the tree later. The with_replicas form takes the offset before
// the replica count, quil_raw_scan_open the count first; both are integers, so a swapped call
// still compiles.
constexpr std::string_view kRawScanOpens = R"C(quil_status_t quil_raw_scan_open_with_replicas(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint16_t root_sb_offset, uint8_t replica_count, uint16_t owner_id, quil_raw_iter_t *iter)
{
    return quil_raw_scan_open(txn, root_ref, replica_count, root_sb_offset, owner_id, iter);
}

/* Reads no block: the root reference is copied, so later changes of the
   superblock slot do not reach an open iterator. */
quil_status_t quil_raw_scan_open(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count, uint16_t root_sb_offset, uint16_t owner_id, quil_raw_iter_t *iter)
{
    if (txn == NULL || iter == NULL || root_ref == NULL || txn->db == NULL || txn->db->init_magic != QUIL_INIT_MAGIC || replica_count > QUIL_MAX_DATA_REPLICAS)
    {
        return QUIL_ERR_PARAM;
    }
    memset(iter, 0, sizeof(*iter));
    iter->_root = root_ref->replicas[0];
    iter->_root_sb_offset = root_sb_offset;
    iter->_owner_id = owner_id;
    iter->_replica_count = replica_count == 0U ? 1U : replica_count;
    iter->_opened_sb = txn->sb;
    iter->_opened_commit_seq = txn->sb != NULL ? txn->sb->commit_seq : 0U;
    iter->_opened_serial = txn->serial;
    if (iter->_root != 0U)
    {
        iter->_root_ref = *root_ref;
        iter->_has_root_ref = 1U;
    }
    /* Later writes of the transaction may replace the nodes a scan of the
       writer has seen and reuse blocks they had taken. A scan of a tree's
       slot in the working superblock descends from the slot's root at every
       refill and drops the leaves its batch saved once a block was freed;
       any other root of the writer keeps what its writes replace until the
       commit. The row functions' batch scans are read to their end before
       anything is written, and a rebuild writes a tree other than the one
       it reads. */
    if (txn->sb == &txn->db->superblock && iter->_root != 0U)
    {
        if ((size_t)root_sb_offset + sizeof(quil_block_ref_t) <= sizeof(quil_superblock_t) && root_ref == (const quil_block_ref_t *)(const void *)((const uint8_t *)txn->sb + root_sb_offset))
        {
            iter->_follows_slot = 1U;
        }
        else if (iter != &txn->db->cascade_iter_._raw && iter != &txn->db->rebuild_scan_buf_)
        {
            txn->db->reuse_held_ = true;
        }
    }
    return QUIL_OK;
}

quil_status_t quil_raw_scan_open_desc(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count, uint16_t root_sb_offset, uint16_t owner_id, quil_raw_iter_t *iter)
{
    quil_status_t st = quil_raw_scan_open(txn, root_ref, replica_count, root_sb_offset, owner_id, iter);
    if (st == QUIL_OK)
    {
        iter->_reverse = 1U;
    }
    return st;
}

)C";

// The batch is kept in ascending key order for both directions. Take a batch size of 3 and an
// ascending scan: b, d and f are held and c arrives, so f is saved as the drop threshold and the
// batch becomes b, c, d. Saving must come before the move, which overwrites f. If c is then
// deleted there is room again, yet g is refused because it lies beyond f; taking it would let the
// next refill start after g and lose f. An e would still be taken. A descending scan mirrors this.
constexpr std::string_view kRawScanBatch = R"C(/* Byte order; on a common prefix the shorter key first. */
static int quil_key_cmp_(const uint8_t *a, uint32_t a_len, const uint8_t *b, uint32_t b_len)
{
    const uint32_t common = a_len < b_len ? a_len : b_len;
    const int c = common == 0U ? 0 : memcmp(a, b, common);
    if (c != 0)
    {
        return c;
    }
    return a_len < b_len ? -1 : (a_len > b_len ? 1 : 0);
}

/* The key's place in the sorted batch: an equal key's position, or the
   number of batch keys below it. */
static uint32_t quil_raw_batch_find_(const quil_raw_iter_t *iter, const uint8_t *key, uint8_t key_len, bool *out_found)
{
    uint32_t low = 0U;
    uint32_t high = iter->_batch_count;
    *out_found = false;
    while (low < high)
    {
        const uint32_t mid = low + (high - low) / 2U;
        const int c = quil_key_cmp_(iter->_batch_keys[mid], iter->_batch_kls[mid], key, key_len);
        if (c < 0)
        {
            low = mid + 1U;
        }
        else if (c > 0)
        {
            high = mid;
        }
        else
        {
            *out_found = true;
            return mid;
        }
    }
    return low;
}

static void quil_raw_batch_move_(quil_raw_iter_t *iter, uint32_t to, uint32_t from, uint32_t n)
{
    if (n == 0U)
    {
        return;
    }
    memmove(&iter->_batch_keys[to], &iter->_batch_keys[from], n * sizeof(iter->_batch_keys[0]));
    memmove(&iter->_batch_kls[to], &iter->_batch_kls[from], n * sizeof(iter->_batch_kls[0]));
    memmove(&iter->_batch_source_offs[to], &iter->_batch_source_offs[from], n * sizeof(iter->_batch_source_offs[0]));
    memmove(&iter->_batch_source_rids[to], &iter->_batch_source_rids[from], n * sizeof(iter->_batch_source_rids[0]));
}

/* The record that decides a key: its index and the ids of its leaf. */
static void quil_raw_batch_source_(quil_raw_iter_t *iter, uint32_t pos, const quil_block_ref_t *leaf, uint32_t record_index)
{
    uint32_t r;
    iter->_batch_source_offs[pos] = record_index;
    for (r = 0U; r < QUIL_MAX_DATA_REPLICAS; ++r)
    {
        iter->_batch_source_rids[pos][r] = leaf->replicas[r];
    }
}

static void quil_raw_batch_place_(quil_raw_iter_t *iter, uint32_t pos, const uint8_t *key, uint8_t key_len, const quil_block_ref_t *leaf, uint32_t record_index)
{
    memcpy(iter->_batch_keys[pos], key, key_len);
    iter->_batch_kls[pos] = key_len;
    quil_raw_batch_source_(iter, pos, leaf, record_index);
}

/* A key dropped for lack of room: it and every key beyond it in scan order
   come back in a later batch. */
static void quil_raw_batch_drop_(quil_raw_iter_t *iter, const uint8_t *key, uint8_t key_len)
{
    if (iter->_has_threshold)
    {
        const int c = quil_key_cmp_(key, key_len, iter->_drop_threshold, iter->_threshold_kl);
        if (iter->_reverse ? c <= 0 : c >= 0)
        {
            return;
        }
    }
    memcpy(iter->_drop_threshold, key, key_len);
    iter->_threshold_kl = key_len;
    iter->_has_threshold = 1U;
}

/* Adds one visible leaf record to the batch. */
static void quil_raw_batch_take_(quil_raw_iter_t *iter, uint8_t type, const uint8_t *key, uint8_t key_len, const quil_block_ref_t *leaf, uint32_t record_index)
{
    bool found = false;
    uint32_t pos;
    int c;
    if (iter->_has_last && iter->_last_kl > 0U)
    {
        c = quil_key_cmp_(key, key_len, iter->_last_key, iter->_last_kl);
        if (iter->_reverse ? c >= 0 : c <= 0)
        {
            return;
        }
    }
    pos = quil_raw_batch_find_(iter, key, key_len, &found);
    if (type == QUIL_REC_LEAF_DELETE)
    {
        if (found)
        {
            quil_raw_batch_move_(iter, pos, pos + 1U, iter->_batch_count - pos - 1U);
            --iter->_batch_count;
        }
        return;
    }
    /* Records are read oldest first: the newest one of a key decides. */
    if (found)
    {
        quil_raw_batch_source_(iter, pos, leaf, record_index);
        return;
    }
    if (iter->_has_threshold)
    {
        c = quil_key_cmp_(key, key_len, iter->_drop_threshold, iter->_threshold_kl);
        if (iter->_reverse ? c <= 0 : c >= 0)
        {
            return;
        }
    }
    if (iter->_batch_count < QUIL_RAW_SCAN_BATCH_SIZE)
    {
        quil_raw_batch_move_(iter, pos + 1U, pos, iter->_batch_count - pos);
        quil_raw_batch_place_(iter, pos, key, key_len, leaf, record_index);
        ++iter->_batch_count;
        return;
    }
    if (!iter->_reverse)
    {
        if (pos == QUIL_RAW_SCAN_BATCH_SIZE)
        {
            quil_raw_batch_drop_(iter, key, key_len);
            return;
        }
        quil_raw_batch_drop_(iter, iter->_batch_keys[QUIL_RAW_SCAN_BATCH_SIZE - 1U], (uint8_t)iter->_batch_kls[QUIL_RAW_SCAN_BATCH_SIZE - 1U]);
        quil_raw_batch_move_(iter, pos + 1U, pos, QUIL_RAW_SCAN_BATCH_SIZE - 1U - pos);
        quil_raw_batch_place_(iter, pos, key, key_len, leaf, record_index);
        return;
    }
    if (pos == 0U)
    {
        quil_raw_batch_drop_(iter, key, key_len);
        return;
    }
    quil_raw_batch_drop_(iter, iter->_batch_keys[0], (uint8_t)iter->_batch_kls[0]);
    quil_raw_batch_move_(iter, 0U, 1U, pos - 1U);
    quil_raw_batch_place_(iter, pos - 1U, key, key_len, leaf, record_index);
}

/* The visible leaf records of one leaf, oldest first, read in one visit of
   the cache. A leaf that cannot be read is noted in the walk, which ends the
   refill; a record that reads but does not decode is damage, reported once
   the visit ends and passed over, as are records the leaf lost behind a
   hole (reported when it was loaded); one missing below the count is
   absent (quil_betree_pivot_is_live_ says why). */
static quil_status_t quil_raw_scan_collect_leaf_(quil_txn_t *txn, quil_raw_iter_t *iter, quil_tree_walk_t *walk, const quil_tree_walk_level_t *leaf)
{
    const quil_rcache_slot_t *slot = NULL;
    uint32_t damaged = 0U;
    uint32_t i;
    quil_rcache_status_t cs;
    if (leaf->count == 0U)
    {
        return QUIL_OK;
    }
    cs = quil_cache_visit_begin(&txn->db->rcache, &leaf->ref, walk->replica_count, walk->owner_id, &slot);
    if (cs == QUIL_CACHE_ERR_BUSY)
    {
        return QUIL_ERR_BUSY;
    }
    /* A slot held under another owner with records not yet on flash fails
       every record of the leaf alike. */
    if (cs == QUIL_CACHE_ERR_CORRUPT)
    {
        quil_betree_report_damaged_(txn->db, walk->owner_id, &leaf->ref, leaf->count);
        walk->damaged = true;
        return QUIL_OK;
    }
    if (cs != QUIL_CACHE_OK)
    {
        quil_tree_walk_unreadable_(walk, leaf->ref.replicas[0]);
        return QUIL_OK;
    }
    for (i = 0U; i < leaf->count; ++i)
    {
        quil_record_header_t header;
        const uint8_t *payload = NULL;
        const uint8_t *key = NULL;
        const uint8_t *rest = NULL;
        uint16_t value_len = 0U;
        uint8_t key_len = 0U;
        if (quil_cache_visit_record(slot, i, &header, &payload) != QUIL_CACHE_OK)
        {
            continue;
        }
        if (quil_cache_leaf_entry(&header, payload, walk->replica_count, &key_len, &key, &rest, &value_len) != QUIL_CACHE_OK)
        {
            ++damaged;
            continue;
        }
        if (header.commit_seq > walk->vis_seq || key_len == 0U || (header.type != QUIL_REC_LEAF_INSERT && header.type != QUIL_REC_LEAF_INSERT_OVF && header.type != QUIL_REC_LEAF_DELETE))
        {
            continue;
        }
        if (quil_record_committed_in_(txn->db, slot, &leaf->ref, header.commit_seq, walk->own_seq))
        {
            quil_raw_batch_take_(iter, header.type, key, key_len, &leaf->ref, i);
        }
    }
    if (damaged != 0U || slot->records_lost_)
    {
        walk->damaged = true;
    }
    quil_cache_visit_end(&txn->db->rcache);
    quil_betree_report_damaged_(txn->db, walk->owner_id, &leaf->ref, damaged);
    return QUIL_OK;
}

/* The bound a refill descends by at this level: below the first pick the
   last key served (else, ascending, the seek key), afterwards the separator
   of the child picked last. */
static bool quil_raw_scan_bound_(const quil_raw_iter_t *iter, const quil_tree_walk_level_t *level, const uint8_t *picked, uint8_t picked_kl, const uint8_t **out_bound, uint8_t *out_bound_kl)
{
    if (level->next != 0U)
    {
        *out_bound = picked;
        *out_bound_kl = picked_kl;
        return true;
    }
    if (iter->_has_last && iter->_last_kl > 0U)
    {
        *out_bound = iter->_last_key;
        *out_bound_kl = (uint8_t)iter->_last_kl;
        return true;
    }
    if (!iter->_reverse && iter->_has_seek)
    {
        *out_bound = iter->_seek_key;
        *out_bound_kl = iter->_seek_kl;
        return true;
    }
    return false;
}

/* The pivot that decides entry k of a visited node's key table: the latest
   record of that separator below the level's count that counts for the
   walk, as the later of equal separators decides in routing. */
static bool quil_raw_scan_key_pivot_(const quil_tree_walk_t *walk, const quil_rcache_slot_t *slot, const quil_tree_walk_level_t *level, uint32_t k, uint8_t *out_kl, const uint8_t **out_sep, const uint8_t **out_child)
{
    uint32_t j = slot->key_order_[k];
    for (;;)
    {
        if (j < level->count && quil_betree_pivot_counts_(walk->db, slot, &level->ref, j, walk->vis_seq, walk->own_seq, out_kl, out_sep, out_child) && *out_kl <= QUIL_BETREE_MAX_PIVOT_BYTES)
        {
            return true;
        }
        if (slot->key_prev_[j] == j)
        {
            return false;
        }
        j = slot->key_prev_[j];
    }
}

/* The next child of an internal node in the scan's key order, by the live
   pivots' separators (among equal separators the later record decides, as
   in routing). A child holds the keys from its separator up to the next one,
   so an ascending refill starts in the child whose separator is the greatest
   at or below its bound and then takes the next greater separator; a
   descending one starts at the greatest separator below its bound and takes
   the next smaller one. A first pick that finds no separator on the bound's
   side takes the smallest. A full batch ends the level once the children
   left hold only keys the batch would drop. *picked holds the separator
   taken; *out_have is false when the level is done. */
static quil_status_t quil_raw_scan_pick_(quil_txn_t *txn, quil_raw_iter_t *iter, quil_tree_walk_t *walk, const quil_tree_walk_level_t *level, uint8_t *picked, uint8_t *picked_kl, quil_block_ref_t *out_child, bool *out_have)
{
    const quil_rcache_slot_t *slot = NULL;
    uint8_t best_sep[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t best_child[QUIL_FAT_PTR_BYTES_MAX];
    uint8_t low_sep[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t low_child[QUIL_FAT_PTR_BYTES_MAX];
    uint8_t best_kl = 0U;
    uint8_t low_kl = 0U;
    bool have = false;
    bool have_low = false;
    const uint8_t *bound = NULL;
    uint8_t bound_kl = 0U;
    const bool first = level->next == 0U;
    const bool has_bound = quil_raw_scan_bound_(iter, level, picked, *picked_kl, &bound, &bound_kl);
    const bool full = iter->_batch_count >= QUIL_RAW_SCAN_BATCH_SIZE;
    /* Ascending past the first pick, or from the smallest key: the smallest
       separator above the bound. Otherwise the greatest below it. */
    const bool up = !iter->_reverse && (!first || !has_bound);
    quil_rcache_status_t cs;
    uint32_t found = 0U;
    bool equal = false;
    bool keyed;
    uint32_t i;
    *out_have = false;
    if (iter->_reverse && !first && full && quil_key_cmp_(picked, *picked_kl, iter->_batch_keys[0], iter->_batch_kls[0]) <= 0)
    {
        return QUIL_OK;
    }
    /* One visit of the node; its key table leads straight to the separator
       next to the bound, where a pass over every pivot would be needed for
       each child the refill picks. */
    cs = quil_cache_visit_keyed(&txn->db->rcache, &level->ref, walk->replica_count, walk->owner_id, &slot);
    if (cs == QUIL_CACHE_ERR_BUSY)
    {
        return QUIL_ERR_BUSY;
    }
    if (cs != QUIL_CACHE_OK)
    {
        quil_tree_walk_unreadable_(walk, level->ref.replicas[0]);
        return QUIL_OK;
    }
    if (slot->records_lost_)
    {
        walk->damaged = true;
    }
    keyed = slot->keys_usable_ && slot->keys_internal_ && slot->keys_built_ == slot->valid_records && (!has_bound || quil_cache_visit_seek(slot, bound, bound_kl, &found, &equal) == QUIL_CACHE_OK);
    if (keyed)
    {
        const uint8_t *sep = NULL;
        const uint8_t *child = NULL;
        uint8_t sep_kl = 0U;
        uint32_t k;
        if (up)
        {
            for (k = has_bound ? found : 0U; k < slot->key_count_ && !have; ++k)
            {
                have = quil_raw_scan_key_pivot_(walk, slot, level, k, &sep_kl, &sep, &child);
            }
        }
        else
        {
            /* At or below the bound ascending, below it descending. */
            k = !has_bound ? slot->key_count_ : (iter->_reverse && equal ? found - 1U : found);
            while (k > 0U && !have)
            {
                --k;
                have = quil_raw_scan_key_pivot_(walk, slot, level, k, &sep_kl, &sep, &child);
            }
            for (k = 0U; first && has_bound && !have && !have_low && k < slot->key_count_; ++k)
            {
                have_low = quil_raw_scan_key_pivot_(walk, slot, level, k, &low_kl, &sep, &child);
            }
            if (have_low)
            {
                memcpy(low_sep, sep, low_kl);
                memcpy(low_child, child, QUIL_FAT_PTR_BYTES(walk->replica_count));
            }
        }
        if (have)
        {
            memcpy(best_sep, sep, sep_kl);
            best_kl = sep_kl;
            memcpy(best_child, child, QUIL_FAT_PTR_BYTES(walk->replica_count));
        }
    }
    for (i = 0U; !keyed && i < level->count; ++i)
    {
        quil_record_header_t header;
        const uint8_t *payload = NULL;
        uint8_t sep_kl = 0U;
        const uint8_t *sep = NULL;
        const uint8_t *child = NULL;
        int c = 0;
        if (quil_cache_visit_record(slot, i, &header, &payload) != QUIL_CACHE_OK)
        {
            continue;
        }
        if (header.type != QUIL_REC_INTERNAL_PIVOT || header.commit_seq > walk->vis_seq || header.length > (uint32_t)QUIL_INTERNAL_PIVOT_MAX_PAYLOAD)
        {
            continue;
        }
        if (!quil_record_committed_in_(txn->db, slot, &level->ref, header.commit_seq, walk->own_seq) || !quil_unpack_internal_pivot(payload, header.length, walk->replica_count, &sep_kl, &sep, &child) || sep_kl > QUIL_BETREE_MAX_PIVOT_BYTES)
        {
            continue;
        }
        if (has_bound)
        {
            c = quil_key_cmp_(sep, sep_kl, bound, bound_kl);
        }
        if (up)
        {
            if ((has_bound && c <= 0) || (have && quil_key_cmp_(sep, sep_kl, best_sep, best_kl) > 0))
            {
                continue;
            }
        }
        else
        {
            if (first && (!have_low || quil_key_cmp_(sep, sep_kl, low_sep, low_kl) <= 0))
            {
                memcpy(low_sep, sep, sep_kl);
                low_kl = sep_kl;
                memcpy(low_child, child, QUIL_FAT_PTR_BYTES(walk->replica_count));
                have_low = true;
            }
            if ((has_bound && (c > 0 || (c == 0 && iter->_reverse))) || (have && quil_key_cmp_(sep, sep_kl, best_sep, best_kl) < 0))
            {
                continue;
            }
        }
        memcpy(best_sep, sep, sep_kl);
        best_kl = sep_kl;
        memcpy(best_child, child, QUIL_FAT_PTR_BYTES(walk->replica_count));
        have = true;
    }
    quil_cache_visit_end(&txn->db->rcache);
    if (!have && have_low && has_bound)
    {
        memcpy(best_sep, low_sep, low_kl);
        best_kl = low_kl;
        memcpy(best_child, low_child, QUIL_FAT_PTR_BYTES(walk->replica_count));
        have = true;
    }
    if (!have || (!iter->_reverse && full && quil_key_cmp_(best_sep, best_kl, iter->_batch_keys[QUIL_RAW_SCAN_BATCH_SIZE - 1U], iter->_batch_kls[QUIL_RAW_SCAN_BATCH_SIZE - 1U]) > 0))
    {
        return QUIL_OK;
    }
    memcpy(picked, best_sep, best_kl);
    *picked_kl = best_kl;
    quil_block_ref_unpack(best_child, walk->replica_count, out_child);
    *out_have = true;
    return QUIL_OK;
}

/* One refill under the iterator's snapshot: a descent to the first key
   after the last one served (or to the seek key), then on through the
   leaves in key order until the batch holds the next keys. A node or record
   below its count that could not be read would make the batch partial,
   which reads as the end of the tree: that ends the scan with QUIL_ERR_IO,
   as does any other failure but a busy cache. Damage passed over in a
   table's tree costs the rows behind it, reported as lost; in an index or
   foreign-key tree it would cost entries its table still holds, so it ends
   the scan with QUIL_ERR_CORRUPT_NEEDS_REPAIR, the tree queued for its
   rebuild. */
static quil_status_t quil_raw_scan_collect_block_(quil_txn_t *txn, quil_raw_iter_t *iter, uint64_t root_block_id, uint8_t replica_count)
{
    uint8_t picked[QUIL_BETREE_MAX_DEPTH + 1U][QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t picked_kl[QUIL_BETREE_MAX_DEPTH + 1U];
    quil_tree_walk_t walk;
    quil_block_ref_t root;
    quil_status_t st = QUIL_OK;
    if (root_block_id == 0U)
    {
        return QUIL_OK;
    }
    memset(picked_kl, 0, sizeof(picked_kl));
    memset(&root, 0, sizeof(root));
    root.replicas[0] = root_block_id;
    if (iter->_has_root_ref && iter->_root_ref.replicas[0] == root_block_id)
    {
        root = iter->_root_ref;
    }
    quil_tree_walk_begin_(&walk, txn->db, &root, replica_count, iter->_owner_id, iter->_opened_commit_seq, quil_txn_own_seq_(txn));
    walk.check_tags = true;
    walk.quiet = iter->_damage_reported != 0U;
    if (walk.root_pending)
    {
        walk.root_pending = false;
        st = quil_tree_walk_enter_(&walk, &root);
    }
    while (st == QUIL_OK && !walk.unreadable && walk.depth > 0U)
    {
        const uint8_t d = (uint8_t)(walk.depth - 1U);
        quil_tree_walk_level_t *level = &walk.path[d];
        quil_block_ref_t child;
        bool have = false;
        if (!level->internal)
        {
            st = quil_raw_scan_collect_leaf_(txn, iter, &walk, level);
            --walk.depth;
            continue;
        }
        st = quil_raw_scan_pick_(txn, iter, &walk, level, picked[d], &picked_kl[d], &child, &have);
        if (st != QUIL_OK || !have)
        {
            --walk.depth;
            continue;
        }
        level->next = 1U;
        if (child.replicas[0] != 0U)
        {
            st = quil_tree_walk_enter_(&walk, &child);
        }
    }
    if (walk.reported != 0U)
    {
        iter->_damage_reported = 1U;
    }
    if (walk.unreadable)
    {
        quil_corruption_report_(txn->db, QUIL_CORRUPTION_PARTIAL_RESULT, QUIL_TABLE_NONE, walk.unreadable_block, 0U);
        st = QUIL_ERR_IO;
    }
    else if (walk.damaged && (iter->_owner_id & 0xC000U) != 0x0000U && (st == QUIL_OK || st == QUIL_ERR_CORRUPT))
    {
        quil_flag_tree_corrupt_for_repair_(txn->db, iter->_owner_id);
        quil_corruption_report_(txn->db, QUIL_CORRUPTION_PARTIAL_RESULT, QUIL_TABLE_NONE, root_block_id, 0U);
        st = QUIL_ERR_CORRUPT_NEEDS_REPAIR;
    }
    else if (st == QUIL_ERR_CORRUPT)
    {
        quil_corruption_report_(txn->db, QUIL_CORRUPTION_PARTIAL_RESULT, QUIL_TABLE_NONE, root_block_id, 0U);
    }
    else if (st == QUIL_OK)
    {
        return QUIL_OK;
    }
    else if (st == QUIL_ERR_BUSY)
    {
        /* The next call walks again. */
        iter->_batch_count = 0U;
        return st;
    }
    iter->_done = 1U;
    return st;
}

static void quil_raw_scan_served_(quil_raw_iter_t *iter, const uint8_t *key, uint32_t key_len)
{
    memcpy(iter->_last_key, key, key_len);
    iter->_last_kl = key_len;
    iter->_has_last = 1U;
}

)C";

// Ends inside the open brace of the snapshot check, so this piece is C only together with
// kRawScanNextBody, which closes it. The check needs all three stored values: the same superblock
// pointer can carry a new commit_seq, and the serial tells apart transactions that share both
// pointer and sequence. An iterator opened at commit 41 and advanced by a transaction at 42 gets
// QUIL_ERR_PARAM. The check comes before the _done test, so a finished iterator is refused as
// well, and a zeroed one that was never opened fails here because its _opened_sb is NULL.
constexpr std::string_view kRawScanNextHead = R"C(quil_status_t quil_raw_scan_next(quil_txn_t *txn, quil_raw_iter_t *iter, void *out_key, uint32_t key_cap, uint32_t *out_key_len, void *out_val, uint32_t val_cap, uint32_t *out_val_len)
{
    uint8_t key[QUIL_BETREE_MAX_PIVOT_BYTES];
    uint8_t ovf_ref[QUIL_OVF_REF_BYTES_MAX];
    quil_block_ref_t leaf;
    uint8_t type = 0U;
    uint8_t key_len = 0U;
    uint16_t value_len = 0U;
    uint32_t pos;
    uint32_t r;
    quil_rcache_status_t cs;
    quil_status_t st;
    if (txn == NULL || iter == NULL || txn->db == NULL || txn->db->init_magic != QUIL_INIT_MAGIC)
    {
        return QUIL_ERR_PARAM;
    }
    if (txn->sb == NULL || txn->sb != iter->_opened_sb || txn->sb->commit_seq != iter->_opened_commit_seq || txn->serial != iter->_opened_serial)
    {
)C";

// Sits inside the mismatch branch and only prints: the QUIL_ERR_PARAM that follows is the same
// with or without it. An iterator whose _opened_sb is NULL, for instance a zeroed one, prints
// nothing, since it has no snapshot to name. The live sequence falls back to 0 when the
// transaction has no superblock, because the branch is also taken for txn->sb == NULL and reading
// commit_seq there would dereference it. The lines use fprintf and stderr, so the emitted C needs
// stdio.h whenever they are written.
constexpr std::string_view kSnapshotMismatchLine = R"C(        if (iter->_opened_sb != NULL)
        {
            fprintf(stderr, "quil_raw_scan_next: iter advanced under a different txn snapshot (opened_seq=%llu live_seq=%llu)\n", (unsigned long long)iter->_opened_commit_seq, (unsigned long long)(txn->sb != NULL ? txn->sb->commit_seq : 0U));
        }
)C";

// Starts in the branch that kRawScanNextHead left open. A refill runs when the batch is used up,
// or when a slot-following iterator sees that txn_frees_ has moved since its batch was filled.
// Setting _batch_index to _batch_count then discards the unread keys without losing their place:
// with 8 keys held and 3 served, the new descent starts from _last_key, the third key, and
// collects what now follows it. So _last_key must be updated on each path that passes a key, the
// damaged record included. A descending scan reads the batch from its end: with 5 keys, index 0 is
// position 4.
constexpr std::string_view kRawScanNextBody = R"C(        /* Refused untouched: the transaction that opened the scan goes on
           with its next row, which a foreign call must not take or end. */
        return QUIL_ERR_PARAM;
    }
    if (iter->_done)
    {
        return QUIL_DONE;
    }
    if (iter->_root == 0U)
    {
        iter->_done = 1U;
        return QUIL_DONE;
    }
    /* A resume key the caller set is compared over its whole length. */
    if (iter->_has_last && iter->_last_kl > QUIL_BETREE_MAX_PIVOT_BYTES)
    {
        iter->_done = 1U;
        return QUIL_ERR_PARAM;
    }
    if (iter->_follows_slot && iter->_batch_frees != txn->db->txn_frees_)
    {
        /* A leaf the batch saved may hold another tree's records now. */
        iter->_batch_index = iter->_batch_count;
    }
    if (iter->_batch_index >= iter->_batch_count)
    {
        iter->_batch_index = 0U;
        iter->_batch_count = 0U;
        iter->_has_threshold = 0U;
        if (iter->_follows_slot)
        {
            iter->_root_ref = *(const quil_block_ref_t *)(const void *)((const uint8_t *)txn->sb + iter->_root_sb_offset);
            iter->_root = iter->_root_ref.replicas[0];
            iter->_batch_frees = txn->db->txn_frees_;
            if (iter->_root == 0U)
            {
                iter->_done = 1U;
                return QUIL_DONE;
            }
        }
        st = quil_raw_scan_collect_block_(txn, iter, iter->_root, iter->_replica_count);
        if (st != QUIL_OK)
        {
            return st;
        }
        if (iter->_batch_count == 0U)
        {
            iter->_done = 1U;
            return QUIL_DONE;
        }
    }
    pos = iter->_reverse ? (uint32_t)iter->_batch_count - 1U - iter->_batch_index : iter->_batch_index;
    /* The saved ids name the leaf; its tag is not known here. */
    memset(&leaf, 0, sizeof(leaf));
    for (r = 0U; r < QUIL_MAX_DATA_REPLICAS; ++r)
    {
        leaf.replicas[r] = iter->_batch_source_rids[pos][r];
    }
    cs = quil_cache_read_leaf_kv(&txn->db->rcache, &leaf, iter->_replica_count, iter->_owner_id, iter->_batch_source_offs[pos], &type, NULL, key, &key_len, (uint8_t *)out_val, out_val != NULL ? val_cap : 0U, &value_len, ovf_ref);
    /* A busy cache leaves the key to the next call. */
    if (cs == QUIL_CACHE_ERR_BUSY)
    {
        return QUIL_ERR_BUSY;
    }
    ++iter->_batch_index;
    if (cs != QUIL_CACHE_OK || (type != QUIL_REC_LEAF_INSERT && type != QUIL_REC_LEAF_INSERT_OVF) || key_len != iter->_batch_kls[pos] || memcmp(key, iter->_batch_keys[pos], key_len) != 0)
    {
        /* The key counts as served: a caller that goes on continues behind it. */
        quil_raw_scan_served_(iter, iter->_batch_keys[pos], iter->_batch_kls[pos]);
        /* A write transaction whose records a failed write lost cannot
           commit: a leaf that no longer reads as it did is that write's. */
        if (QUIL_CALLER_WRITES_(txn->db) && quil_cache_lost_seq(&txn->db->rcache) != 0U)
        {
            return QUIL_ERR_IO;
        }
        quil_corruption_report_(txn->db, QUIL_CORRUPTION_PARTIAL_RESULT, QUIL_TABLE_NONE, leaf.replicas[0], 0U);
        return (cs == QUIL_CACHE_OK || cs == QUIL_CACHE_ERR_CORRUPT) ? QUIL_ERR_CORRUPT : QUIL_ERR_IO;
    }
    if (out_key != NULL)
    {
        memcpy(out_key, key, key_len < key_cap ? key_len : key_cap);
    }
    if (out_key_len != NULL)
    {
        *out_key_len = key_len;
    }
    quil_raw_scan_served_(iter, key, key_len);
    if (type == QUIL_REC_LEAF_INSERT)
    {
        if (out_val_len != NULL)
        {
            *out_val_len = value_len;
        }
        return QUIL_OK;
    }
    return quil_read_row_overflow_(txn, ovf_ref, iter->_replica_count, iter->_owner_id, out_val, val_cap, out_val_len);
}

)C";

// A prefix scan is an ascending raw scan with a filter. quil_raw_scan_open clears the raw
// iterator, so the seek key must be stored after it. With prefix ab, the raw keys a, aa, ab, abc,
// ac fare as follows: a is too short and skipped, aa is below and skipped, ab and abc are handed
// out, ac ends the scan with QUIL_DONE. Stopping there relies on rising keys, so the filter cannot
// run over a descending raw iterator. An empty prefix, for which NULL is allowed, sets no seek key
// and matches each key.
constexpr std::string_view kPrefixScan = R"C(/* Gives a key that passed a filter to the caller: whole, or not at all
   when it is longer than key_cap. */
static quil_status_t quil_scan_hand_out_(const uint8_t *key, uint32_t key_len, uint32_t value_len, void *out_key, uint32_t key_cap, uint32_t *out_key_len, uint32_t *out_val_len)
{
    if (out_key != NULL && key_len <= key_cap && key_len > 0U)
    {
        memcpy(out_key, key, key_len);
    }
    if (out_key_len != NULL)
    {
        *out_key_len = key_len;
    }
    if (out_val_len != NULL)
    {
        *out_val_len = value_len;
    }
    return QUIL_OK;
}

/* Where the first descent of a filtered scan goes: no key below the seek
   key can match. */
static void quil_scan_seek_(quil_raw_iter_t *raw, const uint8_t *key, uint8_t key_len)
{
    if (key_len == 0U)
    {
        return;
    }
    memcpy(raw->_seek_key, key, key_len);
    raw->_seek_kl = key_len;
    raw->_has_seek = 1U;
}

quil_status_t quil_prefix_scan_open(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count, uint16_t root_sb_offset, uint16_t owner_id, const void *prefix, uint8_t prefix_len, quil_prefix_iter_t *iter)
{
    quil_status_t st;
    if (iter == NULL || (prefix == NULL && prefix_len > 0U))
    {
        return QUIL_ERR_PARAM;
    }
    st = quil_raw_scan_open(txn, root_ref, replica_count, root_sb_offset, owner_id, &iter->_raw);
    if (st != QUIL_OK)
    {
        return st;
    }
    memset(iter->_prefix, 0, sizeof(iter->_prefix));
    memset(iter->_pad, 0, sizeof(iter->_pad));
    iter->_prefix_len = prefix_len < QUIL_BETREE_MAX_PIVOT_BYTES ? prefix_len : (uint8_t)QUIL_BETREE_MAX_PIVOT_BYTES;
    if (iter->_prefix_len > 0U)
    {
        memcpy(iter->_prefix, prefix, iter->_prefix_len);
        quil_scan_seek_(&iter->_raw, iter->_prefix, iter->_prefix_len);
    }
    return QUIL_OK;
}

quil_status_t quil_prefix_scan_next(quil_txn_t *txn, quil_prefix_iter_t *iter, void *out_key, uint32_t key_cap, uint32_t *out_key_len, void *out_val, uint32_t val_cap, uint32_t *out_val_len)
{
    uint8_t key[2U * QUIL_BETREE_MAX_PIVOT_BYTES];
    if (iter == NULL)
    {
        return QUIL_ERR_PARAM;
    }
    for (;;)
    {
        uint32_t key_len = 0U;
        uint32_t value_len = 0U;
        int c;
        quil_status_t st = quil_raw_scan_next(txn, &iter->_raw, key, (uint32_t)sizeof(key), &key_len, out_val, val_cap, &value_len);
        if (st != QUIL_OK)
        {
            return st;
        }
        if (key_len < iter->_prefix_len)
        {
            continue;
        }
        c = iter->_prefix_len == 0U ? 0 : memcmp(key, iter->_prefix, iter->_prefix_len);
        if (c < 0)
        {
            continue;
        }
        if (c > 0)
        {
            return QUIL_DONE;
        }
        return quil_scan_hand_out_(key, key_len, value_len, out_key, key_cap, out_key_len, out_val_len);
    }
}

)C";

// Comparing over the bound's own length decides what inclusive means: with upper bound ab, the key
// abz compares equal, so it is handed out when the bound is inclusive and ends the scan when it is
// exclusive. An exclusive lower bound ab passes over ab and abz alike. Keys below the lower bound
// continue the loop, while passing the upper bound returns QUIL_DONE, since the raw scan rises. A
// bound that is present with length 0 differs from an absent one: each key begins with it, so as
// an exclusive bound it rejects every key.
constexpr std::string_view kRangeScan = R"C(quil_status_t quil_range_scan_open(quil_txn_t *txn, const quil_block_ref_t *root_ref, uint8_t replica_count, uint16_t root_sb_offset, uint16_t owner_id, const void *lower, uint8_t lower_len, bool lower_inclusive, bool has_lower, const void *upper, uint8_t upper_len, bool upper_inclusive, bool has_upper, quil_range_iter_t *iter)
{
    quil_status_t st;
    if (iter == NULL || (has_lower && lower == NULL && lower_len > 0U) || (has_upper && upper == NULL && upper_len > 0U))
    {
        return QUIL_ERR_PARAM;
    }
    st = quil_raw_scan_open(txn, root_ref, replica_count, root_sb_offset, owner_id, &iter->_raw);
    if (st != QUIL_OK)
    {
        return st;
    }
    memset(iter->_lower, 0, sizeof(iter->_lower));
    memset(iter->_upper, 0, sizeof(iter->_upper));
    memset(iter->_pad, 0, sizeof(iter->_pad));
    iter->_has_lower = has_lower ? 1U : 0U;
    iter->_has_upper = has_upper ? 1U : 0U;
    iter->_lower_inclusive = lower_inclusive ? 1U : 0U;
    iter->_upper_inclusive = upper_inclusive ? 1U : 0U;
    iter->_lower_len = !has_lower ? 0U : (lower_len < QUIL_BETREE_MAX_PIVOT_BYTES ? lower_len : (uint8_t)QUIL_BETREE_MAX_PIVOT_BYTES);
    iter->_upper_len = !has_upper ? 0U : (upper_len < QUIL_BETREE_MAX_PIVOT_BYTES ? upper_len : (uint8_t)QUIL_BETREE_MAX_PIVOT_BYTES);
    if (iter->_lower_len > 0U)
    {
        uint8_t seek[QUIL_BETREE_MAX_PIVOT_BYTES];
        uint8_t seek_len = iter->_lower_len;
        memcpy(iter->_lower, lower, iter->_lower_len);
        memcpy(seek, iter->_lower, seek_len);
        /* An exclusive bound passes over every key that begins with it: the
           first key that can match is at or above the bound's successor. */
        if (!iter->_lower_inclusive)
        {
            while (seek_len > 0U && seek[seek_len - 1U] == 0xFFU)
            {
                --seek_len;
            }
            if (seek_len > 0U)
            {
                ++seek[seek_len - 1U];
            }
        }
        quil_scan_seek_(&iter->_raw, seek, seek_len);
    }
    if (iter->_upper_len > 0U)
    {
        memcpy(iter->_upper, upper, iter->_upper_len);
    }
    return QUIL_OK;
}

/* A bound takes part over its own length: a key that begins with it
   compares equal to it. */
quil_status_t quil_range_scan_next(quil_txn_t *txn, quil_range_iter_t *iter, void *out_key, uint32_t key_cap, uint32_t *out_key_len, void *out_val, uint32_t val_cap, uint32_t *out_val_len)
{
    uint8_t key[2U * QUIL_BETREE_MAX_PIVOT_BYTES];
    if (iter == NULL)
    {
        return QUIL_ERR_PARAM;
    }
    for (;;)
    {
        uint32_t key_len = 0U;
        uint32_t value_len = 0U;
        int c;
        quil_status_t st = quil_raw_scan_next(txn, &iter->_raw, key, (uint32_t)sizeof(key), &key_len, out_val, val_cap, &value_len);
        if (st != QUIL_OK)
        {
            return st;
        }
        if (iter->_has_lower)
        {
            if (key_len < iter->_lower_len)
            {
                continue;
            }
            c = iter->_lower_len == 0U ? 0 : memcmp(key, iter->_lower, iter->_lower_len);
            if (c < 0 || (c == 0 && !iter->_lower_inclusive))
            {
                continue;
            }
        }
        if (iter->_has_upper)
        {
            if (key_len < iter->_upper_len)
            {
                return QUIL_DONE;
            }
            c = iter->_upper_len == 0U ? 0 : memcmp(key, iter->_upper, iter->_upper_len);
            if (c > 0 || (c == 0 && !iter->_upper_inclusive))
            {
                return QUIL_DONE;
            }
        }
        return quil_scan_hand_out_(key, key_len, value_len, out_key, key_cap, out_key_len, out_val_len);
    }
}

)C";

}  // namespace

// Writes the three scans in dependency order. In the emitted code only the raw scan touches the
// cache and the tree; the prefix and range iterators each embed a raw iterator in _raw and pull
// keys from it one at a time. Snapshot checks, refills and error codes therefore come from
// quil_raw_scan_next for all three kinds, and a status other than QUIL_OK passes through the
// filters unchanged. A caller that uses the single emit methods has to keep the same order.
void RuntimeEmitter::EmitBetreeScan() {
  // Goes first, since both filters call quil_raw_scan_open and quil_raw_scan_next. The filters
  // compare with memcmp over the bound's length and not with quil_key_cmp_, which also ranks a
  // shorter key before a longer one with the same start: for it ab sorts below abc, while for a
  // filter with bound ab both are equal. The two orders fit together because quil_key_cmp_ keeps
  // the keys that share a prefix next to each other, which lets a filter stop at the first key
  // beyond them.
  EmitRawScan();
  // Goes before the range scan, because the static helpers quil_scan_seek_ and quil_scan_hand_out_
  // are defined in this text and the range functions call them. quil_scan_hand_out_ sets the
  // caller's key and lengths only for a key that passed, but the raw scan has been given out_val
  // directly by then. After skipped keys or QUIL_DONE that buffer may hold bytes of a row that did
  // not match, so its content counts only together with QUIL_OK.
  EmitPrefixScan();
  // Goes last: it uses functions from both texts above and defines nothing that they call.
  EmitRangeScan();
}

// Writes the opens, the static helpers and then quil_raw_scan_next, which calls them. A refill
// runs from there to quil_raw_scan_collect_block_, which asks quil_raw_scan_pick_ for a child at
// each internal node and gives each leaf to quil_raw_scan_collect_leaf_; that one passes the
// visible records to quil_raw_batch_take_. The batch stores keys and the places of their records
// but no values, so quil_raw_scan_next reads the record again for each key and checks that its
// type, length and key still agree with what was saved.
void RuntimeEmitter::EmitRawScan() {
  // The pieces below go to one writer with nothing written between them, because a single C
  // function is split over the last three constants and has to arrive in one run.
  CodeWriter& w = Writer();
  // Whether a writer's scan follows its tree hangs on the address in root_ref, not on its value.
  // Only a pointer to the slot inside the working superblock, at root_sb_offset, sets
  // _follows_slot; a local copy of the same reference sets reuse_held_ on the database instead,
  // unless the iterator is cascade_iter_._raw or rebuild_scan_buf_. The descending open must set
  // _reverse after quil_raw_scan_open, which clears the iterator, and before the first next call,
  // since the bound of the descent, the drop threshold and the reading position all depend on it.
  CTextLines::Write(w, kRawScanOpens);
  // A child holds the keys from its separator up to the next, which decides where a descent
  // starts. With separators c, g and p and last key p, an ascending refill starts at p, whose
  // child may hold greater keys, and a descending one at g, as nothing below p lies under p. When
  // an ascending walk moves on to a sibling subtree whose separators all lie above the bound, the
  // fallback to the smallest one enters it at its left edge; without it the subtree would be
  // skipped. Key table and linear pass must choose the same child, also among equal separators.
  CTextLines::Write(w, kRawScanBatch);
  // From here until kRawScanNextBody is written, the output stands inside an unclosed block, so
  // nothing but the diagnostic may go between. The order of the tests in this piece matters too:
  // txn, iter and db are checked for NULL before a field of theirs is read, and txn->sb is checked
  // before its commit_seq.
  CTextLines::Write(w, kRawScanNextHead);
  // InternalAsserts adds the message only. The return statement lives in kRawScanNextBody, which
  // is written in both cases, so the setting does not change what a call returns.
  if (Config().InternalAsserts) CTextLines::Write(w, kSnapshotMismatchLine);
  // The status tells whether the scan can go on. QUIL_ERR_BUSY keeps the position: a busy refill
  // empties the batch so that the next call walks again, and a busy record read leaves
  // _batch_index as it was. Other refill failures set _done, and later calls return QUIL_DONE. A
  // record that no longer matches its saved key returns an error, and the next call continues
  // behind it. Damage passed over is judged by owner id: 0x4003 & 0xC000 is nonzero, so the scan
  // ends for repair; 0x0003 gives zero and the remaining rows are still served.
  CTextLines::Write(w, kRawScanNextBody);
}

// A key that does not fit is still a success: a 12-byte key with key_cap 8 returns QUIL_OK, leaves
// out_key as it was and sets *out_key_len to 12, so the caller has to compare the two.
// quil_raw_scan_next differs and copies the first 8 bytes. In both cases the key counts as served,
// and a second call with a larger buffer gets the next key instead. QUIL_DONE from the filter does
// not mark the raw iterator as done; a repeated call reads on, and as the keys keep rising it
// finds no match.
void RuntimeEmitter::EmitPrefixScan() { CTextLines::Write(Writer(), kPrefixScan); }

// The seek key steers descents made before a key has been served and filters nothing. The leaf it
// leads to may hold lower keys, and quil_raw_batch_take_ accepts them, so quil_range_scan_next
// must test the lower bound itself. For an exclusive bound 0x12 0xFF the trailing 0xFF is cut and
// 0x12 raised, giving the seek key 0x13, above all keys that begin with the bound. This is done on
// a copy, as _lower is still needed for comparing. A bound made of 0xFF bytes alone has no
// successor: seek_len reaches 0 and the scan starts at the tree's first key.
void RuntimeEmitter::EmitRangeScan() { CTextLines::Write(Writer(), kRangeScan); }

}  // namespace quillmark
