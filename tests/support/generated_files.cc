/*
 * Runs the code generator over a list of table definitions and writes the resulting sources into a
 * temporary directory, each under the name the emitter gave it.
 */
#include "support/generated_files.h"

#include <string>

#include "core/model/schema_model.h"
#include "emit/output/c_emitter.h"

namespace quillmark::test {

void GeneratedFiles::Write(const TempDir& dir, const std::vector<TableDef>& tables) {
  GeneratorConfig config;
  config.BlockCount = 1024;
  config.SchemaVersion = 1;
  config.SchemaChecksum = std::string(64, '0');
  for (const auto& file : CEmitter::BuildFiles(SchemaModel(tables, {}, 1), config)) {
    dir.Write(file.Name, file.Text);
  }
}

}  // namespace quillmark::test
