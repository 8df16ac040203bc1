// The append-only lock chain end to end, through the built generator.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/schema/append_only_validator.h"
#include "support/temp_dir.h"

namespace quillmark::lock_chain_cli_test {
namespace {

using test::TempDir;

struct BinaryRun {
  int exit_code;
  std::string out;
  std::string err;
};

// Runs the generator on dir/s.quil with the given options.
BinaryRun Generate(const TempDir& dir, const std::string& options) {
  const char* binary = std::getenv("QUILLMARK_BIN");
  if (binary == nullptr) throw std::runtime_error("QUILLMARK_BIN is not set");
  const std::string command = "\"" + std::string(binary) + "\" \"" + dir.File("s.quil") + "\" " +
                              options + " >\"" + dir.File("stdout") + "\" 2>\"" +
                              dir.File("stderr") + "\" </dev/null";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, dir.Read("stdout"), dir.Read("stderr")};
}

const std::string kGenerate = "--block-count 4096 --yes --quiet -o out";

constexpr char kSchema[] =
    "-- readings\n"
    "CREATE TABLE sensor (id uint16 PRIMARY KEY, name char[8]);\n"
    "\n"
    "CREATE TABLE reading (id uint32 PRIMARY KEY,\n"
    "  sensor_id uint16 NOT NULL REFERENCES sensor(id));\n"
    "QUERY by_sensor SELECT id FROM reading WHERE sensor_id = @s uint16;\n";

TEST(LockChainCliTest, FirstRunLocksAndAppendsPass) {
  TempDir dir;
  dir.Write("s.quil", kSchema);
  const BinaryRun first = Generate(dir, kGenerate);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string lock = dir.Read("s.quil.lock");
  ASSERT_EQ(lock.size(), 3u + 3 * 65);
  EXPECT_EQ(lock.substr(0, 3), "\xEF\xBB\xBF");

  // CR LF ends, blank and comment lines, edited queries and an appended
  // statement keep the chain.
  dir.Write("s.quil",
            "-- readings, reworded\r\n"
            "CREATE TABLE sensor (id uint16 PRIMARY KEY, name char[8]);\r\n"
            "CREATE TABLE reading (id uint32 PRIMARY KEY,\r\n"
            "  sensor_id uint16 NOT NULL REFERENCES sensor(id));   \r\n\r\n"
            "ALTER TABLE sensor ADD place uint8;\r\n"
            "QUERY by_sensor SELECT id, sensor_id FROM reading WHERE sensor_id = @s uint16;\r\n");
  const BinaryRun second = Generate(dir, kGenerate);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  const std::string relocked = dir.Read("s.quil.lock");
  EXPECT_EQ(relocked.size(), 3u + 4 * 65);
  EXPECT_EQ(relocked.substr(0, lock.size()), lock);
}

TEST(LockChainCliTest, EditedLineExitsTwoAndLeavesTheLock) {
  TempDir dir;
  dir.Write("s.quil", kSchema);
  ASSERT_EQ(Generate(dir, kGenerate).exit_code, 0);
  const std::string lock = dir.Read("s.quil.lock");
  std::string edited = kSchema;
  edited.replace(edited.find("char[8]"), 7, "char[9]");
  dir.Write("s.quil", edited);
  for (const std::string& options : {kGenerate, std::string("--stats"),
                                     std::string("--memory --quiet"), std::string("--caveats")}) {
    const BinaryRun run = Generate(dir, options);
    EXPECT_EQ(run.exit_code, 2) << options;
    EXPECT_TRUE(
        run.err.starts_with("Error: Schema append-only violation at active line 1: "
                            "expected checksum " +
                            lock.substr(3, 64) + ", got "))
        << run.err;
    EXPECT_TRUE(run.err.ends_with(
        ".\nSchema file has been modified. Add new lines only; do not edit existing ones.\n"))
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2);
    EXPECT_EQ(dir.Read("s.quil.lock"), lock);
  }

  const BinaryRun skipped = Generate(dir, "--skip-lock-check " + kGenerate);
  EXPECT_EQ(skipped.exit_code, 0) << skipped.err;
  EXPECT_EQ(skipped.err,
            "WARNING: --skip-lock-check bypasses the append-only checksum chain.\n"
            "         All devices must be migrated to code generated from this schema.\n"
            "         Use this only as a last resort \u2014 prefer appending corrective "
            "statements.\n\n");
  EXPECT_NE(dir.Read("s.quil.lock"), lock);
  EXPECT_EQ(Generate(dir, kGenerate).exit_code, 0);
}

