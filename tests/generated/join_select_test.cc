// Joins of two tables end to end: the named join queries run through their
// generated open and next functions on the flash simulator and are compared
// with SQLite over the same seeded rows, as multisets (in order where ORDER
// BY fixes it), with nullable join columns, many duplicate values and empty
// tables. A missing side is all NULL in SQL and has the primary key 0 here
// (support/query_runner.h). QUIL_DIFF_SEED=<n> replays one seed.

#include <gtest/gtest.h>

#include <iterator>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/query/query_planner.h"
#include "emit/queries/query_emitter.h"
#include "core/query/select_pipeline_choice.h"
#include "emit/output/c_emitter.h"
#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/query_runner.h"

namespace quillmark::join_select_test {
namespace {

using test::CCompiler;
using test::ExpectAgreement;
using test::HaveClang;
using test::QueryRunner;

// The join algorithm of each named query, as the planner chose it.
std::map<std::string, JoinAlgorithm> Algorithms(const std::string& schema) {
  std::map<std::string, JoinAlgorithm> algorithms;
  for (const auto& plan : QueryPlanner::Plan(SchemaModel::Build(schema))) {
    algorithms[plan.Query] =
        plan.Accesses.size() > 1 ? SelectPipelineChoice::EffectiveJoinPlan(plan).Algorithm
                                 : JoinAlgorithm{0};
  }
  return algorithms;
}

// Nullable join columns of tiny domains; an index and a unique index (on a
// table of its own, which tiny domains keep small) that WHERE and ON can
// bind on the probed side.
constexpr const char* kNestedSchema = R"(
CREATE TABLE a (id int32 PRIMARY KEY, k uint8, v int16, f bool, name char[4]);
CREATE TABLE b (id int32 PRIMARY KEY, k uint8, w int16 NOT NULL, t char[4], g bool);
CREATE INDEX ix_b_w ON b (w);
CREATE TABLE c (id int32 PRIMARY KEY, k uint8, code int16);
CREATE UNIQUE INDEX ux_c_code ON c (code);
QUERY inner_join
    SELECT * FROM a JOIN b ON a.k = b.k;
QUERY left_join
    SELECT * FROM a LEFT JOIN b ON a.k = b.k;
QUERY right_join
    SELECT * FROM a x RIGHT JOIN b y ON x.k = y.k;
QUERY full_join
    SELECT * FROM a FULL JOIN b ON a.k = b.k;
QUERY cross_join
    SELECT a.id, b.id, a.v, b.w FROM a CROSS JOIN b WHERE a.v < b.w;
QUERY inner_where_both
    SELECT a.id, b.id FROM a JOIN b ON a.k = b.k WHERE a.v > 2 AND b.t IS NOT NULL;
QUERY left_missing_only
    SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE b.id IS NULL;
QUERY left_compare_missing
    SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE b.w < 3;
QUERY left_either
    SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE a.v > 3 OR b.t IS NULL OR COALESCE(b.w, 9) = 1;
QUERY left_not_condition
    SELECT * FROM a LEFT JOIN b ON a.k = b.k AND b.g WHERE NOT (b.w > 2);
QUERY right_where_missing
    SELECT * FROM a RIGHT JOIN b ON a.k = b.k WHERE a.v IS NULL OR a.f;
QUERY full_where_both
    SELECT * FROM a FULL JOIN b ON a.k = b.k WHERE a.v IS NULL OR b.w > 1;
QUERY left_inner_by_key
    SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE b.id = @bid int32;
QUERY left_inner_by_unique
    SELECT * FROM a LEFT JOIN c ON a.k = c.k WHERE c.code = @c int16;
QUERY left_inner_by_range
    SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE b.w > @lo int16 AND b.w <= @hi int16;
QUERY left_outer_by_key
    SELECT * FROM a LEFT JOIN b ON a.k = b.k WHERE a.id = @aid int32;
QUERY full_probed_by_key
    SELECT * FROM a FULL JOIN b ON a.k = b.k WHERE b.id = @bid int32;
QUERY full_outer_by_key
    SELECT * FROM a FULL JOIN b ON a.k = b.k WHERE a.id = @aid int32;
QUERY left_index_probe
    SELECT * FROM a LEFT JOIN c ON c.code = a.v;
QUERY left_key_probe
    SELECT * FROM a LEFT JOIN b ON b.id = a.v;
QUERY left_limited
    SELECT * FROM a LEFT JOIN b ON a.k = b.k LIMIT @n int32;
QUERY full_limited
    SELECT * FROM a FULL JOIN b ON a.k = b.k LIMIT 7;
QUERY full_bare_flag
    SELECT * FROM a FULL JOIN b ON b.g;
QUERY left_ordered
    SELECT a.id, a.v, b.id FROM a LEFT JOIN b ON a.k = b.k ORDER BY a.id;
QUERY from_probed_by_key
    SELECT * FROM b y JOIN a x ON x.v = y.id;
)";

TEST(JoinSelectTest, NestedLoopQueriesArePlannedAsNestedLoops) {
  for (const auto& [query, algorithm] : Algorithms(kNestedSchema)) {
    EXPECT_TRUE(algorithm == JoinAlgorithm::NestedLoop ||
                algorithm == JoinAlgorithm::IndexNestedLoop)
        << query << " is planned as " << static_cast<int>(algorithm);
  }
  const auto algorithms = Algorithms(kNestedSchema);
  EXPECT_EQ(algorithms.at("left_index_probe"), JoinAlgorithm::IndexNestedLoop);
  EXPECT_EQ(algorithms.at("left_key_probe"), JoinAlgorithm::IndexNestedLoop);
}

TEST(JoinSelectTest, NestedLoopJoinsReturnSqlitesRows) {
  QueryRunner::Options options;
  options.rows_per_table = 40;
  options.tiny_domains = true;
  options.null_percent = 20;
  options.runs_per_query = 6;
  const QueryRunner gcc(kNestedSchema, {LockStrategy::Mtx, 0, "gcc", 0, 131072});
  ASSERT_TRUE(gcc.Built()) << gcc.BuildOutput();
  ExpectAgreement(gcc, {1, 2, 3}, options, 2000);
  // Empty tables on either side and both.
  for (const auto& sizes : std::vector<std::map<std::string, int64_t>>{
           {{"a", 0}}, {{"b", 0}}, {{"a", 0}, {"b", 0}}, {{"a", 1}, {"b", 2}}}) {
    QueryRunner::Options sized = options;
    sized.table_rows = sizes;
    sized.reopen = false;
    SCOPED_TRACE("sized tables");
    ExpectAgreement(gcc, {5}, sized, 0);
  }
  if (!HaveClang()) return;
  const QueryRunner clang(kNestedSchema, {LockStrategy::Spin, 256, "clang", 0, 131072});
  ASSERT_TRUE(clang.Built()) << clang.BuildOutput();
  ExpectAgreement(clang, {4}, options, 500);
}

// NOT NULL join keys: unique ones with ordered accesses for merge joins,
// unindexed ones for hash joins, char keys of two declared lengths, and an
// index whose range WHERE binds a hash join's inner side.
constexpr const char* kKeyedSchema = R"(
CREATE TABLE m (id int32 PRIMARY KEY, v int16, g int16 NOT NULL, t4 char[4] NOT NULL,
                x double NOT NULL);
CREATE TABLE u (id int32 PRIMARY KEY, c4 char[4] NOT NULL);
CREATE UNIQUE INDEX ux_u_c4 ON u (c4);
CREATE TABLE n (id int32 PRIMARY KEY, mk int32 NOT NULL REFERENCES m(id) ON DELETE CASCADE,
                w int16, c8 char[8] NOT NULL, h int16 NOT NULL, r int16 NOT NULL,
                t8 char[8] NOT NULL, y float NOT NULL);
CREATE INDEX ix_n_mk ON n (mk);
CREATE INDEX ix_n_c8 ON n (c8);
CREATE INDEX ix_n_r ON n (r);
QUERY merge_pk
    SELECT * FROM n JOIN m ON n.mk = m.id;
QUERY merge_where
    SELECT * FROM n JOIN m ON n.mk = m.id WHERE m.v > 1 OR n.w IS NULL;
QUERY merge_limited
    SELECT n.id, m.id FROM n JOIN m ON n.mk = m.id LIMIT @lim int32;
QUERY merge_ordered
    SELECT n.id, n.mk, m.id FROM n JOIN m ON n.mk = m.id ORDER BY n.mk;
QUERY merge_char
    SELECT * FROM n JOIN u ON n.c8 = u.c4;
QUERY hash_plain
    SELECT * FROM n JOIN m ON n.h = m.g;
QUERY hash_where
    SELECT * FROM n JOIN m ON n.h = m.g WHERE m.v > 0 OR n.w < 2;
QUERY hash_limited
    SELECT * FROM n JOIN m ON n.h = m.g LIMIT @lim int32;
QUERY hash_range
    SELECT * FROM n JOIN m ON m.g = n.h WHERE n.r > @lo int16 AND n.r < @hi int16;
QUERY hash_char
    SELECT * FROM n JOIN m ON n.t8 = m.t4;
QUERY hash_mixed
    SELECT n.id, m.id FROM n JOIN m ON n.y = m.x;
)";

