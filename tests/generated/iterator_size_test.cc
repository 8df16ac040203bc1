// The iterator sizes the generator promises are the sizes the C compilers
// lay out: for the queries of a schema (single table over every access
// kind, parameters of every type, LIMIT, ranking, the streaming joins, the
// multi-pass sort and window, the aggregate, the groupings and grouped
// aggregates, and its UNION queries) at several --max-stack budgets, a
// translation unit asserts that
// QUIL_QUERY_<NAME>_ITER_SIZE, sizeof(quil_query_<name>_iter_t) and the
// private structure equal the generator's figures, and compiles the
// generated budget assertions with them; a budget one byte below an
// iterator stops generation with one error, and --memory prints the same
// figure. The buffered pipelines take every row the budget leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "core/query/query_planner.h"
#include "emit/layout/c_type_sizes.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/layout/sort_buffer_calculator.h"
#include "emit/output/c_emitter.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::iterator_size_test {
namespace {

using test::CCompiler;
using test::TempDir;

constexpr const char* kTables = R"(
CREATE TABLE a (
    id uint32 PRIMARY KEY, k uint16 NOT NULL, v int32, name char[5] NOT NULL,
    blob varbinary(9), f float, d double, b bool
);
CREATE INDEX ix_a_v ON a (v);
CREATE UNIQUE INDEX ux_a_name ON a (name);
CREATE TABLE b (id uint64 PRIMARY KEY, k uint16 NOT NULL, aid uint32 NOT NULL, note char[3]);
CREATE INDEX ix_b_aid ON b (aid);
)";

constexpr const char* kQueries[][2] = {
    {"full", "SELECT * FROM a"},
    {"pk", "SELECT * FROM a WHERE id = @id uint32"},
    {"uniq", "SELECT * FROM a WHERE name = @n char[5]"},
    {"ordered", "SELECT * FROM a ORDER BY v DESC"},
    {"prefix", "SELECT * FROM a WHERE v = @v int32 LIMIT @l int64"},
    {"ranged", "SELECT * FROM a WHERE v > @lo int16 AND v < @hi int64 LIMIT 4"},
    {"ranked", "SELECT id, ROW_NUMBER() FROM a ORDER BY id LIMIT @n uint8"},
    {"params",
     "SELECT id FROM a WHERE b = @b bool OR f > @f float OR d < @d double OR k = @k uint8 OR "
     "@blob varbinary(9) IS NULL OR id = @u uint64 OR v = @i int8 OR k = @j uint16"},
    {"nested", "SELECT * FROM a JOIN b ON b.aid = a.id"},
    {"lefty", "SELECT * FROM a LEFT JOIN b ON b.note = a.name"},
    {"hashed", "SELECT * FROM a JOIN b ON b.k = a.k"},
    {"fully", "SELECT * FROM a FULL JOIN b ON b.note = a.name"},
    {"appended", "SELECT * FROM a WHERE v = @v int32 UNION ALL SELECT id FROM a WHERE k > 3 LIMIT @n int8"},
    {"grouped", "SELECT * FROM a GROUP BY v, blob HAVING v > @lo int32 LIMIT @n int32"},
    {"sortgroup", "SELECT * FROM a WHERE v = @v int32 GROUP BY k, f ORDER BY d DESC, name LIMIT 7"},
    // Narrow nullable keys, each kept four times: padding between their
    // copies would outgrow the size expression's slack.
    {"narrowkeys", "SELECT * FROM a GROUP BY b, v, f, blob, k ORDER BY b, f, v, k DESC"},
    {"sorted", "SELECT * FROM a ORDER BY f DESC, blob, name LIMIT @n int32"},
    {"numbered", "SELECT id, ROW_NUMBER(), RANK() FROM b WHERE k > @k uint16 ORDER BY note, aid DESC"},
    {"by_key", "SELECT RANK(), id FROM a WHERE v >= @lo int32 AND v < @hi int32 ORDER BY id"},
    {"unioned", "SELECT * FROM a WHERE v = @v int32 UNION SELECT id FROM a WHERE k > 3 LIMIT 4"},
    {"sorted_union",
     "SELECT * FROM a WHERE name = @n char[5] UNION ALL SELECT * FROM a ORDER BY b DESC, blob, f, "
     "d, v, name, k, b LIMIT @l int32"},
    {"sorted_set", "SELECT * FROM a UNION SELECT * FROM a WHERE v > 2 ORDER BY d"},
    // Group rows with padding (a char key beside wider members, flags after
    // them) and the per-field state of AVG, MIN and MAX.
    // One row of aggregates over the whole scan, without groups.
    {"totals", "SELECT COUNT(*), SUM(k), AVG(d), MIN(f), MAX(v) FROM a WHERE k > @k uint16"},
    {"aggregated",
     "SELECT name, v, COUNT(*), SUM(k) AS total, AVG(d), MIN(f), MAX(v) AS hi FROM a "
     "WHERE k > @k uint16 GROUP BY v, name HAVING COUNT(*) > @c int64 LIMIT @n int32"},
    {"aggsorted",
     "SELECT b, k, SUM(d) AS s, AVG(v) AS mean, MAX(f) FROM a GROUP BY b, k "
     "ORDER BY SUM(d) DESC, k LIMIT 9"},
    // Outer rows, the inner access each opens and the group beside them.
    {"groupjoin",
     "SELECT a.v, a.name, COUNT(*), SUM(b.k) AS total, AVG(b.k), MAX(b.aid) AS hi FROM a "
     "LEFT JOIN b ON b.note = a.name WHERE b.k > @k uint16 GROUP BY a.v, a.name "
     "HAVING COUNT(*) > @c int64 LIMIT @n int32"},
};

