// The --stats, --memory and --caveats reports: whole texts worked out by hand
// for a small schema, the order and silence rules of report mode, and odd
// settings that reports accept without validation.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "core/query/query_planner.h"
#include "emit/cli/cli_runner.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quillmark::reports_test {
namespace {

using test::FakeConsole;
using test::TempDir;

// sensor: row 1 (null bitmap) + 4 + 2 + 12 = 19 bytes; calibration_history_log:
// 4 + 4 = 8 bytes, a name longer than the 20-character column. Three schema
// statements before the queries, so version 3.
constexpr const char* kSchema =
    "CREATE TABLE sensor (\n"
    "    id    uint32 PRIMARY KEY,\n"
    "    zone  uint16 NOT NULL,\n"
    "    label char[12]\n"
    ") EXPECT 1000 REPLICAS 2;\n"
    "\n"
    "CREATE INDEX zone ON sensor (zone);\n"
    "\n"
    "CREATE TABLE calibration_history_log (\n"
    "    id    uint32 PRIMARY KEY,\n"
    "    delta int32 NOT NULL\n"
    ");\n"
    "\n"
    "QUERY list_calibrations SELECT id, delta FROM calibration_history_log;\n"
    "QUERY sensor_totals SELECT COUNT(*) AS n, SUM(zone) FROM sensor;\n"
    "QUERY drop_sensor DELETE FROM sensor WHERE id = @id uint32;\n";

struct Fixture {
  SchemaModel model = SchemaModel::Build(kSchema);
  std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
  GeneratorConfig config = [] {
    GeneratorConfig c;
    c.BlockCount = 1024;
    c.SchemaVersion = 3;
    return c;
  }();

  // The texts the planner chooses are not what these tests check; fixed
  // ones keep the expected layouts exact.
  void Describe(size_t index, std::string summary, int32_t rows, std::string complexity) {
    plans[index].Summary = std::move(summary);
    plans[index].EstimatedRows = rows;
    plans[index].Complexity = std::move(complexity);
  }
};

struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};

RunResult RunCli(const std::vector<std::string>& args) {
  FakeConsole console;
  const int code = CliRunner::Run(args, ProductProfile{"Quillmark"}, console);
  return {code, console.out, console.err};
}

// Block size 16384, 1024 logical blocks. Table blocks: (16384 - 64) / (19 + 8)
// = 604 rows per leaf, 2 leaves and 1 root, times 2 replicas = 6. Index:
// 16320 / (2 + 12) = 1165 entries per leaf, 1 leaf. Reserve: depth 3 +
// floor(log2 1023) = 12, (12 + 2) * 4 = 56. Total 56 + 16 + 6 + 1 + 0 = 79.
TEST(ReportsTest, StatsTextWorkedByHand) {
  Fixture f;
  f.Describe(0, "full scan", 256, "O(N)");
  // 36 characters are shown whole; 37 become 35 and an ellipsis.
  f.Describe(1, "abcdefghijklmnopqrstuvwxyz0123456789", 1000, "O(1)");
  f.Describe(2, "\u00e9abcdefghijklmnopqrstuvwxyz0123456789", 1, "O(log N)");
  FakeConsole console;
  CliRunner::PrintStats(f.model, f.plans, f.config, false, console);
  EXPECT_EQ(console.out,
            "Schema version : 3\n"
            "Tables         : 2\n"
            "Block size     : 16384 bytes\n"
            "Metadata blocks: 16\n"
            "\n"
            "Table                    Rows  Row bytes   Blocks (est)  Replicas\n"
            "-----------------------------------------------------------------\n"
            "sensor                   1000         19              6         2\n"
            "  [zone]                                              1\n"
            "calibration_history_log        0          8              0         2\n"
            "-----------------------------------------------------------------\n"
            "Total (estimated)                                    79\n"
            "\n"
            "Query                    Plan                                   Est rows     Worst case\n"
            "------------------------------------------------------------------------------------"
            "--------\n"
            "list_calibrations        full scan                                   256           O(N)\n"
            "sensor_totals            abcdefghijklmnopqrstuvwxyz0123456789       1000           O(1)\n"
            "drop_sensor              \u00e9abcdefghijklmnopqrstuvwxyz01234567\u2026          1       "
            "O(log N)\n");
  EXPECT_EQ(console.err, "");
}

TEST(ReportsTest, StatsWithoutQueriesKeepsTheQueryHeader) {
  const SchemaModel model = SchemaModel::Build("CREATE TABLE t (id uint32 PRIMARY KEY);\n");
  FakeConsole console;
  CliRunner::PrintStats(model, {}, GeneratorConfig{}, false, console);
  const std::string tail =
      "Query                    Plan                                   Est rows     Worst case\n" +
      std::string(92, '-') + "\n";
  ASSERT_GE(console.out.size(), tail.size());
  EXPECT_EQ(console.out.substr(console.out.size() - tail.size()), tail);
}

