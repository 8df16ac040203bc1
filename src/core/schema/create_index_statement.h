#ifndef QUILLMARK_CORE_SCHEMA_CREATE_INDEX_STATEMENT_H_
#define QUILLMARK_CORE_SCHEMA_CREATE_INDEX_STATEMENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/conflict_policy.h"
#include "core/schema/schema_statement.h"

namespace quillmark {

// CREATE [UNIQUE] INDEX name ON table (columns) [ON CONFLICT policy] [REPLICAS n].
struct CreateIndexStatement : SchemaStatement {
  std::string IndexName;
  std::string TableName;
  std::vector<std::string> Columns;
  bool IsUnique = false;
  std::optional<ConflictPolicy> OnConflict;
  int32_t Replicas = 1;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_CREATE_INDEX_STATEMENT_H_
