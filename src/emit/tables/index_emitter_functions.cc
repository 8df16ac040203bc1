// The four functions of one secondary index in quil_indexes.c: the lookup
// from key values to a primary key, the ascending and descending scan opens
// and the scan step. An entry of the wrong shape is damage of the index
// tree, never an absent row or the end of a scan: its tree is queued for
// rebuild and the caller gets QUIL_ERR_CORRUPT_NEEDS_REPAIR.
#include <string>

#include "core/emit/c_name_helper.h"
#include "core/model/quill_type_extensions.h"
#include "emit/tables/index_emitter.h"
#include "emit/tables/index_names.h"

namespace quillmark {
namespace {

// What every function of one index shares, worked out once.
struct IndexParts {
  IndexNames names;
  std::string iter_type;
  std::string pk_type;
  // Points into the table the parts were built from, as the entries of columns do, so an
  // IndexParts must not outlive that table.
  const ColumnDef* pk;
  std::string root_offset;
  std::vector<const ColumnDef*> columns;
  // Size of the encoded key columns without the primary key, hence also the offset at which the
  // primary key starts in the entry of a non-unique index. A nullable column of 4 bytes gives 5,
  // its flag byte included.
  int64_t key_size;
  bool unique;

  // The steps build on one another: the slot from names goes into root_offset, and the resolved
  // columns are measured for key_size. The table must have a primary key, since its type is read
  // here.
  static IndexParts For(const TableDef& table, const IndexDef& index) {
    IndexParts n;
    n.names = IndexNames::For(table, index);
    n.iter_type = n.names.prefix + "_iter_t";
    n.pk = table.PrimaryKey();
    n.pk_type = QuillTypeExtensions::ToCTypeName(n.pk->Type());
    n.root_offset = IndexNames::RootOffset(n.names.slot);
    n.columns = IndexEmitter::ResolveKeyColumns(table, index);
    n.key_size = IndexEmitter::GetSerializedKeySize(n.columns);
    n.unique = index.IsUnique();
    return n;
  }