TEST(LockChainCliTest, SchemaErrorsWriteNothing) {
  TempDir dir;
  for (const std::string text :
       {"CREATE TABLE t (id uint32 PRIMARY KEY, v int32 DEFAULT \"1); x(\");\n",
        "CREATE TABLE t (id char[4] PRIMARY KEY);\n", "CREATE TABLE t (id uint32 PRIMARY KEY\n",
        "CREATE TABLE t (id uint32 PRIMARY KEY);\nINSERT INTO t VALUES (1)\nQUERY q SELECT id "
        "FROM t\n"}) {
    dir.Write("s.quil", text);
    const BinaryRun run = Generate(dir, kGenerate);
    EXPECT_EQ(run.exit_code, 1) << text;
    EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("s.quil.lock")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("out")));
  }
}

// A lock path the run could not rewrite stops it before the files the lock
// belongs to are written, whether or not the chain is checked; a report,
// which writes nothing, says it cannot read it.
TEST(LockChainCliTest, ALockPathThatIsNoFileStopsTheRunBeforeItWrites) {
  TempDir dir;
  dir.Write("s.quil", kSchema);
  std::filesystem::create_directory(dir.File("s.quil.lock"));
  for (const std::string extra : {"", " --skip-lock-check"}) {
    const BinaryRun run = Generate(dir, kGenerate + extra);
    EXPECT_EQ(run.exit_code, 1) << extra;
    EXPECT_TRUE(run.err.ends_with("Error: cannot write '" + dir.File("s.quil.lock") +
                                  "': Is a directory\n"))
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("out")));
  }
  const BinaryRun report = Generate(dir, "--stats --quiet");
  EXPECT_EQ(report.exit_code, 1);
  EXPECT_EQ(report.err, "Error: cannot read '" + dir.File("s.quil.lock") + "': Is a directory\n");
}

// A char DEFAULT longer than its column is refused like the same text in
// an INSERT, unless the lock already holds the line that gave it: devices
// may hold rows stored under it, and no edit of a locked line can change
// it, so it is kept as generated before, with a warning.
TEST(LockChainCliTest, ACharDefaultLongerThanItsColumnIsRefusedUnlessLocked) {
  const std::string created = "CREATE TABLE t (id uint32 PRIMARY KEY, tag char[4] DEFAULT \"abcdefgh\");\n";
  const std::string query = "QUERY ins INSERT INTO t (id) VALUES (@id uint32);\n";
  const std::string tag_line =
      "The DEFAULT text \"abcdefgh\" (8 characters) is longer than the 4 characters of column "
      "'tag' in table 't'";
  struct Case {
    const char* name;
    bool locked;  // the lock holds the CREATE TABLE line
    std::string appended;
    std::string options;
    int exit_code;
    std::string err;
  };
  const Case cases[] = {
      {"new", false, "", kGenerate, 1, "Error: " + tag_line + "\n"},
      {"locked", true, "ALTER TABLE t ADD code char[2] DEFAULT \"ab\";\n", "--block-count 64 --yes", 0,
       "Warning: " + tag_line +
           "; the lock file holds the lines that gave it, so INSERT and UPSERT keep storing its "
           "first 4 characters\n"},
      {"locked, quiet", true, "", kGenerate, 0, ""},
      {"added after the lock", true, "ALTER TABLE t ADD code char[2] DEFAULT \"abc\";\n", kGenerate, 1,
       "Error: The DEFAULT text \"abc\" (3 characters) is longer than the 2 characters of column "
       "'code' in table 't'\n"},
      {"lock skipped", true, "", kGenerate + " --skip-lock-check", 1, "Error: " + tag_line + "\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("s.quil", created + c.appended + query);
    if (c.locked) AppendOnlyValidator::UpdateLockFile(created, dir.File("s.quil.lock"));
    const BinaryRun run = Generate(dir, c.options + " -o \"" + dir.File("out") + "\"");
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << ": " << run.err;
    EXPECT_TRUE(run.err.ends_with(c.err)) << c.name << ": " << run.err;
    EXPECT_EQ(std::filesystem::exists(dir.File("out/quil_queries.c")), c.exit_code == 0) << c.name;
  }
}

}  // namespace
}  // namespace quillmark::lock_chain_cli_test
