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
#include "emit/queries/group_pass_emitter.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

using Passes = GroupPassEmitter;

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

std::vector<OrderByItem> GroupKeys(const QueryPlan& plan) { return Passes::GroupKeys(plan); }

// Inside the caller's loop over the buffered rows: takes the next one into
// _cand, running passes as the buffer is used up. done_action is written
// where no row is left, and done_test after the passes.
void EmitNextBufferedRow(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                         const std::string& done_action, const std::string& done_test = "") {
  Passes::EmitRefill(writer, plan, name, done_action);
  if (!done_test.empty()) writer.Line(done_test);
  writer.Line(TableRow(Table(plan)) + " *_cand = &iter->_rows[iter->_row_idx++];");
}

// Skips _cand when it belongs to the group handed out last, else makes its
// group the last one.
void EmitSkipLastGroup(CodeWriter& writer, const QueryPlan& plan, QueryHelpers& helpers) {
  const TableDef& table = Table(plan);
  const auto columns = SelectIteratorLayout::GroupKeyColumns(plan);
  {
    const auto seen = writer.If("iter->_prev_group_valid");
    QueryEmitter::EmitSameAsStored(writer, columns, table, "_cand", "_prev_group_", "_same_group",
                                   helpers);
    writer.Line("if (_same_group) { continue; }");
  }
  QueryEmitter::EmitStoreAsStored(writer, columns, table, "_cand", "_prev_group_");
  writer.Line("iter->_prev_group_valid = true;");
}

}  // namespace

void QueryEmitter::EmitMultiPassGroupBySelectSource(CodeWriter& writer, const QueryPlan& plan,
                                                    const std::string& name,
                                                    QueryHelpers& helpers) {
  Passes::EmitPass(writer, plan, name, helpers, "iter->_pass_pending", true);
  Passes::EmitOpenHead(writer, plan, name);
  writer.Line("iter->_boundary_valid = false;");
  writer.Line("iter->_prev_group_valid = false;");
  writer.Line("return " + Passes::PassFunction(name) + "(txn, iter);");
  writer.CloseBlock("");
  writer.Blank();

  EmitStreamingNextFrame(writer, name, [&] {
    Passes::EmitLimitReached(writer, plan);
    Passes::EmitRerunPending(writer, "iter->_pass_pending", Passes::PassFunction(name));
    const auto loop = writer.For(";;");
    EmitNextBufferedRow(writer, plan, name, "return QUIL_DONE;");
    EmitSkipLastGroup(writer, plan, helpers);
    Passes::EmitHandOut(writer, plan, "*_cand");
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
  Passes::EmitBatchInsert(writer, name, row,
                          [&](const std::string& a, const std::string& b, const std::string& res,
                              const std::string& eq) {
                            EmitSortedGroupByOrderComparison(writer, plan, a, b, res, eq);
                          });
}

void QueryEmitter::EmitFillSortedGroupByResultBatch(CodeWriter& writer, const QueryPlan& plan,
                                                    const std::string& name,
                                                    QueryHelpers& helpers) {
  Passes::EmitFill(writer, name, "iter->_prev_group_valid", [&] {
    writer.Line("bool _inner_done = false;");
    // Every group once, in group order, each offered to the batch.
    const auto loop = writer.While("!_inner_done");
    EmitNextBufferedRow(writer, plan, name, "_inner_done = true; break;",
                        "if (_inner_done) { break; }");
    EmitSkipLastGroup(writer, plan, helpers);
    EmitSortedGroupByResultTopKInsert(writer, plan, name);
  });
}

void QueryEmitter::EmitMultiPassSortedGroupBySelectSource(CodeWriter& writer,
                                                          const QueryPlan& plan,
                                                          const std::string& name,
                                                          QueryHelpers& helpers) {
  Passes::EmitPass(writer, plan, name, helpers, "", true);
  EmitFillSortedGroupByResultBatch(writer, plan, name, helpers);
  Passes::EmitBatchSource(writer, plan, name,
                          [&] { EmitSortedGroupByOuterBoundarySet(writer, plan); });
}

}  // namespace quillmark
