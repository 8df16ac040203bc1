// Conditions translated for SELECT and for mutation code, compiled into
// predicate functions over the generated row type and run over seeded rows,
// must pass exactly the rows that SQLite's WHERE passes.
//
// Intended differences, applied in the SQL text or the data:
// - a level of a condition takes AND or OR, not both, and NOT negates the
//   comparison after it; the SQL text is printed fully parenthesised from
//   the parsed tree;
// - LIKE is byte-wise and case-sensitive (case_sensitive_like, ASCII texts);
// - string literals are single-quoted in SQL;
// - a char value is the text before its first NUL;
// - integers are drawn so that 64-bit arithmetic cannot overflow (64-bit
//   columns stay within 2^40, products take a small literal), uint64 below
//   2^63, and floating values are finite and moderate.
//
// QUIL_DIFF_SEED=<n> replays one seed; a failure prints its seed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/emit/c_string_literal.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "core/model/quillmark_error.h"
#include "core/model/schema_model.h"
#include "core/query/query_planner.h"
#include "emit/output/c_emitter.h"
#include "emit/queries/expr_translator.h"
#include "emit/queries/query_emitter.h"
#include "support/c_compiler.h"
#include "support/query_runner.h"
#include "support/seeded_draw.h"
#include "support/sqlite_oracle.h"
#include "support/temp_dir.h"

