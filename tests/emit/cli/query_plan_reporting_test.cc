// Per-query report figures: the one-line plan description and the iterator
// size estimate.

#include "emit/cli/query_plan_reporting.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "core/query/query_planner.h"

namespace quillmark::query_plan_reporting_test {
namespace {

// Builds the model from schema text and returns the plan at the given position. at() throws when
// the schema has fewer queries, so a wrong index fails the test instead of reading past the end.
QueryPlan PlanOf(const std::string& schema, size_t index = 0) {
  const SchemaModel model = SchemaModel::Build(schema);
  return QueryPlanner::Plan(model).at(index);
}

TEST(QueryPlanReportingTest, DescribeBriefReadsSummaryEstimateAndComplexity) {
  QueryPlan plan = PlanOf(
      "CREATE TABLE t (id uint32 PRIMARY KEY, v uint32) EXPECT 1000;\n"
      "QUERY wipe DELETE FROM t;\n");
  // The three fields are overwritten so that the expected line depends on the formatting alone and
  // not on what the planner chose for this query.
  plan.Summary = "full scan";
  plan.EstimatedRows = 1000;
  plan.Complexity = "O(N)";
  EXPECT_EQ(QueryPlanReporting::DescribeBrief(plan), "full scan; est 1000 row(s); worst case O(N)");
}

// Each expression goes to both lookups, so the table also shows that an aggregate is not reported
// as a window function, nor the reverse.
TEST(QueryPlanReportingTest, FunctionNamesLookThroughAliasesAndKeepUpperCaseOnly) {
  const auto call = [](std::string name) -> ExprPtr {
    return std::make_shared<FunctionCallExpr>(std::move(name), std::vector<ExprPtr>{});
  };
  const auto alias = [](ExprPtr expr) -> ExprPtr {
    return std::make_shared<AliasExpr>(std::move(expr), "x");
  };
  struct Case {
    ExprPtr expr;
    std::optional<std::string> aggregate;
    std::optional<std::string> window;
  };
  // The entries without a name mark the borders: lower-case sum, a function that belongs to
  // neither group, a column that happens to be called COUNT, and the star.
  const Case cases[] = {
      {call("COUNT"), "COUNT", std::nullopt},
      {alias(call("AVG")), "AVG", std::nullopt},
      {call("MIN"), "MIN", std::nullopt},
      {call("MAX"), "MAX", std::nullopt},
      {alias(call("SUM")), "SUM", std::nullopt},
      {call("sum"), std::nullopt, std::nullopt},
      {call("RANK"), std::nullopt, "RANK"},
      {alias(call("ROW_NUMBER")), std::nullopt, "ROW_NUMBER"},
      {call("LENGTH"), std::nullopt, std::nullopt},
      {std::make_shared<ColumnRefExpr>(std::nullopt, "COUNT"), std::nullopt, std::nullopt},
      {StarExpr::Instance(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryPlanReporting::TryGetAggregateName(*c.expr), c.aggregate) << c.expr->ToString();
    EXPECT_EQ(QueryPlanReporting::TryGetWindowFunctionName(*c.expr), c.window)
        << c.expr->ToString();
  }
}


// t: 4 + 4 + 10 + (20 + 8) + 4 * 4 = 62 bytes per row, EXPECT 500.
// u: 4 + 2 = 6 bytes per row, no EXPECT.
constexpr const char* kTables =
    "CREATE TABLE t (id uint32 PRIMARY KEY, v uint32 NOT NULL, name char[10] NOT NULL,\n"
    "  data varbinary(20) NOT NULL, arr uint32[4] NOT NULL) EXPECT 500;\n"
    "CREATE TABLE u (id uint32 PRIMARY KEY, w uint16 NOT NULL);\n";

// The column reference has no table qualifier, so the name alone must lead to the column, as with
// w, which only table u has.
ExprPtr Col(std::string name) { return std::make_shared<ColumnRefExpr>(std::nullopt, std::move(name)); }
ExprPtr Call(std::string name, std::vector<ExprPtr> args = {}) {
  return std::make_shared<FunctionCallExpr>(std::move(name), std::move(args));
}
ExprPtr Lit(std::string text) { return std::make_shared<LiteralExpr>(std::move(text)); }
// Builds ascending-looking terms from v and then name, so count may be at most 2; a larger value
// would read past the names. With by_key the count is ignored and the result is the single term
// id.
std::vector<OrderByItem> OrderBy(size_t count, bool by_key = false) {
  if (by_key) return {{Col("id"), false}};
  const std::vector<std::string> names = {"v", "name"};
  std::vector<OrderByItem> items;
  for (size_t i = 0; i < count; ++i) items.push_back({Col(names[i]), false});
  return items;
}

// A SELECT plan put together by hand: the plan shapes below are what the
// estimate recognises, whatever the planner would choose for them.
struct PlanShape {
  std::vector<ExprPtr> items = {StarExpr::Instance()};
  // Number of ORDER BY terms, from 0 to 2.
  size_t order = 0;
  bool order_by_key = false;  // ORDER BY the primary key instead
  // Groups by v, the one grouping column these shapes use.
  bool group = false;
  // Null means no LIMIT. The same expression goes to the query and to a TopK node.
  ExprPtr limit = nullptr;
  // Adds one more branch, a copy of the query itself, and marks the union as distinct.
  bool union_distinct = false;
  // Adds u as the second table access. Without an algorithm the plan then has two accesses but no
  // join plan, a state the estimate must also handle.
  bool join = false;
  std::optional<JoinAlgorithm> algorithm = std::nullopt;
  bool inner_by_key = true;
  // Says that the access to t already delivers the requested order. For a window function this is
  // not enough: ordered by the key, the case below streams in 64 + 48 + 4 + 8 = 124 bytes, while
  // the same query ordered by v needs the sort buffers and comes to 2638.
  bool first_preserves_order = false;
  // Nodes wrapped around the access to t, the first one innermost, so the last one becomes the
  // root.
  std::vector<QueryPlanNodeKind> nodes = {};
  std::vector<QueryParam> params = {};
  // The S of the worked sums: rows held by a sort buffer.
  int32_t sort_rows = 40;

  // Assembles the accesses, the parsed query, the node tree and the join plan by hand. These parts
  // must agree with each other, since nothing here passes through the planner that would otherwise
  // keep them consistent.
  QueryPlan Build() const {
    const SchemaModel model = SchemaModel::Build(kTables);
    // The table definitions are copied into shared ownership because the model is a local and ends
    // with this call, while the plan is returned.
    auto t = std::make_shared<const TableDef>(model.Tables()[0]);
    auto u = std::make_shared<const TableDef>(model.Tables()[1]);
    std::vector<TableAccess> accesses = {
        TableAccess(t, std::nullopt, TableAccessKind::FullScan, std::nullopt, IndexAccessMode::None,
                    {}, std::nullopt, std::nullopt, false, 0, first_preserves_order)};
    if (join) {
      accesses.emplace_back(u, std::nullopt,
                            inner_by_key ? TableAccessKind::PrimaryKeyLookup
                                         : TableAccessKind::FullScan,
                            std::nullopt, IndexAccessMode::None, std::vector<AccessBinding>{},
                            std::nullopt, std::nullopt, false, 300);
    }
    auto select = std::make_shared<ParsedSelectQuery>();
    select->SelectItems = items;
    select->FromTable = "t";
    select->OrderBy = OrderBy(order, order_by_key);
    if (group) select->GroupBy = {Col("v")};
    select->Limit = limit;
    // The branch is copied before UnionDistinct is set and before the list holds anything, so it
    // has no branches of its own. It does carry the same items, order, grouping and limit.
    if (union_distinct) {
      select->UnionBranches.push_back(std::make_shared<ParsedSelectQuery>(*select));
      select->UnionDistinct = true;
    }
    // The tree starts from t even when a join is asked for. The join shows up only in the access
    // list and the optional join plan.
    PlanNodePtr root = std::make_shared<TableAccessPlanNode>(accesses[0]);
    for (const QueryPlanNodeKind kind : nodes) {
      switch (kind) {
        case QueryPlanNodeKind::TopK:
          root = std::make_shared<TopKPlanNode>(root, select->OrderBy, limit);
          break;
        case QueryPlanNodeKind::MultiPassSort:
          root = std::make_shared<MultiPassSortPlanNode>(root, select->OrderBy);
          break;
        case QueryPlanNodeKind::HashAggregate:
          root = std::make_shared<HashAggregatePlanNode>(root, select->GroupBy, items);
          break;
        // Any other kind becomes an append with a single child; the shapes below use this for
        // Append.
        default:
          root = std::make_shared<AppendPlanNode>(std::vector<PlanNodePtr>{root});
          break;
      }
    }
    std::optional<JoinPlan> join_plan;
    // With no algorithm the join plan stays empty, which differs from a join plan holding a
    // default algorithm.
    if (algorithm) {
      join_plan = JoinPlan{};
      join_plan->Algorithm = *algorithm;
    }
    QueryPlan plan("q", QueryKind::Select, root, accesses, params, join_plan, 100, std::nullopt,
                   std::nullopt, select);
    plan.SortBufferRows = sort_rows;
    return plan;
  }
};

// The expected sizes are written as sums so that each term can be traced to a part of the
// iterator. A top-K over t with LIMIT 10 takes 64 + 62 * 10 + 8 = 692 bytes; when the limit is a
// parameter its value is unknown, the buffer falls back to 40 rows and the sum is 2552. The hash
// join comes to 64 + 111 + 240 + 320 + 19 = 754.
TEST(QueryPlanReportingTest, IteratorEstimatesWorkedByHand) {
  const auto avg = Call("AVG", {Col("v")});
  const auto count = Call("COUNT", {StarExpr::Instance()});
  const auto sum = Call("SUM", {Col("v")});
  const auto row_number = Call("ROW_NUMBER");
  const auto alias = [](ExprPtr expr) -> ExprPtr {
    return std::make_shared<AliasExpr>(std::move(expr), "x");
  };
  // Used as a LIMIT whose value cannot be read from the plan, in contrast to the literals made by
  // Lit.
  const auto param = std::make_shared<QueryParamExpr>("k", QuillType::UInt32, 0);
  using K = QueryPlanNodeKind;
  struct Case {
    const char* name;
    // Fields a case does not name keep the defaults of PlanShape, so an empty shape is a plain
    // scan of t: 64 + 48 = 112 bytes.
    PlanShape shape;
    int64_t bytes;
  };
  // B = parameter bytes + 64; R = 62, S = 40 unless a case says otherwise.
  const std::vector<Case> cases = {
      // 2 aggregate fields of 64 + 64 + 1, whatever the access.
      {"streaming aggregate", {.items = {alias(count), sum}}, 193},
      {"streaming aggregate over a join", {.items = {count, sum}, .join = true}, 193},
      // Array parameters count one element, text and bytes their length:
      // 4 + 20 + 28 = 52; full scan state 48.
      {"parameters",
       {.params = {QueryParam("a", QuillType::UInt32, 4), QueryParam("c", QuillType::Char, 20),
                   QueryParam("b", QuillType::VarBinary, 20)}},
       52 + 64 + 48},
      // Groups G = 500 (t's EXPECT beats 256 and u's 300 estimate). Row A =
      // v 4 + COUNT 8 + AVG 8 + MAX(name) 10 = 30; AVG and MAX keep 17 per
      // group. Sides: t's scan 48, u's key lookup 0 + 1, outer row 62.
      {"hash grouped aggregate over a merge join",
       {.items = {Col("v"), count, avg, Call("MAX", {Col("name")})},
        .group = true,
        .join = true,
        .algorithm = JoinAlgorithm::MergeJoin,
        .nodes = {K::HashAggregate}},
       64 + 30 * 500 + 8 * 500 + 8 + 17 * 500 + 48 + 1 + 62},
      {"hash grouped aggregate, ordered: the rows twice",
       {.items = {Col("v"), count, avg, Call("MAX", {Col("name")})},
        .order = 1,
        .group = true,
        .join = true,
        .algorithm = JoinAlgorithm::MergeJoin,
        .nodes = {K::HashAggregate}},
       64 + 2 * 30 * 500 + 8 * 500 + 8 + 17 * 500 + 48 + 1 + 62},
      // A = v 4 + SUM(v) 4 + MIN(w) 2 = 10; F = 1.
      {"nested-join grouping",
       {.items = {Col("v"), sum, Call("MIN", {Col("w")})},
        .group = true,
        .join = true,
        .algorithm = JoinAlgorithm::NestedLoop},
       64 + 62 * 40 + 48 + 1 + 62 + 8 + 10 + 19 + 1},
      {"nested-join grouping without a join plan",
       {.items = {Col("v"), sum, Call("MIN", {Col("w")})}, .group = true, .join = true},
       64 + 62 * 40 + 48 + 1 + 62 + 8 + 10 + 19 + 1},
      // A = v 4 + AVG 8 = 12; F = 16; LIMIT adds 4.
      {"sorted grouped aggregate",
       {.items = {Col("v"), avg}, .order = 1, .group = true, .limit = Lit("5")},
       64 + 62 * 40 + 48 + 8 + 12 + 18 + 16 + 12 * 40 + 8 + 8 + 9 + 4},
      // A = v 4 + arr 4 (one element) + COUNT 8 + MAX(data) 28 = 44; F = 1.
      {"grouped aggregate",
       {.items = {Col("v"), Col("arr"), count, Call("MAX", {Col("data")})}, .group = true},
       64 + 62 * 40 + 48 + 8 + 44 + 19 + 1},
      {"top-K of a constant LIMIT ignores S",
       {.order = 1, .limit = Lit("10"), .nodes = {K::TopK}},
       64 + 62 * 10 + 8},
      {"top-K without a positive literal uses S",
       {.order = 1, .limit = param, .nodes = {K::TopK}},
       64 + 62 * 40 + 8},
      {"multi-pass sort", {.order = 2, .nodes = {K::MultiPassSort}}, 64 + 62 * 40 + 48 + 16 + 17},
      {"multi-pass sort with a LIMIT",
       {.order = 2, .limit = param, .nodes = {K::MultiPassSort}},
       64 + 62 * 40 + 48 + 16 + 17 + 4},
      {"multi-pass window",
       {.items = {Col("v"), row_number}, .order = 1},
       64 + 62 * 40 + 48 + 8 + 17 + 8 + 9},
      {"sorted union", {.order = 1, .union_distinct = true}, 64 + 2 * 62 * 40 + 8 + 91},
      {"sorted grouping",
       {.items = {Col("v")}, .order = 1, .group = true},
       64 + 2 * 62 * 40 + 48 + 24 + 8 + 27},
      {"distinct union", {.union_distinct = true}, 64 + 62 * 40 + 74},
      {"union streamed by an append", {.union_distinct = true, .nodes = {K::Append}}, 64 + 48},
      // Sides: 48 + 1 + 62 = 111.
      {"merge join", {.join = true, .algorithm = JoinAlgorithm::MergeJoin}, 64 + 111 + 6 + 2},
      {"hash join",
       {.join = true, .algorithm = JoinAlgorithm::HashJoin},
       64 + 111 + 6 * 40 + 8 * 40 + 19},
      {"nested loop join with a LIMIT",
       {.limit = param, .join = true, .algorithm = JoinAlgorithm::NestedLoop},
       64 + 111 + 2 + 8},
      {"join without a join plan", {.join = true}, 64 + 111 + 2},
      {"streamed table", {}, 64 + 48},
      {"streamed window and LIMIT",
       {.items = {Col("v"), row_number},
        .order = 1,
        .order_by_key = true,
        .limit = param,
        .first_preserves_order = true},
       64 + 48 + 4 + 8},
      // An index order numbers no rows as they stream: the passes sort.
      {"window over an index order and LIMIT",
       {.items = {Col("v"), row_number}, .order = 1, .limit = param, .first_preserves_order = true},
       64 + 62 * 40 + 48 + 8 + 17 + 8 + 9 + 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryPlanReporting::EstimateIteratorBytes(c.shape.Build()), c.bytes) << c.name;
  }
}

// The query takes a parameter and reaches its row by key, yet the estimate is 0 and not the 64
// bytes a SELECT starts from.
TEST(QueryPlanReportingTest, WriteQueriesHaveNoIterator) {
  const QueryPlan plan = PlanOf(std::string(kTables) + "QUERY wipe DELETE FROM t WHERE id = @id uint32;\n");
  EXPECT_EQ(QueryPlanReporting::EstimateIteratorBytes(plan), 0);
}

// Groups times row bytes of a hash aggregate over 2,000,000,000 expected rows
// leave the 32-bit range.
TEST(QueryPlanReportingTest, LargeTablesDoNotWrap) {
  // Only the first table of this model is used, to stand in for t after the plan is built.
  const SchemaModel model = SchemaModel::Build(
      "CREATE TABLE big (id uint32 PRIMARY KEY, v uint32 NOT NULL) EXPECT 2000000000;\n"
      "CREATE TABLE u (id uint32 PRIMARY KEY, w uint16 NOT NULL);\n");
  // A hash aggregate above a join multiplies the number of groups by the row size, which makes the
  // products as large as these shapes allow.
  PlanShape shape{.items = {Col("v"), Call("COUNT", {StarExpr::Instance()})},
                  .group = true,
                  .join = true,
                  .algorithm = JoinAlgorithm::HashJoin,
                  .nodes = {QueryPlanNodeKind::HashAggregate}};
  QueryPlan plan = shape.Build();
  // Build always uses the tables of kTables, so the definition is swapped afterwards, in the
  // access list only. The expected row size and group count therefore follow from this entry:
  // 2,000,000,000 groups of 12 + 8 bytes plus 129 fixed bytes give 40,000,000,129, far above the
  // 32-bit maximum of 2,147,483,647.
  plan.Accesses[0].Table = std::make_shared<const TableDef>(model.Tables()[0]);
  // A = 4 + 8 = 12; sides 48 + 1 + outer row 8.
  EXPECT_EQ(QueryPlanReporting::EstimateIteratorBytes(plan),
            64 + 12 * 2000000000LL + 8 * 2000000000LL + 8 + 48 + 1 + 8);
}

}  // namespace
}  // namespace quillmark::query_plan_reporting_test
