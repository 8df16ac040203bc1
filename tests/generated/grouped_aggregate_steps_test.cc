// The per-group steps of the grouped pipelines as compiled C: a test program
// written from the same emitter calls keeps one iterator per group, finds a
// row's group with the key equality, opens groups, folds rows in, finishes
// each group with HAVING and ranks the finished rows by ORDER BY. Its groups
// are compared with SQLite's GROUP BY over the same seeded rows (reals
// within 1e-9 relative; NULL keys and aggregates as SQL's NULLs); the
// overflow of 64-bit sums is checked on fixed rows. The row types come from
// the generated header, so a char key of N bytes is an N-char array there.
// QUIL_DIFF_SEED=<n> replays one seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/emit/c_name_helper.h"
#include "core/model/quill_type_extensions.h"
#include "core/model/schema_model.h"
#include "core/query/query_planner.h"
#include "core/query/select_pipeline_choice.h"
#include "emit/output/c_emitter.h"
#include "emit/queries/query_emitter.h"
#include "support/c_compiler.h"
#include "support/sqlite_oracle.h"
#include "support/temp_dir.h"

namespace quillmark::grouped_aggregate_steps_test {
namespace {

using test::CCompiler;
using test::SqlValue;
using Kind = GroupedAggregateFieldKind;
using Row = std::vector<SqlValue>;

// One data set: rows in the table's column order and a value per parameter.
struct DataSet {
  std::vector<Row> rows;
  std::map<std::string, SqlValue> parameters;
};

std::string CLiteral(const ColumnDef& column, const SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    std::string out = "\"";
    char hex[8];
    for (const char c : *text) {
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    }
    return out + "\"";
  }
  if (const auto* real = std::get_if<double>(&value)) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", *real);
    return text;
  }
  const int64_t number = std::get<int64_t>(value);
  if (column.Type() == QuillType::UInt64) return std::to_string(static_cast<uint64_t>(number)) + "ULL";
  if (number == INT64_MIN) return "(-9223372036854775807LL - 1)";
  return std::to_string(number) + "LL";
}

// Statements that set rows[i] of the C program to a row.
std::string FillRow(const TableDef& table, const Row& row, size_t i) {
  const std::string t = CNameHelper::CName(table.Name());
  const std::string target = "rows[" + std::to_string(i) + "]";
  std::string out = "    memset(&" + target + ", 0, sizeof " + target + ");\n";
  for (size_t c = 0; c < table.Columns().size(); ++c) {
    const ColumnDef& column = table.Columns()[c];
    const std::string member = target + "." + CNameHelper::CName(column.Name());
    if (std::holds_alternative<std::monostate>(row[c])) {
      out += "    quil_" + t + "_set_null_" + CNameHelper::CName(column.Name()) + "(&" + target + ");\n";
    } else if (column.Type() == QuillType::Char) {
      out += "    (void)memcpy(" + member + ", " + CLiteral(column, row[c]) + ", " +
             std::to_string(std::get<std::string>(row[c]).size()) + ");\n";
    } else {
      out += "    " + member + " = (" + std::string(QuillTypeExtensions::ToCTypeName(column.Type())) +
             ")" + CLiteral(column, row[c]) + ";\n";
    }
  }
  return out;
}

// The printf of one field of a finished row r: "N" for NULL, char keys as
// the hex of all N bytes, integers in decimal, reals with 17 digits.
std::string PrintField(const GroupedAggregateField& field) {
  const std::string value = "r->" + field.FieldName;
  std::string print;
  if (field.KeyTextLength() > 0) {
    print = "{ int b; for (b = 0; b < " + std::to_string(field.KeyTextLength()) +
            "; b++) printf(\"%02x\", (unsigned)(unsigned char)" + value + "[b]); }";
  } else if (field.CType == "double" || field.CType == "float") {
    print = "printf(\"%.17g\", (double)" + value + ");";
  } else if (field.CType == "uint64_t") {
    print = "printf(\"%llu\", (unsigned long long)" + value + ");";
  } else {
    print = "printf(\"%lld\", (long long)" + value + ");";
  }
  if (!field.HasNullFlag()) return "    " + print + "\n";
  return "    if (r->_is_null_" + field.FieldName + ") { putchar('N'); } else { " + print + " }\n";
}

