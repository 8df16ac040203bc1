// Seeded random schemas with random named queries and random generator
// options: whatever the generator accepts must compile with gcc and clang as
// a firmware build compiles it (strict C11, every warning an error),
// unoptimised and at -O2, where GCC finds warnings it does not find
// unoptimised. A query the generator refuses is dropped and the schema
// generated again without it: which shapes are refused is for other tests,
// only that what is accepted compiles is this one's.
//
// The schemas take every column type, NULL-able and NOT NULL, defaults,
// RANGE, unique and plain indexes and foreign keys with each ON DELETE
// action; the queries every shape the schema guide lists (one-table reads,
// aggregates with and without GROUP BY and HAVING, joins of each kind and
// self-joins, grouped joins, ROW_NUMBER and RANK, UNION and UNION ALL, ORDER
// BY and LIMIT, INSERT, UPSERT, UPDATE and DELETE) over random conditions
// and arithmetic; the options every lock, byte-granular and paged writes,
// block sizes from 512 bytes to 1 MiB and now and then to 512 MiB, the
// largest the generator takes, small and large stack budgets.
//
// CI compiles a seeded sample in four shards; QUIL_COMPILE_FUZZ_SEEDS=<n>
// compiles n seeds from QUIL_COMPILE_FUZZ_FIRST (default 1) on, and
// QUIL_COMPILE_FUZZ_SEED=<n> replays one. A failure prints its seed, its
// options and its schema.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "emit/cli/cli_runner.h"
#include "support/c_compiler.h"
#include "support/fake_console.h"
#include "support/seeded_draw.h"
#include "support/temp_dir.h"

namespace quillmark::compile_fuzz_test {
namespace {

using test::CCompiler;
using test::SeededDraw;
using test::TempDir;

constexpr int kShards = 4;
// Seeds CI compiles, over all shards: each costs about ten CPU-seconds.
constexpr int kSampleSeeds = 6;

enum class Kind { Integer, Float, Bool, Char, Varbinary, Array };

struct IntegerType {
  const char* name;
  bool is_unsigned;
  int bytes;
};

const std::vector<IntegerType>& IntegerTypes() {
  static const std::vector<IntegerType> kTypes = {
      {"uint8", true, 1},  {"int8", false, 1},  {"uint16", true, 2}, {"int16", false, 2},
      {"uint32", true, 4}, {"int32", false, 4}, {"uint64", true, 8}, {"int64", false, 8}};
  return kTypes;
}

struct Column {
  std::string name;
  std::string type;  // as written in the schema
  Kind kind;
  bool is_unsigned = false;
  int bytes = 0;  // of an integer or a char text
  bool nullable = true;
  bool key = false;
  bool Scalar() const { return kind != Kind::Varbinary && kind != Kind::Array; }
  bool Numeric() const {
    return kind == Kind::Integer || kind == Kind::Float || kind == Kind::Bool;
  }
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  const Column& Key() const { return columns.front(); }
};

// A column reference as a query writes it: qualified by an alias or not.
struct Ref {
  std::string text;
  const Column* column;
};

// The columns a query may read: one table's, or two aliases' of a join.
struct Scope {
  std::vector<Ref> refs;
  std::vector<Ref> Matching(bool (*keep)(const Column&)) const {
    std::vector<Ref> out;
    for (const Ref& ref : refs) {
      if (keep(*ref.column)) out.push_back(ref);
    }
    return out;
  }
};

bool IsNumeric(const Column& column) { return column.Numeric(); }
bool IsText(const Column& column) { return column.kind == Kind::Char; }
bool IsScalar(const Column& column) { return column.Scalar(); }
bool IsSummable(const Column& column) {
  return column.kind == Kind::Integer || column.kind == Kind::Float;
}

Scope TableScope(const Table& table, const std::string& prefix) {
  Scope scope;
  for (const Column& column : table.columns) scope.refs.push_back({prefix + column.name, &column});
  return scope;
}

// One seed's schema: its tables, then its queries, and the options to
// generate it with.
class SchemaWriter {
 public:
  explicit SchemaWriter(uint64_t seed) : draw_(seed) { WriteTables(); }

  const std::string& TableText() const { return tables_text_; }

  std::vector<std::string> Queries() {
    std::vector<std::string> queries;
    const int count = static_cast<int>(draw_.Int(5, 30));
    for (int q = 0; q < count; ++q) {
      params_ = 0;
      queries.push_back("QUERY q" + std::to_string(q) + "\n    " + Query() + ";\n");
    }
    return queries;
  }

