// The runtime's block helpers, bad-block chain, superblock ring and the tree
// engine's allocator and record placement, compiled from the generated files
// with the rest of the runtime, and run on the RAM flash
// simulator (tests/generated/c/runtime_checks.c). gcc runs every variant;
// clang compiles every variant and runs two, so that each compiler runs both
// program-page variants.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "generated/runtime_build.h"
#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark {
namespace {

using test::CCompiler;
using test::RuntimeBuild;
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
    {LockStrategy::Spin, 256, false, 1024, true},
};

const char* LockName(LockStrategy lock) {
  const char* names[] = {"none", "mtx", "pthread", "spin"};
  return names[static_cast<int>(lock)];
}

std::string VariantName(const Variant& v) {
  return std::string(LockName(v.lock)) + "_page" + std::to_string(v.page_size) +
         "_block" + std::to_string(v.block_size) + (v.asserts ? "_asserts" : "");
}

void WriteBuild(const TempDir& dir, const Variant& v) {
  const SchemaModel model = SchemaModel::Build(
      FileSystem::ReadText(std::string(QUIL_SOURCE_DIR) + "/examples/sensor_log.quil"));
  RuntimeBuild::Write(
      dir, model, RuntimeBuild::Config(model, v.lock, v.page_size, v.asserts, v.block_size, 512),
      "runtime_checks.c");
}

// The allocator's check counts the calls of the block permutation, which
// lives in another object file.
std::vector<std::string> Flags(const Variant& v) {
  return {"-I.",
          std::string("-I") + QUIL_TEST_DIR,
          "-O1",
          "-Wno-unused-function",
          std::string("-DQUIL_TEST_LOCK=\"") + LockName(v.lock) + "\"",
          "-Wl,--wrap=quil_logical_to_physical_block"};
}

std::vector<std::string> Sources() {
  return {"quil_records.c", "quil_block.c", "runtime_under_test.c",
          std::string(QUIL_TEST_DIR) + "/support/flash_sim.c"};
}

TEST(RuntimeChecksTest, HelpersChainRingAndAllocatorOnTheSimulator) {
  for (const Variant& v : kVariants) {
    TempDir dir;
    WriteBuild(dir, v);
    for (const std::string& compiler : CCompiler::Available()) {
      if (compiler == "clang" && !v.clang_too) {
        const auto built = CCompiler::Compile(compiler, dir.Path(), {"runtime_under_test.c"},
                                              {"-I.", std::string("-I") + QUIL_TEST_DIR,
                                               "-Wno-unused-function"});
        EXPECT_TRUE(built.Ok()) << compiler << " " << VariantName(v) << "\n" << built.output;
        continue;
      }
      const auto result =
          CCompiler::BuildAndRun(compiler, dir.Path(), Sources(), Flags(v), "runtime_checks");
      EXPECT_TRUE(result.Ok()) << compiler << " " << VariantName(v) << "\n" << result.output;
    }
  }
}

// With internal asserts, narrowing an id wider than a stored block id stops
// the program with the narrow message.
TEST(RuntimeChecksTest, NarrowingAnIdTooWideStopsWithInternalAsserts) {
  const Variant& v = kVariants[1];
  ASSERT_TRUE(v.asserts);
  TempDir dir;
  WriteBuild(dir, v);
  const auto result = CCompiler::BuildAndRun(CCompiler::Available().front(), dir.Path(), Sources(),
                                             Flags(v), "runtime_checks", {"narrow"});
  EXPECT_NE(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("QUIL_ASSERT: narrow block_id=65536 > MAX=65535 at "),
            std::string::npos)
      << result.output;
}

}  // namespace
}  // namespace quillmark
