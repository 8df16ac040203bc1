/*
 * Turns a SELECT plan into the member list and size terms of the C iterator structure that holds a
 * query's state between calls. Build lays out the transaction stamp, the members of the chosen
 * pipeline, an optional failure flag, then the LIMIT counters and parameter copies. The helpers
 * keep two records in step, what the structure declares and what its size formula counts, so a
 * member added without its term makes the two disagree. The grouping and multi-pass helpers
 * collect their small members in a vector and flush it once at the end, widest first.
 */
#include "emit/layout/select_iterator_layout.h"

#include <algorithm>
#include <stdexcept>

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "core/query/access_estimates.h"
#include "emit/layout/agg_field_builder.h"
#include "emit/layout/grouped_aggregate_field_builder.h"
#include "emit/layout/key_copy_layout.h"
#include "emit/layout/union_iterator_layout.h"

namespace quillmark {
namespace {

// The row and iterator type names built below take the table's part from here, so a table is
// spelled alike in all of them.
std::string TableC(const TableAccess& access) { return CNameHelper::CName(access.Table->Name()); }

// Throws when the table has no primary key. Callers use the type for the stored key that a later
// pass or batch resumes after, and such a member could not be declared without it.
std::string PkType(const TableDef& table) {
  const ColumnDef* key = table.PrimaryKey();
  if (key == nullptr) throw std::invalid_argument("Table '" + table.Name() + "' has no primary key.");
  return std::string(QuillTypeExtensions::ToCTypeName(key->Type()));
}

const TableAccess& AccessAt(const QueryPlan& plan, int32_t position) {
  // With two accesses, positions 0 and 1 pass while -1 and 2 throw. The sign is tested first, so
  // the cast to size_t only sees non-negative values.
  if (position < 0 || static_cast<size_t>(position) >= plan.Accesses.size()) {
    throw std::invalid_argument("Query '" + plan.Query + "' names access " +
                                std::to_string(position) + ", which it does not have.");
  }
  return plan.Accesses[static_cast<size_t>(position)];
}

void AddStreamingSingle(IteratorLayout& layout, const QueryPlan& plan,
                        const SelectPipelineFlags& flags) {
  const TableAccess& access = plan.Accesses.front();
  // A scanned access contributes its iterator and a key lookup the pending flag instead.
  // AccessIteratorType gives no type in exactly the cases where AccessNeedsLookupPending is true,
  // so one of these two lines adds a member and the other does not.
  if (const auto type = SelectIteratorLayout::AccessIteratorType(access)) layout.Add(*type, "_scan");
  if (SelectIteratorLayout::AccessNeedsLookupPending(access)) layout.Add("bool", "_lookup_pending");
  if (flags.WindowFunctions) layout.Add("uint32_t", "_row_number");
}

// Lays out the state shared by the join algorithms first, then what the chosen one needs. Build
// sends all three join pipelines here without passing which it was, so the choice rests on
// flags.EffectiveJoinPlan, which has to agree with the pipeline.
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
      // AddMember is paired with a separate size term: the two flags are declared one by one and
      // counted together below.
      layout.AddMember("bool", "_outer_valid");
      layout.AddMember("bool", "_inner_valid");
      layout.AddSizeofTerm("bool", 2);
      return;
    case JoinAlgorithm::HashJoin: {
      // The buffer length travels in two forms, the macro name for the C text and the number for
      // computing bytes. Both have to stand for the same row count.
      const std::string sb = SelectIteratorLayout::SortBufferMacro(plan);
      layout.AddArray(inner_row, "_inner_rows", sb, sort_buffer_rows);
      layout.AddSizeofTerm(inner_row, sort_buffer_rows, sb);
      // There are twice as many slots as buffered rows, so 64 rows get 128 slots. The factor
      // appears in the text and in the number, for the array and for its term, and all four have
      // to change together.
      layout.AddArray("int32_t", "_hash_slots", sb + " * 2", sort_buffer_rows * 2);
      layout.AddSizeofTerm("int32_t", sort_buffer_rows * 2, sb + " * 2");
      layout.Add("int32_t", "_inner_count");
      layout.AddMember("bool", "_outer_valid");
      layout.AddMember("uint32_t", "_probe_slot");
      layout.AddMember("uint32_t", "_probe_steps");
      layout.AddMember("bool", "_inner_boundary_valid");
      layout.AddMember("bool", "_inner_exhausted");
      layout.AddMember("bool", "_outer_ended");
      // The four flags are _outer_valid, _inner_boundary_valid, _inner_exhausted and _outer_ended;
      // the two uint32_t are the probe members. Adding or removing a member above means adjusting
      // these counts.
      layout.AddSizeofTerm("bool", 4);
      layout.AddSizeofTerm("uint32_t", 2);
      // Only the inner table's key is stored, so a hash join needs a primary key on the inner side
      // but asks none of the outer side here.
      layout.Add(PkType(*inner.Table), "_inner_boundary_pk");
      return;
    }
    default:
      break;
  }
  // Merge and hash joins have returned by now, so everything from here on belongs to the nested
  // loop, which is also the layout for any other algorithm value.
  layout.AddMember("bool", "_inner_started");
  layout.AddMember("bool", "_inner_matched");
  // An outer row whose inner access failed to open is kept for the retry.
  layout.AddMember("bool", "_outer_pending");
  layout.AddSizeofTerm("bool", 3);
  // The inner lookup of one outer row after another keeps the leaf its
  // last fetch reached.
  if (SelectIteratorLayout::AccessNeedsLookupPending(inner)) {
    layout.Add("quil_leaf_hint_t", "_inner_hint");
  }
  // The emptiness test guards front(), which is undefined on an empty vector. Only the first
  // join's type is looked at.
  const bool full = !plan.Select->Joins.empty() && plan.Select->Joins.front().JoinType == JoinType::Full;
  if (full) {
    // Both iterators are named as whole-table scans directly, not through AccessIteratorType, so
    // they are present even when the first pass reaches a side by index or key lookup.
    layout.Add("quil_" + TableC(inner) + "_iter_t", "_full_scan");
    layout.Add("quil_" + TableC(outer) + "_iter_t", "_full_probe_scan");
    layout.Add("bool", "_full_join_second_pass");
    // The second pass's inner row stays while its probe is retried.
    layout.Add("quil_" + TableC(inner) + "_row_t", "_full_current");
    layout.Add("bool", "_full_current_pending");
  }
}