  std::vector<std::string> Options() {
    // 512 bytes to 1 MiB, and now and then up to the largest block the
    // generator takes, 512 MiB, with one cache slot and the stack its
    // buffers need.
    const bool huge = draw_.Chance(10);
    const int64_t block = int64_t{512} << (huge ? draw_.Int(12, 20) : draw_.Int(0, 11));
    const int64_t logical = std::max<int64_t>(block, 4096);
    std::vector<std::string> options = {"--block-size", std::to_string(block)};
    if (draw_.Chance(50)) {
      const int64_t page = int64_t{256} << draw_.Int(0, 4);
      if (block >= 2 * page)
        options.insert(options.end(), {"--program-page-size", std::to_string(page)});
    }
    const int64_t slots = huge ? 1 : draw_.Int(1, 6);
    options.insert(options.end(), {"--cache-size", std::to_string(logical * slots)});
    options.insert(options.end(),
                   {"--block-count", std::to_string((logical / block) * draw_.Int(48, 600))});
    options.insert(
        options.end(),
        {"--lock", draw_.One(std::vector<std::string>{"mtx", "pthread", "spin", "none"})});
    if (huge) {
      options.insert(options.end(),
                     {"--max-stack", std::to_string(std::min<int64_t>(8 * block, 1 << 30))});
    } else if (draw_.Chance(70)) {
      options.insert(
          options.end(),
          {"--max-stack", draw_.One(std::vector<std::string>{"48k", "96k", "256k", "1M", "4M"})});
    }
    if (draw_.Chance(30)) options.push_back("--internal-asserts");
    if (draw_.Chance(20)) {
      options.insert(options.end(), {"--read-repair-attempts", std::to_string(draw_.Int(0, 3))});
    }
    return options;
  }

 private:
  // --- tables ---------------------------------------------------------------

  const Table& AnyTable() {
    return tables_[static_cast<size_t>(draw_.Int(0, static_cast<int64_t>(tables_.size()) - 1))];
  }

  void WriteTables() {
    const int count = static_cast<int>(draw_.Int(1, 4));
    for (int t = 0; t < count; ++t) WriteTable(t);
  }

  std::string IntegerLiteral(const Column& column) {
    const int64_t bits = column.bytes * 8;
    if (draw_.Chance(15)) {
      if (column.is_unsigned)
        return bits == 64 ? "18446744073709551615" : std::to_string((uint64_t{1} << bits) - 1);
      return draw_.Chance(50) ? (bits == 64 ? "9223372036854775807"
                                            : std::to_string((int64_t{1} << (bits - 1)) - 1))
                              : (bits == 64 ? "-9223372036854775808"
                                            : std::to_string(-(int64_t{1} << (bits - 1))));
    }
    const int64_t value = draw_.Int(column.is_unsigned ? 0 : -9, 99);
    return std::to_string(value);
  }

  std::string TextLiteral(int width) {
    std::string text = "\"";
    const int64_t length = draw_.Int(0, width);
    for (int64_t i = 0; i < length; ++i) text += "ab_%z"[draw_.Int(0, 4)];
    return text + "\"";
  }

  std::string Literal(const Column& column) {
    switch (column.kind) {
      case Kind::Integer:
        return IntegerLiteral(column);
      case Kind::Float:
        return draw_.One(std::vector<std::string>{"0.5", "-2.25", "1.0", "0.0", "1e3"});
      case Kind::Bool:
        return draw_.Chance(50) ? "TRUE" : "FALSE";
      case Kind::Char:
        return TextLiteral(column.bytes);
      default:
        return "NULL";
    }
  }

