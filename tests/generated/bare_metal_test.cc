// The generated database on microcontrollers, built as firmware is: the
// example application compiled by the Arm bare-metal compiler against newlib
// (-Os, strict C11, every warning an error) with nothing beside it but its
// flash callbacks and the startup, vector table and linker script of
// examples/bare_metal. The porting guide's build runs as the guide writes
// it, for a Cortex-M4 on the emulated board, with a check program that cuts
// the power there and with a stack too small, which must end in the fault
// handler. Beside it each lock strategy that needs no operating system
// (none, spin) in both page variants links for Cortex-M3, M4, M7 and M33 (a
// pairwise cover with the guide's build), and none for ARMv6-M (Cortex-M0;
// the M0+ is the same architecture), which has no atomic exchange. The
// builds for the boards the emulator models, MPS2 AN385 (Cortex-M3) and
// AN386 (Cortex-M4), run there to the example's last line through
// semihosting, ARMv6-M's on the Cortex-M3, whose instructions are a
// superset of its.
//
// The compiles go through the compile cache. Under the sanitizers the
// generator still writes every file set; the compiles and runs are left to
// the plain build, which builds exactly this text for a core the sanitizers
// do not see.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/compile_cache.h"
#include "support/documents.h"
#include "support/temp_dir.h"

