#include "emit/layout/union_iterator_layout.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/emit/c_name_helper.h"
#include "core/model/quill_type_extensions.h"
#include "emit/layout/key_copy_layout.h"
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

// A buffer of rows.
void AddRows(IteratorLayout& layout, const QueryPlan& plan, const std::string& name, int64_t rows) {
  const std::string sb = SelectIteratorLayout::SortBufferMacro(plan);
  layout.AddArray(RowType(plan), name, sb, rows);
  layout.AddSizeofTerm(RowType(plan), rows, sb);
}

// The ORDER BY columns of the table, each once: a repeated column decides
// nothing its first place has not.
std::vector<const ColumnDef*> OrderColumns(const ParsedSelectQuery& select, const TableDef& table) {
  std::vector<const ColumnDef*> columns;
  for (const OrderByItem& item : select.OrderBy) {
    const auto* ref = item.Expr->As<ColumnRefExpr>();
    const ColumnDef* column = ref != nullptr ? table.FindColumn(ref->Column) : nullptr;
    if (column != nullptr && std::find(columns.begin(), columns.end(), column) == columns.end()) {
      columns.push_back(column);
    }
  }
  return columns;
}

// Scalars each with their own size term.
void AddScalars(IteratorLayout& layout, std::vector<AlignedMember>& members,
                const std::vector<std::pair<std::string, std::string>>& scalars) {
  for (const auto& [type, name] : scalars) {
    members.push_back(KeyCopyLayout::Scalar(type, name));
    layout.AddSizeofTerm(type, 1);
  }
}

}  // namespace

void UnionIteratorLayout::AddAppend(IteratorLayout& layout, const QueryPlan& plan) {
  layout.Add(ScanType(plan), "_scan");
  layout.Add("int32_t", "_append_branch");
}

// The buffers and the scan first, then the rest widest first, so that
// padding stays within the size expression's slack however many keys and
// flags there are.
void UnionIteratorLayout::AddMultiPassUnion(IteratorLayout& layout, const QueryPlan& plan,
                                            int64_t sort_buffer_rows) {
  AddRows(layout, plan, "_rows", sort_buffer_rows);
  layout.Add(ScanType(plan), "_scan");
  std::vector<AlignedMember> members;
  // _pass_pending: a pass that failed part way is run again before anything
  // is handed out.
  AddScalars(layout, members,
             {{PkType(plan), "_boundary_pk"}, {PkType(plan), "_prev_pk"},
              {"int32_t", "_row_count"}, {"int32_t", "_row_idx"}, {"bool", "_boundary_valid"},
              {"bool", "_prev_pk_valid"}, {"bool", "_pass_pending"}});
  KeyCopyLayout::AddWidestFirst(layout, std::move(members));
}

void UnionIteratorLayout::AddSortedUnion(IteratorLayout& layout, const QueryPlan& plan,
                                         int64_t sort_buffer_rows) {
  const ParsedSelectQuery& select = *plan.Select;
  AddRows(layout, plan, "_rows", sort_buffer_rows);
  AddRows(layout, plan, "_result_rows", sort_buffer_rows);
  layout.Add(ScanType(plan), "_scan");
  std::vector<AlignedMember> members;
  for (const ColumnDef* key : OrderColumns(select, FirstTable(plan))) {
    for (auto& member :
         KeyCopyLayout::Members("_outer_boundary_", *key, CNameHelper::CName(key->Name()))) {
      members.push_back(std::move(member));
    }
    layout.AddTerm(KeyCopyLayout::Term(*key));
  }
  // _fill_pending: a batch fill that failed part way is run again from the
  // same outer boundary.
  AddScalars(layout, members,
             {{PkType(plan), "_boundary_pk"}, {PkType(plan), "_prev_pk"},
              {PkType(plan), "_outer_grpkey_pk"}, {"int32_t", "_row_count"},
              {"int32_t", "_row_idx"}, {"int32_t", "_result_count"}, {"int32_t", "_result_idx"},
              {"bool", "_boundary_valid"}, {"bool", "_prev_pk_valid"},
              {"bool", "_outer_boundary_valid"}, {"bool", "_fill_pending"}});
  if (!select.UnionDistinct) AddScalars(layout, members, {{"int32_t", "_copies_owed"}});
  KeyCopyLayout::AddWidestFirst(layout, std::move(members));
}

}  // namespace quillmark
