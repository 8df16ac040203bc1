#ifndef QUILLMARK_EMIT_QUERIES_GROUPED_AGGREGATE_CHECK_H_
#define QUILLMARK_EMIT_QUERIES_GROUPED_AGGREGATE_CHECK_H_

#include "core/query/query_plan.h"

namespace quillmark {

// Refuses a grouped aggregate SELECT whose fields, HAVING or ORDER BY have
// no C form, before any file is written: the header and the source of its
// pipeline are built from the same list and would fail alike.
class GroupedAggregateCheck {
 public:
  static void Check(const QueryPlan& plan);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_GROUPED_AGGREGATE_CHECK_H_
