/*
 * Collects the slots in one walk over the tables; an entry's position in its list is its number,
 * so changing the walk's order renumbers the roots.
 */
#include "emit/layout/superblock_slots.h"

namespace quillmark {

SuperblockSlots SuperblockSlots::FromTables(const std::vector<TableDef>& tables) {
  SuperblockSlots slots;
  for (const auto& table : tables) {
    slots.Tables.push_back(table.Name());
    for (const auto& index : table.Indexes()) slots.Indexes.push_back({table.Name(), index.Name()});
    for (const auto& column : table.Columns()) {
      if (column.ForeignKey()) slots.ForeignKeys.push_back({table.Name(), column.Name()});
    }
  }
  return slots;
}

}  // namespace quillmark
