// The row insert and the public mutator's shape: the body that runs inside
// a write transaction, and the entry point that either runs it directly in
// the calling thread's write transaction or opens one of its own.
#include <string>

#include "core/model/quill_type_extensions.h"
#include "emit/tables/table_emitter.h"

namespace quillmark {
namespace {

// The largest key of an unsigned key type, as the counter compares it.
std::string KeyTypeMax(QuillType type) {
  switch (type) {
    case QuillType::UInt8:
      return "(uint64_t)UINT8_MAX";
    case QuillType::UInt16:
      return "(uint64_t)UINT16_MAX";
    case QuillType::UInt32:
      return "(uint64_t)UINT32_MAX";
    default:
      return "UINT64_MAX";
  }
}

}  // namespace

void TableEmitter::EmitAutoTxnTrampoline(CodeWriter& writer, std::string_view table,
                                         std::string_view op, std::string_view row_type) {
  EmitAutoTxnContext(writer, table, op, "const " + std::string(row_type) + " *row", "row");
}

void TableEmitter::EmitAutoTxnCall(CodeWriter& writer, std::string_view table, std::string_view op,
                                   std::string_view row_expr) {
  EmitAutoTxnCallWith(writer, table, op, "row", row_expr);
}

void TableEmitter::EmitAutoTxnContext(CodeWriter& writer, std::string_view table,
                                      std::string_view op, std::string_view field_decl,
                                      std::string_view field) {
  const std::string prefix = "quil_" + std::string(table) + "_" + std::string(op);
  writer.Line("typedef struct { " + std::string(field_decl) + "; quil_status_t result; } " +
              prefix + "_atx_t_;");
  writer.Blank();
  writer.Line("static quil_status_t " + prefix + "_atx_(quil_txn_t *txn, void *ctx)");
  writer.OpenBlock("");
  writer.Line(prefix + "_atx_t_ *ac = (" + prefix + "_atx_t_ *)ctx;");
  writer.Line("ac->result = " + prefix + "_impl_(txn, ac->" + std::string(field) + ");");
  writer.Line("return ac->result;");
  writer.CloseBlock("");
  writer.Blank();
}

void TableEmitter::EmitAutoTxnCallWith(CodeWriter& writer, std::string_view table,
                                       std::string_view op, std::string_view field,
                                       std::string_view value) {
  const std::string prefix = "quil_" + std::string(table) + "_" + std::string(op);
  writer.Line(prefix + "_atx_t_ _atx;");
  writer.Line("quil_status_t txr;");
  writer.Line("_atx." + std::string(field) + " = " + std::string(value) + ";");
  writer.Line("_atx.result = QUIL_OK;");
  writer.Line("txr = quil_transaction_write(txn->db, " + prefix + "_atx_, &_atx);");
  {
    auto committed = writer.If("txr == QUIL_OK");
    writer.Line("return _atx.result;");
  }
  writer.Line("return txr;");
}

void TableEmitter::EmitWriterDispatch(CodeWriter& writer, std::string_view more_nulls,
                                      std::string_view impl_call) {
  // A read transaction's handle sees a published copy: writing through it
  // would change a snapshot readers share.
  {
    auto refused = writer.If("txn == NULL" + std::string(more_nulls) +
                             " || txn->db == NULL || txn->db->init_magic != QUIL_INIT_MAGIC || "
                             "txn->sb != &txn->db->superblock");
    writer.Line("return QUIL_ERR_PARAM;");
  }
  // Only the thread that runs the write transaction may join it; any other
  // caller waits for the writer lock in a transaction of its own. Where the
  // lock records no thread, a running write is taken to be the caller's.
  auto direct = writer.If("QUIL_CALLER_WRITES_(txn->db)");
  writer.Line("return " + std::string(impl_call) + ";");
}

void TableEmitter::EmitInsert(CodeWriter& writer, const TableDef& table, const TableNames& n,
                              const std::vector<TableDef>& tables) {
  const bool packed = table.HasVarBinary();
  const bool auto_keys = !QuillTypeExtensions::IsSignedInteger(n.key->Type());
  const std::string counter = "db->superblock.table_next_id[" + n.slot + "]";
  const std::string root = "&db->superblock.table_roots[" + n.slot + "]";
  const std::string key = "effective." + n.pk;

  writer.Line("static quil_status_t quil_" + n.table + "_insert_impl_(quil_txn_t *txn, const " +
              n.row_type + " *row)");
  writer.OpenBlock("");
  writer.Line("quil_db_t *db = txn->db;");
  writer.Line(n.row_type + " effective;");
  writer.Line(n.pk_type + " _enc_pk;");
  writer.Line(n.row_type + " _dup_row;");
  writer.Line("uint32_t _dup_len = 0U;");
  writer.Line("quil_status_t st;");
  writer.Line("quil_status_t _pk_chk;");
  if (packed) {
    writer.Line("uint8_t _pack_buf[sizeof(" + n.row_type + ")];");
    writer.Line("uint32_t _pack_len;");
  }
  EmitLengthChecks(writer, table, "row");
  EmitRangeChecks(writer, table, "row", RangeColumns::kAllButKey);
  EmitFkLookups(writer, table, tables, "row");
  writer.Line("memcpy(&effective, row, sizeof(effective));");
  if (auto_keys) {
    auto automatic = writer.If(key + " == 0U");
    // Numbering stops at the key type's largest value: a wider counter
    // would hand out keys that wrap round to taken ones.
    {
      auto exhausted = writer.If(counter + " >= " + KeyTypeMax(n.key->Type()));
      writer.Line("return QUIL_ERR_FULL;");
    }
    writer.Line(counter + " += 1U;");
    writer.Line(key + " = (" + n.pk_type + ")" + counter + ";");
  }
  // The key's bounds hold for the key that is stored, numbered or not.
  EmitRangeChecks(writer, table, "&effective", RangeColumns::kPrimaryKey);
  writer.Line("_enc_pk = " + PkKeyEncMacro(n.key->Type()) + "(" + key + ");");
  writer.Line("_pk_chk = quil_betree_lookup(txn, " + root + ", " + n.ReplicasMacro() +
              ", &_enc_pk, (uint32_t)sizeof(_enc_pk), &_dup_row, (uint32_t)sizeof(_dup_row), "
              "&_dup_len, " +
              n.OwnerMacro() + ");");
  {
    auto taken = writer.If("_pk_chk == QUIL_OK");
    writer.Line("return QUIL_ERR_DUPLICATE;");
  }
  {
    // Damage met where the key would go is the contract's: the repair
    // mends the tree, and the insert is tried again after it.
    auto failed = writer.If("_pk_chk != QUIL_ERR_NOT_FOUND");
    writer.Line("return _pk_chk == QUIL_ERR_CORRUPT ? QUIL_ERR_CORRUPT_NEEDS_REPAIR : _pk_chk;");
  }
  EmitUniqueIndexChecks(writer, table, "effective", n.pk, false, "");
  std::string value = "&effective, (uint32_t)sizeof(effective)";
  if (packed) {
    writer.Line("_pack_len = quil_" + n.table + "_pack_row_(&effective, _pack_buf);");
    value = "_pack_buf, _pack_len";
  }
  writer.Line("st = quil_betree_insert_msg(txn, " + root + ", QUIL_MSG_INSERT, &_enc_pk, "
              "(uint32_t)sizeof(_enc_pk), " +
              value + ", " + root + ", " + n.ReplicasMacro() + ", " + n.OwnerMacro() + ");");
  {
    // The key check reads a damaged node as the loss it reports; the write
    // meets the same node on the way to the row's leaf and is refused there
    // for the same damage, which the repair mends.
    auto failed = writer.If("st != QUIL_OK");
    writer.Line("return st == QUIL_ERR_CORRUPT ? QUIL_ERR_CORRUPT_NEEDS_REPAIR : st;");
  }
  if (auto_keys) {
    // A stored explicit key above the counter moves it on, so that
    // numbering never hands that key out again.
    auto above = writer.If("(uint64_t)" + key + " > " + counter);
    writer.Line(counter + " = (uint64_t)" + key + ";");
  }
  EmitIndexInserts(writer, table, "effective", n.pk, "", "");
  EmitFkReverseInserts(writer, table, "effective", "", "");
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();

  EmitAutoTxnTrampoline(writer, n.table, "insert", n.row_type);

  writer.Line("quil_status_t quil_" + n.table + "_insert(quil_txn_t *txn, const " + n.row_type +
              " *row)");
  writer.OpenBlock("");
  EmitWriterDispatch(writer, " || row == NULL", "quil_" + n.table + "_insert_impl_(txn, row)");
  EmitAutoTxnCall(writer, n.table, "insert", "row");
  writer.CloseBlock("");
  writer.Blank();
}

}  // namespace quillmark