std::string CName(const ColumnDef& column) { return CNameHelper::CName(column.Name()); }

// Splits each copy in two: its members wait in the vector while its size term goes to the layout
// at once. Until the caller flushes the vector with AddWidestFirst, the layout counts bytes it
// does not yet declare. The prefix keeps several copies of one column apart, as with _boundary_
// and _prev_group_.
void AddKeyCopies(IteratorLayout& layout, std::vector<AlignedMember>& members,
                  const std::string& prefix, const std::vector<const ColumnDef*>& columns) {
  for (const ColumnDef* column : columns) {
    const auto copy = KeyCopyLayout::Members(prefix, *column, CName(*column));
    members.insert(members.end(), copy.begin(), copy.end());
    layout.AddTerm(KeyCopyLayout::Term(*column));
  }
}

// Uses the same split as AddKeyCopies: the term is recorded now, the member when the vector is
// flushed.
void AddFlag(IteratorLayout& layout, std::vector<AlignedMember>& members, const std::string& name) {
  members.push_back(KeyCopyLayout::Scalar("bool", name));
  layout.AddSizeofTerm("bool", 1);
}

// The passes of the groupings: rows sorted by (group columns, primary key)
// and the boundary a refill continues after. The rows and the scan lead;
// the other members follow widest first, so that no padding separates them.
void AddKeyPasses(IteratorLayout& layout, std::vector<AlignedMember>& members,
                  const QueryPlan& plan, const std::string& row, int64_t sort_buffer_rows) {
  const TableAccess& access = SelectIteratorLayout::GroupedAccess(plan);
  const std::string sb = SelectIteratorLayout::SortBufferMacro(plan);
  layout.AddArray(row, "_rows", sb, sort_buffer_rows);
  layout.AddSizeofTerm(row, sort_buffer_rows, sb);
  members.push_back(KeyCopyLayout::Scalar("int32_t", "_row_count"));
  members.push_back(KeyCopyLayout::Scalar("int32_t", "_row_idx"));
  layout.AddSizeofTerm("int32_t", 2);
  if (const auto type = SelectIteratorLayout::AccessIteratorType(access)) layout.Add(*type, "_scan");
  if (SelectIteratorLayout::AccessNeedsLookupPending(access)) {
    AddFlag(layout, members, "_lookup_pending");
  }
  AddFlag(layout, members, "_boundary_valid");
  AddKeyCopies(layout, members, "_boundary_", SelectIteratorLayout::GroupKeyColumns(plan));
  // The primary key settles ties between rows with equal group columns. With a buffer of two and
  // rows (5, key 1), (5, key 2) and (5, key 3), the first pass ends at (5, 2) and the next resumes
  // at key 3; the group value alone could not tell the third row from the first two.
  const std::string pk = PkType(*access.Table);
  members.push_back(KeyCopyLayout::Scalar(pk, "_boundary_pk"));
  layout.AddSizeofTerm(pk, 1);
}

