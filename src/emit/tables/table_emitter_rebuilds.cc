// The rebuild of a table's secondary-index and foreign-key reverse trees
// from its rows. A rebuild builds a fresh tree beside the old one inside the
// caller's write transaction and hands back its root; the runtime's
// dispatcher installs it and gives the old tree up.
#include <string>

#include "core/emit/c_name_helper.h"
#include "emit/tables/index_emitter.h"
#include "emit/tables/table_emitter.h"

namespace quillmark {
namespace {

// The function's head up to the loop over the table's rows: _row holds each
// row in turn.
void EmitRebuildHead(CodeWriter& writer, const TableNames& n, const std::string& name) {
  writer.Line("quil_status_t " + name + "(quil_db_t *db, quil_block_ref_t *out_root_ref)");
  writer.OpenBlock("");
  writer.Line("quil_txn_t _rebuild_txn;");
  writer.Line("quil_" + n.table + "_iter_t *_iter;");
  writer.Line("quil_block_ref_t _root_ref;");
  writer.Line("quil_status_t st;");
  {
    auto refused = writer.If("db == NULL || out_root_ref == NULL");
    writer.Line("return QUIL_ERR_PARAM;");
  }
  // The writer's working superblock: the rebuild sees the running
  // transaction's rows, and its blocks belong to that transaction.
  writer.Line("_rebuild_txn.db = db;");
  writer.Line("_rebuild_txn.sb = &db->superblock;");
  writer.Line("_rebuild_txn.serial = 0U;");
  writer.Line("_iter = (quil_" + n.table + "_iter_t *)(void *)&db->rebuild_scan_buf_;");
  writer.Line("st = quil_" + n.table + "_scan_open(&_rebuild_txn, _iter);");
  {
    auto failed = writer.If("st != QUIL_OK");
    writer.Line("return st;");
  }
  writer.Line("memset(&_root_ref, 0, sizeof(_root_ref));");
  writer.Line("for (;;)");
  writer.OpenBlock("");
  writer.Line(n.row_type + " _row;");
  writer.Line("quil_block_ref_t _new_root_ref;");
  writer.Line("st = quil_" + n.table + "_scan_next(&_rebuild_txn, _iter, &_row);");
  {
    auto done = writer.If("st == QUIL_DONE");
    writer.Line("break;");
  }
  // A row the scan could not read again ends it with an error: a tree
  // built without that row would miss its entry, and a unique index that
  // misses entries lets duplicates in.
  {
    auto failed = writer.If("st != QUIL_OK");
    writer.Line("return st;");
  }
}

// One entry into the tree under construction, then the function's tail.
void EmitRebuildTail(CodeWriter& writer, const std::string& key, const std::string& key_length,
                     const std::string& value, const std::string& replicas,
                     const std::string& owner) {
  writer.Line("memset(&_new_root_ref, 0, sizeof(_new_root_ref));");
  writer.Line("st = quil_betree_insert_msg(&_rebuild_txn, &_root_ref, QUIL_MSG_INSERT, " + key +
              ", " + key_length + ", " + value + ", &_new_root_ref, " + replicas + ", " + owner +
              ");");
  {
    auto failed = writer.If("st != QUIL_OK");
    writer.Line("return st;");
  }
  writer.Line("_root_ref = _new_root_ref;");
  writer.CloseBlock("");
  // An empty table leaves an all-zero root: an empty tree.
  writer.Line("*out_root_ref = _root_ref;");
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
}

}  // namespace

void TableEmitter::EmitDerivedRebuilds(CodeWriter& writer, const TableDef& table,
                                       const TableNames& n) {
  const std::string replicas = std::to_string(table.Replicas()) + "U";
  for (const auto& index : table.Indexes()) {
    EmitRebuildHead(writer, n, IndexRebuildFnName(table, index));
    const IndexEntry entry = EmitIndexEntry(writer, table, index, "_row", n.pk, "_rebuild_idx_key");
    EmitRebuildTail(writer, entry.key, entry.key_length, entry.value, replicas,
                    IndexEmitter::OwnerMacro(table, index));
  }
  for (const auto& column : table.Columns()) {
    if (!column.ForeignKey()) continue;
    EmitRebuildHead(writer, n, FkRebuildFnName(table, column));
    // A NULL reference has no parent, so no reverse entry.
    if (!column.NotNull()) {
      auto null_reference = writer.If("quil_" + n.table + "_is_null_" +
                                      CNameHelper::CName(column.Name()) + "(&_row)");
      writer.Line("continue;");
    }
    const KeyBytes key = EmitReverseKeyBytes(writer, table, column, "_row", "_fkr_key");
    EmitRebuildTail(writer, key.pointer, key.length, "NULL, 0U", replicas,
                    "QUIL_OWNER_FK(" + FkSlotMacro(table, column) + ")");
  }
}

}  // namespace quillmark
