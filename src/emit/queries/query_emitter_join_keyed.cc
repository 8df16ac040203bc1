// The equi-joins the planner picks for an INNER join on one equality of
// two NOT NULL columns: the merge join, which advances two accesses in
// ascending key order against each other, and the hash join, which reads
// the inner table in batches of the smallest primary keys past the last
// batch into a slot table and probes it with every outer row. Keys compare
// in the key order of the index encoding (NaN after every number, -0.0
// equal to +0.0, char texts as if zero-padded to the longer length), and
// equal keys hash equally whatever their declared types.
#include <algorithm>
#include <string>

#include "core/emit/c_name_helper.h"
#include "core/emit/invalid_operation_error.h"
#include "core/model/quill_type_extensions.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/expr_translator.h"
#include "emit/queries/limit_bound.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

const ColumnDef& KeyColumn(const TableDef& table, const std::string& name) {
  const ColumnDef* column = table.FindColumn(name);
  if (column == nullptr) {
    throw InvalidOperationError("Join key '" + name + "' is not a column of table '" +
                                table.Name() + "'.");
  }
  return *column;
}

const JoinPlan& RequirePlan(const QueryPlan& plan, const char* algorithm, bool outer_key) {
  const std::string what(algorithm);
  if (!plan.JoinPlan) throw InvalidOperationError(what + " join requires a physical join plan.");
  if (outer_key && !plan.JoinPlan->OuterKey) {
    throw InvalidOperationError(what + " join requires an outer join key.");
  }
  if (!plan.JoinPlan->InnerKey) throw InvalidOperationError(what + " join requires an inner join key.");
  return *plan.JoinPlan;
}

bool IsCharKey(const ColumnDef& column) {
  return column.Type() == QuillType::Char && column.ArrayLength() > 0;
}

bool IsUnsigned(const ColumnDef& column) {
  return column.Type() == QuillType::Bool ||
         (QuillTypeExtensions::IsIntegral(column.Type()) &&
          !QuillTypeExtensions::IsSignedInteger(column.Type()));
}

std::string Field(const std::string& row, const ColumnDef& column) {
  return row + "." + CNameHelper::CName(column.Name());
}

bool IsWideInteger(const ColumnDef& column) {
  return QuillTypeExtensions::IsIntegral(column.Type()) && QuillTypeExtensions::ByteSize(column.Type()) == 8;
}

// "a lies before b" in the key order of two scalar keys.
std::string ScalarBefore(const ColumnDef& a_column, const std::string& a,
                         const ColumnDef& b_column, const std::string& b, QueryHelpers& helpers) {
  const bool a_floating = QuillTypeExtensions::IsFloating(a_column.Type());
  const bool b_floating = QuillTypeExtensions::IsFloating(b_column.Type());
  if (a_floating != b_floating && IsWideInteger(a_floating ? b_column : a_column)) {
    // From 2^53 on a double stands for several 64-bit integers: the exact
    // order, so that only equal values meet. A NaN after every number.
    const bool is_unsigned = IsUnsigned(a_floating ? b_column : a_column);
    helpers.UseIntegerDoubleCompare(is_unsigned);
    const std::string cast = is_unsigned ? "(uint64_t)(" : "(int64_t)(";
    const std::string order = std::string("quil_cmp_") + (is_unsigned ? "u64" : "i64") + "_f64_(" +
                              cast + (a_floating ? b : a) + "), (double)(" + (a_floating ? a : b) +
                              "))";
    if (a_floating) return "(" + order + " == 1)";
    return "(" + order + " == -1 || " + order + " == 2)";
  }
  if (a_floating || b_floating) {
    // A NaN after every number; -0.0 and +0.0 are not ordered.
    const std::string x = "(double)(" + a + ")";
    const std::string y = "(double)(" + b + ")";
    return "(" + x + " == " + x + " && (" + y + " != " + y + " || " + x + " < " + y + "))";
  }
  const bool a_unsigned = IsUnsigned(a_column);
  const bool b_unsigned = IsUnsigned(b_column);
  if (a_unsigned && b_unsigned) return "((uint64_t)(" + a + ") < (uint64_t)(" + b + "))";
  if (!a_unsigned && !b_unsigned) return "((int64_t)(" + a + ") < (int64_t)(" + b + "))";
  // One signed, one unsigned: a negative value lies before every unsigned one.
  if (!a_unsigned) {
    return "((int64_t)(" + a + ") < 0 || (uint64_t)(" + a + ") < (uint64_t)(" + b + "))";
  }
  return "((int64_t)(" + b + ") >= 0 && (uint64_t)(" + a + ") < (uint64_t)(" + b + "))";
}

