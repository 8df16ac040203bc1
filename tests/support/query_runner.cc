/*
 * Checks generated C query code against SQLite. The constructor plans the queries of a schema,
 * turns each into SQL and into C print statements, and compiles a C driver program with the
 * generated sources. Run draws rows, parameters and power cuts from a seed, writes them as a text
 * file of one-letter commands, and asks SQLite for the expected answers as it goes. It then runs
 * the driver on that file and compares the printed lines. A run's index in Run's list is the
 * number on its input and output lines, so drawing, writing and listing must stay in step.
 */
#include "support/query_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include <sqlite3.h>

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "core/query/query_planner.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/layout/sort_buffer_calculator.h"
#include "emit/output/c_emitter.h"
#include "emit/queries/query_emitter.h"
#include "support/c_compiler.h"
#include "support/seeded_draw.h"
#include "emit/layout/agg_field_builder.h"
#include "emit/layout/grouped_aggregate_field_builder.h"

namespace quillmark::test {
namespace {

// Used twice in the generated driver, as the length of each table's pending array and as the count
// at which add_row flushes. Both come from this constant, so a row is parsed into a slot that
// exists.
constexpr int kInsertBatch = 32;

// The leading x makes even an empty value a token the driver can read: "" gives x and "a" gives
// x61. The loop variable is unsigned so that bytes from 0x80 up give an index from 8 to 15 after
// the shift rather than a negative one. Callers that build an SQL X'..' literal drop the x with
// substr(1).
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text = "x";
  for (unsigned char c : bytes) {
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

// A hex float holds every bit of a double, so equal texts mean equal values and no decimal
// rounding hides a difference. The driver's put_real prints with the same format, and its strtod
// reads this form back from the input file.
std::string Real(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%a", value);
  return buffer;
}

// SQL has no hex floats, so reals inside statements are written in decimal. Seventeen significant
// digits are enough for any finite double to be read back unchanged.
std::string Decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// One value as both sides print it: N, an integer, a real in hex-float
// notation, or the bytes of a text or blob after an x.
std::string Canon(const SqlValue& value) {
  if (std::holds_alternative<int64_t>(value)) return std::to_string(std::get<int64_t>(value));
  if (std::holds_alternative<double>(value)) return Real(std::get<double>(value));
  if (std::holds_alternative<std::string>(value)) return Hex(std::get<std::string>(value));
  if (std::holds_alternative<SqlBlob>(value)) return Hex(std::get<SqlBlob>(value).bytes);
  // NULL, held as std::monostate, ends up here. No other form begins with a capital N, which lets
  // the driver's parsing code recognise a NULL by the first character of its token.
  return "N";
}

constexpr int kConstraintStatus = -9;  // QUIL_ERR_CONSTRAINT

// Fields separated by "|", equal or both reals within 1e-9 relative: the
// aggregate select sums in double in its own order, SQLite with its own
// compensated sum.
bool NearlyEqualFields(const std::string& mine, const std::string& theirs) {
  std::istringstream a(mine);
  std::istringstream b(theirs);
  std::string x;
  std::string y;
  while (true) {
    // Both streams advance in every pass before anything is compared, so the fields stay paired.
    // If one side ends before the other, the field counts differ and the rows do not match.
    const bool more_a = static_cast<bool>(std::getline(a, x, '|'));
    const bool more_b = static_cast<bool>(std::getline(b, y, '|'));
    if (more_a != more_b) return false;
    if (!more_a) return true;
    if (x == y) continue;
    // Integers, texts and NULL have to match exactly; the tolerance is for hex floats. A pair such
    // as N and 0x1p+0 gets past this line, but strtod then stops at the N and the test on the end
    // pointers rejects it.
    if (x.find("0x") == std::string::npos && y.find("0x") == std::string::npos) return false;
    char* end_x = nullptr;
    char* end_y = nullptr;
    const double dx = std::strtod(x.c_str(), &end_x);
    const double dy = std::strtod(y.c_str(), &end_y);
    if (*end_x != '\0' || *end_y != '\0') return false;
    // The allowance grows with the larger of the two magnitudes. For values near 1000 it is about
    // 1e-6, so 1000 and 1000.0000005 agree while 1000 and 1000.00001 do not.
    if (std::fabs(dx - dy) > 1e-9 * std::max({std::fabs(dx), std::fabs(dy), 1e-300})) return false;
  }
}

// Besides choosing between the signed and unsigned C conversions, this decides how a primary key
// behaves: an unsigned key is declared AUTOINCREMENT, has an inserted 0 turned into NULL, and is
// drawn from 1 upwards.
bool IsUnsignedInteger(QuillType type) {
  return QuillTypeExtensions::IsIntegral(type) && !QuillTypeExtensions::IsSignedInteger(type);
}

// The smallest and largest values drawn for an integer type: 64-bit types
// stay within SQLite's signed 64 bits.
std::pair<int64_t, int64_t> IntegerRange(QuillType type) {
  switch (type) {
    case QuillType::UInt8: return {0, 255};
    case QuillType::Int8: return {-128, 127};
    case QuillType::UInt16: return {0, 65535};
    case QuillType::Int16: return {-32768, 32767};
    case QuillType::UInt32: return {0, 4294967295LL};
    case QuillType::Int32: return {-2147483648LL, 2147483647LL};
    case QuillType::UInt64: return {0, INT64_MAX};
    case QuillType::Bool: return {0, 1};
    default: return {INT64_MIN, INT64_MAX};
  }
}

// Adds strings to the seeded generator. Both methods use few symbols and short lengths, so that
// equal values, common prefixes and neighbours in sort order turn up even among few rows.
class Draw : public SeededDraw {
 public:
  using SeededDraw::SeededDraw;
  // Gives up to five letters from a five-letter alphabet in both cases, so a comparison that
  // ignored case would show. A max_length of 0 gives the empty text.
  std::string Text(int64_t max_length) {
    std::string text;
    const int64_t length = Int(0, std::min<int64_t>(max_length, 5));
    for (int64_t i = 0; i < length; ++i) text += "abcAB"[Int(0, 4)];
    return text;
  }
  // The byte set holds 0, which would end a C string early, and 0xff, which is negative as a
  // signed char. Code that finds a length with strlen or orders bytes as signed gives a visibly
  // different answer.
  std::string Bytes(int64_t max_length) {
    std::string bytes;
    const int64_t length = Int(0, std::min<int64_t>(max_length, 6));
    static const unsigned char kBytes[] = {0, 1, 2, 0x41, 0x7f, 0xff};
    for (int64_t i = 0; i < length; ++i) bytes += static_cast<char>(kBytes[Int(0, 5)]);
    return bytes;
  }
};

// The type's range is first narrowed by the column's RANGE, then a roll from 0 to 99 picks a band:
// below 10 one of the two ends, 10 to 15 wide values, up to 69 small numbers, and the rest numbers
// within 100000 of zero. Types too narrow for the wide band fall through to the small numbers.
// Those are clamped, so an unsigned column gets 0 more often than other small values.
int64_t DrawInteger(Draw& draw, QuillType type, std::optional<double> min, std::optional<double> max) {
  auto [low, high] = IntegerRange(type);
  if (min) low = std::max(low, static_cast<int64_t>(*min));
  if (max) high = std::min(high, static_cast<int64_t>(*max));
  const int64_t roll = draw.Int(0, 99);
  if (roll < 10) return draw.Chance(50) ? low : high;
  // Around 2^53, where doubles stop holding every integer, so that
  // comparisons with doubles meet integers that one double stands for.
  constexpr int64_t kExactLimit = int64_t{1} << 53;
  if (roll < 16 && high > kExactLimit + 3) {
    // Rolls 14 and 15 stay within two of an end of the range; rolls 10 to 13 go on to values
    // within three of 2^53. The test on high above leaves room for both.
    if (roll >= 14) return draw.Chance(50) ? low + draw.Int(0, 2) : high - draw.Int(0, 2);
    const int64_t near = kExactLimit + draw.Int(-3, 3);
    // The negative twin is offered only when the range reaches below it, so an unsigned type keeps
    // the positive value.
    return low < -near && draw.Chance(50) ? -near : near;
  }
  if (roll < 70) return std::clamp<int64_t>(draw.Int(-6, 12), low, high);
  return draw.Int(std::max<int64_t>(low, -100000), std::min<int64_t>(high, 100000));
}

double DrawReal(Draw& draw, const ColumnDef& column) {
  // Quarters from -50 to 50 are exact in both float and double. The cast to float below therefore
  // matters when a RANGE bound such as 0.1 has replaced the drawn value: the row must hold the
  // float that the C field can store.
  double value = static_cast<double>(draw.Int(-200, 200)) / 4.0;
  if (column.RangeMin()) value = std::max(value, *column.RangeMin());
  if (column.RangeMax()) value = std::min(value, *column.RangeMax());
  if (column.Type() == QuillType::Float) value = static_cast<double>(static_cast<float>(value));
  // -0.0 compares equal to 0.0 but prints as -0x0p+0 instead of 0x0p+0, so a stored negative zero
  // could look like a difference between the two sides where there is none.
  return value == 0.0 ? 0.0 : value;  // never -0.0
}

// The order of the tests matters. Char and varbinary columns have an array length too, so they are
// taken out before the test that treats the remaining arrays as raw bytes.
SqlValue DrawValue(Draw& draw, const ColumnDef& column) {
  const QuillType type = column.Type();
  if (type == QuillType::Char) return draw.Text(column.ArrayLength());
  if (type == QuillType::VarBinary) return SqlBlob{draw.Bytes(column.ArrayLength())};
  if (column.ArrayLength() > 0) {
    // Other arrays are compared as their raw bytes.
    std::string bytes;
    for (int64_t i = 0; i < column.ByteSize(); ++i) bytes += static_cast<char>(draw.Int(0, 3));
    return SqlBlob{bytes};
  }
  if (type == QuillType::Float || type == QuillType::Double) return DrawReal(draw, column);
  return DrawInteger(draw, type, column.RangeMin(), column.RangeMax());
}

// The counterpart of DrawValue when the tiny_domains option is set. Each column picks from at most
// five values, so rows tie on sort keys, groups gather several rows and unique tuples collide,
// which Run then resolves by drawing the row again. Fixed strings are cut to the column, so abcdef
// in a column of length 3 becomes abc.
SqlValue DrawTinyValue(Draw& draw, const ColumnDef& column) {
  const QuillType type = column.Type();
  const auto cut = [&](std::string value) {
    return value.substr(0, static_cast<size_t>(column.ArrayLength()));
  };
  if (type == QuillType::Char) return cut(std::vector<std::string>{"", "a", "ab", "b", "abcdef"}[draw.Int(0, 4)]);
  if (type == QuillType::VarBinary) {
    // The single zero byte is built with the count constructor, because a string made from the
    // literal "\0" would be empty. The one-byte value 01 is a prefix of 01 ff, so ordering by
    // length after equal bytes is exercised.
    return SqlBlob{cut(std::vector<std::string>{"", std::string(1, '\0'), "\x01\xff", "\x01"}[draw.Int(0, 3)])};
  }
  if (column.ArrayLength() > 0) {
    return SqlBlob{std::string(static_cast<size_t>(column.ByteSize()), static_cast<char>(draw.Int(0, 2)))};
  }
  if (type == QuillType::Float || type == QuillType::Double) {
    return std::vector<double>{-1.5, 0.0, 2.25}[draw.Int(0, 2)];
  }
  auto [low, high] = IntegerRange(type);
  if (column.RangeMin()) low = std::max(low, static_cast<int64_t>(*column.RangeMin()));
  if (column.RangeMax()) high = std::min(high, static_cast<int64_t>(*column.RangeMax()));
  // Clamping folds candidates that the range excludes onto its ends. For an unsigned column low is
  // 0 and -1 becomes 0 as well, which leaves 0, 1 and high.
  return std::clamp<int64_t>(std::vector<int64_t>{low, -1, 0, 1, high}[draw.Int(0, 4)], low, high);
}

// The type name sets SQLite's affinity, and with it how a value is stored. REAL turns an integer
// written to the column into a floating value, so it prints as a hex float like the C field. BLOB
// converts nothing, so arrays keep their bytes.
std::string DeclaredSqlType(const ColumnDef& column) {
  if (column.Type() == QuillType::Char) return "TEXT";
  if (column.Type() == QuillType::VarBinary || column.ArrayLength() > 0) return "BLOB";
  if (column.Type() == QuillType::Float || column.Type() == QuillType::Double) return "REAL";
  return "INTEGER";
}

// Quoting lets a table or column carry the name of an SQL keyword. A double quote inside the name
// is not doubled, so names are expected to hold none.
std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// A text as SQL: its bytes cast to TEXT, so that any byte survives.
std::string TextSql(const std::string& text) {
  return "CAST(X'" + Hex(text).substr(1) + "' AS TEXT)";
}

// Judges by the first character alone. DefaultSql uses it to tell a character code from a
// character: a DEFAULT of 65 is stored as A, and a DEFAULT of x as x.
bool LooksLikeInteger(const std::string& text) {
  return !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) != 0 ||
                           text[0] == '-' || text[0] == '+');
}

// A column's DEFAULT as the generated row initialisation stores it.
std::optional<std::string> DefaultSql(const ColumnDef& column) {
  // Having no DEFAULT gives nullopt, and SqlSchema then writes no clause. An explicit NULL gives
  // the text NULL and does get a clause.
  if (!column.DefaultValue()) return std::nullopt;
  const std::string& text = *column.DefaultValue();
  const std::string upper = NameCompare::ToUpper(text);
  const QuillType type = column.Type();
  if (upper == "NULL") return "NULL";
  if (type == QuillType::Bool && (upper == "TRUE" || upper == "FALSE")) {
    return upper == "TRUE" ? "1" : "0";
  }
  if (type == QuillType::Char) {
    std::string value = text;
    if (column.ArrayLength() == 0) {
      // A plain char holds one character or a character code.
      value = LooksLikeInteger(text) ? std::string(1, static_cast<char>(std::stoll(text)))
                                     : text.substr(0, 1);
    } else {
      value = value.substr(0, static_cast<size_t>(column.ArrayLength()));
    }
    // The value ends at its first NUL, as it does when the driver prints the C field with
    // put_text. Without a NUL, find returns npos and substr keeps the whole text.
    return "(" + TextSql(value.substr(0, value.find('\0'))) + ")";
  }
  // SqlSchema calls this while Run sets up SQLite, so a schema with such a column can still be
  // built and compiled; the exception comes with the first Run.
  if (type == QuillType::VarBinary) {
    throw std::invalid_argument("the runner has no DEFAULT of a varbinary column");
  }
  const bool real = type == QuillType::Float || type == QuillType::Double;
  const double number = real ? std::stod(text) : 0.0;
  if (column.ArrayLength() > 0) {
    // Every element takes the value: the bytes as a little-endian machine
    // stores them.
    std::string element(static_cast<size_t>(QuillTypeExtensions::ByteSize(type)), '\0');
    if (type == QuillType::Float) {
      const float value = static_cast<float>(number);
      std::memcpy(element.data(), &value, sizeof value);
    } else if (type == QuillType::Double) {
      std::memcpy(element.data(), &number, sizeof number);
    } else {
      // Copying only element.size() bytes keeps the low end of the 64-bit value. For a uint16
      // array of three elements with DEFAULT 258, the element is 02 01 and the column's literal
      // becomes X'020102010201'.
      const int64_t value = upper == "TRUE" ? 1 : upper == "FALSE" ? 0 : std::stoll(text);
      std::memcpy(element.data(), &value, element.size());
    }
    std::string bytes;
    for (int32_t i = 0; i < column.ArrayLength(); ++i) bytes += element;
    return "X'" + Hex(bytes).substr(1) + "'";
  }
  // Rounded to float before it is written, since the C field can hold no more. A DEFAULT of 0.1
  // reaches SQLite as 0.10000000149011612, which is what the field gives when it is widened to
  // double.
  if (type == QuillType::Float) return Decimal(static_cast<double>(static_cast<float>(number)));
  if (type == QuillType::Double) return Decimal(number);
  // SQLite takes a bare literal after DEFAULT but wants any other expression in parentheses, so
  // the text is wrapped whatever it holds.
  return "(" + text + ")";
}

// The schema in SQLite: types, NOT NULL, primary keys (an unsigned one
// numbered as AUTOINCREMENT numbers), RANGE and each type's bounds as
// CHECK, DEFAULTs, foreign keys with their ON DELETE actions, unique
// indexes.
std::vector<std::string> SqlSchema(const SchemaModel& model) {
  std::vector<std::string> statements = {"PRAGMA foreign_keys = ON"};
  for (const auto& table : model.Tables()) {
    std::string sql = "CREATE TABLE " + Quoted(table.Name()) + " (";
    for (size_t i = 0; i < table.Columns().size(); ++i) {
      const ColumnDef& column = table.Columns()[i];
      const std::string name = Quoted(column.Name());
      sql += (i > 0 ? ", " : "") + name + " " + DeclaredSqlType(column);
      // DeclaredSqlType gives INTEGER for an integer key, which makes the column SQLite's own row
      // number: a NULL inserted there is replaced by a new key. AUTOINCREMENT makes that key
      // larger than any the table has ever held, even if the row with the largest key has been
      // deleted.
      if (column.IsPrimaryKey()) {
        sql += " PRIMARY KEY";
        if (IsUnsignedInteger(column.Type())) sql += " AUTOINCREMENT";
      }
      if (column.NotNull() && !column.IsPrimaryKey()) sql += " NOT NULL";
      if (const auto fallback = DefaultSql(column)) sql += " DEFAULT " + *fallback;
      // A RANGE with one bound gets a very large number on its open side, so one form of CHECK
      // serves all cases. A NULL passes, because SQLite refuses a row only when the expression is
      // false.
      if (column.RangeMin() || column.RangeMax()) {
        sql += " CHECK (" + name + " >= " + Decimal(column.RangeMin().value_or(-1e300)) + " AND " +
               name + " <= " + Decimal(column.RangeMax().value_or(1e300)) + ")";
      }
      if (column.ArrayLength() == 0 &&
          (QuillTypeExtensions::IsIntegral(column.Type()) || column.Type() == QuillType::Bool)) {
        // The column's affinity does not keep a fraction out: 1.5 written to an INTEGER column
        // stays a real and would pass BETWEEN. The typeof test refuses it, so a uint8 column turns
        // away both 256 and 1.5.
        const auto [low, high] = IntegerRange(column.Type());
        sql += " CHECK (" + name + " BETWEEN " + std::to_string(low) + " AND " +
               std::to_string(high) + " AND typeof(" + name + ") <> 'real')";
      }
      if (column.Type() == QuillType::VarBinary) {
        sql += " CHECK (length(" + name + ") <= " + std::to_string(column.ArrayLength()) + ")";
      }
      // On a TEXT value length() counts characters up to the first NUL, while the C field is
      // limited in bytes, hence the cast to BLOB. A plain char has array length 0 but holds one
      // byte, so the bound is at least 1.
      if (column.Type() == QuillType::Char) {
        sql += " CHECK (length(CAST(" + name + " AS BLOB)) <= " +
               std::to_string(std::max<int64_t>(column.ArrayLength(), 1)) + ")";
      }
      if (const auto& fk = column.ForeignKey()) {
        sql += " REFERENCES " + Quoted(fk->ReferencedTable()) + "(" + Quoted(fk->ReferencedColumn()) +
               ") ON DELETE " +
               (fk->OnDelete() == OnDeleteAction::Cascade   ? "CASCADE"
                : fk->OnDelete() == OnDeleteAction::SetNull ? "SET NULL"
                                                            : "RESTRICT");
      }
    }
    statements.push_back(sql + ")");
    for (const auto& index : table.Indexes()) {
      // Only a unique index restricts what a table may hold. The others affect speed, not which
      // rows an answer contains, so SQLite does without them.
      if (!index.IsUnique()) continue;
      std::string columns;
      // NULL takes a value no column holds, so that a second NULL is a
      // duplicate as in the generated code.
      for (const auto& name : index.Columns()) {
        columns += (columns.empty() ? "" : ", ") + ("ifnull(" + Quoted(name) + ", X'00ff00ff')");
      }
      statements.push_back("CREATE UNIQUE INDEX " + Quoted(table.Name() + "_" + index.Name()) +
                           " ON " + Quoted(table.Name()) + " (" + columns + ")");
    }
  }
  return statements;
}

}  // namespace

