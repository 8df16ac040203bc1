#ifndef QUILLMARK_CORE_QUERY_QUERY_PLANNER_H_
#define QUILLMARK_CORE_QUERY_QUERY_PLANNER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/query_kind.h"
#include "core/model/schema_model.h"
#include "core/query/parsed_query.h"
#include "core/query/query_plan.h"
#include "core/query/table_name_map.h"

namespace quillmark {

// Parses and plans every named query of a model. Stateless; planning the
// same model twice gives equal plans. Failures are QueryParseException or
// QueryPlanException naming the query (and its schema line when known).
class QueryPlanner {
 public:
  // One plan per query definition, in model order. The first error ends it.
  static std::vector<QueryPlan> Plan(const SchemaModel& model);

  static QueryPlan PlanSelect(const std::string& name,
                              std::shared_ptr<const ParsedSelectQuery> select,
                              const TableNameMap& tables);
  static QueryPlan PlanUpsert(const std::string& name,
                              std::shared_ptr<const ParsedUpsertQuery> upsert,
                              const TableNameMap& tables);
  static QueryPlan PlanInsert(const std::string& name,
                              std::shared_ptr<const ParsedInsertQuery> insert,
                              const TableNameMap& tables);
  static QueryPlan PlanUpdate(const std::string& name,
                              std::shared_ptr<const ParsedUpdateQuery> update,
                              const TableNameMap& tables);
  static QueryPlan PlanDelete(const std::string& name, std::shared_ptr<const ParsedDeleteQuery> del,
                              const TableNameMap& tables);

  // The message without a leading "Query '<name>': ".
  static std::string StripQueryPrefix(const std::string& name, const std::string& message);

  // Adds one FROM or JOIN table under its alias, else its name as written.
  static void ResolveTableRef(const std::string& name, const std::string& table,
                              const std::optional<std::string>& alias, const TableNameMap& tables,
                              TableNameMap& aliases);

  // Where aggregate and ranking calls make no sense: they would be evaluated
  // per row, before any group exists (WHERE, ON, SET, GROUP BY, an
  // aggregate's argument). Empty for select items, HAVING, ORDER BY and
  // LIMIT.
  using Clause = std::optional<std::string_view>;

  static void ValidateExprList(const std::string& name, const std::vector<ExprPtr>& exprs,
                               const TableNameMap& aliases);
  static void ValidateExpr(const std::string& name, const ExprPtr& expr,
                           const TableNameMap& aliases, Clause row_clause = std::nullopt);
  static void ValidateColumnRef(const std::string& name, const ColumnRefExpr& column,
                                const TableNameMap& aliases);
  // Function names only: the one check that applies to INSERT and UPSERT
  // values, whose columns are not resolved.
  static void ValidateFunctions(const std::string& name, const ExprPtr& expr, Clause row_clause);

  static PlanNodePtr BuildWriteRoot(QueryKind kind, const TableAccess& access,
                                    const ExprPtr& condition);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_QUERY_PLANNER_H_
