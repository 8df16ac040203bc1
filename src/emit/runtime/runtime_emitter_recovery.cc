// Derived-tree repair helpers of quil_runtime.c.

#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// Readers call the flag as well as the writer, while the repair machine may
// clear the flags: each flag is one byte, stored atomically where the
// compiler can.
constexpr std::string_view kFlagTreeCorrupt = R"C(#if defined(__GNUC__) || defined(__clang__)
#  define QUIL_REPAIR_FLAG_SET_(p) __atomic_store_n((p), 1U, __ATOMIC_RELAXED)
#else
#  define QUIL_REPAIR_FLAG_SET_(p) ((void)(*(p) = 1U))
#endif

/* The tree engine met a damaged or too deep tree: a table's own tree makes
   the repair machine walk the primary trees again, a derived tree is queued
   for its rebuild. Other owners are ignored. */
static void quil_flag_tree_corrupt_for_repair_(quil_db_t *db, uint16_t owner_id)
{
    const uint32_t kind = (uint32_t)owner_id & 0xC000U;
    const uint32_t slot = (uint32_t)owner_id & 0x3FFFU;
    if (kind == 0x0000U)
    {
        QUIL_REPAIR_FLAG_SET_(&db->retire_pending_remap_);
    }
    else if (kind == 0x4000U && slot < QUIL_SB_INDEX_CAPACITY)
    {
        QUIL_REPAIR_FLAG_SET_(&db->derived_rebuild_pending_index[slot]);
    }
    else if (kind == 0x8000U && slot < QUIL_SB_FK_CAPACITY)
    {
        QUIL_REPAIR_FLAG_SET_(&db->derived_rebuild_pending_fk[slot]);
    }
}

)C";

}  // namespace

// The derived-offset test, the rebuild prototypes, the dispatcher and the
// queue, then the flag the tree engine raises, then the two wrappers.
void RuntimeEmitter::EmitDerivedIndexRepairHelpers() {
  EmitDerivedRebuildDispatch();
  CTextLines::Write(Writer(), kFlagTreeCorrupt);
  EmitDerivedTreeWrappers();
}

}  // namespace quillmark
