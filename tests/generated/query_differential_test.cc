// The closing differential test of the generated query code: every query
// pipeline, access kind and mutation form, run through the query runner
// (support/query_runner.h, which lists the intended differences) on the
// flash simulator and compared with SQLite. Schemas: the three examples and
// one written here with the shapes they lack (several indexes per table,
// composite and nullable index columns, char, plain char and varbinary
// columns, foreign keys with each ON DELETE action). Data: seeded, about 20%
// NULLs, every other seed from tiny domains (each type's minimum and
// maximum, 0, -1, empty and full-length texts) so that equal keys and equal
// rows are the rule, tables empty, small and larger than a scan batch.
// Programs are built with every sized buffer at 1, 2 and 3 rows and at the
// generated size, so that the multi-pass sorts, windows and groupings, the
// hash join's batches and the top-K buffer see results larger than their
// buffer; the generated size holds thousands of rows, so a further run
// gives the shop table a few rows more than the largest of its queries'
// buffers. Deletes of referenced rows run the ON DELETE actions on both
// sides (CASCADE, SET NULL, and RESTRICT, whose refusal is compared as a
// status class and must happen). Even seeds end with power cuts in seeded
// mutations: after the reboot every table and every SELECT must hold the
// state before the cut mutation or wholly the state after it, every
// acknowledged mutation included.
//
// CI runs a seeded sample: two seeds per schema, one buffer size per schema
// (another one under the sanitizers), gcc. QUIL_FULL_SWEEP=1 runs eight
// seeds on every buffer size with gcc and clang (see the README). A failure
// names its program and seed and the command line that replays that seed
// alone (QUIL_DIFF_SEED=<n>).
//
// A pipeline is compared once its code is built: kBuilt lists those on
// main, and the planner test pins the pipeline of every query written here,
// so that a planner change cannot quietly move a query off the pipeline it
// stands for. Queries of pipelines whose code is still to come are written
// and pinned already; they join the run when their pipeline joins kBuilt.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "core/query/query_planner.h"
#include "core/query/select_pipeline_choice.h"
#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/query_runner.h"

