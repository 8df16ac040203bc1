// The constraint checks a row passes before it or any of its index entries
// is written: RANGE bounds, foreign-key parents and unique-index keys.
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "core/emit/c_name_helper.h"
#include "core/model/argument_error.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "emit/tables/index_emitter.h"
#include "emit/tables/table_emitter.h"

namespace quillmark {
namespace {

std::string NullTest(const TableDef& table, const ColumnDef& column, std::string_view row_ptr) {
  return "quil_" + CNameHelper::CName(table.Name()) + "_is_null_" +
         CNameHelper::CName(column.Name()) + "(" + std::string(row_ptr) + ")";
}

const TableDef& ReferencedTable(const ColumnDef& column, const std::vector<TableDef>& tables) {
  for (const auto& candidate : tables) {
    if (NameCompare::Equal(candidate.Name(), column.ForeignKey()->ReferencedTable())) {
      return candidate;
    }
  }
  throw ArgumentError("Column '" + column.Name() + "' references unknown table '" +
                              column.ForeignKey()->ReferencedTable() + "'.");
}

// One unique index's lookup of the key at key; the locals and statuses of
// both forms of the check.
void EmitUniqueLookup(CodeWriter& writer, const TableDef& table, const IndexDef& index,
                      const KeyBytes& key, const std::string& pk_type) {
  const std::string slot = IndexEmitter::SlotMacro(table, index);
  const std::string offset = IndexEmitter::IndexRootOffsetExpr(table, index);
  writer.Line(pk_type + " _uq_found_pk;");
  writer.Line("uint32_t _uq_found_len = 0U;");
  writer.Line("quil_status_t _uq_st = quil_derived_lookup_with_rebuild(txn, " + offset +
              ", quil_sb_index_replica_count_(txn->sb->schema_version, " + slot + "), " +
              key.pointer + ", " + key.length +
              ", &_uq_found_pk, (uint32_t)sizeof(_uq_found_pk), &_uq_found_len, " +
              IndexEmitter::OwnerMacro(table, index) + ");");
  {
    auto failed = writer.If("_uq_st != QUIL_OK && _uq_st != QUIL_ERR_NOT_FOUND");
    writer.Line("return _uq_st;");
  }
  // A value of another length did not fill _uq_found_pk: its bytes would
  // decide the check.
  auto malformed = writer.If("_uq_st == QUIL_OK && _uq_found_len != (uint32_t)sizeof(_uq_found_pk)");
  IndexEmitter::EmitMalformedEntry(writer, "txn->db", offset,
                                   "txn->sb->index_roots[" + slot + "].replicas[0]");
}

// The unique checks of the row at row_expr. Without old_row_expr every
// entry of the key refuses (insert form). With it, an index whose key equals
// the old row's needs no lookup and only another row's entry refuses
// (update form); old_state, when given, picks the form at run time (see
// EmitUpsertUniqueChecks).
void UniqueChecks(CodeWriter& writer, const TableDef& table, std::string_view row_expr,
                  std::string_view pk_member, std::string_view old_row_expr,
                  std::string_view old_state) {
  const std::string pk_type(QuillTypeExtensions::ToCTypeName(table.PrimaryKey()->Type()));
  const std::string state(old_state);
  for (const auto& index : table.Indexes()) {
    if (!index.IsUnique()) continue;
    writer.OpenBlock("");
    const KeyBytes key = TableEmitter::EmitIndexKeyBytes(writer, table, index, row_expr, "_uq_new_key");
    if (old_row_expr.empty()) {
      EmitUniqueLookup(writer, table, index, key, pk_type);
      {
        auto taken = writer.If("_uq_st == QUIL_OK");
        writer.Line("return QUIL_ERR_DUPLICATE;");
      }
      writer.CloseBlock("");
      continue;
    }
    const KeyBytes old_key =
        TableEmitter::EmitIndexKeyBytes(writer, table, index, old_row_expr, "_uq_old_key");
    std::string changed = "memcmp(" + key.pointer + ", " + old_key.pointer + ", " + key.length +
                          ") != 0";
    std::string other_row =
        "_uq_found_pk != (" + std::string(row_expr) + ")." + std::string(pk_member);
    if (!state.empty()) {
      changed = state + " != 1 || " + changed;
      other_row = "(" + state + " == 0 || " + other_row + ")";
    }
    {
      // A row that keeps the index's columns needs no lookup.
      auto lookup = writer.If(changed);
      EmitUniqueLookup(writer, table, index, key, pk_type);
      auto taken = writer.If("_uq_st == QUIL_OK && " + other_row);
      writer.Line("return QUIL_ERR_DUPLICATE;");
    }
    writer.CloseBlock("");
  }
}

}  // namespace

std::string TableEmitter::FormatDoubleLiteral(QuillType type, double value) {
  // The shortest text that reads back as the same double, in fixed notation
  // for the magnitudes people write and with an exponent beyond them.
  char buffer[64];
  const auto scientific =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  const std::string sci(buffer, scientific.ptr);
  const int exponent = std::stoi(sci.substr(sci.find('e') + 1));
  std::string text;
  if (value != 0.0 && (exponent >= 15 || exponent < -4)) {
    text = sci;
    text[text.find('e')] = 'E';
  } else {
    const auto fixed =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
    text.assign(buffer, fixed.ptr);
  }
  if (text.find_first_of(".Ee") == std::string::npos) text += ".0";
  if (type == QuillType::Float) text += "f";
  return text;
}

void TableEmitter::EmitRangeChecks(CodeWriter& writer, const TableDef& table,
                                   std::string_view row_ptr, RangeColumns which) {
  for (const auto& column : table.Columns()) {
    if (!column.RangeMin() || !column.RangeMax()) continue;
    if (column.IsPrimaryKey() != (which == RangeColumns::kPrimaryKey)) continue;
    const std::string member = "(" + std::string(row_ptr) + ")->" + CNameHelper::CName(column.Name());
    std::string outside = member + " < " + FormatDoubleLiteral(column.Type(), *column.RangeMin()) +
                          " || " + member + " > " +
                          FormatDoubleLiteral(column.Type(), *column.RangeMax());
    // A NULL has no value to test: its member holds whatever was left there,
    // and setting a column NULL must not depend on that.
    if (!column.NotNull()) outside = "!" + NullTest(table, column, row_ptr) + " && (" + outside + ")";
    auto refused = writer.If(outside);
    writer.Line("return QUIL_ERR_CONSTRAINT;");
  }
}

void TableEmitter::EmitLengthChecks(CodeWriter& writer, const TableDef& table,
                                    std::string_view row_ptr) {
  for (const auto& column : table.Columns()) {
    if (column.Type() != QuillType::VarBinary) continue;
    std::string over = "(" + std::string(row_ptr) + ")->" + CNameHelper::CName(column.Name()) +
                       "_len > " + std::to_string(column.ArrayLength()) + "U";
    if (!column.NotNull()) over = "!" + NullTest(table, column, row_ptr) + " && " + over;
    auto refused = writer.If(over);
    writer.Line("return QUIL_ERR_CONSTRAINT;");
  }
}

void TableEmitter::EmitFkLookups(CodeWriter& writer, const TableDef& table,
                                 const std::vector<TableDef>& tables, std::string_view row_ptr) {
  for (const auto& column : table.Columns()) {
    if (!column.ForeignKey()) continue;
    const std::string parent = CNameHelper::CName(ReferencedTable(column, tables).Name());
    const std::string member = "(" + std::string(row_ptr) + ")->" + CNameHelper::CName(column.Name());
    writer.OpenBlock("");
    std::optional<CodeWriter::BlockScope> present;
    if (!column.NotNull()) present.emplace(writer.If("!" + NullTest(table, column, row_ptr)));
    writer.Line("quil_" + parent + "_row_t _fk_row;");
    writer.Line("quil_status_t _fk_st = quil_" + parent + "_get(txn, " + member + ", &_fk_row);");
    {
      auto missing = writer.If("_fk_st == QUIL_ERR_NOT_FOUND");
      writer.Line("return QUIL_ERR_CONSTRAINT;");
    }
    {
      // Damage in the parent's tree where the parent is looked up was
      // reported as the lookup met it, and the repair mends that tree: the
      // insert is tried again after it, as for damage in its own tree.
      auto failed = writer.If("_fk_st != QUIL_OK");
      writer.Line("return _fk_st == QUIL_ERR_CORRUPT ? QUIL_ERR_CORRUPT_NEEDS_REPAIR : _fk_st;");
    }
    present.reset();
    writer.CloseBlock("");
  }
}

void TableEmitter::EmitUniqueIndexChecks(CodeWriter& writer, const TableDef& table,
                                         std::string_view row_expr, std::string_view pk_member,
                                         bool update, std::string_view old_row_expr) {
  UniqueChecks(writer, table, row_expr, pk_member, update ? old_row_expr : "", "");
}

void TableEmitter::EmitUpsertUniqueChecks(CodeWriter& writer, const TableDef& table,
                                          std::string_view row_expr, std::string_view pk_member,
                                          std::string_view old_row_expr,
                                          std::string_view old_state) {
  UniqueChecks(writer, table, row_expr, pk_member, old_row_expr, old_state);
}

}  // namespace quillmark
