#include "emit/layout/select_iterator_layout.h"

#include <stdexcept>

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "emit/layout/agg_field_builder.h"
#include "emit/layout/union_iterator_layout.h"

namespace quillmark {
namespace {

std::string TableC(const TableAccess& access) { return CNameHelper::CName(access.Table->Name()); }

std::string PkType(const TableDef& table) {
  const ColumnDef* key = table.PrimaryKey();
  if (key == nullptr) throw std::invalid_argument("Table '" + table.Name() + "' has no primary key.");
  return std::string(QuillTypeExtensions::ToCTypeName(key->Type()));
}

const TableAccess& AccessAt(const QueryPlan& plan, int32_t position) {
  if (position < 0 || static_cast<size_t>(position) >= plan.Accesses.size()) {
    throw std::invalid_argument("Query '" + plan.Query + "' names access " +
                                std::to_string(position) + ", which it does not have.");
  }
  return plan.Accesses[static_cast<size_t>(position)];
}

void AddStreamingSingle(IteratorLayout& layout, const QueryPlan& plan,
                        const SelectPipelineFlags& flags) {
  const TableAccess& access = plan.Accesses.front();
  if (const auto type = SelectIteratorLayout::AccessIteratorType(access)) layout.Add(*type, "_scan");
  if (SelectIteratorLayout::AccessNeedsLookupPending(access)) layout.Add("bool", "_lookup_pending");
  if (flags.WindowFunctions) layout.Add("uint32_t", "_row_number");
}

void AddStreamingJoin(IteratorLayout& layout, const QueryPlan& plan,
                      const SelectPipelineFlags& flags, int64_t sort_buffer_rows) {
  const JoinPlan& join = flags.EffectiveJoinPlan;
  const TableAccess& outer = AccessAt(plan, join.OuterAccessIndex);
  const TableAccess& inner = AccessAt(plan, join.InnerAccessIndex);
  const std::string outer_row = "quil_" + TableC(outer) + "_row_t";
  const std::string inner_row = "quil_" + TableC(inner) + "_row_t";
  if (const auto type = SelectIteratorLayout::AccessIteratorType(outer)) layout.Add(*type, "_scan");
  if (const auto type = SelectIteratorLayout::AccessIteratorType(inner)) {
    layout.Add(*type, "_inner_scan");
  }
  if (SelectIteratorLayout::AccessNeedsLookupPending(outer)) layout.Add("bool", "_lookup_pending");
  if (SelectIteratorLayout::AccessNeedsLookupPending(inner)) {
    layout.Add("bool", "_inner_lookup_pending");
  }
  layout.Add(outer_row, "_outer_row");
  switch (join.Algorithm) {
    case JoinAlgorithm::MergeJoin:
      layout.Add(inner_row, "_inner_row");
      layout.AddMember("bool", "_outer_valid");
      layout.AddMember("bool", "_inner_valid");
      layout.AddSizeofTerm("bool", 2);
      return;
    case JoinAlgorithm::HashJoin: {
      const std::string sb = SelectIteratorLayout::SortBufferMacro(plan);
      layout.AddArray(inner_row, "_inner_rows", sb, sort_buffer_rows);
      layout.AddSizeofTerm(inner_row, sort_buffer_rows, sb);
      layout.AddArray("int32_t", "_hash_slots", sb + " * 2", sort_buffer_rows * 2);
      layout.AddSizeofTerm("int32_t", sort_buffer_rows * 2, sb + " * 2");
      layout.Add("int32_t", "_inner_count");
      layout.AddMember("bool", "_outer_valid");
      layout.AddMember("uint32_t", "_probe_slot");
      layout.AddMember("uint32_t", "_probe_steps");
      layout.AddMember("bool", "_inner_boundary_valid");
      layout.AddMember("bool", "_inner_exhausted");
      layout.AddSizeofTerm("bool", 3);
      layout.AddSizeofTerm("uint32_t", 2);
      layout.Add(PkType(*inner.Table), "_inner_boundary_pk");
      return;
    }
    default:
      break;
  }
  layout.AddMember("bool", "_inner_started");
  layout.AddMember("bool", "_inner_matched");
  layout.AddSizeofTerm("bool", 2);
  const bool full = !plan.Select->Joins.empty() && plan.Select->Joins.front().JoinType == JoinType::Full;
  if (full) {
    layout.Add("quil_" + TableC(inner) + "_iter_t", "_full_scan");
    layout.Add("quil_" + TableC(outer) + "_iter_t", "_full_probe_scan");
    layout.Add("bool", "_full_join_second_pass");
  }
}

}  // namespace

std::optional<IteratorLayout> SelectIteratorLayout::Build(const QueryPlan& plan) {
  if (plan.Kind != QueryKind::Select || !plan.Select || plan.Accesses.empty()) return std::nullopt;
  const SelectPipelineFlags flags = SelectPipelineChoice::Evaluate(plan);
  const auto pipeline = SelectPipelineChoice::Dispatch(plan, flags);
  if (!pipeline) return std::nullopt;
  return Build(plan, flags, *pipeline, plan.SortBufferRows);
}

std::optional<IteratorLayout> SelectIteratorLayout::Build(const QueryPlan& plan,
                                                          const SelectPipelineFlags& flags,
                                                          SelectPipeline pipeline,
                                                          int64_t sort_buffer_rows) {
  IteratorLayout layout;
  switch (pipeline) {
    case SelectPipeline::Streaming:
      AddStreamingSingle(layout, plan, flags);
      break;
    case SelectPipeline::Aggregate:
      // The whole input is folded in by open: no scan state survives it.
      AggFieldBuilder::AddToLayout(layout, AggFieldBuilder::BuildAll(plan));
      break;
    case SelectPipeline::MergeJoin:
    case SelectPipeline::HashJoin:
    case SelectPipeline::NestedLoopJoin:
      AddStreamingJoin(layout, plan, flags, sort_buffer_rows);
      break;
    case SelectPipeline::Append:
      UnionIteratorLayout::AddAppend(layout, plan);
      break;
    default:
      return std::nullopt;
  }
  AddCommonTail(layout, plan);
  return layout;
}

void SelectIteratorLayout::AddCommonTail(IteratorLayout& layout, const QueryPlan& plan) {
  if (plan.Select && plan.Select->Limit) {
    layout.AddMember("int32_t", "_limit");
    layout.AddMember("int32_t", "_count");
    layout.AddSizeofTerm("int32_t", 2);
  }
  for (const auto& parameter : plan.Parameters) AddParam(layout, parameter);
}

void SelectIteratorLayout::AddParam(IteratorLayout& layout, const QueryParam& parameter) {
  const std::string p = CNameHelper::CName(parameter.Name());
  const std::string n = std::to_string(parameter.ArrayLength());
  if (parameter.Type() == QuillType::VarBinary) {
    layout.AddArray("uint8_t", p, n, parameter.ArrayLength());
    layout.AddMember("uint64_t", p + "_len");
  } else if (parameter.Type() == QuillType::Char && parameter.ArrayLength() > 0) {
    layout.AddArray("char", p, n, parameter.ArrayLength());
  } else {
    layout.AddMember(std::string(QuillTypeExtensions::ToCTypeName(parameter.Type())), p);
  }
  layout.AddTerm(ParamTerm(parameter));
}

IteratorSizeTerm SelectIteratorLayout::ParamTerm(const QueryParam& parameter) {
  const int64_t n = parameter.ArrayLength();
  const std::string length = std::to_string(n) + "U";
  if (parameter.Type() == QuillType::VarBinary) {
    return {length + " + sizeof(uint64_t)", {{"", n}, {"uint64_t", 1}}};
  }
  if (parameter.Type() == QuillType::Char && n > 0) return {length, {{"", n}}};
  const std::string type(QuillTypeExtensions::ToCTypeName(parameter.Type()));
  return {"sizeof(" + type + ")", {{type, 1}}};
}

std::optional<std::string> SelectIteratorLayout::AccessIteratorType(const TableAccess& access) {
  switch (access.Kind) {
    case TableAccessKind::FullScan:
      return "quil_" + TableC(access) + "_iter_t";
    case TableAccessKind::PrimaryKeyLookup:
      return std::nullopt;
    case TableAccessKind::Index:
      break;
  }
  switch (access.Mode) {
    case IndexAccessMode::OrderedScan:
      if (!access.Index) throw std::invalid_argument("An index access names no index.");
      // The index functions' prefix: the table's C name and the index name
      // lower-cased.
      return "quil_index_" + TableC(access) + "_" + NameCompare::ToLower(access.Index->Name()) +
             "_iter_t";
    case IndexAccessMode::PrefixScan:
      return "quil_prefix_iter_t";
    case IndexAccessMode::RangeScan:
      return "quil_range_iter_t";
    case IndexAccessMode::UniqueLookup:
      return std::nullopt;
    case IndexAccessMode::None:
      break;
  }
  throw std::invalid_argument("An index access of table '" + access.Table->Name() +
                              "' has no mode.");
}

bool SelectIteratorLayout::AccessNeedsLookupPending(const TableAccess& access) {
  return access.Kind == TableAccessKind::PrimaryKeyLookup ||
         (access.Kind == TableAccessKind::Index && access.Mode == IndexAccessMode::UniqueLookup);
}

std::string SelectIteratorLayout::SortBufferMacro(const QueryPlan& plan) {
  return "QUIL_QUERY_" + NameCompare::ToUpper(CNameHelper::CName(plan.Query)) + "_SORT_BUFFER";
}

}  // namespace quillmark
