// Column references to accesses, declared columns, NULL tests and row
// variables.

#include <gtest/gtest.h>

#include <string>

#include "emit/queries/query_emitter.h"
#include "query_test_schema.h"

namespace quillmark::column_resolution_test {
namespace {

// Checks how a column reference is tied to one access of a two-table join and to the C variable
// that holds its row. Ref builds references with or without a qualifier, and a null qualifier
// means an unqualified column. One plan is resolved against three row maps: one with names and a
// default, one with a default only, and an empty one.
ColumnRefExpr Ref(const char* qualifier, const char* column) {
  return ColumnRefExpr(qualifier ? std::optional<std::string>(qualifier) : std::nullopt, column);
}

TEST(ColumnResolutionTest, NullTestsAndRowVariables) {
  const QueryPlan join =
      test::PlanQuery("SELECT * FROM Customer c LEFT JOIN OrderLine ON OrderLine.customer_id = c.id");
  // Asserted rather than expected, because the second access is addressed by position further
  // down.
  ASSERT_EQ(join.Accesses.size(), 2u);
  RowVarMap rows;
  rows.Set("c", "outer");
  rows.Set("orderline", "inner");  // keys compare ignoring case
  rows.Set("", "outer");
  RowVarMap default_only;
  default_only.Set("", "iter->_outer_row");
  const RowVarMap none;
  struct Case {
    const char* what;
    ColumnRefExpr column;
    // A reference, so the maps above must outlive the case table.
    const RowVarMap& rows;
    std::string null_test;
    std::string row_var;
  };
  // The bit number counts nullable columns within their own table: city has bit 0 and score bit 1
  // in Customer, while qty has bit 0 and note bit 1 in OrderLine. With an empty map the variable
  // falls back to row. A qualifier that fits no access gives the null test false, yet still takes
  // the default row.
  const Case cases[] = {
      // The planner leaves exactly one access with the column: that one.
      {"unqualified column of the joined table", Ref(nullptr, "qty"), rows,
       "quil_null_bit_(inner._null_bits, 0U)", "inner"},
      {"unqualified column of the FROM table", Ref(nullptr, "score"), rows,
       "quil_null_bit_(outer._null_bits, 1U)", "outer"},
      {"other letter case names the declared column", Ref("C", "SCORE"), rows,
       "quil_null_bit_(outer._null_bits, 1U)", "outer"},
      {"qualifier missing from the map takes the default row", Ref("c", "city"), default_only,
       "quil_null_bit_(iter->_outer_row._null_bits, 0U)", "iter->_outer_row"},
      {"no default row", Ref(nullptr, "note"), none, "quil_null_bit_(row._null_bits, 1U)", "row"},
      {"NOT NULL column", Ref("c", "name"), rows, "false", "outer"},
      {"primary key", Ref("OrderLine", "id"), rows, "false", "inner"},
      // An aliased access answers to its alias only.
      {"table name of an aliased access", Ref("Customer", "score"), rows, "false", "outer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEmitter::BuildColumnNullExpr(c.column, c.rows, join.Accesses), c.null_test)
        << c.what;
    EXPECT_EQ(QueryEmitter::ResolveColumnRowVar(c.column, c.rows, join.Accesses), c.row_var)
        << c.what;
  }
  const ResolvedColumnRef qty = QueryEmitter::ResolveColumnRef(Ref(nullptr, "QTY"), join.Accesses);
  ASSERT_NE(qty.Access, nullptr);
  // Compared by address: the result points into the plan's access list, so it is valid only as
  // long as that list.
  EXPECT_EQ(qty.Access, &join.Accesses[1]);
  EXPECT_EQ(qty.Column->Name(), "qty");
  EXPECT_EQ(QueryEmitter::ResolveColumnRef(Ref("c", "nope"), join.Accesses).Column, nullptr);
  // With no accesses nothing can be resolved, and an unresolved column counts as not nullable.
  EXPECT_FALSE(QueryEmitter::ColumnRefIsNullable(Ref(nullptr, "qty"), {}));
  EXPECT_EQ(QueryEmitter::BuildColumnNullExpr(Ref(nullptr, "qty"), rows, {}), "false");
}

}  // namespace
}  // namespace quillmark::column_resolution_test
