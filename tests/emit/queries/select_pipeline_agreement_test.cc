// The sort-buffer calculator sizes a buffer for exactly the pipelines that
// query emission chooses: a disagreement means an iterator without the
// buffer its code indexes, or stack spent on a buffer nobody uses.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/model/quillmark_error.h"
#include "core/query/caveat_analyzer.h"
#include "emit/layout/sort_buffer_calculator.h"
#include "emit/queries/query_emitter.h"
#include "platform/file_system.h"
#include "query_test_schema.h"

namespace quillmark::select_pipeline_agreement_test {
namespace {

// The buffered pipeline the calculator sizes, in the order it sizes them.
std::string CalculatorPipeline(const QueryPlan& plan) {
  // The tests run in a fixed order and the first flag that is set gives the name, so if several
  // were set the earlier one would hide the later. Moving a line can change the answer for such a
  // plan.
  const SortBufferPipelines p = SortBufferCalculator::DetectPipelines(plan);
  if (p.TopK) return "top-k";
  if (p.HashJoin) return "hash join";
  if (p.MultiPassSort) return "multi-pass sort";
  if (p.MultiPassWindow) return "multi-pass window";
  if (p.SortedUnion) return "sorted union";
  if (p.SortedGrouping) return "sorted grouping";
  if (p.DistinctUnion) return "union";
  if (p.Grouping) return "grouping";
  if (p.NestedJoinGrouping) return "grouped join aggregate";
  // One flag covers both grouped aggregates. The emitter keeps them apart, so ORDER BY decides the
  // name here: with an empty list it is "grouped aggregate", otherwise the sorted one.
  if (p.GroupedAggregate) return plan.Select->OrderBy.empty() ? "grouped aggregate"
                                                               : "sorted grouped aggregate";
  return "none";
}

// Gives the emitter's choice the same words that CalculatorPipeline uses, since the two are
// compared as strings. Pipelines without a sized buffer, such as streaming, append and merge join,
// fall to the default and become "none". A new buffered pipeline needs a case here, or it is
// compared as "none".
std::string EmitterPipeline(SelectPipeline pipeline) {
  switch (pipeline) {
    case SelectPipeline::TopK: return "top-k";
    case SelectPipeline::HashJoin: return "hash join";
    case SelectPipeline::MultiPassSort: return "multi-pass sort";
    case SelectPipeline::MultiPassWindow: return "multi-pass window";
    case SelectPipeline::SortedMultiPassUnion: return "sorted union";
    case SelectPipeline::SortedHashGrouping: return "sorted grouping";
    case SelectPipeline::MultiPassUnion: return "union";
    case SelectPipeline::HashGrouping: return "grouping";
    case SelectPipeline::GroupedJoinAggregate: return "grouped join aggregate";
    case SelectPipeline::GroupedAggregate: return "grouped aggregate";
    case SelectPipeline::SortedGroupedAggregate: return "sorted grouped aggregate";
    default: return "none";
  }
}

// Disagreements that later pipelines remove, by the shape that shows them.
// None is left.
std::string KnownGap(const QueryPlan& /*plan*/, SelectPipeline /*chosen*/) { return ""; }

// Builds random SELECT texts over the Customer and OrderLine tables of the test schema. The pieces
// are joined without checking that they fit together, so some texts are no valid query, and the
// caller skips those that planning rejects.
class QueryCorpus {
 public:
  // One seed gives one sequence of queries within a build. Another standard library or compiler
  // may give a different one, because the distribution's algorithm and the order in which operands
  // of + are evaluated are left open by the language.
  explicit QueryCorpus(uint32_t seed) : random_(seed) {}