// Figures for block size 16384, 1024 logical blocks (2-byte ids), cache 1 MiB,
// D = 12, fanout 32, 32-byte pivots (the whole handle is checked against the
// compiler by HandleLayoutTest; these are the parts worked by hand):
//   slot: 112 bytes of fields, 1100 records (16384 / 15 + 8) of an 8-byte
//     marker and a 4-byte offset = 13200, 16 bytes more (database id, owner,
//     write targets, the slot index's flag and link), the key table's 10
//     bytes of counts and flags and its two 2-byte record numbers per record
//     (4400), the 16384-byte block, padded = 34128
//   cache = 64 * 34128 + 8 + 7 * 8 + 2 * 16384 + 40 + 8 + 8 + 2, 6 bytes of
//     padding, the sequence of records a failed write lost (8), the copies
//     held for the writer to retire and their count
//     (8 * 8 + 4), the slot index's 128 buckets of 4 bytes, the 1100 4-byte
//     record offsets a miss notes, the eviction's bit for each of 64 slots (2
//     words), its 16 oldest slot numbers and two counts of 4 bytes, 4 bytes
//     of padding and the lru_counter they were counted at (8) = 2222168
//   superblock = 24 + 2 * 40 + 2 * 8 + 40 + 40 + 8 + 16 + 2 (one chunk) + 6
//     + 8 * 12 * 8 + 1 + 3 + 4 = 1008, four copies 4032
//   bitmaps: 1024 bits = 128 bytes, eight 1024
//   work = (12 + 3) * 16384 + (16384 / 16 + 1) * (12 + 32) = 290860
//   scan iterators = 18224 (raw, 104 of it the leaf hint: a 40-byte
//     reference, a pointer, four 8-byte words, two 8-byte keys, four flags)
//     + 18264 (prefix) = 36488
//   walker and touched = 32 * 12 * 40 + 256 * (40 + 1 + 2) = 26368
//   the handle 2583824, the rest of its fields and padding 2884 (four words
//   marking the words in use of five block bitmaps and four marking which of
//   those hold a mark among them, and the blocks of a pending commit to
//   copy: 8 + 4 * (40 + 2 + 1) + 1, padded to 184, the counts of the
//   writer's appends to tree nodes and of the blocks it freed at once, and
//   the blocks retired that no durable chain holds yet: 8 * 8 + 4 + 4 + 1,
//   with three flags and a count of failed writes: 88 more, the
//   sequence of a commit init opened without all its markers: 8, and that
//   of the commit each published copy holds unfinished: 16)
//   iterators, each with the opening transaction's superblock and serial
//   (8 + 4, padded to 16): full scan: the table scan iterator as laid out,
//   18224 with 32-byte pivots, + 16 + 64 = 18304; COUNT and SUM: their
//   accumulators (8 + 8) and two flags (1 + 1) + 16 + 64 = 98, rounded to
//   104; DELETE 0
//   total = 2583824 + 19 + 8 + 18304 + 104 = 2602259
//   bound = 2 * 290 + 512 * 12 + 23552 = 30276, and on top the largest
//   query frame: drop_sensor's two sensor rows (1 + 3 padding + 4 + 2 + 12 +
//   2 padding = 24), three 32-byte pivots and 256 of locals, 2 * 24 + 96 +
//   256 = 400, or sensor_totals' open, which folds the whole table in with
//   its scan iterator (18224), a sensor row (24), the key (8), status and
//   position (4 + 4), flags (8) and 256 of locals: 18528; 48804
TEST(ReportsTest, MemoryTextWorkedByHand) {
  Fixture f;
  f.Describe(0, "full scan", 256, "O(N)");
  f.Describe(1, "aggregate", 1, "O(N)");
  f.Describe(2, "primary-key lookup", 1, "O(log N)");
  FakeConsole console;
  CliRunner::PrintMemory(f.model, f.plans, f.config, false, console);
  EXPECT_EQ(console.out,
            "Schema version : 3\n"
            "Lock strategy  : Mtx\n"
            "Cache slots    : 64 \u00d7 16384 bytes\n"
            "Max tree depth : 12\n"
            "\n"
            "Component                                 Bytes\n"
            "------------------------------------------------\n"
            "Database handle (quil_db_t)             2583824\n"
            "    (as compiled for 64-bit targets; C library locks as in glibc)\n"
            "  Block cache                           2222168\n"
            "    (64 slots x 34128 B: a block, its record index and key table;\n"
            "     2 scratch blocks, a record index, the slot index, the victim's count)\n"
            "  Superblock copies (4)                    4032\n"
            "    (current, baseline, 2 published for readers)\n"
            "  Block bitmaps (8)                        1024\n"
            "  Tree work buffers                      290860\n"
            "    (15 x 16384 B + 45100 B compaction entries)\n"
            "  Scan iterators (rebuild, cascade)       36488\n"
            "  Walker stack, touched blocks            26368\n"
            "  Other fields and padding                 2884\n"
            "    sensor row struct                        19\n"
            "    calibration_history_log row struct          8\n"
            "Queries (iterator structs, est.)\n"
            "  list_calibrations iter                  18304\n"
            "    stack (typical caller)                18304\n"
            "    SORT_BUFFER                             256  rows\n"
            "    plan                             full scan; est 256 row(s); worst case O(N)\n"
            "  sensor_totals iter                        104\n"
            "    stack (typical caller)                  104\n"
            "    SORT_BUFFER                             256  rows\n"
            "    plan                             aggregate; est 1 row(s); worst case O(N)\n"
            "  drop_sensor iter                            0\n"
            "    plan                             primary-key lookup; est 1 row(s); worst case "
            "O(log N)\n"
            "------------------------------------------------\n"
            "Total static RAM (est.)                 2602259\n"
            "\n"
            "Per-thread (additional, not in total above):\n"
            "  Worst-case call-chain stack (bound)      48804  per thread\n"
            "    (closed-form upper bound over the public API; budget: 65536 B)\n");
}