// Writes an expression tree as SQLite text; the SELECTs, mutations and probes all go through it.
// Operators are put in parentheses, so the grouping of the tree holds whatever SQLite's own
// precedence is. Parameters become @name, the form under which draw_parameters binds them.
std::string QueryRunner::Sql(const ExprPtr& expr) {
  switch (expr->ExprKind()) {
    case QueryExprKind::ColumnRef: {
      const auto& column = *expr->As<ColumnRefExpr>();
      return (column.Table ? Quoted(*column.Table) + "." : "") + Quoted(column.Column);
    }
    case QueryExprKind::QueryParam:
      return "@" + expr->As<QueryParamExpr>()->Name;
    case QueryExprKind::Literal: {
      const std::string& text = expr->As<LiteralExpr>()->Text;
      // SQLite reads a double-quoted word as a name first, so a text literal changes its quotes:
      // "abc" becomes 'abc'.
      if (!text.empty() && text.front() == '"') return "'" + text.substr(1, text.size() - 2) + "'";
      // Bool columns are INTEGER in SqlSchema, so the truth words are written as the numbers
      // stored there.
      const std::string upper = NameCompare::ToUpper(text);
      if (upper == "TRUE") return "1";
      if (upper == "FALSE") return "0";
      return upper == "NULL" ? "NULL" : text;
    }
    case QueryExprKind::Unary:
      return "(NOT " + Sql(expr->As<UnaryExpr>()->Operand) + ")";
    case QueryExprKind::Binary: {
      const auto& binary = *expr->As<BinaryExpr>();
      // A null test is a binary node of which only the left side is used; the right side is not
      // touched here.
      if (binary.Op == "IS NULL" || binary.Op == "IS NOT NULL") {
        return "(" + Sql(binary.Left) + " " + binary.Op + ")";
      }
      return "(" + Sql(binary.Left) + " " + binary.Op + " " + Sql(binary.Right) + ")";
    }
    case QueryExprKind::FunctionCall: {
      const auto& call = *expr->As<FunctionCallExpr>();
      std::string text = call.Name + "(";
      for (size_t i = 0; i < call.Args.size(); ++i) text += (i ? ", " : "") + Sql(call.Args[i]);
      return text + ")";
    }
    case QueryExprKind::Alias:
      // The alias is dropped at whatever depth it stands. SQL built from here therefore repeats
      // the expression itself and has no AS names to refer to.
      return Sql(expr->As<AliasExpr>()->Expr);
    case QueryExprKind::Star:
      return "*";
  }
  return "";
}

