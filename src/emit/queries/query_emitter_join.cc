// The streaming nested-loop join of two tables (INNER, LEFT, RIGHT, FULL
// and CROSS): one outer row at a time with a running inner access, the
// outer rows no inner row matched, and the second pass of a FULL join over
// the inner rows no outer row matched. The copy of a joined pair into the
// result row is shared with the merge and hash joins.
#include <string>

#include "core/emit/c_name_helper.h"
#include "core/emit/invalid_operation_error.h"
#include "core/model/name_compare.h"
#include "emit/queries/limit_bound.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

JoinType FirstJoinType(const ParsedSelectQuery& select) {
  return select.Joins.empty() ? JoinType::Inner : select.Joins.front().JoinType;
}

// The row-variable map with one access's table missing.
RowVarMap WithAbsent(RowVarMap rows, const TableAccess& missing) {
  rows.SetAbsent(missing.NameInQuery());
  return rows;
}

// After "st = <scan call>": the end runs on_end (none after an open),
// every other failure is returned.
void EmitScanStatus(CodeWriter& writer, const std::string& on_end) {
  if (!on_end.empty()) {
    const auto ended = writer.If("st == QUIL_DONE");
    writer.Line(on_end);
  }
  const auto failed = writer.If("st != QUIL_OK");
  writer.Line("return st;");
}

}  // namespace

RowVarMap QueryEmitter::BuildJoinRowVars(const ParsedSelectQuery& select, const JoinPlan& join,
                                         const std::string& from_row,
                                         const std::string& joined_row) {
  RowVarMap rows;
  rows.Set(select.FromName(), from_row);
  rows.Set(select.FromTable, from_row);
  if (!select.Joins.empty()) {
    const JoinClause& clause = select.Joins.front();
    rows.Set(clause.Alias ? *clause.Alias : clause.Table, joined_row);
    rows.Set(clause.Table, joined_row);
  }
  rows.Set("", join.OuterAccessIndex != 0 ? joined_row : from_row);
  return rows;
}

bool QueryEmitter::IsFromAccess(const ParsedSelectQuery& select, const TableAccess& access) {
  return NameCompare::Equal(access.NameInQuery(), select.FromName());
}

const TableAccess& QueryEmitter::JoinAccessAt(const QueryPlan& plan, int32_t position) {
  if (position < 0 || static_cast<size_t>(position) >= plan.Accesses.size()) {
    throw InvalidOperationError("Query '" + plan.Query + "' names access " +
                                std::to_string(position) + ", which it does not have.");
  }
  return plan.Accesses[static_cast<size_t>(position)];
}

std::string QueryEmitter::AccessTableC(const TableAccess& access) {
  return CNameHelper::CName(access.Table->Name());
}

void QueryEmitter::EmitJoinOutput(CodeWriter& writer, const QueryPlan& plan,
                                  const std::string& from_row, const std::string& joined_row) {
  for (size_t i = 0; i < 2; ++i) {
    const TableAccess& access = JoinAccessAt(plan, static_cast<int32_t>(i));
    const std::string member = CNameHelper::CName(
        access.Alias ? *access.Alias : NameCompare::ToLower(access.Table->Name()));
    const std::string& row = IsFromAccess(*plan.Select, access) ? from_row : joined_row;
    writer.Line("(void)memcpy(&out_row->" + member + ", &" + row + ", sizeof(out_row->" +
                member + "));");
  }
}

void QueryEmitter::EmitMissingJoinRow(CodeWriter& writer, const TableDef& table,
                                      const std::string& row) {
  // Zero keys and values, and NULL in every column that can hold it: the
  // zero primary key is what tells the caller that the side is missing.
  writer.Line("(void)memset(&" + row + ", 0, sizeof(" + row + "));");
  const std::string t = CNameHelper::CName(table.Name());
  for (const auto& column : table.Columns()) {
    if (column.NotNull()) continue;
    writer.Line("quil_" + t + "_set_null_" + CNameHelper::CName(column.Name()) + "(&" + row + ");");
  }
}

