#include "emit/layout/stack_usage_computer.h"

#include <algorithm>

#include "emit/layout/runtime_layout_calculator.h"

namespace quillmark {
namespace {

// Tree walks carry four marker words per fat pointer.
constexpr int32_t kMarkerWords = 4;
// Fixed frames of the public entry points and the per-level cost of a tree
// descent, measured for unoptimised builds.
constexpr int64_t kFixedFrameBytes = 23552;
constexpr int64_t kBytesPerTreeLevel = 512;
// Keys a raw scan reads ahead, and the fixed members of its iterator.
constexpr int64_t kScanBatchKeys = 256;
constexpr int64_t kMaxDataReplicas = 4;
constexpr int64_t kIteratorWords = 128;
// Locals, saved registers and the call of a mutation query's function.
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
  return ComputeMaxPublicFunctionStack(config, tables) + LargestQueryFrameBytes(config, plans);
}

int64_t StackUsageComputer::LargestQueryFrameBytes(const GeneratorConfig& config,
                                                   const std::vector<QueryPlan>& plans) {
  const int64_t pivot =
      RuntimeLayoutCalculator::DescribeBetreeLayout(config, kMarkerWords).MaxPivotBytes;
  // The raw scan iterator: per batch entry a key, its length and where it
  // lies (kind, offset, node and the node's replicas); the last key, the
  // drop threshold, the root reference and a few words; prefix and range
  // iterators add their two bounds.
  const int64_t batch_entry = pivot + 2 + 1 + 4 + 8 + 8 * kMaxDataReplicas;
  const int64_t scan_iterator = kScanBatchKeys * batch_entry + 5 * pivot + kIteratorWords;
  int64_t largest = 0;
  for (const auto& plan : plans) {
    if (plan.Kind == QueryKind::Select || plan.Accesses.empty()) continue;
    const TableAccess& access = plan.Accesses.front();
    const TableDef& table = *access.Table;
    const int64_t row = table.RowByteSize() + 8 * (static_cast<int64_t>(table.Columns().size()) + 1);
    const bool scans = (plan.Kind == QueryKind::Update || plan.Kind == QueryKind::Delete) &&
                       access.Kind != TableAccessKind::PrimaryKeyLookup &&
                       !access.UsesIndexLookup();
    // The row, the assigned values (no more than a row), lookup and scan
    // keys, and the function's locals and call.
    const int64_t frame = (scans ? scan_iterator : 0) + 2 * row + 3 * pivot + kFrameWords;
    largest = std::max(largest, frame);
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