const char* const kHashQueries[] = {"hash_plain", "hash_where", "hash_limited", "hash_range",
                                    "hash_char", "hash_mixed"};

TEST(JoinSelectTest, KeyedQueriesArePlannedAsIntended) {
  for (const auto& [query, algorithm] : Algorithms(kKeyedSchema)) {
    const bool hash = query.starts_with("hash_");
    EXPECT_EQ(algorithm, hash ? JoinAlgorithm::HashJoin : JoinAlgorithm::MergeJoin) << query;
  }
  // The range binds the inner side: the index scan yields rows out of
  // primary-key order, which the batches must not mind.
  for (const auto& plan : QueryPlanner::Plan(SchemaModel::Build(kKeyedSchema))) {
    if (plan.Query != "hash_range") continue;
    const TableAccess& inner = plan.Accesses.at(static_cast<size_t>(plan.JoinPlan->InnerAccessIndex));
    EXPECT_EQ(inner.Kind, TableAccessKind::Index);
    EXPECT_EQ(inner.Mode, IndexAccessMode::RangeScan);
  }
}

QueryRunner::Options KeyedOptions() {
  QueryRunner::Options options;
  options.rows_per_table = 40;
  options.tiny_domains = true;
  options.null_percent = 20;
  options.runs_per_query = 6;
  return options;
}

