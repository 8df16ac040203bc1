#ifndef QUILLMARK_CORE_SCHEMA_DROP_COLUMN_STATEMENT_H_
#define QUILLMARK_CORE_SCHEMA_DROP_COLUMN_STATEMENT_H_

#include <cstdint>
#include <string>

#include "core/schema/schema_statement.h"

namespace quillmark {

// ALTER TABLE name DROP COLUMN column.
struct DropColumnStatement : SchemaStatement {
  std::string TableName;
  std::string ColumnName;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_DROP_COLUMN_STATEMENT_H_
