// Text-level rules of the derived-tree layer of quil_runtime.c: the rebuild
// names shared with the table code, the prototypes and case labels per
// schema, and the order of the pieces. Their behaviour is checked on the
// flash simulator (tests/generated/derived_tree_checks_test.cc).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/emit/code_writer.h"
#include "core/model/schema_model.h"
#include "emit/runtime/derived_tree_names.h"
#include "emit/runtime/runtime_emitter.h"
#include "emit/tables/table_emitter.h"

namespace quillmark::runtime_emitter_derived_trees_test {
namespace {

// Parses the schema and renders only the repair helpers for its tables. The model is declared
// before the emitter and so outlives it, which matters if the emitter keeps a reference to the
// tables.
std::string DispatchText(const std::string& schema) {
  const SchemaModel model = SchemaModel::Build(schema);
  GeneratorConfig config;
  config.BlockCount = 1024;
  RuntimeEmitter emitter(CodeWriter(), model.Tables(), config);
  emitter.EmitDerivedIndexRepairHelpers();
  return emitter.Writer().ToString();
}

// Each piece found after the one before it.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& pieces) {
  size_t at = 0;
  for (const std::string& piece : pieces) {
    const size_t found = text.find(piece, at);
    // A fatal assertion returns from this helper only; the calling test runs on. The helper has to
    // return void for ASSERT_NE to compile.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    // The next search starts past the end of this match, so pieces cannot overlap, and a piece
    // listed twice must occur twice.
    at = found + piece.size();
  }
}

TEST(RuntimeEmitterDerivedTreesTest, NamesAreTheTableCodesNames) {
  // The first table refers to the second before it is declared, so the foreign key has to resolve
  // forward. The mixed spellings, OrderItems against userID and IX_Sku against ByName, are there
  // to tell the naming rules apart.
  const SchemaModel model = SchemaModel::Build(R"(
CREATE TABLE OrderItems (id uint32 PRIMARY KEY, OrderId uint32 NOT NULL REFERENCES userID(id));
CREATE TABLE userID (id uint32 PRIMARY KEY, name uint32);
CREATE INDEX IX_Sku ON OrderItems (OrderId);
CREATE INDEX ByName ON userID (name);
)");
  const TableDef& items = model.Tables()[0];
  const TableDef& users = model.Tables()[1];
  struct Case {
    std::string runtime;
    std::string tables;
    std::string expected;
  };
  // Table and column names are split at their capitals, so OrderItems becomes order_items and
  // userID becomes user_id, while index names are only lowercased: ByName gives byname, not
  // by_name.
  const Case cases[] = {
      {DerivedTreeNames::IndexRebuildFnName(items, items.Indexes()[0]),
       TableEmitter::IndexRebuildFnName(items, items.Indexes()[0]),
       "quil_internal_rebuild_index_order_items_ix_sku"},
      {DerivedTreeNames::FkRebuildFnName(items, items.Columns()[1]),
       TableEmitter::FkRebuildFnName(items, items.Columns()[1]),
       "quil_internal_rebuild_fk_order_items_order_id"},
      {DerivedTreeNames::IndexRebuildFnName(users, users.Indexes()[0]),
       TableEmitter::IndexRebuildFnName(users, users.Indexes()[0]),
       "quil_internal_rebuild_index_user_id_byname"},
  };
  // Both builders are held to a literal rather than to each other, so a change made to both alike
  // still fails.
  for (const Case& c : cases) {
    EXPECT_EQ(c.runtime, c.expected);
    EXPECT_EQ(c.tables, c.expected);
  }
  // The slot macros follow another rule than the function names: the parts are uppercased without
  // splitting, so userID gives USERID here but user_id above. The value is the array's offset in
  // the superblock plus the slot number times the size of one element.
  EXPECT_EQ(DerivedTreeNames::IndexRootOffsetCase(users.Indexes()[0], users),
            "(uint16_t)(offsetof(quil_superblock_t, index_roots) + (QUIL_IDX_USERID_BYNAME) * "
            "sizeof(((quil_superblock_t *)0)->index_roots[0]))");
  EXPECT_EQ(DerivedTreeNames::FkRootOffsetCase(items.Columns()[1], items),
            "(uint16_t)(offsetof(quil_superblock_t, fk_roots) + (QUIL_FK_ORDERITEMS_ORDERID) * "
            "sizeof(((quil_superblock_t *)0)->fk_roots[0]))");
}

TEST(RuntimeEmitterDerivedTreesTest, SchemaWithoutDerivedTreesHasNoPrototypesAndNoSwitch) {
  const std::string text = DispatchText(R"(
CREATE TABLE a (id uint32 PRIMARY KEY, v uint32);
CREATE TABLE b (id uint16 PRIMARY KEY);
)");
  EXPECT_EQ(text.find("quil_internal_rebuild_"), std::string::npos);
  EXPECT_EQ(text.find("switch"), std::string::npos);
  // The second piece lets nothing stand between the predicate's closing brace and the next
  // comment, where prototypes would go. With no tree to rebuild, the function clears the new root
  // and sets QUIL_ERR_CORRUPT, then meets the same status test as any other result.
  ExpectInOrder(text, {"static bool quil_root_sb_offset_is_derived_(uint16_t root_sb_offset)\n{",
                       "}\n\n/* Rebuilds the derived tree",
                       "static quil_status_t quil_rebuild_derived_root_locked_(",
                       "    memset(&new_root_ref, 0, sizeof(new_root_ref));\n"
                       "    st = QUIL_ERR_CORRUPT;\n    if (st != QUIL_OK)\n"});
}

TEST(RuntimeEmitterDerivedTreesTest, PrototypesAndCasesPerTableIndexesFirst) {
  // Parent has an index and no foreign key, and Child has an index and two foreign keys with a
  // plain column between them. The expected order is thus both indexes in table order, then
  // Child's keys in column order.
  const std::string text = DispatchText(R"(
CREATE TABLE Parent (id uint32 PRIMARY KEY, v uint32);
CREATE TABLE Child (id uint32 PRIMARY KEY, ParentId uint32 REFERENCES Parent(id), w uint32,
                    OtherId uint32 REFERENCES Parent(id));
CREATE INDEX ByV ON Parent (v);
CREATE INDEX ByW ON Child (w);
)");
  const std::string proto = "(quil_db_t *db, quil_block_ref_t *out_root_ref);\n";
  // The first piece is one unbroken string, so the four prototypes must stand on adjacent lines.
  // The cases after it need only keep their order; just the first is checked through to its break.
  // An offset that matches no case ends in QUIL_ERR_CORRUPT.
  ExpectInOrder(
      text, {"}\n\nquil_status_t quil_internal_rebuild_index_parent_byv" + proto +
                 "quil_status_t quil_internal_rebuild_index_child_byw" + proto +
                 "quil_status_t quil_internal_rebuild_fk_child_parent_id" + proto +
                 "quil_status_t quil_internal_rebuild_fk_child_other_id" + proto +
                 "\n/* Rebuilds",
             "    switch (root_sb_offset)\n    {\n",
             "        case (uint16_t)(offsetof(quil_superblock_t, index_roots) + (QUIL_IDX_PARENT_BYV)",
             ":\n            st = quil_internal_rebuild_index_parent_byv(db, &new_root_ref);\n"
             "            break;\n",
             "(QUIL_IDX_CHILD_BYW)", "quil_internal_rebuild_index_child_byw(db, &new_root_ref);",
             "(QUIL_FK_CHILD_PARENTID)", "quil_internal_rebuild_fk_child_parent_id(db, &new_root_ref);",
             "(QUIL_FK_CHILD_OTHERID)", "quil_internal_rebuild_fk_child_other_id(db, &new_root_ref);",
             "        default:\n            st = QUIL_ERR_CORRUPT;\n            break;\n    }\n"});
}

TEST(RuntimeEmitterDerivedTreesTest, PiecesInOrder) {
  const std::string text = DispatchText(R"(
CREATE TABLE t (id uint32 PRIMARY KEY, v uint32);
CREATE INDEX by_v ON t (v);
)");
  // The one index gives the schema a single rebuild prototype, which has to come before the
  // function that calls it. An index name already in lower case with an underscore, by_v, passes
  // through unchanged.
  ExpectInOrder(text, {"static quil_status_t quil_retire_replaced_tree_(",
                       "static bool quil_root_sb_offset_is_derived_(uint16_t root_sb_offset)",
                       "quil_status_t quil_internal_rebuild_index_t_by_v(",
                       "static quil_status_t quil_rebuild_derived_root_locked_(quil_txn_t *txn, "
                       "uint16_t root_sb_offset)",
                       "void quil_enqueue_derived_rebuild_(quil_db_t *db, uint16_t root_sb_offset)",
                       "static void quil_flag_tree_corrupt_for_repair_(quil_db_t *db, uint16_t "
                       "owner_id)",
                       "quil_status_t quil_derived_lookup_with_rebuild(quil_txn_t *txn, uint16_t "
                       "root_sb_offset, uint8_t replica_count, const void *key, uint32_t key_len, "
                       "void *out_val, uint32_t val_capacity, uint32_t *out_len, uint16_t owner_id)",
                       "quil_status_t quil_derived_insert_msg_with_rebuild(quil_txn_t *txn, "
                       "uint16_t root_sb_offset, uint8_t msg_type, const void *key, uint32_t "
                       "key_len, const void *val, uint32_t val_len, uint8_t replica_count, "
                       "uint16_t owner_id)"});
}

}  // namespace
}  // namespace quillmark::runtime_emitter_derived_trees_test