// The test functions of one query: its group iterators, add (find or open
// the row's group, fold the row in), finish (HAVING) and the ORDER BY rank.
std::string QueryFunctions(const QueryPlan& plan, QueryHelpers& helpers) {
  const std::string n = CNameHelper::CName(plan.Query);
  const auto fields = QueryEmitter::BuildGroupedAggregateFields(plan);
  const auto references = QueryEmitter::BuildGroupedAggregateReferenceMap(fields);
  const RowVarMap rows = QueryEmitter::BuildRowVars(*plan.Select);
  const std::string row_type = "quil_query_" + n + "_row_t";
  const std::string table_row = "quil_" + CNameHelper::CName(plan.Accesses.front().Table->Name()) +
                                "_row_t";
  CodeWriter w;
  w.Line("typedef struct");
  w.Line("{");
  w.Line("    " + row_type + " _accum;");
  for (const auto& field : fields) {
    if (field.Kind == Kind::Avg) {
      w.Line("    double _sum_" + field.FieldName + ";");
      w.Line("    int64_t _count_" + field.FieldName + ";");
    } else if (field.Kind == Kind::Min || field.Kind == Kind::Max) {
      w.Line("    bool _valid_" + field.FieldName + ";");
    }
  }
  for (const auto& parameter : plan.Parameters) {
    w.Line("    " + std::string(QuillTypeExtensions::ToCTypeName(parameter.Type())) + " " +
           CNameHelper::CName(parameter.Name()) + ";");
  }
  w.Line("} " + n + "_iter_t;");
  w.Line("static " + n + "_iter_t " + n + "_groups[MAX_GROUPS];");
  w.Line("static int " + n + "_count;");
  w.Line("static quil_status_t " + n + "_add(const " + table_row + " *row)");
  w.OpenBlock("");
  w.Line(table_row + " outer = *row;");
  w.Line(n + "_iter_t *iter;");
  w.Line("int k;");
  {
    const auto loop = w.For("k = 0; k < " + n + "_count; k++");
    w.Line("iter = &" + n + "_groups[k];");
    QueryEmitter::EmitGroupedAggregateKeyEquals(w, fields, rows, plan, "iter->_accum", "_same",
                                                helpers);
    const auto same = w.If("_same");
    QueryEmitter::EmitMultiPassGroupedAggregateAccumulate(w, fields, rows, "iter->", plan,
                                                          std::nullopt, helpers);
    w.Line("return QUIL_OK;");
  }
  w.Line("iter = &" + n + "_groups[" + n + "_count++];");
  QueryEmitter::EmitMultiPassGroupedAggregateInitGroup(w, fields, rows, "iter->", plan);
  QueryEmitter::EmitMultiPassGroupedAggregateAccumulate(w, fields, rows, "iter->", plan,
                                                        std::nullopt, helpers);
  w.Line("return QUIL_OK;");
  w.CloseBlock("");
  w.Line("static int " + n + "_finish(" + n + "_iter_t *iter, " + row_type + " *out)");
  w.OpenBlock("");
  QueryEmitter::EmitMultiPassGroupedAggregateFinalizeAndEmit(w, n, plan, fields, references, false,
                                                             helpers);
  w.Line("*out = _fin;");
  w.Line("return _having_ok ? 1 : 0;");
  w.CloseBlock("");
  w.Line("static bool " + n + "_first(const " + row_type + " *a, const " + row_type + " *b)");
  w.OpenBlock("");
  w.Line("(void)a;");
  w.Line("(void)b;");
  QueryEmitter::EmitGroupedAggregateOrderComparison(w, plan.Select->OrderBy, references, plan,
                                                    "(*a)", "(*b)", "_res", "_eq");
  w.Line("return !_eq && _res;");
  w.CloseBlock("");
  std::string text = w.ToString();
  text += "static void " + n + "_print(int d, const " + row_type + " *r)\n{\n    printf(\"G " + n +
          " %d \", d);\n";
  bool first = true;
  for (const auto& field : fields) {
    if (!first) text += "    putchar('|');\n";
    first = false;
    text += PrintField(field);
  }
  text += "    putchar('\\n');\n}\n";
  // Runs the query over data set d: the rows in order, then every group
  // finished and the survivors ranked (a stable insertion sort).
  text += "static void " + n + "_run(int d, int count)\n{\n    static " + row_type +
          " out[MAX_GROUPS];\n    int kept = 0;\n    int i;\n    int j;\n    " + n +
          "_count = 0;\n";
  text += "    for (i = 0; i < count; i++)\n    {\n        quil_status_t st = " + n +
          "_add(&rows[i]);\n        if (st != QUIL_OK) { printf(\"E " + n +
          " %d %d\\n\", d, (int)st); return; }\n    }\n";
  text += "    for (i = 0; i < " + n + "_count; i++)\n    {\n";
  for (const auto& parameter : plan.Parameters) {
    const std::string p = CNameHelper::CName(parameter.Name());
    text += "        " + n + "_groups[i]." + p + " = param_" + p + "[d];\n";
  }
  text += "        if (" + n + "_finish(&" + n + "_groups[i], &out[kept])) kept++;\n    }\n";
  text += "    for (i = 1; i < kept; i++)\n    {\n        " + row_type +
          " r = out[i];\n        for (j = i; j > 0 && " + n +
          "_first(&r, &out[j - 1]); j--) out[j] = out[j - 1];\n        out[j] = r;\n    }\n";
  text += "    for (i = 0; i < kept; i++) " + n + "_print(d, &out[i]);\n}\n";
  return text;
}

