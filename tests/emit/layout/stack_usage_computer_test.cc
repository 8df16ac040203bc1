/*
 * Checks the upper bound on the stack that the generated engine's deepest public call needs, and
 * the budget check built on it. The bound combines a fixed part, the tree depth and twice the
 * superblock size, both taken from RuntimeLayoutCalculator, and then adds the largest frame among
 * the given query plans. CheckBudget compares that bound with MaxStack and returns a message if it
 * does not fit. Most expectations are differences between two bounds, which isolates the
 * contribution of one input at a time.
 */
#include "emit/layout/stack_usage_computer.h"

#include <gtest/gtest.h>

#include "core/model/schema_model.h"
#include "core/query/query_planner.h"
#include "emit/layout/runtime_layout_calculator.h"

namespace quillmark::stack_usage_computer_test {
namespace {

// Each table has a single id column and default replicas, so adding one changes the superblock
// size while the tree depth stays the same.
std::vector<TableDef> Tables(int count) {
  std::vector<TableDef> tables;
  for (int i = 0; i < count; ++i) {
    tables.emplace_back("t" + std::to_string(i),
                        std::vector<ColumnDef>{ColumnDef("id", QuillType::UInt32, 0, true, true)},
                        std::vector<IndexDef>{});
  }
  return tables;
}

// Sets the block count alone; block size and stack budget keep their defaults unless a test
// changes them.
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
  // 23552 is the part that depends on neither device nor schema. Each tree level adds 512 bytes,
  // and the superblock counts twice.
  EXPECT_EQ(bound, 2 * superblock + 512 * depth + 23552);

  // A budget equal to the bound is accepted and one byte less is refused, so the comparison allows
  // equality. The casts are needed because the bound is 64 bits wide and MaxStack is 32.
  config.MaxStack = static_cast<int32_t>(bound);
  EXPECT_EQ(StackUsageComputer::CheckBudget(config, tables), std::nullopt);
  config.MaxStack = static_cast<int32_t>(bound - 1);
  const auto message = StackUsageComputer::CheckBudget(config, tables);
  ASSERT_TRUE(message.has_value());
  // The needed size is rounded up to whole KiB so that the message never asks for too little: a
  // bound of 23553 bytes would read 24 KiB. The budget is printed in exact bytes.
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
  // Subtracting the two bounds removes the fixed part. What remains is 512 bytes per extra level
  // and twice the growth of the superblock, which itself gets larger with the id width, the chunk
  // count and the depth.
  EXPECT_EQ(StackUsageComputer::ComputeMaxPublicFunctionStack(large, Tables(1)) -
                StackUsageComputer::ComputeMaxPublicFunctionStack(small, Tables(1)),
            512 * levels + 2 * (sb_large - sb_small));

