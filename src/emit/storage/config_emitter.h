#ifndef QUILLMARK_EMIT_STORAGE_CONFIG_EMITTER_H_
#define QUILLMARK_EMIT_STORAGE_CONFIG_EMITTER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/emit/code_writer.h"
#include "core/model/table_def.h"
#include "emit/layout/generator_config.h"
#include "emit/layout/superblock_slots.h"

namespace quillmark {

// The configuration of the generated database: one macro for every device
// figure, capacity, limit, slot and owner tag the generated code is compiled
// against (no other copy of these numbers exists in it), and the superblock
// slot tables: per slot its liveness and the replica count of its tree
// blocks, and per schema version the slot counts of the packed superblock
// image and every slot's replica count, with which the generated superblock
// code packs and unpacks images written by any version.
class ConfigEmitter {
 public:
  // Slot counts of the superblock image one schema version writes.
  struct VersionSizes {
    int32_t TableCount = 0;
    int32_t IndexCount = 0;
    int32_t FkCount = 0;
  };
  // Replica counts of one schema version's slots, by slot number.
  struct VersionReplicas {
    std::vector<int32_t> Tables;
    std::vector<int32_t> Indexes;
    std::vector<int32_t> ForeignKeys;
  };

  // One entry per schema version 1 .. max(1, schema_version), each holding
  // the current schema's slot counts: a run always builds the model of the
  // whole file.
  static std::vector<VersionSizes> BuildPerVersionSizes(const std::vector<TableDef>& tables,
                                                        int32_t schema_version);

  // Text of the configuration header, its internal lines between
  // "#ifdef QUIL_INTERNAL" and "#endif /* QUIL_INTERNAL */". Raises
  // GenerationLayoutException when the superblock does not fit a block or a
  // figure would not fit the generated 32-bit arithmetic. per_version_sizes
  // gives the versions; when empty it is built from the tables and the
  // settings' schema version. query_frame is the stack of the largest query
  // function that calls the row functions, which the cascade bound leaves
  // room for.
  static std::string Emit(const GeneratorConfig& config, const std::vector<TableDef>& tables,
                          const std::vector<VersionSizes>& per_version_sizes = {},
                          int64_t query_frame = 0);

  // Text of the slot tables (the head of quil_records.c). per_version_sizes
  // gives the versions; when empty it is built from the tables and
  // schema_version.
  static std::string EmitSource(const std::vector<TableDef>& tables, int32_t schema_version,
                                const std::vector<VersionSizes>& per_version_sizes = {});

  // max(1, version_count) rows; each slot takes the replicas of the current
  // table of its table's name (ignoring case), 1 when there is none. Index
  // and foreign-key slots follow their table, not the index's own setting.
  static std::vector<VersionReplicas> BuildDefaultPerVersionReplicaCounts(
      const std::vector<TableDef>& tables, const SuperblockSlots& slots, int32_t version_count);

  static void EmitLivenessArray(CodeWriter& writer, std::string_view array_name,
                                std::string_view capacity_macro, size_t slot_count,
                                const std::function<bool(size_t)>& is_live);
  static void EmitReplicaByVersionArray(
      CodeWriter& writer, std::string_view array_name, std::string_view version_macro,
      std::string_view capacity_macro, const std::vector<VersionReplicas>& rows, size_t slot_count,
      const std::function<const std::vector<int32_t>&(const VersionReplicas&)>& row_selector);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_STORAGE_CONFIG_EMITTER_H_
