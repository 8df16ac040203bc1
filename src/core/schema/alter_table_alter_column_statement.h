/*
 * Plain data for changing a column's type: the column, its new type and array length, and what to
 * do on narrowing.
 */
#ifndef QUILLMARK_CORE_SCHEMA_ALTER_TABLE_ALTER_COLUMN_STATEMENT_H_
#define QUILLMARK_CORE_SCHEMA_ALTER_TABLE_ALTER_COLUMN_STATEMENT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/quill_type.h"
#include "core/schema/narrowing_policy.h"
#include "core/schema/schema_statement.h"

namespace quillmark {

// ALTER TABLE name ALTER column type [ON NARROW policy].
struct AlterTableAlterColumnStatement : SchemaStatement {
  std::string TableName;
  std::string ColumnName;
  QuillType NewType = QuillType::UInt8;
  int32_t NewArrayLength = 0;
  // Empty means that no policy was set, which stays distinct from each policy value.
  std::optional<NarrowingPolicy> OnNarrow;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_ALTER_TABLE_ALTER_COLUMN_STATEMENT_H_
