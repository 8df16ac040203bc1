// The grouped-aggregate field model as C text: the group row type, the
// names HAVING and ORDER BY find its members by, HAVING over finished rows,
// the ranking of rows by ORDER BY, and the key equality and key copy that
// tell which group an input row belongs to.
#include <string>

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "emit/layout/grouped_aggregate_field_builder.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/expr_translator.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

using Builder = GroupedAggregateFieldBuilder;
using Kind = GroupedAggregateFieldKind;

// Without a flag the constant false stands in, so the text fits any C condition. As the target of
// an assignment it needs a field that has the flag.
std::string NullFlag(const std::string& row, const GroupedAggregateField& field) {
  return field.HasNullFlag() ? row + "._is_null_" + field.FieldName : "false";
}

// The input row variable of a resolved column.
std::string RowOf(const ResolvedQueryColumn& column, const RowVarMap& row_vars) {
  // The name used in the query is tried before the table name, which keeps the two sides of a
  // self-join apart; the unnamed entry and then the literal row are the fallbacks.
  if (const std::string* row = row_vars.Find(column.Access->NameInQuery())) return *row;
  if (const std::string* row = row_vars.Find(column.Access->Table->Name())) return *row;
  if (const std::string* row = row_vars.Find("")) return *row;
  return "row";
}

std::string CurrentValue(const GroupedAggregateField& field, const RowVarMap& row_vars) {
  return RowOf(field.Column, row_vars) + "." + CNameHelper::CName(field.Column.Column->Name());
}

std::string CurrentNull(const GroupedAggregateField& field, const RowVarMap& row_vars) {
  return QueryEmitter::RowKeyNullExpr(*field.Column.Access->Table, *field.Column.Column,
                                      RowOf(field.Column, row_vars));
}

// A member of the finished row as a translated operand, typed by what it
// holds; NULL while its flag is set.
TranslatedValue FieldOperand(const GroupedAggregateField& field, const std::string& row_var) {
  TranslatedValue value;
  value.Text = row_var + "." + field.FieldName;
  if (field.HasNullFlag()) value.Valid = Guard::When("!" + NullFlag(row_var, field));
  const ColumnDef column = QueryEmitter::GroupedAggregateOrderColumn(field);
  // A key with a text length of, say, 16 becomes a text operand of width 16U; everything else gets
  // a number kind from its column type.
  if (field.KeyTextLength() > 0) {
    value.Kind = OperandKind::Text;
    value.Width = std::to_string(field.KeyTextLength()) + "U";
  } else {
    // The column type alone can be too narrow: a SUM over a 32-bit column stored as int64_t still
    // carries that column's type here. The magnitude is therefore set to 63 bits, or 64 for
    // uint64_t, to match what the member can hold.
    ExprTranslator::SetNumberKind(value, column.Type());
    // A SUM is as wide as its member's C type, whatever column it sums.
    if (value.Kind == OperandKind::Integer && field.CType == "int64_t") value.MagnitudeBits = 63;
    if (value.Kind == OperandKind::Integer && field.CType == "uint64_t") value.MagnitudeBits = 64;
  }
  return value;
}

[[noreturn]] void RefuseExpr(const QueryPlan& plan, const QueryExpr& expr) {
  Builder::Refuse(plan, "Grouped aggregate expression '" + expr.ToString() +
                            "' is not supported by the emitter.");
}

// Operators that have a C form over group rows; LIKE and IN have none.
void CheckOperators(const QueryPlan& plan, const ExprPtr& expr) {
  if (const auto* binary = expr->As<BinaryExpr>()) {
    const std::string& op = binary->Op;
    if (op == "LIKE" || op == "NOT LIKE" || op == "IN" || op == "NOT IN") RefuseExpr(plan, *expr);
    CheckOperators(plan, binary->Left);
    // The null tests have one operand, on the left, so the right side is not visited.
    if (op != "IS NULL" && op != "IS NOT NULL") CheckOperators(plan, binary->Right);
  } else if (const auto* unary = expr->As<UnaryExpr>()) {
    CheckOperators(plan, unary->Operand);
  } else if (const auto* alias = expr->As<AliasExpr>()) {
    CheckOperators(plan, alias->Expr);
  } else if (const auto* call = expr->As<FunctionCallExpr>()) {
    // Arguments are followed for COALESCE alone. An aggregate call is looked up whole and its
    // argument is worked out on input rows, so the operators inside it do not matter here.
    if (call->Name == "COALESCE") {
      for (const auto& argument : call->Args) CheckOperators(plan, argument);
    }
  }
}

