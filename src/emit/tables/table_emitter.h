#ifndef QUILLMARK_EMIT_TABLES_TABLE_EMITTER_H_
#define QUILLMARK_EMIT_TABLES_TABLE_EMITTER_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/emit/code_writer.h"
#include "core/model/column_def.h"
#include "core/model/index_def.h"
#include "core/model/quill_type.h"
#include "core/model/table_def.h"
#include "emit/tables/key_bytes.h"
#include "emit/tables/table_names.h"

namespace quillmark {

// Writes each table's typed interface: its declarations in the headers and
// its part of quil_tables.c. A row lives in the table's tree under its
// primary key encoded with QUIL_KEY_ENC_* (big-endian, sign bit flipped, so
// the tree's byte order is numeric order); the stored value is the row
// structure whole, or its packed form when the table has varbinary columns.
class TableEmitter {
 public:
  // The table's declarations with their section markers: public prototypes
  // for quil.h, the iterator type for quil_internal_types.h, the repair and
  // rebuild prototypes for quil_internal.h.
  static std::string EmitHeader(const TableDef& table);
  // The table's part of quil_tables.c; tables is the model's list, which
  // gives the table its slot.
  static std::string EmitSource(const TableDef& table, const std::vector<TableDef>& tables);

  // Whether the table has a secondary index or a foreign-key column, each
  // with a tree kept in step with its rows.
  static bool HasDerivedTrees(const TableDef& table);
  // QUIL_KEY_ENC_<K> / QUIL_KEY_DEC_<K> of an integer primary-key type.
  static std::string PkKeyEncMacro(QuillType type);
  static std::string PkKeyDecMacro(QuillType type);

  // Prototypes for the other generated files, in an internal section: the
  // get of a read that fetches row after row (it keeps a leaf hint), the
  // table's index and foreign-key rebuild functions and its foreign-key
  // checks.
  static void EmitInternalDeclarations(CodeWriter& writer, const TableDef& table,
                                       const TableNames& names);
  static std::string GetHintedPrototype(const TableNames& names);
  static std::string IndexRebuildFnName(const TableDef& table, const IndexDef& index);
  static std::string FkRebuildFnName(const TableDef& table, const ColumnDef& column);
  // The bodies of those functions: each scans the whole table and builds a
  // fresh tree of the entries the upkeep below keeps, handing back its root
  // without installing it.
  static void EmitDerivedRebuilds(CodeWriter& writer, const TableDef& table,
                                  const TableNames& names);
  // Per foreign-key column, the repair's check of the table's rows for a
  // parent lost to damage and the action such a row then gets.
  static void EmitLostParentChecks(CodeWriter& writer, const TableDef& table,
                                   const TableNames& names, const std::vector<TableDef>& tables);
  // QUIL_FK_<TABLE>_<COLUMN>: the column's slot in fk_roots.
  static std::string FkSlotMacro(const TableDef& table, const ColumnDef& column);

  // Index keys built from a row (the format is IndexEmitter's): row_expr
  // names a row of the table's row type, buffer the local the key goes to.
  static int64_t GetSerializedIndexKeyBytes(const ColumnDef& column);
  static KeyBytes EmitIndexKeyBytes(CodeWriter& writer, const TableDef& table,
                                    const IndexDef& index, std::string_view row_expr,
                                    std::string_view buffer);
  static void EmitSerializedIndexKeyComponent(CodeWriter& writer, const TableDef& table,
                                              const ColumnDef& column, std::string_view row_expr,
                                              std::string_view buffer, int64_t offset);
  // The reverse key of a foreign-key column: the encoded column value (the
  // parent's key, without a flag byte) followed by the row's encoded primary
  // key, so one parent's children form one run in child-key order. Its first
  // ReverseKeyPrefixBytes bytes are the parent key's, as
  // IndexEmitter::EmitKeyComponentBuild writes them from a value.
  static KeyBytes EmitReverseKeyBytes(CodeWriter& writer, const TableDef& table,
                                      const ColumnDef& fk_column, std::string_view row_expr,
                                      std::string_view buffer);
  static int64_t ReverseKeyPrefixBytes(const ColumnDef& fk_column);
  // Takes the child's primary key out of a reverse key in buffer into the
  // key variable target points to.
  static void EmitReverseKeyChildDecode(CodeWriter& writer, const TableDef& table,
                                        const ColumnDef& fk_column, std::string_view buffer,
                                        std::string_view target);

