/*
 * Plain data for adding one column: the table to change and the full definition of the new column,
 * on top of the common statement part.
 */
#ifndef QUILLMARK_CORE_SCHEMA_ALTER_TABLE_ADD_COLUMN_STATEMENT_H_
#define QUILLMARK_CORE_SCHEMA_ALTER_TABLE_ADD_COLUMN_STATEMENT_H_

#include <cstdint>
#include <string>

#include "core/schema/column_definition.h"
#include "core/schema/schema_statement.h"

namespace quillmark {

// ALTER TABLE name ADD column-definition.
struct AlterTableAddColumnStatement : SchemaStatement {
  std::string TableName;
  ColumnSpec Column;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_ALTER_TABLE_ADD_COLUMN_STATEMENT_H_
