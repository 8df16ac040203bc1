#include "emit/tables/index_emitter.h"

#include <gtest/gtest.h>

#include "support/sample_tables.h"

namespace quillmark {
namespace {

using test::NotNull;
using test::Nullable;

// A one-column key takes the column's own bytes only where encoding changes
// nothing: every other type needs the sign flip, the byte swap or the flag.
TEST(IndexEmitterTest, OnlyUnchangedBytesSkipTheKeyBuffer) {
  const struct {
    ColumnDef column;
    bool direct;
    int64_t serialized;
  } cases[] = {
      {NotNull("a", QuillType::UInt8), true, 1},
      {NotNull("a", QuillType::Bool), true, 1},
      {Nullable("a", QuillType::UInt8), false, 2},
      {NotNull("a", QuillType::Int8), false, 1},
      {NotNull("a", QuillType::UInt16), false, 2},
      {NotNull("a", QuillType::Char, 1), false, 1},
      {NotNull("a", QuillType::UInt8, 2), false, 2},
      {Nullable("a", QuillType::Double, 3), false, 25},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IndexEmitter::IsDirectScalarKeyColumn(c.column), c.direct) << c.column.ToString();
    EXPECT_EQ(IndexEmitter::GetSerializedByteCount(c.column), c.serialized)
        << c.column.ToString();
    CodeWriter writer;
    const KeyBytes key = IndexEmitter::EmitKeyBuild(writer, {&c.column});
    EXPECT_EQ(key.pointer, c.direct ? "&a" : "_key") << c.column.ToString();
    EXPECT_EQ(writer.ToString().empty(), c.direct) << writer.ToString();
  }
}

// Columns are found ignoring case and named as declared.
TEST(IndexEmitterTest, KeyColumnsResolveToTheirDeclaredNames) {
  const TableDef table("T",
                       {ColumnDef("id", QuillType::UInt32, 0, true, true),
                        Nullable("userId", QuillType::Int16), NotNull("code", QuillType::Char, 3)},
                       {IndexDef("ix", "T", false, {"USERID", "Code"})});
  const auto columns = IndexEmitter::ResolveKeyColumns(table, table.Indexes()[0]);
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(IndexEmitter::GetSerializedKeySize(columns), 6);
  CodeWriter writer;
  IndexEmitter::EmitKeyBuild(writer, columns);
  EXPECT_EQ(writer.ToString(),
            "uint8_t _key[6];\n"
            "_key[0] = (user_id_is_null) ? 1U : 0U;\n"
            "if (user_id_is_null)\n{\n    memset(_key + 1, 0, 2U);\n}\n"
            "else\n{\n    quil_key_enc_i16_(_key + 1, &user_id, 1U);\n}\n"
            "quil_key_enc_char_(_key + 3, code, 3U);\n");
}

}  // namespace
}  // namespace quillmark
