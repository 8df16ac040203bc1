// The repair machine: over the settings-store example, linked from the
// generated files alone (tests/generated/c/repair_machine_checks.c), and
// over a schema with UNIQUE, plain and foreign-key trees, compiled in one
// translation unit with the emitted runtime so that damage can be planted
// (tests/generated/c/repair_cycle_checks.c). Every program is compiled
// strictly and run on the RAM flash simulator.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "emit/output/c_emitter.h"
#include "generated/runtime_build.h"
#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::repair_machine_test {
namespace {

using test::CCompiler;
using test::RuntimeBuild;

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
        {"-I.", "-I" + tests}, "repair_machine_" + compiler);
    EXPECT_TRUE(run.Ok()) << compiler << ":\n" << run.output;
  }
}

// owner has two UNIQUE indexes (a plain scalar and a char key) and a plain
// one; blob rows take up to two chain blocks, keep two replicas and name an
// owner; gauge has a UNIQUE float index; spare is large enough for a tree of
// several leaves.
SchemaModel CycleModel() {
  return SchemaModel::Build(R"(
CREATE TABLE owner (id uint32 PRIMARY KEY, serial uint32 NOT NULL, name char[12] NOT NULL, score int32);
CREATE UNIQUE INDEX ux_owner_serial ON owner (serial);
CREATE UNIQUE INDEX ux_owner_name ON owner (name);
CREATE INDEX ix_owner_score ON owner (score);
CREATE TABLE blob (id int32 PRIMARY KEY, owner_id uint32 REFERENCES owner(id) ON DELETE CASCADE, body varbinary(7000) NOT NULL) REPLICAS 2;
CREATE TABLE gauge (id uint16 PRIMARY KEY, level float NOT NULL, note char[8]);
CREATE UNIQUE INDEX ux_gauge_level ON gauge (level);
CREATE TABLE spare (id uint32 PRIMARY KEY, v uint32 NOT NULL);
)");
}

bool FullSweep() {
  const char* full = std::getenv("QUIL_FULL_SWEEP");
  return full != nullptr && std::string(full) == "1";
}

void RunCycleChecks(const RuntimeBuild::Variant& v, const std::vector<std::string>& groups,
                    const std::vector<std::string>& flags = {}) {
  RuntimeBuild::Program program{.checks = "repair_cycle_checks.c",
                                .model = CycleModel(),
                                .logical_blocks = 1024,
                                .extra_flags = flags};

  RuntimeBuild::RunGroups(v, program, groups);
}

// Damage through quil_repair_full (erased derived roots, looping chains,
// wrong UNIQUE entries), the verification pair by pair, the phase
// transitions, flags raised before every step, the device work of one step,
// cycles over a database of random transactions that must find nothing, and
// a whole cycle cut by power at a seeded sample of its programs and erases
// (QUIL_FULL_SWEEP=1: every one on the first build, and ten times the
// transactions and five times the cycles of the quiet check). gcc and
// clang on a byte-programmable build; the damage, the verification and the
// power cuts on a page-aware build of erase blocks smaller than a logical
// block with asserts.
TEST(RepairMachineTest, DamageVerificationPhasesBoundsAndPowerCuts) {
  const std::string cuts = FullSweep() ? "cuts full" : "cuts";
  const std::string quiet = FullSweep() ? "quiet full" : "quiet";
  const std::vector<std::string> flags = CCompiler::LongRunFlags();
  RunCycleChecks({LockStrategy::Mtx, 0, false, 4096, true},
                 {"damage", "verify", "phases", "flags", "bounds", quiet, cuts}, flags);
  RunCycleChecks({LockStrategy::Spin, 512, true, 1024, false}, {"damage", "verify", "cuts"}, flags);
}

// Repair steps beside a writer and a reader on other threads: the pthread
// build under the thread sanitizer (outside the sanitizer build of the
// suite, which carries the address sanitizer), the C11 mutex build without.
TEST(RepairMachineTest, StepsBesideAWriterAndAReader) {
  const std::vector<std::string> tsan =
      QUIL_SANITIZE ? std::vector<std::string>{} : std::vector<std::string>{"-fsanitize=thread"};
  RunCycleChecks({LockStrategy::Pthread, 0, false, 4096, false}, {"threads"}, tsan);
  RunCycleChecks({LockStrategy::Mtx, 512, false, 4096, false}, {"threads"});
}

}  // namespace
}  // namespace quillmark::repair_machine_test