TEST(JoinSelectTest, MergeAndHashJoinsReturnSqlitesRows) {
  const QueryRunner gcc(kKeyedSchema, {LockStrategy::Mtx, 0, "gcc"});
  ASSERT_TRUE(gcc.Built()) << gcc.BuildOutput();
  ExpectAgreement(gcc, {1, 2, 3}, KeyedOptions(), 1000);
  // The hash join's inner side is n (the FROM table on equal estimates):
  // none, exactly one batch, one more, several.
  const int64_t b = gcc.SortBufferRows("hash_plain");
  for (const int64_t rows : {int64_t{0}, b, b + 1}) {
    QueryRunner::Options sized = KeyedOptions();
    sized.table_rows = {{"n", rows}};
    sized.reopen = false;
    sized.runs_per_query = 2;
    SCOPED_TRACE("n of " + std::to_string(rows) + " rows");
    ExpectAgreement(gcc, {6}, sized, 0);
  }
  if (!HaveClang()) return;
  const QueryRunner clang(kKeyedSchema, {LockStrategy::Pthread, 512, "clang"});
  ASSERT_TRUE(clang.Built()) << clang.BuildOutput();
  ExpectAgreement(clang, {4}, KeyedOptions(), 300);
}

// Buffers of 1, 2 and 3 rows: inner sides of 0, B, B + 1 and 3B + 1 rows,
// and many batches over the seeded tables.
TEST(JoinSelectTest, HashJoinsAgreeWithSmallBuffers) {
  for (const int b : {1, 2, 3}) {
    const QueryRunner runner(kKeyedSchema, {LockStrategy::Mtx, 0, "gcc", b},
                             std::vector<std::string>(std::begin(kHashQueries), std::end(kHashQueries)));
    ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
    SCOPED_TRACE("buffer of " + std::to_string(b));
    ExpectAgreement(runner, {11}, KeyedOptions(), 200);
    for (const int64_t rows : {0, b, b + 1, 3 * b + 1}) {
      QueryRunner::Options sized = KeyedOptions();
      sized.table_rows = {{"n", rows}};
      sized.reopen = false;
      SCOPED_TRACE("n of " + std::to_string(rows) + " rows");
      ExpectAgreement(runner, {12}, sized, 0);
    }
  }
}

