/*
 * Plain data whose single own field names the table to drop; the common statement part is
 * inherited.
 */
#ifndef QUILLMARK_CORE_SCHEMA_DROP_TABLE_STATEMENT_H_
#define QUILLMARK_CORE_SCHEMA_DROP_TABLE_STATEMENT_H_

#include <cstdint>
#include <string>

#include "core/schema/schema_statement.h"

namespace quillmark {

// DROP TABLE name.
struct DropTableStatement : SchemaStatement {
  std::string TableName;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_DROP_TABLE_STATEMENT_H_
