/*
 * Drives the command-line runner in process, with a fake console in place of the terminal, and
 * checks exit codes, both output streams and the files left on disk. Most tests write a small
 * schema into a temporary directory, run one argument list and compare the captured text. They
 * cover help, argument errors, report modes, setting checks and the rules for confirming caveats.
 * The remaining ones call the usage printer and the byte-size helpers directly.
 */
#include "emit/cli/cli_runner.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/model/argument_error.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quillmark::cli_runner_test {
namespace {

using test::FakeConsole;
using test::TempDir;

// One small table and no queries, so under moderate settings it raises no caveat; the confirmation
// tests provoke theirs through the cache size instead.
constexpr const char* kSchema = "CREATE TABLE t (id uint32 PRIMARY KEY, v int32);\n";
const ProductProfile kProfile{"Quillmark"};

struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};

// Every call gets its own console, so no output or unread input carries over between runs. Input
// counts as redirected by default; a test that wants the prompt must pass false, and an empty
// queue then stands for end of input.
RunResult RunCli(std::vector<std::string> args, std::deque<std::string> input = {},
              bool redirected = true) {
  FakeConsole console;
  console.input = std::move(input);
  console.redirected = redirected;
  const int code = CliRunner::Run(args, kProfile, console);
  return {code, console.out, console.err};
}

