// GROUP BY with aggregates over a nested-loop join of two tables, grouped
// by columns of the outer side. The outer rows come in (group columns,
// primary key) order, a buffer per pass as in the one-table form; each one
// opens the inner access and folds every pair that meets ON and WHERE into
// its group. An unmatched outer row of an outer join is folded in with the
// inner side missing (its columns NULL) when WHERE holds for it. A group
// that nothing was folded into is no group, whatever the join type.
//
// A pass counts only once it has completed, and so does the fold of one
// outer row: the group state is saved before the fold, put back when an
// error ends it, and the row stays the next one, so the next call folds
// it again from the start and no pair is ever counted twice.
#include <optional>
#include <string>
#include <vector>

#include "core/emit/c_name_helper.h"
#include "core/emit/invalid_operation_error.h"
#include "core/model/name_compare.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/group_pass_emitter.h"
#include "emit/queries/query_emitter.h"
#include "emit/queries/select_shape_check.h"

namespace quillmark {
namespace {

using Passes = GroupPassEmitter;
using Kind = GroupedAggregateFieldKind;

std::string RowType(const TableAccess& access) {
  return "quil_" + CNameHelper::CName(access.Table->Name()) + "_row_t";
}

std::string FoldFunction(const std::string& name) { return "quil_query_" + name + "_fold_"; }

struct Sides {
  JoinPlan join;
  const TableAccess* outer = nullptr;
  const TableAccess* inner = nullptr;
  JoinType type = JoinType::Inner;
};

Sides SidesOf(const QueryPlan& plan) {
  if (plan.Select->Joins.size() != 1) {
    throw InvalidOperationError(
        "Multi-pass join grouped aggregate supports single-join queries only.");
  }
  Sides sides;
  sides.join = SelectPipelineChoice::EffectiveJoinPlan(plan);
  sides.outer = &plan.Accesses.at(static_cast<size_t>(sides.join.OuterAccessIndex));
  sides.inner = &plan.Accesses.at(static_cast<size_t>(sides.join.InnerAccessIndex));
  sides.type = plan.Select->Joins.front().JoinType;
  return sides;
}

// The rows of a pair: the outer side's in outer_row, the inner side's in
// inner, each bound to its table by name.
RowVarMap PairRows(const QueryPlan& plan, const Sides& sides, const std::string& outer_row,
                   const std::string& inner_row) {
  const bool outer_is_from = QueryEmitter::IsFromAccess(*plan.Select, *sides.outer);
  return QueryEmitter::BuildJoinRowVars(*plan.Select, sides.join,
                                        outer_is_from ? outer_row : inner_row,
                                        outer_is_from ? inner_row : outer_row);
}

// The inner rows that no outer row meets would be groups of their own in
// a FULL join, which the passes over the outer side never see.
void CheckShape(const QueryPlan& plan, const Sides& sides) {
  if (sides.type == JoinType::Full) {
    SelectShapeCheck::Refuse(plan, "GROUP BY on a join needs aggregates, plain GROUP BY columns "
                                   "and no FULL JOIN");
  }
}

// One outer row folded into the open group: the group opened from it when
// none is, then every inner row that meets ON, folded when it passes WHERE;
// for an outer join, with no inner row meeting ON, the row with its inner
// side missing, folded when WHERE holds for that.
void EmitFoldFunction(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                      const Sides& sides, const std::vector<GroupedAggregateField>& fields,
                      QueryHelpers& helpers) {
  const ParsedSelectQuery& select = *plan.Select;
  const RowVarMap pair = PairRows(plan, sides, "outer_row", "inner");
  RowVarMap inner_open;
  inner_open.Set(sides.outer->NameInQuery(), "iter->_outer_row");
  inner_open.Set(sides.outer->Table->Name(), "iter->_outer_row");
  inner_open.Set("", "iter->_outer_row");
  writer.Line("static quil_status_t " + FoldFunction(name) + "(quil_txn_t *txn, " +
              Passes::ImplType(name) + " *iter)");
  writer.OpenBlock("");
  writer.Line(RowType(*sides.outer) + " outer_row = iter->_rows[iter->_row_idx];");
  {
    const auto first = writer.If("!iter->_group_valid");
    writer.Line("iter->_group_valid = true;");
    writer.Line("iter->_group_has_matches = false;");
    QueryEmitter::EmitMultiPassGroupedAggregateInitGroup(writer, fields, pair, "iter->", plan);
  }
  writer.Line("iter->_outer_row = outer_row;");
  QueryEmitter::EmitSelectAccessOpen(writer, *sides.inner, "iter->_inner_scan",
                                     "iter->_inner_lookup_pending", "txn", inner_open, "iter->",
                                     plan, helpers);
  const bool outer_join = sides.type != JoinType::Inner;
  if (outer_join) writer.Line("bool _inner_had_match = false;");
  {
    const auto loop = writer.For(";;");
    writer.Line(RowType(*sides.inner) + " inner;");
    writer.Line("(void)memset(&inner, 0, sizeof(inner));");
    writer.Line("bool inner_done = false;");
    QueryEmitter::EmitSelectAccessNext(writer, *sides.inner, "iter->_inner_scan",
                                       "iter->_inner_lookup_pending", "txn", "inner", "inner_done",
                                       inner_open, "iter->", plan, helpers, false);
    writer.Line("if (inner_done) { break; }");
    if (const ExprPtr& on = select.Joins.front().On) {
      const auto mismatch = writer.If(
          "!(" + QueryEmitter::EmitCheckedCondition(writer, on, pair, plan, helpers) + ")");
      writer.Line("continue;");
    }
    // A pair that meets ON makes the outer row matched, whatever WHERE says.
    if (outer_join) writer.Line("_inner_had_match = true;");
    if (select.Where) {
      const auto rejected = writer.If(
          "!(" + QueryEmitter::EmitCheckedCondition(writer, select.Where, pair, plan, helpers) +
          ")");
      writer.Line("continue;");
    }
    QueryEmitter::EmitMultiPassGroupedAggregateAccumulate(writer, fields, pair, "iter->", plan,
                                                          std::nullopt, helpers);
    writer.Line("iter->_group_has_matches = true;");
  }
  if (outer_join) {
    const auto unmatched = writer.If("!_inner_had_match");
    // The missing side reads as NULL: WHERE and every aggregate argument see
    // SQL's NULL-extended row, not zeros.
    RowVarMap missing = pair;
    missing.SetAbsent(sides.inner->NameInQuery());
    missing.SetAbsent(sides.inner->Table->Name());
    std::optional<CodeWriter::BlockScope> kept;
    if (select.Where) {
      kept.emplace(writer.If(
          QueryEmitter::EmitCheckedCondition(writer, select.Where, missing, plan, helpers)));
    }
    QueryEmitter::EmitMultiPassGroupedAggregateAccumulate(writer, fields, missing, "iter->", plan,
                                                          sides.inner->NameInQuery(), helpers);
    writer.Line("iter->_group_has_matches = true;");
  }
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
}

// The running state of the open group beside its row: per AVG field its
// sum and count, per MIN and MAX field whether a value has been seen.
struct StateMember {
  std::string type;
  std::string name;
  std::string zero;
};

std::vector<StateMember> GroupState(const std::vector<GroupedAggregateField>& fields) {
  std::vector<StateMember> state;
  for (const auto& field : fields) {
    const std::string& f = field.FieldName;
    if (field.Kind == Kind::Avg) {
      state.push_back({"double", "_sum_" + f, "0.0"});
      state.push_back({"int64_t", "_count_" + f, "0"});
    } else if (field.Kind == Kind::Min || field.Kind == Kind::Max) {
      state.push_back({"bool", "_valid_" + f, "false"});
    }
  }
  return state;
}

// The group state that one outer row's fold changes, saved into locals and
// put back when the fold fails.
void EmitSaveGroup(CodeWriter& writer, const std::string& name,
                   const std::vector<GroupedAggregateField>& fields) {
  writer.Line("quil_query_" + name + "_row_t _saved_accum = iter->_accum;");
  writer.Line("bool _saved_group_valid = iter->_group_valid;");
  writer.Line("bool _saved_has_matches = iter->_group_has_matches;");
  for (const auto& member : GroupState(fields)) {
    writer.Line(member.type + " _saved" + member.name + " = iter->" + member.name + ";");
  }
}

void EmitRestoreGroup(CodeWriter& writer, const std::vector<GroupedAggregateField>& fields) {
  writer.Line("iter->_accum = _saved_accum;");
  writer.Line("iter->_group_valid = _saved_group_valid;");
  writer.Line("iter->_group_has_matches = _saved_has_matches;");
  for (const auto& member : GroupState(fields)) {
    writer.Line("iter->" + member.name + " = _saved" + member.name + ";");
  }
}

}  // namespace

void QueryEmitter::EmitMultiPassJoinGroupedAggregateIteratorImplType(CodeWriter& writer,
                                                                     const QueryPlan& plan,
                                                                     const std::string& name,
                                                                     int32_t stack_budget) {
  CheckShape(plan, SidesOf(plan));
  const auto layout =
      SelectIteratorLayout::Build(plan, SelectPipelineChoice::Evaluate(plan),
                                  SelectPipeline::GroupedJoinAggregate, plan.SortBufferRows);
  EmitSelectIteratorImplType(writer, *layout, name);
  EmitIteratorBudgetAssert(writer, plan, *layout, name, stack_budget);
}

std::string QueryEmitter::BuildMultiPassJoinGroupedAggregateIteratorSizeExpr(
    const QueryPlan& plan) {
  SidesOf(plan);
  return SelectIteratorLayout::Build(plan, SelectPipelineChoice::Evaluate(plan),
                                     SelectPipeline::GroupedJoinAggregate, plan.SortBufferRows)
      ->SizeExpr();
}

void QueryEmitter::EmitMultiPassJoinGroupedAggregateSelectSource(CodeWriter& writer,
                                                                 const QueryPlan& plan,
                                                                 const std::string& name,
                                                                 QueryHelpers& helpers) {
  const Sides sides = SidesOf(plan);
  CheckShape(plan, sides);
  CheckJoinSides(plan, sides.join);
  const auto fields = BuildGroupedAggregateFields(plan);
  const auto references = BuildGroupedAggregateReferenceMap(fields);
  Passes::EmitPass(writer, plan, name, helpers, "iter->_pass_pending", false);
  EmitFoldFunction(writer, plan, name, sides, fields, helpers);

  Passes::EmitOpenHead(writer, plan, name);
  writer.Line("iter->_boundary_valid = false;");
  writer.Line("iter->_group_valid = false;");
  writer.Line("iter->_group_has_matches = false;");
  // Every fold saves the group state first, also before the first group
  // opens: it must hold values by then.
  writer.Line("(void)memset(&iter->_accum, 0, sizeof(iter->_accum));");
  for (const auto& member : GroupState(fields)) {
    writer.Line("iter->" + member.name + " = " + member.zero + ";");
  }
  writer.Line("return " + Passes::PassFunction(name) + "(txn, iter);");
  writer.CloseBlock("");
  writer.Blank();

  const RowVarMap candidate = PairRows(plan, sides, "(*_cand)", "(*_cand)");
  EmitStreamingNextFrame(writer, name, [&] {
    Passes::EmitLimitReached(writer, plan);
    Passes::EmitRerunPending(writer, "iter->_pass_pending", Passes::PassFunction(name));
    const auto loop = writer.For(";;");
    writer.Line("bool _scan_done = false;");
    Passes::EmitRefill(writer, plan, name, "_scan_done = true; break;");
    writer.Line("bool _group_ends = _scan_done;");
    {
      const auto peek = writer.If("!_scan_done && iter->_group_valid");
      writer.Line(RowType(*sides.outer) + " *_cand = &iter->_rows[iter->_row_idx];");
      EmitGroupedAggregateKeyEquals(writer, fields, candidate, plan, "iter->_accum", "_same_group",
                                    helpers);
      writer.Line("_group_ends = !_same_group;");
    }
    {
      // A finished group is handed out before its successor's first row is
      // folded, which the next call does. A HAVING whose arithmetic fails
      // leaves the group open, so that the next call finishes it again and
      // fails again.
      const auto finished = writer.If("_group_ends && iter->_group_valid");
      {
        const auto reached = writer.If("iter->_group_has_matches");
        EmitMultiPassGroupedAggregateFinalizeAndEmit(writer, name, plan, fields, references,
                                                     false, helpers);
        writer.Line("iter->_group_valid = false;");
        const auto kept = writer.If("_having_ok");
        Passes::EmitHandOut(writer, plan, "_fin");
      }
      writer.Line("iter->_group_valid = false;");
    }
    writer.Line("if (_scan_done) { return QUIL_DONE; }");
    EmitSaveGroup(writer, name, fields);
    writer.Line("quil_status_t _fold_st = " + FoldFunction(name) + "(txn, iter);");
    {
      const auto failed = writer.If("_fold_st != QUIL_OK");
      EmitRestoreGroup(writer, fields);
      writer.Line("return _fold_st;");
    }
    writer.Line("iter->_row_idx++;");
  });
}

}  // namespace quillmark
