// The UNION pipelines. Every branch reads the first access's table through
// one table scan kept in the iterator, filtered by the branch's own WHERE;
// the result row is the whole table row, so a UNION removes duplicate table
// rows (equal primary keys), whatever the select lists say.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/emit/c_name_helper.h"
#include "core/model/quill_type_extensions.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/group_pass_emitter.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

// The leading select comes first and its UNION branches follow in their listed order, so a
// branch's position here is the number the generated code knows it by. The pointers borrow from
// the select, which must outlive the vector.
std::vector<const ParsedSelectQuery*> Branches(const ParsedSelectQuery& select) {
  std::vector<const ParsedSelectQuery*> branches = {&select};
  for (const auto& branch : select.UnionBranches) branches.push_back(branch.get());
  return branches;
}

// Takes the table from the plan's first access, so the plan must have at least one.
std::string UnionTableC(const QueryPlan& plan) {
  return CNameHelper::CName(plan.Accesses.front().Table->Name());
}

// Cuts the fixed suffix off the macro by length alone, so the macro has to end in _SORT_BUFFER.
// Callers add the suffix back where they need the buffer's size and pass the bare prefix to the
// insert code.
std::string Prefix(const QueryPlan& plan) {
  const std::string macro = SelectIteratorLayout::SortBufferMacro(plan);
  return macro.substr(0, macro.size() - std::string("_SORT_BUFFER").size());
}

// The definition and every call take the name from here, and so does the fill function's below.
// Spelling it by hand elsewhere would let the two drift apart.
std::string PassFunction(const std::string& name) { return "quil_query_" + name + "_union_pass_"; }

std::string FillFunction(const std::string& name) { return "quil_query_" + name + "_union_fill_"; }

// The multi-pass pipelines order rows and recognise copies by this key, so a table without one
// stops the generation with an exception. The reference stays owned by the table.
const ColumnDef& PrimaryKeyOf(const TableDef& table) {
  const ColumnDef* key = table.PrimaryKey();
  if (key == nullptr) throw std::invalid_argument("Table '" + table.Name() + "' has no primary key.");
  return *key;
}

// The ORDER BY items that name a column of the table, with that column,
// each column once (the iterator stores one copy of it).
std::vector<std::pair<const OrderByItem*, const ColumnDef*>> OrderColumns(
    const ParsedSelectQuery& select, const TableDef& table) {
  std::vector<std::pair<const OrderByItem*, const ColumnDef*>> columns;
  for (const OrderByItem& item : select.OrderBy) {
    // An item that is no column reference, or names no column of this table, gives a null column
    // and is left out.
    const auto* ref = item.Expr->As<ColumnRefExpr>();
    const ColumnDef* column = ref != nullptr ? table.FindColumn(ref->Column) : nullptr;
    const auto seen = [&](const auto& entry) { return entry.second == column; };
    // A repeated column cannot settle a tie its first mention left open, so the first item and its
    // direction stand: ORDER BY a DESC, b, a gives a descending, then b.
    if (column != nullptr && std::none_of(columns.begin(), columns.end(), seen)) {
      columns.emplace_back(&item, column);
    }
  }
  return columns;
}

// A function that runs a step of the pipeline and keeps its flag set until
// the step completes: a call after a failure runs the whole step again.
void EmitPendingStep(CodeWriter& writer, const std::string& flag, const std::string& function) {
  // The emitted text declares st, so it needs a C scope that has no st yet. The flag is cleared
  // only after the status test, which is what leaves it set on failure.
  writer.Line("quil_status_t st = " + function + "(txn, iter);");
  writer.Line("if (st != QUIL_OK) { return st; }");
  writer.Line(flag + " = false;");
}

// The copies of one row (equal primary keys, side by side) after the first
// are passed over; the key handed on last is remembered across passes.
void EmitSkipCopies(CodeWriter& writer, const std::string& pk_type, const std::string& pk) {
  // The emitted text uses continue, so it must sit directly in a generated loop, and _row_idx must
  // be below _row_count. Keys 3, 3, 5 let through 3, pass over the second 3, then let through 5.
  // The index is left on the accepted row for the caller to advance.
  writer.Line(pk_type + " _cand_pk = iter->_rows[iter->_row_idx]." + pk + ";");
  writer.Line(
      "if (iter->_prev_pk_valid && _cand_pk == iter->_prev_pk) { iter->_row_idx++; continue; }");
  writer.Line("iter->_prev_pk = _cand_pk;");
  writer.Line("iter->_prev_pk_valid = true;");
}

