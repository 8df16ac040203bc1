#ifndef QUILLMARK_EMIT_LAYOUT_GROUPED_AGGREGATE_FIELD_BUILDER_H_
#define QUILLMARK_EMIT_LAYOUT_GROUPED_AGGREGATE_FIELD_BUILDER_H_

#include <optional>
#include <string>
#include <vector>

#include "core/query/query_plan.h"
#include "emit/layout/grouped_aggregate_field.h"
#include "emit/layout/iterator_layout.h"

namespace quillmark {

// The fields of a grouped aggregate SELECT: its select items in order (keys
// and aggregates as written), then the aggregates that only HAVING names,
// then those that only ORDER BY names. The row type, the iterators and the
// per-group code are all written from this one list. Shapes without a
// usable C value stop generation with a query error naming the query and
// its line.
class GroupedAggregateFieldBuilder {
 public:
  static std::vector<GroupedAggregateField> Build(const QueryPlan& plan);
  // The members of the group row type, in declaration order: each field
  // ("char <key>[N]" for char text), followed by "bool _is_null_<field>"
  // when it has a null flag.
  static std::vector<IteratorMember> RowMembers(const std::vector<GroupedAggregateField>& fields);
  // One aggregate call (its name upper case, as the parser stores it).
  static GroupedAggregateField BuildField(const QueryPlan& plan, const ExprPtr& call,
                                          const std::optional<std::string>& alias);
  static GroupedAggregateField BuildMinMaxField(const QueryPlan& plan,
                                                const std::string& field_name,
                                                GroupedAggregateFieldKind kind,
                                                const ExprPtr& call,
                                                const std::optional<std::string>& alias,
                                                const ResolvedQueryColumn& column,
                                                const ExprPtr& argument);
  // Appends a field for each aggregate call in expr that no field holds yet.
  static void CollectExtraAggregateRefs(const QueryPlan& plan, const ExprPtr& expr,
                                        std::vector<GroupedAggregateField>& fields);
  // A qualified reference names the access of that alias or table name; an
  // unqualified one the only access whose table has the column.
  static ResolvedQueryColumn ResolveQueryColumn(const QueryPlan& plan, const ColumnRefExpr& column);
  static bool IsAggregateFunctionName(const std::string& name);
  static bool IsNullableAggregateOutput(const GroupedAggregateField& field) {
    return field.IsNullableOutput();
  }
  [[noreturn]] static void Refuse(const QueryPlan& plan, const std::string& message);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_GROUPED_AGGREGATE_FIELD_BUILDER_H_
