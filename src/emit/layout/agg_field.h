#ifndef QUILLMARK_EMIT_LAYOUT_AGG_FIELD_H_
#define QUILLMARK_EMIT_LAYOUT_AGG_FIELD_H_

#include <string>
#include <utility>
#include <vector>

#include "core/model/column_def.h"
#include "core/query/query_expr.h"
#include "emit/layout/iterator_layout.h"

namespace quillmark {

enum class AggKind { Count, Sum, Avg, Min, Max, Plain };

// One output of a one-table aggregate SELECT without GROUP BY: the row
// member, the accumulators the iterator keeps for it and what it reads.
// SUM widens to 64 bits (int64_t, uint64_t or double) so that its add can be
// checked; every output but COUNT may be NULL and carries a flag for it.
struct AggField {
  AggKind Kind = AggKind::Plain;
  std::string FieldName;
  std::string CType;
  // The unaliased select item and the aggregate's argument (nullptr for
  // COUNT(*) and plain items).
  const QueryExpr* Item = nullptr;
  ExprPtr Arg;
  // The column read: the aggregate's argument or the plain item; nullptr
  // when the argument is no column of the table.
  const ColumnDef* Column = nullptr;
  std::vector<std::pair<std::string, std::string>> Accumulators;  // (C type, name)

  bool Nullable() const { return Kind != AggKind::Count; }
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_AGG_FIELD_H_
