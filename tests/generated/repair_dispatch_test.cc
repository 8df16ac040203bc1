// Links quil_tables.c with a check program and runs the generated repair
// dispatcher. The per-table repair-delete functions are stubs of the check
// program: the table code that defines them is not generated yet.

#include <gtest/gtest.h>

#include <string>

#include "emit/output/c_emitter.h"
#include "support/c_compiler.h"
#include "support/sample_tables.h"
#include "support/temp_dir.h"

namespace quillmark {
namespace {

using test::CCompiler;
using test::TempDir;

constexpr const char* kCheck = R"(#include "quil_internal.h"
#include <stdio.h>

static int calls[3];
static uint8_t seen_klen;

quil_status_t quil_customers_repair_delete_by_key_(quil_db_t *db, const uint8_t *key, uint8_t klen)
{
    (void)db; (void)key; calls[0]++; seen_klen = klen; return QUIL_OK;
}
quil_status_t quil_order_items_repair_delete_by_key_(quil_db_t *db, const uint8_t *key, uint8_t klen)
{
    (void)db; (void)key; calls[1]++; seen_klen = klen; return QUIL_ERR_NOT_FOUND;
}
quil_status_t quil_log_repair_delete_by_key_(quil_db_t *db, const uint8_t *key, uint8_t klen)
{
    (void)db; (void)key; calls[2]++; seen_klen = klen; return QUIL_ERR_CORRUPT;
}

#define CHECK(cond) do { if (!(cond)) { printf("failed: %s\n", #cond); return 1; } } while (0)

int main(void)
{
    static uint64_t storage[2];
    quil_db_t *db = (quil_db_t *)(void *)storage;
    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CHECK(quil_repair_delete_row_(db, 0, key, 4) == QUIL_OK && calls[0] == 1 && seen_klen == 4);
    CHECK(quil_repair_delete_row_(db, 1, key, 8) == QUIL_ERR_NOT_FOUND && calls[1] == 1 && seen_klen == 8);
    CHECK(quil_repair_delete_row_(db, 2, key, 2) == QUIL_ERR_CORRUPT && calls[2] == 1);
    CHECK(quil_repair_delete_row_(db, 3, key, 4) == QUIL_ERR_PARAM);
    CHECK(quil_repair_delete_row_(db, QUIL_TABLE_NONE, key, 4) == QUIL_ERR_PARAM);
    CHECK(quil_repair_delete_row_(NULL, 0, key, 4) == QUIL_ERR_PARAM);
    CHECK(quil_repair_delete_row_(db, 0, NULL, 4) == QUIL_ERR_PARAM);
    CHECK(calls[0] == 1 && calls[1] == 1 && calls[2] == 1);
    printf("ok\n");
    return 0;
}
)";

TEST(RepairDispatchTest, DeletesThroughTheTableOfTheQueuedRow) {
  auto tables = test::SampleTables();
  tables.push_back(TableDef("Log", {ColumnDef("id", QuillType::UInt16, 0, true, true)}, {}));
  const SchemaModel model(tables, {}, 2);
  GeneratorConfig config;
  config.BlockCount = 1024;
  config.SchemaVersion = 2;
  config.SchemaChecksum = std::string(64, '0');
  TempDir dir;
  for (const auto& file : CEmitter::BuildFiles(model, config)) dir.Write(file.Name, file.Text);
  dir.Write("check.c", kCheck);
  for (const auto& compiler : CCompiler::Available()) {
    const auto run = CCompiler::BuildAndRun(compiler, dir.Path(), {"quil_tables.c", "check.c"}, {},
                                            "dispatch_" + compiler);
    EXPECT_EQ(run.output, "ok\n") << compiler;
    EXPECT_TRUE(run.Ok()) << compiler;
  }
}

}  // namespace
}  // namespace quillmark
