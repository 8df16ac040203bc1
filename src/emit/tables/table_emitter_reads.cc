// Row reads: the get by primary key and the ordered table scans. A stored
// row is trusted only after it proved whole and carried its own key; a
// damaged row is reported once and then reads as absent.
#include <string>

#include "emit/tables/table_emitter.h"

namespace quillmark {
namespace {

// Statements that report the damaged row of one table; block names the
// table's root block.
void ReportDamage(CodeWriter& writer, const TableNames& n, const std::string& block) {
  writer.Line("quil_corruption_report_(txn->db, QUIL_CORRUPTION_DATA_LOSS, (quil_table_id_t)" +
              n.IdMacro() + ", " + block + ", 0U);");
}

// The handle test of every read entry point.
std::string HandleUnusable(const std::string& more) {
  return "txn == NULL || " + more +
         " || txn->db == NULL || txn->sb == NULL || txn->db->init_magic != QUIL_INIT_MAGIC";
}

// A stored plain row shorter than this does not reach past its key field.
std::string KeyEnd(const TableNames& n) {
  return "offsetof(" + n.row_type + ", " + n.pk + ") + sizeof(" + n.pk_type + ")";
}

}  // namespace

void TableEmitter::EmitGet(CodeWriter& writer, const TableDef& table, const TableNames& n) {
  const bool packed = table.HasVarBinary();
  // A read that fetches row after row hands in its hint; a lone get none.
  writer.Line(GetHintedPrototype(n));
  writer.OpenBlock("");
  writer.Line(n.pk_type + " _enc_pk;");
  writer.Line("uint32_t out_len = 0U;");
  writer.Line("quil_status_t st;");
  if (packed) writer.Line("uint8_t _raw[sizeof(" + n.row_type + ")];");
  {
    auto scope = writer.If(HandleUnusable("out_row == NULL"));
    writer.Line("return QUIL_ERR_PARAM;");
  }
  writer.Line("_enc_pk = " + PkKeyEncMacro(n.key->Type()) + "(id);");
  const std::string lookup = "st = quil_betree_lookup_hinted_(txn, &" + n.RootRef() + ", " +
                             n.ReplicasMacro() + ", &_enc_pk, (uint32_t)sizeof(_enc_pk), ";
  const std::string tail = ", &out_len, " + n.OwnerMacro() + ", hint);";
  std::string damaged;
  if (packed) {
    writer.Line(lookup + "_raw, (uint32_t)sizeof(_raw)" + tail);
    {
      auto scope = writer.If("st != QUIL_OK");
      writer.Line("return st;");
    }
    // out_len is the whole stored length, also when less was copied: a
    // value longer than any packed row is damage, not a row to cut.
    damaged = "out_len > (uint32_t)sizeof(_raw) || !quil_" + n.table +
              "_unpack_row_(_raw, out_len, out_row) || out_row->" + n.pk + " != id";
  } else {
    writer.Line("memset(out_row, 0, sizeof(*out_row));");
    writer.Line(lookup + "out_row, (uint32_t)sizeof(*out_row)" + tail);
    {
      auto scope = writer.If("st != QUIL_OK");
      writer.Line("return st;");
    }
    // The lookup copies every value it passes in the leaf into out_row, so
    // behind a short row lie bytes of other rows: the tail is cleared. A
    // longer stored row is cut to the structure.
    {
      auto scope = writer.If("out_len < (uint32_t)sizeof(*out_row)");
      writer.Line("memset((uint8_t *)out_row + out_len, 0, sizeof(*out_row) - out_len);");
    }
    damaged = "out_len < " + KeyEnd(n) + " || out_row->" + n.pk + " != id";
  }
  {
    auto scope = writer.If(damaged);
    ReportDamage(writer, n, n.RootRef() + ".replicas[0]");
    writer.Line("return QUIL_ERR_NOT_FOUND;");
  }
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
  writer.Line("quil_status_t quil_" + n.table + "_get(quil_txn_t *txn, " + n.pk_type + " id, " +
              n.row_type + " *out_row)");
  writer.OpenBlock("");
  writer.Line("return quil_" + n.table + "_get_hinted_(txn, id, out_row, NULL);");
  writer.CloseBlock("");
  writer.Blank();
}

void TableEmitter::EmitScan(CodeWriter& writer, const TableDef& table, const TableNames& n) {
  const std::string iter = "quil_" + n.table + "_iter_t";
  const std::string root_offset =
      "(uint16_t)(offsetof(quil_superblock_t, table_roots) + " + n.slot +
      "U * sizeof(((quil_superblock_t *)0)->table_roots[0]))";
  for (const char* suffix : {"", "_desc"}) {
    writer.Line("quil_status_t quil_" + n.table + "_scan" + suffix + "_open(quil_txn_t *txn, " +
                iter + " *iter)");
    writer.OpenBlock("");
    {
      auto scope = writer.If(HandleUnusable("iter == NULL"));
      writer.Line("return QUIL_ERR_PARAM;");
    }
    writer.Line("return quil_raw_scan_open" + std::string(suffix) + "(txn, &" + n.RootRef() +
                ", " + n.ReplicasMacro() + ", " + root_offset + ", " + n.OwnerMacro() +
                ", &iter->_raw);");
    writer.CloseBlock("");
    writer.Blank();
  }

  const bool packed = table.HasVarBinary();
  writer.Line("quil_status_t quil_" + n.table + "_scan_next(quil_txn_t *txn, " + iter +
              " *iter, " + n.row_type + " *out_row)");
  writer.OpenBlock("");
  {
    auto scope = writer.If(HandleUnusable("iter == NULL || out_row == NULL"));
    writer.Line("return QUIL_ERR_PARAM;");
  }
  {
    auto loop = writer.For(";;");
    writer.Line(n.pk_type + " _key = 0;");
    writer.Line("uint32_t _key_len = 0U;");
    writer.Line("uint32_t _val_len = 0U;");
    // Every status but QUIL_OK ends the call as it comes, read failures
    // included: QUIL_DONE means every row was seen.
    std::string damaged;
    if (packed) {
      writer.Line("uint8_t _val[sizeof(" + n.row_type + ")];");
      writer.Line("quil_status_t st = quil_raw_scan_next(txn, &iter->_raw, &_key, "
                  "(uint32_t)sizeof(_key), &_key_len, _val, (uint32_t)sizeof(_val), &_val_len);");
      {
        auto scope = writer.If("st != QUIL_OK");
        writer.Line("return st;");
      }
      damaged = "_val_len > (uint32_t)sizeof(_val) || !quil_" + n.table +
                "_unpack_row_(_val, _val_len, out_row)";
    } else {
      // The scan copies only this key's value, straight into the row.
      writer.Line("quil_status_t st = quil_raw_scan_next(txn, &iter->_raw, &_key, "
                  "(uint32_t)sizeof(_key), &_key_len, out_row, (uint32_t)sizeof(*out_row), "
                  "&_val_len);");
      {
        auto scope = writer.If("st != QUIL_OK");
        writer.Line("return st;");
      }
      {
        auto scope = writer.If("_val_len < (uint32_t)sizeof(*out_row)");
        writer.Line("memset((uint8_t *)out_row + _val_len, 0, sizeof(*out_row) - _val_len);");
      }
      damaged = "_val_len < " + KeyEnd(n);
    }
    // Every key of a table tree is an encoded primary key; a key of another
    // length cannot be checked against its row and counts as damage too.
    damaged += " || _key_len != (uint32_t)sizeof(_key) || out_row->" + n.pk + " != (" +
               n.pk_type + ")" + PkKeyDecMacro(n.key->Type()) + "(_key)";
    {
      auto scope = writer.If(damaged);
      ReportDamage(writer, n, "iter->_raw._root");
      writer.Line("continue;");
    }
    writer.Line("return QUIL_OK;");
  }
  writer.CloseBlock("");
  writer.Blank();
}

}  // namespace quillmark