std::string FromRow(const QueryPlan& plan, const RowVarMap& rows) {
  const ParsedSelectQuery& select = *plan.Select;
  return *rows.Find(select.FromAlias ? *select.FromAlias : select.FromTable);
}

std::string JoinedRow(const QueryPlan& plan, const RowVarMap& rows) {
  const JoinClause& clause = plan.Select->Joins.front();
  return *rows.Find(clause.Alias ? *clause.Alias : clause.Table);
}

// The two accesses of a keyed join and their key columns.
struct KeyedSides {
  const TableAccess& outer;
  const TableAccess& inner;
  const ColumnDef& outer_key;
  const ColumnDef& inner_key;
};

KeyedSides Sides(const QueryPlan& plan, const char* algorithm) {
  const JoinPlan& join = RequirePlan(plan, algorithm, true);
  const TableAccess& outer = QueryEmitter::JoinAccessAt(plan, join.OuterAccessIndex);
  const TableAccess& inner = QueryEmitter::JoinAccessAt(plan, join.InnerAccessIndex);
  return {outer, inner, KeyColumn(*outer.Table, *join.OuterKey),
          KeyColumn(*inner.Table, *join.InnerKey)};
}

void EmitLimitTest(CodeWriter& writer, const ParsedSelectQuery& select) {
  if (!select.Limit) return;
  writer.Line("if (" + LimitBound::Reached("iter->_limit", "iter->_count") +
              ") { return QUIL_DONE; }");
}

}  // namespace

void QueryEmitter::EmitMergeKeyComparison(CodeWriter& writer, const ColumnDef& outer_key,
                                          const std::string& outer_row,
                                          const ColumnDef& inner_key,
                                          const std::string& inner_row,
                                          const std::string& result, QueryHelpers& helpers) {
  const std::string lhs = Field(outer_row, outer_key);
  const std::string rhs = Field(inner_row, inner_key);
  if (IsCharKey(outer_key) && IsCharKey(inner_key)) {
    helpers.UseCharKeyCompare();
    writer.Line("int32_t " + result + " = (int32_t)quil_key_char_cmp_(" + lhs + ", " +
                std::to_string(outer_key.ArrayLength()) + "U, " + rhs + ", " +
                std::to_string(inner_key.ArrayLength()) + "U);");
    return;
  }
  writer.Line("int32_t " + result + " = " + ScalarBefore(outer_key, lhs, inner_key, rhs, helpers) +
              " ? -1 : (" + ScalarBefore(inner_key, rhs, outer_key, lhs, helpers) + " ? 1 : 0);");
}

void QueryEmitter::EmitJoinKeyHash(CodeWriter& writer, const ColumnDef& key,
                                   const ColumnDef& other_key, const std::string& row,
                                   const std::string& hash) {
  const std::string field = Field(row, key);
  if (IsCharKey(key) && IsCharKey(other_key)) {
    // Equal keys agree on their common length; the rest of the longer one
    // is zero.
    const int32_t common = std::min(key.ArrayLength(), other_key.ArrayLength());
    writer.Line("uint32_t " + hash + " = quil_crc32c(0U, " + field + ", " +
                std::to_string(common) + "U);");
    return;
  }
  const std::string value = hash + "_key";
  if (QuillTypeExtensions::IsFloating(key.Type()) || QuillTypeExtensions::IsFloating(other_key.Type())) {
    // Adding +0.0 turns -0.0 into +0.0; every NaN takes one hash.
    writer.Line("double " + value + " = (double)(" + field + ") + 0.0;");
    writer.Line("uint32_t " + hash + " = " + value + " != " + value +
                " ? 0U : quil_crc32c(0U, &" + value + ", sizeof(" + value + "));");
    return;
  }
  // Every integer width and signedness hashes its value in 64 bits.
  writer.Line("int64_t " + value + " = (int64_t)(" + field + ");");
  writer.Line("uint32_t " + hash + " = quil_crc32c(0U, &" + value + ", sizeof(" + value + "));");
}

