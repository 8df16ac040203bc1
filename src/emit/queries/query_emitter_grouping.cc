// GROUP BY without aggregates: one row per group, the group's row with the
// smallest primary key among the rows kept, in group order (the plain
// grouping) or in ORDER BY order (the sorted grouping). Both find the groups
// with passes over the access path that each keep, in a buffer sorted by
// (group columns, primary key), the first rows after the last row of the
// previous full buffer; the group handed out last is remembered across
// passes, so every later row of it is skipped.
//
// A pass, and a batch of the sorted grouping, is used only once it has
// completed: one that an error ends leaves its flag set, and the next call
// runs it again from the same boundary, so a caller that retries after a
// failed read gets every group once, in order.
#include <string>

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/limit_bound.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

std::string ImplType(const std::string& name) { return "quil_query_" + name + "_iter_impl_t"; }
std::string PassFunction(const std::string& name) { return "quil_query_" + name + "_pass_"; }
std::string FillFunction(const std::string& name) { return "quil_query_" + name + "_fill_"; }
std::string MacroPrefix(const std::string& name) { return "QUIL_QUERY_" + NameCompare::ToUpper(name); }
std::string TableRow(const TableDef& table) {
  return "quil_" + CNameHelper::CName(table.Name()) + "_row_t";
}
std::string CName(const ColumnDef& column) { return CNameHelper::CName(column.Name()); }

const TableDef& Table(const QueryPlan& plan) { return *plan.Accesses.front().Table; }

// Column references as ascending or descending keys for the shared key
// writers, which resolve them by name.
std::vector<OrderByItem> AsKeys(const std::vector<const ColumnDef*>& columns,
                                const std::vector<OrderByItem>& order_by = {}) {
  std::vector<OrderByItem> keys;
  for (const ColumnDef* column : columns) {
    bool descending = false;
    for (const auto& item : order_by) {
      const auto* ref = item.Expr->As<ColumnRefExpr>();
      if (ref != nullptr && NameCompare::Equal(ref->Column, column->Name())) {
        descending = item.Descending;
        break;
      }
    }
    keys.push_back({std::make_shared<ColumnRefExpr>(std::nullopt, column->Name()), descending});
  }
  return keys;
}

std::vector<OrderByItem> GroupKeys(const QueryPlan& plan) {
  return AsKeys(SelectIteratorLayout::GroupKeyColumns(plan));
}

// WHERE, and HAVING beside it: HAVING reads only GROUP BY columns,
// parameters and literals (the shape check refuses any other), so all rows
// of a group agree on it and keeping rows keeps whole groups.
std::string RowFilter(const QueryPlan& plan, const RowVarMap& rows, QueryHelpers& helpers) {
  const ParsedSelectQuery& select = *plan.Select;
  std::string filter;
  for (const ExprPtr& condition : {select.Where, select.Having}) {
    if (!condition) continue;
    const std::string text = QueryEmitter::EmitExpr(condition, rows, "iter->", plan, helpers);
    filter += (filter.empty() ? "" : " && ") + ("(" + text + ")");
  }
  return filter;
}

// The pass function: rescans the access path and keeps in iter->_rows the
// first rows, in (group columns, primary key) order, after the boundary when
// one has been taken. pending names the flag that stays set when the pass
// fails ("" for none).
void EmitGroupingPass(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                      QueryHelpers& helpers, const std::string& pending) {
  const TableDef& table = Table(plan);
  const TableAccess& access = plan.Accesses.front();
  const RowVarMap rows = QueryEmitter::BuildRowVars(*plan.Select);
  const std::vector<OrderByItem> keys = GroupKeys(plan);
  writer.Line("static quil_status_t " + PassFunction(name) + "(quil_txn_t *txn, " +
              ImplType(name) + " *iter)");
  writer.OpenBlock("");
  if (!pending.empty()) writer.Line(pending + " = true;");
  writer.Line("iter->_row_count = 0;");
  writer.Line("iter->_row_idx = 0;");
  QueryEmitter::EmitSelectAccessOpen(writer, access, "iter->_scan", "iter->_lookup_pending", "txn",
                                     RowVarMap(), "iter->", plan, helpers);
  {
    const auto loop = writer.For(";;");
    writer.Line(TableRow(table) + " outer;");
    writer.Line("bool done = false;");
    QueryEmitter::EmitSelectAccessNext(writer, access, "iter->_scan", "iter->_lookup_pending",
                                       "txn", "outer", "done", rows, "iter->", plan, helpers,
                                       false);
    writer.Line("if (done) { break; }");
    const std::string filter = RowFilter(plan, rows, helpers);
    if (!filter.empty()) {
      const auto rejected = writer.If("!(" + filter + ")");
      writer.Line("continue;");
    }
    {
      const auto refill = writer.If("iter->_boundary_valid");
      writer.Line("bool _past = false;");
      QueryEmitter::EmitBoundaryComparison(writer, keys, table, "outer");
      writer.Line("if (!_past) { continue; }");
    }
    QueryEmitter::EmitTopKInsert(writer, keys, table, MacroPrefix(name), table.PrimaryKey());
  }
  if (!pending.empty()) writer.Line(pending + " = false;");
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
}

