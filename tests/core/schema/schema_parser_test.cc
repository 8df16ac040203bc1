/*
 * Checks how schema text becomes a list of statements: what a clause stores, which values hold
 * when it is left out, where a statement ends, and which line an error names. SchemaParser::Parse
 * returns owning pointers to SchemaStatement in the order of the text; As casts one to the kind a
 * test expects, and ParseError gives the message of a refused text. Whether tables and columns
 * exist is not the parser's concern, so the texts here may refer to tables that nobody creates.
 */
#include "core/schema/schema_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/schema/alter_table_add_column_statement.h"
#include "core/schema/alter_table_alter_column_statement.h"
#include "core/schema/alter_table_expect_statement.h"
#include "core/schema/create_index_statement.h"
#include "core/schema/create_table_statement.h"
#include "core/schema/drop_column_statement.h"
#include "core/schema/migration_data_statement.h"
#include "core/schema/query_def_statement.h"
#include "core/schema/schema_parse_exception.h"

namespace quillmark::schema_parser_test {
namespace {

// The result refers into the statement, so the list that owns it must outlive the reference. The
// cast is checked at run time: a statement of another kind throws and fails the test instead of
// letting it read fields that are not there.
template <typename T>
const T& As(const std::unique_ptr<SchemaStatement>& statement) {
  const T* typed = dynamic_cast<const T*>(statement.get());
  if (typed == nullptr) throw std::runtime_error("statement of another kind");
  return *typed;
}

// An accepted text gives "(parsed)", so a case that wrongly parses fails its comparison instead of
// passing unnoticed.
std::string ParseError(const std::string& text) {
  try {
    SchemaParser::Parse(text);
  } catch (const SchemaParseException& error) {
    return error.what();
  }
  return "(parsed)";
}

TEST(SchemaParserTest, EmptyFilesAndSemicolonsGiveNoStatements) {
  EXPECT_TRUE(SchemaParser::Parse("").empty());
  // Semicolons with nothing but comments between them are skipped and do not become empty
  // statements.
  EXPECT_TRUE(SchemaParser::Parse("-- x\n;;\n/* y */ ;").empty());
}

TEST(SchemaParserTest, CreateTableWithEveryColumnClause) {
  const auto statements = SchemaParser::Parse(
      "\ncreate table T (id uint32 primary key b int32,\n"
      "  name CHAR[8] NOT NULL DEFAULT \"x y\" UNIQUE ON CONFLICT remove_all_duplicates,\n"
      "  p uint32 REFERENCES parent(id) ON DELETE SET NULL RANGE(-1.5, 2.) unique,\n"
      "  c char, d char[0], e int32[0], v varbinary(12), f float DEFAULT -2.5,\n"
      ") EXPECT 10 REPLICAS 3 EXPECT 20;");
  ASSERT_EQ(statements.size(), 1u);
  const auto& table = As<CreateTableStatement>(statements[0]);
  EXPECT_EQ(table.Line, 2);
  EXPECT_EQ(table.EndLine, 6);
  EXPECT_EQ(table.TableName, "T");
  // EXPECT is written twice, 10 and then 20; the later value wins.
  EXPECT_EQ(table.ExpectedRows, 20);
  EXPECT_EQ(table.Replicas, 3);
  ASSERT_EQ(table.Columns.size(), 9u);
  EXPECT_TRUE(table.Columns[0].IsPrimaryKey);
  // The parser records just what is written: PRIMARY KEY does not set NotNull here, although the
  // finished model treats a key as NOT NULL.
  EXPECT_FALSE(table.Columns[0].NotNull);
  EXPECT_EQ(table.Columns[1].Name, "b");
  const ColumnSpec& name = table.Columns[2];
  EXPECT_EQ(name.Type, QuillType::Char);
  EXPECT_EQ(name.ArrayLength, 8);
  EXPECT_TRUE(name.NotNull);
  EXPECT_EQ(name.DefaultValue, "x y");
  EXPECT_TRUE(name.IsUnique);
  EXPECT_EQ(name.OnConflict, ConflictPolicy::RemoveAllDuplicates);
  const ColumnSpec& p = table.Columns[3];
  EXPECT_EQ(p.ReferencedTable, "parent");
  EXPECT_EQ(p.ReferencedColumn, "id");
  EXPECT_EQ(p.OnDelete, OnDeleteAction::SetNull);
  EXPECT_EQ(p.RangeMin, -1.5);
  EXPECT_EQ(p.RangeMax, 2.0);
  EXPECT_TRUE(p.IsUnique);
  // A char without a length and char[0] both become one character, whereas int32[0] keeps 0, the
  // length of a column that is no array.
  EXPECT_EQ(table.Columns[4].ArrayLength, 1);
  EXPECT_EQ(table.Columns[5].ArrayLength, 1);
  EXPECT_EQ(table.Columns[6].Type, QuillType::Int32);
  EXPECT_EQ(table.Columns[6].ArrayLength, 0);
  EXPECT_EQ(table.Columns[7].Type, QuillType::VarBinary);
  // The size of a varbinary is kept in the same field as an array length.
  EXPECT_EQ(table.Columns[7].ArrayLength, 12);
  // Defaults are kept as text and are not checked against the type until the model is built. The
  // lexer has already joined the minus to the number.
  EXPECT_EQ(table.Columns[8].DefaultValue, "-2.5");

  // The auto without a reference copies the statement. The parsed list is a temporary that ends
  // with this line, so a reference into it would dangle.
  const auto plain = As<CreateTableStatement>(SchemaParser::Parse("CREATE TABLE t ()")[0]);
  EXPECT_EQ(plain.ExpectedRows, 0);
  EXPECT_EQ(plain.Replicas, 2);
  EXPECT_TRUE(plain.Columns.empty());
  // 0 is the count of no EXPECT at all; a negative one is refused (below).
  EXPECT_EQ(
      As<CreateTableStatement>(SchemaParser::Parse("CREATE TABLE t () EXPECT 0")[0]).ExpectedRows,
      0);
}

TEST(SchemaParserTest, IndexAlterAndDropStatements) {
  // On a unique index REPLICAS and ON CONFLICT may both follow the column list.
  const auto statements = SchemaParser::Parse(
      "CREATE UNIQUE INDEX u ON t (a, b) REPLICAS 2 ON CONFLICT REMOVE_DUPLICATES");
  ASSERT_EQ(statements.size(), 1u);
  const auto& unique = As<CreateIndexStatement>(statements[0]);
  EXPECT_TRUE(unique.IsUnique);
  EXPECT_EQ(unique.Columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(unique.Replicas, 2);
  EXPECT_EQ(unique.OnConflict, ConflictPolicy::RemoveDuplicates);

  // A semicolon between statements is optional here: the second ALTER ends where the ALTER on the
  // next line begins.
  const auto alters = SchemaParser::Parse(
      "ALTER TABLE t ALTER c int16 ON NARROW clamp; ALTER TABLE t ALTER d varbinary(4)\n"
      "ALTER TABLE t EXPECT 7; ALTER TABLE t ADD e uint8 NOT NULL; ALTER TABLE t DROP COLUMN e");
  ASSERT_EQ(alters.size(), 5u);
  const auto& narrow = As<AlterTableAlterColumnStatement>(alters[0]);
  EXPECT_EQ(narrow.NewType, QuillType::Int16);
  EXPECT_EQ(narrow.OnNarrow, NarrowingPolicy::Clamp);
  EXPECT_EQ(As<AlterTableAlterColumnStatement>(alters[1]).NewArrayLength, 4);
  // A missing clause stays empty instead of getting a default, so that the model builder, which
  // knows the old type, can tell whether a policy was required.
  EXPECT_FALSE(As<AlterTableAlterColumnStatement>(alters[1]).OnNarrow.has_value());
  EXPECT_EQ(As<AlterTableExpectStatement>(alters[2]).ExpectedRows, 7);
  EXPECT_TRUE(As<AlterTableAddColumnStatement>(alters[3]).Column.NotNull);
  EXPECT_EQ(As<DropColumnStatement>(alters[4]).ColumnName, "e");
  EXPECT_EQ(alters[4]->Line, 2);
}

TEST(SchemaParserTest, QueryAndMigrationBodiesAreRebuiltFromTokens) {
  // Bodies are put together again with one blank between tokens, which spreads out a . b and turns
  // >= into > =, as the lexer has no token for it. The policy comes from the last ON MISSING, and
  // Sql holds what stands before it; the earlier ON MISSING FAIL, followed by x, stays in the text
  // as ordinary words.
  const auto statements = SchemaParser::Parse(
      "INSERT INTO t VALUES (1) on missing SKIP;\n"
      "DELETE FROM t WHERE a.b >= 2 ON MISSING FAIL x ON MISSING null\n"
      "QUERY q SELECT * FROM t WHERE name = \"x\"\n"
      "QUERY q1 SELECT 1 QUERY q2 SELECT 2;\n"
      "QUERY empty;");
  ASSERT_EQ(statements.size(), 3u);
  const auto& insert = As<MigrationDataStatement>(statements[0]);
  EXPECT_EQ(insert.Kind, QueryKind::Insert);
  // The clause is written in lower and upper case and leaves Sql without a trace.
  EXPECT_EQ(insert.OnMissing, MissingPolicy::Skip);
  EXPECT_EQ(insert.Sql, "INSERT INTO t VALUES ( 1 )");
  const auto& remove = As<MigrationDataStatement>(statements[1]);
  EXPECT_EQ(remove.Kind, QueryKind::Delete);
  EXPECT_EQ(remove.OnMissing, MissingPolicy::Null);
  EXPECT_EQ(remove.Sql, "DELETE FROM t WHERE a . b > = 2 ON MISSING FAIL x");
  // Without a semicolon the migration swallows the QUERY lines after it.
  EXPECT_EQ(remove.EndLine, 4);
  EXPECT_EQ(As<QueryDefStatement>(statements[2]).Sql, "");
}

TEST(SchemaParserTest, QueryBodiesEndAtStatementWords) {
  // Unlike a migration, a query body also ends at a word that begins a statement, so q and q1 need
  // no semicolon. A body may itself start with such a word: the insert of q3 belongs to the query.
  const auto statements = SchemaParser::Parse(
      "QUERY q SELECT * FROM t WHERE name = \"x\"\n"
      "QUERY q1 SELECT 1 QUERY q2 SELECT a FROM t;\n"
      "query q3 insert into t values (1); QUERY empty;");
  ASSERT_EQ(statements.size(), 5u);
  // The string token holds x without its quotes; they are put back when the body is rebuilt.
  EXPECT_EQ(As<QueryDefStatement>(statements[0]).Sql, "SELECT * FROM t WHERE name = \"x\"");
  EXPECT_EQ(As<QueryDefStatement>(statements[1]).Sql, "SELECT 1");
  EXPECT_EQ(As<QueryDefStatement>(statements[2]).Sql, "SELECT a FROM t");
  EXPECT_EQ(As<QueryDefStatement>(statements[3]).Sql, "insert into t values ( 1 )");
  EXPECT_EQ(statements[3]->Line, 3);
  EXPECT_EQ(As<QueryDefStatement>(statements[4]).Sql, "");
}

struct ErrorCase {
  std::string text;
  // The complete message with its line prefix, since the line is part of what is tested.
  std::string message;
};

// A word in the wrong place is often taken for something else, and the message shows what. After
// REMOVE_DUPLICATES the column is finished, so NOT becomes the name of the next column and NULL
// its type. In ALTER COLUMN c int64 the word COLUMN is taken as the column's name and c as the
// type. On an index that is not unique, ON CONFLICT is no clause, so ON is read as the start of a
// new statement.
TEST(SchemaParserTest, ReportsEachErrorWithItsLine) {
  const std::vector<ErrorCase> cases = {
      {"SELECT 1", "Line 1: Unknown statement keyword 'SELECT'"},
      {"\n5", "Line 2: Expected identifier but got IntLiteral '5'"},
      {"CREATE VIEW v", "Line 1: Expected TABLE or INDEX after CREATE, got 'VIEW'"},
      {"CREATE TABLE t id uint32", "Line 1: Expected LeftParen but got Identifier 'id'"},
      {"CREATE TABLE t (id uint32", "Line 1: Expected RightParen but got Eof ''"},
      {"CREATE TABLE t (\nid\nstring)", "Line 3: Unknown type 'string'"},
      {"CREATE TABLE t (id UINT33)", "Line 1: Unknown type 'uint33'"},
      {"CREATE TABLE t (c int32 UNIQUE ON CONFLICT REMOVE_DUPLICATES NOT NULL)",
       "Line 1: Unknown type 'null'"},
      {"CREATE TABLE t (c uint32 UNIQUE REFERENCES p(id) ON CONFLICT REMOVE_DUPLICATES)",
       "Line 1: Expected 'DELETE' but got 'CONFLICT'"},
      {"CREATE TABLE t (v varbinary(0))", "Line 1: varbinary size must be positive, got 0"},
      {"CREATE TABLE t (v varbinary(-3))", "Line 1: varbinary size must be positive, got -3"},
      {"CREATE TABLE t (v varbinary)", "Line 1: Expected LeftParen but got RightParen ')'"},
      {"CREATE TABLE t (a int32[x])", "Line 1: Expected integer literal but got Identifier 'x'"},
      {"CREATE TABLE t (a int32[1.5])",
       "Line 1: Expected integer literal but got FloatLiteral '1.5'"},
      {"CREATE TABLE t () EXPECT 2147483648", "Line 1: Invalid integer '2147483648'"},
      {"CREATE TABLE t (a int32[\u0661])", "Line 1: Invalid integer '\u0661'"},
      {"CREATE TABLE t (a int32 RANGE(x, 1))",
       "Line 1: Expected number literal but got Identifier 'x'"},
      {"CREATE TABLE t (a int32 RANGE(\u0661, 1))", "Line 1: Invalid number '\u0661'"},
      {"CREATE TABLE t (a int32 RANGE(1 2))", "Line 1: Expected Comma but got IntLiteral '2'"},
      {"CREATE TABLE t (a int32 DEFAULT\n(1))", "Line 2: Expected a default value"},
      {"CREATE TABLE t (a int32 PRIMARY KY)", "Line 1: Expected 'KEY' but got 'KY'"},
      {"CREATE TABLE t (a int32 NOT 5)", "Line 1: Expected 'NULL' but got '5'"},
      {"CREATE TABLE t (a int32 REFERENCES p(id) ON DELETE\n nothing)",
       "Line 2: Expected RESTRICT, CASCADE or SET NULL after ON DELETE, got 'NOTHING'"},
      // Both action errors carry the line of the action word, SET included.
      {"CREATE TABLE t (a int32 REFERENCES p(id) ON DELETE SET\n zero)",
       "Line 1: Expected NULL after SET, got 'ZERO'"},
      {"CREATE TABLE t (a int32 UNIQUE ON CONFLICT\n fail)",
       "Line 2: ON CONFLICT FAIL is not supported because migrations must be non-failing; use "
       "REMOVE_DUPLICATES or REMOVE_ALL_DUPLICATES"},
      {"CREATE TABLE t (a int32 UNIQUE ON CONFLICT\n keep)",
       "Line 2: Unknown conflict policy 'KEEP'; expected REMOVE_DUPLICATES or "
       "REMOVE_ALL_DUPLICATES"},
      {"CREATE UNIQUE INDEX u ON t (a) ON CONFLICT\n keep",
       "Line 1: Unknown conflict policy 'KEEP'; expected REMOVE_DUPLICATES or "
       "REMOVE_ALL_DUPLICATES"},
      {"CREATE INDEX i ON t (a) ON CONFLICT REMOVE_DUPLICATES",
       "Line 1: Unknown statement keyword 'ON'"},
      // A body ends at the word create, which then begins a statement of its own.
      {"QUERY q SELECT 1\n QUERY q2 SELECT create FROM t",
       "Line 2: Expected TABLE or INDEX after CREATE, got 'FROM'"},
      {"CREATE INDEX i ON t ()", "Line 1: Expected identifier but got RightParen ')'"},
      {"CREATE INDEX i t (a)", "Line 1: Expected 'ON' but got 't'"},
      {"ALTER TABLE t ALTER COLUMN c int64", "Line 1: Unknown type 'c'"},
      {"ALTER TABLE t DROP c", "Line 1: Expected COLUMN after ALTER TABLE t DROP, got 'C'"},
      {"ALTER TABLE t ALTER c int16 ON NARROW\n FAIL",
       "Line 1: ON NARROW FAIL is not supported because migrations must be non-failing; use "
       "CLAMP, WRAP, or NULL"},
      {"ALTER TABLE t ALTER c int16 ON NARROW round",
       "Line 1: Unknown narrowing policy 'ROUND'; expected CLAMP, WRAP, or NULL"},
      {"ALTER TABLE t RENAME x", "Line 1: Unknown ALTER TABLE clause 'RENAME'"},
      {"ALTER t", "Line 1: Expected 'TABLE' but got 't'"},
      {"DROP VIEW v", "Line 1: Unknown DROP target 'VIEW'; expected TABLE or INDEX"},
      {"UPDATE t SET a = 1\n ON MISSING maybe",
       "Line 1: Unknown FK missing policy 'MAYBE'; expected FAIL, SKIP, or NULL"},
      {"CREATE TABLE t (a int32 DEFAULT 'x')", "Line 1: Unexpected character '''"},
      // Row counts are sizes: a negative one is refused where it is written.
      {"CREATE TABLE t (id uint32 PRIMARY KEY)\n EXPECT -5",
       "Line 2: EXPECT row count must not be negative, got -5"},
      {"ALTER TABLE t EXPECT -1", "Line 1: EXPECT row count must not be negative, got -1"},
      // A key over several columns is no column of type KEY.
      {"CREATE TABLE s (probe_id uint16 NOT NULL, ts uint32 NOT NULL,\n"
       " PRIMARY KEY (probe_id, ts))",
       "Line 2: Composite PRIMARY KEY (probe_id, ts) is not supported: a table has one integral "
       "PRIMARY KEY column; keep the combination unique with CREATE UNIQUE INDEX"},
      {"CREATE TABLE s (id uint32, PRIMARY KEY (id))",
       "Line 1: PRIMARY KEY (id) as a table constraint is not supported; write PRIMARY KEY after "
       "the type of column 'id'"},
  };
  for (const auto& c : cases) {
    // The text is printed on failure, as the message alone does not tell which case of the table
    // it was.
    EXPECT_EQ(ParseError(c.text), c.message) << c.text;
  }
}

}  // namespace
}  // namespace quillmark::schema_parser_test
