// The repair machine (tests/generated/c/repair_machine_checks.c) over the
// settings-store example, compiled strictly by every compiler with the
// sanitizers, linked from the generated files and the flash simulator.

#include <gtest/gtest.h>

#include <string>

#include "core/model/schema_model.h"
#include "emit/output/c_emitter.h"
#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark {
namespace {

using test::CCompiler;

TEST(RepairMachineTest, HealthyCyclesChangeNothingAndLeakNothing) {
  const std::string root = QUIL_SOURCE_DIR;
  const SchemaModel model =
      SchemaModel::Build(FileSystem::ReadText(root + "/examples/settings_store.quil"));
  GeneratorConfig config;
  config.BlockCount = 1024;
  config.SchemaVersion = model.Version();
  config.SchemaChecksum = std::string(64, '0');
  test::TempDir dir;
  for (const auto& file : CEmitter::BuildFiles(model, config)) dir.Write(file.Name, file.Text);
  const std::string tests = QUIL_TEST_DIR;
  for (const auto& compiler : CCompiler::Available()) {
    const auto run = CCompiler::BuildAndRun(
        compiler, dir.Path(),
        {"quil_block.c", "quil_records.c", "quil_runtime.c", "quil_tables.c", "quil_indexes.c",
         "quil_queries.c", tests + "/generated/c/repair_machine_checks.c",
         tests + "/support/flash_sim.c"},
        {"-O1", "-I.", "-I" + tests}, "repair_machine_" + compiler);
    EXPECT_TRUE(run.Ok()) << compiler << ":\n" << run.output;
  }
}

}  // namespace
}  // namespace quillmark
