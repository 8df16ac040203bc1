// UNION pipelines end to end: the named queries run through their generated
// open and next functions on the flash simulator and are compared with SQLite
// over the same seeded rows (support/query_runner.h lists the intended
// differences: whole table rows, one UNION removing duplicates for the whole
// chain), row by row in the order each pipeline promises. Rows come from
// tiny value domains with many NULLs, so that branches overlap and many rows
// are accepted by several of them. QUIL_DIFF_SEED=<n> replays one seed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/query/query_planner.h"
#include "core/query/select_pipeline_choice.h"
#include "emit/output/c_emitter.h"
#include "support/c_compiler.h"
#include "support/query_runner.h"
#include "support/temp_dir.h"

namespace quillmark::union_select_test {
namespace {

using test::CCompiler;
using test::ExpectAgreement;
using test::HaveClang;
using test::QueryRunner;

constexpr const char* kSchema = R"(
CREATE TABLE item (
    id int32 PRIMARY KEY,
    a uint8,
    b int16,
    c char[3],
    d double,
    e varbinary(4),
    f bool NOT NULL
);
CREATE INDEX ix_a ON item (a);
QUERY two_branches
    SELECT * FROM item WHERE a = 1 UNION ALL SELECT id FROM item WHERE b >= 0;
QUERY three_branches
    SELECT id FROM item WHERE a IS NULL UNION ALL SELECT * FROM item x WHERE x.b = @p int16
        UNION ALL SELECT a, b FROM item;
QUERY every_row_twice
    SELECT * FROM item UNION ALL SELECT * FROM item WHERE f = TRUE OR f = FALSE;
QUERY first_limit
    SELECT TOP 5 * FROM item WHERE f = TRUE UNION ALL SELECT * FROM item WHERE c = "a";
QUERY first_limit_param
    SELECT * FROM item WHERE a > 0 LIMIT @n int32 UNION ALL SELECT * FROM item WHERE d < 1;
QUERY trailing_limit
    SELECT * FROM item WHERE b < 0 UNION ALL SELECT * FROM item WHERE e IS NOT NULL LIMIT @n int64;
QUERY trailing_literal
    SELECT * FROM item WHERE c LIKE "a%" UNION ALL SELECT * FROM item WHERE d IS NULL LIMIT 7;
QUERY none_accepted
    SELECT * FROM item WHERE a = 200 UNION ALL SELECT * FROM item WHERE b = 30000;
)";

QueryRunner::Options Overlapping(int64_t rows) {
  QueryRunner::Options options;
  options.rows_per_table = rows;
  options.null_percent = 20;
  options.tiny_domains = true;
  return options;
}

TEST(UnionSelectTest, UnionAllWithoutOrderAppendsItsBranches) {
  for (const auto& plan : QueryPlanner::Plan(SchemaModel::Build(kSchema))) {
    const auto flags = SelectPipelineChoice::Evaluate(plan);
    EXPECT_EQ(SelectPipelineChoice::Dispatch(plan, flags), SelectPipeline::Append) << plan.Query;
  }
  const QueryRunner gcc(kSchema, {LockStrategy::Mtx, 0, "gcc"});
  ASSERT_TRUE(gcc.Built()) << gcc.BuildOutput();
  ExpectAgreement(gcc, {1, 2, 3}, Overlapping(150), 2000);
  // An empty table: every branch ends at once.
  ExpectAgreement(gcc, {4}, Overlapping(0), 0);
  if (!HaveClang()) return;
  const QueryRunner clang(kSchema, {LockStrategy::Spin, 256, "clang"});
  ASSERT_TRUE(clang.Built()) << clang.BuildOutput();
  ExpectAgreement(clang, {5}, Overlapping(150), 500);
}

// The same table under the buffered UNION pipelines.
constexpr const char* kBufferedSchema = R"(
CREATE TABLE item (
    id int32 PRIMARY KEY,
    a uint8,
    b int16,
    c char[3],
    d double,
    e varbinary(4),
    f bool NOT NULL
);
CREATE INDEX ix_a ON item (a);
QUERY merged_two
    SELECT * FROM item WHERE a = 1 UNION SELECT id FROM item WHERE b >= 0;
QUERY merged_four
    SELECT * FROM item WHERE a IS NULL UNION SELECT * FROM item x WHERE x.b = @p int16
        UNION ALL SELECT a FROM item WHERE f = TRUE UNION SELECT * FROM item WHERE c >= "a";
QUERY merged_every_row
    SELECT * FROM item UNION SELECT * FROM item WHERE d IS NULL LIMIT @n int32;
QUERY merged_first_limit
    SELECT TOP 7 * FROM item WHERE e IS NULL UNION SELECT * FROM item WHERE b < 0;
QUERY sorted_set
    SELECT * FROM item WHERE a <= 1 UNION SELECT * FROM item WHERE b IS NULL OR b > 0 ORDER BY a;
QUERY sorted_bag
    SELECT * FROM item WHERE a <= 1 UNION ALL SELECT * FROM item WHERE b IS NULL OR b > 0
        UNION ALL SELECT * FROM item WHERE f = TRUE ORDER BY c DESC, d LIMIT @n int64;
QUERY sorted_bag_trailing
    SELECT * FROM item WHERE f = TRUE UNION ALL SELECT * FROM item ORDER BY e, b DESC LIMIT 11;
QUERY sorted_first_limit
    SELECT * FROM item WHERE a = @a uint8 LIMIT 9 UNION SELECT * FROM item WHERE d > 0
        ORDER BY d DESC;
QUERY sorted_bag_limit
    SELECT * FROM item WHERE a > 0 UNION ALL SELECT * FROM item WHERE c = "a" ORDER BY f, a
        LIMIT @n int32;
QUERY sorted_set_trailing
    SELECT * FROM item WHERE b IS NULL UNION SELECT * FROM item WHERE a >= 1
        UNION SELECT * FROM item WHERE f = FALSE ORDER BY b DESC, c LIMIT @n int32;
)";