// A 1 GiB block with an almost 2 GiB cache, one logical block: D = 3, one
// cache slot of the block, its index of 71582796 records (12 bytes each) and
// their key table (two 4-byte record numbers each: more than 16 bits number
// them) beside two scratch blocks, the 4-byte offsets of as many records and
// the slot index's two 4-byte buckets, the eviction's word of free slots, its
// one oldest slot number and two counts and the lru_counter they were counted
// at (4 * 4 + 8), the copies held for the writer to retire (8 * 8 + 8) and
// the sequence of records a failed write lost (8), cache = 4939212960; work =
// 6 GiB + (2^26 + 1) * 44 = 9395241004; the handle 14334512488 and the total
// with the row structs (19 + 8) and the iterators (18304 + 104) 14334530923.
TEST(ReportsTest, LargeCacheAndBlocksDoNotWrap) {
  Fixture f;
  f.config.BlockSize = 1073741824;
  f.config.CacheSize = 2146435072;
  f.config.BlockCount = 1;
  FakeConsole console;
  CliRunner::PrintMemory(f.model, f.plans, f.config, false, console);
  EXPECT_NE(console.out.find("\nDatabase handle (quil_db_t)          14334512488\n"),
            std::string::npos);
  EXPECT_NE(console.out.find("\n  Block cache                        4939212960\n"),
            std::string::npos);
  EXPECT_NE(console.out.find("\n  Tree work buffers                  9395241004\n"),
            std::string::npos);
  EXPECT_NE(console.out.find("\nTotal static RAM (est.)              14334530923\n"),
            std::string::npos)
      << console.out;
}