// The grouping passes, the group handed out last, and the flag of a pass
// that has not completed.
void AddGroupingPasses(IteratorLayout& layout, std::vector<AlignedMember>& members,
                       const QueryPlan& plan, const std::string& row, int64_t sort_buffer_rows) {
  // The flag for an unfinished pass is left to the callers, which name it differently:
  // _pass_pending in the plain grouping and _fill_pending in the sorted one.
  AddKeyPasses(layout, members, plan, row, sort_buffer_rows);
  AddKeyCopies(layout, members, "_prev_group_", SelectIteratorLayout::GroupKeyColumns(plan));
  AddFlag(layout, members, "_prev_group_valid");
}

void AddHashGrouping(IteratorLayout& layout, const QueryPlan& plan, int64_t sort_buffer_rows) {
  std::vector<AlignedMember> members;
  const std::string row = "quil_" + TableC(plan.Accesses.front()) + "_row_t";
  AddGroupingPasses(layout, members, plan, row, sort_buffer_rows);
  AddFlag(layout, members, "_pass_pending");
  // The flush has to come last, after every AddFlag and AddKeyCopies call, since it takes the
  // vector over by move and anything pushed later would be counted but never declared.
  KeyCopyLayout::AddWidestFirst(layout, std::move(members));
}

// The grouping passes, then the batch of groups in result order and the
// last group of the previous full batch, which the next batch starts after.
void AddSortedHashGrouping(IteratorLayout& layout, const QueryPlan& plan,
                           int64_t sort_buffer_rows) {
  std::vector<AlignedMember> members;
  const std::string row = "quil_" + TableC(plan.Accesses.front()) + "_row_t";
  const std::string sb = SelectIteratorLayout::SortBufferMacro(plan);
  // A second buffer beside the _rows of the passes, so this form holds twice the sort buffer: a
  // setting of 32 reserves 64 table rows. Its term is added after the passes' terms, which leaves
  // the sum unchanged.
  layout.AddArray(row, "_result_rows", sb, sort_buffer_rows);
  AddGroupingPasses(layout, members, plan, row, sort_buffer_rows);
  layout.AddSizeofTerm(row, sort_buffer_rows, sb);
  members.push_back(KeyCopyLayout::Scalar("int32_t", "_result_count"));
  members.push_back(KeyCopyLayout::Scalar("int32_t", "_result_idx"));
  layout.AddSizeofTerm("int32_t", 2);
  AddFlag(layout, members, "_outer_boundary_valid");
  // The last group is kept under both its ORDER BY and its GROUP BY columns. Groups may tie on the
  // order keys, and the group columns still tell them apart. A column in both lists is stored
  // twice, under different prefixes.
  AddKeyCopies(layout, members, "_outer_boundary_", SelectIteratorLayout::OrderKeyColumns(plan));
  AddKeyCopies(layout, members, "_outer_grpkey_", SelectIteratorLayout::GroupKeyColumns(plan));
  AddFlag(layout, members, "_fill_pending");
  KeyCopyLayout::AddWidestFirst(layout, std::move(members));
}

// The running state of the open group beside its row: per AVG field its
// sum and count, per MIN and MAX field whether a value has been seen.
void AddGroupState(IteratorLayout& layout, std::vector<AlignedMember>& members,
                   const std::vector<GroupedAggregateField>& fields) {
  for (const auto& field : fields) {
    if (field.Kind == GroupedAggregateFieldKind::Avg) {
      members.push_back(KeyCopyLayout::Scalar("double", "_sum_" + field.FieldName));
      members.push_back(KeyCopyLayout::Scalar("int64_t", "_count_" + field.FieldName));
      layout.AddSizeofTerm("double", 1);
      layout.AddSizeofTerm("int64_t", 1);
    } else if (field.Kind == GroupedAggregateFieldKind::Min ||
               field.Kind == GroupedAggregateFieldKind::Max) {
      AddFlag(layout, members, "_valid_" + field.FieldName);
    }
  }
}

