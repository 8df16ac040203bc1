// The "Query plans:" block of a generation run: one line per named query
// with its plan summary and complexity.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emit/cli/cli_runner.h"
#include "platform/file_system.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quillmark {
namespace {

using test::FakeConsole;
using test::TempDir;

// The lines of the "Query plans:" block of one generation run, or the
// run's error text.
std::vector<std::string> PlanLines(const std::string& schema_text) {
  TempDir dir;
  const std::string schema = dir.Write("s.quil", schema_text);
  FakeConsole console;
  const int code = CliRunner::Run(
      {schema, "--block-count", "1024", "-o", dir.File("out"), "--yes", "--skip-lock-check"},
      ProductProfile{"Quillmark"}, console);
  if (code != 0) return {"exit " + std::to_string(code) + ": " + console.err};
  std::vector<std::string> lines;
  const std::string& out = console.out;
  size_t start = out.find("Query plans:\n");
  if (start == std::string::npos) return {};
  start += 13;
  while (start < out.size() && out.compare(start, 4, "  - ") == 0) {
    const size_t end = out.find('\n', start);
    lines.push_back(out.substr(start + 4, end - start - 4));
    start = end + 1;
  }
  return lines;
}

TEST(QueryPlansCliTest, EveryExampleQueryPlans) {
  struct Case {
    const char* file;
    std::vector<std::string> queries;
  };
  const Case cases[] = {
      {"inventory.quil", {"stock_of_part", "parts_below_reorder", "move_stock", "add_part"}},
      {"sensor_log.quil", {"latest_for_sensor", "readings_between", "purge_before"}},
      {"settings_store.quil", {"get_setting", "put_setting"}},
  };
  for (const Case& c : cases) {
    const auto lines =
        PlanLines(FileSystem::ReadText(std::string(QUIL_SOURCE_DIR) + "/examples/" + c.file));
    ASSERT_EQ(lines.size(), c.queries.size()) << c.file << ": " << (lines.empty() ? "" : lines[0]);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.queries[i] + ": ", 0), 0u) << lines[i];
    }
  }
}

TEST(QueryPlansCliTest, WriteQueriesShowTheirAccess) {
  const auto lines = PlanLines(
      "CREATE TABLE t (id uint32 PRIMARY KEY, v uint32);\n"
      "QUERY ins INSERT INTO t (id, v) VALUES (@id uint32, @v uint32);\n"
      "QUERY wipe DELETE FROM t;\n");
  const std::vector<std::string> expected = {"ins: primary-key lookup [O(log N)]",
                                             "wipe: full scan [O(N)]"};
  EXPECT_EQ(lines, expected);
}

TEST(QueryPlansCliTest, QueryErrorsNameTheQueryAndItsLine) {
  const auto lines = PlanLines(
      "CREATE TABLE t (id uint32 PRIMARY KEY, v uint32);\n"
      "\n"
      "QUERY q SELECT v FROM t WHERE v IN (1, 2);\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Error: Query 'q': (line 3) Expected RightParen but got Comma ','\n"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace quillmark
