#ifndef QUILLMARK_EMIT_TABLES_TABLE_NAMES_H_
#define QUILLMARK_EMIT_TABLES_TABLE_NAMES_H_

#include <string>
#include <vector>

#include "core/model/column_def.h"
#include "core/model/table_def.h"

namespace quillmark {

// The per-table names every piece of one table's generated code shares,
// worked out once so that no two pieces can spell them differently.
struct TableNames {
  std::string table;      // C name: quil_<table>_insert
  std::string upper;      // schema name upper-cased, not snake-cased: QUIL_TABLE_<upper>_ID
  std::string row_type;   // quil_<table>_row_t
  std::string pk_type;    // C type of the primary key
  std::string pk;         // row member that holds the primary key
  const ColumnDef* key;   // the primary-key column
  std::string slot;       // position in the model's table list, decimal; empty for declarations

  // Names that do not depend on the table's position.
  static TableNames For(const TableDef& table);
  // With the slot: the table's position in tables, found by identity, so
  // that two tables of equal contents still get their own slots.
  static TableNames For(const TableDef& table, const std::vector<TableDef>& tables);

  std::string ReplicasMacro() const { return "QUIL_TABLE_" + upper + "_REPLICAS"; }
  std::string OwnerMacro() const { return "QUIL_OWNER_TABLE_" + upper; }
  std::string IdMacro() const { return "QUIL_TABLE_" + upper + "_ID"; }
  // The table tree's root in the superblock that txn sees.
  std::string RootRef() const { return "txn->sb->table_roots[" + slot + "]"; }
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_TABLES_TABLE_NAMES_H_
