/*
 * Walks a planned SELECT through a fixed series of tests and throws at the first that fails, so
 * later tests can rely on what earlier ones ruled out. Check begins with aliases, LIMIT, DISTINCT,
 * rankings, HAVING and UNION, goes on to the join tests, and ends in the branch that fits the
 * query: grouped aggregate, one-row aggregate or the rows of one table. The helpers hold no state
 * between calls; they compare the parsed query with the planner's table accesses and report
 * through SelectShapeCheck::Refuse, which does not return.
 */
#include "emit/queries/select_shape_check.h"

#include <algorithm>
#include <functional>
#include <map>

#include "core/emit/c_name_helper.h"
#include "core/emit/c_reserved_words.h"
#include "core/model/name_compare.h"
#include "core/query/query_plan_exception.h"
#include "core/query/select_pipeline_choice.h"
#include "core/query/select_pipeline_predicates.h"
#include "core/query/window_function_items.h"
#include "emit/queries/aggregate_output_check.h"
#include "emit/queries/grouped_aggregate_check.h"
#include "emit/queries/limit_bound.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

using Predicates = SelectPipelinePredicates;

// The branches leave out the first SELECT, so a caller that means the whole union must test that
// one itself, as CheckUnion does. Without a UNION the result is false.
bool AnyBranch(const ParsedSelectQuery& select,
               const std::function<bool(const ParsedSelectQuery&)>& test) {
  return std::any_of(select.UnionBranches.begin(), select.UnionBranches.end(),
                     [&](const auto& branch) { return test(*branch); });
}

// Both tests look at the converted C name, not at the alias as written, because that is the name
// the C compiler would meet. The message quotes both, so the alias can be found in the query.
void CheckAliasName(const QueryPlan& plan, const std::string& alias) {
  const std::string c_name = CNameHelper::CName(alias);
  if (CReservedWords::Contains(c_name)) {
    SelectShapeCheck::Refuse(plan, "Alias '" + alias + "' has the C name '" + c_name +
                                       "', which is a C keyword or standard macro; rename it");
  }
  if (c_name.starts_with('_')) {
    SelectShapeCheck::Refuse(plan, "Alias '" + alias + "' has the C name '" + c_name +
                                       "'; names beginning with an underscore are kept for the "
                                       "generated code's own variables");
  }
}

// Table aliases name join-row members, select aliases result fields.
void CheckAliases(const QueryPlan& plan, const ParsedSelectQuery& select) {
  if (select.FromAlias) CheckAliasName(plan, *select.FromAlias);
  for (const auto& join : select.Joins) {
    if (join.Alias) CheckAliasName(plan, *join.Alias);
  }
  for (const auto& item : select.SelectItems) {
    if (const auto* alias = item->As<AliasExpr>()) CheckAliasName(plan, alias->Alias);
  }
  // With fewer than two accesses there is no join row, hence no members that could clash.
  if (plan.Accesses.size() < 2) return;
  std::map<std::string, std::string> members;  // C name -> name as written
  for (const auto& access : plan.Accesses) {
    const std::string written = access.Alias ? *access.Alias : access.Table->Name();
    // An alias is converted as written, a bare table name is lower-cased first. A self-join of
    // Orders without aliases therefore yields the same member twice and is refused below.
    const std::string member =
        CNameHelper::CName(access.Alias ? *access.Alias : NameCompare::ToLower(written));
    if (CReservedWords::Contains(member)) {
      SelectShapeCheck::Refuse(plan, "Join member '" + written + "' has the C name '" + member +
                                         "', which is a C keyword or standard macro; give it an "
                                         "alias");
    }
    // emplace leaves an existing entry alone and returns it, so on a clash seen->second is the
    // name written for the earlier access and the message can quote both.
    const auto [seen, fresh] = members.emplace(member, written);
    if (!fresh) {
      SelectShapeCheck::Refuse(plan, "Join members '" + seen->second + "' and '" + written +
                                         "' both have the C name '" + member +
                                         "'; rename one alias");
    }
  }
}

