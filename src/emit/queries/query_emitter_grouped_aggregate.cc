// GROUP BY with aggregates over one table. The grouping passes deliver the
// rows of each group together, in (GROUP BY columns, primary key) order, a
// buffer at a time; the rows are folded into the open group with the
// per-group steps, and a group is finished when a row of another group
// arrives or the input ends. The plain form hands the groups out in GROUP
// BY order as they finish. The sorted form folds the whole input once per
// batch and keeps the best groups after the last one of the previous batch,
// in ORDER BY order with ties in GROUP BY order; a NULL aggregate ranks like
// a NULL key.
//
// A pass, and a batch fill, counts only once it has completed: one that an
// error ends is run again from the same boundary by the next call, so no
// partial group or partial batch is ever handed out. A SUM that would leave
// 64 bits returns QUIL_ERR_CONSTRAINT with its group half folded, and so
// does integer arithmetic of an aggregate's argument or of HAVING that
// leaves them: the plain form keeps that failure for every later call, the
// sorted form meets it again as it reruns the fill.
#include <string>

#include "core/emit/c_name_helper.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/group_pass_emitter.h"
#include "emit/queries/query_emitter.h"
#include "emit/queries/select_shape_check.h"

namespace quillmark {
namespace {

using Passes = GroupPassEmitter;

std::string TableRow(const QueryPlan& plan) {
  return "quil_" + CNameHelper::CName(plan.Accesses.front().Table->Name()) + "_row_t";
}

// The buffered row _cand is the current input row of the per-group steps.
RowVarMap CandidateRows(const ParsedSelectQuery& select) {
  RowVarMap rows;
  rows.Set(select.FromAlias ? *select.FromAlias : select.FromTable, "(*_cand)");
  rows.Set(select.FromTable, "(*_cand)");
  rows.Set("", "(*_cand)");
  return rows;
}

// The body of a loop over the input in group order: the next buffered row
// (passes as the buffer is used up), the open group finished when that row
// belongs to another group or no row is left, offer written where a
// finished group passes HAVING (_fin holds it), end where no row is left,
// and the row folded in. fail_flag names the flag that a failed finish or
// fold leaves set ("" for none).
void EmitFoldLoopBody(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                      const std::vector<GroupedAggregateField>& fields,
                      const GroupedAggregateReferenceMap& references, QueryHelpers& helpers,
                      const std::function<void()>& offer, const std::string& end,
                      const std::string& fail_flag) {
  const RowVarMap rows = CandidateRows(*plan.Select);
  writer.Line("bool _scan_done = false;");
  Passes::EmitRefill(writer, plan, name, "_scan_done = true; break;");
  writer.Line("bool _group_ends = _scan_done;");
  {
    const auto peek = writer.If("!_scan_done && iter->_group_valid");
    writer.Line(TableRow(plan) + " *_cand = &iter->_rows[iter->_row_idx];");
    QueryEmitter::EmitGroupedAggregateKeyEquals(writer, fields, rows, plan, "iter->_accum",
                                                "_same_group", helpers);
    writer.Line("_group_ends = !_same_group;");
  }
  {
    const auto finished = writer.If("_group_ends && iter->_group_valid");
    writer.Line("iter->_group_valid = false;");
    if (!fail_flag.empty()) writer.Line(fail_flag + " = true;");
    QueryEmitter::EmitMultiPassGroupedAggregateFinalizeAndEmit(writer, name, plan, fields,
                                                               references, false, helpers);
    if (!fail_flag.empty()) writer.Line(fail_flag + " = false;");
    const auto kept = writer.If("_having_ok");
    offer();
  }
  writer.Line("if (_scan_done) { " + end + " }");
  writer.Line(TableRow(plan) + " *_cand = &iter->_rows[iter->_row_idx++];");
  {
    const auto first = writer.If("!iter->_group_valid");
    writer.Line("iter->_group_valid = true;");
    QueryEmitter::EmitMultiPassGroupedAggregateInitGroup(writer, fields, rows, "iter->", plan);
  }
  if (!fail_flag.empty()) writer.Line(fail_flag + " = true;");
  QueryEmitter::EmitMultiPassGroupedAggregateAccumulate(writer, fields, rows, "iter->", plan,
                                                        std::nullopt, helpers);
  if (!fail_flag.empty()) writer.Line(fail_flag + " = false;");
}

void EmitImplType(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                  SelectPipeline pipeline, int32_t stack_budget) {
  QueryEmitter::CheckGroupedAggregateSingleSelect(plan);
  const auto layout = SelectIteratorLayout::Build(plan, SelectPipelineChoice::Evaluate(plan),
                                                  pipeline, plan.SortBufferRows);
  QueryEmitter::EmitSelectIteratorImplType(writer, *layout, name);
  QueryEmitter::EmitIteratorBudgetAssert(writer, plan, *layout, name, stack_budget);
}

}  // namespace

void QueryEmitter::CheckGroupedAggregateSingleSelect(const QueryPlan& plan) {
  if (plan.Select->UnionBranches.empty()) return;
  SelectShapeCheck::Refuse(plan,
                           "GROUP BY with aggregates over UNION branches is not supported: the "
                           "grouped aggregate pipelines group the rows of one SELECT");
}

void QueryEmitter::EmitMultiPassGroupedAggregateIteratorImplType(CodeWriter& writer,
                                                                 const QueryPlan& plan,
                                                                 const std::string& name,
                                                                 int32_t stack_budget) {
  EmitImplType(writer, plan, name, SelectPipeline::GroupedAggregate, stack_budget);
}

void QueryEmitter::EmitMultiPassSortedGroupedAggregateIteratorImplType(CodeWriter& writer,
                                                                       const QueryPlan& plan,
                                                                       const std::string& name,
                                                                       int32_t stack_budget) {
  EmitImplType(writer, plan, name, SelectPipeline::SortedGroupedAggregate, stack_budget);
}

void QueryEmitter::EmitGroupedAggregateBranchScanLoop(CodeWriter& writer, const QueryPlan& plan,
                                                      const std::string& name,
                                                      QueryHelpers& helpers,
                                                      const std::string& pending) {
  CheckGroupedAggregateSingleSelect(plan);
  // HAVING judges finished groups, never rows.
  Passes::EmitPass(writer, plan, name, helpers, pending, false);
}

void QueryEmitter::EmitMultiPassGroupedAggregateSelectSource(CodeWriter& writer,
                                                             const QueryPlan& plan,
                                                             const std::string& name,
                                                             QueryHelpers& helpers) {
  CheckGroupedAggregateSingleSelect(plan);
  const auto fields = BuildGroupedAggregateFields(plan);
  const auto references = BuildGroupedAggregateReferenceMap(fields);
  const std::string failed =
      SelectIteratorLayout::GroupedFoldMayFail(plan, fields) ? "iter->_failed" : "";
  EmitGroupedAggregateBranchScanLoop(writer, plan, name, helpers, "iter->_pass_pending");
  Passes::EmitOpenHead(writer, plan, name);
  writer.Line("iter->_boundary_valid = false;");
  writer.Line("iter->_group_valid = false;");
  if (!failed.empty()) writer.Line(failed + " = false;");
  writer.Line("return " + Passes::PassFunction(name) + "(txn, iter);");
  writer.CloseBlock("");
  writer.Blank();

  EmitStreamingNextFrame(writer, name, [&] {
    // A group that a failed fold left half folded, or whose HAVING failed,
    // is never handed out, nor is any after it.
    if (!failed.empty()) writer.Line("if (" + failed + ") { return QUIL_ERR_CONSTRAINT; }");
    Passes::EmitLimitReached(writer, plan);
    Passes::EmitRerunPending(writer, "iter->_pass_pending", Passes::PassFunction(name));
    const auto loop = writer.For(";;");
    // A finished group is handed out before its successor's first row is
    // taken, which the next call folds in.
    EmitFoldLoopBody(
        writer, plan, name, fields, references, helpers,
        [&] { Passes::EmitHandOut(writer, plan, "_fin"); }, "return QUIL_DONE;", failed);
  });
}

std::vector<OrderByItem> QueryEmitter::GroupedAggregateResultOrder(const QueryPlan& plan) {
  std::vector<OrderByItem> order = plan.Select->OrderBy;
  for (const auto& key : plan.Select->GroupBy) order.push_back({key, false});
  return order;
}

void QueryEmitter::EmitGroupedAggregateOuterBoundarySet(CodeWriter& writer) {
  writer.Line("iter->_outer_boundary = iter->_result_rows[iter->_result_count - 1];");
  writer.Line("iter->_outer_boundary_valid = true;");
}

void QueryEmitter::EmitGroupedAggregateResultTopKInsert(
    CodeWriter& writer, const QueryPlan& plan, const std::string& name,
    const GroupedAggregateReferenceMap& references) {
  const std::vector<OrderByItem> order = GroupedAggregateResultOrder(plan);
  writer.Line("bool _should_insert = true;");
  {
    // Groups at or before the last one of the previous batch were handed
    // out already.
    const auto bounded = writer.If("iter->_outer_boundary_valid");
    EmitGroupedAggregateOrderComparison(writer, order, references, plan, "iter->_outer_boundary",
                                        "_fin", "_after_outer", "_outer_eq");
    writer.Line("if (!_after_outer || _outer_eq) { _should_insert = false; }");
  }
  Passes::EmitBatchInsert(writer, name, "_fin",
                          [&](const std::string& a, const std::string& b, const std::string& res,
                              const std::string& eq) {
                            EmitGroupedAggregateOrderComparison(writer, order, references, plan, a,
                                                                b, res, eq);
                          });
}

void QueryEmitter::EmitFillGroupedAggregateResultBatch(CodeWriter& writer, const QueryPlan& plan,
                                                       const std::string& name,
                                                       QueryHelpers& helpers) {
  const auto fields = BuildGroupedAggregateFields(plan);
  const auto references = BuildGroupedAggregateReferenceMap(fields);
  Passes::EmitFill(writer, name, "iter->_group_valid", [&] {
    // Every group once, each offered to the batch as it finishes.
    const auto loop = writer.For(";;");
    EmitFoldLoopBody(
        writer, plan, name, fields, references, helpers,
        [&] { EmitGroupedAggregateResultTopKInsert(writer, plan, name, references); },
        "break;", "");
  });
}

void QueryEmitter::EmitMultiPassSortedGroupedAggregateSelectSource(CodeWriter& writer,
                                                                   const QueryPlan& plan,
                                                                   const std::string& name,
                                                                   QueryHelpers& helpers) {
  CheckGroupedAggregateSingleSelect(plan);
  EmitGroupedAggregateBranchScanLoop(writer, plan, name, helpers, "");
  EmitFillGroupedAggregateResultBatch(writer, plan, name, helpers);
  Passes::EmitBatchSource(writer, plan, name, [&] { EmitGroupedAggregateOuterBoundarySet(writer); });
}

}  // namespace quillmark