namespace quillmark::expression_differential_test {
namespace {

using test::SqlValue;

// Compares translated conditions with SQLite on the same random rows. Columns fixes the table
// layout on which the schema text, the drawn rows and the C row initializers all depend.
// ConditionWriter draws conditions together with their parameter values; each one is planned,
// translated once for SELECT and once for mutation code, and wrapped in C functions. One generated
// program runs them over the row table and prints the ids that pass, and the test compares both
// lists with the ids SQLite returns. A single seeded generator feeds rows and conditions, so
// changing the order of draws changes everything after it.
struct TestColumn {
  std::string name;
  std::string type;  // as written in the schema
  bool nullable;
  int width;  // char width, 0 for numbers
  // True for bool as well, which is handled as a one-bit unsigned integer.
  bool integral;
  bool is_unsigned;
  // Sets the range of drawn integers; text columns have 0 here and are not drawn from it.
  int bits;
};

// Each type appears twice, as a nullable a_ column and a NOT NULL b_ column. The order matters:
// row values are matched to columns by position, and null bits are counted in this order.
std::vector<TestColumn> Columns() {
  std::vector<TestColumn> columns;
  const struct {
    const char* suffix;
    const char* type;
    bool integral;
    bool is_unsigned;
    int bits;
  } kinds[] = {{"u8", "uint8", true, true, 8},    {"i8", "int8", true, false, 8},
               {"u16", "uint16", true, true, 16}, {"i16", "int16", true, false, 16},
               {"u32", "uint32", true, true, 32}, {"i32", "int32", true, false, 32},
               {"u64", "uint64", true, true, 64}, {"i64", "int64", true, false, 64},
               {"f", "float", false, false, 32},  {"d", "double", false, false, 64},
               {"b", "bool", true, true, 1}};
  for (const auto& kind : kinds) {
    columns.push_back({std::string("a_") + kind.suffix, kind.type, true, 0, kind.integral,
                       kind.is_unsigned, kind.bits});
    columns.push_back({std::string("b_") + kind.suffix, kind.type, false, 0, kind.integral,
                       kind.is_unsigned, kind.bits});
  }
  columns.push_back({"a_c", "char", true, 1, false, false, 0});
  columns.push_back({"b_c", "char", false, 1, false, false, 0});
  columns.push_back({"a_s", "char[8]", true, 8, false, false, 0});
  columns.push_back({"b_s", "char[8]", false, 8, false, false, 0});
  return columns;
}

// The key column id comes first and is not part of Columns, so code that pairs values with columns
// has to add it separately.
std::string Schema() {
  std::string text = "CREATE TABLE t (\n    id int64 PRIMARY KEY";
  for (const auto& column : Columns()) {
    text += ",\n    " + column.name + " " + column.type + (column.nullable ? "" : " NOT NULL");
  }
  return text + "\n);\n";
}

class Draw : public test::SeededDraw {
 public:
  using SeededDraw::SeededDraw;
  // The alphabet mixes letter case with the LIKE wildcards and a backslash, so that drawn texts
  // can contain pattern characters. It has eight characters, hence the index range 0 to 7. A
  // length of zero is possible.
  std::string Text(int max_length) {
    static const std::string kAlphabet = "abAB_%\\?";
    std::string text;
    const int64_t length = Int(0, max_length);
    for (int64_t i = 0; i < length; ++i) text += kAlphabet[static_cast<size_t>(Int(0, 7))];
    return text;
  }
};

// For int8 this gives max 127 and min -128, for uint8 255 and 0. A 64-bit column is narrowed to 40
// bits: int64 runs from -(2^39 - 1) to 2^39 - 1 and uint64 up to 2^40 - 1.
int64_t IntegerValue(Draw& draw, const TestColumn& column) {
  if (column.bits == 1) return draw.Int(0, 1);
  const int bits = column.bits == 64 ? 40 : column.bits;
  const int64_t max = column.is_unsigned ? (int64_t{1} << bits) - 1 : (int64_t{1} << (bits - 1)) - 1;
  const int64_t min = column.is_unsigned ? 0 : -max - (column.bits == 64 ? 0 : 1);
  std::vector<int64_t> edges = {0, max, min, 1, 2};
  if (!column.is_unsigned) edges.push_back(-1);
  // Favours the ends of the range and the small numbers, which an even draw over a wide type would
  // hardly hit.
  return draw.Chance(40) ? draw.One(edges) : draw.Int(min, max);
}

// Values are quarters between -1000000 and 1000000 or come from a short list. A quarter is exact
// in binary, and numerators up to 4000000 fit the 24-bit precision of a float, so neither side has
// to round them.
double FloatValue(Draw& draw) {
  if (draw.Chance(40)) return draw.One(std::vector<double>{0.0, -1.0, 1.0, 0.5, -2.25, 1024.75, -99999.5});
  return static_cast<double>(draw.Int(-4000000, 4000000)) / 4.0;
}

struct Row {
  int64_t id;
  std::vector<SqlValue> values;  // per test column
};

// Seventeen significant digits bring a double back unchanged. The appended .0 keeps a whole number
// floating in C: 1 becomes 1.0, since 1 alone would be an int and could change a division.
std::string CNumber(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  std::string text = buffer;
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// The row as a C initializer of quil_t_row_t.
std::string CRow(const Row& row, const std::vector<TestColumn>& columns) {
  std::string fields = ".id = " + std::to_string(row.id);
  int nullable_count = 0;
  for (const auto& column : columns) nullable_count += column.nullable ? 1 : 0;
  // Rounds up to whole bytes: the 13 nullable columns need (13 + 7) / 8 = 2 bytes.
  std::vector<int> null_bytes(static_cast<size_t>((nullable_count + 7) / 8), 0);
  int nullable_index = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    const TestColumn& column = columns[i];
    const SqlValue& value = row.values[i];
    if (column.nullable) {
      if (std::holds_alternative<std::monostate>(value)) {
        // Nullable column number 9 sets bit 1 of byte 1, counting from zero.
        null_bytes[static_cast<size_t>(nullable_index / 8)] |= 1 << (nullable_index % 8);
      }
      // Advances for each nullable column, NULL or not, because the bit position depends on the
      // column and not on the row.
      ++nullable_index;
    }
    // A NULL column gets no initializer, so C sets its member to zero; only the null bit marks it.
    if (std::holds_alternative<std::monostate>(value)) continue;
    fields += ", ." + column.name + " = ";
    if (std::holds_alternative<int64_t>(value)) {
      fields += ExprTranslator::MapLiteral(std::to_string(std::get<int64_t>(value)));
    } else if (std::holds_alternative<double>(value)) {
      fields += CNumber(std::get<double>(value));
    } else {
      fields += CStringLiteral::Write(std::get<std::string>(value));
    }
  }
  std::string bits;
  for (int byte : null_bytes) bits += (bits.empty() ? "" : ", ") + std::to_string(byte);
  return "{ ._null_bits = { " + bits + " }, " + fields + " }";
}

// Random conditions in the query language, with the parameter values to
// bind (by name, without the @).
class ConditionWriter {
 public:
  // Keeps references to both arguments, so the generator and the column list must outlive the
  // writer.
  ConditionWriter(Draw& draw, const std::vector<TestColumn>& columns)
      : draw_(draw), columns_(columns) {}

