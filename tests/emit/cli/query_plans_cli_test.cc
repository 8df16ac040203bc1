// The "Query plans:" block of a generation run: one line per named query
// with its plan summary and complexity.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emit/cli/cli_runner.h"
#include "platform/file_system.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quillmark::query_plans_cli_test {
namespace {

using test::FakeConsole;
using test::TempDir;

// The lines of the "Query plans:" block of one generation run, or the
// run's error text.
// A FULL join holds four scan iterators: the budget leaves room for them.
std::vector<std::string> PlanLines(const std::string& schema_text) {
  TempDir dir;
  const std::string schema = dir.Write("s.quil", schema_text);
  FakeConsole console;
  const int code = CliRunner::Run({schema, "--block-count", "1024", "-o", dir.File("out"), "--yes",
                                   "--skip-lock-check", "--max-stack", "131072"},
                                  ProductProfile{"Quillmark"}, console);
  // A failed run comes back as a single line with the exit code and the error text. Comparisons
  // against expected plans then show the cause, and the test of query errors reads the message
  // from here.
  if (code != 0) return {"exit " + std::to_string(code) + ": " + console.err};
  std::vector<std::string> lines;
  const std::string& out = console.out;
  size_t start = out.find("Query plans:\n");
  // A successful run that prints no such block gives an empty list.
  if (start == std::string::npos) return {};
  // 13 is the length of the heading with its line break, so start now points at the first entry.
  start += 13;
  // The block has no end mark; it stops at the first line that does not begin with the
  // four-character bullet, which is also cut from the stored text.
  while (start < out.size() && out.compare(start, 4, "  - ") == 0) {
    const size_t end = out.find('\n', start);
    lines.push_back(out.substr(start + 4, end - start - 4));
    start = end + 1;
  }
  return lines;
}

// The names are listed in the order of the queries in each example file, because lines and names
// are paired by index.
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
    // When the counts differ, the first line is printed, which holds the error text if the run
    // failed.
    ASSERT_EQ(lines.size(), c.queries.size()) << c.file << ": " << (lines.empty() ? "" : lines[0]);
    for (size_t i = 0; i < lines.size(); ++i) {
      // rfind with position 0 tests for a prefix. The colon is part of it, so a longer query name
      // that starts the same way does not match.
      EXPECT_EQ(lines[i].rfind(c.queries[i] + ": ", 0), 0u) << lines[i];
    }
  }
}

// An INSERT is listed with the key lookup it needs, and a DELETE without WHERE with the scan that
// visits the rows. Unlike a SELECT by key, the INSERT line names no column.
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
  // Searched for instead of compared, since PlanLines puts the exit code in front of the message.
  EXPECT_NE(lines[0].find("Error: Query 'q': (line 3) Expected RightParen but got Comma ','\n"),
            std::string::npos)
      << lines[0];
}

// One query per access path. The column a leads index t_ab, so equality gives a prefix scan and a
// comparison gives a range scan, while name has no index and falls back to a full scan. For the
// table with EXPECT 1 a scan would read as few rows as a lookup, and the lookup is still reported.
TEST(QueryPlansCliTest, AccessPathSummaries) {
  const auto lines = PlanLines(
      "CREATE TABLE t (id uint32 PRIMARY KEY, a uint32, b uint32, c uint32, name char[16]);\n"
      "CREATE INDEX t_ab ON t (a, b);\n"
      "CREATE UNIQUE INDEX t_c ON t (c);\n"
      "CREATE TABLE one (id uint32 PRIMARY KEY, v uint32) EXPECT 1;\n"
      "QUERY pk SELECT a FROM t WHERE id = @id uint32;\n"
      "QUERY uq SELECT a FROM t WHERE c = @c uint32;\n"
      "QUERY prefix SELECT name FROM t WHERE a = @a uint32;\n"
      "QUERY range SELECT name FROM t WHERE a > @a uint32;\n"
      "QUERY ordered SELECT name FROM t ORDER BY a, b;\n"
      "QUERY full SELECT a FROM t WHERE name = @n char[16];\n"
      "QUERY tie SELECT v FROM one WHERE id = 1;\n"
      "QUERY like DELETE FROM t WHERE name LIKE \"ab%\";\n");
  const std::vector<std::string> expected = {
      "pk: primary-key lookup on id [O(log N)]",
      "uq: unique index lookup via t_c [O(log N)]",
      "prefix: index prefix scan via t_ab [O(log N + K)]",
      "range: index range scan via t_ab [O(log N + K)]",
      // The index delivers the order: nothing is sorted, the summary names
      // the access.
      "ordered: index t_ab (ordered scan, preserves ORDER BY) [O(N log N)]",
      "full: full scan [O(N)]",
      "tie: primary-key lookup on id [O(log N)]",
      "like: full scan [O(N)]",
  };
  EXPECT_EQ(lines, expected);
}

