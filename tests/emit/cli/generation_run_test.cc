// Whole generation runs through the command line: the files written, the
// summary, and refused runs that must leave every earlier file alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "emit/cli/cli_runner.h"
#include "platform/file_system.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quillmark::generation_run_test {
namespace {

using test::FakeConsole;
using test::TempDir;

// The result of one run: its exit code and copies of the two text streams that the console
// collected.
struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};

// Runs the generator inside the test process with a fresh FakeConsole. The extra options go after
// the fixed ones, so a test can give an option again: the case with --block-count 16 expects a
// message that names 16, although 1024 stands earlier in the list.
RunResult Generate(const std::string& schema, const std::string& out,
                   std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {schema, "--block-count", "1024", "-o", out, "--yes"};
  args.insert(args.end(), extra.begin(), extra.end());
  FakeConsole console;
  const int code = CliRunner::Run(args, ProductProfile{"Quillmark"}, console);
  return {code, console.out, console.err};
}

// directory_iterator yields entries in no specified order, so the names are sorted. The tests
// compare the list with a literal or pair two listings by index, and both depend on that order.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(GenerationRunTest, WritesTheTenAsciiFilesAndTheSameOnTheSecondRun) {
  TempDir dir;
  // The example is copied first because the lock file is written next to the schema; this keeps it
  // out of the source tree.
  const std::string schema = dir.Write(
      "inventory.quil", FileSystem::ReadText(std::string(QUIL_SOURCE_DIR) + "/examples/inventory.quil"));
  const RunResult first = Generate(schema, dir.File("out"));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Listed in byte order, as Listing returns them: '.' sorts before '_', so quil.h comes first and
  // quil_internal.h precedes quil_internal_types.h.
  const std::vector<std::string> expected = {
      "quil.h",         "quil_block.c",   "quil_config.h",  "quil_indexes.c",
      "quil_internal.h", "quil_internal_types.h", "quil_queries.c", "quil_records.c",
      "quil_runtime.c", "quil_tables.c"};
  EXPECT_EQ(Listing(dir.File("out")), expected);
  EXPECT_NE(first.out.find("Generated 10 files in '" + dir.File("out") + "'.\n"), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("Schema version "), std::string::npos);
  std::vector<std::string> texts;
  for (const auto& name : expected) {
    texts.push_back(dir.Read("out/" + name));
    // Where char is signed, a byte of 0x80 or more is negative and would pass the comparison
    // without the cast.
    for (const char c : texts.back()) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << name;
  }
  // The second run meets the output and the lock file of the first, and must end with the same
  // bytes.
  const RunResult second = Generate(schema, dir.File("out"));
  ASSERT_EQ(second.exit_code, 0) << second.err;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(dir.Read("out/" + expected[i]), texts[i]) << expected[i];
  }
}

