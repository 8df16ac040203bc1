// Links quil_tables.c with a check program and runs the generated repair
// dispatcher. The per-table repair deletes are the shared stand-ins, which
// record every call.

#include <gtest/gtest.h>

#include <string>

#include "support/c_compiler.h"
#include "support/generated_files.h"
#include "support/sample_tables.h"
#include "support/table_code_stand_ins.h"
#include "support/temp_dir.h"

namespace quillmark {
namespace {

using test::CCompiler;
using test::TableCodeStandIns;
using test::TempDir;

constexpr const char* kCheck = R"(#include "table_code_stand_ins.h"
#include "check.h"

struct dispatch_case
{
    quil_table_id_t table_id;
    uint8_t klen;
    quil_status_t answer;
};

/* Each table id reaches its own table's repair delete, whose status comes
 * back unchanged. */
static const struct dispatch_case routed[] = {
    {0U, 4U, QUIL_OK},
    {1U, 8U, QUIL_ERR_NOT_FOUND},
    {2U, 2U, QUIL_ERR_CORRUPT},
};

int main(void)
{
    static uint64_t storage[2];
    quil_db_t *db = (quil_db_t *)(void *)storage;
    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    size_t i;
    for (i = 0; i < sizeof(routed) / sizeof(routed[0]); ++i)
    {
        stand_in_repair_delete_status = routed[i].answer;
        CHECK(quil_repair_delete_row_(db, routed[i].table_id, key, routed[i].klen) == routed[i].answer);
        CHECK(stand_in_repair_delete_count == i + 1U);
        CHECK(stand_in_repair_deletes[i].table == routed[i].table_id);
        CHECK(stand_in_repair_deletes[i].klen == routed[i].klen);
    }
    /* Ids that name no table, and missing arguments, reach no table. */
    CHECK(quil_repair_delete_row_(db, 3, key, 4) == QUIL_ERR_PARAM);
    CHECK(quil_repair_delete_row_(db, QUIL_TABLE_NONE, key, 4) == QUIL_ERR_PARAM);
    CHECK(quil_repair_delete_row_(NULL, 0, key, 4) == QUIL_ERR_PARAM);
    CHECK(quil_repair_delete_row_(db, 0, NULL, 4) == QUIL_ERR_PARAM);
    CHECK(stand_in_repair_delete_count == 3U);
    return check_report();
}
)";

TEST(RepairDispatchTest, DeletesThroughTheTableOfTheQueuedRow) {
  // The ids and key lengths in kCheck are tied to this table list: ids 0 to 2 must name tables and
  // 3 must not. A fourth table added to the sample would make the id 3 check fail.
  const auto tables = test::SampleTablesWithSensorLog();
  TempDir dir;
  test::GeneratedFiles::Write(dir, tables);
  dir.Write(TableCodeStandIns::kHeaderName, TableCodeStandIns::Header());
  dir.Write("stand_ins.c", TableCodeStandIns::Source(tables));
  dir.Write("check.c", kCheck);
  const std::string c_dir = std::string(QUIL_TEST_DIR) + "/generated/c/";
  for (const auto& compiler : CCompiler::Available()) {
    // The row functions of quil_tables.c call the tree engine, which this check
    // does not link: the linker drops the functions nothing here calls.
    const auto run = CCompiler::BuildAndRun(
        compiler, dir.Path(), {"quil_tables.c", "stand_ins.c", "check.c"},
        {"-I" + c_dir, "-ffunction-sections", "-Wl,--gc-sections"},
        "dispatch_" + compiler);
    EXPECT_TRUE(run.Ok()) << compiler << ":\n" << run.output;
  }
}

}  // namespace
}  // namespace quillmark
