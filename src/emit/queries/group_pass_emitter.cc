/*
 * Writes the C functions that run a grouped SELECT with fixed-size buffers. A pass scans the
 * grouped table and keeps in iter->_rows the rows that come first by group key; once they are used
 * up, the refill code records the last one as the boundary and runs the pass again for rows beyond
 * it. Batch output adds a second buffer, iter->_result_rows: a fill function drives the passes
 * through a loop supplied by the caller, and the next function hands out its rows and fills again.
 * A pending flag left set by a failure makes the next call repeat that work.
 */
#include "emit/queries/group_pass_emitter.h"

#include <memory>

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/limit_bound.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

std::string TableRowType(const TableDef& table) {
  return "quil_" + CNameHelper::CName(table.Name()) + "_row_t";
}

// WHERE, and HAVING beside it when it filters rows.
std::string RowFilter(CodeWriter& writer, const QueryPlan& plan, const RowVarMap& rows,
                      QueryHelpers& helpers, bool having_on_rows) {
  // Each condition gets its own parentheses before the join, so WHERE a OR b with HAVING c gives
  // "(a || b) && (c)" in effect. Empty when there is nothing to test.
  const ParsedSelectQuery& select = *plan.Select;
  std::string filter;
  for (const ExprPtr& condition : {select.Where, having_on_rows ? select.Having : ExprPtr()}) {
    if (!condition) continue;
    // A pass that fails is run again by the next call, and fails again.
    const std::string text =
        QueryEmitter::EmitCheckedExpr(writer, condition, rows, "iter->", plan, helpers);
    filter += (filter.empty() ? "" : " && ") + ("(" + text + ")");
  }
  return filter;
}

}  // namespace

std::string GroupPassEmitter::ImplType(const std::string& name) {
  return "quil_query_" + name + "_iter_impl_t";
}

std::string GroupPassEmitter::PassFunction(const std::string& name) {
  return "quil_query_" + name + "_pass_";
}

std::string GroupPassEmitter::FillFunction(const std::string& name) {
  return "quil_query_" + name + "_fill_";
}

// EmitPass cuts the "_SORT_BUFFER" suffix off again to get the prefix for the top-K insert, so the
// two must change together.
std::string GroupPassEmitter::BufferMacro(const std::string& name) {
  return "QUIL_QUERY_" + NameCompare::ToUpper(name) + "_SORT_BUFFER";
}

// The pass order, the boundary test and the boundary assignment all take this list. If they
// differed, a refill could skip rows or read them twice.
std::vector<OrderByItem> GroupPassEmitter::GroupKeys(const QueryPlan& plan) {
  std::vector<OrderByItem> keys;
  for (const ColumnDef* column : SelectIteratorLayout::GroupKeyColumns(plan)) {
    keys.push_back({std::make_shared<ColumnRefExpr>(std::nullopt, column->Name()), false});
  }
  return keys;
}

// Starts by emptying iter->_rows, so whatever is needed from the old rows must be saved before the
// call. The boundary is only read here, which lets a failed pass be repeated from the same place.
// With two or more accesses having_on_rows has no effect.
void GroupPassEmitter::EmitPass(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                                QueryHelpers& helpers, const std::string& pending,
                                bool having_on_rows) {
  const TableAccess& access = SelectIteratorLayout::GroupedAccess(plan);
  // Over a join, WHERE judges the joined pairs, not the outer rows alone.
  const bool filter_rows = plan.Accesses.size() < 2;
  const TableDef& table = *access.Table;
  const RowVarMap rows = QueryEmitter::BuildRowVars(*plan.Select);
  const std::string macro = BufferMacro(name);
  writer.Line("static quil_status_t " + PassFunction(name) + "(quil_txn_t *txn, " +
              ImplType(name) + " *iter)");
  writer.OpenBlock("");
  // Cleared only before the final return, so an error return in between leaves it set. An empty
  // name means that the caller tracks reruns itself, as EmitFill does with _fill_pending for the
  // whole fill.
  if (!pending.empty()) writer.Line(pending + " = true;");
  writer.Line("iter->_row_count = 0;");
  writer.Line("iter->_row_idx = 0;");
  // The row map is empty because the row variable "outer" exists only inside the loop below.
  QueryEmitter::EmitSelectAccessOpen(writer, access, "iter->_scan", "iter->_lookup_pending", "txn",
                                     RowVarMap(), "iter->", plan, helpers);
  {
    const auto loop = writer.For(";;");
    writer.Line(TableRowType(table) + " outer;");
    writer.Line("bool done = false;");
    QueryEmitter::EmitSelectAccessNext(writer, access, "iter->_scan", "iter->_lookup_pending",
                                       "txn", "outer", "done", rows, "iter->", plan, helpers,
                                       false);
    writer.Line("if (done) { break; }");
    // Has to follow the done test: the filter, and any checks written along with it, read "outer",
    // which holds a row only when the scan has not ended.
    const std::string filter =
        filter_rows ? RowFilter(writer, plan, rows, helpers, having_on_rows) : "";
    if (!filter.empty()) {
      const auto rejected = writer.If("!(" + filter + ")");
      writer.Line("continue;");
    }
    {
      const auto refill = writer.If("iter->_boundary_valid");
      writer.Line("bool _past = false;");
      QueryEmitter::EmitBoundaryComparison(writer, GroupKeys(plan), table, "outer");
      writer.Line("if (!_past) { continue; }");
    }
    // For the query "orders" the macro QUIL_QUERY_ORDERS_SORT_BUFFER is passed as
    // QUIL_QUERY_ORDERS. Rows of one group tie on the group keys, so the primary key goes along as
    // well.
    QueryEmitter::EmitTopKInsert(writer, GroupKeys(plan), table,
                                 macro.substr(0, macro.size() - std::string("_SORT_BUFFER").size()),
                                 table.PrimaryKey());
  }
  if (!pending.empty()) writer.Line(pending + " = false;");
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
}

