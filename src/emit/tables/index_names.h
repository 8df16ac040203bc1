#ifndef QUILLMARK_EMIT_TABLES_INDEX_NAMES_H_
#define QUILLMARK_EMIT_TABLES_INDEX_NAMES_H_

#include <string>

#include "core/model/index_def.h"
#include "core/model/table_def.h"

namespace quillmark {

// The names by which generated code reaches one secondary index's tree,
// worked out in one place so that the index functions and the query code
// that scans the tree directly cannot spell them differently.
struct IndexNames {
  std::string prefix;  // quil_index_<table C name>_<index name lower-cased>
  std::string slot;    // QUIL_IDX_<TABLE>_<INDEX>: schema names upper-cased
  std::string owner;   // QUIL_OWNER_INDEX_<TABLE>_<INDEX>

  static IndexNames For(const TableDef& table, const IndexDef& index);
  // The byte offset of the slot's root inside quil_superblock_t, as a
  // uint16_t expression; slot is a C expression of the slot number.
  static std::string RootOffset(const std::string& slot);
  // The index's root in the superblock that txn (a C expression) sees.
  std::string RootRef(const std::string& txn) const {
    return txn + "->sb->index_roots[" + slot + "]";
  }
  std::string ReplicaCount(const std::string& txn) const {
    return "quil_sb_index_replica_count_(" + txn + "->sb->schema_version, " + slot + ")";
  }
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_TABLES_INDEX_NAMES_H_