  void WriteTable(int t) {
    Table table;
    table.name = "t" + std::to_string(t);
    const IntegerType& key_type = draw_.One(IntegerTypes());
    table.columns.push_back(
        {"id", key_type.name, Kind::Integer, key_type.is_unsigned, key_type.bytes, false, true});
    std::string text =
        "CREATE TABLE " + table.name + " (\n    id " + key_type.name + " PRIMARY KEY";
    if (draw_.Chance(10)) text += key_type.is_unsigned ? " RANGE(1, 200)" : " RANGE(-20, 100)";
    const int columns = static_cast<int>(draw_.Int(1, 7));
    std::vector<std::string> unique_columns;
    for (int c = 0; c < columns; ++c) {
      Column column;
      column.name = std::string(1, static_cast<char>('a' + c));
      column.nullable = draw_.Chance(50);
      std::string constraints;
      switch (draw_.Int(0, 11)) {
        case 0:
        case 1:
        case 2: {
          const IntegerType& type = draw_.One(IntegerTypes());
          column.type = type.name;
          column.kind = Kind::Integer;
          column.is_unsigned = type.is_unsigned;
          column.bytes = type.bytes;
          if (draw_.Chance(20))
            constraints += type.is_unsigned ? " RANGE(0, 90)" : " RANGE(-9, 90)";
          break;
        }
        case 3:
          column.type = draw_.Chance(50) ? "float" : "double";
          column.kind = Kind::Float;
          column.bytes = column.type == "float" ? 4 : 8;
          if (draw_.Chance(20)) constraints += " RANGE(-2.5, 1000.5)";
          break;
        case 4:
          column.type = "bool";
          column.kind = Kind::Bool;
          column.bytes = 1;
          break;
        case 5:
        case 6: {
          column.bytes = static_cast<int>(draw_.Int(1, 8));
          column.type = draw_.Chance(15) ? "char" : "char[" + std::to_string(column.bytes) + "]";
          if (column.type == "char") column.bytes = 1;
          column.kind = Kind::Char;
          break;
        }
        case 7:
          column.bytes = static_cast<int>(draw_.Chance(10) ? 3000 : draw_.Int(1, 40));
          column.type = "varbinary(" + std::to_string(column.bytes) + ")";
          column.kind = Kind::Varbinary;
          break;
        case 8:
          column.type = draw_.One(std::vector<std::string>{"uint8", "int16", "int32", "uint64"}) +
                        "[" + std::to_string(draw_.Int(1, 4)) + "]";
          column.kind = Kind::Array;
          break;
        default: {
          if (tables_.empty()) {
            column.type = "int32";
            column.kind = Kind::Integer;
            column.bytes = 4;
            break;
          }
          // A foreign key to an earlier table or, now and then, its own.
          const bool own = draw_.Chance(20);
          const Table& parent = own ? table : AnyTable();
          const Column& key = parent.Key();
          column.type = key.type;
          column.kind = Kind::Integer;
          column.is_unsigned = key.is_unsigned;
          column.bytes = key.bytes;
          constraints += " REFERENCES " + parent.name + "(id)";
          const int action = static_cast<int>(draw_.Int(0, 3));
          if (action == 1) constraints += " ON DELETE CASCADE";
          if (action == 2) constraints += " ON DELETE RESTRICT";
          if (action == 3 && column.nullable) constraints += " ON DELETE SET NULL";
          break;
        }
      }
      if (!column.nullable) constraints += " NOT NULL";
      if (column.Scalar() && column.kind != Kind::Float && draw_.Chance(30)) {
        // Inside any RANGE: the ranges above all hold 0 to 90.
        std::string value = Literal(column);
        const bool unsigned64 =
            column.kind == Kind::Integer && column.is_unsigned && column.bytes == 8;
        if (constraints.find("RANGE") != std::string::npos || (unsigned64 && value.size() > 18)) {
          value = std::to_string(draw_.Int(0, 90));
        }
        if (constraints.find("REFERENCES") == std::string::npos) constraints += " DEFAULT " + value;
      } else if (column.kind == Kind::Float && draw_.Chance(30)) {
        constraints += " DEFAULT 0.5";
      }
      if (column.Scalar() && column.kind != Kind::Float && draw_.Chance(10) &&
          KeyBytes({column}, true) <= 32) {
        constraints += " UNIQUE";
      }
      text += ",\n    " + column.name + " " + column.type + constraints;
      table.columns.push_back(column);
    }
    text += "\n)";
    if (draw_.Chance(40))
      text += " EXPECT " + std::to_string(draw_.One(std::vector<int>{0, 10, 1000, 100000}));
    if (draw_.Chance(20)) text += " REPLICAS " + std::to_string(draw_.Int(1, 3));
    text += ";\n";
    const int indexes = static_cast<int>(draw_.Int(0, 3));
    for (int i = 0; i < indexes; ++i) text += Index(table, i);
    tables_text_ += text;
    tables_.push_back(std::move(table));
  }

  static int KeyBytes(const std::vector<Column>& columns, bool unique) {
    int bytes = unique ? 0 : 8;
    for (const Column& column : columns) bytes += column.bytes + (column.nullable ? 1 : 0);
    return bytes;
  }

  std::string Index(const Table& table, int i) {
    std::vector<Column> picked;
    const bool unique = draw_.Chance(40);
    const int64_t want = draw_.Int(1, 3);
    for (int64_t k = 0; k < want; ++k) {
      const Column& column = draw_.One(table.columns);
      if (!column.Scalar() || (column.kind == Kind::Float && draw_.Chance(50))) continue;
      bool taken = false;
      for (const Column& have : picked) taken = taken || have.name == column.name;
      if (taken) continue;
      picked.push_back(column);
      if (KeyBytes(picked, unique) > 32) picked.pop_back();
    }
    if (picked.empty()) return "";
    std::string text = std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX ix_" +
                       table.name + "_" + std::to_string(i) + " ON " + table.name + " (";
    for (size_t k = 0; k < picked.size(); ++k) text += (k == 0 ? "" : ", ") + picked[k].name;
    return text + ");\n";
  }

  // --- expressions ----------------------------------------------------------

