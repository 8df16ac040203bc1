#ifndef QUILLMARK_CORE_SCHEMA_SCHEMA_MODEL_BUILDER_H_
#define QUILLMARK_CORE_SCHEMA_SCHEMA_MODEL_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/model/schema_model.h"
#include "core/schema/mutable_table_state.h"
#include "core/schema/numbered_place_map.h"
#include "core/schema/schema_statement.h"

namespace quillmark {

// Replays the schema file's statement history into a validated model.
class SchemaModelBuilder {
 public:
  // The validated model of the first `count` statements (schema version
  // `count` when they are all schema statements). Raises
  // SchemaParseException with the failing statement's line, or
  // SchemaValidationException.
  static SchemaModel BuildFromStatements(
      const std::vector<std::unique_ptr<SchemaStatement>>& statements, size_t count);

  // The table's state, or "Table '<name>' does not exist" at the line.
  static MutableTableState& GetTable(NumberedPlaceMap<MutableTableState>& tables,
                                     std::string_view name, int32_t line);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_SCHEMA_MODEL_BUILDER_H_