// The done_action must leave the loop, by break or return; falling through with no rows would
// index iter->_rows at -1.
void GroupPassEmitter::EmitRefill(CodeWriter& writer, const QueryPlan& plan,
                                  const std::string& name, const std::string& done_action) {
  const TableDef& table = *SelectIteratorLayout::GroupedAccess(plan).Table;
  const auto used_up = writer.While("iter->_row_idx >= iter->_row_count");
  // A pass that did not fill the buffer saw every remaining row.
  writer.Line("if (iter->_row_count < " + BufferMacro(name) + ") { " + done_action + " }");
  // The boundary is copied from the last row before the pass runs, since the pass overwrites the
  // buffer.
  writer.Line(TableRowType(table) + " *_last = &iter->_rows[iter->_row_count - 1];");
  QueryEmitter::EmitBoundaryAssignment(writer, GroupKeys(plan), table);
  writer.Line("iter->_boundary_valid = true;");
  writer.Line("quil_status_t _pass_st = " + PassFunction(name) + "(txn, iter);");
  writer.Line("if (_pass_st != QUIL_OK) { return _pass_st; }");
  // Reached when the rows ran out exactly at a full buffer: with a buffer of 64 and 128 rows, the
  // second pass is full too and only a third finds nothing.
  writer.Line("if (iter->_row_count == 0) { " + done_action + " }");
}

// Leaves the body of the open function unfinished; the caller adds its own statements and closes
// the block, as EmitBatchSource does.
void GroupPassEmitter::EmitOpenHead(CodeWriter& writer, const QueryPlan& plan,
                                    const std::string& name) {
  QueryEmitter::EmitSelectOpenStart(writer, plan, name);
  // The open function reads parameters under their own names.
  if (plan.Select->Limit) LimitBound::EmitInit(writer, plan, "", "iter->_limit", "iter->_count");
}

void GroupPassEmitter::EmitLimitReached(CodeWriter& writer, const QueryPlan& plan) {
  if (!plan.Select->Limit) return;
  writer.Line("if (" + LimitBound::Reached("iter->_limit", "iter->_count") +
              ") { return QUIL_DONE; }");
}

// The row text is written exactly once, so callers may pass an expression with a side effect such
// as _result_idx++.
void GroupPassEmitter::EmitHandOut(CodeWriter& writer, const QueryPlan& plan,
                                   const std::string& row) {
  writer.Line("*out_row = " + row + ";");
  if (plan.Select->Limit) LimitBound::EmitCount(writer, "iter->_limit", "iter->_count");
  writer.Line("return QUIL_OK;");
}

