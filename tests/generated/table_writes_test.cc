// The row insert, update, delete and upsert, their constraint checks and
// derived-tree upkeep, and the index lookups and scans, run on the RAM flash
// simulator against the emitted runtime (tests/generated/c/table_write_checks.c),
// with SQLite as the reference for random row changes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/emit/code_writer.h"
#include "core/model/schema_model.h"
#include "emit/tables/table_emitter.h"
#include "generated/row_write_fixture.h"
#include "generated/runtime_build.h"
#include "support/c_compiler.h"
#include "support/table_code_stand_ins.h"
#include "support/temp_dir.h"

namespace quillmark {
namespace {

using test::CCompiler;
using test::RuntimeBuild;
using test::TableCodeStandIns;
using test::TempDir;

// The unique checks of a row update, as the update writes them, inside a
// function of their own: update replaces existing by row.
std::string UniqueUpdateCheck(const TableDef& item) {
  CodeWriter w;
  w.Line("static quil_status_t item_update_unique_check(quil_txn_t *txn, const quil_item_row_t *row, "
         "const quil_item_row_t *existing_row)");
  w.OpenBlock("");
  w.Line("quil_item_row_t existing = *existing_row;");
  TableEmitter::EmitUniqueIndexChecks(w, item, "*row", "id", true, "existing");
  w.Line("return QUIL_OK;");
  w.CloseBlock("");
  return w.ToString();
}

struct Variant {
  LockStrategy lock;
  int32_t page_size;
  bool asserts;
  bool clang_too;
};

std::string VariantName(const Variant& v) {
  const char* locks[] = {"none", "mtx", "pthread", "spin"};
  return std::string(locks[static_cast<int>(v.lock)]) + "_page" + std::to_string(v.page_size) +
         (v.asserts ? "_asserts" : "");
}

// Builds the program once per compiler and runs each group.
void RunGroups(const Variant& v, const std::vector<std::string>& groups,
               const std::vector<std::string>& extra_flags) {
  const SchemaModel model = SchemaModel::Build(kRowWriteFixture);
  TempDir dir;
  RuntimeBuild::Write(dir, model,
                      RuntimeBuild::Config(model, v.lock, v.page_size, v.asserts, 4096, 1024),
                      "table_write_checks.c");
  dir.Write(TableCodeStandIns::kHeaderName, TableCodeStandIns::Header());
  dir.Write("table_stand_ins.c", TableCodeStandIns::Source(model.Tables()));
  dir.Write("unique_update_under_test.h", UniqueUpdateCheck(model.Tables()[0]));
  std::vector<std::string> flags = {"-I.", std::string("-I") + QUIL_TEST_DIR, "-O1",
                                    "-Wno-unused-function"};
  flags.insert(flags.end(), extra_flags.begin(), extra_flags.end());
  const std::vector<std::string> sources = {
      "quil_records.c",       "quil_block.c", "quil_tables.c", "quil_indexes.c",
      "runtime_under_test.c", "table_stand_ins.c", "rebuild_stand_ins.c",
      std::string(QUIL_TEST_DIR) + "/support/flash_sim.c",
      "-Wl,--no-as-needed",   "-lsqlite3"};
  for (const std::string& compiler : CCompiler::Available()) {
    if (compiler == "clang" && !v.clang_too) continue;
    const std::string exe = "table_writes_" + compiler;
    for (size_t k = 0; k < groups.size(); ++k) {
      const auto result =
          k == 0 ? CCompiler::BuildAndRun(compiler, dir.Path(), sources, flags, exe, {groups[k]})
                 : CCompiler::Shell("cd '" + dir.Path() + "' && ./" + exe + " " + groups[k]);
      EXPECT_TRUE(result.Ok()) << compiler << " " << VariantName(v) << " " << groups[k] << "\n"
                               << result.output;
      if (k == 0 && result.output.starts_with("build failed")) break;
    }
  }
}

// Every group on gcc and clang with the C11 mutex, and on gcc without a
// lock (a write then never meets another thread), with internal asserts and
// page-aware programming.
TEST(TableWritesTest, RowChangesChecksIndexesAndTheComparisonWithSqlite) {
  const std::vector<std::string> groups = {"indexes",  "malformed", "constraints", "numbering",
                                           "dispatch", "changes",   "oracle"};
  RunGroups({LockStrategy::Mtx, 0, false, true}, groups, {});
  RunGroups({LockStrategy::None, 512, true, false}, groups, {"-DQUIL_TEST_LOCK_NONE"});
}

// A second thread's insert beside an open write transaction, under the
// strategies that tell threads apart by thread-local storage and by thread
// handle. ThreadSanitizer cannot be combined with the address sanitizer of
// the suite's sanitizer build.
TEST(TableWritesTest, AnotherThreadsInsertWaitsForTheWriter) {
  const std::vector<std::string> tsan =
      QUIL_SANITIZE ? std::vector<std::string>{} : std::vector<std::string>{"-fsanitize=thread"};
  RunGroups({LockStrategy::Pthread, 0, true, false}, {"dispatch"}, tsan);
  RunGroups({LockStrategy::Spin, 512, false, false}, {"dispatch", "numbering"}, tsan);
}

}  // namespace
}  // namespace quillmark