void QueryEmitter::EmitMergeJoinSelectNext(CodeWriter& writer, const QueryPlan& plan,
                                           const RowVarMap& row_vars, QueryHelpers& helpers) {
  const KeyedSides sides = Sides(plan, "Merge");
  const ParsedSelectQuery& select = *plan.Select;
  const TableAccess& outer = sides.outer;
  const TableAccess& inner = sides.inner;
  const ColumnDef& outer_key = sides.outer_key;
  const ColumnDef& inner_key = sides.inner_key;
  const RowVarMap none;
  const auto loop = writer.For(";;");
  EmitLimitTest(writer, select);
  {
    const auto fetch = writer.If("!iter->_outer_valid");
    EmitSelectAccessNext(writer, outer, "iter->_scan", "iter->_lookup_pending", "txn",
                         "iter->_outer_row", "", none, "iter->", plan, helpers, true);
    writer.Line("iter->_outer_valid = true;");
  }
  {
    const auto fetch = writer.If("!iter->_inner_valid");
    EmitSelectAccessNext(writer, inner, "iter->_inner_scan", "iter->_inner_lookup_pending", "txn",
                         "iter->_inner_row", "", none, "iter->", plan, helpers, true);
    writer.Line("iter->_inner_valid = true;");
  }
  EmitMergeKeyComparison(writer, outer_key, "iter->_outer_row", inner_key, "iter->_inner_row",
                         "_merge_cmp", helpers);
  // The inner key is unique: a match consumes the outer row only, so the
  // outer rows that share a key each meet it.
  writer.Line("if (_merge_cmp < 0) { iter->_outer_valid = false; continue; }");
  writer.Line("if (_merge_cmp > 0) { iter->_inner_valid = false; continue; }");
  if (select.Where) {
    writer.Line("if (!(" + EmitCheckedCondition(writer, select.Where, row_vars, plan, helpers) +
                ")) { iter->_outer_valid = false; continue; }");
  }
  EmitJoinOutput(writer, plan, FromRow(plan, row_vars), JoinedRow(plan, row_vars));
  if (select.Limit) LimitBound::EmitCount(writer, "iter->_limit", "iter->_count");
  writer.Line("iter->_outer_valid = false;");
  writer.Line("return QUIL_OK;");
}

void QueryEmitter::EmitHashJoinFillInnerBatch(CodeWriter& writer, const QueryPlan& plan,
                                              QueryHelpers& helpers) {
  const JoinPlan& join = RequirePlan(plan, "Hash", false);
  const TableAccess& inner = JoinAccessAt(plan, join.InnerAccessIndex);
  const ColumnDef& inner_key = KeyColumn(*inner.Table, *join.InnerKey);
  const ColumnDef& outer_key =
      join.OuterKey ? KeyColumn(*JoinAccessAt(plan, join.OuterAccessIndex).Table, *join.OuterKey)
                    : inner_key;
  const ColumnDef* primary = inner.Table->PrimaryKey();
  if (primary == nullptr) {
    throw InvalidOperationError("Table '" + inner.Table->Name() + "' has no primary key.");
  }
  const std::string pk = CNameHelper::CName(primary->Name());
  const std::string sb = SelectIteratorLayout::SortBufferMacro(plan);
  const std::string slots = "(" + sb + " * 2U)";
  const RowVarMap none;
  // The batch holds the smallest primary keys past the last batch, whatever
  // order the inner access yields them in: a bounded sorted insert over the
  // whole access. The boundary moves only when the batch is complete, so a
  // fill that fails is read again from the same place.
  writer.OpenBlock("");
  writer.Line("int64_t _fill_seen = 0;");
  writer.Line("iter->_inner_count = 0;");
  EmitSelectAccessOpen(writer, inner, "iter->_inner_scan", "iter->_inner_lookup_pending", "txn",
                       none, "iter->", plan, helpers);
  {
    const auto loop = writer.For(";;");
    writer.Line("quil_" + AccessTableC(inner) + "_row_t inner;");
    writer.Line("bool inner_done = false;");
    writer.Line("int32_t _at;");
    writer.Line("(void)memset(&inner, 0, sizeof(inner));");
    EmitSelectAccessNext(writer, inner, "iter->_inner_scan", "iter->_inner_lookup_pending", "txn",
                         "inner", "inner_done", none, "iter->", plan, helpers, false, "_fill_st");
    writer.Line("if (inner_done) { break; }");
    writer.Line("if (iter->_inner_boundary_valid && inner." + pk +
                " <= iter->_inner_boundary_pk) { continue; }");
    writer.Line("_fill_seen++;");
    writer.Line("_at = iter->_inner_count;");
    {
      const auto full = writer.If("_at == " + sb);
      writer.Line("if (inner." + pk + " > iter->_inner_rows[" + sb + " - 1]." + pk +
                  ") { continue; }");
      writer.Line("_at = " + sb + " - 1;");
    }
    {
      const auto shift = writer.While("_at > 0 && iter->_inner_rows[_at - 1]." + pk + " > inner." + pk);
      writer.Line("iter->_inner_rows[_at] = iter->_inner_rows[_at - 1];");
      writer.Line("_at--;");
    }
    writer.Line("iter->_inner_rows[_at] = inner;");
    writer.Line("if (iter->_inner_count < " + sb + ") { iter->_inner_count++; }");
  }
  writer.Line("iter->_inner_exhausted = _fill_seen <= (int64_t)" + sb + ";");
  {
    const auto more = writer.If("!iter->_inner_exhausted");
    writer.Line("iter->_inner_boundary_pk = iter->_inner_rows[iter->_inner_count - 1]." + pk + ";");
    writer.Line("iter->_inner_boundary_valid = true;");
  }
  writer.Line("(void)memset(iter->_hash_slots, 0xFF, sizeof(iter->_hash_slots));");
  {
    const auto build = writer.For("int32_t _i = 0; _i < iter->_inner_count; _i++");
    EmitJoinKeyHash(writer, inner_key, outer_key, "iter->_inner_rows[_i]", "_hash");
    writer.Line("uint32_t _slot = _hash % " + slots + ";");
    {
      const auto probe = writer.While("iter->_hash_slots[_slot] >= 0");
      writer.Line("_slot = (_slot + 1U) % " + slots + ";");
    }
    writer.Line("iter->_hash_slots[_slot] = _i;");
  }
  writer.CloseBlock("");
}