  // A condition that can stand beside the operator outer (" AND ", " OR ",
  // or empty at the top): a chain of the other operator is parenthesised,
  // since a level that mixes them is refused.
  std::string Condition(int depth, const std::string& outer = "") {
    // Depth zero always gives a leaf, which ends the recursion; above that a leaf is still drawn
    // often enough to keep conditions short.
    if (depth <= 0 || draw_.Chance(35)) return Leaf(depth);
    switch (draw_.Int(0, 3)) {
      case 0:
        return "(NOT " + Condition(depth - 1) + ")";
      case 1:
        return "(" + Chain(depth, Operator()) + ")";
      default: {
        const std::string op = Operator();
        const std::string chain = Chain(depth, op);
        // A chain of ORs inside an AND chain becomes (x OR y), while an AND chain inside an AND
        // chain is joined to it without parentheses.
        return outer.empty() || outer == op ? chain : "(" + chain + ")";
      }
    }
  }

  // Filled while Condition runs, so it may be read only afterwards.
  std::map<std::string, SqlValue> parameters;

 private:
  std::string Operator() { return draw_.Chance(50) ? " AND " : " OR "; }

  // Some operands after the operator negated without parentheses.
  std::string Chain(int depth, const std::string& op) {
    // Passes its own operator down as the outer one, so nested operands know whether they need
    // parentheses. One or two further operands follow, which makes two or three in all.
    std::string text = Condition(depth - 1, op);
    const int64_t more = draw_.Int(1, 2);
    for (int64_t i = 0; i < more; ++i) {
      text += op;
      // When the operand is itself a bare chain such as x = 1 AND y = 2, this NOT reaches only x =
      // 1. SQLite gets the same meaning because its text is printed from the parsed tree.
      if (draw_.Chance(25)) text += "NOT ";
      text += Condition(depth - 1, op);
    }
    return text;
  }

  std::string Leaf(int depth) {
    switch (draw_.Int(0, 9)) {
      case 0:
      case 1:
      case 2:
        return Number(depth) + " " +
               draw_.One(std::vector<std::string>{"=", "!=", "<>", "<", "<=", ">", ">="}) + " " +
               Number(depth);
      case 3:
        return Text() + " " + draw_.One(std::vector<std::string>{"=", "<>", "<", ">="}) + " " + Text();
      case 4:
        return Text() + (draw_.Chance(50) ? " LIKE " : " NOT LIKE ") + Pattern();
      case 5: {
        // Half of these take any column by name, text columns included, since a NULL test does not
        // depend on the type.
        const std::string operand = draw_.Chance(50) ? Number(depth) : draw_.One(Names());
        return operand + (draw_.Chance(50) ? " IS NULL" : " IS NOT NULL");
      }
      case 6:
        return Number(depth) + " BETWEEN " + Number(0) + " AND " + Number(0);
      case 7:
        // Asks whether a comparison is itself NULL, which happens when one side is NULL; a
        // translation that reduces comparisons to true and false would fail here.
        return "(" + Number(depth) + " > " + Number(0) + ")" +
               (draw_.Chance(50) ? " IS NULL" : " IS NOT NULL");
      case 8:
        // A bare column or constant as a whole condition: a number passes when it is not zero, and
        // NULL does not pass.
        return draw_.One(std::vector<std::string>{"a_b", "b_b", "a_i8", "b_u32", "TRUE", "NULL"});
      default:
        return Number(depth) + " = " + Number(depth);
    }
  }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& column : columns_) names.push_back(column.name);
    return names;
  }

  // Text columns need both flags false: they are not integral, so asking for integral text would
  // leave no names to choose from.
  std::string Column(bool numeric, bool integral) {
    std::vector<std::string> names;
    for (const auto& column : columns_) {
      if ((column.width == 0) == numeric && (!integral || column.integral)) names.push_back(column.name);
    }
    return draw_.One(names);
  }

