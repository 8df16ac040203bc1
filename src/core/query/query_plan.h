#ifndef QUILLMARK_CORE_QUERY_QUERY_PLAN_H_
#define QUILLMARK_CORE_QUERY_QUERY_PLAN_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/query_kind.h"
#include "core/model/query_param.h"
#include "core/query/join_plan.h"
#include "core/query/parsed_query.h"
#include "core/query/query_plan_node.h"
#include "core/query/table_access.h"

namespace quillmark {

// The compiled form of one named query. Only SortBufferRows changes after
// planning (the sort-buffer calculator sets it).
class QueryPlan {
 public:
  // Absent rows (zero or less), complexity and summary take the root's rows,
  // complexity and label.
  QueryPlan(std::string query, QueryKind kind, PlanNodePtr root, std::vector<TableAccess> accesses,
            std::vector<QueryParam> parameters, std::optional<::quillmark::JoinPlan> join_plan,
            int32_t estimated_rows = 0, std::optional<std::string> complexity = std::nullopt,
            std::optional<std::string> summary = std::nullopt,
            std::shared_ptr<const ParsedSelectQuery> select = nullptr,
            std::shared_ptr<const ParsedUpsertQuery> upsert = nullptr,
            std::shared_ptr<const ParsedInsertQuery> insert = nullptr,
            std::shared_ptr<const ParsedUpdateQuery> update = nullptr,
            std::shared_ptr<const ParsedDeleteQuery> del = nullptr)
      : Query(std::move(query)),
        Kind(kind),
        Root(std::move(root)),
        Accesses(std::move(accesses)),
        Parameters(std::move(parameters)),
        JoinPlan(std::move(join_plan)),
        EstimatedRows(estimated_rows > 0 ? estimated_rows : Root->EstimatedRows),
        Complexity(complexity ? std::move(*complexity) : Root->Complexity),
        Summary(summary ? std::move(*summary) : Root->Label),
        Select(std::move(select)),
        Upsert(std::move(upsert)),
        Insert(std::move(insert)),
        Update(std::move(update)),
        Delete(std::move(del)) {}

  // The name of the query definition.
  std::string Query;
  QueryKind Kind;
  PlanNodePtr Root;
  // In the order the join plan reads them; join plans refer to positions.
  std::vector<TableAccess> Accesses;
  std::vector<QueryParam> Parameters;
  // The first join step; absent when the query joins nothing.
  std::optional<::quillmark::JoinPlan> JoinPlan;
  int32_t EstimatedRows;
  std::string Complexity;
  std::string Summary;
  std::shared_ptr<const ParsedSelectQuery> Select;
  std::shared_ptr<const ParsedUpsertQuery> Upsert;
  std::shared_ptr<const ParsedInsertQuery> Insert;
  std::shared_ptr<const ParsedUpdateQuery> Update;
  std::shared_ptr<const ParsedDeleteQuery> Delete;
  // Rows of the plan's bounded sort or hash buffer.
  int32_t SortBufferRows = 256;
  // The schema line of the query definition, for the errors of later
  // stages; 0 when unknown.
  int32_t LineNumber = 0;

  // Whether a node of the kind is anywhere in the plan's tree.
  bool HasNode(QueryPlanNodeKind kind) const {
    if (!Root) return false;
    for (const QueryPlanNode* node : Root->DescendantsAndSelf()) {
      if (node->Kind == kind) return true;
    }
    return false;
  }
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_QUERY_PLAN_H_