// Keys that are arrays or varbinary have no key order here.
TEST(JoinSelectTest, ArrayKeysAreRefusedForMergeAndHashJoins) {
  const std::string schema = R"(
CREATE TABLE p (id int32 PRIMARY KEY, a uint8[4] NOT NULL, vb varbinary(6) NOT NULL);
CREATE TABLE q (id int32 PRIMARY KEY, a uint8[4] NOT NULL, vb varbinary(6) NOT NULL);
QUERY by_array
    SELECT * FROM p JOIN q ON p.a = q.a;
QUERY by_blob
    SELECT * FROM p JOIN q ON q.vb = p.vb;
)";
  const struct {
    const char* query;
    const char* key;
  } cases[] = {{"by_array", "a"}, {"by_blob", "vb"}};
  const auto plans = QueryPlanner::Plan(SchemaModel::Build(schema));
  for (const auto& c : cases) {
    for (const auto& plan : plans) {
      if (plan.Query != c.query) continue;
      ASSERT_TRUE(plan.JoinPlan);
      EXPECT_EQ(plan.JoinPlan->Algorithm, JoinAlgorithm::HashJoin) << c.query;
      try {
        QueryEmitter::ChooseSelectPipeline(plan);
        ADD_FAILURE() << c.query << " was accepted";
      } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Query '" + std::string(c.query) + "': (line " + std::to_string(plan.LineNumber) +
                      ") A merge or hash join compares numbers and char texts only: its key '" +
                      c.key + "' is an array or varbinary");
      }
    }
  }
}

// Reads that fail part-way through: the FULL join's second pass and a hash
// join of several batches resume to the uninterrupted result
// (generated/c/join_fault_checks.c).
constexpr const char* kFaultSchema = R"(
CREATE TABLE a (id int32 PRIMARY KEY, k uint8 NOT NULL, v int16);
CREATE TABLE b (id int32 PRIMARY KEY, k uint8 NOT NULL, w int16);
QUERY full_join
    SELECT * FROM a FULL JOIN b ON a.k = b.k;
QUERY hash_join
    SELECT * FROM a JOIN b ON a.k = b.k;
)";

TEST(JoinSelectTest, InterruptedJoinsResumeToTheWholeResult) {
  const auto algorithms = Algorithms(kFaultSchema);
  EXPECT_EQ(algorithms.at("full_join"), JoinAlgorithm::NestedLoop);
  EXPECT_EQ(algorithms.at("hash_join"), JoinAlgorithm::HashJoin);
  const QueryRunner runner(kFaultSchema, {.max_stack = 131072, .build_runner = false});
  ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
  for (const auto& compiler : CCompiler::Available()) {
    EXPECT_EQ(runner.RunCheckProgram(compiler, "join_fault_checks.c",
                                     {"-DQUIL_QUERY_HASH_JOIN_SORT_BUFFER=7"}),
              "failures 0\n")
        << compiler;
  }
}