TEST(CliRunnerTest, HelpAndVersionOnlyAsFirstArgument) {
  // An empty argument list is treated as a request for help and succeeds, rather than failing for
  // want of a schema.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}}) {
    const RunResult r = RunCli(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("Quillmark \u2014 Embedded database code generator (", 0), 0u);
    EXPECT_NE(r.out.find("Usage: quillmark <schema.quil> [options]"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  const RunResult version = RunCli({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "dev\n");

  TempDir dir;
  const std::string schema = dir.Write("s.quil", kSchema);
  // Once a schema path comes first, --help is looked up among the ordinary options and refused
  // like any unknown one.
  const RunResult late_help = RunCli({schema, "--help"});
  EXPECT_EQ(late_help.exit_code, 1);
  EXPECT_EQ(late_help.err, "Unknown option '--help'.\n");
}

TEST(CliRunnerTest, UsageTextLayout) {
  FakeConsole console;
  CliRunner::PrintUsage("Quillmark", "1.2", console);
  const std::string& text = console.out;
  EXPECT_EQ(text.rfind("Quillmark \u2014 Embedded database code generator (1.2)\n\nUsage: quillmark "
                       "<schema.quil> [options]\n\nOptions:\n  -o, --output <dir>",
                       0),
            0u);
  // Descriptions start at column 38 and the values of an option two columns deeper, hence the 40
  // blanks.
  EXPECT_NE(text.find("  --lock <strategy>                   Writer-lock strategy:\n" +
                      std::string(40, ' ') + "mtx      \u2014 use mtx_t from <threads.h> (default)\n"),
            std::string::npos);
  EXPECT_NE(text.find("  --block-size <bytes[k|M]>           Flash block size"), std::string::npos);
  // The usage text must not mention this option.
  EXPECT_EQ(text.find("--internal-asserts"), std::string::npos);
  const std::string last = "  -v, --version                       Print version and exit\n";
  // Without this guard a text shorter than the expected ending would make the unsigned subtraction
  // wrap, and substr would throw instead of giving a readable failure.
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST(CliRunnerTest, ArgumentErrors) {
  TempDir dir;
  const std::string schema = dir.Write("s.quil", kSchema);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err_prefix;
  };
  // The first argument is taken as the schema path even when it looks like an option, as '--stats'
  // shows. A block count of 0 is reported the same way as a missing one. 2048M is 2147483648
  // bytes, one more than a 32-bit signed integer holds. Where only "Error: " is given, the rest of
  // the wording is left open.
  const Case cases[] = {
      {"missing schema", {"nosuch.quil", "--block-count", "10"},
       "Error: schema file 'nosuch.quil' not found.\n"},
      {"report word as schema path", {"--stats"}, "Error: schema file '--stats' not found.\n"},
      {"directory is not a schema", {dir.Path(), "--block-count", "10"},
       "Error: schema file '" + dir.Path() + "' not found.\n"},
      {"unknown option", {schema, "--bogus"}, "Unknown option '--bogus'.\n"},
      {"unknown lock word is lower-cased", {schema, "--lock", "Foo", "--block-count", "10"},
       "Error: unknown --lock strategy 'foo'. Valid: mtx, pthread, spin, none.\n"},
      {"block count required", {schema}, "Error: --block-count is required.\n"},
      {"zero block count", {schema, "--block-count", "0"}, "Error: --block-count is required.\n"},
      {"block count takes no suffix", {schema, "--block-count", "4k"}, "Error: "},
      {"byte size out of range", {schema, "--block-size", "2048M", "--block-count", "1"}, "Error: "},
      {"value missing at the end", {schema, "--block-count", "10", "--block-size"}, "Error: "},
      {"replicas not a number", {schema, "--metadata-replicas", "x"}, "Error: "},
  };
  for (const auto& c : cases) {
    const RunResult r = RunCli(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << c.name << ": " << r.err;
    // Exactly one line break means one error per run, with no usage text or second message after
    // it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
  }
}

TEST(CliRunnerTest, ReportModes) {
  TempDir dir;
  const std::string schema = dir.Write("s.quil", kSchema);
  // Report modes do not need --block-count, which generation insists on. With --quiet the report
  // itself is suppressed, so this run shows only that the schema is accepted.
  const RunResult quiet = RunCli({schema, "--stats", "--quiet"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");

  const RunResult stats = RunCli({schema, "--stats"});
  EXPECT_EQ(stats.exit_code, 0);
  EXPECT_EQ(stats.out.rfind("Quillmark \u2014 Embedded database code generator (dev)\n", 0), 0u);

  // Unvalidated report settings must fail cleanly, not divide by zero.
  for (const char* size : {"0", "-4096"}) {
    const RunResult bad = RunCli({schema, "--stats", "--memory", "--block-size", size});
    EXPECT_EQ(bad.exit_code, 1) << size;
    EXPECT_EQ(bad.err, std::string("Error: --block-size must be > 0, got ") + size + ".\n");
  }
  // Checked after all the runs above, so neither the successful reports nor the failing ones may
  // leave a lock file beside the schema.
  EXPECT_FALSE(std::filesystem::exists(schema + ".lock"));
}

TEST(CliRunnerTest, SettingsAreValidatedBeforeGeneration) {
  TempDir dir;
  const std::string schema = dir.Write("s.quil", kSchema);
  // The block count is valid, so the only thing to complain about is 3000, which lies between 2048
  // and 4096. The output directory must not have been created by the time the error is raised.
  const RunResult r = RunCli({schema, "--block-count", "64", "--block-size", "3000", "-o", dir.File("out")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: --block-size must be a power of two, got 3000.\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("out")));
}

TEST(CliRunnerTest, SkipLockCheckWarnsEvenWhenQuiet) {
  TempDir dir;
  const std::string schema = dir.Write("s.quil", kSchema);
  const RunResult r = RunCli({schema, "--stats", "--quiet", "--skip-lock-check"});
  EXPECT_EQ(r.exit_code, 0);
  // The same run without --skip-lock-check leaves the error stream empty, so the whole text,
  // including the blank line at its end, comes from that flag.
  EXPECT_EQ(r.err,
            "WARNING: --skip-lock-check bypasses the append-only checksum chain.\n"
            "         All devices must be migrated to code generated from this schema.\n"
            "         Use this only as a last resort \u2014 prefer appending corrective "
            "statements.\n\n");
}

// A cache of more than 2048 logical blocks always raises the driver's cache
// caveat, which drives the confirmation rules below.
std::vector<std::string> CaveatRun(const TempDir& dir, std::vector<std::string> flags) {
  // 16 MB of cache in 4096-byte blocks makes 4096 blocks, twice the limit. Only paths are built
  // here, so the caller has to write s.quil into the directory first.
  std::vector<std::string> args = {dir.File("s.quil"), "--block-count", "65536", "--block-size",
                                   "4096", "--cache-size", "16M", "-o", dir.File("out")};
  args.insert(args.end(), flags.begin(), flags.end());
  return args;
}

TEST(CliRunnerTest, CaveatConfirmation) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::deque<std::string> input;
    bool redirected;
    int exit_code;
    const char* err_contains;
  };
  // The prompt is reached only with a terminal and with neither --strict nor --yes. Blanks around
  // the answer are ignored and a capital Y counts, but the word "yes" does not: it aborts just as
  // end of input does.
  const Case cases[] = {
      {"strict wins over yes", {"--strict", "--yes"}, {}, false, 1,
       "Error: caveats found and --strict is set. Aborting.\n"},
      {"redirected input refuses", {}, {}, true, 1,
       "Error: caveats found and stdin is not a terminal. Pass --yes to proceed or --strict to "
       "abort.\n"},
      {"yes proceeds", {"--yes"}, {}, true, 0, "Performance caveats (1):\n  - Cache is large (16 MB)"},
      {"answer Y with blanks proceeds", {}, {"  Y  "}, false, 0,
       "Continue with code generation? [y/N]: "},
      {"answer yes aborts", {}, {"yes"}, false, 1, "Aborted.\n"},
      {"end of input aborts", {}, {}, false, 1, "Aborted.\n"},
  };
  for (const auto& c : cases) {
    // A new directory per case keeps the output of a run that proceeded from being mistaken for
    // output of the next.
    TempDir dir;
    dir.Write("s.quil", kSchema);
    const RunResult r = RunCli(CaveatRun(dir, c.flags), c.input, c.redirected);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << c.name << ": " << r.err;
    // Output exists exactly when the exit code is 0, so an aborted run must leave nothing behind.
    EXPECT_EQ(std::filesystem::exists(dir.File("out")), c.exit_code == 0) << c.name;
  }

  TempDir dir;
  dir.Write("s.quil", kSchema);
  // --quiet drops the caveat list but neither the refusal nor the prompt. Input is redirected here
  // as well, and the message shows that --strict is considered before that.
  const RunResult quiet_strict = RunCli(CaveatRun(dir, {"--quiet", "--strict"}));
  EXPECT_EQ(quiet_strict.err, "Error: caveats found and --strict is set. Aborting.\n");
  const RunResult quiet_prompt = RunCli(CaveatRun(dir, {"--quiet"}), {"n"}, false);
  // The typed answer is not part of the captured stream, so "Aborted." follows the prompt
  // directly.
  EXPECT_EQ(quiet_prompt.err, "Continue with code generation? [y/N]: Aborted.\n");
}

TEST(CliRunnerTest, NoCaveatsNeverPrompts) {
  TempDir dir;
  const std::string schema = dir.Write("s.quil", kSchema);
  // The console is a terminal with nothing to read, so a prompt would meet end of input and abort.
  // Exit code 0 therefore shows that none was made, and that --strict has no effect without
  // caveats.
  const RunResult r = RunCli({schema, "--block-count", "4096", "--strict", "-o", dir.File("out")}, {},
                          false);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("Continue"), std::string::npos);
  EXPECT_NE(r.out.find("files in '" + dir.File("out") + "'."), std::string::npos);
  EXPECT_NE(r.out.find("Schema version "), std::string::npos);
}

TEST(CliRunnerTest, ParseByteSize) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // A suffix multiplies by 1024 or 1048576, so 2M gives 2097152. 2047M is the largest whole number
  // of M that fits the 32-bit result. Negative numbers parse without error, which leaves range
  // checks to the callers.
  const Case ok[] = {{"64k", 65536}, {"2M", 2097152}, {"512K", 524288}, {"4096", 4096},
                     {" 16 ", 16},   {"-1", -1},      {"+8", 8},        {"2047M", 2146435072}};
  for (const auto& c : ok) EXPECT_EQ(CliRunner::ParseByteSize(c.text), c.value) << c.text;
  // Rejected are a missing number, anything left over after one suffix letter, fractions,
  // hexadecimal, doubled signs and values past the 32-bit range. 2147483648 exceeds it by one.
  for (const char* bad : {"", "k", "2048M", "4kb", "1.5M", "0x10", "2147483648", "--1", "M2"}) {
    EXPECT_THROW(CliRunner::ParseByteSize(bad), ArgumentError) << bad;
  }
}

TEST(CliRunnerTest, FormatBytes) {
  // Sizes are cut down to whole units, never rounded: 1536 bytes is one and a half KB but prints
  // as 1 KB, and 1048575 stays at 1023 KB. The LL suffix is needed because five GB overflows a
  // 32-bit product.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 bytes"},        {1023, "1023 bytes"}, {1024, "1 KB"},
      {1536, "1 KB"},        {2047, "1 KB"},       {1048575, "1023 KB"},
      {1048576, "1 MB"},     {1073741824, "1 GB"}, {5LL * 1073741824 + 7, "5 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(CliRunner::FormatBytes(bytes), text) << bytes;
}

}  // namespace
}  // namespace quillmark::cli_runner_test
