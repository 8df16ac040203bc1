/*
 * Produces two matching C texts, a header and a source, for test programs to compile in. Each
 * generated rebuild function forwards to one static C function, which counts the call and hands it
 * to the hook. The header declares the hook and the counter and the source defines them, so a
 * program needs both.
 */
#include "support/rebuild_stand_ins.h"

#include "core/model/name_compare.h"
#include "emit/runtime/derived_tree_names.h"

namespace quillmark::test {

std::string RebuildStandIns::Header() {
  return R"C(#ifndef REBUILD_STAND_INS_H
#define REBUILD_STAND_INS_H
#include <stdbool.h>
#include "quil_internal.h"

/* Rebuilds one derived tree: fk tells an index slot from a foreign-key slot;
   table_slot is the slot of the table that owns the tree. */
typedef quil_status_t (*stand_in_rebuild_fn_t)(quil_db_t *db, bool fk, uint32_t slot, uint32_t table_slot, quil_block_ref_t *out_root_ref);
/* NULL (the start): every rebuild answers QUIL_ERR_CORRUPT. */
extern stand_in_rebuild_fn_t stand_in_rebuild_hook;
/* Calls of any rebuild stand-in. */
extern uint32_t stand_in_rebuild_calls;
#endif
)C";
}

std::string RebuildStandIns::Source(const std::vector<TableDef>& tables) {
  // C zeroes file-scope variables, so the hook starts as NULL and the counter at 0 without
  // initialisers. The counter rises before the NULL test, so refused calls count too.
  std::string text = "#include \"" + std::string(kHeaderName) + "\"\n\n" + R"C(stand_in_rebuild_fn_t stand_in_rebuild_hook;
uint32_t stand_in_rebuild_calls;

static quil_status_t stand_in_rebuild(quil_db_t *db, bool fk, uint32_t slot, uint32_t table_slot, quil_block_ref_t *out_root_ref)
{
    ++stand_in_rebuild_calls;
    if (stand_in_rebuild_hook == NULL)
    {
        return QUIL_ERR_CORRUPT;
    }
    return stand_in_rebuild_hook(db, fk, slot, table_slot, out_root_ref);
}
)C";
  const auto add = [&text](const std::string& name, const std::string& args) {
    text += "\nquil_status_t " + name +
            "(quil_db_t *db, quil_block_ref_t *out_root_ref)\n{\n    return stand_in_rebuild(db, " +
            args + ", out_root_ref);\n}\n";
  };
  // The position in the vector becomes the table slot, hence the need for model order: trees of
  // the second table pass 1U.
  for (size_t slot = 0; slot < tables.size(); ++slot) {
    const TableDef& table = tables[slot];
    const std::string upper = NameCompare::ToUpper(table.Name());
    const std::string table_slot = std::to_string(slot) + "U";
    for (const auto& index : table.Indexes()) {
      // The slot goes out as a constant's name, so the C compiler supplies its number.
      add(DerivedTreeNames::IndexRebuildFnName(table, index),
          "false, QUIL_IDX_" + upper + "_" + NameCompare::ToUpper(index.Name()) + ", " +
              table_slot);
    }
    for (const auto& column : table.Columns()) {
      if (!column.ForeignKey()) continue;
      add(DerivedTreeNames::FkRebuildFnName(table, column),
          "true, QUIL_FK_" + upper + "_" + NameCompare::ToUpper(column.Name()) + ", " +
              table_slot);
    }
  }
  return text;
}

}  // namespace quillmark::test