// The pipelines whose buffer grows with the budget.
bool Buffered(const std::string& name) {
  return name == "hashed" || name == "grouped" || name == "sortgroup" || name == "narrowkeys" ||
         name == "sorted" || name == "numbered" || name == "by_key" || name == "unioned" ||
         name == "sorted_union" || name == "sorted_set" || name == "aggregated" ||
         name == "aggsorted" || name == "groupjoin";
}

// The pipelines whose private structure quil_queries.c declares.
bool WritesItsStructure(SelectPipeline pipeline) {
  return pipeline == SelectPipeline::Streaming || pipeline == SelectPipeline::Aggregate ||
         pipeline == SelectPipeline::Append ||
         pipeline == SelectPipeline::NestedLoopJoin || pipeline == SelectPipeline::MergeJoin ||
         pipeline == SelectPipeline::HashJoin || pipeline == SelectPipeline::MultiPassSort ||
         pipeline == SelectPipeline::MultiPassWindow || pipeline == SelectPipeline::MultiPassUnion ||
         pipeline == SelectPipeline::SortedMultiPassUnion ||
         pipeline == SelectPipeline::GroupedAggregate ||
         pipeline == SelectPipeline::SortedGroupedAggregate ||
         pipeline == SelectPipeline::GroupedJoinAggregate;
}

std::string Schema() {
  std::string schema = kTables;
  for (const auto& [name, sql] : kQueries) schema += "QUERY " + std::string(name) + "\n    " + sql + ";\n";
  return schema;
}

GeneratorConfig Config(const SchemaModel& model, int32_t budget) {
  GeneratorConfig config;
  config.BlockCount = 4096;
  config.MaxStack = budget;
  config.SchemaVersion = model.Version();
  config.SchemaChecksum = std::string(64, '0');
  return config;
}

struct Figures {
  std::string name;
  int64_t expr = 0;
  int64_t iter = 0;
  int64_t impl = 0;
  bool source = false;    // the private structure is in quil_queries.c
  bool buffered = false;  // its buffer takes the rows the budget leaves
};

bool Buffered(SelectPipeline pipeline) {
  return pipeline == SelectPipeline::HashJoin || pipeline == SelectPipeline::MultiPassSort ||
         pipeline == SelectPipeline::MultiPassWindow;
}

