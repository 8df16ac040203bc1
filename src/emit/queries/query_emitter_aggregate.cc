// The one-table aggregate SELECT without GROUP BY: open folds the whole
// input into the accumulators, next hands out the one row. NULL arguments
// are skipped as SQL does, SUM adds in 64 bits with its overflow refused,
// as is that of an argument's integer arithmetic, and LIMIT takes its
// bound like every other pipeline.
#include <optional>
#include <string>

#include "core/emit/c_name_helper.h"
#include "core/model/quill_type_extensions.h"
#include "emit/layout/agg_field_builder.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/limit_bound.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

// Names one accumulator field of the iterator. AVG keeps _sum and _n, the other kinds keep _acc,
// and all but COUNT and AVG add _valid, which tells whether _acc holds a value. EmitInit,
// EmitUpdate and EmitCopyOut have to agree on these suffixes.
std::string Acc(const AggField& field, const std::string& suffix) {
  return "iter->_" + field.FieldName + suffix;
}

// The C condition under which the output reads a value from row `outer`.
// An argument that is no column (COUNT's) is read only for whether it is
// known; integer arithmetic of it that leaves 64 bits still fails open.
std::string ArgumentKnown(CodeWriter& writer, const AggField& field, const QueryPlan& plan,
                          const RowVarMap& rows, QueryHelpers& helpers) {
  // COUNT without an argument counts every row. EmitUpdate compares the result with the exact text
  // "1" to leave out the if around the update.
  if (field.Kind == AggKind::Count && !field.Arg) return "1";
  if (field.Column == nullptr) {
    (void)QueryEmitter::EmitCheckedExpr(writer, field.Arg, rows, "iter->", plan, helpers);
    // The value text returned by the checked call above is dropped; that call is made for the
    // checks it writes. Whether the row counts depends on this validity alone.
    return QueryEmitter::EmitExprValidity(field.Arg, rows, "iter->", plan, helpers).ToExpr();
  }
  const std::string is_null =
      QueryEmitter::RowKeyNullExpr(*plan.Accesses.front().Table, *field.Column, "outer");
  // RowKeyNullExpr gives the literal "false" for a column that cannot be NULL, and then no test is
  // needed.
  return is_null == "false" ? "1" : "!" + is_null;
}

// Written into open ahead of the scan. Where _valid starts false, the 0 in _acc is only a filler,
// so an input without rows ends as NULL, while COUNT ends as a true 0.
void EmitInit(CodeWriter& writer, const AggField& field) {
  switch (field.Kind) {
    case AggKind::Count:
      writer.Line(Acc(field, "_acc") + " = 0;");
      return;
    case AggKind::Avg:
      writer.Line(Acc(field, "_sum") + " = 0.0;");
      writer.Line(Acc(field, "_n") + " = 0;");
      return;
    default:
      writer.Line(Acc(field, "_acc") + " = 0;");
      writer.Line(Acc(field, "_valid") + " = false;");
      return;
  }
}

void EmitSumUpdate(CodeWriter& writer, const AggField& field, const std::string& value) {
  const std::string acc = Acc(field, "_acc");
  // Every SUM of the select list declares its _v.
  const auto own = writer.Block();
  if (field.CType == "double") {
    writer.Line(acc + " += (double)" + value + ";");
  } else if (field.CType == "int64_t") {
    writer.Line("int64_t _v = (int64_t)" + value + ";");
    // Tests before adding, because signed overflow is undefined in C. The sign tests keep the
    // subtraction itself in range: with the sum at INT64_MAX - 2, a _v of 3 is refused since the
    // sum exceeds INT64_MAX - 3, while a _v of 2 passes and gives exactly INT64_MAX.
    const auto overflow = writer.If("(_v > 0 && " + acc + " > INT64_MAX - _v) || (_v < 0 && " +
                                    acc + " < INT64_MIN - _v)");
    writer.Line("return QUIL_ERR_CONSTRAINT;");
  } else {
    writer.Line("uint64_t _v = (uint64_t)" + value + ";");
    // Unsigned addition would wrap silently, so the room left above the sum is compared first; a
    // _v of 0 always passes.
    const auto overflow = writer.If(acc + " > UINT64_MAX - _v");
    writer.Line("return QUIL_ERR_CONSTRAINT;");
  }
  // Stands outside the branches so that the block of the overflow test is closed and the addition
  // runs only when the test did not return.
  if (field.CType != "double") writer.Line(acc + " += _v;");
  // Reached only for a row whose argument is known, so a SUM over nothing but NULLs stays NULL
  // instead of 0.
  writer.Line(Acc(field, "_valid") + " = true;");
}