// The boundary moves to the last row of the full buffer.
void EmitBoundaryMove(CodeWriter& writer, const TableDef& table) {
  // Emit this only where the buffer is known to be full, since an empty one would make the index
  // -1. It must also come before the next pass, which resets _row_count and overwrites the rows.
  writer.Line("quil_" + CNameHelper::CName(table.Name()) +
              "_row_t *_last = &iter->_rows[iter->_row_count - 1];");
  // The empty ORDER BY list must match the one given to the boundary comparison and the insert in
  // the pass function; a boundary taken in another order would lose or repeat rows.
  QueryEmitter::EmitBoundaryAssignment(writer, {}, table);
  writer.Line("iter->_boundary_valid = true;");
}

// UNION ALL: the row about to be handed out comes once per branch that
// accepts it; the copies after this one are owed to the next calls.
void EmitCopiesOwed(CodeWriter& writer, const QueryPlan& plan, QueryHelpers& helpers) {
  // Finds the number of accepting branches by testing each branch's WHERE again on the result row,
  // because the batch keeps one copy of a row and not how many branches took it.
  const auto branches = Branches(*plan.Select);
  std::vector<std::string> conditions;
  int32_t always = 0;
  for (const ParsedSelectQuery* branch : branches) {
    const std::string where = QueryEmitter::BranchCondition(plan, *branch, helpers);
    // A branch without a WHERE accepts every row, so it is counted while generating and needs no
    // test at run time.
    if (where.empty()) {
      ++always;
    } else {
      conditions.push_back(where);
    }
  }
  // Here every branch is unconditional, so the count is known now: three such branches owe 2
  // further copies. There is always at least the leading select, so the number never falls below
  // 0.
  if (conditions.empty()) {
    writer.Line("iter->_copies_owed = " + std::to_string(always - 1) + ";");
    return;
  }
  // The conditions are written against a row variable called outer, so the result row is copied
  // under that name. The index must still point at the row about to be handed out.
  writer.Line("quil_" + UnionTableC(plan) + "_row_t outer = iter->_result_rows[iter->_result_idx];");
  // A condition the translation folded to a constant reads no column.
  writer.Line("(void)outer;");
  writer.Line("int32_t _accepting = " + std::to_string(always) + ";");
  // Counted, not tested in an if: a parenthesised equality there is one
  // that clang takes for a mistyped assignment.
  for (const auto& condition : conditions) {
    writer.Line("_accepting += (" + condition + ") ? 1 : 0;");
  }
  // With one unconditional branch and two conditions of which one holds, _accepting is 2 and one
  // copy is owed. The row handed out now is itself one of those counted.
  writer.Line("iter->_copies_owed = _accepting > 1 ? _accepting - 1 : 0;");
}

}  // namespace

// Whatever checks go with the expression are written to a local writer and dropped, so the caller
// gets the bare condition. That suits EmitCopiesOwed: its rows have already been through the pass
// function, which evaluates the checked condition of every branch on every row it reads.
std::string QueryEmitter::BranchCondition(const QueryPlan& plan, const ParsedSelectQuery& branch,
                                          QueryHelpers& helpers) {
  CodeWriter unchecked;
  return EmitCheckedBranchCondition(unchecked, plan, branch, helpers, "");
}

// Writes any checks to the writer at once and returns the condition as text, so call it before
// emitting the line that uses the result. An empty result means the branch accepts every row. The
// gate is handed on for callers whose branches share one loop body.
std::string QueryEmitter::EmitCheckedBranchCondition(CodeWriter& writer, const QueryPlan& plan,
                                                     const ParsedSelectQuery& branch,
                                                     QueryHelpers& helpers,
                                                     const std::string& gate) {
  if (!branch.Where) return "";
  // The branch's columns answer to its own alias, as the planner resolved
  // them: the same table under the branch's name.
  QueryPlan branch_plan = plan;
  // Works on a copy, so the caller's plan keeps its alias. For a branch reading FROM t b, a column
  // written b.x is found because the copied access now answers to b.
  branch_plan.Accesses = {plan.Accesses.front()};
  branch_plan.Accesses.front().Alias = branch.FromAlias;
  return EmitCheckedExpr(writer, branch.Where, BuildRowVars(branch), "iter->", branch_plan, helpers,
                         gate);
}