namespace quillmark::bare_metal_test {
namespace {

using test::CCompiler;
using test::CompileResult;
using test::Grouped;
using test::TempDir;

constexpr const char* kCompiler = "arm-none-eabi-gcc";
const std::string kApp = std::string(QUIL_SOURCE_DIR) + "/examples/app";
const std::string kBoard = std::string(QUIL_SOURCE_DIR) + "/examples/bare_metal";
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

// The words of a command; the porting guide's commands quote nothing.
std::vector<std::string> Words(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The files of dir that a word names by a pattern of the shell
// ("generated/*.c", "quil_*.o"), sorted as the shell sorts them, or the word.
std::vector<std::string> Expanded(const TempDir& dir, const std::string& word) {
  const size_t star = word.find('*');
  if (star == std::string::npos) return {word};
  const size_t slash = word.rfind('/', star);
  const std::string folder = slash == std::string::npos ? "" : word.substr(0, slash + 1);
  const std::string head = word.substr(folder.size(), star - folder.size());
  const std::string tail = word.substr(star + 1);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File(folder))) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= head.size() + tail.size() && name.starts_with(head) &&
        name.ends_with(tail)) {
      files.push_back(folder + name);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// One command of the porting guide's build, run in dir as written: the
// generator is the one under test, with no terminal to ask on; the Arm
// compiler's runs go through the compile cache (outputs: the objects of a
// compile, or the file after -o); the emulator runs under a time limit.
CompileResult RunGuideCommand(const TempDir& dir, const std::string& command) {
  const std::string in = "cd '" + dir.Path() + "' && ";
  const std::string generator = "quillmark ";
  if (command.starts_with(generator)) {
    return CCompiler::Execute(in + "'" + std::getenv("QUILLMARK_BIN") + "' " +
                              command.substr(generator.size()) + " </dev/null");
  }
  const std::vector<std::string> words = Words(command);
  if (words.front() != kCompiler) return CCompiler::Execute(in + "timeout 120 " + command);
  std::vector<std::string> arguments;
  for (size_t i = 1; i < words.size(); ++i) {
    for (const auto& word : Expanded(dir, words[i])) arguments.push_back(word);
  }
  std::vector<std::string> outputs;
  const auto compile = std::find(arguments.begin(), arguments.end(), "-c");
  const auto out = std::find(arguments.begin(), arguments.end(), "-o");
  for (const auto& argument : arguments) {
    if (compile != arguments.end() && argument.ends_with(".c")) {
      outputs.push_back(std::filesystem::path(argument).stem().string() + ".o");
    }
  }
  if (out != arguments.end() && out + 1 != arguments.end()) outputs.push_back(*(out + 1));
  return test::CompileCache::Run(kCompiler, dir.Path(), arguments, in + command, outputs);
}

// The porting guide's bare-metal build as it is written, in a folder with
// what it names: the example application's sources, its schema as app.quil
// and the startup and linker script of examples/bare_metal. The program
// runs to its end on the emulated Cortex-M4 and says how much of its stack
// it used, which the sizing guide quotes; linked with a stack smaller than
// that, it ends in the fault handler instead of running on over its data;
// and the power-cut checks run on the same objects.
TEST(BareMetalTest, ThePortingGuidesBuildRunsOnTheBoard) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::vector<std::string> commands = test::SectionCommands("docs/porting.md", "Bare metal");
  ASSERT_EQ(commands.size(), 4U);
  ASSERT_TRUE(commands[2].ends_with(" -o app.elf")) << commands[2];
  TempDir dir;
  const CompileResult copied = CCompiler::Shell(
      "cd '" + dir.Path() + "' && cp '" + kApp + "/main.c' '" + kApp + "/ram_flash.c' '" + kApp +
      "/ram_flash.h' '" + kBoard + "/startup.c' '" + kBoard + "/mps2.ld' . && cp '" + kApp +
      "/greenhouse.quil' app.quil");
  ASSERT_TRUE(copied.Ok()) << copied.output;
  const CompileResult generated = RunGuideCommand(dir, commands[0]);
  ASSERT_TRUE(generated.Ok()) << generated.output;
  if (QUIL_SANITIZE) return;
  if (!Installed(kCompiler)) GTEST_SKIP() << kCompiler << " is not installed";
  for (const size_t step : {1U, 2U}) {
    const CompileResult built = RunGuideCommand(dir, commands[step]);
    ASSERT_TRUE(built.Ok()) << commands[step] << "\n" << built.output;
  }
  if (!Installed("qemu-system-arm")) GTEST_SKIP() << "qemu-system-arm is not installed";
  const CompileResult run = RunGuideCommand(dir, commands[3]);
  EXPECT_TRUE(run.Ok()) << run.output;
  EXPECT_NE(run.output.find("blank device: formatting"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("all steps passed"), std::string::npos) << run.output;
  const size_t at = run.output.find("stack: ");
  ASSERT_NE(at, std::string::npos) << run.output;
  const int64_t used = std::stoll(run.output.substr(at + 7));
  EXPECT_NE(
      test::DocumentProse("docs/sizing.md").find("used " + Grouped(used) + " bytes of its stack"),
      std::string::npos)
      << "docs/sizing.md does not give the stack the example used: " << Grouped(used);

  const int64_t small = 16384;
  ASSERT_LT(small, used);
  const std::string overflow = commands[2].substr(0, commands[2].size() - 11) +
                               " -Wl,--defsym=STACK_SIZE=" + std::to_string(small) +
                               " -o small.elf";
  const CompileResult small_linked = RunGuideCommand(dir, overflow);
  ASSERT_TRUE(small_linked.Ok()) << small_linked.output;
  const CompileResult overflowed = RunOnBoard(dir, "mps2-an386", "small.elf");
  EXPECT_EQ(overflowed.exit_code, 3) << overflowed.output;
  EXPECT_NE(overflowed.output.find("board: fault"), std::string::npos) << overflowed.output;
  const std::string porting = test::DocumentProse("docs/porting.md");
  EXPECT_NE(porting.find("`-Wl,--defsym=STACK_SIZE=" + std::to_string(small) + "`"),
            std::string::npos);
  EXPECT_NE(porting.find("(\"board: fault\", exit status 3)"), std::string::npos);

  const std::string tests = QUIL_TEST_DIR;
  std::vector<std::string> arguments = CoreFlags("cortex-m4");
  arguments.insert(arguments.end(), {"-Igenerated", "-I" + tests, "-I" + tests + "/generated/c",
                                     tests + "/generated/c/board_power_cut_checks.c",
                                     tests + "/support/flash_sim.c"});
  for (const auto& object : Expanded(dir, "quil_*.o")) arguments.push_back(object);
  arguments.insert(arguments.end(),
                   {"startup.c", "--specs=rdimon.specs", "-nostartfiles", "-T", "mps2.ld"});
  const CompileResult cuts_linked =
      Compile(dir, arguments, " -o power_cuts.elf", {"power_cuts.elf"});
  ASSERT_TRUE(cuts_linked.Ok()) << cuts_linked.output;
  const CompileResult cuts = RunOnBoard(dir, "mps2-an386", "power_cuts.elf");
  EXPECT_TRUE(cuts.Ok()) << cuts.output;
  EXPECT_NE(cuts.output.find("checks passed"), std::string::npos) << cuts.output;
}

struct Build {
  const char* cpu;
  const char* lock;
  int page_size;
  const char* board;  // the emulated board that runs it; empty: linked only
};

TEST(BareMetalTest, TheExampleLinksForEveryCoreAndRunsOnTheBoards) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  if (!Installed(kCompiler)) GTEST_SKIP() << kCompiler << " is not installed";
  const bool emulator = Installed("qemu-system-arm");
  const Build builds[] = {
      {"cortex-m3", "none", 0, "mps2-an385"},
      {"cortex-m3", "spin", 256, "mps2-an385"},
      {"cortex-m4", "spin", 256, "mps2-an386"},
      {"cortex-m7", "none", 0, ""},
      {"cortex-m7", "spin", 256, ""},
      {"cortex-m33", "none", 256, ""},
      {"cortex-m33", "spin", 0, ""},
      {"cortex-m0", "none", 0, "mps2-an385"},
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
  }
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
