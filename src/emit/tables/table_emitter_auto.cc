// The database-level wrappers that run one row operation in a transaction of
// its own: a context on the wrapper's stack, a callback that calls the
// public operation with the transaction's handle, and the wrapper.
#include <string>

#include "emit/tables/table_emitter.h"

namespace quillmark {
namespace {

// The context type and the callback of quil_<table>_<op>_auto; call is the
// operation's call on the context's fields.
void EmitAutoCallback(CodeWriter& writer, const std::string& prefix, const std::string& fields,
                      const std::string& call) {
  writer.Line("typedef struct { " + fields + " } " + prefix + "_auto_ctx_t;");
  writer.Blank();
  writer.Line("static quil_status_t " + prefix + "_auto_cb_(quil_txn_t *txn, void *user_ctx)");
  writer.OpenBlock("");
  writer.Line(prefix + "_auto_ctx_t *ctx = (" + prefix + "_auto_ctx_t *)user_ctx;");
  writer.Line("return " + call + ";");
  writer.CloseBlock("");
  writer.Blank();
}

void EmitAutoWrapper(CodeWriter& writer, const std::string& prefix, const std::string& params,
                     const std::string& nulls, const std::vector<std::string>& fills,
                     const std::string& transaction) {
  writer.Line("quil_status_t " + prefix + "_auto(quil_db_t *db, " + params + ")");
  writer.OpenBlock("");
  writer.Line(prefix + "_auto_ctx_t ctx;");
  {
    auto refused = writer.If("db == NULL" + nulls);
    writer.Line("return QUIL_ERR_PARAM;");
  }
  for (const auto& fill : fills) writer.Line(fill);
  writer.Line("return " + transaction + "(db, " + prefix + "_auto_cb_, &ctx);");
  writer.CloseBlock("");
  writer.Blank();
}

}  // namespace

void TableEmitter::EmitWriteAutoWrapper(CodeWriter& writer, std::string_view table,
                                        std::string_view row_type, std::string_view op) {
  const std::string prefix = "quil_" + std::string(table) + "_" + std::string(op);
  const std::string row = "const " + std::string(row_type) + " *row";
  EmitAutoCallback(writer, prefix, row + ";", prefix + "(txn, ctx->row)");
  EmitAutoWrapper(writer, prefix, row, " || row == NULL", {"ctx.row = row;"},
                  "quil_transaction_write");
}

void TableEmitter::EmitGetAutoWrapper(CodeWriter& writer, std::string_view table,
                                      std::string_view row_type, std::string_view pk_type) {
  const std::string prefix = "quil_" + std::string(table) + "_get";
  EmitAutoCallback(writer, prefix,
                   std::string(pk_type) + " id; " + std::string(row_type) + " *out_row;",
                   prefix + "(txn, ctx->id, ctx->out_row)");
  // Read on the last published snapshot.
  EmitAutoWrapper(writer, prefix,
                  std::string(pk_type) + " id, " + std::string(row_type) + " *out_row",
                  " || out_row == NULL", {"ctx.id = id;", "ctx.out_row = out_row;"},
                  "quil_transaction_read");
}

void TableEmitter::EmitDeleteAutoWrapper(CodeWriter& writer, const TableNames& n) {
  const std::string prefix = "quil_" + n.table + "_delete";
  EmitAutoCallback(writer, prefix, n.pk_type + " id;", prefix + "(txn, ctx->id)");
  EmitAutoWrapper(writer, prefix, n.pk_type + " id", "", {"ctx.id = id;"},
                  "quil_transaction_write");

  // The repair's delete of a row it found damaged: the ordinary delete, and
  // where that cannot read the row, its removal all the same.
  const std::string repair = "quil_" + n.table + "_repair_delete";
  writer.Line("static quil_status_t " + repair + "_cb_(quil_txn_t *txn, void *user_ctx)");
  writer.OpenBlock("");
  writer.Line(prefix + "_auto_ctx_t *ctx = (" + prefix + "_auto_ctx_t *)user_ctx;");
  writer.Line("quil_status_t st = " + prefix + "_impl_(txn, ctx->id);");
  {
    auto unread = writer.If("st == QUIL_ERR_CORRUPT || st == QUIL_ERR_NOT_FOUND");
    writer.Line("st = quil_" + n.table + "_remove_unreadable_(txn, ctx->id, st);");
  }
  writer.Line("return st;");
  writer.CloseBlock("");
  writer.Blank();
  // The key is the row's key as the table's tree stores it.
  writer.Line("quil_status_t " + repair + "_by_key_(quil_db_t *db, const uint8_t *key, uint8_t klen)");
  writer.OpenBlock("");
  writer.Line(prefix + "_auto_ctx_t ctx;");
  writer.Line(n.pk_type + " _stored;");
  {
    auto refused = writer.If("db == NULL || key == NULL || klen != (uint8_t)sizeof(" + n.pk_type + ")");
    writer.Line("return QUIL_ERR_PARAM;");
  }
  writer.Line("memcpy(&_stored, key, sizeof(_stored));");
  writer.Line("ctx.id = (" + n.pk_type + ")" + PkKeyDecMacro(n.key->Type()) + "(_stored);");
  writer.Line("return quil_transaction_write(db, " + repair + "_cb_, &ctx);");
  writer.CloseBlock("");
  writer.Blank();
}

}  // namespace quillmark
