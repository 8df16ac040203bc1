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
#include "support/temp_dir.h"

namespace quillmark::table_writes_test {
namespace {

using test::RuntimeBuild;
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

// The program's further files: the per-table stand-ins, the update's unique
// checks and the generated table and index code, linked with SQLite.
RuntimeBuild::Program TableWrites(const std::vector<std::string>& extra_flags) {
  return {.checks = "table_write_checks.c",
          .model = SchemaModel::Build(kRowWriteFixture),
          .logical_blocks = 1024,
          .extra_flags = extra_flags,
          .extra_sources = {"-Wl,--no-as-needed", "-lsqlite3"},
          .write_files = [](const TempDir& dir, const SchemaModel& model) {
            dir.Write("unique_update_under_test.h", UniqueUpdateCheck(model.Tables()[0]));
          }};
}

void RunGroups(const RuntimeBuild::Variant& v, const std::vector<std::string>& groups,
               const std::vector<std::string>& extra_flags) {
  RuntimeBuild::RunGroups(v, TableWrites(extra_flags), groups);
}

// Every group on gcc and clang with the C11 mutex, and on gcc without a
// lock (a write then never meets another thread), with internal asserts and
// page-aware programming.
TEST(TableWritesTest, RowChangesChecksIndexesAndTheComparisonWithSqlite) {
  const std::vector<std::string> groups = {"indexes",  "malformed", "constraints", "numbering",
                                           "dispatch", "changes",   "oracle"};
  RunGroups({LockStrategy::Mtx, 0, false, 4096, true}, groups, {});
  RunGroups({LockStrategy::None, 512, true, 4096, false}, groups, {});
}

// A second thread's insert beside an open write transaction, under the
// strategies that tell threads apart by thread-local storage and by thread
// handle. ThreadSanitizer cannot be combined with the address sanitizer of
// the suite's sanitizer build.
TEST(TableWritesTest, AnotherThreadsInsertWaitsForTheWriter) {
  const std::vector<std::string> tsan =
      QUIL_SANITIZE ? std::vector<std::string>{} : std::vector<std::string>{"-fsanitize=thread"};
  RunGroups({LockStrategy::Pthread, 0, true, 4096, false}, {"dispatch"}, tsan);
  RunGroups({LockStrategy::Spin, 512, false, 4096, false}, {"dispatch", "numbering"}, tsan);
}

}  // namespace
}  // namespace quillmark::table_writes_test
