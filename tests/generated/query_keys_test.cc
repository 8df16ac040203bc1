// Index keys that query code builds from bound values, compiled with gcc
// and clang under the sanitizers and checked by
// tests/generated/c/query_key_checks.c:
// - an equality prefix equals the key the index stores for a row with the
//   bound values (from row columns, parameters of other char widths and a
//   literal), and a NULL or cut value matches nothing;
// - for each case of a table of range and equality bounds, every sampled
//   row that the WHERE condition accepts lies inside the bound keys.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/emit/c_name_helper.h"
#include "core/emit/code_writer.h"
#include "core/model/schema_model.h"
#include "core/query/query_planner.h"
#include "emit/queries/query_emitter.h"
#include "emit/tables/table_emitter.h"
#include "generated/query_plan_parts.h"
#include "support/c_compiler.h"
#include "support/generated_files.h"
#include "support/temp_dir.h"

namespace quillmark::query_keys_test {
namespace {

using test::CCompiler;
using test::QueryPlanParts;
using test::TempDir;

// Turns WHERE conditions into C functions that build index keys, so that a C program can hold
// those keys against rows. PlanWhere plans one condition over a fixed table, and the Write
// functions pass the plan to the query and table emitters and wrap the result in functions.
// KeysUnderTest joins them with a table of the bound cases into one header, which the test writes
// beside the generated table code and builds with each compiler. One QueryHelpers object is shared
// by all these emissions.
const char* const kKeyColumns[] = {"u8",  "i8",  "u16", "i16", "u32",  "i32", "u64",
                                   "i64", "f32", "f64", "flag", "name", "code"};

std::string Schema() {
  std::string schema =
      "CREATE TABLE K (\n"
      "    id uint32 PRIMARY KEY,\n"
      "    u8 uint8, i8 int8, u16 uint16 NOT NULL, i16 int16, u32 uint32, i32 int32,\n"
      "    u64 uint64, i64 int64, f32 float, f64 double NOT NULL, flag bool,\n"
      "    name char[4], code char[6] NOT NULL\n"
      ");\n";
  for (const char* column : kKeyColumns) {
    schema += std::string("CREATE INDEX ix_") + column + " ON K (" + column + ");\n";
  }
  return schema + "CREATE INDEX ix_mix ON K (i16, name, f32);\n";
}

struct Planned {
  SchemaModel model;
  QueryPlan plan;
};

Planned PlanWhere(const std::string& condition) {
  SchemaModel model =
      SchemaModel::Build(Schema() + "QUERY q\n    SELECT * FROM K WHERE " + condition + ";\n");
  QueryPlan plan = QueryPlanner::Plan(model).at(0);
  return {std::move(model), std::move(plan)};
}

// The parameter copies of a plan as a struct: constant from init, or
// filled by the checks when init is absent.
void WriteParams(CodeWriter& w, const QueryPlan& plan, const std::string& name,
                 const std::optional<std::string>& init) {
  w.Line("typedef struct");
  w.OpenBlock("");
  // ISO C wants at least one member in a struct, and a condition such as u8 < 2.5 has no
  // parameters.
  w.Line("int unused_;");
  for (const auto& parameter : plan.Parameters) QueryEmitter::EmitIterParam(w, parameter);
  w.CloseBlock(" " + name + "_params_t;");
  if (init) {
    // The leading 0 fills unused_, so init has to be empty or start with a comma: ", -3, 3"
    // becomes {0, -3, 3} and an empty text becomes {0}.
    w.Line("static const " + name + "_params_t " + name + "_iter = {0" + *init + "};");
  } else {
    w.Line("static " + name + "_params_t " + name + "_iter;");
  }
}

// The constructor opens the brace and the destructor closes it, so a C function ends where the C++
// scope does, even on the early return in WriteBoundCase. The writer is held by reference and must
// outlive the object.
struct FunctionBody {
  explicit FunctionBody(CodeWriter& writer) : w(writer) { w.OpenBlock(""); }
  ~FunctionBody() { w.CloseBlock(""); }
  CodeWriter& w;
};

// mix_<name>(src, out): the ix_mix prefix built from the bindings of the
// condition; returns whether the key can match no row.
void WriteMixBuild(CodeWriter& w, const std::string& name, const std::string& condition,
                   QueryHelpers& helpers) {
  const Planned planned = PlanWhere(condition);
  WriteParams(w, planned.plan, name, std::nullopt);
  std::vector<AccessBinding> bindings;
  // Bindings keep the order of the conjuncts, so conditions passed here name i16, name and f32 in
  // the column order of ix_mix. Each conjunct needs a plain column on its left.
  for (const auto* c : QueryPlanParts::Conjuncts(planned.plan.Select->Where)) {
    bindings.push_back({c->Left->As<ColumnRefExpr>()->Column, c->Right});
  }
  w.Line("static bool " + name + "(const quil_k_row_t *src, uint8_t *out)");
  FunctionBody body(w);
  w.Line("const " + name + "_params_t *iter = &" + name + "_iter;");
  w.Line("(void)iter; (void)src;");
  RowVarMap rows;
  // Columns without an alias resolve to *src. In i16 = i16 the right side is therefore read from
  // the source row, which is how mix_from_row gets its values.
  rows.Set("", "(*src)");
  const PrefixKey key = QueryEmitter::EmitCompositeKeyBuild(
      w, *planned.plan.Accesses[0].Table, bindings, rows, "iter->", planned.plan, helpers,
      "_prefix_key", "prefix");
  w.Line("memcpy(out, " + key.Pointer + ", " + key.Length + ");");
  w.Line("return " + key.NoRows + ";");
}

struct BoundCase {
  std::string condition;  // conjuncts "<column> <op> <value>" on one column
  std::string params;     // C initialiser of the parameters, after the leading member
  // 1 expects the key builder to report that no row can match, 0 that it does not. A 0 promises no
  // match: nothing lies below the smallest int64, yet i64 < -9223372036854775808.0 has 0.
  int expect_no_rows;     // -1: either
};

// The table of bound cases: values beyond the column's type, negative
// values against unsigned columns, fractions against integer columns,
// doubles against a float column, -0.0, NULL and char texts of other widths.
const std::vector<BoundCase>& BoundCases() {
  // Several values would go wrong under a plain cast to the column's type. As uint16, -5 turns
  // into 65531 and 70000 into 4464, yet u16 > -5 must keep every value and u16 >= 70000 none.
  // Fractions fall between whole numbers: u8 >= 254.5 leaves 255, i32 between 2.5 and 3.5 leaves
  // 3, and u8 = 2.5 leaves nothing. The double 0.1 has no exact float, so f32 = 0.1 matches no
  // row, while 0.5 is exact.
  static const std::vector<BoundCase> cases = {
      {"u16 > @x int64", ", -5", 0},
      {"u16 < @x int64", ", -5", 1},
      {"u16 >= @x int64", ", 70000", 1},
      {"u16 <= @x int64", ", 70000", 0},
      {"u16 = @x int64", ", -1", 1},
      {"u16 = @x int64", ", 65531", 0},
      {"u32 > @x uint64", ", 5000000000U", 1},
      {"u32 < @x uint64", ", 5000000000U", 0},
      {"i16 > @x uint64", ", 18446744073709551615U", 1},
      {"i16 >= @x int64 AND i16 <= @y int64", ", -3, 3", 0},
      {"u8 < 2.5", "", 0},
      {"u8 > 2.5", "", 0},
      {"u8 >= 254.5", "", 0},
      {"u8 > 255.5", "", 1},
      {"u8 = 2.5", "", 1},
      {"u8 = 2.0", "", 0},
      {"u8 > -0.5 AND u8 < 0.5", "", 0},
      {"i8 > -2.5", "", 0},
      {"i8 < -2.5", "", 0},
      {"i8 <= -128.5", "", 1},
      {"i8 >= -200", "", 0},
      {"i32 > 2.5 AND i32 < 3.5", "", 0},
      {"u64 > @x int64", ", -1", 0},
      {"u64 <= @x uint64", ", 18446744073709551615U", 0},
      {"u64 >= 18446744073709551615.0", "", 0},
      {"i64 < @x double", ", -9223372036854775808.0", 0},
      {"i64 > @x int64 AND i64 < @y int64", ", (-9223372036854775807 - 1), 9223372036854775807", 0},
      {"f32 > 0.1", "", 0},
      {"f32 >= 0.1", "", 0},
      {"f32 < 0.1", "", 0},
      {"f32 <= 0.1", "", 0},
      {"f32 = 0.1", "", 1},
      {"f32 = 0.5", "", 0},
      {"f32 >= 0.0", "", 0},
      {"f32 <= @d double", ", -0.0", 0},
      {"f32 > @d double", ", 1e300", 0},
      {"f32 < @d double", ", -1e300", 0},
      {"f32 > @d double AND f32 < @e double", ", -1e300, 1e300", 0},
      {"f64 >= 0.0", "", 0},
      {"f64 < @d double", ", -0.0", 0},
      {"f64 > @x int64", ", -3", 0},
      {"flag = 1", "", 0},
      {"flag = 2", "", 1},
      {"flag > 0", "", 0},
      {"flag < 0.5", "", 0},
      {"i16 < NULL", "", 1},
      {"u8 = NULL", "", 1},
      {"name < @s char[6]", ", \"abcdef\"", 0},
      {"name <= @s char[6]", ", \"abcdef\"", 0},
      {"name > @s char[6]", ", \"abcdef\"", 0},
      {"name >= @s char[2]", ", \"ab\"", 0},
      {"name = \"ab\"", "", 0},
      {"name = \"abcde\"", "", 1},
      {"name > \"b\" AND name < \"abcdz\"", "", 0},
      {"code >= @s char[9] AND code < @t char[3]", ", \"abcdefgh\", \"b\"", 0},
  };
  return cases;
}

std::string Sampler(const ColumnDef& column) {
  if (column.Type() == QuillType::Char) {
    return "sample_text(i, row->" + column.Name() + ", " +
           std::to_string(column.ArrayLength()) + ")";
  }
  // Indexed by the numeric value of QuillType, so the order must follow that enum; Char returns
  // earlier and has no entry. A type with a value above 10 would read beyond the array.
  static const char* const kSuffix[] = {"u8", "i8", "u16", "i16", "u32", "i32", "u64",
                                        "i64", "f32", "f64", "bool"};
  return std::string("sample_") + kSuffix[static_cast<int>(column.Type())] + "(i, &row->" +
         column.Name() + ")";
}

void WriteBoundCase(CodeWriter& w, size_t n, const BoundCase& bound_case, QueryHelpers& helpers) {
  const Planned planned = PlanWhere(bound_case.condition);
  const QueryPlan& plan = planned.plan;
  const std::string name = "case_" + std::to_string(n);
  WriteParams(w, plan, name, bound_case.params);
  TableAccess access = plan.Accesses[0];
  const auto conjuncts = QueryPlanParts::Conjuncts(plan.Select->Where);
  const std::string column_name = conjuncts[0]->Left->As<ColumnRefExpr>()->Column;
  const TableDef& table = *access.Table;
  const ColumnDef& column = *table.FindColumn(column_name);
  // Whatever access the planner chose is replaced by a scan of the column's own index, so the case
  // tests key building and does not depend on the planner's choice.
  access.Kind = TableAccessKind::Index;
  access.Index = QueryPlanParts::IndexNamed(table, "ix_" + column_name);
  access.Bindings.clear();
  access.LowerBound.reset();
  access.UpperBound.reset();
  for (const auto* c : conjuncts) {
    const std::string& op = c->Op;
    if (op == "=") access.Bindings.push_back({column_name, c->Right});
    // Each side holds one bound, so a second lower or upper limit in a condition would replace the
    // first. For i16 >= @x AND i16 <= @y both are set and inclusive.
    if (op == ">" || op == ">=") access.LowerBound = AccessRangeBound{column_name, c->Right, op == ">="};
    if (op == "<" || op == "<=") access.UpperBound = AccessRangeBound{column_name, c->Right, op == "<="};
  }
  // An equality takes the prefix path, which reads only Bindings; a range conjunct in the same
  // condition would not reach the key.
  access.Mode = access.Bindings.empty() ? IndexAccessMode::RangeScan : IndexAccessMode::PrefixScan;

  w.Line("static int " + name + "_set(size_t i, quil_k_row_t *row)");
  {
    FunctionBody body(w);
    w.Line("memset(row, 0, sizeof(*row));");
    // For a nullable column index 0 is the NULL row, and the decrement lets the sampler still
    // start from its own 0, reached at index 1. A NOT NULL column has no such row and starts there
    // directly.
    if (!column.NotNull()) {
      w.Line("if (i == 0U) { quil_k_set_null_" + column_name + "(row); return 1; }");
      w.Line("--i;");
    }
    w.Line("return " + Sampler(column) + ";");
  }
  w.Line("static void " + name + "(const quil_k_row_t *row, case_result_t *res)");
  FunctionBody body(w);
  w.Line("const " + name + "_params_t *iter = &" + name + "_iter;");
  w.Line("(void)iter;");
  const KeyBytes row_key = TableEmitter::EmitIndexKeyBytes(w, table, *access.Index, "*row", "_row_key");
  RowVarMap rows;
  rows.Set("", "(*row)");
  w.Line("res->where = " +
         QueryEmitter::EmitExpr(plan.Select->Where, rows, "iter->", plan, helpers) + ";");
  if (access.Mode == IndexAccessMode::PrefixScan) {
    // The bound values of the cases are parameters or literals, so the key is built without a row
    // to read from; only the WHERE expression and the stored key use *row.
    RowVarMap none;
    const PrefixKey key = QueryEmitter::EmitCompositeKeyBuild(
        w, table, access.Bindings, none, "iter->", plan, helpers, "_prefix_key", "prefix");
    w.Line("res->no_rows = " + key.NoRows + ";");
    w.Line("res->in_range = memcmp(" + row_key.pointer + ", " + key.Pointer + ", " + key.Length +
           ") == 0;");
    return;
  }
  RowVarMap none;
  const RangeKeys keys = QueryEmitter::EmitRangeKeyBuild(w, access, none, "iter->", plan, helpers);
  w.Line("res->no_rows = " + keys.NoRows + ";");
  w.Line("res->in_range = key_in_range(" + row_key.pointer + ", " + row_key.length + ", " +
         keys.LowerKey + ", " + keys.LowerLength + ", " + keys.LowerInclusive + ", " +
         keys.HasLower + ", " + keys.UpperKey + ", " + keys.UpperLength + ", " +
         keys.UpperInclusive + ", " + keys.HasUpper + ");");
}

std::string KeysUnderTest() {
  QueryHelpers helpers;
  CodeWriter body;
  WriteMixBuild(body, "mix_from_row", "i16 = i16 AND name = name AND f32 = f32", helpers);
  WriteMixBuild(body, "mix_from_params4", "i16 = @a int16 AND name = @b char[4] AND f32 = @c float",
                helpers);
  // The name column is char[4], so this parameter is narrower than the column, while the char[6]
  // one below can hold a text that does not fit.
  WriteMixBuild(body, "mix_from_params2", "i16 = @a int16 AND name = @b char[2] AND f32 = @c float",
                helpers);
  WriteMixBuild(body, "mix_from_params6", "i16 = @a int16 AND name = @b char[6] AND f32 = @c float",
                helpers);
  WriteMixBuild(body, "mix_from_literal", "i16 = @a int16 AND name = \"ab\" AND f32 = @c float",
                helpers);
  const auto& cases = BoundCases();
  for (size_t n = 0; n < cases.size(); ++n) WriteBoundCase(body, n, cases[n], helpers);
  body.Line("static const bound_case_t bound_cases[] =");
  body.OpenBlock("");
  for (size_t n = 0; n < cases.size(); ++n) {
    const std::string name = "case_" + std::to_string(n);
    std::string quoted;
    // The condition goes into a C string literal, so its own quotes are escaped; otherwise name =
    // "ab" would end the literal early.
    for (char c : cases[n].condition) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    body.Line("{\"" + quoted + "\", " + name + ", " + name + "_set, " +
              std::to_string(cases[n].expect_no_rows) + "},");
  }
  body.CloseBlock(";");
  // The helpers are written only after all bodies have been emitted with them, yet C needs them
  // declared before use, so a second writer puts them in front.
  CodeWriter w;
  helpers.Emit(w);
  w.Line("static uint8_t mix_row_key(const quil_k_row_t *row, uint8_t *out)");
  {
    FunctionBody fn(w);
    const Planned planned = PlanWhere("i16 = 1");
    const TableDef& table = *planned.plan.Accesses[0].Table;
    const KeyBytes key = TableEmitter::EmitIndexKeyBytes(w, table, QueryPlanParts::IndexNamed(table, "ix_mix"), "*row", "_row_key");
    w.Line("memcpy(out, " + key.pointer + ", " + key.length + ");");
    w.Line("return (uint8_t)" + key.length + ";");
  }
  return w.ToString() + body.ToString();
}

TEST(QueryKeysTest, BuiltKeysEqualStoredKeysAndBoundsCoverEveryAcceptedRow) {
  // Each plan starts from the same Schema text, so the tables of this one fit all the conditions
  // in the header.
  const Planned planned = PlanWhere("u8 = 1");
  TempDir dir;
  test::GeneratedFiles::Write(dir, planned.model.Tables());
  dir.Write("query_keys_under_test.h", KeysUnderTest());
  const std::string c_dir = std::string(QUIL_TEST_DIR) + "/generated/c/";
  for (const auto& compiler : CCompiler::Available()) {
    const auto run = CCompiler::BuildAndRun(
        compiler, dir.Path(), {c_dir + "query_key_checks.c"},
        {"-I.", "-I" + c_dir, "-fsanitize=address,undefined", "-fno-sanitize-recover=undefined"},
        "query_keys_" + compiler);
    EXPECT_TRUE(run.Ok()) << compiler << ":\n" << run.output;
  }
}

}  // namespace
}  // namespace quillmark::query_keys_test