void CheckAggregatesAndRankings(const QueryPlan& plan, const ParsedSelectQuery& select) {
  for (const auto& item : select.SelectItems) {
    // An item such as COUNT(*) + 1 holds an aggregate without being one. With GROUP BY this test
    // steps aside, and Check later hands grouped aggregates to GroupedAggregateCheck.
    if (select.GroupBy.empty() && Predicates::HasAggregateExpression(item) &&
        !SelectPipelineChoice::ContainsAggregate(item)) {
      SelectShapeCheck::Refuse(plan, "Aggregate inside the select item '" + item->ToString() +
                                         "' needs GROUP BY: without it an aggregate must be a "
                                         "whole select item");
    }
    // Unlike the aggregate test above, this one holds with or without GROUP BY. It also reaches
    // joins, since the early return for them comes after the loop.
    if (Predicates::ContainsWindowFunction(item) && !WindowFunctionItems::IsWindowFunction(item)) {
      SelectShapeCheck::Refuse(plan, "RANK and ROW_NUMBER must be whole select items, not part of '" +
                                         item->ToString() + "'");
    }
  }
  if (Predicates::HasWindowFunctions(select.SelectItems) &&
      Predicates::HasAggregateExpressions(select.SelectItems)) {
    SelectShapeCheck::Refuse(plan,
                             "RANK and ROW_NUMBER cannot stand beside aggregates in one select list");
  }
  // A join's rankings are refused with the join's shapes.
  if (!Predicates::HasWindowFunctions(select.SelectItems) || !select.Joins.empty()) return;
  // The window pipelines number the rows of one table in ORDER BY order;
  // nothing numbers groups, union rows or an unordered result.
  if (!select.GroupBy.empty()) {
    SelectShapeCheck::Refuse(plan, "RANK and ROW_NUMBER cannot stand beside GROUP BY: they number "
                                   "rows, not groups");
  }
  if (!select.UnionBranches.empty()) {
    SelectShapeCheck::Refuse(plan, "RANK and ROW_NUMBER are not supported with UNION");
  }
  if (select.OrderBy.empty()) {
    SelectShapeCheck::Refuse(plan, "RANK and ROW_NUMBER need an ORDER BY: they number the rows in "
                                   "its order");
  }
}

void CheckUnion(const QueryPlan& plan, const ParsedSelectQuery& select) {
  if (select.UnionBranches.empty()) return;
  // HAVING counts as well as the select list: a branch may select plain columns and still
  // aggregate, as in GROUP BY a HAVING COUNT(*) > 1.
  const auto aggregates = [](const ParsedSelectQuery& part) {
    return Predicates::HasAggregateExpressions(part.SelectItems) ||
           (part.Having && Predicates::HasAggregateExpression(part.Having));
  };
  if (aggregates(select) || AnyBranch(select, aggregates)) {
    SelectShapeCheck::Refuse(plan,
                             "Aggregates are not supported with UNION: no pipeline aggregates the "
                             "rows of union branches");
  }
  // The planner has made a LIMIT after the last statement the LIMIT of the
  // whole query when the first statement has none; any other stays here.
  const auto& branches = select.UnionBranches;
  // With three branches this looks at 0 and 1 and leaves 2 to the test below, which has its own
  // message.
  for (size_t b = 0; b + 1 < branches.size(); ++b) {
    if (branches[b]->Limit) {
      SelectShapeCheck::Refuse(plan,
                               "LIMIT on a UNION branch other than the last is not supported: a "
                               "LIMIT bounds the whole union, written on the first or the last "
                               "SELECT");
    }
  }
  // back() is valid because an empty branch list returned at the top.
  if (branches.back()->Limit) {
    SelectShapeCheck::Refuse(plan,
                             "LIMIT is written on both the first and the last SELECT of the "
                             "UNION: write it once, it bounds the whole union");
  }
}

