// The generated database on microcontrollers, built as firmware is: the
// example application compiled by the Arm bare-metal compiler against newlib
// (-Os, strict C11, every warning an error) with nothing beside it but its
// flash callbacks and the startup, vector table and linker script of
// tests/support/mps2. Each lock strategy that needs no operating system
// (none, spin) in both page variants links for Cortex-M3, M4, M7 and M33
// (a pairwise cover), and none for ARMv6-M (Cortex-M0; the M0+ is the same
// architecture), which has no atomic exchange. The builds for the boards
// the emulator models, MPS2 AN385 (Cortex-M3) and AN386 (Cortex-M4), run
// there to the example's last line through semihosting, ARMv6-M's on the
// Cortex-M3, whose instructions are a superset of its. A check program cuts
// the power on the emulated Cortex-M4.
//
// The compiles go through the compile cache. Under the sanitizers the
// generator still writes every file set; the compiles and runs are left to
// the plain build, which builds exactly this text for a core the sanitizers
// do not see.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/compile_cache.h"
#include "support/temp_dir.h"

namespace quillmark::bare_metal_test {
namespace {

using test::CCompiler;
using test::CompileResult;
using test::TempDir;

constexpr const char* kCompiler = "arm-none-eabi-gcc";
const std::string kApp = std::string(QUIL_SOURCE_DIR) + "/examples/app";
const std::string kBoard = std::string(QUIL_TEST_DIR) + "/support/mps2";
// The example's Makefile's device.
constexpr const char* kDevice = "--block-size 4k --block-count 256 --cache-size 64k";

bool Installed(const std::string& program) {
  return CCompiler::Shell("command -v " + program).Ok();
}

// The generated files of the example's schema in dir, from a copy of the
// schema (the generator keeps its lock file beside it).
CompileResult Generate(const TempDir& dir, const std::string& options) {
  const std::string schema = dir.File("schema");
  std::filesystem::create_directories(schema);
  const CompileResult copied = CCompiler::Shell("cp '" + kApp + "/greenhouse.quil' '" + kApp +
                                                "/greenhouse.quil.lock' '" + schema + "'");
  if (!copied.Ok()) return copied;
  return CCompiler::Shell("'" + std::string(std::getenv("QUILLMARK_BIN")) + "' '" + schema +
                          "/greenhouse.quil' " + options + " -o '" + dir.Path() +
                          "' --yes --quiet");
}

std::vector<std::string> CoreFlags(const std::string& cpu) {
  std::vector<std::string> flags = CCompiler::StrictFlags();
  flags.insert(flags.end(), {"-Os", "-mthumb", "-mcpu=" + cpu});
  return flags;
}

const char* const kGenerated[] = {"quil_block", "quil_records", "quil_runtime",
                                  "quil_tables", "quil_indexes", "quil_queries"};

// One run of the compiler in dir through the compile cache.
CompileResult Compile(const TempDir& dir, const std::vector<std::string>& arguments,
                      const std::string& rest, const std::vector<std::string>& outputs) {
  std::string command = "cd '" + dir.Path() + "' && " + kCompiler;
  for (const auto& argument : arguments) command += " " + argument;
  return test::CompileCache::Run(kCompiler, dir.Path(), arguments, command + rest, outputs);
}

// Compiles the generated files of dir for the core, then links them with
// the sources into dir/<elf>. The generated objects of equal settings
// compile once for every program.
CompileResult Link(const TempDir& dir, const std::string& cpu,
                   const std::vector<std::string>& sources, const std::string& elf) {
  std::vector<std::string> arguments = CoreFlags(cpu);
  arguments.insert(arguments.end(), {"-I.", "-c"});
  std::vector<std::string> objects;
  for (const char* file : kGenerated) {
    arguments.push_back(std::string(file) + ".c");
    objects.push_back(std::string(file) + ".o");
  }
  const CompileResult compiled = Compile(dir, arguments, "", objects);
  if (!compiled.Ok()) return compiled;
  arguments = CoreFlags(cpu);
  arguments.push_back("-I.");
  arguments.insert(arguments.end(), sources.begin(), sources.end());
  arguments.insert(arguments.end(), objects.begin(), objects.end());
  arguments.push_back(kBoard + "/startup.c");
  arguments.insert(arguments.end(), {"--specs=rdimon.specs", "-nostartfiles", "-T"});
  arguments.push_back(kBoard + "/mps2.ld");
  return Compile(dir, arguments, " -o " + elf, {elf});
}

// Runs dir/<elf> on the board; its output and exit status come back through
// semihosting.
CompileResult RunOnBoard(const TempDir& dir, const std::string& board, const std::string& elf) {
  return CCompiler::Execute("cd '" + dir.Path() + "' && timeout 120 qemu-system-arm -M " + board +
                            " -nographic -monitor none -serial none"
                            " -semihosting-config enable=on,target=native -kernel " +
                            elf);
}

struct Build {
  const char* cpu;
  const char* lock;
  int page_size;
  const char* board;  // the emulated board that runs it; empty: linked only
  bool power_cuts;    // the power-cut checks run there too, on the same objects
};

TEST(BareMetalTest, TheExampleLinksForEveryCoreAndRunsOnTheBoards) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  if (!Installed(kCompiler)) GTEST_SKIP() << kCompiler << " is not installed";
  const bool emulator = Installed("qemu-system-arm");
  const Build builds[] = {
      {"cortex-m3", "none", 0, "mps2-an385", false},
      {"cortex-m3", "spin", 256, "mps2-an385", false},
      {"cortex-m4", "none", 256, "mps2-an386", true},
      {"cortex-m4", "spin", 0, "mps2-an386", false},
      {"cortex-m7", "none", 0, "", false},
      {"cortex-m7", "spin", 256, "", false},
      {"cortex-m33", "none", 256, "", false},
      {"cortex-m33", "spin", 0, "", false},
      {"cortex-m0", "none", 0, "mps2-an385", false},
  };
  for (const Build& build : builds) {
    SCOPED_TRACE(std::string(build.cpu) + " --lock " + build.lock + " page " +
                 std::to_string(build.page_size));
    TempDir dir;
    const CompileResult generated =
        Generate(dir, std::string(kDevice) + " --lock " + build.lock +
                          (build.page_size > 0
                               ? " --program-page-size " + std::to_string(build.page_size)
                               : ""));
    ASSERT_TRUE(generated.Ok()) << generated.output;
    if (QUIL_SANITIZE) continue;
    const CompileResult linked =
        Link(dir, build.cpu, {kApp + "/main.c", kApp + "/ram_flash.c"}, "greenhouse.elf");
    ASSERT_TRUE(linked.Ok()) << linked.output;
    if (*build.board == '\0' || !emulator) continue;
    const CompileResult run = RunOnBoard(dir, build.board, "greenhouse.elf");
    EXPECT_TRUE(run.Ok()) << run.output;
    EXPECT_NE(run.output.find("blank device: formatting"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("all steps passed"), std::string::npos) << run.output;
    if (!build.power_cuts) continue;
    const std::string tests = QUIL_TEST_DIR;
    const CompileResult cuts_linked =
        Link(dir, build.cpu,
             {"-I" + tests, "-I" + tests + "/generated/c",
              tests + "/generated/c/board_power_cut_checks.c", tests + "/support/flash_sim.c"},
             "power_cuts.elf");
    ASSERT_TRUE(cuts_linked.Ok()) << cuts_linked.output;
    const CompileResult cuts = RunOnBoard(dir, build.board, "power_cuts.elf");
    EXPECT_TRUE(cuts.Ok()) << cuts.output;
    EXPECT_NE(cuts.output.find("checks passed"), std::string::npos) << cuts.output;
  }
}

// 169136 as "169,136".
std::string Grouped(int64_t value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

// The handle figure of the generator's --memory report.
int64_t ReportedHandle(const std::string& options) {
  const CompileResult report =
      CCompiler::Shell("'" + std::string(std::getenv("QUILLMARK_BIN")) + "' '" + kApp +
                       "/greenhouse.quil' " + options + " --memory");
  const std::string label = "Database handle (quil_db_t)";
  const size_t at = report.output.find(label);
  if (!report.Ok() || at == std::string::npos) {
    ADD_FAILURE() << report.output;
    return 0;
  }
  return std::stoll(report.output.substr(at + label.size()));
}

// The sizing guide's figures of the example's handle: as --memory reports it
// (a 64-bit build) with the default lock and with none, and as the Arm
// compiler lays it out for a Cortex-M4, which the report must not understate.
TEST(BareMetalTest, TheSizingGuideGivesTheHandleOnCortexM4) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  if (!Installed(kCompiler)) GTEST_SKIP() << kCompiler << " is not installed";
  const std::string settings = "--block-size 4k --block-count 256 --cache-size 16k --max-stack 52k";
  TempDir dir;
  const CompileResult generated = Generate(dir, settings + " --lock none");
  ASSERT_TRUE(generated.Ok()) << generated.output;
  dir.Write("probe.c", "#include \"quil_internal.h\"\nchar quil_handle_probe[sizeof(quil_db_t)];\n");
  std::vector<std::string> arguments = CoreFlags("cortex-m4");
  arguments.insert(arguments.end(), {"-I.", "-c", "probe.c"});
  const CompileResult compiled = Compile(dir, arguments, " -o probe.o", {"probe.o"});
  ASSERT_TRUE(compiled.Ok()) << compiled.output;
  const CompileResult symbols =
      CCompiler::Shell("cd '" + dir.Path() + "' && arm-none-eabi-nm -S -t d probe.o");
  ASSERT_TRUE(symbols.Ok()) << symbols.output;
  std::istringstream line(symbols.output);
  std::string address;
  int64_t handle_m4 = 0;
  line >> address >> handle_m4;
  ASSERT_GT(handle_m4, 0) << symbols.output;

  const int64_t reported_none = ReportedHandle(settings + " --lock none");
  const int64_t reported_default = ReportedHandle(settings);
  EXPECT_LE(handle_m4, reported_none);
  const std::string guide = FileSystem::ReadText(std::string(QUIL_SOURCE_DIR) + "/docs/sizing.md");
  for (const int64_t figure : {handle_m4, reported_none, reported_default}) {
    EXPECT_NE(guide.find(Grouped(figure)), std::string::npos)
        << "docs/sizing.md does not give " << Grouped(figure);
  }
}

}  // namespace
}  // namespace quillmark::bare_metal_test