// Rows accepted by several branches, runs of equal ORDER BY keys and NULL
// keys cross every buffer and batch edge at buffers of 1, 2 and 3 rows; the
// generated size holds the whole table.
TEST(UnionSelectTest, BufferedUnionsAgreeAtEveryBufferSize) {
  for (const auto& plan : QueryPlanner::Plan(SchemaModel::Build(kBufferedSchema))) {
    const auto pipeline = SelectPipelineChoice::Dispatch(plan, SelectPipelineChoice::Evaluate(plan));
    const bool sorted = !plan.Select->OrderBy.empty();
    EXPECT_EQ(pipeline, sorted ? SelectPipeline::SortedMultiPassUnion : SelectPipeline::MultiPassUnion)
        << plan.Query;
  }
  for (const int32_t buffer : {1, 2, 3}) {
    const QueryRunner small(kBufferedSchema, {LockStrategy::Mtx, 0, "gcc", buffer});
    ASSERT_TRUE(small.Built()) << small.BuildOutput();
    ExpectAgreement(small, {static_cast<uint64_t>(10 + buffer), static_cast<uint64_t>(40 + buffer)},
                    Overlapping(40), 300);
  }
  const QueryRunner gcc(kBufferedSchema, {LockStrategy::Mtx, 0, "gcc"});
  ASSERT_TRUE(gcc.Built()) << gcc.BuildOutput();
  ExpectAgreement(gcc, {20, 21}, Overlapping(150), 2000);
  if (!HaveClang()) return;
  const QueryRunner clang(kBufferedSchema, {LockStrategy::None, 512, "clang", 2});
  ASSERT_TRUE(clang.Built()) << clang.BuildOutput();
  ExpectAgreement(clang, {22}, Overlapping(40), 300);
}

constexpr const char* kCheckSchema = R"(
CREATE TABLE t (id uint32 PRIMARY KEY, v int32 NOT NULL, tag char[4]);
QUERY halves
    SELECT * FROM t WHERE v < 3 UNION ALL SELECT * FROM t WHERE v >= 2;
QUERY merged
    SELECT * FROM t WHERE v < 3 UNION SELECT * FROM t WHERE v >= 2 UNION SELECT * FROM t WHERE id > 30;
QUERY sorted_all
    SELECT * FROM t WHERE v < 3 UNION ALL SELECT * FROM t WHERE v >= 2 ORDER BY v DESC LIMIT 30;
QUERY sorted_set
    SELECT * FROM t WHERE v < 3 UNION SELECT * FROM t WHERE v >= 1 ORDER BY tag, v;
)";

// tests/generated/c/union_query_checks.c, with the table scan wrapped so
// that any one of its calls fails, and a leaf of the table unreadable or
// damaged in every replica on the simulator. Small blocks give a table of
// a few hundred rows several leaves.
TEST(UnionSelectTest, FailedScansEndOrResume) {
  const SchemaModel model = SchemaModel::Build(kCheckSchema);
  GeneratorConfig config;
  config.BlockSize = 4096;
  config.BlockCount = 2048;
  config.CacheSize = 65536;
  config.SchemaVersion = model.Version();
  config.SchemaChecksum = std::string(64, '0');
  test::TempDir dir;
  for (const auto& file : CEmitter::BuildFiles(model, config)) dir.Write(file.Name, file.Text);
  const std::string tests = QUIL_TEST_DIR;
  // The failure sweeps and the damaged scans run long: -O1, with the
  // sanitizers or without.
  std::vector<std::string> flags = {"-O1", "-I.", "-I" + tests, "-Wno-unused-function",
                                    "-Wl,--wrap=quil_t_scan_open,--wrap=quil_t_scan_next",
                                    "-DQUIL_QUERY_MERGED_SORT_BUFFER=3",
                                    "-DQUIL_QUERY_SORTED_ALL_SORT_BUFFER=2",
                                    "-DQUIL_QUERY_SORTED_SET_SORT_BUFFER=4"};
  for (const auto& compiler : CCompiler::Available()) {
    const std::string program = "union_query_checks_" + compiler;
    const auto built = CCompiler::Build(
        compiler, dir.Path(),
        {"quil_block.c", "quil_records.c", "quil_runtime.c", "quil_tables.c", "quil_indexes.c",
         "quil_queries.c",
         tests + "/generated/c/union_query_checks.c", tests + "/support/flash_sim.c"},
        flags, program);
    ASSERT_TRUE(built.Ok()) << compiler << ":\n" << built.output;
    for (const char* mode : {"damage", "interrupted", "unreadable"}) {
      const auto run = CCompiler::Shell("cd '" + dir.Path() + "' && ./" + program + " " + mode);
      EXPECT_EQ(run.output, "failures 0\n") << compiler << " " << mode;
    }
  }
}

}  // namespace
}  // namespace quillmark::union_select_test