  // The stored entry: the key alone (its value is the primary key) or the
  // key followed by the encoded primary key (no value).
  int64_t EntryKeySize() const { return key_size + (unique ? 0 : pk->ByteSize()); }
  std::string ReplicaCount() const { return names.ReplicaCount("txn"); }
  std::string Root() const { return names.RootRef("txn"); }
};

std::string Size(int64_t value) { return std::to_string(value); }

// Two shapes of body come out of this. A unique index stores the primary key as the entry's value,
// so one tree lookup writes it straight to out_pk. A non-unique index has the primary key inside
// the entry's key, so the body scans by the key prefix and decodes the first entry found.
void EmitLookup(CodeWriter& writer, const TableDef& table, const IndexDef& index,
                const IndexParts& n) {
  writer.Line("quil_status_t " + n.names.prefix + "_lookup(quil_txn_t *txn, " +
              IndexEmitter::BuildKeyParams(table, index) + ")");
  writer.OpenBlock("");
  writer.Line("quil_db_t *_db = txn->db;");
  writer.Line("quil_status_t _st;");
  // For a one-column key that satisfies IsDirectScalarKeyColumn no buffer is needed, so the calls
  // below go through key.pointer and key.length and never name _key.
  const KeyBytes key = IndexEmitter::EmitKeyBuild(writer, n.columns);
  writer.Line("uint32_t _vl = 0U;");
  if (n.unique) {
    writer.Line("_st = quil_derived_lookup_with_rebuild(txn, " + n.root_offset + ", " +
                n.ReplicaCount() + ", " + key.pointer + ", " + key.length +
                ", out_pk, (uint32_t)sizeof(*out_pk), &_vl, " + n.names.owner + ");");
    {
      auto failed = writer.If("_st != QUIL_OK");
      writer.Line("return _st;");
    }
    {
      // The lookup has succeeded here, yet a stored value of another length cannot be a primary
      // key of this table, so the caller must get an error even though out_pk was handed over to
      // be filled.
      auto malformed = writer.If("_vl != (uint32_t)sizeof(*out_pk)");
      IndexEmitter::EmitMalformedEntry(writer, "_db", n.root_offset, n.Root() + ".replicas[0]");
    }
    writer.Line("return QUIL_OK;");
    writer.CloseBlock("");
    writer.Blank();
    return;
  }
  // The writer's own superblock is read through the handle's scratch
  // iterator, which spares the stack a whole scan batch inside the write.
  writer.Line("uint32_t _kl = 0U;");
  // Holds exactly one well-formed entry: with a 5-byte key and an 8-byte primary key it is 13
  // bytes, and the test of _kl further down expects the same 13.
  writer.Line("uint8_t _raw_key[" + Size(n.EntryKeySize()) + "];");
  writer.Line("quil_prefix_iter_t _query_iter_;");
  writer.Line("quil_prefix_iter_t *_iter = (txn->sb == &_db->superblock) ? &_db->cascade_iter_ : "
              "&_query_iter_;");
  // The prefix covers the key columns without the primary key, so it matches the entries of all
  // rows that share these values. Its length travels as a uint8_t, which carries sizes up to 255.
  writer.Line("_st = quil_prefix_scan_open(txn, &" + n.Root() + ", " + n.ReplicaCount() + ", " +
              n.root_offset + ", " + n.names.owner + ", " + key.pointer + ", (uint8_t)" + key.length +
              ", _iter);");
  {
    auto failed = writer.If("_st != QUIL_OK");
    writer.Line("return _st;");
  }
  // One step is enough, as the first entry decides the answer. No value buffer is passed because
  // these entries have no value; _vl is still filled in so that the shape test can notice one.
  writer.Line("_st = quil_prefix_scan_next(txn, _iter, _raw_key, (uint32_t)sizeof(_raw_key), &_kl, "
              "NULL, 0U, &_vl);");
  {
    // QUIL_DONE at the first step means no entry has this prefix. It has to be tested ahead of the
    // general failure test, which would otherwise hand the caller a scan status in place of
    // QUIL_ERR_NOT_FOUND.
    auto none = writer.If("_st == QUIL_DONE");
    writer.Line("return QUIL_ERR_NOT_FOUND;");
  }
  {
    auto failed = writer.If("_st != QUIL_OK");
    writer.Line("return _st;");
  }
  {
    auto malformed = writer.If("_kl != " + Size(n.EntryKeySize()) + "U || _vl != 0U");
    IndexEmitter::EmitMalformedEntry(writer, "_db", n.root_offset, n.Root() + ".replicas[0]");
  }
  // Entries of equal key follow the encoded primary key, which orders as
  // the value does: the first one holds the smallest primary key.
  IndexEmitter::EmitKeyComponentDecode(writer, *n.pk, "out_pk", "_raw_key", n.key_size);
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
}

// The empty suffix yields _scan_open over quil_raw_scan_open, and _desc yields _scan_desc_open
// over quil_raw_scan_open_desc. Both fill the same iterator type, so one _scan_next serves either
// direction. No key is taken: the scan runs over the whole index.
void EmitScanOpen(CodeWriter& writer, const IndexParts& n) {
  for (const char* suffix : {"", "_desc"}) {
    writer.Line("quil_status_t " + n.names.prefix + "_scan" + suffix + "_open(quil_txn_t *txn, " +
                n.iter_type + " *iter)");
    writer.OpenBlock("");
    writer.Line("return quil_raw_scan_open" + std::string(suffix) + "(txn, &" + n.Root() + ", " +
                n.ReplicaCount() + ", " + n.root_offset + ", " + n.names.owner + ", &iter->_raw);");
    writer.CloseBlock("");
    writer.Blank();
  }
}

// The out-parameters are written after the status and the shape have been tested, so a call that
// ends early leaves them untouched.
void EmitScanNext(CodeWriter& writer, const TableDef& table, const IndexDef& index,
                  const IndexParts& n) {
  writer.Line("quil_status_t " + n.names.prefix + "_scan_next(quil_txn_t *txn, " + n.iter_type +
              " *iter, " + IndexEmitter::BuildKeyOutParams(table, index) + ")");
  writer.OpenBlock("");
  writer.Line("quil_status_t _st;");
  writer.Line("uint32_t _kl = 0U;");
  writer.Line("uint32_t _vl = 0U;");
  writer.Line("uint8_t _raw_key[" + Size(n.EntryKeySize()) + "];");
  if (n.unique) {
    writer.Line("uint8_t _raw_val[sizeof(" + n.pk_type + ")];");
    writer.Line("_st = quil_raw_scan_next(txn, &iter->_raw, _raw_key, (uint32_t)sizeof(_raw_key), "
                "&_kl, _raw_val, (uint32_t)sizeof(_raw_val), &_vl);");
  } else {
    writer.Line("_st = quil_raw_scan_next(txn, &iter->_raw, _raw_key, (uint32_t)sizeof(_raw_key), "
                "&_kl, NULL, 0U, &_vl);");
  }
  {
    // QUIL_DONE takes this way too: unlike the lookup, the step passes the end of the scan to its
    // caller as it is.
    auto failed = writer.If("_st != QUIL_OK");
    writer.Line("return _st;");
  }
  const std::string malformed =
      n.unique ? "_kl != " + Size(n.key_size) + "U || _vl != (uint32_t)sizeof(*out_pk)"
               : "_kl != " + Size(n.EntryKeySize()) + "U || _vl != 0U";
  {
    auto scope = writer.If(malformed);
    IndexEmitter::EmitMalformedEntry(writer, "txn->db", "iter->_raw._root_sb_offset",
                                     "iter->_raw._root");
  }
  IndexEmitter::EmitKeyDecode(writer, n.columns, "_raw_key", 0);
  if (n.unique) {
    // The value of a unique entry is the primary key as the row holds it.
    writer.Line("memcpy(out_pk, _raw_val, sizeof(*out_pk));");
  } else {
    IndexEmitter::EmitKeyComponentDecode(writer, *n.pk, "out_pk", "_raw_key", n.key_size);
  }
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
}

}  // namespace

std::string IndexEmitter::IndexFileName(const TableDef& table, const IndexDef& index) {
  return IndexNames::For(table, index).prefix;
}

std::string IndexEmitter::SlotMacro(const TableDef& table, const IndexDef& index) {
  return IndexNames::For(table, index).slot;
}

std::string IndexEmitter::OwnerMacro(const TableDef& table, const IndexDef& index) {
  return IndexNames::For(table, index).owner;
}

std::string IndexEmitter::IndexRootOffsetExpr(const TableDef& table, const IndexDef& index) {
  return IndexNames::RootOffset(SlotMacro(table, index));
}

// Char is tested first, so a char column becomes const char * whatever its array length; another
// array goes by const pointer and a scalar by value. Each piece ends with a comma, which is right
// because out_pk is appended last. A nullable scalar a yields its value a, then bool a_is_null,
// then out_pk.
std::string IndexEmitter::BuildKeyParams(const TableDef& table, const IndexDef& index) {
  std::string params;
  for (const ColumnDef* column : ResolveKeyColumns(table, index)) {
    const std::string name = CNameHelper::CName(column->Name());
    const std::string type(QuillTypeExtensions::ToCTypeName(column->Type()));
    if (column->Type() == QuillType::Char) {
      params += "const char *" + name;
    } else if (column->ArrayLength() > 0) {
      params += "const " + type + " *" + name;
    } else {
      params += type + " " + name;
    }
    params += ", ";
    if (!column->NotNull()) params += "bool " + name + "_is_null, ";
  }
  return params + std::string(QuillTypeExtensions::ToCTypeName(table.PrimaryKey()->Type())) + " *out_pk";
}

std::string IndexEmitter::BuildKeyOutParams(const TableDef& table, const IndexDef& index) {
  std::string params;
  for (const ColumnDef* column : ResolveKeyColumns(table, index)) {
    const std::string name = CNameHelper::CName(column->Name());
    params += std::string(QuillTypeExtensions::ToCTypeName(column->Type())) + " *out_" + name + ", ";
    if (!column->NotNull()) params += "bool *out_" + name + "_is_null, ";
  }
  return params + std::string(QuillTypeExtensions::ToCTypeName(table.PrimaryKey()->Type())) + " *out_pk";
}

void IndexEmitter::EmitMalformedEntry(CodeWriter& writer, std::string_view db,
                                      std::string_view root_offset, std::string_view block) {
  writer.Line("quil_enqueue_derived_rebuild_(" + std::string(db) + ", " + std::string(root_offset) +
              ");");
  writer.Line("quil_corruption_report_(" + std::string(db) +
              ", QUIL_CORRUPTION_PARTIAL_RESULT, QUIL_TABLE_NONE, " + std::string(block) +
              ", 0U);");
  writer.Line("return QUIL_ERR_CORRUPT_NEEDS_REPAIR;");
}

// The prototypes use the iterator type, so code that defines QUIL_INTERNAL needs QUIL_DETAIL as
// well. The key parameter lists come from the same builders as the definitions in EmitSource,
// which keeps the two in step.
std::string IndexEmitter::EmitHeader(const TableDef& table, const IndexDef& index) {
  const std::string prefix = IndexFileName(table, index);
  const std::string iter = prefix + "_iter_t";
  CodeWriter writer;
  writer.Line("#ifdef QUIL_DETAIL");
  writer.Line("typedef struct { quil_raw_iter_t _raw; } " + iter + ";");
  writer.Line("#endif /* QUIL_DETAIL */");
  writer.Blank();
  writer.Line("#ifdef QUIL_INTERNAL");
  writer.Line("quil_status_t " + prefix + "_lookup(quil_txn_t *txn, " +
              BuildKeyParams(table, index) + ");");
  writer.Line("quil_status_t " + prefix + "_scan_open(quil_txn_t *txn, " + iter + " *iter);");
  writer.Line("quil_status_t " + prefix + "_scan_desc_open(quil_txn_t *txn, " + iter +
              " *iter);");
  writer.Line("quil_status_t " + prefix + "_scan_next(quil_txn_t *txn, " + iter + " *iter, " +
              BuildKeyOutParams(table, index) + ");");
  writer.Line("#endif /* QUIL_INTERNAL */");
  writer.Blank();
  return writer.ToString();
}

std::string IndexEmitter::EmitSource(const TableDef& table, const IndexDef& index) {
  const IndexParts names = IndexParts::For(table, index);
  CodeWriter writer;
  writer.Line("#include <string.h>");
  writer.Blank();
  EmitLookup(writer, table, index, names);
  EmitScanOpen(writer, names);
  EmitScanNext(writer, table, index, names);
  return writer.ToString();
}

}  // namespace quillmark
