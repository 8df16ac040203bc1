#ifndef QUILLMARK_EMIT_OUTPUT_C_EMITTER_H_
#define QUILLMARK_EMIT_OUTPUT_C_EMITTER_H_

#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "core/model/table_def.h"
#include "emit/layout/generator_config.h"

namespace quillmark {

// One finished output file: its name in the output directory and its text.
struct GeneratedFile {
  std::string Name;
  std::string Text;
};

// Turns the validated model and the settings into the ten generated files.
class CEmitter {
 public:
  // The ten file names, headers first, in the order they are written.
  static const std::vector<std::string>& GetOutputFileNames();

  // Builds and checks all ten texts, and only then writes them, each through
  // a temporary file and a rename: a refused run changes no existing file.
  // protected_paths are the run's inputs (schema and lock file); an output
  // path that names one of them is refused. Returns the number of files.
  static int Emit(const SchemaModel& model, const GeneratorConfig& config,
                  const std::string& output_directory,
                  const std::vector<std::string>& protected_paths = {});

  // The ten texts in file order, every check passed; touches no file.
  static std::vector<GeneratedFile> BuildFiles(const SchemaModel& model,
                                               const GeneratorConfig& config);

  // quil_repair_delete_row_: the recovery code's way to delete one queued row.
  static std::string EmitRepairDeleteDispatch(const std::vector<TableDef>& tables);

  // The superblock ring needs 16 logical blocks and one more must remain.
  static void ValidateMetadataFits(const std::vector<TableDef>& tables,
                                   const GeneratorConfig& config);
  // In page-aware builds a single-replica tree block keeps two whole program
  // pages free behind its records for commit markers, so it needs three.
  static void ValidateSingleReplicaPages(const std::vector<TableDef>& tables,
                                         const GeneratorConfig& config);
  // The largest packed row of a table with varbinary columns must fit the device.
  static void ValidateVarBinarySizes(const std::vector<TableDef>& tables,
                                     const GeneratorConfig& config);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_OUTPUT_C_EMITTER_H_
