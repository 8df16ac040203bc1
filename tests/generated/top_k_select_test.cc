// Top-K SELECTs end to end: ORDER BY with a constant LIMIT of 1 to 256 read
// once into a sorted buffer of LIMIT rows, run on the flash simulator and
// compared with SQLite over the same seeded rows (support/query_runner.h
// lists the intended differences; equal keys keep scan order here, so a run
// of equal keys compares as a multiset and the run cut by LIMIT by its keys
// only). QUIL_DIFF_SEED=<n> replays one seed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/query/query_planner.h"
#include "core/query/select_pipeline_choice.h"
#include "emit/cli/cli_runner.h"
#include "emit/layout/sort_buffer_calculator.h"
#include "support/c_compiler.h"
#include "support/fake_console.h"
#include "support/query_runner.h"
#include "support/temp_dir.h"

namespace quillmark::top_k_select_test {
namespace {

using test::CCompiler;
using test::ExpectAgreement;
using test::HaveClang;
using test::QueryRunner;

// Mixed directions over integer, float, double, char, bool, varbinary and
// nullable keys; WHERE with parameters over a full scan and an index
// prefix; one table whose rows are a few KB wide.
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
    pixels uint8[3000] NOT NULL
);
QUERY lowest
    SELECT * FROM reading ORDER BY level LIMIT 1;
QUERY hottest
    SELECT id, temp FROM reading ORDER BY temp DESC LIMIT 2;
QUERY of_sensor
    SELECT * FROM reading WHERE sensor = @s uint8 ORDER BY label DESC, level, volts DESC LIMIT 7;
QUERY most
    SELECT id, level, ok FROM reading ORDER BY ok, level DESC LIMIT 256;
QUERY above_tally
    SELECT * FROM reading WHERE tally > @t int64 AND temp IS NOT NULL
        ORDER BY temp, tally DESC LIMIT 7;
QUERY by_note
    SELECT id, note, volts FROM reading WHERE ok = @k bool ORDER BY note DESC, volts LIMIT 7;
QUERY brightest
    SELECT id, mag FROM frame ORDER BY mag DESC LIMIT 2;
QUERY named
    SELECT id, name, mag FROM frame WHERE mag < @m int32 ORDER BY name, mag DESC LIMIT 7;
)";

TEST(TopKSelectTest, FixtureQueriesAreAllTopK) {
  for (const auto& plan : QueryPlanner::Plan(SchemaModel::Build(kSchema))) {
    const auto flags = SelectPipelineChoice::Evaluate(plan);
    EXPECT_EQ(SelectPipelineChoice::Dispatch(plan, flags), SelectPipeline::TopK) << plan.Query;
  }
}

// Tables larger than every K but the largest, then smaller than most; most
// rows with a few values per column and many NULLs, so that equal keys and
// cuts inside a run of them are the rule.
TEST(TopKSelectTest, QueriesReturnSqlitesRowsForTablesLargerAndSmallerThanK) {
  QueryRunner::Options many;
  many.rows_per_table = 300;
  many.tiny_domains = true;
  many.null_percent = 40;
  QueryRunner::Options spread;
  spread.rows_per_table = 300;
  spread.reopen = false;
  QueryRunner::Options few = many;
  few.rows_per_table = 5;
  few.reopen = false;
  const QueryRunner gcc(kSchema, {LockStrategy::Mtx, 0, "gcc"});
  ASSERT_TRUE(gcc.Built()) << gcc.BuildOutput();
  ExpectAgreement(gcc, {11, 12, 13}, many, 1000);
  ExpectAgreement(gcc, {17}, spread, 300);
  ExpectAgreement(gcc, {14, 15}, few, 10);
  if (!HaveClang()) return;
  const QueryRunner clang(kSchema, {LockStrategy::Spin, 256, "clang"});
  ASSERT_TRUE(clang.Built()) << clang.BuildOutput();
  ExpectAgreement(clang, {16}, many, 300);
}