// Returns null for anything but a column or an aggregate call, and for names the map does not
// know; both callers then refuse the query.
const GroupedAggregateField* FindReference(const ExprPtr& expr,
                                           const GroupedAggregateReferenceMap& references) {
  if (const auto* ref = expr->As<ColumnRefExpr>()) {
    const GroupedAggregateField* field = references.Find(expr->ToString());
    // An unqualified name gets a second try by bare column name. A qualified one must be found as
    // written, so t.a does not fall back to a.
    if (field == nullptr && !ref->Table) field = references.Find(ref->Column);
    return field;
  }
  const auto* call = expr->As<FunctionCallExpr>();
  if (call != nullptr && QueryEmitter::IsAggregateFunctionName(call->Name)) {
    return references.Find(expr->ToString());
  }
  return nullptr;
}

}  // namespace

bool QueryEmitter::IsAggregateFunctionName(const std::string& name) {
  return Builder::IsAggregateFunctionName(name);
}

std::vector<GroupedAggregateField> QueryEmitter::BuildGroupedAggregateFields(const QueryPlan& plan) {
  return Builder::Build(plan);
}

GroupedAggregateField QueryEmitter::BuildGroupedAggregateField(
    const QueryPlan& plan, const ExprPtr& call, const std::optional<std::string>& alias) {
  return Builder::BuildField(plan, call, alias);
}

GroupedAggregateField QueryEmitter::BuildGroupedAggregateMinMaxField(
    const QueryPlan& plan, const std::string& field_name, GroupedAggregateFieldKind kind,
    const ExprPtr& call, const std::optional<std::string>& alias, const ResolvedQueryColumn& column,
    const ExprPtr& argument) {
  return Builder::BuildMinMaxField(plan, field_name, kind, call, alias, column, argument);
}

void QueryEmitter::CollectExtraAggregateRefs(const QueryPlan& plan, const ExprPtr& expr,
                                             std::vector<GroupedAggregateField>& fields) {
  Builder::CollectExtraAggregateRefs(plan, expr, fields);
}

ResolvedQueryColumn QueryEmitter::ResolveQueryColumn(const QueryPlan& plan,
                                                     const ColumnRefExpr& column) {
  return Builder::ResolveQueryColumn(plan, column);
}

GroupedAggregateReferenceMap QueryEmitter::BuildGroupedAggregateReferenceMap(
    const std::vector<GroupedAggregateField>& fields) {
  GroupedAggregateReferenceMap references;
  for (const auto& field : fields) {
    // A field that is not output gets no name here, so a lookup by its expression cannot find it
    // through this field.
    if (!field.IsOutput) continue;
    references.Add(field.ExprKey, field);
    if (field.AliasName) references.Add(*field.AliasName, field);
    // A key column answers to more names: a key on city of access c is found as city and as
    // c.city, besides its expression text and any alias.
    if (field.IsKey() && field.Column.Column != nullptr) {
      references.Add(field.Column.Column->Name(), field);
      references.Add(field.Column.Access->NameInQuery() + "." + field.Column.Column->Name(), field);
    }
  }
  return references;
}

void QueryEmitter::EmitGroupedAggregateRowType(CodeWriter& writer,
                                               const std::vector<GroupedAggregateField>& fields,
                                               const std::string& name) {
  writer.Line("typedef struct");
  writer.Line("{");
  writer.SetIndentLevel(writer.IndentLevel() + 1);
  // Member order and array sizes come from RowMembers; a count text of 16 turns name into
  // name[16], and an empty one leaves a plain member.
  for (const auto& member : Builder::RowMembers(fields)) {
    writer.Line(member.type + " " + member.name +
                (member.count_text.empty() ? "" : "[" + member.count_text + "]") + ";");
  }
  writer.SetIndentLevel(writer.IndentLevel() - 1);
  writer.Line("} quil_query_" + name + "_row_t;");
}

bool QueryEmitter::GroupedSumMayOverflow(const std::vector<GroupedAggregateField>& fields) {
  return SelectIteratorLayout::GroupedSumMayOverflow(fields);
}

