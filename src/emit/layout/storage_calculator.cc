/*
 * Estimates how many logical blocks a schema's trees fill by turning expected row counts into
 * leaves and leaves into the levels above them. The total starts from the capped reserve plus the
 * superblock ring, then adds every table and index. A table expected to hold no rows adds nothing,
 * for itself or its indexes.
 */
#include "emit/layout/storage_calculator.h"

#include <algorithm>

#include "emit/layout/runtime_layout_calculator.h"

namespace quillmark {
namespace {

// Blocks of the superblock ring at the start of the device.
constexpr int64_t kSuperblockRingBlocks = 16;
// Per-block bytes the estimates set aside for headers.
constexpr int64_t kBlockOverhead = 64;

int64_t UsableBytes(const GeneratorConfig& config) {
  return static_cast<int64_t>(config.LogicalBlockSize()) - kBlockOverhead;
}

// Rounds up; value must not be negative and divisor must be positive.
int64_t CeilDiv(int64_t value, int64_t divisor) { return (value + divisor - 1) / divisor; }

}  // namespace

int64_t StorageCalculator::EstimateInternalNodes(int64_t leaf_count,
                                                 const GeneratorConfig& config) {
  if (leaf_count < 2) return 0;
  // The floor of 2 makes every pass shrink the level; with a fanout of 1 the loop would never end.
  // With 4096-byte blocks the fanout is 4032 / 12 = 336, so 1000 leaves need 3 nodes and then 1
  // root, 4 in all.
  const int64_t fanout = std::max<int64_t>(2, UsableBytes(config) / 12);
  int64_t total = 0;
  int64_t level = leaf_count;
  do {
    level = CeilDiv(level, fanout);
    total += level;
  } while (level >= 2);
  return total;
}

int64_t StorageCalculator::EstimateTableBlocks(const TableDef& table,
                                               const GeneratorConfig& config) {
  if (table.ExpectedRows() < 1) return 0;
  // At least one row per leaf, so a row wider than the block counts as a leaf of its own and
  // CeilDiv never divides by zero.
  const int64_t rows_per_leaf =
      std::max<int64_t>(1, UsableBytes(config) / (table.RowByteSize() + 8));
  const int64_t leaves = CeilDiv(table.ExpectedRows(), rows_per_leaf);
  return (leaves + EstimateInternalNodes(leaves, config)) * table.Replicas();
}

int64_t StorageCalculator::EstimateIndexBlocks(const TableDef& table, const IndexDef& index,
                                               const GeneratorConfig& config) {
  if (table.ExpectedRows() < 1) return 0;
  int64_t key_bytes = 0;
  for (const auto& name : index.Columns()) {
    // A column name the table does not know adds no bytes to the key.
    if (const ColumnDef* column = table.FindColumn(name)) key_bytes += column->ByteSize();
  }
  const int64_t entries_per_leaf = std::max<int64_t>(1, UsableBytes(config) / (key_bytes + 12));
  const int64_t leaves = CeilDiv(table.ExpectedRows(), entries_per_leaf);
  return leaves + EstimateInternalNodes(leaves, config);
}

int64_t StorageCalculator::ReservedBlocks(const std::vector<TableDef>&,
                                          const GeneratorConfig& config) {
  // Tree extra words do not change the depth.
  return (static_cast<int64_t>(RuntimeLayoutCalculator::DescribeBetreeLayout(config, 4).MaxDepth) +
          2) *
         4;
}

int64_t StorageCalculator::ReservedBlocksFor(const std::vector<TableDef>& tables,
                                             const GeneratorConfig& config) {
  // A device smaller than the ring has nothing beyond it, so its reserve is 0. With 100 logical
  // blocks, 84 lie beyond the ring and the reserve is at most 42.
  const int64_t beyond_ring =
      std::max<int64_t>(0, config.LogicalBlockCount() - kSuperblockRingBlocks);
  return std::min(ReservedBlocks(tables, config), beyond_ring / 2);
}

int64_t StorageCalculator::TotalEstimatedBlocks(const std::vector<TableDef>& tables,
                                                const GeneratorConfig& config) {
  int64_t total = ReservedBlocksFor(tables, config) + kSuperblockRingBlocks;
  for (const auto& table : tables) {
    total += EstimateTableBlocks(table, config);
    for (const auto& index : table.Indexes()) total += EstimateIndexBlocks(table, index, config);
  }
  return total;
}

}  // namespace quillmark