// The grouped aggregates: the grouping passes, the open group (the group
// row and, per AVG, MIN and MAX field, its running state) and its flag.
// The plain form keeps the flag of a pass that has not completed and, when
// a fold or a finish can fail, the flag of one that did; the sorted form a
// batch of finished groups in result order, the last group of the previous
// batch, and the flag of a batch fill that has not completed.
void AddGroupedAggregate(IteratorLayout& layout, const QueryPlan& plan, int64_t sort_buffer_rows,
                         bool sorted) {
  const auto fields = GroupedAggregateFieldBuilder::Build(plan);
  const std::string group_row = SelectIteratorLayout::GroupRowType(plan);
  // The group row type is defined before the first member that uses it, as C needs the complete
  // type to embed it by value.
  layout.DefineType(group_row, GroupedAggregateFieldBuilder::RowMembers(fields));
  const std::string sb = SelectIteratorLayout::SortBufferMacro(plan);
  std::vector<AlignedMember> members;
  if (sorted) layout.AddArray(group_row, "_result_rows", sb, sort_buffer_rows);
  AddKeyPasses(layout, members, plan, "quil_" + TableC(plan.Accesses.front()) + "_row_t",
               sort_buffer_rows);
  // The open group is a whole group row. With _result_rows and _outer_boundary the sorted form
  // holds the buffer length plus two of them, so a buffer of 32 means 34 group rows, on top of the
  // 32 table rows of the passes.
  layout.Add(group_row, "_accum");
  if (sorted) {
    layout.AddSizeofTerm(group_row, sort_buffer_rows, sb);
    // Here the boundary is a full group row, not separate key copies as in the sorted grouping
    // without aggregates, so order keys that are aggregate results are kept along with it.
    layout.Add(group_row, "_outer_boundary");
    members.push_back(KeyCopyLayout::Scalar("int32_t", "_result_count"));
    members.push_back(KeyCopyLayout::Scalar("int32_t", "_result_idx"));
    layout.AddSizeofTerm("int32_t", 2);
    AddFlag(layout, members, "_outer_boundary_valid");
    AddFlag(layout, members, "_fill_pending");
  } else {
    AddFlag(layout, members, "_pass_pending");
    // This is the grouped form's own _failed. HasFailedFlag answers false for the grouped
    // pipelines, so Build does not add a second member of that name.
    if (SelectIteratorLayout::GroupedFoldMayFail(plan, fields)) AddFlag(layout, members, "_failed");
  }
  AddFlag(layout, members, "_group_valid");
  AddGroupState(layout, members, fields);
  KeyCopyLayout::AddWidestFirst(layout, std::move(members));
}

// The grouped aggregate over a join: passes over the outer side's rows as in
// the one-table form, the inner access that each outer row opens, the
// stored outer row its keys read, and the open group.
void AddGroupedJoinAggregate(IteratorLayout& layout, const QueryPlan& plan,
                             const SelectPipelineFlags& flags, int64_t sort_buffer_rows) {
  const JoinPlan& join = flags.EffectiveJoinPlan;
  const TableAccess& outer = AccessAt(plan, join.OuterAccessIndex);
  const TableAccess& inner = AccessAt(plan, join.InnerAccessIndex);
  const auto fields = GroupedAggregateFieldBuilder::Build(plan);
  const std::string group_row = SelectIteratorLayout::GroupRowType(plan);
  layout.DefineType(group_row, GroupedAggregateFieldBuilder::RowMembers(fields));
  const std::string outer_row = "quil_" + TableC(outer) + "_row_t";
  std::vector<AlignedMember> members;
  AddKeyPasses(layout, members, plan, outer_row, sort_buffer_rows);
  if (const auto type = SelectIteratorLayout::AccessIteratorType(inner)) {
    layout.Add(*type, "_inner_scan");
  }
  if (SelectIteratorLayout::AccessNeedsLookupPending(inner)) {
    // The inner flag waits in the vector with the other flags, while the inner scan and the two
    // rows go straight into the layout ahead of the flushed members.
    AddFlag(layout, members, "_inner_lookup_pending");
  }
  layout.Add(outer_row, "_outer_row");
  layout.Add(group_row, "_accum");
  AddFlag(layout, members, "_group_valid");
  AddFlag(layout, members, "_group_has_matches");
  AddFlag(layout, members, "_pass_pending");
  AddGroupState(layout, members, fields);
  KeyCopyLayout::AddWidestFirst(layout, std::move(members));
}

