/*
 * Runs the command line in process with one bad setting or combination per case and compares the
 * whole error stream with the expected line. A single valid schema and output path serve the full
 * table, so a failure can come only from the options, and the checks for a missing output
 * directory and lock file also depend on earlier cases having written nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "emit/cli/cli_runner.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quillmark::generator_settings_cli_test {
namespace {

// Every settings rule the command line can reach ends the run with one
// "Error: " line and exit code 1, before anything is written.
TEST(GeneratorSettingsCliTest, EachRefusedSettingPrintsOneErrorLine) {
  test::TempDir dir;
  const std::string schema =
      dir.Write("s.quil", "CREATE TABLE t (id uint32 PRIMARY KEY, v int32);\n");
  // Values are chosen to trip one rule at a time: 128 is a power of two but below 256, while 768
  // is large enough but no power of two. Several sit one step past a limit, such as 255, 5 and
  // 4294967265. The 16k case also shows the suffix at work, as its message reads 16384.
  const struct {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"--block-size", "0"}, "--block-size must be > 0, got 0."},
      {{"--block-size", "1000"}, "--block-size must be a power of two, got 1000."},
      {{"--program-page-size", "-512"}, "--program-page-size must be >= 0, got -512."},
      {{"--program-page-size", "128"}, "--program-page-size must be >= 256 when enabled, got 128."},
      {{"--program-page-size", "768"}, "--program-page-size must be a power of two, got 768."},
      {{"--program-page-size", "16k"},
       "--block-size 16384 must be at least 2 \u00d7 --program-page-size 16384."},
      {{"--block-size", "1024", "--cache-size", "2048"},
       "--cache-size 2048 is too small. Raise --cache-size to at least 4 KiB."},
      {{"--block-count", "4294967265"},
       "--block-count must be at most 4294967264 with --block-size 16384, got 4294967265."},
      {{"--metadata-replicas", "0"}, "--metadata-replicas must be >= 1, got 0."},
      {{"--metadata-replicas", "5"}, "--metadata-replicas must be <= 4, got 5."},
      {{"--read-repair-attempts", "-1"}, "--read-repair-attempts must be >= 0, got -1."},
      {{"--max-stack", "255"}, "--max-stack must be at least 256 bytes, got 255."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {schema, "-o", dir.File("out"), "--block-count", "1000"};
    // The options of the case come last, so its --block-count takes the place of the 1000 given
    // above.
    args.insert(args.end(), c.options.begin(), c.options.end());
    test::FakeConsole console;
    EXPECT_EQ(CliRunner::Run(args, ProductProfile{"Quillmark"}, console), 1) << c.message;
    EXPECT_EQ(console.err, "Error: " + c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("out"))) << c.message;
    EXPECT_FALSE(std::filesystem::exists(schema + ".lock")) << c.message;
  }
}

}  // namespace
}  // namespace quillmark::generator_settings_cli_test