// GROUP BY with aggregates over a join, keyed by outer-side columns:
// groups that span passes (buffers of 1 to 3 rows), unmatched outer rows of
// outer joins, WHERE on the inner side (also groups whose pairs all fail
// it), HAVING, LIMIT, an index probe of the inner side and a RIGHT join,
// whose outer side is the joined table.
constexpr const char* kGroupedSchema = R"(
CREATE TABLE a (id int32 PRIMARY KEY, k uint8, v int16, f bool, name char[4]);
CREATE TABLE b (id int32 PRIMARY KEY, k uint8, w int16 NOT NULL, t char[4], g bool);
CREATE TABLE c (id int32 PRIMARY KEY, k uint8, code int16);
CREATE UNIQUE INDEX ux_c_code ON c (code);
QUERY g_left
    SELECT a.k, COUNT(*) AS n, COUNT(b.id) AS nb, SUM(b.w) AS sw, MIN(b.w) AS lo, MAX(b.w) AS hi,
           AVG(b.w) AS av
    FROM a LEFT JOIN b ON a.k = b.k GROUP BY a.k;
QUERY g_left_where_inner
    SELECT a.k, a.f, COUNT(*) AS n, SUM(b.w) AS sw FROM a LEFT JOIN b ON a.k = b.k
    WHERE b.w < 3 GROUP BY a.k, a.f;
QUERY g_left_missing_only
    SELECT a.name, COUNT(*) AS n, COUNT(b.w) AS nw FROM a LEFT JOIN b ON a.k = b.k
    WHERE b.id IS NULL OR a.v > 3 GROUP BY a.name;
QUERY g_inner_where
    SELECT a.v, COUNT(*) AS n, MAX(b.w) AS hi FROM a LEFT JOIN b ON a.k = b.k AND b.g
    WHERE b.w > @lo int16 GROUP BY a.v;
QUERY g_inner
    SELECT a.k, a.f, COUNT(*) AS n, SUM(b.w) AS sw, MAX(b.w) AS hi FROM a JOIN b ON a.k = b.k
    WHERE a.v > @lo int16 AND b.w < 4 GROUP BY a.k, a.f;
QUERY g_having
    SELECT a.k, COUNT(*) AS n, SUM(b.w) AS sw FROM a LEFT JOIN b ON b.k = a.k
    GROUP BY a.k HAVING COUNT(b.id) > 2 OR SUM(b.w) IS NULL;
QUERY g_limited
    SELECT a.f, a.k, COUNT(*) AS n FROM a LEFT JOIN b ON a.k = b.k GROUP BY a.f, a.k
    ORDER BY a.f LIMIT @n int32;
QUERY g_right
    SELECT y.k, COUNT(*) AS n, MIN(x.v) AS lo, COUNT(x.id) AS nx FROM a x RIGHT JOIN b y
    ON x.k = y.k GROUP BY y.k;
QUERY g_probe
    SELECT a.k, COUNT(c.id) AS nc, SUM(c.code) AS sc FROM a LEFT JOIN c ON c.code = a.v
    GROUP BY a.k;
)";

