/* Small stand-ins for the durability functions that the runtime helpers and
 * the tree engine call, compiled in the same translation unit as the emitted
 * runtime text (the file-local ones must be). */

/* The sanity checks of internal-assert builds, which check nothing yet. */
static void quil_assert_superblock_sane_(const quil_txn_t *txn)
{
    (void)txn;
}

static void quil_assert_db_sane_(quil_txn_t *txn)
{
    (void)txn;
}

/* The repair flag records its calls; the tests check them. */
static uint32_t stand_in_flag_calls;
static uint16_t stand_in_flag_owner;

static void quil_flag_tree_corrupt_for_repair_(quil_db_t *db, uint16_t owner_id)
{
    (void)db;
    ++stand_in_flag_calls;
    stand_in_flag_owner = owner_id;
}
