/*
 * What the checks after a power cut do as an application does. A cut may
 * tear the tail of a block of an index or foreign-key tree of one copy,
 * which no read can tell from damage that took the block's last records:
 * the reads that meet it answer QUIL_ERR_CORRUPT_NEEDS_REPAIR (a scan
 * reports a partial result too) and queue the tree's rebuild, and the
 * application runs the repair, which rebuilds it from its table, before it
 * reads again. A tree of more copies is never torn so by one cut: its
 * copies are written in turn, and a copy the cut left whole shows it.
 * Needs quil_internal.h included first.
 */
#ifndef TORN_TREES_H
#define TORN_TREES_H

#include <stdbool.h>
#include <stddef.h>

/* One derived tree scanned whole. */
static void torn_trees_scan(quil_txn_t *txn, const quil_block_ref_t *root, uint8_t replica_count, size_t offset, uint16_t owner_id)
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

static quil_status_t torn_trees_read_fn(quil_txn_t *txn, void *ctx)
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

/* Every index and foreign-key tree read whole after a restart; when that
   queued a rebuild, the repair. Whether it ran; *out_of_more counts the
   trees queued that are of more than one copy, and *out_repair is the
   repair's status. */
static bool torn_trees_repair(quil_db_t *db, uint32_t *out_of_more, quil_status_t *out_repair)
{
    uint32_t slot;
    bool queued = false;
    *out_of_more = 0U;
    *out_repair = quil_transaction_read(db, torn_trees_read_fn, NULL);
    for (slot = 0U; slot < QUIL_SB_INDEX_CAPACITY; ++slot)
    {
        if (db->derived_rebuild_pending_index[slot] != 0U)
        {
            queued = true;
            *out_of_more += quil_sb_index_replica_count_(db->superblock.schema_version, slot) != 1U ? 1U : 0U;
        }
    }
    for (slot = 0U; slot < QUIL_SB_FK_CAPACITY; ++slot)
    {
        if (db->derived_rebuild_pending_fk[slot] != 0U)
        {
            queued = true;
            *out_of_more += quil_sb_fk_replica_count_(db->superblock.schema_version, slot) != 1U ? 1U : 0U;
        }
    }
    if (queued && *out_repair == QUIL_OK)
    {
        *out_repair = quil_repair_full(db);
    }
    return queued;
}

#endif
