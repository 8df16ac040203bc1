// The row get and the table scans on the whole runtime over the flash
// simulator (tests/generated/c/table_read_checks.c): rows of a plain table, a
// packed table and an unsigned-key table placed with the tree insert in
// random order and read back by get and by both scan directions, row counts
// up to a tree of depth three, a short row beside a newer longer one, damaged
// rows and a failed re-read during a scan.

#include <gtest/gtest.h>

#include <string>

#include "core/model/schema_model.h"
#include "emit/output/c_emitter.h"
#include "generated/runtime_build.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::table_reads_test {
namespace {

using test::CCompiler;
using test::RuntimeBuild;
using test::TempDir;

// Large enough for the copy-on-write churn of a few thousand rows per table.
constexpr int64_t kLogicalBlocks = 4096;

SchemaModel ReadsModel() {
  return SchemaModel::Build(R"(
CREATE TABLE Readings (id int32 PRIMARY KEY, level uint16, label char[40], note int64);
CREATE TABLE SensorNotes (seq int16 PRIMARY KEY, body varbinary(40) NOT NULL, code uint8);
CREATE TABLE Counters (id uint64 PRIMARY KEY, hits uint32);
)");
}

// Every lock strategy and both page variants in four builds, clang on two.
TEST(TableReadsTest, RowsComeBackByGetAndScansAndDamageIsReported) {
  const RuntimeBuild::Variant variants[] = {
      {LockStrategy::Mtx, 0, false, 4096, true},
      {LockStrategy::None, 512, true, 4096, false},
      {LockStrategy::Pthread, 0, true, 1024, false},
      {LockStrategy::Spin, 512, false, 1024, true},
  };
  const SchemaModel model = ReadsModel();
  const std::string test_dir = QUIL_TEST_DIR;
  for (const auto& v : variants) {
    TempDir dir;
    const GeneratorConfig config =
        RuntimeBuild::Config(model, v.lock, v.page_size, v.asserts, v.block_size, kLogicalBlocks);
    for (const auto& file : CEmitter::BuildFiles(model, config)) dir.Write(file.Name, file.Text);
    const std::vector<std::string> compilers = CCompiler::Available();
    for (const std::string& compiler : compilers) {
      if (compiler != compilers.front() && !v.clang_too) continue;
      // One build runs both groups: compiling the runtime is most of the time,
      // and unoptimised it compiles in half of it.
      const auto counts = CCompiler::BuildAndRun(
          compiler, dir.Path(),
          {test_dir + "/generated/c/table_read_checks.c", "quil_records.c",
           "quil_block.c", test_dir + "/support/flash_sim.c"},
          {"-I.", "-I" + test_dir, "-O0", "-Wno-unused-function"}, "table_reads", {"counts"});
      EXPECT_TRUE(counts.Ok()) << compiler << " " << v.Name() << " counts:\n" << counts.output;
      const auto damage = CCompiler::Shell(dir.Path() + "/table_reads damage");
      EXPECT_TRUE(damage.Ok()) << compiler << " " << v.Name() << " damage:\n" << damage.output;
    }
  }
}

}  // namespace
}  // namespace quillmark::table_reads_test