// The table's columns named by the expressions, each once, in order.
std::vector<const ColumnDef*> DistinctColumns(const TableDef& table,
                                              const std::vector<const QueryExpr*>& exprs) {
  // GROUP BY a, b, a yields a, b. Null expressions, computed expressions and names the table lacks
  // are skipped without an error. Duplicates are found by comparing pointers, and the result holds
  // pointers obtained from the table rather than copies of its columns.
  std::vector<const ColumnDef*> columns;
  for (const QueryExpr* expr : exprs) {
    const auto* ref = expr != nullptr ? expr->As<ColumnRefExpr>() : nullptr;
    const ColumnDef* column = ref != nullptr ? table.FindColumn(ref->Column) : nullptr;
    if (column != nullptr && std::find(columns.begin(), columns.end(), column) == columns.end()) {
      columns.push_back(column);
    }
  }
  return columns;
}

// The sorted result of K rows, K being the LIMIT whatever the buffer
// setting: the top-K buffer is never sized by the budget.
void AddTopK(IteratorLayout& layout, const QueryPlan& plan) {
  const std::string row = "quil_" + TableC(plan.Accesses.front()) + "_row_t";
  const std::string sb = SelectIteratorLayout::SortBufferMacro(plan);
  // The number passed beside the macro is the LIMIT, not the sort buffer setting: LIMIT 10
  // reserves ten rows. Because open reads the whole access before returning, no scan, boundary or
  // pending flag is needed here.
  const int64_t k = SelectIteratorLayout::TopKRows(plan);
  layout.AddArray(row, "_rows", sb, k);
  layout.AddSizeofTerm(row, k, sb);
  layout.AddMember("int32_t", "_row_count");
  layout.AddMember("int32_t", "_row_idx");
  layout.AddSizeofTerm("int32_t", 2);
}

// The multi-pass sort, and with window the numbering beside it: B sorted
// rows, the scan kept between passes, the boundary (ORDER BY keys and
// primary key) and the flag of a pass that has not completed. The rows and
// the scan lead; the rest follows widest first, so no padding separates it.
void AddMultiPass(IteratorLayout& layout, const QueryPlan& plan, int64_t sort_buffer_rows,
                  bool window) {
  const TableAccess& access = plan.Accesses.front();
  const std::string row = "quil_" + TableC(access) + "_row_t";
  const std::string sb = SelectIteratorLayout::SortBufferMacro(plan);
  // One list serves both the pass boundary and the previous row of the window numbering, so the
  // two compare the same columns in the same order.
  const auto keys = SelectIteratorLayout::OrderKeyColumns(plan);
  std::vector<AlignedMember> members;
  layout.AddArray(row, "_rows", sb, sort_buffer_rows);
  layout.AddSizeofTerm(row, sort_buffer_rows, sb);
  members.push_back(KeyCopyLayout::Scalar("int32_t", "_row_count"));
  members.push_back(KeyCopyLayout::Scalar("int32_t", "_row_idx"));
  layout.AddSizeofTerm("int32_t", 2);
  if (const auto type = SelectIteratorLayout::AccessIteratorType(access)) layout.Add(*type, "_scan");
  if (SelectIteratorLayout::AccessNeedsLookupPending(access)) {
    AddFlag(layout, members, "_lookup_pending");
  }
  AddFlag(layout, members, "_boundary_valid");
  AddKeyCopies(layout, members, "_boundary_", keys);
  const std::string pk = PkType(*access.Table);
  // Rows that tie on the ORDER BY columns are told apart by this key, so a run of equal rows
  // longer than the buffer can be split between passes.
  members.push_back(KeyCopyLayout::Scalar(pk, "_boundary_pk"));
  layout.AddSizeofTerm(pk, 1);
  // The counter exists only for a limited query; it stands beside the _limit and _count members
  // that AddCommonTail adds under the same condition.
  if (plan.Select->Limit) {
    members.push_back(KeyCopyLayout::Scalar("int32_t", "_total_emitted"));
    layout.AddSizeofTerm("int32_t", 1);
  }
  AddFlag(layout, members, "_pass_pending");
  if (window) {
    members.push_back(KeyCopyLayout::Scalar("uint32_t", "_win_row_number"));
    members.push_back(KeyCopyLayout::Scalar("uint32_t", "_win_rank"));
    layout.AddSizeofTerm("uint32_t", 2);
    // The previous-row copies mean nothing before the first row has been numbered, hence a
    // validity flag of their own beside them.
    AddFlag(layout, members, "_win_prev_valid");
    AddKeyCopies(layout, members, "_win_prev_", keys);
  }
  KeyCopyLayout::AddWidestFirst(layout, std::move(members));
}

