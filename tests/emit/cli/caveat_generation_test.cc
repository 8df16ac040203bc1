/*
 * Checks the performance-caveat texts of the code generator word for word, along two paths. Some
 * tests run the whole command line on a schema in a temporary directory and look at the exit code,
 * the error stream and whether output appeared. Others build a schema model, plan its queries,
 * size the sort buffers and hand the result to the analyzer. That order matters, because sizing
 * writes the row counts into the plans and the caveats quote them. Thresholds are pinned by pairs
 * of inputs lying one apart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/query/caveat_analyzer.h"
#include "core/query/query_planner.h"
#include "emit/cli/cli_runner.h"
#include "emit/layout/generator_config.h"
#include "emit/layout/sort_buffer_calculator.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quillmark::caveat_generation_test {
namespace {

using test::FakeConsole;
using test::TempDir;

struct Outcome {
  int exit_code;
  std::string err;
  bool generated;
};

// Runs the generator on the schema text in a fresh directory, with the extra flags placed after
// the fixed ones. Nothing answers a prompt here, so a schema with caveats ends in a refusal unless
// the flags say otherwise.
Outcome Generate(const std::string& schema, std::vector<std::string> flags = {}) {
  TempDir dir;
  std::vector<std::string> args = {dir.Write("s.quil", schema), "--block-count", "4096", "-o",
                                   dir.File("out")};
  args.insert(args.end(), flags.begin(), flags.end());
  FakeConsole console;  // input redirected
  const int code = CliRunner::Run(args, ProductProfile{"Quillmark"}, console);
  // The existence check is evaluated while the temporary directory object is still in scope, so
  // the answer does not depend on what its destructor does.
  return {code, console.err, std::filesystem::exists(dir.File("out"))};
}

// Rebuilds the caveat block as the command line prints it: a header with the count, then one
// indented line per caveat. An empty list would still give a header with 0, whereas a run without
// caveats prints nothing, so use it for non-empty lists.
std::string Listed(const std::vector<std::string>& caveats) {
  std::string text = "Performance caveats (" + std::to_string(caveats.size()) + "):\n";
  for (const auto& caveat : caveats) text += "  - " + caveat + "\n";
  return text;
}

constexpr const char* kRedirected =
    "Error: caveats found and stdin is not a terminal. Pass --yes to proceed or --strict to "
    "abort.\n";

// The buffer rows the generator gives the schema's first query under the
// settings of Generate: the figure follows the iterator's size model.
int32_t SortBufferRows(const std::string& schema) {
  // The buffer settings other than the block count stay at the configuration's defaults. They must
  // agree with what the command line uses without flags, or the expected row count drifts from the
  // printed one. The schema needs at least one query, since at(0) throws on an empty plan list.
  const SchemaModel model = SchemaModel::Build(schema);
  std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
  GeneratorConfig config;
  config.BlockCount = 4096;  // as Generate asks
  SortBufferCalculator::ComputeAllSortBuffers(plans, model.Tables(), config);
  return plans.at(0).SortBufferRows;
}

// Shared by the run and by the expected text, so the row count in the caveat is computed from the
// very schema that is generated.
constexpr const char* kSortedUnionAll =
    "CREATE TABLE t (id uint32 PRIMARY KEY, v int32);\n"
    "QUERY u SELECT id FROM t WHERE v = 1 UNION ALL SELECT id FROM t WHERE v = 2 ORDER BY id;\n";

TEST(CaveatGenerationTest, EachFindingIsListedBeforeTheRefusal) {
  struct Case {
    const char* name;
    std::string schema;
    std::vector<std::string> caveats;
  };
  // Each schema is built to raise exactly one caveat. In the join case t stands first in FROM, yet
  // the text expects o as the outer side: 300 outer rows, each with up to 500 rows of t rescanned.
  // In the cycle case table a comes before b, so its reference to b is added by ALTER TABLE
  // afterwards, and the loop is reported once, starting from a.
  const Case cases[] = {
      {"full scan of a large table",
       "CREATE TABLE t (id uint32 PRIMARY KEY, v int32) EXPECT 1000;\nQUERY q SELECT id FROM t;\n",
       {"Query 'q' performs a full scan on table 't' (1000 expected rows). Consider adding a "
        "WHERE clause or index."}},
      {"nested-loop join without an equality",
       "CREATE TABLE t (id uint32 PRIMARY KEY, v int32 NOT NULL) EXPECT 500;\n"
       "CREATE TABLE o (id uint32 PRIMARY KEY, tv int32 NOT NULL) EXPECT 300;\n"
       "QUERY nl SELECT t.id FROM t JOIN o ON o.tv > t.v;\n",
       {"Query 'nl' uses a nested-loop join (O(300 * N)). Without an index probe on 't', the "
        "generator may need to rescan up to 500 row(s) for each of 300 outer row(s)."}},
      {"self-referencing cascade ends",
       "CREATE TABLE n (id uint32 PRIMARY KEY, parent uint32 REFERENCES n(id) ON DELETE "
       "CASCADE);\n",
       {"Column 'parent' in table 'n' is a self-referential foreign key (references 'n.id'). "
        "Ensure root rows use NULL or a sentinel value that satisfies the constraint."}},
      {"two-table cycle",
       "CREATE TABLE a (id uint32 PRIMARY KEY, b_id uint32);\n"
       "CREATE TABLE b (id uint32 PRIMARY KEY, a_id uint32 REFERENCES a(id));\n"
       "ALTER TABLE a ADD b_ref uint32 REFERENCES b(id) ON DELETE CASCADE;\n",
       {"Circular foreign-key dependency detected: a -> b -> a. Deleting rows from tables in this "
        "cycle may fail with a constraint violation if no ordering exists that satisfies all "
        "referential constraints. Consider using ON DELETE SET NULL or restructuring the "
        "schema."}},
      {"UNION ALL with ORDER BY", kSortedUnionAll,
       {"Query 'u' uses two-phase multi-pass UNION ALL with ORDER BY (buffer " +
        std::to_string(SortBufferRows(kSortedUnionAll)) +
        " rows per phase). UNION ALL scans all branches on every inner pass."}},
      {"UNION ALL that cannot stream",
       "CREATE TABLE t (id uint32 PRIMARY KEY, v int32);\n"
       "CREATE TABLE s (id uint32 PRIMARY KEY);\n"
       "QUERY u SELECT id FROM t WHERE v = 1 UNION ALL SELECT id FROM s;\n",
       {"Query 'u' uses UNION ALL in a configuration that is not supported by the bounded-memory "
        "code generator (e.g. with ORDER BY, or UNION ALL branches that cannot be streamed). Code "
        "generation will fail. Use UNION (with deduplication) or ensure all branches are "
        "streamable."}},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Generate(c.schema);
    EXPECT_EQ(outcome.exit_code, 1) << c.name;
    // Comparing the complete stream catches an extra caveat as well as a missing one, and fixes
    // that the refusal comes after the list.
    EXPECT_EQ(outcome.err, Listed(c.caveats) + kRedirected) << c.name;
    EXPECT_FALSE(outcome.generated) << c.name;
  }
}

// The grouping caveats of each query of a schema, with the buffer each
// plan was given.
struct Grouping {
  std::string query;
  // Starts at the quote that closes the query name and holds one '#' where the row count belongs.
  std::string caveat_after_buffer;  // "" for no caveat
};

// The index on (device_id, code) lists one device's codes in order, and all devices in order of
// device_id. The queries that fix device_id or group by it therefore expect no caveat. Grouping by
// code over the whole table, or joining on kind, has no index leading with the needed column. The
// expected row counts of 20 and 400 stay below the 1000 that draws a full-scan caveat elsewhere in
// these tests, so only grouping advice appears.
TEST(CaveatGenerationTest, GroupingCaveatsGiveOneAdviceTheQueryLacks) {
  const SchemaModel model = SchemaModel::Build(
      "CREATE TABLE device (id uint32 PRIMARY KEY, kind uint16 NOT NULL) EXPECT 20;\n"
      "CREATE TABLE event (id uint32 PRIMARY KEY, device_id uint32 NOT NULL REFERENCES "
      "device(id), code uint16 NOT NULL, value int32) EXPECT 400;\n"
      "CREATE INDEX ix_dev_code ON event (device_id, code);\n"
      "QUERY by_code SELECT code, COUNT(*) AS n FROM event WHERE device_id = @d uint32 GROUP BY "
      "code;\n"
      "QUERY by_code_sorted SELECT code, SUM(value) AS s FROM event WHERE device_id = @d uint32 "
      "GROUP BY code ORDER BY code;\n"
      "QUERY codes_of SELECT code FROM event WHERE device_id = @d uint32 GROUP BY code;\n"
      "QUERY codes SELECT code, COUNT(*) AS n FROM event GROUP BY code;\n"
      "QUERY code_rows SELECT code FROM event GROUP BY code;\n"
      "QUERY per_device SELECT e.device_id, COUNT(*) AS n FROM event e JOIN device d ON "
      "e.device_id = d.id GROUP BY e.device_id;\n"
      "QUERY per_kind SELECT e.code, COUNT(*) AS n FROM event e JOIN device d ON d.kind = e.code "
      "GROUP BY e.code;\n");
  // Entries follow the order of the QUERY statements, because the loop below pairs them with the
  // plans by position.
  const std::vector<Grouping> expected = {
      {"by_code", ""},
      {"by_code_sorted", ""},
      {"codes_of", ""},
      {"codes",
       "' uses multi-pass bounded grouped aggregate (buffer # rows). Consider adding an index whose "
       "leading columns match the GROUP BY to avoid repeated full scans."},
      {"code_rows",
       "' uses multi-pass bounded GROUP BY (buffer # rows). Consider adding an index whose leading "
       "columns match the GROUP BY columns to avoid repeated full scans."},
      {"per_device", ""},
      {"per_kind",
       "' uses multi-pass bounded join grouped aggregate (buffer # rows). Each inner scan re-runs "
       "for each outer row. Consider adding an index on the join key of the inner table."},
  };
  std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
  SortBufferCalculator::ComputeAllSortBuffers(plans, 64 * 1024);
  std::vector<std::string> want;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Stops at the first mismatch, since a shifted list would put another query's buffer size into
    // the expected text.
    ASSERT_EQ(plans.at(i).Query, expected[i].query);
    std::string text = expected[i].caveat_after_buffer;
    if (text.empty()) continue;
    // A non-empty text without '#' would make find return npos and replace throw, so each caveat
    // in the table needs the placeholder.
    text.replace(text.find('#'), 1, std::to_string(plans[i].SortBufferRows));
    want.push_back("Query '" + expected[i].query + text);
  }
  // The last argument repeats the budget the buffers were sized with. Queries that expect no
  // caveat are covered too, as any surplus entry breaks the equality.
  EXPECT_EQ(CaveatAnalyzer::Analyze(model, plans, 4096, 1048576, 4096, 64 * 1024), want);
}

// A UNIQUE column has an index of its own: the cache figure counts it, and
// says how many of the trees are tables and how many indexes.
TEST(CaveatGenerationTest, CacheCaveatCountsTablesAndIndexesApart) {
  // The three indexes are ix_a_x, ix_b_y and the one behind the UNIQUE sku. Primary keys and the
  // foreign key a_id add nothing to the count. The advised 40 KB comes to 8 KB for each of the
  // five trees.
  const SchemaModel model = SchemaModel::Build(
      "CREATE TABLE a (id uint32 PRIMARY KEY, sku char[8] NOT NULL UNIQUE, x uint16);\n"
      "CREATE TABLE b (id uint32 PRIMARY KEY, a_id uint32 REFERENCES a(id), y uint16);\n"
      "CREATE INDEX ix_a_x ON a (x);\n"
      "CREATE INDEX ix_b_y ON b (y);\n");
  // With no plans there can be no query caveats, which leaves the cache text alone in the list.
  // The second number is the cache size: 4 * 4096 = 16384 bytes, printed as 16 KB.
  EXPECT_EQ(CaveatAnalyzer::Analyze(model, {}, 4096, 4 * 4096, 4096, 64 * 1024),
            std::vector<std::string>{
                "Cache (16 KB) may be too small for the schema (2 tables and 3 indexes). Consider "
                "at least 40 KB to avoid write failures."});
}

TEST(CaveatGenerationTest, CleanSchemaGeneratesWithRedirectedInput) {
  // 999 expected rows is one less than the 1000 that earns the same query a full-scan caveat, so
  // the pair pins the threshold.
  const Outcome outcome =
      Generate("CREATE TABLE t (id uint32 PRIMARY KEY, v int32) EXPECT 999;\nQUERY q SELECT id FROM t;\n");
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(outcome.generated);
}

// Both queries sort in several passes and would earn a caveat. The error must nevertheless stand
// at the very start of the stream, which shows that the size checks come before any caveat is
// listed.
TEST(CaveatGenerationTest, SortBufferErrorsThenStackCheckBeforeCaveats) {
  const std::string schema =
      "CREATE TABLE t (id uint32 PRIMARY KEY, v int32 NOT NULL, data uint8[92] NOT NULL);\n"
      "QUERY a SELECT id FROM t ORDER BY v;\nQUERY b SELECT id FROM t ORDER BY data;\n";
  const Outcome too_small = Generate(schema, {"--max-stack", "300"});
  EXPECT_EQ(too_small.exit_code, 1);
  // Both multi-pass iterators hold a table scan with its key batch: each
  // query is refused with its own size before the engine's chain is checked.
  EXPECT_EQ(too_small.err.rfind("Error: Query 'a': its iterator takes", 0), 0u) << too_small.err;
  // The leading newline requires the second query's error to start a line of its own, so reporting
  // does not end with the first query.
  EXPECT_NE(too_small.err.find("\nError: Query 'b': its iterator takes"), std::string::npos);

  // 24k is enough for both iterators but not for the whole call chain, so this run gets past the
  // first check and fails at the second.
  const Outcome stack = Generate(schema, {"--max-stack", "24k"});
  EXPECT_EQ(stack.exit_code, 1);
  EXPECT_EQ(stack.err.rfind("Error: The generated engine's deepest public call chain needs", 0), 0u)
      << stack.err;
}

TEST(CaveatGenerationTest, SmallSortBuffersAreACaveatBelowSixteenRows) {
  // 100-byte rows and a multi-pass sort with 137 bytes of fixed overhead.
  const SchemaModel model = SchemaModel::Build(
      "CREATE TABLE t (id uint32 PRIMARY KEY, v int32 NOT NULL, data uint8[92] NOT NULL);\n"
      "QUERY a SELECT id FROM t ORDER BY v;\n");
  // Plans are made anew for every budget because sizing changes them in place. The same budget
  // goes to the analyzer, which quotes it in its text.
  const auto caveats_at = [&](int32_t budget) {
    std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
    SortBufferCalculator::ComputeAllSortBuffers(plans, budget);
    return CaveatAnalyzer::Analyze(model, plans, 4096, 1048576, 4096, budget);
  };
  // 137 + 16 * 100 = 1737, so exactly sixteen rows fit and the buffer does not count as small.
  const auto sixteen = caveats_at(1737);
  EXPECT_EQ(sixteen.size(), 1u);  // the multi-pass sort itself
  // One byte less leaves 1599 bytes for rows, which holds fifteen whole rows and crosses the
  // limit.
  const auto fifteen = caveats_at(1736);
  // Must be an ASSERT, because the next check reads the second element.
  ASSERT_EQ(fifteen.size(), 2u);
  EXPECT_EQ(fifteen[1],
            "Query 'a' has a small sort buffer (15 rows) within the --max-stack 1736 budget. This "
            "may cause significant performance degradation from excessive multi-pass rescans. "
            "Increase --max-stack or reduce the table's row size.");
}

TEST(CaveatGenerationTest, TopKIsNoSmallBufferWhateverItsLimit) {
  // Top-K holds its LIMIT rows and reads the table once, so --strict must
  // not refuse it for a buffer of ten rows.
  const SchemaModel model = SchemaModel::Build(
      "CREATE TABLE t (id uint32 PRIMARY KEY, v int32 NOT NULL, data uint8[92] NOT NULL);\n"
      "QUERY k SELECT * FROM t ORDER BY v LIMIT 10;\n");
  std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
  SortBufferCalculator::ComputeAllSortBuffers(plans, 64 * 1024);
  // Guards the point of the test: with sixteen rows or more the small-buffer text would be absent
  // anyway and the loop would prove nothing. The 64 KB budget could hold far more than ten
  // 100-byte rows, so it is the LIMIT that sets the size.
  ASSERT_EQ(plans[0].SortBufferRows, 10);
  // Other caveats are allowed here; only the small-buffer one is ruled out.
  for (const auto& caveat : CaveatAnalyzer::Analyze(model, plans, 4096, 1048576, 4096, 64 * 1024)) {
    EXPECT_EQ(caveat.find("small sort buffer"), std::string::npos) << caveat;
  }
}

}  // namespace
}  // namespace quillmark::caveat_generation_test
