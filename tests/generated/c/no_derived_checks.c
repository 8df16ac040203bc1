/* The derived-tree layer of a schema without indexes or foreign keys: the
 * dispatcher answers QUIL_ERR_CORRUPT for every offset and changes no root,
 * and lookups through the wrapper still read a table's tree. Compiled in one
 * translation unit with the emitted runtime text. */
#include "generated/c/tree_blocks.h"

/* The table code is not linked: the repair machine's row delete. */
quil_status_t quil_repair_delete_row_(quil_db_t *d, quil_table_id_t table_id, const uint8_t *key, uint8_t klen)
{
    (void)d;
    (void)table_id;
    (void)key;
    (void)klen;
    return QUIL_ERR_CORRUPT;
}

int main(void)
{
    quil_txn_t t = {&db, &db.superblock, 0U};
    quil_writer_ctx_t txn;
    quil_superblock_t before;
    uint32_t offset;
    uint32_t wrong = 0U;
    uint8_t k[4];
    uint8_t v[4];
    uint32_t len = 0U;
    format_database();
    CHECK(quil_transaction_write_begin_(&db, &txn) == QUIL_OK);
    key_bytes(7U, k);
    CHECK(quil_betree_insert_msg(&t, &db.superblock.table_roots[0], QUIL_MSG_INSERT, k, 4U, k, 4U, &db.superblock.table_roots[0], 1U, QUIL_OWNER_TABLE(0U)) == QUIL_OK);
    before = db.superblock;
    for (offset = 0U; offset <= 0xFFFFU; ++offset)
    {
        wrong += quil_rebuild_derived_root_locked_(&t, (uint16_t)offset) == QUIL_ERR_CORRUPT ? 0U : 1U;
    }
    CHECK(wrong == 0U);
    CHECK(memcmp(&before, &db.superblock, sizeof(before)) == 0);
    CHECK(quil_derived_lookup_with_rebuild(&t, (uint16_t)offsetof(quil_superblock_t, table_roots), 1U, k, 4U, v, 4U, &len, QUIL_OWNER_TABLE(0U)) == QUIL_OK && len == 4U && memcmp(k, v, 4U) == 0);
    CHECK(quil_transaction_write_commit_(&db, &txn, QUIL_OK) == QUIL_OK);
    /* A repair cycle spends one step in each of the two derived-tree
       phases, which only move on. */
    CHECK(quil_repair_full(&db) == QUIL_OK);
    {
        uint32_t in_rebuild = 0U;
        uint32_t in_verify = 0U;
        uint32_t steps = 0U;
        do
        {
            const uint8_t phase = db.repair_phase;
            CHECK(quil_repair_step(&db) == QUIL_OK);
            in_rebuild += phase == QUIL_REPAIR_PHASE_REBUILD_PRESENT ? 1U : 0U;
            in_verify += phase == QUIL_REPAIR_PHASE_INDEX_VERIFY ? 1U : 0U;
        } while (db.repair_phase != QUIL_REPAIR_PHASE_DONE && ++steps < 100000U);
        CHECK(in_rebuild == 1U && in_verify == 1U);
    }
    CHECK(reports == 0U);
    flash_sim_destroy(sim);
    return check_report();
}