// Concatenates the branches: the table is scanned once per branch, and _append_branch says whose
// WHERE applies to the rows now being read. With two branches it goes 0, 1, 2, where 2 means
// finished. Rows are handed out as they are read, with no buffer and no removal of copies.
void QueryEmitter::EmitAppendSelectSource(CodeWriter& writer, const QueryPlan& plan,
                                          const std::string& name, QueryHelpers& helpers) {
  const std::string t = UnionTableC(plan);
  const auto branches = Branches(*plan.Select);
  const std::string count = std::to_string(branches.size());

  GroupPassEmitter::EmitOpenHead(writer, plan, name);
  writer.Line("iter->_append_branch = 0;");
  writer.Line("return quil_" + t + "_scan_open(txn, &iter->_scan);");
  writer.CloseBlock("");
  writer.Blank();

  EmitStreamingNextFrame(writer, name, [&] {
    const auto loop = writer.For(";;");
    GroupPassEmitter::EmitLimitReached(writer, plan);
    // After the last branch the counter stays at the branch count, so further calls report the end
    // again without reading from the finished scan.
    writer.Line("if (iter->_append_branch >= " + count + ") { return QUIL_DONE; }");
    writer.Line("quil_" + t + "_row_t outer;");
    writer.Line("quil_status_t st = quil_" + t + "_scan_next(txn, &iter->_scan, &outer);");
    {
      // Only the end of a branch moves on; a damaged tree is the caller's to
      // know, never a shorter result.
      const auto ended = writer.If("st == QUIL_DONE");
      writer.Line("iter->_append_branch++;");
      // Tested before reopening, so the table is not opened once more after the last branch.
      writer.Line("if (iter->_append_branch >= " + count + ") { return QUIL_DONE; }");
      writer.Line("st = quil_" + t + "_scan_open(txn, &iter->_scan);");
      writer.Line("if (st != QUIL_OK) { return st; }");
      writer.Line("continue;");
    }
    writer.Line("if (st != QUIL_OK) { return st; }");
    // The tests of all the branches are emitted one after another into the same loop body, each
    // tied to its branch number. A row read for branch 0 therefore passes by the test of branch 1.
    for (size_t b = 0; b < branches.size(); ++b) {
      const std::string branch = "iter->_append_branch == " + std::to_string(b);
      const std::string where =
          EmitCheckedBranchCondition(writer, plan, *branches[b], helpers, branch);
      // No test is emitted for a branch without a WHERE, so its rows fall through to the hand-out.
      if (where.empty()) continue;
      const auto rejected = writer.If(branch + " && !(" + where + ")");
      writer.Line("continue;");
    }
    GroupPassEmitter::EmitHandOut(writer, plan, "outer");
  }, SelectIteratorLayout::HasFailedFlag(plan, SelectPipeline::Append));
}

// Emits the pass function both multi-pass pipelines share. One pass scans the whole table once per
// branch and keeps, of the accepted rows past the boundary, those with the smallest keys. With a
// buffer of 3 and keys 1 to 7, each accepted by one branch, the passes gather 1 2 3, then 4 5 6,
// then 7. Memory stays fixed; the price is a full set of scans for each refill.
void QueryEmitter::EmitMultiPassUnionBranchScans(CodeWriter& writer, const QueryPlan& plan,
                                                 const std::string& name, QueryHelpers& helpers) {
  const TableDef& table = *plan.Accesses.front().Table;
  const std::string t = UnionTableC(plan);
  const auto branches = Branches(*plan.Select);
  writer.Line("static quil_status_t " + PassFunction(name) + "(quil_txn_t *txn, " +
              GroupPassEmitter::ImplType(name) + " *iter)");
  writer.OpenBlock("");
  // Emptying the buffer on entry lets a failed pass be run again from the start: rows kept by the
  // broken attempt are forgotten, while the boundary is left as it was.
  writer.Line("iter->_row_count = 0;");
  writer.Line("iter->_row_idx = 0;");
  for (size_t b = 0; b < branches.size(); ++b) {
    const std::string i = std::to_string(b);
    writer.OpenBlock("");
    writer.Line("quil_status_t _st" + i + " = quil_" + t + "_scan_open(txn, &iter->_scan);");
    writer.Line("if (_st" + i + " != QUIL_OK) { return _st" + i + "; }");
    {
      const auto loop = writer.For(";;");
      writer.Line("quil_" + t + "_row_t outer;");
      writer.Line("quil_status_t _sn" + i + " = quil_" + t + "_scan_next(txn, &iter->_scan, &outer);");
      // The end of the scan leaves only this branch's loop, and the next branch then opens the
      // same scan state anew.
      writer.Line("if (_sn" + i + " == QUIL_DONE) { break; }");
      writer.Line("if (_sn" + i + " != QUIL_OK) { return _sn" + i + "; }");
      // A pass that fails is run again by the next call, and fails again.
      const std::string where = EmitCheckedBranchCondition(writer, plan, *branches[b], helpers, "");
      if (!where.empty()) writer.Line("if (!(" + where + ")) { continue; }");
      {
        // The first pass has no boundary; every later one keeps only rows
        // strictly past it.
        const auto refill = writer.If("iter->_boundary_valid");
        // Starts as false, so a row whose key equals the boundary is dropped unless the comparison
        // proves it past. That also drops copies of the last row handed on.
        writer.Line("bool _past = false;");
        EmitBoundaryComparison(writer, {}, table, "outer");
        writer.Line("if (!_past) { continue; }");
      }
      // With no ORDER BY list the rows are kept by primary key, which puts the copies from
      // different branches side by side as EmitSkipCopies needs.
      EmitTopKInsert(writer, {}, table, Prefix(plan), &PrimaryKeyOf(table));
    }
    writer.CloseBlock("");
  }
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
}

