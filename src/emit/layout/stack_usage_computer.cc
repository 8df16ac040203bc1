#include "emit/layout/stack_usage_computer.h"

#include "emit/layout/runtime_layout_calculator.h"

namespace quillmark {
namespace {

// Tree walks carry four marker words per fat pointer.
constexpr int32_t kMarkerWords = 4;
// Fixed frames of the public entry points and the per-level cost of a tree
// descent, measured for unoptimised builds.
constexpr int64_t kFixedFrameBytes = 23552;
constexpr int64_t kBytesPerTreeLevel = 512;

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
  const int64_t bound = ComputeMaxPublicFunctionStack(config, tables);
  if (bound <= config.MaxStack) return std::nullopt;
  const int64_t kib = (bound + 1023) / 1024;
  return "The generated engine's deepest public call chain needs at least " + std::to_string(kib) +
         " KiB of stack, but the --max-stack budget is only " + std::to_string(config.MaxStack) +
         " bytes. Increase --max-stack (the default is 64 KiB), or reduce --block-size or the "
         "number of replicas to shrink the call chain.";
}

}  // namespace quillmark
