// Top-K: one scan in the open function into a buffer of exactly LIMIT rows
// kept sorted, which the next function hands out.
#include <string>

#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {

void QueryEmitter::EmitTopKSelectSource(CodeWriter& writer, const QueryPlan& plan,
                                        const std::string& name, const ParsedSelectQuery& select,
                                        const TableAccess& access, const std::string& table,
                                        QueryHelpers& helpers) {
  EmitSelectOpenStart(writer, plan, name);
  const std::string buffer = SelectIteratorLayout::SortBufferMacro(plan);
  writer.Line("iter->_row_count = 0;");
  // The buffer counts as handed out until the scan completes: a scan that
  // fails partway leaves the smallest of only some rows, and next must not
  // pass them off as the result.
  writer.Line("iter->_row_idx = " + buffer + ";");
  // The scan lives only while open reads the table; the iterator keeps the
  // K rows alone.
  if (const auto type = GetAccessIteratorType(access)) writer.Line(*type + " _scan;");
  if (AccessNeedsLookupPending(access)) writer.Line("bool _lookup_pending = false;");
  const RowVarMap rows = BuildRowVars(select);
  EmitSelectAccessOpen(writer, access, "_scan", "_lookup_pending", "txn", RowVarMap(), "iter->",
                       plan, helpers);
  {
    const auto scan = writer.For(";;");
    writer.Line("quil_" + table + "_row_t outer;");
    writer.Line("bool done = false;");
    EmitSelectAccessNext(writer, access, "_scan", "_lookup_pending", "txn", "outer", "done", rows,
                         "iter->", plan, helpers, false);
    {
      const auto end = writer.If("done");
      writer.Line("break;");
    }
    if (select.Where) {
      const auto rejected =
          writer.If("!(" + EmitCheckedExpr(writer, select.Where, rows, "iter->", plan, helpers) + ")");
      writer.Line("continue;");
    }
    EmitTopKInsert(writer, select.OrderBy, *access.Table,
                   buffer.substr(0, buffer.size() - std::string("_SORT_BUFFER").size()), nullptr);
  }
  writer.Line("iter->_row_idx = 0;");
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
  EmitStreamingNextFrame(writer, name, [&] {
    // Every row was read by open: next never touches the database.
    writer.Line("(void)db;");
    writer.Line("if (iter->_row_idx >= iter->_row_count) { return QUIL_DONE; }");
    writer.Line("*out_row = iter->_rows[iter->_row_idx++];");
    writer.Line("return QUIL_OK;");
  });
}

}  // namespace quillmark