// Searches the expression tree for an arithmetic operator. In a * 2 > b the comparison itself does
// not count, but its left operand does, so the answer is true. Only the operator's text is
// examined, not the operand types, so floating-point arithmetic counts as well. A null expression,
// such as an absent WHERE, holds none.
bool HoldsArithmetic(const ExprPtr& expr) {
  if (!expr) return false;
  if (const auto* binary = expr->As<BinaryExpr>()) {
    const std::string& op = binary->Op;
    return op == "+" || op == "-" || op == "*" || op == "/" || op == "%" ||
           HoldsArithmetic(binary->Left) || HoldsArithmetic(binary->Right);
  }
  if (const auto* unary = expr->As<UnaryExpr>()) return HoldsArithmetic(unary->Operand);
  if (const auto* alias = expr->As<AliasExpr>()) return HoldsArithmetic(alias->Expr);
  if (const auto* call = expr->As<FunctionCallExpr>()) {
    for (const auto& arg : call->Args) {
      if (HoldsArithmetic(arg)) return true;
    }
  }
  return false;
}

// Covers WHERE, each join's ON and, by recursion, the same clauses of each UNION branch, because a
// single arithmetic filter anywhere is enough to need the flag.
bool FiltersHoldArithmetic(const ParsedSelectQuery& select) {
  if (HoldsArithmetic(select.Where)) return true;
  for (const auto& join : select.Joins) {
    if (HoldsArithmetic(join.On)) return true;
  }
  for (const auto& branch : select.UnionBranches) {
    if (FiltersHoldArithmetic(*branch)) return true;
  }
  return false;
}

}  // namespace

// Works out the pipeline itself for callers that have only the plan, and answers false for a plan
// that Build would turn down for its kind, its missing SELECT or accesses, or its lack of a
// pipeline.
bool SelectIteratorLayout::HasFailedFlag(const QueryPlan& plan) {
  if (plan.Kind != QueryKind::Select || !plan.Select || plan.Accesses.empty()) return false;
  const auto pipeline = SelectPipelineChoice::Dispatch(plan, SelectPipelineChoice::Evaluate(plan));
  return pipeline && HasFailedFlag(plan, *pipeline);
}

// WHERE a + b > 10 needs the flag when streamed, but not when the same filter runs under a
// multi-pass sort.
bool SelectIteratorLayout::HasFailedFlag(const QueryPlan& plan, SelectPipeline pipeline) {
  switch (pipeline) {
    case SelectPipeline::Streaming:
    case SelectPipeline::NestedLoopJoin:
    case SelectPipeline::MergeJoin:
    case SelectPipeline::HashJoin:
    case SelectPipeline::Append:
      return plan.Select && FiltersHoldArithmetic(*plan.Select);
    default:
      // The others test rows in open, or in passes that a later next
      // repeats and so fail again.
      return false;
  }
}

std::vector<const ColumnDef*> SelectIteratorLayout::GroupKeyColumns(const QueryPlan& plan) {
  std::vector<const QueryExpr*> exprs;
  for (const auto& item : plan.Select->GroupBy) exprs.push_back(item.get());
  // Columns are looked up in the grouped access's table alone, so for a join the keys come from
  // the outer side, whose rows the passes sort.
  return DistinctColumns(*GroupedAccess(plan).Table, exprs);
}

const TableAccess& SelectIteratorLayout::GroupedAccess(const QueryPlan& plan) {
  // The plan must have at least one access, as front() requires; the one-argument Build checks
  // this before a layout is started.
  if (plan.Accesses.size() < 2) return plan.Accesses.front();
  return AccessAt(plan, SelectPipelineChoice::EffectiveJoinPlan(plan).OuterAccessIndex);
}

