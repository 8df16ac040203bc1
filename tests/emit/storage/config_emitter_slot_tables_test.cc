/*
 * Checks the C arrays that describe tables, indexes and foreign keys by slot: whether a slot is
 * live, how many replicas it has overall and per schema version, and how many slots each version
 * counts. One test compares the full text and two look at its edge cases. The last two call the
 * steps beneath it, from tables to slots, from slots to replica counts per version, and from such
 * rows to one printed array.
 */
#include <gtest/gtest.h>

#include <string>

#include "emit/storage/config_emitter.h"
#include "support/sample_tables.h"

namespace quillmark::config_emitter_slot_tables_test {
namespace {

// Big has 3 replicas while its index asks for 4, which lets the expected text show whose count
// wins. No foreign key exists, so that kind runs through the empty case.
std::vector<TableDef> TwoTables() {
  return {TableDef("Big", {ColumnDef("id", QuillType::UInt32, 0, true, true)},
                   {IndexDef("byId", "Big", false, {"id"}, std::nullopt, 4)}, 0, 3),
          TableDef("small", {ColumnDef("id", QuillType::UInt32, 0, true, true)}, {}, 0, 1)};
}

TEST(SlotTablesTest, ThreeVersionsOfTwoTables) {
  // The same tables stand for all three versions, so the v1 to v3 rows repeat. The last row of an
  // array goes without a comma.
  EXPECT_EQ(
      ConfigEmitter::EmitSource(TwoTables(), 3),
      "\n"
      "const uint8_t quil_table_live_[QUIL_SB_TABLE_CAPACITY] =\n"
      "{\n"
      "    1U, 1U\n"
      "};\n"
      "\n"
      "const uint8_t quil_index_live_[QUIL_SB_INDEX_CAPACITY] =\n"
      "{\n"
      "    1U\n"
      "};\n"
      "\n"
      "const uint8_t quil_fk_live_[QUIL_SB_FK_CAPACITY] =\n"
      "{\n"
      "    0U\n"
      "};\n"
      "\n"
      "const uint8_t quil_table_replicas_[QUIL_SB_TABLE_CAPACITY] =\n"
      "{\n"
      "    3U, 1U\n"
      "};\n"
      "\n"
      // The index follows its table, not its own REPLICAS 4.
      "const uint8_t quil_index_replicas_[QUIL_SB_INDEX_CAPACITY] =\n"
      "{\n"
      "    3U\n"
      "};\n"
      "\n"
      "const uint8_t quil_fk_replicas_[QUIL_SB_FK_CAPACITY] =\n"
      "{\n"
      "    1U\n"
      "};\n"
      "\n"
      "const uint8_t "
      "quil_table_replicas_by_version_[QUIL_SB_MAX_SCHEMA_VERSION][QUIL_SB_TABLE_CAPACITY] =\n"
      "{\n"
      "    /* v1 */ { 3U, 1U },\n"
      "    /* v2 */ { 3U, 1U },\n"
      "    /* v3 */ { 3U, 1U }\n"
      "};\n"
      "\n"
      "const uint8_t "
      "quil_index_replicas_by_version_[QUIL_SB_MAX_SCHEMA_VERSION][QUIL_SB_INDEX_CAPACITY] =\n"
      "{\n"
      "    /* v1 */ { 3U },\n"
      "    /* v2 */ { 3U },\n"
      "    /* v3 */ { 3U }\n"
      "};\n"
      "\n"
      "const uint8_t "
      "quil_fk_replicas_by_version_[QUIL_SB_MAX_SCHEMA_VERSION][QUIL_SB_FK_CAPACITY] =\n"
      "{\n"
      "    /* v1 */ { 1U },\n"
      "    /* v2 */ { 1U },\n"
      "    /* v3 */ { 1U }\n"
      "};\n"
      "\n"
      // Raw slot counts: no foreign key writes 0U, though its capacity is 1.
      "const quil_sb_sizes_t quil_sb_sizes_by_version_[QUIL_SB_MAX_SCHEMA_VERSION] =\n"
      "{\n"
      "    /* v1 */ { 2U, 1U, 0U },\n"
      "    /* v2 */ { 2U, 1U, 0U },\n"
      "    /* v3 */ { 2U, 1U, 0U }\n"
      "};\n"
      "\n");
}

TEST(SlotTablesTest, VersionZeroStillGetsOneRow) {
  // Version 0 is raised to one row. The arrays would otherwise have no elements, which standard C
  // does not allow.
  const std::string text = ConfigEmitter::EmitSource(TwoTables(), 0);
  EXPECT_NE(text.find("    /* v1 */ { 2U, 1U, 0U }\n};"), std::string::npos) << text;
  EXPECT_EQ(text.find("/* v2 */"), std::string::npos);
  EXPECT_EQ(ConfigEmitter::BuildPerVersionSizes(TwoTables(), 0).size(), 1u);
}

TEST(SlotTablesTest, NoTablesGivesOneElementPerArray) {
  // With nothing to list, the filler element depends on the array: 0U for live, 1U for replicas.
  // The sizes row keeps the true counts of zero.
  const std::string text = ConfigEmitter::EmitSource({}, 1);
  EXPECT_NE(text.find("quil_table_live_[QUIL_SB_TABLE_CAPACITY] =\n{\n    0U\n};"),
            std::string::npos);
  EXPECT_NE(text.find("quil_table_replicas_[QUIL_SB_TABLE_CAPACITY] =\n{\n    1U\n};"),
            std::string::npos);
  EXPECT_NE(text.find("{\n    /* v1 */ { 0U, 0U, 0U }\n};"), std::string::npos);
}

TEST(SlotTablesTest, SlotsAndReplicaRows) {
  const auto tables = test::SampleTables();
  const SuperblockSlots slots = SuperblockSlots::FromTables(tables);
  ASSERT_EQ(slots.Tables, (std::vector<std::string>{"Customers", "OrderItems"}));
  ASSERT_EQ(slots.Indexes.size(), 1u);
  EXPECT_EQ(slots.Indexes[0].TableName, "OrderItems");
  EXPECT_EQ(slots.Indexes[0].IndexName, "byCustomer");
  ASSERT_EQ(slots.ForeignKeys.size(), 1u);
  EXPECT_EQ(slots.ForeignKeys[0].ColumnName, "customerId");

  // A slot whose table is not among the tables counts 1 replica; names match
  // ignoring case.
  SuperblockSlots other = slots;
  other.Tables = {"CUSTOMERS", "gone"};
  const auto rows = ConfigEmitter::BuildDefaultPerVersionReplicaCounts(tables, other, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Tables, (std::vector<int32_t>{3, 1}));
  // OrderItems is no longer in other.Tables, yet its index and foreign key still get 2: the table
  // name held in the slot is looked up among the tables passed in, not among the table slots.
  EXPECT_EQ(rows[1].Indexes, (std::vector<int32_t>{2}));
  EXPECT_EQ(rows[1].ForeignKeys, (std::vector<int32_t>{2}));
  EXPECT_EQ(ConfigEmitter::BuildDefaultPerVersionReplicaCounts(tables, {}, 0).size(), 1u);
}

TEST(SlotTablesTest, ByVersionRowsFillShortRowsAndRaiseZeroes) {
  CodeWriter writer;
  // With a width of 2, the 0 in the first row is raised to 1. In the second row -1 becomes 1, and
  // the missing second value is filled with 1.
  const std::vector<ConfigEmitter::VersionReplicas> rows = {{{2, 0}, {}, {}}, {{-1}, {}, {}}};
  // The selector returns a reference to one of the three lists of a row, so the same routine can
  // print tables, indexes or foreign keys. The names a_, V and C go into the text as given.
  ConfigEmitter::EmitReplicaByVersionArray(
      writer, "a_", "V", "C", rows, 2,
      [](const ConfigEmitter::VersionReplicas& r) -> const auto& { return r.Tables; });
  EXPECT_EQ(
      writer.ToString(),
      "const uint8_t a_[V][C] =\n{\n    /* v1 */ { 2U, 1U },\n    /* v2 */ { 1U, 1U }\n};\n\n");
}

}  // namespace
}  // namespace quillmark::config_emitter_slot_tables_test