void QueryEmitter::CheckJoinSides(const QueryPlan& plan, const JoinPlan& join) {
  const JoinType type = FirstJoinType(*plan.Select);
  // The nested loop keeps every row of its outer side only: the preserved
  // side of an outer join must drive it.
  const bool preserved_outer = (type != JoinType::Left && type != JoinType::Full) ||
                               join.OuterAccessIndex == 0;
  if (!preserved_outer || (type == JoinType::Right && join.OuterAccessIndex != 1)) {
    throw InvalidOperationError("Query '" + plan.Query +
                                "': the outer side of an outer join must be its preserved table.");
  }
}

void QueryEmitter::EmitJoinSelectNext(CodeWriter& writer, const QueryPlan& plan,
                                      const JoinPlan& join, const RowVarMap& row_vars,
                                      QueryHelpers& helpers) {
  CheckJoinSides(plan, join);
  const ParsedSelectQuery& select = *plan.Select;
  const JoinType type = FirstJoinType(select);
  const TableAccess& outer = JoinAccessAt(plan, join.OuterAccessIndex);
  const TableAccess& inner = JoinAccessAt(plan, join.InnerAccessIndex);
  const std::string inner_c = AccessTableC(inner);
  const bool limit = select.Limit != nullptr;
  const RowVarMap none;
  RowVarMap inner_open;
  inner_open.Set(outer.NameInQuery(), "iter->_outer_row");
  inner_open.Set(outer.Table->Name(), "iter->_outer_row");
  inner_open.Set("", "iter->_outer_row");
  const ExprPtr& on = select.Joins.front().On;
  const std::string from_row = *row_vars.Find(select.FromName());
  const std::string joined_row =
      *row_vars.Find(select.Joins.front().Alias ? *select.Joins.front().Alias
                                                : select.Joins.front().Table);

  const auto loop = writer.For(";;");
  if (limit) {
    writer.Line("if (" + LimitBound::Reached("iter->_limit", "iter->_count") +
                ") { return QUIL_DONE; }");
  }
  if (type == JoinType::Full) EmitFullJoinSecondPass(writer, plan, join, helpers);
  {
    const auto fetch = writer.If("!iter->_inner_started");
    {
      // A failed open of the inner access leaves the outer row pending, so
      // the next call retries it in place of reading past it.
      const auto fresh = writer.If("!iter->_outer_pending");
      writer.Line("bool _outer_done = false;");
      EmitSelectAccessNext(writer, outer, "iter->_scan", "iter->_lookup_pending", "txn",
                           "iter->_outer_row", "_outer_done", none, "iter->", plan, helpers, false);
      {
        const auto ended = writer.If("_outer_done");
        if (type == JoinType::Full) {
          writer.Line("quil_status_t _full_open_st = quil_" + inner_c +
                      "_scan_open(txn, &iter->_full_scan);");
          {
            const auto failed = writer.If("_full_open_st != QUIL_OK");
            writer.Line("return _full_open_st;");
          }
          writer.Line("iter->_full_join_second_pass = true;");
          writer.Line("continue;");
        } else {
          writer.Line("return QUIL_DONE;");
        }
      }
      writer.Line("iter->_outer_pending = true;");
    }
    EmitSelectAccessOpen(writer, inner, "iter->_inner_scan", "iter->_inner_lookup_pending", "txn",
                         inner_open, "iter->", plan, helpers);
    writer.Line("iter->_outer_pending = false;");
    writer.Line("iter->_inner_started = true;");
    writer.Line("iter->_inner_matched = false;");
  }
  writer.Line("quil_" + inner_c + "_row_t inner;");
  writer.Line("bool inner_done = false;");
  writer.Line("(void)memset(&inner, 0, sizeof(inner));");
  EmitSelectAccessNext(writer, inner, "iter->_inner_scan", "iter->_inner_lookup_pending", "txn",
                       "inner", "inner_done", inner_open, "iter->", plan, helpers, false, "st",
                       AccessNeedsLookupPending(inner) ? "iter->_inner_hint" : "");
  {
    const auto ended = writer.If("inner_done");
    if (type != JoinType::Inner) {
      const auto unmatched = writer.If("!iter->_inner_matched");
      EmitMissingJoinRow(writer, *inner.Table, "inner");
      if (select.Where) {
        // WHERE reads the missing side as NULL, so a condition on it holds
        // only where SQL's would.
        const RowVarMap absent = WithAbsent(row_vars, inner);
        const auto rejected =
            writer.If("!(" + EmitCheckedCondition(writer, select.Where, absent, plan, helpers) + ")");
        writer.Line("iter->_inner_started = false;");
        writer.Line("continue;");
      }
      EmitJoinOutput(writer, plan, from_row, joined_row);
      if (limit) LimitBound::EmitCount(writer, "iter->_limit", "iter->_count");
      writer.Line("iter->_inner_started = false;");
      writer.Line("return QUIL_OK;");
    }
    writer.Line("iter->_inner_started = false;");
    writer.Line("continue;");
  }
  {
    const auto mismatch = writer.If("!(" + EmitCheckedCondition(writer, on, row_vars, plan, helpers) + ")");
    writer.Line("continue;");
  }
  writer.Line("iter->_inner_matched = true;");
  if (select.Where) {
    const auto rejected =
        writer.If("!(" + EmitCheckedCondition(writer, select.Where, row_vars, plan, helpers) + ")");
    writer.Line("continue;");
  }
  EmitJoinOutput(writer, plan, from_row, joined_row);
  if (limit) LimitBound::EmitCount(writer, "iter->_limit", "iter->_count");
  writer.Line("return QUIL_OK;");
}

