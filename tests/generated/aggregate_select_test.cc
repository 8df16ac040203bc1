// The one-table aggregate SELECT without GROUP BY end to end: every numeric
// type, NULLs, WHERE with parameters, LIMIT, empty and all-NULL inputs and
// 64-bit SUM overflow, compared with SQLite over the same seeded rows
// (support/query_runner.h lists the intended differences: reals within
// 1e-9 relative). QUIL_DIFF_SEED=<n> replays one seed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/query/query_planner.h"
#include "core/query/select_pipeline_choice.h"
#include "emit/output/c_emitter.h"
#include "support/c_compiler.h"
#include "support/query_runner.h"
#include "support/temp_dir.h"

namespace quillmark::aggregate_select_test {
namespace {

using test::CCompiler;
using test::QueryRunner;

// Sums of the bounded 64-bit columns stay in range; `huge` reaches both
// ends of int64 often enough that its sum overflows on most seeds, and
// `i32` sums pass 2^31.
constexpr const char* kSchema = R"(
CREATE TABLE num (
    id int32 PRIMARY KEY,
    u8 uint8,
    i8 int8,
    u16 uint16 NOT NULL,
    i16 int16,
    u32 uint32,
    i32 int32,
    u64 uint64 RANGE(0, 1000000000000),
    i64 int64 RANGE(-1000000000000, 1000000000000),
    huge int64,
    f float,
    d double,
    b bool,
    code char[4]
);
CREATE INDEX ix_u16 ON num (u16);
QUERY counts
    SELECT COUNT(*), COUNT(u8) AS n8, COUNT(code), COUNT(i8 + i16) AS both_known FROM num;
QUERY sums
    SELECT SUM(u8), SUM(i8), SUM(u16), SUM(i16), SUM(u32), SUM(i32), SUM(u64), SUM(i64),
        SUM(f), SUM(d), SUM(b) FROM num;
QUERY averages
    SELECT AVG(u8), AVG(i8), AVG(u16), AVG(i16), AVG(u32), AVG(i32), AVG(u64), AVG(i64),
        AVG(f), AVG(d), AVG(b) FROM num;
QUERY lows
    SELECT MIN(u8), MIN(i8), MIN(u16), MIN(i16), MIN(u32), MIN(i32), MIN(u64), MIN(i64),
        MIN(huge), MIN(f), MIN(d), MIN(b) FROM num;
QUERY highs
    SELECT MAX(u8), MAX(i8), MAX(u16), MAX(i16), MAX(u32), MAX(i32), MAX(u64), MAX(i64),
        MAX(huge), MAX(f), MAX(d), MAX(b) FROM num;
QUERY filtered
    SELECT COUNT(*) AS n, SUM(i32) AS s, MIN(d) AS lo, AVG(f) AS mean FROM num
        WHERE i16 > @lo int16 AND u8 <= @hi uint8;
QUERY by_grp
    SELECT COUNT(*) AS n, MAX(i64) AS top FROM num WHERE u16 = @g uint16;
QUERY only_nulls
    SELECT COUNT(*) AS n, COUNT(d) AS nd, SUM(d) AS s, AVG(d) AS a, MIN(d) AS lo FROM num
        WHERE d IS NULL;
QUERY nothing
    SELECT COUNT(*) AS n, SUM(i32) AS s, MAX(u8) AS m FROM num WHERE u8 > 255;
QUERY overflowing
    SELECT SUM(huge) AS s, COUNT(*) AS n FROM num WHERE huge <> @x int64;
QUERY none
    SELECT COUNT(*) AS n FROM num LIMIT 0;
QUERY unbounded
    SELECT SUM(i32) AS s FROM num LIMIT -1;
QUERY limited
    SELECT MAX(i16) AS m FROM num WHERE i8 < @v int8 LIMIT @n int32;
)";

std::vector<uint64_t> Seeds(std::vector<uint64_t> seeds) {
  if (const char* replay = std::getenv("QUIL_DIFF_SEED")) return {std::strtoull(replay, nullptr, 10)};
  return seeds;
}

void ExpectAgreement(const QueryRunner& runner, const std::vector<uint64_t>& seeds,
                     const QueryRunner::Options& options) {
  for (const uint64_t seed : Seeds(seeds)) {
    const QueryRunner::Report report = runner.Run(seed, options);
    for (const auto& failure : report.failures) ADD_FAILURE() << failure;
    EXPECT_GT(report.runs, 0) << "seed " << seed;
  }
}

TEST(AggregateSelectTest, FixtureQueriesAreAggregateSelects) {
  for (const auto& plan : QueryPlanner::Plan(SchemaModel::Build(kSchema))) {
    EXPECT_EQ(SelectPipelineChoice::Dispatch(plan, SelectPipelineChoice::Evaluate(plan)),
              SelectPipeline::Aggregate)
        << plan.Query;
  }
}

TEST(AggregateSelectTest, AggregatesEqualSqlitesOnFilledAndEmptyTables) {
  QueryRunner::Options options;
  options.rows_per_table = 300;
  QueryRunner::Options empty = options;
  empty.rows_per_table = 0;
  empty.reopen = false;
  const QueryRunner gcc(kSchema, {LockStrategy::Mtx, 0, "gcc"});
  ASSERT_TRUE(gcc.Built()) << gcc.BuildOutput();
  ExpectAgreement(gcc, {1, 2, 3, 4, 5, 6}, options);
  ExpectAgreement(gcc, {7}, empty);
  for (const auto& compiler : CCompiler::Available()) {
    if (compiler != "clang" || QUIL_SANITIZE) continue;
    const QueryRunner clang(kSchema, {LockStrategy::Spin, 256, "clang"});
    ASSERT_TRUE(clang.Built()) << clang.BuildOutput();
    ExpectAgreement(clang, {8, 9}, options);
  }
}

// tests/generated/c/aggregate_sum_checks.c: a uint64 SUM up to UINT64_MAX
// and one past it, which SQLite cannot hold.
TEST(AggregateSelectTest, UnsignedSumsReachTheTopOf64Bits) {
  const SchemaModel model = SchemaModel::Build(R"(
CREATE TABLE w (id uint32 PRIMARY KEY, c uint64);
QUERY total
    SELECT SUM(c) AS s, COUNT(*) AS n, COUNT(c) AS known FROM w;
)");
  GeneratorConfig config;
  config.BlockCount = 1024;
  config.SchemaVersion = model.Version();
  config.SchemaChecksum = std::string(64, '0');
  test::TempDir dir;
  for (const auto& file : CEmitter::BuildFiles(model, config)) dir.Write(file.Name, file.Text);
  const std::string tests = QUIL_TEST_DIR;
  // Unoptimised: the checks run briefly, and compiling is most of their cost.
  std::vector<std::string> flags = {"-O0", "-I.", "-I" + tests, "-Wno-unused-function"};
  for (const auto& flag : CCompiler::SanitizerFlags()) flags.push_back(flag);
  for (const auto& compiler : CCompiler::Available()) {
    const auto run = CCompiler::BuildAndRun(
        compiler, dir.Path(),
        {"quil_block.c", "quil_records.c", "quil_runtime.c", "quil_tables.c", "quil_indexes.c",
         "quil_queries.c",
         tests + "/generated/c/aggregate_sum_checks.c", tests + "/support/flash_sim.c"},
        flags, "aggregate_sum_checks_" + compiler);
    EXPECT_TRUE(run.Ok()) << compiler << ":\n" << run.output;
    EXPECT_NE(run.output.find("checks passed"), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace quillmark::aggregate_select_test
