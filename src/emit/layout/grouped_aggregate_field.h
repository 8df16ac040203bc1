#ifndef QUILLMARK_EMIT_LAYOUT_GROUPED_AGGREGATE_FIELD_H_
#define QUILLMARK_EMIT_LAYOUT_GROUPED_AGGREGATE_FIELD_H_

#include <optional>
#include <string>

#include "core/model/column_def.h"
#include "core/query/query_expr.h"
#include "core/query/table_access.h"

namespace quillmark {

enum class GroupedAggregateFieldKind { GroupKey = 0, Count = 1, Sum = 2, Avg = 3, Min = 4, Max = 5 };

// A column reference bound to one of the plan's table accesses; both are
// nullptr for a field that reads no column.
struct ResolvedQueryColumn {
  const TableAccess* Access = nullptr;
  const ColumnDef* Column = nullptr;
};

// One member of a grouped aggregate's group row, which is at once the
// accumulator of the open group and the query's result row. SUM is 64 bits
// wide (int64_t, uint64_t or double) so that its add can be checked. A
// char key of length N is an array of N chars. SUM, AVG, MIN and MAX over a
// column, and keys over a nullable column, carry "_is_null_<field>".
struct GroupedAggregateField {
  std::string FieldName;
  std::string CType;
  GroupedAggregateFieldKind Kind = GroupedAggregateFieldKind::GroupKey;
  // The key's column reference or the aggregate call, without its AS.
  ExprPtr Expr;
  // Expr's text form: the identity of duplicates and lookups, compared
  // ignoring case.
  std::string ExprKey;
  std::optional<std::string> AliasName;
  ResolvedQueryColumn Column;
  // The aggregate's first argument; nullptr for keys and for COUNT(*).
  ExprPtr AggregateArg;
  bool IsCountStar = false;
  bool IsOutput = true;

  bool IsKey() const { return Kind == GroupedAggregateFieldKind::GroupKey; }
  // SUM, AVG, MIN or MAX over a plain column reference: NULL while no value
  // was folded in.
  bool IsNullableOutput() const {
    return !IsKey() && Kind != GroupedAggregateFieldKind::Count && AggregateArg != nullptr &&
           AggregateArg->ExprKind() == QueryExprKind::ColumnRef;
  }
  // A key over a column that can be NULL: NULL is a group of its own.
  bool IsNullableKey() const {
    return IsKey() && Column.Column != nullptr && !Column.Column->NotNull() &&
           !Column.Column->IsPrimaryKey();
  }
  bool HasNullFlag() const { return IsNullableOutput() || IsNullableKey(); }
  // N for a key over a char column of length N (an array member), else 0.
  int32_t KeyTextLength() const {
    return IsKey() && Column.Column != nullptr && Column.Column->Type() == QuillType::Char
               ? Column.Column->ArrayLength()
               : 0;
  }
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_GROUPED_AGGREGATE_FIELD_H_
