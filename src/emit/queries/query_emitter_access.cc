// Table accesses: the open that starts one access of a plan and the next
// that fetches its rows: table scans, primary-key and unique-index lookups,
// ordered index scans, and raw prefix and range scans over an index tree
// whose entries give the primary keys of the rows.
#include <algorithm>
#include <optional>
#include <string>

#include "core/emit/c_name_helper.h"
#include "core/emit/c_unsigned_literal.h"
#include "core/emit/invalid_operation_error.h"
#include "core/model/quill_type_extensions.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/query_emitter.h"
#include "emit/tables/index_emitter.h"
#include "emit/tables/index_names.h"

namespace quillmark {
namespace {

std::string TableCName(const TableAccess& access) { return CNameHelper::CName(access.Table->Name()); }

const IndexDef& AccessIndex(const TableAccess& access) {
  if (!access.Index) throw InvalidOperationError("An index access names no index.");
  return *access.Index;
}

const ColumnDef& PrimaryKey(const TableDef& table) {
  const ColumnDef* key = table.PrimaryKey();
  if (key == nullptr) throw InvalidOperationError("Table '" + table.Name() + "' has no primary key.");
  return *key;
}

std::string PkType(const TableAccess& access) {
  return std::string(QuillTypeExtensions::ToCTypeName(PrimaryKey(*access.Table).Type()));
}

const ColumnDef& IndexColumn(const TableDef& table, const std::string& name) {
  const ColumnDef* column = table.FindColumn(name);
  if (column == nullptr) {
    throw InvalidOperationError("Index column '" + name + "' is not a column of table '" +
                                table.Name() + "'.");
  }
  return *column;
}

void ReturnIf(CodeWriter& w, const std::string& condition, const std::string& status) {
  auto scope = w.If(condition);
  w.Line("return " + status + ";");
}

// "<status> = <call>" has run: the end in either mode, then every other
// failing status passed up.
void EndOrFail(CodeWriter& w, const std::string& status, const std::string& done, bool direct,
               bool leave_loop) {
  if (direct) {
    ReturnIf(w, status + " == QUIL_DONE", "QUIL_DONE");
  } else {
    w.Line("if (" + status + " == QUIL_DONE) { " + done + " = true;" +
           (leave_loop ? " break;" : "") + " }");
  }
  ReturnIf(w, status + " != QUIL_OK", status);
}

// CodeWriter::Line writes one line; a call text with "\n    " goes out
// as its continuation lines at the same indentation.
void WriteLines(CodeWriter& w, const std::string& text) {
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    w.Line(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

// The bare block of a scan open around its call.
void EmitOpenCall(CodeWriter& w, const std::string& call) {
  WriteLines(w, "quil_status_t _open_st = " + call + ";");
  ReturnIf(w, "_open_st != QUIL_OK", "_open_st");
}

// The root a raw index scan opens on: the index's, or an empty tree when
// the bound values match no stored key, which ends the scan at its first
// step without reading a block.
std::string EmitScanRoot(CodeWriter& w, const IndexNames& names, const std::string& txn,
                         const std::string& no_rows) {
  if (no_rows == "false") return "&" + names.RootRef(txn);
  w.Line("quil_block_ref_t _no_root;");
  w.Line("(void)memset(&_no_root, 0, sizeof(_no_root));");
  return "(" + no_rows + ") ? &_no_root : &" + names.RootRef(txn);
}

void EmitRawScanOpen(CodeWriter& w, const TableAccess& access, const std::string& iter,
                     const std::string& txn, const RowVarMap& row_vars,
                     const std::string& param_prefix, const QueryPlan& plan,
                     QueryHelpers& helpers) {
  const TableDef& table = *access.Table;
  const IndexNames names = IndexNames::For(table, AccessIndex(access));
  const std::string offset = IndexNames::RootOffset(names.slot);
  w.OpenBlock("");
  // The key is built and the root read from the snapshot: a handle
  // without one is refused as the table scans refuse it.
  ReturnIf(w, txn + "->sb == NULL", "QUIL_ERR_PARAM");
  if (access.Mode == IndexAccessMode::PrefixScan) {
    const PrefixKey key = QueryEmitter::EmitCompositeKeyBuild(
        w, table, access.Bindings, row_vars, param_prefix, plan, helpers, "_prefix_key", "prefix");
    const std::string root = EmitScanRoot(w, names, txn, key.NoRows);
    EmitOpenCall(w, "quil_prefix_scan_open(" + txn + ", " + root + ", " +
                        names.ReplicaCount(txn) + ",\n    " + offset + ", " + names.owner + ", " +
                        key.Pointer + ", (uint8_t)(" + key.Length + "), &" + iter + ")");
  } else {
    const RangeKeys keys =
        QueryEmitter::EmitRangeKeyBuild(w, access, row_vars, param_prefix, plan, helpers);
    const std::string root = EmitScanRoot(w, names, txn, keys.NoRows);
    EmitOpenCall(w, "quil_range_scan_open(" + txn + ", " + root + ", " + names.ReplicaCount(txn) +
                        ",\n    " + offset + ", " + names.owner + ", " + keys.LowerKey +
                        ", (uint8_t)(" + keys.LowerLength + "), " + keys.LowerInclusive + ", " +
                        keys.HasLower + ",\n    " + keys.UpperKey + ", (uint8_t)(" +
                        keys.UpperLength + "), " + keys.UpperInclusive + ", " + keys.HasUpper +
                        ", &" + iter + ")");
  }
  w.CloseBlock("");
}

void EmitScanStep(CodeWriter& w, const TableAccess& access, const std::string& function,
                  const std::string& txn, const std::string& iter, const std::string& done,
                  int64_t key_size, const std::string& pk, bool direct) {
  const TableDef& table = *access.Table;
  const ColumnDef& key = PrimaryKey(table);
  const int64_t pk_size = key.ByteSize();
  const bool unique = AccessIndex(access).IsUnique();
  const int64_t entry_key = unique ? key_size : key_size + pk_size;
  w.Line("uint8_t _raw_key[" + CUnsignedLiteral::Write(std::max<int64_t>(1, entry_key)) + "];");
  if (unique) w.Line("uint8_t _raw_val[" + CUnsignedLiteral::Write(std::max<int64_t>(1, pk_size)) + "];");
  w.Line("uint32_t _kl = 0U, _vl = 0U;");
  w.Line("quil_status_t _scan_st = " + function + "(" + txn + ", &" + iter +
         ", _raw_key, sizeof(_raw_key), &_kl, " +
         (unique ? "_raw_val, sizeof(_raw_val)" : "NULL, 0U") + ", &_vl);");
  EndOrFail(w, "_scan_st", done, direct, true);
  {
    // An entry of another length is damage of the index, not of the
    // table: the index is rebuilt from the table, and the caller learns
    // that this result is not whole.
    auto damaged = w.If("_kl != " + CUnsignedLiteral::Write(entry_key) + " || _vl != " +
                        (unique ? "sizeof(" + pk + ")" : std::string("0U")));
    w.Line("quil_enqueue_derived_rebuild_(" + txn + "->db, " + iter + "._raw._root_sb_offset);");
    w.Line("quil_corruption_report_(" + txn + "->db, QUIL_CORRUPTION_PARTIAL_RESULT, " +
           "QUIL_TABLE_NONE, " + iter + "._raw._root, 0U);");
    w.Line("return QUIL_ERR_CORRUPT_NEEDS_REPAIR;");
  }
  if (unique) {
    w.Line("(void)memcpy(&" + pk + ", _raw_val, sizeof(" + pk + "));");
  } else {
    // The key's tail holds the primary key in its order-preserving form.
    IndexEmitter::EmitKeyComponentDecode(w, key, "&" + pk, "_raw_key", key_size);
  }
}

// The row of _pk; a row that is gone is skipped. The rows an index names
// in order often share leaves: the fetch starts from the leaf the scan's
// last fetch reached where that leaf is still the one routing would reach.
void EmitFetchOrSkip(CodeWriter& w, const std::string& table, const std::string& txn,
                     const std::string& iter, const std::string& row) {
  w.Line("quil_status_t st = quil_" + table + "_get_hinted_(" + txn + ", _pk, &" + row + ", &" +
         iter + "._raw._hint);");
  {
    auto gone = w.If("st == QUIL_ERR_NOT_FOUND");
    w.Line("continue;");
  }
  ReturnIf(w, "st != QUIL_OK", "st");
  w.Line("break;");
}

void EmitTableScanNext(CodeWriter& w, const TableAccess& access, const std::string& iter,
                       const std::string& txn, const std::string& row, const std::string& done,
                       bool direct, const std::string& status) {
  w.Line("quil_status_t " + status + " = quil_" + TableCName(access) + "_scan_next(" + txn +
         ", &" + iter + ", &" + row + ");");
  if (direct) {
    EndOrFail(w, status, done, true, false);
    return;
  }
  w.Line("if (" + status + " == QUIL_DONE) { " + done + " = true; }");
  auto fail = w.ElseIf(status + " != QUIL_OK");
  w.Line("return " + status + ";");
}

// The lookup call (into _pk for an index, into the row for the primary
// key), then the row; in direct mode every end returns QUIL_DONE, in loop
// mode it sets the done flag, and a found row clears it. A lookup repeated
// for row after row (a join's inner side) fetches the row with the hint
// it keeps, hint naming it.
void EmitLookupNext(CodeWriter& w, const TableAccess& access, const std::string& pending,
                    const std::string& txn, const std::string& row, const std::string& done,
                    const RowVarMap& row_vars, const std::string& param_prefix,
                    const QueryPlan& plan, QueryHelpers& helpers, bool direct,
                    const std::string& hint) {
  const std::string table = TableCName(access);
  const bool by_index = access.Kind == TableAccessKind::Index;
  const std::string end = direct ? "return QUIL_DONE;" : done + " = true;";
  std::optional<CodeWriter::BlockScope> used;
  if (direct) {
    ReturnIf(w, "!" + pending, "QUIL_DONE");
  } else {
    w.Line("if (!" + pending + ") { " + done + " = true; }");
    used.emplace(w.Else());
  }
  w.Line(pending + " = false;");
  const LookupArgs args =
      QueryEmitter::EmitLookupArgumentBuild(w, access, row_vars, param_prefix, plan, helpers);
  std::optional<CodeWriter::BlockScope> matchable;
  if (direct) {
    ReturnIf(w, args.NoRows, "QUIL_DONE");
  } else {
    w.Line("if (" + args.NoRows + ") { " + end + " }");
    matchable.emplace(w.Else());
  }
  const std::string get = "quil_" + table + (hint.empty() ? "_get(" : "_get_hinted_(") + txn + ", ";
  const std::string hint_arg = hint.empty() ? "" : ", &" + hint;
  std::string call = get + args.Arguments + ", &" + row + hint_arg + ")";
  if (by_index) {
    w.Line(PkType(access) + " _pk;");
    call = IndexNames::For(*access.Table, AccessIndex(access)).prefix + "_lookup(" + txn + ", " +
           args.Arguments + ", &_pk)";
  }
  w.Line("quil_status_t st = " + call + ";");
  // Found nothing: the end of the access. A damaged index entry comes as
  // QUIL_ERR_CORRUPT_NEEDS_REPAIR and goes up like every other failure.
  const auto end_or_fail = [&](std::optional<CodeWriter::BlockScope>& found) {
    if (direct) {
      ReturnIf(w, "st == QUIL_ERR_NOT_FOUND", "QUIL_DONE");
      ReturnIf(w, "st != QUIL_OK", "st");
      return;
    }
    w.Line("if (st == QUIL_ERR_NOT_FOUND) { " + done + " = true; }");
    {
      auto fail = w.ElseIf("st != QUIL_OK");
      w.Line("return st;");
    }
    found.emplace(w.Else());
  };
  std::optional<CodeWriter::BlockScope> found;
  end_or_fail(found);
  if (by_index) {
    w.Line("st = " + get + "_pk, &" + row + hint_arg + ");");
    std::optional<CodeWriter::BlockScope> fetched;
    end_or_fail(fetched);
    if (!direct) w.Line(done + " = false;");
    return;
  }
  if (!direct) w.Line(done + " = false;");
}

}  // namespace

std::optional<std::string> QueryEmitter::GetAccessIteratorType(const TableAccess& access) {
  return SelectIteratorLayout::AccessIteratorType(access);
}

bool QueryEmitter::AccessNeedsLookupPending(const TableAccess& access) {
  return access.Kind == TableAccessKind::PrimaryKeyLookup ||
         (access.Kind == TableAccessKind::Index && access.Mode == IndexAccessMode::UniqueLookup);
}

std::string QueryEmitter::BuildIndexRootMacro(const TableDef& table, const IndexDef& index) {
  return IndexNames::For(table, index).slot;
}

std::string QueryEmitter::BuildIndexRootOffsetExpr(const std::string& root_macro) {
  return IndexNames::RootOffset(root_macro);
}

void QueryEmitter::EmitSelectAccessOpen(CodeWriter& writer, const TableAccess& access,
                                        const std::string& iter, const std::string& pending,
                                        const std::string& txn, const RowVarMap& row_vars,
                                        const std::string& param_prefix, const QueryPlan& plan,
                                        QueryHelpers& helpers) {
  if (AccessNeedsLookupPending(access)) {
    // The key is read at the first next, not here.
    writer.Line(pending + " = true;");
    return;
  }
  std::string function;
  if (access.Kind == TableAccessKind::FullScan) {
    function = "quil_" + TableCName(access) + (access.Descending ? "_scan_desc_open" : "_scan_open");
  } else if (access.Mode == IndexAccessMode::OrderedScan) {
    function = IndexNames::For(*access.Table, AccessIndex(access)).prefix +
               (access.Descending ? "_scan_desc_open" : "_scan_open");
  } else {
    (void)GetAccessIteratorType(access);
    EmitRawScanOpen(writer, access, iter, txn, row_vars, param_prefix, plan, helpers);
    return;
  }
  // A block of its own, so that several opens fit one function.
  writer.OpenBlock("");
  EmitOpenCall(writer, function + "(" + txn + ", &" + iter + ")");
  writer.CloseBlock("");
}

void QueryEmitter::EmitSelectAccessNext(CodeWriter& writer, const TableAccess& access,
                                        const std::string& iter, const std::string& pending,
                                        const std::string& txn, const std::string& row,
                                        const std::string& done, const RowVarMap& row_vars,
                                        const std::string& param_prefix, const QueryPlan& plan,
                                        QueryHelpers& helpers, bool direct,
                                        const std::string& status,
                                        const std::string& lookup_hint) {
  if (access.Kind == TableAccessKind::FullScan) {
    EmitTableScanNext(writer, access, iter, txn, row, done, direct, status);
    return;
  }
  if (AccessNeedsLookupPending(access)) {
    EmitLookupNext(writer, access, pending, txn, row, done, row_vars, param_prefix, plan, helpers,
                   direct, lookup_hint);
    return;
  }
  const TableDef& table = *access.Table;
  const IndexDef& index = AccessIndex(access);
  const std::string table_name = TableCName(access);
  // The scan's temporaries stay inside a block: two accesses' texts can
  // follow one another in one function.
  writer.OpenBlock("");
  if (access.Mode == IndexAccessMode::OrderedScan) {
    EmitIndexScanTempDeclarations(writer, table, index);
    writer.Line(PkType(access) + " _pk;");
    auto loop = writer.For(";;");
    writer.Line("quil_status_t _scan_st = " + IndexNames::For(table, index).prefix + "_scan_next(" +
                txn + ", &" + iter + ", " + BuildIndexScanNextArgList(table, index) + ", &_pk);");
    // QUIL_ERR_CORRUPT_NEEDS_REPAIR from a damaged entry goes up.
    EndOrFail(writer, "_scan_st", done, direct, true);
    EmitFetchOrSkip(writer, table_name, txn, iter, row);
  } else {
    const int64_t key_size =
        GetSerializedKeySize(IndexEmitter::ResolveKeyColumns(table, index));
    writer.Line(PkType(access) + " _pk;");
    auto loop = writer.For(";;");
    if (access.Mode == IndexAccessMode::PrefixScan) {
      EmitPrefixScanNextForSelect(writer, access, txn, iter, done, key_size, "_pk", direct);
    } else {
      EmitRangeScanNextForSelect(writer, access, txn, iter, done, key_size, "_pk", direct);
    }
    EmitFetchOrSkip(writer, table_name, txn, iter, row);
  }
  writer.CloseBlock("");
}

void QueryEmitter::EmitIndexScanTempDeclarations(CodeWriter& writer, const TableDef& table,
                                                 const IndexDef& index) {
  for (const std::string& name : index.Columns()) {
    const ColumnDef& column = IndexColumn(table, name);
    const std::string c = "_idx_" + CNameHelper::CName(name);
    const std::string n = std::to_string(column.ArrayLength());
    if (column.Type() == QuillType::VarBinary) {
      writer.Line("uint8_t " + c + "[" + n + "];");
      writer.Line("uint64_t " + c + "_len = 0U;");
    } else if (column.Type() == QuillType::Char) {
      writer.Line("char " + c + "[" + std::to_string(IndexEmitter::ElementCount(column)) + "];");
    } else if (column.ArrayLength() > 0) {
      writer.Line(std::string(QuillTypeExtensions::ToCTypeName(column.Type())) + " " + c + "[" + n +
                  "];");
    } else {
      writer.Line(std::string(QuillTypeExtensions::ToCTypeName(column.Type())) + " " + c + ";");
    }
    if (!column.NotNull()) writer.Line("bool " + c + "_is_null = false;");
  }
}

std::string QueryEmitter::BuildIndexScanNextArgList(const TableDef& table, const IndexDef& index) {
  std::string list;
  const auto add = [&list](const std::string& text) {
    if (!list.empty()) list += ", ";
    list += text;
  };
  for (const std::string& name : index.Columns()) {
    const ColumnDef& column = IndexColumn(table, name);
    const std::string c = "_idx_" + CNameHelper::CName(name);
    const bool array = column.Type() == QuillType::Char || column.ArrayLength() > 0 ||
                       column.Type() == QuillType::VarBinary;
    add(array ? c : "&" + c);
    if (column.Type() == QuillType::VarBinary) add("&" + c + "_len");
    if (!column.NotNull()) add("&" + c + "_is_null");
  }
  return list;
}

void QueryEmitter::EmitPrefixScanNextForSelect(CodeWriter& writer, const TableAccess& access,
                                               const std::string& txn, const std::string& iter,
                                               const std::string& done, int64_t key_size,
                                               const std::string& pk, bool direct) {
  EmitScanStep(writer, access, "quil_prefix_scan_next", txn, iter, done, key_size, pk, direct);
}

void QueryEmitter::EmitRangeScanNextForSelect(CodeWriter& writer, const TableAccess& access,
                                              const std::string& txn, const std::string& iter,
                                              const std::string& done, int64_t key_size,
                                              const std::string& pk, bool direct) {
  EmitScanStep(writer, access, "quil_range_scan_next", txn, iter, done, key_size, pk, direct);
}

}  // namespace quillmark
