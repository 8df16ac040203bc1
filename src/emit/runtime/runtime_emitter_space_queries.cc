// The space queries of quil_runtime.c and, in builds with internal asserts,
// the debug accessors that the tests of the generated database use.

#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// The free count is what the allocator can still hand out to a transaction
// that is not a delete: a free count that includes bad blocks, the reserve or
// the blocks kept for it would promise blocks that end in QUIL_ERR_FULL.
constexpr std::string_view kSpaceQueries = R"C(/* The allocator's own range and test: data blocks below the reserve that
   are neither in use nor bad, less those it keeps free for the blocks of
   the reserve that deletes have filled. */
uint64_t quil_free_blocks(const quil_db_t *db)
{
    uint64_t free_count;
    uint64_t taken;
    if (db == NULL || db->init_magic != QUIL_INIT_MAGIC)
    {
        return 0U;
    }
    if ((uint64_t)QUIL_RESERVED_BLOCKS >= (uint64_t)QUIL_BLOCK_COUNT)
    {
        return 0U;
    }
    free_count = quil_free_in_(db, (uint64_t)QUIL_BLOCK_COUNT - (uint64_t)QUIL_RESERVED_BLOCKS, UINT64_MAX);
    taken = quil_reserve_taken_(db);
    return free_count > taken ? (free_count - taken) * (uint64_t)QUIL_BLOCKS_PER_LOGICAL : 0U;
}

uint64_t quil_used_blocks(const quil_db_t *db)
{
    uint64_t free_count;
    if (db == NULL || db->init_magic != QUIL_INIT_MAGIC)
    {
        return 0U;
    }
    free_count = quil_free_blocks(db);
    return free_count < (uint64_t)QUIL_PHYSICAL_BLOCK_COUNT ? (uint64_t)QUIL_PHYSICAL_BLOCK_COUNT - free_count : 0U;
}

uint64_t quil_free_bytes(const quil_db_t *db)
{
    return quil_free_blocks(db) * (uint64_t)QUIL_PHYSICAL_BLOCK_SIZE;
}

uint64_t quil_used_bytes(const quil_db_t *db)
{
    return quil_used_blocks(db) * (uint64_t)QUIL_PHYSICAL_BLOCK_SIZE;
}

)C";

// The accessors that read the database return 0 for a NULL or uninitialised one.
// quil_debug_superblock_pack_size also gives 0 when the superblock does not pack, and it calls a
// static function, so this text must stay in the same C file as the codec.
// quil_debug_force_io_outcome saves active_writer_ before it enters as the writer and puts it back
// after leaving; a caller that already is the writer thread takes the direct path, so that its
// role is neither entered twice nor ended early.
constexpr std::string_view kDebugQueries = R"C(uint32_t quil_debug_max_depth(quil_db_t *db)
{
    (void)db;
    return 0U;
}

uint32_t quil_debug_last_full_site(const quil_db_t *db)
{
    if (db == NULL || db->init_magic != QUIL_INIT_MAGIC)
    {
        return 0U;
    }
    return db->debug_last_full_site;
}

size_t quil_debug_superblock_pack_size(const quil_db_t *db)
{
    uint8_t image[QUIL_SB_DISK_BYTES];
    if (db == NULL || db->init_magic != QUIL_INIT_MAGIC)
    {
        return 0U;
    }
    return quil_superblock_pack_(&db->superblock, image);
}

uint32_t quil_debug_subtree_growths(const quil_db_t *db)
{
    if (db == NULL || db->init_magic != QUIL_INIT_MAGIC)
    {
        return 0U;
    }
    return db->debug_subtree_growths;
}

/* Poses as the writer, in the per-thread record too: outside the writer's
   thread a failure is only queued, and the block would not read as bad. Must
   not run beside a write transaction or a repair step. */
void quil_debug_force_io_outcome(quil_db_t *db, uint64_t physical_id, int rc)
{
    bool was_active;
    if (db == NULL || db->init_magic != QUIL_INIT_MAGIC)
    {
        return;
    }
    if (quil_in_writer_thread_(db))
    {
        quil_block_io_outcome_(db, physical_id, rc);
        return;
    }
    was_active = db->active_writer_;
    quil_writer_enter_(db);
    quil_block_io_outcome_(db, physical_id, rc);
    quil_writer_leave_(db);
    db->active_writer_ = was_active;
}

int quil_debug_bad_block_test(const quil_db_t *db, uint64_t physical_id)
{
    if (db == NULL || db->init_magic != QUIL_INIT_MAGIC)
    {
        return 0;
    }
    return quil_bad_block_test_(db, physical_id) ? 1 : 0;
}

uint32_t quil_debug_bad_block_chain_block_count(quil_db_t *db)
{
    if (db == NULL || db->init_magic != QUIL_INIT_MAGIC)
    {
        return 0U;
    }
    return quil_bb_count_chain_blocks_(db);
}

)C";

}  // namespace

// Both texts are fixed: the device's figures reach them through macros such as QUIL_BLOCK_COUNT,
// so a change of configuration needs no change here.
void RuntimeEmitter::EmitSpaceAndDebugQueries() {
  // The allocator counts logical blocks, the results are physical ones. With 1000 free data
  // blocks, 10 of them held back for the reserve and 4 physical blocks to a logical one,
  // quil_free_blocks gives (1000 - 10) * 4 = 3960; on a device of 4400 physical blocks
  // quil_used_blocks then gives 440. Used is the remainder, so the reserve, bad blocks and
  // metadata count as used. It tests the database itself, since a free count of 0 from an
  // uninitialised one would otherwise read as a full device.
  CTextLines::Write(Writer(), kSpaceQueries);
  // The choice is made when the C is generated, not by an #ifdef inside it: getting these
  // functions into an existing output means generating it again.
  if (Config().InternalAsserts) CTextLines::Write(Writer(), kDebugQueries);
}

}  // namespace quillmark
