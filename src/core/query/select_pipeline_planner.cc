#include "core/query/select_pipeline_planner.h"

#include "core/query/access_path_chooser.h"
#include "core/query/query_planner.h"

namespace quillmark {

SelectPlanState SelectPipelinePlanner::PlanSelectState(const std::string& name,
                                                       const ParsedSelectQuery& select,
                                                       const TableNameMap& tables) {
  TableNameMap aliases;
  QueryPlanner::ResolveTableRef(name, select.FromTable, select.FromAlias, tables, aliases);
  for (const auto& join : select.Joins) {
    QueryPlanner::ResolveTableRef(name, join.Table, join.Alias, tables, aliases);
  }
  QueryPlanner::ValidateExprList(name, select.SelectItems, aliases);
  if (select.Where) QueryPlanner::ValidateExpr(name, select.Where, aliases, "WHERE");
  QueryPlanner::ValidateExprList(name, select.GroupBy, aliases);
  if (select.Having) QueryPlanner::ValidateExpr(name, select.Having, aliases);
  for (const auto& item : select.OrderBy) QueryPlanner::ValidateExpr(name, item.Expr, aliases);
  if (select.Limit) QueryPlanner::ValidateExpr(name, select.Limit, aliases);
  // ON conditions get the same checks: an unknown column or an IN there
  // would otherwise reach the generated join code.
  for (const auto& join : select.Joins) QueryPlanner::ValidateExpr(name, join.On, aliases, "ON");

  // The FROM table read whole under the projection until the source and
  // pipeline planners are in place.
  const std::string from_key = select.FromAlias ? *select.FromAlias : select.FromTable;
  AccessCandidate chosen = AccessPathChooser::ChooseAccessPath(
      *aliases.Find(from_key), select.FromAlias, aliases, select.Where, select.OrderBy,
      select.Limit, std::nullopt);
  SelectPlanState state;
  state.Accesses.push_back(chosen.Access);
  PlanNodePtr source = std::make_shared<TableAccessPlanNode>(std::move(chosen.Access));
  state.Root = std::make_shared<ProjectionPlanNode>(source, select.SelectItems, std::nullopt,
                                                    std::nullopt, std::string("SELECT projection"));
  state.Complexity = state.Root->Complexity;
  state.Summary = source->Label;
  state.EstimatedRows = state.Root->EstimatedRows;
  return state;
}

}  // namespace quillmark