// The generator's figures after sizing the plans for the budget.
std::vector<Figures> FiguresAt(const SchemaModel& model, const GeneratorConfig& config,
                               std::vector<std::string>& errors) {
  std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
  errors = SortBufferCalculator::ComputeAllSortBuffers(plans, model.Tables(), config);
  const CTypeSizes sizes(model.Tables(), config);
  std::vector<Figures> figures;
  for (const auto& plan : plans) {
    const auto layout = SelectIteratorLayout::Build(plan);
    if (!layout) {
      ADD_FAILURE() << plan.Query << " has no layout";
      continue;
    }
    const auto pipeline =
        *SelectPipelineChoice::Dispatch(plan, SelectPipelineChoice::Evaluate(plan));
    figures.push_back({CNameHelper::CName(plan.Query), sizes.SizeExprBytes(*layout),
                       sizes.IteratorBytes(*layout), sizes.ImplBytes(*layout),
                       WritesItsStructure(pipeline), Buffered(pipeline)});
  }
  return figures;
}

TEST(IteratorSizeTest, CompilersLayOutTheIteratorsAsTheGeneratorCountsThem) {
  const SchemaModel model = SchemaModel::Build(Schema());
  std::vector<std::string> errors;
  // The smallest budget at which every iterator fits (the buffered ones
  // with two rows), and larger ones.
  int64_t tight = 0;
  for (const auto& f : FiguresAt(model, Config(model, 1 << 24), errors)) {
    if (!Buffered(f.name)) tight = std::max(tight, f.iter);
  }
  for (const int32_t budget : {static_cast<int32_t>(tight), 200000, 1 << 21}) {
    const GeneratorConfig config = Config(model, budget);
    const std::vector<Figures> figures = FiguresAt(model, config, errors);
    EXPECT_TRUE(errors.empty()) << budget << ": " << errors.front();
    TempDir dir;
    for (const auto& file : CEmitter::BuildFiles(model, config)) dir.Write(file.Name, file.Text);
    std::ostringstream checks;
    checks << "#include \"quil_queries.c\"\n";
    for (const auto& f : figures) {
      EXPECT_LE(f.iter, budget) << f.name;
      EXPECT_LE(f.impl, f.iter) << f.name;
      const std::string upper = NameCompare::ToUpper(f.name);
      checks << "_Static_assert(QUIL_QUERY_" << upper << "_ITER_SIZE == " << f.expr << "U, \""
             << f.name << " size macro\");\n";
      checks << "_Static_assert(sizeof(quil_query_" << f.name << "_iter_t) == " << f.iter << "U, \""
             << f.name << " iterator\");\n";
      if (f.source) {
        checks << "_Static_assert(sizeof(quil_query_" << f.name << "_iter_impl_t) == " << f.impl
               << "U, \"" << f.name << " private structure\");\n";
      }
    }
    dir.Write("sizes.c", checks.str());
    for (const auto& compiler : CCompiler::Available()) {
      const auto compiled = CCompiler::Compile(compiler, dir.Path(), {"sizes.c"}, {"-I."});
      EXPECT_TRUE(compiled.Ok()) << compiler << " at " << budget << ":\n" << compiled.output;
    }
  }
}

// At default settings a table or index scan keeps a batch of keys of about
// 20 KB: a FULL join, which holds four scans, does not fit 64 KiB.
TEST(IteratorSizeTest, BudgetsBelowAnIteratorStopGeneration) {
  const SchemaModel model = SchemaModel::Build(Schema());
  std::vector<std::string> errors;
  const std::vector<Figures> figures = FiguresAt(model, Config(model, 65536), errors);
  std::vector<std::string> expected;
  for (const auto& f : figures) {
    if (f.iter > 65536) expected.push_back(f.name);
  }
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(errors.size(), expected.size());
  for (size_t i = 0; i < errors.size(); ++i) {
    EXPECT_NE(errors[i].find("Query '" + expected[i] + "'"), std::string::npos) << errors[i];
  }
}

