/*
 * Generates one table's part of the C interface: documented prototypes for the row operations,
 * their auto-transaction wrappers and the scans, and the matching definitions. EmitHeader and
 * EmitSource each resolve the table's names once and pass one CodeWriter through a chain of
 * emitters, so the order of the calls is the order of the C text. The documentation is put
 * together from lists of lines chosen by properties of the table, such as its key type,
 * references, indexes and varbinary columns. The names of rebuild and check functions come from
 * DerivedTreeNames, so that declarations and callers agree on them.
 */
#include "emit/tables/table_emitter.h"

#include <algorithm>

#include "core/emit/c_name_helper.h"
#include "core/model/argument_error.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "emit/runtime/derived_tree_names.h"

namespace quillmark {
namespace {

// Suffix of the key macros per integer type, in QuillType order.
constexpr const char* kKeyMacroSuffix[] = {"U8", "I8", "U16", "I16", "U32", "I32", "U64", "I64"};

// The enum value is the index into kKeyMacroSuffix, so the table and the order of QuillType must
// change together; Int64, the last type accepted, reads the last entry, I64. The range test runs
// ahead of the lookup, and a type beyond Int64 ends in an ArgumentError instead of a read past the
// table.
std::string KeyMacroSuffix(QuillType type) {
  const auto value = static_cast<int32_t>(type);
  if (value < 0 || value > static_cast<int32_t>(QuillType::Int64)) {
    throw ArgumentError("type: " + std::string(QuillTypeExtensions::Name(type)) +
                        " is not an integer primary-key type.");
  }
  return kKeyMacroSuffix[value];
}

// A public prototype after its documentation comment, then a blank line.
void Documented(CodeWriter& writer, const std::vector<std::string>& doc, const std::string& decl) {
  writer.DocComment(doc);
  writer.Line(decl);
  writer.Blank();
}

// Writes the prototypes of insert, get, update, delete and upsert, in this order. Apart from get,
// each comment grows as a list in which a status starts an entry and deeper-indented lines
// continue it, so a conditional piece must be added where an entry has ended. The texts describe
// the functions written by EmitSource; a change of a status there needs its change here.
void EmitRowOperationDeclarations(CodeWriter& writer, const TableDef& table,
                                  const TableNames& n) {
  const std::string& name = table.Name();
  const std::string prefix = "quil_status_t quil_" + n.table + "_";
  const std::string row = "const " + n.row_type + " *row";
  // An unsigned key type has automatic keys, with 0 as the request for one; a signed type has
  // none. An inserted row with key 0 therefore gets a generated key in a uint32 table and keeps 0
  // in an int32 table. Two places below depend on this: the text for row and the QUIL_ERR_FULL
  // entry for used-up keys.
  const bool auto_keys = !QuillTypeExtensions::IsSignedInteger(n.key->Type());
  const bool has_references =
      std::any_of(table.Columns().begin(), table.Columns().end(),
                  [](const ColumnDef& column) { return column.ForeignKey().has_value(); });
  // The foreign-key check reads the parent's tree; damage it meets there
  // the repair mends, after which the write is tried again.
  const std::vector<std::string> parent_damaged = {
      "        QUIL_ERR_CORRUPT_NEEDS_REPAIR if a parent table's tree is damaged where",
      "          the row's foreign key looks its parent row up (reported to",
      "          corruption_fn as QUIL_CORRUPTION_DATA_LOSS); quil_repair_step mends",
      "          that tree, then try the write again."};

  // A longer value would be cut to the capacity without a word.
  std::vector<std::string> too_long;
  // Without a varbinary column the list stays empty, and adding it to insert and update changes
  // nothing, so neither needs a test of its own.
  if (table.HasVarBinary()) {
    too_long = {"        QUIL_ERR_CONSTRAINT if a varbinary column's _len is over its",
                "          capacity, the N of varbinary(N) (nothing is stored)."};
  }

  std::vector<std::string> insert = {
      "@brief Insert a row into '" + name + "'.",
      "@param txn Transaction context.",
      auto_keys ? "@param row Pointer to the row to insert (primary key must be non-zero, or 0 "
                  "for auto-increment)."
                : "@param row Pointer to the row to insert. All primary key values (including "
                  "0) are valid.",
      "@return QUIL_OK on success.",
      "        QUIL_ERR_DUPLICATE if the primary key already exists, or another row",
      "          holds the same key in a UNIQUE index.",
      "        QUIL_ERR_CONSTRAINT if an FK column references a non-existent parent row",
      "          (only if this table has REFERENCES columns), or a value lies outside",
      "          its column's RANGE."};
  insert.insert(insert.end(), too_long.begin(), too_long.end());
  insert.push_back(
      "        QUIL_ERR_FULL if the data region has no free blocks for the new record.");
  // A second cause of QUIL_ERR_FULL, apart from free blocks: an 8-bit unsigned key type, for one,
  // has no more than 255 non-zero values to give out.
  if (auto_keys) {
    insert.push_back("        QUIL_ERR_FULL if a row asks for an automatic key and the key type's");
    insert.push_back("          values are used up.");
  }
  if (TableEmitter::HasDerivedTrees(table)) {
    insert.push_back("        QUIL_ERR_CORRUPT_NEEDS_REPAIR if an index or foreign-key tree of");
    insert.push_back("          the table is damaged; its rebuild is queued for quil_repair_step.");
  }
  // Has no condition, unlike the entries around it, because the row's own tree exists for a table
  // of any shape, with or without indexes and references.
  insert.push_back("        QUIL_ERR_CORRUPT_NEEDS_REPAIR if the table's tree is damaged where the");
  insert.push_back("          row would go (reported to corruption_fn as QUIL_CORRUPTION_DATA_LOSS);");
  insert.push_back("          quil_repair_step mends the tree.");
  if (has_references) {
    insert.insert(insert.end(), parent_damaged.begin(), parent_damaged.end());
  }
  insert.push_back("        QUIL_ERR_PARAM if txn or row is NULL, or txn is a read transaction's.");
  insert.push_back("Inside a write transaction the row joins it when this thread runs it;");
  insert.push_back("otherwise the insert waits for the writer lock and commits in a");
  insert.push_back("transaction of its own. Under the lock strategy none (and spin where");
  insert.push_back("the compiler has no thread-local storage) threads are not told apart:");
  insert.push_back("while a write transaction runs, call the row mutators only from its thread.");
  Documented(writer, insert, prefix + "insert(quil_txn_t *txn, " + row + ");");

  Documented(writer,
             {"@brief Retrieve a row from '" + name + "' by primary key.",
              "@param txn    Transaction context.", "@param id      Primary key to look up.",
              "@param out_row Receives the row data on success.", "@return QUIL_OK on success.",
              "        QUIL_ERR_NOT_FOUND if the key is absent, or its stored row is damaged",
              "          (reported to corruption_fn as QUIL_CORRUPTION_DATA_LOSS).",
              "        QUIL_ERR_CORRUPT if the row's overflow chain is damaged.",
              "        QUIL_ERR_PARAM if txn or out_row is NULL or the database is not open."},
             prefix + "get(quil_txn_t *txn, " + n.pk_type + " id, " + n.row_type + " *out_row);");

  // Shared by update and delete, and empty for a table without indexes and foreign keys. The
  // insert has its own wording of this entry, which also names quil_repair_step, so a change of
  // meaning has to be made in both.
  const std::vector<std::string> damaged_trees =
      TableEmitter::HasDerivedTrees(table)
          ? std::vector<std::string>{"        QUIL_ERR_CORRUPT_NEEDS_REPAIR if an index or foreign-key tree of",
                                     "          the table is damaged; its rebuild is queued."}
          : std::vector<std::string>{};
  // Refers the reader to the closing paragraph of the insert comment, which must therefore keep
  // the rules on joining a transaction and waiting for the writer lock.
  const std::string same_caller = "Joins the calling thread's write transaction as the insert does.";

  std::vector<std::string> update = {
      "@brief Update an existing row in '" + name + "' (full replace by primary key).",
      "@param txn Transaction context.", "@param row Pointer to the updated row.",
      "@return QUIL_OK on success.",
      "        QUIL_ERR_NOT_FOUND if the key does not exist, or its stored row is",
      "          damaged (reported to corruption_fn as QUIL_CORRUPTION_DATA_LOSS).",
      "        QUIL_ERR_DUPLICATE if another row holds the row's new key in a UNIQUE",
      "          index.",
      "        QUIL_ERR_CONSTRAINT if an FK column references a non-existent parent",
      "          (only if this table has REFERENCES columns), or a value lies outside",
      "          its column's RANGE."};
  update.insert(update.end(), too_long.begin(), too_long.end());
  update.push_back(
      "        QUIL_ERR_FULL if the data region has no free blocks for the new record version.");
  update.push_back("        QUIL_ERR_CORRUPT if the stored row's overflow chain is damaged.");
  update.insert(update.end(), damaged_trees.begin(), damaged_trees.end());
  if (has_references) {
    update.insert(update.end(), parent_damaged.begin(), parent_damaged.end());
  }
  update.push_back("        QUIL_ERR_PARAM if txn or row is NULL, or txn is a read transaction's.");
  update.push_back(same_caller);
  Documented(writer, update, prefix + "update(quil_txn_t *txn, " + row + ");");

  // Named erase because delete is a C++ keyword; the C function it documents is still called
  // _delete.
  std::vector<std::string> erase = {
      "@brief Delete a row from '" + name + "' by primary key.",
      "@param txn Transaction context.", "@param id  Primary key of the row to delete.",
      "@return QUIL_OK on success.",
      "        QUIL_ERR_NOT_FOUND if the key is absent, or its stored row is damaged",
      "          (reported to corruption_fn as QUIL_CORRUPTION_DATA_LOSS; the row and",
      "          its index entries stay for quil_repair_step).",
      "        QUIL_ERR_CONSTRAINT if a child table references this row via ON DELETE",
      "          RESTRICT (only if other tables REFERENCES this one), or CASCADE /",
      "          SET NULL actions would reach deeper than their nesting bound, or",
      "          the SET NULL rewrites of more than QUIL_DELETE_DEFERRED_MAX parents",
      "          meet keys of rows that the same delete may remove.",
      "        QUIL_ERR_DUPLICATE if two of the rows the delete leaves, SET NULL",
      "          rewrites included, hold one key of a UNIQUE index (NULL components",
      "          of a key compare equal).",
      "        QUIL_ERR_FULL if no block is free even in the reserve kept for deletes,",
      "          or a CASCADE / SET NULL action ran out of free blocks.",
      "        QUIL_ERR_CORRUPT if the stored row's overflow chain is damaged."};
  erase.insert(erase.end(), damaged_trees.begin(), damaged_trees.end());
  erase.push_back("        QUIL_ERR_PARAM if txn is NULL or a read transaction's.");
  erase.push_back(same_caller);
  erase.push_back("A refusal or failure after the delete changed anything marks the");
  erase.push_back("transaction failed: its commit rolls back and returns that status, so");
  erase.push_back("no part of the delete is kept.");
  Documented(writer, erase, prefix + "delete(quil_txn_t *txn, " + n.pk_type + " id);");

  // The comment borrows the status list of insert and update and spells out the differences alone,
  // so a status added to either is thereby claimed for upsert too. Key 0 is one difference: where
  // insert may give out an automatic key, upsert stores 0.
  std::vector<std::string> upsert = {
      "@brief Insert or replace a row in '" + name + "' (upsert).",
      "@param txn Transaction context.", "@param row Pointer to the row to upsert.",
      "@return QUIL_OK on success. Same error codes as _insert / _update except that",
      "        QUIL_ERR_NOT_FOUND is never produced (a missing row is inserted, an",
      "        existing one replaced); QUIL_ERR_DUPLICATE only when another row",
      "        holds the row's key in a UNIQUE index; nothing is written then.",
      "Key 0 is stored as key 0: an upsert takes no automatic key.",
      "A damaged stored row of the key is reported (QUIL_CORRUPTION_DATA_LOSS)",
      "and replaced."};
  // The entries of the old row are found through the values it held, and a damaged row no longer
  // yields them, so a rebuild of the trees takes the place of removing them one by one. A table
  // without derived trees has no such entries, and the two lines are left out.
  if (TableEmitter::HasDerivedTrees(table)) {
    upsert.push_back("Its index and foreign-key entries cannot be named, so the table's");
    upsert.push_back("index and foreign-key trees are queued for rebuild.");
  }
  upsert.push_back(same_caller);
  Documented(writer, upsert, prefix + "upsert(quil_txn_t *txn, " + row + ");");
}

// Writes the wrappers that take a quil_db_t instead of a transaction, plus a block of internal
// prototypes between delete and upsert. The comments give the differences from the plain operation
// and point to it for the rest.
void EmitAutoDeclarations(CodeWriter& writer, const TableDef& table, const TableNames& n) {
  const std::string& name = table.Name();
  const std::string prefix = "quil_status_t quil_" + n.table + "_";
  const std::string row = "const " + n.row_type + " *row";
  // A wrapper opens a write transaction of its own, which the thread that
  // already runs one cannot.
  const std::string nested = "Inside a write transaction of this thread it is refused as a nested";
  // Completes the sentence that nested begins, so the two must stand next to each other in the
  // list, nested first. For a table whose C name is item, the pair reads: Inside a write
  // transaction of this thread it is refused as a nested quil_transaction_write is; call
  // quil_item_insert there.
  const auto there = [&](const std::string& operation) {
    return "quil_transaction_write is; call quil_" + n.table + "_" + operation + " there.";
  };
  Documented(writer,
             {"@brief Insert a row into '" + name + "' (auto-transaction).",
              "@param db  Database handle.", "@param row Pointer to the row to insert.",
              "@return Same as quil_" + n.table +
                  "_insert plus QUIL_ERR_BUSY if the writer lock is held",
              "        by another thread, plus any non-OK status the runtime surfaces during",
              "        commit (see quil_transaction_write).",
              "        QUIL_ERR_PARAM if db or row is NULL or db is not open.",
              nested, there("insert")},
             prefix + "insert_auto(quil_db_t *db, " + row + ");");
  // The pair of nested and there is left out, as it speaks of opening a write transaction and this
  // wrapper opens a read one.
  Documented(writer,
             {"@brief Retrieve a row from '" + name + "' by primary key (auto-transaction).",
              "@param db      Database handle.", "@param id      Primary key to look up.",
              "@param out_row Receives the row data on success.",
              "@return Same as quil_" + n.table +
                  "_get; auto-transactions on the read path do not surface",
              "        BUSY (read transactions never block on the writer lock).",
              "        QUIL_ERR_PARAM if db or out_row is NULL or db is not open."},
             prefix + "get_auto(quil_db_t *db, " + n.pk_type + " id, " + n.row_type +
                 " *out_row);");
  Documented(writer,
             {"@brief Update an existing row in '" + name + "' (auto-transaction).",
              "@param db  Database handle.", "@param row Pointer to the updated row.",
              "@return Same as quil_" + n.table +
                  "_update plus QUIL_ERR_BUSY if the writer lock is held.",
              "        QUIL_ERR_PARAM if db or row is NULL or db is not open.", nested, there("update")},
             prefix + "update_auto(quil_db_t *db, " + row + ");");
  Documented(writer,
             {"@brief Delete a row from '" + name + "' by primary key (auto-transaction).",
              "@param db Database handle.", "@param id Primary key of the row to delete.",
              "@return Same as quil_" + n.table +
                  "_delete plus QUIL_ERR_BUSY if the writer lock is held.",
              "        QUIL_ERR_PARAM if db is NULL or not open.", nested, there("delete")},
             prefix + "delete_auto(quil_db_t *db, " + n.pk_type + " id);");
  writer.Line("#ifdef QUIL_INTERNAL");
  writer.Line(prefix + "repair_delete_by_key_(quil_db_t *db, const uint8_t *key, uint8_t klen);");
  writer.Line(prefix + "delete_nested_(quil_txn_t *txn, " + n.pk_type +
              " id, const quil_delete_link_t *up, quil_delete_pending_t *pending);");
  // The prototype exists just for tables whose rows the SET NULL action of a delete may rewrite,
  // so code that calls update_row_ has to be generated under the same condition.
  if (TableEmitter::RewrittenBySetNull(table)) {
    writer.Line(prefix + "update_row_(quil_txn_t *txn, " + row + ", bool checked);");
  }
  writer.Line("#endif /* QUIL_INTERNAL */");
  writer.Blank();
  Documented(writer,
             {"@brief Insert or replace a row in '" + name + "' (auto-transaction, upsert).",
              "@param db  Database handle.", "@param row Pointer to the row to upsert.",
              "@return Same as quil_" + n.table +
                  "_upsert plus QUIL_ERR_BUSY if the writer lock is held.",
              "        QUIL_ERR_PARAM if db or row is NULL or db is not open.", nested, there("upsert")},
             prefix + "upsert_auto(quil_db_t *db, " + row + ");");
}

// Wraps quil_raw_iter_t in a struct type of the table's own, so that C keeps the iterators of two
// tables apart although their contents are the same. Three prototypes follow, two opens and one
// step.
void EmitScanDeclarations(CodeWriter& writer, const TableDef& table, const TableNames& n) {
  const std::string iter = "quil_" + n.table + "_iter_t";
  writer.Line("#ifdef QUIL_DETAIL");
  {
    // The braces end the life of scope, which closes the struct, ahead of the #endif line; without
    // them the closing line would land outside the guard.
    auto scope = writer.TypedefStruct(iter);
    writer.Line("quil_raw_iter_t _raw;");
  }
  writer.Line("#endif /* QUIL_DETAIL */");
  writer.Blank();
  const std::string& name = table.Name();
  const std::string prefix = "quil_status_t quil_" + n.table + "_";
  // An open only checks its handles and notes the snapshot: the reads,
  // and so their failures, come with each next.
  for (const bool descending : {false, true}) {
    // The ascending open comes first, then the descending one; their comments differ in one word.
    // The rule for changing rows during a scan is part of the contract: rows already delivered may
    // be changed, while rows ahead may turn up in either state.
    writer.DocComment(
        {"@brief Open a scan over every row of '" + name + "' in " +
             (descending ? "descending" : "ascending") + " primary-key order.",
         "@param txn  Transaction context, a read or a write transaction's; the scan",
         "            sees the rows of its snapshot. In a write transaction that changes",
         "            this table while the scan runs, deleting or changing the row just",
         "            delivered, or rows delivered before it, is safe: every other row",
         "            still comes once, as it was. A row deleted or changed ahead of the",
         "            scan may still come, or come as it was, and a row inserted ahead",
         "            may come or not: to change rows ahead, collect their keys first.",
         "@param iter Caller-allocated iterator to initialise; it holds nothing to",
         "            release and serves only @p txn while its transaction runs.",
         "@return QUIL_OK on success.",
         "        QUIL_ERR_PARAM if txn or iter is NULL or the database is not open."});
    writer.Line(prefix + (descending ? "scan_desc_open" : "scan_open") + "(quil_txn_t *txn, " +
                iter + " *iter);");
  }
  writer.DocComment(
      {"@brief Deliver the next row of a scan of '" + name + "'.",
       "@param txn     The transaction the scan was opened in.",
       "@param iter    Iterator initialised by quil_" + n.table + "_scan_open or _scan_desc_open.",
       "@param out_row Receives the whole row.",
       "@return QUIL_OK when a row was delivered.",
       "        QUIL_DONE when no row is left.",
       "        QUIL_ERR_PARAM if txn, iter or out_row is NULL, the database is not open,",
       "          or txn is not the transaction that opened iter (the iterator is",
       "          left as it was: the opening transaction's next call goes on).",
       "        QUIL_ERR_BUSY if the block cache is held by another thread; call again.",
       "        QUIL_ERR_IO or QUIL_ERR_CORRUPT if a block could not be read or a row",
       "          is damaged: the damage is reported to corruption_fn and rows may be",
       "          missing from the scan; quil_repair_step and quil_repair_full repair",
       "          what the replicas still hold.",
       "A row whose stored key disagrees with its contents is reported as",
       "QUIL_CORRUPTION_DATA_LOSS and skipped."});
  writer.Line(prefix + "scan_next(quil_txn_t *txn, " + iter + " *iter, " + n.row_type +
              " *out_row);");
  writer.Blank();
}

}  // namespace

std::string TableEmitter::EmitHeader(const TableDef& table) {
  const TableNames names = TableNames::For(table);
  CodeWriter writer;
  EmitRowOperationDeclarations(writer, table, names);
  EmitAutoDeclarations(writer, table, names);
  EmitScanDeclarations(writer, table, names);
  EmitInternalDeclarations(writer, table, names);
  return writer.ToString();
}

// The list of tables goes to the writers of insert, update, delete, upsert and the lost-parent
// checks, whose work can reach into other tables; get and scan do without it.
std::string TableEmitter::EmitSource(const TableDef& table, const std::vector<TableDef>& tables) {
  const TableNames names = TableNames::For(table, tables);
  CodeWriter writer;
  writer.Line("#include <string.h>");
  writer.Blank();
  // Written ahead of the row functions, as C wants a function declared before its use and
  // EmitHeader gives no prototype for these two.
  if (table.HasVarBinary()) {
    EmitPackFunction(writer, table, names);
    EmitUnpackFunction(writer, table, names);
  }
  EmitInsert(writer, table, names, tables);
  EmitGet(writer, table, names);
  EmitUpdate(writer, table, names, tables);
  EmitDelete(writer, table, names, tables);
  EmitUpsert(writer, table, names, tables);
  // The auto-transaction wrappers follow, ahead of the scans.
  EmitWriteAutoWrapper(writer, names.table, names.row_type, "insert");
  // Get and delete have wrapper writers of their own, since they take a key; the three other
  // wrappers take a row and differ in the operation's name alone.
  EmitGetAutoWrapper(writer, names.table, names.row_type, names.pk_type);
  EmitWriteAutoWrapper(writer, names.table, names.row_type, "update");
  EmitDeleteAutoWrapper(writer, names);
  EmitWriteAutoWrapper(writer, names.table, names.row_type, "upsert");
  EmitScan(writer, table, names);
  EmitDerivedRebuilds(writer, table, names);
  EmitLostParentChecks(writer, table, names, tables);
  return writer.ToString();
}

// A derived tree is one kept beside the table's own tree, for an index or for a foreign key. One
// of either is enough: a table with no index and a single foreign key column gives true. The
// answer decides whether the comments of insert, update, delete and upsert speak of queued
// rebuilds.
bool TableEmitter::HasDerivedTrees(const TableDef& table) {
  if (!table.Indexes().empty()) return true;
  for (const auto& column : table.Columns()) {
    if (column.ForeignKey()) return true;
  }
  return false;
}

// Integer key types alone have such a macro; another type throws from KeyMacroSuffix. A uint32 key
// gives QUIL_KEY_ENC_U32, and its counterpart below gives QUIL_KEY_DEC_U32.
std::string TableEmitter::PkKeyEncMacro(QuillType type) {
  return "QUIL_KEY_ENC_" + KeyMacroSuffix(type);
}

std::string TableEmitter::PkKeyDecMacro(QuillType type) {
  return "QUIL_KEY_DEC_" + KeyMacroSuffix(type);
}

// Collects the prototypes first and writes them in one guarded block, adding the semicolon at the
// end. An index adds one prototype and a foreign key column three, beside the hinted get: two
// indexes and one foreign key make 1 + 2 + 3 = 6.
void TableEmitter::EmitInternalDeclarations(CodeWriter& writer, const TableDef& table,
                                            const TableNames& names) {
  std::vector<std::string> prototypes;
  prototypes.push_back(GetHintedPrototype(names));
  for (const auto& index : table.Indexes()) {
    prototypes.push_back("quil_status_t " + IndexRebuildFnName(table, index) +
                         "(quil_db_t *db, quil_block_ref_t *out_root_ref)");
  }
  for (const auto& column : table.Columns()) {
    if (!column.ForeignKey()) continue;
    prototypes.push_back("quil_status_t " + FkRebuildFnName(table, column) +
                         "(quil_db_t *db, quil_block_ref_t *out_root_ref)");
    prototypes.push_back(DerivedTreeNames::FkCheckPrototype(table, column));
    prototypes.push_back(DerivedTreeNames::FkOrphanPrototype(table, column));
  }
  writer.Line("#ifdef QUIL_INTERNAL");
  for (const auto& prototype : prototypes) writer.Line(prototype + ";");
  writer.Line("#endif /* QUIL_INTERNAL */");
  writer.Blank();
}

// Returned without a semicolon, since EmitInternalDeclarations adds it; the same text can
// therefore open the function's definition.
std::string TableEmitter::GetHintedPrototype(const TableNames& names) {
  return "quil_status_t quil_" + names.table + "_get_hinted_(quil_txn_t *txn, " + names.pk_type +
         " id, " + names.row_type + " *out_row, quil_leaf_hint_t *hint)";
}

// The dispatcher in quil_runtime.c calls these by the same rule.
std::string TableEmitter::IndexRebuildFnName(const TableDef& table, const IndexDef& index) {
  return DerivedTreeNames::IndexRebuildFnName(table, index);
}

std::string TableEmitter::FkRebuildFnName(const TableDef& table, const ColumnDef& column) {
  return DerivedTreeNames::FkRebuildFnName(table, column);
}

// Joins the upper-cased schema names, not the C names that function names carry: table orders and
// column customer_id give QUIL_FK_ORDERS_CUSTOMER_ID.
std::string TableEmitter::FkSlotMacro(const TableDef& table, const ColumnDef& column) {
  return "QUIL_FK_" + NameCompare::ToUpper(table.Name()) + "_" + NameCompare::ToUpper(column.Name());
}

}  // namespace quillmark