// Each refused run prints exactly one "Error: " line, and the files and lock
// file of the earlier successful run stay byte for byte.
TEST(GenerationRunTest, RefusedRunsPrintOneErrorLineAndChangeNoFile) {
  // Each case appends to this text and leaves it unedited, so the lock chain of the first run
  // still matches and the refusal comes from the rule under test.
  constexpr const char* kBase = "CREATE TABLE Items (id uint32 PRIMARY KEY, qty int32);\n";
  struct Case {
    const char* appended;
    std::vector<std::string> extra;
    std::string error;
  };
  // The index case sits one byte over its limit: label char[28] takes 29 key bytes and the uint32
  // primary key 4, which makes 33 against 32. The last case appends nothing and is refused for its
  // options alone.
  const Case cases[] = {
      {"CREATE TABLE Types (id uint32 PRIMARY KEY);\n", {},
       "Error: Table name 'Types' is reserved: it would generate 'quil_types.h' which conflicts "
       "with a system-generated file.\n"},
      {"CREATE TABLE items_x (id uint32 PRIMARY KEY, Gr\u00f6\u00dfe uint8);\n", {},
       "Error: Generated output 'quil.h' contains non-ASCII character U+00F6"},
      {"CREATE TABLE query_count (id uint32 PRIMARY KEY);\nQUERY count SELECT id FROM Items;\n", {},
       "Error: Table 'query_count' and query 'count' both generate 'quil_query_count_row_t' in the "
       "C code. Rename one of them.\n"},
      {"ALTER TABLE Items ADD Int uint8;\n", {},
       "Error: Column 'Int' of table 'Items' has the C name 'int', which is a C keyword or standard "
       "macro. Rename it.\n"},
      {"ALTER TABLE Items ADD label char[28];\nCREATE INDEX ByLabel ON Items (label);\n", {},
       "Error: Index 'ByLabel' on table 'Items' has a key of 33 bytes (29 of its columns and 4 "
       "of the primary key); a tree key holds at most 32 bytes.\n"},
      {"", {"--block-size", "4096", "--block-count", "16"},
       "Error: --block-count=16 is too small. Raise --block-count to at least 17.\n"},
  };
  // A new directory for each case keeps the lock and output of one case from reaching the next.
  for (const auto& c : cases) {
    TempDir dir;
    const std::string schema = dir.Write("s.quil", kBase);
    ASSERT_EQ(Generate(schema, dir.File("out")).exit_code, 0);
    std::vector<std::string> before;
    for (const auto& name : Listing(dir.File("out"))) before.push_back(dir.Read("out/" + name));
    const std::string lock = dir.Read("s.quil.lock");

    dir.Write("s.quil", std::string(kBase) + c.appended);
    const RunResult refused = Generate(schema, dir.File("out"), c.extra);
    EXPECT_EQ(refused.exit_code, 1) << c.appended;
    const size_t error_at = refused.err.find("Error: ");
    ASSERT_NE(error_at, std::string::npos) << refused.err;
    // Compared as a prefix, since the expected text of the non-ASCII case stops before the end of
    // its line.
    EXPECT_EQ(refused.err.substr(error_at, c.error.size()), c.error);
    // The first line break after "Error: " must be the last character of the stream, so nothing
    // may follow the error line. Text before it is allowed.
    EXPECT_EQ(refused.err.find('\n', error_at), refused.err.size() - 1) << refused.err;
    EXPECT_EQ(refused.out.find("Generated"), std::string::npos);
    const auto names = Listing(dir.File("out"));
    ASSERT_EQ(names.size(), before.size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(dir.Read("out/" + names[i]), before[i]) << c.appended << names[i];
    }
    // An accepted append would have extended the lock, so equality shows that the refusal came
    // before that step.
    EXPECT_EQ(dir.Read("s.quil.lock"), lock) << c.appended;
  }
}

// The schema lies in the output directory under the name of a generated file, so writing the
// output would destroy the input.
TEST(GenerationRunTest, NeverWritesOverTheSchema) {
  TempDir dir;
  constexpr const char* kSchema = "CREATE TABLE t (id uint32 PRIMARY KEY);\n";
  const std::string schema = dir.Write("out/quil.h", kSchema);
  // Three spellings of one directory: comparing the path texts alone would miss the last two.
  for (const std::string& out : {dir.File("out"), dir.File("out/."), dir.File("out/../out")}) {
    const RunResult run = Generate(schema, out);
    EXPECT_EQ(run.exit_code, 1) << out;
    EXPECT_NE(run.err.find("Error: Output file '"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("would overwrite '" + schema + "', an input of this run."),
              std::string::npos)
        << run.err;
  }
  EXPECT_EQ(dir.Read("out/quil.h"), kSchema);
  // The schema is still the sole entry, so no other generated file and no lock file was written
  // before the refusal.
  EXPECT_EQ(Listing(dir.File("out")), std::vector<std::string>{"quil.h"});

  // Reached through a symbolic link to the directory, and without a lock check.
  std::filesystem::create_directory_symlink(dir.File("out"), dir.File("link"));
  const RunResult linked = Generate(schema, dir.File("link"), {"--skip-lock-check"});
  EXPECT_EQ(linked.exit_code, 1);
  EXPECT_EQ(dir.Read("out/quil.h"), kSchema);
}

}  // namespace
}  // namespace quillmark::generation_run_test
