#include "emit/layout/stack_usage_computer.h"

#include <algorithm>

#include "core/emit/c_name_helper.h"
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
// Locals, saved registers and the call of a query's function.
constexpr int64_t kFrameWords = 256;

}  // namespace

int64_t StackUsageComputer::ComputeMaxPublicFunctionStack(const GeneratorConfig& config,
                                                          const std::vector<TableDef>& tables) {
  const int64_t depth = RuntimeLayoutCalculator::DescribeBetreeLayout(config, kMarkerWords).MaxDepth;
  const int64_t superblock =
      RuntimeLayoutCalculator::DescribeSuperblockLayout(config, tables).SuperblockBytes;
  // Two superblock images live on the stack during a commit.
  return 2 * superblock + kBytesPerTreeLevel * depth + kFixedFrameBytes;
}

std::optional<std::string> StackUsageComputer::CheckBudget(const GeneratorConfig& config,
                                                           const std::vector<TableDef>& tables) {
  return CheckBudget(config, tables, {});
}

int64_t StackUsageComputer::ComputeMaxPublicFunctionStack(const GeneratorConfig& config,
                                                          const std::vector<TableDef>& tables,
                                                          const std::vector<QueryPlan>& plans) {
  return ComputeMaxPublicFunctionStack(config, tables) +
         LargestQueryFrameBytes(config, tables, plans);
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
      // Top-K's open reads the whole access before it returns, its scan
      // iterator a local of its own.
      if (!plan.Select) continue;
      const auto pipeline =
          SelectPipelineChoice::Dispatch(plan, SelectPipelineChoice::Evaluate(plan));
      if (pipeline != SelectPipeline::TopK) continue;
      const IteratorLayout frame = SelectIteratorLayout::TopKOpenFrame(plan);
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
