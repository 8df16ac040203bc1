#ifndef QUILLMARK_EMIT_LAYOUT_SELECT_ITERATOR_LAYOUT_H_
#define QUILLMARK_EMIT_LAYOUT_SELECT_ITERATOR_LAYOUT_H_

#include <optional>
#include <string>
#include <vector>

#include "core/model/query_param.h"
#include "core/query/query_plan.h"
#include "core/query/select_pipeline_choice.h"
#include "core/query/table_access.h"
#include "emit/layout/grouped_aggregate_field.h"
#include "emit/layout/iterator_layout.h"

namespace quillmark {

// The private iterator of a SELECT: its members and size terms per
// pipeline, then the LIMIT counters and the parameter copies. The query
// emitter writes the structure and QUIL_QUERY_<NAME>_ITER_SIZE from it; the
// sort-buffer sizing and the memory report compute its bytes (CTypeSizes),
// so the budget the generator promises is the iterator the C compiler sees.
class SelectIteratorLayout {
 public:
  // The layout of a pipeline whose rows are built here (the streaming single
  // table, the streaming joins, the aggregate select, UNION ALL, top-K,
  // both groupings without aggregates and both grouped aggregates over one
  // table and over a join, the multi-pass sort and window);
  // nullopt for the others until their own layouts arrive. sort_buffer_rows
  // sizes the hash join's inner batch and the multi-pass buffer.
  static std::optional<IteratorLayout> Build(const QueryPlan& plan,
                                             const SelectPipelineFlags& flags,
                                             SelectPipeline pipeline, int64_t sort_buffer_rows);
  // The same with the plan's pipeline and its SortBufferRows.
  static std::optional<IteratorLayout> Build(const QueryPlan& plan);

  // "_limit" and "_count" when the query has a LIMIT, then every parameter's
  // copy: the common tail of every SELECT iterator.
  static void AddCommonTail(IteratorLayout& layout, const QueryPlan& plan);
  static void AddParam(IteratorLayout& layout, const QueryParam& parameter);
  // "<n>U + sizeof(uint64_t)", "<n>U" or "sizeof(<C type>)".
  static IteratorSizeTerm ParamTerm(const QueryParam& parameter);

  // The C type of an access's scan iterator; none for key lookups.
  static std::optional<std::string> AccessIteratorType(const TableAccess& access);
  static bool AccessNeedsLookupPending(const TableAccess& access);
  // The table columns of the GROUP BY and of the ORDER BY of a one-table
  // SELECT, each once, in written order (a repeated column decides nothing
  // its first mention has not decided); expressions that are no column of
  // the table are left out.
  static std::vector<const ColumnDef*> GroupKeyColumns(const QueryPlan& plan);
  // The access whose rows are grouped: the only one, or a join's outer side.
  static const TableAccess& GroupedAccess(const QueryPlan& plan);
  static std::vector<const ColumnDef*> OrderKeyColumns(const QueryPlan& plan);
  // The rows of a top-K iterator: its constant LIMIT.
  static int64_t TopKRows(const QueryPlan& plan);
  // The locals of an open function that reads its whole access before it
  // returns (top-K, and the aggregate select without GROUP BY): the scan
  // iterator, the current row, the index key bytes its access builds (both
  // bounds of a range) and its flags and counters. Size them with
  // CTypeSizes::Struct(members) for the stack bound; the table functions it
  // calls come on top.
  static IteratorLayout ReadingOpenFrame(const QueryPlan& plan);
  // "quil_query_<name>_row_t", the group row of a grouped aggregate.
  static std::string GroupRowType(const QueryPlan& plan);
  // An integer SUM, whose fold returns QUIL_ERR_CONSTRAINT when it would
  // leave 64 bits.
  static bool GroupedSumMayOverflow(const std::vector<GroupedAggregateField>& fields);
  // Whether folding in a row or finishing a group may return
  // QUIL_ERR_CONSTRAINT: an integer SUM, or integer arithmetic in an
  // aggregate's argument or in HAVING, whose result may leave 64 bits.
  static bool GroupedFoldMayFail(const QueryPlan& plan,
                                 const std::vector<GroupedAggregateField>& fields);
  // Whether the iterator holds "_failed": the pipelines that test WHERE and
  // ON row by row in next, when those hold arithmetic, remember a result
  // that left 64 bits so that every later next fails as well.
  static bool HasFailedFlag(const QueryPlan& plan);
  static bool HasFailedFlag(const QueryPlan& plan, SelectPipeline pipeline);
  // "QUIL_QUERY_<NAME>_SORT_BUFFER".
  static std::string SortBufferMacro(const QueryPlan& plan);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_SELECT_ITERATOR_LAYOUT_H_
