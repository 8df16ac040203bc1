// The private iterator of the streaming pipelines: which members and size
// terms each access and clause brings, the row-variable maps of the joins,
// and the refusal of LIMIT values that are no integer.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/query/query_plan_exception.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/query_emitter.h"
#include "query_test_schema.h"

namespace quillmark::select_iterator_test {
namespace {

using test::PlanQuery;

// Joins the layout's members into one line in declaration order, each as "type name; " with
// "[count]" after the name when a count text is set, so a char[12] parameter c gives "char c[12];
// ". The tests compare this text whole, down to the space after the last semicolon, so a change of
// format here means changing every expected members string.
std::string Members(const QueryPlan& plan) {
  std::string text;
  const auto layout = SelectIteratorLayout::Build(plan);
  for (const auto& member : layout->Members()) {
    text += member.type + " " + member.name +
            (member.count_text.empty() ? "" : "[" + member.count_text + "]") + "; ";
  }
  return text;
}

TEST(SelectIteratorTest, MembersAndSizeTermsPerAccessAndClause) {
  // The expected terms follow member order and end in the fixed 64U. LIMIT 5 adds _limit and
  // _count, two int32_t; @t uint32 adds one uint32_t after them. RANK() adds the uint32_t row
  // number, and a varbinary(16) parameter takes 16U for its bytes plus a uint64_t for its length.
  // A case whose members are null compares the size alone.
  const struct {
    const char* sql;
    const char* size;
    const char* members;
  } cases[] = {
      {"SELECT * FROM Customer", "(sizeof(quil_customer_iter_t) + 64U)",
       "quil_customer_iter_t _scan; "},
      // A key lookup has no scan, only its pending flag.
      {"SELECT * FROM Customer WHERE id = 4", "(sizeof(bool) + 64U)", "bool _lookup_pending; "},
      {"SELECT * FROM Customer WHERE joined > @t uint32 LIMIT 5",
       "(sizeof(quil_range_iter_t) + sizeof(int32_t) * 2 + sizeof(uint32_t) + 64U)",
       "quil_range_iter_t _scan; int32_t _limit; int32_t _count; uint32_t t; "},
      {"SELECT id, RANK() FROM Customer WHERE name = @c char[12] ORDER BY id",
       "(sizeof(quil_customer_iter_t) + sizeof(uint32_t) + 12U + 64U)",
       "quil_customer_iter_t _scan; uint32_t _row_number; char c[12]; "},
      {"SELECT * FROM Customer ORDER BY joined LIMIT @n int64",
       "(sizeof(quil_index_customer_ix_joined_iter_t) + sizeof(int32_t) * 2 + sizeof(int64_t) + 64U)",
       "quil_index_customer_ix_joined_iter_t _scan; int32_t _limit; int32_t _count; int64_t n; "},
      {"SELECT * FROM OrderLine WHERE @b varbinary(16) IS NULL AND customer_id = 3",
       "(sizeof(quil_prefix_iter_t) + 16U + sizeof(uint64_t) + 64U)",
       "quil_prefix_iter_t _scan; uint8_t b[16]; uint64_t b_len; "},
      // Joins: both scans, the outer row, then the algorithm's members.
      {"SELECT * FROM Customer c JOIN OrderLine o ON o.zone = c.region",
       "(sizeof(quil_order_line_iter_t) + sizeof(quil_customer_iter_t) + "
       "sizeof(quil_order_line_row_t) + sizeof(quil_customer_row_t) * QUIL_QUERY_Q_SORT_BUFFER + "
       "sizeof(int32_t) * QUIL_QUERY_Q_SORT_BUFFER * 2 + sizeof(int32_t) + sizeof(bool) * 4 + "
       "sizeof(uint32_t) * 2 + sizeof(uint32_t) + 64U)",
       nullptr},
      {"SELECT * FROM Customer c FULL JOIN OrderLine o ON o.zone = c.region",
       "(sizeof(quil_customer_iter_t) + sizeof(quil_order_line_iter_t) + "
       "sizeof(quil_customer_row_t) + sizeof(bool) * 3 + sizeof(quil_order_line_iter_t) + "
       "sizeof(quil_customer_iter_t) + sizeof(bool) + sizeof(quil_order_line_row_t) + "
       "sizeof(bool) + 64U)",
       "quil_customer_iter_t _scan; quil_order_line_iter_t _inner_scan; "
       "quil_customer_row_t _outer_row; bool _inner_started; bool _inner_matched; "
       "bool _outer_pending; quil_order_line_iter_t _full_scan; "
       "quil_customer_iter_t _full_probe_scan; bool _full_join_second_pass; "
       "quil_order_line_row_t _full_current; bool _full_current_pending; "},
  };
  // Every iterator starts with what it keeps of the transaction that opened
  // it; the cases list what follows.
  for (const auto& c : cases) {
    const QueryPlan plan = PlanQuery(c.sql);
    // Each expected size opens with a parenthesis, which substr(1) drops so that the stamp term
    // can be put in front: "(sizeof(bool) + 64U)" becomes "(sizeof(quil_txn_stamp_t) +
    // sizeof(bool) + 64U)". A new case therefore has to begin with "(" and leave the stamp out.
    EXPECT_EQ(QueryEmitter::BuildSelectIteratorSizeExpr(plan),
              "(sizeof(quil_txn_stamp_t) + " + std::string(c.size).substr(1))
        << c.sql;
    if (c.members != nullptr) {
      EXPECT_EQ(Members(plan), "quil_txn_stamp_t _txn; " + std::string(c.members)) << c.sql;
    }
  }
}

TEST(SelectIteratorTest, SourceDeclaresTheStructureItSizes) {
  // The 4096 passed here comes back below as the 4096U bound of the static assertion.
  const std::string source =
      QueryEmitter::EmitSource(PlanQuery("SELECT * FROM Customer WHERE id = @k uint32"), 4096);
  // The struct has to hold the same members, in the same order, as the size expression counts. The
  // typedef after it makes the C compiler compare the real struct with the public iterator type:
  // if the struct is larger, the array gets size -1 and the generated code does not compile.
  EXPECT_NE(source.find("typedef struct\n{\n    quil_txn_stamp_t _txn;\n    bool _lookup_pending;\n"
                        "    uint32_t k;\n} "
                        "quil_query_q_iter_impl_t;\ntypedef char quil_query_q_iter_size_check["
                        "(sizeof(quil_query_q_iter_impl_t) <= sizeof(quil_query_q_iter_t)) ? 1 : -1];"),
            std::string::npos)
      << source;
  EXPECT_NE(source.find("_Static_assert(sizeof(quil_query_q_iter_t) <= 4096U,"), std::string::npos)
      << source;
}

// In streaming joins the driving side's row is kept in the iterator as _outer_row, while the other
// side is the local "inner" or, in a merge join, the kept _inner_row. The map has to follow the
// driving side and not the written order of the tables.
TEST(SelectIteratorTest, JoinRowVariablesFollowTheDrivingSide) {
  const struct {
    const char* sql;
    std::optional<JoinAlgorithm> merge;  // a merge join driven by the FROM table
    const char* from_row;
    const char* joined_row;
  } cases[] = {
      // Without a join plan a RIGHT join is driven by the joined table.
      {"SELECT * FROM Customer c RIGHT JOIN OrderLine o ON o.zone = c.region", std::nullopt,
       "inner", "iter->_outer_row"},
      {"SELECT * FROM Customer c FULL JOIN OrderLine o ON o.zone = c.region", std::nullopt,
       "iter->_outer_row", "inner"},
      {"SELECT * FROM Customer c JOIN OrderLine o ON o.customer_id = c.id", JoinAlgorithm::MergeJoin,
       "iter->_outer_row", "iter->_inner_row"},
  };
  for (const auto& c : cases) {
    QueryPlan plan = PlanQuery(c.sql);
    // The planner's own join plan is dropped so that the case alone decides the driving side. A
    // case with a merge algorithm then gets a fresh plan with only Algorithm set and the other
    // fields at their defaults.
    plan.JoinPlan.reset();
    if (c.merge) {
      plan.JoinPlan = JoinPlan{};
      plan.JoinPlan->Algorithm = *c.merge;
    }
    const RowVarMap rows =
        QueryEmitter::BuildStreamingJoinRowVars(plan, SelectPipelineChoice::EffectiveJoinPlan(plan));
    // A row is found by alias and by table name, whatever the case of the letters.
    for (const char* key : {"c", "C", "customer"}) EXPECT_EQ(*rows.Find(key), c.from_row) << c.sql;
    for (const char* key : {"o", "OrderLine"}) EXPECT_EQ(*rows.Find(key), c.joined_row) << c.sql;
    // The empty key, for a column without a qualifier, gives the driving row. In the RIGHT join
    // that is the joined table's row, although the FROM table is then "inner".
    EXPECT_EQ(*rows.Find(""), "iter->_outer_row") << c.sql;
  }
  const RowVarMap single = QueryEmitter::BuildRowVars(*PlanQuery("SELECT * FROM Customer k").Select);
  for (const char* key : {"k", "K", "customer", ""}) EXPECT_EQ(*single.Find(key), "outer") << key;
}

TEST(SelectIteratorTest, LimitIsAnIntegerLiteralOrAnIntegerParameter) {
  // Emission also has to accept 0 and 99999999999, which does not fit in 32 bits: the check is on
  // the kind of the value, not on its range.
  for (const char* limit : {"@n uint64", "@n int8", "0", "5", "99999999999"}) {
    EXPECT_NO_THROW(QueryEmitter::EmitSource(PlanQuery(std::string("SELECT * FROM Customer LIMIT ") + limit)))
        << limit;
  }
  // A column, a fraction, a string holding digits, and parameters of type double and bool are all
  // refused. EmitHeader alone has to throw, so the refusal does not wait for the source to be
  // emitted.
  for (const char* limit : {"score", "2.5", "@r double", "\"3\"", "@f bool"}) {
    try {
      QueryEmitter::EmitHeader(PlanQuery(std::string("SELECT * FROM Customer LIMIT ") + limit));
      // Reached only when nothing was thrown. ADD_FAILURE does not end the test, so the remaining
      // values are still tried.
      ADD_FAILURE() << limit << " was accepted";
    } catch (const QueryPlanException& error) {
      EXPECT_NE(std::string(error.what()).find("LIMIT must be an integer literal or an integer parameter"),
                std::string::npos)
          << error.what();
    }
  }
}

}  // namespace
}  // namespace quillmark::select_iterator_test
