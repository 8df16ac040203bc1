/*
 * Works out how many rows the buffer inside a query's iterator may hold under a stack budget, and
 * words a message for a plan that cannot fit. There are two routes to a count. TryFitLayout
 * measures a laid-out iterator at trial row counts, while TryComputeSortBuffer asks
 * DetectPipelines which buffered pipeline applies, subtracts a fixed overhead from the budget and
 * divides the rest by the slot size. Both hand the count back through the rows parameter, and the
 * ComputeAllSortBuffers overloads store it in each plan's SortBufferRows. The methods are static
 * and share no state beyond the plans passed in.
 */
#include "emit/layout/sort_buffer_calculator.h"

#include <algorithm>
#include <stdexcept>

#include "core/model/name_compare.h"
#include "core/query/select_pipeline_choice.h"
#include "core/query/select_pipeline_predicates.h"
#include "core/query/window_function_items.h"
#include "emit/layout/c_type_sizes.h"
#include "emit/layout/select_iterator_layout.h"

namespace quillmark {
namespace {

// The count reported for a plan that needs no buffer, and the starting value before either route
// runs.
constexpr int32_t kDefaultRows = 256;

int64_t RowBytes(const TableAccess& access) { return access.Table->RowByteSize(); }

// A negative or too large position selects the fallback. The fallback itself is not range-checked,
// so the caller must know that access exists.
const TableAccess& AccessAtOr(const QueryPlan& plan, int32_t position, size_t fallback) {
  if (position >= 0 && static_cast<size_t>(position) < plan.Accesses.size()) {
    return plan.Accesses[static_cast<size_t>(position)];
  }
  return plan.Accesses[fallback];
}

}  // namespace

std::vector<std::string> SortBufferCalculator::ComputeAllSortBuffers(std::vector<QueryPlan>& plans,
                                                                     int32_t budget) {
  std::vector<std::string> errors;
  for (auto& plan : plans) {
    int32_t rows = kDefaultRows;
    if (auto message = TryComputeSortBuffer(plan, budget, rows)) errors.push_back(std::move(*message));
    // Stored whether or not there was a message, so a refused plan still carries a usable count.
    plan.SortBufferRows = rows;
  }
  return errors;
}

std::vector<std::string> SortBufferCalculator::ComputeAllSortBuffers(
    std::vector<QueryPlan>& plans, const std::vector<TableDef>& tables,
    const GeneratorConfig& config) {
  // Built once from all tables and shared by every plan in the loop.
  const CTypeSizes sizes(tables, config);
  std::vector<std::string> errors;
  for (auto& plan : plans) {
    int32_t rows = kDefaultRows;
    // Must come before the sizing: TryFitLayout starts from the plan's own count, so a value left
    // by an earlier sizing would otherwise carry over into plans without a buffer.
    plan.SortBufferRows = rows;
    // A pipeline with a layout is sized by it alone; the others keep the
    // estimate until their layouts arrive.
    std::optional<std::string> message =
        SelectIteratorLayout::Build(plan) ? TryFitLayout(plan, sizes, config.MaxStack, rows)
                                          : TryComputeSortBuffer(plan, config.MaxStack, rows);
    plan.SortBufferRows = rows;
    if (message) errors.push_back(std::move(*message));
  }
  return errors;
}

std::optional<std::string> SortBufferCalculator::TryFitLayout(const QueryPlan& plan,
                                                              const CTypeSizes& sizes,
                                                              int32_t budget, int32_t& rows) {
  // Set before the early returns, so a plan that is not a SELECT or has no pipeline keeps the
  // count it came with.
  rows = plan.SortBufferRows;
  if (plan.Kind != QueryKind::Select || !plan.Select || plan.Accesses.empty()) return std::nullopt;
  const SelectPipelineFlags flags = SelectPipelineChoice::Evaluate(plan);
  const auto pipeline = SelectPipelineChoice::Dispatch(plan, flags);
  if (!pipeline) return std::nullopt;
  // Top-K's buffer holds exactly LIMIT rows, whatever the budget would allow.
  if (*pipeline == SelectPipeline::TopK) rows = static_cast<int32_t>(SelectIteratorLayout::TopKRows(plan));
  // The iterator's size as a function of the row count, with plan, flags and pipeline held fixed.
  // Both the buffer test and the search below probe it.
  const auto bytes_with = [&](int64_t n) -> std::optional<int64_t> {
    const auto layout = SelectIteratorLayout::Build(plan, flags, *pipeline, n);
    if (!layout) return std::nullopt;
    return sizes.IteratorBytes(*layout);
  };
  // Two rows is the smallest buffer accepted. The later calls dereference the result unchecked, so
  // whether a layout exists must not depend on the row count.
  const auto at_two = bytes_with(2);
  if (!at_two) return std::nullopt;
  const auto refuse = [&](int64_t need) -> std::optional<std::string> {
    return "Query '" + plan.Query + "': its iterator takes " + std::to_string(need) +
           " bytes, more than --max-stack " + std::to_string(budget) +
           "; generate with --max-stack " + std::to_string(need) + " or more.";
  };
  // Adding one row shows whether the count enters the size at all. Without this test the search
  // below would run up to INT32_MAX for a small iterator that has no buffer.
  if (*bytes_with(3) == *at_two) {
    // No buffer: the iterator fits or not whatever the row count.
    const int64_t bytes = *bytes_with(rows);
    return bytes <= budget ? std::nullopt : refuse(bytes);
  }
  // The figure in the message is the exact size at two rows, so that budget is just enough.
  if (*at_two > budget) {
    rows = 2;
    return refuse(*at_two);
  }
  // The largest count that fits; bytes grow with the count.
  int64_t low = 2;
  int64_t high = INT32_MAX;
  while (low < high) {
    // Rounds up so that mid is above low: with low 2 and high 3 it gives 3, where rounding down
    // would give 2 and loop forever. Throughout, low is a count that fits and every count above
    // high does not. With 100 fixed bytes, 24 per row and a budget of 1000, the search ends at 37
    // (988 bytes), since 38 takes 1012.
    const int64_t mid = low + (high - low + 1) / 2;
    if (*bytes_with(mid) <= budget) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  // The cast cannot overflow because high starts at INT32_MAX.
  rows = static_cast<int32_t>(low);
  return std::nullopt;
}

// Estimates by formula instead of by layout. The branches are tried in order and the first flag
// set decides, so their order matters where a plan sets more than one flag.
std::optional<std::string> SortBufferCalculator::TryComputeSortBuffer(const QueryPlan& plan,
                                                                      int32_t budget,
                                                                      int32_t& rows) {
  rows = kDefaultRows;
  if (plan.Kind != QueryKind::Select || !plan.Select || plan.Accesses.empty()) return std::nullopt;
  const ParsedSelectQuery& select = *plan.Select;
  const auto n_order = static_cast<int64_t>(select.OrderBy.size());
  const auto n_group = static_cast<int64_t>(select.GroupBy.size());
  const SortBufferPipelines pipelines = DetectPipelines(plan);
  if (!pipelines.Any()) return std::nullopt;

  const TableAccess& first = plan.Accesses[0];
  // The short names are the terms of the formulas below: r is the first table's row, p the
  // parameters, as_first the scan state, lp_first a pending-lookup byte and l the LIMIT counter.
  const int64_t r = RowBytes(first);
  const int64_t p = EstimateParamBytes(plan.Parameters);
  const int64_t as_first = EstimateAccessStateBytes(first);
  const int64_t lp_first = AccessNeedsLookupPending(first) ? 1 : 0;
  const int64_t l = select.Limit ? 4 : 0;
  const std::string& first_table = first.Table->Name();

  const auto sized = [&](int64_t row_size, int64_t overhead, const std::string& table,
                         int64_t table_row_bytes) {
    // At least 1, so the division below cannot be by zero. With a budget of 65536, an overhead of
    // 500 and 100-byte slots, 65036 / 100 gives 650 rows.
    const int64_t size = std::max<int64_t>(row_size, 1);
    return CheckAndAssign(plan.Query, budget, (budget - overhead) / size, size, table,
                          table_row_bytes, rows);
  };

  if (pipelines.TopK) {
    // The buffer holds exactly LIMIT rows: the iterator fits or not.
    rows = static_cast<int32_t>(SelectIteratorLayout::TopKRows(plan));
    // A refused top-K plan keeps its LIMIT as the row count rather than falling back to 2.
    const int64_t bytes = TopKIteratorBytes(plan);
    if (bytes <= budget) return std::nullopt;
    return "Query '" + plan.Query + "': its iterator takes " + std::to_string(bytes) +
           " bytes, more than --max-stack " + std::to_string(budget) + "; generate with --max-stack " +
           std::to_string(bytes) + " or more.";
  }
  if (pipelines.HashJoin) {
    // The buffer holds inner rows, each with 8 bytes beside it, so a 40-byte row takes a 48-byte
    // slot. The outer side needs just one current row, which is part of the overhead.
    const auto [outer, inner] = JoinSides(plan);
    const int64_t overhead = EstimateAccessStateBytes(outer) + EstimateAccessStateBytes(inner) + p +
                             RowBytes(outer) + 83 + (AccessNeedsLookupPending(outer) ? 1 : 0) +
                             (AccessNeedsLookupPending(inner) ? 1 : 0);
    return sized(RowBytes(inner) + 8, overhead, inner.Table->Name(), RowBytes(inner));
  }
  if (pipelines.MultiPassSort) return sized(r, as_first + p + 8 * n_order + 81 + l, first_table, r);
  // The multi-pass sort's overhead plus 8 more bytes per ORDER BY term and 9: two terms cost 25
  // bytes more than the same sort.
  if (pipelines.MultiPassWindow) {
    return sized(r, as_first + p + 8 * n_order + 81 + l + 8 * n_order + 9, first_table, r);
  }
  // Each slot is charged two rows, which halves the count: 10000 free bytes and 100-byte rows give
  // 50, not 100.
  if (pipelines.SortedUnion) return sized(2 * r, p + 8 * n_order + 155 + l, first_table, r);
  if (pipelines.SortedGrouping) {
    return sized(2 * r, as_first + p + 24 * n_group + 8 * n_order + 91 + lp_first + l, first_table, r);
  }
  if (pipelines.DistinctUnion) return sized(r, p + 138 + l, first_table, r);
  if (pipelines.Grouping) return sized(r, as_first + p + 8 * n_group + 81 + lp_first, first_table, r);

  // Only grouped-aggregate plans get this far, because each other flag that Any() tests has
  // returned above. a is the width of one result row and f the extra aggregate state.
  const int64_t a = EstimateGroupedAggregateRowBytes(select.SelectItems, plan.Accesses);
  const int64_t f = EstimateAggregateStateBytes(select.SelectItems);
  // Must precede the single-table formulas, since such a plan sets GroupedAggregate too. Here the
  // outer rows are buffered, unlike in the hash join.
  if (pipelines.NestedJoinGrouping) {
    const auto [outer, inner] = JoinSides(plan);
    const int64_t overhead = EstimateAccessStateBytes(outer) + EstimateAccessStateBytes(inner) + p +
                             RowBytes(outer) + 8 * n_group + a + 83 +
                             (AccessNeedsLookupPending(outer) ? 1 : 0) +
                             (AccessNeedsLookupPending(inner) ? 1 : 0) + f;
    return sized(RowBytes(outer), overhead, outer.Table->Name(), RowBytes(outer));
  }
  // Without ORDER BY the slots hold source rows only, and the single result row a is part of the
  // overhead.
  if (n_order == 0) return sized(r, as_first + p + 8 * n_group + a + 83 + lp_first + f, first_table, r);
  const int64_t overhead = as_first + p + 8 * n_group + a + 82 + lp_first + f + 8 * n_order +
                           8 * n_group + 9 + l;
  // With ORDER BY each slot pays for a source row and a result row: 100 and 24 bytes make 124 per
  // slot.
  return sized(r + a, overhead, first_table, r);
}

int64_t SortBufferCalculator::TopKIteratorBytes(const QueryPlan& plan) {
  const auto layout = SelectIteratorLayout::Build(plan);
  // Throws rather than returning a size, so call it only for a plan that has a layout.
  if (!layout) throw std::invalid_argument("Query '" + plan.Query + "' is no top-K query.");
  // The iterator holds no scan state, so the device settings do not enter.
  return CTypeSizes({*plan.Accesses.front().Table}, GeneratorConfig()).IteratorBytes(*layout);
}

SortBufferPipelines SortBufferCalculator::DetectPipelines(const QueryPlan& plan) {
  // All flags start false, and a plan without a SELECT or without accesses returns them that way,
  // which callers read as no buffer.
  SortBufferPipelines p;
  if (!plan.Select || plan.Accesses.empty()) return p;
  const ParsedSelectQuery& select = *plan.Select;
  const bool join = plan.Accesses.size() > 1;
  const bool ordered = !select.OrderBy.empty();
  const bool grouped = !select.GroupBy.empty();
  const bool unions = !select.UnionBranches.empty();
  const bool windows = WindowFunctionItems::HasWindowFunctions(select.SelectItems);
  const bool grouped_aggregates = HasGroupedAggregates(select);
  // The aggregate select folds its input into one row in open: whatever
  // ordering node the planner puts above it, it keeps no buffer.
  if (!join && !grouped && SelectPipelineChoice::HasSelectAggregates(select)) return p;
  // A plain value and flag: GCC 12 at -O2 wrongly warns that an optional
  // enum may be read uninitialised.
  const bool has_join_plan = plan.JoinPlan.has_value();
  const JoinAlgorithm algorithm =
      has_join_plan ? plan.JoinPlan->Algorithm : JoinAlgorithm::NestedLoop;

  // TopK and MultiPassSort follow the planner's nodes and HashJoin the join plan. The flags below
  // are mostly derived from the shape of the query.
  p.TopK = plan.HasNode(QueryPlanNodeKind::TopK);
  p.HashJoin = has_join_plan && algorithm == JoinAlgorithm::HashJoin;
  p.MultiPassSort = plan.HasNode(QueryPlanNodeKind::MultiPassSort);
  p.MultiPassWindow = !p.MultiPassSort && !join && windows &&
                      !SelectPipelineChoice::CanStreamWindowFunctions(select, plan.Accesses[0], join) &&
                      ordered && !grouped && !unions;
  // UNION ALL with ORDER BY is sorted like UNION: the pipeline selection
  // does not look at UnionDistinct there.
  p.SortedUnion = !join && unions && ordered && !grouped && !windows;
  p.SortedGrouping = !join && grouped && ordered && !unions && !windows && !grouped_aggregates;
  // UNION ALL without ORDER BY has no duplicates to remove, so it sets no flag here.
  p.DistinctUnion = !join && unions && select.UnionDistinct && !ordered && !grouped && !windows &&
                    !plan.HasNode(QueryPlanNodeKind::Append);
  p.Grouping = !join && grouped && !grouped_aggregates && !ordered && !windows;
  // Hash joins are left out, so a grouped hash join is sized by its build side alone.
  p.NestedJoinGrouping = join && grouped && grouped_aggregates &&
                         (!has_join_plan || algorithm == JoinAlgorithm::NestedLoop ||
                          algorithm == JoinAlgorithm::IndexNestedLoop);
  // Reads NestedJoinGrouping, so it must be set after it. As that flag implies this one, Any()
  // need not test it.
  p.GroupedAggregate = (!join || p.NestedJoinGrouping) && grouped && grouped_aggregates;
  return p;
}

std::pair<const TableAccess&, const TableAccess&> SortBufferCalculator::JoinSides(
    const QueryPlan& plan) {
  const int32_t outer = plan.JoinPlan ? plan.JoinPlan->OuterAccessIndex : 0;
  const int32_t inner = plan.JoinPlan ? plan.JoinPlan->InnerAccessIndex : 1;
  // Returns references into plan.Accesses, so the plan must outlive the pair. Falling back to
  // index 1 needs a second access.
  return {AccessAtOr(plan, outer, 0), AccessAtOr(plan, inner, 1)};
}

// Looks at the item itself, beneath one alias if there is one. AVG(x), MIN(y) and SUM(z) together
// give 16 + 1 + 0 = 17.
int64_t SortBufferCalculator::EstimateAggregateStateBytes(const std::vector<ExprPtr>& select_items) {
  int64_t bytes = 0;
  for (const auto& item : select_items) {
    const QueryExpr* expr = item.get();
    if (const auto* alias = expr->As<AliasExpr>()) expr = alias->Expr.get();
    const auto* call = expr->As<FunctionCallExpr>();
    if (call == nullptr) continue;
    if (call->Name == "AVG") bytes += 16;
    if (call->Name == "MIN" || call->Name == "MAX") bytes += 1;
  }
  return bytes;
}

std::optional<std::string> SortBufferCalculator::CheckAndAssign(const std::string& query,
                                                                int32_t budget,
                                                                int64_t computed_rows,
                                                                int64_t row_size,
                                                                const std::string& table,
                                                                int64_t table_row_bytes,
                                                                int32_t& rows) {
  // The count is capped before narrowing to 32 bits. Below two rows the plan is refused and rows
  // becomes 2. row_size is the slot size and may exceed table_row_bytes, which serves only the
  // message.
  if (computed_rows >= 2) {
    rows = static_cast<int32_t>(std::min<int64_t>(computed_rows, INT32_MAX));
    return std::nullopt;
  }
  rows = 2;
  const int64_t need = budget + (2 - computed_rows) * row_size;
  return "Query '" + query + "' cannot run within the current --max-stack of " +
         std::to_string(budget) + " bytes: table '" + table + "' has " +
         std::to_string(table_row_bytes) +
         "-byte rows, which is too wide. Either increase --max-stack to at least " +
         std::to_string(need) + ", or reduce the row size of '" + table + "'.";
}

int64_t SortBufferCalculator::SizeOfBytes(QuillType type) {
  switch (type) {
    case QuillType::UInt8:
    case QuillType::Int8:
    case QuillType::Bool:
    case QuillType::Char:
      return 1;
    case QuillType::UInt16:
    case QuillType::Int16:
      return 2;
    case QuillType::UInt32:
    case QuillType::Int32:
    case QuillType::Float:
      return 4;
    // Every type not listed counts as 8 bytes, so a new narrow type is overestimated until it gets
    // a case.
    default:
      return 8;
  }
}

// A VarBinary of length 100 counts 108 bytes, an Int32 array of 3 counts 12, and a length of 0 or
// less means a single value.
int64_t SortBufferCalculator::EstimateColumnBytes(QuillType type, int32_t array_length) {
  if (type == QuillType::VarBinary) return static_cast<int64_t>(array_length) + 8;
  if (array_length > 0) return SizeOfBytes(type) * array_length;
  return SizeOfBytes(type);
}

int64_t SortBufferCalculator::EstimateParamBytes(const std::vector<QueryParam>& parameters) {
  int64_t bytes = 0;
  for (const auto& param : parameters) bytes += EstimateColumnBytes(param.Type(), param.ArrayLength());
  return bytes;
}

int64_t SortBufferCalculator::EstimateAccessStateBytes(const TableAccess& access) {
  if (access.Kind == TableAccessKind::FullScan) return 48;
  // Lookups that are not scans carry no scan state. Their cost is the one byte that callers add
  // through AccessNeedsLookupPending.
  if (access.Kind != TableAccessKind::Index) return 0;
  switch (access.Mode) {
    case IndexAccessMode::PrefixScan:
      return 88;
    case IndexAccessMode::RangeScan:
      return 160;
    case IndexAccessMode::OrderedScan:
      return 48;
    default:
      return 0;
  }
}

bool SortBufferCalculator::AccessNeedsLookupPending(const TableAccess& access) {
  return access.Kind == TableAccessKind::PrimaryKeyLookup || access.UsesIndexLookup();
}

// A qualified name is settled by the first access whose alias or table name matches, even if that
// table lacks the column. An unqualified name goes to the first access that has it. The result
// points into the table's own definition and is null when nothing matches.
const ColumnDef* SortBufferCalculator::ResolveColumn(const ColumnRefExpr& column,
                                                     const std::vector<TableAccess>& accesses) {
  for (const auto& access : accesses) {
    if (column.Table) {
      const std::string& alias = access.Alias ? *access.Alias : access.Table->Name();
      if (!NameCompare::Equal(alias, *column.Table) &&
          !NameCompare::Equal(access.Table->Name(), *column.Table)) {
        continue;
      }
      return access.Table->FindColumn(column.Column);
    }
    if (const ColumnDef* found = access.Table->FindColumn(column.Column)) return found;
  }
  return nullptr;
}

int64_t SortBufferCalculator::EstimateGroupedAggregateRowBytes(
    const std::vector<ExprPtr>& select_items, const std::vector<TableAccess>& accesses) {
  return EstimateGroupedAggregateRowBytes(select_items, accesses, [](const ColumnDef& column) {
    return EstimateColumnBytes(column.Type(), column.ArrayLength());
  });
}

// Adds up one result row: a plain column, or the column inside SUM, MIN or MAX, at its own width,
// and anything else at 8. An Int32 column, COUNT(*) and MAX of an Int16 column give 4 + 8 + 2 =
// 14.
int64_t SortBufferCalculator::EstimateGroupedAggregateRowBytes(
    const std::vector<ExprPtr>& select_items, const std::vector<TableAccess>& accesses,
    const std::function<int64_t(const ColumnDef&)>& bytes_of) {
  const auto column_bytes = [&](const QueryExpr* expr) -> std::optional<int64_t> {
    const auto* ref = expr != nullptr ? expr->As<ColumnRefExpr>() : nullptr;
    if (ref == nullptr) return std::nullopt;
    const ColumnDef* column = ResolveColumn(*ref, accesses);
    if (column == nullptr) return std::nullopt;
    return bytes_of(*column);
  };
  int64_t total = 0;
  for (const auto& item : select_items) {
    const QueryExpr* expr = item.get();
    if (const auto* alias = expr->As<AliasExpr>()) expr = alias->Expr.get();
    if (const auto bytes = column_bytes(expr)) {
      total += *bytes;
      continue;
    }
    const auto* call = expr->As<FunctionCallExpr>();
    if (call != nullptr && (call->Name == "SUM" || call->Name == "MIN" || call->Name == "MAX") &&
        !call->Args.empty()) {
      total += column_bytes(call->Args[0].get()).value_or(8);
      continue;
    }
    total += 8;
  }
  // At least 1, so an empty select list still yields a positive width.
  return std::max<int64_t>(total, 1);
}

// An aggregate found only in HAVING counts too: grouping by a with HAVING COUNT(*) > 1 needs
// aggregate state although the select list shows none.
bool SortBufferCalculator::HasGroupedAggregates(const ParsedSelectQuery& select) {
  if (select.GroupBy.empty()) return false;
  return SelectPipelinePredicates::HasAggregateExpressions(select.SelectItems) ||
         (select.Having && SelectPipelinePredicates::HasAggregateExpression(select.Having));
}

}  // namespace quillmark