// A join streams in the order its outer access delivers, which no buffer
// changes afterwards: ORDER BY must ask for that order. A full scan gives
// the primary key ascending, a merge join its outer join column ascending;
// a hash join emits batch by batch and a FULL join appends its second pass.
void CheckJoinOrder(const QueryPlan& plan, const ParsedSelectQuery& select) {
  if (select.OrderBy.empty()) return;
  // The effective plan is used because plan.JoinPlan may be unset, as the test in CheckJoinKeys
  // shows; an outer access index is needed here in either case.
  const JoinPlan join = SelectPipelineChoice::EffectiveJoinPlan(plan);
  const TableAccess& outer = plan.Accesses.at(static_cast<size_t>(join.OuterAccessIndex));
  const bool full = select.Joins.front().JoinType == JoinType::Full;
  // Stays null when the join promises no usable order, and then any ORDER BY is refused. A merge
  // join with an outer key is judged first and takes that key's column; the primary key counts
  // only for a forward full scan that does not feed a hash join.
  const ColumnDef* delivered = nullptr;
  if (join.Algorithm == JoinAlgorithm::MergeJoin && join.OuterKey) {
    delivered = outer.Table->FindColumn(*join.OuterKey);
  } else if (join.Algorithm != JoinAlgorithm::HashJoin && outer.Kind == TableAccessKind::FullScan &&
             !outer.Descending) {
    delivered = outer.Table->PrimaryKey();
  }
  const OrderByItem& key = select.OrderBy.front();
  const auto* column = key.Expr->As<ColumnRefExpr>();
  const ResolvedColumnRef resolved =
      column ? QueryEmitter::ResolveColumnRef(*column, plan.Accesses) : ResolvedColumnRef{};
  // Columns are compared by address, and so is the access: the two sides of a self-join can share
  // one table definition, so the column alone would not tell a.id from b.id. Exactly one key is
  // accepted, so ORDER BY id, name is refused even where ORDER BY id passes.
  const bool streams_in_order = !full && delivered != nullptr && select.OrderBy.size() == 1 &&
                                !key.Descending && resolved.Access == &outer &&
                                resolved.Column == delivered;
  if (streams_in_order) return;
  SelectShapeCheck::Refuse(
      plan, "ORDER BY on a join is supported only when the join already delivers that order: the "
            "outer table's primary key ascending over a full scan, or the outer join column "
            "ascending of a merge join, and neither on a hash join nor on a FULL join");
}

// A grouped join hands its groups out in the order of the GROUP BY columns,
// ascending: an ORDER BY can only ask for that order.
void CheckGroupedJoinOrder(const QueryPlan& plan, const ParsedSelectQuery& select) {
  // An expression that is not a plain column resolves to an empty reference. The null test on
  // key.Column below keeps two such expressions from counting as equal.
  const auto resolve = [&](const ExprPtr& expr) {
    const auto* column = expr->As<ColumnRefExpr>();
    return column ? QueryEmitter::ResolveColumnRef(*column, plan.Accesses) : ResolvedColumnRef{};
  };
  // A prefix of the grouping is enough: with GROUP BY a, b, ORDER BY a passes and ORDER BY b fails
  // at the first key. A longer ORDER BY is refused at once, which also keeps GroupBy[i] in range;
  // an empty one skips the loop and passes.
  bool in_group_order = select.OrderBy.size() <= select.GroupBy.size();
  for (size_t i = 0; in_group_order && i < select.OrderBy.size(); ++i) {
    const ResolvedColumnRef key = resolve(select.OrderBy[i].Expr);
    const ResolvedColumnRef group = resolve(select.GroupBy[i]);
    in_group_order = !select.OrderBy[i].Descending && key.Column != nullptr &&
                     key.Column == group.Column && key.Access == group.Access;
  }
  if (in_group_order) return;
  SelectShapeCheck::Refuse(plan, "ORDER BY on a grouped join is supported only as the GROUP BY "
                                 "columns in their written order, ascending: the order its "
                                 "groups come out in");
}

