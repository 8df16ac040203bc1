// The generated mutation queries run on the RAM flash simulator
// (tests/generated/c/mutation_checks.c), built as an application builds
// them: the ten generated files of the schema below, compiled strictly and
// linked with the check program, the simulator and SQLite, which answers
// for the same statements over the same rows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "emit/output/c_emitter.h"
#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/query_runner.h"
#include "support/temp_dir.h"

namespace quillmark::mutation_queries_test {
namespace {

using test::CCompiler;
using test::CompileResult;
using test::TempDir;

// t: the table the queries change, with a range index on k and a unique
// index on name. d: one column per DEFAULT form. r: NOT NULL columns
// without a usable DEFAULT.
constexpr const char* kTables = R"(
CREATE TABLE t (
    id   uint32 PRIMARY KEY,
    k    int32 NOT NULL,
    c    int32,
    name char[8] NOT NULL,
    u8   uint8,
    vb   varbinary(4)
);
CREATE INDEX ix_t_k ON t (k);
CREATE UNIQUE INDEX ux_t_name ON t (name);
CREATE TABLE d (
    id    uint32 PRIMARY KEY,
    name  char[8] DEFAULT "hello",
    cut   char[4] DEFAULT "abcdefg",
    ch    char DEFAULT 65,
    quote char DEFAULT "'",
    flag  bool DEFAULT TRUE,
    dim   bool DEFAULT 0,
    arr   int16[4] DEFAULT -3,
    vb    varbinary(4),
    gone  int32 DEFAULT NULL,
    x     int32 DEFAULT 7,
    dbl   double DEFAULT 2.5,
    plain int32
);
CREATE TABLE r (id int32 PRIMARY KEY, req int32 NOT NULL, soft int32 NOT NULL DEFAULT NULL);
)";

constexpr const char* kInserts = R"(
QUERY ins_t
    INSERT INTO t (id, k, c, name, u8, vb) VALUES (@id uint32, @k int64, @c int32, @name char[4], @u8 int32, @vb varbinary(8));
QUERY ins_auto
    INSERT INTO t (k, name) VALUES (@k int32, @name char[8]);
QUERY ins_ratio
    INSERT INTO t (id, k, c, name, u8) VALUES (@id uint32, @x double, @a int32 / @b int32, "lit", @w double);
QUERY ins_knull
    INSERT INTO t (id, k, name) VALUES (@id uint32, NULL, "q");
QUERY ins_d
    INSERT INTO d (id) VALUES (@id uint32);
QUERY ins_r
    INSERT INTO r (id) VALUES (@id int32);
QUERY ins_r_soft
    INSERT INTO r (id, req) VALUES (@id int32, 1);
)";

constexpr const char* kRowChanges = R"(
QUERY ups
    UPSERT t (id, k, name) VALUES (@id uint32, @k int32, @name char[8]);
QUERY ups_nokey
    UPSERT t (k, name) VALUES (@k int32, @name char[8]);
QUERY upd_pk
    UPDATE t SET c = @c int32 WHERE id = @id uint32;
QUERY upd_pk_null
    UPDATE t SET c = NULL WHERE id = @id uint32;
QUERY upd_ux
    UPDATE t SET c = NULL, u8 = 1 WHERE name = @n char[8];
QUERY upd_u8
    UPDATE t SET u8 = @x int32 WHERE id = @id uint32;
QUERY upd_vb
    UPDATE t SET vb = @vb varbinary(8) WHERE id = @id uint32;
QUERY upd_eq0
    UPDATE t SET u8 = 99 WHERE c = 0;
QUERY upd_not
    UPDATE t SET u8 = 98 WHERE NOT (c > 3);
QUERY upd_isnull
    UPDATE t SET c = 5 WHERE c IS NULL;
QUERY upd_bump
    UPDATE t SET k = k + 10 WHERE k > 5;
QUERY upd_range
    UPDATE t SET c = c * 2 WHERE k >= @lo int32;
QUERY upd_swap
    UPDATE t SET k = c, c = k WHERE c IS NOT NULL;
QUERY upd_all
    UPDATE t SET u8 = 3;
QUERY upd_grow
    UPDATE t SET u8 = u8 + 100 WHERE u8 IS NOT NULL;
QUERY del_pk
    DELETE FROM t WHERE id = @id uint32;