// Translates an expression over a finished group rather than an input row. The row map is empty,
// and the operand source supplies columns and aggregates as members of row_var. The overflow
// return is written before the text is handed back, so the caller's use of the text must follow
// it.
std::string QueryEmitter::EmitCheckedGroupedAggregateExpr(
    CodeWriter& writer, const ExprPtr& expr, const std::string& row_var,
    const std::string& param_prefix, const GroupedAggregateReferenceMap& references,
    const QueryPlan& plan, QueryHelpers& helpers) {
  CheckOperators(plan, expr);
  const RowVarMap no_rows;
  ExprTranslator translator(plan, no_rows, param_prefix, helpers);
  translator.SetOperandSource([&](const ExprPtr& operand) -> std::optional<TranslatedValue> {
    const auto* call = operand->As<FunctionCallExpr>();
    // COALESCE is no member of the row; handing back nothing leaves the call to the translator's
    // own handling.
    if (call != nullptr && call->Name == "COALESCE") return std::nullopt;
    const GroupedAggregateField* field = FindReference(operand, references);
    if (field == nullptr) RefuseExpr(plan, *operand);
    return FieldOperand(*field, row_var);
  });
  const TranslatedCondition condition = translator.Condition(expr);
  EmitOverflowFailure(writer, condition.Overflow, param_prefix, plan);
  return condition.WhenTrue;
}

const GroupedAggregateField& QueryEmitter::ResolveGroupedAggregateOrderField(
    const ExprPtr& expr, const GroupedAggregateReferenceMap& references, const QueryPlan& plan) {
  const GroupedAggregateField* field = FindReference(expr, references);
  if (field == nullptr) {
    Builder::Refuse(plan, "ORDER BY expression '" + expr->ToString() +
                              "' is not supported by the grouped aggregate emitter.");
  }
  return *field;
}

// Keys keep their own column, which must be resolved. Other members get a made-up column: double
// and uint64_t follow the C type, and the rest take the source column's type, except that COUNT,
// or a member with no column, is Int64. So MIN over a 32-bit column ranks as that column's type,
// while an AVG held in a double ranks as Double.
ColumnDef QueryEmitter::GroupedAggregateOrderColumn(const GroupedAggregateField& field) {
  if (field.IsKey()) return *field.Column.Column;
  QuillType type = QuillType::Int64;
  if (field.CType == "double") {
    type = QuillType::Double;
  } else if (field.CType == "uint64_t") {
    type = QuillType::UInt64;
  } else if (field.Kind != Kind::Count && field.Column.Column != nullptr) {
    type = field.Column.Column->Type();
  }
  return ColumnDef(field.FieldName, type, 0, false, !field.HasNullFlag());
}

void QueryEmitter::EmitGroupedAggregateOrderComparison(
    CodeWriter& writer, const std::vector<OrderByItem>& order_by,
    const GroupedAggregateReferenceMap& references, const QueryPlan& plan, const std::string& left,
    const std::string& right, const std::string& res, const std::string& eq) {
  writer.Line("bool " + res + " = true;");
  writer.Line("bool " + eq + " = true;");
  // Items are written in ORDER BY order, because one pair of variables runs through all of them;
  // with no items both stay true.
  for (const auto& item : order_by) {
    const GroupedAggregateField& field = ResolveGroupedAggregateOrderField(item.Expr, references, plan);
    EmitBoundaryRankCompare(writer, GroupedAggregateOrderColumn(field),
                            left + "." + field.FieldName, right + "." + field.FieldName,
                            NullFlag(left, field), NullFlag(right, field), item.Descending, res, eq);
  }
}

void QueryEmitter::EmitGroupedAggregateKeyEquals(CodeWriter& writer,
                                                 const std::vector<GroupedAggregateField>& fields,
                                                 const RowVarMap& row_vars, const QueryPlan& plan,
                                                 const std::string& group_var,
                                                 const std::string& result_var,
                                                 QueryHelpers& helpers) {
  // Starting from true means that a query with no keys puts every row in the same group.
  writer.Line("bool " + result_var + " = true;");
  for (const auto& field : fields) {
    if (!field.IsKey()) continue;
    if (field.Column.Column == nullptr) {
      Builder::Refuse(plan, "Grouped aggregate key equality requires resolved group columns.");
    }
    const std::string differ = BoundaryNotEqualExpr(
        *field.Column.Column, group_var + "." + field.FieldName, CurrentValue(field, row_vars),
        NullFlag(group_var, field), CurrentNull(field, row_vars), helpers);
    // The result is tested first, so once one key differs the generated code skips comparing the
    // rest.
    writer.Line("if (" + result_var + " && " + differ + ") { " + result_var + " = false; }");
  }
}