// Yields each accepted row once, in primary key order. Open runs the first pass; next hands out
// the buffer and runs another pass when it is used up.
void QueryEmitter::EmitMultiPassUnionSelectSource(CodeWriter& writer, const QueryPlan& plan,
                                                  const std::string& name, QueryHelpers& helpers) {
  const TableDef& table = *plan.Accesses.front().Table;
  const ColumnDef& key = PrimaryKeyOf(table);
  const std::string pk = CNameHelper::CName(key.Name());
  const std::string pk_type(QuillTypeExtensions::ToCTypeName(key.Type()));
  // The pass function is static in the generated C and is called by both open and next, so its
  // definition has to be written before them.
  EmitMultiPassUnionBranchScans(writer, plan, name, helpers);

  GroupPassEmitter::EmitOpenHead(writer, plan, name);
  writer.Line("iter->_row_count = 0;");
  writer.Line("iter->_row_idx = 0;");
  // The first pass reads this flag and must find it false, or it would compare rows with a
  // boundary that was never set.
  writer.Line("iter->_boundary_valid = false;");
  writer.Line("iter->_prev_pk_valid = false;");
  writer.Line("iter->_pass_pending = true;");
  EmitPendingStep(writer, "iter->_pass_pending", PassFunction(name));
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();

  EmitStreamingNextFrame(writer, name, [&] {
    GroupPassEmitter::EmitLimitReached(writer, plan);
    const auto loop = writer.For(";;");
    {
      // The pending flag matters here. A pass that failed halfway leaves a partly filled buffer,
      // which would otherwise look like a short last pass and end the result early.
      const auto used_up = writer.If("!iter->_pass_pending && iter->_row_idx >= iter->_row_count");
      // A pass that did not fill the buffer saw every remaining row.
      writer.Line("if (iter->_row_count < " + Prefix(plan) + "_SORT_BUFFER) { return QUIL_DONE; }");
      // The boundary moves before the flag is set. If the pass then fails, the next call skips
      // this block, so the boundary is not taken from the half-filled buffer.
      EmitBoundaryMove(writer, table);
      writer.Line("iter->_pass_pending = true;");
    }
    {
      const auto pending = writer.If("iter->_pass_pending");
      EmitPendingStep(writer, "iter->_pass_pending", PassFunction(name));
      // Back to the top, because the new pass may have found nothing. If exactly 3 rows exist and
      // the buffer holds 3, the second pass returns 0 rows, and 0 < 3 ends the result.
      writer.Line("continue;");
    }
    EmitSkipCopies(writer, pk_type, pk);
    // The argument advances the index as a side effect, so the emitted text must evaluate it
    // exactly once.
    GroupPassEmitter::EmitHandOut(writer, plan, "iter->_rows[iter->_row_idx++]");
  });
}

// Extends the ORDER BY comparison with the primary key, so two different rows never tie. The
// variable named by r tells whether a comes first, and the one named by e whether they are still
// equal. Rows with the same sort value and keys 2 and 9 give r true and e false; only equal keys
// leave e true. The key is ascending even when the ORDER BY is descending.
void QueryEmitter::EmitSortedUnionOrderComparison(CodeWriter& writer,
                                                  const std::vector<OrderByItem>& order_by,
                                                  const TableDef& table,
                                                  const ColumnDef& primary_key,
                                                  const std::string& a, const std::string& b,
                                                  const std::string& r, const std::string& e) {
  EmitRowOrderComparison(writer, order_by, table, a, b, r, e);
  const std::string pk = "." + CNameHelper::CName(primary_key.Name());
  writer.Line("if (" + e + ") { if (" + a + pk + " != " + b + pk + ") { " + r + " = (" + a + pk +
              " < " + b + pk + "); " + e + " = false; } }");
}

