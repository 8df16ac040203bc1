#include "emit/layout/stack_usage_computer.h"

#include <algorithm>

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "core/query/select_pipeline_choice.h"
#include "emit/layout/c_type_sizes.h"
#include "emit/layout/runtime_layout_calculator.h"
#include "emit/layout/select_iterator_layout.h"

namespace quillmark {
namespace {

// Tree walks carry four marker words per fat pointer.
constexpr int32_t kMarkerWords = 4;
// Fixed frames of the public entry points and the per-level cost of a tree
// descent, measured for unoptimised builds.
constexpr int64_t kFixedFrameBytes = 23552;
constexpr int64_t kBytesPerTreeLevel = 512;
// A row delete keeps, besides its stored row (twice for a packed
// row), per ON DELETE action a batch of 32 child keys with its key buffers,
// per derived tree the key of the entry it removes, and its call frame.
constexpr int64_t kBytesPerAction = 320;
constexpr int64_t kBytesPerDerivedTree = 48;
constexpr int64_t kNestedDeleteFrameBytes = 768;
// At the top of a chain a child row is read into a frame of its own, and a
// SET NULL rewrite runs the child's update: about four rows.
constexpr int64_t kTopRowCopies = 4;
constexpr int64_t kTopFrameBytes = 1024;
// The first delete of a chain keeps the SET NULL rewrites that wait for the
// rest of its deletes: QUIL_DELETE_DEFERRED_MAX entries of a function
// pointer and a key, a count and a flag.
constexpr int64_t kDeferredRewriteBytes = 16 * 16 + 8;
// Locals, saved registers and the call of a query's function.
constexpr int64_t kFrameWords = 256;

// The stack of everything but nested deletes.
int64_t BaseStack(const GeneratorConfig& config, const std::vector<TableDef>& tables) {
  const int64_t depth = RuntimeLayoutCalculator::DescribeBetreeLayout(config, kMarkerWords).MaxDepth;
  const int64_t superblock =
      RuntimeLayoutCalculator::DescribeSuperblockLayout(config, tables).SuperblockBytes;
  // Two superblock images live on the stack during a commit.
  return 2 * superblock + kBytesPerTreeLevel * depth + kFixedFrameBytes;
}

bool Referenced(const TableDef& table, const std::vector<TableDef>& tables) {
  for (const auto& other : tables) {
    for (const auto& c : other.Columns()) {
      if (c.ForeignKey() && NameCompare::Equal(c.ForeignKey()->ReferencedTable(), table.Name())) {
        return true;
      }
    }
  }
  return false;
}

// The frame of one row delete of table, with its actions and entries.
int64_t DeleteFrame(const TableDef& table, const std::vector<TableDef>& tables) {
  int64_t actions = 0;
  for (const auto& other : tables) {
    for (const auto& c : other.Columns()) {
      if (c.ForeignKey() && NameCompare::Equal(c.ForeignKey()->ReferencedTable(), table.Name())) {
        ++actions;
      }
    }
  }
  int64_t derived = static_cast<int64_t>(table.Indexes().size());
  for (const auto& c : table.Columns()) derived += c.ForeignKey() ? 1 : 0;
  return (table.HasVarBinary() ? 2 : 1) * table.RowByteSize() + kBytesPerAction * actions +
         kBytesPerDerivedTree * derived + kNestedDeleteFrameBytes;
}

// A chain of actions: the first delete (of any referenced table), the
// nested deletes (of tables with a CASCADE column) and what the top of the
// chain adds (a child read, or a SET NULL rewrite). All 0 when no action
// deletes or rewrites rows.
struct CascadeCost {
  int64_t first = 0;
  int64_t nested = 0;
  int64_t top = 0;
};

CascadeCost CascadeCostOf(const std::vector<TableDef>& tables) {
  CascadeCost cost;
  for (const auto& child : tables) {
    for (const auto& column : child.Columns()) {
      if (!column.ForeignKey() || column.ForeignKey()->OnDelete() == OnDeleteAction::Restrict) {
        continue;
      }
      cost.top = std::max(cost.top, kTopRowCopies * child.RowByteSize() + kTopFrameBytes);
      if (column.ForeignKey()->OnDelete() == OnDeleteAction::Cascade) {
        cost.nested = std::max(cost.nested, DeleteFrame(child, tables));
      }
    }
  }
  if (cost.top == 0) return cost;
  for (const auto& table : tables) {
    if (!Referenced(table, tables)) continue;
    cost.first = std::max(cost.first, DeleteFrame(table, tables) + kDeferredRewriteBytes);
  }
  return cost;
}

}  // namespace

int64_t StackUsageComputer::CascadeDepthBound(const GeneratorConfig& config,
                                              const std::vector<TableDef>& tables,
                                              int64_t caller_frame) {
  const CascadeCost cost = CascadeCostOf(tables);
  if (cost.nested == 0) return kMaxCascadeDepth;
  const int64_t room =
      config.MaxStack - BaseStack(config, tables) - caller_frame - cost.first - cost.top;
  return std::clamp<int64_t>(1 + room / cost.nested, 1, kMaxCascadeDepth);
}

int64_t StackUsageComputer::ComputeMaxPublicFunctionStack(const GeneratorConfig& config,
                                                          const std::vector<TableDef>& tables) {
  return ComputeMaxPublicFunctionStack(config, tables, std::vector<QueryPlan>{});
}

std::optional<std::string> StackUsageComputer::CheckBudget(const GeneratorConfig& config,
                                                           const std::vector<TableDef>& tables) {
  return CheckBudget(config, tables, {});
}

int64_t StackUsageComputer::ComputeMaxPublicFunctionStack(const GeneratorConfig& config,
                                                          const std::vector<TableDef>& tables,
                                                          const std::vector<QueryPlan>& plans) {
  const int64_t frame = LargestQueryFrameBytes(config, tables, plans);
  const CascadeCost cost = CascadeCostOf(tables);
  // Nested deletes stack up to the depth bound of the chain, which leaves
  // room for the query that calls the first delete.
  const int64_t nested =
      cost.nested == 0 ? 0 : (CascadeDepthBound(config, tables, frame) - 1) * cost.nested;
  return BaseStack(config, tables) + frame + cost.first + nested + cost.top;
}

int64_t StackUsageComputer::LargestQueryFrameBytes(const GeneratorConfig& config,
                                                   const std::vector<TableDef>& tables,
                                                   const std::vector<QueryPlan>& plans) {
  const int64_t pivot =
      RuntimeLayoutCalculator::DescribeBetreeLayout(config, kMarkerWords).MaxPivotBytes;
  const CTypeSizes sizes(tables, config);
  int64_t largest = 0;
  for (const auto& plan : plans) {
    if (plan.Accesses.empty()) continue;
    if (plan.Kind == QueryKind::Select) {
      // The opens of top-K and of the aggregate select read the whole
      // access before they return, the scan iterator a local of their own.
      if (!plan.Select) continue;
      const auto pipeline =
          SelectPipelineChoice::Dispatch(plan, SelectPipelineChoice::Evaluate(plan));
      if (pipeline != SelectPipeline::TopK && pipeline != SelectPipeline::Aggregate) continue;
      const IteratorLayout frame = SelectIteratorLayout::ReadingOpenFrame(plan);
      largest = std::max(largest, sizes.Struct(frame.Members()).size + kFrameWords);
      continue;
    }
    const TableAccess& access = plan.Accesses.front();
    const std::string table = "quil_" + CNameHelper::CName(access.Table->Name());
    int64_t scan = 0;
    if (plan.Kind == QueryKind::Update || plan.Kind == QueryKind::Delete) {
      if (const auto type = SelectIteratorLayout::AccessIteratorType(access)) {
        // An UPDATE may scan the table instead of the planned index.
        scan = std::max(sizes.Of(*type).size, sizes.Of(table + "_iter_t").size);
      }
    }
    // The row, the assigned values (no more than a row), lookup and scan
    // keys, and the function's locals and call.
    const int64_t row = sizes.Of(table + "_row_t").size;
    largest = std::max(largest, scan + 2 * row + 3 * pivot + kFrameWords);
  }
  return largest;
}

std::optional<std::string> StackUsageComputer::CheckBudget(const GeneratorConfig& config,
                                                           const std::vector<TableDef>& tables,
                                                           const std::vector<QueryPlan>& plans) {
  const int64_t bound = ComputeMaxPublicFunctionStack(config, tables, plans);
  if (bound <= config.MaxStack) return std::nullopt;
  const int64_t kib = (bound + 1023) / 1024;
  return "The generated engine's deepest public call chain needs at least " + std::to_string(kib) +
         " KiB of stack, but the --max-stack budget is only " + std::to_string(config.MaxStack) +
         " bytes. Increase --max-stack (the default is 64 KiB), or reduce --block-size or the "
         "number of replicas to shrink the call chain.";
}

}  // namespace quillmark