  std::string Next() {
    // Of ten equal shapes, 0 and 1 make a join, 2 makes a union, and 3 to 9 fall through to a
    // query on one table.
    const int shape = Pick(10);
    if (shape < 2) return Join();
    if (shape == 2) return Union();
    const bool customer = Pick(3) != 0;
    const std::string table = customer ? "Customer" : "OrderLine";
    const std::vector<std::string> columns = customer
        ? std::vector<std::string>{"id", "name", "city", "score", "joined", "region"}
        : std::vector<std::string>{"id", "customer_id", "qty", "placed", "zone"};
    // The two columns are drawn independently and may be the same one.
    const std::string column = columns[Pick(columns.size())];
    const std::string other = columns[Pick(columns.size())];
    std::string items;
    std::string group_by;
    // Case 4 groups with an aggregate and the default groups without one, so both families of
    // grouping are reached. One in four of the default group by an expression such as "city + 1"
    // while still selecting the plain column.
    switch (Pick(6)) {
      case 0: items = "*"; break;
      case 1: items = column + ", " + other; break;
      case 2: items = OneOf({"COUNT(*)", "SUM(id)", "MIN(" + column + ") AS low, COUNT(id)"}); break;
      case 3: items = "id, " + OneOf({"ROW_NUMBER()", "RANK() AS r"}); break;
      case 4: items = column + ", COUNT(*)"; group_by = column; break;
      default: items = column; group_by = Pick(4) == 0 ? column + " + 1" : column; break;
    }
    std::string sql = std::string("SELECT ") + (Pick(12) == 0 ? "DISTINCT " : "") + items +
                      " FROM " + table;
    // The empty choice stands twice among six, so about a third of the queries have no WHERE. The
    // same doubling thins out ORDER BY and LIMIT below.
    sql += OneOf({"", "", " WHERE id = 3", " WHERE id > @lo uint32",
                  customer ? " WHERE joined > 5" : " WHERE customer_id = @c uint32",
                  customer ? " WHERE city = @city char[8]" : " WHERE placed < 100 AND qty > 1"});
    if (!group_by.empty()) sql += " GROUP BY " + group_by;
    if (!group_by.empty() && Pick(4) == 0) {
      sql += OneOf({" HAVING COUNT(*) > 1", " HAVING " + group_by + " > 1"});
    }
    sql += OneOf({"", "", " ORDER BY id", " ORDER BY id DESC", " ORDER BY " + column,
                  " ORDER BY " + other + " DESC, id", customer ? " ORDER BY joined" : " ORDER BY placed"});
    // 256 and 257 lie on either side of the largest LIMIT that top-k takes. 0 and a parameter are
    // the other values that top-k leaves to a full sort.
    sql += OneOf({"", "", " LIMIT 10", " LIMIT 256", " LIMIT 257", " LIMIT @n int32", " LIMIT 0"});
    return sql;
  }

 private:
  std::string Join() {
    std::string sql = "SELECT " + OneOf({"*", "c.id, o.qty", "c.city, COUNT(*)", "c.region, SUM(o.qty)"}) +
                      " FROM Customer c " + OneOf({"", "LEFT ", "RIGHT ", "FULL "}) +
                      "JOIN OrderLine o ON " +
                      OneOf({"o.customer_id = c.id", "o.zone = c.region", "o.qty = c.score"});
    sql += OneOf({"", " WHERE c.score > 2", " WHERE o.placed = @p uint32"});
    // A list with an aggregate needs GROUP BY on its plain column. The search is for c.city
    // because only the select list can contain it; c.region may also stand in the ON clause, so
    // searching for that would group a c.city list by the wrong column.
    if (sql.find("COUNT") != std::string::npos || sql.find("SUM") != std::string::npos) {
      sql += sql.find("c.city") != std::string::npos ? " GROUP BY c.city" : " GROUP BY c.region";
    }
    return sql + OneOf({"", " ORDER BY c.id", " LIMIT 5"});
  }