namespace {

// Returns a pointer into the tree that expr owns, valid only as long as that tree lives. The loop
// steps through aliases nested in aliases.
const QueryExpr* Unaliased(const ExprPtr& expr) {
  const QueryExpr* inner = expr.get();
  while (const auto* alias = inner->As<AliasExpr>()) inner = alias->Expr.get();
  return inner;
}

// C statements that print one column of a row variable.
std::string PrintColumn(const std::string& table, const ColumnDef& column, const std::string& row) {
  // row is a C expression for the row, such as (*r) or r->row, and the field name is appended to
  // it. What the statements print must match Canon's text for the same value, because the two are
  // compared as strings.
  const std::string c = CNameHelper::CName(column.Name());
  const std::string value = row + "." + c;
  std::string print;
  if (column.Type() == QuillType::VarBinary) {
    // The stored length is capped at the array's size before printing. A row with a wrong length
    // then shows up as a difference instead of making the driver read past the field.
    print = "put_hex(" + value + ", " + value + "_len < " + std::to_string(column.ArrayLength()) +
            "U ? (size_t)" + value + "_len : " + std::to_string(column.ArrayLength()) + "U);";
  } else if (column.Type() == QuillType::Char) {
    print = "put_text(" + value + ", sizeof(" + value + "));";
  } else if (column.ArrayLength() > 0) {
    print = "put_hex(" + value + ", sizeof(" + value + "));";
  } else if (column.Type() == QuillType::Float || column.Type() == QuillType::Double) {
    print = "put_real((double)" + value + ");";
  } else if (column.Type() == QuillType::Bool) {
    print = "put_int(" + value + " ? 1 : 0);";
  } else if (IsUnsignedInteger(column.Type())) {
    print = "put_uint((unsigned long long)" + value + ");";
  } else {
    print = "put_int((long long)" + value + ");";
  }
  // A NOT NULL column has no null test to call, so its print stands alone. For the others, the
  // table's generated is_null function decides between N and the value.
  if (column.NotNull()) return print;
  return "if (quil_" + CNameHelper::CName(table) + "_is_null_" + c + "(&" + row +
         ")) { put_null(); } else { " + print + " }";
}

// C statements that read one token into a value of the column's type.
std::string ParseColumn(const std::string& table, const ColumnDef& column, const std::string& row) {
  // The counterpart of PrintColumn: it reads the token that Canon wrote for this column.
  // parse_<table> emits one such piece per column, in the order in which Run writes a row's
  // values.
  const std::string c = CNameHelper::CName(column.Name());
  const std::string value = row + "." + c;
  std::string parse;
  if (column.Type() == QuillType::VarBinary) {
    // read_hex returns how many bytes it stored and zeroes the rest of the field, so the length
    // and the contents come from the same token.
    parse = value + "_len = (uint64_t)read_hex(tok, " + value + ", sizeof(" + value + "));";
  } else if (column.Type() == QuillType::Char || column.ArrayLength() > 0) {
    parse = "(void)read_hex(tok, " + value + ", sizeof(" + value + "));";
  } else if (column.Type() == QuillType::Float || column.Type() == QuillType::Double) {
    parse = value + " = (" + std::string(QuillTypeExtensions::ToCTypeName(column.Type())) +
            ")strtod(tok, NULL);";
  } else if (column.Type() == QuillType::Bool) {
    parse = value + " = strtoll(tok, NULL, 10) != 0;";
  } else {
    parse = value + " = (" + std::string(QuillTypeExtensions::ToCTypeName(column.Type())) + ")" +
            (IsUnsignedInteger(column.Type()) ? "strtoull" : "strtoll") + "(tok, NULL, 10);";
  }
  // The token is taken before the null test, so each column uses up exactly one whether or not it
  // is NULL, and the columns after it stay aligned.
  std::string text = "    tok = next_token(cur);\n";
  if (!column.NotNull()) {
    text += "    if (tok[0] == 'N') { quil_" + CNameHelper::CName(table) + "_set_null_" + c + "(&" +
            row + "); } else { " + parse + " }\n";
  } else {
    text += "    " + parse + "\n";
  }
  return text;
}

// " FROM <table> [<alias>]" with the JOIN clauses.
std::string FromSql(const ParsedSelectQuery& select) {
  std::string from = " FROM " + Quoted(select.FromTable) +
                     (select.FromAlias ? " " + Quoted(*select.FromAlias) : "");
  for (const auto& clause : select.Joins) {
    // Indexed by the numeric value of JoinType, so the order of the strings has to follow that
    // enum.
    const char* kinds[] = {" JOIN ", " LEFT JOIN ", " RIGHT JOIN ", " FULL JOIN "};
    from += kinds[static_cast<int>(clause.JoinType)] + Quoted(clause.Table) +
            (clause.Alias ? " " + Quoted(*clause.Alias) : "") + " ON " + QueryRunner::Sql(clause.On);
  }
  return from;
}

// A grouped aggregate in SQL as its pipelines answer it: the select items,
// then every group in (ORDER BY, GROUP BY columns) order, NULL last
// ascending and first descending, whether a key or an aggregate is NULL.
// prints receives the statements that print a group row's items.
std::string GroupedSql(const QueryPlan& plan, std::vector<std::string>& prints) {
  const ParsedSelectQuery& select = *plan.Select;
  // The builder's fields are used by position, one for each select item. at() throws if there are
  // fewer, where [] would read beyond the end.
  const auto fields = GroupedAggregateFieldBuilder::Build(plan);
  std::string items;
  for (size_t i = 0; i < select.SelectItems.size(); ++i) {
    const ExprPtr& item = select.SelectItems[i];
    // Builds a pointer to the inner expression that shares ownership with item, so Sql can take it
    // as an ExprPtr without copying the tree or freeing it twice.
    items += (items.empty() ? "" : ", ") + QueryRunner::Sql(ExprPtr(item, Unaliased(item)));
    const GroupedAggregateField& field = fields.at(i);
    const std::string value = "r->" + field.FieldName;
    const std::string& type = field.CType;
    std::string print = field.KeyTextLength() > 0 ? "put_text(" + value + ", sizeof(" + value + "));"
                        : type == "double" || type == "float" ? "put_real((double)" + value + ");"
                        : type == "bool"                      ? "put_int(" + value + " ? 1 : 0);"
                        : type.starts_with("uint") ? "put_uint((unsigned long long)" + value + ");"
                                                   : "put_int((long long)" + value + ");";
    if (field.HasNullFlag()) {
      print = "if (r->_is_null_" + field.FieldName + ") { put_null(); } else { " + print + " }";
    }
    prints.push_back(print);
  }
  std::string sql = "SELECT " + items + FromSql(select);
  if (select.Where) sql += " WHERE " + QueryRunner::Sql(select.Where);
  std::string group_by;
  for (const auto& key : select.GroupBy) group_by += (group_by.empty() ? "" : ", ") + QueryRunner::Sql(key);
  sql += " GROUP BY " + group_by;
  if (select.Having) sql += " HAVING " + QueryRunner::Sql(select.Having);
  // The GROUP BY columns follow the ORDER BY keys, and no two groups share all of them, so the
  // order is total and rows can be compared position by position. ORDER BY n DESC with GROUP BY
  // city becomes n DESC NULLS FIRST, city ASC NULLS LAST.
  std::string order;
  for (const auto& item : select.OrderBy) {
    order += (order.empty() ? "" : ", ") + QueryRunner::Sql(item.Expr) +
             (item.Descending ? " DESC NULLS FIRST" : " ASC NULLS LAST");
  }
  for (const auto& key : select.GroupBy) {
    order += (order.empty() ? "" : ", ") + QueryRunner::Sql(key) + " ASC NULLS LAST";
  }
  return sql + " ORDER BY " + order;
}

// A UNION in SQL as the union pipelines answer it: every branch selects
// whole rows, one UNION without ALL makes the whole chain remove duplicates,
// and the rows come in the pipeline's order: UNION ALL without ORDER BY
// branch by branch, each in primary-key order; otherwise by the ORDER BY keys
// (NULL last ascending, first descending), then the primary key. prints
// receives the statements that print a row's columns.
std::string UnionSql(const QueryPlan& plan, std::vector<std::string>& prints) {
  const ParsedSelectQuery& select = *plan.Select;
  // The column list and the primary key come from the first access alone and are applied to the
  // rows of all the branches, so the branches have to share these columns.
  const TableDef& table = *plan.Accesses.front().Table;
  std::vector<const ParsedSelectQuery*> branches = {&select};
  for (const auto& branch : select.UnionBranches) branches.push_back(branch.get());
  const bool append = !select.UnionDistinct && select.OrderBy.empty();
  std::string columns;
  for (const auto& column : table.Columns()) {
    columns += (columns.empty() ? "" : ", ") + Quoted(column.Name());
    prints.push_back(PrintColumn(table.Name(), column, "(*r)"));
  }
  std::string body;
  for (size_t b = 0; b < branches.size(); ++b) {
    const ParsedSelectQuery& branch = *branches[b];
    if (b > 0) body += select.UnionDistinct ? " UNION " : " UNION ALL ";
    // The branch number is the leading sort key when rows are to come branch by branch. It is
    // added only to a plain UNION ALL: under UNION it would make equal rows of two branches
    // differ, and duplicates would survive.
    body += "SELECT " + (append ? std::to_string(b) + " AS quil_branch_, " : std::string()) +
            "* FROM " + Quoted(branch.FromTable) +
            (branch.FromAlias ? " " + Quoted(*branch.FromAlias) : "") +
            (branch.Where ? " WHERE " + QueryRunner::Sql(branch.Where) : "");
  }
  std::string order = append ? "quil_branch_" : "";
  for (const auto& item : select.OrderBy) {
    // Expects each ORDER BY item to be a bare column of the table; both the cast and the lookup
    // are used without a test.
    const ColumnDef* column = table.FindColumn(item.Expr->As<ColumnRefExpr>()->Column);
    order += (order.empty() ? "" : ", ") + Quoted(column->Name()) +
             (item.Descending ? " DESC NULLS FIRST" : " ASC NULLS LAST");
  }
  order += (order.empty() ? "" : ", ") + Quoted(table.PrimaryKey()->Name());
  return "SELECT " + columns + " FROM (" + body + ") ORDER BY " + order;
}

// The fixed opening of the driver, which Program completes. Its put_ functions have to print what
// Canon writes, and next_token and read_hex have to read what Run puts into the input file. fail
// exits before DONE is printed, which Run takes as a failed program. cut_mutation rehearses a
// mutation to count its writes and then cuts the second attempt: with a pick of 10 and 4 writes,
// the cut is at write 1 + 10 % 4 = 3.
constexpr const char* kProgramHead = R"(#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quil.h"
#include "support/flash_sim_quil.h"

static quil_db_t db;
static flash_sim_t *sim;
static unsigned long corruption_reports;

static void on_corruption(quil_corruption_event_t event, quil_table_id_t table_id, uint64_t block_id,
                          uint8_t replica_idx, void *ctx)
{
    (void)event; (void)table_id; (void)block_id; (void)replica_idx; (void)ctx;
    corruption_reports++;
}

static void fail(const char *what, long long status)
{
    printf("FAIL %s %lld\n", what, status);
    exit(1);
}

static char *next_token(char **cur)
{
    char *tok = *cur;
    while (*tok == ' ') tok++;
    char *end = tok;
    while (*end != ' ' && *end != '\n' && *end != '\0') end++;
    if (*end != '\0') *end++ = '\0';
    *cur = end;
    return tok;
}

static int hex_digit(char c)
{
    return c >= 'a' ? c - 'a' + 10 : c - '0';
}

/* "x" and pairs of hex digits; the rest of out is zeroed. */
static size_t read_hex(const char *tok, void *out, size_t cap)
{
    unsigned char *bytes = (unsigned char *)out;
    size_t n = 0U;
    memset(out, 0, cap);
    tok++;
    while (tok[0] != '\0' && tok[1] != '\0' && n < cap)
    {
        bytes[n++] = (unsigned char)(hex_digit(tok[0]) * 16 + hex_digit(tok[1]));
        tok += 2;
    }
    return n;
}

static void put_null(void) { fputs("N", stdout); }
static void put_int(long long v) { printf("%lld", v); }
static void put_uint(unsigned long long v) { printf("%llu", v); }
static void put_real(double v) { printf("%a", v); }
static void put_hex(const void *data, size_t n)
{
    const unsigned char *bytes = (const unsigned char *)data;
    size_t i;
    putchar('x');
    for (i = 0U; i < n; i++) printf("%02x", bytes[i]);
}
static void put_text(const char *text, size_t cap)
{
    size_t n = 0U;
    while (n < cap && text[n] != '\0') n++;
    put_hex(text, n);
}

static void open_device(void)
{
    flash_sim_config_t config = FLASH_SIM_QUIL_CONFIG();
    quil_status_t st;
    sim = flash_sim_create(&config);
    memset(&db, 0, sizeof(db));
    st = quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption);
    if (st != QUIL_NEEDS_FORMATTING) fail("init of an empty device", st);
    memset(&db, 0, sizeof(db));
    st = quil_format(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption, 0x5157ULL);
    if (st != QUIL_OK) fail("format", st);
}

/* A boot over the same flash. */
static void reopen_device(void)
{
    quil_status_t st;
    memset(&db, 0, sizeof(db));
    st = quil_init(&db, flash_sim_quil_read_block, flash_sim_quil_erase_block, flash_sim_quil_write_block, sim, on_corruption);
    if (st != QUIL_OK) fail("init after reopen", st);
}

/* Power cuts: the device before the cut mutation, kept until the round
   ends; a nonzero cut_pick cuts the next mutation at one of its writes. */
static flash_sim_t *saved;
static unsigned long long cut_pick;
static flash_sim_tear_t cut_tear;
static int cuts_made;

typedef quil_status_t (*txn_fn)(quil_txn_t *txn, void *ctx);

/* Runs the mutation once uncut to count its writes, puts the device back,
   then runs it again with the power cut at one of them. */
static void cut_mutation(int run, txn_fn fn, void *ctx)
{
    uint64_t before;
    uint64_t writes;
    uint64_t point = 0U;
    saved = flash_sim_save(sim);
    if (saved == NULL) fail("flash snapshot", 0);
    before = flash_sim_mutations(sim);
    (void)quil_transaction_write(&db, fn, ctx);
    writes = flash_sim_mutations(sim) - before;
    flash_sim_restore(sim, saved);
    reopen_device();
    if (writes > 0U)
    {
        point = 1U + cut_pick % writes;
        flash_sim_arm_power_cut(sim, point, cut_tear, 0U);
    }
    (void)quil_transaction_write(&db, fn, ctx);
    printf("C %d %llu %llu\n", run, (unsigned long long)point, (unsigned long long)writes);
    cut_pick = 0U;
}

/* The reboot after a cut. */
static void reboot_device(void)
{
    flash_sim_disarm_power_cut(sim);
    flash_sim_reboot(sim);
    reopen_device();
    cuts_made = 1;
}

/* The end of a round: the device as it was before the cut mutation. */
static void restore_device(void)
{
    flash_sim_restore(sim, saved);
    flash_sim_destroy(saved);
    saved = NULL;
    reopen_device();
}

)";

}  // namespace

struct QueryRunner::Query {
  // Points into the runner's plans_, so that vector must not grow or be replaced once the queries
  // are built.
  const QueryPlan* plan = nullptr;
  std::string name;             // C name
  std::string sql;              // the SELECT for SQLite, without LIMIT
  size_t key_count = 0;         // ORDER BY keys, selected after the items in sql
  std::vector<std::string> prints;  // C statements printing the items
  std::vector<std::string> key_prints;
  std::optional<std::string> limit_param;
  std::optional<int64_t> limit_literal;  // the bound; -1: none
  // An aggregate select: reals compare within 1e-9 relative, and where
  // SQLite reports an integer overflow open must return QUIL_ERR_CONSTRAINT.
  bool aggregate = false;
  // Rows compared in SQLite's order exactly (the UNION pipelines).
  bool exact = false;
  // Fails with "integer overflow" when the running total of a SUM or AVG
  // can leave 64 bits in some order of the rows.
  std::string overflow_probe;
  // The largest magnitude of the totals of the SUM and AVG arguments, in
  // floating point: well beyond 2^63 every order leaves 64 bits.
  std::string total_probe;
  // A mutation: sql is its statement; many_rows when it changes the rows
  // a scan finds; refused is the status every run returns, changing
  // nothing.
  bool mutation = false;
  bool many_rows = false;
  std::optional<int> refused;
  // Counts the new values that name no parent row. It is empty when the mutation writes no foreign
  // key column, and Run then leaves the probe out.
  std::string foreign_key_probe;
  // Ties broken by the primary key, printed as the last key.
  bool multi_pass = false;
  // A grouped aggregate: rows in exact order, reals within 1e-9 relative.
  bool grouped = false;
};