// Offers one row to the sorted result batch. The generated scope must already hold the row under
// the name _row.
void QueryEmitter::EmitSortedUnionResultTopKInsert(CodeWriter& writer, const std::string& name,
                                                   const ParsedSelectQuery& select,
                                                   const TableDef& table,
                                                   const ColumnDef& primary_key) {
  const std::string pk = CNameHelper::CName(primary_key.Name());
  writer.Line("bool _should_insert = true;");
  {
    // Only rows strictly past the last row of the previous full batch.
    const auto bounded = writer.If("iter->_outer_boundary_valid");
    writer.Line("bool _past_outer = false;");
    writer.Line("bool _beq_outer = true;");
    // Walks the same column list that EmitSortedUnionOuterBoundarySet stores, so every field
    // compared here has been filled there. Change the two together.
    for (const auto& [item, column] : OrderColumns(select, table)) {
      const std::string stored = "iter->_outer_boundary_" + CNameHelper::CName(column->Name());
      EmitBoundaryPastCompare(writer, *column, "_row." + CNameHelper::CName(column->Name()), stored,
                              RowKeyNullExpr(table, *column, "_row"),
                              BoundaryNullExpr(stored, *column), item->Descending, "_past_outer",
                              "_beq_outer");
    }
    // The key settles a full tie, in the same ascending direction as the batch order. With an
    // ascending sort and a boundary of value 5 and key 4, a row (5, 7) is past it, (5, 4) is not,
    // and (6, 1) is past it on the value alone.
    writer.Line("if (_beq_outer) { if (_row." + pk +
                " > iter->_outer_grpkey_pk) { _past_outer = true; } }");
    writer.Line("if (!_past_outer) { _should_insert = false; }");
  }
  GroupPassEmitter::EmitBatchInsert(
      writer, name, "_row",
      [&](const std::string& a, const std::string& b, const std::string& res,
          const std::string& eq) {
        EmitSortedUnionOrderComparison(writer, select.OrderBy, table, primary_key, a, b, res, eq);
      });
}

// Remembers the last row of a full batch as the point the next batch starts after. It needs at
// least one result row and must run before the next fill, which sets _result_count to 0.
void QueryEmitter::EmitSortedUnionOuterBoundarySet(CodeWriter& writer,
                                                   const ParsedSelectQuery& select,
                                                   const TableDef& table) {
  const std::string last = "iter->_result_rows[iter->_result_count - 1]";
  for (const auto& [item, column] : OrderColumns(select, table)) {
    const std::string c = CNameHelper::CName(column->Name());
    EmitBoundaryAssign(writer, "iter->", "_outer_boundary_", *column, c, last + "." + c,
                       RowKeyNullExpr(table, *column, last));
  }
  writer.Line("iter->_outer_grpkey_pk = " + last + "." +
              CNameHelper::CName(PrimaryKeyOf(table).Name()) + ";");
  writer.Line("iter->_outer_boundary_valid = true;");
}