  // Two or three SELECTs of the same column from one table, each join drawn separately, so UNION
  // ALL and UNION can be mixed in one query.
  std::string Union() {
    std::string sql = "SELECT id FROM Customer" + OneOf({"", " WHERE score > 1"});
    const int branches = 1 + Pick(2);
    for (int i = 0; i < branches; ++i) {
      sql += OneOf({" UNION ALL ", " UNION "}) + "SELECT id FROM Customer" +
             OneOf({"", " WHERE joined > 3", " WHERE city = @city char[8]"});
    }
    return sql + OneOf({"", " ORDER BY id", " ORDER BY id DESC"});
  }

  // Draws from 0 to n - 1, both included. n must be at least 1, since 0 - 1 wraps to the largest
  // size_t; OneOf therefore needs a list that is not empty.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  std::string OneOf(const std::vector<std::string>& options) { return options[Pick(options.size())]; }

  std::mt19937 random_;
};

// What a run of Compare calls has seen: the names of the chosen pipelines, how often each known
// gap occurred, and how many plans the emitter accepted.
struct Tally {
  std::set<std::string> chosen;
  std::map<std::string, int> gaps;
  int accepted = 0;
};

void Compare(const QueryPlan& plan, const std::string& source, Tally& tally) {
  SelectPipeline chosen;
  // A plan that the emitter refuses has no pipeline to compare, so it is left out of the tally
  // without a failure. Tests that need a plan to be accepted must check that themselves.
  try {
    chosen = QueryEmitter::ChooseSelectPipeline(plan);
  } catch (const QuillmarkError&) {
    return;
  }
  ++tally.accepted;
  tally.chosen.insert(EmitterPipeline(chosen));
  const std::string emitter = EmitterPipeline(chosen);
  const std::string calculator = CalculatorPipeline(plan);
  if (emitter == calculator) return;
  // An empty gap name means that the disagreement is not a known one. KnownGap returns nothing
  // else at present, so each mismatch ends in the failure below.
  const std::string gap = KnownGap(plan, chosen);
  if (!gap.empty()) {
    ++tally.gaps[gap];
    return;
  }
  ADD_FAILURE() << source << ": emitter chose " << emitter << ", calculator sized " << calculator;
}

// The planner puts a top-k or multi-pass sort node above an aggregate
// with ORDER BY; the one-row aggregate select keeps no buffer, so neither
// a buffer nor a caveat about sorting or its size belongs to it.
TEST(SelectPipelineAgreementTest, AggregateSelectHasNoBufferAndNoSortCaveat) {
  for (const char* sql : {"SELECT COUNT(*), MAX(score) FROM Customer",
                          "SELECT COUNT(*) FROM Customer ORDER BY score",
                          "SELECT SUM(score) FROM Customer ORDER BY score DESC LIMIT 5",
                          "SELECT MIN(joined) FROM Customer ORDER BY region LIMIT @n int32"}) {
    const SchemaModel model = SchemaModel::Build(test::SchemaWithQuery(sql));
    std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
    EXPECT_EQ(QueryEmitter::ChooseSelectPipeline(plans.at(0)), SelectPipeline::Aggregate) << sql;
    EXPECT_FALSE(SortBufferCalculator::DetectPipelines(plans.at(0)).Any()) << sql;
    // The same plans go through buffer computation before they are analyzed, so a buffer computed
    // for them would be there for a caveat to mention.
    SortBufferCalculator::ComputeAllSortBuffers(plans, 4096);
    for (const auto& caveat : CaveatAnalyzer::Analyze(model, plans, 16384, 1 << 20, 256, 4096)) {
      // The full scan it does make is its own caveat.
      const bool about_buffer = caveat.find("sort") != std::string::npos ||
                                caveat.find("buffer") != std::string::npos;
      // Only a caveat that opens with this query's name and also speaks of sorting or a buffer
      // fails.
      EXPECT_FALSE(caveat.starts_with("Query 'q'") && about_buffer) << sql << ": " << caveat;
    }
  }
}

// GROUP BY without aggregates, with HAVING over its columns, ORDER BY and
// LIMIT of every form: a LIMIT the planner would take for top-k still goes
// to the sorted grouping, and the calculator sizes that.
TEST(SelectPipelineAgreementTest, GroupingsWithoutAggregatesAreSizedAsChosen) {
  Tally tally;
  for (const char* sql : {
           "SELECT * FROM Customer GROUP BY city",
           "SELECT city, region FROM Customer GROUP BY city, region HAVING region > 2 LIMIT 10",
           "SELECT * FROM Customer WHERE joined > 5 GROUP BY city LIMIT @n int32",
           "SELECT * FROM Customer GROUP BY city ORDER BY city LIMIT 10",
           "SELECT * FROM Customer GROUP BY score HAVING score < @s int32 ORDER BY joined DESC",
           "SELECT * FROM OrderLine GROUP BY note ORDER BY placed, qty DESC LIMIT 300",
           "SELECT * FROM OrderLine WHERE customer_id = @c uint32 GROUP BY zone ORDER BY zone LIMIT 1",
       }) {
    const QueryPlan plan = test::PlanQuery(sql);
    Compare(plan, sql, tally);
    // Compare also passes when both sides say "none" or the emitter refuses the query. This line
    // makes sure that a buffer really is sized.
    EXPECT_TRUE(SortBufferCalculator::DetectPipelines(plan).Any()) << sql;
  }
  // The set has to match exactly: "top-k" from the query with ORDER BY city LIMIT 10 would fail
  // here even if both sides agreed on it.
  EXPECT_EQ(tally.chosen, (std::set<std::string>{"grouping", "sorted grouping"}));
}

TEST(SelectPipelineAgreementTest, CalculatorSizesTheBufferOfTheChosenPipeline) {
  Tally tally;
  std::vector<std::string> schemas = {test::QueryTestSchema()};
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(QUIL_SOURCE_DIR) + "/examples")) {
    if (entry.path().extension() == ".quil") schemas.push_back(FileSystem::ReadText(entry.path()));
  }
  for (const auto& schema : schemas) {
    // These schemas have to build and plan. Nothing catches an exception here, so an example that
    // no longer parses fails the test, unlike a random query below.
    for (const auto& plan : QueryPlanner::Plan(SchemaModel::Build(schema))) {
      if (plan.Kind == QueryKind::Select) Compare(plan, "fixture query " + plan.Query, tally);
    }
  }
  // The seed is fixed so that a failure can be repeated, and it is printed with the query's number
  // and text.
  constexpr uint32_t kSeed = 20261214;
  QueryCorpus corpus(kSeed);
  for (int i = 0; i < 600; ++i) {
    const std::string sql = corpus.Next();
    std::vector<QueryPlan> plans;
    // Only building and planning are guarded. A refusal by the emitter comes later and is handled
    // inside Compare.
    try {
      plans = QueryPlanner::Plan(SchemaModel::Build(test::SchemaWithQuery(sql)));
    } catch (const QuillmarkError&) {
      continue;  // not a valid query of the schema
    }
    Compare(plans.at(0), "query " + std::to_string(i) + " (seed " + std::to_string(kSeed) + "): " + sql,
            tally);
  }
  // The corpus must reach the buffered pipelines, or agreement says little.
  for (const char* pipeline : {"top-k", "hash join", "multi-pass sort", "multi-pass window",
                               "sorted union", "sorted grouping", "union", "grouping",
                               "grouped join aggregate", "grouped aggregate",
                               "sorted grouped aggregate", "none"}) {
    EXPECT_TRUE(tally.chosen.contains(pipeline)) << pipeline;
  }
  // Guards against a corpus that is mostly refused. The count takes in the fixture queries as well
  // as the 600 random ones, and a plan counts once the emitter accepts it, whether or not the two
  // sides agree.
  EXPECT_GT(tally.accepted, 250);
  RecordProperty("accepted", tally.accepted);
  for (const auto& [gap, count] : tally.gaps) RecordProperty(gap, count);
}

}  // namespace
}  // namespace quillmark::select_pipeline_agreement_test
