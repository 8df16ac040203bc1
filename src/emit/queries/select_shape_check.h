#ifndef QUILLMARK_EMIT_QUERIES_SELECT_SHAPE_CHECK_H_
#define QUILLMARK_EMIT_QUERIES_SELECT_SHAPE_CHECK_H_

#include <string>

#include "core/query/query_plan.h"

namespace quillmark {

// Refuses SELECT shapes that the pipelines would accept but answer wrongly
// by dropping a clause (DISTINCT, HAVING, a nested aggregate, the rest of a
// join), and aliases that would not compile as C names. Runs before any
// text of the query is written, so a refused query writes no file.
class SelectShapeCheck {
 public:
  // Raises QueryPlanException naming the query and its schema line.
  static void Check(const QueryPlan& plan);
  // "Query '<name>': (line <n>) <message>", without the line when unknown.
  [[noreturn]] static void Refuse(const QueryPlan& plan, const std::string& message);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_SELECT_SHAPE_CHECK_H_