// The merge and hash joins order and hash their keys as numbers and char
// texts; other arrays and varbinary values have no such order here.
void CheckJoinKeys(const QueryPlan& plan) {
  if (!plan.JoinPlan || (plan.JoinPlan->Algorithm != JoinAlgorithm::MergeJoin &&
                         plan.JoinPlan->Algorithm != JoinAlgorithm::HashJoin)) {
    return;
  }
  const JoinPlan& join = *plan.JoinPlan;
  // Each key is paired with the access it belongs to, so that it is looked up in its own table. A
  // key that is unset or names no column there is passed over, not refused.
  const std::pair<int32_t, std::optional<std::string>> keys[] = {
      {join.OuterAccessIndex, join.OuterKey}, {join.InnerAccessIndex, join.InnerKey}};
  for (const auto& [position, key] : keys) {
    if (!key) continue;
    const ColumnDef* column = plan.Accesses.at(static_cast<size_t>(position)).Table->FindColumn(*key);
    if (column == nullptr) continue;
    // Char columns pass whatever their length, because they compare as text: an integer column
    // with ArrayLength 4 is refused, a Char column with ArrayLength 16 is not.
    const bool text = column->Type() == QuillType::Char;
    if (column->Type() == QuillType::VarBinary || (column->ArrayLength() > 0 && !text)) {
      SelectShapeCheck::Refuse(plan, "A merge or hash join compares numbers and char texts only: "
                                     "its key '" + column->Name() + "' is an array or varbinary");
    }
  }
}

// The first test must stay first: it leaves at most one JOIN clause, so that Joins.front() in
// CheckJoinOrder speaks for the whole join.
void CheckJoin(const QueryPlan& plan, const ParsedSelectQuery& select) {
  if (select.Joins.size() > 1) {
    SelectShapeCheck::Refuse(plan,
                             "A join of more than two tables is not supported: the join pipelines "
                             "read the first JOIN clause only");
  }
  if (!select.UnionBranches.empty()) SelectShapeCheck::Refuse(plan, "UNION is not supported on a join");
  if (select.GroupBy.empty() && Predicates::HasAggregateExpressions(select.SelectItems)) {
    SelectShapeCheck::Refuse(plan, "Aggregates over a join require GROUP BY");
  }
  if (Predicates::HasWindowFunctions(select.SelectItems)) {
    SelectShapeCheck::Refuse(plan, "RANK and ROW_NUMBER are not supported on a join");
  }
  // Check relies on this test: any grouped join that gets past it is a grouped aggregate, so the
  // later plain return for joins is reached by ungrouped joins only.
  if (!select.GroupBy.empty() && !SelectPipelineChoice::UsesGroupedAggregate(plan, select)) {
    SelectShapeCheck::Refuse(plan,
                             "GROUP BY on a join needs aggregates, plain GROUP BY columns and no "
                             "FULL JOIN");
  }
  CheckJoinKeys(plan);
  if (select.GroupBy.empty()) {
    CheckJoinOrder(plan, select);
  } else {
    CheckGroupedJoinOrder(plan, select);
  }
}

// Every column reference of the expression, in written order.
void CollectColumns(const ExprPtr& expr, std::vector<const ColumnRefExpr*>& columns) {
  // The recursion enters operands, call arguments and aliased expressions; a null expression or
  // another kind of node adds nothing. A new expression type with children needs its own branch
  // here, or CheckGroupingHaving would not see the columns inside it.
  if (!expr) return;
  if (const auto* column = expr->As<ColumnRefExpr>()) {
    columns.push_back(column);
  } else if (const auto* binary = expr->As<BinaryExpr>()) {
    CollectColumns(binary->Left, columns);
    CollectColumns(binary->Right, columns);
  } else if (const auto* unary = expr->As<UnaryExpr>()) {
    CollectColumns(unary->Operand, columns);
  } else if (const auto* call = expr->As<FunctionCallExpr>()) {
    for (const auto& argument : call->Args) CollectColumns(argument, columns);
  } else if (const auto* alias = expr->As<AliasExpr>()) {
    CollectColumns(alias->Expr, columns);
  }
}