  std::string Param(const std::string& type) {
    return "@p" + std::to_string(++params_) + " " + type;
  }

  std::string NumericParam() {
    return Param(
        draw_.One(std::vector<std::string>{"uint8", "int8", "uint16", "int16", "uint32", "int32",
                                           "uint64", "int64", "double", "float"}));
  }

  // A number: a column, a literal, a parameter, arithmetic or COALESCE.
  std::string Number(const Scope& scope, int depth) {
    const std::vector<Ref> numbers = scope.Matching(IsNumeric);
    const int64_t pick = draw_.Int(0, depth > 0 ? 7 : 3);
    if (pick <= 1 && !numbers.empty()) return draw_.One(numbers).text;
    if (pick == 2)
      return draw_.One(std::vector<std::string>{"0", "1", "7", "-3", "2.5", "300", "100000"});
    if (pick == 3 || (numbers.empty() && depth <= 0)) return NumericParam();
    if (pick == 7)
      return "COALESCE(" + Number(scope, depth - 1) + ", " + Number(scope, depth - 1) + ")";
    const std::string op = draw_.One(std::vector<std::string>{" + ", " - ", " * ", " / ", " % "});
    return "(" + Number(scope, depth - 1) + op + Number(scope, depth - 1) + ")";
  }

  std::string Comparison() {
    return draw_.One(std::vector<std::string>{" = ", " <> ", " < ", " <= ", " > ", " >= "});
  }

  std::string Leaf(const Scope& scope) {
    const std::vector<Ref> texts = scope.Matching(IsText);
    switch (draw_.Int(0, 9)) {
      case 0:
      case 1:
      case 2:
        return Number(scope, 1) + Comparison() + Number(scope, 1);
      case 3:
        return Number(scope, 0) + " BETWEEN " + Number(scope, 0) + " AND " + Number(scope, 0);
      case 4: {
        const Ref& ref = draw_.One(scope.refs);
        return ref.text + (draw_.Chance(50) ? " IS NULL" : " IS NOT NULL");
      }
      case 5:
      case 6: {
        if (texts.empty()) return Number(scope, 1) + Comparison() + Number(scope, 0);
        const Ref& ref = draw_.One(texts);
        if (draw_.Chance(30)) {
          return ref.text + (draw_.Chance(70) ? " LIKE " : " NOT LIKE ") + TextLiteral(3);
        }
        const std::string other =
            draw_.Chance(40)
                ? TextLiteral(ref.column->bytes)
                : (draw_.Chance(50) ? draw_.One(texts).text
                                    : Param("char[" + std::to_string(draw_.Int(1, 9)) + "]"));
        return ref.text + Comparison() + other;
      }
      case 7: {
        const std::vector<Ref> numbers = scope.Matching(IsNumeric);
        if (numbers.empty()) return Number(scope, 0) + " > 0";
        return draw_.One(numbers).text;  // a number as a condition: not 0
      }
      default:
        return Number(scope, 0) + Comparison() + Number(scope, 0);
    }
  }

  // A condition that may stand beside outer (" AND ", " OR " or none): a
  // chain of the other operator takes parentheses.
  std::string Condition(const Scope& scope, int depth, const std::string& outer = "") {
    if (depth <= 0 || draw_.Chance(40)) return Leaf(scope);
    if (draw_.Chance(15)) return "NOT (" + Condition(scope, depth - 1) + ")";
    const std::string op = draw_.Chance(60) ? " AND " : " OR ";
    std::string chain = Condition(scope, depth - 1, op);
    const int64_t more = draw_.Int(1, 2);
    for (int64_t i = 0; i < more; ++i) chain += op + Condition(scope, depth - 1, op);
    return outer.empty() || outer == op ? chain : "(" + chain + ")";
  }

  std::string Where(const Scope& scope) {
    return draw_.Chance(70) ? " WHERE " + Condition(scope, 2) : "";
  }

  std::string Limit() {
    if (!draw_.Chance(30)) return "";
    return " LIMIT " +
           (draw_.Chance(50)
                ? std::to_string(draw_.Int(-1, 20))
                : Param(draw_.One(std::vector<std::string>{"uint8", "int32", "uint64"})));
  }

  std::string OrderBy(const Scope& scope) {
    const std::vector<Ref> scalars = scope.Matching(IsScalar);
    std::string text = " ORDER BY ";
    const int64_t count = draw_.Int(1, 2);
    for (int64_t i = 0; i < count; ++i) {
      text += (i == 0 ? "" : ", ") + draw_.One(scalars).text + (draw_.Chance(40) ? " DESC" : "");
    }
    return text;
  }