  std::string Parameter(const std::string& type) {
    // The name comes from the current count, p0, then p1 and so on. It is unique because each call
    // adds exactly one entry and none is removed.
    const std::string name = "p" + std::to_string(parameters.size());
    if (type == "char[8]") {
      parameters[name] = draw_.Text(8);
    } else if (type == "double" || type == "float") {
      parameters[name] = FloatValue(draw_);
    } else if (type == "uint32") {
      // Covers the full uint32 range, so values above the int32 maximum also reach the
      // comparisons.
      parameters[name] = draw_.Int(0, 4294967295);
    } else if (type == "uint8") {
      parameters[name] = draw_.Int(0, 255);
    } else {
      // Signed parameters stay within 100000 either way, far from any overflow when they are added
      // to drawn column values.
      parameters[name] = draw_.Chance(30) ? draw_.One(std::vector<int64_t>{0, -1, 1})
                                          : draw_.Int(-100000, 100000);
    }
    return "@" + name + " " + type;
  }

  std::string Integer(int depth) {
    if (depth > 0 && draw_.Chance(30)) {
      // There is no product here, as two columns multiplied could leave 64 bits. Zero can turn up
      // as a divisor, for which SQLite gives NULL, so the translated code has to do the same.
      const std::string op = draw_.One(std::vector<std::string>{"+", "-", "/", "%"});
      return Integer(depth - 1) + " " + op + " " + Integer(depth - 1);
    }
    switch (draw_.Int(0, 5)) {
      case 0:
      case 1:
      case 2:
        return Column(true, true);
      case 3:
        return Parameter(draw_.One(std::vector<std::string>{"int32", "uint32", "int64", "uint8"}));
      default:
        // Includes the ends of the int32 range and the uint32 maximum. In C, -2147483648 is a
        // minus applied to 2147483648, which does not fit an int, so such literals test the
        // mapping of types.
        return draw_.One(std::vector<std::string>{"0", "1", "-1", "007", "42", "-5", "255",
                                                  "2147483647", "4294967295", "-2147483648"});
    }
  }

  std::string Number(int depth) {
    if (depth > 0 && draw_.Chance(35)) {
      switch (draw_.Int(0, 3)) {
        case 0:
          return Number(depth - 1) + " " + draw_.One(std::vector<std::string>{"+", "-", "/"}) + " " +
                 Number(depth - 1);
        case 1:
          // Only a column times one of four constants: at most about 2^40 * 100, or 1.1e14, which
          // is far below 2^63.
          return Column(true, false) + " * " +
                 draw_.One(std::vector<std::string>{"3", "-2", "0", "100"});
        case 2:
          return Integer(depth);
        default: {
          // Builds two or three arguments, and these can be NULL constants, so the search for a
          // first value can run to the end.
          std::string text = "COALESCE(" + Number(depth - 1) + ", " + Number(depth - 1);
          if (draw_.Chance(40)) text += ", " + Number(0);
          return text + ")";
        }
      }
    }
    switch (draw_.Int(0, 7)) {
      case 0:
      case 1:
      case 2:
        return Column(true, false);
      case 3:
        return Parameter(draw_.One(std::vector<std::string>{"int32", "uint32", "double", "int64"}));
      case 4:
        return draw_.One(std::vector<std::string>{"0.5", "-2.25", "1024.75", "0.0"});
      case 5:
        return draw_.One(std::vector<std::string>{"NULL", "TRUE", "true", "False"});
      default:
        return Integer(0);
    }
  }

  std::string Text() {
    switch (draw_.Int(0, 3)) {
      case 0:
      case 1:
        return Column(false, false);
      case 2:
        return Parameter("char[8]");
      default:
        // The query language takes double quotes here; the SQL for SQLite is written separately
        // from the parsed tree.
        return "\"" + draw_.Text(4) + "\"";
    }
  }

  std::string Pattern() {
    if (draw_.Chance(30)) return Parameter("char[8]");
    if (draw_.Chance(20)) return Column(false, false);
    return "\"" + draw_.One(std::vector<std::string>{"%", "", "a%", "%a", "_", "a_", "%b%", "A%",
                                                     "%\\%", "?\?/%", "_%_"}) + "\"";
  }

