/*
 * Plans how a SELECT reads its tables: which access each table gets, in which order they are
 * joined and by which algorithm. A lone inner join may become a merge or hash join; otherwise
 * inner joins go through a search over table subsets, with written order as the fallback. Those
 * last two routes size their joins in BuildPhysicalJoinPlan, and each join route ends in
 * FromSteps, which chains the steps into a tree. No state survives a call. The alias map must
 * already hold every joined table, because lookups are dereferenced directly.
 */
#include "core/query/join_planner.h"

#include <algorithm>

#include "core/model/name_compare.h"
#include "core/query/access_estimates.h"
#include "core/query/select_pipeline_predicates.h"

namespace quillmark {
namespace {

constexpr const char* kFullComplexity = "O(N * N)";
constexpr const char* kFullDescription = "full join via two-pass nested loop";

std::string KeyOf(const JoinClause& join) { return join.Alias ? *join.Alias : join.Table; }

// Passes no LIMIT to the chooser: a limit counts joined rows, so it does not say how many rows one
// table must supply. Callers use allowed to name the tables joined before this one, and order_by
// when a merge join needs sorted input.
AccessCandidate Choose(const std::shared_ptr<const TableDef>& table,
                       const std::optional<std::string>& alias, const TableNameMap& aliases,
                       const ExprPtr& condition, const AllowedAliases& allowed = std::nullopt,
                       const std::vector<OrderByItem>& order_by = {}) {
  return AccessPathChooser::ChooseAccessPath(table, alias, aliases, condition, order_by, nullptr,
                                             allowed);
}

NameSet SetOf(const std::string& key) {
  NameSet set;
  set.Add(key);
  return set;
}

// The sides of an outer join whose rows must all appear. Their accesses may
// be narrowed by WHERE only: an ON conjunct that narrowed them would drop
// rows that the join must keep (null-extended).
bool PreservesLeft(JoinType type) { return type == JoinType::Left || type == JoinType::Full; }
bool PreservesRight(JoinType type) { return type == JoinType::Right || type == JoinType::Full; }

JoinPlan FullJoinPlan(int32_t rows) {
  JoinPlan plan;
  plan.Complexity = kFullComplexity;
  plan.Description = kFullDescription;
  plan.Algorithm = JoinAlgorithm::NestedLoop;
  plan.OuterAccessIndex = 0;
  plan.InnerAccessIndex = 1;
  plan.EstimatedRows = rows;
  return plan;
}

struct JoinTableRef {
  std::string Key;
  std::optional<std::string> Alias;
  std::shared_ptr<const TableDef> Table;
};

// The cheapest way found so far to join one set of tables. Accesses is in join order and has one
// entry more than Steps, since the driving table needs no step. Aliases and Mask describe the same
// set.
struct JoinOrderState {
  std::vector<TableAccess> Accesses;
  std::vector<JoinPlanner::JoinStep> Steps;
  NameSet Aliases;
  double Cost = 0.0;
  uint32_t Mask = 0;
  int32_t EstimatedRows = 0;
};

// Needs at least one step, and the driving or FROM access in front. The root is built before
// accesses is moved away because it reads the first entry. Plans of later steps are reachable only
// through Root.
SelectSourcePlan FromSteps(std::vector<TableAccess> accesses,
                           std::vector<JoinPlanner::JoinStep> steps) {
  SelectSourcePlan plan;
  plan.Root = JoinPlanner::BuildJoinSourceRoot(accesses.front(), steps);
  plan.JoinPlan = steps.front().JoinPlan;
  plan.Accesses = std::move(accesses);
  return plan;
}

// The columns of a single equi-join that both sides hold without NULLs.
struct EquiJoin {
  const JoinClause* join;
  std::string joined_key;
  std::shared_ptr<const TableDef> joined_table;
  std::string left_column;
  std::string right_column;
};

// Looks at the first join alone, as its callers run only when there is exactly one. Requiring NOT
// NULL on both sides keeps NULL keys out of merge and hash joins; in SQL a NULL equals nothing,
// not even another NULL.
std::optional<EquiJoin> FindNotNullEquiJoin(const ParsedSelectQuery& select,
                                            const TableNameMap& aliases,
                                            const std::shared_ptr<const TableDef>& from_table,
                                            const std::string& from_key) {
  const JoinClause& join = select.Joins.front();
  if (join.JoinType != JoinType::Inner) return std::nullopt;
  EquiJoin found{&join, KeyOf(join), nullptr, "", ""};
  found.joined_table = *aliases.Find(found.joined_key);
  // The order of the tests matters: the first fills in the column names that the other two read.
  if (!JoinPlanner::TryExtractEquiJoinColumns(join.On, from_key, from_table->Name(),
                                              found.joined_key, join.Table, found.left_column,
                                              found.right_column) ||
      !JoinPlanner::IsNotNullJoinColumn(*from_table, found.left_column) ||
      !JoinPlanner::IsNotNullJoinColumn(*found.joined_table, found.right_column)) {
    return std::nullopt;
  }
  return found;
}

// Swaps indexes and keys together, so OuterKey belongs to the table at OuterAccessIndex. With
// left_column id, right_column user_id and from_outer false, the outer side is 1 with key user_id
// and the inner side is 0 with key id.
JoinPlan KeyedJoinPlan(JoinAlgorithm algorithm, bool from_outer, const EquiJoin& equi,
                       int32_t left_rows, int32_t right_rows) {
  JoinPlan plan;
  plan.Algorithm = algorithm;
  plan.Complexity = "O(N + M)";
  plan.Description = algorithm == JoinAlgorithm::MergeJoin ? "inner join via merge join"
                                                           : "inner join via hash join";
  plan.OuterAccessIndex = from_outer ? 0 : 1;
  plan.InnerAccessIndex = from_outer ? 1 : 0;
  plan.OuterKey = from_outer ? equi.left_column : equi.right_column;
  plan.InnerKey = from_outer ? equi.right_column : equi.left_column;
  plan.EstimatedRows = std::max({left_rows, right_rows, 1});
  return plan;
}

SelectSourcePlan TwoTableSource(TableAccess left, TableAccess right, const ExprPtr& on,
                                JoinPlan plan) {
  std::vector<JoinPlanner::JoinStep> steps = {{right, on, plan, JoinType::Inner}};
  return FromSteps({std::move(left), std::move(right)}, std::move(steps));
}

}  // namespace

// The only route that hands the SELECT's own ORDER BY and LIMIT to the chooser: here no join can
// multiply or reorder the rows they apply to.
SelectSourcePlan JoinPlanner::PlanSingleTableSource(
    const ParsedSelectQuery& select, const TableNameMap& aliases,
    const std::shared_ptr<const TableDef>& from_table) {
  AccessCandidate chosen =
      AccessPathChooser::ChooseAccessPath(from_table, select.FromAlias, aliases, select.Where,
                                          select.OrderBy, select.Limit, std::nullopt);
  SelectSourcePlan plan;
  plan.Root = std::make_shared<TableAccessPlanNode>(chosen.Access);
  plan.Accesses.push_back(std::move(chosen.Access));
  return plan;
}

// Decides which of the first two tables drives. An inner join compares both directions, a right
// join drives from the joined table so that each of its rows can appear, and left and full joins
// drive from the FROM table.
JoinPlanner::JoinChoice JoinPlanner::PlanFirstJoin(
    const std::shared_ptr<const TableDef>& from_table, const std::optional<std::string>& from_alias,
    const std::string& from_key, const std::shared_ptr<const TableDef>& joined_table,
    const std::optional<std::string>& joined_alias, const std::string& joined_key, JoinType type,
    const ExprPtr& on, const ExprPtr& where, const TableNameMap& aliases) {
  const ExprPtr combined = AccessConstraints::CombineConditions(where, on);
  // For a LEFT JOIN b ON a.id = b.a_id AND a.kind = 1, a gets WHERE alone while b gets WHERE and
  // ON. An a row with kind 2 must still come out, with NULLs for b.
  const ExprPtr from_condition = PreservesLeft(type) ? where : combined;
  const ExprPtr joined_condition = PreservesRight(type) ? where : combined;
  switch (type) {
    case JoinType::Inner: {
      const AccessCandidate ls = Choose(from_table, from_alias, aliases, combined);
      const AccessCandidate rs = Choose(joined_table, joined_alias, aliases, combined);
      const AccessCandidate rp =
          Choose(joined_table, joined_alias, aliases, combined, SetOf(from_key));
      const AccessCandidate lp =
          Choose(from_table, from_alias, aliases, combined, SetOf(joined_key));
      return ChooseInnerJoinChoice(ls, rp, rs, lp);
    }
    case JoinType::Right: {
      const AccessCandidate rs = Choose(joined_table, joined_alias, aliases, joined_condition);
      const AccessCandidate lp =
          Choose(from_table, from_alias, aliases, from_condition, SetOf(joined_key));
      return BuildJoinChoice(lp.Access, rs.Access, 1, 0, rs.Access.EstimatedRows, type);
    }
    case JoinType::Left:
    case JoinType::Full:
      break;
  }
  const AccessCandidate ls = Choose(from_table, from_alias, aliases, from_condition);
  const AccessCandidate rp =
      Choose(joined_table, joined_alias, aliases, joined_condition, SetOf(from_key));
  return BuildJoinChoice(ls.Access, rp.Access, 0, 1, ls.Access.EstimatedRows, type);
}

// Costs each direction as the driver plus one probe per driver row, counting at least one. With ls
// at cost 5 for 10 rows and rp at 3, a is 5 + 10 * 3 = 35; with rs at 20 for 2 rows and lp at 4, b
// is 28, so the joined table drives. A tie keeps the FROM table outer.
JoinPlanner::JoinChoice JoinPlanner::ChooseInnerJoinChoice(const AccessCandidate& ls,
                                                           const AccessCandidate& rp,
                                                           const AccessCandidate& rs,
                                                           const AccessCandidate& lp) {
  const double a = ls.Cost + std::max(ls.Access.EstimatedRows, 1) * rp.Cost;
  const double b = rs.Cost + std::max(rs.Access.EstimatedRows, 1) * lp.Cost;
  if (a > b) {
    return BuildJoinChoice(lp.Access, rs.Access, 1, 0, rs.Access.EstimatedRows, JoinType::Inner);
  }
  return BuildJoinChoice(ls.Access, rp.Access, 0, 1, ls.Access.EstimatedRows, JoinType::Inner);
}

// left and right keep their places; the two indexes say which one drives and must be 0 and 1 in
// either order. outer_rows belongs to the driving side. A full join ignores all three.
JoinPlanner::JoinChoice JoinPlanner::BuildJoinChoice(const TableAccess& left,
                                                     const TableAccess& right, int32_t outer_index,
                                                     int32_t inner_index, int32_t outer_rows,
                                                     JoinType type) {
  if (type == JoinType::Full) {
    return {left, right, FullJoinPlan(std::max(left.EstimatedRows, right.EstimatedRows))};
  }
  JoinPlan plan = BuildPhysicalJoinPlan(outer_rows, outer_index == 0 ? right : left, type);
  // BuildPhysicalJoinPlan always fills in 0 and 1, so the real direction has to be written after
  // it.
  plan.OuterAccessIndex = outer_index;
  plan.InnerAccessIndex = inner_index;
  return {left, right, std::move(plan)};
}

// Picks the algorithm from the inner access and the join type; outer_rows affects only the
// estimate and the text. With an index and 50 outer rows, Complexity reads O(50 * log N).
JoinPlan JoinPlanner::BuildPhysicalJoinPlan(int32_t outer_rows, const TableAccess& inner,
                                            JoinType type) {
  if (type == JoinType::Full) return FullJoinPlan(std::max(outer_rows, inner.EstimatedRows));
  const std::string outer = outer_rows <= 1 ? "1" : std::to_string(outer_rows);
  const std::string type_name(JoinTypeLowerName(type));
  JoinPlan plan;
  plan.OuterAccessIndex = 0;
  plan.InnerAccessIndex = 1;
  if (inner.Kind == TableAccessKind::PrimaryKeyLookup || inner.UsesIndexProbe()) {
    plan.Algorithm = JoinAlgorithm::IndexNestedLoop;
    // The inner estimate is raised to 1 so that a probe expected to find nothing does not zero the
    // product. The outer max keeps the result from falling below outer_rows.
    plan.EstimatedRows = std::max(
        outer_rows, AccessEstimates::MultiplyRows(outer_rows, std::max(inner.EstimatedRows, 1)));
    plan.Complexity = "O(" + outer + " * log N)";
    plan.Description = type_name + " join via index nested loop";
  } else {
    plan.Algorithm = JoinAlgorithm::NestedLoop;
    // A rescan reads the inner table's declared size per outer row.
    const int32_t inner_size = TableAccess::DefaultRowEstimate(*inner.Table);
    plan.EstimatedRows =
        std::max(outer_rows, AccessEstimates::MultiplyRows(outer_rows, inner_size));
    plan.Complexity = "O(" + outer + " * N)";
    plan.Description = type_name + " join via nested loop";
  }
  return plan;
}

// Reordering outer joins can change the result, so tables are joined as written. Only the first
// join may pick its driver; each later table is the inner side of everything joined before it.
// select.Joins must not be empty.
SelectSourcePlan JoinPlanner::PlanSequentialJoinSource(
    const ParsedSelectQuery& select, const TableNameMap& aliases,
    const std::shared_ptr<const TableDef>& from_table, const std::optional<std::string>& from_alias,
    const std::string& from_key) {
  const JoinClause& first = select.Joins.front();
  const std::string first_key = KeyOf(first);
  JoinChoice choice =
      PlanFirstJoin(from_table, from_alias, from_key, *aliases.Find(first_key), first.Alias,
                    first_key, first.JoinType, first.On, select.Where, aliases);
  std::vector<TableAccess> accesses = {choice.LeftAccess, choice.RightAccess};
  std::vector<JoinStep> steps = {
      {std::move(choice.RightAccess), first.On, std::move(choice.JoinPlan), first.JoinType}};
  for (size_t i = 1; i < select.Joins.size(); ++i) {
    const JoinClause& join = select.Joins[i];
    const ExprPtr condition = PreservesRight(join.JoinType)
                                  ? select.Where
                                  : AccessConstraints::CombineConditions(select.Where, join.On);
    AccessCandidate chosen = Choose(*aliases.Find(KeyOf(join)), join.Alias, aliases, condition);
    const int32_t previous = steps.back().JoinPlan.EstimatedRows;
    JoinPlan plan =
        BuildPhysicalJoinPlan(previous > 0 ? previous : 1, chosen.Access, join.JoinType);
    accesses.push_back(chosen.Access);
    steps.push_back({std::move(chosen.Access), join.On, std::move(plan), join.JoinType});
  }
  return FromSteps(std::move(accesses), std::move(steps));
}

// Expects inner joins only: it merges every ON with WHERE, which is valid because an inner join
// drops a row that fails ON just as WHERE would. The steps found by the search are labelled inner
// without looking at the clause.
SelectSourcePlan JoinPlanner::PlanInnerJoinSource(const ParsedSelectQuery& select,
                                                  const TableNameMap& aliases,
                                                  const std::shared_ptr<const TableDef>& from_table,
                                                  const std::optional<std::string>& from_alias,
                                                  const std::string& from_key) {
  ExprPtr condition = select.Where;
  for (const auto& join : select.Joins) {
    condition = AccessConstraints::CombineConditions(condition, join.On);
  }
  std::vector<JoinTableRef> tables = {{from_key, from_alias, from_table}};
  for (const auto& join : select.Joins) {
    tables.push_back({KeyOf(join), join.Alias, *aliases.Find(KeyOf(join))});
  }
  // At most one of the two attempts can succeed. Merge needs a unique column, and
  // IsProbeableJoinColumn accepts each column that IsUniqueJoinColumn does, which rules hash out.
  // A merge refused on cost therefore goes on to the search below.
  if (select.Joins.size() == 1 && select.GroupBy.empty() && !select.Having &&
      !SelectPipelinePredicates::HasAggregateExpressions(select.SelectItems)) {
    SelectSourcePlan keyed;
    if (TryPlanSingleMergeJoinSource(select, aliases, from_table, from_alias, from_key, condition,
                                     keyed) ||
        TryPlanSingleHashJoinSource(select, aliases, from_table, from_alias, from_key, condition,
                                    keyed)) {
      return keyed;
    }
  }
  const auto n = static_cast<int32_t>(tables.size());
  if (n > kMaxSearchedTables) {
    return PlanSequentialJoinSource(select, aliases, from_table, from_alias, from_key);
  }
  // A state's index is the set of tables it joins, with bit 0 for the FROM table. Three tables
  // give full = 7 and slots 0 to 7, of which slot 0 stays empty.
  const uint32_t full = (1u << n) - 1;
  std::vector<std::optional<JoinOrderState>> states(static_cast<size_t>(full) + 1);
  for (int32_t i = 0; i < n; ++i) {
    AccessCandidate a = Choose(tables[i].Table, tables[i].Alias, aliases, condition);
    JoinOrderState state;
    state.EstimatedRows = a.Access.EstimatedRows;
    state.Accesses.push_back(std::move(a.Access));
    state.Aliases.Add(tables[i].Key);
    state.Cost = a.Cost;
    state.Mask = 1u << i;
    states[state.Mask] = std::move(state);
  }
  // Adding a table sets a new bit, so next.Mask is greater than mask. Going upwards means that a
  // state is final before it is extended.
  for (uint32_t mask = 1; mask <= full; ++mask) {
    if (!states[mask]) continue;
    const JoinOrderState& s = *states[mask];
    for (int32_t j = 0; j < n; ++j) {
      if ((mask & (1u << j)) != 0) continue;
      // With ON a.id = b.a_id and ON b.id = c.b_id, nothing is ready for c while only a is joined.
      // The pair a, c is passed over, so no cross product is planned.
      const ExprPtr ready =
          BuildReadyJoinCondition(select.Joins, tables[j].Key, s.Aliases, aliases);
      if (!ready) continue;
      AccessCandidate a = Choose(tables[j].Table, tables[j].Alias, aliases, condition, s.Aliases);
      const int32_t outer_rows = std::max(s.EstimatedRows, 1);
      JoinPlan plan = BuildPhysicalJoinPlan(outer_rows, a.Access, JoinType::Inner);
      JoinOrderState next;
      // The new table is accessed once per row so far: cost 10 with 50 rows and an access costing
      // 2 gives 10 + 50 * 2 = 110.
      next.Cost = s.Cost + outer_rows * a.Cost;
      next.Mask = mask | (1u << j);
      next.EstimatedRows = plan.EstimatedRows;
      auto& stored = states[next.Mask];
      // A cheaper plan wins outright. One that costs the same, or less than 0.0001 more, wins only
      // with a smaller row estimate, which multiplies the cost of later steps.
      const bool better = !stored || next.Cost < stored->Cost ||
                          (std::abs(next.Cost - stored->Cost) < 0.0001 &&
                           next.EstimatedRows < stored->EstimatedRows);
      if (!better) continue;
      // The lists are copied only after the comparison, so losing candidates cost no copying. s
      // keeps its own because other tables may extend it too.
      next.Accesses = s.Accesses;
      next.Accesses.push_back(a.Access);
      next.Steps = s.Steps;
      next.Steps.push_back({std::move(a.Access), ready, std::move(plan), JoinType::Inner});
      next.Aliases = s.Aliases;
      next.Aliases.Add(tables[j].Key);
      stored = std::move(next);
    }
  }
  // The full set has no state when no sequence of ready ON conditions reaches every table; written
  // order then takes over.
  if (states[full] && !states[full]->Steps.empty()) {
    return FromSteps(std::move(states[full]->Accesses), std::move(states[full]->Steps));
  }
  return PlanSequentialJoinSource(select, aliases, from_table, from_alias, from_key);
}

// Gathers the ON conditions that mention the candidate and otherwise only tables already joined.
// An ON that spans several tables is thus applied at the step that adds the last of them. Null
// means that nothing is ready.
ExprPtr JoinPlanner::BuildReadyJoinCondition(const std::vector<JoinClause>& joins,
                                             const std::string& candidate_key,
                                             const NameSet& joined, const TableNameMap& aliases) {
  ExprPtr result;
  for (const auto& join : joins) {
    NameSet keys;
    AccessConstraints::CollectReferencedAliases(join.On, aliases, keys);
    bool ready = false;
    // A condition that names no table, such as ON 1 = 1, is tied to the table of its own JOIN,
    // since no reference places it elsewhere.
    if (keys.Size() == 0) {
      ready = NameCompare::Equal(KeyOf(join), candidate_key);
    } else if (keys.Contains(candidate_key)) {
      ready = std::all_of(keys.Entries().begin(), keys.Entries().end(), [&](const auto& entry) {
        return NameCompare::Equal(entry.first, candidate_key) || joined.Contains(entry.first);
      });
    }
    if (ready) result = AccessConstraints::CombineConditions(result, join.On);
  }
  return result;
}

// Each step wraps the tree so far as the left child: first a with steps b and c gives join(join(a,
// b), c). With no steps the result is the first access alone.
PlanNodePtr JoinPlanner::BuildJoinSourceRoot(const TableAccess& first,
                                             const std::vector<JoinStep>& steps) {
  PlanNodePtr node = std::make_shared<TableAccessPlanNode>(first);
  for (const auto& step : steps) {
    node = std::make_shared<JoinPlanNode>(node, std::make_shared<TableAccessPlanNode>(step.Access),
                                          step.JoinType, step.Condition, step.JoinPlan,
                                          step.JoinPlan.EstimatedRows, step.JoinPlan.Complexity,
                                          step.JoinPlan.Description);
  }
  return node;
}

// A merge walks both inputs in step, so both must arrive sorted on the key; one side must also be
// unique. On false, result is untouched and the caller tries other plans.
bool JoinPlanner::TryPlanSingleMergeJoinSource(const ParsedSelectQuery& select,
                                               const TableNameMap& aliases,
                                               const std::shared_ptr<const TableDef>& from_table,
                                               const std::optional<std::string>& from_alias,
                                               const std::string& from_key,
                                               const ExprPtr& condition, SelectSourcePlan& result) {
  const auto equi = FindNotNullEquiJoin(select, aliases, from_table, from_key);
  if (!equi) return false;
  const bool left_unique = IsUniqueJoinColumn(*from_table, equi->left_column);
  const bool right_unique = IsUniqueJoinColumn(*equi->joined_table, equi->right_column);
  if (!left_unique && !right_unique) return false;
  const auto order_on = [](const std::string& qualifier, const std::string& column) {
    return std::vector<OrderByItem>{{std::make_shared<ColumnRefExpr>(qualifier, column), false}};
  };
  const JoinClause& join = *equi->join;
  AccessCandidate lo =
      Choose(from_table, from_alias, aliases, condition, std::nullopt,
             order_on(from_alias ? *from_alias : from_table->Name(), equi->left_column));
  AccessCandidate ro = Choose(equi->joined_table, join.Alias, aliases, condition, std::nullopt,
                              order_on(join.Alias ? *join.Alias : join.Table, equi->right_column));
  if (!lo.Access.PreservesOrder || !ro.Access.PreservesOrder) return false;
  const AccessCandidate lp = Choose(from_table, from_alias, aliases, condition);
  const AccessCandidate rp = Choose(equi->joined_table, join.Alias, aliases, condition);
  // Takes the cheaper nesting direction. With lp at cost 1 for 1 row and rp at 50 for 500 rows,
  // the two come to 51 and 550; ordered accesses costing 100 and 200 lose to 51. A tie goes to the
  // merge join.
  const double nested = std::min(lp.Cost + std::max(lp.Access.EstimatedRows, 1) * rp.Cost,
                                 rp.Cost + std::max(rp.Access.EstimatedRows, 1) * lp.Cost);
  if (nested < lo.Cost + ro.Cost) return false;
  // Passing right_unique as from_outer makes the inner side the unique one: the joined table if it
  // is unique, otherwise the FROM table. Each outer row then matches at most one inner row.
  JoinPlan plan = KeyedJoinPlan(JoinAlgorithm::MergeJoin, right_unique, *equi,
                                lo.Access.EstimatedRows, ro.Access.EstimatedRows);
  result = TwoTableSource(std::move(lo.Access), std::move(ro.Access), join.On, std::move(plan));
  return true;
}

// Meant for equi-joins that no index can serve: if either column is a primary key or leads an
// index, the join is left to the subset search. No costs are compared here.
bool JoinPlanner::TryPlanSingleHashJoinSource(const ParsedSelectQuery& select,
                                              const TableNameMap& aliases,
                                              const std::shared_ptr<const TableDef>& from_table,
                                              const std::optional<std::string>& from_alias,
                                              const std::string& from_key, const ExprPtr& condition,
                                              SelectSourcePlan& result) {
  const auto equi = FindNotNullEquiJoin(select, aliases, from_table, from_key);
  if (!equi || IsProbeableJoinColumn(*from_table, equi->left_column) ||
      IsProbeableJoinColumn(*equi->joined_table, equi->right_column)) {
    return false;
  }
  AccessCandidate left = Choose(from_table, from_alias, aliases, condition);
  AccessCandidate right = Choose(equi->joined_table, equi->join->Alias, aliases, condition);
  // The side with fewer estimated rows is built into the hash table (inner);
  // on equal estimates the FROM table is.
  const bool from_outer = left.Access.EstimatedRows > right.Access.EstimatedRows;
  JoinPlan plan = KeyedJoinPlan(JoinAlgorithm::HashJoin, from_outer, *equi,
                                left.Access.EstimatedRows, right.Access.EstimatedRows);
  result = TwoTableSource(std::move(left.Access), std::move(right.Access), equi->join->On,
                          std::move(plan));
  return true;
}

// Accepts only a bare equality of two columns: a.id = b.a_id AND a.x = 1 has AND at its top and is
// refused. on must not be null. The outputs are written only on success, so b.a_id = a.id yields
// the same pair as a.id = b.a_id.
bool JoinPlanner::TryExtractEquiJoinColumns(const ExprPtr& on, const std::string& left_key,
                                            const std::string& left_table,
                                            const std::string& right_key,
                                            const std::string& right_table,
                                            std::string& left_column, std::string& right_column) {
  const auto* binary = on->As<BinaryExpr>();
  if (binary == nullptr || binary->Op != "=") return false;
  const auto* a = binary->Left->As<ColumnRefExpr>();
  const auto* b = binary->Right->As<ColumnRefExpr>();
  if (a == nullptr || b == nullptr) return false;
  if (MatchesJoinSide(*a, left_key, left_table) && MatchesJoinSide(*b, right_key, right_table)) {
    left_column = a->Column;
    right_column = b->Column;
    return true;
  }
  if (MatchesJoinSide(*a, right_key, right_table) && MatchesJoinSide(*b, left_key, left_table)) {
    left_column = b->Column;
    right_column = a->Column;
    return true;
  }
  return false;
}

// A column without a qualifier matches either side, so true does not prove that the table holds
// it. FindNotNullEquiJoin settles that through IsNotNullJoinColumn.
bool JoinPlanner::MatchesJoinSide(const ColumnRefExpr& column, const std::string& key,
                                  const std::string& table_name) {
  return !column.Table || NameCompare::Equal(*column.Table, key) ||
         NameCompare::Equal(*column.Table, table_name);
}

// A composite unique index does not count: unique (a, b) still allows the same a with different b.
bool JoinPlanner::IsUniqueJoinColumn(const TableDef& table, const std::string& column) {
  const ColumnDef* pk = table.PrimaryKey();
  if (pk != nullptr && NameCompare::Equal(pk->Name(), column)) return true;
  return std::any_of(table.Indexes().begin(), table.Indexes().end(), [&](const IndexDef& index) {
    return index.IsUnique() && index.Columns().size() == 1 &&
           NameCompare::Equal(index.Columns()[0], column);
  });
}

// Only the first index column matters: an index on (a, b) can be searched by a alone but not by b
// alone.
bool JoinPlanner::IsProbeableJoinColumn(const TableDef& table, const std::string& column) {
  const ColumnDef* pk = table.PrimaryKey();
  if (pk != nullptr && NameCompare::Equal(pk->Name(), column)) return true;
  return std::any_of(table.Indexes().begin(), table.Indexes().end(), [&](const IndexDef& index) {
    return !index.Columns().empty() && NameCompare::Equal(index.Columns()[0], column);
  });
}

// An unknown column gives false, which turns the keyed join down. A primary key counts as NOT NULL
// even when it is not declared so.
bool JoinPlanner::IsNotNullJoinColumn(const TableDef& table, const std::string& column) {
  const ColumnDef* found = table.FindColumn(column);
  return found != nullptr && (found->NotNull() || found->IsPrimaryKey());
}

}  // namespace quillmark