TEST(ReportsTest, StackWarningOnlyAboveTheBudget) {
  struct Case {
    int32_t max_stack;
    std::string warning;
  };
  const Case cases[] = {
      {48805, ""},
      {48804, ""},  // equal to the bound of 48804
      {48803, "    WARNING: computed bound exceeds --max-stack 48803 B by 1 B.\n"},
      {INT_MIN,
       "    WARNING: computed bound exceeds --max-stack -2147483648 B by 2147532452 B.\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.config.MaxStack = c.max_stack;
    FakeConsole console;
    CliRunner::PrintMemory(f.model, f.plans, f.config, false, console);
    const std::string budget =
        "    (closed-form upper bound over the public API; budget: " + std::to_string(c.max_stack) +
        " B)\n";
    const size_t at = console.out.find(budget);
    ASSERT_NE(at, std::string::npos) << c.max_stack;
    EXPECT_EQ(console.out.substr(at + budget.size()), c.warning) << c.max_stack;
  }
}

TEST(ReportsTest, PlanLineOfTheMemoryReportIsCutAfter10000Characters) {
  Fixture f;
  for (const size_t length : {10000, 10001}) {
    // The brief adds "; est 1 row(s); worst case O(1)" (31 characters).
    f.Describe(2, std::string(length - 31, 'x'), 1, "O(1)");
    FakeConsole console;
    CliRunner::PrintMemory(f.model, f.plans, f.config, false, console);
    const std::string label = "    plan" + std::string(29, ' ') + std::string(length - 31, 'x');
    const size_t at = console.out.find(label);
    ASSERT_NE(at, std::string::npos);
    const std::string line =
        console.out.substr(at + 37, console.out.find('\n', at) - at - 37);
    if (length == 10000) {
      EXPECT_EQ(line, std::string(9969, 'x') + "; est 1 row(s); worst case O(1)");
    } else {
      EXPECT_EQ(line, std::string(9970, 'x') + "; est 1 row(s); worst case O(\u2026");
    }
  }
}

TEST(ReportsTest, CaveatsWithAndWithoutFindings) {
  Fixture f;
  f.Describe(0, "full scan", 256, "O(N)");
  f.plans.erase(f.plans.begin() + 1, f.plans.end());
  FakeConsole clean;
  CliRunner::PrintCaveats(f.model, f.plans, f.config, false, clean);
  EXPECT_EQ(clean.out,
            "Query plans:\n"
            "  - list_calibrations: full scan; est 256 row(s); worst case O(N)\n"
            "\n"
            "No performance caveats.\n");

  // Two cache slots for three trees (two tables, one index).
  f.config.CacheSize = 32768;
  FakeConsole tight;
  CliRunner::PrintCaveats(f.model, {}, f.config, false, tight);
  EXPECT_EQ(tight.out,
            "Query plans:\n"
            "\n"
            "Performance caveats (1):\n"
            "  - Cache (32 KB) may be too small for the schema (2 tables and 1 index). Consider "
            "at least 96 KB to avoid write failures.\n");
}

TEST(ReportsTest, QuietPrintsNothing) {
  Fixture f;
  FakeConsole console;
  CliRunner::PrintStats(f.model, f.plans, f.config, true, console);
  CliRunner::PrintMemory(f.model, f.plans, f.config, true, console);
  CliRunner::PrintCaveats(f.model, f.plans, f.config, true, console);
  EXPECT_EQ(console.out, "");

  TempDir dir;
  const std::string schema = dir.Write("s.quil", kSchema);
  const RunResult r = RunCli({schema, "--caveats", "--memory", "--stats", "--quiet"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(ReportsTest, ReportsPrintInOrderAndWriteNothing) {
  TempDir dir;
  const std::string schema = dir.Write("s.quil", kSchema);
  const RunResult r = RunCli({schema, "--caveats", "--memory", "--stats", "--block-count", "1024",
                              "-o", dir.File("out")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const size_t stats = r.out.find("\nTables         : 2\n");
  const size_t memory = r.out.find("\nLock strategy  : Mtx\n");
  const size_t caveats = r.out.find("\nQuery plans:\n");
  ASSERT_NE(stats, std::string::npos);
  ASSERT_NE(memory, std::string::npos);
  ASSERT_NE(caveats, std::string::npos);
  EXPECT_LT(stats, memory);
  EXPECT_LT(memory, caveats);
  EXPECT_FALSE(std::filesystem::exists(dir.File("out")));
  EXPECT_FALSE(std::filesystem::exists(schema + ".lock"));
}

// A block size below 4096 works in logical blocks of 4096: 1024 blocks of
// 2048 are 512 logical blocks, depth 3 + floor(log2 511) = 11.
TEST(ReportsTest, SmallBlocksShowTheLogicalBlockSize) {
  TempDir dir;
  const std::string schema = dir.Write("s.quil", kSchema);
  const RunResult r =
      RunCli({schema, "--memory", "--block-size", "2048", "--block-count", "1024"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nCache slots    : 256 \u00d7 4096 bytes\nMax tree depth : 11\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\n    (14 x 4096 B + 11308 B compaction entries)\n"), std::string::npos);
}

// Reports run on settings that generation would refuse; their figures are
// 64-bit, so each run either prints or ends with one error line.
TEST(ReportsTest, OddSettingsRunOrEndWithOneError) {
  TempDir dir;
  const std::string schema = dir.Write("s.quil", kSchema);
  const std::vector<std::vector<std::string>> settings = {
      {"--cache-size", "0"},
      {"--cache-size", "-1048576"},
      {"--cache-size", "2047M"},
      {"--max-stack", "0"},
      {"--max-stack", "-2147483648"},
      {"--block-size", "1"},
      {"--block-size", "3"},
      {"--block-size", "2147483647"},
      {"--block-size", "1024M", "--cache-size", "2047M"},
      {"--block-count", "9223372036854775807"},
      {"--block-count", "9223372036854775807", "--block-size", "1"},
      {"--block-count", "4294967296"},
  };
  for (const auto& extra : settings) {
    std::vector<std::string> args = {schema, "--stats", "--memory", "--caveats"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = RunCli(args);
    std::string label;
    for (const auto& word : extra) label += word + " ";
    if (r.exit_code == 0) {
      EXPECT_EQ(r.err, "") << label;
      EXPECT_NE(r.out.find("Total static RAM (est.)"), std::string::npos) << label;
      // No figure may wrap into a negative count.
      EXPECT_EQ(r.out.find("Total static RAM (est.)                      -"), std::string::npos)
          << label;
    } else {
      EXPECT_EQ(r.exit_code, 1) << label;
      EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << label << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << label << r.err;
    }
  }
}

}  // namespace
}  // namespace quillmark::reports_test