// The whole program: the generated headers (the internal one for the
// helpers the query code calls), every data set as a loader, the
// functions of every query, and main running each query over each set.
std::string Program(const SchemaModel& model, const std::vector<QueryPlan>& plans,
                    const std::vector<DataSet>& sets) {
  const TableDef& table = model.Tables().front();
  const std::string table_row = "quil_" + CNameHelper::CName(table.Name()) + "_row_t";
  size_t most = 1;
  for (const auto& set : sets) most = std::max(most, set.rows.size());
  std::string text =
      "#include <stdbool.h>\n#include <stdint.h>\n#include <stdio.h>\n#include <string.h>\n"
      "#include \"quil.h\"\n#include \"quil_internal.h\"\n\n#define MAX_GROUPS " +
      std::to_string(most) + "\nstatic " + table_row + " rows[" + std::to_string(most) + "];\n";
  std::map<std::string, const QueryParam*> parameters;
  for (const auto& plan : plans) {
    for (const auto& parameter : plan.Parameters) parameters[parameter.Name()] = &parameter;
  }
  for (const auto& [name, parameter] : parameters) {
    text += "static const " + std::string(QuillTypeExtensions::ToCTypeName(parameter->Type())) +
            " param_" + CNameHelper::CName(name) + "[] = {";
    for (const auto& set : sets) {
      const ColumnDef as_column(name, parameter->Type(), 0, false, true);
      text += CLiteral(as_column, set.parameters.at(name)) + ", ";
    }
    text += "};\n";
  }
  for (size_t d = 0; d < sets.size(); ++d) {
    text += "static int load_" + std::to_string(d) + "(void)\n{\n";
    for (size_t i = 0; i < sets[d].rows.size(); ++i) text += FillRow(table, sets[d].rows[i], i);
    text += "    return " + std::to_string(sets[d].rows.size()) + ";\n}\n";
  }
  QueryHelpers helpers;
  std::string functions;
  for (const auto& plan : plans) functions += QueryFunctions(plan, helpers);
  CodeWriter helper_text;
  helpers.Emit(helper_text);
  text += helper_text.ToString() + functions;
  text += "int main(void)\n{\n    int count;\n";
  for (size_t d = 0; d < sets.size(); ++d) {
    text += "    count = load_" + std::to_string(d) + "();\n";
    for (const auto& plan : plans) {
      text += "    " + CNameHelper::CName(plan.Query) + "_run(" + std::to_string(d) + ", count);\n";
    }
  }
  return text + "    puts(\"DONE\");\n    return 0;\n}\n";
}

struct Built {
  std::string output;  // per compiler, the program's output
  bool ok = false;
};