TEST(JoinSelectTest, GroupedJoinsReturnSqlitesRows) {
  for (const auto& plan : QueryPlanner::Plan(SchemaModel::Build(kGroupedSchema))) {
    EXPECT_EQ(QueryEmitter::ChooseSelectPipeline(plan), SelectPipeline::GroupedJoinAggregate)
        << plan.Query;
  }
  EXPECT_EQ(Algorithms(kGroupedSchema).at("g_probe"), JoinAlgorithm::IndexNestedLoop);
  QueryRunner::Options options;
  options.rows_per_table = 40;
  options.tiny_domains = true;
  options.null_percent = 20;
  options.runs_per_query = 6;
  for (const int b : {1, 2, 3, 0}) {
    const QueryRunner runner(kGroupedSchema, {LockStrategy::Mtx, 0, "gcc", b});
    ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
    SCOPED_TRACE("buffer of " + std::to_string(b));
    ExpectAgreement(runner, {21, 22}, options, 200);
  }
  // Empty tables on either side.
  const QueryRunner gcc(kGroupedSchema, {LockStrategy::Mtx, 0, "gcc", 2});
  for (const auto& sizes :
       std::vector<std::map<std::string, int64_t>>{{{"a", 0}}, {{"b", 0}, {"c", 0}}}) {
    QueryRunner::Options sized = options;
    sized.table_rows = sizes;
    sized.reopen = false;
    SCOPED_TRACE("sized tables");
    ExpectAgreement(gcc, {23}, sized, 0);
  }
  if (!HaveClang()) return;
  const QueryRunner clang(kGroupedSchema, {LockStrategy::Spin, 256, "clang", 3});
  ASSERT_TRUE(clang.Built()) << clang.BuildOutput();
  ExpectAgreement(clang, {24}, options, 100);
}

// Reads that fail anywhere in a grouped join, also half-way through one
// outer row's join, resume to the uninterrupted result
// (generated/c/grouped_join_checks.c). A nullable join column keeps the
// join a nested loop.
constexpr const char* kGroupedFaultSchema = R"(
CREATE TABLE a (id int32 PRIMARY KEY, g uint8, v uint8 NOT NULL);
CREATE TABLE b (id int32 PRIMARY KEY, k uint8, w int32, t char[200]);
QUERY left_groups
    SELECT a.g, COUNT(*) AS n, COUNT(b.id) AS nb, SUM(b.w) AS sw, MIN(b.w) AS lo, AVG(b.w) AS av
    FROM a LEFT JOIN b ON b.k = a.v GROUP BY a.g;
QUERY where_groups
    SELECT a.g, COUNT(*) AS n, MAX(b.w) AS hi FROM a LEFT JOIN b ON b.k = a.v
    WHERE b.w > 0 GROUP BY a.g HAVING COUNT(*) > 1;
)";

TEST(JoinSelectTest, InterruptedGroupedJoinsResumeToTheWholeResult) {
  const QueryRunner runner(kGroupedFaultSchema, {.max_stack = 131072, .build_runner = false});
  ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
  for (const auto& compiler : CCompiler::Available()) {
    EXPECT_EQ(runner.RunCheckProgram(compiler, "grouped_join_checks.c",
                                     {"-DQUIL_QUERY_LEFT_GROUPS_SORT_BUFFER=4",
                                      "-DQUIL_QUERY_WHERE_GROUPS_SORT_BUFFER=4"},
                                     /*long_run=*/true),
              "failures 0\n")
        << compiler;
  }
}

// The example schemas' joins: the sensor log's readings beside their
// sensor's name (a merge join on the sensor key).
TEST(JoinSelectTest, ExampleJoinsReturnSqlitesRows) {
  const std::string schema =
      FileSystem::ReadText(std::string(QUIL_SOURCE_DIR) + "/examples/sensor_log.quil");
  EXPECT_EQ(Algorithms(schema).at("readings_between"), JoinAlgorithm::MergeJoin);
  const QueryRunner runner(schema, {LockStrategy::Pthread, 0, "gcc"}, {"readings_between"});
  ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
  QueryRunner::Options options;
  options.rows_per_table = 60;
  options.runs_per_query = 10;
  options.tiny_domains = true;
  ExpectAgreement(runner, {7, 8}, options, 20);
}

}  // namespace
}  // namespace quillmark::join_select_test