void QueryEmitter::EmitHashJoinSelectNext(CodeWriter& writer, const QueryPlan& plan,
                                          const RowVarMap& row_vars, QueryHelpers& helpers) {
  const KeyedSides sides = Sides(plan, "Hash");
  const ParsedSelectQuery& select = *plan.Select;
  const TableAccess& outer = sides.outer;
  const TableAccess& inner = sides.inner;
  const ColumnDef& outer_key = sides.outer_key;
  const ColumnDef& inner_key = sides.inner_key;
  const std::string slots = "(" + SelectIteratorLayout::SortBufferMacro(plan) + " * 2U)";
  const RowVarMap none;
  const auto loop = writer.For(";;");
  EmitLimitTest(writer, select);
  {
    const auto fetch = writer.If("!iter->_outer_valid");
    writer.Line("bool outer_done = false;");
    // Only a finished fill can leave the batch empty: a failed one is read
    // again below.
    writer.Line("if (iter->_inner_count == 0 && iter->_inner_exhausted) { return QUIL_DONE; }");
    {
      // The outer access has ended on this batch. Reopening it before the
      // fill keeps a failed fill or reopen repeatable: the next call comes
      // back here with the boundary unmoved.
      const auto ended = writer.If("iter->_outer_ended");
      writer.Line("if (iter->_inner_exhausted) { return QUIL_DONE; }");
      EmitSelectAccessOpen(writer, outer, "iter->_scan", "iter->_lookup_pending", "txn", none,
                           "iter->", plan, helpers);
      EmitHashJoinFillInnerBatch(writer, plan, helpers);
      writer.Line("iter->_outer_ended = false;");
      writer.Line("continue;");
    }
    EmitSelectAccessNext(writer, outer, "iter->_scan", "iter->_lookup_pending", "txn",
                         "iter->_outer_row", "outer_done", none, "iter->", plan, helpers, false);
    writer.Line("if (outer_done) { iter->_outer_ended = true; continue; }");
    EmitJoinKeyHash(writer, outer_key, inner_key, "iter->_outer_row", "_probe_hash");
    writer.Line("iter->_probe_slot = _probe_hash % " + slots + ";");
    writer.Line("iter->_probe_steps = 0U;");
    writer.Line("iter->_outer_valid = true;");
  }
  writer.Line("if (iter->_probe_steps >= " + slots + ") { iter->_outer_valid = false; continue; }");
  writer.Line("int32_t _existing = iter->_hash_slots[iter->_probe_slot];");
  writer.Line("if (_existing < 0) { iter->_outer_valid = false; continue; }");
  writer.Line("quil_" + AccessTableC(inner) + "_row_t inner = iter->_inner_rows[_existing];");
  EmitMergeKeyComparison(writer, outer_key, "iter->_outer_row", inner_key, "inner", "_hash_cmp",
                         helpers);
  // The position moves on before the row is judged: the next call resumes
  // behind it.
  writer.Line("iter->_probe_slot = (iter->_probe_slot + 1U) % " + slots + ";");
  writer.Line("iter->_probe_steps++;");
  writer.Line("if (_hash_cmp != 0) { continue; }");
  writer.Line("if (!(" + EmitCheckedCondition(writer, select.Joins.front().On, row_vars, plan, helpers) +
              ")) { continue; }");
  if (select.Where) {
    writer.Line("if (!(" + EmitCheckedCondition(writer, select.Where, row_vars, plan, helpers) + ")) { continue; }");
  }
  EmitJoinOutput(writer, plan, FromRow(plan, row_vars), JoinedRow(plan, row_vars));
  if (select.Limit) LimitBound::EmitCount(writer, "iter->_limit", "iter->_count");
  writer.Line("return QUIL_OK;");
}

}  // namespace quillmark