// The tables and one query of the list, and a generator run over them.
std::string OneQuerySchema(const std::string& query) {
  for (const auto& [name, text] : kQueries) {
    if (query == name) return std::string(kTables) + "QUERY " + query + "\n    " + text + ";\n";
  }
  return "";
}

test::CompileResult Generate(const TempDir& dir, int64_t budget, const std::string& extra) {
  return CCompiler::Shell("cd '" + dir.Path() + "' && '" + std::getenv("QUILLMARK_BIN") +
                          "' s.quil -o out --yes --block-count 4096 --max-stack " +
                          std::to_string(budget) + extra);
}

// The line of the query's iterator in --memory shows these bytes.
void ExpectMemoryLine(const std::string& output, const std::string& query, int64_t bytes) {
  std::istringstream lines_of(output);
  bool found = false;
  for (std::string line; std::getline(lines_of, line);) {
    if (line.find(query + " iter") == std::string::npos) continue;
    found = line.find(" " + std::to_string(bytes)) != std::string::npos;
    EXPECT_TRUE(found) << line;
    break;
  }
  EXPECT_TRUE(found) << output;
}

TEST(IteratorSizeTest, TheCommandLineRefusesAndReportsTheSameFigures) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  for (const char* query : {"full", "ranked", "nested"}) {
    const std::string schema = OneQuerySchema(query);
    const SchemaModel model = SchemaModel::Build(schema);
    std::vector<std::string> errors;
    const int64_t bytes = FiguresAt(model, Config(model, 1 << 24), errors).at(0).iter;
    TempDir dir;
    dir.Write("s.quil", schema);
    const auto refused = Generate(dir, bytes - 1, "");
    EXPECT_FALSE(refused.Ok()) << query;
    size_t lines = 0;
    for (size_t at = refused.output.find("Error: "); at != std::string::npos;
         at = refused.output.find("Error: ", at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << refused.output;
    EXPECT_NE(refused.output.find("Query '" + std::string(query) + "'"), std::string::npos)
        << refused.output;
    EXPECT_NE(refused.output.find(std::to_string(bytes)), std::string::npos) << refused.output;
    // The call chains of the public functions need their own stack: an
    // accepted budget covers them too.
    const int64_t enough = std::max<int64_t>(bytes, 65536);
    const auto accepted = Generate(dir, enough, "");
    EXPECT_TRUE(accepted.Ok()) << query << ":\n" << accepted.output;
    ExpectMemoryLine(Generate(dir, enough, " --memory").output, query, bytes);
  }
}

// A grouping's and a grouped aggregate's buffers take every row the budget
// leaves; --memory prints the
// iterator so laid out (not a fixed estimate beside a buffer of any size),
// and a budget below the iterator with two rows stops generation.
TEST(IteratorSizeTest, GroupingAndUnionBuffersFillTheBudgetAndTheReportShowsThem) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  for (const char* query :
       {"grouped", "sortgroup", "unioned", "sorted_union", "sorted_set", "aggregated", "aggsorted"}) {
    const std::string schema = OneQuerySchema(query);
    const SchemaModel model = SchemaModel::Build(schema);
    constexpr int32_t kBudget = 120000;
    std::vector<std::string> errors;
    const Figures figures = FiguresAt(model, Config(model, kBudget), errors).at(0);
    EXPECT_LE(figures.iter, kBudget);
    std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
    SortBufferCalculator::ComputeAllSortBuffers(plans, model.Tables(), Config(model, kBudget));
    const QueryPlan& plan = plans.at(0);
    const auto flags = SelectPipelineChoice::Evaluate(plan);
    const auto pipeline = *SelectPipelineChoice::Dispatch(plan, flags);
    const CTypeSizes sizes(model.Tables(), Config(model, kBudget));
    const auto bytes_with = [&](int64_t rows) {
      return sizes.IteratorBytes(*SelectIteratorLayout::Build(plan, flags, pipeline, rows));
    };
    EXPECT_GT(bytes_with(plan.SortBufferRows + 1), kBudget) << query;
    TempDir dir;
    dir.Write("s.quil", schema);
    ExpectMemoryLine(Generate(dir, kBudget, " --memory").output, query, figures.iter);
    const auto refused = Generate(dir, bytes_with(2) - 1, "");
    EXPECT_FALSE(refused.Ok()) << query;
    EXPECT_NE(refused.output.find("Error: Query '" + std::string(query) + "': its iterator takes " +
                                  std::to_string(bytes_with(2)) + " bytes"),
              std::string::npos)
        << refused.output;
  }
}

