/*
 * Ties a column reference in a query to the table access that supplies it, and builds the C text
 * that names its row variable and tests its null bit. ResolveColumnRef is the shared lookup; the
 * null expression first asks whether the column can be NULL, then joins the row variable to a bit
 * index. Nothing is written out here: callers get strings, flags or pointers.
 */
#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {

ResolvedColumnRef QueryEmitter::ResolveColumnRef(const ColumnRefExpr& column,
                                                 const std::vector<TableAccess>& accesses) {
  for (const auto& access : accesses) {
    // An aliased access answers to its alias only, as in the planner.
    if (column.Table && !NameCompare::Equal(*column.Table, access.NameInQuery())) continue;
    const ColumnDef* found = access.Table->FindColumn(column.Column);
    // A qualified name settles on this access even when the table lacks the column, so Access may
    // be set while Column is null.
    if (column.Table) return {&access, found};
    if (found != nullptr) return {&access, found};
  }
  return {};
}

bool QueryEmitter::ColumnRefIsNullable(const ColumnRefExpr& column,
                                       const std::vector<TableAccess>& accesses) {
  const ResolvedColumnRef resolved = ResolveColumnRef(column, accesses);
  return resolved.Access != nullptr && resolved.Column != nullptr && !resolved.Column->NotNull() &&
         !resolved.Column->IsPrimaryKey();
}

std::string QueryEmitter::BuildColumnNullExpr(const ColumnRefExpr& column,
                                              const RowVarMap& row_vars,
                                              const std::vector<TableAccess>& accesses) {
  if (!ColumnRefIsNullable(column, accesses)) return "false";
  const ResolvedColumnRef resolved = ResolveColumnRef(column, accesses);
  // The bit the row's quil_<t>_is_null_<c> macro reads, through the call
  // that GCC does not fold (QueryHelpers::NullBitHelper).
  int64_t bit = 0;
  // Bits are numbered over the columns not declared NOT NULL, in table order: with a NOT NULL and
  // b and c nullable, c gets bit 1.
  for (const auto& other : resolved.Access->Table->Columns()) {
    if (&other == resolved.Column) break;
    if (!other.NotNull()) ++bit;
  }
  return "quil_null_bit_(" + ResolveColumnRowVar(column, row_vars, accesses) + "._null_bits, " +
         std::to_string(bit) + "U)";
}

std::string QueryEmitter::ResolveColumnRowVar(const ColumnRefExpr& column,
                                              const RowVarMap& row_vars,
                                              const std::vector<TableAccess>& accesses) {
  if (column.Table) {
    if (const std::string* row = row_vars.Find(*column.Table)) return *row;
  } else if (const ResolvedColumnRef resolved = ResolveColumnRef(column, accesses);
             resolved.Access != nullptr) {
    if (const std::string* row = row_vars.Find(resolved.Access->NameInQuery())) return *row;
  }
  // A qualified name missing from the map lands here directly, without a second lookup through the
  // accesses.
  if (const std::string* row = row_vars.Find("")) return *row;
  return "row";
}

}  // namespace quillmark
