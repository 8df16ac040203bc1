/*
 * Writes C statements that pack the column values of an index into one fixed-size key buffer and
 * unpack them again. A nullable column takes a flag byte followed by its value, a NOT NULL column
 * the value alone. Offsets are computed while generating, so building and decoding must walk the
 * same columns in the same order. The conversion of a value is left to the functions named by
 * KeyComponentEmitter.
 */
#include "emit/tables/index_emitter.h"

#include <string>

#include "core/emit/c_name_helper.h"
#include "core/emit/c_unsigned_literal.h"
#include "emit/runtime/key_component_emitter.h"

namespace quillmark {
namespace {

// A scalar parameter is passed by value, an array (char arrays included) by
// pointer.
std::string ParameterSource(const ColumnDef& column, std::string_view name) {
  return (column.ArrayLength() == 0 && column.Type() != QuillType::Char ? "&" : "") +
         std::string(name);
}

}  // namespace

std::vector<const ColumnDef*> IndexEmitter::ResolveKeyColumns(const TableDef& table,
                                                              const IndexDef& index) {
  std::vector<const ColumnDef*> columns;
  // The index's column order becomes the byte order of the key. Later methods dereference each
  // entry, so every name must be a column of the table.
  for (const auto& name : index.Columns()) columns.push_back(table.FindColumn(name));
  return columns;
}

// A 4-byte column takes 4 bytes when NOT NULL and 5 when nullable.
int64_t IndexEmitter::GetSerializedByteCount(const ColumnDef& column) {
  return column.ByteSize() + (column.NotNull() ? 0 : 1);
}

int64_t IndexEmitter::GetSerializedKeySize(const std::vector<const ColumnDef*>& columns) {
  int64_t size = 0;
  for (const ColumnDef* column : columns) size += GetSerializedByteCount(*column);
  return size;
}

// Such a column can serve as the key in place, since its single byte is used as it stands; a
// nullable one cannot, as it needs room for the flag.
bool IndexEmitter::IsDirectScalarKeyColumn(const ColumnDef& column) {
  return column.NotNull() && column.ArrayLength() == 0 &&
         (column.Type() == QuillType::UInt8 || column.Type() == QuillType::Bool);
}

int64_t IndexEmitter::ElementCount(const ColumnDef& column) {
  // Array length 0 marks a scalar, which is converted as one element.
  return column.ArrayLength() > 0 ? column.ArrayLength() : 1;
}

std::string IndexEmitter::At(std::string_view buffer, int64_t offset) {
  return offset == 0 ? std::string(buffer) : std::string(buffer) + " + " + std::to_string(offset);
}

void IndexEmitter::EmitComponentEncode(CodeWriter& writer, const ColumnDef& column,
                                       std::string_view source, std::string_view buffer,
                                       int64_t offset) {
  writer.Line(KeyComponentEmitter::EncodeFunction(column.Type()) + "(" + At(buffer, offset) +
              ", " + std::string(source) + ", " + CUnsignedLiteral::Write(ElementCount(column)) + ");");
}

void IndexEmitter::EmitComponent(CodeWriter& writer, const ColumnDef& column,
                                 std::string_view source, std::string_view null_test,
                                 std::string_view buffer, int64_t offset) {
  if (column.NotNull()) {
    EmitComponentEncode(writer, column, source, buffer, offset);
    return;
  }
  const std::string test(null_test);
  writer.Line(std::string(buffer) + "[" + std::to_string(offset) + "] = (" + test +
              ") ? 1U : 0U;");
  {
    auto is_null = writer.If(test);
    // The key buffer is an uninitialized local, so without the zeros two NULL keys could differ in
    // their value bytes.
    writer.Line("memset(" + At(buffer, offset + 1) + ", 0, " + CUnsignedLiteral::Write(column.ByteSize()) + ");");
  }
  auto present = writer.Else();
  EmitComponentEncode(writer, column, source, buffer, offset + 1);
}

KeyBytes IndexEmitter::EmitKeyBuild(CodeWriter& writer,
                                    const std::vector<const ColumnDef*>& columns) {
  // No statement is written here; the returned expressions refer to the parameter itself.
  if (columns.size() == 1 && IsDirectScalarKeyColumn(*columns[0])) {
    const std::string name = CNameHelper::CName(columns[0]->Name());
    return {GetSerializedKeySize(columns), "&" + name, "sizeof(" + name + ")"};
  }
  const int64_t size = GetSerializedKeySize(columns);
  // The returned expression names this local, so the key must be used in the same C scope, and a
  // scope can hold only one such key.
  writer.Line("uint8_t _key[" + std::to_string(size) + "];");
  int64_t offset = 0;
  for (const ColumnDef* column : columns) {
    const std::string name = CNameHelper::CName(column->Name());
    EmitComponent(writer, *column, ParameterSource(*column, name), name + "_is_null", "_key",
                  offset);
    offset += GetSerializedByteCount(*column);
  }
  return {size, "_key", CUnsignedLiteral::Write(size)};
}

// Writes the value without a null flag; for a nullable column the caller handles the flag and
// passes the offset behind it.
void IndexEmitter::EmitKeyComponentBuild(CodeWriter& writer, const ColumnDef& column,
                                         std::string_view value_name, std::string_view buffer,
                                         int64_t offset) {
  EmitComponentEncode(writer, column, ParameterSource(column, value_name), buffer, offset);
}

void IndexEmitter::EmitKeyDecode(CodeWriter& writer, const std::vector<const ColumnDef*>& columns,
                                 std::string_view buffer, int64_t start_offset) {
  // A nullable 4-byte column at offset 0 has its flag at 0 and its value at 1 to 4, so the next
  // column starts at 5.
  int64_t offset = start_offset;
  for (const ColumnDef* column : columns) {
    const std::string name = CNameHelper::CName(column->Name());
    const std::string target = "out_" + name;
    if (column->NotNull()) {
      EmitKeyComponentDecode(writer, *column, target, buffer, offset);
      offset += column->ByteSize();
      continue;
    }
    // Any nonzero flag reads as NULL.
    const std::string is_null = "_" + name + "_is_null";
    // The column name in the local keeps several nullable columns from clashing in one function.
    writer.Line("bool " + is_null + " = " + std::string(buffer) + "[" + std::to_string(offset) +
                "] != 0U;");
    writer.Line("*out_" + name + "_is_null = " + is_null + ";");
    {
      auto null_value = writer.If(is_null);
      writer.Line("memset(" + target + ", 0, " + CUnsignedLiteral::Write(column->ByteSize()) + ");");
    }
    {
      auto present = writer.Else();
      EmitKeyComponentDecode(writer, *column, target, buffer, offset + 1);
    }
    offset += column->ByteSize() + 1;
  }
}

void IndexEmitter::EmitKeyComponentDecode(CodeWriter& writer, const ColumnDef& column,
                                          std::string_view target, std::string_view buffer,
                                          int64_t offset) {
  writer.Line(KeyComponentEmitter::DecodeFunction(column.Type()) + "(" + At(buffer, offset) +
              ", " + std::string(target) + ", " + CUnsignedLiteral::Write(ElementCount(column)) + ");");
}

}  // namespace quillmark
