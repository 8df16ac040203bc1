#include "core/query/query_planner.h"

namespace quillmark {

// Stage placeholder until the query compiler lands.
std::vector<QueryPlan> QueryPlanner::Plan(const SchemaModel&) { return {}; }

}  // namespace quillmark