QUERY del_ux
    DELETE FROM t WHERE name = @n char[8];
QUERY del_eq0
    DELETE FROM t WHERE c = 0;
QUERY del_not
    DELETE FROM t WHERE NOT (c > 3);
QUERY del_isnull
    DELETE FROM t WHERE c IS NULL;
QUERY del_k
    DELETE FROM t WHERE k >= @lo int32 AND k < @hi int32;
QUERY del_all
    DELETE FROM t;
)";

struct Settings {
  LockStrategy lock;
  int32_t page_size;
  std::string compiler;

  std::string Name() const {
    const char* locks[] = {"none", "mtx", "pthread", "spin"};
    return compiler + "_" + locks[static_cast<int>(lock)] + "_page" + std::to_string(page_size);
  }
};

// The check program of one settings, generated and built once; Run starts
// it for one group of checks.
class Program {
 public:
  Program(const TempDir& dir, const Settings& settings, const std::string& schema,
          const std::string& checks = "mutation_checks")
      : folder_(dir.Path() + "/" + settings.Name()), checks_(checks) {
    const SchemaModel model = SchemaModel::Build(schema);
    GeneratorConfig config;
    config.BlockSize = 4096;
    config.BlockCount = 512;
    config.CacheSize = 65536;
    config.ProgramPageSize = settings.page_size;
    config.LockStrategy = settings.lock;
    config.SchemaVersion = model.Version();
    config.SchemaChecksum = std::string(64, '0');
    CCompiler::Shell("mkdir -p '" + folder_ + "'");
    const auto write = [&](const std::string& name, const std::string& text) {
      dir.Write(settings.Name() + "/" + name, text);
    };
    for (const auto& file : CEmitter::BuildFiles(model, config)) write(file.Name, file.Text);
    const std::string tests = QUIL_TEST_DIR;
    // Unoptimised: with the sanitizers the runs take a few seconds, the
    // generated files' compile at -O1 several times that.
    std::vector<std::string> flags = {"-O0", "-I.", "-I" + tests};
    // The caller's short texts must be read within their bounds: every
    // build checks that under AddressSanitizer, with the flags of the
    // suite's sanitizer build, whose run then shares this compile.
    flags.insert(flags.end(), {"-fsanitize=address,undefined", "-fno-sanitize-recover=undefined",
                               "-fno-omit-frame-pointer"});
    // The row packing and some repair functions of the runtime have no
    // caller in this program.
    flags.push_back("-Wno-unused-function");
    const CompileResult built = CCompiler::BuildAndRun(
        settings.compiler, folder_,
        {"quil_block.c", "quil_records.c", "quil_runtime.c", "quil_tables.c", "quil_indexes.c",
         "quil_queries.c", tests + "/generated/c/" + checks + ".c", tests + "/support/flash_sim.c",
         "-Wl,--no-as-needed", "-lsqlite3"},
        flags, checks, {});
    built_ = built.Ok();
    output_ = built.output;
  }

  bool Built() const { return built_; }
  const std::string& Output() const { return output_; }

  CompileResult Run(const std::string& group) const {
    return CCompiler::Shell("cd '" + folder_ + "' && ./" + checks_ + " " + group);
  }

 private:
  std::string folder_;
  std::string checks_;
  std::string output_;
  bool built_ = false;
};

bool HaveClang() { return CCompiler::Installed("clang"); }

void RunGroups(const Settings& s, const std::string& schema,
               const std::vector<std::string>& groups) {
  TempDir dir;
  const Program program(dir, s, schema);
  ASSERT_TRUE(program.Built()) << s.Name() << ":\n" << program.Output();
  for (const auto& group : groups) {
    const CompileResult run = program.Run(group);
    EXPECT_TRUE(run.Ok()) << s.Name() << " " << group << ":\n" << run.output;
  }
}

std::string Schema() { return std::string(kTables) + kInserts + kRowChanges; }

bool FullSweep() {
  const char* full = std::getenv("QUIL_FULL_SWEEP");
  return full != nullptr && std::string(full) == "1";
}

