/*
 * Declares the planner that decides how a SELECT reads its tables, and the structs that carry its
 * result. Three entry points cover a single table, joins kept in written order and inner joins
 * that may be reordered; each returns a SelectSourcePlan. The other methods are the steps and
 * column tests these rely on: they choose accesses, give each join an algorithm and link the steps
 * into a tree. All methods are static and share no state, so whatever a call needs is passed in.
 */
#ifndef QUILLMARK_CORE_QUERY_JOIN_PLANNER_H_
#define QUILLMARK_CORE_QUERY_JOIN_PLANNER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/query/access_path_chooser.h"
#include "core/query/join_plan.h"
#include "core/query/parsed_query.h"
#include "core/query/query_plan_node.h"
#include "core/query/table_access.h"
#include "core/query/table_name_map.h"

namespace quillmark {

// The part of a SELECT plan that reads the tables.
struct SelectSourcePlan {
  // The inner-join search lists these in the join order it chose; the other routes keep written
  // order, with the FROM table first. The indexes in JoinPlan point into this list.
  std::vector<TableAccess> Accesses;
  // Empty for a single table, otherwise the plan of the first join only. The type is written with
  // its namespace because the member takes the same name.
  std::optional<::quillmark::JoinPlan> JoinPlan;
  PlanNodePtr Root;
};

// Plans the source of a SELECT: one access, or a left-deep chain of joins
// with its driving table, probed tables and physical join algorithms.
class JoinPlanner {
 public:
  // Past this many tables the join-order search over table subsets (which
  // grows as 2^n) is not run; the tables are joined in written order.
  static constexpr int32_t kMaxSearchedTables = 12;

  // LeftAccess is the FROM table and RightAccess the joined one, whichever of them drives; the
  // indexes in JoinPlan give the direction.
  struct JoinChoice {
    TableAccess LeftAccess;
    TableAccess RightAccess;
    ::quillmark::JoinPlan JoinPlan;
  };

  // One link of the chain: the table it adds, the condition it is joined on and the physical join
  // used. Its left input is the result of all earlier steps, or the first access.
  struct JoinStep {
    TableAccess Access;
    ExprPtr Condition;
    ::quillmark::JoinPlan JoinPlan;
    ::quillmark::JoinType JoinType;
  };

  static SelectSourcePlan PlanSingleTableSource(const ParsedSelectQuery& select,
                                                const TableNameMap& aliases,
                                                const std::shared_ptr<const TableDef>& from_table);
  static SelectSourcePlan PlanSequentialJoinSource(
      const ParsedSelectQuery& select, const TableNameMap& aliases,
      const std::shared_ptr<const TableDef>& from_table,
      const std::optional<std::string>& from_alias, const std::string& from_key);
  static SelectSourcePlan PlanInnerJoinSource(const ParsedSelectQuery& select,
                                              const TableNameMap& aliases,
                                              const std::shared_ptr<const TableDef>& from_table,
                                              const std::optional<std::string>& from_alias,
                                              const std::string& from_key);

  static JoinChoice PlanFirstJoin(const std::shared_ptr<const TableDef>& from_table,
                                  const std::optional<std::string>& from_alias,
                                  const std::string& from_key,
                                  const std::shared_ptr<const TableDef>& joined_table,
                                  const std::optional<std::string>& joined_alias,
                                  const std::string& joined_key, ::quillmark::JoinType type,
                                  const ExprPtr& on, const ExprPtr& where,
                                  const TableNameMap& aliases);
  // The first two candidates describe driving from the FROM table, the last two driving from the
  // joined table. All four share one type, so arguments in the wrong order still compile.
  static JoinChoice ChooseInnerJoinChoice(const AccessCandidate& from_standalone,
                                          const AccessCandidate& joined_probed,
                                          const AccessCandidate& joined_standalone,
                                          const AccessCandidate& from_probed);
  static JoinChoice BuildJoinChoice(const TableAccess& left, const TableAccess& right,
                                    int32_t outer_index, int32_t inner_index, int32_t outer_rows,
                                    ::quillmark::JoinType type);
  // outer_rows estimates the rows that drive this join; after the first step that is the result of
  // all earlier steps, not the size of one table.
  static ::quillmark::JoinPlan BuildPhysicalJoinPlan(int32_t outer_rows, const TableAccess& inner,
                                                     ::quillmark::JoinType type);
  static PlanNodePtr BuildJoinSourceRoot(const TableAccess& first,
                                         const std::vector<JoinStep>& steps);
  static ExprPtr BuildReadyJoinCondition(const std::vector<JoinClause>& joins,
                                         const std::string& candidate_key, const NameSet& joined,
                                         const TableNameMap& aliases);

  // condition is WHERE combined with the join's ON. result is written only when the return value
  // is true, which also holds for the hash join variant.
  static bool TryPlanSingleMergeJoinSource(const ParsedSelectQuery& select,
                                           const TableNameMap& aliases,
                                           const std::shared_ptr<const TableDef>& from_table,
                                           const std::optional<std::string>& from_alias,
                                           const std::string& from_key, const ExprPtr& condition,
                                           SelectSourcePlan& result);
  static bool TryPlanSingleHashJoinSource(const ParsedSelectQuery& select,
                                          const TableNameMap& aliases,
                                          const std::shared_ptr<const TableDef>& from_table,
                                          const std::optional<std::string>& from_alias,
                                          const std::string& from_key, const ExprPtr& condition,
                                          SelectSourcePlan& result);

  // left and right mean the FROM table and the joined table, not the two sides of the equals sign.
  static bool TryExtractEquiJoinColumns(const ExprPtr& on, const std::string& left_key,
                                        const std::string& left_table, const std::string& right_key,
                                        const std::string& right_table, std::string& left_column,
                                        std::string& right_column);
  // key is the alias, or the table name where there is no alias. Either key or table_name may
  // serve as the column's qualifier.
  static bool MatchesJoinSide(const ColumnRefExpr& column, const std::string& key,
                              const std::string& table_name);
  static bool IsUniqueJoinColumn(const TableDef& table, const std::string& column);
  static bool IsProbeableJoinColumn(const TableDef& table, const std::string& column);
  static bool IsNotNullJoinColumn(const TableDef& table, const std::string& column);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_JOIN_PLANNER_H_