  Draw& draw_;
  const std::vector<TestColumn>& columns_;
};

using test::QueryRunner;

// The drawn values keep every sum, product and quotient within 64 bits: a
// row whose condition reports an overflow is printed so, which no SQLite
// answer matches.
std::string OverflowReturn(const TranslatedCondition& condition) {
  // Must be placed before the final return of the predicate, so that an overflow is reported
  // instead of a pass or a refusal.
  return condition.Overflow.empty() ? "" : "    if (" + condition.Overflow + ") return -1;\n";
}

std::string PrintPassed(const std::string& call) {
  // The call is evaluated once. A result of 1 for row 7 prints " 7", -1 prints " overflow7", and 0
  // prints nothing. The text relies on a loop variable i in the function around it.
  return "{ int r = " + call + "; if (r) printf(r < 0 ? \" overflow%lld\" : \" %lld\", "
         "(long long)quil_rows_[i].id); }\n";
}

std::string CParameterValue(const QueryParam& parameter, const SqlValue& value) {
  if (std::holds_alternative<std::string>(value)) return CStringLiteral::Write(std::get<std::string>(value));
  if (std::holds_alternative<double>(value)) return CNumber(std::get<double>(value));
  // Reached only for integers. The writer never stores NULL for a parameter, so this get does not
  // throw.
  return ExprTranslator::MapLiteral(std::to_string(std::get<int64_t>(value))) +
         (parameter.Type() == QuillType::UInt32 ? "U" : "");
}

struct Case {
  // The text as drawn, kept for the failure message beside the SQL form that SQLite runs.
  std::string condition;
  std::string sql;
  std::map<std::string, SqlValue> parameters;
};