// A grouping without aggregates applies HAVING to each row beside WHERE,
// which filters whole groups only when every row of a group agrees on it:
// it may read GROUP BY columns, parameters and literals, nothing else.
void CheckGroupingHaving(const QueryPlan& plan, const ParsedSelectQuery& select,
                         const TableDef& table) {
  // By the time this runs, Check has refused HAVING without GROUP BY and has returned for grouped
  // aggregates.
  if (select.GroupBy.empty() || !select.Having) return;
  std::vector<const ColumnRefExpr*> columns;
  CollectColumns(select.Having, columns);
  for (const ColumnRefExpr* ref : columns) {
    // A name the table does not know counts as not grouped. With GROUP BY region, HAVING region >
    // 5 passes, while HAVING amount > 5 is refused because rows of one region may differ in
    // amount.
    const ColumnDef* column = table.FindColumn(ref->Column);
    const bool grouped = column != nullptr &&
                         std::any_of(select.GroupBy.begin(), select.GroupBy.end(),
                                     [&](const ExprPtr& key) {
                                       return SelectPipelineChoice::TryResolveGroupByColumn(
                                                  key, table) == column;
                                     });
    if (!grouped) {
      SelectShapeCheck::Refuse(plan, "HAVING '" + select.Having->ToString() + "' reads '" +
                                         ref->ToString() +
                                         "', which is not a GROUP BY column: without aggregates "
                                         "HAVING may read only GROUP BY columns, parameters and "
                                         "literals");
    }
  }
}

}  // namespace

void SelectShapeCheck::Refuse(const QueryPlan& plan, const std::string& message) {
  const std::string line =
      plan.LineNumber > 0 ? "(line " + std::to_string(plan.LineNumber) + ") " : "";
  throw QueryPlanException(plan.Query, line + message);
}

void SelectShapeCheck::Check(const QueryPlan& plan) {
  // The plan must carry a parsed SELECT and at least one table access, since both are read here
  // without a test.
  const ParsedSelectQuery& select = *plan.Select;
  const bool join = plan.Accesses.size() > 1;
  CheckAliases(plan, select);
  LimitBound::Check(plan);
  // One row has no duplicates to remove.
  const bool aggregate_select =
      !join && select.GroupBy.empty() && SelectPipelineChoice::HasSelectAggregates(select);
  // The exemption for a one-row aggregate applies to the first SELECT only; DISTINCT in a union
  // branch is refused in any case.
  if ((select.Distinct && !aggregate_select) ||
      AnyBranch(select, [](const ParsedSelectQuery& branch) { return branch.Distinct; })) {
    Refuse(plan,
           "SELECT DISTINCT is supported only on a one-table aggregate without GROUP BY: no other "
           "pipeline removes duplicate rows");
  }
  CheckAggregatesAndRankings(plan, select);
  // This holds for an aggregate over the whole table too: SELECT COUNT(*) with HAVING COUNT(*) > 1
  // and no GROUP BY is refused.
  if ((select.Having && select.GroupBy.empty()) ||
      AnyBranch(select, [](const ParsedSelectQuery& branch) {
        return branch.Having && branch.GroupBy.empty();
      })) {
    Refuse(plan, "HAVING requires GROUP BY");
  }
  CheckUnion(plan, select);
  if (join) CheckJoin(plan, select);
  // Grouped aggregates over one table and over a join share this check, so it has to stand before
  // the return for joins.
  if (SelectPipelineChoice::UsesGroupedAggregate(plan, select)) {
    GroupedAggregateCheck::Check(plan);
    return;
  }
  if (join) return;
  if (aggregate_select) {
    AggregateOutputCheck::Check(plan);
    return;
  }
  // What remains has a single table access and is neither kind of aggregate handled above, so its
  // HAVING and ORDER BY can be checked against that one table.
  const TableDef& table = *plan.Accesses.front().Table;
  CheckGroupingHaving(plan, select, table);
  for (const auto& item : select.OrderBy) {
    const auto* column = item.Expr->As<ColumnRefExpr>();
    // An expression such as price * 2 is no column reference and fails the first half; a name the
    // table lacks fails the second.
    if (column == nullptr || table.FindColumn(column->Column) == nullptr) {
      Refuse(plan, "ORDER BY '" + item.Expr->ToString() + "' is not a column of table '" +
                       table.Name() + "': only plain columns order the rows of this query");
    }
  }
}

}  // namespace quillmark
