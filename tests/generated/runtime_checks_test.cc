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

namespace quillmark::runtime_checks_test {
namespace {

using test::CCompiler;
using test::RuntimeBuild;
using test::TempDir;

// Every lock strategy, both page variants, both assert settings and erase
// blocks smaller than a logical block, in four builds.
const RuntimeBuild::Variant kVariants[] = {
    {LockStrategy::Mtx, 0, false, 4096, true},
    {LockStrategy::None, 512, true, 4096, false},
    {LockStrategy::Pthread, 0, true, 1024, false},
    {LockStrategy::Spin, 256, false, 1024, true},
};

SchemaModel SensorLog() {
  return SchemaModel::Build(
      FileSystem::ReadText(std::string(QUIL_SOURCE_DIR) + "/examples/sensor_log.quil"));
}

// The allocator's check counts the calls of the block permutation, which
// lives in another object file.
const std::vector<std::string> kWrapPermutation = {"-Wl,--wrap=quil_logical_to_physical_block"};

TEST(RuntimeChecksTest, HelpersChainRingAndAllocatorOnTheSimulator) {
  for (const auto& v : kVariants) {
    RuntimeBuild::RunGroups(v,
                            {.checks = "runtime_checks.c",
                             .model = SensorLog(),
                             .extra_flags = kWrapPermutation,
                             .clang_compiles_the_rest = true},
                            {""});
  }
}

// With internal asserts, narrowing an id wider than a stored block id stops
// the program with the narrow message.
TEST(RuntimeChecksTest, NarrowingAnIdTooWideStopsWithInternalAsserts) {
  const RuntimeBuild::Variant& v = kVariants[1];
  ASSERT_TRUE(v.asserts);
  const SchemaModel model = SensorLog();
  TempDir dir;
  RuntimeBuild::Write(
      dir, model, RuntimeBuild::Config(model, v.lock, v.page_size, v.asserts, v.block_size, 512),
      "runtime_checks.c");
  const auto result = RuntimeBuild::Run(CCompiler::Available().front(), dir, kWrapPermutation,
                                        {"narrow"});
  EXPECT_NE(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("QUIL_ASSERT: narrow block_id=65536 > MAX=65535 at "),
            std::string::npos)
      << result.output;
}

}  // namespace
}  // namespace quillmark::runtime_checks_test
