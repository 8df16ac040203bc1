// The multi-pass sort and window end to end: ORDER BY that no access
// delivers, read in passes of B rows after a boundary, run on the flash
// simulator and compared with SQLite in exact order (ties go to the primary
// key; support/query_runner.h lists the intended differences), with B from
// the generator and defined as 1, 2 and 3 before the generated files. Then
// the worked examples, NaN keys and passes interrupted by read failures,
// against exact id lists. QUIL_DIFF_SEED=<n> replays one seed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/query/caveat_analyzer.h"
#include "core/query/query_planner.h"
#include "core/query/select_pipeline_choice.h"
#include "emit/cli/cli_runner.h"
#include "emit/layout/c_type_sizes.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/layout/sort_buffer_calculator.h"
#include "emit/layout/stack_usage_computer.h"
#include "support/c_compiler.h"
#include "support/fake_console.h"
#include "support/query_runner.h"
#include "support/temp_dir.h"

namespace quillmark::multi_pass_sort_test {
namespace {

using test::CCompiler;
using test::ExpectAgreement;
using test::HaveClang;
using test::QueryRunner;

// One to three keys of integer, signed, float, char and varbinary columns
// in mixed directions, most of them nullable; WHERE with parameters over a
// full scan, an index prefix and an index range; LIMIT as a literal above
// top-K's reach and as a parameter; one table whose rows are a few KB wide.
constexpr const char* kSchema = R"(
CREATE TABLE reading (
    id uint32 PRIMARY KEY,
    sensor uint8 NOT NULL,
    level int16,
    temp float,
    volts double,
    label char[4],
    ok bool,
    tally int64 NOT NULL,
    note varbinary(6)
);
CREATE INDEX ix_sensor ON reading (sensor);
CREATE TABLE frame (
    id int16 PRIMARY KEY,
    mag int32,
    name char[3] NOT NULL,
    pixels uint8[8000] NOT NULL
);
QUERY by_level
    SELECT * FROM reading ORDER BY level;
QUERY by_temp
    SELECT id, temp, label FROM reading ORDER BY temp DESC, label;
QUERY of_sensor
    SELECT * FROM reading WHERE sensor = @s uint8 ORDER BY label DESC, level, volts DESC;
QUERY by_note
    SELECT id, note, tally FROM reading WHERE ok = @k bool ORDER BY note DESC, tally LIMIT @n int32;
QUERY most
    SELECT * FROM reading WHERE tally > @t int64 ORDER BY ok, level DESC LIMIT 300;
QUERY numbered
    SELECT id, level, ROW_NUMBER(), RANK() FROM reading ORDER BY level DESC, label;
QUERY ranked_note
    SELECT RANK() AS r, id, note FROM reading WHERE sensor > @s uint8 ORDER BY note LIMIT @n int16;
QUERY in_range
    SELECT ROW_NUMBER(), RANK(), id FROM reading WHERE sensor >= @lo uint8 AND sensor < @hi uint8
        ORDER BY id;
QUERY streamed
    SELECT ROW_NUMBER(), id, label FROM reading ORDER BY id;
QUERY wide
    SELECT id, mag, name FROM frame ORDER BY mag DESC, name;
)";

TEST(MultiPassSortTest, FixtureQueriesTakeTheirPipelines) {
  const std::vector<std::pair<std::string, SelectPipeline>> expected = {
      {"by_level", SelectPipeline::MultiPassSort},   {"by_temp", SelectPipeline::MultiPassSort},
      {"of_sensor", SelectPipeline::MultiPassSort},  {"by_note", SelectPipeline::MultiPassSort},
      {"most", SelectPipeline::MultiPassSort},       {"numbered", SelectPipeline::MultiPassWindow},
      {"ranked_note", SelectPipeline::MultiPassWindow},
      {"in_range", SelectPipeline::MultiPassWindow}, {"streamed", SelectPipeline::Streaming},
      {"wide", SelectPipeline::MultiPassSort},
  };
  const auto plans = QueryPlanner::Plan(SchemaModel::Build(kSchema));
  ASSERT_EQ(plans.size(), expected.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    EXPECT_EQ(plans[i].Query, expected[i].first);
    EXPECT_EQ(SelectPipelineChoice::Dispatch(plans[i], SelectPipelineChoice::Evaluate(plans[i])),
              expected[i].second)
        << plans[i].Query;
  }
  // in_range orders by the key over a range of the sensor index: it cannot
  // number rows as they stream, and the caveats say it sorts in passes.
  const TableAccess& range = plans[7].Accesses.front();
  EXPECT_EQ(range.Mode, IndexAccessMode::RangeScan);
  std::vector<QueryPlan> sized = plans;
  SortBufferCalculator::ComputeAllSortBuffers(sized, 65536);
  const auto caveats =
      CaveatAnalyzer::Analyze(SchemaModel::Build(kSchema), sized, 4096, 65536, 2048, 65536);
  const auto has = [&](const std::string& query) {
    for (const auto& caveat : caveats) {
      if (caveat.starts_with("Query '" + query + "' uses multi-pass bounded RANK/ROW_NUMBER")) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(has("in_range"));
  EXPECT_TRUE(has("numbered"));
  EXPECT_FALSE(has("streamed"));
}

// Tiny value domains and many NULLs, so that equal keys and runs of them
// across buffer ends are the rule; LIMIT parameters of -1, 0, 1 and
// multiples of B.
QueryRunner::Options Rows(int64_t rows, std::vector<int64_t> limits = {}) {
  QueryRunner::Options options;
  options.rows_per_table = rows;
  options.tiny_domains = true;
  options.null_percent = 40;
  options.reopen = false;
  options.more_limits = std::move(limits);
  return options;
}

TEST(MultiPassSortTest, GeneratedBuffersReturnSqlitesRowsInOrder) {
  const QueryRunner gcc(kSchema, {.lock = LockStrategy::Mtx, .compiler = "gcc", .long_runs = true});
  ASSERT_TRUE(gcc.Built()) << gcc.BuildOutput();
  QueryRunner::Options reopened = Rows(300, {256, 512});
  reopened.reopen = true;
  ExpectAgreement(gcc, {21, 22}, reopened, 2000);
  QueryRunner::Options spread = Rows(200);
  spread.tiny_domains = false;
  spread.null_percent = 15;
  ExpectAgreement(gcc, {23}, spread, 500);
  ExpectAgreement(gcc, {24}, Rows(0), 0);
  ExpectAgreement(gcc, {25}, Rows(1), 1);
  if (!HaveClang()) return;
  const QueryRunner clang(
      kSchema, {.lock = LockStrategy::Spin, .page_size = 256, .compiler = "clang", .long_runs = true});
  ASSERT_TRUE(clang.Built()) << clang.BuildOutput();
  ExpectAgreement(clang, {26}, Rows(300, {256}), 1000);
}

// B of 1, 2 and 3 over tables of 0, 1, B, B + 1 and some tens of rows.
TEST(MultiPassSortTest, SmallBuffersReturnSqlitesRowsInOrder) {
  for (const int32_t buffer : {1, 2, 3}) {
    QueryRunner::Settings settings;
    settings.sort_buffer = buffer;
    const QueryRunner runner(kSchema, settings);
    ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
    const std::vector<int64_t> multiples = {buffer * 2, buffer * 7};
    for (const int64_t rows : {int64_t{0}, int64_t{1}, int64_t{buffer}, int64_t{buffer + 1}}) {
      ExpectAgreement(runner, {static_cast<uint64_t>(30 + rows)}, Rows(rows, multiples), 0);
    }
    ExpectAgreement(runner, {41, 42}, Rows(40, multiples), 200);
  }
}

// A --max-stack that leaves the wide table's buffer 2 and 3 rows.
TEST(MultiPassSortTest, BudgetsThatLeaveTheWideTableTwoAndThreeRows) {
  const SchemaModel model = SchemaModel::Build(kSchema);
  for (const int64_t rows : {2, 3}) {
    std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
    const QueryPlan& wide = plans.back();
    const auto flags = SelectPipelineChoice::Evaluate(wide);
    GeneratorConfig config;
    config.BlockSize = 4096;
    config.BlockCount = 2048;
    config.CacheSize = 65536;
    const CTypeSizes sizes(model.Tables(), config);
    const int64_t budget = sizes.IteratorBytes(
        *SelectIteratorLayout::Build(wide, flags, SelectPipeline::MultiPassSort, rows));
    config.MaxStack = static_cast<int32_t>(budget);
    SortBufferCalculator::ComputeAllSortBuffers(plans, model.Tables(), config);
    ASSERT_EQ(plans.back().SortBufferRows, rows);
    // A budget the generator accepts: the deepest call chain fits it too.
    EXPECT_EQ(StackUsageComputer::CheckBudget(config, model.Tables(), plans), std::nullopt);
    QueryRunner::Settings settings;
    settings.max_stack = static_cast<int32_t>(budget);
    const QueryRunner runner(kSchema, settings, {"wide", "numbered", "by_note"});
    ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
    ExpectAgreement(runner, {static_cast<uint64_t>(50 + rows)}, Rows(25), 50);
  }
}

// The worked example, NaN keys, a run of equal window keys across passes
// and passes interrupted by read failures, each against an exact list.
constexpr const char* kCheckSchema = R"(
CREATE TABLE p (id uint32 PRIMARY KEY, k int32 NOT NULL);
CREATE TABLE n (id uint32 PRIMARY KEY, f double);
CREATE TABLE s (id uint32 PRIMARY KEY, score int32 NOT NULL);
CREATE TABLE w (id uint32 PRIMARY KEY, v int32, pad uint8[1000] NOT NULL);
QUERY by_k
    SELECT * FROM p ORDER BY k;
QUERY by_f
    SELECT * FROM n ORDER BY f;
QUERY ranked
    SELECT ROW_NUMBER(), RANK(), id FROM s ORDER BY score DESC;
QUERY wide_v
    SELECT ROW_NUMBER(), RANK(), id FROM w ORDER BY v DESC;
)";

TEST(MultiPassSortTest, WorkedExamplesNanKeysAndInterruptedPassesOnTheSimulator) {
  const QueryRunner runner(kCheckSchema, {.build_runner = false});
  ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
  for (const auto& compiler : CCompiler::Available()) {
    EXPECT_EQ(runner.RunCheckProgram(compiler, "multi_pass_checks.c",
                                     {"-DQUIL_QUERY_BY_K_SORT_BUFFER=2",
                                      "-DQUIL_QUERY_BY_F_SORT_BUFFER=1",
                                      "-DQUIL_QUERY_RANKED_SORT_BUFFER=2",
                                      "-DQUIL_QUERY_WIDE_V_SORT_BUFFER=30"}),
              "failures 0\n")
        << compiler;
  }
}

// Shapes this pipeline would answer wrongly: generation stops, nothing is
// written.
TEST(MultiPassSortTest, ShapesItWouldAnswerWronglyStopGeneration) {
  const std::string tables =
      "CREATE TABLE t (id uint32 PRIMARY KEY, v int32, w int32);\nQUERY q\n    ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT DISTINCT v FROM t ORDER BY v;",
       "SELECT DISTINCT is supported only on a one-table aggregate without GROUP BY: no other "
       "pipeline removes duplicate rows"},
      {"SELECT * FROM t HAVING v > 1 ORDER BY v;", "HAVING requires GROUP BY"},
      {"SELECT * FROM t ORDER BY v + w;",
       "ORDER BY '(v + w)' is not a column of table 't': only plain columns order the rows of this "
       "query"},
  };
  for (const auto& [sql, message] : cases) {
    test::TempDir dir;
    const std::string schema = dir.Write("t.quil", tables + sql + "\n");
    test::FakeConsole console;
    const int code =
        CliRunner::Run({schema, "--block-count", "1024", "-o", dir.File("out"), "--yes", "--quiet"},
                       ProductProfile{"Quillmark"}, console);
    EXPECT_EQ(code, 1) << sql;
    EXPECT_EQ(console.err, "Error: Query 'q': (line 2) " + message + "\n") << sql;
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
      files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 1u) << sql;
  }
}

}  // namespace
}  // namespace quillmark::multi_pass_sort_test
