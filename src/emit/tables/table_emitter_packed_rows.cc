// Packed rows: the stored form of a row of a table with varbinary columns,
// which keeps only the used bytes of each varbinary value. Fields follow one
// another without gaps: the null bits, then per column in declaration order
// the member's bytes, or for a varbinary column an 8-byte length L (at most
// the column's maximum) and L data bytes.
#include <string>

#include "core/emit/c_name_helper.h"
#include "core/emit/c_unsigned_literal.h"
#include "emit/tables/table_emitter.h"

namespace quillmark {
namespace {

}  // namespace

void TableEmitter::EmitPackFunction(CodeWriter& writer, const TableDef& table,
                                    const TableNames& names) {
  writer.Line("static uint32_t quil_" + names.table + "_pack_row_(const " + names.row_type +
              " *row, uint8_t *buf)");
  writer.OpenBlock("");
  writer.Line("uint32_t _pos = 0U;");
  if (const int64_t null_bytes = table.NullBitmapBytes(); null_bytes > 0) {
    writer.Line("memcpy(buf, row->_null_bits, " + CUnsignedLiteral::Write(null_bytes) + ");");
    writer.Line("_pos += " + CUnsignedLiteral::Write(null_bytes) + ";");
  }
  for (const auto& column : table.Columns()) {
    const std::string c = CNameHelper::CName(column.Name());
    if (column.Type() != QuillType::VarBinary) {
      writer.Line("memcpy(buf + _pos, &row->" + c + ", sizeof(row->" + c + "));");
      writer.Line("_pos += (uint32_t)sizeof(row->" + c + ");");
      continue;
    }
    // A length above the maximum is cut to it: the member holds no more.
    const std::string max = CUnsignedLiteral::Write(column.ArrayLength());
    const std::string len = "_" + c + "_pack_len";
    writer.Line("uint64_t " + len + " = (row->" + c + "_len < " + max + ") ? row->" + c +
                "_len : " + max + ";");
    writer.Line("memcpy(buf + _pos, &" + len + ", 8U);");
    writer.Line("_pos += 8U;");
    writer.Line("memcpy(buf + _pos, row->" + c + ", (size_t)" + len + ");");
    writer.Line("_pos += (uint32_t)" + len + ";");
  }
  writer.Line("return _pos;");
  writer.CloseBlock("");
  writer.Blank();
}

// Every field is tested against buf_len before it is read: a stored value
// cut short anywhere is refused, never completed from bytes behind it.
// _pos never passes buf_len, so buf_len - _pos cannot wrap.
void TableEmitter::EmitUnpackFunction(CodeWriter& writer, const TableDef& table,
                                      const TableNames& names) {
  writer.Line("static bool quil_" + names.table + "_unpack_row_(const uint8_t *buf, uint32_t " +
              "buf_len, " + names.row_type + " *row)");
  writer.OpenBlock("");
  writer.Line("uint32_t _pos = 0U;");
  writer.Line("memset(row, 0, sizeof(*row));");
  const auto refuse_unless_room = [&writer](const std::string& size) {
    auto scope = writer.If("buf_len - _pos < " + size);
    writer.Line("return false;");
  };
  if (const int64_t null_bytes = table.NullBitmapBytes(); null_bytes > 0) {
    refuse_unless_room(CUnsignedLiteral::Write(null_bytes));
    writer.Line("memcpy(row->_null_bits, buf, " + CUnsignedLiteral::Write(null_bytes) + ");");
    writer.Line("_pos += " + CUnsignedLiteral::Write(null_bytes) + ";");
  }
  for (const auto& column : table.Columns()) {
    const std::string c = CNameHelper::CName(column.Name());
    if (column.Type() != QuillType::VarBinary) {
      refuse_unless_room("sizeof(row->" + c + ")");
      writer.Line("memcpy(&row->" + c + ", buf + _pos, sizeof(row->" + c + "));");
      writer.Line("_pos += (uint32_t)sizeof(row->" + c + ");");
      continue;
    }
    refuse_unless_room("8U");
    writer.Line("memcpy(&row->" + c + "_len, buf + _pos, 8U);");
    writer.Line("_pos += 8U;");
    // The maximum is tested first, so the length fits 32 bits when it is
    // compared with the room left.
    {
      auto scope = writer.If("row->" + c + "_len > " + CUnsignedLiteral::Write(column.ArrayLength()) +
                             " || buf_len - _pos < (uint32_t)row->" + c + "_len");
      writer.Line("return false;");
    }
    writer.Line("memcpy(row->" + c + ", buf + _pos, (size_t)row->" + c + "_len);");
    writer.Line("_pos += (uint32_t)row->" + c + "_len;");
  }
  writer.Line("return true;");
  writer.CloseBlock("");
  writer.Blank();
}

}  // namespace quillmark
