/*
 * Builds C source text for programs that link generated code: a log of repair delete calls and one
 * function per table that fills it. The header text declares the log, and the source text includes
 * that header by kHeaderName, defines the log and routes each table's function through one static
 * recorder. Names and types in the two texts have to stay in step.
 */
#include "support/table_code_stand_ins.h"

#include "core/emit/c_name_helper.h"

namespace quillmark::test {

std::string TableCodeStandIns::Header() {
  return R"C(#ifndef TABLE_CODE_STAND_INS_H
#define TABLE_CODE_STAND_INS_H
#include "quil_internal.h"

/* One repair delete call: the table (its slot) and the key length. */
typedef struct
{
    quil_table_id_t table;
    uint8_t klen;
} stand_in_repair_delete_t;

#define STAND_IN_CALLS_MAX 64U
extern stand_in_repair_delete_t stand_in_repair_deletes[STAND_IN_CALLS_MAX];
extern uint32_t stand_in_repair_delete_count;
/* What every repair delete stand-in answers. */
extern quil_status_t stand_in_repair_delete_status;
#endif
)C";
}

std::string TableCodeStandIns::Source(const std::vector<TableDef>& tables) {
  // The counter goes on past the 64 stored entries, so after 70 calls it reads 70 and a reader
  // must stop at STAND_IN_CALLS_MAX.
  std::string text = "#include \"" + std::string(kHeaderName) + "\"\n\n" + R"C(stand_in_repair_delete_t stand_in_repair_deletes[STAND_IN_CALLS_MAX];
uint32_t stand_in_repair_delete_count;
quil_status_t stand_in_repair_delete_status = QUIL_OK;

static quil_status_t stand_in_record_repair_delete(quil_table_id_t table, uint8_t klen)
{
    if (stand_in_repair_delete_count < STAND_IN_CALLS_MAX)
    {
        stand_in_repair_deletes[stand_in_repair_delete_count].table = table;
        stand_in_repair_deletes[stand_in_repair_delete_count].klen = klen;
    }
    ++stand_in_repair_delete_count;
    return stand_in_repair_delete_status;
}
)C";
  for (size_t slot = 0; slot < tables.size(); ++slot) {
    // The index in the vector becomes the recorded table id: the third table logs 2U.
    text += "\nquil_status_t quil_" + CNameHelper::CName(tables[slot].Name()) +
            "_repair_delete_by_key_(quil_db_t *db, const uint8_t *key, uint8_t klen)\n{\n"
            "    (void)db;\n    (void)key;\n    return stand_in_record_repair_delete(" +
            std::to_string(slot) + "U, klen);\n}\n";
  }
  return text;
}

}  // namespace quillmark::test
