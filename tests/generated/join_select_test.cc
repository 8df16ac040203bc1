// Joins of two tables end to end: the named join queries run through their
// generated open and next functions on the flash simulator and are compared
// with SQLite over the same seeded rows, as multisets (in order where ORDER
// BY fixes it), with nullable join columns, many duplicate values and empty
// tables. A missing side is all NULL in SQL and has the primary key 0 here
// (support/query_runner.h). QUIL_DIFF_SEED=<n> replays one seed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/query/query_planner.h"
#include "core/query/select_pipeline_choice.h"
#include "emit/output/c_emitter.h"
#include "platform/file_system.h"
#include "support/query_runner.h"

namespace quillmark {
namespace {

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

}  // namespace
}  // namespace quillmark
