// The per-group steps that every grouped pipeline shares: open a group from
// its first row, fold in a row, finish the group with AVG divided out and
// HAVING decided. NULL arguments are skipped as SQL does; SUM adds in 64
// bits and refuses to leave that range, as does the integer arithmetic of
// an argument or of HAVING.
#include <string>

#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

using Kind = GroupedAggregateFieldKind;

std::string Accum(const GroupedAggregateField& field) { return "iter->_accum." + field.FieldName; }

// Adds one known value to the running total. Integer totals are tested before the addition,
// because signed overflow is undefined in C and an unsigned sum would wrap; a double total is
// added without a test.
void EmitSumAdd(CodeWriter& writer, const GroupedAggregateField& field, const std::string& arg) {
  const std::string target = Accum(field);
  if (field.CType == "double") {
    writer.Line(target + " += (double)(" + arg + ");");
    return;
  }
  // Every SUM of the select list declares its _v.
  const auto own = writer.Block();
  if (field.CType == "int64_t") {
    writer.Line("int64_t _v = (int64_t)(" + arg + ");");
    // The bound is moved to the side that cannot overflow: with _v = 5 the value is refused once
    // the total exceeds INT64_MAX - 5, and with _v = -5 once it is below INT64_MIN + 5.
    writer.Line("if ((_v > 0 && " + target + " > INT64_MAX - _v) || (_v < 0 && " + target +
                " < INT64_MIN - _v)) { return QUIL_ERR_CONSTRAINT; }");
  } else {
    writer.Line("uint64_t _v = (uint64_t)(" + arg + ");");
    writer.Line("if (" + target + " > UINT64_MAX - _v) { return QUIL_ERR_CONSTRAINT; }");
  }
  writer.Line(target + " += _v;");
}

void EmitFold(CodeWriter& writer, const GroupedAggregateField& field, const std::string& arg) {
  const std::string target = Accum(field);
  const std::string& f = field.FieldName;
  switch (field.Kind) {
    case Kind::Count:
      writer.Line(target + "++;");
      break;
    case Kind::Sum:
      EmitSumAdd(writer, field, arg);
      break;
    case Kind::Avg:
      // AVG keeps its sum and count outside _accum; the division waits until the group is
      // finished.
      writer.Line("iter->_sum_" + f + " += (double)(" + arg + ");");
      writer.Line("iter->_count_" + f + "++;");
      break;
    // MIN and MAX land here, since the accumulate loop skips keys before folding. The first value
    // is taken whatever it is, because _valid_ is still false; for MIN, the values 7, 3, 5 leave
    // 3.
    default: {
      const std::string op = field.Kind == Kind::Min ? " < " : " > ";
      const auto own = writer.Block();
      writer.Line(field.CType + " _new_val = (" + field.CType + ")(" + arg + ");");
      writer.Line("if (!iter->_valid_" + f + " || _new_val" + op + target + ") { " + target +
                  " = _new_val; iter->_valid_" + f + " = true; }");
      break;
    }
  }
  // Runs under the guard for a known argument, so a group whose arguments are all NULL keeps the
  // true it was opened with.
  if (field.IsNullableOutput()) writer.Line("iter->_accum._is_null_" + f + " = false;");
}

}  // namespace

void QueryEmitter::EmitMultiPassGroupedAggregateInitGroup(
    CodeWriter& writer, const std::vector<GroupedAggregateField>& fields,
    const RowVarMap& row_vars, const std::string& param_prefix, const QueryPlan& plan) {
  // Clearing comes first, as it would wipe the keys and null flags written below; it also starts
  // COUNT and SUM at zero. The helpers of AVG, MIN and MAX live outside _accum, so they are reset
  // one by one. No row is folded here: the opening row still has to go through the accumulate
  // code.
  writer.Line("(void)memset(&iter->_accum, 0, sizeof(iter->_accum));");
  for (const auto& field : fields) {
    if (field.IsKey()) {
      EmitGroupedAggregateGroupInit(writer, field, row_vars, param_prefix, plan, "iter->_accum");
    }
  }
  for (const auto& field : fields) {
    if (field.IsNullableOutput()) writer.Line("iter->_accum._is_null_" + field.FieldName + " = true;");
  }
  for (const auto& field : fields) {
    if (field.Kind == Kind::Avg) {
      writer.Line("iter->_sum_" + field.FieldName + " = 0.0;");
      writer.Line("iter->_count_" + field.FieldName + " = 0;");
    } else if (field.Kind == Kind::Min || field.Kind == Kind::Max) {
      writer.Line("iter->_valid_" + field.FieldName + " = false;");
    }
  }
}