// Generates the schema's files, writes the program and runs it built by
// each compiler with the sanitizers; the outputs must agree.
std::vector<std::string> RunEverywhere(const std::string& schema,
                                       const std::vector<DataSet>& sets) {
  const SchemaModel model = SchemaModel::Build(schema);
  const auto plans = QueryPlanner::Plan(model);
  for (const auto& plan : plans) {
    EXPECT_EQ(SelectPipelineChoice::Dispatch(plan, SelectPipelineChoice::Evaluate(plan)),
              plan.Select->OrderBy.empty() ? SelectPipeline::GroupedAggregate
                                           : SelectPipeline::SortedGroupedAggregate)
        << plan.Query;
  }
  test::TempDir dir;
  GeneratorConfig config;
  config.BlockCount = 1024;
  config.SchemaVersion = model.Version();
  config.SchemaChecksum = std::string(64, '0');
  for (const auto& file : CEmitter::BuildFiles(model, config)) dir.Write(file.Name, file.Text);
  dir.Write("steps.c", Program(model, plans, sets));
  std::vector<std::string> outputs;
  for (const auto& compiler : CCompiler::Available()) {
    const auto run = CCompiler::BuildAndRun(
        compiler, dir.Path(), {"steps.c"},
        {"-I.", "-fsanitize=address,undefined", "-fno-sanitize-recover=all"}, "steps_" + compiler);
    EXPECT_TRUE(run.Ok()) << compiler << ":\n" << run.output.substr(0, 4000);
    outputs.push_back(run.output);
  }
  for (size_t i = 1; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], outputs[0]);
  return outputs;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

bool SameValue(const std::string& mine, const std::string& theirs) {
  if (mine == theirs) return true;
  char* end_a = nullptr;
  char* end_b = nullptr;
  const double a = std::strtod(mine.c_str(), &end_a);
  const double b = std::strtod(theirs.c_str(), &end_b);
  if (*end_a != '\0' || *end_b != '\0' || mine.empty() || theirs.empty()) return false;
  return std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b));
}

// ---- differential ----------------------------------------------------------

// u: a nullable unsigned key; g: a NOT NULL key with negative values; tag:
// a nullable char key whose texts fill all three bytes; x reaches both ends
// of int32, so sums pass 2^31; y holds quarters, so real sums are exact.
constexpr const char* kTable = R"(
CREATE TABLE s (
    id uint32 PRIMARY KEY,
    u uint8,
    g int16 NOT NULL,
    tag char[3],
    x int32,
    y double,
    f float
);
)";

struct StepQuery {
  const char* name;
  const char* text;  // the query without ORDER BY, also as SQLite reads it
  const char* order;
  const char* sql_order;  // the same for SQLite: NULL the largest value
};

const StepQuery kQueries[] = {
    {"by_u",
     "SELECT u, COUNT(*), COUNT(x) AS nx, SUM(x) AS sx, AVG(x) AS ax, MIN(x) AS lo, MAX(y) AS hi "
     "FROM s GROUP BY u",
     "", ""},
    {"by_two",
     "SELECT g, tag, COUNT(*) AS n, SUM(y) AS sy, MAX(f) AS mf, MIN(y) AS ly FROM s GROUP BY g, tag "
     "HAVING MIN(x) < 5 OR MAX(x) IS NULL",
     "", ""},
    {"kept",
     "SELECT tag, SUM(x) AS sx, MIN(y) AS ly FROM s GROUP BY tag "
     "HAVING COALESCE(SUM(x), -1) <> @p AND (AVG(y) >= @q OR AVG(y) IS NULL)",
     "", ""},
    {"ranked",
     "SELECT g, COUNT(*) AS n, SUM(y) AS sy, AVG(x) AS ax FROM s GROUP BY g",
     " ORDER BY COUNT(*) DESC, SUM(y), g", " ORDER BY COUNT(*) DESC, SUM(y) ASC NULLS LAST, g"},
    {"ranked_avg", "SELECT u, tag, AVG(x) AS ax FROM s GROUP BY u, tag",
     " ORDER BY AVG(x) DESC, tag, u",
     " ORDER BY AVG(x) DESC NULLS FIRST, tag ASC NULLS LAST, u ASC NULLS LAST"},
};

// The query text with typed parameters, as the schema language writes it.
std::string QuilText(const std::string& text) {
  std::string out = text;
  for (const auto& [name, type] : {std::pair<std::string, std::string>{"@p", "@p int32"},
                                   {"@q", "@q double"}}) {
    const size_t at = out.find(name);
    if (at != std::string::npos) out.replace(at, name.size(), type);
  }
  return out;
}

std::string SchemaText() {
  std::string schema = kTable;
  for (const auto& q : kQueries) schema += "QUERY " + std::string(q.name) + "\n    " + QuilText(q.text) + q.order + ";\n";
  return schema;
}

