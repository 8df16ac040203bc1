#ifndef QUILLMARK_EMIT_RUNTIME_DERIVED_TREE_NAMES_H_
#define QUILLMARK_EMIT_RUNTIME_DERIVED_TREE_NAMES_H_

#include <string>

#include "core/model/column_def.h"
#include "core/model/index_def.h"
#include "core/model/table_def.h"

namespace quillmark {

// The names by which the runtime's rebuild dispatcher and the table code
// meet: the rebuild function of each secondary index and foreign-key reverse
// tree, and the root offset of its superblock slot. Both emitters take them
// from here, so a dispatcher can never call a function the table code spells
// differently.
class DerivedTreeNames {
 public:
  // quil_index_<table C name>_<index name lower-cased>: the prefix of the
  // index's lookup and scan functions and of its iterator type.
  static std::string IndexPrefix(const TableDef& table, const IndexDef& index);
  // QUIL_IDX_<TABLE>_<INDEX> (schema names upper-cased): the slot macro.
  static std::string IndexSlot(const TableDef& table, const IndexDef& index);
  // quil_internal_rebuild_index_<table C name>_<index name lower-cased>.
  static std::string IndexRebuildFnName(const TableDef& table, const IndexDef& index);
  // quil_internal_rebuild_fk_<table C name>_<column C name>.
  static std::string FkRebuildFnName(const TableDef& table, const ColumnDef& column);
  // The repair's check of a foreign key, table code it calls by these
  // prototypes: quil_internal_check_fk_<table>_<column> reads a few rows of
  // the child table after a stored key and stops at one whose parent is
  // lost; quil_internal_orphan_fk_<table>_<column> gives that row its
  // parent's ON DELETE action.
  static std::string FkCheckPrototype(const TableDef& table, const ColumnDef& column);
  static std::string FkOrphanPrototype(const TableDef& table, const ColumnDef& column);
  static std::string FkCheckFnName(const TableDef& table, const ColumnDef& column);
  static std::string FkOrphanFnName(const TableDef& table, const ColumnDef& column);
  // The root offset of the index's or the column's slot as a constant
  // expression over the slot macro QUIL_IDX_<TABLE>_<INDEX> or
  // QUIL_FK_<TABLE>_<COLUMN> (schema names upper-cased).
  static std::string IndexRootOffsetCase(const IndexDef& index, const TableDef& table);
  static std::string FkRootOffsetCase(const ColumnDef& column, const TableDef& table);
  // The same over any C expression of the slot number.
  static std::string IndexRootOffset(const std::string& slot);
  static std::string FkRootOffset(const std::string& slot);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_RUNTIME_DERIVED_TREE_NAMES_H_
