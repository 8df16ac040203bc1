// A query means what SQL means, or the schema guide says how it differs,
// checked on the flash simulator by tests/generated/c/query_meaning_checks.c
// against the generated code of the schema below:
// - conditions with AND and OR grouped by parentheses and with NOT after
//   AND or OR select, of the 27 rows of a, b and c in {0, 1, NULL}, what
//   SQLite selects for the same text, and of the eight rows without NULL
//   those each case names; an UPDATE and a DELETE with such conditions
//   leave the rows SQLite leaves;
// - texts longer than their column are refused, not stored cut; a text
//   parameter is read as its declared size; a LEFT JOIN's missing side and
//   NULL's place in ORDER BY; which status a row that breaks two rules gets
//   (see the check program).

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/model/schema_model.h"
#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/query_runner.h"
#include "support/sqlite_oracle.h"

namespace quillmark::query_meaning_test {
namespace {

using test::CCompiler;
using test::QueryRunner;
using test::SqlValue;

constexpr const char* kSchema = R"(
CREATE TABLE bits (id uint8 PRIMARY KEY, a uint8, b uint8, c uint8);
CREATE TABLE channel (id uint16 PRIMARY KEY, tag char[12] NOT NULL UNIQUE, src char[16]);
CREATE TABLE parent (id int32 PRIMARY KEY, name char[8]);
CREATE TABLE child (
    id int32 PRIMARY KEY,
    parent_id int32 REFERENCES parent(id),
    lvl uint8 RANGE(0, 9),
    tag char[4] UNIQUE
);
QUERY add_channel
    INSERT INTO channel (id, tag) VALUES (@id uint16, @t char[40]);
QUERY put_channel
    UPSERT channel (id, tag, src) VALUES (@id uint16, @t char[40], @s char[16]);
QUERY retag
    UPDATE channel SET tag = @tag char[32] WHERE id = @id uint16;
QUERY tag_from_src
    UPDATE channel SET tag = src WHERE id = @id uint16;
QUERY by_tag
    SELECT id FROM channel WHERE tag = @tag char[32];
QUERY by_short_tag
    SELECT id FROM channel WHERE tag = @tag char[4];
QUERY kids
    SELECT c.id, p.id, p.name FROM child c LEFT JOIN parent p ON c.parent_id = p.id;
QUERY by_lvl
    SELECT id FROM child ORDER BY lvl;
QUERY by_lvl_down
    SELECT id FROM child ORDER BY lvl DESC;
QUERY all_bits
    SELECT * FROM bits;
)";

struct Condition {
  const char* name;
  const char* where;
  // Of the rows (a, b, c) = 000, 001, ..., 111 in that order, 1 for each
  // row SQL selects.
  const char* of_eight;
};

const Condition kConditions[] = {
    {"or_and", "a = 1 OR (b = 1 AND c = 1)", "00011111"},
    {"or_first", "(a = 1 OR b = 1) AND c = 1", "00010101"},
    {"and_not", "a = 1 AND NOT (b = 1)", "00001100"},
    {"or_not", "a = 1 OR NOT b = 1", "11001111"},
    {"not_not", "NOT a = 1 AND NOT NOT c = 1", "01010000"},
    {"nots_chained", "a = 0 AND NOT b = 1 AND NOT c = 1", "10000000"},
    {"not_group", "NOT (a = 1 AND b = 1) OR c = 1", "11111101"},
    {"not_between", "b = 1 AND NOT a BETWEEN 1 AND 2 AND NOT (c IS NULL)", "00110000"},
};

// Run in this order after the conditions, each followed by the table.
const char* const kChanges[][2] = {
    {"set_not", "UPDATE bits SET a = 1 WHERE c = 1 AND NOT (a = 1 OR b = 1)"},
    {"drop_not", "DELETE FROM bits WHERE b = 0 OR NOT c = 0"},
};

std::string Schema() {
  std::string schema = kSchema;
  for (const auto& c : kConditions) {
    schema += std::string("QUERY ") + c.name + "\n    SELECT * FROM bits WHERE " + c.where + ";\n";
  }
  for (const auto& change : kChanges) {
    schema += std::string("QUERY ") + change[0] + "\n    " + change[1] + ";\n";
  }
  return schema;
}

// Row v of the 27: id 1 + v, and a, b, c the base-3 digits of v, 2 for NULL.
int Digit(int v, int place) { return v / place % 3; }

// condition_runs.h: the rows into bits, each condition's ids, each
// change's status and the table after it.
std::string ConditionRuns() {
  std::string c =
      "static quil_status_t insert_bits(quil_txn_t *txn, void *ctx)\n{\n"
      "    int v;\n    (void)ctx;\n"
      "    for (v = 0; v < 27; v++)\n    {\n"
      "        quil_bits_row_t row;\n        memset(&row, 0, sizeof(row));\n"
      "        row.id = (uint8_t)(1 + v);\n"
      "        if (v / 9 == 2) quil_bits_set_null_a(&row); else row.a = (uint8_t)(v / 9);\n"
      "        if (v / 3 % 3 == 2) quil_bits_set_null_b(&row); else row.b = (uint8_t)(v / 3 % 3);\n"
      "        if (v % 3 == 2) quil_bits_set_null_c(&row); else row.c = (uint8_t)(v % 3);\n"
      "        CHECK(quil_bits_insert(txn, &row) == QUIL_OK);\n    }\n    return QUIL_OK;\n}\n"
      "static void print_value(bool null, uint8_t value)\n{\n"
      "    if (null) printf(\"N\"); else printf(\"%u\", (unsigned)value);\n}\n";
  const auto select = [&](const std::string& name, const std::string& body) {
    c += "static quil_status_t select_" + name + "(quil_txn_t *txn, void *ctx)\n{\n" +
         "    quil_query_" + name + "_iter_t it;\n    quil_bits_row_t row;\n" +
         "    quil_status_t st = quil_query_" + name + "_open(txn, &it);\n    (void)ctx;\n" +
         "    printf(\"" + name + ":\");\n" + "    while (st == QUIL_OK && (st = quil_query_" + name +
         "_next(txn, &it, &row)) == QUIL_OK)\n    {\n" + body + "    }\n" +
         "    printf(\"\\n\");\n    CHECK(st == QUIL_DONE);\n    return QUIL_OK;\n}\n";
  };
  for (const auto& condition : kConditions) {
    select(condition.name, "        printf(\" %u\", (unsigned)row.id);\n");
  }
  select("all_bits",
         "        printf(\" %u=\", (unsigned)row.id);\n"
         "        print_value(quil_bits_is_null_a(&row), row.a);\n        printf(\",\");\n"
         "        print_value(quil_bits_is_null_b(&row), row.b);\n        printf(\",\");\n"
         "        print_value(quil_bits_is_null_c(&row), row.c);\n");
  std::string runs =
      "static void run_conditions(void)\n{\n"
      "    CHECK(quil_transaction_write(&db, insert_bits, NULL) == QUIL_OK);\n";
  for (const auto& condition : kConditions) {
    runs += "    CHECK(quil_transaction_read(&db, select_" + std::string(condition.name) +
            ", NULL) == QUIL_OK);\n";
  }
  for (const auto& change : kChanges) {
    const std::string name = change[0];
    c += "static quil_status_t change_" + name + "(quil_txn_t *txn, void *ctx)\n{\n" +
         "    (void)ctx;\n    printf(\"" + name + " %d\\n\", (int)quil_query_" + name +
         "(txn));\n    return QUIL_OK;\n}\n";
    runs += "    CHECK(quil_transaction_write(&db, change_" + name + ", NULL) == QUIL_OK);\n" +
            "    CHECK(quil_transaction_read(&db, select_all_bits, NULL) == QUIL_OK);\n";
  }
  return c + runs + "}\n";
}

std::string Ids(const std::vector<int64_t>& ids) {
  std::string text;
  for (const int64_t id : ids) text += " " + std::to_string(id);
  return text;
}

// What the check program must print for the conditions, from SQLite
// running the same texts over the same rows.
std::string SqliteConditionLines(const SchemaModel& model) {
  test::SqliteOracle oracle;
  const TableDef& bits = model.Tables().front();
  oracle.CreateTable(bits);
  for (int v = 0; v < 27; ++v) {
    std::vector<SqlValue> row = {int64_t{1 + v}};
    for (const int place : {9, 3, 1}) {
      const int digit = Digit(v, place);
      row.push_back(digit == 2 ? SqlValue() : SqlValue(int64_t{digit}));
    }
    oracle.Insert(bits, row);
  }
  std::string lines;
  for (const auto& condition : kConditions) {
    const std::string where = condition.where;
    lines += std::string(condition.name) + ":" +
             Ids(oracle.QueryIds("SELECT id FROM bits WHERE " + where + " ORDER BY id")) + "\n";
    std::string of_eight;
    for (int row = 0; row < 8; ++row) {
      // Without NULL, row r of the eight is v = 9a + 3b + c.
      const int v = 9 * (row >> 2) + 3 * ((row >> 1) & 1) + (row & 1);
      const auto one = oracle.QueryIds("SELECT id FROM bits WHERE id = " + std::to_string(1 + v) +
                                       " AND (" + where + ")");
      of_eight += one.empty() ? "0" : "1";
    }
    EXPECT_EQ(of_eight, condition.of_eight) << where;
  }
  for (const auto& change : kChanges) {
    lines += std::string(change[0]) + " " + std::to_string(oracle.Change(change[1])) + "\n";
    lines += "all_bits:";
    for (const auto& row : oracle.Query("SELECT id, a, b, c FROM bits ORDER BY id")) {
      lines += " " + std::to_string(std::get<int64_t>(row[0])) + "=";
      for (size_t i = 1; i < row.size(); ++i) {
        if (i > 1) lines += ",";
        lines += std::holds_alternative<int64_t>(row[i]) ? std::to_string(std::get<int64_t>(row[i]))
                                                         : "N";
      }
    }
    lines += "\n";
  }
  return lines;
}

TEST(QueryMeaningTest, ConditionsSelectWhatSqlSelectsAndTheDifferencesHold) {
  const std::string schema = Schema();
  const QueryRunner runner(schema, {.build_runner = false});
  ASSERT_TRUE(runner.Built()) << runner.BuildOutput();
  FileSystem::WriteText(runner.Folder() + "/condition_runs.h", ConditionRuns());
  const std::string expected = SqliteConditionLines(SchemaModel::Build(schema)) + "failures 0\n";
  const std::string compiler = CCompiler::Available().front();
  EXPECT_EQ(runner.RunCheckProgram(compiler, "query_meaning_checks.c"), expected) << compiler;
}

}  // namespace
}  // namespace quillmark::query_meaning_test
