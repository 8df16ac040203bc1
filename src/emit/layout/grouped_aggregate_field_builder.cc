/*
 * Turns the SELECT, HAVING and ORDER BY parts of a grouped aggregate query into one ordered list
 * of fields, and that list into the members of the row structure. Build binds keys itself and
 * hands aggregate calls to BuildField, which resolves the argument and chooses a C type.
 * Expressions are matched by their text form, so an aggregate repeated in HAVING reuses the
 * selected field. Unsupported shapes leave through Refuse, which throws. The fields keep pointers
 * to the plan's table accesses and their columns, so the plan must outlive them.
 */
#include "emit/layout/grouped_aggregate_field_builder.h"

#include <map>
#include <set>

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "core/query/query_plan_exception.h"
#include "emit/layout/agg_field_builder.h"

namespace quillmark {
namespace {

using Kind = GroupedAggregateFieldKind;

// The alias takes precedence over the table name.
const std::string& AccessName(const TableAccess& access) {
  return access.Alias ? *access.Alias : access.Table->Name();
}

// Returns nullptr when no column matches, so callers must test the result before using it.
const ColumnDef* FindColumn(const TableDef& table, const std::string& name) {
  for (const auto& column : table.Columns()) {
    if (NameCompare::Equal(column.Name(), name)) return &column;
  }
  return nullptr;
}

bool ContainsIgnoringCase(const std::vector<std::string>& texts, const std::string& text) {
  for (const auto& candidate : texts) {
    if (NameCompare::Equal(candidate, text)) return true;
  }
  return false;
}

// A key is copied whole and compared in the key order; arrays of numbers
// and byte strings have no C value to assign.
void CheckKeyColumn(const QueryPlan& plan, const ColumnRefExpr& ref, const ColumnDef& column) {
  if (column.ArrayLength() >= 1 && column.Type() != QuillType::Char) {
    GroupedAggregateFieldBuilder::Refuse(
        plan, "GROUP BY column '" + ref.ToString() +
                  "' is an array or varbinary column: only scalar columns and char text are "
                  "group keys");
  }
}

[[noreturn]] void RefuseNonNumber(const QueryPlan& plan, const std::string& function,
                                  const ColumnDef& column) {
  GroupedAggregateFieldBuilder::Refuse(plan, function + " of " +
                                                 AggFieldBuilder::NonNumberKind(column) +
                                                 " column is not supported: only COUNT takes one");
}

// Field names become members of one structure and must be unique. emplace leaves the first entry
// in place when the name is taken, so the message can quote both items: selecting COUNT(*) twice
// without aliases gives "count_star" twice and is refused.
void CheckFieldNames(const QueryPlan& plan, const std::vector<GroupedAggregateField>& fields) {
  std::map<std::string, std::string> names;  // field name -> item
  for (const auto& field : fields) {
    const std::string item = field.ExprKey + (field.AliasName ? " AS " + *field.AliasName : "");
    const auto [seen, fresh] = names.emplace(field.FieldName, item);
    if (!fresh) {
      GroupedAggregateFieldBuilder::Refuse(
          plan, "Grouped aggregate outputs '" + seen->second + "' and '" + item +
                    "' both have the field name '" + field.FieldName + "'; give one an alias");
    }
  }
}

// Fills what the aggregate kinds have in common. IsCountStar and IsOutput keep their defaults,
// false and true; BuildField sets the former afterwards for COUNT. ExprKey is taken from the call
// without its alias, so that the same call in HAVING or ORDER BY finds this field.
GroupedAggregateField Aggregate(const std::string& field_name, GroupedAggregateFieldKind kind,
                                std::string c_type, const ExprPtr& call,
                                const std::optional<std::string>& alias,
                                const ResolvedQueryColumn& column, const ExprPtr& argument) {
  GroupedAggregateField field;
  field.FieldName = field_name;
  field.CType = std::move(c_type);
  field.Kind = kind;
  field.Expr = call;
  field.ExprKey = call->ToString();
  field.AliasName = alias;
  field.Column = column;
  field.AggregateArg = argument;
  return field;
}

}  // namespace

// Never returns, which lets callers dereference a pointer right after a null check that ends here.
// The line prefix is left out when the plan has no positive line number.
void GroupedAggregateFieldBuilder::Refuse(const QueryPlan& plan, const std::string& message) {
  const std::string line =
      plan.LineNumber > 0 ? "(line " + std::to_string(plan.LineNumber) + ") " : "";
  throw QueryPlanException(plan.Query, line + message);
}

// The comparison is exact, so a lower case name counts as an ordinary function.
bool GroupedAggregateFieldBuilder::IsAggregateFunctionName(const std::string& name) {
  return name == "COUNT" || name == "SUM" || name == "MIN" || name == "MAX" || name == "AVG";
}

std::vector<IteratorMember> GroupedAggregateFieldBuilder::RowMembers(
    const std::vector<GroupedAggregateField>& fields) {
  std::vector<IteratorMember> members;
  for (const auto& field : fields) {
    if (!field.IsOutput) continue;
    const int32_t text = field.KeyTextLength();
    if (text > 0) {
      // A char key of length 16 gets the count text "16" and the value 16, so the written
      // declaration and the computed size agree.
      members.push_back({"char", field.FieldName, std::to_string(text), text});
    } else {
      members.push_back({field.CType, field.FieldName, "", 1});
    }
    // A NULL key, or an aggregate that no value reached: SQL's NULL.
    if (field.HasNullFlag()) members.push_back({"bool", "_is_null_" + field.FieldName, "", 1});
  }
  return members;
}

// Requires plan.Select to be set. Select items come first, in their written order, because the
// extra aggregates are appended only if no earlier field already holds them.
std::vector<GroupedAggregateField> GroupedAggregateFieldBuilder::Build(const QueryPlan& plan) {
  const ParsedSelectQuery& select = *plan.Select;
  std::vector<std::string> group_by;
  // Keys are matched by text, not by resolved column: two references whose texts differ do not
  // match even if they name the same column.
  for (const auto& expr : select.GroupBy) group_by.push_back(expr->ToString());
  std::vector<GroupedAggregateField> fields;
  for (const auto& item : select.SelectItems) {
    ExprPtr expr = item;
    std::optional<std::string> alias;
    // The alias is peeled off first, so the tests below see the bare expression and ExprKey never
    // contains the AS part.
    if (const auto* aliased = item->As<AliasExpr>()) {
      alias = aliased->Alias;
      expr = aliased->Expr;
    }
    if (const auto* ref = expr->As<ColumnRefExpr>()) {
      if (!ContainsIgnoringCase(group_by, expr->ToString())) {
        Refuse(plan,
               "Grouped aggregate queries currently require every non-aggregate SELECT expression "
               "to appear in GROUP BY.");
      }
      GroupedAggregateField field;
      field.Column = ResolveQueryColumn(plan, *ref);
      CheckKeyColumn(plan, *ref, *field.Column.Column);
      field.FieldName = CNameHelper::CName(alias ? *alias : field.Column.Column->Name());
      field.CType = std::string(QuillTypeExtensions::ToCTypeName(field.Column.Column->Type()));
      field.Kind = Kind::GroupKey;
      field.Expr = expr;
      field.ExprKey = expr->ToString();
      field.AliasName = alias;
      fields.push_back(std::move(field));
      continue;
    }
    const auto* call = expr->As<FunctionCallExpr>();
    if (call == nullptr || !IsAggregateFunctionName(call->Name)) {
      Refuse(plan,
             "Grouped aggregate queries currently require direct GROUP BY columns and aggregate "
             "functions in the SELECT list.");
    }
    fields.push_back(BuildField(plan, expr, alias));
  }
  // The reverse of the check above: each GROUP BY expression needs a key field of its own. Without
  // it, groups could differ by a value that the row does not hold.
  for (const auto& text : group_by) {
    bool selected = false;
    for (const auto& field : fields) {
      selected = selected || (field.IsKey() && NameCompare::Equal(field.ExprKey, text));
    }
    if (!selected) {
      Refuse(plan,
             "Grouped aggregate queries currently require each GROUP BY expression to appear in "
             "the SELECT list.");
    }
  }
  // With SUM(x) selected and HAVING SUM(x) > 10 AND COUNT(*) > 1, the sum is found again and only
  // COUNT(*) is appended, as "count_star".
  if (select.Having) CollectExtraAggregateRefs(plan, select.Having, fields);
  for (const auto& item : select.OrderBy) CollectExtraAggregateRefs(plan, item.Expr, fields);
  // Runs last so that names derived for the appended aggregates are checked against the selected
  // ones too.
  CheckFieldNames(plan, fields);
  return fields;
}

// The expression must be a call that IsAggregateFunctionName accepts: the name is not checked
// again, and whatever is not MIN, MAX, COUNT or SUM ends up as AVG.
GroupedAggregateField GroupedAggregateFieldBuilder::BuildField(
    const QueryPlan& plan, const ExprPtr& expr, const std::optional<std::string>& alias) {
  const auto& call = *expr->As<FunctionCallExpr>();
  ExprPtr argument;
  // A star or an empty argument list leaves the argument null, which is how COUNT(*) is recognised
  // below.
  if (!call.Args.empty() && call.Args.front()->ExprKind() != QueryExprKind::Star) {
    argument = call.Args.front();
  }
  ResolvedQueryColumn column;
  std::string argument_name = "star";
  // Only a direct column reference is resolved. For other arguments the column stays empty, which
  // COUNT accepts and the other aggregates refuse.
  if (const auto* ref = argument ? argument->As<ColumnRefExpr>() : nullptr) {
    column = ResolveQueryColumn(plan, *ref);
    argument_name = CNameHelper::CName(column.Column->Name());
  }
  const std::string field_name =
      alias ? CNameHelper::CName(*alias) : NameCompare::ToLower(call.Name) + "_" + argument_name;
  if (call.Name == "MIN" || call.Name == "MAX") {
    return BuildMinMaxField(plan, field_name, call.Name == "MIN" ? Kind::Min : Kind::Max, expr,
                            alias, column, argument);
  }
  if (call.Name == "COUNT") {
    GroupedAggregateField field =
        Aggregate(field_name, Kind::Count, "int64_t", expr, alias, column, argument);
    field.IsCountStar = argument == nullptr;
    return field;
  }
  // Must follow the COUNT branch, which needs no column, and precede the lines below, which
  // dereference it.
  if (column.Column == nullptr) Refuse(plan, call.Name + " requires a direct column reference.");
  // Text, byte strings and arrays have no sum.
  if (column.Column->ArrayLength() >= 1) RefuseNonNumber(plan, call.Name, *column.Column);
  if (call.Name == "SUM") {
    return Aggregate(field_name, Kind::Sum, AggFieldBuilder::SumCType(column.Column->Type()), expr,
                     alias, column, argument);
  }
  return Aggregate(field_name, Kind::Avg, "double", expr, alias, column, argument);
}

// The result is one of the column's own values, so the field takes the column's C type instead of
// a widened one as SUM does. The column and argument arrive already resolved by BuildField.
GroupedAggregateField GroupedAggregateFieldBuilder::BuildMinMaxField(
    const QueryPlan& plan, const std::string& field_name, GroupedAggregateFieldKind kind,
    const ExprPtr& call, const std::optional<std::string>& alias, const ResolvedQueryColumn& column,
    const ExprPtr& argument) {
  const std::string& name = call->As<FunctionCallExpr>()->Name;
  if (column.Column == nullptr) Refuse(plan, name + " requires a direct column reference.");
  if (column.Column->ArrayLength() >= 1) {
    // Text and byte strings are named as such: to a caller they are no arrays.
    const QuillType type = column.Column->Type();
    if (type == QuillType::Char || type == QuillType::VarBinary) {
      RefuseNonNumber(plan, name, *column.Column);
    }
    Refuse(plan, name + " over array-typed columns is not supported by the grouped aggregate "
                        "emitter.");
  }
  return Aggregate(field_name, kind,
                   std::string(QuillTypeExtensions::ToCTypeName(column.Column->Type())), call,
                   alias, column, argument);
}

// Walks the expression tree, which must not be null. It looks inside ordinary functions and
// operators for aggregates but does not descend into an aggregate's own arguments.
void GroupedAggregateFieldBuilder::CollectExtraAggregateRefs(
    const QueryPlan& plan, const ExprPtr& expr, std::vector<GroupedAggregateField>& fields) {
  switch (expr->ExprKind()) {
    case QueryExprKind::FunctionCall: {
      const auto& call = *expr->As<FunctionCallExpr>();
      if (!IsAggregateFunctionName(call.Name)) {
        for (const auto& argument : call.Args) {
          if (argument->ExprKind() != QueryExprKind::Star) {
            CollectExtraAggregateRefs(plan, argument, fields);
          }
        }
        return;
      }
      const std::string key = expr->ToString();
      // The search also covers fields appended earlier in the walk, so an aggregate used in both
      // HAVING and ORDER BY is accumulated once.
      for (const auto& field : fields) {
        if (NameCompare::Equal(field.ExprKey, key)) return;
      }
      fields.push_back(BuildField(plan, expr, std::nullopt));
      return;
    }
    case QueryExprKind::Binary:
      CollectExtraAggregateRefs(plan, expr->As<BinaryExpr>()->Left, fields);
      CollectExtraAggregateRefs(plan, expr->As<BinaryExpr>()->Right, fields);
      return;
    case QueryExprKind::Unary:
      CollectExtraAggregateRefs(plan, expr->As<UnaryExpr>()->Operand, fields);
      return;
    case QueryExprKind::Alias:
      CollectExtraAggregateRefs(plan, expr->As<AliasExpr>()->Expr, fields);
      return;
    default:
      return;
  }
}

// Both paths return pointers into the plan and refuse an unknown name, so a returned column is
// never null.
ResolvedQueryColumn GroupedAggregateFieldBuilder::ResolveQueryColumn(const QueryPlan& plan,
                                                                     const ColumnRefExpr& column) {
  if (column.Table) {
    const TableAccess* access = nullptr;
    for (const auto& candidate : plan.Accesses) {
      // The first access in plan order that matches by alias or table name wins, and only its
      // table is searched for the column.
      if (NameCompare::Equal(AccessName(candidate), *column.Table) ||
          NameCompare::Equal(candidate.Table->Name(), *column.Table)) {
        access = &candidate;
        break;
      }
    }
    if (access == nullptr) {
      Refuse(plan, "Unknown grouped aggregate column reference '" + *column.Table + "." +
                       column.Column + "'.");
    }
    const ColumnDef* found = FindColumn(*access->Table, column.Column);
    if (found == nullptr) Refuse(plan, "Unknown grouped aggregate column '" + column.Column + "'.");
    return {access, found};
  }
  ResolvedQueryColumn resolved;
  // The loop goes on after a hit because a second one makes the name ambiguous. Two accesses to
  // the same table count as two hits, so a self join needs qualified names.
  for (const auto& access : plan.Accesses) {
    const ColumnDef* found = FindColumn(*access.Table, column.Column);
    if (found == nullptr) continue;
    if (resolved.Column != nullptr) {
      Refuse(plan, "Ambiguous grouped aggregate column '" + column.Column + "'.");
    }
    resolved = {&access, found};
  }
  if (resolved.Column == nullptr) {
    Refuse(plan, "Unknown grouped aggregate column '" + column.Column + "'.");
  }
  return resolved;
}

}  // namespace quillmark