// The tables differ in indexes and expected sizes so that each join form appears. The left join
// must keep the rows of a and finds no index on b.a_id, hence a nested loop; the right join keeps
// the rows of b and can look up a by its key. The 256 in the costs appears for tables without
// EXPECT. A cross join is printed as an inner join.
TEST(QueryPlansCliTest, JoinSummaries) {
  const auto lines = PlanLines(
      "CREATE TABLE a (id uint32 PRIMARY KEY, flag uint8);\n"
      "CREATE TABLE b (id uint32 PRIMARY KEY, a_id uint32 NOT NULL, w uint32 NOT NULL);\n"
      "CREATE TABLE c (id uint32 PRIMARY KEY, a_id uint32 NOT NULL);\n"
      "CREATE INDEX c_a ON c (a_id);\n"
      "CREATE TABLE small (id uint32 PRIMARY KEY, x uint32 NOT NULL) EXPECT 10;\n"
      "CREATE TABLE big (id uint32 PRIMARY KEY, y uint32 NOT NULL) EXPECT 1000;\n"
      "QUERY inl SELECT b.w FROM a JOIN b ON a.id = b.a_id;\n"
      "QUERY merge SELECT c.id FROM a JOIN c ON a.id = c.a_id;\n"
      "QUERY hash SELECT s.id FROM small s JOIN big g ON s.x = g.y;\n"
      "QUERY loop SELECT b.w FROM a JOIN b ON a.flag = b.w;\n"
      "QUERY lj SELECT b.w FROM a LEFT JOIN b ON a.id = b.a_id;\n"
      "QUERY rj SELECT b.w FROM a RIGHT JOIN b ON a.id = b.a_id;\n"
      "QUERY fj SELECT b.w FROM a FULL JOIN b ON a.id = b.a_id;\n"
      "QUERY cj SELECT b.w FROM a CROSS JOIN b;\n");
  const std::vector<std::string> expected = {
      "inl: inner join via index nested loop [O(256 * log N)]",
      "merge: inner join via merge join [O(N + M)]",
      "hash: inner join via hash join [O(N + M)]",
      "loop: inner join via nested loop [O(256 * N)]",
      "lj: left join via nested loop [O(256 * N)]",
      "rj: right join via index nested loop [O(256 * log N)]",
      "fj: full join via two-pass nested loop [O(N * N)]",
      "cj: inner join via nested loop [O(256 * N)]",
  };
  EXPECT_EQ(lines, expected);
}

// The plan lines of the --memory report, after "plan" and its padding.
std::vector<std::string> MemoryPlanLines(const std::string& schema_text) {
  // A report run needs neither an output directory nor a block count, so the options differ from
  // those in PlanLines.
  TempDir dir;
  const std::string schema = dir.Write("s.quil", schema_text);
  FakeConsole console;
  const int code = CliRunner::Run({schema, "--memory", "--skip-lock-check"},
                                  ProductProfile{"Quillmark"}, console);
  if (code != 0) return {"exit " + std::to_string(code) + ": " + console.err};
  std::vector<std::string> lines;
  // The label is matched with its exact padding, four spaces before and 29 after, so a change to
  // the column width of the report yields an empty list.
  const std::string label = "    plan" + std::string(29, ' ');
  // Collects the plan line of each query in the order printed, cutting each one at its line break.
  for (size_t at = console.out.find(label); at != std::string::npos;
       at = console.out.find(label, at + 1)) {
    const size_t start = at + label.size();
    lines.push_back(console.out.substr(start, console.out.find('\n', start) - start));
  }
  return lines;
}

// A grouping reads its input once per buffer of rows, and a grouped join
// joins each outer row once more: both reports name that cost.
TEST(QueryPlansCliTest, GroupedPlansStateThePassesTheyMake) {
  // The first query filters on the leading index column and is estimated at 625 rows, an eighth of
  // the 5000 expected. The second has no filter, so it keeps all 5000 and adds a key lookup in
  // device for each row, the N * log M term.
  const std::string schema =
      "CREATE TABLE device (id uint32 PRIMARY KEY, kind uint16 NOT NULL) EXPECT 100;\n"
      "CREATE TABLE event (id uint32 PRIMARY KEY, device_id uint32 NOT NULL REFERENCES "
      "device(id), code uint16 NOT NULL) EXPECT 5000;\n"
      "CREATE INDEX ix_dev_code ON event (device_id, code);\n"
      "QUERY by_code SELECT code, COUNT(*) AS n FROM event WHERE device_id = @d uint32 GROUP BY "
      "code;\n"
      "QUERY per_device SELECT e.device_id, COUNT(*) AS n FROM event e JOIN device d ON "
      "e.device_id = d.id GROUP BY e.device_id;\n";
  EXPECT_EQ(PlanLines(schema),
            (std::vector<std::string>{
                "by_code: hash grouped aggregate [O(N * ceil(N/B))]",
                "per_device: hash grouped aggregate [O(N * ceil(N/B) + N * log M)]"}));
  // The same schema must give the same summary and complexity here, with the row estimate added
  // between them.
  EXPECT_EQ(MemoryPlanLines(schema),
            (std::vector<std::string>{
                "hash grouped aggregate; est 625 row(s); worst case O(N * ceil(N/B))",
                "hash grouped aggregate; est 5000 row(s); worst case O(N * ceil(N/B) + N * log M)"}));
}

// The limit is tested from both sides: 24 + 32 = 56 characters stay whole, and 24 + 33 = 57 are
// cut.
TEST(QueryPlansCliTest, LongSummariesAreCutAtFiftySixCharacters) {
  // "unique index lookup via " has 24 characters.
  const std::string fits(32, 'f');
  // One character too many. The cut text keeps 31 of these letters, since 24 + 31 + 1 for the
  // ellipsis makes 56. The ellipsis counts as one character although it takes three bytes in
  // UTF-8.
  const std::string cut(33, 'g');
  const auto lines = PlanLines(
      "CREATE TABLE t (id uint32 PRIMARY KEY, c uint32, d uint32);\n"
      "CREATE UNIQUE INDEX " +
      fits +
      " ON t (c);\n"
      "CREATE UNIQUE INDEX " +
      cut +
      " ON t (d);\n"
      "QUERY whole SELECT id FROM t WHERE c = 1;\n"
      "QUERY longer SELECT id FROM t WHERE d = 1;\n");
  const std::vector<std::string> expected = {
      "whole: unique index lookup via " + fits + " [O(log N)]",
      "longer: unique index lookup via " + std::string(31, 'g') + "\u2026 [O(log N)]",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace quillmark::query_plans_cli_test