  // Constraint checks, written into a row operation's body; each returns
  // from it on failure, before anything is written. RANGE bounds are
  // inclusive and a NULL passes; the primary key's bounds are checked
  // apart, on the key that is stored.
  enum class RangeColumns { kAllButKey, kPrimaryKey };
  static void EmitRangeChecks(CodeWriter& writer, const TableDef& table, std::string_view row_ptr,
                              RangeColumns which);
  // A varbinary value may not be longer than its column holds; the packed
  // row would keep only its first bytes. A NULL passes.
  static void EmitLengthChecks(CodeWriter& writer, const TableDef& table,
                               std::string_view row_ptr);
  // The C literal of a RANGE bound for a column of type.
  static std::string FormatDoubleLiteral(QuillType type, double value);
  // Every non-NULL foreign key must name a row of its parent, read through
  // the same transaction.
  static void EmitFkLookups(CodeWriter& writer, const TableDef& table,
                            const std::vector<TableDef>& tables, std::string_view row_ptr);
  // No other row may hold the row's key in a unique index. The update form
  // compares against old_row_expr and skips indexes whose key is unchanged.
  static void EmitUniqueIndexChecks(CodeWriter& writer, const TableDef& table,
                                    std::string_view row_expr, std::string_view pk_member,
                                    bool update, std::string_view old_row_expr);
  // The upsert's checks, chosen at run time by old_state: 0 no stored row
  // (insert form), 1 old_row_expr holds the stored row (update form), 2 the
  // stored row is damaged (any entry of another row refuses).
  static void EmitUpsertUniqueChecks(CodeWriter& writer, const TableDef& table,
                                     std::string_view row_expr, std::string_view pk_member,
                                     std::string_view old_row_expr, std::string_view old_state);

  // The tree entry of one index for the row row_expr: its key (for an index
  // that is not unique the index key followed by the encoded primary key, in
  // the local _idx_cpk) and the value an insert stores ("<pointer>, <length>":
  // the primary key for a unique index, none otherwise).
  struct IndexEntry {
    std::string key;
    std::string key_length;
    std::string value;
  };
  static IndexEntry EmitIndexEntry(CodeWriter& writer, const TableDef& table, const IndexDef& index,
                                   std::string_view row_expr, std::string_view pk,
                                   std::string_view key_buffer);

  // Derived-tree upkeep for one row image: index entries, then reverse
  // entries of non-NULL foreign keys. A failure returns its status from the
  // enclosing function after the statement before_return (if any). When
  // unchanged names a flag array (EmitUnchangedEntries), an entry whose flag
  // is set is left alone.
  static void EmitIndexInserts(CodeWriter& writer, const TableDef& table,
                               std::string_view row_expr, std::string_view pk,
                               std::string_view before_return, std::string_view unchanged);
  static void EmitIndexDeletes(CodeWriter& writer, const TableDef& table,
                               std::string_view row_expr, std::string_view pk,
                               std::string_view before_return, std::string_view unchanged);
  static void EmitFkReverseInserts(CodeWriter& writer, const TableDef& table,
                                   std::string_view row_expr, std::string_view before_return,
                                   std::string_view unchanged);
  static void EmitFkReverseDeletes(CodeWriter& writer, const TableDef& table,
                                   std::string_view row_expr, std::string_view before_return,
                                   std::string_view unchanged);
  // The number of derived entries a row may have: one per index, then one
  // per foreign-key column.
  static int DerivedEntryCount(const TableDef& table);
  // Sets flags[k] (a bool array of DerivedEntryCount elements, declared by
  // the caller) when the rows old_row and new_row, of the same primary key,
  // give the same k-th entry: the same key and value, or for a reverse entry
  // both none.
  static void EmitUnchangedEntries(CodeWriter& writer, const TableDef& table,
                                   std::string_view old_row, std::string_view new_row,
                                   std::string_view flags);

