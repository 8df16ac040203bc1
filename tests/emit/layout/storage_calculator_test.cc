#include "emit/layout/storage_calculator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emit/cli/cli_runner.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quillmark::storage_calculator_test {
namespace {

GeneratorConfig Device(int32_t block_size, int64_t block_count) {
  GeneratorConfig config;
  config.BlockSize = block_size;
  config.BlockCount = block_count;
  return config;
}

// id uint64 + char[32]: a 40-byte row.
TableDef FortyByteTable(int32_t expected, int32_t replicas, std::vector<IndexDef> indexes = {}) {
  return TableDef("log",
                  {ColumnDef("id", QuillType::UInt64, 0, true, true),
                   ColumnDef("note", QuillType::Char, 32, false, true)},
                  std::move(indexes), expected, replicas);
}

TEST(StorageCalculatorTest, TableEstimates) {
  const GeneratorConfig config = Device(16384, 1024);
  // 340 rows per leaf, 295 leaves, one root: 296 blocks per replica.
  EXPECT_EQ(StorageCalculator::EstimateTableBlocks(FortyByteTable(100000, 2), config), 592);
  EXPECT_EQ(StorageCalculator::EstimateTableBlocks(FortyByteTable(100000, 1), config), 296);
  EXPECT_EQ(StorageCalculator::EstimateTableBlocks(FortyByteTable(0, 2), config), 0);
  // A row larger than a block still gets one row per leaf.
  const TableDef wide("wide", {ColumnDef("blob", QuillType::Char, 20000, false, true)}, {}, 3, 1);
  EXPECT_EQ(StorageCalculator::EstimateTableBlocks(wide, config), 3 + 1);
}

TEST(StorageCalculatorTest, InternalNodesCountEveryLevel) {
  const GeneratorConfig config = Device(4096, 1024);  // fanout (4096 - 64) / 12 = 336
  const struct {
    int64_t leaves;
    int64_t internal;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {336, 1}, {337, 2 + 1}, {336 * 336 + 1, 337 + 2 + 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(StorageCalculator::EstimateInternalNodes(c.leaves, config), c.internal) << c.leaves;
  }
}

TEST(StorageCalculatorTest, IndexEstimates) {
  const GeneratorConfig config = Device(16384, 1024);
  const TableDef table("reading",
                       {ColumnDef("id", QuillType::UInt64, 0, true, true),
                        ColumnDef("SensorId", QuillType::UInt16, 0, false, true)},
                       {}, 10000, 3);
  // Key of 2 bytes: 16320 / 14 = 1165 entries per leaf, 9 leaves and a root;
  // one copy whatever the table's replicas.
  EXPECT_EQ(StorageCalculator::EstimateIndexBlocks(
                table, IndexDef("ix", "reading", false, {"sensorid"}), config),
            10);
  // A name that matches no column adds no bytes: 1360 entries per leaf.
  EXPECT_EQ(StorageCalculator::EstimateIndexBlocks(
                table, IndexDef("ix", "reading", false, {"gone"}), config),
            8 + 1);
  const TableDef empty("e", table.Columns(), {}, 0, 1);
  EXPECT_EQ(
      StorageCalculator::EstimateIndexBlocks(empty, IndexDef("ix", "e", false, {"id"}), config), 0);
}

TEST(StorageCalculatorTest, ReserveIsCappedByTheDevice) {
  const struct {
    int64_t logical_blocks;
    int64_t reserve;
  } cases[] = {
      {1, 0},
      {10, 0},
      {16, 0},
      {17, 0},
      {20, 2},
      {1024, (3 + 9 + 2) * 4},  // depth 3 + floor(log2 1023)
      {65535, (3 + 15 + 2) * 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StorageCalculator::ReservedBlocksFor({}, Device(4096, c.logical_blocks)), c.reserve)
        << c.logical_blocks;
  }
  // Small physical blocks are grouped into 4096-byte logical ones.
  EXPECT_EQ(StorageCalculator::ReservedBlocksFor({}, Device(512, 20 * 8)), 2);
  EXPECT_EQ(StorageCalculator::ReservedBlocks({}, Device(4096, 1)), 20);
}

TEST(StorageCalculatorTest, LargeFiguresDoNotWrap) {
  // Devices beyond 2^32 logical blocks (reachable in report runs): the reserve
  // stays the tree figure instead of a cap taken from the low 32 bits.
  EXPECT_EQ(StorageCalculator::ReservedBlocksFor({}, Device(4096, (int64_t{1} << 32) + 16)),
            (3 + 32 + 2) * 4);
  EXPECT_EQ(StorageCalculator::ReservedBlocksFor({}, Device(4096, int64_t{1} << 40)),
            (3 + 39 + 2) * 4);
  // EXPECT at its limit with one row per leaf and four replicas.
  const TableDef huge("huge", {ColumnDef("v", QuillType::UInt64, 2147483647, false, true)}, {},
                      2147483647, 4);
  EXPECT_EQ(StorageCalculator::EstimateTableBlocks(huge, Device(16384, 1024)),
            (int64_t{2147483647} + 1580196) * 4);
}

TEST(StorageCalculatorTest, TotalAddsReserveRingTablesAndIndexes) {
  const GeneratorConfig config = Device(16384, 1024);
  // Index on the 8-byte id: 816 entries per leaf, 123 leaves and a root.
  const std::vector<TableDef> tables = {
      FortyByteTable(100000, 2, {IndexDef("ix", "log", false, {"ID"})}), FortyByteTable(0, 3)};
  EXPECT_EQ(StorageCalculator::TotalEstimatedBlocks(tables, config), 56 + 16 + 592 + 124);
  EXPECT_EQ(StorageCalculator::TotalEstimatedBlocks({}, Device(16384, 16)), 16);
}

// The command line's own caveats rest on the reserve and the cache size.
TEST(StorageCalculatorTest, DriverCaveats) {
  test::TempDir dir;
  const std::string schema =
      dir.Write("s.quil", "CREATE TABLE t (\n    id uint32 PRIMARY KEY\n) EXPECT 10;\n");
  const auto run = [&](std::vector<std::string> options) {
    std::vector<std::string> args = {schema, "--skip-lock-check", "--strict", "-o",
                                     dir.File("out")};
    args.insert(args.end(), options.begin(), options.end());
    test::FakeConsole console;
    EXPECT_EQ(CliRunner::Run(args, ProductProfile{"Quillmark"}, console), 1);
    return console.err;
  };
  const std::string critical =
      "  - CRITICAL: device has no usable space \u2014 after metadata and crash-safety overhead, "
      "zero bytes remain for data. Increase --block-count.\n";
  const std::string cache =
      "  - Cache is large (64 MB): cache lookup scales linearly with cache size, which may be "
      "slow on embedded targets. Consider reducing --cache-size or increasing --block-size.\n";

  std::string err = run({"--block-count", "16"});
  EXPECT_NE(err.find(critical), std::string::npos) << err;
  EXPECT_EQ(err.find(cache), std::string::npos) << err;
  // 20 blocks: 4 beyond the ring, a reserve of 2, so 2 blocks stay usable.
  err = run({"--block-count", "20", "--cache-size", "64M"});
  EXPECT_NE(err.find(cache), std::string::npos) << err;
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
  EXPECT_NE(err.find("Error: caveats found and --strict is set. Aborting."), std::string::npos);
}

}  // namespace
}  // namespace quillmark::storage_calculator_test