namespace {

struct MutationSql {
  std::string sql;
  bool many_rows = false;
  std::optional<int> refused;
  // Counts the rows whose new values name no parent: the generated code
  // checks foreign keys before keys, SQLite after them, so a row that
  // breaks both is a constraint failure.
  std::string foreign_key_probe;
};

// A condition that holds when value names no row of the column's parent.
std::string NoParent(const ColumnDef& column, const std::string& value) {
  // A NULL reference satisfies a foreign key, so it does not count as an orphan. The value's text
  // appears twice in the condition, each time in its own parentheses.
  const auto& fk = column.ForeignKey();
  return "((" + value + ") IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " +
         Quoted(fk->ReferencedTable()) + " WHERE " + Quoted(fk->ReferencedColumn()) + " = (" +
         value + ")))";
}

// A mutation in SQLite (see the intended differences in the header).
MutationSql BuildMutationSql(const QueryPlan& plan) {
  // Produces the statement Run executes in SQLite, with what is needed to translate the outcome:
  // whether the status is known beforehand, whether several rows may be involved, and a probe for
  // missing parents. The first access gives the table being changed.
  const TableDef& table = *plan.Accesses.front().Table;
  const ColumnDef& key = *table.PrimaryKey();
  const auto value = [&](const std::string& column_name, const ExprPtr& expr, bool numbered) {
    const ColumnDef* column = table.FindColumn(column_name);
    if (column == nullptr) throw std::invalid_argument("unknown column " + column_name);
    std::string sql = QueryRunner::Sql(expr);
    if (column->Type() == QuillType::Float) {
      // SQLite stores doubles, so a value for a float column passes through to_float. That is no
      // built-in function; the oracle's connection has to provide it.
      sql = "to_float(" + sql + ")";
    }
    // In an INSERT, a 0 for an unsigned key asks for a new number. NULLIF turns it into NULL,
    // which SQLite replaces with the next key. Callers pass false for UPSERT and UPDATE, where 0
    // remains a value.
    if (numbered && column->IsPrimaryKey() && IsUnsignedInteger(column->Type())) {
      sql = "NULLIF(" + sql + ", 0)";
    }
    return sql;
  };
  MutationSql result;
  const std::string target = Quoted(table.Name());
  if (plan.Kind == QueryKind::Insert || plan.Kind == QueryKind::Upsert) {
    const bool insert = plan.Kind == QueryKind::Insert;
    const auto& columns = insert ? plan.Insert->Columns : plan.Upsert->Columns;
    const auto& values = insert ? plan.Insert->Values : plan.Upsert->Values;
    std::string names;
    std::string listed;
    bool keyed = false;
    std::string orphans;
    for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
      keyed = keyed || NameCompare::Equal(columns[i], key.Name());
      const ColumnDef& column = *table.FindColumn(columns[i]);
      names += (names.empty() ? "" : ", ") + Quoted(column.Name());
      listed += (listed.empty() ? "" : ", ") + value(columns[i], values[i], insert);
      if (column.ForeignKey()) {
        orphans += (orphans.empty() ? "" : " OR ") + NoParent(column, QueryRunner::Sql(values[i]));
      }
    }
    // With no FROM clause, the count is 1 when the condition holds and 0 otherwise, which is all
    // that change tests.
    if (!orphans.empty()) result.foreign_key_probe = "SELECT count(*) WHERE " + orphans;
    // An UPSERT that does not name the key is expected to fail with the constraint status each
    // time. change returns this without running SQLite, whose tables then stay as they are.
    if (!keyed && !insert) result.refused = kConstraintStatus;
    // Without a key in the statement, a signed key is written as 0. An unsigned one is left out of
    // the list, so that AUTOINCREMENT supplies it.
    if (!keyed && !IsUnsignedInteger(key.Type())) {
      names += ", " + Quoted(key.Name());
      listed += ", 0";
    }
    result.sql = "INSERT INTO " + target + " (" + names + ") VALUES (" + listed + ")";
    if (!insert) {
      // On a conflict the whole row is replaced: a column the statement does not list takes its
      // default through excluded instead of keeping the old value. A table of nothing but its key
      // has no column to set, so the conflict does nothing.
      std::string sets;
      for (const auto& column : table.Columns()) {
        if (column.IsPrimaryKey()) continue;
        sets += (sets.empty() ? "" : ", ") + Quoted(column.Name()) + " = excluded." +
                Quoted(column.Name());
      }
      result.sql += " ON CONFLICT (" + Quoted(key.Name()) + ") DO " +
                    (sets.empty() ? "NOTHING" : "UPDATE SET " + sets);
    }
    return result;
  }
  const TableAccess& access = plan.Accesses.front();
  // Marks mutations that may touch more than one row. The two sides can then meet different bad
  // rows first, so Run accepts either kind of failure from them.
  result.many_rows = access.Kind == TableAccessKind::FullScan ||
                     (access.Kind == TableAccessKind::Index &&
                      access.Mode != IndexAccessMode::UniqueLookup);
  const ExprPtr& where = plan.Kind == QueryKind::Update ? plan.Update->Where : plan.Delete->Where;
  if (plan.Kind == QueryKind::Update) {
    std::string sets;
    std::string orphans;
    for (const auto& assignment : plan.Update->Assignments) {
      const ColumnDef& column = *table.FindColumn(assignment.Column);
      sets += (sets.empty() ? "" : ", ") + Quoted(column.Name()) + " = " +
              value(assignment.Column, assignment.Value, false);
      if (column.ForeignKey()) {
        orphans += (orphans.empty() ? "" : " OR ") +
                   NoParent(column, QueryRunner::Sql(assignment.Value));
      }
    }
    result.sql = "UPDATE " + target + " SET " + sets;
    if (!orphans.empty()) {
      // Restricted by the statement's own WHERE, so that only rows about to be updated count. If
      // none qualifies the probe gives 0, since an UPDATE without rows breaks no foreign key.
      result.foreign_key_probe = "SELECT count(*) FROM " + target + " WHERE (" + orphans + ")" +
                                 (where ? " AND " + QueryRunner::Sql(where) : "");
    }
  } else {
    result.sql = "DELETE FROM " + target;
  }
  if (where) result.sql += " WHERE " + QueryRunner::Sql(where);
  return result;
}

// SQLite's answer as the generated code's status class.
int StatusClass(int code) {
  // Needs SQLite's extended result codes, because the plain SQLITE_CONSTRAINT does not say which
  // rule was broken. A code not listed throws, so it is not compared as if it were understood.
  switch (code) {
    case SQLITE_OK:
      return 0;
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_UNIQUE:
      return -2;  // QUIL_ERR_DUPLICATE
    case SQLITE_CONSTRAINT_CHECK:
    case SQLITE_CONSTRAINT_NOTNULL:
    case SQLITE_CONSTRAINT_FOREIGNKEY:
    // A RESTRICT action refuses through the trigger SQLite runs it as.
    case SQLITE_CONSTRAINT_TRIGGER:
      return kConstraintStatus;
    default:
      throw std::runtime_error("SQLite broke constraint " + std::to_string(code));
  }
}

}  // namespace

// Names the build folder inside the runner's directory. The buffer part appears only when a size
// is set, so gcc without a lock, with page size 256 and buffer 64, gives
// gcc_none_page256_buffer64. The list of lock names is indexed by the enum's value and has to
// follow its order.
std::string QueryRunner::Settings::Name() const {
  const char* locks[] = {"none", "mtx", "pthread", "spin"};
  return compiler + "_" + locks[static_cast<int>(lock)] + "_page" + std::to_string(page_size) +
         (sort_buffer > 0 ? "_buffer" + std::to_string(sort_buffer) : "");
}

QueryRunner::QueryRunner(const std::string& schema, const Settings& settings,
                         std::vector<std::string> queries)
    : settings_(settings), model_(SchemaModel::Build(schema)) {
  // Resolved before anything else, because the folder name and the build both use the resulting
  // compiler.
  settings_.compiler = CCompiler::Named(settings.compiler);
  plans_ = QueryPlanner::Plan(model_);
  // An empty list selects all the queries; otherwise names are compared exactly, case included.
  // The position a query gets in queries_ is also its number in the driver's switch and on Run's Q
  // lines.
  for (const auto& plan : plans_) {
    if (!queries.empty() && std::find(queries.begin(), queries.end(), plan.Query) == queries.end()) {
      continue;
    }
    auto query = std::make_unique<Query>();
    query->plan = &plan;
    query->name = CNameHelper::CName(plan.Query);
    // A mutation returns a status and no rows, so it needs neither print statements nor sort keys
    // and is finished here.
    if (plan.Kind != QueryKind::Select) {
      MutationSql mutation = BuildMutationSql(plan);
      query->mutation = true;
      query->sql = std::move(mutation.sql);
      query->many_rows = mutation.many_rows;
      query->refused = mutation.refused;
      query->foreign_key_probe = std::move(mutation.foreign_key_probe);
      queries_.push_back(std::move(query));
      continue;
    }
    const ParsedSelectQuery& select = *plan.Select;
    const bool join = plan.Accesses.size() > 1;
    const SelectPipelineFlags flags = SelectPipelineChoice::Evaluate(plan);
    query->aggregate = flags.Aggregate;
    const auto pipeline = SelectPipelineChoice::Dispatch(plan, flags);
    // These pipelines settle ties by the primary key. The key is therefore added to the sort keys
    // further down and printed, which lets Run check the order of tied rows too.
    query->multi_pass = pipeline == SelectPipeline::MultiPassSort ||
                        pipeline == SelectPipeline::MultiPassWindow;
    // A select with ranking functions returns a struct that holds the table row in a member named
    // row, beside the numbers. Joins and aggregates are excluded because their result rows have
    // other shapes.
    const bool ranked = !join && !query->aggregate && std::any_of(select.SelectItems.begin(), select.SelectItems.end(),
                                             [](const ExprPtr& item) {
                                               return Unaliased(item)->As<FunctionCallExpr>() != nullptr;
                                             });
    // Gives the C expression for one table's row inside a result: (*r) for a plain select, r->row
    // for a ranked one, and for a join the member named after the alias, or else after the table
    // in lower case.
    const auto row_of = [&](const TableAccess& access) {
      if (!join) return std::string(ranked ? "r->row" : "(*r)");
      return "r->" + CNameHelper::CName(access.Alias ? *access.Alias
                                                     : NameCompare::ToLower(access.Table->Name()));
    };
    if (!select.UnionBranches.empty()) {
      query->sql = UnionSql(plan, query->prints);
      query->exact = true;
    }
    // The exact flag switches off the general building of sort keys, items and SQL below, which
    // would otherwise overwrite the statement made here.
    if (pipeline == SelectPipeline::GroupedAggregate ||
        pipeline == SelectPipeline::SortedGroupedAggregate ||
        pipeline == SelectPipeline::GroupedJoinAggregate) {
      query->sql = GroupedSql(plan, query->prints);
      query->exact = true;
      query->grouped = true;
    }
    // A join row's missing side has the primary key 0: all NULL in SQL.
    const auto print_column = [&](const TableAccess& access, const ColumnDef& column) {
      const std::string print = PrintColumn(access.Table->Name(), column, row_of(access));
      if (!join) return print;
      return "if (" + row_of(access) + "." + CNameHelper::CName(access.Table->PrimaryKey()->Name()) +
             " == 0) { put_null(); } else { " + print + " }";
    };
    // Three texts are built from the same ORDER BY keys: keys_sql extends the select list so that
    // each row carries its key values, over goes into the window functions, and order ends the
    // statement.
    std::string keys_sql;
    std::string over;
    std::string order;
    for (const auto& item : query->exact ? std::vector<OrderByItem>{} : select.OrderBy) {
      const auto* ref = item.Expr->As<ColumnRefExpr>();
      if (ref == nullptr) throw std::invalid_argument("the runner orders by columns only");
      const ResolvedColumnRef resolved = QueryEmitter::ResolveColumnRef(*ref, plan.Accesses);
      if (resolved.Column == nullptr) throw std::invalid_argument("unresolved ORDER BY column");
      query->key_prints.push_back(print_column(*resolved.Access, *resolved.Column));
      keys_sql += ", " + Sql(item.Expr);
      // The place of NULL is spelled out because SQLite treats NULL as the smallest value by
      // default, while the generated code sorts it as the largest: last ascending, first
      // descending.
      const std::string key =
          Sql(item.Expr) + (item.Descending ? " DESC NULLS FIRST" : " ASC NULLS LAST");
      over += (over.empty() ? "" : ", ") + key;
      order += (order.empty() ? " ORDER BY " : ", ") + key;
    }
    // RANK numbers peers alike; ROW_NUMBER tells them apart by the key.
    std::string row_number_over = over;
    if (query->multi_pass) {
      const TableAccess& access = plan.Accesses.front();
      const ColumnDef& pk = *access.Table->PrimaryKey();
      const std::string qualifier = access.Alias ? *access.Alias : access.Table->Name();
      const std::string pk_sql = Quoted(qualifier) + "." + Quoted(pk.Name());
      query->key_prints.push_back(PrintColumn(access.Table->Name(), pk, row_of(access)));
      keys_sql += ", " + pk_sql;
      order += (order.empty() ? " ORDER BY " : ", ") + pk_sql + " ASC";
      row_number_over += (row_number_over.empty() ? "" : ", ") + pk_sql + " ASC";
    }
    // GROUP BY without aggregates: per group the row with the smallest key,
    // in (ORDER BY, group columns) order, each group once.
    const bool grouping = pipeline == SelectPipeline::HashGrouping ||
                          pipeline == SelectPipeline::SortedHashGrouping;
    std::string group_sql;
    std::vector<std::string> group_keys;
    // The group columns join the printed keys, so a group returned twice or out of order is
    // noticed. They are also kept in group_keys, to be appended to ORDER BY once the other keys
    // are in place.
    if (grouping && !query->exact) {
      const TableAccess& access = plan.Accesses.front();
      for (const ColumnDef* column : SelectIteratorLayout::GroupKeyColumns(plan)) {
        // Unqualified: the outer query and the subquery each name their own.
        const std::string sql = Quoted(column->Name());
        query->key_prints.push_back(PrintColumn(access.Table->Name(), *column, row_of(access)));
        keys_sql += ", " + sql;
        group_sql += (group_sql.empty() ? "" : ", ") + sql;
        group_keys.push_back(sql);
      }
    }
    // Taken after the last key has been added. expect_select splits each SQLite row with this
    // count: with 5 values and 2 keys, the first 3 are items and the last 2 are keys.
    query->key_count = query->key_prints.size();
    std::string items;
    const auto add_column = [&](const TableAccess& access, const ColumnDef& column,
                                const std::string& sql) {
      items += (items.empty() ? "" : ", ") + sql;
      query->prints.push_back(print_column(access, column));
    };
    // Fields are matched to select items by position, so the builder is expected to return one for
    // each item, in order.
    const auto aggregate_fields =
        query->aggregate ? AggFieldBuilder::BuildAll(plan) : std::vector<AggField>{};
    for (size_t position = 0; !query->exact && position < select.SelectItems.size(); ++position) {
      const ExprPtr& item = select.SelectItems[position];
      const QueryExpr* expr = Unaliased(item);
      if (query->aggregate) {
        const AggField& field = aggregate_fields[position];
        items += (items.empty() ? "" : ", ") + Sql(std::shared_ptr<const QueryExpr>(item, expr));
        const std::string value = "r->" + field.FieldName;
        std::string print =
            field.CType == "double" || field.CType == "float" ? "put_real((double)" + value + ");"
            : field.CType.starts_with("uint") || field.CType == "bool"
                ? "put_uint((unsigned long long)" + value + ");"
                : "put_int((long long)" + value + ");";
        if (field.Nullable()) {
          // There are no braces around the value's print, which works as long as it is a single C
          // statement, as each of the forms above is.
          print = "if (r->_is_null_" + field.FieldName + ") put_null(); else " + print;
        }
        query->prints.push_back(print);
        continue;
      }
      if (expr->As<StarExpr>() != nullptr) {
        // The star is written out as qualified columns, table by table. SQL columns and C prints
        // are added together in add_column, so the two lists cannot fall out of step, and equal
        // names in joined tables are not ambiguous.
        for (const auto& access : plan.Accesses) {
          const std::string qualifier = access.Alias ? *access.Alias : access.Table->Name();
          for (const auto& column : access.Table->Columns()) {
            add_column(access, column, Quoted(qualifier) + "." + Quoted(column.Name()));
          }
        }
      } else if (const auto* ref = expr->As<ColumnRefExpr>()) {
        const ResolvedColumnRef resolved = QueryEmitter::ResolveColumnRef(*ref, plan.Accesses);
        if (resolved.Column == nullptr) throw std::invalid_argument("unresolved column");
        // Qualified with the table the reference was resolved to, even if the query left it out,
        // so SQLite reads the same column as the print statement.
        add_column(*resolved.Access, *resolved.Column, Quoted(resolved.Access->Alias ? *resolved.Access->Alias : resolved.Access->Table->Name()) + "." + Quoted(resolved.Column->Name()));
      } else if (const auto* call = expr->As<FunctionCallExpr>();
                 call != nullptr && (call->Name == "ROW_NUMBER" || call->Name == "RANK")) {
        // RANK gets the keys of the query alone, so tied rows share a number. ROW_NUMBER gets the
        // list that ends in the primary key when the pipeline breaks ties by it.
        items += (items.empty() ? "" : ", ") + call->Name + "() OVER (ORDER BY " +
                 (call->Name == "RANK" ? over : row_number_over) + ")";
        query->prints.push_back(std::string("put_uint(r->") +
                                (call->Name == "RANK" ? "rank" : "row_number") + ");");
      } else {
        throw std::invalid_argument("the runner compares columns and ranking items only, not '" +
                                    item->ToString() + "'");
      }
    }
    std::string from = " FROM " + Quoted(select.FromTable) +
                       (select.FromAlias ? " " + Quoted(*select.FromAlias) : "");
    for (const auto& clause : select.Joins) {
      const char* kinds[] = {" JOIN ", " LEFT JOIN ", " RIGHT JOIN ", " FULL JOIN "};
      from += kinds[static_cast<int>(clause.JoinType)] + Quoted(clause.Table) +
              (clause.Alias ? " " + Quoted(*clause.Alias) : "") + " ON " + Sql(clause.On);
    }
    if (!query->exact) {
      std::string where = select.Where ? " WHERE " + Sql(select.Where) : "";
      if (grouping) {
        // SQLite does not promise which row of a group a bare column comes from, so the row is
        // chosen by its key. For rows (1, a), (2, a) and (3, b) grouped by letter, the subquery
        // gives 1 and 3. The query's own WHERE and HAVING move into the subquery, where they
        // decide which rows and groups count.
        const std::string pk = Quoted(plan.Accesses.front().Table->PrimaryKey()->Name());
        where = " WHERE " + pk + " IN (SELECT MIN(" + pk + ")" + from + where + " GROUP BY " +
                group_sql + (select.Having ? " HAVING " + Sql(select.Having) : "") + ")";
      }
      query->sql = "SELECT " + items + keys_sql + from + where;
      for (const auto& key : group_keys) {
        order += (order.empty() ? " ORDER BY " : ", ") + key + " ASC NULLS LAST";
      }
      query->sql += order;
    }
    if (query->aggregate) {
      // The positive and the negative parts of every SUM and AVG argument
      // apart: one of them overflows when some order of the rows would.
      std::string parts;
      std::string totals;
      for (const auto& item : select.SelectItems) {
        const auto* call = Unaliased(item)->As<FunctionCallExpr>();
        if (call == nullptr || (call->Name != "SUM" && call->Name != "AVG") || call->Args.empty()) {
          continue;
        }
        const std::string arg = Sql(call->Args[0]);
        // The values 2^62, -2^62, 2^62 add up without trouble in that order, but the positive ones
        // alone reach 2^63 and overflow. The first SUM then fails and shows that another order of
        // the rows could do so too.
        parts += (parts.empty() ? "" : ", ") + ("SUM(CASE WHEN " + arg + " > 0 THEN " + arg +
                                               " END), SUM(CASE WHEN " + arg + " < 0 THEN " + arg +
                                               " END)");
        totals += (totals.empty() ? "" : ", ") + ("abs(total(" + arg + "))");
      }
      if (!parts.empty()) {
        const std::string where = select.Where ? " WHERE " + Sql(select.Where) : "";
        query->overflow_probe = "SELECT " + parts + from + where;
        // The extra 0 makes max the scalar function of several arguments. With a single total it
        // would be the aggregate max around another aggregate, which SQLite rejects. total adds in
        // floating point and so does not fail on large sums.
        query->total_probe = "SELECT max(" + totals + ", 0)" + from + where;
      }
    }
    if (select.Limit) {
      if (const auto* parameter = select.Limit->As<QueryParamExpr>()) {
        query->limit_param = parameter->Name;
      } else {
        const std::string text = select.Limit->As<LiteralExpr>()->Text;
        // The number is judged as text, so that one too long for 64 bits does not throw. Sign and
        // leading zeros go first: 007 gives 7, -0 gives 0, -5 gives -1, and 3000000000 gives -1
        // because at equal length it sorts after 2147483647. A -1 means no limit.
        const bool negative = !text.empty() && text[0] == '-';
        std::string digits = text.substr(negative || text[0] == '+' ? 1 : 0);
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        const bool beyond = digits.size() > 10 || (digits.size() == 10 && digits > "2147483647");
        query->limit_literal = (negative && !digits.empty()) || beyond ? -1
                               : digits.empty()                  ? 0
                                                                 : std::stoll(digits);
      }
    }
    queries_.push_back(std::move(query));
  }
  // Set before Build, which compiles in this folder; Run and RunCheckProgram use it later.
  folder_ = dir_.Path() + "/" + settings_.Name();
  // A compiler error does not throw from here. The result is kept in built_, and the compiler's
  // messages are in build_output_.
  built_ = Build();
}

