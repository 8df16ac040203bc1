#ifndef QUILLMARK_EMIT_LAYOUT_STORAGE_CALCULATOR_H_
#define QUILLMARK_EMIT_LAYOUT_STORAGE_CALCULATOR_H_

#include <cstdint>
#include <vector>

#include "core/model/index_def.h"
#include "core/model/table_def.h"
#include "emit/layout/generator_config.h"

namespace quillmark {

// Planning estimates of how many logical blocks a schema occupies, and the
// reserve the generated tree engine keeps free for its own work. The
// estimates rest on each table's EXPECT count; the generated code does not
// enforce them. Figures are 64-bit: EXPECT times row size times replicas, and
// block counts beyond 2^31, would wrap a 32-bit sum.
class StorageCalculator {
 public:
  // Blocks of the table's primary tree, all replicas counted.
  static int64_t EstimateTableBlocks(const TableDef& table, const GeneratorConfig& config);
  // Blocks of one secondary index tree (one copy).
  static int64_t EstimateIndexBlocks(const TableDef& table, const IndexDef& index,
                                     const GeneratorConfig& config);
  // Internal nodes on every level above leaf_count leaves, root included.
  static int64_t EstimateInternalNodes(int64_t leaf_count, const GeneratorConfig& config);
  // Blocks the tree engine keeps free, regardless of the device's size.
  static int64_t ReservedBlocks(const std::vector<TableDef>& tables, const GeneratorConfig& config);
  // The reserve capped at half of the blocks beyond the superblock ring;
  // never negative.
  static int64_t ReservedBlocksFor(const std::vector<TableDef>& tables,
                                   const GeneratorConfig& config);
  // Reserve, superblock ring, and every table and index estimate.
  static int64_t TotalEstimatedBlocks(const std::vector<TableDef>& tables,
                                      const GeneratorConfig& config);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_STORAGE_CALCULATOR_H_
