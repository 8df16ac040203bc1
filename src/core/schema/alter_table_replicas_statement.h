/*
 * Plain data that pairs a table with a replica count, which starts at 0 here, unlike the 2 of
 * CREATE TABLE.
 */
#ifndef QUILLMARK_CORE_SCHEMA_ALTER_TABLE_REPLICAS_STATEMENT_H_
#define QUILLMARK_CORE_SCHEMA_ALTER_TABLE_REPLICAS_STATEMENT_H_

#include <cstdint>
#include <string>

#include "core/schema/schema_statement.h"

namespace quillmark {

// ALTER TABLE name REPLICAS n.
struct AlterTableReplicasStatement : SchemaStatement {
  std::string TableName;
  int32_t Replicas = 0;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_ALTER_TABLE_REPLICAS_STATEMENT_H_