// Defined in this file because Query is complete only here, and the unique_ptrs to it need the
// complete type to delete it.
QueryRunner::~QueryRunner() = default;

std::string QueryRunner::Program() const {
  std::string text = kProgramHead;
  const auto& tables = model_.Tables();
  // Rows wait per table in a batch that one write transaction inserts.
  for (const auto& table : tables) {
    const std::string t = CNameHelper::CName(table.Name());
    // One array per table, although only one is in use at a time: add_row flushes when the table
    // changes. Forty rows of one table become a transaction of 32 and one of 8.
    text += "static quil_" + t + "_row_t pending_" + t + "[" + std::to_string(kInsertBatch) + "];\n";
    text += "static void parse_" + t + "(char **cur, quil_" + t + "_row_t *row)\n{\n    char *tok;\n"
            "    memset(row, 0, sizeof(*row));\n";
    for (const auto& column : table.Columns()) text += ParseColumn(table.Name(), column, "(*row)");
    text += "}\n";
  }
  // The loop stops at the first insert that fails and returns its status. flush_rows then ends the
  // program, since Run sends only rows it expects to be accepted.
  text += "static int pending_table = -1;\nstatic int pending_count;\n"
          "static quil_status_t insert_pending(quil_txn_t *txn, void *ctx)\n{\n    int i;\n"
          "    quil_status_t st = QUIL_OK;\n    (void)ctx;\n"
          "    for (i = 0; i < pending_count && st == QUIL_OK; i++)\n    {\n"
          "        switch (pending_table)\n        {\n";
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string t = CNameHelper::CName(tables[i].Name());
    text += "        case " + std::to_string(i) + ": st = quil_" + t + "_insert(txn, &pending_" + t +
            "[i]); break;\n";
  }
  text += "        default: break;\n        }\n    }\n    return st;\n}\n"
          "static void flush_rows(void)\n{\n    quil_status_t st;\n"
          "    if (pending_count == 0) return;\n"
          "    st = quil_transaction_write(&db, insert_pending, NULL);\n"
          "    if (st != QUIL_OK) fail(\"insert\", st);\n    pending_count = 0;\n}\n"
          "static void add_row(char **cur)\n{\n    int table = atoi(next_token(cur));\n"
          "    if (table != pending_table || pending_count == " + std::to_string(kInsertBatch) +
          ") flush_rows();\n    pending_table = table;\n    switch (table)\n    {\n";
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string t = CNameHelper::CName(tables[i].Name());
    text += "    case " + std::to_string(i) + ": parse_" + t + "(cur, &pending_" + t +
            "[pending_count]); break;\n";
  }
  text += "    default: fail(\"table\", table);\n    }\n    pending_count++;\n}\n\n";

  // Every table in key order, one "T <run> <table>" line per row.
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string t = CNameHelper::CName(tables[i].Name());
    // The dump returns QUIL_OK even when the scan ends badly, and reports that as an X line
    // instead. The rows printed before it can then still be compared.
    text += "static quil_status_t dump_" + t + "(quil_txn_t *txn, void *ctx)\n{\n"
            "    static quil_" + t + "_iter_t it;\n    quil_" + t + "_row_t row;\n"
            "    int run = *(int *)ctx;\n"
            "    quil_status_t st = quil_" + t + "_scan_open(txn, &it);\n"
            "    while (st == QUIL_OK && (st = quil_" + t + "_scan_next(txn, &it, &row)) == QUIL_OK)\n"
            "    {\n        printf(\"T %d " + std::to_string(i) + "\\t\", run);\n";
    for (size_t c = 0; c < tables[i].Columns().size(); ++c) {
      text += std::string(c > 0 ? "        putchar('|');\n" : "") + "        " +
              PrintColumn(tables[i].Name(), tables[i].Columns()[c], "row") + "\n";
    }
    text += "        putchar('\\n');\n    }\n"
            "    if (st != QUIL_DONE) printf(\"X %d the scan of " + t + " ended with %d\\n\", run, (int)st);\n"
            "    return QUIL_OK;\n}\n";
  }
  text += "static void dump_tables(int run)\n{\n    quil_status_t st;\n";
  for (const auto& table : tables) {
    const std::string t = CNameHelper::CName(table.Name());
    text += "    st = quil_transaction_read(&db, dump_" + t + ", &run);\n"
            "    if (st != QUIL_OK) printf(\"X %d read transaction %d\\n\", run, (int)st);\n";
  }
  text += "}\n\n";

  // Per query: its arguments, the run inside a read transaction, and the
  // printed rows.
  for (size_t q = 0; q < queries_.size(); ++q) {
    const Query& query = *queries_[q];
    const std::string n = query.name;
    // fields, parse and args grow together, one parameter at a time. Their order is that of the
    // plan's parameters, which is also the order of the tokens draw_parameters writes and of the
    // arguments in the call.
    std::string fields = "    int run;\n    quil_status_t status;\n";
    std::string parse;
    std::string args;
    for (const auto& parameter : query.plan->Parameters) {
      const std::string p = CNameHelper::CName(parameter.Name());
      const std::string len = std::to_string(parameter.ArrayLength());
      parse += "    tok = next_token(cur);\n";
      if (parameter.Type() == QuillType::VarBinary) {
        fields += "    uint8_t " + p + "[" + len + " + 1];\n    uint64_t " + p + "_len;\n";
        parse += "    a->" + p + "_len = (uint64_t)read_hex(tok, a->" + p + ", sizeof(a->" + p + "));\n";
        args += ", a->" + p + ", a->" + p + "_len";
      } else if (parameter.Type() == QuillType::Char && parameter.ArrayLength() > 0) {
        // The spare byte holds the terminator. read_hex zeroes the whole buffer first, so a text
        // that fills the parameter still ends in a NUL, unless more bytes are sent than the
        // parameter allows.
        fields += "    char " + p + "[" + len + " + 1];\n";
        parse += "    (void)read_hex(tok, a->" + p + ", sizeof(a->" + p + "));\n";
        args += ", a->" + p;
      } else {
        const std::string type(QuillTypeExtensions::ToCTypeName(parameter.Type()));
        fields += "    " + type + " " + p + ";\n";
        if (parameter.Type() == QuillType::Float || parameter.Type() == QuillType::Double) {
          parse += "    a->" + p + " = (" + type + ")strtod(tok, NULL);\n";
        } else if (parameter.Type() == QuillType::Bool) {
          parse += "    a->" + p + " = strtoll(tok, NULL, 10) != 0;\n";
        } else {
          parse += "    a->" + p + " = (" + type + ")" +
                   (IsUnsignedInteger(parameter.Type()) ? "strtoull" : "strtoll") + "(tok, NULL, 10);\n";
        }
        args += ", a->" + p;
      }
    }
    text += "typedef struct\n{\n" + fields + "} " + n + "_args_t;\n";
    if (query.mutation) {
      // The mutation's status, then the status of its transaction, which
      // the failure rolls back, then every table.
      text += "static quil_status_t run_" + n + "_txn(quil_txn_t *txn, void *ctx)\n{\n"
              "    " + n + "_args_t *a = (" + n + "_args_t *)ctx;\n"
              "    a->status = quil_query_" + n + "(txn" + args + ");\n"
              "    return a->status;\n}\n";
      // With a cut prepared, cut_mutation runs the transaction and the function returns without
      // printing statuses or tables, as the device is meant to be rebooted first. Otherwise an M
      // line and a dump of all tables follow. The cast of tok to void covers queries without
      // parameters.
      text += "static void run_" + n + "(char **cur)\n{\n    " + n + "_args_t args;\n    " + n +
              "_args_t *a = &args;\n    char *tok;\n    quil_status_t st;\n"
              "    memset(a, 0, sizeof(*a));\n    a->run = atoi(next_token(cur));\n    (void)tok;\n" +
              parse +
              "    if (cut_pick != 0U)\n    {\n        cut_mutation(a->run, run_" + n + "_txn, a);\n"
              "        return;\n    }\n"
              "    st = quil_transaction_write(&db, run_" + n + "_txn, a);\n"
              "    printf(\"M %d %d %d\\n\", a->run, (int)a->status, (int)st);\n"
              "    dump_tables(a->run);\n}\n\n";
      continue;
    }
    // A result line has the sort keys, a tab, then the items, with | between fields. Canon's forms
    // contain neither character, so Run can split the line without escapes.
    text += "static void print_" + n + "(int run, const quil_query_" + n + "_row_t *r)\n{\n"
            "    printf(\"W %d \", run);\n";
    for (size_t k = 0; k < query.key_prints.size(); ++k) {
      text += std::string(k > 0 ? "    putchar('|');\n" : "") + "    " + query.key_prints[k] + "\n";
    }
    text += "    putchar('\\t');\n";
    for (size_t k = 0; k < query.prints.size(); ++k) {
      text += std::string(k > 0 ? "    putchar('|');\n" : "") + "    " + query.prints[k] + "\n";
    }
    text += "    putchar('\\n');\n}\n";
    // An E line follows in either case, with open's status if that failed and otherwise with the
    // status that ended the rows. After a normal end, next is called three more times and has to
    // keep returning QUIL_DONE. An aggregate also has to return it after a failed open.
    text += "static quil_status_t run_" + n + "_txn(quil_txn_t *txn, void *ctx)\n{\n"
            "    " + n + "_args_t *a = (" + n + "_args_t *)ctx;\n"
            "    quil_query_" + n + "_iter_t it;\n    quil_query_" + n + "_row_t r;\n"
            "    int k;\n"
            "    quil_status_t st = quil_query_" + n + "_open(txn" + args + ", &it);\n"
            "    if (st != QUIL_OK)\n    {\n        printf(\"E %d %d\\n\", a->run, (int)st);\n" +
            (query.aggregate ? "        if (quil_query_" + n + "_next(txn, &it, &r) != QUIL_DONE) "
                               "printf(\"X %d a next after a failed open did not return "
                               "QUIL_DONE\\n\", a->run);\n"
                             : std::string()) +
            "        return QUIL_OK;\n    }\n"
            "    while ((st = quil_query_" + n + "_next(txn, &it, &r)) == QUIL_OK) print_" + n +
            "(a->run, &r);\n"
            "    printf(\"E %d %d\\n\", a->run, (int)st);\n"
            "    for (k = 0; k < 3 && st == QUIL_DONE; k++)\n    {\n"
            "        if (quil_query_" + n + "_next(txn, &it, &r) != QUIL_DONE) printf(\"X %d a call "
            "after the end did not return QUIL_DONE\\n\", a->run);\n    }\n"
            "    return QUIL_OK;\n}\n";
    text += "static void run_" + n + "(char **cur)\n{\n    " + n + "_args_t args;\n    " + n +
            "_args_t *a = &args;\n    char *tok;\n    quil_status_t st;\n"
            "    memset(a, 0, sizeof(*a));\n    a->run = atoi(next_token(cur));\n    (void)tok;\n" +
            parse +
            "    st = quil_transaction_read(&db, run_" + n + "_txn, a);\n"
            "    if (st != QUIL_OK) printf(\"X %d read transaction %d\\n\", a->run, (int)st);\n}\n\n";
  }

  text += "int main(int argc, char **argv)\n{\n    static char line[1 << 16];\n    FILE *in;\n"
          "    if (argc < 2) { puts(\"usage: query_runner <input>\"); return 0; }\n"
          "    in = fopen(argv[1], \"r\");\n    if (in == NULL) fail(\"input\", 0);\n"
          "    open_device();\n"
          "    while (fgets(line, sizeof(line), in) != NULL)\n    {\n"
          "        char *cur = line;\n        char *op = next_token(&cur);\n"
          "        if (op[0] == 'I') { add_row(&cur); continue; }\n"
          "        flush_rows();\n"
          "        if (op[0] == 'R') { reopen_device(); continue; }\n"
          "        if (op[0] == 'D') { dump_tables(atoi(next_token(&cur))); continue; }\n"
          "        if (op[0] == 'P')\n        {\n"
          "            cut_pick = strtoull(next_token(&cur), NULL, 10);\n"
          "            cut_tear = (flash_sim_tear_t)atoi(next_token(&cur));\n"
          "            continue;\n        }\n"
          "        if (op[0] == 'B') { reboot_device(); dump_tables(atoi(next_token(&cur))); continue; }\n"
          "        if (op[0] == 'L') { restore_device(); continue; }\n"
          "        if (op[0] != 'Q') continue;\n"
          "        switch (atoi(next_token(&cur)))\n        {\n";
  // The case is the query's index in queries_, the number draw_run puts after Q.
  for (size_t q = 0; q < queries_.size(); ++q) {
    text += "        case " + std::to_string(q) + ": run_" + queries_[q]->name + "(&cur); break;\n";
  }
  text += "        default: fail(\"query\", 0);\n        }\n    }\n    flush_rows();\n"
          "    fclose(in);\n"
          "    /* A cut may leave a replica to repair, which init reports. */\n"
          "    if (corruption_reports != 0UL && !cuts_made) fail(\"corruption reports\", (long long)corruption_reports);\n"
          "    flash_sim_destroy(sim);\n    puts(\"DONE\");\n    return 0;\n}\n";
  return text;
}