// Inside the caller's loop over the buffered rows: takes the next one into
// _cand, running passes as the buffer is used up. done_action is written
// where no row is left, and done_test after the passes.
void EmitNextBufferedRow(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                         const std::string& done_action, const std::string& done_test = "") {
  const TableDef& table = Table(plan);
  const std::string buffer = MacroPrefix(name) + "_SORT_BUFFER";
  {
    const auto used_up = writer.While("iter->_row_idx >= iter->_row_count");
    // A pass that did not fill the buffer saw every remaining row.
    writer.Line("if (iter->_row_count < " + buffer + ") { " + done_action + " }");
    writer.Line(TableRow(table) + " *_last = &iter->_rows[iter->_row_count - 1];");
    QueryEmitter::EmitBoundaryAssignment(writer, GroupKeys(plan), table);
    writer.Line("iter->_boundary_valid = true;");
    writer.Line("quil_status_t _pass_st = " + PassFunction(name) + "(txn, iter);");
    writer.Line("if (_pass_st != QUIL_OK) { return _pass_st; }");
    writer.Line("if (iter->_row_count == 0) { " + done_action + " }");
  }
  if (!done_test.empty()) writer.Line(done_test);
  writer.Line(TableRow(table) + " *_cand = &iter->_rows[iter->_row_idx++];");
}

// Skips _cand when it belongs to the group handed out last, else makes its
// group the last one.
void EmitSkipLastGroup(CodeWriter& writer, const QueryPlan& plan, QueryHelpers& helpers) {
  const TableDef& table = Table(plan);
  const auto columns = SelectIteratorLayout::GroupKeyColumns(plan);
  {
    const auto seen = writer.If("iter->_prev_group_valid");
    writer.Line("bool _same_group = true;");
    for (const ColumnDef* column : columns) {
      const std::string c = CName(*column);
      const std::string stored = "iter->_prev_group_" + c;
      const std::string differs = QueryEmitter::BoundaryNotEqualExpr(
          *column, "_cand->" + c, stored, QueryEmitter::RowKeyNullExpr(table, *column, "*_cand"),
          QueryEmitter::BoundaryNullExpr(stored, *column), helpers);
      const auto differ = writer.If("_same_group && " + differs);
      writer.Line("_same_group = false;");
    }
    writer.Line("if (_same_group) { continue; }");
  }
  for (const ColumnDef* column : columns) {
    const std::string c = CName(*column);
    QueryEmitter::EmitBoundaryAssign(writer, "iter->", "_prev_group_", *column, c, "_cand->" + c,
                                     QueryEmitter::RowKeyNullExpr(table, *column, "*_cand"));
  }
  writer.Line("iter->_prev_group_valid = true;");
}

void EmitOpenHead(CodeWriter& writer, const QueryPlan& plan, const std::string& name) {
  const std::string params = QueryEmitter::BuildParamList(plan.Parameters);
  writer.Line("quil_status_t quil_query_" + name + "_open(quil_txn_t *txn" +
              (params.empty() ? "" : ", " + params) + ", quil_query_" + name + "_iter_t *iter_)");
  writer.OpenBlock("");
  QueryEmitter::EmitFunctionEntry(writer, name);
  QueryEmitter::EmitCopyParamsToIter(writer, plan.Parameters);
  // The open function reads parameters under their own names.
  if (plan.Select->Limit) LimitBound::EmitInit(writer, plan, "", "iter->_limit", "iter->_count");
}

void EmitLimitReached(CodeWriter& writer, const QueryPlan& plan) {
  if (!plan.Select->Limit) return;
  writer.Line("if (" + LimitBound::Reached("iter->_limit", "iter->_count") +
              ") { return QUIL_DONE; }");
}

void EmitHandOut(CodeWriter& writer, const QueryPlan& plan, const std::string& row) {
  writer.Line("*out_row = " + row + ";");
  if (plan.Select->Limit) LimitBound::EmitCount(writer, "iter->_limit", "iter->_count");
  writer.Line("return QUIL_OK;");
}

