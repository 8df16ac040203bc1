#ifndef QUILLMARK_CORE_SCHEMA_QUERY_DEF_STATEMENT_H_
#define QUILLMARK_CORE_SCHEMA_QUERY_DEF_STATEMENT_H_

#include <cstdint>
#include <string>

#include "core/schema/schema_statement.h"

namespace quillmark {

// QUERY name body: one named query at the end of the file.
struct QueryDefStatement : SchemaStatement {
  std::string Name;
  std::string Sql;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_QUERY_DEF_STATEMENT_H_
