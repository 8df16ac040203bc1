// The multi-pass sort and its window variant: each pass rescans the access
// and keeps, sorted, the B rows that come first among those after the
// boundary, the last row handed out. The total order is the ORDER BY keys
// in their directions, then the primary key ascending, so no two rows are
// equal in it and every row comes out exactly once.
#include <string>

#include "core/emit/c_name_helper.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/limit_bound.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

// One pass: restart the access, keep the first B rows after the boundary.
// A pass counts only once it completes: iter->_pass_pending stays set until
// the scan ends, so that a pass a read failure interrupts is run again,
// from the same boundary, by the next call instead of handing out the
// smallest of only part of the input.
void EmitPass(CodeWriter& writer, const QueryPlan& plan, const ParsedSelectQuery& select,
              const TableAccess& access, const std::string& table, bool boundary,
              QueryHelpers& helpers) {
  const RowVarMap rows = QueryEmitter::BuildRowVars(select);
  writer.Line("iter->_pass_pending = true;");
  writer.Line("iter->_row_count = 0;");
  writer.Line("iter->_row_idx = 0;");
  QueryEmitter::EmitSelectAccessOpen(writer, access, "iter->_scan", "iter->_lookup_pending", "txn",
                                     RowVarMap(), "iter->", plan, helpers);
  {
    const auto scan = writer.For(";;");
    writer.Line("quil_" + table + "_row_t outer;");
    writer.Line("bool done = false;");
    QueryEmitter::EmitSelectAccessNext(writer, access, "iter->_scan", "iter->_lookup_pending",
                                       "txn", "outer", "done", rows, "iter->", plan, helpers,
                                       false);
    {
      const auto end = writer.If("done");
      writer.Line("break;");
    }
    if (select.Where) {
      const auto rejected = writer.If(
          "!(" + QueryEmitter::EmitCheckedExpr(writer, select.Where, rows, "iter->", plan, helpers) +
          ")");
      writer.Line("continue;");
    }
    if (boundary) {
      // The first pass, when open's failed, has no boundary.
      const auto after = writer.If("iter->_boundary_valid");
      writer.Line("bool _past = false;");
      QueryEmitter::EmitBoundaryComparison(writer, select.OrderBy, *access.Table, "outer");
      const auto skip = writer.If("!_past");
      writer.Line("continue;");
    }
    const std::string macro = SelectIteratorLayout::SortBufferMacro(plan);
    QueryEmitter::EmitTopKInsert(writer, select.OrderBy, *access.Table,
                                 macro.substr(0, macro.size() - std::string("_SORT_BUFFER").size()),
                                 access.Table->PrimaryKey());
  }
  writer.Line("iter->_pass_pending = false;");
}

// Window values of the row _cur: its number, and the number of the first
// row of its run of rows equal in every ORDER BY key (NULLs are peers).
void EmitWindowOut(CodeWriter& writer, const ParsedSelectQuery& select, const TableDef& table,
                   QueryHelpers& helpers) {
  std::vector<const ColumnDef*> columns;
  for (const auto& key : QueryEmitter::OrderKeyColumns(select.OrderBy, table)) {
    columns.push_back(key.first);
  }
  writer.Line("iter->_win_row_number++;");
  {
    const auto first = writer.If("!iter->_win_prev_valid");
    writer.Line("iter->_win_rank = iter->_win_row_number;");
  }
  writer.OpenBlock("else");
  QueryEmitter::EmitSameAsStored(writer, columns, table, "_cur", "_win_prev_", "_same_key",
                                 helpers);
  writer.Line("if (!_same_key) { iter->_win_rank = iter->_win_row_number; }");
  writer.CloseBlock("");
  QueryEmitter::EmitStoreAsStored(writer, columns, table, "_cur", "_win_prev_");
  writer.Line("iter->_win_prev_valid = true;");
  writer.Line("out_row->row = *_cur;");
  writer.Line("out_row->row_number = iter->_win_row_number;");
  writer.Line("out_row->rank = iter->_win_rank;");
}

}  // namespace

void QueryEmitter::EmitMultiPassSortSelectSource(CodeWriter& writer, const QueryPlan& plan,
                                                 const std::string& name,
                                                 const ParsedSelectQuery& select,
                                                 const TableAccess& access,
                                                 const std::string& table, bool window,
                                                 QueryHelpers& helpers) {
  const bool limit = select.Limit != nullptr;
  const std::string macro = SelectIteratorLayout::SortBufferMacro(plan);
  EmitSelectOpenStart(writer, plan, name);
  writer.Line("iter->_boundary_valid = false;");
  if (limit) writer.Line("iter->_total_emitted = 0;");
  if (window) {
    writer.Line("iter->_win_row_number = 0u;");
    writer.Line("iter->_win_rank = 0u;");
    writer.Line("iter->_win_prev_valid = false;");
  }
  EmitPass(writer, plan, select, access, table, false, helpers);
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();

  EmitStreamingNextFrame(writer, name, [&] {
    if (limit) {
      // The one LIMIT rule of every pipeline: negative bounds nothing, 0
      // gives no row. It is tested before a refill, which it may spare.
      writer.Line("int32_t _limit = " + LimitBound::Value(plan, "iter->") + ";");
      writer.Line("if (" + LimitBound::Reached("_limit", "iter->_total_emitted") +
                  ") { return QUIL_DONE; }");
    }
    {
      const auto used_up = writer.While("iter->_pass_pending || iter->_row_idx >= iter->_row_count");
      {
        const auto next_pass = writer.If("!iter->_pass_pending");
        // A pass that did not fill the buffer found every remaining row.
        writer.Line("if (iter->_row_count < " + macro + ") { return QUIL_DONE; }");
        writer.Line("quil_" + table + "_row_t *_last = &iter->_rows[iter->_row_count - 1];");
        EmitBoundaryAssignment(writer, select.OrderBy, *access.Table);
        writer.Line("iter->_boundary_valid = true;");
      }
      EmitPass(writer, plan, select, access, table, true, helpers);
      // The previous pass ended exactly at the last row.
      writer.Line("if (iter->_row_count == 0) { return QUIL_DONE; }");
    }
    if (limit) LimitBound::EmitCount(writer, "_limit", "iter->_total_emitted");
    if (window) {
      writer.Line("quil_" + table + "_row_t *_cur = &iter->_rows[iter->_row_idx++];");
      EmitWindowOut(writer, select, *access.Table, helpers);
    } else {
      writer.Line("*out_row = iter->_rows[iter->_row_idx++];");
    }
    writer.Line("return QUIL_OK;");
  });
}

}  // namespace quillmark
