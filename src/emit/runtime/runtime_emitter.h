#ifndef QUILLMARK_EMIT_RUNTIME_RUNTIME_EMITTER_H_
#define QUILLMARK_EMIT_RUNTIME_RUNTIME_EMITTER_H_

#include <string>
#include <vector>

#include "core/emit/code_writer.h"
#include "core/model/table_def.h"
#include "emit/layout/generator_config.h"
#include "emit/layout/lock_strategy.h"

namespace quillmark {

// Writes the runtime of the generated database: its shared types and
// declarations and the body of quil_runtime.c. The emit methods of the storage
// foundation, the tree engine and the durability code all append to the one
// writer of an instance, so the order of the calls is the order of the text.
// The methods are split over runtime_emitter*.cc by concern.
class RuntimeEmitter {
 public:
  // The writer is fresh and empty; the instance owns it for one entry-point
  // call. Migration mode is off in every run of the command line.
  RuntimeEmitter(CodeWriter writer, std::vector<TableDef> tables, GeneratorConfig config,
                 bool migration_mode = false);

  // Lock, thread-identity and atomic macros of one writer-lock strategy: the
  // public part (lock and thread types, drain fields, alignment) and, inside
  // QUIL_INTERNAL sections, the lock, counter, epoch and drain operations.
  // Strategy values outside the four known ones write the None set.
  static void EmitAtomicHelperMacros(CodeWriter& writer, LockStrategy strategy);
  // The commit-drain fields and operations; called by EmitAtomicHelperMacros.
  static void EmitCommitDrainMacros(CodeWriter& writer, LockStrategy strategy);

  // Runtime types, in the order the runtime header writes them.
  void EmitBlockTypes();
  void EmitWalTypes();
  void EmitDbTypes();

  // The runtime header text: includes, types, then the public and internal
  // prototypes (EmitPublicApi). Called once, on a fresh instance.
  std::string EmitHeaderInternal();
  // The body of quil_runtime.c: includes, forward declarations, then every
  // emit method below in its fixed order. Called once, on a fresh instance.
  std::string EmitSourceInternal();
  void EmitPublicApi();

  // The storage foundation's helpers, first in quil_runtime.c.
  void EmitBlockLayoutHelpers();
  void EmitCrcHelpers();
  void EmitInUseBitmapHelpers();
  void EmitRcacheShims();
  // The tree engine: EmitBetreeImpl writes the replica-count prototypes, then
  // the pieces below in this order.
  void EmitBetreeImpl();
  void EmitBetreeAllocFree();
  // The touched-block list, marker stacks, record visibility, the bounded
  // tree walk and the commit step that stamps markers.
  void EmitCommitMarkerHelpers();
  void EmitBetreeInsertMsg();
  void EmitBetreeLookup();
  // The raw scan, then the prefix and range filters over it.
  void EmitBetreeScan();
  void EmitRawScan();
  void EmitPrefixScan();
  void EmitRangeScan();
  // The durability code.
  void EmitSuperblockImpl();
  void EmitTransactionImpl();
  void EmitDerivedIndexRepairHelpers();
  // Its pieces: the derived-offset test, the rebuild prototypes, the
  // dispatcher with the retirement of the replaced tree, the queue and the
  // table each tree stands for; then the lookup and insert wrappers.
  void EmitDerivedRebuildDispatch();
  void EmitDerivedTable(bool derived);
  void EmitDerivedTreeWrappers();
  void EmitQuery();
  void EmitInitAndRecovery();
  // The repairs the repair machine runs a unit at a time: the block scrub
  // with the dead-root and dead-pivot repairs (before the recovery
  // stamping), then the tree walk (after the space and debug queries).
  void EmitBlockScrubAndDeadRoots();
  void EmitTreeWalkRepair();
  // The repair machine after the walk: the phases, their queues and status
  // folding, quil_repair_step and quil_repair_full, with the verification
  // step of the UNIQUE indexes (one case per index) among them.
  void EmitRepairMachine();
  void EmitIndexVerifyStep();
  // The four space queries, then, with internal asserts, the seven debug
  // accessors; EmitInitAndRecovery writes them right after quil_format.
  void EmitSpaceAndDebugQueries();

  CodeWriter& Writer() { return writer_; }
  const std::vector<TableDef>& Tables() const { return tables_; }
  const GeneratorConfig& Config() const { return config_; }
  bool MigrationMode() const { return migration_mode_; }

 private:
  CodeWriter writer_;
  std::vector<TableDef> tables_;
  GeneratorConfig config_;
  bool migration_mode_;
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_RUNTIME_RUNTIME_EMITTER_H_
