/*
 * What the checks after a power cut read before anything else: every index
 * and foreign-key tree, whole. A cut may tear the tail of a block of such a
 * tree, of one copy or of more, and the reads must answer at once from
 * what was committed, with no rebuild queued and no repair needed.
 * Needs quil_internal.h included first.
 */
#ifndef TORN_TREES_H
#define TORN_TREES_H

#include <stdbool.h>
#include <stddef.h>

/* One derived tree scanned whole. */
static inline void torn_trees_scan(quil_txn_t *txn, const quil_block_ref_t *root, uint8_t replica_count, size_t offset, uint16_t owner_id)
{
    static quil_raw_iter_t iter;
    quil_status_t st;
    if (replica_count == 0U || root->replicas[0] == 0U)
    {
        return;
    }
    st = quil_raw_scan_open(txn, root, replica_count, (uint16_t)offset, owner_id, &iter);
    while (st == QUIL_OK)
    {
        st = quil_raw_scan_next(txn, &iter, NULL, 0U, NULL, NULL, 0U, NULL);
    }
}

static inline quil_status_t torn_trees_read_fn(quil_txn_t *txn, void *ctx)
{
    uint32_t slot;
    (void)ctx;
    for (slot = 0U; slot < QUIL_SB_INDEX_CAPACITY; ++slot)
    {
        torn_trees_scan(txn, &txn->sb->index_roots[slot], quil_sb_index_replica_count_(txn->sb->schema_version, slot), offsetof(quil_superblock_t, index_roots) + slot * sizeof(quil_block_ref_t), QUIL_OWNER_INDEX(slot));
    }
    for (slot = 0U; slot < QUIL_SB_FK_CAPACITY; ++slot)
    {
        torn_trees_scan(txn, &txn->sb->fk_roots[slot], quil_sb_fk_replica_count_(txn->sb->schema_version, slot), offsetof(quil_superblock_t, fk_roots) + slot * sizeof(quil_block_ref_t), QUIL_OWNER_FK(slot));
    }
    return QUIL_OK;
}

/* Index and foreign-key trees queued for a rebuild. */
static inline uint32_t torn_trees_pending(const quil_db_t *db)
{
    uint32_t slot;
    uint32_t queued = 0U;
    for (slot = 0U; slot < QUIL_SB_INDEX_CAPACITY; ++slot)
    {
        queued += db->derived_rebuild_pending_index[slot] != 0U ? 1U : 0U;
    }
    for (slot = 0U; slot < QUIL_SB_FK_CAPACITY; ++slot)
    {
        queued += db->derived_rebuild_pending_fk[slot] != 0U ? 1U : 0U;
    }
    return queued;
}

/* Every index and foreign-key tree read whole after a restart: the
   number of trees the reads queued for a rebuild, which a power cut alone
   never leaves to the repair; *out_read is the read's status. */
static inline uint32_t torn_trees_queued(quil_db_t *db, quil_status_t *out_read)
{
    *out_read = quil_transaction_read(db, torn_trees_read_fn, NULL);
    return torn_trees_pending(db);
}

#endif