std::vector<const ColumnDef*> SelectIteratorLayout::OrderKeyColumns(const QueryPlan& plan) {
  std::vector<const QueryExpr*> exprs;
  for (const auto& item : plan.Select->OrderBy) exprs.push_back(item.Expr.get());
  // Unlike the group keys, these are resolved against the first access's table without asking the
  // join plan.
  return DistinctColumns(*plan.Accesses.front().Table, exprs);
}

std::optional<IteratorLayout> SelectIteratorLayout::Build(const QueryPlan& plan) {
  // These tests come before Evaluate because the later steps dereference the SELECT and take the
  // first access.
  if (plan.Kind != QueryKind::Select || !plan.Select || plan.Accesses.empty()) return std::nullopt;
  const SelectPipelineFlags flags = SelectPipelineChoice::Evaluate(plan);
  const auto pipeline = SelectPipelineChoice::Dispatch(plan, flags);
  if (!pipeline) return std::nullopt;
  // The four-argument form takes the row count separately, so a caller can lay out the same plan
  // with another buffer length without altering the plan.
  return Build(plan, flags, *pipeline, plan.SortBufferRows);
}

// Returns nullopt for a pipeline it has no layout for, whereas a contradictory plan, such as a
// join position out of range or an index access without a mode, throws std::invalid_argument from
// the helpers.
std::optional<IteratorLayout> SelectIteratorLayout::Build(const QueryPlan& plan,
                                                          const SelectPipelineFlags& flags,
                                                          SelectPipeline pipeline,
                                                          int64_t sort_buffer_rows) {
  IteratorLayout layout;
  // The transaction that opened the iterator, which alone may advance it;
  // first, as the widest of what follows is as wide.
  layout.Add("quil_txn_stamp_t", "_txn");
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
    case SelectPipeline::HashGrouping:
      AddHashGrouping(layout, plan, sort_buffer_rows);
      break;
    case SelectPipeline::SortedHashGrouping:
      AddSortedHashGrouping(layout, plan, sort_buffer_rows);
      break;
    case SelectPipeline::TopK:
      AddTopK(layout, plan);
      break;
    case SelectPipeline::GroupedAggregate:
    case SelectPipeline::SortedGroupedAggregate:
      // One helper serves both grouped forms, and the comparison decides whether it adds the
      // result batch and its boundary.
      AddGroupedAggregate(layout, plan, sort_buffer_rows,
                          pipeline == SelectPipeline::SortedGroupedAggregate);
      break;
    case SelectPipeline::GroupedJoinAggregate:
      AddGroupedJoinAggregate(layout, plan, flags, sort_buffer_rows);
      break;
    case SelectPipeline::MultiPassSort:
    case SelectPipeline::MultiPassWindow:
      AddMultiPass(layout, plan, sort_buffer_rows, pipeline == SelectPipeline::MultiPassWindow);
      break;
    case SelectPipeline::MultiPassUnion:
      UnionIteratorLayout::AddMultiPassUnion(layout, plan, sort_buffer_rows);
      break;
    case SelectPipeline::SortedMultiPassUnion:
      UnionIteratorLayout::AddSortedUnion(layout, plan, sort_buffer_rows);
      break;
    default:
      return std::nullopt;
  }
  // Asked with the pipeline already in hand, so the flag follows the layout being built rather
  // than a fresh dispatch.
  if (HasFailedFlag(plan, pipeline)) layout.Add("bool", "_failed");
  AddCommonTail(layout, plan);
  return layout;
}

void SelectIteratorLayout::AddCommonTail(IteratorLayout& layout, const QueryPlan& plan) {
  // The SELECT is tested first, so a plan without one still gets its parameter copies.
  if (plan.Select && plan.Select->Limit) {
    layout.AddMember("int32_t", "_limit");
    layout.AddMember("int32_t", "_count");
    layout.AddSizeofTerm("int32_t", 2);
  }
  for (const auto& parameter : plan.Parameters) AddParam(layout, parameter);
}

// Chooses the member's shape by type, and ParamTerm repeats the same three cases for the size. The
// two have to be changed together, or the declared bytes and the counted bytes drift apart.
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

// Gives the size twice, as C text and as counted parts. For a VARBINARY of length 16 the text is
// 16U + sizeof(uint64_t) and the parts are 16 bytes and one uint64_t, 24 bytes in all.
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
  // Reached only for index accesses, where the mode decides. An ordered scan has an iterator type
  // of its own per index, while prefix and range scans share one type each whatever the index.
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
  // An index access whose mode was never set ends here. Throwing keeps it from passing for a
  // lookup, which is what an empty result means to the callers.
  throw std::invalid_argument("An index access of table '" + access.Table->Name() +
                              "' has no mode.");
}

