#ifndef QUILLMARK_EMIT_LAYOUT_AGG_FIELD_BUILDER_H_
#define QUILLMARK_EMIT_LAYOUT_AGG_FIELD_BUILDER_H_

#include <cstdint>
#include <vector>

#include "core/model/table_def.h"
#include "core/query/query_plan.h"
#include "emit/layout/agg_field.h"
#include "emit/layout/iterator_layout.h"

namespace quillmark {

// The outputs of a one-table aggregate SELECT, one per select item in order.
// The row type, the iterator, its size and the open and next functions are
// all written from this one list, so they agree.
class AggFieldBuilder {
 public:
  static AggField Build(const ExprPtr& item, const TableDef& table, int32_t position);
  static std::vector<AggField> BuildAll(const QueryPlan& plan);
  // "_done" and every output's accumulators.
  static void AddToLayout(IteratorLayout& layout, const std::vector<AggField>& fields);
  // The C type a SUM accumulates in: int64_t for a signed integer column,
  // uint64_t for an unsigned one (and bool), double for float and double.
  static std::string SumCType(QuillType type);
  // How a refusal names a column without a number to sum or order: "a text
  // (char)", "a varbinary" or "an array" (of numbers).
  static std::string NonNumberKind(const ColumnDef& column);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_AGG_FIELD_BUILDER_H_