// NaN, -0.0 and uint64 values above INT64_MAX, which SQLite cannot carry,
// checked against exact id lists by a program over the same generated code;
// the same program fails reads partway through open's scan.
constexpr const char* kOrderSchema = R"(
CREATE TABLE m (id uint64 PRIMARY KEY, big uint64, f float, d double NOT NULL);
CREATE TABLE w (id uint32 PRIMARY KEY, v int32 NOT NULL, pad uint8[1000] NOT NULL);
QUERY by_f
    SELECT * FROM m ORDER BY f LIMIT 6;
QUERY by_f_desc
    SELECT * FROM m ORDER BY f DESC LIMIT 6;
QUERY by_big_desc
    SELECT * FROM m ORDER BY big DESC LIMIT 4;
QUERY by_d_big
    SELECT * FROM m ORDER BY d, big LIMIT 5;
QUERY w_top
    SELECT * FROM w ORDER BY v LIMIT 3;
)";

TEST(TopKSelectTest, NanSignedZeroLargeUnsignedKeysAndFailedOpensOnTheSimulator) {
  // The runner's folder holds the generated files.
  const QueryRunner runner(kOrderSchema, {.build_runner = false});
  ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
  for (const auto& compiler : CCompiler::Available()) {
    EXPECT_EQ(runner.RunCheckProgram(compiler, "top_k_order_checks.c"), "failures 0\n") << compiler;
  }
}

// The iterator of twenty rows a few KB wide outgrows the call-chain bound,
// so the budget it needs is the one that decides.
TEST(TopKSelectTest, IteratorSizeIsTheFigureTheGeneratorChecksPrintsAndAsserts) {
  const std::string schema_text = std::string(kSchema) +
                                  "QUERY widest\n    SELECT * FROM frame ORDER BY mag LIMIT 20;\n";
  const auto plans = QueryPlanner::Plan(SchemaModel::Build(schema_text));
  const QueryPlan& widest = plans.back();
  const int64_t bytes = SortBufferCalculator::TopKIteratorBytes(widest);
  test::TempDir dir;
  const std::string schema = dir.Write("fixture.quil", schema_text);
  const auto generate = [&](int64_t budget, const std::vector<std::string>& extra) {
    test::FakeConsole console;
    std::vector<std::string> args = {schema, "--block-count", "1024", "-o", dir.File("out"),
                                     "--yes", "--max-stack",
                                     std::to_string(budget)};
    args.insert(args.end(), extra.begin(), extra.end());
    const int code = CliRunner::Run(args, ProductProfile{"Quillmark"}, console);
    return std::make_pair(code, console);
  };

  const auto [short_code, short_console] = generate(bytes - 1, {"--quiet"});
  EXPECT_EQ(short_code, 1);
  EXPECT_EQ(short_console.err, "Error: Query 'widest': its iterator takes " + std::to_string(bytes) +
                                   " bytes, more than --max-stack " + std::to_string(bytes - 1) +
                                   "; generate with --max-stack " + std::to_string(bytes) +
                                   " or more.\n");

  const auto [memory_code, memory] = generate(bytes, {"--memory"});
  ASSERT_EQ(memory_code, 0) << memory.err;
  const size_t line = memory.out.find("  widest iter");
  ASSERT_NE(line, std::string::npos) << memory.out;
  const std::string text = memory.out.substr(line, memory.out.find('\n', line) - line);
  EXPECT_EQ(text.substr(text.find_last_of(' ') + 1), std::to_string(bytes)) << text;

  // The generated files at that budget: the C compilers see the same size,
  // and the query source's own budget assertion holds.
  const auto [code, console] = generate(bytes, {"--quiet"});
  ASSERT_EQ(code, 0) << console.err;
  dir.Write("out/size_check.c", "#include \"quil.h\"\n_Static_assert(sizeof(quil_query_widest_iter_t) == " +
                                    std::to_string(bytes) + "U, \"top-K iterator size\");\n");
  for (const auto& compiler : CCompiler::Available()) {
    const auto built = CCompiler::Compile(compiler, dir.File("out"), {"size_check.c", "quil_queries.c"});
    EXPECT_TRUE(built.Ok()) << compiler << ": " << built.output;
  }
}

}  // namespace
}  // namespace quillmark::top_k_select_test