// The device has 2048 blocks of 4096 bytes, 8 MiB in all. Build and SortBufferRows both take the
// configuration from here, so the computed buffer sizes belong to the code that was compiled.
GeneratorConfig QueryRunner::Config() const {
  GeneratorConfig config;
  config.BlockSize = 4096;
  config.BlockCount = 2048;
  config.CacheSize = 65536;
  config.ProgramPageSize = settings_.page_size;
  config.LockStrategy = settings_.lock;
  config.MaxStack = settings_.max_stack;
  config.SchemaVersion = model_.Version();
  config.SchemaChecksum = std::string(64, '0');
  return config;
}

// Compiles a hand-written check with the generated sources and returns its output. The sources
// have to be in folder_ already, where Build puts them even when build_runner is off. The macros
// Build sets for sort buffers are not repeated here; a check that needs them gets them through
// defines.
std::string QueryRunner::RunCheckProgram(const std::string& compiler, const std::string& check,
                                         const std::vector<std::string>& defines,
                                         bool long_run) const {
  const std::string tests = QUIL_TEST_DIR;
  // Unoptimised, as the runner itself, unless the run is long.
  std::vector<std::string> flags = {"-O0", "-I.", "-I" + tests, "-Wno-unused-function"};
  flags.insert(flags.end(), defines.begin(), defines.end());
  // A long run takes, with the sanitizers or without, several times what
  // -O1 adds to the compile.
  if (long_run) flags.push_back("-O1");
  // The compiler is part of the program's name, so builds of one check with two compilers in the
  // same folder do not overwrite each other: foo.c with gcc gives foo_gcc.
  const std::string name = check.substr(0, check.find('.')) + "_" + compiler;
  return CCompiler::BuildAndRun(compiler, folder_,
                                {"quil_block.c", "quil_records.c", "quil_runtime.c",
                                 "quil_tables.c", "quil_indexes.c", "quil_queries.c",
                                 tests + "/generated/c/" + check, tests + "/support/flash_sim.c"},
                                flags, name)
      .output;
}

// Plans again into a local copy, because computing the buffers changes the plans and the queries
// point into plans_. An unknown query throws rather than giving a size of 0.
int32_t QueryRunner::SortBufferRows(const std::string& query) const {
  std::vector<QueryPlan> plans = QueryPlanner::Plan(model_);
  SortBufferCalculator::ComputeAllSortBuffers(plans, model_.Tables(), Config());
  for (const auto& plan : plans) {
    if (plan.Query == query) return plan.SortBufferRows;
  }
  throw std::invalid_argument("no query " + query);
}

bool QueryRunner::Build() {
  const GeneratorConfig config = Config();
  CCompiler::Shell("mkdir -p '" + folder_ + "'");
  const std::string sub = settings_.Name() + "/";
  std::vector<std::string> defines;
  // All the files are written whatever the settings are; the rest of the loop body only gathers
  // macros and is skipped when no buffer size was asked for.
  for (const auto& file : CEmitter::BuildFiles(model_, config)) {
    dir_.Write(sub + file.Name, file.Text);
    if (settings_.sort_buffer <= 0) continue;
    // Every buffer the application may size, as an application would.
    for (const auto& plan : plans_) {
      const std::string macro =
          "QUIL_QUERY_" + NameCompare::ToUpper(CNameHelper::CName(plan.Query)) + "_SORT_BUFFER";
      // Only a macro that the generated code lets the application override is set. The newline in
      // the search text makes the match end with the name, so a longer name with the same
      // beginning does not count.
      if (file.Text.find("#ifndef " + macro + "\n") != std::string::npos) {
        defines.push_back("-D" + macro + "=" + std::to_string(settings_.sort_buffer));
      }
    }
  }
  // Without the runner the generated files are still on disk, which is enough for RunCheckProgram;
  // Run, however, needs the program compiled below.
  if (!settings_.build_runner) return true;
  dir_.Write(sub + "query_runner.c", Program());
  const std::string tests = QUIL_TEST_DIR;
  // Unoptimised: the generated files compile in half the time, more than
  // the runs of the checks lose.
  std::vector<std::string> flags = {"-O0", "-I.", "-I" + tests};
  flags.insert(flags.end(), defines.begin(), defines.end());
  // A workload of thousands of runs over hundreds of rows takes, even
  // without the sanitizers, several times what -O1 adds to the compile.
  if (settings_.long_runs) flags.push_back("-O1");
  const std::vector<std::string> sources = {
      "quil_block.c", "quil_records.c", "quil_runtime.c", "quil_tables.c", "quil_indexes.c",
      "quil_queries.c", "query_runner.c",
      tests + "/support/flash_sim.c"};
  // quil_runtime.c declares repair functions that later work defines.
  flags.push_back("-Wno-unused-function");
  const CompileResult built =
      CCompiler::BuildAndRun(settings_.compiler, folder_, sources, flags, "query_runner");
  build_output_ = built.output;
  return built.Ok();
}

