// The statements that keep a table's derived trees in step with its rows:
// one index entry per index and one reverse entry per non-NULL foreign key,
// added for a row's new image and taken away for its old one.
#include <string>

#include "core/emit/c_name_helper.h"
#include "emit/runtime/derived_tree_names.h"
#include "emit/tables/index_emitter.h"
#include "emit/tables/table_emitter.h"

namespace quillmark {
namespace {

std::string Member(std::string_view row_expr, std::string_view name) {
  return "(" + std::string(row_expr) + ")." + std::string(name);
}

}  // namespace

TableEmitter::IndexEntry TableEmitter::EmitIndexEntry(CodeWriter& writer, const TableDef& table,
                                                      const IndexDef& index,
                                                      std::string_view row_expr,
                                                      std::string_view pk,
                                                      std::string_view key_buffer) {
  const std::string pk_field = Member(row_expr, pk);
  const KeyBytes key = EmitIndexKeyBytes(writer, table, index, row_expr, key_buffer);
  if (index.IsUnique()) {
    // The value is the primary key as the row holds it.
    return {key.pointer, key.length, "&" + pk_field + ", (uint32_t)sizeof(" + pk_field + ")"};
  }
  // The encoded primary key behind the index key keeps entries of equal
  // values apart, in primary-key order.
  writer.Line("uint8_t _idx_cpk[" + std::to_string(key.size) + " + sizeof(" + pk_field + ")];");
  writer.Line("memcpy(_idx_cpk, " + key.pointer + ", " + key.length + ");");
  IndexEmitter::EmitComponentEncode(writer, *table.PrimaryKey(), "&" + pk_field, "_idx_cpk",
                                    key.size);
  return {"_idx_cpk", "(uint32_t)sizeof(_idx_cpk)", "NULL, 0U"};
}

namespace {

// Ends the enclosing function with status when it is not QUIL_OK, after the
// caller's own exit statement.
void ReturnOnFailure(CodeWriter& writer, const std::string& status, std::string_view before) {
  auto failed = writer.If(status + " != QUIL_OK");
  if (!before.empty()) writer.Line(before);
  writer.Line("return " + status + ";");
}

void EmitIndexEntries(CodeWriter& writer, const TableDef& table, std::string_view row_expr,
                      std::string_view pk, bool insert, std::string_view before_return) {
  const std::string message = insert ? "QUIL_MSG_INSERT" : "QUIL_MSG_DELETE";
  const std::string replicas = std::to_string(table.Replicas()) + "U";
  for (const auto& index : table.Indexes()) {
    const std::string offset = IndexEmitter::IndexRootOffsetExpr(table, index);
    const std::string owner = "QUIL_OWNER_INDEX(" + IndexEmitter::SlotMacro(table, index) + ")";
    writer.OpenBlock("");
    const TableEmitter::IndexEntry entry =
        TableEmitter::EmitIndexEntry(writer, table, index, row_expr, pk, "_idx_key");
    // A delete names the key alone.
    writer.Line("quil_status_t _idx_st = quil_derived_insert_msg_with_rebuild(txn, " + offset +
                ", " + message + ", " + entry.key + ", " + entry.key_length + ", " +
                (insert ? entry.value : "NULL, 0U") + ", " + replicas + ", " + owner + ");");
    ReturnOnFailure(writer, "_idx_st", before_return);
    writer.CloseBlock("");
  }
}

void EmitReverseEntries(CodeWriter& writer, const TableDef& table, std::string_view row_expr,
                        bool insert, std::string_view before_return) {
  const std::string message = insert ? "QUIL_MSG_INSERT" : "QUIL_MSG_DELETE";
  const std::string replicas = std::to_string(table.Replicas()) + "U";
  for (const auto& column : table.Columns()) {
    if (!column.ForeignKey()) continue;
    const std::string slot = TableEmitter::FkSlotMacro(table, column);
    const std::string offset = DerivedTreeNames::FkRootOffset(slot);
    writer.OpenBlock("");
    std::optional<CodeWriter::BlockScope> present;
    // A NULL reference has no parent, so no reverse entry.
    if (!column.NotNull()) {
      present.emplace(writer.If("!quil_" + CNameHelper::CName(table.Name()) + "_is_null_" +
                                CNameHelper::CName(column.Name()) + "(&(" +
                                std::string(row_expr) + "))"));
    }
    const KeyBytes key = TableEmitter::EmitReverseKeyBytes(writer, table, column, row_expr, "_fkr_key");
    writer.Line("quil_status_t _fkr_st = quil_derived_insert_msg_with_rebuild(txn, " + offset +
                ", " + message + ", " + key.pointer + ", " + key.length + ", NULL, 0U, " +
                replicas + ", QUIL_OWNER_FK(" + slot + "));");
    ReturnOnFailure(writer, "_fkr_st", before_return);
    present.reset();
    writer.CloseBlock("");
  }
}

}  // namespace

void TableEmitter::EmitIndexInserts(CodeWriter& writer, const TableDef& table,
                                    std::string_view row_expr, std::string_view pk,
                                    std::string_view before_return) {
  EmitIndexEntries(writer, table, row_expr, pk, true, before_return);
}

void TableEmitter::EmitIndexDeletes(CodeWriter& writer, const TableDef& table,
                                    std::string_view row_expr, std::string_view pk,
                                    std::string_view before_return) {
  EmitIndexEntries(writer, table, row_expr, pk, false, before_return);
}

void TableEmitter::EmitFkReverseInserts(CodeWriter& writer, const TableDef& table,
                                        std::string_view row_expr,
                                        std::string_view before_return) {
  EmitReverseEntries(writer, table, row_expr, true, before_return);
}

void TableEmitter::EmitFkReverseDeletes(CodeWriter& writer, const TableDef& table,
                                        std::string_view row_expr,
                                        std::string_view before_return) {
  EmitReverseEntries(writer, table, row_expr, false, before_return);
}

}  // namespace quillmark
