#ifndef QUILLMARK_CORE_QUERY_QUERY_PLANNER_H_
#define QUILLMARK_CORE_QUERY_QUERY_PLANNER_H_

#include <vector>

#include "core/model/schema_model.h"
#include "core/query/query_plan.h"

namespace quillmark {

class QueryPlanner {
 public:
  // One plan per query definition, in model order.
  static std::vector<QueryPlan> Plan(const SchemaModel& model);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_QUERY_PLANNER_H_
