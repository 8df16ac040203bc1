#include "emit/tables/table_emitter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/model/argument_error.h"
#include "emit/output/c_emitter.h"
#include "support/sample_tables.h"

namespace quillmark {
namespace {

using test::NotNull;

// Customers (uint32 key), OrderItems (uint64 key, nine nullable columns, a
// varbinary, an index and a foreign key) and SensorLog (int16 key, slot 2).
std::map<std::string, std::string> FilesOf(const std::vector<TableDef>& tables) {
  GeneratorConfig config;
  config.BlockCount = 1024;
  config.SchemaVersion = 1;
  config.SchemaChecksum = std::string(64, 'a');
  std::map<std::string, std::string> files;
  for (auto& file : CEmitter::BuildFiles(SchemaModel(tables, {}, 1), config)) {
    files[file.Name] = file.Text;
  }
  return files;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(TableEmitterTest, EachDeclarationLandsInItsFile) {
  const auto files = FilesOf(test::SampleTablesWithSensorLog());
  struct Case {
    const char* file;
    std::string declaration;
    const char* also = "";  // a file that repeats the declaration for its own use
  };
  const Case cases[] = {
      {"quil.h", "quil_status_t quil_order_items_insert(quil_txn_t *txn, const "
                 "quil_order_items_row_t *row);"},
      {"quil.h", "quil_status_t quil_order_items_get(quil_txn_t *txn, uint64_t id, "
                 "quil_order_items_row_t *out_row);"},
      {"quil.h", "quil_status_t quil_sensor_log_delete(quil_txn_t *txn, int16_t id);"},
      {"quil.h", "quil_status_t quil_customers_upsert_auto(quil_db_t *db, const "
                 "quil_customers_row_t *row);"},
      {"quil.h", "quil_status_t quil_sensor_log_get_auto(quil_db_t *db, int16_t id, "
                 "quil_sensor_log_row_t *out_row);"},
      // The three scan prototypes stand together, without documentation.
      {"quil.h", "*/\nquil_status_t quil_sensor_log_upsert_auto(quil_db_t *db, const "
                 "quil_sensor_log_row_t *row);\n\n\nquil_status_t "
                 "quil_sensor_log_scan_open(quil_txn_t *txn, quil_sensor_log_iter_t *iter);\n"
                 "quil_status_t quil_sensor_log_scan_desc_open(quil_txn_t *txn, "
                 "quil_sensor_log_iter_t *iter);\nquil_status_t quil_sensor_log_scan_next("
                 "quil_txn_t *txn, quil_sensor_log_iter_t *iter, quil_sensor_log_row_t "
                 "*out_row);\n"},
      {"quil_internal_types.h", "typedef struct\n{\n    quil_raw_iter_t _raw;\n} "
                                "quil_order_items_iter_t;\n"},
      {"quil_internal.h", "quil_status_t quil_customers_repair_delete_by_key_(quil_db_t *db, "
                          "const uint8_t *key, uint8_t klen);"},
      {"quil_internal.h", "quil_status_t quil_internal_rebuild_index_order_items_bycustomer("
                          "quil_db_t *db, quil_block_ref_t *out_root_ref);\nquil_status_t "
                          "quil_internal_rebuild_fk_order_items_customer_id(quil_db_t *db, "
                          "quil_block_ref_t *out_root_ref);\n",
       // The rebuild dispatcher declares what it calls.
       "quil_runtime.c"},
  };
  for (const auto& c : cases) {
    for (const auto& [name, text] : files) {
      EXPECT_EQ(Count(text, c.declaration), name == c.file || name == c.also ? 1u : 0u)
          << name << " for\n" << c.declaration;
    }
  }
  // Ten documented prototypes per table, none for the scans.
  for (const auto& table : test::SampleTablesWithSensorLog()) {
    EXPECT_EQ(Count(TableEmitter::EmitHeader(table), "@brief"), 10u) << table.Name();
  }
  // Only tables with derived trees declare rebuild functions.
  EXPECT_EQ(Count(files.at("quil_internal.h"), "quil_internal_rebuild_"), 2u);
}

TEST(TableEmitterTest, EachTableReadsTheTreeOfItsOwnSlot) {
  const auto tables = test::SampleTablesWithSensorLog();
  for (size_t slot = 0; slot < tables.size(); ++slot) {
    const std::string source = TableEmitter::EmitSource(tables[slot], tables);
    for (size_t other = 0; other < tables.size(); ++other) {
      const std::string root = "sb->table_roots[" + std::to_string(other) + "]";
      EXPECT_EQ(Count(source, root) > 0, other == slot) << tables[slot].Name() << " " << root;
    }
    EXPECT_NE(source.find("table_roots) + " + std::to_string(slot) + "U * sizeof"),
              std::string::npos);
  }
  // A table equal to another in every field still gets its own slot.
  const std::vector<TableDef> twins = {tables[0], tables[0]};
  EXPECT_NE(TableEmitter::EmitSource(twins[1], twins).find("sb->table_roots[1]"), std::string::npos);
}

TEST(TableEmitterTest, OnlyVarbinaryTablesPackTheirRowsBeforeTheirReads) {
  const auto tables = test::SampleTablesWithSensorLog();
  const std::string plain = TableEmitter::EmitSource(tables[0], tables);
  EXPECT_EQ(plain.find("_pack_row_"), std::string::npos);
  const std::string packed = TableEmitter::EmitSource(tables[1], tables);
  const size_t pack = packed.find("static uint32_t quil_order_items_pack_row_(");
  const size_t unpack = packed.find("static bool quil_order_items_unpack_row_(");
  const size_t get = packed.find("quil_status_t quil_order_items_get(");
  EXPECT_TRUE(pack < unpack && unpack < get) << packed;
  EXPECT_EQ(packed.rfind("#include <string.h>\n\n", 0), 0u);
}

// The documentation is the contract the application reads: each function
// names the statuses its body gives.
TEST(TableEmitterTest, DocumentationStatesTheStatuses) {
  const auto tables = test::SampleTablesWithSensorLog();
  const std::string unsigned_key = TableEmitter::EmitHeader(tables[1]);
  const std::string signed_key = TableEmitter::EmitHeader(tables[2]);
  struct Case {
    const std::string* header;
    const char* line;
    bool present;
  };
  const Case cases[] = {
      {&unsigned_key, " * @brief Insert a row into 'OrderItems'.", true},
      {&unsigned_key,
       " * @param row Pointer to the row to insert (primary key must be non-zero, or 0 for "
       "auto-increment).",
       true},
      {&signed_key,
       " * @param row Pointer to the row to insert. All primary key values (including 0) are "
       "valid.",
       true},
      {&unsigned_key, " *         QUIL_ERR_FULL if a row asks for an automatic key", true},
      {&signed_key, " *         QUIL_ERR_FULL if a row asks for an automatic key", false},
      {&unsigned_key, "QUIL_ERR_PARAM if", true},
      {&unsigned_key, "its column's RANGE.", true},
      {&unsigned_key, "QUIL_ERR_CORRUPT_NEEDS_REPAIR", false},
      {&unsigned_key, " *         QUIL_ERR_CORRUPT if the row's overflow chain is damaged.", true},
      {&unsigned_key, " *         QUIL_ERR_NOT_FOUND if the key is absent, or its stored row is "
                      "damaged",
       true},
      {&unsigned_key, "SET NULL actions would reach deeper than their nesting bound.", true},
      {&unsigned_key, "QUIL_ERR_DUPLICATE / QUIL_ERR_NOT_FOUND are never produced", false},
      {&unsigned_key, " *         QUIL_ERR_NOT_FOUND is never produced", true},
      {&unsigned_key, "QUIL_ERR_PARAM if a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.header->find(c.line) != std::string::npos, c.present) << c.line;
  }
  EXPECT_EQ(Count(unsigned_key, "QUIL_ERR_CONSTRAINT"), 3u);
}

TEST(TableEmitterTest, KeyMacrosFollowThePrimaryKeyType) {
  const std::pair<QuillType, const char*> cases[] = {
      {QuillType::UInt8, "U8"},   {QuillType::Int8, "I8"},   {QuillType::UInt16, "U16"},
      {QuillType::Int16, "I16"},  {QuillType::UInt32, "U32"}, {QuillType::Int32, "I32"},
      {QuillType::UInt64, "U64"}, {QuillType::Int64, "I64"},
  };
  for (const auto& [type, suffix] : cases) {
    EXPECT_EQ(TableEmitter::PkKeyEncMacro(type), std::string("QUIL_KEY_ENC_") + suffix);
    EXPECT_EQ(TableEmitter::PkKeyDecMacro(type), std::string("QUIL_KEY_DEC_") + suffix);
  }
  for (const QuillType type : {QuillType::Float, QuillType::Bool, QuillType::VarBinary}) {
    try {
      TableEmitter::PkKeyEncMacro(type);
      ADD_FAILURE() << "no error";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("type", 0), 0u) << error.what();
    }
  }
}

TEST(TableEmitterTest, RebuildFunctionNames) {
  const TableDef items("OrderItems",
                       {ColumnDef("id", QuillType::UInt32, 0, true, true),
                        NotNull("OrderId", QuillType::UInt32)},
                       {IndexDef("IX_Sku", "OrderItems", false, {"OrderId"})});
  const TableDef users("userID", {ColumnDef("id", QuillType::UInt32, 0, true, true)},
                       {IndexDef("ByName", "userID", false, {"id"})});
  EXPECT_EQ(TableEmitter::IndexRebuildFnName(items, items.Indexes()[0]),
            "quil_internal_rebuild_index_order_items_ix_sku");
  EXPECT_EQ(TableEmitter::FkRebuildFnName(items, items.Columns()[1]),
            "quil_internal_rebuild_fk_order_items_order_id");
  EXPECT_EQ(TableEmitter::IndexRebuildFnName(users, users.Indexes()[0]),
            "quil_internal_rebuild_index_user_id_byname");
}

}  // namespace
}  // namespace quillmark
