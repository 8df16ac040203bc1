/*
 * Checks the size arithmetic, text forms and name lookups of the schema model. Definitions are
 * built directly through their constructors, without parsing a schema, so each expected figure
 * follows from the arguments beside it.
 */
#include "core/model/table_def.h"

#include <gtest/gtest.h>

#include "core/model/name_compare.h"
#include "core/model/schema_model.h"

namespace quillmark::table_def_test {
namespace {

ColumnDef Column(const char* name, QuillType type, int32_t length, bool not_null) {
  return ColumnDef(name, type, length, false, not_null);
}

TEST(TableDefTest, RowByteSizeCountsTheNullBitmap) {
  // With every column NOT NULL there is no bitmap: 4 bytes for the UInt32 plus 2 for the Int16
  // make 6.
  std::vector<ColumnDef> all_not_null = {ColumnDef("id", QuillType::UInt32, 0, true, true),
                                         Column("v", QuillType::Int16, 0, true)};
  EXPECT_EQ(TableDef("t", all_not_null, {}).RowByteSize(), 6);

  std::vector<ColumnDef> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(Column("c", QuillType::UInt8, 0, false));
  EXPECT_EQ(TableDef("t", eight, {}).RowByteSize(), 1 + 8);
  // The bitmap takes one bit per column, rounded up to whole bytes, so the ninth nullable column
  // adds a second bitmap byte as well as its own data byte.
  eight.push_back(Column("c", QuillType::UInt8, 0, false));
  EXPECT_EQ(TableDef("t", eight, {}).RowByteSize(), 2 + 9);
}

TEST(TableDefTest, ColumnSizes) {
  EXPECT_EQ(Column("c", QuillType::Char, 1, true).ByteSize(), 1);
  EXPECT_EQ(Column("c", QuillType::Char, 16, true).ByteSize(), 16);
  // A VarBinary takes 8 bytes beyond its declared length, hence 108 for 100.
  EXPECT_EQ(Column("c", QuillType::VarBinary, 100, true).ByteSize(), 108);
  EXPECT_EQ(Column("c", QuillType::UInt32, 4, true).ByteSize(), 16);
  EXPECT_EQ(Column("c", QuillType::Int32, 0, true).ByteSize(), 4);
  // Sizes never wrap: a huge array stays a huge positive figure.
  EXPECT_EQ(Column("c", QuillType::UInt64, 2147483647, true).ByteSize(), 8LL * 2147483647);
}

TEST(TableDefTest, TextForms) {
  const ColumnDef id("id", QuillType::UInt32, 0, true, true);
  EXPECT_EQ(id.ToString(), "id UInt32 PK NN");
  EXPECT_EQ(Column("tags", QuillType::UInt8, 4, false).ToString(), "tags UInt8[4]");
  EXPECT_EQ(TableDef("t", {Column("a", QuillType::Int8, 0, false)}, {}).ToString(),
            "TABLE t (1 cols, PK=none)");
  EXPECT_EQ(TableDef("t", {id}, {}).ToString(), "TABLE t (1 cols, PK=id)");
  EXPECT_EQ(IndexDef("ix", "t", false, {"a", "b"}).ToString(), "INDEX ix ON t (a, b)");
  // The replica count shows up in the text only when one was given; the index above has none and
  // prints no suffix.
  EXPECT_EQ(IndexDef("ux", "t", true, {"a"}, std::nullopt, 3).ToString(),
            "UNIQUE INDEX ux ON t (a) REPLICAS 3");
  EXPECT_EQ(QueryDef("q", QueryKind::Delete, "DELETE FROM t", {}, 4).ToString(), "QUERY q (Delete)");
}

TEST(TableDefTest, LookupsIgnoreCase) {
  const TableDef table("Sensor", {ColumnDef("Id", QuillType::UInt32, 0, true, true)}, {});
  ASSERT_NE(table.FindColumn("ID"), nullptr);
  EXPECT_EQ(table.FindColumn("nope"), nullptr);
  const SchemaModel model({table}, {}, 1);
  // The result must point at the model's own element, not at a copy, so the addresses are
  // compared.
  EXPECT_EQ(model.FindTable("sensor"), &model.Tables()[0]);
  EXPECT_TRUE(NameCompare::Equal("\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"));  // été / ÉTÉ
}

}  // namespace
}  // namespace quillmark::table_def_test