// Every query beside its expectations or SQLite, on every lock strategy,
// both page variants, gcc and clang. Two of the builds also cut the power
// in one write transaction of a multi-row UPDATE and a multi-row DELETE, at
// every seventh program or erase (every one with QUIL_FULL_SWEEP=1): after
// each reboot the table holds the rows before it or after it.
TEST(MutationQueriesTest, EveryQueryOnEveryBuildAndPowerCuts) {
  const std::string cuts = FullSweep() ? "cuts all" : "cuts 7";
  const std::vector<std::pair<Settings, std::vector<std::string>>> builds = {
      {{LockStrategy::Mtx, 0, "gcc"}, {"insert", "changes", cuts}},
      {{LockStrategy::None, 256, "gcc"}, {"insert", "changes", cuts}},
      {{LockStrategy::Pthread, 256, "gcc"}, {"insert", "changes"}},
      {{LockStrategy::Spin, 0, "clang"}, {"insert", "changes"}},
  };
  for (const auto& [settings, groups] : builds) {
    if (settings.compiler == "clang" && !HaveClang()) continue;
    RunGroups(settings, Schema(), groups);
  }
}

// Integer arithmetic at the edges of every integer type
// (generated/c/arithmetic_checks.c): + - * on each column type, / and % on
// int8 and int64, a multi-row UPDATE and a DELETE whose WHERE overflows on
// a later row, a key computed by overflowing arithmetic, INSERT values, and
// SELECTs of the streaming, top-K and aggregate pipelines failing at the
// row that overflows and handing out nothing after it.
// Built with gcc and clang under the sanitizers, which report any signed
// overflow the generated code would still perform.
TEST(MutationQueriesTest, ArithmeticOutside64BitsFailsTheStatement) {
  std::string schema =
      "CREATE TABLE n (id uint32 PRIMARY KEY, i8 int8, i16 int16, i32 int32, i64 int64, "
      "u8 uint8, u16 uint16, u32 uint32, u64 uint64);\n";
  const struct {
    const char* name;
    const char* op;
    std::vector<std::string> columns;
  } operators[] = {
      {"add", "+", {"i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64"}},
      {"sub", "-", {"i8", "i32", "i64", "u8", "u64"}},
      {"mul", "*", {"i8", "i32", "i64", "u32", "u64"}},
      {"div", "/", {"i8", "i64"}},
      {"mod", "%", {"i8", "i64"}},
  };
  for (const auto& o : operators) {
    for (const auto& c : o.columns) {
      schema += "QUERY " + std::string(o.name) + "_" + c + "\n    UPDATE n SET " + c + " = " + c +
                " " + o.op + " @d int64 WHERE id = @id uint32;\n";
    }
  }
  schema += R"(QUERY bump_all
    UPDATE n SET i64 = i64 + @d int64;
QUERY drop_where
    DELETE FROM n WHERE i64 * @d int64 > 0;
QUERY key_sum
    UPDATE n SET u8 = 7 WHERE id = @a int64 + @b int64;
QUERY put
    INSERT INTO n (id, i64) VALUES (@id uint32, @a int64 * @b int64);
QUERY sel_sum
    SELECT id FROM n WHERE i64 + @d int64 > 0;
QUERY sel_key
    SELECT id FROM n WHERE id = @a int64 + @b int64;
QUERY sel_top
    SELECT id FROM n WHERE i64 * @d int64 > 0 ORDER BY i64 LIMIT 2;
QUERY sel_div
    SELECT id FROM n WHERE i64 / @d int64 < 0 OR i64 % @d int64 = 0;
QUERY sel_count
    SELECT COUNT(*) FROM n WHERE i64 - @d int64 < 0;
QUERY grp_having
    SELECT id, SUM(i64) AS s FROM n GROUP BY id HAVING SUM(i64) * @d int64 >= 0;
QUERY grp_having_sorted
    SELECT id, SUM(i64) AS s FROM n GROUP BY id HAVING SUM(i64) * @d int64 >= 0 ORDER BY id DESC;
QUERY grp_count_having
    SELECT id, COUNT(*) AS c FROM n GROUP BY id HAVING COUNT(*) + @d int64 > 1;
QUERY grp_count_arg
    SELECT id, COUNT(i64 + @d int64) AS c FROM n GROUP BY id;
QUERY grp_count_arg_sorted
    SELECT id, COUNT(i64 + @d int64) AS c FROM n GROUP BY id ORDER BY id DESC;
QUERY agg_count_arg
    SELECT COUNT(i64 * @d int64) AS c FROM n;
QUERY join_having
    SELECT a.id, SUM(b.i64) AS s FROM n a JOIN n b ON b.id = a.id GROUP BY a.id
        HAVING SUM(b.i64) * @d int64 >= 0;
QUERY join_count_arg
    SELECT a.id, COUNT(b.i64 + @d int64) AS c FROM n a JOIN n b ON b.id = a.id GROUP BY a.id;
)";
  for (const Settings& settings : {Settings{LockStrategy::Mtx, 0, "gcc"},
                                  Settings{LockStrategy::None, 256, "clang"}}) {
    if (settings.compiler == "clang" && !HaveClang()) continue;
    TempDir dir;
    const Program program(dir, settings, schema, "arithmetic_checks");
    ASSERT_TRUE(program.Built()) << settings.Name() << ":\n" << program.Output();
    const CompileResult run = program.Run("");
    EXPECT_TRUE(run.Ok()) << settings.Name() << ":\n" << run.output;
  }
}