// One step of an insertion sort into iter->_result_rows. The generated code around it must have
// declared _should_insert, and compare must set the two named flags to "comes before" and "is
// equal".
void GroupPassEmitter::EmitBatchInsert(CodeWriter& writer, const std::string& name,
                                       const std::string& row, const Comparison& compare) {
  const std::string buffer = BufferMacro(name);
  {
    // A full batch takes only a group that comes before its last one.
    const auto full = writer.If("_should_insert && iter->_result_count == " + buffer);
    compare(row, "iter->_result_rows[" + buffer + " - 1]", "_row_better", "_row_eq");
    writer.Line("if (!_row_better || _row_eq) { _should_insert = false; }");
  }
  const auto insert = writer.If("_should_insert");
  // The slot is taken before the count grows. With a buffer of 3 holding 10, 20, 40, a new 30
  // starts at slot 2, stops at once behind 20 and replaces 40; with only 10 and 20 held, it starts
  // at slot 2 as well and the count becomes 3.
  writer.Line("int32_t _rins = iter->_result_count < " + buffer + " ? iter->_result_count : " +
              buffer + " - 1;");
  writer.Line("if (iter->_result_count < " + buffer + ") { iter->_result_count++; }");
  {
    const auto shift = writer.While("_rins > 0");
    compare(row, "iter->_result_rows[_rins - 1]", "_take_row", "_take_row_eq");
    // Stopping on a tie puts an equal row behind the one already there.
    writer.Line("if (!_take_row || _take_row_eq) { break; }");
    writer.Line("iter->_result_rows[_rins] = iter->_result_rows[_rins - 1];");
    writer.Line("_rins--;");
  }
  writer.Line("iter->_result_rows[_rins] = " + row + ";");
}

void GroupPassEmitter::EmitBatchNext(CodeWriter& writer, const QueryPlan& plan,
                                     const std::string& name,
                                     const std::function<void()>& set_boundary) {
  // Tested first, so that a statement that has reached its LIMIT neither reruns a failed fill nor
  // starts a new one.
  EmitLimitReached(writer, plan);
  EmitRerunPending(writer, "iter->_fill_pending", FillFunction(name));
  {
    const auto buffered = writer.If("iter->_result_idx < iter->_result_count");
    EmitHandOut(writer, plan, "iter->_result_rows[iter->_result_idx++]");
  }
  // A batch that was not full held every remaining group.
  writer.Line("if (iter->_result_count < " + BufferMacro(name) + ") { return QUIL_DONE; }");
  // Must come before the fill, which empties the batch that the boundary is taken from. If that
  // fill fails, the boundary stays in place for the rerun.
  set_boundary();
  writer.Line("quil_status_t _fill_st = " + FillFunction(name) + "(txn, iter);");
  writer.Line("if (_fill_st != QUIL_OK) { return _fill_st; }");
  writer.Line("if (iter->_result_count == 0) { return QUIL_DONE; }");
  EmitHandOut(writer, plan, "iter->_result_rows[iter->_result_idx++]");
}

// Every fill starts the grouping over from the first row, so running it again after a failure is
// harmless to the batch. It leaves _outer_boundary_valid alone, because that marks how far earlier
// batches got.
void GroupPassEmitter::EmitFill(CodeWriter& writer, const std::string& name,
                                const std::string& group_valid,
                                const std::function<void()>& fill_loop) {
  writer.Line("static quil_status_t " + FillFunction(name) + "(quil_txn_t *txn, " +
              ImplType(name) + " *iter)");
  writer.OpenBlock("");
  writer.Line("iter->_fill_pending = true;");
  writer.Line("iter->_result_count = 0;");
  writer.Line("iter->_result_idx = 0;");
  writer.Line("iter->_boundary_valid = false;");
  writer.Line(group_valid + " = false;");
  writer.Line("quil_status_t _first_st = " + PassFunction(name) + "(txn, iter);");
  writer.Line("if (_first_st != QUIL_OK) { return _first_st; }");
  fill_loop();
  writer.Line("iter->_fill_pending = false;");
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
}

// The generated open and next functions both call the fill function, so EmitFill has to be emitted
// earlier in the C code.
void GroupPassEmitter::EmitBatchSource(CodeWriter& writer, const QueryPlan& plan,
                                       const std::string& name,
                                       const std::function<void()>& set_boundary) {
  EmitOpenHead(writer, plan, name);
  // Cleared before the first fill, as no batch has gone before it.
  writer.Line("iter->_outer_boundary_valid = false;");
  writer.Line("return " + FillFunction(name) + "(txn, iter);");
  writer.CloseBlock("");
  writer.Blank();
  QueryEmitter::EmitStreamingNextFrame(writer, name,
                                       [&] { EmitBatchNext(writer, plan, name, set_boundary); });
}

// Goes ahead of any use of the buffer that the function fills, since a failed run leaves it partly
// filled. The flag is not cleared here: the function does that itself when it succeeds.
void GroupPassEmitter::EmitRerunPending(CodeWriter& writer, const std::string& flag,
                                        const std::string& function) {
  const auto pending = writer.If(flag);
  writer.Line("quil_status_t _rerun_st = " + function + "(txn, iter);");
  writer.Line("if (_rerun_st != QUIL_OK) { return _rerun_st; }");
}

}  // namespace quillmark
