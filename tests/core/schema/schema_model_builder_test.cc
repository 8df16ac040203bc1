/*
 * Checks how a schema text is replayed, statement by statement, into a SchemaModel, and which
 * texts are refused with which message. SchemaModel::Build takes a whole text, while
 * BuildFromStatements takes a parsed list and replays as many leading statements as it is told.
 * BuildError turns a parse or validation exception into its message, so the error tests are tables
 * of text and message. Replay errors begin with the line of their statement; the rules checked on
 * the finished model name the table, column, index or query instead.
 */
#include "core/schema/schema_model_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/schema/schema_parse_exception.h"
#include "core/schema/schema_parser.h"
#include "core/schema/schema_validation_exception.h"

namespace quillmark::schema_model_builder_test {
namespace {

// Gives "(built)" for an accepted text, which no expected error message equals. An exception of
// another kind is not caught here and fails the test.
std::string BuildError(const std::string& text) {
  try {
    SchemaModel::Build(text);
  } catch (const SchemaParseException& error) {
    return error.what();
  } catch (const SchemaValidationException& error) {
    return error.what();
  }
  return "(built)";
}

// Names in the order of the model, each followed by a blank, so an expected text ends in a blank
// too.
std::string TableNames(const SchemaModel& model) {
  std::string names;
  for (const TableDef& table : model.Tables()) names += table.Name() + " ";
  return names;
}

// Indexes in the order of the table's list, each closed by "; "; a table without indexes gives an
// empty string.
std::string IndexTexts(const TableDef& table) {
  std::string texts;
  for (const IndexDef& index : table.Indexes()) texts += index.ToString() + "; ";
  return texts;
}

TEST(SchemaModelBuilderTest, TablesKeepTheirPlacesAcrossDrops) {
  // A dropped table leaves its place to a later one: d takes the place of c and e that of a, while
  // b stays put, so the order is e, b, d and not the order of creation. The semicolon after the
  // INSERT matters, as the migration would otherwise run on into the QUERY line.
  const SchemaModel model = SchemaModel::Build(
      "CREATE TABLE a (id uint32 PRIMARY KEY) CREATE TABLE b (id uint32 PRIMARY KEY)\n"
      "CREATE TABLE c (id uint32 PRIMARY KEY) DROP TABLE a DROP TABLE c\n"
      "CREATE TABLE d (id uint32 PRIMARY KEY) CREATE TABLE e (id uint32 PRIMARY KEY)\n"
      "INSERT INTO e VALUES (1);\n"
      "QUERY q SELECT * FROM e");
  EXPECT_EQ(TableNames(model), "e b d ");
  // Three creates, two drops, two creates and the INSERT make 8; the QUERY does not raise the
  // version.
  EXPECT_EQ(model.Version(), 8);
  ASSERT_EQ(model.Queries().size(), 1u);
  EXPECT_EQ(model.Queries()[0].LineNumber(), 5);
}

TEST(SchemaModelBuilderTest, PrefixesReplayEarlierVersions) {
  const auto statements = SchemaParser::Parse(
      "CREATE TABLE t (id uint32 PRIMARY KEY)\n"
      "ALTER TABLE t ADD v int32\n"
      "ALTER TABLE t EXPECT 40\n"
      "ALTER TABLE t REPLICAS 3\n"
      "QUERY q SELECT v FROM t");
  // With a count of 1 the replay stops after CREATE TABLE: the added column is absent, and
  // Replicas has its default of 2.
  const SchemaModel first = SchemaModelBuilder::BuildFromStatements(statements, 1);
  EXPECT_EQ(first.Version(), 1);
  EXPECT_EQ(first.Tables()[0].Columns().size(), 1u);
  EXPECT_EQ(first.Tables()[0].Replicas(), 2);
  const SchemaModel full = SchemaModelBuilder::BuildFromStatements(statements, 5);
  // Five statements are replayed, but the QUERY among them does not count as a version.
  EXPECT_EQ(full.Version(), 4);
  EXPECT_EQ(full.Tables()[0].Columns().size(), 2u);
  EXPECT_EQ(full.Tables()[0].ExpectedRows(), 40);
  EXPECT_EQ(full.Tables()[0].Replicas(), 3);
  EXPECT_EQ(full.Queries().size(), 1u);
  // Replaying again gives the same model: the statements are not changed.
  EXPECT_EQ(SchemaModelBuilder::BuildFromStatements(statements, 5).Tables()[0].Columns().size(),
            2u);
}

TEST(SchemaModelBuilderTest, IndexesFollowTheirTables) {
  // An index may come before its table: early waits for t, while lost, whose table is never
  // created, vanishes without an error. A UNIQUE column gets an index of its own unless a unique
  // index already covers it: y has ix_T_Y and z has own_z, so x alone gets one, IX_t_x, at the end
  // of the list. The constraint on w goes with its column, and ix_old goes with the first table
  // old, so the second one starts without indexes.
  const SchemaModel model = SchemaModel::Build(
      "CREATE INDEX early ON t (x)\n"
      "CREATE INDEX lost ON nowhere (x)\n"
      "CREATE TABLE t (id uint32 PRIMARY KEY, x int32 UNIQUE ON CONFLICT REMOVE_DUPLICATES,\n"
      "  y int32 UNIQUE, z int32 UNIQUE, w int32 UNIQUE)\n"
      "CREATE UNIQUE INDEX ix_T_Y ON t (y) REPLICAS 2\n"
      "CREATE UNIQUE INDEX own_z ON T (Z)\n"
      "CREATE TABLE old (id uint32 PRIMARY KEY, a int32)\n"
      "CREATE INDEX ix_old ON old (a)\n"
      "DROP TABLE old\n"
      "CREATE TABLE old (id uint32 PRIMARY KEY, a int32)\n"
      "ALTER TABLE t DROP COLUMN w\n");
  ASSERT_EQ(model.Tables().size(), 2u);
  // A plain index on x does not stand in for x's UNIQUE constraint.
  EXPECT_EQ(IndexTexts(model.Tables()[0]),
            "INDEX early ON t (x); UNIQUE INDEX ix_T_Y ON t (y) REPLICAS 2; "
            "UNIQUE INDEX own_z ON T (Z); UNIQUE INDEX IX_t_x ON t (x); ");
  // The generated index takes over the conflict policy written in the column's UNIQUE clause.
  EXPECT_EQ(model.Tables()[0].Indexes()[3].OnConflict(), ConflictPolicy::RemoveDuplicates);
  EXPECT_EQ(IndexTexts(model.Tables()[1]), "");
}

TEST(SchemaModelBuilderTest, AlterColumnReplacesTheColumnInPlace) {
  // The first ALTER needs no ON NARROW, since int32 holds all values of uint16; the others lose
  // range or length and must name a policy.
  const SchemaModel model = SchemaModel::Build(
      "CREATE TABLE t (id uint32 PRIMARY KEY, a uint16 DEFAULT 7 NOT NULL, b int32,\n"
      "  s varbinary(64), n int32 RANGE(0, 9), c char[10])\n"
      "ALTER TABLE t ALTER a int32\n"
      "ALTER TABLE t ALTER B int16 ON NARROW WRAP\n"
      "ALTER TABLE t ALTER s varbinary(32) ON NARROW CLAMP\n"
      "ALTER TABLE t ALTER n int8 ON NARROW NULL\n"
      "ALTER TABLE t ALTER c char[5] ON NARROW CLAMP\n");
  const auto& columns = model.Tables()[0].Columns();
  // NOT NULL, the default and the range belong to the column and outlive a change of type; the
  // ALTER statement does not repeat them.
  EXPECT_EQ(columns[1].ToString(), "a Int32 NN");
  EXPECT_EQ(columns[1].DefaultValue(), "7");
  // The column keeps the spelling it was created with, although the ALTER wrote B.
  EXPECT_EQ(columns[2].ToString(), "b Int16");
  // A varbinary takes 8 bytes besides its content: 32 + 8 = 40.
  EXPECT_EQ(columns[3].ByteSize(), 40);
  EXPECT_EQ(columns[4].RangeMax(), 9.0);
  EXPECT_EQ(columns[5].ArrayLength(), 5);
}

TEST(SchemaModelBuilderTest, QueryKindsComeFromTheFirstWord) {
  // The word is matched in upper, lower or mixed case. A body that starts with a parenthesis, or
  // is empty, counts as Select.
  const SchemaModel model = SchemaModel::Build(
      "QUERY a   insert into t VALUES (1)\n"
      "QUERY b UPSERT INTO t VALUES (1)\n"
      "QUERY c update t SET x = 1\n"
      "QUERY d Delete FROM t\n"
      "QUERY e ( SELECT 1 )\n"
      "QUERY f;");
  std::string kinds;
  for (const QueryDef& query : model.Queries()) kinds += query.ToString() + "; ";
  EXPECT_EQ(kinds,
            "QUERY a (Insert); QUERY b (Upsert); QUERY c (Update); QUERY d (Delete); "
            "QUERY e (Select); QUERY f (Select); ");
  // Queries alone leave the version at 0, as they are not schema changes.
  EXPECT_EQ(model.Version(), 0);
  EXPECT_TRUE(model.Tables().empty());
}

struct ErrorCase {
  std::string text;
  // The complete message, including the "Line n: " prefix where the error carries one.
  std::string message;
};

constexpr char kT[] = "CREATE TABLE t (id uint32 PRIMARY KEY, a int32, b uint16 NOT NULL)\n";

TEST(SchemaModelBuilderTest, ReplayErrorsCarryTheStatementLine) {
  const std::string t = kT;
  // Names match regardless of case. A message spells the offending name as the statement does, but
  // a table that was found as it was created: ALTER TABLE T reports table 't'. In the ghost case
  // the index is checked before the table, so the message speaks of the index although the table
  // does not exist. ON NARROW must be present exactly when the change narrows: int32 to int16
  // without it fails, and so do int32 to int64 and int32 to int32 with it.
  const std::vector<ErrorCase> cases = {
      {"QUERY q SELECT 1\nCREATE TABLE t (id uint32 PRIMARY KEY)",
       "Line 2: QUERY definitions must appear at the end of the schema file."},
      {t + "CREATE TABLE T (id uint32 PRIMARY KEY)", "Line 2: Table 'T' already exists"},
      {t + "ALTER TABLE x ADD c int32", "Line 2: Table 'x' does not exist"},
      {t + "ALTER TABLE x EXPECT 3", "Line 2: Table 'x' does not exist"},
      {t + "ALTER TABLE x REPLICAS 3", "Line 2: Table 'x' does not exist"},
      {t + "ALTER TABLE x ALTER a int64", "Line 2: Table 'x' does not exist"},
      {t + "\nDROP TABLE x", "Line 3: Table 'x' does not exist"},
      {t + "ALTER TABLE t ADD A int8", "Line 2: Column 'A' already exists in table 't'"},
      {t + "ALTER TABLE T DROP COLUMN c", "Line 2: Column 'c' does not exist in table 't'"},
      {t + "ALTER TABLE t DROP COLUMN ID", "Line 2: Cannot drop PRIMARY KEY column 'ID'"},
      {"CREATE INDEX i ON ghost (a)\nALTER TABLE ghost DROP COLUMN A",
       "Line 2: Cannot drop column 'A' \u2014 it is used in an index"},
      {t + "CREATE INDEX i ON t (a)\nCREATE INDEX I ON t (b)", "Line 3: Index 'I' already exists"},
      {t + "DROP INDEX i", "Line 2: Index 'i' does not exist"},
      {t + "CREATE INDEX i ON t (a)\nDROP TABLE t\nCREATE TABLE t (id uint32 PRIMARY KEY)\n"
           "DROP INDEX i",
       "Line 5: Index 'i' does not exist"},
      {t + "ALTER TABLE t ALTER x int64", "Line 2: Column 'x' does not exist in table 't'"},
      {t + "ALTER TABLE t ALTER id uint64",
       "Line 2: Cannot change type of PRIMARY KEY column 'id'"},
      {t + "ALTER TABLE t ALTER a varbinary(4)",
       "Line 2: Cannot change between varbinary and other column types for column 'a'"},
      {t + "ALTER TABLE t ALTER a bool",
       "Line 2: Bool column type changes are not supported for column 'a'"},
      {t + "ALTER TABLE t ALTER a int16",
       "Line 2: Type change for column 'a' is a narrowing conversion \u2014 ON NARROW policy is "
       "required"},
      {t + "ALTER TABLE t ALTER a int64 ON NARROW CLAMP",
       "Line 2: Type change for column 'a' is not a narrowing conversion \u2014 ON NARROW is not "
       "needed here"},
      {t + "ALTER TABLE t ALTER a int32 ON NARROW WRAP",
       "Line 2: Type change for column 'a' is not a narrowing conversion \u2014 ON NARROW is not "
       "needed here"},
      {t + "ALTER TABLE t ALTER b uint8 ON NARROW NULL",
       "Line 2: ON NARROW NULL requires column 'b' to be nullable, but it is declared NOT NULL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildError(c.text), c.message) << c.text;
  }
}

TEST(SchemaModelBuilderTest, DefaultsMustBeLiteralsOfTheColumnType) {
  struct DefaultCase {
    // The column definition as it stands in CREATE TABLE, DEFAULT clause included.
    std::string column;
    bool accepted;
  };
  // Integers must be plain decimals within the type's range, so 256 fails for uint8 and 010 for
  // its leading zero. The 64-bit types take less than their full range: the lowest int64 and the
  // highest uint64 are refused. An array's default is checked like that of a single element. Sixty
  // nines exceed a float, whose limit is about 3.4e38, but not a double. A single char takes one
  // character or a small number, whereas char[8] takes free text, even ten characters of it. NULL
  // passes for a NOT NULL column as well.
  const std::vector<DefaultCase> cases = {
      {"c uint8 DEFAULT 255", true},
      {"c uint8 DEFAULT 256", false},
      {"c uint8 DEFAULT -1", false},
      {"c int8 DEFAULT -128", true},
      {"c int32 DEFAULT -2147483648", true},
      {"c int32 DEFAULT 2147483648", false},
      {"c int32 DEFAULT 010", false},
      {"c int32 DEFAULT 0", true},
      {"c int32 DEFAULT \"1); evil(\"", false},
      {"c int32 DEFAULT x", false},
      {"c int32 DEFAULT 1.5", false},
      {"c int32[4] DEFAULT 7", true},
      {"c int32[4] DEFAULT seven", false},
      {"c int64 DEFAULT 9223372036854775807", true},
      {"c int64 DEFAULT -9223372036854775808", false},
      {"c uint64 DEFAULT 18446744073709551615", false},
      {"c float DEFAULT -2.5", true},
      {"c float DEFAULT 3", true},
      {"c double DEFAULT 1.", true},
      {"c double DEFAULT \".5\"", true},
      {"c float DEFAULT \"1e5\"", false},
      {"c double DEFAULT nan", false},
      {"c float DEFAULT " + std::string(60, '9') + ".0", false},
      {"c double DEFAULT " + std::string(60, '9') + ".0", true},
      {"c bool DEFAULT TRUE", true},
      {"c bool DEFAULT false", true},
      {"c bool DEFAULT 1", true},
      {"c bool DEFAULT 2", false},
      {"c bool DEFAULT yes", false},
      {"c char DEFAULT x", true},
      {"c char DEFAULT 65", true},
      {"c char DEFAULT -1", true},
      {"c char DEFAULT 300", false},
      {"c char DEFAULT \"1x\"", false},
      {"c char DEFAULT \"-\"", false},
      {"c char[8] DEFAULT \"12 monkeys\"", true},
      {"c varbinary(4) DEFAULT abc", true},
      {"c int32 DEFAULT NULL", true},
      {"c int32 NOT NULL DEFAULT null", true},
  };
  for (const auto& c : cases) {
    const std::string text = "CREATE TABLE t (id uint32 PRIMARY KEY,\n " + c.column + ")";
    const std::string error = BuildError(text);
    if (c.accepted) {
      EXPECT_EQ(error, "(built)") << c.column;
    } else {
      // Just the start is compared, because the rest of the message depends on the column's type.
      EXPECT_TRUE(error.starts_with("Line 1: DEFAULT '")) << c.column << ": " << error;
    }
  }
  // 300 fits int32 but not int8, which ends at 127. The column keeps its default through the
  // ALTER, so the second text fails, and on the line of the ALTER, not that of the default.
  EXPECT_EQ(BuildError("CREATE TABLE t (id uint32 PRIMARY KEY, c int32 DEFAULT 300)"), "(built)");
  EXPECT_EQ(BuildError("CREATE TABLE t (id uint32 PRIMARY KEY, c int32 DEFAULT 300)\n"
                       "ALTER TABLE t ALTER c int8 ON NARROW CLAMP"),
            "Line 2: DEFAULT '300' of column 'c' in table 't' must be an integer literal from "
            "-128 to 127 for type Int8");
}

TEST(SchemaModelBuilderTest, SizesBeyond32BitsAreRefused) {
  // The largest row that fits: 2147483634 bytes and 8 for the varbinary, 4 for id and 1 beyond the
  // columns' own sizes make 2147483647.
  EXPECT_EQ(BuildError("CREATE TABLE t (id uint32 PRIMARY KEY,\n v varbinary(2147483634))"),
            "(built)");
  // 2147483640 + 8 = 2147483648, one byte over the limit for a single column, so the message names
  // the column and not the row.
  EXPECT_EQ(BuildError("CREATE TABLE t (id uint32 PRIMARY KEY,\n v varbinary(2147483640))"),
            "Line 1: Column 'v' in table 't' needs 2147483648 bytes; a column may hold at most "
            "2147483647 bytes");
  // Sizes are judged on the outcome of the replay: 268435456 elements of 8 bytes are one byte too
  // many, but the ALTER leaves just two elements, and the text builds.
  EXPECT_EQ(BuildError("CREATE TABLE t (id uint32 PRIMARY KEY, a uint64[268435456])\n"
                       "ALTER TABLE t ALTER a uint64[2] ON NARROW CLAMP"),
            "(built)");
  // Each array takes 1600000000 bytes and fits alone. Together with 4 bytes for id and 1 more they
  // make 3200000005, and the error falls on the ADD that brought the row over the limit.
  EXPECT_EQ(BuildError("CREATE TABLE t (id uint32 PRIMARY KEY, a int64[200000000])\n"
                       "ALTER TABLE t ADD b int64[200000000] NOT NULL"),
            "Line 2: Rows of table 't' need 3200000005 bytes; a row may hold at most 2147483647 "
            "bytes");
}

TEST(SchemaModelBuilderTest, UniqueColumnIndexNamesAreNotStolen) {
  EXPECT_EQ(BuildError("CREATE TABLE t (id uint32 PRIMARY KEY, c int32 UNIQUE)\n"
                       "CREATE INDEX ix_T_C ON t (c)"),
            "Line 1: Index 'ix_T_C' takes the name IX_t_c of the unique index for UNIQUE column "
            "'c' in table 't' but does not keep that column unique; rename it");
  // As a unique index on the same column it does the work of the generated one, and the shared
  // name is no conflict.
  EXPECT_EQ(BuildError("CREATE TABLE t (id uint32 PRIMARY KEY, c int32 UNIQUE)\n"
                       "CREATE UNIQUE INDEX ix_T_C ON t (c)"),
            "(built)");
  // Keys of exactly 32 bytes fit.
  EXPECT_EQ(BuildError("CREATE TABLE t (id uint64 PRIMARY KEY, c char[32] NOT NULL UNIQUE,\n"
                       " d char[22] NOT NULL, e bool)\nCREATE INDEX i ON t (d, e)"),
            "(built)");
}

// The lock covers the lines before the first one that begins with QUERY. A schema statement
// reaching past that line could be edited later without a violation, so the builder refuses it.
TEST(SchemaModelBuilderTest, SchemaStatementsMustLieInsideTheLockChain) {
  // A migration without a semicolon swallows the QUERY line after it.
  EXPECT_EQ(BuildError(std::string(kT) + "INSERT INTO t VALUES (1)\nQUERY q SELECT a FROM t"),
            "Line 2: This statement reaches line 3, where the append-only lock chain ends "
            "because the line begins with QUERY, so part of it would not be protected. End the "
            "statement with a semicolon before that line, or rephrase line 3 so that it does "
            "not begin with QUERY.");
  // A column named query at the start of a line ends the chain too.
  EXPECT_TRUE(BuildError("CREATE TABLE t (id uint32 PRIMARY KEY,\n  query int32)")
                  .starts_with("Line 1: This statement reaches line 2,"));
  EXPECT_TRUE(BuildError("/*\nQUERY ideas\n*/ CREATE TABLE t (id uint32 PRIMARY KEY)")
                  .starts_with("Line 3: This statement reaches line 2,"));
  // The semicolon ends the INSERT on its own line, so the chain may end at the next one.
  EXPECT_EQ(BuildError(std::string(kT) + "INSERT INTO t VALUES (1);\nQUERY q SELECT a FROM t\n"
                                         "query r SELECT b FROM t"),
            "(built)");
  // The word query inside a line does not end the chain; it has to begin the line.
  EXPECT_EQ(BuildError("CREATE TABLE t (id uint32 PRIMARY KEY, query int32)\nQUERY\tq SELECT 1"),
            "(built)");
  // Keys of exactly 32 bytes fit.
  EXPECT_EQ(BuildError("CREATE TABLE t (id uint64 PRIMARY KEY, c char[32] NOT NULL UNIQUE,\n"
                       " d char[22] NOT NULL, e bool)\nCREATE INDEX i ON t (d, e)"),
            "(built)");
}

// Validation stops at the first broken rule, so a text that breaks several shows their order: the
// table with two keys also repeats the column name b, and the count of keys is reported.
TEST(SchemaValidatorTest, ReportsTheFirstBrokenRule) {
  // A parent for the foreign-key cases: id can be referenced, and n is there to be refused as it
  // is not the primary key.
  const std::string p = "CREATE TABLE p (id uint32 PRIMARY KEY, n int32)\n";
  // A primary key counts as NOT NULL without saying so, which is why SET NULL on it is refused.
  // Generated indexes pass the same checks as written ones, hence the messages about IX_t_v and
  // IX_t_c. In a key a nullable column takes one byte more than its data: a nullable char[32]
  // needs 33. For the index on c and n the sum is 20 + 4 + 1 = 25, and the uint64 primary key adds
  // 8, which makes 33 again.
  const std::vector<ErrorCase> cases = {
      {"CREATE TABLE t ()", "Table 't' has no PRIMARY KEY column."},
      {"CREATE TABLE t (a uint8 PRIMARY KEY, b uint8 PRIMARY KEY, b int8)",
       "Table 't' has 2 PRIMARY KEY columns; exactly one is required."},
      {"CREATE TABLE t (v varbinary(8) PRIMARY KEY)",
       "PRIMARY KEY column 'v' in table 't' must be an integral type."},
      {"CREATE TABLE t (k char[4] PRIMARY KEY)",
       "PRIMARY KEY column 'k' in table 't' must be an integral type."},
      {"CREATE TABLE t (k uint32[2] PRIMARY KEY)",
       "PRIMARY KEY column 'k' in table 't' must not be an array."},
      {"CREATE TABLE t (Id uint32 PRIMARY KEY, x int8, id int8)",
       "Table 't' has duplicate column name 'id'."},
      {"CREATE TABLE t (id uint32 PRIMARY KEY, c char RANGE(1, 2))",
       "Column 'c' in 't': RANGE is only supported on numeric (integer and floating-point) types."},
      {"CREATE TABLE t (id uint32 PRIMARY KEY, c int32[3] RANGE(1, 2))",
       "Column 'c' in 't': RANGE is not supported on array columns."},
      {"CREATE TABLE t (id uint32 PRIMARY KEY, c int32 RANGE(5, 5))",
       "Column 'c' in 't': RANGE min must be less than max."},
      {"CREATE TABLE t (id uint32 PRIMARY KEY) REPLICAS 0",
       "Table 't' REPLICAS must be between 1 and 4, got 0."},
      {"CREATE TABLE t (id uint32 PRIMARY KEY) ALTER TABLE t REPLICAS 5",
       "Table 't' REPLICAS must be between 1 and 4, got 5."},
      {"CREATE TABLE t (id uint32 PRIMARY KEY, v varbinary(4) REFERENCES p(id))",
       "Column 'v' in 't': REFERENCES (foreign key) is not supported on varbinary columns."},
      {"CREATE TABLE t (id uint32 PRIMARY KEY, r uint32 REFERENCES Nope(id))",
       "Column 'r' in 't' references unknown table 'Nope'."},
      {p + "CREATE TABLE t (id uint32 PRIMARY KEY, r uint32 REFERENCES P(ID2))",
       "Column 'r' in 't' references unknown column 'ID2' in 'P'."},
      {p + "CREATE TABLE t (id uint32 PRIMARY KEY, r int32 REFERENCES P(N))",
       "Column 'r' in 't' must reference the PRIMARY KEY of 'P'."},
      {p + "CREATE TABLE t (id uint32 PRIMARY KEY, r uint16 REFERENCES P(ID))",
       "Column 'r' (UInt16) in 't' type must match referenced column 'id' (UInt32) in 'P'."},
      {p + "CREATE TABLE t (id uint32 PRIMARY KEY, r uint32[2] REFERENCES p(id))",
       "Column 'r' in 't' array length (2) must match referenced column 'id' in 'p' (0)."},
      {p + "CREATE TABLE t (id uint32 PRIMARY KEY, r uint32 NOT NULL REFERENCES p(id) ON DELETE "
           "SET NULL)",
       "Column 'r' in 't' is NOT NULL but uses ON DELETE SET NULL."},
      {"CREATE TABLE t (id uint32 PRIMARY KEY REFERENCES t(id) ON DELETE SET NULL)",
       "Column 'id' in 't' is NOT NULL but uses ON DELETE SET NULL."},
      {"CREATE TABLE t (id uint32 PRIMARY KEY)\nCREATE INDEX i ON t (id, Nope)",
       "Index 'i' references unknown column 'Nope' in table 't'."},
      {"CREATE TABLE t (id uint32 PRIMARY KEY, v varbinary(4))\nCREATE INDEX i ON t (V)",
       "Index 'i' cannot index varbinary column 'V' in table 't'."},
      {"CREATE TABLE t (id uint32 PRIMARY KEY, v varbinary(4) UNIQUE)",
       "Index 'IX_t_v' cannot index varbinary column 'v' in table 't'."},
      {"CREATE TABLE t (id uint32 PRIMARY KEY)\nCREATE INDEX i ON t (id) REPLICAS 5",
       "Index 'i' REPLICAS must be between 1 and 4, got 5."},
      {"CREATE TABLE t (id uint32 PRIMARY KEY)\nCREATE INDEX i ON t (id) REPLICAS 0",
       "Index 'i' REPLICAS must be between 1 and 4, got 0."},
      // A tree key holds 32 bytes: a unique key is the index key alone, a
      // non-unique one adds the primary key.
      {"CREATE TABLE t (id uint32 PRIMARY KEY, c char[32])\nCREATE UNIQUE INDEX Wide ON t (c)",
       "Index 'Wide' on table 't' has a key of 33 bytes; a tree key holds at most 32 bytes."},
      {"CREATE TABLE t (id uint64 PRIMARY KEY, c char[20] NOT NULL, n int32)\n"
       "CREATE INDEX Wide ON t (c, n)",
       "Index 'Wide' on table 't' has a key of 33 bytes (25 of its columns and 8 of the primary "
       "key); a tree key holds at most 32 bytes."},
      {"CREATE TABLE t (id uint32 PRIMARY KEY, c uint64[4] UNIQUE)",
       "Index 'IX_t_c' on table 't' has a key of 33 bytes; a tree key holds at most 32 bytes."},
      {"QUERY Q SELECT 1\nQUERY q SELECT 2", "Duplicate query name 'q'."},
      // Order: a table problem in the first table before a foreign-key problem
      // anywhere, and a foreign-key problem before an index problem.
      {"CREATE TABLE a (id uint32 PRIMARY KEY, r uint32 REFERENCES x(id))\n"
       "CREATE TABLE b (id uint32 PRIMARY KEY) REPLICAS 9",
       "Table 'b' REPLICAS must be between 1 and 4, got 9."},
      {"CREATE TABLE a (id uint32 PRIMARY KEY, r uint32 REFERENCES x(id))\n"
       "CREATE INDEX i ON a (nope)",
       "Column 'r' in 'a' references unknown table 'x'."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildError(c.text), c.message) << c.text;
  }
  // Values at the edge of the rules: 4 is the highest number of replicas for a table and for an
  // index, a range may mix a fraction with a whole number on a float, and a nullable column may
  // refer to its own table with SET NULL.
  EXPECT_EQ(BuildError("CREATE TABLE t (id uint32 PRIMARY KEY, f float RANGE(-1.5, 2),\n"
                       " p uint32 REFERENCES t(id) ON DELETE SET NULL) REPLICAS 4\n"
                       "CREATE INDEX i ON t (f) REPLICAS 4"),
            "(built)");
  // Keys of exactly 32 bytes fit.
  EXPECT_EQ(BuildError("CREATE TABLE t (id uint64 PRIMARY KEY, c char[32] NOT NULL UNIQUE,\n"
                       " d char[22] NOT NULL, e bool)\nCREATE INDEX i ON t (d, e)"),
            "(built)");
}

}  // namespace
}  // namespace quillmark::schema_model_builder_test
