#ifndef QUILLMARK_EMIT_TABLES_INDEX_EMITTER_H_
#define QUILLMARK_EMIT_TABLES_INDEX_EMITTER_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/emit/code_writer.h"
#include "core/model/column_def.h"
#include "core/model/index_def.h"
#include "core/model/table_def.h"
#include "emit/tables/key_bytes.h"

namespace quillmark {

// The key format of secondary indexes, from the lookup's parameters and
// back into a scan's out-parameters. A key is one component per key column
// in key order: a nullable column first puts a flag byte (0 present, 1 NULL,
// then a zeroed value slot, so NULL sorts after every value), then the
// value's order-preserving bytes (see KeyComponentEmitter). A primary key
// inside a tree key is encoded the same way, so entries with equal index
// values follow primary-key order.
class IndexEmitter {
 public:
  // The index's key columns, each resolved by name ignoring case to the
  // first such column of the table.
  static std::vector<const ColumnDef*> ResolveKeyColumns(const TableDef& table,
                                                         const IndexDef& index);

  // ByteSize, plus the flag byte of a nullable column.
  static int64_t GetSerializedByteCount(const ColumnDef& column);
  static int64_t GetSerializedKeySize(const std::vector<const ColumnDef*>& columns);
  // A column whose encoded key is its value's own bytes (a NOT NULL uint8 or
  // bool scalar): a one-column key of it needs no buffer.
  static bool IsDirectScalarKeyColumn(const ColumnDef& column);

  // Statements that build the key from the lookup's parameters (<c>, and
  // <c>_is_null for a nullable column) into the local _key.
  static KeyBytes EmitKeyBuild(CodeWriter& writer, const std::vector<const ColumnDef*>& columns);
  // The value part of one component, from the parameter value_name (a
  // scalar by value, an array by pointer).
  static void EmitKeyComponentBuild(CodeWriter& writer, const ColumnDef& column,
                                    std::string_view value_name, std::string_view buffer,
                                    int64_t offset);
  // Statements that take the key in buffer, from start_offset on, apart into
  // the out-parameters out_<c> (and out_<c>_is_null).
  static void EmitKeyDecode(CodeWriter& writer, const std::vector<const ColumnDef*>& columns,
                            std::string_view buffer, int64_t start_offset);
  // The value part of one component into the storage target points to.
  static void EmitKeyComponentDecode(CodeWriter& writer, const ColumnDef& column,
                                     std::string_view target, std::string_view buffer,
                                     int64_t offset);

  // Writes one whole component at offset: for a nullable column the flag
  // byte from null_test and, when NULL, a zeroed slot; otherwise the encoded
  // values at source (a pointer expression to the column's element type).
  static void EmitComponent(CodeWriter& writer, const ColumnDef& column, std::string_view source,
                            std::string_view null_test, std::string_view buffer, int64_t offset);
  // Only the encoded values at source.
  static void EmitComponentEncode(CodeWriter& writer, const ColumnDef& column,
                                  std::string_view source, std::string_view buffer,
                                  int64_t offset);
  // "<buffer> + <offset>", or the buffer alone at offset 0.
  static std::string At(std::string_view buffer, int64_t offset);
  // Elements of the column's value: the array length, 1 for a scalar.
  static int64_t ElementCount(const ColumnDef& column);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_TABLES_INDEX_EMITTER_H_
