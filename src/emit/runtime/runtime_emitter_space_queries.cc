// The space queries of quil_runtime.c and, in builds with internal asserts,
// the debug accessors that the tests of the generated database use.

#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// The free count is what the allocator can still hand out to a transaction
// that is not a delete: a free count that includes bad blocks or the reserve
// would promise blocks that end in QUIL_ERR_FULL.
constexpr std::string_view kSpaceQueries = R"C(/* The bits of in-use word w that name blocks in [first, limit); first lies
   in word w or before it, limit after its first bit. */
static uint32_t quil_space_word_mask_(uint32_t w, uint64_t first, uint64_t limit)
{
    uint64_t lo = (uint64_t)w * 32U;
    uint32_t mask = 0xFFFFFFFFU;
    if (first > lo)
    {
        mask &= 0xFFFFFFFFU << (uint32_t)(first - lo);
    }
    if (limit < lo + 32U)
    {
        mask &= (uint32_t)((UINT64_C(1) << (uint32_t)(limit - lo)) - 1U);
    }
    return mask;
}

static bool quil_space_any_bad_(const quil_db_t *db)
{
    uint32_t w;
    for (w = 0U; w < (uint32_t)QUIL_ARRAY_LEN(db->bad_block_bitmap); ++w)
    {
        if (db->bad_block_bitmap[w] != 0U)
        {
            return true;
        }
    }
    return false;
}

/* The allocator's own range and test: data blocks below the reserve, a
   block counted only when it is neither in use nor bad at its permuted
   position. Bad blocks are rare, so the permutation is evaluated only when
   there is one. */
uint64_t quil_free_blocks(const quil_db_t *db)
{
    const uint64_t first = (uint64_t)QUIL_METADATA_BLOCKS;
    uint64_t limit;
    uint64_t free_count = 0U;
    bool any_bad;
    uint32_t w;
    if (db == NULL || db->init_magic != QUIL_INIT_MAGIC)
    {
        return 0U;
    }
    if ((uint64_t)QUIL_RESERVED_BLOCKS >= (uint64_t)QUIL_BLOCK_COUNT)
    {
        return 0U;
    }
    limit = (uint64_t)QUIL_BLOCK_COUNT - (uint64_t)QUIL_RESERVED_BLOCKS;
    if (limit <= first)
    {
        return 0U;
    }
    any_bad = quil_space_any_bad_(db);
    for (w = (uint32_t)(first >> 5); (uint64_t)w * 32U < limit; ++w)
    {
        uint32_t free_bits = ~db->in_use_bitmap[w] & quil_space_word_mask_(w, first, limit);
        uint32_t bit;
        if (!any_bad)
        {
            free_count += quil_popcount32_(free_bits);
            continue;
        }
        for (bit = 0U; free_bits != 0U; ++bit, free_bits >>= 1)
        {
            if ((free_bits & 1U) != 0U && !quil_bad_block_test_(db, quil_logical_to_physical_block((uint64_t)w * 32U + bit)))
            {
                ++free_count;
            }
        }
    }
    return free_count * (uint64_t)QUIL_BLOCKS_PER_LOGICAL;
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

void RuntimeEmitter::EmitSpaceAndDebugQueries() {
  CTextLines::Write(Writer(), kSpaceQueries);
  if (Config().InternalAsserts) CTextLines::Write(Writer(), kDebugQueries);
}

}  // namespace quillmark