// Has to stay the exact complement of AccessIteratorType: a new access kind or mode needs either
// an iterator type there or a true answer here.
bool SelectIteratorLayout::AccessNeedsLookupPending(const TableAccess& access) {
  return access.Kind == TableAccessKind::PrimaryKeyLookup ||
         (access.Kind == TableAccessKind::Index && access.Mode == IndexAccessMode::UniqueLookup);
}

int64_t SelectIteratorLayout::TopKRows(const QueryPlan& plan) {
  const auto limit = plan.Select ? AccessEstimates::TryParseLimit(plan.Select->Limit) : std::nullopt;
  // A LIMIT that is absent or not a constant gives no row count, and the top-K buffer cannot be
  // sized without one, so this throws instead of choosing a default.
  if (!limit) throw std::invalid_argument("Query '" + plan.Query + "' has no constant LIMIT.");
  return *limit;
}

IteratorLayout SelectIteratorLayout::ReadingOpenFrame(const QueryPlan& plan) {
  const TableAccess& access = plan.Accesses.front();
  IteratorLayout frame;
  // Only members are added here, without size terms, because this frame is measured from its
  // members.
  if (const auto type = AccessIteratorType(access)) frame.AddMember(*type, "_scan");
  frame.AddMember("quil_" + TableC(access) + "_row_t", "outer");
  if (access.Kind == TableAccessKind::Index && access.Index) {
    // Each key column in its stored width, with a flag byte when nullable.
    int64_t key_bytes = 0;
    // For a NOT NULL column of 4 bytes and a nullable one of 8, the key takes 4 + (8 + 1) = 13
    // bytes. Index columns that the table does not have are passed over.
    for (const auto& name : access.Index->Columns()) {
      const ColumnDef* column = access.Table->FindColumn(name);
      if (column == nullptr) continue;
      key_bytes += column->ByteSize() + (column->NotNull() ? 0 : 1);
    }
    // A range scan keeps its lower and upper bound at the same time, so the 13-byte key above
    // takes 26 bytes; the other modes build one key.
    const int64_t keys = access.Mode == IndexAccessMode::RangeScan ? 2 : 1;
    frame.AddArray("uint8_t", "_keys", std::to_string(keys * key_bytes), keys * key_bytes);
  }
  // The primary key an index step yields, the status, the insert position.
  frame.AddMember("uint64_t", "_pk");
  frame.AddMember("int32_t", "st");
  frame.AddMember("int32_t", "_insert");
  // done, the pending flag and the comparison flags.
  frame.AddArray("bool", "_flags", "8", 8);
  return frame;
}

std::string SelectIteratorLayout::GroupRowType(const QueryPlan& plan) {
  return "quil_query_" + CNameHelper::CName(plan.Query) + "_row_t";
}

bool SelectIteratorLayout::GroupedSumMayOverflow(const std::vector<GroupedAggregateField>& fields) {
  return std::any_of(fields.begin(), fields.end(), [](const GroupedAggregateField& field) {
    // The test is on the field's C type, so a SUM kept in a double is left out and a SUM in any
    // other type counts.
    return field.Kind == GroupedAggregateFieldKind::Sum && field.CType != "double";
  });
}

bool SelectIteratorLayout::GroupedFoldMayFail(const QueryPlan& plan,
                                              const std::vector<GroupedAggregateField>& fields) {
  // The cheap tests run first, and an absent HAVING counts as holding no arithmetic. The aggregate
  // arguments are searched only when neither of them has settled the answer.
  if (GroupedSumMayOverflow(fields) || HoldsArithmetic(plan.Select->Having)) return true;
  return std::any_of(fields.begin(), fields.end(), [](const GroupedAggregateField& field) {
    return HoldsArithmetic(field.AggregateArg);
  });
}

std::string SelectIteratorLayout::SortBufferMacro(const QueryPlan& plan) {
  // The name is upper-cased after its conversion to a C name, whereas GroupRowType keeps the case
  // that conversion gives.
  return "QUIL_QUERY_" + NameCompare::ToUpper(CNameHelper::CName(plan.Query)) + "_SORT_BUFFER";
}

}  // namespace quillmark
