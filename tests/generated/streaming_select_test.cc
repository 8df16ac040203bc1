// Streaming SELECTs end to end: the named queries of the fixture schemas run
// through their generated open and next functions on the flash simulator,
// compared with SQLite over the same seeded rows (support/query_runner.h
// lists the intended differences), before and after reopening the database.
// The program of each compiler and settings is built once and run with
// every seed. QUIL_DIFF_SEED=<n> replays one seed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/query/query_planner.h"
#include "core/query/select_pipeline_choice.h"
#include "emit/output/c_emitter.h"
#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/query_runner.h"
#include "support/temp_dir.h"

namespace quillmark::streaming_select_test {
namespace {

using test::CCompiler;
using test::ExpectAgreement;
using test::HaveClang;
using test::QueryRunner;

// Every access kind, parameters of every type, LIMIT as literal and as
// parameter, streamed ranking, tables larger than one scan batch.
constexpr const char* kSchema = R"(
CREATE TABLE item (
    id int32 PRIMARY KEY,
    grp uint16 NOT NULL,
    score int32,
    weight float,
    ratio double,
    code char[4] NOT NULL,
    tag char[6],
    flag bool,
    big uint64,
    small int8,
    blob varbinary(8)
);
CREATE UNIQUE INDEX ux_code ON item (code);
CREATE INDEX ix_grp_score ON item (grp, score);
CREATE INDEX ix_weight ON item (weight);
CREATE TABLE owner (id uint16 PRIMARY KEY, name char[8] NOT NULL, level uint8 RANGE(0, 9));
CREATE TABLE pet (
    id uint32 PRIMARY KEY,
    owner_id uint16 REFERENCES owner(id) ON DELETE CASCADE,
    kind char[3] NOT NULL
);
CREATE INDEX ix_pet_owner ON pet (owner_id);
QUERY all_items
    SELECT * FROM item;
QUERY by_grp
    SELECT id, score FROM item WHERE grp = @g uint16 LIMIT @n int64;
QUERY by_code
    SELECT * FROM item WHERE code = @c char[4];
QUERY by_id
    SELECT id, code, blob FROM item WHERE id = @k int32;
QUERY score_range
    SELECT id, score FROM item WHERE grp = 3 AND score > @lo int32 AND score <= @hi int64;
QUERY by_weight
    SELECT id, weight FROM item ORDER BY weight;
QUERY codes_down
    SELECT id, code FROM item ORDER BY code DESC LIMIT 7;
QUERY first_scores
    SELECT * FROM item WHERE score > @s int16 ORDER BY id LIMIT 3;
QUERY last_ids
    SELECT id FROM item ORDER BY id DESC LIMIT @n uint32;
QUERY numbered
    SELECT id, ROW_NUMBER() AS rn, RANK() AS rk FROM item WHERE flag = TRUE ORDER BY id;
QUERY numbered_limited
    SELECT id, ROW_NUMBER() AS rn FROM item WHERE score >= @s int32 ORDER BY id LIMIT @n uint64;
QUERY every_type
    SELECT id FROM item WHERE small = @a int8 OR grp = @b uint8 OR score = @c int16
        OR grp = @d uint16 OR id = @e uint32 OR big = @f uint64 OR score = @h int64
        OR ratio < @r double OR weight > @w float OR flag = @x bool OR tag = @t char[6]
        OR @v varbinary(8) IS NULL;
QUERY none_at_all
    SELECT id FROM item LIMIT 0;
QUERY some_rows
    SELECT id, grp FROM item WHERE score > -5 LIMIT 3;
QUERY coded
    SELECT id, code FROM item WHERE code LIKE "a%" AND tag IS NOT NULL;
QUERY pets_of
    SELECT * FROM pet WHERE owner_id = @o uint16;
QUERY owners
    SELECT name, level FROM owner WHERE level >= @l uint8;
)";

TEST(StreamingSelectTest, FixtureQueriesAreAllStreaming) {
  for (const auto& plan : QueryPlanner::Plan(SchemaModel::Build(kSchema))) {
    const auto flags = SelectPipelineChoice::Evaluate(plan);
    EXPECT_EQ(SelectPipelineChoice::Dispatch(plan, flags), SelectPipeline::Streaming) << plan.Query;
  }
}

TEST(StreamingSelectTest, QueriesReturnSqlitesRowsBeforeAndAfterReopening) {
  QueryRunner::Options options;
  options.rows_per_table = 320;
  const QueryRunner gcc(kSchema, {LockStrategy::Mtx, 0, "gcc"});
  ASSERT_TRUE(gcc.Built()) << gcc.BuildOutput();
  ExpectAgreement(gcc, {1, 2, 3}, options, 1000);
  if (!HaveClang()) return;
  const QueryRunner clang(kSchema, {LockStrategy::Spin, 256, "clang"});
  ASSERT_TRUE(clang.Built()) << clang.BuildOutput();
  ExpectAgreement(clang, {4}, options, 300);
}

// The example schemas' streaming queries.
TEST(StreamingSelectTest, ExampleQueriesReturnSqlitesRows) {
  const std::string examples = std::string(QUIL_SOURCE_DIR) + "/examples/";
  const struct {
    const char* file;
    std::vector<std::string> queries;
  } cases[] = {{"inventory.quil", {"stock_of_part"}}, {"settings_store.quil", {"get_setting"}}};
  QueryRunner::Options options;
  options.rows_per_table = 120;
  options.runs_per_query = 10;
  for (const auto& c : cases) {
    const QueryRunner runner(FileSystem::ReadText(examples + c.file),
                             {LockStrategy::Pthread, 0, "gcc"}, c.queries);
    ASSERT_TRUE(runner.Built()) << c.file << ":\n" << runner.BuildOutput();
    ExpectAgreement(runner, {7}, options, 1);
  }
}

constexpr const char* kSnapshotSchema = R"(
CREATE TABLE t (id uint32 PRIMARY KEY, v int32 NOT NULL, tag char[4]);
CREATE INDEX ix_v ON t (v);
QUERY all_rows
    SELECT * FROM t;
QUERY by_v
    SELECT * FROM t WHERE v = @v int32;
QUERY first_rows
    SELECT * FROM t LIMIT @n int32;
)";

