// The changes of a stored row: the full replace by key (update), the
// insert-or-replace (upsert) and the delete by key. Each reads the stored
// row first, trusts it only after the tests the get applies, takes its
// index and reverse entries away and hands back the overflow chain it lay
// in, whatever the table's columns.
#include <string>

#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "emit/runtime/derived_tree_names.h"
#include "emit/tables/index_emitter.h"
#include "emit/tables/table_emitter.h"

namespace quillmark {
namespace {

// The locals that receive the stored row of a key about to be replaced or
// deleted.
struct StoredRow {
  std::string row;  // the row, unpacked
  std::string len;  // its stored length
  std::string raw;  // the packed value (varbinary tables)
  std::string msg;  // the kind of the stored message
  std::string ovf;  // its overflow reference, when the row lies in a chain
};

std::string Root(const TableNames& n) { return "&db->superblock.table_roots[" + n.slot + "]"; }

void DeclareStoredRow(CodeWriter& writer, const TableDef& table, const TableNames& n,
                      const StoredRow& s) {
  writer.Line(n.row_type + " " + s.row + ";");
  writer.Line("uint32_t " + s.len + " = 0U;");
  if (table.HasVarBinary()) writer.Line("uint8_t " + s.raw + "[sizeof(" + n.row_type + ")];");
  writer.Line("uint8_t " + s.msg + " = 0U;");
  writer.Line("uint8_t " + s.ovf + "[QUIL_OVF_REF_BYTES_MAX];");
}

// The lookup of the row under _enc_pk, with its message kind: a row longer
// than a leaf record holds lies in an overflow chain, whatever the table's
// columns, and the chain's blocks go back when the row is replaced.
void LookUpStoredRow(CodeWriter& writer, const TableDef& table, const TableNames& n,
                     const StoredRow& s, const std::string& status) {
  const std::string buffer = table.HasVarBinary()
                                 ? s.raw + ", (uint32_t)sizeof(" + s.raw + ")"
                                 : "&" + s.row + ", (uint32_t)sizeof(" + s.row + ")";
  writer.Line(status + " = quil_betree_lookup_with_meta_(txn, " + Root(n) + ", " +
              n.ReplicasMacro() + ", &_enc_pk, (uint32_t)sizeof(_enc_pk), " + buffer + ", &" +
              s.len + ", &" + s.msg + ", " + s.ovf + ", " + n.OwnerMacro() + ");");
}

// After a lookup that found the row: the statements that finish it and the
// condition under which it is damaged, by the tests of the get. The lookup
// copies every value it passes in the leaf, so behind a short plain row lie
// other rows' bytes, which would name other index entries.
std::string CheckStoredRow(CodeWriter& writer, const TableDef& table, const TableNames& n,
                           const StoredRow& s, const std::string& key_expr) {
  const std::string key_test = s.row + "." + n.pk + " != " + key_expr;
  if (table.HasVarBinary()) {
    return s.len + " > (uint32_t)sizeof(" + s.raw + ") || !quil_" + n.table + "_unpack_row_(" +
           s.raw + ", " + s.len + ", &" + s.row + ") || " + key_test;
  }
  {
    auto short_row = writer.If(s.len + " < (uint32_t)sizeof(" + s.row + ")");
    writer.Line("memset((uint8_t *)&" + s.row + " + " + s.len + ", 0, sizeof(" + s.row + ") - " +
                s.len + ");");
  }
  return s.len + " < offsetof(" + n.row_type + ", " + n.pk + ") + sizeof(" + n.pk_type + ") || " +
         key_test;
}

void ReportStoredRow(CodeWriter& writer, const TableNames& n) {
  writer.Line("quil_corruption_report_(db, QUIL_CORRUPTION_DATA_LOSS, (quil_table_id_t)" +
              n.IdMacro() + ", db->superblock.table_roots[" + n.slot + "].replicas[0], 0U);");
}

// The tree insert of the row at row_ptr under _enc_pk; pack names the
// buffer of its packed form (varbinary tables). A failure returns.
void WriteRow(CodeWriter& writer, const TableDef& table, const TableNames& n,
              const std::string& row_ptr, const std::string& pack) {
  std::string value = row_ptr + ", (uint32_t)sizeof(*" + row_ptr + ")";
  if (table.HasVarBinary()) {
    writer.Line(pack + "_len = quil_" + n.table + "_pack_row_(" + row_ptr + ", " + pack + "_buf);");
    value = pack + "_buf, " + pack + "_len";
  }
  writer.Line("st = quil_betree_insert_msg(txn, " + Root(n) + ", QUIL_MSG_INSERT, &_enc_pk, "
              "(uint32_t)sizeof(_enc_pk), " +
              value + ", " + Root(n) + ", " + n.ReplicasMacro() + ", " + n.OwnerMacro() + ");");
  auto failed = writer.If("st != QUIL_OK");
  writer.Line("return st;");
}

void DeclarePackBuffer(CodeWriter& writer, const TableDef& table, const TableNames& n,
                       const std::string& pack) {
  if (!table.HasVarBinary()) return;
  writer.Line("uint8_t " + pack + "_buf[sizeof(" + n.row_type + ")];");
  writer.Line("uint32_t " + pack + "_len;");
}

// The replaced row's chain goes back once the new row is written.
void RetireReplacedChain(CodeWriter& writer, const TableNames& n, const StoredRow& s) {
  auto chained = writer.If(s.msg + " == QUIL_MSG_INSERT_OVF");
  writer.Line("st = quil_retire_ovf_ref_(txn, " + s.ovf + ", " + n.ReplicasMacro() + ", " +
              n.OwnerMacro() + ");");
  auto failed = writer.If("st != QUIL_OK");
  writer.Line("return st;");
}

void EmitRowChecks(CodeWriter& writer, const TableDef& table, const std::vector<TableDef>& tables) {
  TableEmitter::EmitLengthChecks(writer, table, "row");
  TableEmitter::EmitRangeChecks(writer, table, "row", TableEmitter::RangeColumns::kAllButKey);
  TableEmitter::EmitRangeChecks(writer, table, "row", TableEmitter::RangeColumns::kPrimaryKey);
  TableEmitter::EmitFkLookups(writer, table, tables, "row");
}

// The public function of a row operation: the insert's shape.
void EmitRowPublic(CodeWriter& writer, const TableNames& n, const std::string& op) {
  writer.Line("quil_status_t quil_" + n.table + "_" + op + "(quil_txn_t *txn, const " +
              n.row_type + " *row)");
  writer.OpenBlock("");
  TableEmitter::EmitWriterDispatch(writer, " || row == NULL",
                                   "quil_" + n.table + "_" + op + "_impl_(txn, row)");
  TableEmitter::EmitAutoTxnCall(writer, n.table, op, "row");
  writer.CloseBlock("");
  writer.Blank();
}

}  // namespace

void TableEmitter::EmitUpdate(CodeWriter& writer, const TableDef& table, const TableNames& n,
                              const std::vector<TableDef>& tables) {
  const StoredRow s{"existing", "out_len", "_ex_raw", "_upd_prev_msg_", "_upd_prev_ovf_"};
  // A SET NULL action rewrites a stored row whose other values passed these
  // checks when they were stored; its references may name rows that the
  // same delete removes.
  const bool rewritten = RewrittenBySetNull(table);
  const std::string body = rewritten ? "quil_" + n.table + "_update_row_"
                                     : "static quil_status_t quil_" + n.table + "_update_impl_";
  writer.Line((rewritten ? "quil_status_t " : "") + body + "(quil_txn_t *txn, const " + n.row_type +
              " *row" + (rewritten ? ", bool checked)" : ")"));
  writer.OpenBlock("");
  writer.Line("quil_db_t *db = txn->db;");
  writer.Line(n.pk_type + " _enc_pk;");
  DeclareStoredRow(writer, table, n, s);
  writer.Line("quil_status_t st;");
  // Per derived entry: the new row's is the old row's, so it stays.
  const int entries = DerivedEntryCount(table);
  if (entries > 0) writer.Line("bool _upd_same[" + std::to_string(entries) + "];");
  DeclarePackBuffer(writer, table, n, "_upd_pack");
  if (rewritten) {
    auto checks = writer.If("checked");
    EmitRowChecks(writer, table, tables);
  } else {
    EmitRowChecks(writer, table, tables);
  }
  writer.Line("_enc_pk = " + PkKeyEncMacro(n.key->Type()) + "(row->" + n.pk + ");");
  LookUpStoredRow(writer, table, n, s, "st");
  {
    auto failed = writer.If("st != QUIL_OK");
    writer.Line("return st;");
  }
  const std::string damaged = CheckStoredRow(writer, table, n, s, "row->" + n.pk);
  {
    // Its entries cannot be told from it: they stay for the repair.
    auto scope = writer.If(damaged);
    ReportStoredRow(writer, n);
    writer.Line("return QUIL_ERR_NOT_FOUND;");
  }
  EmitUniqueIndexChecks(writer, table, "*row", n.pk, true, s.row);
  const std::string same = entries > 0 ? "_upd_same" : "";
  if (entries > 0) EmitUnchangedEntries(writer, table, s.row, "*row", same);
  EmitIndexDeletes(writer, table, s.row, n.pk, "", same);
  EmitFkReverseDeletes(writer, table, s.row, "", same);
  WriteRow(writer, table, n, "row", "_upd_pack");
  RetireReplacedChain(writer, n, s);
  EmitIndexInserts(writer, table, "*row", n.pk, "", same);
  EmitFkReverseInserts(writer, table, "*row", "", same);
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
  if (rewritten) {
    writer.Line("static quil_status_t quil_" + n.table + "_update_impl_(quil_txn_t *txn, const " +
                n.row_type + " *row)");
    writer.OpenBlock("");
    writer.Line("return quil_" + n.table + "_update_row_(txn, row, true);");
    writer.CloseBlock("");
    writer.Blank();
  }
  EmitAutoTxnTrampoline(writer, n.table, "update", n.row_type);
  EmitRowPublic(writer, n, "update");
}

void TableEmitter::EmitUpsert(CodeWriter& writer, const TableDef& table, const TableNames& n,
                              const std::vector<TableDef>& tables) {
  const StoredRow s{"_old_row", "_old_len", "_old_raw", "_ups_prev_msg_", "_ups_prev_ovf_"};
  const bool derived = TableEmitter::HasDerivedTrees(table);
  const std::string counter = "db->superblock.table_next_id[" + n.slot + "]";
  writer.Line("static quil_status_t quil_" + n.table + "_upsert_impl_(quil_txn_t *txn, const " +
              n.row_type + " *row)");
  writer.OpenBlock("");
  writer.Line("quil_db_t *db = txn->db;");
  writer.Line(n.pk_type + " _enc_pk;");
  DeclareStoredRow(writer, table, n, s);
  // 0: no stored row; 1: the stored row in _old_row; 2: a damaged one.
  if (derived) writer.Line("int _had_old = 0;");
  // Per derived entry: an old row was found and gives the same entry.
  const int entries = DerivedEntryCount(table);
  if (derived) writer.Line("bool _ups_same[" + std::to_string(entries) + "] = {false};");
  writer.Line("quil_status_t st;");
  DeclarePackBuffer(writer, table, n, "_ups_pack");
  EmitRowChecks(writer, table, tables);
  writer.Line("_enc_pk = " + PkKeyEncMacro(n.key->Type()) + "(row->" + n.pk + ");");
  // The unique checks build the old row's keys whatever was found.
  writer.Line("memset(&" + s.row + ", 0, sizeof(" + s.row + "));");
  LookUpStoredRow(writer, table, n, s, "st");
  {
    // Only an absent key means no old row: after a failed read its entries
    // and chain would be left behind.
    auto found = writer.If("st == QUIL_OK");
    const std::string damaged = CheckStoredRow(writer, table, n, s, "row->" + n.pk);
    {
      auto scope = writer.If(damaged);
      ReportStoredRow(writer, n);
      if (derived) writer.Line("_had_old = 2;");
    }
    if (derived) {
      auto whole = writer.Else();
      writer.Line("_had_old = 1;");
    }
  }
  {
    auto failed = writer.ElseIf("st != QUIL_ERR_NOT_FOUND");
    writer.Line("return st;");
  }
  EmitUpsertUniqueChecks(writer, table, "*row", n.pk, s.row, "_had_old");
  if (derived) {
    {
      auto whole = writer.If("_had_old == 1");
      EmitUnchangedEntries(writer, table, s.row, "*row", "_ups_same");
      EmitIndexDeletes(writer, table, s.row, n.pk, "", "_ups_same");
      EmitFkReverseDeletes(writer, table, s.row, "", "_ups_same");
    }
    // A damaged row's entries cannot be named; rebuilt from the table they
    // lose them, and the new row's entries are written below.
    auto damaged = writer.ElseIf("_had_old == 2");
    for (const auto& index : table.Indexes()) {
      writer.Line("quil_enqueue_derived_rebuild_(db, " +
                  IndexEmitter::IndexRootOffsetExpr(table, index) + ");");
    }
    for (const auto& column : table.Columns()) {
      if (!column.ForeignKey()) continue;
      writer.Line("quil_enqueue_derived_rebuild_(db, " +
                  DerivedTreeNames::FkRootOffset("QUIL_FK_" + n.upper + "_" +
                                                 NameCompare::ToUpper(column.Name())) +
                  ");");
    }
  }
  WriteRow(writer, table, n, "row", "_ups_pack");
  RetireReplacedChain(writer, n, s);
  if (!QuillTypeExtensions::IsSignedInteger(n.key->Type())) {
    // As in the insert: numbering never hands out a stored explicit key.
    auto above = writer.If("(uint64_t)row->" + n.pk + " > " + counter);
    writer.Line(counter + " = (uint64_t)row->" + n.pk + ";");
  }
  const std::string same = derived ? "_ups_same" : "";
  EmitIndexInserts(writer, table, "*row", n.pk, "", same);
  EmitFkReverseInserts(writer, table, "*row", "", same);
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
  EmitAutoTxnTrampoline(writer, n.table, "upsert", n.row_type);
  EmitRowPublic(writer, n, "upsert");
}

void TableEmitter::EmitDelete(CodeWriter& writer, const TableDef& table, const TableNames& n,
                              const std::vector<TableDef>& tables) {
  const StoredRow s{"_del_row", "_del_len", "_del_raw", "_del_prev_msg_", "_del_prev_ovf_"};
  const std::string restore = "db->using_reserve = _prev_reserve;";
  EmitFkChildHelpers(writer, table, tables);
  // The body takes the chain of rows that ON DELETE actions further up are
  // deleting; a delete of the application starts a chain.
  writer.Line("quil_status_t quil_" + n.table + "_delete_nested_(quil_txn_t *txn, " + n.pk_type +
              " id, const quil_delete_link_t *up, quil_delete_pending_t *pending)");
  writer.OpenBlock("");
  writer.Line("quil_db_t *db = txn->db;");
  writer.Line("bool _prev_reserve = db->using_reserve;");
  writer.Line(n.pk_type + " _enc_pk;");
  DeclareStoredRow(writer, table, n, s);
  writer.Line("quil_delete_link_t _link;");
  writer.Line("quil_status_t _del_st;");
  writer.Line("quil_status_t st;");
  // Deleting is how a full device gets space back: every block the delete
  // needs may come from the reserve.
  writer.Line("db->using_reserve = true;");
  EmitDeleteLink(writer, n, "up", "pending");
  {
    // Past the bound the stack budget would not hold the chain.
    auto too_deep = writer.If("_link.depth > QUIL_CASCADE_DEPTH_MAX");
    writer.Line(restore);
    writer.Line("return QUIL_ERR_CONSTRAINT;");
  }
  writer.Line("_enc_pk = " + PkKeyEncMacro(n.key->Type()) + "(id);");
  LookUpStoredRow(writer, table, n, s, "_del_st");
  {
    auto failed = writer.If("_del_st != QUIL_OK");
    writer.Line(restore);
    writer.Line("return _del_st;");
  }
  const std::string damaged = CheckStoredRow(writer, table, n, s, "id");
  {
    auto scope = writer.If(damaged);
    ReportStoredRow(writer, n);
    writer.Line(restore);
    writer.Line("return QUIL_ERR_NOT_FOUND;");
  }
  EmitFkRestricts(writer, table, tables, "id", restore);
  // The row goes before its CASCADE and SET NULL actions run, as its own
  // unique entries must not stand against the rows they rewrite.
  {
    auto first_write = writer.If("pending != NULL");
    writer.Line("pending->changed = true;");
  }
  EmitIndexDeletes(writer, table, s.row, n.pk, restore, "");
  EmitFkReverseDeletes(writer, table, s.row, restore, "");
  writer.Line("st = quil_betree_insert_msg(txn, " + Root(n) +
              ", QUIL_MSG_DELETE, &_enc_pk, (uint32_t)sizeof(_enc_pk), NULL, 0U, " + Root(n) +
              ", " + n.ReplicasMacro() + ", " + n.OwnerMacro() + ");");
  {
    auto chained = writer.If("st == QUIL_OK && " + s.msg + " == QUIL_MSG_INSERT_OVF");
    writer.Line("st = quil_retire_ovf_ref_(txn, " + s.ovf + ", " + n.ReplicasMacro() + ", " +
                n.OwnerMacro() + ");");
  }
  {
    auto failed = writer.If("st != QUIL_OK");
    writer.Line(restore);
    writer.Line("return st;");
  }
  EmitFkCascade(writer, table, tables, "id", restore);
  writer.Line(restore);
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();

  writer.Line("static quil_status_t quil_" + n.table + "_delete_impl_(quil_txn_t *txn, " +
              n.pk_type + " id)");
  writer.OpenBlock("");
  if (HasOnDeleteActions(table, tables, true)) {
    writer.Line("quil_db_t *db = txn->db;");
    writer.Line("quil_delete_pending_t _pending;");
    writer.Line("quil_status_t st;");
    writer.Line("_pending.count = 0U;");
    writer.Line("_pending.changed = false;");
    writer.Line("st = quil_" + n.table + "_delete_nested_(txn, id, NULL, &_pending);");
    EmitDeferredRewrites(writer, true);
    writer.Line("return st;");
  } else {
    writer.Line("return quil_" + n.table + "_delete_nested_(txn, id, NULL, NULL);");
  }
  writer.CloseBlock("");
  writer.Blank();

  EmitRemoveUnreadable(writer, table, n, tables);

  EmitAutoTxnContext(writer, n.table, "delete", n.pk_type + " id", "id");
  writer.Line("quil_status_t quil_" + n.table + "_delete(quil_txn_t *txn, " + n.pk_type + " id)");
  writer.OpenBlock("");
  EmitWriterDispatch(writer, "", "quil_" + n.table + "_delete_impl_(txn, id)");
  EmitAutoTxnCallWith(writer, n.table, "delete", "id", "id");
  writer.CloseBlock("");
  writer.Blank();
}

void TableEmitter::EmitDeferredRewrites(CodeWriter& writer, bool mark_failed) {
  writer.OpenBlock("");
  writer.Line("bool _run_reserve = db->using_reserve;");
  writer.Line("uint32_t _i;");
  writer.Line("db->using_reserve = true;");
  {
    auto each = writer.For("_i = 0U; st == QUIL_OK && _i < _pending.count; ++_i");
    writer.Line("st = _pending.items[_i].run(txn, _pending.items[_i].parent, NULL);");
  }
  writer.Line("db->using_reserve = _run_reserve;");
  writer.CloseBlock("");
  if (!mark_failed) return;
  auto failed = writer.If("st != QUIL_OK && _pending.changed && !db->write_failed_");
  writer.Line("db->write_failed_ = true;");
  writer.Line("db->write_failed_status_ = st;");
}

bool TableEmitter::RewrittenBySetNull(const TableDef& table) {
  for (const auto& column : table.Columns()) {
    if (column.ForeignKey() && column.ForeignKey()->OnDelete() == OnDeleteAction::SetNull) {
      return true;
    }
  }
  return false;
}

void TableEmitter::EmitDeleteLink(CodeWriter& writer, const TableNames& n, std::string_view up,
                                  std::string_view pending) {
  const std::string above(up);
  writer.Line("_link.up = " + above + ";");
  writer.Line("_link.pending = " + std::string(pending) + ";");
  writer.Line("_link.key = (uint64_t)id;");
  writer.Line("_link.depth = " + (above == "NULL" ? std::string("1U") :
                                  above + " == NULL ? 1U : " + above + "->depth + 1U") + ";");
  writer.Line("_link.table_id = (quil_table_id_t)" + n.IdMacro() + ";");
}

// The repair's way to delete a row the delete cannot read (its overflow
// chain loops, or its value does not decode): the actions need only the
// key, the delete message only the key, the chain goes as far as it can be
// walked from the reference the lookup gave before reading it, and the
// entries of the unknown image go with a rebuild of every derived tree of
// the table. A row that reads whole is not this function's: failure, the
// status the delete gave, comes back.
void TableEmitter::EmitRemoveUnreadable(CodeWriter& writer, const TableDef& table,
                                        const TableNames& n, const std::vector<TableDef>& tables) {
  const StoredRow s{"_rm_row", "_rm_len", "_rm_raw", "_rm_msg", "_rm_ovf"};
  const std::string restore = "db->using_reserve = _prev_reserve;";
  writer.Line("static quil_status_t quil_" + n.table + "_remove_unreadable_(quil_txn_t *txn, " +
              n.pk_type + " id, quil_status_t failure)");
  writer.OpenBlock("");
  writer.Line("quil_db_t *db = txn->db;");
  writer.Line("bool _prev_reserve = db->using_reserve;");
  writer.Line(n.pk_type + " _enc_pk;");
  // Only CASCADE and SET NULL look along the chain.
  const bool actions = HasOnDeleteActions(table, tables, true);
  DeclareStoredRow(writer, table, n, s);
  if (actions) {
    writer.Line("quil_delete_link_t _link;");
    writer.Line("quil_delete_pending_t _pending;");
  }
  writer.Line("quil_status_t st;");
  writer.Line("db->using_reserve = true;");
  if (actions) {
    writer.Line("_pending.count = 0U;");
    writer.Line("_pending.changed = false;");
    EmitDeleteLink(writer, n, "NULL", "&_pending");
  }
  writer.Line("_enc_pk = " + PkKeyEncMacro(n.key->Type()) + "(id);");
  LookUpStoredRow(writer, table, n, s, "st");
  {
    auto read = writer.If("st == QUIL_OK");
    const std::string damaged = CheckStoredRow(writer, table, n, s, "id");
    auto whole = writer.If("!(" + damaged + ")");
    writer.Line(restore);
    writer.Line("return failure;");
  }
  {
    // Absent, or unreadable for now (busy, a failed read): nothing to do.
    auto other = writer.ElseIf("st != QUIL_ERR_CORRUPT");
    writer.Line(restore);
    writer.Line("return st;");
  }
  EmitFkRestricts(writer, table, tables, "id", restore);
  EmitFkCascade(writer, table, tables, "id", restore);
  writer.Line("st = quil_betree_insert_msg(txn, " + Root(n) +
              ", QUIL_MSG_DELETE, &_enc_pk, (uint32_t)sizeof(_enc_pk), NULL, 0U, " + Root(n) +
              ", " + n.ReplicasMacro() + ", " + n.OwnerMacro() + ");");
  {
    auto chained = writer.If("st == QUIL_OK && " + s.msg + " == QUIL_MSG_INSERT_OVF");
    writer.Line("st = quil_retire_ovf_ref_(txn, " + s.ovf + ", " + n.ReplicasMacro() + ", " +
                n.OwnerMacro() + ");");
    // A chain that loops ends the walk where it comes round; the blocks
    // before stay retired.
    auto looped = writer.If("st == QUIL_ERR_CORRUPT");
    writer.Line("st = QUIL_OK;");
  }
  {
    auto removed = writer.If("st == QUIL_OK");
    for (const auto& index : table.Indexes()) {
      writer.Line("quil_enqueue_derived_rebuild_(db, " + IndexEmitter::IndexRootOffsetExpr(table, index) +
                  ");");
    }
    for (const auto& column : table.Columns()) {
      if (!column.ForeignKey()) continue;
      writer.Line("quil_enqueue_derived_rebuild_(db, " +
                  DerivedTreeNames::FkRootOffset(FkSlotMacro(table, column)) + ");");
    }
  }
  // The repair's own transaction rolls back whatever a failure leaves.
  if (actions) EmitDeferredRewrites(writer, false);
  writer.Line(restore);
  writer.Line("return st;");
  writer.CloseBlock("");
  writer.Blank();
}

}  // namespace quillmark