// The example schemas' mutations with drawn parameters beside SQLite
// (support/query_runner.h): status classes and every table after each of
// them, with the examples' SELECTs run before, between and after.
// QUIL_DIFF_SEED=<n> replays one seed.
TEST(MutationQueriesTest, ExampleMutationsAgreeWithSqlite) {
  const std::string examples = std::string(QUIL_SOURCE_DIR) + "/examples/";
  const struct {
    const char* file;
    std::vector<std::string> queries;
  } cases[] = {
      {"inventory.quil", {"stock_of_part", "move_stock", "add_part"}},
      {"sensor_log.quil", {"purge_before"}},
      {"settings_store.quil", {"get_setting", "put_setting"}},
  };
  std::vector<uint64_t> seeds = {11, 12};
  if (const char* replay = std::getenv("QUIL_DIFF_SEED")) seeds = {std::strtoull(replay, nullptr, 10)};
  test::QueryRunner::Options options;
  options.rows_per_table = 60;
  options.runs_per_query = 4;
  options.runs_per_mutation = 12;
  for (const auto& c : cases) {
    const test::QueryRunner runner(FileSystem::ReadText(examples + c.file),
                                   {LockStrategy::Mtx, 0, "gcc"}, c.queries);
    ASSERT_TRUE(runner.Built()) << c.file << ":\n" << runner.BuildOutput();
    int64_t changed = 0;
    for (const uint64_t seed : seeds) {
      const test::QueryRunner::Report report = runner.Run(seed, options);
      for (const auto& failure : report.failures) ADD_FAILURE() << c.file << ": " << failure;
      EXPECT_GT(report.mutations, 0) << c.file;
      changed += report.changed;
    }
    EXPECT_GT(changed, 0) << c.file << ": no mutation changed a row";
  }
}

// Rows that reference their own table ON DELETE CASCADE, each row's parent
// drawn among the rows seeded before it: a DELETE that scans the table
// takes, with an early row, descendants the scan has not reached yet, and
// goes on past them to SQLite's rows.
TEST(MutationQueriesTest, ScanningDeleteGoesPastRowsItsCascadeTook) {
  const test::QueryRunner runner(R"(
CREATE TABLE node (
    id     int32 PRIMARY KEY,
    parent int32 REFERENCES node(id) ON DELETE CASCADE,
    w      int16
);
QUERY prune
    DELETE FROM node WHERE w > @w int16;
)",
                                 {LockStrategy::Mtx, 0, "gcc"});
  ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
  test::QueryRunner::Options options;
  options.rows_per_table = 80;
  options.runs_per_mutation = 4;
  options.tiny_domains = true;
  int64_t changed = 0;
  int64_t cascaded = 0;
  for (const uint64_t seed : test::DiffSeeds({21, 22, 23})) {
    const test::QueryRunner::Report report = runner.Run(seed, options);
    for (const auto& failure : report.failures) ADD_FAILURE() << failure;
    changed += report.changed;
    if (report.cascaded_of.count("prune") != 0) cascaded += report.cascaded_of.at("prune");
  }
  EXPECT_GT(changed, 0);
  EXPECT_GT(cascaded, 0) << "no delete took a row beyond those its WHERE named";
}

}  // namespace
}  // namespace quillmark::mutation_queries_test
