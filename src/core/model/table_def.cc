/*
 * Answers lookups and row-size questions by scanning the column list on each call. Returned column
 * pointers point into columns_, so they must not outlive the table. The row size combines the null
 * bitmap with the sizes of the columns.
 */
#include "core/model/table_def.h"

#include <utility>

#include "core/model/name_compare.h"

namespace quillmark {

TableDef::TableDef(std::string name, std::vector<ColumnDef> columns, std::vector<IndexDef> indexes,
                   int32_t expected_rows, int32_t replicas)
    : name_(std::move(name)),
      columns_(std::move(columns)),
      indexes_(std::move(indexes)),
      expected_rows_(expected_rows),
      replicas_(replicas) {}

const ColumnDef* TableDef::PrimaryKey() const {
  for (const auto& column : columns_) {
    if (column.IsPrimaryKey()) return &column;
  }
  return nullptr;
}

int64_t TableDef::RowByteSize() const {
  int64_t sum = 0;
  for (const auto& column : columns_) sum += column.ByteSize();
  return NullBitmapBytes() + sum;
}

int64_t TableDef::NullBitmapBytes() const {
  int64_t nullable = 0;
  for (const auto& column : columns_) {
    if (!column.NotNull()) ++nullable;
  }
  // Adding 7 rounds up to whole bytes: 9 nullable columns give 16 / 8 = 2, and none give 7 / 8 =
  // 0.
  return (nullable + 7) / 8;
}

bool TableDef::HasVarBinary() const {
  for (const auto& column : columns_) {
    if (column.Type() == QuillType::VarBinary) return true;
  }
  return false;
}

const ColumnDef* TableDef::FindColumn(std::string_view name) const {
  for (const auto& column : columns_) {
    if (NameCompare::Equal(column.Name(), name)) return &column;
  }
  return nullptr;
}

std::string TableDef::ToString() const {
  // Tables without a primary key are valid here, so the null result is turned into the text none.
  const ColumnDef* pk = PrimaryKey();
  return "TABLE " + name_ + " (" + std::to_string(columns_.size()) +
         " cols, PK=" + (pk != nullptr ? pk->Name() : std::string("none")) + ")";
}

}  // namespace quillmark
