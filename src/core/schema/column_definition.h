#ifndef QUILLMARK_CORE_SCHEMA_COLUMN_DEFINITION_H_
#define QUILLMARK_CORE_SCHEMA_COLUMN_DEFINITION_H_

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/conflict_policy.h"
#include "core/model/on_delete_action.h"
#include "core/model/quill_type.h"

namespace quillmark {

// One column definition as written in CREATE TABLE or ALTER TABLE ... ADD.
struct ColumnSpec {
  std::string Name;
  QuillType Type = QuillType::UInt8;
  int32_t ArrayLength = 0;
  bool IsPrimaryKey = false;
  // Exactly as written; the model adds the primary key.
  bool NotNull = false;
  std::optional<std::string> DefaultValue;
  std::optional<double> RangeMin;
  std::optional<double> RangeMax;
  std::optional<std::string> ReferencedTable;
  std::optional<std::string> ReferencedColumn;
  OnDeleteAction OnDelete = OnDeleteAction::Restrict;
  bool IsUnique = false;
  std::optional<ConflictPolicy> OnConflict;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_COLUMN_DEFINITION_H_