// Draws a whole test from the seed, runs the driver once and compares. SQLite starts empty in each
// call, so one seed's result does not depend on another's. Differences are collected in the report
// instead of thrown, each naming its seed so that it can be replayed.
QueryRunner::Report QueryRunner::Run(uint64_t seed, const Options& options) const {
  Report report;
  const auto failed = [&](const std::string& message) {
    report.failures.push_back("seed " + std::to_string(seed) + ": " + message);
  };
  // All random choices of the run come from this one object in a fixed order. Adding, removing or
  // moving a draw changes what later draws give, and an old seed then no longer reproduces the
  // same test.
  Draw draw(seed);
  SqliteOracle oracle;
  for (const auto& statement : SqlSchema(model_)) oracle.Execute(statement);

  // Rows: explicit distinct keys, references to rows already drawn, unique
  // index tuples kept distinct (NULL counting as a value).
  std::string input;
  std::map<std::string, std::vector<SqlValue>> keys_of;  // table -> primary keys drawn
  // Values of the rows by kind, from which most parameters are drawn so that
  // equalities and ranges meet rows.
  std::vector<int64_t> seen_integers;
  std::vector<int64_t> seen_wide;  // beyond 2^52 in magnitude
  std::vector<double> seen_reals;
  std::vector<std::string> seen_texts;
  const auto& tables = model_.Tables();
  // Tables are filled in model order, and a reference picks from keys drawn so far, so a parent
  // table has to come before its children. A table that refers to itself can use its own earlier
  // rows.
  for (size_t t = 0; t < tables.size(); ++t) {
    const TableDef& table = tables[t];
    const ColumnDef& pk = *table.PrimaryKey();
    // Per unique index the key tuple of a row.
    const auto unique_tuples = [&table](const std::vector<SqlValue>& row) {
      std::vector<std::vector<std::string>> tuples;
      for (const auto& index : table.Indexes()) {
        if (!index.IsUnique()) continue;
        std::vector<std::string> tuple;
        for (const auto& name : index.Columns()) {
          for (size_t c = 0; c < table.Columns().size(); ++c) {
            if (NameCompare::Equal(table.Columns()[c].Name(), name)) tuple.push_back(Canon(row[c]));
          }
        }
        tuples.push_back(std::move(tuple));
      }
      return tuples;
    };
    // The outer key is the index's position among the table's unique indexes, as unique_tuples
    // numbers them.
    std::map<size_t, std::set<std::vector<std::string>>> taken_keys;
    std::set<int64_t> taken_pk;
    auto [low, high] = IntegerRange(pk.Type());
    if (IsUnsignedInteger(pk.Type())) low = std::max<int64_t>(low, 1);
    const auto wanted = options.table_rows.find(NameCompare::ToLower(table.Name()));
    const int64_t table_rows =
        wanted == options.table_rows.end() ? options.rows_per_table : wanted->second;
    // Compared before subtracting: int64's top minus a negative base overflows.
    const int64_t base = std::max<int64_t>(low, -1000000);
    // Keys come from a window about four times as wide as the row count, which leaves gaps between
    // them. For int32 and 100 rows the span is 404 and keys run from -202 to 201. For uint8 it
    // would pass the type's end, so the span becomes 255 - 1 = 254 and keys run from 1 to 254.
    const int64_t cap = 4 * table_rows + 4;
    const int64_t span = high - cap >= base ? cap : high - base;
    // Rows that cannot be made distinct are drawn again, within a bound.
    int64_t made = 0;
    // Counts tries as well as rows, since a small type or a unique index over few values may not
    // allow as many rows as wanted. The table then stays smaller, and rows_in tells how many there
    // are.
    for (int64_t n = 0; made < table_rows && n < 20 * table_rows + 20; ++n) {
      std::vector<SqlValue> row;
      bool usable = false;
      for (int attempt = 0; attempt < 20 && !usable; ++attempt) {
        row.clear();
        usable = true;
        for (const auto& column : table.Columns()) {
          if (column.IsPrimaryKey()) {
            const int64_t base = std::max<int64_t>(low, IsUnsignedInteger(pk.Type()) ? low : -span / 2);
            const int64_t key = base + draw.Int(0, std::max<int64_t>(span - 1, 0));
            // 0 marks the missing side of a join row.
            if (key > high || key == 0 || taken_pk.count(key) != 0) usable = false;
            // The key is added even when it makes the row unusable, so row[c] remains the value of
            // column c when the unique tuples are built below.
            row.emplace_back(key);
            continue;
          }
          if (!column.NotNull() && draw.Chance(options.null_percent)) {
            row.emplace_back(std::monostate{});
            continue;
          }
          if (const auto& fk = column.ForeignKey()) {
            const auto parents = keys_of.find(NameCompare::ToLower(fk->ReferencedTable()));
            // With no parent to refer to, a nullable column takes NULL. A NOT NULL one makes the
            // row unusable; its NULL only holds the place.
            if (parents == keys_of.end() || parents->second.empty()) {
              if (column.NotNull()) usable = false;
              row.emplace_back(std::monostate{});
            } else {
              row.push_back(parents->second[static_cast<size_t>(
                  draw.Int(0, static_cast<int64_t>(parents->second.size()) - 1))]);
            }
            continue;
          }
          row.push_back(options.tiny_domains ? DrawTinyValue(draw, column) : DrawValue(draw, column));
        }
        const auto tuples = unique_tuples(row);
        for (size_t u = 0; u < tuples.size(); ++u) {
          if (taken_keys[u].count(tuples[u]) != 0) usable = false;
        }
      }
      if (!usable) continue;
      // Keys, tuples and seen values are recorded only for an accepted row. A rejected draw must
      // neither block later rows nor be offered as a parent.
      const auto tuples = unique_tuples(row);
      for (size_t u = 0; u < tuples.size(); ++u) taken_keys[u].insert(tuples[u]);
      for (size_t c = 0; c < table.Columns().size(); ++c) {
        if (table.Columns()[c].IsPrimaryKey()) {
          taken_pk.insert(std::get<int64_t>(row[c]));
          keys_of[NameCompare::ToLower(table.Name())].push_back(row[c]);
        }
      }
      for (const auto& value : row) {
        if (std::holds_alternative<int64_t>(value)) {
          const int64_t integer = std::get<int64_t>(value);
          seen_integers.push_back(integer);
          if (integer > (int64_t{1} << 52) || integer < -(int64_t{1} << 52)) seen_wide.push_back(integer);
        }
        if (std::holds_alternative<double>(value)) seen_reals.push_back(std::get<double>(value));
        if (std::holds_alternative<std::string>(value)) seen_texts.push_back(std::get<std::string>(value));
      }
      // The same row goes to SQLite and into the input file at the same point, so both sides
      // receive the rows in the same order.
      oracle.Insert(table, row);
      input += "I " + std::to_string(t);
      for (const auto& value : row) input += " " + Canon(value);
      input += "\n";
      ++report.rows_in;
      ++made;
    }
  }

  // Every run with what SQLite answers at its place in the sequence.
  struct RunCase {
    const Query* query = nullptr;  // nullptr: the tables after reopening
    std::string described;
    // -1 means no limit. The SQL for SQLite has no LIMIT either; the expected rows are all kept
    // and the limit is applied when the answers are compared.
    int64_t limit = -1;
    std::vector<std::pair<std::string, std::string>> expected;  // keys, fields
    bool overflow = false;  // SQLite's SUM overflowed
    bool may_overflow = false;  // in some order of the rows it would
    bool out_of_range = false;  // in every order
    int status = 0;         // a mutation's status class in SQLite
    std::vector<std::vector<std::string>> tables;  // after a mutation, in key order
    std::vector<std::string> acted_on;  // other tables it changed (ON DELETE)
    bool cascaded = false;  // it took more rows of its own table than it named
    // A power-cut round: its number, the cut mutation, and the answers
    // once the cut mutation is wholly there (the run holds those of the
    // state before it).
    int32_t round = -1;
    bool cut = false;
    std::shared_ptr<RunCase> after;
  };
  std::vector<RunCase> runs;
  // Takes all of SQLite's tables in primary-key order, one text per row. The fields are joined as
  // in the driver's T lines, so the two can be compared as strings.
  const auto snapshot = [&]() {
    std::vector<std::vector<std::string>> contents;
    for (const auto& table : tables) {
      std::vector<std::string> rows;
      for (const auto& row : oracle.Query("SELECT * FROM " + Quoted(table.Name()) + " ORDER BY " +
                                          Quoted(table.PrimaryKey()->Name()))) {
        std::string fields;
        for (size_t i = 0; i < row.size(); ++i) fields += (i ? "|" : "") + Canon(row[i]);
        rows.push_back(std::move(fields));
      }
      contents.push_back(std::move(rows));
    }
    return contents;
  };
  // Parameters: drawn mostly from row values; a LIMIT parameter takes
  // values around the edges of its meaning, each in turn.
  const auto draw_parameters = [&](const Query& query, int32_t k, RunCase& run,
                                   std::map<std::string, SqlValue>& bound) {
    std::string tokens;
    for (const auto& parameter : query.plan->Parameters) {
      SqlValue value;
      std::string token;
      const QuillType type = parameter.Type();
      // k steps through the list, so enough runs cover each value. A signed 64-bit parameter
      // without extra limits goes through 0, 1, 3, 5, 40, -1 and 2^32 + 1.
      if (query.limit_param && NameCompare::Equal(*query.limit_param, parameter.Name())) {
        std::vector<int64_t> options_of = {0, 1, 3, 5, 40};
        options_of.insert(options_of.end(), options.more_limits.begin(), options.more_limits.end());
        if (!IsUnsignedInteger(type)) options_of.push_back(-1);
        if (type == QuillType::UInt64 || type == QuillType::Int64) {
          // Cut to 32 bits this would be a limit of 1, so code that narrows the parameter returns
          // one row where all are expected.
          options_of.push_back((int64_t{1} << 32) + 1);
        }
        const int64_t v = options_of[static_cast<size_t>(k) % options_of.size()];
        value = v;
        token = std::to_string(v);
        // A negative limit and one beyond the largest int32 both mean no limit, as for a literal
        // in the constructor.
        run.limit = v < 0 || v > 2147483647 ? -1 : v;
      } else if (type == QuillType::Char) {
        std::string text = draw.Text(parameter.ArrayLength());
        if (!seen_texts.empty() && draw.Chance(70)) {
          text = seen_texts[static_cast<size_t>(draw.Int(0, static_cast<int64_t>(seen_texts.size()) - 1))];
          text = text.substr(0, static_cast<size_t>(parameter.ArrayLength()));
        } else if (draw.Chance(15)) {
          // One that fills the parameter: no NUL ends it, and one wider
          // than its column must not be stored cut.
          text.resize(static_cast<size_t>(parameter.ArrayLength()), 'b');
        }
        value = text;
        token = Hex(text);
      } else if (type == QuillType::VarBinary) {
        const std::string bytes = draw.Bytes(parameter.ArrayLength());
        value = SqlBlob{bytes};
        token = Hex(bytes);
      } else if (type == QuillType::Float || type == QuillType::Double) {
        double v = static_cast<double>(draw.Int(-200, 200)) / 4.0;
        if (!seen_reals.empty() && draw.Chance(60)) {
          v = seen_reals[static_cast<size_t>(draw.Int(0, static_cast<int64_t>(seen_reals.size()) - 1))];
        } else if (!seen_wide.empty() && draw.Chance(40)) {
          // A wide integer of the rows as a double, or the double beside
          // it: from 2^53 on one double stands for several integers.
          v = static_cast<double>(
              seen_wide[static_cast<size_t>(draw.Int(0, static_cast<int64_t>(seen_wide.size()) - 1))]);
          const int64_t step = draw.Int(-1, 1);
          if (step != 0) v = std::nextafter(v, step > 0 ? HUGE_VAL : -HUGE_VAL);
        }
        // Rounded after the step to a neighbouring double, because the C parameter is a float and
        // SQLite has to compare with the value the generated code receives.
        if (type == QuillType::Float) v = static_cast<double>(static_cast<float>(v));
        value = v == 0.0 ? 0.0 : v;
        token = Real(std::get<double>(value));
      } else {
        // No RANGE is passed, only the type counts, so a mutation can be given a value its column
        // refuses and both sides have to reject it.
        int64_t v = DrawInteger(draw, type, std::nullopt, std::nullopt);
        const auto [low, high] = IntegerRange(type);
        // A value seen in a wider column may not fit the parameter's type, hence the clamp: 70000
        // offered to a uint16 parameter becomes 65535.
        if (!seen_integers.empty() && draw.Chance(60)) {
          v = std::clamp(seen_integers[static_cast<size_t>(
                             draw.Int(0, static_cast<int64_t>(seen_integers.size()) - 1))],
                         low, high);
        }
        // 0 marks the missing side of a join row, so no row is written with
        // it; a signed key takes 0 as an ordinary key.
        const bool writes_row =
            query.plan->Kind == QueryKind::Insert || query.plan->Kind == QueryKind::Upsert;
        if (writes_row && v == 0) v = 1;
        value = v;
        token = std::to_string(v);
      }
      // The key carries the @ that QueryRunner::Sql writes in front of parameter names.
      bound["@" + parameter.Name()] = value;
      run.described += " @" + parameter.Name() + "=" + Canon(value);
      tokens += " " + token;
    }
    return tokens;
  };
  // A run's parameters and its line; what SQLite answers follows apart,
  // since a power-cut round needs the answers of two states.
  struct Drawn {
    RunCase run;
    std::map<std::string, SqlValue> bound;
    std::string line;
  };
  // Draws a run without asking SQLite or adding it to runs. number has to be the index the run
  // will get there, since the driver's output lines carry it.
  const auto draw_run = [&](size_t q, int32_t k, const std::string& when, size_t number) {
    Drawn drawn;
    const Query& query = *queries_[q];
    drawn.run.query = &query;
    drawn.run.limit = query.limit_literal.value_or(-1);
    const std::string tokens = draw_parameters(query, k, drawn.run, drawn.bound);
    drawn.run.described += when;
    drawn.line = "Q " + std::to_string(q) + " " + std::to_string(number) + tokens + "\n";
    return drawn;
  };
  // The mutation's status class; SQLite's tables then hold its outcome.
  const auto change = [&](const Query& query, const std::map<std::string, SqlValue>& bound) {
    // Known beforehand to be refused, so SQLite is not asked and its tables stay unchanged, as the
    // driver's should.
    if (query.refused) return *query.refused;
    // Probed first: the statement changes the rows the probe reads.
    const bool orphan = !query.foreign_key_probe.empty() &&
                        std::get<int64_t>(oracle.Query(query.foreign_key_probe, bound)[0][0]) > 0;
    const int status = StatusClass(oracle.Change(query.sql, bound));
    // A row with a taken key and a missing parent is a duplicate (-2) to SQLite, which tests keys
    // first. The generated code tests the parent first and returns the constraint status, so that
    // is what is expected.
    return status == -2 && orphan ? kConstraintStatus : status;
  };
  const auto expect_select = [&](RunCase& run, const std::map<std::string, SqlValue>& bound) {
    const Query& query = *run.query;
    // The run may be a copy that already holds the answers for the state before a cut, so these
    // are dropped first.
    run.expected.clear();
    try {
      for (const auto& row : oracle.Query(query.sql, bound)) {
        std::string fields;
        std::string keys;
        const size_t items = row.size() - query.key_count;
        for (size_t i = 0; i < row.size(); ++i) {
          std::string& part = i < items ? fields : keys;
          // Canon does not return an empty text, so an empty part means that no field has been
          // added and no separator is needed.
          part += (part.empty() ? "" : "|") + Canon(row[i]);
        }
        run.expected.emplace_back(keys, fields);
      }
    } catch (const std::runtime_error& error) {
      // Only an aggregate can have its answer replaced by an overflow. Any other SQLite error
      // means a statement built here is wrong, and it is passed on.
      const bool overflow = std::string(error.what()).find("integer overflow") != std::string::npos;
      if (!query.aggregate || !overflow) throw;
      run.overflow = true;
    }
    if (!query.overflow_probe.empty()) {
      try {
        (void)oracle.Query(query.overflow_probe, bound);
      } catch (const std::runtime_error& error) {
        if (std::string(error.what()).find("integer overflow") == std::string::npos) throw;
        run.may_overflow = true;
      }
      const auto total = oracle.Query(query.total_probe, bound);
      // 2^63 is about 9.22e18. The slightly higher threshold leaves room for rounding in the
      // floating total, so a sum close to the limit is not declared out of range.
      run.out_of_range = !total.empty() && std::holds_alternative<double>(total[0][0]) &&
                         std::get<double>(total[0][0]) >= 9.3e18;
    }
  };
  std::vector<std::vector<std::string>> tables_before;  // of the next mutation
  const auto add_run = [&](size_t q, int32_t k, const std::string& when) {
    // runs.size() is the index the run gets when it is pushed at the end of this function; nothing
    // may be added to runs in between.
    Drawn drawn = draw_run(q, k, when, runs.size());
    input += drawn.line;
    if (drawn.run.query->mutation) {
      // Taken from SQLite for the first mutation only. Afterwards the tables left by one mutation
      // are those found by the next, which saves a second snapshot each time.
      if (tables_before.empty()) tables_before = snapshot();
      drawn.run.status = change(*drawn.run.query, drawn.bound);
      drawn.run.tables = snapshot();
      const std::string& own = drawn.run.query->plan->Accesses.front().Table->Name();
      for (size_t t = 0; t < tables.size(); ++t) {
        // The statement names only its own table, so a change in another one comes from an ON
        // DELETE action. The report counts these, so a test can tell whether the actions took
        // place.
        if (tables[t].Name() != own && drawn.run.tables[t] != tables_before[t]) {
          drawn.run.acted_on.push_back(tables[t].Name());
        }
        if (tables[t].Name() == own && drawn.run.status == 0) {
          const auto taken = static_cast<int64_t>(tables_before[t].size()) -
                             static_cast<int64_t>(drawn.run.tables[t].size());
          // SQLite's count of changes leaves out rows removed by foreign key actions. If one row
          // was named and two more of the same table went with it, three are gone against a count
          // of one, and the mutation cascaded.
          drawn.run.cascaded = taken > oracle.LastChanges();
        }
      }
      tables_before = drawn.run.tables;
    } else {
      expect_select(drawn.run, drawn.bound);
    }
    runs.push_back(std::move(drawn.run));
  };
  std::vector<size_t> selects;
  std::vector<size_t> mutations;
  for (size_t q = 0; q < queries_.size(); ++q) (queries_[q]->mutation ? mutations : selects).push_back(q);
  const auto select_pass = [&](const std::string& when) {
    for (const size_t q : selects) {
      for (int32_t k = 0; k < options.runs_per_query; ++k) add_run(q, k, when);
    }
  };
  select_pass("");
  if (!mutations.empty()) {
    // The outer loop is over k, so the mutations take turns and each meets tables the others have
    // changed. The selects then run again over the result.
    for (int32_t k = 0; k < options.runs_per_mutation; ++k) {
      for (const size_t q : mutations) add_run(q, k, "");
    }
    select_pass(" (after the mutations)");
  }
  if (options.reopen) {
    input += "R\n";
    select_pass(" (after reopening)");
    // The dump gets the index its entry is about to take, so runs.size() is read before the push
    // below.
    input += "D " + std::to_string(runs.size()) + "\n";
    RunCase tables_after;
    tables_after.described = "the tables after reopening";
    tables_after.tables = snapshot();
    runs.push_back(std::move(tables_after));
  }
  // Power cuts: a mutation cut at one of its writes, the reboot, the tables
  // and every SELECT, which must all hold the state before the mutation or
  // all the state after it; then the device goes back to the state before.
  for (int32_t round = 0; round < options.power_cuts && !mutations.empty(); ++round) {
    const size_t q = mutations[static_cast<size_t>(round) % mutations.size()];
    Drawn cut = draw_run(q, round, " (cut)", runs.size());
    // The simulator's tears: nothing done, half done, random bits, all done.
    const int tears[] = {0, 2, 3, 4};
    // The P line comes directly before the mutation it applies to. The pick starts at 1 because
    // the driver takes a cut_pick of 0 to mean no cut.
    input += "P " + std::to_string(draw.Int(1, int64_t{1} << 40)) + " " +
             std::to_string(tears[draw.Int(0, 3)]) + "\n" + cut.line;
    cut.run.round = round;
    cut.run.cut = true;
    // The indexes are handed out before anything is pushed. With 40 runs listed, the cut mutation
    // is 40, the tables are 41 and the selects start at 42, so the pushes at the end of the round
    // have to keep that order.
    const size_t dump = runs.size() + 1;
    input += "B " + std::to_string(dump) + "\n";
    RunCase rebooted;
    rebooted.round = round;
    rebooted.described = "the tables after a power cut in " + cut.run.query->plan->Query +
                         cut.run.described;
    rebooted.tables = snapshot();
    std::vector<Drawn> checks;
    for (const size_t s : selects) {
      checks.push_back(draw_run(s, round, " (after a power cut in " + cut.run.query->plan->Query + ")",
                                dump + 1 + checks.size()));
      checks.back().run.round = round;
      expect_select(checks.back().run, checks.back().bound);
      input += checks.back().line;
    }
    input += "L\n";
    // The mutation is applied to SQLite only to learn the state after it. The savepoint lets it be
    // taken back, just as the L line takes the device back to its saved contents.
    oracle.Execute("SAVEPOINT cut");
    // If SQLite refuses the mutation there is no second state. after then stays empty, and the
    // tables must be exactly as before.
    if (change(*cut.run.query, cut.bound) == 0) {
      rebooted.after = std::make_shared<RunCase>(rebooted);
      rebooted.after->tables = snapshot();
      for (auto& check : checks) {
        check.run.after = std::make_shared<RunCase>(check.run);
        expect_select(*check.run.after, check.bound);
      }
    }
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then closes it, so the
    // next round can start its own.
    oracle.Execute("ROLLBACK TO cut");
    oracle.Execute("RELEASE cut");
    runs.push_back(std::move(cut.run));
    runs.push_back(std::move(rebooted));
    for (auto& check : checks) runs.push_back(std::move(check.run));
  }

  // The file lies beside the program, and the command changes into that folder first. The seed in
  // its name keeps the inputs of several seeds apart.
  const std::string input_name = "input_" + std::to_string(seed) + ".txt";
  dir_.Write(settings_.Name() + "/" + input_name, input);
  const CompileResult result =
      CCompiler::Shell("cd '" + folder_ + "' && ./query_runner " + input_name);
  // DONE is the last thing the driver prints, so its absence shows that the input was not worked
  // through to the end. Nothing is compared then, and the output is shortened to its first 4000
  // characters.
  if (!result.Ok() || result.output.find("DONE") == std::string::npos) {
    failed("the program failed:\n" + result.output.substr(0, 4000));
    return report;
  }

  struct Got {
    std::vector<std::pair<std::string, std::string>> rows;  // keys, fields
    // Stays empty when no E or M line came for the run, which is reported as a failure and not
    // taken for a status of 0.
    std::optional<int> status;
    int txn_status = 0;
    std::map<size_t, std::vector<std::string>> tables;
  };
  std::map<size_t, Got> got;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 2) continue;
    std::istringstream words(line);
    std::string op;
    size_t run = 0;
    words >> op >> run;
    if (op == "W" || op == "T") {
      // The search starts at 2 to pass the space after the letter. In "T 5 0<tab>7|x61" it finds
      // the space after the 5, so head is 0, the table, and the rest after the tab is the row. In
      // a W line the head holds the sort keys.
      const size_t space = line.find(' ', 2);
      const size_t tab = line.find('\t');
      const std::string head = line.substr(space + 1, tab - space - 1);
      if (op == "W") {
        got[run].rows.emplace_back(head, line.substr(tab + 1));
      } else {
        got[run].tables[static_cast<size_t>(std::stoll(head))].push_back(line.substr(tab + 1));
      }
    } else if (op == "E" || op == "M") {
      int status = 0;
      // Only an M line has a second number. For an E line the extraction finds nothing and
      // txn_status stays 0.
      words >> status >> got[run].txn_status;
      got[run].status = status;
    } else if (op == "X") {
      failed(line);
    }
  }

  // The first row where the program's tables and SQLite's differ.
  const auto table_difference = [&](const Got& mine, const RunCase& run) {
    for (size_t t = 0; t < tables.size(); ++t) {
      const auto found = mine.tables.find(t);
      const std::vector<std::string> none;
      // The driver prints no line for an empty table, so a table without an entry counts as having
      // no rows.
      const std::vector<std::string>& rows = found == mine.tables.end() ? none : found->second;
      const std::vector<std::string>& theirs = run.tables[t];
      for (size_t i = 0; i < std::max(rows.size(), theirs.size()); ++i) {
        if (i < rows.size() && i < theirs.size() && rows[i] == theirs[i]) continue;
        return "table " + tables[t].Name() + " holds " + std::to_string(rows.size()) +
               " rows, SQLite " + std::to_string(theirs.size()) + "; row " + std::to_string(i) +
               " is (" + (i < rows.size() ? rows[i] : "none") + "), SQLite's (" +
               (i < theirs.size() ? theirs[i] : "none") + ")";
      }
    }
    return std::string();
  };
  // Set by the entry that compares the tables after a reboot. That entry comes before the round's
  // selects in runs, so the state is known when they are reached.
  std::map<int32_t, bool> cut_mutation_there;  // per round
  for (size_t r = 0; r < runs.size(); ++r) {
    const RunCase& listed = runs[r];
    if (listed.cut) {
      ++report.cuts;
      continue;
    }
    // In a power-cut round the state the tables showed decides.
    const RunCase& run = listed.round >= 0 && cut_mutation_there[listed.round] && listed.after
                             ? *listed.after
                             : listed;
    const Query* query = run.query;
    const std::string what = (query ? query->plan->Query : "") + run.described;
    const Got& mine = got[r];
    // The state before the mutation is tried first. The tables have to equal that one or the one
    // after it in full; a mixture matches neither and is a failure. report.cuts_after counts the
    // rounds in which the mutation had survived the cut.
    if (query == nullptr && run.round >= 0) {
      const std::string before = table_difference(mine, run);
      if (!before.empty() && run.after && table_difference(mine, *run.after).empty()) {
        cut_mutation_there[run.round] = true;
        ++report.cuts_after;
      } else if (!before.empty()) {
        failed(what + ": neither the state before nor the one after: " + before);
      }
      continue;
    }
    if (query == nullptr || query->mutation) {
      if (query != nullptr) {
        const bool both_failed = mine.status && *mine.status < 0 && run.status < 0;
        if (!mine.status) {
          failed(what + ": no status");
          continue;
        }
        // With several rows the two sides may visit them in different orders and meet a duplicate
        // on one and a broken constraint on the other. Both have then failed, and either status is
        // accepted.
        if (*mine.status != run.status && !(query->many_rows && both_failed &&
                                            (*mine.status == -2 || *mine.status == kConstraintStatus))) {
          failed(what + ": returned " + std::to_string(*mine.status) + ", SQLite's class " +
                 std::to_string(run.status) + "\n  SQL: " + query->sql);
        }
        // The callback returns the mutation's status, so the write transaction has to end with the
        // same one; a different status means the transaction itself went wrong.
        if (mine.txn_status != *mine.status) {
          failed(what + ": its write transaction ended with " + std::to_string(mine.txn_status));
        }
        ++report.mutations;
        ++report.runs_of[query->plan->Query];
        if (*mine.status == 0 && run.status == 0) ++report.changed;
        if (*mine.status == kConstraintStatus && run.status == kConstraintStatus) {
          ++report.refused_of[query->plan->Query];
        }
        for (const auto& table : run.acted_on) ++report.acted_on[query->plan->Query][table];
        if (run.cascaded) ++report.cascaded_of[query->plan->Query];
      }
      // A table that differs makes every later comparison differ too.
      const std::string difference = table_difference(mine, run);
      if (!difference.empty()) {
        failed(what + ": " + difference + (query ? "\n  SQL: " + query->sql : "") +
               "\n  later runs are not compared");
        // Leaves the loop over all runs, so the remaining ones are not counted either.
        break;
      }
      continue;
    }
    // Status 1 is the QUIL_DONE that ends the rows. A run without any status also differs from 1
    // and fails here. An aggregate may end with the constraint status as well; whether the
    // overflow justifies it is decided below.
    if (mine.status != 1 && !(query->aggregate && mine.status == kConstraintStatus)) {
      failed(what + ": ended with status " + (mine.status ? std::to_string(*mine.status) : "none"));
      continue;
    }
    ++report.runs;
    ++report.runs_of[query->plan->Query];
    // SQLite overflowed in its own order of adding, yet the true total may fit. The generated code
    // may then rightly give either a sum or an error, so nothing is compared.
    if (run.overflow && !run.out_of_range) continue;  // adding in another order
    if (run.overflow) {
      // The 64-bit checked SUM refuses what SQLite refuses.
      if (mine.status != kConstraintStatus || !mine.rows.empty()) {
        failed(what + ": SQLite's SUM overflows, open did not return QUIL_ERR_CONSTRAINT");
      }
      continue;
    }
    // SQLite found a sum, but another order of the same rows would overflow, so a refusal is
    // accepted. If the generated code did return a row, it is compared as usual.
    if (run.may_overflow && mine.status == kConstraintStatus && mine.rows.empty()) continue;
    const auto& expected = run.expected;
    report.rows += static_cast<int64_t>(mine.rows.size());
    // The limit is applied to the count here. The expected list stays whole, because with ties at
    // the cut SQLite and the generated code may choose different rows.
    const size_t want = run.limit < 0 ? expected.size()
                                      : std::min(expected.size(), static_cast<size_t>(run.limit));
    std::string problem;
    if (mine.rows.size() != want) {
      problem = "returned " + std::to_string(mine.rows.size()) + " rows, SQLite " +
                std::to_string(want);
    } else if (query->exact) {
      for (size_t at = 0; at < want && problem.empty(); ++at) {
        if (mine.rows[at].second != expected[at].second &&
            !(query->grouped && NearlyEqualFields(mine.rows[at].second, expected[at].second))) {
          problem = "row " + std::to_string(at) + " is (" + mine.rows[at].second + "), SQLite's (" +
                    expected[at].second + ")";
        }
      }
    } else if (query->key_count > 0) {
      // Group by key: the keys in SQLite's order, each group's fields as a
      // multiset, the last group cut by LIMIT a subset.
      size_t at = 0;
      // Take expected keys a, a, b with fields 1, 2, 3. The rows 2, 1, 3 pass, since order within
      // the keys a is free, and under a limit of 1 either 1 or 2 does. A row with keys b in the
      // first two places fails.
      for (size_t g = 0; g < expected.size() && at < mine.rows.size() && problem.empty();) {
        size_t end = g;
        std::multiset<std::string> group;
        while (end < expected.size() && expected[end].first == expected[g].first) {
          group.insert(expected[end++].second);
        }
        for (size_t k = g; k < end && at < mine.rows.size(); ++k, ++at) {
          if (mine.rows[at].first != expected[g].first) {
            problem = "row " + std::to_string(at) + " has keys " + mine.rows[at].first + ", SQLite " +
                      expected[g].first;
            break;
          }
          const auto found = group.find(mine.rows[at].second);
          if (found == group.end()) {
            problem = "row " + std::to_string(at) + " (" + mine.rows[at].second +
                      ") is not among SQLite's rows of keys " + expected[g].first;
            break;
          }
          // Each expected row can be used once, so a row returned twice fails unless SQLite has it
          // twice as well.
          group.erase(found);
        }
        g = end;
      }
    } else {
      // Without sort keys the order is free, so the rows are compared as a multiset. Under a
      // limit, any rows of the full answer will do as long as the number is right.
      std::multiset<std::string> pool;
      for (const auto& row : expected) pool.insert(row.second);
      for (const auto& row : mine.rows) {
        auto found = pool.find(row.second);
        // The exact search comes first. Only an aggregate falls back to the comparison with a
        // tolerance, because its sums may differ in the last digits.
        if (found == pool.end() && query->aggregate) {
          found = std::find_if(pool.begin(), pool.end(), [&](const std::string& theirs) {
            return NearlyEqualFields(row.second, theirs);
          });
        }
        if (found == pool.end()) {
          problem = "row (" + row.second + ") is not among SQLite's rows";
          break;
        }
        pool.erase(found);
      }
    }
    if (!problem.empty()) failed(what + ": " + problem + "\n  SQL: " + query->sql);
  }
  return report;
}

