// The tree engine of quil_runtime.c: its fixed order of pieces.

#include "emit/runtime/runtime_emitter.h"

namespace quillmark {

// Later pieces call the static functions of earlier ones, so the order is
// fixed. The replica counts of the superblock's slots are defined further
// down, by the superblock codec.
void RuntimeEmitter::EmitBetreeImpl() {
  CodeWriter& w = Writer();
  w.Blank();
  w.Line("uint8_t quil_sb_table_replica_count_(uint32_t schema_version, uint32_t slot);");
  w.Line("uint8_t quil_sb_index_replica_count_(uint32_t schema_version, uint32_t slot);");
  w.Line("uint8_t quil_sb_fk_replica_count_(uint32_t schema_version, uint32_t slot);");
  w.Blank();
  EmitBetreeAllocFree();
  EmitCommitMarkerHelpers();
  EmitBetreeInsertMsg();
  EmitBetreeLookup();
  EmitBetreeScan();
}


}  // namespace quillmark
