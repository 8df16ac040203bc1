// Query parameters named like the names of the generated code: every such
// parameter is refused with a message naming it and its query, or its query
// compiles with -Wshadow, which reports every argument, local or field that
// a parameter would hide or redeclare.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/emit/invalid_operation_error.h"
#include "core/model/schema_model.h"
#include "core/query/query_planner.h"
#include "emit/cli/cli_runner.h"
#include "emit/layout/generator_config.h"
#include "emit/output/c_emitter.h"
#include "emit/output/generated_name_check.h"
#include "support/c_compiler.h"
#include "support/fake_console.h"
#include "support/temp_dir.h"

namespace quillmark::parameter_names_test {
namespace {

using test::CCompiler;
using test::TempDir;

constexpr const char* kTables = R"(CREATE TABLE a (
    id   uint32 PRIMARY KEY,
    k    int32 NOT NULL,
    v    int32,
    name char[8] NOT NULL,
    data varbinary(8)
);
CREATE INDEX a_k ON a (k);
CREATE UNIQUE INDEX a_name ON a (name);
CREATE TABLE b (id uint32 PRIMARY KEY, aid uint32 NOT NULL REFERENCES a(id), w int32 NOT NULL);
CREATE INDEX b_aid ON b (aid);
)";

// One query of each pipeline and mutation form; $ is the parameter's name.
struct Shape {
  const char* name;
  const char* sql;
};
constexpr Shape kShapes[] = {
    {"sel_scan", "SELECT id, v FROM a WHERE v > @$ int32"},
    {"sel_pk", "SELECT id, v FROM a WHERE id = @$ uint32"},
    {"sel_unique", "SELECT id FROM a WHERE name = @$ char[8]"},
    {"sel_range", "SELECT id FROM a WHERE k >= @$ int32"},
    {"sel_limit", "SELECT id, v FROM a WHERE k > 0 LIMIT @$ uint32"},
    {"sel_top_k", "SELECT id, v FROM a WHERE v > @$ int32 ORDER BY v DESC LIMIT 5"},
    {"sel_passes", "SELECT id, v FROM a ORDER BY v LIMIT @$ uint32"},
    {"sel_aggregate", "SELECT COUNT(*), SUM(v) FROM a WHERE k > @$ int32"},
    {"sel_group", "SELECT k, COUNT(*) FROM a WHERE v > @$ int32 GROUP BY k HAVING COUNT(*) > 1"},
    {"sel_join", "SELECT a.id, b.w FROM a JOIN b ON b.aid = a.id WHERE b.w > @$ int32"},
    {"sel_left_join", "SELECT a.id, b.w FROM a LEFT JOIN b ON b.aid = a.id WHERE a.k = @$ int32"},
    {"sel_hash_join", "SELECT a.id, b.w FROM a JOIN b ON b.w = a.v WHERE a.v > @$ int32"},
    {"sel_union_all", "SELECT id FROM a WHERE v > @$ int32 UNION ALL SELECT id FROM a WHERE k < 0"},
    {"sel_union", "SELECT id FROM a WHERE v > @$ int32 UNION SELECT id FROM a WHERE k < 0"},
    {"sel_rank", "SELECT id, ROW_NUMBER() FROM a WHERE v > @$ int32 ORDER BY v"},
    {"sel_like", "SELECT id FROM a WHERE name LIKE @$ char[8]"},
    {"upd_scan", "UPDATE a SET v = @$ int32 WHERE v >= @lo_bound int32"},
    {"upd_pk", "UPDATE a SET v = @$ int32 WHERE id = @key_value uint32"},
    {"upd_unique", "UPDATE a SET v = 1 WHERE name = @$ char[8]"},
    {"upd_range", "UPDATE a SET v = 1 WHERE k >= @$ int32"},
    {"upd_bytes", "UPDATE a SET data = @$ varbinary(8) WHERE id = @key_value uint32"},
    {"del_scan", "DELETE FROM a WHERE v = @$ int32"},
    {"del_pk", "DELETE FROM a WHERE id = @$ uint32"},
    {"del_unique", "DELETE FROM a WHERE name = @$ char[8]"},
    {"ins", "INSERT INTO a (id, k, name) VALUES (@key_value uint32, @$ int32, \"x\")"},
    {"ins_bytes", "INSERT INTO a (id, k, name, data) VALUES (1, 2, \"x\", @$ varbinary(8))"},
    {"ups", "UPSERT a (id, k, name) VALUES (@$ uint32, 2, \"x\")"},
};

// Names that query functions take or declare beside their parameters: a
// parameter of one of them was hidden by a local (st, row, done, overall)
// or redeclared (db, lookup_pending, iter, txn, result).
constexpr const char* kTried[] = {"db", "row", "pk", "st", "overall", "done", "iter",
                                  "txn", "result", "lookup_pending", "outer", "inner",
                                  "matched"};

std::string Query(const Shape& shape, const std::string& parameter) {
  std::string sql = shape.sql;
  sql.replace(sql.find('$'), 1, parameter);
  return "QUERY " + std::string(shape.name) + "_" + parameter + "\n    " + sql + ";\n";
}

// Every lower-case identifier of the C text outside comments and string
// and character literals; a parameter's C name has no capital letter.
std::set<std::string> Identifiers(const std::string& text) {
  std::set<std::string> found;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i + 2);
      i = i == std::string::npos ? text.size() : i + 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(c)) && c != '_') {
      ++i;
      continue;
    }
    const size_t start = i;
    bool lower = true;
    for (; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (!std::isalnum(byte) && byte != '_') break;
      if (std::isupper(byte)) lower = false;
    }
    if (lower) found.insert(text.substr(start, i - start));
  }
  return found;
}

