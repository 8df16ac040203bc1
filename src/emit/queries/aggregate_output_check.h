#ifndef QUILLMARK_EMIT_QUERIES_AGGREGATE_OUTPUT_CHECK_H_
#define QUILLMARK_EMIT_QUERIES_AGGREGATE_OUTPUT_CHECK_H_

#include "core/query/query_plan.h"

namespace quillmark {

// Refuses outputs of a one-table aggregate SELECT that have no usable C
// value: literals, expressions that are neither an aggregate nor a column,
// SUM, AVG, MIN and MAX over anything but a scalar column, plain array
// columns, and two outputs with one field name. COUNT takes any argument.
class AggregateOutputCheck {
 public:
  static void Check(const QueryPlan& plan);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_AGGREGATE_OUTPUT_CHECK_H_
