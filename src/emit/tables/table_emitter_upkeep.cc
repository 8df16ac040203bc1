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

// Opens the block of the entry at position in the upkeep order: a bare one,
// or one skipped when the entry's flag in unchanged is set.
CodeWriter::BlockScope OpenEntry(CodeWriter& writer, std::string_view unchanged, int position) {
  if (unchanged.empty()) {
    writer.OpenBlock("");
    return CodeWriter::BlockScope(writer, "");
  }
  return writer.If("!" + std::string(unchanged) + "[" + std::to_string(position) + "]");
}

void EmitIndexEntries(CodeWriter& writer, const TableDef& table, std::string_view row_expr,
                      std::string_view pk, bool insert, std::string_view before_return,
                      std::string_view unchanged) {
  const std::string message = insert ? "QUIL_MSG_INSERT" : "QUIL_MSG_DELETE";
  const std::string replicas = std::to_string(table.Replicas()) + "U";
  int position = 0;
  for (const auto& index : table.Indexes()) {
    const std::string offset = IndexEmitter::IndexRootOffsetExpr(table, index);
    const std::string owner = "QUIL_OWNER_INDEX(" + IndexEmitter::SlotMacro(table, index) + ")";
    auto entry_block = OpenEntry(writer, unchanged, position++);
    const TableEmitter::IndexEntry entry =
        TableEmitter::EmitIndexEntry(writer, table, index, row_expr, pk, "_idx_key");
    // A delete names the key alone.
    writer.Line("quil_status_t _idx_st = quil_derived_insert_msg_with_rebuild(txn, " + offset +
                ", " + message + ", " + entry.key + ", " + entry.key_length + ", " +
                (insert ? entry.value : "NULL, 0U") + ", " + replicas + ", " + owner + ");");
    ReturnOnFailure(writer, "_idx_st", before_return);
  }
}

std::string NullFlagTest(const TableDef& table, const ColumnDef& column, std::string_view row_expr) {
  return "quil_" + CNameHelper::CName(table.Name()) + "_is_null_" +
         CNameHelper::CName(column.Name()) + "(&(" + std::string(row_expr) + "))";
}

void EmitReverseEntries(CodeWriter& writer, const TableDef& table, std::string_view row_expr,
                        bool insert, std::string_view before_return, std::string_view unchanged) {
  const std::string message = insert ? "QUIL_MSG_INSERT" : "QUIL_MSG_DELETE";
  const std::string replicas = std::to_string(table.Replicas()) + "U";
  int position = static_cast<int>(table.Indexes().size());
  for (const auto& column : table.Columns()) {
    if (!column.ForeignKey()) continue;
    const std::string slot = TableEmitter::FkSlotMacro(table, column);
    const std::string offset = DerivedTreeNames::FkRootOffset(slot);
    auto entry_block = OpenEntry(writer, unchanged, position++);
    std::optional<CodeWriter::BlockScope> present;
    // A NULL reference has no parent, so no reverse entry.
    if (!column.NotNull()) present.emplace(writer.If("!" + NullFlagTest(table, column, row_expr)));
    const KeyBytes key = TableEmitter::EmitReverseKeyBytes(writer, table, column, row_expr, "_fkr_key");
    writer.Line("quil_status_t _fkr_st = quil_derived_insert_msg_with_rebuild(txn, " + offset +
                ", " + message + ", " + key.pointer + ", " + key.length + ", NULL, 0U, " +
                replicas + ", QUIL_OWNER_FK(" + slot + "));");
    ReturnOnFailure(writer, "_fkr_st", before_return);
  }
}

}  // namespace

void TableEmitter::EmitIndexInserts(CodeWriter& writer, const TableDef& table,
                                    std::string_view row_expr, std::string_view pk,
                                    std::string_view before_return,
                                    std::string_view unchanged) {
  EmitIndexEntries(writer, table, row_expr, pk, true, before_return, unchanged);
}

void TableEmitter::EmitIndexDeletes(CodeWriter& writer, const TableDef& table,
                                    std::string_view row_expr, std::string_view pk,
                                    std::string_view before_return,
                                    std::string_view unchanged) {
  EmitIndexEntries(writer, table, row_expr, pk, false, before_return, unchanged);
}

void TableEmitter::EmitFkReverseInserts(CodeWriter& writer, const TableDef& table,
                                        std::string_view row_expr,
                                        std::string_view before_return,
                                        std::string_view unchanged) {
  EmitReverseEntries(writer, table, row_expr, true, before_return, unchanged);
}

void TableEmitter::EmitFkReverseDeletes(CodeWriter& writer, const TableDef& table,
                                        std::string_view row_expr,
                                        std::string_view before_return,
                                        std::string_view unchanged) {
  EmitReverseEntries(writer, table, row_expr, false, before_return, unchanged);
}

int TableEmitter::DerivedEntryCount(const TableDef& table) {
  int count = static_cast<int>(table.Indexes().size());
  for (const auto& column : table.Columns()) {
    if (column.ForeignKey()) ++count;
  }
  return count;
}

// An entry is written as a delete of the old one and an insert of the new
// one; when both are the same bytes the pair would only copy blocks of the
// derived tree. The primary key is the same in both rows, so an index entry
// is the same when its index key is, and a reverse entry when the column
// value and its NULL flag are.
void TableEmitter::EmitUnchangedEntries(CodeWriter& writer, const TableDef& table,
                                        std::string_view old_row, std::string_view new_row,
                                        std::string_view flags) {
  int position = 0;
  const auto flag = [&] { return std::string(flags) + "[" + std::to_string(position++) + "]"; };
  for (const auto& index : table.Indexes()) {
    writer.OpenBlock("");
    const KeyBytes now = EmitIndexKeyBytes(writer, table, index, new_row, "_same_new");
    const KeyBytes before = EmitIndexKeyBytes(writer, table, index, old_row, "_same_old");
    writer.Line(flag() + " = memcmp(" + now.pointer + ", " + before.pointer + ", " + now.length +
                ") == 0;");
    writer.CloseBlock("");
  }
  for (const auto& column : table.Columns()) {
    if (!column.ForeignKey()) continue;
    const std::string field = CNameHelper::CName(column.Name());
    const std::string equal = "memcmp(&(" + std::string(new_row) + ")." + field + ", &(" +
                              std::string(old_row) + ")." + field + ", sizeof((" +
                              std::string(new_row) + ")." + field + ")) == 0";
    if (column.NotNull()) {
      writer.Line(flag() + " = " + equal + ";");
      continue;
    }
    // A NULL holds whatever was left in the member.
    writer.Line(flag() + " = " + NullFlagTest(table, column, old_row) + " ? " +
                NullFlagTest(table, column, new_row) + " : (!" + NullFlagTest(table, column, new_row) +
                " && " + equal + ");");
  }
}

}  // namespace quillmark
