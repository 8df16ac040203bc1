// The texts of table accesses that callers lay out around them: iterator
// types, pending flags, the open calls per access kind, the index names
// that scans reach the index tree by, and the ordered scan's out variables.
// Their behaviour is checked on the simulator (tests/generated/
// access_paths_test.cc).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/emit/code_writer.h"
#include "core/model/schema_model.h"
#include "core/query/query_planner.h"
#include "emit/queries/query_emitter.h"
#include "emit/tables/index_names.h"

namespace quillmark::access_emission_test {
namespace {

// Pins the C text that the query emitter writes for opening and naming table accesses. Both tests
// build a schema model from this one table with its two indexes. The first plans the query, takes
// the planned access as a template and overwrites its kind, mode, index and direction for each
// case, then compares iterator type, pending flag and open text. The second leaves the planner out
// and asks for names, temporary variables and argument lists straight from the table and index
// definitions.
constexpr const char* kSchema =
    "CREATE TABLE orderItems (\n"
    "    id uint32 PRIMARY KEY,\n"
    "    cust uint16 NOT NULL,\n"
    "    code char[4],\n"
    "    qty int16\n"
    ");\n"
    "CREATE INDEX byCust ON orderItems (cust, code, qty);\n"
    "CREATE UNIQUE INDEX byCode ON orderItems (code);\n"
    "QUERY q\n"
    "    SELECT * FROM orderItems WHERE cust = @c uint16 AND code > \"ab\";\n";

struct OpenCase {
  TableAccessKind kind;
  IndexAccessMode mode;
  // Looked up by name among the table's indexes; a name that matches neither leaves the access
  // without an index.
  const char* index;
  bool descending;
  // Holds no value for the two lookup cases, which set a pending flag instead of opening an
  // iterator.
  std::optional<std::string> iterator_type;
  const char* open_contains;  // empty: the open is the pending flag alone
};

TEST(AccessEmissionTest, IteratorTypesPendingFlagsAndOpenCalls) {
  const SchemaModel model = SchemaModel::Build(kSchema);
  const QueryPlan plan = QueryPlanner::Plan(model).at(0);
  const std::vector<OpenCase> cases = {
      {TableAccessKind::FullScan, IndexAccessMode::None, "", false, "quil_order_items_iter_t",
       "quil_status_t _open_st = quil_order_items_scan_open(txn, &iter->_scan);"},
      {TableAccessKind::FullScan, IndexAccessMode::None, "", true, "quil_order_items_iter_t",
       "quil_status_t _open_st = quil_order_items_scan_desc_open(txn, &iter->_scan);"},
      {TableAccessKind::PrimaryKeyLookup, IndexAccessMode::None, "", false, std::nullopt, ""},
      {TableAccessKind::Index, IndexAccessMode::UniqueLookup, "byCode", false, std::nullopt, ""},
      {TableAccessKind::Index, IndexAccessMode::OrderedScan, "byCust", true,
       "quil_index_order_items_bycust_iter_t",
       "quil_status_t _open_st = quil_index_order_items_bycust_scan_desc_open(txn, "
       "&iter->_scan);"},
      {TableAccessKind::Index, IndexAccessMode::PrefixScan, "byCust", false, "quil_prefix_iter_t",
       "quil_prefix_scan_open(txn, (_prefix_key_none) ? &_no_root : "
       "&txn->sb->index_roots[QUIL_IDX_ORDERITEMS_BYCUST], "
       "quil_sb_index_replica_count_(txn->sb->schema_version, QUIL_IDX_ORDERITEMS_BYCUST),\n"
       "            (uint16_t)(offsetof(quil_superblock_t, index_roots) + (QUIL_IDX_ORDERITEMS_BYCUST) "
       "* sizeof(((quil_superblock_t *)0)->index_roots[0])), QUIL_OWNER_INDEX_ORDERITEMS_BYCUST, "
       "_prefix_key, (uint8_t)(2U), &iter->_scan);"},
      {TableAccessKind::Index, IndexAccessMode::RangeScan, "byCust", false, "quil_range_iter_t",
       "QUIL_OWNER_INDEX_ORDERITEMS_BYCUST, _range_lower_key, (uint8_t)(_range_lower_key_len), "
       "_range_lower_key_inclusive, _range_lower_key_has,\n"
       "            _range_upper_key_flag, (uint8_t)(3U), true, true, &iter->_scan);"},
  };
  for (const OpenCase& c : cases) {
    // Copied afresh for each case, so that overrides made for one case cannot leak into the next.
    TableAccess access = plan.Accesses.at(0);
    access.Kind = c.kind;
    access.Mode = c.mode;
    access.Descending = c.descending;
    // Must come before the search: otherwise a full scan or primary key case would keep whatever
    // index the planner chose.
    access.Index.reset();
    for (const auto& index : access.Table->Indexes()) {
      if (index.Name() == c.index) access.Index = index;
    }
    // The planned access can carry bounds from the condition on code. The prefix case drops them,
    // while the range case keeps them for its lower and upper key arguments.
    if (c.mode == IndexAccessMode::PrefixScan) access.UpperBound.reset();
    if (c.mode == IndexAccessMode::PrefixScan) access.LowerBound.reset();
    SCOPED_TRACE(std::string(c.index) + " " + std::to_string(static_cast<int>(c.mode)));
    EXPECT_EQ(QueryEmitter::GetAccessIteratorType(access), c.iterator_type);
    EXPECT_EQ(QueryEmitter::AccessNeedsLookupPending(access), c.open_contains[0] == '\0');
    CodeWriter writer;
    // The block is opened but not closed, which is why the exact text expected below starts with a
    // brace, is indented by four spaces and has no closing brace.
    writer.OpenBlock("");
    QueryHelpers helpers;
    QueryEmitter::EmitSelectAccessOpen(writer, access, "iter->_scan", "iter->_lookup_pending",
                                       "txn", RowVarMap(), "iter->", plan, helpers);
    const std::string text = writer.ToString();
    if (c.open_contains[0] == '\0') {
      // The key is read at the first next: the open is one line.
      EXPECT_EQ(text, "{\n    iter->_lookup_pending = true;\n");
    } else {
      // Only a part is searched for, so the text around the open call can change without touching
      // this case.
      EXPECT_NE(text.find(c.open_contains), std::string::npos) << text;
      // The outer brace stands at column zero, so this match needs a further, indented block
      // around the open.
      EXPECT_NE(text.find("    {\n"), std::string::npos) << text;
    }
  }
}

TEST(AccessEmissionTest, IndexNamesAndOrderedScanOutVariables) {
  const SchemaModel model = SchemaModel::Build(kSchema);
  const TableDef& table = model.Tables().at(0);
  const IndexDef& by_cust = table.Indexes().at(0);
  // Macro and owner names put the table name in capitals without a separator (ORDERITEMS), while
  // the function and type names in the first test split it (order_items).
  EXPECT_EQ(QueryEmitter::BuildIndexRootMacro(table, by_cust), "QUIL_IDX_ORDERITEMS_BYCUST");
  EXPECT_EQ(QueryEmitter::BuildIndexRootOffsetExpr("QUIL_IDX_ORDERITEMS_BYCUST"),
            IndexNames::RootOffset("QUIL_IDX_ORDERITEMS_BYCUST"));
  EXPECT_EQ(IndexNames::For(table, by_cust).owner, "QUIL_OWNER_INDEX_ORDERITEMS_BYCUST");
  CodeWriter writer;
  QueryEmitter::EmitIndexScanTempDeclarations(writer, table, by_cust);
  // cust is NOT NULL and gets no flag; code and qty are nullable, so each gets one that starts as
  // false.
  EXPECT_EQ(writer.ToString(),
            "uint16_t _idx_cust;\n"
            "char _idx_code[4];\n"
            "bool _idx_code_is_null = false;\n"
            "int16_t _idx_qty;\n"
            "bool _idx_qty_is_null = false;\n");
  // Arguments follow the index column order, each flag right after its value. The names must equal
  // those declared above, and the char array goes without an ampersand because it already decays
  // to a pointer.
  EXPECT_EQ(QueryEmitter::BuildIndexScanNextArgList(table, by_cust),
            "&_idx_cust, _idx_code, &_idx_code_is_null, &_idx_qty, &_idx_qty_is_null");
}

}  // namespace
}  // namespace quillmark::access_emission_test
