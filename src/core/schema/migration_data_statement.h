#ifndef QUILLMARK_CORE_SCHEMA_MIGRATION_DATA_STATEMENT_H_
#define QUILLMARK_CORE_SCHEMA_MIGRATION_DATA_STATEMENT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/query_kind.h"
#include "core/schema/missing_policy.h"
#include "core/schema/schema_statement.h"

namespace quillmark {

// An INSERT, UPDATE or DELETE among the schema statements; only counted as a version step.
struct MigrationDataStatement : SchemaStatement {
  QueryKind Kind = QueryKind::Insert;
  std::string Sql;
  std::optional<MissingPolicy> OnMissing;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_MIGRATION_DATA_STATEMENT_H_
