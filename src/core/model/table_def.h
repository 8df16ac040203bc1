#ifndef QUILLMARK_CORE_MODEL_TABLE_DEF_H_
#define QUILLMARK_CORE_MODEL_TABLE_DEF_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/column_def.h"
#include "core/model/index_def.h"

namespace quillmark {

// One table of the schema model. Immutable once built.
class TableDef {
 public:
  TableDef(std::string name, std::vector<ColumnDef> columns, std::vector<IndexDef> indexes,
           int32_t expected_rows = 0, int32_t replicas = 2);

  const std::string& Name() const { return name_; }
  const std::vector<ColumnDef>& Columns() const { return columns_; }
  const std::vector<IndexDef>& Indexes() const { return indexes_; }
  int32_t ExpectedRows() const { return expected_rows_; }
  int32_t Replicas() const { return replicas_; }

  // The first primary-key column, or nullptr.
  const ColumnDef* PrimaryKey() const;
  // Null bitmap bytes plus every column's stored size (64-bit, see ColumnDef).
  int64_t RowByteSize() const;
  // Bytes of the row's null bitmap: one bit per nullable column, rounded up.
  int64_t NullBitmapBytes() const;
  bool HasVarBinary() const;
  // Column by name, ignoring case; nullptr when absent.
  const ColumnDef* FindColumn(std::string_view name) const;
  std::string ToString() const;

 private:
  std::string name_;
  std::vector<ColumnDef> columns_;
  std::vector<IndexDef> indexes_;
  int32_t expected_rows_;
  int32_t replicas_;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_MODEL_TABLE_DEF_H_
