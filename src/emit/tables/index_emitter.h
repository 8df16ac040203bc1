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
  // The index's declarations with their section markers: the iterator type
  // (detail) and the prototypes of its four functions (internal).
  static std::string EmitHeader(const TableDef& table, const IndexDef& index);
  // The index's part of quil_indexes.c: lookup, both scan opens, scan step.
  static std::string EmitSource(const TableDef& table, const IndexDef& index);
  // quil_index_<table>_<index>: the prefix of every name the index's
  // functions carry; the query code calls them by it.
  static std::string IndexFileName(const TableDef& table, const IndexDef& index);
  // QUIL_IDX_<TABLE>_<INDEX>, the index's slot in index_roots, and
  // QUIL_OWNER_INDEX_<TABLE>_<INDEX>, the owner id of its tree's records.
  static std::string SlotMacro(const TableDef& table, const IndexDef& index);
  static std::string OwnerMacro(const TableDef& table, const IndexDef& index);
  // The byte offset of the index's root inside quil_superblock_t, as a
  // uint16_t: the name of its tree in rebuild requests.
  static std::string IndexRootOffsetExpr(const TableDef& table, const IndexDef& index);
  // The key parameters of _lookup and the out-parameters of _scan_next,
  // each list ending with the primary key's out-parameter.
  static std::string BuildKeyParams(const TableDef& table, const IndexDef& index);
  static std::string BuildKeyOutParams(const TableDef& table, const IndexDef& index);
  // The answer to an index entry of the wrong shape: the tree named by
  // root_offset is queued for rebuild, the damage reported against block,
  // and the enclosing function returns QUIL_ERR_CORRUPT_NEEDS_REPAIR.
  static void EmitMalformedEntry(CodeWriter& writer, std::string_view db,
                                 std::string_view root_offset, std::string_view block);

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
