// The ON DELETE actions a row's delete runs on the rows of other tables (or
// its own) whose foreign keys name the deleted key. Each action finds the
// children through the column's reverse tree, under the prefix of the
// encoded parent key, in passes of at most 32: collect first, act second,
// open the scan again. Every pass uses the database's one scratch iterator,
// so no iterator sits in the frame of a nested delete.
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
      actions.push_back({child, column, names, slot, DerivedTreeNames::FkRootOffset(slot),
                         "quil_" + names.table + "_on_delete_" + CNameHelper::CName(column.Name())});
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

void EmitPasses(CodeWriter& writer, const Action& a, bool cascade, int64_t prefix_bytes,
                std::string_view key_expr,
                std::string_view before_return) {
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
      writer.Line("const quil_delete_link_t *_act_up = &_link;");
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
      writer.Line("_act_st = quil_" + c.table + "_delete_nested_(txn, _act_pks[_act_i], &_link);");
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

}  // namespace

bool TableEmitter::HasOnDeleteActions(const TableDef& table, const std::vector<TableDef>& tables,
                                      bool chain_only) {
  for (const Action& a : ActionsOn(table, tables)) {
    if (!chain_only || a.column.ForeignKey()->OnDelete() != OnDeleteAction::Restrict) return true;
  }
  return false;
}

void TableEmitter::EmitFkCascade(CodeWriter& writer, const TableDef& table,
                                 const std::vector<TableDef>& tables, std::string_view key_expr,
                                 std::string_view before_return) {
  for (const Action& a : ActionsOn(table, tables)) {
    const OnDeleteAction action = a.column.ForeignKey()->OnDelete();
    const int64_t prefix_bytes = ReverseKeyPrefixBytes(a.column);
    writer.OpenBlock("");
    writer.Line("uint8_t _act_prefix[" + std::to_string(prefix_bytes) + "];");
    writer.Line("quil_status_t _act_st;");
    IndexEmitter::EmitKeyComponentBuild(writer, a.column, key_expr, "_act_prefix", 0);
    if (action == OnDeleteAction::Restrict) {
      EmitRestrict(writer, a, before_return);
    } else {
      EmitPasses(writer, a, action == OnDeleteAction::Cascade, prefix_bytes, key_expr, before_return);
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
      writer.Line("return quil_" + c.table + "_update(txn, &_row);");
    } else {
      writer.Line("return QUIL_OK;");
    }
    writer.CloseBlock("");
    writer.Blank();
  }
}

}  // namespace quillmark
