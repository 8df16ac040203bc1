#include "emit/layout/stack_usage_computer.h"

#include <gtest/gtest.h>

#include "emit/layout/runtime_layout_calculator.h"

namespace quillmark {
namespace {

std::vector<TableDef> Tables(int count) {
  std::vector<TableDef> tables;
  for (int i = 0; i < count; ++i) {
    tables.emplace_back("t" + std::to_string(i),
                        std::vector<ColumnDef>{ColumnDef("id", QuillType::UInt32, 0, true, true)},
                        std::vector<IndexDef>{});
  }
  return tables;
}

GeneratorConfig Config(int64_t block_count) {
  GeneratorConfig config;
  config.BlockCount = block_count;
  return config;
}

TEST(StackUsageComputerTest, BoundIsTheBudgetLimit) {
  GeneratorConfig config = Config(4096);
  const auto tables = Tables(3);
  const int64_t bound = StackUsageComputer::ComputeMaxPublicFunctionStack(config, tables);
  const int64_t depth = RuntimeLayoutCalculator::DescribeBetreeLayout(config, 4).MaxDepth;
  const int64_t superblock =
      RuntimeLayoutCalculator::DescribeSuperblockLayout(config, tables).SuperblockBytes;
  EXPECT_EQ(bound, 2 * superblock + 512 * depth + 23552);

  config.MaxStack = static_cast<int32_t>(bound);
  EXPECT_EQ(StackUsageComputer::CheckBudget(config, tables), std::nullopt);
  config.MaxStack = static_cast<int32_t>(bound - 1);
  const auto message = StackUsageComputer::CheckBudget(config, tables);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, "The generated engine's deepest public call chain needs at least " +
                          std::to_string((bound + 1023) / 1024) +
                          " KiB of stack, but the --max-stack budget is only " +
                          std::to_string(bound - 1) +
                          " bytes. Increase --max-stack (the default is 64 KiB), or reduce "
                          "--block-size or the number of replicas to shrink the call chain.");
}

TEST(StackUsageComputerTest, BoundFollowsTreeDepthAndSuperblockSize) {
  const GeneratorConfig small = Config(64);
  const GeneratorConfig large = Config(int64_t{1} << 30);
  const int64_t levels = RuntimeLayoutCalculator::DescribeBetreeLayout(large, 4).MaxDepth -
                         RuntimeLayoutCalculator::DescribeBetreeLayout(small, 4).MaxDepth;
  const int64_t sb_small = RuntimeLayoutCalculator::DescribeSuperblockLayout(small, Tables(1)).SuperblockBytes;
  const int64_t sb_large = RuntimeLayoutCalculator::DescribeSuperblockLayout(large, Tables(1)).SuperblockBytes;
  EXPECT_EQ(StackUsageComputer::ComputeMaxPublicFunctionStack(large, Tables(1)) -
                StackUsageComputer::ComputeMaxPublicFunctionStack(small, Tables(1)),
            512 * levels + 2 * (sb_large - sb_small));

  const int64_t one = StackUsageComputer::ComputeMaxPublicFunctionStack(small, Tables(1));
  const int64_t two = StackUsageComputer::ComputeMaxPublicFunctionStack(small, Tables(2));
  const int64_t sb_two = RuntimeLayoutCalculator::DescribeSuperblockLayout(small, Tables(2)).SuperblockBytes;
  EXPECT_EQ(two - one, 2 * (sb_two - sb_small));
  EXPECT_GT(two, one);
}

}  // namespace
}  // namespace quillmark