// Generates the schema for the pthread strategy on a 2048-block device with
// a 64 KiB cache, builds check_source (a program of tests/generated/c) with
// every compiler and runs it once per part named.
void RunCheckProgram(const char* schema, int32_t block_size, const std::string& check_source,
                     const std::vector<std::string>& parts) {
  const SchemaModel model = SchemaModel::Build(schema);
  GeneratorConfig config;
  if (block_size > 0) config.BlockSize = block_size;
  config.BlockCount = 2048;
  config.CacheSize = 65536;
  config.LockStrategy = LockStrategy::Pthread;
  config.SchemaVersion = model.Version();
  config.SchemaChecksum = std::string(64, '0');
  test::TempDir dir;
  for (const auto& file : CEmitter::BuildFiles(model, config)) dir.Write(file.Name, file.Text);
  const std::string tests = QUIL_TEST_DIR;
  const std::string name = check_source.substr(0, check_source.size() - 2);
  for (const auto& compiler : CCompiler::Available()) {
    const std::string program = name + "_" + compiler;
    const auto run = CCompiler::BuildAndRun(
        compiler, dir.Path(),
        {"quil_block.c", "quil_records.c", "quil_runtime.c", "quil_tables.c", "quil_indexes.c",
         "quil_queries.c", tests + "/generated/c/" + check_source,
         tests + "/support/flash_sim.c"},
        {"-O0", "-I.", "-I" + tests, "-Wno-unused-function", "-pthread"}, program, {parts[0]});
    EXPECT_TRUE(run.Ok()) << compiler << " " << parts[0] << ":\n" << run.output;
    for (size_t i = 1; i < parts.size(); ++i) {
      const auto more = CCompiler::Shell("cd '" + dir.Path() + "' && ./" + program + " " + parts[i]);
      EXPECT_TRUE(more.Ok()) << compiler << " " << parts[i] << ":\n" << more.output;
    }
  }
}

// tests/generated/c/streaming_query_checks.c: snapshots while another
// thread commits (pthread strategy), and reads failing under a query.
TEST(StreamingSelectTest, SnapshotsAndReadFailures) {
  RunCheckProgram(kSnapshotSchema, 0, "streaming_query_checks.c", {"snapshot", "faults"});
}

constexpr const char* kFetchSchema = R"(
CREATE TABLE g (id uint32 PRIMARY KEY, name char[8] NOT NULL) REPLICAS 2;
CREATE TABLE t (id uint32 PRIMARY KEY, gid uint32 NOT NULL, v int32 NOT NULL, pad char[40])
    REPLICAS 2;
CREATE INDEX ix_t_v ON t (v);
QUERY t_between
    SELECT id, v, pad FROM t WHERE v >= @lo int32 AND v < @hi int32;
QUERY t_with_g
    SELECT t.id, t.v, g.name FROM t LEFT JOIN g ON t.gid = g.id WHERE t.v >= @lo int32 AND t.v < @hi int32;
)";

// tests/generated/c/leaf_hint_checks.c: the rows a range or a join fetches
// after an index entry, starting from the leaf the last fetch reached, are
// those fetched from the root, while the writer changes the table between
// them, while another thread commits, and when that leaf is damaged. Small
// blocks and a small cache: trees of a few levels whose leaves are evicted.
TEST(StreamingSelectTest, FetchesFromTheLastLeafAsFromTheRoot) {
  RunCheckProgram(kFetchSchema, 4096, "leaf_hint_checks.c", {"gets", "queries", "reader", "damage"});
}

}  // namespace
}  // namespace quillmark::streaming_select_test