void QueryEmitter::EmitMultiPassGroupedAggregateAccumulate(
    CodeWriter& writer, const std::vector<GroupedAggregateField>& fields,
    const RowVarMap& row_vars, const std::string& param_prefix, const QueryPlan& plan,
    const std::optional<std::string>& absent_alias, QueryHelpers& helpers) {
  for (const auto& field : fields) {
    if (field.IsKey()) continue;
    const Guard guard = BuildGroupedAggregateUpdateCondition(field, row_vars, param_prefix, plan,
                                                             absent_alias, helpers);
    // An argument from the absent side of a join adds nothing, so neither its arithmetic nor its
    // overflow test is written.
    if (guard.IsNever()) continue;
    // The overflow test is written inside the guard, so it does not run for a NULL argument.
    EmitAccumulateGuarded(writer, guard, [&] {
      // COUNT reads only whether its argument is known, but an argument
      // whose arithmetic leaves 64 bits fails the query all the same.
      const std::string arg =
          field.AggregateArg ? EmitCheckedExpr(writer, field.AggregateArg, row_vars, param_prefix,
                                               plan, helpers)
                             : "";
      EmitFold(writer, field, arg);
    });
  }
}

void QueryEmitter::EmitAccumulateGuarded(CodeWriter& writer, const Guard& guard,
                                         const std::function<void()>& statements) {
  if (guard.IsNever()) return;
  // The braces below are written even without a condition, which keeps the locals of one field
  // apart from those of the next.
  if (!guard.IsAlways()) writer.Line("if (" + guard.Expr + ")");
  writer.Line("{");
  writer.SetIndentLevel(writer.IndentLevel() + 1);
  statements();
  writer.SetIndentLevel(writer.IndentLevel() - 1);
  writer.Line("}");
}

void QueryEmitter::EmitMultiPassGroupedAggregateFinalizeAndEmit(
    CodeWriter& writer, const std::string& name, const QueryPlan& plan,
    const std::vector<GroupedAggregateField>& fields,
    const GroupedAggregateReferenceMap& references, bool return_row, QueryHelpers& helpers) {
  writer.Line("quil_query_" + name + "_row_t _fin = iter->_accum;");
  for (const auto& field : fields) {
    if (field.Kind != Kind::Avg) continue;
    const std::string& f = field.FieldName;
    // A sum of 9.0 over 2 values gives 4.5; a count of zero gives 0.0 instead of a division by
    // zero. The result goes to the copy, so the accumulators keep their raw state.
    writer.Line("_fin." + f + " = iter->_count_" + f + " > 0 ? (double)(iter->_sum_" + f +
                " / (double)iter->_count_" + f + ") : 0.0;");
  }
  std::string having_ok = "true";
  if (const ExprPtr& having = plan.Select->Having) {
    // HAVING reads _fin, so it must follow the AVG division; its overflow test is written ahead of
    // the _having_ok line.
    having_ok = "(" +
                EmitCheckedGroupedAggregateExpr(writer, having, "_fin", "iter->", references, plan,
                                                helpers) +
                ")";
  }
  writer.Line("bool _having_ok = " + having_ok + ";");
  // A rejected group falls through to whatever the caller writes next.
  if (return_row) writer.Line("if (_having_ok) { *out_row = _fin; return QUIL_OK; }");
}

}  // namespace quillmark