TEST(ExpressionDifferentialTest, TranslatedConditionsPassTheRowsSqlitePasses) {
  const char* replay = std::getenv("QUIL_DIFF_SEED");
  // The default seed is fixed, so runs without the environment variable draw the same rows and
  // conditions.
  const uint64_t seed = replay ? std::strtoull(replay, nullptr, 10) : 20261214;
  Draw draw(seed);
  const std::vector<TestColumn> columns = Columns();
  const SchemaModel model = SchemaModel::Build(Schema());
  const TableDef& table = model.Tables().at(0);

  test::SqliteOracle oracle;
  oracle.CreateTable(table);
  std::vector<Row> rows;
  // Ids ascend, so the C loop prints them in the order that ORDER BY id gives on the SQLite side.
  for (int64_t id = 1; id <= 2500; ++id) {
    Row row{id, {}};
    std::vector<SqlValue> values = {id};
    for (const auto& column : columns) {
      SqlValue value;
      // A value that is not assigned stays in the variant's empty state, which stands for NULL.
      // NOT NULL columns always get one.
      if (!column.nullable || !draw.Chance(20)) {
        if (column.width > 0) {
          value = draw.Text(column.width);
        } else if (column.integral) {
          value = IntegerValue(draw, column);
        } else {
          double number = FloatValue(draw);
          // Rounds to float first, so that SQLite holds the number that the C float member holds.
          if (column.type == "float") number = static_cast<double>(static_cast<float>(number));
          value = number;
        }
      }
      // Stored twice: row.values matches the column list, while values also starts with the id
      // that the insert needs.
      row.values.push_back(value);
      values.push_back(value);
    }
    oracle.Insert(table, values);
    rows.push_back(std::move(row));
  }

  // Translate each condition for SELECT code (rows in "outer", parameters
  // copied into the iterator) and for mutation code (rows in "row",
  // parameters as arguments).
  QueryHelpers helpers;
  std::vector<Case> cases;
  std::string functions;
  std::string runs;
  int refused = 0;
  // Aims for 300 translated conditions, and the limit of 2000 attempts ends the loop if too many
  // are refused.
  for (int k = 0; cases.size() < 300 && k < 2000; ++k) {
    ConditionWriter writer(draw, columns);
    const std::string condition = writer.Condition(2);
    std::vector<QueryPlan> plans;
    try {
      plans = QueryPlanner::Plan(SchemaModel::Build(Schema() + "QUERY q\n    SELECT id FROM t WHERE " +
                                                    condition + ";\n"));
    } catch (const QuillmarkError& error) {
      // A refusal by the planner counts as a failure, because the writer is meant to produce only
      // valid queries. A refusal by the translator below is merely counted.
      ADD_FAILURE() << "seed " << seed << ": the writer produced a query the planner refuses: "
                    << condition << "\n" << error.what();
      continue;
    }
    const QueryPlan& plan = plans.at(0);
    const ExprPtr& where = plan.Select->Where;
    RowVarMap select_rows;
    // The names set here must be the local variable names in the functions written below: outer
    // for SELECT, row for mutation.
    select_rows.Set("t", "outer");
    select_rows.Set("", "outer");
    RowVarMap mutation_rows;
    mutation_rows.Set("t", "row");
    mutation_rows.Set("", "row");
    TranslatedCondition in_select;
    TranslatedCondition in_mutation;
    // A separate set for each condition: if a translation throws, its helpers are dropped and do
    // not reach the shared set.
    QueryHelpers used;
    try {
      in_select = ExprTranslator(plan, select_rows, "iter->", used).Condition(where);
      in_mutation = ExprTranslator(plan, mutation_rows, "", used).Condition(where);
    } catch (const QuillmarkError&) {
      ++refused;  // text in arithmetic and the like: refused by design
      continue;
    }
    helpers.Add(used);
    // Read before the push, so it is the index of the new case. It also becomes part of the C
    // function names and the key under which the output is found again.
    const size_t n = cases.size();
    const std::string id = std::to_string(n);
    cases.push_back({condition, "SELECT id FROM t WHERE " + QueryRunner::Sql(where) + " ORDER BY id",
                     writer.parameters});

    CodeWriter fields;
    fields.SetIndentLevel(1);
    // Keeps the struct from being empty when a condition has no parameters, as C needs at least
    // one member.
    fields.Line("char unused_;");
    for (const auto& parameter : plan.Parameters) QueryEmitter::EmitIterParam(fields, parameter);
    const std::string params = QueryEmitter::BuildParamList(plan.Parameters);
    std::string voids;
    std::string arguments;
    std::string locals;
    for (const auto& parameter : plan.Parameters) {
      const std::string name = parameter.Name();
      // Silences unused warnings for a parameter that the translated expression does not read.
      voids += "    (void)" + name + ";\n";
      // Follows the plan's parameter order, the same one from which the parameter list was built,
      // so values and parameters line up.
      arguments += ", " + name;
      const bool text = parameter.Type() == QuillType::Char;
      locals += std::string("    ") + (text ? "const char *" : std::string(QuillTypeExtensions::ToCTypeName(parameter.Type())) + " ") +
                name + " = " + CParameterValue(parameter, writer.parameters.at(name)) + ";\n";
    }
    CodeWriter copies;
    copies.SetIndentLevel(1);
    // The copying code expects the parameters as locals and a pointer named iter, so run_ declares
    // both before this text.
    QueryEmitter::EmitCopyParamsToIter(copies, plan.Parameters);
    functions += "typedef struct\n{\n" + fields.ToString() + "} cond_" + id + "_params_t;\n";
    functions += "static int cond_" + id + "_select(const quil_t_row_t *row_in, const cond_" + id +
                 "_params_t *iter)\n{\n    quil_t_row_t outer = *row_in;\n    (void)outer;\n"
                 "    (void)iter;\n" + OverflowReturn(in_select) + "    return (" +
                 in_select.WhenTrue + ") ? 1 : 0;\n}\n";
    functions += "static int cond_" + id + "_mutation(const quil_t_row_t *row_in" +
                 (params.empty() ? "" : ", " + params) + ")\n{\n    quil_t_row_t row = *row_in;\n"
                 "    (void)row;\n" + voids + OverflowReturn(in_mutation) + "    return (" +
                 in_mutation.WhenTrue + ") ? 1 : 0;\n}\n";
    // Runs both forms over all rows and prints one line each, such as "12 s 4 9" and "12 m 4 9"
    // for condition 12.
    functions += "static int run_" + id + "(void)\n{\n" + locals + "    cond_" + id +
                 "_params_t storage;\n    cond_" + id + "_params_t *iter = &storage;\n    size_t i;\n"
                 "    memset(iter, 0, sizeof *iter);\n" + copies.ToString() +
                 "    printf(\"" + id + " s\");\n"
                 "    for (i = 0; i < ROW_COUNT; i++) " +
                 PrintPassed("cond_" + id + "_select(&quil_rows_[i], iter)") +
                 "    printf(\"\\n" + id + " m\");\n"
                 "    for (i = 0; i < ROW_COUNT; i++) " +
                 PrintPassed("cond_" + id + "_mutation(&quil_rows_[i]" + arguments + ")") +
                 "    printf(\"\\n\");\n    return 0;\n}\n";
    runs += "    run_" + id + "();\n";
  }
  // Guards against a run that passes only because hardly any condition was translated.
  ASSERT_GE(cases.size(), 250u) << "seed " << seed << ": too many refused (" << refused << ")";

  GeneratorConfig config;
  config.BlockCount = 4096;
  config.SchemaVersion = model.Version();
  config.SchemaChecksum = std::string(64, '0');
  test::TempDir dir;
  // The generated sources go into the same directory because the program includes their internal
  // header for the row type.
  for (const auto& file : CEmitter::BuildFiles(model, config)) dir.Write(file.Name, file.Text);
  CodeWriter helper_text;
  helpers.Emit(helper_text);
  std::string program = "#include \"quil_internal.h\"\n#include <stdio.h>\n#include <string.h>\n\n" +
                        helper_text.ToString() + "static const quil_t_row_t quil_rows_[] = {\n";
  for (const auto& row : rows) program += "    " + CRow(row, columns) + ",\n";
  // The row table and its count have to come before the functions that loop over them, and main
  // calls the functions last.
  program += "};\n#define ROW_COUNT (sizeof quil_rows_ / sizeof quil_rows_[0])\n\n" + functions +
             "int main(void)\n{\n" + runs + "    return 0;\n}\n";
  dir.Write("conditions.c", program);
  const std::string compiler = test::CCompiler::Available().at(0);
  const auto run = test::CCompiler::BuildAndRun(compiler, dir.Path(), {"conditions.c"}, {}, "conditions");
  ASSERT_TRUE(run.Ok()) << "seed " << seed << ":\n" << run.output.substr(0, 4000);

  std::map<std::string, std::string> results;  // "<k> s" / "<k> m" -> ids
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    // Finds the second space. In "12 s 4 9" the key is "12 s" and the rest " 4 9"; a line without
    // passing rows has no second space and gives an empty list.
    const size_t space = line.find(' ', line.find(' ') + 1);
    results[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space);
  }
  int failures = 0;
  // No further condition is started once five mismatches are reported, which keeps the output of a
  // broken translator readable.
  for (size_t k = 0; k < cases.size() && failures < 5; ++k) {
    std::string expected;
    for (const int64_t id : oracle.QueryIds(cases[k].sql, [&] {
           std::map<std::string, SqlValue> bound;
           // The writer stores names without the at sign, while the SQL text binds them with it.
           for (const auto& [name, value] : cases[k].parameters) bound["@" + name] = value;
           return bound;
         }())) {
      // Uses the leading space that the C program prints, so the two lists can be compared as
      // plain strings.
      expected += " " + std::to_string(id);
    }
    for (const char* side : {" s", " m"}) {
      const std::string got = results[std::to_string(k) + side];
      if (got == expected) continue;
      ++failures;
      ADD_FAILURE() << "seed " << seed << ", condition " << k << (side[1] == 's' ? " (SELECT)" : " (mutation)")
                    << ": " << cases[k].condition << "\nSQL: " << cases[k].sql
                    << "\nexpected:" << expected.substr(0, 300) << "\ngot:     " << got.substr(0, 300);
    }
  }
  RecordProperty("conditions", static_cast<int>(cases.size()));
  RecordProperty("refused", refused);
}

}  // namespace
}  // namespace quillmark::expression_differential_test