  const int64_t one = StackUsageComputer::ComputeMaxPublicFunctionStack(small, Tables(1));
  const int64_t two = StackUsageComputer::ComputeMaxPublicFunctionStack(small, Tables(2));
  const int64_t sb_two = RuntimeLayoutCalculator::DescribeSuperblockLayout(small, Tables(2)).SuperblockBytes;
  // A second table leaves the depth alone, so the whole difference comes from the superblock. The
  // comparison below it makes sure that the difference is not zero on both sides.
  EXPECT_EQ(two - one, 2 * (sb_two - sb_small));
  EXPECT_GT(two, one);
}

// A mutation query's function sits on top of the table functions it calls:
// a scan keeps its iterator there, with a batch of keys, beside the row.
TEST(StackUsageComputerTest, MutationQueriesAddTheirFrame) {
  const SchemaModel model = SchemaModel::Build(
      "CREATE TABLE t (id uint32 PRIMARY KEY, k int32 NOT NULL, c int32);\n"
      "CREATE INDEX ix_k ON t (k);\n"
      "QUERY list SELECT * FROM t;\n"
      "QUERY drop_one DELETE FROM t WHERE id = @id uint32;\n"
      "QUERY bump UPDATE t SET c = c + 1 WHERE k > 5;\n");
  const std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
  GeneratorConfig config = Config(4096);
  const int64_t base = StackUsageComputer::ComputeMaxPublicFunctionStack(config, model.Tables());
  const int64_t pivot = RuntimeLayoutCalculator::DescribeBetreeLayout(config, 4).MaxPivotBytes;
  // Gives the bound for a chosen subset of the plans. The indexes follow the order of the QUERY
  // lines: 0 is the select, 1 the delete by primary key and 2 the update over a range of k.
  const auto bound = [&](std::vector<size_t> which) {
    std::vector<QueryPlan> some;
    for (size_t i : which) some.push_back(plans[i]);
    return StackUsageComputer::ComputeMaxPublicFunctionStack(config, model.Tables(), some);
  };
  // A streaming select adds nothing to the bound. The delete by key adds a small frame under 1024
  // bytes, since it needs no batch of keys.
  EXPECT_EQ(bound({0}), base);
  const int64_t lookup = bound({0, 1}) - base;
  EXPECT_GT(lookup, 0);
  EXPECT_LT(lookup, 1024);
  // The range scan's iterator: 256 keys of the largest pivot and more.
  EXPECT_GE(bound({0, 1, 2}) - base, 256 * pivot + lookup);
  // The queries do not call each other, so the bound takes the largest frame and not the sum:
  // adding the select and the delete to the update changes nothing.
  EXPECT_EQ(bound({0, 1, 2}), bound({2}));

  // This budget is one byte short for the update alone. The first two plans still pass with it,
  // which shows that the check looks at the plans it is given and that the update causes the
  // refusal.
  config.MaxStack = static_cast<int32_t>(bound({2}) - 1);
  EXPECT_EQ(StackUsageComputer::CheckBudget(config, model.Tables(), {plans[0], plans[1]}),
            std::nullopt);
  const auto message = StackUsageComputer::CheckBudget(config, model.Tables(), plans);
  ASSERT_TRUE(message.has_value());
  EXPECT_NE(message->find("needs at least " + std::to_string((bound({2}) + 1023) / 1024) + " KiB"),
            std::string::npos)
      << *message;
}

// Top-K's open scans the whole table before it returns, with the scan
// iterator a local: the bound carries it like a scanning mutation's.
TEST(StackUsageComputerTest, OpensThatReadTheWholeAccessAddTheirScanToTheBound) {
  const SchemaModel model = SchemaModel::Build(
      "CREATE TABLE t (id uint32 PRIMARY KEY, k int32 NOT NULL, c int32);\n"
      "CREATE INDEX ix_k ON t (k);\n"
      "QUERY list SELECT * FROM t ORDER BY c;\n"
      "QUERY best SELECT * FROM t ORDER BY c DESC LIMIT 5;\n"
      "QUERY best_of SELECT * FROM t WHERE k > @k int32 ORDER BY c LIMIT 5;\n"
      "QUERY totals SELECT COUNT(*), SUM(c) FROM t WHERE k > @k int32;\n");
  const std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
  const GeneratorConfig config = Config(4096);
  const int64_t base = StackUsageComputer::ComputeMaxPublicFunctionStack(config, model.Tables());
  const int64_t pivot = RuntimeLayoutCalculator::DescribeBetreeLayout(config, 4).MaxPivotBytes;
  // Gives the frame of a single plan, without the part of the bound that comes from device and
  // schema. The plans are numbered in the order of the QUERY lines above.
  const auto frame = [&](size_t which) {
    return StackUsageComputer::LargestQueryFrameBytes(config, model.Tables(), {plans[which]});
  };
  // The multi-pass sort keeps its scan in the iterator, not on the stack.
  EXPECT_EQ(frame(0), 0);
  // A table scan and an index range scan: batches of 256 keys and more.
  EXPECT_GE(frame(1), 256 * pivot);
  EXPECT_GE(frame(2), 256 * pivot);
  // The aggregate select folds its whole access in open.
  EXPECT_EQ(frame(3), frame(2));
  // The zero frame of the multi-pass sort drops out. The table scan and the range scan may differ
  // in size, so the expected value takes the larger one without assuming which it is.
  EXPECT_EQ(StackUsageComputer::ComputeMaxPublicFunctionStack(config, model.Tables(), plans),
            base + std::max(frame(1), frame(2)));
}

}  // namespace
}  // namespace quillmark::stack_usage_computer_test
