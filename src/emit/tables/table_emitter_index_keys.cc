// Index and reverse keys built from a row of the table.
#include <string>

#include "core/emit/c_name_helper.h"
#include "emit/tables/index_emitter.h"
#include "emit/tables/table_emitter.h"

namespace quillmark {
namespace {

// Writes the C code that packs a row's columns into key bytes, for the ordinary indexes and for
// the reverse trees that lead from a parent key to its child rows. The two functions that build a
// whole key hand back its byte count with two C expressions, one for the bytes and one for their
// length, which the caller puts into its own calls. Any buffer they declare lands in the block
// open in the writer, so the expressions hold only there.
std::string Member(std::string_view row_expr, const ColumnDef& column) {
  return "(" + std::string(row_expr) + ")." + CNameHelper::CName(column.Name());
}

// A scalar member is passed by address, an array member as it decays.
std::string MemberSource(std::string_view row_expr, const ColumnDef& column) {
  // Char counts as an array even when its ArrayLength is 0, so it gets no "&".
  const bool scalar = column.ArrayLength() == 0 && column.Type() != QuillType::Char;
  return (scalar ? "&" : "") + Member(row_expr, column);
}

}  // namespace

int64_t TableEmitter::GetSerializedIndexKeyBytes(const ColumnDef& column) {
  return IndexEmitter::GetSerializedByteCount(column);
}

KeyBytes TableEmitter::EmitIndexKeyBytes(CodeWriter& writer, const TableDef& table,
                                         const IndexDef& index, std::string_view row_expr,
                                         std::string_view buffer) {
  const auto columns = IndexEmitter::ResolveKeyColumns(table, index);
  int64_t size = 0;
  for (const ColumnDef* column : columns) size += GetSerializedIndexKeyBytes(*column);
  // A lone direct scalar needs no buffer: the key is the row member itself, so nothing is declared
  // under the name in buffer and row_expr must have an address.
  if (columns.size() == 1 && IndexEmitter::IsDirectScalarKeyColumn(*columns[0])) {
    const std::string member = Member(row_expr, *columns[0]);
    return {size, "&" + member, "sizeof(" + member + ")"};
  }
  writer.Line("uint8_t " + std::string(buffer) + "[" + std::to_string(size) + "];");
  int64_t offset = 0;
  for (const ColumnDef* column : columns) {
    EmitSerializedIndexKeyComponent(writer, table, *column, row_expr, buffer, offset);
    // The step must be the same count that was summed into size. With components of 5 and 9 bytes
    // the array has 14, and the second is written at offset 5.
    offset += GetSerializedIndexKeyBytes(*column);
  }
  return {size, std::string(buffer), std::to_string(size) + "U"};
}

void TableEmitter::EmitSerializedIndexKeyComponent(CodeWriter& writer, const TableDef& table,
                                                   const ColumnDef& column,
                                                   std::string_view row_expr,
                                                   std::string_view buffer, int64_t offset) {
  const std::string null_test = "quil_" + CNameHelper::CName(table.Name()) + "_is_null_" +
                                CNameHelper::CName(column.Name()) + "(&(" +
                                std::string(row_expr) + "))";
  IndexEmitter::EmitComponent(writer, column, MemberSource(row_expr, column), null_test, buffer,
                              offset);
}

// The prefix scans of the ON DELETE actions size their prefix with this too, so writer and reader
// stay in step.
int64_t TableEmitter::ReverseKeyPrefixBytes(const ColumnDef& fk_column) {
  return fk_column.ByteSize();
}

KeyBytes TableEmitter::EmitReverseKeyBytes(CodeWriter& writer, const TableDef& table,
                                           const ColumnDef& fk_column, std::string_view row_expr,
                                           std::string_view buffer) {
  const ColumnDef& key = *table.PrimaryKey();
  const int64_t prefix = ReverseKeyPrefixBytes(fk_column);
  const int64_t size = prefix + key.ByteSize();
  writer.Line("uint8_t " + std::string(buffer) + "[" + std::to_string(size) + "];");
  IndexEmitter::EmitComponentEncode(writer, fk_column, MemberSource(row_expr, fk_column), buffer,
                                    0);
  // The parent's key comes first so that the children of one parent share a prefix. A 4-byte
  // reference and an 8-byte primary key give 12 bytes, with the primary key at offset 4.
  IndexEmitter::EmitComponentEncode(writer, key, MemberSource(row_expr, key), buffer, prefix);
  return {size, std::string(buffer), std::to_string(size) + "U"};
}

void TableEmitter::EmitReverseKeyChildDecode(CodeWriter& writer, const TableDef& table,
                                             const ColumnDef& fk_column, std::string_view buffer,
                                             std::string_view target) {
  IndexEmitter::EmitKeyComponentDecode(writer, *table.PrimaryKey(), target, buffer,
                                       ReverseKeyPrefixBytes(fk_column));
}

}  // namespace quillmark
