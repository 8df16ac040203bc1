// GROUP BY without aggregates end to end: one row per group, the group's
// row with the smallest primary key among the rows kept, run on the flash
// simulator and compared with SQLite's
//   SELECT ... WHERE pk IN (SELECT MIN(pk) ... WHERE <w> GROUP BY <keys>
//                           HAVING <h>) ORDER BY <order>, <keys>
// in exact order (support/query_runner.h lists the intended differences),
// with the buffer from the generator and defined as 1, 2 and 3 rows before
// the generated files. Then groups far larger than the buffers, the NULL
// group among them, and passes and batch fills interrupted by read
// failures, against results worked out by the check program.
// QUIL_DIFF_SEED=<n> replays one seed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/c_compiler.h"
#include "support/query_runner.h"

namespace quillmark::grouping_select_test {
namespace {

using test::CCompiler;
using test::ExpectAgreement;
using test::HaveClang;
using test::QueryRunner;

// One and two keys of nullable, negative, char and varbinary columns; WHERE
// with parameters over a full scan and an index; HAVING over the keys;
// ORDER BY a column outside the keys, descending, with LIMIT literals and
// parameters.
constexpr const char* kSchema = R"(
CREATE TABLE item (
    id int32 PRIMARY KEY,
    kind int8,
    shelf uint16 NOT NULL,
    tag char[3],
    code varbinary(4),
    weight double,
    stock int64 NOT NULL
);
CREATE INDEX ix_shelf ON item (shelf);
QUERY by_kind
    SELECT * FROM item GROUP BY kind;
QUERY by_tag_code
    SELECT * FROM item WHERE stock > @s int64 GROUP BY tag, code;
QUERY on_shelf
    SELECT id, kind, tag FROM item WHERE shelf = @shelf uint16 GROUP BY kind, tag LIMIT @n int32;
QUERY kinds_having
    SELECT * FROM item GROUP BY kind, shelf HAVING kind > @k int8 OR kind IS NULL LIMIT 7;
QUERY heaviest
    SELECT * FROM item GROUP BY kind ORDER BY weight DESC;
QUERY tags_by_stock
    SELECT id, tag, stock FROM item WHERE shelf < @hi uint16 GROUP BY tag ORDER BY stock, tag DESC
        LIMIT @n int32;
QUERY codes_having
    SELECT * FROM item GROUP BY code, kind HAVING code IS NOT NULL ORDER BY kind DESC, weight LIMIT 300;
)";

// Tiny value domains and a fifth NULLs: groups of many rows, a NULL group
// in every key.
QueryRunner::Options Groups(int64_t rows) {
  QueryRunner::Options options;
  options.rows_per_table = rows;
  options.null_percent = 20;
  options.tiny_domains = true;
  options.reopen = false;
  return options;
}

TEST(GroupingRunTest, GeneratedBuffersReturnSqlitesGroupsInOrder) {
  const QueryRunner runner(kSchema, {LockStrategy::Mtx, 0, "gcc"});
  ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
  QueryRunner::Options reopened = Groups(300);
  reopened.reopen = true;
  ExpectAgreement(runner, {1, 2}, reopened, 500);
  // Many distinct values: groups of one row mostly.
  QueryRunner::Options spread = Groups(200);
  spread.tiny_domains = false;
  ExpectAgreement(runner, {3}, spread, 500);
  ExpectAgreement(runner, {4}, Groups(0), 0);
  ExpectAgreement(runner, {5}, Groups(1), 1);
}

// Buffers of 1, 2 and 3 rows: every group straddles buffers, and the
// sorted grouping fills many batches.
TEST(GroupingRunTest, SmallBuffersReturnSqlitesGroupsInOrder) {
  for (const int32_t buffer : {1, 2, 3}) {
    QueryRunner::Settings settings{LockStrategy::Mtx, 0, buffer == 2 && HaveClang() ? "clang" : "gcc"};
    settings.sort_buffer = buffer;
    const QueryRunner runner(kSchema, settings);
    ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
    ExpectAgreement(runner, {10u + static_cast<uint64_t>(buffer)}, Groups(120), 200);
  }
}

TEST(GroupingRunTest, GroupsLargerThanTheBuffersInterruptedOrNot) {
  constexpr const char* kCheckSchema = R"(
CREATE TABLE g (id int32 PRIMARY KEY, a int16, b char[2], score int32 NOT NULL);
QUERY by_a
    SELECT * FROM g GROUP BY a;
QUERY by_ab
    SELECT * FROM g GROUP BY a, b;
QUERY top_score
    SELECT * FROM g GROUP BY a ORDER BY score DESC;
QUERY top_b
    SELECT * FROM g GROUP BY b, a ORDER BY b DESC LIMIT @n int32;
)";
  const QueryRunner runner(kCheckSchema, {.build_runner = false});
  ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
  for (const auto& compiler : CCompiler::Available()) {
    EXPECT_EQ(runner.RunCheckProgram(compiler, "grouping_checks.c",
                                     {"-DQUIL_QUERY_BY_A_SORT_BUFFER=2",
                                      "-DQUIL_QUERY_BY_AB_SORT_BUFFER=3",
                                      "-DQUIL_QUERY_TOP_SCORE_SORT_BUFFER=2",
                                      "-DQUIL_QUERY_TOP_B_SORT_BUFFER=1"},
                                     /*long_run=*/true),
              "failures 0\n")
        << compiler;
  }
}

}  // namespace
}  // namespace quillmark::grouping_select_test
