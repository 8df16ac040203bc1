/*
 * Compares the C text and the sizes that the index emitter produces for small hand-made tables
 * with exact expected values. Key columns are first resolved against their table, then encoded one
 * after another into a key buffer, and the same columns give the parameter lists of the generated
 * functions. The names of functions, macros and files come from the table and index names. The
 * last test reads whole generated sources and checks how they answer damaged entries.
 */
#include "emit/tables/index_emitter.h"

#include <gtest/gtest.h>

#include "support/sample_tables.h"

namespace quillmark::index_emitter_test {
namespace {

using test::NotNull;
using test::Nullable;

// A one-column key takes the column's own bytes only where encoding changes
// nothing: every other type needs the sign flip, the byte swap or the flag.
TEST(IndexEmitterTest, OnlyUnchangedBytesSkipTheKeyBuffer) {
  // The serialized size is the element size times the element count, with one more byte for the
  // null flag of a nullable column. The nullable array of three doubles takes 1 + 3 * 8 = 25
  // bytes.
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
    // For a direct column the key pointer is the column's own address and nothing is written.
    // Otherwise the writer receives the statements that fill _key, and these must stand ahead of
    // any use of the pointer.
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
  // The index spells its columns USERID and Code while the table declares userId and code; the
  // declared spelling decides the C names, here user_id and code.
  const auto columns = IndexEmitter::ResolveKeyColumns(table, table.Indexes()[0]);
  ASSERT_EQ(columns.size(), 2u);
  // One flag byte and two value bytes for userId, then three for code, make 6. The offsets in the
  // text below follow from this: flag at 0, value at 1, code at 3.
  EXPECT_EQ(IndexEmitter::GetSerializedKeySize(columns), 6);
  CodeWriter writer;
  IndexEmitter::EmitKeyBuild(writer, columns);
  // The null branch clears the value bytes, so that all NULLs encode alike and no uninitialised
  // stack bytes enter the key.
  EXPECT_EQ(writer.ToString(),
            "uint8_t _key[6];\n"
            "_key[0] = (user_id_is_null) ? 1U : 0U;\n"
            "if (user_id_is_null)\n{\n    memset(_key + 1, 0, 2U);\n}\n"
            "else\n{\n    quil_key_enc_i16_(_key + 1, &user_id, 1U);\n}\n"
            "quil_key_enc_char_(_key + 3, code, 3U);\n");
}


// The function prefix snake-cases the table and only lower-cases the index;
// the macros upper-case both raw names.
TEST(IndexEmitterTest, NamesFollowTheTableAndIndexAsDeclared) {
  const TableDef table("OrderItems",
                       {ColumnDef("id", QuillType::UInt64, 0, true, true),
                        NotNull("Sku", QuillType::Char, 8)},
                       {IndexDef("IX_OrderItems_Sku", "OrderItems", true, {"sku"})});
  const IndexDef& index = table.Indexes()[0];
  // The table part OrderItems becomes order_items, but the index part IX_OrderItems_Sku becomes
  // ix_orderitems_sku, without new underscores.
  EXPECT_EQ(IndexEmitter::IndexFileName(table, index), "quil_index_order_items_ix_orderitems_sku");
  EXPECT_EQ(IndexEmitter::SlotMacro(table, index), "QUIL_IDX_ORDERITEMS_IX_ORDERITEMS_SKU");
  EXPECT_EQ(IndexEmitter::OwnerMacro(table, index),
            "QUIL_OWNER_INDEX_ORDERITEMS_IX_ORDERITEMS_SKU");
  // The offset is left as an expression for the C compiler, which knows the layout of the
  // superblock: the start of index_roots plus the slot times the size of one element.
  EXPECT_EQ(IndexEmitter::IndexRootOffsetExpr(table, index),
            "(uint16_t)(offsetof(quil_superblock_t, index_roots) + "
            "(QUIL_IDX_ORDERITEMS_IX_ORDERITEMS_SKU) * "
            "sizeof(((quil_superblock_t *)0)->index_roots[0]))");
  EXPECT_EQ(IndexEmitter::EmitHeader(table, index),
            "#ifdef QUIL_DETAIL\n"
            "typedef struct { quil_raw_iter_t _raw; } quil_index_order_items_ix_orderitems_sku_iter_t;\n"
            "#endif /* QUIL_DETAIL */\n\n"
            "#ifdef QUIL_INTERNAL\n"
            "quil_status_t quil_index_order_items_ix_orderitems_sku_lookup(quil_txn_t *txn, "
            "const char *sku, uint64_t *out_pk);\n"
            "quil_status_t quil_index_order_items_ix_orderitems_sku_scan_open(quil_txn_t *txn, "
            "quil_index_order_items_ix_orderitems_sku_iter_t *iter);\n"
            "quil_status_t quil_index_order_items_ix_orderitems_sku_scan_desc_open(quil_txn_t *txn, "
            "quil_index_order_items_ix_orderitems_sku_iter_t *iter);\n"
            "quil_status_t quil_index_order_items_ix_orderitems_sku_scan_next(quil_txn_t *txn, "
            "quil_index_order_items_ix_orderitems_sku_iter_t *iter, char *out_sku, "
            "uint64_t *out_pk);\n"
            "#endif /* QUIL_INTERNAL */\n\n");
}

// Scalars by value, arrays by pointer, a flag after each nullable column,
// the primary key's out-parameter last.
TEST(IndexEmitterTest, KeyParametersPerColumnKind) {
  const TableDef table("t",
                       {ColumnDef("id", QuillType::Int16, 0, true, true),
                        NotNull("n", QuillType::UInt32), Nullable("name", QuillType::Char, 4),
                        Nullable("v", QuillType::Float, 3), Nullable("d", QuillType::Double)},
                       {IndexDef("i", "t", false, {"n", "name", "v", "d"})});
  const IndexDef& index = table.Indexes()[0];
  // An element count above zero makes a parameter an array: v, a float with count 3, is passed by
  // pointer, while the plain double d is passed by value.
  EXPECT_EQ(IndexEmitter::BuildKeyParams(table, index),
            "uint32_t n, const char *name, bool name_is_null, const float *v, bool v_is_null, "
            "double d, bool d_is_null, int16_t *out_pk");
  // Every output is a single pointer, arrays included, because the caller supplies the storage
  // that is filled.
  EXPECT_EQ(IndexEmitter::BuildKeyOutParams(table, index),
            "uint32_t *out_n, char *out_name, bool *out_name_is_null, float *out_v, "
            "bool *out_v_is_null, double *out_d, bool *out_d_is_null, int16_t *out_pk");
}

// A malformed entry is damage in every function that reads entries: none of
// them answers it as an absent key or the end of the scan.
TEST(IndexEmitterTest, MalformedEntriesAskForRepair) {
  // The same column carries a unique and a non-unique index, so the loop covers both forms of
  // generated source.
  const TableDef table("t",
                       {ColumnDef("id", QuillType::UInt32, 0, true, true),
                        NotNull("a", QuillType::Int32)},
                       {IndexDef("u", "t", true, {"a"}), IndexDef("n", "t", false, {"a"})});
  for (const auto& index : table.Indexes()) {
    const std::string source = IndexEmitter::EmitSource(table, index);
    size_t reports = 0;
    for (size_t at = source.find("QUIL_CORRUPTION_PARTIAL_RESULT"); at != std::string::npos;
         at = source.find("QUIL_CORRUPTION_PARTIAL_RESULT", at + 1)) {
      ++reports;
      // Takes the first return after the report and compares 37 characters, the length of the
      // expected statement with its semicolon. If no return followed, substr would throw and the
      // test would fail.
      const size_t next = source.find("return ", at);
      EXPECT_EQ(source.substr(next, 37), "return QUIL_ERR_CORRUPT_NEEDS_REPAIR;") << index.Name();
    }
    EXPECT_EQ(reports, 2u) << index.Name();
    // The statement must be missing from the whole source, not just from the branches that report
    // damage.
    EXPECT_EQ(source.find("return QUIL_DONE"), std::string::npos) << index.Name();
  }
}

}  // namespace
}  // namespace quillmark::index_emitter_test
