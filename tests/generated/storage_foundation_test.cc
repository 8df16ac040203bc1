// Compiles the generated storage foundation (CRC-32C, record format, payload
// encodings, block references) with gcc and clang under strict flags and runs
// C check programs against it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "generated/storage_foundation_build.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::test {
namespace {

TEST(StorageFoundationTest, ChecksPassWithEveryCompiler) {
  TempDir dir;
  StorageFoundationBuild::Write(dir, TestDevice{});
  dir.Write("checks.c", StorageFoundationBuild::CheckSource("foundation_checks.c"));
  for (const std::string& compiler : CCompiler::Available()) {
    // Optimised builds find more of the warnings that fail a firmware build.
    const std::vector<std::string> flags = {compiler == "gcc" ? "-O2" : "-O0"};
    const CompileResult run = CCompiler::BuildAndRun(compiler, dir.Path(), {"foundation.c", "checks.c"},
                                                     flags, "checks_" + compiler);
    EXPECT_TRUE(run.Ok()) << compiler << ":\n" << run.output;
    EXPECT_NE(run.output.find("checks passed"), std::string::npos) << run.output;
  }
}

// A torn program on flash ends the record sequence exactly where the last
// finished record ends, whatever part of the torn record reached the device.
TEST(StorageFoundationTest, TornProgramsEndTheRecordSequence) {
  TempDir dir;
  StorageFoundationBuild::Write(dir, TestDevice{});
  dir.Write("checks.c", StorageFoundationBuild::CheckSource("torn_write_checks.c"));
  const std::string tests = QUIL_TEST_DIR;
  for (const std::string& compiler : CCompiler::Available()) {
    const CompileResult run =
        CCompiler::BuildAndRun(compiler, dir.Path(), {"foundation.c", "checks.c", tests + "/support/flash_sim.c"},
                               {"-I" + tests}, "checks_" + compiler);
    EXPECT_TRUE(run.Ok()) << compiler << ":\n" << run.output;
    EXPECT_NE(run.output.find("checks passed"), std::string::npos) << run.output;
  }
}

// Block counts around the id-width and power-of-two boundaries, one beyond
// 2^32 (where the stride product would pass 64 bits), and a single block.
class BlockPermutationTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(BlockPermutationTest, IsABijectionAndPacksReferencesLittleEndian) {
  TempDir dir;
  StorageFoundationBuild::Write(dir, TestDevice{GetParam(), 4096});
  dir.Write("checks.c", StorageFoundationBuild::CheckSource("addressing_checks.c"));
  for (const std::string& compiler : CCompiler::Available()) {
    const CompileResult run = CCompiler::BuildAndRun(compiler, dir.Path(), {"foundation.c", "checks.c"},
                                                     {}, "checks_" + compiler);
    EXPECT_TRUE(run.Ok()) << compiler << ":\n" << run.output;
    EXPECT_NE(run.output.find("checks passed"), std::string::npos) << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(BlockCounts, BlockPermutationTest,
                         ::testing::Values(1, 17, 20, 100, 1000, 1024, 65535, 65536,
                                           (uint64_t{1} << 34) + 1));

// The key encodings assume a little-endian target: a big-endian build must
// stop at compile time rather than store keys out of order.
TEST(StorageFoundationTest, BigEndianBuildStops) {
  TempDir dir;
  StorageFoundationBuild::Write(dir, TestDevice{});
  for (const std::string& compiler : CCompiler::Available()) {
    const CompileResult little = CCompiler::Compile(compiler, dir.Path(), {"foundation.c"});
    EXPECT_TRUE(little.Ok()) << little.output;
    const CompileResult big = CCompiler::Compile(
        compiler, dir.Path(), {"foundation.c"},
        {"-U__BYTE_ORDER__", "-D__BYTE_ORDER__=__ORDER_BIG_ENDIAN__"});
    EXPECT_FALSE(big.Ok());
    EXPECT_NE(big.output.find("needs a little-endian target"), std::string::npos) << big.output;
  }
}

}  // namespace
}  // namespace quillmark::test