  std::string Aggregate(const Scope& scope) {
    const std::vector<Ref> summable = scope.Matching(IsSummable);
    switch (draw_.Int(0, 5)) {
      case 0:
        return "COUNT(*)";
      case 1:
        return "COUNT(" + draw_.One(scope.refs).text + ")";
      case 2:
        if (!summable.empty()) {
          return "SUM(" + (draw_.Chance(20) ? Number(scope, 1) : draw_.One(summable).text) + ")";
        }
        return "COUNT(*)";
      case 3:
        return summable.empty() ? "COUNT(*)" : "AVG(" + draw_.One(summable).text + ")";
      default: {
        const std::vector<Ref> numbers = scope.Matching(IsNumeric);
        if (numbers.empty()) return "COUNT(*)";
        return (draw_.Chance(50) ? "MIN(" : "MAX(") + draw_.One(numbers).text + ")";
      }
    }
  }

  std::string Aggregates(const Scope& scope) {
    std::string text;
    const int64_t count = draw_.Int(1, 4);
    for (int64_t i = 0; i < count; ++i) {
      text += (i == 0 ? "" : ", ") + Aggregate(scope);
      if (draw_.Chance(80)) text += " AS v" + std::to_string(i);
    }
    return text;
  }

  // --- queries --------------------------------------------------------------

  std::string Query() {
    const Table& table = AnyTable();
    const bool aliased = draw_.Chance(30);
    const std::string from = " FROM " + table.name + (aliased ? " x" : "");
    const Scope scope = TableScope(table, aliased && draw_.Chance(50) ? "x." : "");
    switch (draw_.Int(0, 13)) {
      case 0:
        return "SELECT *" + from + Where(scope) + (draw_.Chance(40) ? OrderBy(scope) : "") +
               Limit();
      case 1: {
        std::string items = draw_.One(scope.refs).text;
        if (draw_.Chance(50)) items += ", " + Number(scope, 1) + " AS e";
        return "SELECT " + items + from + Where(scope) + (draw_.Chance(30) ? OrderBy(scope) : "") +
               Limit();
      }
      case 2:
        return std::string("SELECT ") + (draw_.Chance(10) ? "DISTINCT " : "") + Aggregates(scope) +
               from + Where(scope) + Limit();
      case 3:
      case 4:
        return Grouped(scope, from);
      case 5:
      case 6:
        return Join(table);
      case 7:
        return GroupedJoin(table);
      case 8: {
        std::string items = scope.refs.front().text;
        if (draw_.Chance(70))
          items += ", ROW_NUMBER()" + std::string(draw_.Chance(50) ? " AS rn" : "");
        if (draw_.Chance(60)) items += ", RANK()" + std::string(draw_.Chance(50) ? " AS rk" : "");
        return "SELECT " + items + from + Where(scope) + OrderBy(scope) + Limit();
      }
      case 9:
        return Union(table);
      case 10:
        return Insert(table);
      case 11:
        return Update(table);
      case 12:
        return "DELETE FROM " + table.name + Where(TableScope(table, ""));
      default:
        return "SELECT *" + from + Where(scope) + " GROUP BY " +
               draw_.One(scope.Matching(IsScalar)).text + (draw_.Chance(30) ? OrderBy(scope) : "") +
               Limit();
    }
  }

  std::string Grouped(const Scope& scope, const std::string& from) {
    const std::vector<Ref> scalars = scope.Matching(IsScalar);
    std::vector<std::string> keys = {draw_.One(scalars).text};
    if (draw_.Chance(30)) {
      const std::string second = draw_.One(scalars).text;
      if (second != keys.front()) keys.push_back(second);
    }
    std::string list;
    for (const auto& key : keys) list += (list.empty() ? "" : ", ") + key;
    std::string text =
        "SELECT " + list + ", " + Aggregates(scope) + from + Where(scope) + " GROUP BY " + list;
    if (draw_.Chance(40)) {
      text += " HAVING " + Aggregate(scope) + Comparison() + Number(Scope{}, 0);
    }
    if (draw_.Chance(30))
      text += draw_.Chance(50) ? " ORDER BY " + list : " ORDER BY " + Aggregate(scope);
    return text + Limit();
  }

  // Two aliases of tables, perhaps the same one, and an ON over a pair of
  // columns of one kind.
  struct Pair {
    const Table* left;
    const Table* right;
    std::string on;
    Scope scope;
  };

  Pair JoinPair(const Table& table) {
    Pair pair{&table, draw_.Chance(30) ? &table : &AnyTable(), "", {}};
    const Scope left = TableScope(*pair.left, "a.");
    const Scope right = TableScope(*pair.right, "b.");
    pair.scope = left;
    pair.scope.refs.insert(pair.scope.refs.end(), right.refs.begin(), right.refs.end());
    const bool text =
        draw_.Chance(20) && !left.Matching(IsText).empty() && !right.Matching(IsText).empty();
    const Ref& a = draw_.One(text ? left.Matching(IsText) : left.Matching(IsNumeric));
    const Ref& b = draw_.One(text ? right.Matching(IsText) : right.Matching(IsNumeric));
    pair.on = a.text + (draw_.Chance(85) ? " = " : Comparison()) + b.text;
    if (draw_.Chance(20)) pair.on += " AND " + Leaf(pair.scope);
    return pair;
  }