void EmitUpdate(CodeWriter& writer, const AggField& field, const QueryPlan& plan,
                const RowVarMap& rows, QueryHelpers& helpers) {
  // Has to come before the if below is opened: it may write checking statements, and these must
  // run for each row that passed WHERE, not only for rows whose argument is known.
  const std::string known = ArgumentKnown(writer, field, plan, rows, helpers);
  const std::string value =
      field.Column ? "outer." + CNameHelper::CName(field.Column->Name()) : std::string();
  if (field.Kind == AggKind::Plain) {
    // The value of the last row that passed WHERE, NULL included.
    writer.Line(Acc(field, "_valid") + " = " + (known == "1" ? "true" : "(" + known + ")") + ";");
    writer.Line(Acc(field, "_acc") + " = " + value + ";");
    return;
  }
  // Held in an optional so that the if, when there is one, stays open around whichever update the
  // switch writes and closes on return.
  std::optional<CodeWriter::BlockScope> taken;
  if (known != "1") taken.emplace(writer.If(known));
  switch (field.Kind) {
    case AggKind::Count:
      writer.Line(Acc(field, "_acc") + "++;");
      return;
    case AggKind::Sum:
      EmitSumUpdate(writer, field, value);
      return;
    case AggKind::Avg:
      writer.Line(Acc(field, "_sum") + " += (double)" + value + ";");
      writer.Line(Acc(field, "_n") + "++;");
      return;
    default: {
      const std::string op = field.Kind == AggKind::Min ? " < " : " > ";
      // Only MIN and MAX get here, as a plain column returned earlier. The first known value is
      // taken because _valid is still false: MIN over 7, 3, 5 stores 7, then 3, and leaves 3 in
      // place.
      const auto better = writer.If("!" + Acc(field, "_valid") + " || " + value + op +
                                    Acc(field, "_acc"));
      writer.Line(Acc(field, "_acc") + " = " + value + ";");
      writer.Line(Acc(field, "_valid") + " = true;");
      return;
    }
  }
}

void EmitCopyOut(CodeWriter& writer, const AggField& field) {
  const std::string out = "out_row->" + field.FieldName;
  switch (field.Kind) {
    case AggKind::Count:
      writer.Line(out + " = " + Acc(field, "_acc") + ";");
      return;
    case AggKind::Avg:
      // AVG has no _valid; a count of zero serves as its NULL test and also guards the division in
      // the next statement. A sum of 10.0 over 4 values gives 2.5.
      writer.Line("out_row->_is_null_" + field.FieldName + " = " + Acc(field, "_n") + " == 0;");
      writer.Line(out + " = " + Acc(field, "_n") + " > 0 ? " + Acc(field, "_sum") + " / (double)" +
                  Acc(field, "_n") + " : 0.0;");
      return;
    default:
      // The value is copied even when the flag says NULL, so a reader of the row has to look at
      // the flag first.
      writer.Line("out_row->_is_null_" + field.FieldName + " = !" + Acc(field, "_valid") + ";");
      writer.Line(out + " = " + Acc(field, "_acc") + ";");
      return;
  }
}

}  // namespace

// Declares the struct that next fills. EmitCopyOut writes an _is_null_ flag for every kind but
// COUNT, so the fields declared here have to match that choice.
void QueryEmitter::EmitAggregateRowType(CodeWriter& writer, const std::vector<AggField>& fields,
                                        const std::string& name) {
  writer.Line("typedef struct");
  writer.Line("{");
  writer.SetIndentLevel(writer.IndentLevel() + 1);
  for (const auto& field : fields) {
    writer.Line(field.CType + " " + field.FieldName + ";");
    // True when no row gave the output a value: SQL's NULL.
    if (field.Nullable()) writer.Line("bool _is_null_" + field.FieldName + ";");
  }
  writer.SetIndentLevel(writer.IndentLevel() - 1);
  writer.Line("} quil_query_" + name + "_row_t;");
}

