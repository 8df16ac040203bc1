#ifndef QUILLMARK_EMIT_STORAGE_HEADER_EMITTER_H_
#define QUILLMARK_EMIT_STORAGE_HEADER_EMITTER_H_

#include <string>
#include <vector>

#include "core/emit/code_writer.h"
#include "core/model/column_def.h"
#include "core/model/table_def.h"

namespace quillmark {

// The types every other piece of generated code starts from: status codes,
// the flash callback types, corruption events, the table id type, and one
// public row structure per table with its null-flag macros. Depends on the
// tables only, never on the settings.
class HeaderEmitter {
 public:
  // Tables in model order.
  static std::string EmitTypesHeader(const std::vector<TableDef>& tables);
  // One table's row structure and null-flag macros.
  static void EmitTableRowType(CodeWriter& writer, const TableDef& table);
  // Declaration of a non-varbinary column's field, without the semicolon.
  static std::string ColumnFieldDecl(const ColumnDef& column);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_STORAGE_HEADER_EMITTER_H_
