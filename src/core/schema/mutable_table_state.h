#ifndef QUILLMARK_CORE_SCHEMA_MUTABLE_TABLE_STATE_H_
#define QUILLMARK_CORE_SCHEMA_MUTABLE_TABLE_STATE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/table_def.h"
#include "core/schema/alter_table_alter_column_statement.h"
#include "core/schema/column_definition.h"
#include "core/schema/mutable_index_state.h"
#include "core/schema/numbered_place_map.h"

namespace quillmark {

// Working state of one table while the statement history is replayed. Holds
// its own copy of the column list; the statements are never modified.
class MutableTableState {
 public:
  MutableTableState(std::string name, std::vector<ColumnSpec> columns, int32_t expected_rows,
                    int32_t replicas, int32_t line);

  const std::string& Name() const { return name_; }
  void SetExpectedRows(int32_t rows) { expected_rows_ = rows; }
  void SetReplicas(int32_t replicas) { replicas_ = replicas; }

  void AddColumn(const ColumnSpec& column, int32_t line);
  void DropColumn(std::string_view column_name, int32_t line);
  void AlterColumn(const AlterTableAlterColumnStatement& statement, int32_t line);

  // The immutable table with its CREATE INDEX indexes (from the global index
  // map) and the indexes made from UNIQUE columns. Refuses, with the line of
  // the statement responsible, a DEFAULT that does not suit its column and a
  // column or row too large for the generated 32-bit sizes.
  TableDef ToTableDef(const NumberedPlaceMap<MutableIndexState>& indexes) const;

 private:
  size_t FindColumn(std::string_view column_name, int32_t line) const;

  std::string name_;
  std::vector<ColumnSpec> columns_;
  // Per column: the line of the statement that declared or last altered it.
  std::vector<int32_t> column_lines_;
  int32_t expected_rows_;
  int32_t replicas_;
  // Line of the last statement that added or changed a column.
  int32_t last_change_line_;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_MUTABLE_TABLE_STATE_H_
