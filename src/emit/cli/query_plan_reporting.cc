/*
 * Computes what the text reports show per query: a summary line, the name of an aggregate or
 * window call, and the iterator's size in bytes. IteratorBytes first tries a real layout and falls
 * back to EstimateIteratorBytes when there is none. The estimate starts from a fixed base plus
 * parameter bytes and adds the terms of the first branch that matches the plan, so the order of
 * its branches is part of the result. The unnamed-namespace helpers supply column, row, access and
 * group sizes for those terms.
 */
#include "emit/cli/query_plan_reporting.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/query/access_estimates.h"
#include "core/query/window_function_items.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/layout/sort_buffer_calculator.h"

namespace quillmark {
namespace {

// The function name of a call, looking through an alias; nothing otherwise.
const FunctionCallExpr* CallOf(const QueryExpr& expr) {
  // The result points into expr, so it must not outlive it. Nested aliases are peeled one by one.
  const QueryExpr* inner = &expr;
  while (const auto* alias = inner->As<AliasExpr>()) inner = alias->Expr.get();
  return inner->As<FunctionCallExpr>();
}

template <size_t N>
std::optional<std::string> NameAmong(const QueryExpr& expr,
                                     const std::array<std::string_view, N>& names) {
  const FunctionCallExpr* call = CallOf(expr);
  if (call == nullptr) return std::nullopt;
  // The match is exact, including case. The name is returned as a copy and does not depend on
  // expr.
  for (std::string_view name : names) {
    if (call->Name == name) return call->Name;
  }
  return std::nullopt;
}

// The iterator's fixed part besides parameters and buffers.
constexpr int64_t kIteratorBase = 64;
// A flat charge per aggregate, whatever its kind or argument type.
constexpr int64_t kAggregateFieldBytes = 64;
constexpr int32_t kMinGroupRows = 256;

// The reports size an array column or parameter by one element, except text
// and byte strings, whose length is their size.
int64_t EstimateColumnBytes(QuillType type, int32_t array_length) {
  // The 8 bytes are the length word that precedes the data, so a varbinary of 16 counts as 24
  // while a char of 16 counts as 16.
  if (type == QuillType::VarBinary) return static_cast<int64_t>(array_length) + 8;
  if (type == QuillType::Char && array_length > 0) return array_length;
  return SortBufferCalculator::SizeOfBytes(type);
}

int64_t EstimateParamBytes(const std::vector<QueryParam>& parameters) {
  int64_t bytes = 0;
  for (const auto& param : parameters) bytes += EstimateColumnBytes(param.Type(), param.ArrayLength());
  return bytes;
}

// Passes this file's column sizing into the shared row calculation, so that grouped rows follow
// the same rule for arrays as parameters do.
int64_t EstimateGroupedAggregateRowBytes(const std::vector<ExprPtr>& select_items,
                                         const std::vector<TableAccess>& accesses) {
  return SortBufferCalculator::EstimateGroupedAggregateRowBytes(
      select_items, accesses, [](const ColumnDef& column) {
        return EstimateColumnBytes(column.Type(), column.ArrayLength());
      });
}

// Counts only items that are an aggregate call themselves or an alias of one; an aggregate nested
// inside a larger expression is not counted.
int64_t AggregateCount(const std::vector<ExprPtr>& select_items) {
  return std::count_if(select_items.begin(), select_items.end(), [](const ExprPtr& item) {
    return QueryPlanReporting::TryGetAggregateName(*item).has_value();
  });
}

int64_t EstimateAggregateFieldBytes(const std::vector<ExprPtr>& select_items) {
  return kAggregateFieldBytes * AggregateCount(select_items);
}

bool HasStreamingAggregate(const ParsedSelectQuery& select) {
  return select.GroupBy.empty() && AggregateCount(select.SelectItems) > 0;
}

// Groups a hash aggregate must hold: the plan's estimate or the largest
// table, at least 256.
int64_t EstimateGroupedAggregateRows(const QueryPlan& plan) {
  int64_t rows = std::max(plan.EstimatedRows, kMinGroupRows);
  for (const auto& access : plan.Accesses) {
    const int64_t expected = access.Table->ExpectedRows();
    // A positive expected row count is taken as it is, and the access estimate only stands in when
    // there is none. With a plan estimate of 10, a table expecting 100 rows leaves the result at
    // 256, and one expecting 5000 raises it to 5000.
    rows = std::max(rows, expected > 0 ? expected : std::max(access.EstimatedRows, kMinGroupRows));
  }
  return rows;
}

// Access-state bytes plus the pending-lookup byte of one access.
int64_t AccessBytes(const TableAccess& access) {
  return SortBufferCalculator::EstimateAccessStateBytes(access) +
         (SortBufferCalculator::AccessNeedsLookupPending(access) ? 1 : 0);
}

}  // namespace

std::string QueryPlanReporting::DescribeBrief(const QueryPlan& plan) {
  return plan.Summary + "; est " + std::to_string(plan.EstimatedRows) + " row(s); worst case " +
         plan.Complexity;
}

std::optional<std::string> QueryPlanReporting::TryGetAggregateName(const QueryExpr& expr) {
  static constexpr std::array<std::string_view, 5> kAggregates = {"COUNT", "SUM", "MIN", "MAX",
                                                                  "AVG"};
  return NameAmong(expr, kAggregates);
}

std::optional<std::string> QueryPlanReporting::TryGetWindowFunctionName(const QueryExpr& expr) {
  static constexpr std::array<std::string_view, 2> kWindowFunctions = {"ROW_NUMBER", "RANK"};
  return NameAmong(expr, kWindowFunctions);
}

int64_t QueryPlanReporting::IteratorBytes(const QueryPlan& plan, const CTypeSizes& sizes) {
  if (const auto layout = SelectIteratorLayout::Build(plan)) return sizes.IteratorBytes(*layout);
  return EstimateIteratorBytes(plan);
}

int64_t QueryPlanReporting::EstimateIteratorBytes(const QueryPlan& plan) {
  if (plan.Kind != QueryKind::Select || !plan.Select) return 0;
  const ParsedSelectQuery& select = *plan.Select;
  const int64_t base = EstimateParamBytes(plan.Parameters) + kIteratorBase;
  // Such a query keeps accumulators and no row buffer. COUNT and SUM without parameters give 2 *
  // 64 + 64 + 1 = 193 bytes.
  if (HasStreamingAggregate(select)) return EstimateAggregateFieldBytes(select.SelectItems) + base + 1;
  // The code below reads Accesses[0], so a plan without any access has to leave here.
  if (plan.Accesses.empty()) return base;

  const SortBufferPipelines pipelines = SortBufferCalculator::DetectPipelines(plan);
  const TableAccess& first = plan.Accesses[0];
  const int64_t r = first.Table->RowByteSize();
  // Row size and buffer rows are held in 64 bits so that the products below are computed in 64
  // bits as well.
  const int64_t s = plan.SortBufferRows;
  const auto n_order = static_cast<int64_t>(select.OrderBy.size());
  const auto n_group = static_cast<int64_t>(select.GroupBy.size());
  const int64_t l4 = select.Limit ? 4 : 0;
  const bool join = plan.Accesses.size() > 1;
  // Both sides' access state and the outer row, for plans that join.
  const auto join_sides = [&plan] {
    const auto [outer, inner] = SortBufferCalculator::JoinSides(plan);
    return AccessBytes(outer) + AccessBytes(inner) + outer.Table->RowByteSize();
  };

  // Memory here grows with the number of groups instead of the sort-buffer rows. A plan with the
  // grouped pipeline is left to the next branch even if it has a hash aggregate node.
  if (plan.HasNode(QueryPlanNodeKind::HashAggregate) &&
      SortBufferCalculator::HasGroupedAggregates(select) && !pipelines.GroupedAggregate) {
    const int64_t groups = EstimateGroupedAggregateRows(plan);
    const int64_t row = EstimateGroupedAggregateRowBytes(select.SelectItems, plan.Accesses);
    // ORDER BY doubles the row storage but not the 8 bytes per group. For 40-byte rows and 256
    // groups, rows and group words take 10240 + 2048 + 8 = 12296 bytes unordered and 20480 + 2048
    // + 8 = 22536 ordered, before state and access bytes.
    return base + row * groups * (n_order > 0 ? 2 : 1) + 8 * groups + 8 +
           SortBufferCalculator::EstimateAggregateStateBytes(select.SelectItems) * groups +
           (join ? join_sides() : AccessBytes(first));
  }
  if (pipelines.GroupedAggregate) {
    const int64_t row = EstimateGroupedAggregateRowBytes(select.SelectItems, plan.Accesses);
    const int64_t state = SortBufferCalculator::EstimateAggregateStateBytes(select.SelectItems);
    // In this case the buffered rows are those of the join's outer side, which need not be the
    // first access, so r is not used.
    if (pipelines.NestedJoinGrouping) {
      const int64_t outer_r = SortBufferCalculator::JoinSides(plan).first.Table->RowByteSize();
      return base + outer_r * s + join_sides() + 8 * n_group + row + 19 + state;
    }
    const int64_t grouped = base + r * s + AccessBytes(first) + 8 * n_group + row + state;
    // Ordering the groups takes a second buffer of s result rows on top of the s input rows
    // already counted.
    if (n_order > 0) return grouped + 18 + row * s + 8 * n_order + 8 * n_group + 9 + l4;
    return grouped + 19;
  }
  if (pipelines.TopK) {
    // A LIMIT that parses to a number bounds the rows kept; otherwise the sort-buffer rows do.
    // With 48-byte rows and LIMIT 10 the buffer is 480 bytes.
    const auto limit = AccessEstimates::TryParseLimit(select.Limit);
    return base + r * (limit ? *limit : s) + 8;
  }
  if (pipelines.MultiPassSort || pipelines.MultiPassWindow) {
    // Uses the access state alone, without the pending-lookup byte that AccessBytes would add. A
    // window pass counts the order keys a second time.
    return base + r * s + SortBufferCalculator::EstimateAccessStateBytes(first) + 8 * n_order + 17 +
           l4 + (pipelines.MultiPassWindow ? 8 * n_order + 9 : 0);
  }
  if (pipelines.SortedUnion) return base + 2 * r * s + 8 * n_order + 91 + l4;
  if (pipelines.SortedGrouping) {
    return base + 2 * r * s + AccessBytes(first) + 24 * n_group + 8 * n_order + 27 + l4;
  }
  if (pipelines.DistinctUnion) return base + r * s + 74 + l4;
  // From here on a LIMIT counts as 8 bytes, where the buffered pipelines above use the 4 of l4.
  const int64_t limit8 = select.Limit ? 8 : 0;
  if (join) {
    // A join without a join plan is sized as a nested loop, which adds only 2 bytes to the two
    // sides.
    const JoinAlgorithm algorithm =
        plan.JoinPlan ? plan.JoinPlan->Algorithm : JoinAlgorithm::NestedLoop;
    const int64_t inner_r = SortBufferCalculator::JoinSides(plan).second.Table->RowByteSize();
    int64_t buffers = 2;
    // A merge join holds one inner row, a hash join s of them plus 8 bytes each. With 32-byte
    // inner rows and s = 64 the hash join needs 2048 + 512 + 19 = 2579 bytes.
    if (algorithm == JoinAlgorithm::MergeJoin) buffers = inner_r + 2;
    if (algorithm == JoinAlgorithm::HashJoin) buffers = inner_r * s + 8 * s + 19;
    return base + join_sides() + buffers + limit8;
  }
  return base + AccessBytes(first) +
         (WindowFunctionItems::HasWindowFunctions(select.SelectItems) ? 4 : 0) + limit8;
}

}  // namespace quillmark