// Picks out the case in which EmitSumUpdate writes a return of QUIL_ERR_CONSTRAINT: a SUM kept in
// an integer. A double SUM has no such return, and AVG adds in double.
bool QueryEmitter::AggregateSumMayOverflow(const std::vector<AggField>& fields) {
  for (const auto& field : fields) {
    if (field.Kind == AggKind::Sum && field.CType != "double") return true;
  }
  return false;
}

void QueryEmitter::EmitAggregateSelectSource(CodeWriter& writer, const QueryPlan& plan,
                                             const std::string& name,
                                             const std::vector<AggField>& fields,
                                             QueryHelpers& helpers) {
  const ParsedSelectQuery& select = *plan.Select;
  const TableAccess& access = plan.Accesses.front();
  const RowVarMap rows = BuildRowVars(select);
  const std::string params = BuildParamList(plan.Parameters);
  writer.Line("quil_status_t quil_query_" + name + "_open(quil_txn_t *txn" +
              (params.empty() ? "" : ", " + params) + ", quil_query_" + name + "_iter_t *iter_)");
  writer.OpenBlock("");
  EmitFunctionEntry(writer, name);
  EmitTxnStamp(writer);
  // A failed open leaves no row behind: the row exists once the whole input
  // has been folded in.
  writer.Line("iter->_done = true;");
  // Must precede the access and WHERE, whose expressions read the parameters through "iter->".
  EmitCopyParamsToIter(writer, plan.Parameters);
  for (const auto& field : fields) EmitInit(writer, field);
  if (select.Limit) LimitBound::EmitInit(writer, plan, "", "iter->_limit", "iter->_count");
  // The scan state is local to open, not part of the iterator, since the scan starts and ends
  // within this one call.
  if (const auto type = GetAccessIteratorType(access)) writer.Line(*type + " _scan;");
  if (AccessNeedsLookupPending(access)) writer.Line("bool _lookup_pending;");
  // The row map is empty because no row has been read when the first access opens.
  EmitSelectAccessOpen(writer, access, "_scan", "_lookup_pending", "txn", RowVarMap(), "iter->",
                       plan, helpers);
  writer.Line("bool _scan_done = false;");
  {
    const auto loop = writer.For(";;");
    writer.Line("quil_" + CNameHelper::CName(access.Table->Name()) + "_row_t outer;");
    // Loop mode (direct is false): the end of the input must set _scan_done and leave the loop,
    // since returning QUIL_DONE here would skip the statements that make the row available.
    EmitSelectAccessNext(writer, access, "_scan", "_lookup_pending", "txn", "outer", "_scan_done",
                         rows, "iter->", plan, helpers, false);
    writer.Line("if (_scan_done) { break; }");
    if (select.Where) {
      // The argument is evaluated before the if is written, so any checks of the WHERE expression
      // stand in front of it.
      const auto rejected = writer.If(
          "!(" + EmitCheckedExpr(writer, select.Where, rows, "iter->", plan, helpers) + ")");
      writer.Line("continue;");
    }
    for (const auto& field : fields) EmitUpdate(writer, field, plan, rows, helpers);
  }
  // Every earlier return, such as a failed scan or an overflowing SUM, leaves _done true, so next
  // then reports QUIL_DONE and not a half-folded row.
  writer.Line("iter->_done = false;");
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();

  EmitStreamingNextFrame(writer, name, [&] {
    std::string finished = "iter->_done";
    if (select.Limit) finished += " || (" + LimitBound::Reached("iter->_limit", "iter->_count") + ")";
    {
      const auto done = writer.If(finished);
      writer.Line("return QUIL_DONE;");
    }
    // Set when the row is handed out, so the second call to next ends.
    writer.Line("iter->_done = true;");
    for (const auto& field : fields) EmitCopyOut(writer, field);
    if (select.Limit) LimitBound::EmitCount(writer, "iter->_limit", "iter->_count");
    writer.Line("return QUIL_OK;");
  });
}

}  // namespace quillmark