  // quil_<table>_insert_impl_, its auto-transaction trampoline and the
  // public quil_<table>_insert.
  static void EmitInsert(CodeWriter& writer, const TableDef& table, const TableNames& names,
                         const std::vector<TableDef>& tables);
  // The full replace of a stored row by its key, and the insert-or-replace;
  // each with its trampoline and public function, of the insert's shape.
  static void EmitUpdate(CodeWriter& writer, const TableDef& table, const TableNames& names,
                         const std::vector<TableDef>& tables);
  static void EmitUpsert(CodeWriter& writer, const TableDef& table, const TableNames& names,
                         const std::vector<TableDef>& tables);
  // The delete by key, its own context type (the key in place of the row
  // pointer), trampoline and public quil_<table>_delete. The whole body runs
  // with db->using_reserve set, and every exit puts the entry value back.
  static void EmitDelete(CodeWriter& writer, const TableDef& table, const TableNames& names,
                         const std::vector<TableDef>& tables);
  // The delete's link of the chain of ON DELETE actions, _link, above the
  // link up (an expression, NULL for the first delete of a chain), with the
  // list of waiting SET NULL rewrites of the chain's first delete.
  static void EmitDeleteLink(CodeWriter& writer, const TableNames& names, std::string_view up,
                             std::string_view pending);
  // quil_<table>_remove_unreadable_: the repair's removal of a row that
  // cannot be read, with its actions, its chain and a rebuild of the
  // table's derived trees.
  static void EmitRemoveUnreadable(CodeWriter& writer, const TableDef& table,
                                   const TableNames& names, const std::vector<TableDef>& tables);
  // The ON DELETE actions of every foreign key in tables that references
  // table, written into its delete: the RESTRICT checks after the stored
  // row was read, CASCADE and then SET NULL once the row and its own
  // entries are gone. key_expr is the deleted row's key and _link the
  // delete's link of the chain; a refusal or failure returns its status from
  // the delete after the statement before_return.
  static void EmitFkRestricts(CodeWriter& writer, const TableDef& table,
                              const std::vector<TableDef>& tables, std::string_view key_expr,
                              std::string_view before_return);
  static void EmitFkCascade(CodeWriter& writer, const TableDef& table,
                            const std::vector<TableDef>& tables, std::string_view key_expr,
                            std::string_view before_return);
  // After the first delete of a chain: the SET NULL rewrites that waited
  // run, each refused now by a key that a row left holds. A failure of a
  // delete that changed anything marks the transaction failed, so that no
  // part of it commits.
  static void EmitDeferredRewrites(CodeWriter& writer, bool mark_failed);
  // Whether a SET NULL action rewrites rows of table: its update then has a
  // body the action calls without the checks of the row's own values,
  // quil_<table>_update_row_.
  static bool RewrittenBySetNull(const TableDef& table);
  // Whether any foreign key of the model references table (with
  // chain_only, under ON DELETE CASCADE or SET NULL, the actions that look
  // along the chain of deletes): its delete then runs actions.
  static bool HasOnDeleteActions(const TableDef& table, const std::vector<TableDef>& tables,
                                 bool chain_only = false);
  // The static helpers of those actions, written ahead of the delete: per
  // CASCADE or SET NULL column that references table, one that reads a
  // child and tells whether it still names the deleted key (and for SET
  // NULL rewrites it with the column NULL), and per SET NULL column the
  // pass over every child of one parent.
  static void EmitFkChildHelpers(CodeWriter& writer, const TableDef& table,
                                 const std::vector<TableDef>& tables);
  // The context type and trampoline that run quil_<table>_<op>_impl_ in a
  // transaction of its own, and the tail of the public function that opens
  // that transaction.
  static void EmitAutoTxnTrampoline(CodeWriter& writer, std::string_view table,
                                    std::string_view op, std::string_view row_type);
  static void EmitAutoTxnCall(CodeWriter& writer, std::string_view table, std::string_view op,
                              std::string_view row_expr);
  // The same for a context holding one argument: field_decl declares the
  // member named field, which the call fills from value.
  static void EmitAutoTxnContext(CodeWriter& writer, std::string_view table, std::string_view op,
                                 std::string_view field_decl, std::string_view field);
  static void EmitAutoTxnCallWith(CodeWriter& writer, std::string_view table,
                                  std::string_view op, std::string_view field,
                                  std::string_view value);
  // quil_<table>_<op>_auto (op insert, update or upsert),
  // quil_<table>_get_auto and quil_<table>_delete_auto: one operation in a transaction of its own, with
  // the context type and callback that carry its arguments across.
  static void EmitWriteAutoWrapper(CodeWriter& writer, std::string_view table,
                                   std::string_view row_type, std::string_view op);
  static void EmitGetAutoWrapper(CodeWriter& writer, std::string_view table,
                                 std::string_view row_type, std::string_view pk_type);
  // The delete's wrapper is followed by quil_<table>_repair_delete_by_key_.
  static void EmitDeleteAutoWrapper(CodeWriter& writer, const TableNames& names);
  // The head of every public mutator: a refused handle (or another NULL
  // argument, more_nulls such as " || row == NULL") gives QUIL_ERR_PARAM; a
  // call from the thread that runs the write transaction returns impl_call.
  static void EmitWriterDispatch(CodeWriter& writer, std::string_view more_nulls,
                                 std::string_view impl_call);

  // quil_<table>_pack_row_ and quil_<table>_unpack_row_ (varbinary tables).
  static void EmitPackFunction(CodeWriter& writer, const TableDef& table, const TableNames& names);
  static void EmitUnpackFunction(CodeWriter& writer, const TableDef& table,
                                 const TableNames& names);
  // quil_<table>_get, and the three scan functions.
  static void EmitGet(CodeWriter& writer, const TableDef& table, const TableNames& names);
  static void EmitScan(CodeWriter& writer, const TableDef& table, const TableNames& names);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_TABLES_TABLE_EMITTER_H_
