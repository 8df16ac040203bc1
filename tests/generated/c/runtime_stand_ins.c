/* Small stand-ins for the tree-engine and durability functions that the
 * runtime helpers call, compiled in the same translation unit as the emitted
 * helper text (the file-local ones must be). */

static uint32_t stand_in_sb_writes;
static bool stand_in_sb_write_fails;

/* Raises the floor as the real superblock write does, then "persists". */
static quil_status_t quil_superblock_write(quil_db_t *db)
{
    uint64_t floor = db->seq_high_water + QUIL_SEQ_RESERVATION_BATCH;
    if (floor > db->superblock.seq_floor)
    {
        db->superblock.seq_floor = floor;
    }
    ++stand_in_sb_writes;
    return stand_in_sb_write_fails ? QUIL_ERR_IO : QUIL_OK;
}

/* First free data block that is not marked bad. */
quil_status_t quil_alloc_block(quil_db_t *db, uint64_t *out_block_id)
{
    uint64_t id;
    for (id = QUIL_METADATA_BLOCKS; id < QUIL_BLOCK_COUNT; ++id)
    {
        if (!quil_in_use_bitmap_test_(db, id) && !quil_bad_block_test_(db, quil_logical_to_physical_block(id)))
        {
            quil_in_use_bitmap_set_(db, id);
            quil_retire_bitmap_set_(db->alloc_bitmap_txn, id);
            *out_block_id = id;
            return QUIL_OK;
        }
    }
    return QUIL_ERR_FULL;
}

void quil_free_block(quil_db_t *db, uint64_t block_id)
{
    quil_in_use_bitmap_clear_(db, block_id);
    quil_retire_bitmap_clear_(db->retire_bitmap_txn, block_id);
    quil_retire_bitmap_clear_(db->retire_bitmap_aged, block_id);
}
