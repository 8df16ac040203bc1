#ifndef QUILLMARK_CORE_QUERY_SELECT_PIPELINE_CHOICE_H_
#define QUILLMARK_CORE_QUERY_SELECT_PIPELINE_CHOICE_H_

#include <optional>

#include "core/model/column_def.h"
#include "core/model/table_def.h"
#include "core/query/join_plan.h"
#include "core/query/parsed_query.h"
#include "core/query/query_plan.h"
#include "core/query/table_access.h"

namespace quillmark {

// The one pipeline that serves a SELECT, in the order the source dispatch
// tries them.
enum class SelectPipeline {
  Aggregate,
  GroupedJoinAggregate,
  GroupedAggregate,
  SortedGroupedAggregate,
  SortedMultiPassUnion,
  SortedHashGrouping,
  TopK,
  MultiPassSort,
  MultiPassWindow,
  HashGrouping,
  MultiPassUnion,
  Append,
  MergeJoin,
  HashJoin,
  NestedLoopJoin,
  Streaming,
};

// The facts and pipeline flags of one SELECT plan.
struct SelectPipelineFlags {
  bool Join = false;
  // The first access already yields the ORDER BY order (never for a join).
  bool Ordered = false;
  // RANK or ROW_NUMBER as whole select items of a one-table query that is
  // no grouped aggregate.
  bool WindowFunctions = false;
  bool CanStreamWindows = false;
  bool AppendCapable = false;
  bool Aggregate = false;
  bool Grouped = false;
  bool TopK = false;
  bool MultiPassSort = false;
  bool MultiPassWindow = false;
  bool HashGrouping = false;
  bool MultiPassUnion = false;
  bool SortedMultiPassUnion = false;
  bool HashJoin = false;
  bool MaterializationNeeded = false;
  // A join plan always: the planner's, or the nested loop it implies.
  ::quillmark::JoinPlan EffectiveJoinPlan;
};

// Chooses the bounded-memory pipeline of a SELECT from its parsed statement
// and its plan. The planner's own decisions (its TopK, MultiPassSort,
// Append and HashAggregate nodes) are taken as they are, so query emission
// and the sort-buffer sizing read one answer. Function names compare
// exactly, as the parser stores them (upper case).
class SelectPipelineChoice {
 public:
  // The plan must be a SELECT with at least one access.
  static SelectPipelineFlags Evaluate(const QueryPlan& plan);
  // The pipeline the source dispatch takes; nullopt when the shape needs
  // unbounded memory (materialization).
  static std::optional<SelectPipeline> Dispatch(const QueryPlan& plan,
                                                const SelectPipelineFlags& flags);

  // The planner's join plan, else a nested loop driven by the joined table
  // for a RIGHT join and by the FROM table otherwise.
  static ::quillmark::JoinPlan EffectiveJoinPlan(const QueryPlan& plan);

  // An aggregate call as a whole select item, bare or under aliases.
  static bool ContainsAggregate(const ExprPtr& expr);
  static bool HasSelectAggregates(const ParsedSelectQuery& select);
  // The table's column named by a plain column reference; its qualifier is
  // not examined.
  static const ColumnDef* TryResolveGroupByColumn(const ExprPtr& expr, const TableDef& table);
  // ROW_NUMBER and RANK can number rows as they stream: the one ORDER BY
  // key is the primary key ascending, and the first access delivers rows in
  // that order (an index scan would number them in index order).
  static bool CanStreamWindowFunctions(const ParsedSelectQuery& select, const TableAccess& access,
                                       bool join);
  static bool UsesHashGrouping(const ParsedSelectQuery& select, const TableDef& table, bool join);
  static bool UsesMultiPassUnion(const ParsedSelectQuery& select, const TableDef& table, bool join);
  static bool UsesMultiPassSortedUnion(const ParsedSelectQuery& select, const TableDef& table,
                                       bool join);
  static bool UsesMultiPassWindow(const ParsedSelectQuery& select, bool join);
  static bool NeedsMaterialization(const ParsedSelectQuery& select, bool can_stream_windows,
                                   bool append_capable);
  // GROUP BY that the planner hashes, with aggregates in the select list
  // or in HAVING.
  static bool UsesGroupedAggregate(const QueryPlan& plan, const ParsedSelectQuery& select);
  static bool AllOrderKeysAreColumns(const ParsedSelectQuery& select);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_SELECT_PIPELINE_CHOICE_H_
