/*
 * Plain data naming the index to drop; it has no table field, so the index name stands alone.
 */
#ifndef QUILLMARK_CORE_SCHEMA_DROP_INDEX_STATEMENT_H_
#define QUILLMARK_CORE_SCHEMA_DROP_INDEX_STATEMENT_H_

#include <cstdint>
#include <string>

#include "core/schema/schema_statement.h"

namespace quillmark {

// DROP INDEX name.
struct DropIndexStatement : SchemaStatement {
  std::string IndexName;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_DROP_INDEX_STATEMENT_H_
