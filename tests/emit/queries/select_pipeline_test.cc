// Which bounded pipeline serves each SELECT shape, and the shapes that are
// refused because a pipeline would drop one of their clauses.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "emit/cli/cli_runner.h"
#include "emit/queries/query_emitter.h"
#include "query_test_schema.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quillmark::select_pipeline_test {
namespace {

using test::PlanQuery;

// Gives each pipeline its own name, including those without a buffer, so the tables below can tell
// streaming from append or a nested loop. There is no default on purpose of the warning: a
// compiler that checks switches over enums can then point out an enumerator that has no name here.
std::string PipelineName(SelectPipeline pipeline) {
  switch (pipeline) {
    case SelectPipeline::Aggregate: return "aggregate";
    case SelectPipeline::GroupedJoinAggregate: return "grouped join aggregate";
    case SelectPipeline::GroupedAggregate: return "grouped aggregate";
    case SelectPipeline::SortedGroupedAggregate: return "sorted grouped aggregate";
    case SelectPipeline::SortedMultiPassUnion: return "sorted multi-pass union";
    case SelectPipeline::SortedHashGrouping: return "sorted hash grouping";
    case SelectPipeline::TopK: return "top-k";
    case SelectPipeline::MultiPassSort: return "multi-pass sort";
    case SelectPipeline::MultiPassWindow: return "multi-pass window";
    case SelectPipeline::HashGrouping: return "hash grouping";
    case SelectPipeline::MultiPassUnion: return "multi-pass union";
    case SelectPipeline::Append: return "append";
    case SelectPipeline::MergeJoin: return "merge join";
    case SelectPipeline::HashJoin: return "hash join";
    case SelectPipeline::NestedLoopJoin: return "nested loop join";
    case SelectPipeline::Streaming: return "streaming";
  }
  // Reached only by a value that matches none of the cases; returning a text keeps the function
  // defined and makes the comparison fail visibly.
  return "?";
}

// The pipeline, or the message that refuses the query.
std::string Selected(const std::string& sql) {
  try {
    // Planning and choosing stand in the same try, so a refusal from either is returned in the
    // same way and a case need not say which step refuses.
    return PipelineName(QueryEmitter::ChooseSelectPipeline(PlanQuery(sql)));
  } catch (const std::exception& error) {
    // Every standard exception is turned into text, so a mistyped query in a table shows up as a
    // readable mismatch between its error message and the expected name.
    return error.what();
  }
}

// This refusal is the whole message, with the query's name but without its schema line, so cases
// compare with it directly and put no prefix before it. It answers three shapes below: GROUP BY on
// an expression, a union branch with its own GROUP BY, and a union over two different tables.
const std::string kMaterialization =
    "Query 'q' requires eager materialization (e.g., UNION ALL + ORDER BY without dedup, or UNION "
    "ALL with unsupported branch structure). This pattern is not supported in the bounded-memory "
    "code generator. Use UNION (with deduplication) or UNION ALL without ORDER BY.";

// Held without the "Query 'q': (line N) " prefix, which the comparison adds. It is shared by the
// join cases that differ only in their ORDER BY, join type or WHERE.
const std::string kJoinOrder =
    "ORDER BY on a join is supported only when the join already delivers that order: the outer "
    "table's primary key ascending over a full scan, or the outer join column ascending of a "
    "merge join, and neither on a hash join nor on a FULL join";
// A grouped join accepts a leading part of its GROUP BY list: for GROUP BY o.zone, o.id, ordering
// by zone passes, while ordering by o.id alone, by zone descending or by COUNT(*) gets this
// message.
const std::string kGroupedJoinOrder =
    "ORDER BY on a grouped join is supported only as the GROUP BY columns in their written "
    "order, ascending: the order its groups come out in";

// One query and the complete text that Selected or the command line has to give for it. In the
// tables of refusals the expected text leaves out the common prefix.
struct Case {
  const char* sql;
  std::string expected;
};

// The choice depends on the clauses and also on the access path. ORDER BY id streams over a plain
// scan because rows already come in key order, but with ROW_NUMBER() and WHERE joined > 5 the rows
// come from the index, so numbering by id needs the multi-pass window. Neighbouring cases often
// differ in one clause, which shows what moves a query from one pipeline to the next.
TEST(SelectPipelineTest, EachShapeGetsOneBoundedPipeline) {
  // For a sort that the access does not deliver, a literal LIMIT of 1 or 256 gives top-k, while
  // 257, 0, -3 and a parameter all give the multi-pass sort. For unions, plain UNION ALL appends,
  // UNION needs the multi-pass union, and ORDER BY turns either into the sorted one. For joins,
  // matching o.customer_id with c.id gives a merge join when inner and a nested loop when RIGHT or
  // LEFT, while o.zone = c.region gives a hash join.
  const Case cases[] = {
      {"SELECT * FROM Customer", "streaming"},
      {"SELECT * FROM Customer ORDER BY score LIMIT 256", "top-k"},
      {"SELECT * FROM Customer ORDER BY score DESC, name LIMIT 1", "top-k"},
      {"SELECT * FROM Customer ORDER BY score LIMIT 257", "multi-pass sort"},
      {"SELECT * FROM Customer ORDER BY score LIMIT 0", "multi-pass sort"},
      {"SELECT * FROM Customer ORDER BY score LIMIT -3", "multi-pass sort"},
      {"SELECT * FROM Customer ORDER BY score LIMIT @n int32", "multi-pass sort"},
      {"SELECT * FROM Customer ORDER BY score", "multi-pass sort"},
      // The access already delivers the order: no buffer at all.
      {"SELECT * FROM Customer ORDER BY id LIMIT 5", "streaming"},
      {"SELECT * FROM Customer WHERE joined > 5 ORDER BY joined", "streaming"},
      {"SELECT id, ROW_NUMBER() FROM Customer ORDER BY id", "streaming"},
      {"SELECT id, RANK() AS r FROM Customer ORDER BY Customer.id", "streaming"},
      {"SELECT id, ROW_NUMBER() FROM Customer ORDER BY id, score", "multi-pass window"},
      {"SELECT id, ROW_NUMBER() FROM Customer ORDER BY score", "multi-pass window"},
      // An index scan numbers rows in index order, not in key order.
      {"SELECT id, ROW_NUMBER() FROM Customer WHERE joined > 5 ORDER BY id", "multi-pass window"},
      // A descending key scan or an index delivers the order but cannot
      // number as it streams: the multi-pass window sorts as over a scan.
      {"SELECT id, ROW_NUMBER() FROM Customer ORDER BY id DESC", "multi-pass window"},
      {"SELECT id, RANK() FROM Customer WHERE joined > 5 ORDER BY joined", "multi-pass window"},
      {"SELECT id, RANK() FROM Customer ORDER BY id DESC LIMIT 3", "multi-pass window"},
      {"SELECT city FROM Customer GROUP BY city", "hash grouping"},
      {"SELECT city FROM Customer GROUP BY city ORDER BY city", "sorted hash grouping"},
      {"SELECT score + 1 FROM Customer GROUP BY score + 1", kMaterialization},
      {"SELECT id FROM Customer UNION ALL SELECT id FROM Customer WHERE score > 3", "append"},
      {"SELECT id FROM Customer UNION ALL SELECT id FROM Customer ORDER BY id",
       "sorted multi-pass union"},
      {"SELECT id FROM Customer UNION SELECT id FROM Customer", "multi-pass union"},
      {"SELECT id FROM Customer UNION SELECT id FROM Customer ORDER BY id",
       "sorted multi-pass union"},
      {"SELECT id FROM Customer UNION ALL SELECT id FROM Customer GROUP BY id", kMaterialization},
      {"SELECT id FROM Customer UNION ALL SELECT id FROM OrderLine", kMaterialization},
      {"SELECT COUNT(*) FROM Customer", "aggregate"},
      {"SELECT DISTINCT COUNT(*), MAX(score) AS best FROM Customer WHERE score > 1", "aggregate"},
      {"SELECT COUNT(*) FROM Customer ORDER BY 1 LIMIT 3", "aggregate"},
      {"SELECT city, COUNT(*) FROM Customer GROUP BY city", "grouped aggregate"},
      {"SELECT city FROM Customer GROUP BY city HAVING SUM(score) > 2", "grouped aggregate"},
      {"SELECT city, COUNT(*) FROM Customer GROUP BY city ORDER BY COUNT(*) DESC",
       "sorted grouped aggregate"},
      {"SELECT * FROM Customer c JOIN OrderLine o ON o.customer_id = c.id", "merge join"},
      {"SELECT * FROM Customer c RIGHT JOIN OrderLine o ON o.customer_id = c.id",
       "nested loop join"},
      {"SELECT * FROM Customer c LEFT JOIN OrderLine o ON o.customer_id = c.id WHERE c.score > 1",
       "nested loop join"},
      {"SELECT * FROM Customer c JOIN OrderLine o ON o.zone = c.region", "hash join"},
      // A join streams in its outer access's order, which these ask for.
      {"SELECT * FROM Customer c LEFT JOIN OrderLine o ON o.customer_id = c.id ORDER BY c.id",
       "nested loop join"},
      {"SELECT * FROM Customer c JOIN OrderLine o ON o.customer_id = c.id "
       "ORDER BY o.customer_id",
       "merge join"},
      {"SELECT o.zone, COUNT(*) FROM Customer c JOIN OrderLine o ON o.customer_id = c.id "
       "GROUP BY o.zone",
       "grouped join aggregate"},
      // Its groups come out in GROUP BY order, which this asks for.
      {"SELECT o.zone, o.id, COUNT(*) FROM Customer c JOIN OrderLine o ON o.customer_id = c.id "
       "GROUP BY o.zone, o.id ORDER BY zone",
       "grouped join aggregate"},
      // The planner drives this join from OrderLine: a key of the inner
      // table would come out once per run of equal outer rows.
      {"SELECT c.city, COUNT(*) FROM Customer c JOIN OrderLine o ON o.customer_id = c.id "
       "GROUP BY c.city",
       "Query 'q' uses a grouped aggregate with JOIN and GROUP BY columns that include "
       "inner-table columns, or an unsupported join strategy (MergeJoin/HashJoin with GROUP BY). "
       "This pattern is not supported in the bounded-memory code generator. Ensure all GROUP BY "
       "columns reference the outer (larger) table, or restructure the query."},
      // Of a self-join both aliases name one table; only the outer alias's
      // columns group.
      {"SELECT a.zone, COUNT(*) FROM OrderLine a JOIN OrderLine b ON a.zone = b.zone "
       "GROUP BY a.zone",
       "grouped join aggregate"},
      {"SELECT b.zone, COUNT(*) FROM OrderLine a JOIN OrderLine b ON a.zone = b.zone "
       "GROUP BY b.zone",
       "Query 'q' uses a grouped aggregate with JOIN and GROUP BY columns that include "
       "inner-table columns, or an unsupported join strategy (MergeJoin/HashJoin with GROUP BY). "
       "This pattern is not supported in the bounded-memory code generator. Ensure all GROUP BY "
       "columns reference the outer (larger) table, or restructure the query."},
  };
  // Each case is compared in full and none stops the loop, so one run lists every shape whose
  // pipeline has changed, with its query.
  for (const Case& c : cases) EXPECT_EQ(Selected(c.sql), c.expected) << c.sql;
}

// Shapes that a pipeline would accept and answer wrongly, each refused
// with the clause it would drop.
TEST(SelectPipelineTest, ShapesThatWouldDropAClauseAreRefused) {
  // The prefix that these refusals share. The line number comes from the helper that writes the
  // query into the schema, so the expected texts stay right if the helper moves the query.
  const std::string at = "Query 'q': (line " + std::to_string(test::kQueryLine) + ") ";
  // Many cases sit one step from a shape accepted above. LEFT JOIN with ORDER BY c.id streams, but
  // DESC, a second key o.id, or WHERE c.joined > 4, which takes the outer table out of key order,
  // is refused. For the inner join, ORDER BY o.customer_id is accepted and ORDER BY c.id refused,
  // although the two are equal in each joined row: the column has to be the outer table's. A
  // union's LIMIT may stand on the first or the last SELECT, not on both, and TOP 2 on the first
  // counts as its LIMIT.
  const Case cases[] = {
      {"SELECT DISTINCT city FROM Customer",
       "SELECT DISTINCT is supported only on a one-table aggregate without GROUP BY: no other "
       "pipeline removes duplicate rows"},
      {"SELECT DISTINCT city FROM Customer GROUP BY city",
       "SELECT DISTINCT is supported only on a one-table aggregate without GROUP BY: no other "
       "pipeline removes duplicate rows"},
      {"SELECT id FROM Customer UNION SELECT DISTINCT id FROM Customer",
       "SELECT DISTINCT is supported only on a one-table aggregate without GROUP BY: no other "
       "pipeline removes duplicate rows"},
      {"SELECT score + COUNT(*) FROM Customer",
       "Aggregate inside the select item '(score + COUNT(*))' needs GROUP BY: without it an "
       "aggregate must be a whole select item"},
      {"SELECT id, ROW_NUMBER() + 1 FROM Customer ORDER BY id",
       "RANK and ROW_NUMBER must be whole select items, not part of '(ROW_NUMBER() + 1)'"},
      {"SELECT COUNT(*), RANK() FROM Customer ORDER BY id",
       "RANK and ROW_NUMBER cannot stand beside aggregates in one select list"},
      {"SELECT id, RANK() FROM Customer", "RANK and ROW_NUMBER need an ORDER BY: they number the "
       "rows in its order"},
      {"SELECT score, ROW_NUMBER() FROM Customer GROUP BY score ORDER BY score",
       "RANK and ROW_NUMBER cannot stand beside GROUP BY: they number rows, not groups"},
      {"SELECT id, RANK() FROM Customer UNION ALL SELECT id FROM Customer ORDER BY id",
       "RANK and ROW_NUMBER are not supported with UNION"},
      {"SELECT COUNT(*) FROM Customer GROUP BY COUNT(*)",
       "Aggregate function 'COUNT' is not allowed in GROUP BY"},
      {"SELECT SUM(COUNT(score)) FROM Customer",
       "Aggregate function 'COUNT' is not allowed in the argument of SUM"},
      {"SELECT id FROM Customer HAVING id > 1", "HAVING requires GROUP BY"},
      {"SELECT COUNT(*) FROM Customer HAVING COUNT(*) > 1", "HAVING requires GROUP BY"},
      {"SELECT COUNT(*) FROM Customer UNION ALL SELECT COUNT(*) FROM Customer",
       "Aggregates are not supported with UNION: no pipeline aggregates the rows of union "
       "branches"},
      {"SELECT id FROM Customer UNION ALL SELECT id FROM Customer LIMIT 5 UNION SELECT id FROM "
       "Customer",
       "LIMIT on a UNION branch other than the last is not supported: a LIMIT bounds the whole "
       "union, written on the first or the last SELECT"},
      {"SELECT TOP 2 id FROM Customer UNION ALL SELECT id FROM Customer LIMIT 5",
       "LIMIT is written on both the first and the last SELECT of the UNION: write it once, it "
       "bounds the whole union"},
      {"SELECT id FROM Customer LIMIT 2 UNION SELECT id FROM Customer ORDER BY id LIMIT 5",
       "LIMIT is written on both the first and the last SELECT of the UNION: write it once, it "
       "bounds the whole union"},
      {"SELECT * FROM Customer c JOIN OrderLine o ON o.customer_id = c.id JOIN Customer d "
       "ON d.id = o.customer_id",
       "A join of more than two tables is not supported: the join pipelines read the first JOIN "
       "clause only"},
      {"SELECT c.id FROM Customer c JOIN OrderLine o ON o.customer_id = c.id UNION ALL "
       "SELECT id FROM Customer",
       "UNION is not supported on a join"},
      {"SELECT DISTINCT c.city FROM Customer c JOIN OrderLine o ON o.customer_id = c.id",
       "SELECT DISTINCT is supported only on a one-table aggregate without GROUP BY: no other "
       "pipeline removes duplicate rows"},
      {"SELECT COUNT(*) FROM Customer c JOIN OrderLine o ON o.customer_id = c.id",
       "Aggregates over a join require GROUP BY"},
      {"SELECT c.id FROM Customer c JOIN OrderLine o ON o.customer_id = c.id HAVING c.id > 2",
       "HAVING requires GROUP BY"},
      {"SELECT c.id, ROW_NUMBER() FROM Customer c JOIN OrderLine o ON o.customer_id = c.id "
       "ORDER BY c.id",
       "RANK and ROW_NUMBER are not supported on a join"},
      {"SELECT c.city FROM Customer c JOIN OrderLine o ON o.customer_id = c.id GROUP BY c.city",
       "GROUP BY on a join needs aggregates, plain GROUP BY columns and no FULL JOIN"},
      {"SELECT c.city, COUNT(*) FROM Customer c FULL JOIN OrderLine o ON o.customer_id = c.id "
       "GROUP BY c.city",
       "GROUP BY on a join needs aggregates, plain GROUP BY columns and no FULL JOIN"},
      {"SELECT * FROM Customer c JOIN OrderLine o ON o.zone = c.region ORDER BY c.id",
       kJoinOrder},
      {"SELECT * FROM Customer c JOIN OrderLine o ON o.zone = c.region ORDER BY o.id",
       kJoinOrder},
      {"SELECT * FROM Customer c LEFT JOIN OrderLine o ON o.customer_id = c.id ORDER BY o.id",
       kJoinOrder},
      {"SELECT * FROM Customer c LEFT JOIN OrderLine o ON o.customer_id = c.id "
       "ORDER BY c.id DESC",
       kJoinOrder},
      {"SELECT * FROM Customer c LEFT JOIN OrderLine o ON o.customer_id = c.id "
       "ORDER BY c.id, o.id",
       kJoinOrder},
      {"SELECT * FROM Customer c FULL JOIN OrderLine o ON o.customer_id = c.id ORDER BY c.id",
       kJoinOrder},
      {"SELECT * FROM Customer c JOIN OrderLine o ON o.customer_id = c.id ORDER BY c.id",
       kJoinOrder},
      {"SELECT * FROM Customer c LEFT JOIN OrderLine o ON o.customer_id = c.id "
       "WHERE c.joined > 4 ORDER BY c.id",
       kJoinOrder},
      {"SELECT o.zone, COUNT(*) FROM Customer c JOIN OrderLine o ON o.customer_id = c.id "
       "GROUP BY o.zone ORDER BY o.zone DESC",
       kGroupedJoinOrder},
      {"SELECT o.zone, COUNT(*) FROM Customer c JOIN OrderLine o ON o.customer_id = c.id "
       "GROUP BY o.zone ORDER BY COUNT(*)",
       kGroupedJoinOrder},
      {"SELECT o.zone, o.id, COUNT(*) FROM Customer c JOIN OrderLine o ON o.customer_id = c.id "
       "GROUP BY o.zone, o.id ORDER BY o.id",
       kGroupedJoinOrder},
      {"SELECT * FROM Customer ORDER BY score + 1",
       "ORDER BY '(score + 1)' is not a column of table 'Customer': only plain columns order the "
       "rows of this query"},
      {"SELECT * FROM Customer ORDER BY 2 LIMIT 4",
       "ORDER BY '2' is not a column of table 'Customer': only plain columns order the rows of "
       "this query"},
      {"SELECT city FROM Customer GROUP BY city ORDER BY @p int32",
       "ORDER BY '@p Int32' is not a column of table 'Customer': only plain columns order the rows of "
       "this query"},
      {"SELECT id FROM Customer UNION SELECT id FROM Customer ORDER BY COALESCE(score, 0)",
       "ORDER BY 'COALESCE(score, 0)' is not a column of table 'Customer': only plain columns "
       "order the rows of this query"},
  };
  // The whole message is compared, so a query with several unsupported clauses also fixes which
  // one is reported. DISTINCT on a join, for example, has to be refused for the DISTINCT, and
  // DISTINCT with GROUP BY likewise.
  for (const Case& c : cases) EXPECT_EQ(Selected(c.sql), at + c.expected) << c.sql;
}

// Aliases become names in the generated C code, so they are checked in their C form and not as
// written. A refusal here comes through the same call as the pipeline choice.
TEST(SelectPipelineTest, AliasesMustBeUsableCNames) {
  const std::string at = "Query 'q': (line " + std::to_string(test::kQueryLine) + ") ";
  // The last case shows why the C form matters: userId is turned into user_id, so it collides with
  // the other alias user_id although the two differ in the query. The underscore rule holds for
  // select items and for table aliases alike, and int is refused because it could not name a
  // struct member.
  const Case cases[] = {
      {"SELECT id AS int FROM Customer",
       "Alias 'int' has the C name 'int', which is a C keyword or standard macro; rename it"},
      {"SELECT id AS _x FROM Customer",
       "Alias '_x' has the C name '_x'; names beginning with an underscore are kept for the "
       "generated code's own variables"},
      {"SELECT _c.id FROM Customer _c JOIN OrderLine o ON o.customer_id = _c.id",
       "Alias '_c' has the C name '_c'; names beginning with an underscore are kept for the "
       "generated code's own variables"},
      {"SELECT * FROM Customer userId JOIN OrderLine user_id ON user_id.customer_id = userId.id",
       "Join members 'userId' and 'user_id' both have the C name 'user_id'; rename one alias"},
  };
  // The quoted alias and its C name are both part of the compared text, so a change in how names
  // are converted shows up here too.
  for (const Case& c : cases) EXPECT_EQ(Selected(c.sql), at + c.expected) << c.sql;
}

// A refusal ends generation like any schema error: one line naming the
// query and its schema line, and nothing written, not even the lock file.
TEST(SelectPipelineTest, RefusedQueryStopsGenerationBeforeAnyFile) {
  // One refusal each for DISTINCT, an ORDER BY expression over a union, a LIMIT on a middle branch
  // and a LIMIT written twice. The messages are those of the tables above; what is new here is the
  // way through the command line.
  const Case cases[] = {
      {"SELECT DISTINCT city FROM Customer",
       "SELECT DISTINCT is supported only on a one-table aggregate without GROUP BY: no other "
       "pipeline removes duplicate rows"},
      {"SELECT * FROM Customer UNION SELECT * FROM Customer WHERE score > 1 ORDER BY score + 1",
       "ORDER BY '(score + 1)' is not a column of table 'Customer': only plain columns order the "
       "rows of this query"},
      {"SELECT * FROM Customer UNION ALL SELECT * FROM Customer LIMIT 3 UNION ALL SELECT * FROM "
       "Customer",
       "LIMIT on a UNION branch other than the last is not supported: a LIMIT bounds the whole "
       "union, written on the first or the last SELECT"},
      {"SELECT * FROM Customer LIMIT 4 UNION SELECT * FROM Customer LIMIT 3",
       "LIMIT is written on both the first and the last SELECT of the UNION: write it once, it "
       "bounds the whole union"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, made inside the loop, so that files left by one case cannot
    // be counted in the next.
    test::TempDir dir;
    // The query is called 'cities' here instead of 'q', which shows that the error takes the name
    // from the schema.
    const std::string schema = dir.Write("shop.quil", test::SchemaWithQuery(c.sql, "cities"));
    test::FakeConsole console;
    // The generator runs inside the test process with a fake console, so its exit code and error
    // text can be read directly. The output path lies under the temporary directory, where the
    // listing below would find anything written to it.
    const int code = CliRunner::Run(
        {schema, "--block-count", "1024", "-o", dir.File("out"), "--yes", "--quiet"},
        ProductProfile{"Quillmark"}, console);
    EXPECT_EQ(code, 1) << c.sql;
    // The error stream is compared as a whole, up to the final newline: a second message, a
    // warning or a missing line number fails the case.
    EXPECT_EQ(console.err, "Error: Query 'cities': (line " + std::to_string(test::kQueryLine) +
                               ") " + c.expected + "\n");
    // Collects the names of all regular files at any depth, whether beside the schema or under the
    // output path. Directories are passed over, so an empty output directory would not fail the
    // case; the check is on files only.
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
      if (entry.is_regular_file()) written.push_back(entry.path().filename().string());
    }
    // The schema that the test wrote itself has to be the only file left. Comparing names instead
    // of a count means that a failure shows which file was written.
    EXPECT_EQ(written, std::vector<std::string>{"shop.quil"}) << c.sql;
  }
}

// Top-K would answer these wrongly (the expression takes no part in its
// order, and it removes no duplicates): generation stops, nothing written.
TEST(SelectPipelineTest, TopKShapesItWouldAnswerWronglyStopGeneration) {
  // Both queries have LIMIT 5, well inside the range that top-k takes; ORDER BY score with such a
  // LIMIT is accepted as top-k. The expression and the DISTINCT alone are what gets them refused,
  // so the LIMIT must not lead to top-k before those checks are made.
  const Case cases[] = {
      {"SELECT * FROM Customer ORDER BY score + 1 LIMIT 5",
       "ORDER BY '(score + 1)' is not a column of table 'Customer': only plain columns order the "
       "rows of this query"},
      {"SELECT DISTINCT city FROM Customer ORDER BY city LIMIT 5",
       "SELECT DISTINCT is supported only on a one-table aggregate without GROUP BY: no other "
       "pipeline removes duplicate rows"},
  };
  // The steps are those of the test above, with the query named 'best': a fresh directory, one run
  // of the command line, then the exit code, the error text and the files.
  for (const Case& c : cases) {
    test::TempDir dir;
    const std::string schema = dir.Write("shop.quil", test::SchemaWithQuery(c.sql, "best"));
    test::FakeConsole console;
    const int code =
        CliRunner::Run({schema, "--block-count", "1024", "-o", dir.File("out"), "--yes", "--quiet"},
                       ProductProfile{"Quillmark"}, console);
    EXPECT_EQ(code, 1) << c.sql;
    // The same message as for the unlimited forms of these queries, so adding a LIMIT does not
    // change the reason that the user is given.
    EXPECT_EQ(console.err, "Error: Query 'best': (line " + std::to_string(test::kQueryLine) +
                               ") " + c.expected + "\n");
    // Counts regular files at any depth. The schema written before the run already makes one, so
    // the expected count is 1 and not 0.
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
      files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 1u) << c.sql;  // the schema alone
  }
}

}  // namespace
}  // namespace quillmark::select_pipeline_test
