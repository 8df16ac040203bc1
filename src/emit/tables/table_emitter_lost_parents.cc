// The repair's check of a table's foreign keys: for each referencing column,
// a scan of a few rows at a time that stops at a row whose parent is lost,
// and the action that row then gets, its parent's ON DELETE action as if
// the parent had been deleted. The repair machine in quil_runtime.c drives
// both, one pair of them after the other.
#include <string>

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "emit/runtime/derived_tree_names.h"
#include "emit/tables/table_emitter.h"

namespace quillmark {
namespace {

// Writes two C functions for each foreign-key column whose parent table is among those given. The
// first walks the child table on a snapshot and leaves the stored key of the last row it looked at
// in the caller's buffer. That key is both the point where the next call resumes and, when an
// orphan was flagged, the input of the second function. The second decodes it and, except under
// RESTRICT, runs a callback in a write transaction that tests row and parent afresh, since the
// snapshot may be out of date by then.
const TableDef* ParentOf(const ColumnDef& column, const std::vector<TableDef>& tables) {
  for (const auto& table : tables) {
    if (NameCompare::Equal(table.Name(), column.ForeignKey()->ReferencedTable())) return &table;
  }
  return nullptr;
}

void EmitCheck(CodeWriter& writer, const TableDef& table, const TableNames& n,
               const ColumnDef& column, const TableDef& parent) {
  const std::string col = CNameHelper::CName(column.Name());
  const std::string parent_c = CNameHelper::CName(parent.Name());
  writer.Line("/* Rows of " + table.Name() + " after the stored key `key` (klen bytes, 0 from the");
  writer.Line("   start), up to QUIL_RECOVER_BLOCK_GROUPS_PER_CALL of them, on the snapshot");
  writer.Line("   snap: QUIL_OK once that many were checked or with *out_orphan at a row");
  writer.Line("   whose " + parent.Name() + " row is lost, QUIL_DONE at the end of the table,");
  writer.Line("   else the scan's failure. key follows the rows checked. */");
  writer.Line(DerivedTreeNames::FkCheckPrototype(table, column));
  writer.OpenBlock("");
  writer.Line("quil_" + n.table + "_iter_t _it;");
  writer.Line("uint32_t _n;");
  writer.Line("quil_status_t st;");
  writer.Line("*out_orphan = false;");
  writer.Line("st = quil_" + n.table + "_scan_open(snap, &_it);");
  {
    auto failed = writer.If("st != QUIL_OK");
    writer.Line("return st;");
  }
  {
    // Putting the saved key back as the iterator's last one makes the scan go on after it. With
    // any other length, 0 included, the scan begins at the table's start.
    auto resume = writer.If("*klen > 0U && *klen <= QUIL_BETREE_MAX_PIVOT_BYTES");
    writer.Line("memcpy(_it._raw._last_key, key, *klen);");
    writer.Line("_it._raw._last_kl = *klen;");
    writer.Line("_it._raw._has_last = 1U;");
  }
  {
    auto loop = writer.For("_n = 0U; _n < QUIL_RECOVER_BLOCK_GROUPS_PER_CALL; ++_n");
    writer.Line(n.row_type + " _row;");
    writer.Line("quil_" + parent_c + "_row_t _parent;");
    writer.Line("st = quil_" + n.table + "_scan_next(snap, &_it, &_row);");
    {
      // QUIL_DONE leaves here as well as real failures. The key is untouched then and still names
      // the last row that was read.
      auto ended = writer.If("st != QUIL_OK");
      writer.Line("return st;");
    }
    // The key moves on before the parent is tested. An orphan's key is thus in the buffer on
    // return, and the next call starts behind that row even if it stays in the table, so the scan
    // cannot stop at it again and again.
    writer.Line("*klen = _it._raw._last_kl;");
    writer.Line("memcpy(key, _it._raw._last_key, *klen);");
    // A NULL reference names no parent, so the row passes, though it still counts towards the
    // limit of the call. A NOT NULL column gets no such test.
    if (!column.NotNull()) {
      auto none = writer.If("quil_" + n.table + "_is_null_" + col + "(&_row)");
      writer.Line("continue;");
    }
    {
      // A parent that cannot be read for now (a failed read, a busy cache)
      // is no proof that it is gone.
      auto lost = writer.If("quil_" + parent_c + "_get(snap, _row." + col +
                            ", &_parent) == QUIL_ERR_NOT_FOUND");
      writer.Line("*out_orphan = true;");
      // The status is the same as for a full batch without a find; only *out_orphan tells the two
      // apart.
      writer.Line("return QUIL_OK;");
    }
  }
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
}

// The write of the action: the row read again in the writer's state, and
// acted on only while its parent is still missing.
void EmitActionCallback(CodeWriter& writer, const TableNames& n, const ColumnDef& column,
                        const TableDef& parent, const std::string& callback) {
  const std::string col = CNameHelper::CName(column.Name());
  const std::string parent_c = CNameHelper::CName(parent.Name());
  writer.Line("static quil_status_t " + callback + "(quil_txn_t *txn, void *ctx)");
  writer.OpenBlock("");
  // ctx is the address of the decoded key, not of its stored form; it lives in the frame of the
  // function that opens the transaction.
  writer.Line("const " + n.pk_type + " id = *(const " + n.pk_type + " *)ctx;");
  writer.Line(n.row_type + " _row;");
  writer.Line("quil_" + parent_c + "_row_t _parent;");
  writer.Line("quil_status_t st = quil_" + n.table + "_get(txn, id, &_row);");
  {
    auto failed = writer.If("st != QUIL_OK");
    writer.Line("return st;");
  }
  if (!column.NotNull()) {
    auto none = writer.If("quil_" + n.table + "_is_null_" + col + "(&_row)");
    // QUIL_DONE means that there is nothing left to mend. The caller takes it, like a row that is
    // not found, as success without a report.
    writer.Line("return QUIL_DONE;");
  }
  writer.Line("st = quil_" + parent_c + "_get(txn, _row." + col + ", &_parent);");
  {
    // Only a parent that is surely missing lets the action run. One that is found ends the work
    // with QUIL_DONE, and a failed read is passed on, so that it never costs a row.
    auto found = writer.If("st != QUIL_ERR_NOT_FOUND");
    writer.Line("return st == QUIL_OK ? QUIL_DONE : st;");
  }
  if (column.ForeignKey()->OnDelete() == OnDeleteAction::Cascade) {
    writer.Line("return quil_" + n.table + "_delete(txn, id);");
  } else {
    // This branch is SET NULL alone, as RESTRICT gets no callback. The value is zeroed along with
    // the null mark, as the SET NULL of an ordinary delete does it.
    writer.Line("_row." + col + " = 0;");
    writer.Line("quil_" + n.table + "_set_null_" + col + "(&_row);");
    writer.Line("return quil_" + n.table + "_update(txn, &_row);");
  }
  writer.CloseBlock("");
  writer.Blank();
}

void EmitOrphan(CodeWriter& writer, const TableDef& table, const TableNames& n,
                const ColumnDef& column, const TableDef& parent) {
  const OnDeleteAction action = column.ForeignKey()->OnDelete();
  const std::string callback =
      "quil_" + n.table + "_orphan_" + CNameHelper::CName(column.Name()) + "_cb_";
  // Under RESTRICT nothing would call the callback, and a static function without a caller draws
  // compiler warnings.
  if (action != OnDeleteAction::Restrict) EmitActionCallback(writer, n, column, parent, callback);
  writer.Line("/* The row of " + table.Name() + " under the stored key `key` names a lost");
  writer.Line("   " + parent.Name() + " row: it gets the reference's ON DELETE action as if");
  writer.Line("   the parent had been deleted, in a write transaction of its own, and is");
  writer.Line("   reported. A row the action cannot change stays, reported all the same;");
  writer.Line("   so does every row under RESTRICT. */");
  writer.Line(DerivedTreeNames::FkOrphanPrototype(table, column));
  writer.OpenBlock("");
  writer.Line(n.pk_type + " _stored;");
  writer.Line(n.pk_type + " id;");
  writer.Line("quil_status_t st = QUIL_OK;");
  {
    // The copy below reads exactly the key type's size, so a key of another length is turned away
    // first.
    auto refused = writer.If("db == NULL || key == NULL || klen != (uint32_t)sizeof(" +
                             n.pk_type + ")");
    writer.Line("return QUIL_ERR_PARAM;");
  }
  writer.Line("memcpy(&_stored, key, sizeof(_stored));");
  // The tree holds keys in encoded form; the callback's reads and writes take the plain value.
  writer.Line("id = (" + n.pk_type + ")" + TableEmitter::PkKeyDecMacro(n.key->Type()) +
              "(_stored);");
  if (action == OnDeleteAction::Restrict) {
    writer.Line("(void)id;");
  } else {
    writer.Line("st = quil_transaction_write(db, " + callback + ", &id);");
    {
      // Another writer gave the row a parent, or removed it, meanwhile.
      auto moved = writer.If("st == QUIL_DONE || st == QUIL_ERR_NOT_FOUND");
      // This leaves before the report, since the row is no longer an orphan.
      writer.Line("return QUIL_OK;");
    }
    {
      // Tried again by the next cycle.
      auto later = writer.If("st == QUIL_ERR_BUSY || st == QUIL_ERR_IO || st == QUIL_ERR_FULL");
      // Leaving before the report also keeps a row that is merely delayed from being reported on
      // every attempt.
      writer.Line("return st;");
    }
  }
  // Reached after a successful action, after a failure not listed above, and under RESTRICT. The
  // place reported is the root of the table's first replica, not the page that holds the row.
  writer.Line("quil_corruption_report_(db, QUIL_CORRUPTION_DATA_LOSS, (quil_table_id_t)" +
              n.IdMacro() + ", db->superblock.table_roots[" + n.slot + "].replicas[0], 0U);");
  writer.Line("(void)st;");
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
}

}  // namespace

// Writes the pairs in column order, so a table with two references to known parents gets four
// public functions. A column whose parent is not in tables is passed over.
void TableEmitter::EmitLostParentChecks(CodeWriter& writer, const TableDef& table,
                                        const TableNames& n, const std::vector<TableDef>& tables) {
  for (const auto& column : table.Columns()) {
    if (!column.ForeignKey()) continue;
    const TableDef* parent = ParentOf(column, tables);
    if (parent == nullptr) continue;
    EmitCheck(writer, table, n, column, *parent);
    EmitOrphan(writer, table, n, column, *parent);
  }
}

}  // namespace quillmark