// Emits the function that builds one sorted batch. It walks all the union's rows in key order
// through the pass function, drops copies, and offers each row to the batch, which keeps the first
// ones past the outer boundary. Key order says nothing about ORDER BY order, so every fill has to
// walk all the rows again.
void QueryEmitter::EmitFillSortedUnionResultBatch(CodeWriter& writer, const QueryPlan& plan,
                                                  const std::string& name) {
  const TableDef& table = *plan.Accesses.front().Table;
  const ColumnDef& key = PrimaryKeyOf(table);
  writer.Line("static quil_status_t " + FillFunction(name) + "(quil_txn_t *txn, " +
              GroupPassEmitter::ImplType(name) + " *iter)");
  writer.OpenBlock("");
  writer.Line("quil_status_t st;");
  // Starting from an empty batch lets a failed fill be repeated whole.
  writer.Line("iter->_result_count = 0;");
  writer.Line("iter->_result_idx = 0;");
  writer.Line("iter->_boundary_valid = false;");
  // Each fill restarts at the lowest key. Were the remembered key kept, a fill repeated after
  // failing on key 7 would take a leading 7 for a copy and lose it.
  writer.Line("iter->_prev_pk_valid = false;");
  writer.Line("st = " + PassFunction(name) + "(txn, iter);");
  writer.Line("if (st != QUIL_OK) { return st; }");
  {
    const auto loop = writer.For(";;");
    {
      const auto used_up = writer.If("iter->_row_idx >= iter->_row_count");
      // The end of the key walk only completes the batch, so this breaks out to the OK return;
      // whether the whole result is finished is for next to decide from the batch's size.
      writer.Line("if (iter->_row_count < " + Prefix(plan) + "_SORT_BUFFER) { break; }");
      EmitBoundaryMove(writer, table);
      writer.Line("st = " + PassFunction(name) + "(txn, iter);");
      writer.Line("if (st != QUIL_OK) { return st; }");
      writer.Line("continue;");
    }
    // Both levels hold each row once; UNION ALL restores its copies as
    // they are handed out.
    EmitSkipCopies(writer, std::string(QuillTypeExtensions::ToCTypeName(key.Type())),
                   CNameHelper::CName(key.Name()));
    writer.Line("quil_" + UnionTableC(plan) + "_row_t _row = iter->_rows[iter->_row_idx++];");
    EmitSortedUnionResultTopKInsert(writer, name, *plan.Select, table, key);
  }
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
}

// Serves ORDER BY over a union in batches, with two nested boundaries: the inner one on the key
// within a fill, the outer one on the sort order between fills. For 8 distinct rows and a buffer
// of 3, the fills yield 3, 3 and 2 rows, and each fill walks all 8 keys. Both buffers are measured
// by the same macro.
void QueryEmitter::EmitMultiPassSortedUnionSelectSource(CodeWriter& writer, const QueryPlan& plan,
                                                        const std::string& name,
                                                        QueryHelpers& helpers) {
  const ParsedSelectQuery& select = *plan.Select;
  const bool copies = !select.UnionDistinct;
  // The order follows the calls: fill calls the pass function, and open and next call fill, so
  // each definition precedes its use in the generated C.
  EmitMultiPassUnionBranchScans(writer, plan, name, helpers);
  EmitFillSortedUnionResultBatch(writer, plan, name);

  GroupPassEmitter::EmitOpenHead(writer, plan, name);
  // The other counters and inner flags are not set here because the fill function resets them
  // itself.
  writer.Line("iter->_outer_boundary_valid = false;");
  if (copies) writer.Line("iter->_copies_owed = 0;");
  writer.Line("iter->_fill_pending = true;");
  EmitPendingStep(writer, "iter->_fill_pending", FillFunction(name));
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();

  EmitStreamingNextFrame(writer, name, [&] {
    GroupPassEmitter::EmitLimitReached(writer, plan);
    if (copies) {
      // Each copy counts toward LIMIT like any row.
      const auto owed = writer.If("iter->_copies_owed > 0");
      writer.Line("iter->_copies_owed--;");
      // The earlier hand-out already moved the index on, so the row to repeat is the one before
      // it. It is still in the batch, as owed copies are served ahead of any refill.
      GroupPassEmitter::EmitHandOut(writer, plan, "iter->_result_rows[iter->_result_idx - 1]");
    }
    const auto loop = writer.For(";;");
    {
      // Comes before any look at the batch: after a failed fill the batch holds the best of only
      // some rows, and must be rebuilt before one is handed out.
      const auto pending = writer.If("iter->_fill_pending");
      EmitPendingStep(writer, "iter->_fill_pending", FillFunction(name));
    }
    {
      const auto ready = writer.If("iter->_result_idx < iter->_result_count");
      // Must precede the hand-out, which advances _result_idx; afterwards the count would be taken
      // for the following row.
      if (copies) EmitCopiesOwed(writer, plan, helpers);
      GroupPassEmitter::EmitHandOut(writer, plan, "iter->_result_rows[iter->_result_idx++]");
    }
    // A batch that was not full held every remaining row.
    writer.Line("if (iter->_result_count < " + Prefix(plan) + "_SORT_BUFFER) { return QUIL_DONE; }");
    // Reached only with a full, used-up batch. The boundary is saved while the last row is still
    // there, then the flag sends the loop round to fill again; if nothing is left, that batch has
    // 0 rows and ends the result.
    EmitSortedUnionOuterBoundarySet(writer, select, *plan.Accesses.front().Table);
    writer.Line("iter->_fill_pending = true;");
  });
}

}  // namespace quillmark