namespace quillmark::query_differential_test {
namespace {

using test::QueryRunner;

// The pipelines whose open and next functions the query code writes.
const std::set<SelectPipeline> kBuilt = {
    SelectPipeline::Streaming,      SelectPipeline::Aggregate,          SelectPipeline::Append,
    SelectPipeline::NestedLoopJoin, SelectPipeline::MergeJoin,          SelectPipeline::HashJoin,
    SelectPipeline::TopK,           SelectPipeline::MultiPassSort,      SelectPipeline::MultiPassWindow,
    SelectPipeline::HashGrouping,   SelectPipeline::SortedHashGrouping, SelectPipeline::MultiPassUnion,
    SelectPipeline::SortedMultiPassUnion, SelectPipeline::GroupedAggregate,
    SelectPipeline::SortedGroupedAggregate, SelectPipeline::GroupedJoinAggregate};

// The shop queries whose buffer the generated size gives thousands of rows.
const char* const kShopBufferQueries[] = {"p_labels",   "w_kinds",          "g_shop_kinds",
                                          "g_regions",  "u_distinct",       "u_sorted_distinct"};

// Deletes of region rows, which items reference ON DELETE RESTRICT: some
// run of them must be refused on both sides. Shops reference regions ON
// DELETE CASCADE and items shops ON DELETE SET NULL: some delete must
// change each of those tables beside its own.
const std::set<std::string> kRegionDeletes = {"m_delete_key", "m_delete_unique"};

constexpr const char* kShapesSchema = R"(
CREATE TABLE region (
    id    int16 PRIMARY KEY,
    name  char[6] NOT NULL UNIQUE,
    code  char,
    rank  uint8 DEFAULT 3,
    stamp uint64
);
CREATE TABLE shop (
    id        uint32 PRIMARY KEY,
    region_id int16 REFERENCES region(id) ON DELETE CASCADE,
    kind      uint8 NOT NULL DEFAULT 1,
    label     char[8],
    score     int64,
    ratio     double,
    open      bool DEFAULT TRUE
);
CREATE INDEX ix_shop_kind_label ON shop (kind, label);
CREATE INDEX ix_shop_score ON shop (score);
CREATE UNIQUE INDEX ux_shop_region_label ON shop (region_id, label);
CREATE TABLE item (
    id       int64 PRIMARY KEY,
    shop_id  uint32 REFERENCES shop(id) ON DELETE SET NULL,
    owner_id int16 NOT NULL REFERENCES region(id) ON DELETE RESTRICT,
    weight   float,
    blob     varbinary(5),
    tag      char[3] NOT NULL DEFAULT "x",
    qty      int8 NOT NULL DEFAULT -1
);
CREATE INDEX ix_item_shop ON item (shop_id);
CREATE INDEX ix_item_weight ON item (weight);
)";

// Each query with the pipeline it stands for (none: a mutation) and the
// access its first table is read through.
struct QueryCase {
  const char* name;
  const char* text;
  std::optional<SelectPipeline> pipeline;
  const char* access;
};

const std::vector<QueryCase> kShapes = {
    {"s_all", "SELECT * FROM shop", SelectPipeline::Streaming, "scan"},
    {"s_pk", "SELECT * FROM item WHERE id = @id int64", SelectPipeline::Streaming, "key"},
    {"s_unique", "SELECT id, name, code FROM region WHERE name = @n char[6]",
     SelectPipeline::Streaming, "unique"},
    {"s_composite_unique",
     "SELECT id, score FROM shop WHERE region_id = @r int16 AND label = @l char[8]",
     SelectPipeline::Streaming, "unique"},
    {"s_prefix", "SELECT id, label, score FROM shop WHERE kind = @k uint8 LIMIT @n int32",
     SelectPipeline::Streaming, "prefix"},
    {"s_range", "SELECT id, score FROM shop WHERE score >= @lo int64 AND score < @hi int64",
     SelectPipeline::Streaming, "range"},
    {"s_ordered", "SELECT id, weight FROM item ORDER BY weight DESC", SelectPipeline::Streaming,
     "ordered"},
    {"s_key_order", "SELECT id, qty FROM item WHERE qty > @q int8 ORDER BY id LIMIT 4",
     SelectPipeline::Streaming, "scan"},
    {"s_nulls", "SELECT id, label, ratio FROM shop WHERE NOT (score > 0) OR label IS NULL",
     SelectPipeline::Streaming, "scan"},
    {"s_texts", "SELECT id, tag, blob FROM item WHERE tag LIKE \"z%\" OR blob IS NULL",
     SelectPipeline::Streaming, "scan"},
    {"s_not_after",
     "SELECT id, label, score FROM shop WHERE (kind = @k uint8 AND NOT (label IS NULL OR "
     "score > @s int64)) OR NOT open = TRUE",
     SelectPipeline::Streaming, "scan"},
    {"s_ranked", "SELECT id, ROW_NUMBER() AS rn, RANK() AS rk FROM shop WHERE open = TRUE ORDER BY id",
     SelectPipeline::Streaming, "scan"},
    {"a_items",
     "SELECT COUNT(*) AS n, SUM(qty) AS total, AVG(weight) AS mean, MIN(qty) AS low, "
     "MAX(id) AS high FROM item WHERE shop_id IS NOT NULL",
     SelectPipeline::Aggregate, "scan"},
    {"a_scores", "SELECT COUNT(score) AS n, SUM(score) AS total, MAX(ratio) AS top FROM shop WHERE kind = @k uint8",
     SelectPipeline::Aggregate, "prefix"},
    {"u_branches", "SELECT * FROM shop WHERE kind = 1 UNION ALL SELECT * FROM shop WHERE score IS NULL",
     SelectPipeline::Append, "prefix"},
    {"u_limited",
     "SELECT * FROM item WHERE qty < 0 UNION ALL SELECT * FROM item x WHERE x.tag = \"zzz\" LIMIT @n int32",
     SelectPipeline::Append, "scan"},
    {"j_inner", "SELECT s.id, r.name, s.label FROM shop s JOIN region r ON s.region_id = r.id",
     SelectPipeline::NestedLoopJoin, "scan"},
    {"j_left",
     "SELECT * FROM item i LEFT JOIN shop s ON i.shop_id = s.id WHERE s.kind = @k uint8 OR s.id IS NULL",
     SelectPipeline::NestedLoopJoin, "scan"},
    {"j_full", "SELECT i.id, i.qty, r.id, r.code FROM item i FULL JOIN region r ON i.owner_id = r.id",
     SelectPipeline::NestedLoopJoin, "scan"},
    {"j_right_probe", "SELECT r.name, s.score FROM shop s RIGHT JOIN region r ON s.region_id = r.id AND s.kind = 2",
     SelectPipeline::NestedLoopJoin, "prefix"},
    {"k_scores", "SELECT id, ratio, kind FROM shop WHERE kind > @k uint8 ORDER BY ratio, kind DESC LIMIT 5",
     SelectPipeline::TopK, "range"},
    {"k_tags", "SELECT id, tag, blob FROM item ORDER BY tag DESC, blob, qty LIMIT 3", SelectPipeline::TopK,
     "scan"},
    {"p_labels", "SELECT id, label, ratio FROM shop ORDER BY label DESC, ratio", SelectPipeline::MultiPassSort,
     "scan"},
    {"p_weights", "SELECT * FROM item WHERE shop_id = @s uint32 ORDER BY weight, blob LIMIT @n int32",
     SelectPipeline::MultiPassSort, "prefix"},
    {"w_kinds", "SELECT id, ROW_NUMBER() AS rn, RANK() AS rk FROM shop ORDER BY kind DESC, label",
     SelectPipeline::MultiPassWindow, "scan"},
    {"w_qty", "SELECT id, qty, RANK() AS rk FROM item WHERE qty > @q int8 ORDER BY qty", SelectPipeline::MultiPassWindow,
     "scan"},
    {"g_shop_kinds", "SELECT * FROM shop GROUP BY kind, label HAVING kind > @k uint8",
     SelectPipeline::HashGrouping, "scan"},
    {"g_item_blobs", "SELECT id, blob, weight FROM item WHERE shop_id = @s uint32 GROUP BY blob LIMIT @n int32",
     SelectPipeline::HashGrouping, "prefix"},
    {"g_heaviest_tags", "SELECT * FROM item GROUP BY tag, shop_id ORDER BY weight DESC, qty LIMIT 9",
     SelectPipeline::SortedHashGrouping, "scan"},
    {"g_regions", "SELECT * FROM shop WHERE score > @lo int64 GROUP BY region_id ORDER BY ratio",
     SelectPipeline::SortedHashGrouping, "range"},
    {"j_merge", "SELECT s.id, s.kind, r.name FROM shop s JOIN region r ON s.kind = r.id",
     SelectPipeline::MergeJoin, "ordered"},
    {"j_hash", "SELECT a.id, b.id, a.tag FROM item a JOIN item b ON a.tag = b.tag WHERE a.qty < b.qty",
     SelectPipeline::HashJoin, "scan"},
    {"u_distinct", "SELECT * FROM shop WHERE kind = @k uint8 UNION SELECT * FROM shop WHERE score < 0",
     SelectPipeline::MultiPassUnion, "prefix"},
    {"u_sorted",
     "SELECT * FROM item WHERE qty > 0 UNION ALL SELECT * FROM item WHERE weight IS NULL "
     "ORDER BY weight DESC, qty",
     SelectPipeline::SortedMultiPassUnion, "scan"},
    {"u_sorted_distinct",
     "SELECT * FROM shop WHERE open = TRUE UNION SELECT * FROM shop WHERE kind = 2 ORDER BY label "
     "LIMIT @n int32",
     SelectPipeline::SortedMultiPassUnion, "scan"},
    {"ga_kinds",
     "SELECT kind, COUNT(*) AS n, SUM(region_id) AS total, AVG(ratio) AS mean FROM shop GROUP BY kind",
     SelectPipeline::GroupedAggregate, "scan"},
    {"ga_tags",
     "SELECT tag, shop_id, MIN(weight) AS low, MAX(qty) AS high, COUNT(blob) AS nb FROM item "
     "WHERE qty > @q int8 GROUP BY tag, shop_id HAVING COUNT(*) > 1 ORDER BY MAX(qty) DESC, tag",
     SelectPipeline::SortedGroupedAggregate, "scan"},
    {"gj_shop_items",
     "SELECT s.kind, s.open, COUNT(*) AS n, COUNT(i.id) AS ni, SUM(i.qty) AS total, "
     "MAX(i.weight) AS heavy FROM shop s LEFT JOIN item i ON i.shop_id = s.id "
     "WHERE i.qty > @q int8 OR i.id IS NULL GROUP BY s.kind, s.open",
     SelectPipeline::GroupedJoinAggregate, "scan"},
    {"gj_region_shops",
     "SELECT r.name, COUNT(*) AS n, AVG(s.ratio) AS mean, MIN(s.score) AS low FROM shop s "
     "RIGHT JOIN region r ON s.region_id = r.id GROUP BY r.name HAVING COUNT(s.id) > 1 "
     "OR MIN(s.score) IS NULL ORDER BY r.name LIMIT @n int32",
     SelectPipeline::GroupedJoinAggregate, "prefix"},
    // Integers against doubles, exactly: from 2^53 on one double stands
    // for several 64-bit integers, and 2^63 is no int64.
    {"x_big_equal",
     "SELECT id, score, ratio FROM shop WHERE score = @x double OR score = 9007199254740992.0 OR "
     "ratio = score",
     SelectPipeline::Streaming, "scan"},
    {"x_big_range",
     "SELECT id, score FROM shop WHERE score >= @lo double AND score < 9223372036854775807.0",
     SelectPipeline::Streaming, "range"},
    {"x_big_key", "SELECT id, qty FROM item WHERE id <= @x double", SelectPipeline::Streaming, "scan"},
    {"x_big_having",
     "SELECT id, MAX(score) AS top FROM shop GROUP BY id "
     "HAVING MAX(score) = @x double OR MIN(score) >= 9223372036854775807.0",
     SelectPipeline::GroupedAggregate, "scan"},
    {"x_big_join",
     "SELECT s.id, r.id, r.stamp FROM shop s JOIN region r ON s.region_id = r.id AND "
     "(r.stamp >= 9223372036854775807.0 OR r.stamp = @x double)",
     SelectPipeline::NestedLoopJoin, "scan"},
    {"x_mixed_keys", "SELECT i.id, s.id FROM item i JOIN shop s ON i.weight = s.score",
     SelectPipeline::NestedLoopJoin, "scan"},
    {"x_big_update", "UPDATE region SET rank = 7 WHERE stamp >= 9223372036854775807.0 OR stamp = @x double",
     std::nullopt, "scan"},
    {"w_indexed", "SELECT id, score, ROW_NUMBER() AS rn, RANK() AS rk FROM shop ORDER BY score",
     SelectPipeline::MultiPassWindow, "ordered"},
    {"w_key_desc", "SELECT id, RANK() AS rk FROM item WHERE id > @lo int64 ORDER BY id DESC LIMIT 4",
     SelectPipeline::MultiPassWindow, "scan"},
    {"s_not_between", "SELECT id, qty FROM item WHERE qty NOT BETWEEN @lo int8 AND 3",
     SelectPipeline::Streaming, "scan"},
    {"m_insert_item",
     "INSERT INTO item (id, shop_id, owner_id, weight, blob) "
     "VALUES (@id int64, @s uint32, @o int16, @w double, @b varbinary(8))",
     std::nullopt, "insert"},
    {"m_insert_shop",
     "INSERT INTO shop (region_id, kind, label, ratio) VALUES (@r int16, @k int32, @l char[10], @x double)",
     std::nullopt, "insert"},
    {"m_upsert_region", "UPSERT region (id, name, rank) VALUES (@id int16, @n char[6], @r int16)",
     std::nullopt, "upsert"},
    {"m_update_key",
     "UPDATE shop SET score = score + @d int32, label = @l char[8] WHERE id = @id uint32",
     std::nullopt, "key"},
    {"m_update_unique", "UPDATE region SET rank = rank + 1, code = NULL WHERE name = @n char[6]",
     std::nullopt, "unique"},
    {"m_update_scan", "UPDATE item SET qty = qty * 2, weight = NULL WHERE qty > @q int8",
     std::nullopt, "scan"},
    {"m_update_moving", "UPDATE shop SET score = score - 3 WHERE score >= @lo int64", std::nullopt,
     "range"},
    {"m_update_prefix", "UPDATE item SET tag = @t char[3], owner_id = @o int16 WHERE shop_id = @s uint32",
     std::nullopt, "prefix"},
    {"m_update_unknown", "UPDATE shop SET kind = 2 WHERE NOT (score > 3)", std::nullopt, "scan"},
    {"m_delete_key", "DELETE FROM region WHERE id = @id int16", std::nullopt, "key"},
    {"m_delete_unique", "DELETE FROM region WHERE name = @n char[6]", std::nullopt, "unique"},
    {"m_delete_prefix", "DELETE FROM shop WHERE kind = @k uint8 AND label IS NULL", std::nullopt,
     "prefix"},
    {"m_delete_shop", "DELETE FROM shop WHERE id = @id uint32", std::nullopt, "key"},
    {"m_delete_range", "DELETE FROM item WHERE weight < @w float", std::nullopt, "range"},
    {"m_delete_scan", "DELETE FROM item WHERE qty = 0", std::nullopt, "scan"},
    {"m_delete_not", "DELETE FROM item WHERE qty < @q int8 AND NOT weight > 1.5", std::nullopt,
     "scan"},
};

std::string ShapesSchema() {
  std::string text = kShapesSchema;
  for (const auto& query : kShapes) {
    text += std::string("QUERY ") + query.name + "\n    " + query.text + ";\n";
  }
  return text;
}

std::string AccessName(const QueryPlan& plan) {
  if (plan.Kind == QueryKind::Insert) return "insert";
  if (plan.Kind == QueryKind::Upsert) return "upsert";
  const TableAccess& access = plan.Accesses.front();
  switch (access.Kind) {
    case TableAccessKind::FullScan:
      return "scan";
    case TableAccessKind::PrimaryKeyLookup:
      return "key";
    case TableAccessKind::Index:
      break;
  }
  switch (access.Mode) {
    case IndexAccessMode::UniqueLookup:
      return "unique";
    case IndexAccessMode::PrefixScan:
      return "prefix";
    case IndexAccessMode::RangeScan:
      return "range";
    case IndexAccessMode::OrderedScan:
      return "ordered";
    case IndexAccessMode::None:
      break;
  }
  return "index";
}

std::optional<SelectPipeline> PipelineOf(const QueryPlan& plan) {
  if (plan.Kind != QueryKind::Select) return std::nullopt;
  return SelectPipelineChoice::Dispatch(plan, SelectPipelineChoice::Evaluate(plan));
}

const char* PipelineName(const std::optional<SelectPipeline>& pipeline) {
  if (!pipeline) return "mutation";
  switch (*pipeline) {
    case SelectPipeline::Aggregate: return "aggregate";
    case SelectPipeline::GroupedJoinAggregate: return "grouped join aggregate";
    case SelectPipeline::GroupedAggregate: return "grouped aggregate";
    case SelectPipeline::SortedGroupedAggregate: return "sorted grouped aggregate";
    case SelectPipeline::SortedMultiPassUnion: return "sorted multi-pass union";
    case SelectPipeline::SortedHashGrouping: return "sorted hash grouping";
    case SelectPipeline::TopK: return "top-K";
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
  return "?";
}

bool FullSweep() {
  const char* full = std::getenv("QUIL_FULL_SWEEP");
  return full != nullptr && std::string(full) == "1";
}

// Everything a run draws follows from its seed: odd seeds draw from tiny
// domains, and the table sizes take turns (empty, a few rows, more than a
// scan batch); even seeds end with power-cut rounds.
QueryRunner::Options OptionsFor(uint64_t seed) {
  QueryRunner::Options options;
  options.null_percent = 20;
  options.tiny_domains = seed % 2 == 1;
  const int64_t sizes[] = {0, 9, 140};
  options.rows_per_table = sizes[seed % 3];
  options.runs_per_query = 5;
  options.runs_per_mutation = 5;
  options.power_cuts = seed % 2 == 0 ? 3 : 0;
  return options;
}

struct Program {
  std::string label;
  std::string schema;
  std::vector<std::string> queries;  // built pipelines and mutations
  std::map<std::string, std::string> pipeline_of;  // query -> pipeline name
};

std::vector<Program> Programs() {
  std::vector<Program> programs;
  const auto add = [&](const std::string& label, const std::string& schema) {
    Program program{label, schema, {}, {}};
    for (const auto& plan : QueryPlanner::Plan(SchemaModel::Build(schema))) {
      const auto pipeline = PipelineOf(plan);
      if (pipeline && kBuilt.count(*pipeline) == 0) continue;
      program.queries.push_back(plan.Query);
      program.pipeline_of[plan.Query] = PipelineName(pipeline);
    }
    programs.push_back(std::move(program));
  };
  add("shapes", ShapesSchema());
  const std::string examples = std::string(QUIL_SOURCE_DIR) + "/examples/";
  for (const char* file : {"inventory.quil", "sensor_log.quil", "settings_store.quil"}) {
    add(file, FileSystem::ReadText(examples + file));
  }
  return programs;
}

TEST(QueryDifferentialTest, PlannerKeepsEachQueryOnItsPipelineAndAccess) {
  std::map<std::string, const QueryCase*> cases;
  for (const auto& query : kShapes) cases[query.name] = &query;
  const auto plans = QueryPlanner::Plan(SchemaModel::Build(ShapesSchema()));
  ASSERT_EQ(plans.size(), kShapes.size());
  for (const auto& plan : plans) {
    const QueryCase& expected = *cases.at(plan.Query);
    EXPECT_EQ(PipelineName(PipelineOf(plan)), std::string(PipelineName(expected.pipeline)))
        << plan.Query << ": " << plan.Summary;
    EXPECT_EQ(AccessName(plan), expected.access) << plan.Query << ": " << plan.Summary;
  }
}

TEST(QueryDifferentialTest, EveryBuiltPipelineAgreesWithSqlite) {
  const bool full = FullSweep();
  const std::vector<uint64_t> seeds =
      test::DiffSeeds(full ? std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8} : std::vector<uint64_t>{1, 2});
  const int32_t buffers[] = {1, 2, 3, 0};
  std::vector<std::string> compilers = {"gcc"};
  if (full && test::HaveClang()) compilers.push_back("clang");
  const LockStrategy locks[] = {LockStrategy::Mtx, LockStrategy::None, LockStrategy::Pthread,
                                LockStrategy::Spin};

  std::map<std::string, int64_t> runs_per_pipeline;
  std::map<std::string, int64_t> shapes_runs;
  std::map<std::string, int64_t> shapes_refused;
  std::map<std::string, int64_t> shapes_acted;  // per table an action changed
  int64_t mutations_changed = 0;
  int64_t cuts = 0;
  int64_t cuts_after = 0;
  const std::string replay = full ? "QUIL_FULL_SWEEP=1 QUIL_DIFF_SEED=" : "QUIL_DIFF_SEED=";
  const auto programs = Programs();
  for (size_t p = 0; p < programs.size(); ++p) {
    const Program& program = programs[p];
    const bool shapes = program.label == "shapes";
    // Under the sanitizers the sizes go round in another turn: the shapes
    // schema's multi-pass queries, a pass per row over its largest tables,
    // took most of that run; the plain run runs them so.
    const size_t turn = QUIL_SANITIZE ? 2 : 0;
    std::vector<int32_t> sizes = {buffers[(p + turn) % 4]};
    if (full) sizes.assign(std::begin(buffers), std::end(buffers));
    for (const auto& compiler : compilers) {
      for (const int32_t size : sizes) {
        QueryRunner::Settings settings;
        settings.compiler = compiler;
        settings.lock = locks[(p + static_cast<size_t>(size)) % 4];
        settings.page_size = size % 2 == 0 ? 0 : 256;
        settings.sort_buffer = size;
        // A FULL join over wide rows keeps two scans beside its own.
        settings.max_stack = 131072;
        // Hundreds of runs over seeded tables: the shapes schema's take
        // long, the examples' a second or less beside their compile; under
        // the sanitizers, where the shapes schema gets another buffer size,
        // less than -O1 adds to its compile.
        settings.long_runs = (shapes && !QUIL_SANITIZE) || full;
        const QueryRunner runner(program.schema, settings, program.queries);
        ASSERT_TRUE(runner.Built()) << program.label << " " << settings.Name() << ":\n"
                                    << runner.BuildOutput();
        const auto compare = [&](uint64_t seed, const QueryRunner::Options& options,
                                 const std::string& tables) {
          const QueryRunner::Report report = runner.Run(seed, options);
          for (const auto& failure : report.failures) {
            ADD_FAILURE() << program.label << " " << settings.Name() << tables << ", " << failure
                          << "\n  replay: " << replay << seed;
          }
          for (const auto& [query, runs] : report.runs_of) {
            runs_per_pipeline[program.pipeline_of.at(query)] += runs;
            if (shapes) shapes_runs[query] += runs;
          }
          if (shapes) {
            for (const auto& [query, runs] : report.refused_of) shapes_refused[query] += runs;
            for (const auto& [query, tables] : report.acted_on) {
              for (const auto& [table, runs] : tables) shapes_acted[table] += runs;
            }
          }
          mutations_changed += report.changed;
          cuts += report.cuts;
          cuts_after += report.cuts_after;
        };
        for (const uint64_t seed : seeds) compare(seed, OptionsFor(seed), "");
        // The generated buffers hold thousands of rows: a shop table a few
        // rows larger than the largest makes its queries rescan as well.
        if (shapes && size == 0) {
          int32_t largest = 0;
          for (const char* query : kShopBufferQueries) {
            largest = std::max(largest, runner.SortBufferRows(query));
          }
          QueryRunner::Options options = OptionsFor(seeds.front());
          options.table_rows = {{"shop", largest + 5}};
          options.runs_per_query = 2;
          options.reopen = false;
          // One write transaction holds the copies of a few hundred rows'
          // blocks, not of a thousand: the mutations run on the seeded tables.
          options.runs_per_mutation = 0;
          options.power_cuts = 0;
          compare(seeds.front(), options, ", shop of " + std::to_string(largest + 5) + " rows");
        }
      }
    }
  }
  std::string counts;
  for (const auto& [pipeline, runs] : runs_per_pipeline) {
    counts += "\n  " + pipeline + ": " + std::to_string(runs) + " runs";
  }
  int64_t refused = 0;
  for (const auto& query : kRegionDeletes) refused += shapes_refused[query];
  std::cout << "Query runs compared per pipeline:" << counts << "\n  power cuts: " << cuts << ", "
            << cuts_after << " of them after the mutation was there\n  region deletes refused: "
            << refused << ", deletes that changed shops: " << shapes_acted["shop"]
            << ", items: " << shapes_acted["item"] << "\n";
  for (const SelectPipeline pipeline : kBuilt) {
    EXPECT_GT(runs_per_pipeline[PipelineName(pipeline)], 0) << PipelineName(pipeline) << " never ran";
  }
  for (const auto& query : kShapes) {
    if (query.pipeline && kBuilt.count(*query.pipeline) == 0) continue;
    EXPECT_GT(shapes_runs[query.name], 0) << query.name << " never ran";
  }
  EXPECT_GT(runs_per_pipeline["mutation"], 0);
  EXPECT_GT(mutations_changed, 0) << "no mutation changed a row";
  if (std::getenv("QUIL_DIFF_SEED") == nullptr) {
    EXPECT_GT(cuts, 0);
    EXPECT_GT(refused, 0) << "no delete of a region that items reference was refused";
    EXPECT_GT(shapes_acted["shop"], 0) << "no delete of a region deleted its shops";
    EXPECT_GT(shapes_acted["item"], 0) << "no delete of a shop set an item's shop NULL";
  }
}

}  // namespace
}  // namespace quillmark::query_differential_test
