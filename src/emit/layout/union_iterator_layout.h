#ifndef QUILLMARK_EMIT_LAYOUT_UNION_ITERATOR_LAYOUT_H_
#define QUILLMARK_EMIT_LAYOUT_UNION_ITERATOR_LAYOUT_H_

#include <cstdint>
#include <string>

#include "core/query/query_plan.h"
#include "emit/layout/iterator_layout.h"

namespace quillmark {

// The private iterator members of the UNION pipelines, whose branches all
// read the first access's table through one table scan:
// - append (UNION ALL without ORDER BY): the scan and the running branch;
// - multi-pass UNION: a buffer of rows in primary-key order, its boundary,
//   the key handed out last and the flag of a pass still to run;
// - sorted UNION: the same inner level, a result batch in ORDER BY order,
//   its outer boundary, the flag of a batch fill still to run and, for
//   UNION ALL, the copies of the row handed out last still owed.
// The common tail (LIMIT counters, parameter copies) follows in
// SelectIteratorLayout.
class UnionIteratorLayout {
 public:
  static void AddAppend(IteratorLayout& layout, const QueryPlan& plan);
  static void AddMultiPassUnion(IteratorLayout& layout, const QueryPlan& plan,
                                int64_t sort_buffer_rows);
  static void AddSortedUnion(IteratorLayout& layout, const QueryPlan& plan,
                             int64_t sort_buffer_rows);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_UNION_ITERATOR_LAYOUT_H_