// A rerun of a pass or fill that an error ended, before anything is used.
void EmitRerunPending(CodeWriter& writer, const std::string& flag, const std::string& function) {
  const auto pending = writer.If(flag);
  writer.Line("quil_status_t _rerun_st = " + function + "(txn, iter);");
  writer.Line("if (_rerun_st != QUIL_OK) { return _rerun_st; }");
}

}  // namespace

void QueryEmitter::EmitMultiPassGroupBySelectSource(CodeWriter& writer, const QueryPlan& plan,
                                                    const std::string& name,
                                                    QueryHelpers& helpers) {
  EmitGroupingPass(writer, plan, name, helpers, "iter->_pass_pending");
  EmitOpenHead(writer, plan, name);
  writer.Line("iter->_boundary_valid = false;");
  writer.Line("iter->_prev_group_valid = false;");
  writer.Line("return " + PassFunction(name) + "(txn, iter);");
  writer.CloseBlock("");
  writer.Blank();

  EmitStreamingNextFrame(writer, name, [&] {
    EmitLimitReached(writer, plan);
    EmitRerunPending(writer, "iter->_pass_pending", PassFunction(name));
    const auto loop = writer.For(";;");
    EmitNextBufferedRow(writer, plan, name, "return QUIL_DONE;");
    EmitSkipLastGroup(writer, plan, helpers);
    EmitHandOut(writer, plan, "*_cand");
  });
}

void QueryEmitter::EmitMultiPassSortedGroupByIteratorImplType(CodeWriter& writer,
                                                              const QueryPlan& plan,
                                                              const std::string& name,
                                                              int32_t stack_budget) {
  const auto layout = SelectIteratorLayout::Build(plan, SelectPipelineChoice::Evaluate(plan),
                                                  SelectPipeline::SortedHashGrouping,
                                                  plan.SortBufferRows);
  EmitSelectIteratorImplType(writer, *layout, name);
  EmitIteratorBudgetAssert(writer, plan, *layout, name, stack_budget);
}

void QueryEmitter::EmitSortedGroupByOrderComparison(CodeWriter& writer, const QueryPlan& plan,
                                                    const std::string& a, const std::string& b,
                                                    const std::string& res,
                                                    const std::string& eq) {
  // The ORDER BY columns in their directions, then the group columns
  // ascending: distinct groups never compare equal.
  std::vector<OrderByItem> keys =
      AsKeys(SelectIteratorLayout::OrderKeyColumns(plan), plan.Select->OrderBy);
  for (OrderByItem& key : GroupKeys(plan)) keys.push_back(std::move(key));
  EmitRowOrderComparison(writer, keys, Table(plan), a, b, res, eq);
}

void QueryEmitter::EmitSortedGroupByOuterBoundarySet(CodeWriter& writer, const QueryPlan& plan) {
  const TableDef& table = Table(plan);
  const std::string last = "iter->_result_rows[iter->_result_count - 1]";
  const auto copy = [&](const std::string& prefix, const std::vector<const ColumnDef*>& columns) {
    for (const ColumnDef* column : columns) {
      const std::string c = CName(*column);
      EmitBoundaryAssign(writer, "iter->", prefix, *column, c, last + "." + c,
                         RowKeyNullExpr(table, *column, last));
    }
  };
  copy("_outer_boundary_", SelectIteratorLayout::OrderKeyColumns(plan));
  copy("_outer_grpkey_", SelectIteratorLayout::GroupKeyColumns(plan));
  writer.Line("iter->_outer_boundary_valid = true;");
}