  std::string JoinKind() {
    return draw_.One(std::vector<std::string>{" JOIN ", " INNER JOIN ", " LEFT JOIN ",
                                              " RIGHT JOIN ", " FULL JOIN "});
  }

  std::string Join(const Table& table) {
    const Pair pair = JoinPair(table);
    std::string items = "*";
    if (draw_.Chance(60)) {
      items = draw_.One(pair.scope.refs).text + ", " + draw_.One(pair.scope.refs).text;
    }
    std::string text = "SELECT " + items + " FROM " + table.name + " a" + JoinKind() +
                       pair.right->name + " b ON " + pair.on + Where(pair.scope);
    if (draw_.Chance(30)) text += draw_.Chance(50) ? " ORDER BY a.id" : " ORDER BY b.id";
    return text + Limit();
  }

  std::string GroupedJoin(const Table& table) {
    const Pair pair = JoinPair(table);
    const std::string key = draw_.One(pair.scope.Matching(IsScalar)).text;
    std::string text = "SELECT " + key + ", " + Aggregates(pair.scope) + " FROM " + table.name +
                       " a" + (draw_.Chance(70) ? " JOIN " : " LEFT JOIN ") + pair.right->name +
                       " b ON " + pair.on + Where(pair.scope) + " GROUP BY " + key;
    if (draw_.Chance(30))
      text += " HAVING " + Aggregate(pair.scope) + Comparison() + Number(Scope{}, 0);
    if (draw_.Chance(30)) text += " ORDER BY " + key;
    return text + Limit();
  }

  std::string Union(const Table& table) {
    const Scope scope = TableScope(table, "");
    std::string text = "SELECT * FROM " + table.name + Where(scope);
    const int64_t branches = draw_.Int(1, 2);
    for (int64_t i = 0; i < branches; ++i) {
      text += std::string(draw_.Chance(50) ? " UNION ALL " : " UNION ") +
              (draw_.Chance(20) ? "SELECT id FROM " : "SELECT * FROM ") + table.name + Where(scope);
    }
    if (draw_.Chance(40)) text += OrderBy(scope);
    return text + Limit();
  }

  // A value for a column of a written row.
  std::string Value(const Column& column, const Scope& scope) {
    switch (column.kind) {
      case Kind::Integer:
      case Kind::Float:
        if (draw_.Chance(30)) return Literal(column);
        if (draw_.Chance(50)) return Param(column.type);
        return Number(scope, 1);
      case Kind::Bool:
        return draw_.Chance(50) ? Literal(column) : Param("bool");
      case Kind::Char:
        if (draw_.Chance(40)) return Literal(column);
        return Param("char[" + std::to_string(draw_.Int(1, 12)) + "]");
      case Kind::Varbinary:
        return Param("varbinary(" + std::to_string(draw_.Int(1, 64)) + ")");
      default:
        return "NULL";
    }
  }

  std::string Insert(const Table& table) {
    const bool upsert = draw_.Chance(40);
    std::vector<const Column*> columns;
    for (const Column& column : table.columns) {
      if ((column.key && upsert) || (column.kind != Kind::Array && draw_.Chance(70))) {
        columns.push_back(&column);
      }
    }
    if (columns.empty()) columns.push_back(&table.columns.back());
    std::string names;
    std::string values;
    for (const Column* column : columns) {
      names += (names.empty() ? "" : ", ") + column->name;
      values +=
          (values.empty() ? "" : ", ") +
          (column->nullable && draw_.Chance(10) ? std::string("NULL") : Value(*column, Scope{}));
    }
    return (upsert ? "UPSERT " : "INSERT INTO ") + table.name + " (" + names + ") VALUES (" +
           values + ")";
  }

  std::string Update(const Table& table) {
    const Scope scope = TableScope(table, "");
    std::string sets;
    for (size_t c = 1; c < table.columns.size(); ++c) {
      const Column& column = table.columns[c];
      if (column.kind == Kind::Array || !draw_.Chance(50)) continue;
      sets += (sets.empty() ? "" : ", ") + column.name + " = " + Value(column, scope);
    }
    if (sets.empty()) {
      const Column& column = table.columns.back();
      sets = column.name + " = " +
             (column.key || column.kind == Kind::Array ? "1" : Value(column, scope));
    }
    return "UPDATE " + table.name + " SET " + sets + Where(scope);
  }

