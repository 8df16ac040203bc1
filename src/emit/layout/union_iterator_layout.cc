#include "emit/layout/union_iterator_layout.h"

#include <stdexcept>

#include "core/emit/c_name_helper.h"
#include "core/model/quill_type_extensions.h"
#include "emit/layout/select_iterator_layout.h"

namespace quillmark {
namespace {

const TableDef& FirstTable(const QueryPlan& plan) { return *plan.Accesses.front().Table; }

std::string RowType(const QueryPlan& plan) {
  return "quil_" + CNameHelper::CName(FirstTable(plan).Name()) + "_row_t";
}

std::string ScanType(const QueryPlan& plan) {
  return "quil_" + CNameHelper::CName(FirstTable(plan).Name()) + "_iter_t";
}

std::string PkType(const QueryPlan& plan) {
  const ColumnDef* key = FirstTable(plan).PrimaryKey();
  if (key == nullptr) {
    throw std::invalid_argument("Table '" + FirstTable(plan).Name() + "' has no primary key.");
  }
  return std::string(QuillTypeExtensions::ToCTypeName(key->Type()));
}

// A buffer of rows and its two counters.
void AddRows(IteratorLayout& layout, const QueryPlan& plan, const std::string& name,
             const std::string& count, const std::string& index, int64_t rows) {
  const std::string sb = SelectIteratorLayout::SortBufferMacro(plan);
  layout.AddArray(RowType(plan), name, sb, rows);
  layout.AddSizeofTerm(RowType(plan), rows, sb);
  layout.AddMember("int32_t", count);
  layout.AddMember("int32_t", index);
  layout.AddSizeofTerm("int32_t", 2);
}

// The passes in primary-key order: the buffer, the scan, the boundary and
// the key handed out last.
void AddInnerLevel(IteratorLayout& layout, const QueryPlan& plan, int64_t rows) {
  AddRows(layout, plan, "_rows", "_row_count", "_row_idx", rows);
  layout.Add(ScanType(plan), "_scan");
  layout.Add("bool", "_boundary_valid");
  layout.Add(PkType(plan), "_boundary_pk");
  layout.Add(PkType(plan), "_prev_pk");
  layout.Add("bool", "_prev_pk_valid");
}

// A stored copy of a key column: the value (a varbinary's length first),
// then "_null" for a column that can be NULL; one size term for all of it.
void AddKeyCopy(IteratorLayout& layout, const std::string& prefix, const ColumnDef& column) {
  const std::string field = prefix + CNameHelper::CName(column.Name());
  const std::string type(QuillTypeExtensions::ToCTypeName(column.Type()));
  const int64_t n = column.ArrayLength();
  IteratorSizeTerm term;
  if (column.Type() == QuillType::VarBinary) {
    layout.AddMember("uint64_t", field + "_len");
    layout.AddArray("uint8_t", field, std::to_string(n), n);
    term = {"sizeof(uint64_t) + " + std::to_string(n) + "U", {{"uint64_t", 1}, {"", n}}};
  } else if (n >= 1) {
    layout.AddArray(type, field, std::to_string(n), n);
    term = {"sizeof(" + type + ") * " + std::to_string(n) + "U", {{type, n}}};
  } else {
    layout.AddMember(type, field);
    term = {"sizeof(" + type + ")", {{type, 1}}};
  }
  if (!column.NotNull() && !column.IsPrimaryKey()) {
    layout.AddMember("bool", field + "_null");
    term.text += " + sizeof(bool)";
    term.parts.emplace_back("bool", 1);
  }
  term.text = "(" + term.text + ")";
  layout.AddTerm(std::move(term));
}

}  // namespace

void UnionIteratorLayout::AddAppend(IteratorLayout& layout, const QueryPlan& plan) {
  layout.Add(ScanType(plan), "_scan");
  layout.Add("int32_t", "_append_branch");
}

void UnionIteratorLayout::AddMultiPassUnion(IteratorLayout& layout, const QueryPlan& plan,
                                            int64_t sort_buffer_rows) {
  AddInnerLevel(layout, plan, sort_buffer_rows);
  // A pass that failed part way is run again before anything is handed out.
  layout.Add("bool", "_pass_pending");
}

void UnionIteratorLayout::AddSortedUnion(IteratorLayout& layout, const QueryPlan& plan,
                                         int64_t sort_buffer_rows) {
  const ParsedSelectQuery& select = *plan.Select;
  const TableDef& table = FirstTable(plan);
  AddInnerLevel(layout, plan, sort_buffer_rows);
  AddRows(layout, plan, "_result_rows", "_result_count", "_result_idx", sort_buffer_rows);
  layout.Add("bool", "_outer_boundary_valid");
  for (const OrderByItem& item : select.OrderBy) {
    const auto* ref = item.Expr->As<ColumnRefExpr>();
    const ColumnDef* column = ref != nullptr ? table.FindColumn(ref->Column) : nullptr;
    if (column == nullptr) continue;
    AddKeyCopy(layout, "_outer_boundary_", *column);
  }
  layout.Add(PkType(plan), "_outer_grpkey_pk");
  // A batch fill that failed part way is run again from the same boundary.
  layout.Add("bool", "_fill_pending");
  if (!select.UnionDistinct) layout.Add("int32_t", "_copies_owed");
}

}  // namespace quillmark
