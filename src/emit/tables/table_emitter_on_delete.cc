// The ON DELETE actions a row's delete runs on the rows of other tables (or
// its own) whose foreign keys name the deleted key. Each action finds the
// children through the column's reverse tree, under the prefix of the
// encoded parent key, in passes of at most 32: collect first, act second,
// open the scan again. Every pass uses the database's one scratch iterator,
// so no iterator sits in the frame of a nested delete.
//
// RESTRICT looks before the row goes; CASCADE and SET NULL act after it
// went, so that nothing meets the deleted row's own entries. A SET NULL
// rewrite whose new key another row still holds cannot tell yet whether
// that row stays: the parent's rewrites wait until the first delete of the
// chain has removed every row it removes, and only then can a held key
// refuse the delete.
#include <string>

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "emit/runtime/derived_tree_names.h"
#include "emit/tables/index_emitter.h"
#include "emit/tables/table_emitter.h"

namespace quillmark {
namespace {

constexpr int kBatch = 32;

// One foreign-key column of child that references the deleted table.
struct Action {
  const TableDef& child;
  const ColumnDef& column;
  TableNames child_names;
  std::string slot;    // QUIL_FK_<CHILD>_<COLUMN>
  std::string offset;  // its root offset
  std::string helper;  // reads (and rewrites) one child: quil_<child>_on_delete_<column>_
  std::string pass;    // SET NULL: every child of one parent, quil_<child>_on_delete_<column>_pass_
};

std::vector<Action> ActionsOn(const TableDef& table, const std::vector<TableDef>& tables) {
  std::vector<Action> actions;
  for (const auto& child : tables) {
    for (const auto& column : child.Columns()) {
      if (!column.ForeignKey() ||
          !NameCompare::Equal(column.ForeignKey()->ReferencedTable(), table.Name())) {
        continue;
      }
      const std::string slot = TableEmitter::FkSlotMacro(child, column);
      const TableNames names = TableNames::For(child);
      const std::string column_name = CNameHelper::CName(column.Name());
      actions.push_back({child, column, names, slot, DerivedTreeNames::FkRootOffset(slot),
                         "quil_" + names.table + "_on_delete_" + column_name,
                         "quil_" + names.table + "_on_delete_" + column_name + "_pass_"});
    }
  }
  return actions;
}

void ReturnAfter(CodeWriter& writer, std::string_view before_return, const std::string& status) {
  if (!before_return.empty()) writer.Line(before_return);
  writer.Line("return " + status + ";");
}

// The stale entry (the deleted key, the child's key) leaves the reverse
// tree without any row being written.
void EmitScrub(CodeWriter& writer, const Action& a, int64_t prefix_bytes) {
  const ColumnDef& child_key = *a.child.PrimaryKey();
  writer.Line("uint8_t _act_scrub[" + std::to_string(prefix_bytes + child_key.ByteSize()) + "];");
  writer.Line("memcpy(_act_scrub, _act_prefix, sizeof(_act_prefix));");
  IndexEmitter::EmitComponentEncode(writer, child_key, "&_act_pks[_act_i]", "_act_scrub",
                                    prefix_bytes);
  writer.Line("_act_st = quil_derived_insert_msg_with_rebuild(txn, " + a.offset +
              ", QUIL_MSG_DELETE, _act_scrub, (uint32_t)sizeof(_act_scrub), NULL, 0U, " +
              std::to_string(a.child.Replicas()) + "U, QUIL_OWNER_FK(" + a.slot + "));");
}

void EmitScanOpen(CodeWriter& writer, const Action& a) {
  writer.Line("_act_st = quil_prefix_scan_open(txn, &txn->sb->fk_roots[" + a.slot +
              "], quil_sb_fk_replica_count_(txn->sb->schema_version, " + a.slot + "), " +
              a.offset + ", QUIL_OWNER_FK(" + a.slot +
              "), _act_prefix, (uint8_t)sizeof(_act_prefix), &db->cascade_iter_);");
}

void EmitRestrict(CodeWriter& writer, const Action& a, std::string_view before_return) {
  writer.Line("uint32_t _act_kl = 0U;");
  EmitScanOpen(writer, a);
  {
    auto opened = writer.If("_act_st == QUIL_OK");
    writer.Line("_act_st = quil_prefix_scan_next(txn, &db->cascade_iter_, NULL, 0U, &_act_kl, NULL, "
                "0U, NULL);");
  }
  {
    auto child = writer.If("_act_st == QUIL_OK");
    ReturnAfter(writer, before_return, "QUIL_ERR_CONSTRAINT");
  }
  // A scan that fails cannot tell that no child is left.
  auto failed = writer.If("_act_st != QUIL_DONE");
  ReturnAfter(writer, before_return, "_act_st");
}

// The prefix of the parent key in the column's reverse tree, and the
// action's status.
void OpenPrefix(CodeWriter& writer, const Action& a, std::string_view key_expr) {
  writer.Line("uint8_t _act_prefix[" +
              std::to_string(TableEmitter::ReverseKeyPrefixBytes(a.column)) + "];");
  writer.Line("quil_status_t _act_st;");
  IndexEmitter::EmitKeyComponentBuild(writer, a.column, key_expr, "_act_prefix", 0);
}

// A SET NULL rewrite refused for a held key, while deletes of the chain
// may still remove the holder: the rest of this parent's children wait in
// the first delete's list, and its pass ends here.
void EmitDeferral(CodeWriter& writer, const Action& a) {
  auto held = writer.If("_act_st == QUIL_ERR_DUPLICATE && chain != NULL");
  writer.Line("quil_delete_pending_t *_act_wait = chain->pending;");
  {
    auto full = writer.If("_act_wait->count == QUIL_DELETE_DEFERRED_MAX");
    writer.Line("return QUIL_ERR_CONSTRAINT;");
  }
  writer.Line("_act_wait->items[_act_wait->count].run = " + a.pass + ";");
  writer.Line("_act_wait->items[_act_wait->count].parent = parent;");
  writer.Line("++_act_wait->count;");
  writer.Line("return QUIL_OK;");
}

// chain names the link of the delete whose rows are skipped ("&_link" in a
// delete, "chain" in a SET NULL pass, where it is NULL once every delete
// of the chain is done).
void EmitPasses(CodeWriter& writer, const Action& a, bool cascade, int64_t prefix_bytes,
                std::string_view key_expr, std::string_view before_return,
                const std::string& chain) {
  const TableNames& c = a.child_names;
  const int64_t entry_bytes = prefix_bytes + a.child.PrimaryKey()->ByteSize();
  writer.Line("uint8_t _act_key[" + std::to_string(entry_bytes) + "];");
  writer.Line(c.pk_type + " _act_pks[" + std::to_string(kBatch) + "];");
  writer.Line("uint32_t _act_cnt;");
  writer.Line("uint32_t _act_kl;");
  writer.Line("uint32_t _act_i;");
  writer.Line("for (;;)");
  writer.OpenBlock("");
  writer.Line("_act_cnt = 0U;");
  EmitScanOpen(writer, a);
  {
    auto collect = writer.While("_act_st == QUIL_OK && _act_cnt < " + std::to_string(kBatch) + "U");
    writer.Line("_act_kl = 0U;");
    writer.Line("_act_st = quil_prefix_scan_next(txn, &db->cascade_iter_, _act_key, "
                "(uint32_t)sizeof(_act_key), &_act_kl, NULL, 0U, NULL);");
    {
      auto end = writer.If("_act_st != QUIL_OK");
      writer.Line("break;");
    }
    // The scan copies no key of another length: such an entry was never
    // written by the upkeep, and its child key cannot be trusted.
    {
      auto malformed = writer.If("_act_kl != (uint32_t)sizeof(_act_key)");
      writer.Line("quil_enqueue_derived_rebuild_(db, " + a.offset + ");");
      ReturnAfter(writer, before_return, "QUIL_ERR_CORRUPT_NEEDS_REPAIR");
    }
    TableEmitter::EmitReverseKeyChildDecode(writer, a.child, a.column, "_act_key",
                                            "&_act_pks[_act_cnt]");
    // A child being deleted further up the chain (the row itself, under a
    // self-reference) goes with its own delete: it is neither deleted again
    // nor set to NULL, which could refuse the delete for a unique key or a
    // reference that the row loses anyway.
    {
      writer.Line("const quil_delete_link_t *_act_up = " + chain + ";");
      {
        auto walk = writer.While("_act_up != NULL && !(_act_up->table_id == (quil_table_id_t)" +
                                 c.IdMacro() + " && _act_up->key == (uint64_t)_act_pks[_act_cnt])");
        writer.Line("_act_up = _act_up->up;");
      }
      {
        auto on_chain = writer.If("_act_up != NULL");
        writer.Line("continue;");
      }
    }
    writer.Line("++_act_cnt;");
  }
  // A scan that fails before the end would leave children behind.
  {
    auto failed = writer.If("_act_st != QUIL_OK && _act_st != QUIL_DONE");
    ReturnAfter(writer, before_return, "_act_st");
  }
  {
    auto none = writer.If("_act_cnt == 0U");
    writer.Line("break;");
  }
  {
    auto each = writer.For("_act_i = 0U; _act_i < _act_cnt; ++_act_i");
    writer.Line("_act_st = " + a.helper + "_(txn, _act_pks[_act_i], " + std::string(key_expr) + ");");
    if (cascade) {
      auto holds = writer.If("_act_st == QUIL_OK");
      writer.Line("_act_st = quil_" + c.table +
                  "_delete_nested_(txn, _act_pks[_act_i], &_link, _link.pending);");
    } else {
      EmitDeferral(writer, a);
    }
    {
      auto stale = writer.If("_act_st == QUIL_DONE");
      EmitScrub(writer, a, prefix_bytes);
    }
    auto failed = writer.If("_act_st != QUIL_OK");
    ReturnAfter(writer, before_return, "_act_st");
  }
  writer.CloseBlock("");
}

// Sets the column NULL in every child of one parent. chain is the link of
// the delete that removes the parent, whose rows are left alone; NULL when
// the deletes are all done and a held key refuses the delete.
void EmitSetNullPass(CodeWriter& writer, const Action& a, const TableNames& parent) {
  writer.Line("static quil_status_t " + a.pass +
              "(quil_txn_t *txn, uint64_t parent, const quil_delete_link_t *chain)");
  writer.OpenBlock("");
  writer.Line("quil_db_t *db = txn->db;");
  writer.Line(parent.pk_type + " id = (" + parent.pk_type + ")parent;");
  OpenPrefix(writer, a, "id");
  EmitPasses(writer, a, false, TableEmitter::ReverseKeyPrefixBytes(a.column), "id", "", "chain");
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
}

}  // namespace

bool TableEmitter::HasOnDeleteActions(const TableDef& table, const std::vector<TableDef>& tables,
                                      bool chain_only) {
  for (const Action& a : ActionsOn(table, tables)) {
    if (!chain_only || a.column.ForeignKey()->OnDelete() != OnDeleteAction::Restrict) return true;
  }
  return false;
}

void TableEmitter::EmitFkRestricts(CodeWriter& writer, const TableDef& table,
                                   const std::vector<TableDef>& tables, std::string_view key_expr,
                                   std::string_view before_return) {
  for (const Action& a : ActionsOn(table, tables)) {
    if (a.column.ForeignKey()->OnDelete() != OnDeleteAction::Restrict) continue;
    writer.OpenBlock("");
    OpenPrefix(writer, a, key_expr);
    EmitRestrict(writer, a, before_return);
    writer.CloseBlock("");
  }
}

void TableEmitter::EmitFkCascade(CodeWriter& writer, const TableDef& table,
                                 const std::vector<TableDef>& tables, std::string_view key_expr,
                                 std::string_view before_return) {
  const std::vector<Action> actions = ActionsOn(table, tables);
  // Rows deleted first: a SET NULL rewrite then meets fewer keys of rows
  // that go anyway.
  for (const Action& a : actions) {
    if (a.column.ForeignKey()->OnDelete() != OnDeleteAction::Cascade) continue;
    writer.OpenBlock("");
    OpenPrefix(writer, a, key_expr);
    EmitPasses(writer, a, true, ReverseKeyPrefixBytes(a.column), key_expr, before_return,
               "&_link");
    writer.CloseBlock("");
  }
  for (const Action& a : actions) {
    if (a.column.ForeignKey()->OnDelete() != OnDeleteAction::SetNull) continue;
    writer.OpenBlock("");
    writer.Line("quil_status_t _act_st = " + a.pass + "(txn, (uint64_t)" + std::string(key_expr) +
                ", &_link);");
    {
      auto failed = writer.If("_act_st != QUIL_OK");
      ReturnAfter(writer, before_return, "_act_st");
    }
    writer.CloseBlock("");
  }
}

void TableEmitter::EmitFkChildHelpers(CodeWriter& writer, const TableDef& table,
                                      const std::vector<TableDef>& tables) {
  const TableNames parent = TableNames::For(table);
  for (const Action& a : ActionsOn(table, tables)) {
    const OnDeleteAction action = a.column.ForeignKey()->OnDelete();
    if (action == OnDeleteAction::Restrict) continue;
    const TableNames& c = a.child_names;
    const std::string member = "_row." + CNameHelper::CName(a.column.Name());
    const std::string null_bit = CNameHelper::CName(a.column.Name());
    // QUIL_OK when the child row holds the deleted key in the column;
    // QUIL_DONE when its entry is stale (the row gone or pointing
    // elsewhere); any other failure of the read as it comes. SET NULL then
    // rewrites the row with the column NULL.
    writer.Line("static quil_status_t " + a.helper + "_(quil_txn_t *txn, " + c.pk_type + " key, " +
                parent.pk_type + " id)");
    writer.OpenBlock("");
    writer.Line(c.row_type + " _row;");
    writer.Line("quil_status_t st = quil_" + c.table + "_get(txn, key, &_row);");
    {
      auto gone = writer.If("st == QUIL_ERR_NOT_FOUND");
      writer.Line("return QUIL_DONE;");
    }
    {
      auto failed = writer.If("st != QUIL_OK");
      writer.Line("return st;");
    }
    std::string elsewhere = member + " != id";
    if (!a.column.NotNull()) {
      elsewhere = "quil_" + c.table + "_is_null_" + null_bit + "(&_row) || " + elsewhere;
    }
    {
      auto stale = writer.If(elsewhere);
      writer.Line("return QUIL_DONE;");
    }
    if (action == OnDeleteAction::SetNull) {
      writer.Line(member + " = 0;");
      writer.Line("quil_" + c.table + "_set_null_" + null_bit + "(&_row);");
      // The other columns are as stored, their references included, which
      // may name rows this same delete removes.
      writer.Line("return quil_" + c.table + "_update_row_(txn, &_row, false);");
    } else {
      writer.Line("return QUIL_OK;");
    }
    writer.CloseBlock("");
    writer.Blank();
    if (action == OnDeleteAction::SetNull) EmitSetNullPass(writer, a, parent);
  }
}

}  // namespace quillmark
