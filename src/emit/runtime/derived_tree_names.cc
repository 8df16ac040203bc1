/*
 * Builds C names, prototypes and offset expressions as text from schema objects, without looking
 * anything up or keeping state. Prototypes are assembled from the matching name functions, and
 * root offsets pass through one shared template, so a spelling changed here changes for every
 * caller.
 */
#include "emit/runtime/derived_tree_names.h"

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"

namespace quillmark {
namespace {

// Yields the byte offset of one array element inside the superblock: start of the array plus slot
// times element size. The null pointer stands inside sizeof, which does not evaluate it. The
// parentheses around the slot keep an expression such as i + 1 whole before the multiplication.
std::string RootOffset(const std::string& array, const std::string& slot) {
  return "(uint16_t)(offsetof(quil_superblock_t, " + array + ") + (" + slot +
         ") * sizeof(((quil_superblock_t *)0)->" + array + "[0]))";
}

}  // namespace

std::string DerivedTreeNames::IndexPrefix(const TableDef& table, const IndexDef& index) {
  return "quil_index_" + CNameHelper::CName(table.Name()) + "_" + NameCompare::ToLower(index.Name());
}

std::string DerivedTreeNames::IndexSlot(const TableDef& table, const IndexDef& index) {
  return "QUIL_IDX_" + NameCompare::ToUpper(table.Name()) + "_" + NameCompare::ToUpper(index.Name());
}

std::string DerivedTreeNames::IndexRebuildFnName(const TableDef& table, const IndexDef& index) {
  return "quil_internal_rebuild_index_" + CNameHelper::CName(table.Name()) + "_" +
         NameCompare::ToLower(index.Name());
}

std::string DerivedTreeNames::FkRebuildFnName(const TableDef& table, const ColumnDef& column) {
  return "quil_internal_rebuild_fk_" + CNameHelper::CName(table.Name()) + "_" +
         CNameHelper::CName(column.Name());
}

std::string DerivedTreeNames::FkCheckFnName(const TableDef& table, const ColumnDef& column) {
  return "quil_internal_check_fk_" + CNameHelper::CName(table.Name()) + "_" +
         CNameHelper::CName(column.Name());
}

std::string DerivedTreeNames::FkOrphanFnName(const TableDef& table, const ColumnDef& column) {
  return "quil_internal_orphan_fk_" + CNameHelper::CName(table.Name()) + "_" +
         CNameHelper::CName(column.Name());
}

// The text ends at the closing parenthesis, so the caller can add a semicolon for a declaration or
// a body for the definition.
std::string DerivedTreeNames::FkCheckPrototype(const TableDef& table, const ColumnDef& column) {
  return "quil_status_t " + FkCheckFnName(table, column) +
         "(quil_txn_t *snap, uint8_t *key, uint32_t *klen, bool *out_orphan)";
}

std::string DerivedTreeNames::FkOrphanPrototype(const TableDef& table, const ColumnDef& column) {
  return "quil_status_t " + FkOrphanFnName(table, column) +
         "(quil_db_t *db, const uint8_t *key, uint32_t klen)";
}

std::string DerivedTreeNames::IndexRootOffsetCase(const IndexDef& index, const TableDef& table) {
  return IndexRootOffset(IndexSlot(table, index));
}

std::string DerivedTreeNames::FkRootOffsetCase(const ColumnDef& column, const TableDef& table) {
  // For table Orders and column CustomerId the slot is QUIL_FK_ORDERS_CUSTOMERID: only the case
  // changes, and no underscore is put between words.
  return FkRootOffset("QUIL_FK_" + NameCompare::ToUpper(table.Name()) + "_" +
                      NameCompare::ToUpper(column.Name()));
}

std::string DerivedTreeNames::IndexRootOffset(const std::string& slot) {
  return RootOffset("index_roots", slot);
}

std::string DerivedTreeNames::FkRootOffset(const std::string& slot) {
  return RootOffset("fk_roots", slot);
}

}  // namespace quillmark
