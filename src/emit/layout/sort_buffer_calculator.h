#ifndef QUILLMARK_EMIT_LAYOUT_SORT_BUFFER_CALCULATOR_H_
#define QUILLMARK_EMIT_LAYOUT_SORT_BUFFER_CALCULATOR_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/column_def.h"
#include "core/query/query_plan.h"
#include "emit/layout/c_type_sizes.h"
#include "emit/layout/generator_config.h"

namespace quillmark {

// Which buffered pipeline the query emission chooses for a plan; the buffer
// sizing and the memory report's estimates both follow these tests.
struct SortBufferPipelines {
  bool TopK = false;
  bool HashJoin = false;
  bool MultiPassSort = false;
  bool MultiPassWindow = false;
  bool SortedUnion = false;
  bool SortedGrouping = false;
  bool DistinctUnion = false;
  bool Grouping = false;
  bool NestedJoinGrouping = false;
  bool GroupedAggregate = false;

  bool Any() const {
    return TopK || HashJoin || MultiPassSort || MultiPassWindow || SortedUnion || SortedGrouping ||
           DistinctUnion || Grouping || GroupedAggregate;
  }
};

// Gives every plan the number of rows its in-iterator buffer (top-K heap,
// hash-join build side, multi-pass sort, grouping, union) may hold so that
// the whole iterator fits the --max-stack budget. The fixed overheads
// mirror the emitted iterator layouts. Lives with the emitters: the driver
// sizes the buffers before generation and the output assembly sizes its own
// plans again. Figures are 64-bit so no product or sum can wrap.
class SortBufferCalculator {
 public:
  // Sets each plan's SortBufferRows (always, 2 when it cannot fit) and
  // returns the messages of the plans that cannot fit, in plan order.
  static std::vector<std::string> ComputeAllSortBuffers(std::vector<QueryPlan>& plans,
                                                        int32_t budget);
  // The same with the iterator layouts where a pipeline has one: its bytes,
  // as the C compiler lays the iterator out under these settings, decide
  // the row count and whether the iterator fits config.MaxStack at all.
  static std::vector<std::string> ComputeAllSortBuffers(std::vector<QueryPlan>& plans,
                                                        const std::vector<TableDef>& tables,
                                                        const GeneratorConfig& config);
  // The message of a plan whose laid-out iterator cannot fit the budget;
  // rows receives the largest row count that fits (the plan's own count
  // for a pipeline without a buffer). nullopt also for plans without a
  // layout, which keep the estimate.
  static std::optional<std::string> TryFitLayout(const QueryPlan& plan, const CTypeSizes& sizes,
                                                 int32_t budget, int32_t& rows);
  // The bytes of a top-K plan's iterator as the C compiler lays it out (its
  // K padded rows, the counters, the LIMIT pair and the parameter copies):
  // the figure the calculator checks, the memory report prints and the
  // generated code asserts.
  static int64_t TopKIteratorBytes(const QueryPlan& plan);
  // A message when the plan's buffer cannot hold two rows; rows receives the
  // row count (256 when the plan needs no buffer).
  static std::optional<std::string> TryComputeSortBuffer(const QueryPlan& plan, int32_t budget,
                                                         int32_t& rows);
  static std::optional<std::string> CheckAndAssign(const std::string& query, int32_t budget,
                                                   int64_t computed_rows, int64_t row_size,
                                                   const std::string& table,
                                                   int64_t table_row_bytes, int32_t& rows);

  // The pipeline tests of a SELECT plan with at least one access.
  static SortBufferPipelines DetectPipelines(const QueryPlan& plan);
  // The outer and inner access of a joining plan: the join plan's, or the
  // first two accesses when there is none.
  static std::pair<const TableAccess&, const TableAccess&> JoinSides(const QueryPlan& plan);
  // 16 per AVG and 1 per MIN or MAX select item: the extra state those
  // aggregates keep per group.
  static int64_t EstimateAggregateStateBytes(const std::vector<ExprPtr>& select_items);

  static int64_t SizeOfBytes(QuillType type);
  static int64_t EstimateColumnBytes(QuillType type, int32_t array_length);
  static int64_t EstimateParamBytes(const std::vector<QueryParam>& parameters);
  static int64_t EstimateAccessStateBytes(const TableAccess& access);
  static bool AccessNeedsLookupPending(const TableAccess& access);
  static const ColumnDef* ResolveColumn(const ColumnRefExpr& column,
                                        const std::vector<TableAccess>& accesses);
  static int64_t EstimateGroupedAggregateRowBytes(const std::vector<ExprPtr>& select_items,
                                                  const std::vector<TableAccess>& accesses);
  // The same sum with the caller's bytes per referenced column.
  static int64_t EstimateGroupedAggregateRowBytes(
      const std::vector<ExprPtr>& select_items, const std::vector<TableAccess>& accesses,
      const std::function<int64_t(const ColumnDef&)>& column_bytes);
  static bool HasGroupedAggregates(const ParsedSelectQuery& select);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_SORT_BUFFER_CALCULATOR_H_
