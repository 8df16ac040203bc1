// The runtime's block helpers, bad-block chain and superblock ring, compiled
// from the generated files with small stand-ins for the functions of the tree
// engine and the durability code, and run on the RAM flash simulator
// (tests/generated/c/runtime_checks.c). gcc runs every variant; clang runs
// two, so that each compiler sees both program-page variants.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "emit/output/c_emitter.h"
#include "emit/runtime/runtime_emitter.h"
#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark {
namespace {

using test::CCompiler;
using test::TempDir;

struct Variant {
  LockStrategy lock;
  int32_t page_size;
  bool asserts;
  int32_t block_size;  // below 4096, several erase blocks make one logical block
  bool clang_too;
};

// Every lock strategy, both page variants, both assert settings and erase
// blocks smaller than a logical block, in four builds.
const Variant kVariants[] = {
    {LockStrategy::Mtx, 0, false, 4096, true},
    {LockStrategy::None, 512, true, 4096, false},
    {LockStrategy::Pthread, 0, true, 1024, false},
    {LockStrategy::Spin, 512, false, 1024, true},
};

std::string VariantName(const Variant& v) {
  const char* locks[] = {"none", "mtx", "pthread", "spin"};
  return std::string(locks[static_cast<int>(v.lock)]) + "_page" + std::to_string(v.page_size) +
         "_block" + std::to_string(v.block_size) + (v.asserts ? "_asserts" : "");
}

// The generated files, with the emitted runtime body and the test's own code
// in one translation unit so that its file-local helpers can be called.
void WriteBuild(const TempDir& dir, const Variant& v) {
  const SchemaModel model = SchemaModel::Build(
      FileSystem::ReadText(std::string(QUIL_SOURCE_DIR) + "/examples/sensor_log.quil"));
  GeneratorConfig config;
  config.BlockSize = v.block_size;
  config.BlockCount = 512LL * (4096 / v.block_size);
  config.ProgramPageSize = v.page_size;
  config.LockStrategy = v.lock;
  config.InternalAsserts = v.asserts;
  config.SchemaVersion = model.Version();
  config.SchemaChecksum = std::string(64, '0');
  for (const auto& file : CEmitter::BuildFiles(model, config)) dir.Write(file.Name, file.Text);
  RuntimeEmitter emitter(CodeWriter(), model.Tables(), config);
  dir.Write("runtime_body.c", "#include \"quil_internal.h\"\n" + emitter.EmitSourceInternal());
  const std::string c_dir = std::string(QUIL_TEST_DIR) + "/generated/c/";
  dir.Write("runtime_under_test.c", "#include \"runtime_body.c\"\n#include \"" + c_dir +
                                        "runtime_stand_ins.c\"\n#include \"" + c_dir +
                                        "runtime_checks.c\"\n");
}

TEST(RuntimeChecksTest, HelpersChainAndRingOnTheSimulator) {
  for (const Variant& v : kVariants) {
    TempDir dir;
    WriteBuild(dir, v);
    for (const std::string& compiler : CCompiler::Available()) {
      if (compiler == "clang" && !v.clang_too) continue;
      const auto result = CCompiler::BuildAndRun(
          compiler, dir.Path(),
          {"quil_records.c", "quil_block.c", "runtime_under_test.c",
           std::string(QUIL_TEST_DIR) + "/support/flash_sim.c"},
          {"-I.", std::string("-I") + QUIL_TEST_DIR, "-O1", "-Wno-unused-function"},
          "runtime_checks");
      EXPECT_TRUE(result.Ok()) << compiler << " " << VariantName(v) << "\n" << result.output;
    }
  }
}

}  // namespace
}  // namespace quillmark
