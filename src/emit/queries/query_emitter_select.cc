// The select source: the pipeline dispatch and the streaming single-table
// next, which pulls rows from its access until one passes WHERE.
#include <string>

#include "core/emit/c_name_helper.h"
#include "emit/layout/agg_field_builder.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/limit_bound.h"
#include "emit/queries/query_emitter.h"
#include "emit/queries/select_shape_check.h"

namespace quillmark {

// Picks one pipeline for the plan and writes its iterator type first, then the functions that use
// it. Four grouped pipelines write their own type and return early, while the others share the
// layout built further down. Each branch returns once its source is written, so the order of the
// branches matters only for the streaming case at the end.
void QueryEmitter::EmitSelectSource(CodeWriter& writer, const QueryPlan& plan,
                                    const std::string& name, QueryHelpers& helpers,
                                    int32_t stack_budget) {
  SelectShapeCheck::Check(plan);
  const SelectPipelineFlags flags = SelectPipelineChoice::Evaluate(plan);
  const SelectPipeline pipeline = ChooseSelectPipeline(plan, flags);
  // The other pipelines arrive with their own work; until then their SELECT
  // is only checked, so a refused shape fails here as in the header.
  if (pipeline == SelectPipeline::GroupedAggregate) {
    EmitMultiPassGroupedAggregateIteratorImplType(writer, plan, name, stack_budget);
    EmitMultiPassGroupedAggregateSelectSource(writer, plan, name, helpers);
    return;
  }
  if (pipeline == SelectPipeline::SortedGroupedAggregate) {
    EmitMultiPassSortedGroupedAggregateIteratorImplType(writer, plan, name, stack_budget);
    EmitMultiPassSortedGroupedAggregateSelectSource(writer, plan, name, helpers);
    return;
  }
  if (pipeline == SelectPipeline::GroupedJoinAggregate) {
    EmitMultiPassJoinGroupedAggregateIteratorImplType(writer, plan, name, stack_budget);
    EmitMultiPassJoinGroupedAggregateSelectSource(writer, plan, name, helpers);
    return;
  }
  if (pipeline == SelectPipeline::SortedHashGrouping) {
    EmitMultiPassSortedGroupByIteratorImplType(writer, plan, name, stack_budget);
    EmitMultiPassSortedGroupBySelectSource(writer, plan, name, helpers);
    return;
  }
  // Only the pipelines listed here go on to the shared layout; any other value returns with no
  // source written. A new pipeline that uses this layout needs both a case here and a branch
  // below, or it would fall through to the streaming code at the end.
  switch (pipeline) {
    case SelectPipeline::Streaming:
    case SelectPipeline::Aggregate:
    case SelectPipeline::Append:
    case SelectPipeline::NestedLoopJoin:
    case SelectPipeline::TopK:
    case SelectPipeline::HashGrouping:
    case SelectPipeline::MergeJoin:
    case SelectPipeline::HashJoin:
    case SelectPipeline::MultiPassSort:
    case SelectPipeline::MultiPassWindow:
    case SelectPipeline::MultiPassUnion:
    case SelectPipeline::SortedMultiPassUnion:
      break;
    default:
      return;
  }
  // The layout gets the same flags and pipeline that later steer the open and next functions, so
  // the fields in the type and the code that reads them follow from one choice.
  const auto layout = SelectIteratorLayout::Build(plan, flags, pipeline, plan.SortBufferRows);
  EmitSelectIteratorImplType(writer, *layout, name);
  EmitIteratorBudgetAssert(writer, plan, *layout, name, stack_budget);
  if (pipeline == SelectPipeline::Aggregate) {
    EmitAggregateSelectSource(writer, plan, name, AggFieldBuilder::BuildAll(plan), helpers);
    return;
  }
  if (pipeline == SelectPipeline::Append) {
    EmitAppendSelectSource(writer, plan, name, helpers);
    return;
  }
  if (pipeline == SelectPipeline::NestedLoopJoin) {
    // The join comes from the evaluated flags, not straight from the plan. This is a reference
    // into flags, which lives until the method returns, so the callback below can capture it.
    const JoinPlan& join = flags.EffectiveJoinPlan;
    CheckJoinSides(plan, join);
    EmitStreamingOpen(writer, plan, name, flags, pipeline, helpers);
    const RowVarMap rows = BuildStreamingJoinRowVars(plan, join);
    EmitStreamingNextFrame(
        writer, name, [&] { EmitJoinSelectNext(writer, plan, join, rows, helpers); },
        SelectIteratorLayout::HasFailedFlag(plan, pipeline));
    return;
  }
  if (pipeline == SelectPipeline::TopK) {
    // The first access names the table to sort, so the plan must hold at least one.
    const TableAccess& access = plan.Accesses.front();
    EmitTopKSelectSource(writer, plan, name, *plan.Select, access,
                         CNameHelper::CName(access.Table->Name()), helpers);
    return;
  }
  if (pipeline == SelectPipeline::HashGrouping) {
    EmitMultiPassGroupBySelectSource(writer, plan, name, helpers);
    return;
  }
  if (pipeline == SelectPipeline::MergeJoin || pipeline == SelectPipeline::HashJoin) {
    const bool hash = pipeline == SelectPipeline::HashJoin;
    // Both joins pass the same inner batch callback to the open, the merge join included, whatever
    // its name suggests. They differ only in the body of next.
    EmitStreamingOpen(writer, plan, name, flags, pipeline, helpers,
                      [&] { EmitHashJoinFillInnerBatch(writer, plan, helpers); });
    const RowVarMap rows = BuildStreamingJoinRowVars(plan, flags.EffectiveJoinPlan);
    EmitStreamingNextFrame(writer, name, [&] {
      if (hash) {
        EmitHashJoinSelectNext(writer, plan, rows, helpers);
      } else {
        EmitMergeJoinSelectNext(writer, plan, rows, helpers);
      }
    }, SelectIteratorLayout::HasFailedFlag(plan, pipeline));
    return;
  }
  if (pipeline == SelectPipeline::MultiPassSort || pipeline == SelectPipeline::MultiPassWindow) {
    const TableAccess& access = plan.Accesses.front();
    // Sorting and window queries share one emitter, and the bool argument tells it which of the
    // two it is writing.
    EmitMultiPassSortSelectSource(writer, plan, name, *plan.Select, access,
                                  CNameHelper::CName(access.Table->Name()),
                                  pipeline == SelectPipeline::MultiPassWindow, helpers);
    return;
  }
  if (pipeline == SelectPipeline::MultiPassUnion) {
    EmitMultiPassUnionSelectSource(writer, plan, name, helpers);
    return;
  }
  if (pipeline == SelectPipeline::SortedMultiPassUnion) {
    EmitMultiPassSortedUnionSelectSource(writer, plan, name, helpers);
    return;
  }
  // Only the streaming pipeline gets this far, since every other case let through by the switch
  // has returned above.
  EmitStreamingOpen(writer, plan, name, flags, pipeline, helpers);
  const RowVarMap rows = BuildRowVars(*plan.Select);
  EmitStreamingNextFrame(writer, name, [&] {
    EmitSimpleSelectNext(writer, plan, rows, flags.WindowFunctions, helpers);
  }, SelectIteratorLayout::HasFailedFlag(plan, pipeline));
}

// Writes the body of next as an endless loop that fetches one row per pass and returns the first
// one WHERE accepts. Progress between calls lives in the iterator: the scan, the pending lookup,
// the limit count and the row number.
void QueryEmitter::EmitSimpleSelectNext(CodeWriter& writer, const QueryPlan& plan,
                                        const RowVarMap& row_vars, bool window_functions,
                                        QueryHelpers& helpers) {
  const ParsedSelectQuery& select = *plan.Select;
  const TableAccess& access = plan.Accesses.front();
  const bool limit = select.Limit != nullptr;
  const auto loop = writer.For(";;");
  if (limit) {
    // The test stands before the fetch, so a used-up limit ends the query without reading another
    // row. With a limit of 3, the fourth call stops here.
    writer.Line("if (" + LimitBound::Reached("iter->_limit", "iter->_count") +
                ") { return QUIL_DONE; }");
  }
  writer.Line("quil_" + CNameHelper::CName(access.Table->Name()) + "_row_t outer;");
  // The loop has no exit of its own for a scan that has run out, so the code written here must
  // also leave the function at the end of the rows.
  EmitSelectAccessNext(writer, access, "iter->_scan", "iter->_lookup_pending", "txn", "outer", "",
                       row_vars, "iter->", plan, helpers, true);
  if (select.Where) {
    // The expression is built before the if is opened, so any statements it needs to write land
    // ahead of the if and run for each fetched row.
    const auto rejected = writer.If(
        "!(" + EmitCheckedExpr(writer, select.Where, row_vars, "iter->", plan, helpers) + ")");
    // Skips the numbering and counting below, so a rejected row uses up neither a row number nor a
    // place in the limit.
    writer.Line("continue;");
  }
  if (window_functions) {
    // Rows stream in primary-key order, whose values are unique: no two
    // rows tie, so each row's rank is its number.
    writer.Line("(void)memcpy(&out_row->row, &outer, sizeof(out_row->row));");
    // Raised before it is stored, and only for accepted rows. From a counter at 0, keys 3, 7 and 9
    // with 7 rejected get the numbers 1 and 2.
    writer.Line("iter->_row_number++;");
    writer.Line("out_row->row_number = iter->_row_number;");
    writer.Line("out_row->rank       = iter->_row_number;");
  } else {
    // Without window columns the output is the bare row. The size is taken from the output type,
    // so that type must not be larger than the table's row type.
    writer.Line("(void)memcpy(out_row, &outer, sizeof(*out_row));");
  }
  // Counts the row only once it has been copied out, just before the successful return.
  if (limit) LimitBound::EmitCount(writer, "iter->_limit", "iter->_count");
  writer.Line("return QUIL_OK;");
}

}  // namespace quillmark
