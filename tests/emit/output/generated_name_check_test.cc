/*
 * Checks that a schema is refused when the C names generated from it would clash with each other,
 * with C itself or with the database runtime. Small models are built in memory and passed to
 * GeneratedNameCheck, which reports a clash by throwing InvalidOperationError. Two helpers turn
 * that exception into its message, or into an empty string when the names pass, so refused and
 * accepted schemas are compared in the same way. Messages are compared whole, so a change of
 * wording, or of which clash is reported first, shows up here. Query parameters take a separate
 * path, because their check needs the query plans as well as the model.
 */
#include "emit/output/generated_name_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/emit/invalid_operation_error.h"
#include "core/query/query_planner.h"
#include "emit/queries/query_local_names.h"
#include "support/sample_tables.h"

namespace quillmark::generated_name_check_test {
namespace {

using test::NotNull;

ColumnDef Key() { return ColumnDef("id", QuillType::UInt32, 0, true, true); }

// Puts the id column first and the extra ones after it, so a case lists only the columns that
// matter to it. An index in the list names its table again, and that name must match the first
// argument.
TableDef Table(const char* name, std::vector<ColumnDef> extra = {}, std::vector<IndexDef> indexes = {}) {
  std::vector<ColumnDef> columns = {Key()};
  for (auto& column : extra) columns.push_back(std::move(column));
  return TableDef(name, std::move(columns), std::move(indexes));
}

// The SQL is the same for every query and may name a table the model lacks: the case with table
// query_x has no table t, yet only the name clash is expected.
QueryDef Query(const char* name, std::vector<QueryParam> parameters = {}) {
  return QueryDef(name, QueryKind::Select, "SELECT * FROM t", std::move(parameters), 9);
}

// Returns the message of the refusal, or an empty string if the check passes. The fixed texts hold
// names already taken by the runtime; by default there are none. An exception of another type is
// not caught and fails the test.
std::string ErrorOf(const SchemaModel& model, const std::vector<std::string>& fixed = {}) {
  try {
    GeneratedNameCheck::Check(model, fixed);
  } catch (const InvalidOperationError& error) {
    return error.what();
  }
  return "";
}

TEST(GeneratedNameCheckTest, NamesThatWouldNotCompileAreRefused) {
  struct Case {
    const char* name;
    // Built while the array is initialised, outside the try block of ErrorOf, so the model's
    // constructor has to accept the clashing names for the check to see them.
    SchemaModel model;
    const char* error;
  };
  // Names can meet in one form and differ in another: orderitems and OrderItems have different
  // snake case names, but their macros both read ORDERITEMS. Joining parts with underscores also
  // loses where they split, so index c on a_b and index b_c on a both give a_b_c. The order within
  // a message is fixed too: index_a_c is named before the index on table a, though table a comes
  // first in the model.
  const Case cases[] = {
      {"two tables with one C name", SchemaModel({Table("OrderItems"), Table("order_items")}, {}, 1),
       "Table 'OrderItems' and table 'order_items' both generate 'quil_order_items_insert' in the "
       "C code. Rename one of them."},
      {"tables whose macros meet", SchemaModel({Table("orderitems"), Table("OrderItems")}, {}, 1),
       "Table 'orderitems' and table 'OrderItems' both generate 'QUIL_TABLE_ORDERITEMS_ID' in the "
       "C code. Rename one of them."},
      {"table query_x and query x", SchemaModel({Table("query_x")}, {Query("x")}, 1),
       "Table 'query_x' and query 'x' both generate 'quil_query_x_row_t' in the C code. Rename "
       "one of them."},
      {"two queries with one C name", SchemaModel({Table("t")}, {Query("getAll"), Query("get_all")}, 1),
       "Query 'getAll' and query 'get_all' both generate 'quil_query_get_all' in the C code. "
       "Rename one of them."},
      {"table index_a_c and index c on a",
       SchemaModel({Table("a", {NotNull("v", QuillType::UInt8)}, {IndexDef("c", "a", false, {"v"})}),
                    Table("index_a_c")},
                   {}, 1),
       "Table 'index_a_c' and index 'c' on table 'a' both generate 'quil_index_a_c_iter_t' in the C "
       "code. Rename one of them."},
      {"index macros that meet",
       SchemaModel({Table("a_b", {NotNull("v", QuillType::UInt8)}, {IndexDef("c", "a_b", false, {"v"})}),
                    Table("a", {NotNull("v", QuillType::UInt8)}, {IndexDef("b_c", "a", false, {"v"})})},
                   {}, 1),
       "Index 'c' on table 'a_b' and index 'b_c' on table 'a' both generate 'quil_index_a_b_c_iter_t' "
       "in the C code. Rename one of them."},
      {"two columns with one C name",
       SchemaModel({Table("t", {NotNull("userId", QuillType::UInt8), NotNull("user_id", QuillType::UInt8)})},
                   {}, 1),
       "Column 'userId' of table 't' and column 'user_id' of table 't' both generate 'user_id' in "
       "the C code. Rename one of them."},
      {"varbinary length field",
       SchemaModel({Table("t", {NotNull("data", QuillType::VarBinary, 8), NotNull("data_len", QuillType::UInt8)})},
                   {}, 1),
       "Column 'data' of table 't' and column 'data_len' of table 't' both generate 'data_len' in "
       "the C code. Rename one of them."},
      {"keyword column", SchemaModel({Table("t", {NotNull("Int", QuillType::UInt8)})}, {}, 1),
       "Column 'Int' of table 't' has the C name 'int', which is a C keyword or standard macro. "
       "Rename it."},
      {"header macro column", SchemaModel({Table("t", {NotNull("bool", QuillType::Bool)})}, {}, 1),
       "Column 'bool' of table 't' has the C name 'bool', which is a C keyword or standard macro. "
       "Rename it."},
      {"foreign-key macros that meet",
       SchemaModel({Table("A_B", {ColumnDef("C", QuillType::UInt32, 0, false, true, std::nullopt,
                                            std::nullopt, std::nullopt, ForeignKeyDef("x", "id"))}),
                    Table("A", {ColumnDef("B_C", QuillType::UInt32, 0, false, true, std::nullopt,
                                          std::nullopt, std::nullopt, ForeignKeyDef("x", "id"))})},
                   {}, 1),
       "Column 'C' of table 'A_B' and column 'B_C' of table 'A' both generate 'QUIL_FK_A_B_C' in "
       "the C code. Rename one of them."},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.model), c.error) << c.name;
}

// The parameters of one planned query of table t.
std::string ParameterErrorOf(const std::string& sql) {
  // Every statement below has to work with this one table: id from Table, plus v and data. The
  // parameter list stays empty because the SQL text itself gives each parameter's type.
  const SchemaModel model(
      {Table("t", {NotNull("v", QuillType::Int32), NotNull("data", QuillType::VarBinary, 8)})},
                          {QueryDef("q", QueryKind::Select, sql, {}, 9)}, 1);
  try {
    // Planning runs inside the try block as well, so a case that expects an empty string also
    // requires that planning does not throw this error.
    GeneratedNameCheck::CheckParameters(model, QueryPlanner::Plan(model), 0);
  } catch (const InvalidOperationError& error) {
    return error.what();
  }
  return "";
}

// Builds the message for a clash with the query's own functions. The parameter is spelled as in
// the SQL and the name as in C, which differ for lookupPending and lookup_pending.
std::string Taken(const std::string& parameter, const std::string& name) {
  return "The generated functions of query 'q' and parameter '@" + parameter +
         "' of query 'q' both generate '" + name + "' in the C code. Rename one of them.";
}

TEST(GeneratedNameCheckTest, ParametersMustNotTakeTheNamesOfTheirQuerysCode) {
  struct Case {
    const char* name;
    std::string sql;
    std::string error;
  };
  // What is taken depends on the query: result is refused in an update but allowed in a select.
  // Names that begin with an underscore or quil_ are refused by their prefix alone, without a
  // second owner in the message.
  const Case cases[] = {
      {"an argument of every query function", "SELECT id FROM t WHERE id = @txn uint32",
       Taken("txn", "txn")},
      {"a local of the scan", "UPDATE t SET v = @st int32 WHERE v >= @lo int32",
       Taken("st", "st")},
      {"a field of the mutation's own transaction",
       "UPDATE t SET v = @result int32 WHERE id = @id uint32", Taken("result", "result")},
      {"mixed case that reaches a local", "SELECT id FROM t WHERE v = @lookupPending int32",
       Taken("lookupPending", "lookup_pending")},
      {"the length of a varbinary parameter",
       "UPDATE t SET data = @blob varbinary(4), v = @blob_len int32 WHERE id = @id uint32",
       "Parameter '@blob' of query 'q' and parameter '@blob_len' of query 'q' both generate "
       "'blob_len' in the C code. Rename one of them."},
      {"a keyword", "SELECT id FROM t WHERE id = @switch uint32",
       "Parameter '@switch' of query 'q' has the C name 'switch', which is a C keyword or "
       "standard macro. Rename it."},
      {"a leading underscore", "SELECT id FROM t WHERE v = @_x int32",
       "Parameter '@_x' of query 'q' has the C name '_x'; names beginning with an underscore "
       "are kept for the generated code's own variables. Rename it."},
      {"the generated code's prefix", "SELECT id FROM t WHERE id = @quil_t_row_t uint32",
       "Parameter '@quil_t_row_t' of query 'q' has the C name 'quil_t_row_t'; names beginning "
       "with quil_ are kept for the generated code. Rename it."},
      // The select's functions hold no such field, and a column's name is a
      // member of the row.
      {"a name the select does not use", "SELECT id FROM t WHERE v = @result int32", ""},
      {"a column's name", "UPDATE t SET v = @v int32 WHERE id = @id uint32", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParameterErrorOf(c.sql), c.error) << c.name;
  // Ties the check to the list of locals, so a name added there is tested without a new case. Each
  // entry must already be in its C spelling, since it is expected unchanged as both parameter and
  // C name.
  for (const auto& local : QueryLocalNames::Locals()) {
    EXPECT_EQ(ParameterErrorOf("SELECT id FROM t WHERE id = @" + local + " uint32"),
              Taken(local, local));
  }
}

TEST(GeneratedNameCheckTest, TablesMustNotTakeRuntimeNames) {
  // The taken names are found inside C text: one closes a typedef that spans several lines, the
  // other is a function in the second string. Raw becomes quil_raw_iter_t and PackLeaf becomes
  // quil_pack_leaf_insert, so each table meets one of them.
  const std::vector<std::string> runtime = {
      "typedef struct {\n    int _x;\n} quil_raw_iter_t;\nquil_status_t quil_raw_scan_open(void);\n",
      "uint16_t quil_pack_leaf_insert(uint8_t *out_buf);\n"};
  EXPECT_EQ(ErrorOf(SchemaModel({Table("Raw")}, {}, 1), runtime),
            "Table 'Raw' would generate 'quil_raw_iter_t', which the database runtime already "
            "defines. Rename it.");
  EXPECT_EQ(ErrorOf(SchemaModel({Table("PackLeaf")}, {}, 1), runtime),
            "Table 'PackLeaf' would generate 'quil_pack_leaf_insert', which the database runtime "
            "already defines. Rename it.");
}

TEST(GeneratedNameCheckTest, OrdinarySchemasPass) {
  const SchemaModel model(test::SampleTables(),
                          {Query("byCustomer", {QueryParam("customer", QuillType::UInt32),
                                                QueryParam("blob", QuillType::VarBinary, 8)})},
                          2);
  // Runtime names are present but unused by this schema, so a check that refused too much would
  // fail here. The text is bare words, without declarations around them.
  EXPECT_EQ(ErrorOf(model, {"quil_raw_iter_t quil_pack_leaf_insert QUIL_TABLE_NONE"}), "");
}

}  // namespace
}  // namespace quillmark::generated_name_check_test