  SeededDraw draw_;
  std::vector<Table> tables_;
  std::string tables_text_;
  int params_ = 0;
};

struct Generation {
  bool accepted = false;
  std::string schema;
  std::string error;
  int refused_queries = 0;
};

// Generates the seed's schema into dir/out, dropping each query the
// generator refuses until it accepts the rest or refuses the schema.
Generation Generate(const TempDir& dir, const std::string& tables, std::vector<std::string> queries,
                    const std::vector<std::string>& options) {
  Generation generation;
  for (;;) {
    generation.schema = tables;
    for (const auto& query : queries) generation.schema += query;
    const std::string path = dir.Write("fuzz.quil", generation.schema);
    std::vector<std::string> args = {path, "-o", dir.File("out"), "--yes", "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    test::FakeConsole console;
    if (CliRunner::Run(args, ProductProfile{"Quillmark"}, console) == 0) {
      generation.accepted = true;
      return generation;
    }
    generation.error = console.err;
    bool dropped = false;
    for (auto query = queries.begin(); query != queries.end(); ++query) {
      const std::string name = query->substr(6, query->find('\n') - 6);
      if (console.err.find("Query '" + name + "'") != std::string::npos ||
          console.err.find("query '" + name + "'") != std::string::npos) {
        queries.erase(query);
        ++generation.refused_queries;
        dropped = true;
        break;
      }
    }
    if (!dropped) return generation;
  }
}

// The compiler runs over every C file of a generation: each installed
// compiler unoptimised and at -O2, or in CI's sample GCC at -O2, where it
// finds warnings it does not find unoptimised, and Clang's checks alone,
// which come before it generates code at any level: a fifth of the CPU
// time of the four compiles, most of it the runtime's.
std::vector<std::vector<std::string>> CompilerRuns(bool whole) {
  std::vector<std::vector<std::string>> runs;
  for (const std::string& compiler : CCompiler::Available()) {
    if (whole) {
      runs.push_back({compiler, "-O0", "-c"});
      runs.push_back({compiler, "-O2", "-c"});
    } else {
      runs.push_back(compiler == "clang" ? std::vector<std::string>{compiler, "-fsyntax-only"}
                                         : std::vector<std::string>{compiler, "-O2", "-c"});
    }
  }
  return runs;
}

// The compilers' words for each run that fails.
std::string CompileEverywhere(const std::string& dir, bool whole) {
  std::string failures;
  for (const auto& run : CompilerRuns(whole)) {
    std::string command = "cd '" + dir + "' && " + run.front();
    for (const auto& flag : CCompiler::StrictFlags()) command += " " + flag;
    std::string label = run.front();
    for (size_t i = 1; i < run.size(); ++i) {
      command += " " + run[i];
      label += " " + run[i];
    }
    const test::CompileResult result = CCompiler::Execute(command + " *.c");
    if (!result.Ok()) failures += label + ":\n" + result.output.substr(0, 6000) + "\n";
  }
  return failures;
}

int64_t EnvInt(const char* name, int64_t otherwise) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? otherwise : std::strtoll(text, nullptr, 10);
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

// The smallest schemas of the shapes whose C once failed to compile, in
// one generation with options that found them: two SUMs in one select
// list (each declared its own temporary in one block), a signed beside an
// unsigned SUM, MIN and MAX beside them, a grouped self-join, a UNION ALL
// whose second condition folds to a constant, a parameter that only a
// division by zero reads, FULL JOINs and a UNION ALL whose conditions
// compare two 64-bit unsigned values (clang takes a parenthesised
// equality in an if for a mistyped assignment), a condition that tests a
// column's NULL both ways (which GCC at -O2 folds and warns about),
// comparisons of one value written two ways (which GCC takes for a
// comparison with itself), and 64 KiB blocks, where a record's 16-bit
// length can never pass the block's end.
TEST(CompileFuzzTest, ShapesThatFailedToCompileCompile) {
  const std::string schema =
      "CREATE TABLE t (id uint64 PRIMARY KEY, b int32 NOT NULL, e int32 NOT NULL, k uint8,\n"
      "    s int8 NOT NULL, f double);\n"
      "CREATE TABLE t0 (id uint32 PRIMARY KEY, x int32);\n"
      "CREATE TABLE t1 (id uint32 PRIMARY KEY, r uint32);\n"
      "CREATE TABLE t8 (id uint32 PRIMARY KEY, a int8);\n"
      "QUERY sums SELECT SUM(b), SUM(e) FROM t;\n"
      "QUERY mixed SELECT SUM(s), SUM(id), MIN(k), MAX(f), SUM(f) FROM t WHERE k > 1;\n"
      "QUERY grouped SELECT k, SUM(b), SUM(id), MIN(s), MAX(e) FROM t GROUP BY k;\n"
      "QUERY self SELECT a.k, COUNT(*), SUM(b.b) FROM t a JOIN t b ON a.k = b.k GROUP BY a.k;\n"
      "QUERY folded SELECT * FROM t WHERE id BETWEEN id AND id\n"
      "    UNION ALL SELECT id FROM t WHERE id > id ORDER BY id;\n"
      "QUERY unread UPDATE t SET b = (@p int32 % 0) WHERE id = 1;\n"
      "QUERY unread_insert INSERT INTO t0 (x) VALUES (@q int32 / 0);\n"
      "QUERY full SELECT * FROM t0 a FULL JOIN t1 b ON a.id = b.r;\n"
      "QUERY full64 SELECT * FROM t a FULL JOIN t b ON a.id = b.id;\n"
      "QUERY union64 SELECT * FROM t WHERE k = 1\n"
      "    UNION ALL SELECT * FROM t WHERE id = @x uint64 ORDER BY id;\n"
      "QUERY both_ways UPDATE t8 SET a = 1 WHERE a BETWEEN 1 AND 200 AND a IS NULL AND 0 > id;\n"
      "QUERY both_ways_select SELECT * FROM t8 WHERE a IS NOT NULL AND a IS NULL;\n"
      "QUERY two_ways SELECT * FROM t WHERE b <= COALESCE(b, 0) OR id > COALESCE(id, 1);\n"
      "QUERY two_ways_joined SELECT x.k, COUNT(*) AS n FROM t x JOIN t y ON x.k = y.k\n"
      "    WHERE x.e >= COALESCE(x.e, 0) GROUP BY x.k;\n";
  TempDir dir;
  const Generation generation = Generate(
      dir, schema, {}, {"--block-size", "64k", "--max-stack", "1M", "--block-count", "256"});
  ASSERT_TRUE(generation.accepted) << generation.error;
  if (QUIL_SANITIZE) return;
  EXPECT_EQ(CompileEverywhere(dir.File("out"), true), "");
}

class CompileFuzzTest : public testing::TestWithParam<int> {};

TEST_P(CompileFuzzTest, EveryAcceptedGenerationCompilesStrictly) {
  const int shard = GetParam();
  std::vector<uint64_t> seeds;
  if (const int64_t one = EnvInt("QUIL_COMPILE_FUZZ_SEED", 0); one > 0) {
    if (shard == 0) seeds.push_back(static_cast<uint64_t>(one));
  } else {
    const int64_t first = EnvInt("QUIL_COMPILE_FUZZ_FIRST", 1);
    const int64_t count = EnvInt("QUIL_COMPILE_FUZZ_SEEDS", kSampleSeeds);
    for (int64_t seed = first + shard; seed < first + count; seed += kShards) {
      seeds.push_back(static_cast<uint64_t>(seed));
    }
  }
  // A run that names its seeds compiles them every way; CI's sample the
  // cheaper way.
  const bool whole = std::getenv("QUIL_COMPILE_FUZZ_SEEDS") != nullptr ||
                     std::getenv("QUIL_COMPILE_FUZZ_SEED") != nullptr;
  int accepted = 0;
  int refused_queries = 0;
  for (const uint64_t seed : seeds) {
    SchemaWriter writer(seed);
    const std::string tables = writer.TableText();
    const std::vector<std::string> queries = writer.Queries();
    const std::vector<std::string> options = writer.Options();
    TempDir dir;
    const Generation generation = Generate(dir, tables, queries, options);
    refused_queries += generation.refused_queries;
    if (!generation.accepted) {
      // Not this test's concern, but a writer that draws refused schemas
      // spends its seeds for nothing: said, so that it can be mended.
      std::printf("seed %llu refused: %s", static_cast<unsigned long long>(seed),
                  generation.error.c_str());
      continue;
    }
    ++accepted;
    // Under the sanitizers they watch the generator; the compiles are the
    // plain run's, of the same text.
    if (QUIL_SANITIZE) continue;
    const std::string failures = CompileEverywhere(dir.File("out"), whole);
    if (failures.empty()) continue;
    ADD_FAILURE() << "seed " << seed << " (QUIL_COMPILE_FUZZ_SEED=" << seed
                  << "), options: " << Joined(options) << "\n"
                  << generation.schema << failures;
  }
  RecordProperty("accepted", accepted);
  RecordProperty("refused_queries", refused_queries);
  std::printf("%zu seeds, %d accepted, %d queries refused\n", seeds.size(), accepted,
              refused_queries);
}

INSTANTIATE_TEST_SUITE_P(Shards, CompileFuzzTest, testing::Range(0, kShards));

}  // namespace
}  // namespace quillmark::compile_fuzz_test