void QueryEmitter::EmitFullJoinSecondPass(CodeWriter& writer, const QueryPlan& plan,
                                          const JoinPlan& join, QueryHelpers& helpers) {
  const ParsedSelectQuery& select = *plan.Select;
  const TableAccess& outer = JoinAccessAt(plan, join.OuterAccessIndex);
  const TableAccess& inner = JoinAccessAt(plan, join.InnerAccessIndex);
  const std::string outer_c = AccessTableC(outer);
  const std::string inner_c = AccessTableC(inner);
  const bool outer_is_from = IsFromAccess(select, outer);
  const auto rows_with = [&](const std::string& outer_row) {
    return outer_is_from ? BuildJoinRowVars(select, join, outer_row, "current")
                         : BuildJoinRowVars(select, join, "current", outer_row);
  };
  const RowVarMap match_rows = rows_with("probe");
  const RowVarMap filter_rows = WithAbsent(rows_with("zero_row"), outer);

  const auto pass = writer.If("iter->_full_join_second_pass");
  const auto loop = writer.For(";;");
  writer.Line("quil_status_t st;");
  {
    // The inner row stays pending until its probe ends: a failed probe is
    // retried for the same row by the next call.
    const auto fresh = writer.If("!iter->_full_current_pending");
    writer.Line("st = quil_" + inner_c + "_scan_next(txn, &iter->_full_scan, &iter->_full_current);");
    EmitScanStatus(writer, "return QUIL_DONE;");
    writer.Line("iter->_full_current_pending = true;");
  }
  writer.Line("quil_" + inner_c + "_row_t current = iter->_full_current;");
  writer.Line("st = quil_" + outer_c + "_scan_open(txn, &iter->_full_probe_scan);");
  EmitScanStatus(writer, "");
  writer.Line("bool matched = false;");
  {
    const auto probe = writer.For(";;");
    writer.Line("quil_" + outer_c + "_row_t probe;");
    writer.Line("st = quil_" + outer_c + "_scan_next(txn, &iter->_full_probe_scan, &probe);");
    EmitScanStatus(writer, "break;");
    // Assigned, not tested in place: the translated condition comes in
    // parentheses, and an if around a parenthesised equality is one that
    // clang takes for a mistyped assignment.
    writer.Line("matched = " +
                EmitCheckedCondition(writer, select.Joins.front().On, match_rows, plan, helpers) + ";");
    writer.Line("if (matched) { break; }");
  }
  writer.Line("iter->_full_current_pending = false;");
  {
    const auto seen = writer.If("matched");
    writer.Line("continue;");
  }
  writer.Line("quil_" + outer_c + "_row_t zero_row;");
  EmitMissingJoinRow(writer, *outer.Table, "zero_row");
  if (select.Where) {
    const auto rejected =
        writer.If("!(" + EmitCheckedCondition(writer, select.Where, filter_rows, plan, helpers) + ")");
    writer.Line("continue;");
  }
  if (outer_is_from) {
    EmitJoinOutput(writer, plan, "zero_row", "current");
  } else {
    EmitJoinOutput(writer, plan, "current", "zero_row");
  }
  if (select.Limit) LimitBound::EmitCount(writer, "iter->_limit", "iter->_count");
  writer.Line("return QUIL_OK;");
}

}  // namespace quillmark