// Setting QUIL_DIFF_SEED replaces the whole list with that one seed, so a reported failure can be
// run again by itself. The value is read as a decimal number.
std::vector<uint64_t> DiffSeeds(std::vector<uint64_t> seeds) {
  if (const char* replay = std::getenv("QUIL_DIFF_SEED")) return {std::strtoull(replay, nullptr, 10)};
  return seeds;
}

// Besides reporting every difference, this requires at least one compared select per seed and
// min_rows rows in all. Without these checks a test would also pass if its queries found nothing.
// report.runs does not count mutations, so the runner needs a SELECT.
void ExpectAgreement(const QueryRunner& runner, const std::vector<uint64_t>& seeds,
                     const QueryRunner::Options& options, int64_t min_rows) {
  // Under the sanitizers a program runs several times as long, and a second
  // seed of the same tables and settings runs much the same code: the first
  // seed stands for the list there; QUIL_FULL_SWEEP=1 runs them all.
  const char* full = std::getenv("QUIL_FULL_SWEEP");
  std::vector<uint64_t> sample = seeds;
  if (QUIL_SANITIZE && (full == nullptr || std::string(full) != "1") && sample.size() > 1) {
    sample.resize(1);
  }
  // The environment's seed is applied after the list has been shortened, so a replay works under
  // the sanitizers too, for any seed.
  for (const uint64_t seed : DiffSeeds(sample)) {
    const QueryRunner::Report report = runner.Run(seed, options);
    for (const auto& failure : report.failures) ADD_FAILURE() << failure;
    EXPECT_GT(report.runs, 0) << "seed " << seed;
    EXPECT_GE(report.rows, min_rows) << "seed " << seed << ": too few rows compared";
  }
}

bool HaveClang() { return CCompiler::Installed("clang"); }

}  // namespace quillmark::test