DataSet Draw(uint64_t seed, size_t count, bool all_null) {
  std::mt19937_64 random(seed);
  const auto pick = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(random);
  };
  const auto null = [&](int percent) { return all_null || pick(0, 99) < percent; };
  static const char* const kTags[] = {"abc", "ab", "a", "cab", "zzz", "ca"};
  DataSet set;
  for (size_t i = 0; i < count; ++i) {
    Row row(7);
    row[0] = static_cast<int64_t>(i + 1);
    if (!null(15)) row[1] = pick(0, 4);
    row[2] = pick(-3, 2);
    if (!null(15)) row[3] = std::string(kTags[pick(0, 5)]);
    if (!null(25)) row[4] = pick(0, 1) ? pick(-5, 20) : pick(INT32_MIN, INT32_MAX);
    if (!null(25)) row[5] = static_cast<double>(pick(-40, 40)) / 4.0;
    if (!null(20)) row[6] = static_cast<double>(pick(-9, 9)) / 8.0;
    set.rows.push_back(std::move(row));
  }
  set.parameters["p"] = pick(-1, 0) == 0 ? int64_t{-1} : pick(-5, 5);
  set.parameters["q"] = static_cast<double>(pick(-8, 8)) / 4.0;
  return set;
}

std::string SqlText(const SqlValue& value, const GroupedAggregateField& field) {
  if (std::holds_alternative<std::monostate>(value)) return "N";
  if (const auto* text = std::get_if<std::string>(&value)) {
    std::string bytes = *text;
    bytes.resize(static_cast<size_t>(field.KeyTextLength()), '\0');
    std::string hex;
    char two[3];
    for (const char c : bytes) {
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
      hex += two;
    }
    return hex;
  }
  if (const auto* real = std::get_if<double>(&value)) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", *real);
    return text;
  }
  return std::to_string(std::get<int64_t>(value));
}

std::vector<uint64_t> Seeds(std::vector<uint64_t> seeds) {
  if (const char* replay = std::getenv("QUIL_DIFF_SEED")) return {std::strtoull(replay, nullptr, 10)};
  return seeds;
}