void QueryEmitter::EmitSortedGroupByResultTopKInsert(CodeWriter& writer, const QueryPlan& plan,
                                                     const std::string& name) {
  const TableDef& table = Table(plan);
  const std::string buffer = MacroPrefix(name) + "_SORT_BUFFER";
  const std::string row = "(*_cand)";
  writer.Line("bool _should_insert = true;");
  {
    // Groups at or before the last one of the previous batch were handed
    // out already.
    const auto bounded = writer.If("iter->_outer_boundary_valid");
    writer.Line("bool _past_outer = false;");
    writer.Line("bool _beq_outer = true;");
    const auto past = [&](const std::string& prefix, const std::vector<OrderByItem>& keys) {
      for (const auto& key : keys) {
        const ColumnDef& column = *table.FindColumn(key.Expr->As<ColumnRefExpr>()->Column);
        const std::string c = CName(column);
        const std::string stored = "iter->" + prefix + c;
        EmitBoundaryPastCompare(writer, column, row + "." + c, stored,
                                RowKeyNullExpr(table, column, row),
                                BoundaryNullExpr(stored, column), key.Descending, "_past_outer",
                                "_beq_outer");
      }
    };
    past("_outer_boundary_",
         AsKeys(SelectIteratorLayout::OrderKeyColumns(plan), plan.Select->OrderBy));
    past("_outer_grpkey_", GroupKeys(plan));
    writer.Line("if (!_past_outer) { _should_insert = false; }");
  }
  {
    // A full batch takes only a group that comes before its last one.
    const auto full = writer.If("_should_insert && iter->_result_count == " + buffer);
    EmitSortedGroupByOrderComparison(writer, plan, row,
                                     "iter->_result_rows[" + buffer + " - 1]", "_row_better",
                                     "_row_eq");
    writer.Line("if (!_row_better || _row_eq) { _should_insert = false; }");
  }
  const auto insert = writer.If("_should_insert");
  writer.Line("int32_t _rins = iter->_result_count < " + buffer + " ? iter->_result_count : " +
              buffer + " - 1;");
  writer.Line("if (iter->_result_count < " + buffer + ") { iter->_result_count++; }");
  {
    const auto shift = writer.While("_rins > 0");
    EmitSortedGroupByOrderComparison(writer, plan, row, "iter->_result_rows[_rins - 1]",
                                     "_take_row", "_take_row_eq");
    writer.Line("if (!_take_row) { break; }");
    writer.Line("iter->_result_rows[_rins] = iter->_result_rows[_rins - 1];");
    writer.Line("_rins--;");
  }
  writer.Line("iter->_result_rows[_rins] = " + row + ";");
}

void QueryEmitter::EmitFillSortedGroupByResultBatch(CodeWriter& writer, const QueryPlan& plan,
                                                    const std::string& name,
                                                    QueryHelpers& helpers) {
  writer.Line("static quil_status_t " + FillFunction(name) + "(quil_txn_t *txn, " +
              ImplType(name) + " *iter)");
  writer.OpenBlock("");
  writer.Line("iter->_fill_pending = true;");
  writer.Line("iter->_result_count = 0;");
  writer.Line("iter->_result_idx = 0;");
  writer.Line("iter->_boundary_valid = false;");
  writer.Line("iter->_prev_group_valid = false;");
  writer.Line("quil_status_t _first_st = " + PassFunction(name) + "(txn, iter);");
  writer.Line("if (_first_st != QUIL_OK) { return _first_st; }");
  writer.Line("bool _inner_done = false;");
  {
    // Every group once, in group order, each offered to the batch.
    const auto loop = writer.While("!_inner_done");
    EmitNextBufferedRow(writer, plan, name, "_inner_done = true; break;",
                        "if (_inner_done) { break; }");
    EmitSkipLastGroup(writer, plan, helpers);
    EmitSortedGroupByResultTopKInsert(writer, plan, name);
  }
  writer.Line("iter->_fill_pending = false;");
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
}

void QueryEmitter::EmitMultiPassSortedGroupBySelectSource(CodeWriter& writer,
                                                          const QueryPlan& plan,
                                                          const std::string& name,
                                                          QueryHelpers& helpers) {
  EmitGroupingPass(writer, plan, name, helpers, "");
  EmitFillSortedGroupByResultBatch(writer, plan, name, helpers);
  EmitOpenHead(writer, plan, name);
  writer.Line("iter->_outer_boundary_valid = false;");
  writer.Line("return " + FillFunction(name) + "(txn, iter);");
  writer.CloseBlock("");
  writer.Blank();

  const std::string buffer = MacroPrefix(name) + "_SORT_BUFFER";
  EmitStreamingNextFrame(writer, name, [&] {
    EmitLimitReached(writer, plan);
    EmitRerunPending(writer, "iter->_fill_pending", FillFunction(name));
    {
      const auto buffered = writer.If("iter->_result_idx < iter->_result_count");
      EmitHandOut(writer, plan, "iter->_result_rows[iter->_result_idx++]");
    }
    // A batch that was not full held every remaining group.
    writer.Line("if (iter->_result_count < " + buffer + ") { return QUIL_DONE; }");
    EmitSortedGroupByOuterBoundarySet(writer, plan);
    writer.Line("quil_status_t _fill_st = " + FillFunction(name) + "(txn, iter);");
    writer.Line("if (_fill_st != QUIL_OK) { return _fill_st; }");
    writer.Line("if (iter->_result_count == 0) { return QUIL_DONE; }");
    EmitHandOut(writer, plan, "iter->_result_rows[iter->_result_idx++]");
  });
}

}  // namespace quillmark
