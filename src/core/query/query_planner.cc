/*
 * Turns the named queries of a schema model into query plans, one statement at a time. Plan copies
 * the tables into a name map, parses each query and hands the statement to the planner for its
 * kind; SELECT goes on to SelectPipelinePlanner, while the writes are planned here. The write
 * planners share one order: look up the table, check columns and functions, build the access, wrap
 * it in plan nodes, then attach the parsed statement. Checks report the first problem by throwing
 * through Fail, and Plan adds the schema line on the way out.
 */
#include "core/query/query_planner.h"

#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/model/name_compare.h"
#include "core/query/access_path_chooser.h"
#include "core/query/query_functions.h"
#include "core/query/query_parse_exception.h"
#include "core/query/query_parser.h"
#include "core/query/query_plan_exception.h"
#include "core/query/select_pipeline_planner.h"
#include "core/schema/schema_parse_exception.h"

namespace quillmark {
namespace {

// Being noreturn lets callers dereference a looked-up pointer right after the null test that calls
// this.
[[noreturn]] void Fail(const std::string& name, const std::string& message) {
  throw QueryPlanException(name, message);
}

// Returns a reference to the pointer held inside the map, so it is valid no longer than the map
// and the entry are. Callers that keep the table copy the shared pointer.
const std::shared_ptr<const TableDef>& LookUpTable(const std::string& name,
                                                   const std::string& table,
                                                   const TableNameMap& tables) {
  const auto* found = tables.Find(table);
  if (found == nullptr) Fail(name, "Unknown table '" + table + "'");
  return *found;
}

void RequireColumn(const std::string& name, const TableDef& table, const std::string& column) {
  if (table.FindColumn(column) == nullptr) {
    Fail(name, "Column '" + column + "' not found in table '" + table.Name() + "'");
  }
}

// An engaged row_clause means the expression is evaluated per row, and its text ends the error
// message. COUNT with the clause "WHERE" gives "Aggregate function 'COUNT' is not allowed in
// WHERE"; COALESCE passes in either case.
void CheckCall(const std::string& name, const FunctionCallExpr& call,
               QueryPlanner::Clause row_clause) {
  // Unknown calls would reach the generated code as unknown C.
  const bool aggregate = QueryFunctions::IsAggregate(call.Name);
  const bool ranking = QueryFunctions::IsRanking(call.Name);
  if (!aggregate && !ranking && call.Name != QueryFunctions::kCoalesce) {
    Fail(name, "Unknown function '" + call.Name +
                   "'; supported functions are COUNT, SUM, MIN, MAX, AVG, RANK, ROW_NUMBER and "
                   "COALESCE");
  }
  if (row_clause && (aggregate || ranking)) {
    Fail(name, std::string(aggregate ? "Aggregate" : "Ranking") + " function '" + call.Name +
                   "' is not allowed in " + std::string(*row_clause));
  }
}

std::string LinePrefix(int32_t line) { return "(line " + std::to_string(line) + ") "; }

// Shared by INSERT and UPSERT, whose parsed types have the same field names. The plan comes back
// without its statement; PlanInsert and PlanUpsert attach that afterwards.
template <typename Parsed>
QueryPlan PlanInsertLike(const std::string& name, QueryKind kind, const Parsed& parsed,
                         const TableNameMap& tables) {
  const auto& table = LookUpTable(name, parsed.Table, tables);
  const std::string word = kind == QueryKind::Upsert ? "UPSERT" : "INSERT";
  // Holds resolved definitions, not names, so two spellings that FindColumn maps to one column
  // count as a duplicate.
  std::set<const ColumnDef*> named;
  for (const auto& column : parsed.Columns) {
    // Must come before the insert below: it rules out a null definition, which would otherwise
    // enter the set and make a second unknown column look like a repeated one.
    RequireColumn(name, *table, column);
    if (!named.insert(table->FindColumn(column)).second) {
      Fail(name, "Column '" + column + "' is named twice in the " + word + " column list");
    }
  }
  // Values pair with columns by position, so two columns with three values are refused. An empty
  // column list with any value fails here too.
  if (parsed.Columns.size() != parsed.Values.size()) {
    Fail(name, word + " column count (" +
                   std::to_string(parsed.Columns.size()) + ") does not match value count (" +
                   std::to_string(parsed.Values.size()) + ")");
  }
  const std::string_view clause = kind == QueryKind::Upsert ? "UPSERT values" : "INSERT values";
  for (const auto& value : parsed.Values) QueryPlanner::ValidateFunctions(name, value, clause);
  // A write by values has no condition to choose an access from, so it gets a fixed primary key
  // lookup, with no alias and no index.
  TableAccess access(table, std::nullopt, TableAccessKind::PrimaryKeyLookup, std::nullopt,
                     IndexAccessMode::None);
  PlanNodePtr root = QueryPlanner::BuildWriteRoot(kind, access, nullptr);
  // The three figures are copied out first, because the access is moved in the same constructor
  // call and the order in which arguments are evaluated is unspecified.
  const int32_t rows = access.EstimatedRows;
  std::string complexity = access.Complexity;
  std::string summary = access.Summary;
  return QueryPlan(name, kind, std::move(root), {std::move(access)}, parsed.Parameters,
                   std::nullopt, rows, std::move(complexity), std::move(summary));
}

// UPDATE and DELETE: the access chosen for the condition, under a write node.
struct FilteredWrite {
  // Gives up its row estimate and texts in FinishWrite before it moves into the plan's access
  // list.
  TableAccess access;
  PlanNodePtr root;
};

// Checks run in the order SET, then WHERE, and both finish before an access path is chosen, so the
// chooser works on a condition whose columns are known to exist.
FilteredWrite PlanFilteredWrite(const std::string& name, QueryKind kind,
                                const std::shared_ptr<const TableDef>& table,
                                const std::string& table_as_written, const ExprPtr& where,
                                const std::vector<SetAssignment>& assignments) {
  TableNameMap aliases;
  // The one entry is keyed by the name as the statement writes it, so both a bare column and one
  // qualified with that table name resolve in SET and WHERE.
  aliases.Add(table_as_written, table);
  std::set<const ColumnDef*> assigned;
  for (const auto& assignment : assignments) {
    RequireColumn(name, *table, assignment.Column);
    // Assigning one column twice would leave its final value unclear. As with insert columns, the
    // comparison is by definition and depends on RequireColumn having passed.
    if (!assigned.insert(table->FindColumn(assignment.Column)).second) {
      Fail(name, "Column '" + assignment.Column + "' is set twice in SET");
    }
    QueryPlanner::ValidateExpr(name, assignment.Value, aliases, "SET");
  }
  if (where) QueryPlanner::ValidateExpr(name, where, aliases, "WHERE");
  AccessCandidate chosen = AccessPathChooser::ChooseAccessPath(table, std::nullopt, aliases, where,
                                                               {}, nullptr, std::nullopt);
  // The root must be built before the access is moved into the result, since it reads the access's
  // estimate and complexity.
  PlanNodePtr root = QueryPlanner::BuildWriteRoot(kind, chosen.Access, where);
  return {std::move(chosen.Access), std::move(root)};
}

// Callers pass either update or del and leave the other null, matching kind.
QueryPlan FinishWrite(const std::string& name, QueryKind kind, FilteredWrite write,
                      const std::vector<QueryParam>& parameters,
                      std::shared_ptr<const ParsedUpdateQuery> update,
                      std::shared_ptr<const ParsedDeleteQuery> del) {
  const int32_t rows = write.access.EstimatedRows;
  std::string complexity = write.access.Complexity;
  std::string summary = write.access.Summary;
  return QueryPlan(name, kind, std::move(write.root), {std::move(write.access)}, parameters,
                   std::nullopt, rows, std::move(complexity), std::move(summary), nullptr, nullptr,
                   nullptr, std::move(update), std::move(del));
}

}  // namespace

std::vector<QueryPlan> QueryPlanner::Plan(const SchemaModel& model) {
  TableNameMap tables;
  for (const auto& table : model.Tables()) {
    // Each table is copied into its own shared object, so the pointers given to the planners do
    // not refer into the model.
    tables.Add(table.Name(), std::make_shared<const TableDef>(table));
  }
  std::vector<QueryPlan> plans;
  plans.reserve(model.Queries().size());
  for (const auto& query : model.Queries()) {
    const std::string& name = query.Name();
    const int32_t line = query.LineNumber();
    ParsedQuery parsed;
    try {
      parsed = QueryParser::Parse(name, query.Sql());
    } catch (const QueryParseException& error) {
      // With no usable line there is nothing to add, and a bare throw keeps the original exception
      // as it is.
      if (line <= 0) throw;
      throw QueryParseException(name, LinePrefix(line) + StripQueryPrefix(name, error.what()));
    } catch (const SchemaParseException& error) {
      // This error has to change type even when no line is known, so that callers see a parse
      // failure tied to the query; a plain rethrow would not do that.
      throw QueryParseException(name, (line > 0 ? LinePrefix(line) : "") + error.what());
    }
    try {
      // The variant's alternatives are pointers to statements. T is the pointed-to type with
      // reference and const stripped, without which the is_same tests would not match.
      plans.push_back(std::visit(
          [&](const auto& statement) -> QueryPlan {
            using T = std::decay_t<decltype(*statement)>;
            if constexpr (std::is_same_v<T, ParsedSelectQuery>) {
              return PlanSelect(name, statement, tables);
            } else if constexpr (std::is_same_v<T, ParsedUpsertQuery>) {
              return PlanUpsert(name, statement, tables);
            } else if constexpr (std::is_same_v<T, ParsedInsertQuery>) {
              return PlanInsert(name, statement, tables);
            } else if constexpr (std::is_same_v<T, ParsedUpdateQuery>) {
              return PlanUpdate(name, statement, tables);
            } else {
              // Takes whatever the tests above did not match, which must be a DELETE. A new
              // statement kind needs its own branch above this one.
              return PlanDelete(name, statement, tables);
            }
          },
          parsed));
      // Set after planning succeeds, since the planners know nothing of schema lines.
      plans.back().LineNumber = line;
    } catch (const QueryPlanException& error) {
      if (line <= 0) throw;
      throw QueryPlanException(name, LinePrefix(line) + StripQueryPrefix(name, error.what()));
    }
  }
  return plans;
}

namespace {

// The parser keeps a LIMIT written after the last statement of a UNION with
// that statement, but no union pipeline reads a branch's LIMIT: written
// there, it bounds the whole query, exactly like a LIMIT (or TOP) of the
// first statement. A LIMIT in both places, or on any other branch, stays
// where it is and is refused with the other shapes no pipeline serves.
std::shared_ptr<const ParsedSelectQuery> WithTrailingLimitOnTheUnion(
    std::shared_ptr<const ParsedSelectQuery> select) {
  // Returns the same object when there is nothing to move: the first statement has its own LIMIT,
  // there is no UNION, or the last branch has no LIMIT.
  if (select->Limit || select->UnionBranches.empty() || !select->UnionBranches.back()->Limit) {
    return select;
  }
  // The parsed statements are const and may be shared, so the change is made on copies. Just the
  // outer statement and its last branch are copied; the other branches stay shared. "A UNION B
  // LIMIT 5" becomes A with LIMIT 5 and a B without one.
  auto last = std::make_shared<ParsedSelectQuery>(*select->UnionBranches.back());
  auto whole = std::make_shared<ParsedSelectQuery>(*select);
  whole->Limit = last->Limit;
  last->Limit = nullptr;
  whole->UnionBranches.back() = std::move(last);
  return whole;
}

}  // namespace

QueryPlan QueryPlanner::PlanSelect(const std::string& name,
                                   std::shared_ptr<const ParsedSelectQuery> parsed,
                                   const TableNameMap& tables) {
  // From here on the adjusted statement is used throughout, and it is the one stored in the plan,
  // so later readers see the LIMIT where the pipeline was planned with it.
  std::shared_ptr<const ParsedSelectQuery> select = WithTrailingLimitOnTheUnion(std::move(parsed));
  SelectPlanState state = SelectPipelinePlanner::PlanSelectState(name, *select, tables);
  // Copied before the constructor call, which moves select away.
  std::vector<QueryParam> parameters = select->Parameters;
  return QueryPlan(name, QueryKind::Select, std::move(state.Root), std::move(state.Accesses),
                   std::move(parameters), std::move(state.JoinPlan), state.EstimatedRows,
                   std::move(state.Complexity), std::move(state.Summary), std::move(select));
}

QueryPlan QueryPlanner::PlanUpsert(const std::string& name,
                                   std::shared_ptr<const ParsedUpsertQuery> upsert,
                                   const TableNameMap& tables) {
  QueryPlan plan = PlanInsertLike(name, QueryKind::Upsert, *upsert, tables);
  // Moved last, because planning reads the statement through a reference.
  plan.Upsert = std::move(upsert);
  return plan;
}

QueryPlan QueryPlanner::PlanInsert(const std::string& name,
                                   std::shared_ptr<const ParsedInsertQuery> insert,
                                   const TableNameMap& tables) {
  QueryPlan plan = PlanInsertLike(name, QueryKind::Insert, *insert, tables);
  plan.Insert = std::move(insert);
  return plan;
}

QueryPlan QueryPlanner::PlanUpdate(const std::string& name,
                                   std::shared_ptr<const ParsedUpdateQuery> update,
                                   const TableNameMap& tables) {
  const auto& table = LookUpTable(name, update->Table, tables);
  FilteredWrite write = PlanFilteredWrite(name, QueryKind::Update, table, update->Table,
                                          update->Where, update->Assignments);
  // This reference outlives the move below: moving the shared pointer hands over ownership, and
  // the statement stays where it is while FinishWrite holds it.
  const auto& parameters = update->Parameters;
  return FinishWrite(name, QueryKind::Update, std::move(write), parameters, std::move(update),
                     nullptr);
}

QueryPlan QueryPlanner::PlanDelete(const std::string& name,
                                   std::shared_ptr<const ParsedDeleteQuery> del,
                                   const TableNameMap& tables) {
  // The reference points into the table map, not into the statement, so moving del later does not
  // affect it.
  const auto& table = LookUpTable(name, del->Table, tables);
  FilteredWrite write =
      PlanFilteredWrite(name, QueryKind::Delete, table, del->Table, del->Where, {});
  const auto& parameters = del->Parameters;
  return FinishWrite(name, QueryKind::Delete, std::move(write), parameters, nullptr,
                     std::move(del));
}

// Searching backwards from position 0 can match at the very start and nowhere else, so the same
// text later in a message is kept. A message without the prefix comes back unchanged.
std::string QueryPlanner::StripQueryPrefix(const std::string& name, const std::string& message) {
  const std::string prefix = "Query '" + name + "': ";
  return message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
}

void QueryPlanner::ResolveTableRef(const std::string& name, const std::string& table,
                                   const std::optional<std::string>& alias,
                                   const TableNameMap& tables, TableNameMap& aliases) {
  const auto& found = LookUpTable(name, table, tables);
  // With "FROM Users u" the key is u, so columns are then qualified with u. A table joined to
  // itself needs an alias on at least one side, or the second Add fails.
  const std::string key = alias ? *alias : table;
  if (!aliases.Add(key, found)) Fail(name, "Duplicate table reference or alias '" + key + "'");
}

// Passes no clause, so aggregates and rankings are accepted at the top level of these expressions.
void QueryPlanner::ValidateExprList(const std::string& name, const std::vector<ExprPtr>& exprs,
                                    const TableNameMap& aliases) {
  for (const auto& expr : exprs) ValidateExpr(name, expr, aliases);
}

// Walks the tree depth first and throws at the first problem. The expression must not be null,
// which is why callers with an optional WHERE test it first.
void QueryPlanner::ValidateExpr(const std::string& name, const ExprPtr& expr,
                                const TableNameMap& aliases, Clause row_clause) {
  switch (expr->ExprKind()) {
    case QueryExprKind::ColumnRef:
      ValidateColumnRef(name, *expr->As<ColumnRefExpr>(), aliases);
      return;
    case QueryExprKind::Binary: {
      const auto& binary = *expr->As<BinaryExpr>();
      if (binary.Op == "IN" || binary.Op == "NOT IN") {
        Fail(name, binary.Op + " is not supported by Quillmark query code generation.");
      }
      ValidateExpr(name, binary.Left, aliases, row_clause);
      ValidateExpr(name, binary.Right, aliases, row_clause);
      return;
    }
    case QueryExprKind::Unary:
      ValidateExpr(name, expr->As<UnaryExpr>()->Operand, aliases, row_clause);
      return;
    case QueryExprKind::FunctionCall: {
      const auto& call = *expr->As<FunctionCallExpr>();
      // The call itself is judged by the clause it stands in, its arguments by args_clause below.
      CheckCall(name, call, row_clause);
      // An aggregate's argument is evaluated per row, like WHERE: an
      // aggregate or ranking there has no group to work on.
      const std::string argument_clause = "the argument of " + call.Name;
      // In a select item, SUM(MAX(x)) fails with MAX refused in "the argument of SUM", while
      // COALESCE(SUM(x), 0) passes because COALESCE leaves the clause empty. An outer clause such
      // as WHERE is handed down unchanged. Clause is a view, so argument_clause has to live until
      // the loop ends.
      const Clause args_clause =
          !row_clause && QueryFunctions::IsAggregate(call.Name) ? Clause(argument_clause) : row_clause;
      for (const auto& arg : call.Args) {
        if (arg->ExprKind() != QueryExprKind::Star) ValidateExpr(name, arg, aliases, args_clause);
      }
      return;
    }
    case QueryExprKind::Alias:
      ValidateExpr(name, expr->As<AliasExpr>()->Expr, aliases, row_clause);
      return;
    case QueryExprKind::Literal:
    case QueryExprKind::QueryParam:
    case QueryExprKind::Star:
      return;
  }
}

// Hands the same clause to nested calls, so COALESCE(COUNT(x), 0) is refused at COUNT when a
// clause is given. Column references fall to the default case and are not looked up.
void QueryPlanner::ValidateFunctions(const std::string& name, const ExprPtr& expr,
                                     Clause row_clause) {
  switch (expr->ExprKind()) {
    case QueryExprKind::Binary:
      ValidateFunctions(name, expr->As<BinaryExpr>()->Left, row_clause);
      ValidateFunctions(name, expr->As<BinaryExpr>()->Right, row_clause);
      return;
    case QueryExprKind::Unary:
      ValidateFunctions(name, expr->As<UnaryExpr>()->Operand, row_clause);
      return;
    case QueryExprKind::Alias:
      ValidateFunctions(name, expr->As<AliasExpr>()->Expr, row_clause);
      return;
    case QueryExprKind::FunctionCall:
      CheckCall(name, *expr->As<FunctionCallExpr>(), row_clause);
      for (const auto& arg : expr->As<FunctionCallExpr>()->Args) {
        ValidateFunctions(name, arg, row_clause);
      }
      return;
    default:
      return;
  }
}

void QueryPlanner::ValidateColumnRef(const std::string& name, const ColumnRefExpr& column,
                                     const TableNameMap& aliases) {
  if (column.Table) {
    const auto* table = aliases.Find(*column.Table);
    if (table == nullptr) Fail(name, "Unknown table alias '" + *column.Table + "'");
    RequireColumn(name, **table, column.Column);
    return;
  }
  // A bare name has to fit exactly one table in scope. If two joined tables both have Id, matches
  // reaches 2 and the name is ambiguous; in a self-join this holds for every bare column.
  int matches = 0;
  for (const auto& entry : aliases.Entries()) {
    if (entry.second->FindColumn(column.Column) != nullptr) ++matches;
  }
  if (matches == 0) Fail(name, "Column '" + column.Column + "' not found in any referenced table");
  if (matches > 1) {
    Fail(name, "Ambiguous column '" + column.Column + "' \u2014 qualify with table alias");
  }
}

// Builds from the inside out: access, then the filter if there is a condition, then the write. The
// filter gets the whole condition, whatever part of it the access already uses, and both outer
// nodes repeat the access's row estimate unreduced.
PlanNodePtr QueryPlanner::BuildWriteRoot(QueryKind kind, const TableAccess& access,
                                         const ExprPtr& condition) {
  PlanNodePtr node = std::make_shared<TableAccessPlanNode>(access);
  if (condition) {
    node = std::make_shared<FilterPlanNode>(node, condition, access.EstimatedRows, std::nullopt,
                                            std::string("WHERE filter"));
  }
  return std::make_shared<WritePlanNode>(kind, node, access.EstimatedRows, access.Complexity,
                                         std::string(QueryKindName(kind)));
}

}  // namespace quillmark
