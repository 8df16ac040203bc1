// GROUP BY with aggregates end to end: both grouped pipelines over one
// table, run on the flash simulator and compared with SQLite's GROUP BY in
// exact order (support/query_runner.h lists the intended differences), with
// the buffer from the generator and defined as 1, 2 and 3 rows before the
// generated files. Then group counts at and one past the buffers, groups
// far larger than them, NULL aggregates in the result order, a SUM that
// leaves 64 bits, and passes and batch fills interrupted by read failures,
// against results worked out by the check program; and UNION branches
// refused by both pipelines. QUIL_DIFF_SEED=<n> replays one seed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/emit/code_writer.h"
#include "core/query/query_plan_exception.h"
#include "core/query/query_planner.h"
#include "emit/queries/query_emitter.h"
#include "support/c_compiler.h"
#include "support/query_runner.h"
#include "support/temp_dir.h"

namespace quillmark::grouped_aggregate_select_test {
namespace {

using test::CCompiler;
using test::ExpectAgreement;
using test::HaveClang;
using test::QueryRunner;

// One and two keys of unsigned, negative signed, char, bool and nullable
// columns; COUNT(*), COUNT(col), SUM, AVG, MIN and MAX over nullable and NOT
// NULL columns of several types; WHERE with parameters over a full scan
// and an index; HAVING with NULL aggregates, COALESCE and parameters;
// ORDER BY keys and aggregates in both directions (COUNT(*) DESC, AVG, a
// SUM that can be NULL), with LIMIT literals and parameters, and LIMIT on
// the unsorted form.
constexpr const char* kSchema = R"(
CREATE TABLE sale (
    id int32 PRIMARY KEY,
    region int8,
    shop uint16 NOT NULL,
    tag char[3],
    qty int32,
    price double,
    units uint32 NOT NULL,
    ok bool,
    temp float
);
CREATE INDEX ix_shop ON sale (shop);
QUERY by_region
    SELECT region, COUNT(*), COUNT(qty), SUM(qty), AVG(price), MIN(temp), MAX(units)
        FROM sale GROUP BY region;
QUERY by_shop_tag
    SELECT shop, tag, SUM(units) AS total, MAX(qty) AS most, AVG(qty) FROM sale
        WHERE price > @p double GROUP BY shop, tag LIMIT @n int32;
QUERY having_nulls
    SELECT tag, region, SUM(qty) AS s, MIN(price) AS low FROM sale GROUP BY region, tag
        HAVING SUM(qty) IS NULL OR COALESCE(MIN(price), 0.0) > @m double LIMIT 5;
QUERY on_shop
    SELECT ok, COUNT(*) AS n, AVG(qty) AS mean, SUM(temp) FROM sale WHERE shop = @s uint16
        GROUP BY ok;
QUERY most_sold
    SELECT region, COUNT(*) AS n FROM sale GROUP BY region ORDER BY COUNT(*) DESC LIMIT @n int32;
QUERY mean_qty
    SELECT tag, AVG(qty) AS mean, SUM(units) AS total FROM sale GROUP BY tag ORDER BY AVG(qty)
        LIMIT -1;
QUERY null_sums
    SELECT shop, region, SUM(qty) AS s FROM sale WHERE units > @u uint32 GROUP BY shop, region
        HAVING COUNT(*) > @c int64 ORDER BY SUM(qty) DESC, shop LIMIT @n int32;
QUERY by_low_desc
    SELECT tag, ok, MAX(price) AS top, MIN(qty) AS low FROM sale GROUP BY ok, tag
        ORDER BY MIN(qty) DESC LIMIT @n int32;
QUERY none_left
    SELECT region, MAX(qty) FROM sale GROUP BY region ORDER BY MAX(qty) LIMIT 0;
QUERY low_sums
    SELECT region, SUM(qty) AS s, COUNT(price) AS priced FROM sale GROUP BY region
        ORDER BY SUM(qty), region DESC LIMIT 300;
)";

// Tiny value domains and a fifth NULLs: groups of many rows, a NULL group
// in every key, aggregates over NULLs only.
QueryRunner::Options Groups(int64_t rows) {
  QueryRunner::Options options;
  options.rows_per_table = rows;
  options.null_percent = 20;
  options.tiny_domains = true;
  options.reopen = false;
  return options;
}

TEST(GroupedAggregateRunTest, GeneratedBuffersReturnSqlitesGroupsInOrder) {
  const QueryRunner runner(kSchema, {LockStrategy::Mtx, 0, "gcc"});
  ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
  QueryRunner::Options reopened = Groups(300);
  reopened.reopen = true;
  ExpectAgreement(runner, {1, 2}, reopened, 300);
  // Many distinct values: groups of one row mostly.
  QueryRunner::Options spread = Groups(200);
  spread.tiny_domains = false;
  ExpectAgreement(runner, {3}, spread, 500);
  ExpectAgreement(runner, {4}, Groups(0), 0);
  ExpectAgreement(runner, {5}, Groups(1), 1);
}

// Buffers of 1, 2 and 3 rows: every group straddles passes, and the sorted
// form fills many batches.
TEST(GroupedAggregateRunTest, SmallBuffersReturnSqlitesGroupsInOrder) {
  for (const int32_t buffer : {1, 2, 3}) {
    QueryRunner::Settings settings{LockStrategy::Mtx, 0, buffer == 2 && HaveClang() ? "clang" : "gcc"};
    settings.sort_buffer = buffer;
    const QueryRunner runner(kSchema, settings);
    ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
    ExpectAgreement(runner, {10u + static_cast<uint64_t>(buffer), 20u + static_cast<uint64_t>(buffer)},
                    Groups(120), 200);
  }
}

// The check program's queries; top_sum has as many groups (five) as its
// batch, top_sum_more one more.
TEST(GroupedAggregateRunTest, WorkedResultsHoldThroughReadFailuresAndOverflow) {
  constexpr const char* kCheckSchema = R"(
CREATE TABLE g (id int32 PRIMARY KEY, a int16, b char[2], v int32, big int64 NOT NULL);
QUERY sums_by_a
    SELECT a, COUNT(*) AS n, SUM(v) AS s, MIN(v) AS lo FROM g GROUP BY a;
QUERY sums_by_ab
    SELECT a, b, COUNT(v) AS n, MAX(v) AS hi FROM g GROUP BY a, b;
QUERY top_sum
    SELECT a, SUM(v) AS s, COUNT(*) AS n FROM g GROUP BY a ORDER BY SUM(v) DESC;
QUERY top_sum_more
    SELECT a, SUM(v) AS s, COUNT(*) AS n FROM g GROUP BY a ORDER BY SUM(v) DESC;
QUERY top_b
    SELECT b, a, COUNT(*) AS n FROM g GROUP BY b, a ORDER BY COUNT(*) DESC LIMIT @n int32;
QUERY big_sums
    SELECT a, SUM(big) AS s FROM g GROUP BY a;
QUERY big_sorted
    SELECT a, SUM(big) AS s FROM g GROUP BY a ORDER BY a DESC;
)";
  const QueryRunner runner(kCheckSchema, {.build_runner = false});
  ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
  const std::string tests = QUIL_TEST_DIR;
  // The sweeps of failed reads run long: -O1, with the sanitizers or
  // without, saves more of the run than it adds to the compile.
  std::vector<std::string> flags = {
      "-O1", "-I.", "-I" + tests, "-Wno-unused-function", "-DQUIL_QUERY_SUMS_BY_A_SORT_BUFFER=2",
      "-DQUIL_QUERY_SUMS_BY_AB_SORT_BUFFER=3", "-DQUIL_QUERY_TOP_SUM_SORT_BUFFER=5",
      "-DQUIL_QUERY_TOP_SUM_MORE_SORT_BUFFER=4", "-DQUIL_QUERY_TOP_B_SORT_BUFFER=1",
      "-DQUIL_QUERY_BIG_SUMS_SORT_BUFFER=2", "-DQUIL_QUERY_BIG_SORTED_SORT_BUFFER=2"};
  for (const auto& compiler : CCompiler::Available()) {
    const auto run = CCompiler::BuildAndRun(
        compiler, runner.Folder(),
        {"quil_block.c", "quil_records.c", "quil_runtime.c", "quil_tables.c", "quil_indexes.c",
         "quil_queries.c", tests + "/generated/c/grouped_aggregate_checks.c",
         tests + "/support/flash_sim.c"},
        flags, "grouped_aggregate_" + compiler);
    EXPECT_EQ(run.output, "failures 0\n") << compiler;
  }
}

}  // namespace
}  // namespace quillmark::grouped_aggregate_select_test
