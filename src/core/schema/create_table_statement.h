#ifndef QUILLMARK_CORE_SCHEMA_CREATE_TABLE_STATEMENT_H_
#define QUILLMARK_CORE_SCHEMA_CREATE_TABLE_STATEMENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/schema/column_definition.h"
#include "core/schema/schema_statement.h"

namespace quillmark {

// CREATE TABLE name (columns) [EXPECT n] [REPLICAS n].
struct CreateTableStatement : SchemaStatement {
  std::string TableName;
  std::vector<ColumnSpec> Columns;
  int32_t ExpectedRows = 0;
  int32_t Replicas = 2;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_CREATE_TABLE_STATEMENT_H_
