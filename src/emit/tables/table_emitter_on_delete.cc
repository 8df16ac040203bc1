// The ON DELETE actions a row's delete runs on the rows of other tables (or
// its own) whose foreign keys name the deleted key.
#include "emit/tables/table_emitter.h"

namespace quillmark {

// No action is written yet: a delete leaves referencing rows as they are.
void TableEmitter::EmitFkCascade(CodeWriter& /*writer*/, const TableDef& /*table*/,
                                 const std::vector<TableDef>& /*tables*/,
                                 std::string_view /*key_expr*/,
                                 std::string_view /*before_return*/) {}

}  // namespace quillmark