std::string QueriesFile(const std::string& schema) {
  GeneratorConfig config;
  config.BlockSize = 4096;
  config.BlockCount = 256;
  const SchemaModel model = SchemaModel::Build(schema);
  config.SchemaVersion = model.Version();
  config.SchemaChecksum = std::string(64, '0');
  for (const auto& file : CEmitter::BuildFiles(model, config)) {
    if (file.Name == "quil_queries.c") return file.Text;
  }
  return "";
}

// The refusal of one query's parameter, or "" when it is accepted.
std::string Refusal(const std::string& query) {
  const SchemaModel model = SchemaModel::Build(std::string(kTables) + query);
  try {
    GeneratedNameCheck::CheckParameters(model, QueryPlanner::Plan(model), 65536);
  } catch (const InvalidOperationError& error) {
    return error.what();
  }
  return "";
}

TEST(ParameterNamesTest, EveryNameOfTheQueryCodeIsRefusedOrCompilesWithoutShadowing) {
  // The names: those tried, and every name of the code the shapes generate
  // with a parameter named neutrally.
  std::string neutral = kTables;
  for (const auto& shape : kShapes) neutral += Query(shape, "neutral_p");
  std::set<std::string> names(std::begin(kTried), std::end(kTried));
  for (const auto& name : Identifiers(QueriesFile(neutral))) {
    // The shapes' other parameters keep their own names, and the words that
    // begin a statement end a query's text.
    if (name.starts_with('_') || name.find("neutral_p") != std::string::npos ||
        name.starts_with("lo_bound") || name.starts_with("key_value") || name == "query" ||
        name == "create" || name == "alter" || name == "drop") {
      continue;
    }
    names.insert(name);
  }
  ASSERT_GT(names.size(), 40U);

  // Each name in each shape whose code uses it, and each tried name in
  // every shape; an accepted one goes to the program that is compiled.
  std::string accepted = kTables;
  int compiled = 0;
  int refused = 0;
  for (const auto& shape : kShapes) {
    const std::set<std::string> used =
        Identifiers(QueriesFile(std::string(kTables) + Query(shape, "neutral_p")));
    for (const auto& name : names) {
      const bool tried = std::find(std::begin(kTried), std::end(kTried), name) != std::end(kTried);
      if (!used.contains(name) && !tried) continue;
      const std::string query = Query(shape, name);
      const std::string refusal = Refusal(query);
      if (!refusal.empty()) {
        EXPECT_NE(refusal.find("'@" + name + "' of query '" + shape.name + "_" + name + "'"),
                  std::string::npos)
            << refusal;
        ++refused;
        continue;
      }
      if (!used.contains(name) && !tried) continue;
      accepted += query;
      ++compiled;
    }
  }
  // The tried names are the update's own; a column's name stays free in
  // every shape.
  const Shape& update = *std::find_if(std::begin(kShapes), std::end(kShapes), [](const Shape& s) {
    return std::string_view(s.name) == "upd_scan";
  });
  for (const char* name : kTried) EXPECT_NE(Refusal(Query(update, name)), "") << name;
  for (const auto& shape : kShapes) {
    for (const char* name : {"id", "k", "v", "name", "w", "aid", "data"}) {
      EXPECT_EQ(Refusal(Query(shape, name)), "") << shape.name << " " << name;
    }
  }
  EXPECT_GT(refused, 0);
  ASSERT_GT(compiled, 0);

  // The accepted ones through the command line, compiled as an application
  // that also asks for -Wshadow.
  TempDir dir;
  const std::string schema = dir.Write("names.quil", accepted);
  test::FakeConsole console;
  ASSERT_EQ(CliRunner::Run({schema, "--block-count", "256", "--block-size", "4096", "-o",
                            dir.File("out"), "--yes", "--quiet"},
                           ProductProfile{"Quillmark"}, console),
            0)
      << console.err;
  for (const auto& compiler : CCompiler::Available()) {
    const auto built = CCompiler::Compile(compiler, dir.File("out"), {"quil_queries.c"},
                                          {"-I.", "-Wshadow"});
    EXPECT_TRUE(built.Ok()) << compiler << ":\n" << built.output;
  }
}

// A parameter that the scan's status would hide: every matching row would
// get the status, 0, instead of the caller's value. The command line
// refuses it in one line and writes nothing.
TEST(ParameterNamesTest, TheCommandLineRefusesAHiddenParameterBeforeWritingAnything) {
  TempDir dir;
  const std::string schema =
      dir.Write("setv.quil", std::string(kTables) +
                                 "QUERY setv UPDATE a SET v = @st int32 WHERE v >= @lo int32;\n");
  test::FakeConsole console;
  EXPECT_EQ(CliRunner::Run({schema, "--block-count", "256", "-o", dir.File("out"), "--yes",
                            "--quiet"},
                           ProductProfile{"Quillmark"}, console),
            1);
  EXPECT_EQ(console.err,
            "Error: The generated functions of query 'setv' and parameter '@st' of query 'setv' "
            "both generate 'st' in the C code. Rename one of them.\n");
  EXPECT_FALSE(std::filesystem::exists(dir.File("out/quil_queries.c")));
  EXPECT_FALSE(std::filesystem::exists(schema + ".lock"));
}

}  // namespace
}  // namespace quillmark::parameter_names_test