TEST(GroupedAggregateStepsTest, GroupsEqualSqlitesGroupBy) {
  const std::string schema = SchemaText();
  const SchemaModel model = SchemaModel::Build(schema);
  const auto plans = QueryPlanner::Plan(model);
  const TableDef& table = model.Tables().front();
  std::vector<DataSet> sets = {Draw(0, 0, false), Draw(1, 40, true)};
  for (const uint64_t seed : Seeds({11, 12, 13, 14, 15, 16})) sets.push_back(Draw(seed, 90, false));
  const auto outputs = RunEverywhere(schema, sets);
  ASSERT_FALSE(outputs.empty());
  // "G <query> <set> <fields>" lines, grouped by set and query.
  std::map<std::pair<int, std::string>, std::vector<std::string>> mine;
  ASSERT_NE(outputs[0].find("DONE\n"), std::string::npos) << outputs[0].substr(0, 4000);
  for (const auto& line : Split(outputs[0], '\n')) {
    if (line.rfind("G ", 0) != 0) {
      EXPECT_TRUE(line.empty() || line == "DONE") << line;
      continue;
    }
    const auto parts = Split(line, ' ');
    ASSERT_EQ(parts.size(), 4u) << line;
    mine[{std::stoi(parts[2]), parts[1]}].push_back(parts[3]);
  }
  int64_t compared = 0;
  for (size_t d = 0; d < sets.size(); ++d) {
    test::SqliteOracle sqlite;
    sqlite.CreateTable(table);
    for (const auto& row : sets[d].rows) sqlite.Insert(table, row);
    std::map<std::string, SqlValue> parameters;
    for (const auto& [name, value] : sets[d].parameters) parameters["@" + name] = value;
    for (size_t q = 0; q < std::size(kQueries); ++q) {
      const QueryPlan& plan = plans[q];
      const auto fields = QueryEmitter::BuildGroupedAggregateFields(plan);
      // Aggregates that only HAVING or ORDER BY name are members of our row
      // but no column of SQLite's.
      const size_t outputs_in_sql = plan.Select->SelectItems.size();
      std::vector<std::string> theirs;
      for (const auto& row : sqlite.Query(std::string(kQueries[q].text) + kQueries[q].sql_order,
                                          parameters)) {
        std::string line;
        for (size_t f = 0; f < outputs_in_sql; ++f) {
          line += (f > 0 ? "|" : "") + SqlText(row.at(f), fields[f]);
        }
        theirs.push_back(line);
      }
      std::vector<std::string> ours;
      for (const auto& line : mine[{static_cast<int>(d), plan.Query}]) {
        auto parts = Split(line, '|');
        parts.resize(outputs_in_sql);
        std::string cut;
        for (size_t f = 0; f < parts.size(); ++f) cut += (f > 0 ? "|" : "") + parts[f];
        ours.push_back(cut);
      }
      const bool ordered = !plan.Select->OrderBy.empty();
      if (!ordered) {
        // Keys lead every line and are exact, so a sort pairs the groups.
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
      }
      const std::string where = plan.Query + " set " + std::to_string(d);
      ASSERT_EQ(ours.size(), theirs.size()) << where;
      for (size_t i = 0; i < ours.size(); ++i) {
        const auto a = Split(ours[i], '|');
        const auto b = Split(theirs[i], '|');
        ASSERT_EQ(a.size(), b.size()) << where;
        for (size_t f = 0; f < a.size(); ++f) {
          EXPECT_TRUE(SameValue(a[f], b[f]))
              << where << " row " << i << " field " << fields[f].FieldName << ": " << ours[i]
              << " vs " << theirs[i];
        }
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 200);
}

// ---- overflow ---------------------------------------------------------------

TEST(GroupedAggregateStepsTest, SumsAreExactIn64BitsAndRefuseToLeaveThem) {
  const std::string schema = R"(
CREATE TABLE w (
    id uint32 PRIMARY KEY,
    k uint8 NOT NULL,
    a int32,
    b int64,
    c uint64
);
QUERY by_a SELECT k, SUM(a) AS s FROM w GROUP BY k;
QUERY by_b SELECT k, SUM(b) AS s FROM w GROUP BY k;
QUERY by_c SELECT k, SUM(c) AS s FROM w GROUP BY k;
)";
  const auto row = [](int64_t id, int64_t k, SqlValue a, SqlValue b, SqlValue c) {
    return Row{id, k, std::move(a), std::move(b), std::move(c)};
  };
  const SqlValue none;
  const int64_t u64_max = -1;                  // bit pattern of UINT64_MAX
  const int64_t u64_half = INT64_MIN;          // 2^63
  const std::vector<DataSet> sets = {
      // In range: int32 sums past 2^31, int64 up to INT64_MAX and down to
      // INT64_MIN, uint64 up to UINT64_MAX; NULLs skipped.
      {{row(1, 1, int64_t{INT32_MAX}, int64_t{INT64_MAX - 1}, u64_max - 1),
        row(2, 1, int64_t{INT32_MAX}, int64_t{1}, int64_t{1}),
        row(3, 1, int64_t{5}, none, none),
        row(4, 2, int64_t{INT32_MIN}, int64_t{INT64_MIN + 1}, u64_half),
        row(5, 2, int64_t{INT32_MIN}, int64_t{-1}, int64_t{INT64_MAX})},
       {}},
      // Past the top: int64 by one, uint64 past 2^64.
      {{row(1, 1, none, int64_t{INT64_MAX}, u64_half), row(2, 3, none, int64_t{1}, u64_half),
        row(3, 3, none, int64_t{INT64_MAX}, u64_half), row(4, 3, none, none, u64_half)},
       {}},
      // Past the bottom of int64.
      {{row(1, 1, none, int64_t{INT64_MIN}, none), row(2, 1, none, int64_t{-1}, none)}, {}},
  };
  const auto outputs = RunEverywhere(schema, sets);
  ASSERT_FALSE(outputs.empty());
  std::vector<std::string> lines = Split(outputs[0], '\n');
  std::sort(lines.begin(), lines.end());
  const std::vector<std::string> expected = {
      "",
      "DONE",
      "E by_b 1 -9",
      "E by_b 2 -9",
      "E by_c 1 -9",
      "G by_a 0 1|4294967299",
      "G by_a 0 2|-4294967296",
      "G by_a 1 1|N",
      "G by_a 1 3|N",
      "G by_a 2 1|N",
      "G by_b 0 1|9223372036854775807",
      "G by_b 0 2|-9223372036854775808",
      "G by_c 0 1|18446744073709551615",
      "G by_c 0 2|18446744073709551615",
      "G by_c 2 1|N",
  };
  EXPECT_EQ(lines, expected) << outputs[0];
}

}  // namespace
}  // namespace quillmark::grouped_aggregate_steps_test
