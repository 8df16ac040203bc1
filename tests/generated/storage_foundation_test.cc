// Compiles the generated storage foundation (CRC-32C, record format, payload
// encodings, block references) with gcc and clang under strict flags and runs
// C check programs against it.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "emit/storage/crc32c_emitter.h"
#include "generated/storage_foundation_build.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::test::storage_foundation_test {
namespace {

TEST(StorageFoundationTest, ChecksPassWithEveryCompiler) {
  TempDir dir;
  StorageFoundationBuild::Write(dir, TestDevice{});
  dir.Write("checks.c", StorageFoundationBuild::CheckSource("foundation_checks.c"));
  for (const std::string& compiler : CCompiler::Available()) {
    // Optimised builds find more of the warnings that fail a firmware build.
    // The CRC's table code, which firmware without the instruction runs.
    std::vector<std::string> flags = CCompiler::CrcTableFlags();
    flags.push_back(compiler == "gcc" ? "-O2" : "-O0");
    const CompileResult run = CCompiler::BuildAndRun(compiler, dir.Path(), {"foundation.c", "checks.c"},
                                                     flags, "checks_" + compiler);
    EXPECT_TRUE(run.Ok()) << compiler << ":\n" << run.output;
    EXPECT_NE(run.output.find("checks passed"), std::string::npos) << run.output;
  }
}

bool CpuHasSse42() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.starts_with("flags")) return line.find(" sse4_2") != std::string::npos;
  }
  return false;
}

// Where the compiler targets a CPU with the CRC-32C instruction, quil_crc32c
// runs eight bytes a step through it. Built for such a CPU (when this
// machine is one) the checks above must pass unchanged, the CRC among them
// compared with a bitwise one on random lengths and starts, and the program
// must hold the instruction. ARM's form is compiled by clang as a cross
// compiler: with the CRC extension it uses the instruction, without it the
// tables, and both are clean under the strict flags.
TEST(StorageFoundationTest, CrcInstructionGivesTheTableValues) {
  TempDir dir;
  StorageFoundationBuild::Write(dir, TestDevice{});
  dir.Write("checks.c", StorageFoundationBuild::CheckSource("foundation_checks.c"));
  const bool x86_with_crc = CpuHasSse42();
  for (const std::string& compiler : CCompiler::Available()) {
    if (x86_with_crc) {
      const CompileResult run = CCompiler::BuildAndRun(compiler, dir.Path(), {"foundation.c", "checks.c"},
                                                       {"-O2", "-msse4.2"}, "checks_sse_" + compiler);
      EXPECT_TRUE(run.Ok()) << compiler << ":\n" << run.output;
      EXPECT_NE(run.output.find("checks passed"), std::string::npos) << run.output;
      // objdump writes the 64-bit form "crc32q" when an operand is in memory
      // and "crc32" between registers, as a sanitized build has it.
      const CompileResult code = CCompiler::Shell(
          "cd '" + dir.Path() + "' && objdump -d --no-show-raw-insn checks_sse_" + compiler +
          " | grep -cE '[[:space:]]crc32q?[[:space:]]'");
      EXPECT_TRUE(code.Ok()) << compiler << " built no CRC-32C instruction:\n" << code.output;
    }
    if (compiler != "clang" || QUIL_SANITIZE) continue;
    dir.Write("crc.c", Crc32cEmitter::BuildHeader() + Crc32cEmitter::BuildSource());
    for (const bool with_crc : {true, false}) {
      std::string command = "cd '" + dir.Path() + "' && clang --target=aarch64-none-elf -ffreestanding -O2 " +
                            std::string(with_crc ? "-march=armv8-a+crc" : "-march=armv8-a");
      for (const std::string& flag : CCompiler::StrictFlags()) command += " " + flag;
      const CompileResult assembly = CCompiler::Shell(command + " -S crc.c -o -");
      ASSERT_TRUE(assembly.Ok()) << assembly.output;
      EXPECT_EQ(assembly.output.find("\tcrc32c") != std::string::npos, with_crc) << assembly.output;
    }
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
    std::vector<std::string> flags = CCompiler::CrcTableFlags();
    flags.push_back("-I" + tests);
    const CompileResult run =
        CCompiler::BuildAndRun(compiler, dir.Path(), {"foundation.c", "checks.c", tests + "/support/flash_sim.c"},
                               flags, "checks_" + compiler);
    EXPECT_TRUE(run.Ok()) << compiler << ":\n" << run.output;
    EXPECT_NE(run.output.find("checks passed"), std::string::npos) << run.output;
  }
}

// Block counts around the id-width and power-of-two boundaries, one beyond
// 2^32 (where the stride product would pass 64 bits), a power of two beyond
// the ids the check enumerates (the bit reversal over five bytes, by
// samples), and a single block.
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
                                           uint64_t{1} << 34, (uint64_t{1} << 34) + 1));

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
}  // namespace quillmark::test::storage_foundation_test