void QueryEmitter::EmitGroupedAggregateGroupInit(CodeWriter& writer,
                                                 const GroupedAggregateField& field,
                                                 const RowVarMap& row_vars,
                                                 const std::string& param_prefix,
                                                 const QueryPlan& plan,
                                                 const std::string& group_var) {
  (void)param_prefix;
  if (field.Column.Column == nullptr) {
    Builder::Refuse(plan, "Grouped aggregate group initialization requires a resolved column.");
  }
  const std::string target = group_var + "." + field.FieldName;
  const std::string current = CurrentValue(field, row_vars);
  // A C array cannot be assigned, so text keys are copied at their fixed length; the input member
  // must hold at least that many bytes.
  if (field.KeyTextLength() > 0) {
    writer.Line("(void)memcpy(" + target + ", " + current + ", " +
                std::to_string(field.KeyTextLength()) + "U);");
  } else {
    writer.Line(target + " = (" + field.CType + ")(" + current + ");");
  }
  // The flag is written for nullable keys alone. The conditional turns the null test, whatever
  // integer it yields, into a plain bool.
  if (field.IsNullableKey()) {
    writer.Line(NullFlag(group_var, field) + " = (" + CurrentNull(field, row_vars) +
                ") ? true : false;");
  }
}

Guard QueryEmitter::BuildGroupedAggregateUpdateCondition(
    const GroupedAggregateField& field, const RowVarMap& row_vars, const std::string& param_prefix,
    const QueryPlan& plan, const std::optional<std::string>& absent_alias, QueryHelpers& helpers) {
  // COUNT(*) is settled before the absent-side test because it counts rows, not values. Where the
  // joined side o has no row, COUNT(*) still adds one, COUNT(o.id) adds nothing, and SUM(c.x) adds
  // when c.x is known.
  if (field.Kind == Kind::Count && field.IsCountStar) return Guard::Always();
  if (absent_alias && field.Column.Access != nullptr &&
      MatchesAccessAlias(*field.Column.Access, *absent_alias)) {
    return Guard::Never();
  }
  if (!field.AggregateArg) return Guard::Always();
  return EmitExprValidity(field.AggregateArg, row_vars, param_prefix, plan, helpers);
}

// Accepts the table's own name as well as its alias, which is looser than ResolveColumnRef; in a
// self-join the table name matches both accesses.
bool QueryEmitter::MatchesAccessAlias(const TableAccess& access, const std::string& alias) {
  return NameCompare::Equal(access.NameInQuery(), alias) ||
         NameCompare::Equal(access.Table->Name(), alias);
}

// Tells whether every group key comes from the outer side of a nested-loop join, so that the keys
// can be read from the outer row alone. With c as the outer side, GROUP BY c.id passes and GROUP
// BY c.id, o.day does not.
bool QueryEmitter::PassesGroupedJoinTest(const QueryPlan& plan, const SelectPipelineFlags& flags) {
  if (!flags.Join) return false;
  const JoinAlgorithm algorithm = flags.EffectiveJoinPlan.Algorithm;
  if (algorithm != JoinAlgorithm::NestedLoop && algorithm != JoinAlgorithm::IndexNestedLoop) {
    return false;
  }
  // The outer access itself, not its table: of a self-join both aliases
  // name one table, and only the outer alias's row is at hand where a
  // group starts.
  const TableAccess& outer = plan.Accesses.at(flags.EffectiveJoinPlan.OuterAccessIndex);
  bool any_key = false;
  for (const auto& field : BuildGroupedAggregateFields(plan)) {
    if (!field.IsKey()) continue;
    any_key = true;
    // Compared by address, so a key's Access must point into this plan's own Accesses and not at a
    // copy.
    if (field.Column.Access != &outer) return false;
  }
  // A query with aggregates but no keys does not pass.
  return any_key;
}

}  // namespace quillmark
