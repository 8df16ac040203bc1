#ifndef QUILLMARK_EMIT_LAYOUT_SUPERBLOCK_SLOTS_H_
#define QUILLMARK_EMIT_LAYOUT_SUPERBLOCK_SLOTS_H_

#include <string>
#include <vector>

#include "core/model/table_def.h"

namespace quillmark {

// The roots the generated superblock keeps, numbered from 0 in model order:
// one per table, per secondary index (tables in order, each table's indexes
// in order) and per foreign-key column (tables in order, columns in
// declaration order). The configuration header names the slots and the
// slot tables give their replica counts; both number them from here.
struct SuperblockSlots {
  struct IndexSlot {
    std::string TableName;
    std::string IndexName;
  };
  struct ForeignKeySlot {
    std::string TableName;
    std::string ColumnName;
  };

  std::vector<std::string> Tables;
  std::vector<IndexSlot> Indexes;
  std::vector<ForeignKeySlot> ForeignKeys;

  static SuperblockSlots FromTables(const std::vector<TableDef>& tables);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_SUPERBLOCK_SLOTS_H_