// The buffers of the hash join and the multi-pass sort and window take
// every row the budget leaves, and not one more.
TEST(IteratorSizeTest, BuffersFillTheBudget) {
  const SchemaModel model = SchemaModel::Build(Schema());
  for (const int32_t budget : {90000, 131072, 500000}) {
    std::vector<QueryPlan> plans = QueryPlanner::Plan(model);
    const GeneratorConfig config = Config(model, budget);
    SortBufferCalculator::ComputeAllSortBuffers(plans, model.Tables(), config);
    const CTypeSizes sizes(model.Tables(), config);
    for (const auto& plan : plans) {
      const auto flags = SelectPipelineChoice::Evaluate(plan);
      const auto pipeline = SelectPipelineChoice::Dispatch(plan, flags);
      if (!pipeline || !Buffered(*pipeline)) continue;
      const int64_t rows = plan.SortBufferRows;
      EXPECT_LE(sizes.IteratorBytes(*SelectIteratorLayout::Build(plan, flags, *pipeline, rows)), budget);
      EXPECT_GT(sizes.IteratorBytes(*SelectIteratorLayout::Build(plan, flags, *pipeline, rows + 1)),
                budget);
    }
  }
}

// The multi-pass sort and window classified by their laid-out iterators:
// at the bytes of two buffered rows a budget is enough, one byte less stops
// generation with the figure; the streamed window keeps no buffer.
TEST(IteratorSizeTest, MultiPassIteratorsAtTwoRowsAndOneByteShort) {
  const SchemaModel model = SchemaModel::Build(Schema());
  const std::vector<QueryPlan> planned = QueryPlanner::Plan(model);
  const CTypeSizes sizes(model.Tables(), Config(model, 65536));
  for (const char* query : {"sorted", "numbered", "by_key", "ranked"}) {
    const QueryPlan* found = nullptr;
    for (const auto& plan : planned) {
      if (plan.Query == query) found = &plan;
    }
    ASSERT_NE(found, nullptr) << query;
    const auto flags = SelectPipelineChoice::Evaluate(*found);
    const SelectPipeline pipeline = *SelectPipelineChoice::Dispatch(*found, flags);
    EXPECT_EQ(Buffered(pipeline), std::string(query) != "ranked") << query;
    const int64_t two = sizes.IteratorBytes(*SelectIteratorLayout::Build(*found, flags, pipeline, 2));
    for (const int64_t budget : {two, two - 1}) {
      std::vector<QueryPlan> plans = {*found};
      const auto errors = SortBufferCalculator::ComputeAllSortBuffers(
          plans, model.Tables(), Config(model, static_cast<int32_t>(budget)));
      if (budget == two) {
        EXPECT_TRUE(errors.empty()) << query << ": " << errors.front();
        if (Buffered(pipeline)) {
          EXPECT_EQ(plans[0].SortBufferRows, 2) << query;
        }
        continue;
      }
      ASSERT_EQ(errors.size(), 1u) << query;
      EXPECT_EQ(errors[0], "Query '" + std::string(query) + "': its iterator takes " +
                               std::to_string(two) + " bytes, more than --max-stack " +
                               std::to_string(budget) + "; generate with --max-stack " +
                               std::to_string(two) + " or more.");
    }
  }
}

}  // namespace
}  // namespace quillmark::iterator_size_test
