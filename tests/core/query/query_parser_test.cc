/*
 * Parses single SQL statements and compares the resulting tree, mostly through its printed
 * canonical text, or the exact error message. Select and ParseError are the two ways in: the first
 * unwraps a SELECT from the parser's result, the second turns a refusal into a string, and both
 * name the query "q", which is why expected errors start with "Query 'q': ". The printed text puts
 * parentheses around every operator, so comparing it also checks precedence and grouping. Messages
 * are compared in full, so rewording one in the parser means changing it here too.
 */
#include "core/query/query_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/query/query_parse_exception.h"
#include "core/schema/schema_parse_exception.h"

namespace quillmark::query_parser_test {
namespace {

// Parse returns a variant with one alternative per statement kind. std::get throws
// std::bad_variant_access if the text isn't a SELECT, which fails the calling test.
std::shared_ptr<const ParsedSelectQuery> Select(const std::string& text) {
  return std::get<std::shared_ptr<const ParsedSelectQuery>>(QueryParser::Parse("q", text));
}

// Returns "no error" when parsing succeeds, so a test expecting a message fails with a readable
// difference. Only QueryParseException is caught here; an unrelated exception escapes and fails
// the test.
std::string ParseError(const std::string& text) {
  try {
    QueryParser::Parse("q", text);
  } catch (const QueryParseException& error) {
    // The exception carries the query name as a field besides having it in the message, so every
    // expected failure checks both.
    EXPECT_EQ(error.QueryName, "q");
    return error.what();
  }
  return "no error";
}

// Fixes the printed form that the other tests rely on: one pair of parentheses per binary operator
// or NOT, none for a plain column or literal.
TEST(QueryParserTest, ExpressionsPrintTheirCanonicalText) {
  struct Case {
    // Only the condition; the loop puts "SELECT a FROM t WHERE " in front of it.
    const char* where;
    const char* text;
  };
  // BETWEEN turns into two comparisons joined by AND, and IS NULL prints as a binary operator
  // whose right side is null. Operators written with a space inside, such as "> =", are read as
  // one, while <> and != keep their own spelling. In a + b * c - d % 2 / 3 the products and the
  // modulo bind first and equal ranks group from the left, giving ((a + (b * c)) - ((d % 2) / 3)).
  // A parameter prints its type but not its length, so varbinary(8) becomes VarBinary.
  const Case cases[] = {
      {"x BETWEEN 1 AND 5", "((x >= 1) AND (x <= 5))"},
      {"x IS NOT NULL", "(x IS NOT NULL null)"},
      {"x is null", "(x IS NULL null)"},
      {"NOT a = 1 AND b = 2", "((NOT (a = 1)) AND (b = 2))"},
      {"o.total > = @min int64", "(o.total >= @min Int64)"},
      {"a < > 1 OR a ! = 2 OR a < = 3", "(((a <> 1) OR (a != 2)) OR (a <= 3))"},
      {"name NOT LIKE \"ab%\"", "(name NOT LIKE \"ab%\")"},
      {"a IN b", "(a IN b)"},
      {"a NOT IN b", "(a NOT IN b)"},
      {"a + b * c - d % 2 / 3 = -3", "(((a + (b * c)) - ((d % 2) / 3)) = -3)"},
      {"flag = True AND other = FALSE AND v = NuLL",
       "(((flag = true) AND (other = false)) AND (v = null))"},
      {"(a = 1 OR b = 2) AND c = 1.5", "(((a = 1) OR (b = 2)) AND (c = 1.5))"},
      {"@id uint32 = id", "(@id UInt32 = id)"},
      {"@tag varbinary(8) = tag", "(@tag VarBinary = tag)"},
  };
  for (const Case& c : cases) {
    const auto select = Select(std::string("SELECT a FROM t WHERE ") + c.where);
    EXPECT_EQ(select->Where->ToString(), c.text) << c.where;
  }
  const auto items = Select("SELECT COUNT(*), SUM(o.total) AS total, RANK(), f(a, 1), * FROM t");
  // Must be fatal, because the items are indexed below.
  ASSERT_EQ(items->SelectItems.size(), 5u);
  EXPECT_EQ(items->SelectItems[0]->ToString(), "COUNT(*)");
  EXPECT_EQ(items->SelectItems[1]->ToString(), "SUM(o.total) AS total");
  EXPECT_EQ(items->SelectItems[2]->ToString(), "RANK()");
  EXPECT_EQ(items->SelectItems[3]->ToString(), "f(a, 1)");
  // Compares pointers: every * is the one shared StarExpr, whether it is a select item or the
  // argument of COUNT.
  EXPECT_EQ(items->SelectItems[4], StarExpr::Instance());
  EXPECT_EQ(items->SelectItems[0]->As<FunctionCallExpr>()->Args[0], StarExpr::Instance());
}

// NOT takes the whole comparison after it but stops before AND and OR, and it may follow AND, OR,
// an opening parenthesis or another NOT.
TEST(QueryParserTest, NotNegatesTheOperandAfterItWhereverAnOperandStands) {
  struct Case {
    const char* where;
    const char* text;
  };
  // In x NOT BETWEEN 1 AND 5 AND a = 1 the first AND belongs to BETWEEN and only the second joins
  // conditions. NOT BETWEEN becomes a NOT around the two comparisons, while NOT LIKE stays a
  // single operator; NOT in front of c LIKE "x%" is a separate node. The upper bound of BETWEEN
  // may be a sum, as in a + 1.
  const Case cases[] = {
      {"a = 1 AND NOT (b = 1)", "((a = 1) AND (NOT (b = 1)))"},
      {"a = 1 or not b = 1", "((a = 1) OR (NOT (b = 1)))"},
      {"a = 1 AND NOT (b)", "((a = 1) AND (NOT b))"},
      {"NOT (a = 1 OR b = 1) AND NOT c LIKE \"x%\"",
       "((NOT ((a = 1) OR (b = 1))) AND (NOT (c LIKE \"x%\")))"},
      {"a = 1 AND NOT NOT b = 1", "((a = 1) AND (NOT (NOT (b = 1))))"},
      {"(NOT a = 1) OR NOT x BETWEEN 1 AND 2", "((NOT (a = 1)) OR (NOT ((x >= 1) AND (x <= 2))))"},
      {"x NOT BETWEEN 1 AND 5 AND a = 1", "((NOT ((x >= 1) AND (x <= 5))) AND (a = 1))"},
      {"NOT x not between @lo int32 AND a + 1", "(NOT (NOT ((x >= @lo Int32) AND (x <= (a + 1)))))"},
      {"a NOT LIKE \"x\" AND b IS NOT NULL", "((a NOT LIKE \"x\") AND (b IS NOT NULL null))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Select(std::string("SELECT a FROM t WHERE ") + c.where)->Where->ToString(), c.text)
        << c.where;
  }
  std::string deep = "a = 1 AND ";
  // Three hundred NOTs pass the limit of 256 levels without a single parenthesis, so each NOT has
  // to count as a level.
  for (int i = 0; i < 300; ++i) deep += "NOT ";
  EXPECT_EQ(ParseError("SELECT a FROM t WHERE " + deep + "b = 1"),
            "Query 'q': Expression is nested too deeply (more than 256 levels)");
}

// Read from the left or as SQL reads it, a level that mixes AND and OR
// selects other rows: the writer says which grouping is meant.
TEST(QueryParserTest, AndBesideOrWithoutParenthesesIsRefusedWithBothGroupings) {
  struct Case {
    const char* text;
    // The suggestion that groups neighbouring OR terms first. For a = 1 OR b = 1 AND c = 1 it is
    // (a = 1 OR b = 1) AND c = 1.
    const char* grouped_or;
    // The suggestion that groups AND terms first, as SQL precedence does: a = 1 OR (b = 1 AND c =
    // 1).
    const char* grouped_and;
  };
  // The suggestions are the written condition with parentheses added, tidied on the way: "> ="
  // becomes >= and a lower-case and becomes AND, while types such as uint32 and char[8] stay as
  // written. The AND inside BETWEEN isn't a joining AND and gets no parentheses of its own. When
  // the mix sits inside parentheses, only that inner level is quoted. ON, HAVING, UPDATE and
  // DELETE conditions follow the same rule.
  const Case cases[] = {
      {"SELECT a FROM t WHERE a = 1 OR b = 1 AND c = 1", "(a = 1 OR b = 1) AND c = 1",
       "a = 1 OR (b = 1 AND c = 1)"},
      {"SELECT a FROM t WHERE a = 1 and b = 1 or c = 1", "a = 1 AND (b = 1 OR c = 1)",
       "(a = 1 AND b = 1) OR c = 1"},
      {"SELECT a FROM t WHERE a > = 1 AND b ! = 1 OR c < > 1 AND t.s = \"x\" OR "
       "d = @p uint32 AND s = @n char[8] AND NOT COUNT(*) < = 2",
       "a >= 1 AND (b != 1 OR c <> 1) AND (t.s = \"x\" OR d = @p uint32) AND s = @n char[8] AND "
       "NOT COUNT(*) <= 2",
       "(a >= 1 AND b != 1) OR (c <> 1 AND t.s = \"x\") OR (d = @p uint32 AND s = @n char[8] AND "
       "NOT COUNT(*) <= 2)"},
      {"SELECT a FROM t WHERE x BETWEEN 1 AND 2 OR (a = 1 OR b = 1) AND NOT (c = 1)",
       "(x BETWEEN 1 AND 2 OR (a = 1 OR b = 1)) AND NOT (c = 1)",
       "x BETWEEN 1 AND 2 OR ((a = 1 OR b = 1) AND NOT (c = 1))"},
      {"SELECT a FROM t WHERE (a = 1 OR b = 1 AND c = 1)", "(a = 1 OR b = 1) AND c = 1",
       "a = 1 OR (b = 1 AND c = 1)"},
      {"SELECT a FROM t JOIN u ON t.a = u.a AND t.b = 1 OR u.c = 2",
       "t.a = u.a AND (t.b = 1 OR u.c = 2)", "(t.a = u.a AND t.b = 1) OR u.c = 2"},
      {"SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) > 1 OR a = 1 AND a = 2",
       "(COUNT(*) > 1 OR a = 1) AND a = 2", "COUNT(*) > 1 OR (a = 1 AND a = 2)"},
      {"UPDATE t SET a = 1 WHERE a = 1 OR b = 2 AND c = 3", "(a = 1 OR b = 2) AND c = 3",
       "a = 1 OR (b = 2 AND c = 3)"},
      {"DELETE FROM t WHERE a = 1 AND b = 2 OR c = 3", "a = 1 AND (b = 2 OR c = 3)",
       "(a = 1 AND b = 2) OR c = 3"},
  };
  // The message is put together from both groupings, so each case checks the fixed wording and the
  // two suggestions at once.
  for (const Case& c : cases) {
    EXPECT_EQ(ParseError(c.text),
              std::string("Query 'q': AND and OR must be grouped with parentheses: write '") +
                  c.grouped_or + "' or, as SQL reads it, '" + c.grouped_and + "'")
        << c.text;
  }
  // Each level may use one of them: parentheses make the levels.
  EXPECT_EQ(Select("SELECT a FROM t WHERE (a = 1 OR b = 1) AND c = 1 AND (d = 1 OR (e = 1 AND f = 1))")
                ->Where->ToString(),
            "((((a = 1) OR (b = 1)) AND (c = 1)) AND ((d = 1) OR ((e = 1) AND (f = 1))))");
  // Two BETWEENs joined by OR are accepted: their inner ANDs don't count as mixing with the OR.
  EXPECT_EQ(Select("SELECT a FROM t WHERE x BETWEEN 1 AND 2 OR y BETWEEN 3 AND 4")->Where->ToString(),
            "(((x >= 1) AND (x <= 2)) OR ((y >= 3) AND (y <= 4)))");
}

// Names the parser knows are matched in any letter case and stored in upper case, so later
// comparisons can use one spelling. The unknown f keeps the case it was written in.
TEST(QueryParserTest, TheGeneratorsFunctionsAreNamedInUpperCaseOthersAsWritten) {
  const auto select =
      Select("SELECT count(*), Sum(a), coalesce(a, 1), row_number(), Rank(), avg(a), f(a) FROM t");
  std::vector<std::string> texts;
  for (const auto& item : select->SelectItems) texts.push_back(item->ToString());
  EXPECT_EQ(texts, (std::vector<std::string>{"COUNT(*)", "SUM(a)", "COALESCE(a, 1)", "ROW_NUMBER()",
                                             "RANK()", "AVG(a)", "f(a)"}));
}

// The tested expression x occurs in both comparisons made from BETWEEN, and both must point to the
// same node instead of holding two equal copies.
TEST(QueryParserTest, BetweenSharesTheTestedNode) {
  const auto select = Select("SELECT a FROM t WHERE x BETWEEN 1 AND 10");
  const auto* both = select->Where->As<BinaryExpr>();
  ASSERT_NE(both, nullptr);
  // Compares the pointers, not the printed text; two separate nodes for x would print alike and
  // still fail here.
  EXPECT_EQ(both->Left->As<BinaryExpr>()->Left, both->Right->As<BinaryExpr>()->Left);
}

// A string keeps its quotes and -3 is printed with its sign, while the keyword True is printed in
// lower case.
TEST(QueryParserTest, LiteralsKeepTheirWrittenForm) {
  const auto ok = Select("SELECT a FROM t WHERE s = \"abc\" AND n = -3 AND b = True");
  EXPECT_EQ(ok->Where->ToString(), "(((s = \"abc\") AND (n = -3)) AND (b = true))");
}

// TOP 5 and LIMIT 5 are two spellings of one limit, so code that reads the tree has one field to
// look at. The limit may also be a typed parameter.
TEST(QueryParserTest, TopAndLimitFillTheSameField) {
  const auto top = Select("SELECT TOP 5 a FROM t");
  const auto limit = Select("SELECT a FROM t LIMIT 5");
  EXPECT_EQ(top->Limit->ToString(), "5");
  EXPECT_EQ(limit->Limit->ToString(), "5");
  EXPECT_EQ(Select("SELECT a FROM t LIMIT @n uint32")->Limit->ToString(), "@n UInt32");
}

// The first SELECT owns the chain and lists the later ones in UnionBranches, with no nesting. In
// standard SQL a final ORDER BY sorts the whole union, so it is moved from the last statement to
// the first.
TEST(QueryParserTest, UnionChainsAreFlatAndTheLastOrderByMovesToTheFirstStatement) {
  const auto chain =
      Select("SELECT a FROM t UNION ALL SELECT a FROM u UNION SELECT a FROM v ORDER BY a DESC");
  // One plain UNION is enough to make the chain distinct, even though its first link is UNION ALL.
  // A chain of UNION ALL alone, checked further down, is not distinct.
  EXPECT_TRUE(chain->UnionDistinct);
  ASSERT_EQ(chain->UnionBranches.size(), 2u);
  ASSERT_EQ(chain->OrderBy.size(), 1u);
  EXPECT_TRUE(chain->OrderBy[0].Descending);
  // Branches must not carry chain data of their own, or the sort and the duplicate removal could
  // be applied a second time.
  for (const auto& branch : chain->UnionBranches) {
    EXPECT_TRUE(branch->OrderBy.empty());
    EXPECT_TRUE(branch->UnionBranches.empty());
    EXPECT_FALSE(branch->UnionDistinct);
  }
  EXPECT_FALSE(Select("SELECT a FROM t UNION ALL SELECT a FROM u")->UnionDistinct);

  // Only the ORDER BY moves. A LIMIT written after it stays on the last branch, so whoever reads
  // the limit of a union has to look there and not at the first statement.
  const auto limited = Select("SELECT a FROM t UNION SELECT a FROM u ORDER BY a LIMIT 3");
  EXPECT_EQ(limited->OrderBy.size(), 1u);
  EXPECT_EQ(limited->Limit, nullptr);
  EXPECT_EQ(limited->UnionBranches[0]->Limit->ToString(), "3");

  // An ORDER BY of a middle statement stays where it was written.
  const auto middle =
      Select("SELECT a FROM t UNION SELECT a FROM u ORDER BY a UNION SELECT a FROM v");
  // Here the last statement has no ORDER BY, so nothing is moved to the first one.
  EXPECT_TRUE(middle->OrderBy.empty());
  EXPECT_EQ(middle->UnionBranches[0]->OrderBy.size(), 1u);
}

// Parameters are matched without regard to letter case, so @id and @ID count once, and the four
// entries are id, name, code and blob in order of first use.
TEST(QueryParserTest, ParametersAreCollectedOnceAndSharedByEveryBranch) {
  const auto select = Select(
      "SELECT a FROM t WHERE id = @id uint32 OR id = @ID uint32 "
      "UNION SELECT a FROM u WHERE n = @name char AND c = @code char[16] AND b = @blob "
      "varbinary(64)");
  ASSERT_EQ(select->Parameters.size(), 4u);
  // The first spelling gives the name, without the @ sign.
  EXPECT_EQ(select->Parameters[0].Name(), "id");
  EXPECT_EQ(select->Parameters[0].Type(), QuillType::UInt32);
  // A char without brackets has length 1; char[16] and varbinary(64) bring their own lengths,
  // checked next.
  EXPECT_EQ(select->Parameters[1].ArrayLength(), 1);
  EXPECT_EQ(select->Parameters[2].ArrayLength(), 16);
  EXPECT_EQ(select->Parameters[3].ArrayLength(), 64);
  // The branch lists all four parameters, including id, which only the first SELECT uses.
  // Positions in the list therefore mean the same in every statement of the union.
  EXPECT_EQ(select->UnionBranches[0]->Parameters.size(), 4u);
  // The expression node keeps the spelling used at that place, so @ID still prints as written
  // although the collected parameter is called id.
  EXPECT_EQ(select->Where->As<BinaryExpr>()->Right->As<BinaryExpr>()->Right->ToString(),
            "@ID UInt32");
}

// Without AS, a word such as WHERE or ORDER after the table name starts the next clause and isn't
// taken as an alias. After AS the next word is the alias even if it is reserved, as in AS where.
TEST(QueryParserTest, AliasesStopAtReservedWordsAndTypeNames) {
  struct Case {
    const char* text;
    std::optional<std::string> alias;
  };
  const Case cases[] = {
      {"SELECT a FROM orders o", "o"},
      {"SELECT a FROM orders WHERE a = 1", std::nullopt},
      {"SELECT a FROM orders AS where", "where"},
      {"SELECT a FROM orders ORDER BY a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Select(c.text)->FromAlias, c.alias) << c.text;
}

// One statement with every join spelling. INNER and OUTER are optional words that don't change the
// type, and the alias cc is picked up between the table name and ON.
TEST(QueryParserTest, JoinClausesTakeTheirTypeAliasAndCondition) {
  const auto select = Select(
      "SELECT a.x FROM a JOIN b ON a.id = b.a_id INNER JOIN c cc ON cc.id = a.id "
      "LEFT OUTER JOIN d ON d.id = a.id RIGHT JOIN e ON e.id = a.id FULL JOIN f ON f.id = a.id "
      "CROSS JOIN g");
  // Must be fatal, because the loop and the checks below index six joins.
  ASSERT_EQ(select->Joins.size(), 6u);
  // CROSS JOIN has no type of its own: it is the last Inner here, and its missing condition is
  // filled with the literal 1, which is true for every pair of rows.
  const JoinType types[] = {JoinType::Inner, JoinType::Inner, JoinType::Left,
                            JoinType::Right, JoinType::Full,  JoinType::Inner};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(select->Joins[i].JoinType, types[i]) << i;
  EXPECT_EQ(select->Joins[1].Alias, "cc");
  EXPECT_EQ(select->Joins[5].On->ToString(), "1");
}

// Each std::get names the statement type expected, so a text parsed as another kind throws instead
// of passing.
TEST(QueryParserTest, WriteStatements) {
  const auto insert = std::get<std::shared_ptr<const ParsedInsertQuery>>(
      QueryParser::Parse("q", "INSERT INTO t (a, b) VALUES (@a uint8, \"x\")"));
  EXPECT_EQ(insert->Table, "t");
  EXPECT_EQ(insert->Columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(insert->Values[1]->ToString(), "\"x\"");
  // Only @a is a parameter; the string "x" is kept as a literal value.
  EXPECT_EQ(insert->Parameters.size(), 1u);
  // UPSERT takes the table name directly, without INTO.
  const auto upsert = std::get<std::shared_ptr<const ParsedUpsertQuery>>(
      QueryParser::Parse("q", "UPSERT t (a) VALUES (1)"));
  EXPECT_EQ(upsert->Values[0]->ToString(), "1");
  const auto update = std::get<std::shared_ptr<const ParsedUpdateQuery>>(
      QueryParser::Parse("q", "UPDATE t SET a = 1, b = @b int8 WHERE id = 3"));
  EXPECT_EQ(update->Assignments.size(), 2u);
  EXPECT_EQ(update->Assignments[1].Value->ToString(), "@b Int8");
  EXPECT_EQ(update->Where->ToString(), "(id = 3)");
  const auto del =
      std::get<std::shared_ptr<const ParsedDeleteQuery>>(QueryParser::Parse("q", "delete from t"));
  // A DELETE without WHERE has a null condition, which stands for every row, so code that reads
  // Where must test for null first. The text also shows that keywords may be in lower case.
  EXPECT_EQ(del->Where, nullptr);
}

// One row per refusal, each with its full message. For unsupported SQL the message says what to
// write instead where there is an alternative, and that advice is part of what is checked.
TEST(QueryParserTest, EveryErrorHasItsMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Limits are tested at their edges: array length 0 and 65536 fall just outside 1 to 65535, and a
  // varbinary size of 3000000000 doesn't fit a signed 32-bit integer. Repeated parameters must
  // agree in type and length, so char (length 1) and char[2] conflict, and the message uses the
  // later spelling, @ID. In a chained comparison only the part up to the second comparison is
  // quoted, so the trailing IS NULL is left out, and a BETWEEN counts as one comparison.
  const Case cases[] = {
      {"WITH x AS (SELECT a FROM t) SELECT a FROM x", "CTEs are not supported"},
      {"MERGE t", "Expected SELECT, UPSERT, INSERT, UPDATE or DELETE, got 'MERGE'"},
      {"(SELECT a FROM t)", "Expected SELECT, UPSERT, INSERT, UPDATE or DELETE, got ''"},
      {"", "Expected SELECT, UPSERT, INSERT, UPDATE or DELETE, got ''"},
      {"SELECT a FROM (SELECT a FROM t)", "Subqueries in FROM clauses are not supported"},
      {"SELECT a FROM t JOIN (SELECT a FROM u) ON 1 = 1",
       "Subqueries in JOIN clauses are not supported"},
      {"SELECT a FROM t WHERE a = (SELECT b FROM u)", "Subqueries are not supported"},
      {"SELECT TOP 3 a FROM t LIMIT 3", "SELECT cannot specify both TOP and LIMIT"},
      {"SELECT lag(a) FROM t", "Window function 'LAG' is not supported"},
      {"SELECT LEAD(a) FROM t", "Window function 'LEAD' is not supported"},
      {"SELECT RANK() OVER (ORDER BY a) FROM t",
       "OVER clauses (including PARTITION BY) are not supported"},
      {"SELECT a FROM t WHERE a = ,", "Unexpected token Comma ',' in expression"},
      {"SELECT a FROM t WHERE a = @x",
       "Parameter @x must be followed by a type (e.g. uint32), got ''"},
      {"SELECT a FROM t WHERE a = @x text",
       "Parameter @x must be followed by a type (e.g. uint32), got 'text'"},
      {"SELECT a FROM t WHERE a = @x varbinary(n)", "Expected integer for varbinary size"},
      {"SELECT a FROM t WHERE a = @x varbinary(0)",
       "Invalid varbinary size '0': must be a positive integer"},
      {"SELECT a FROM t WHERE a = @x varbinary(3000000000)",
       "Invalid varbinary size '3000000000': must be a positive integer"},
      {"SELECT a FROM t WHERE a = @x varbinary 4", "Expected LeftParen but got IntLiteral '4'"},
      {"SELECT a FROM t WHERE a = @v uint8[x]", "Expected integer for array length"},
      {"SELECT a FROM t WHERE a = @v uint8[0]",
       "Invalid array length '0': must be between 1 and 65535"},
      {"SELECT a FROM t WHERE a = @v uint8[65536]",
       "Invalid array length '65536': must be between 1 and 65535"},
      {"SELECT a FROM t WHERE a = @id uint32 OR b = @ID uint64",
       "Parameter '@ID' is declared with conflicting types."},
      {"SELECT a FROM t WHERE a = @c char OR b = @c char[2]",
       "Parameter '@c' is declared with conflicting types."},
      {"SELECT a t", "Expected 'FROM' but got 't'"},
      {"SELECT a FROM t GROUP a", "Expected 'BY' but got 'a'"},
      {"SELECT a FROM t WHERE a IS 5", "Expected 'NULL' but got '5'"},
      {"SELECT a FROM 5", "Expected identifier but got IntLiteral '5'"},
      {"SELECT COUNT(*, x) FROM t", "Expected RightParen but got Comma ','"},
      {"SELECT a FROM t WHERE x IN (1, 2)", "Expected RightParen but got Comma ','"},
      {"INSERT INTO t a VALUES (1)", "Expected LeftParen but got Identifier 'a'"},
      {"UPDATE t SET a 1", "Expected Equals but got IntLiteral '1'"},
      {"SELECT * AS x FROM t", "Expected 'FROM' but got 'AS'"},
      {"SELECT t.* FROM t", "Expected identifier but got Asterisk '*'"},
      {"SELECT a FROM t LIMIT 3 OFFSET 6",
       "LIMIT with an offset (LIMIT n OFFSET m, LIMIT m, n) is not supported: to read on, select "
       "the rows after the last one read with WHERE"},
      {"SELECT a FROM t ORDER BY a LIMIT 6, 3",
       "LIMIT with an offset (LIMIT n OFFSET m, LIMIT m, n) is not supported: to read on, select "
       "the rows after the last one read with WHERE"},
      {"SELECT a FROM t WHERE s NOT LIKE \"a!%\" ESCAPE \"!\"",
       "LIKE ... ESCAPE is not supported: % and _ in a pattern always match any bytes and one "
       "byte"},
      {"SELECT count(DISTINCT a) FROM t",
       "COUNT(DISTINCT ...) is not supported: no pipeline keeps the values it has seen; a GROUP "
       "BY of the column gives each value once"},
      {"DELETE FROM t WHERE ts < @c uint32 ORDER BY ts",
       "DELETE ... ORDER BY is not supported: DELETE removes every row its WHERE matches; narrow "
       "the WHERE to remove fewer rows"},
      {"DELETE FROM t LIMIT 10",
       "DELETE ... LIMIT is not supported: DELETE removes every row its WHERE matches; narrow the "
       "WHERE to remove fewer rows"},
      {"SELECT a FROM t WHERE a = b = c",
       "Comparisons cannot be chained: 'a = b = c'; write '(a = b) = c' to compare the result of "
       "'a = b' (1 or 0), or join two comparisons with AND"},
      {"SELECT a FROM t WHERE x BETWEEN 1 AND 2 <> y IS NULL",
       "Comparisons cannot be chained: 'x BETWEEN 1 AND 2 <> y'; write '(x BETWEEN 1 AND 2) <> y' "
       "to compare the result of 'x BETWEEN 1 AND 2' (1 or 0), or join two comparisons with AND"},
      {"DELETE FROM t WHERE a < 1 IS NOT NULL",
       "Comparisons cannot be chained: 'a < 1 IS NOT NULL'; write '(a < 1) IS NOT NULL' to "
       "compare the result of 'a < 1' (1 or 0), or join two comparisons with AND"},
      {"UPDATE t SET a = 1 WHERE b = 2 LIMIT 1",
       "UPDATE ... LIMIT is not supported: UPDATE changes every row its WHERE matches; narrow the "
       "WHERE to change fewer rows"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseError(c.text), std::string("Query 'q': ") + c.message) << c.text;
  }
}

TEST(QueryParserTest, TextAfterTheStatementIsRefused) {
  // Dropping it would turn a misspelt WHERE into a DELETE of every row.
  struct Case {
    const char* text;
    const char* message;
  };
  // NOT after a column is used only when LIKE, IN or BETWEEN follows; in a NOT b it is left over.
  // In a-1 the lexer reads -1 as one literal, so no subtraction is formed and the -1 remains as
  // surplus text.
  const Case cases[] = {
      {"DELETE FROM reading WERE ts < @c uint32",
       "Unexpected token Identifier 'WERE' after the end of the statement"},
      {"SELECT a FROM t WHERE a NOT b",
       "Unexpected token Identifier 'NOT' after the end of the statement"},
      {"SELECT a FROM t WHERE n = a-1",
       "Unexpected token IntLiteral '-1' after the end of the statement"},
      {"SELECT a FROM t)", "Unexpected token RightParen ')' after the end of the statement"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseError(c.text), std::string("Query 'q': ") + c.message) << c.text;
  }
}

// Expressions are handled recursively, so input of unlimited depth could exhaust the stack and end
// the process. The limit of 256 levels turns that into an ordinary error, and three differently
// shaped inputs must all meet it.
TEST(QueryParserTest, DeepNestingIsRefusedNotOverflowed) {
  const std::string too_deep = std::string(5000, '(') + "a = 1" + std::string(5000, ')');
  const std::string message = "Query 'q': Expression is nested too deeply (more than 256 levels)";
  EXPECT_EQ(ParseError("SELECT a FROM t WHERE " + too_deep), message);
  // This text looks flat, but AND groups from the left, so each further term puts the earlier ones
  // a level deeper: 5001 comparisons give a tree about 5000 levels deep.
  std::string chain = "a = 1";
  for (int i = 0; i < 5000; ++i) chain += " AND a = 1";
  EXPECT_EQ(ParseError("SELECT a FROM t WHERE " + chain), message);
  // Nested calls in the select list show that the limit holds outside WHERE too.
  std::string calls = "a";
  for (int i = 0; i < 5000; ++i) calls = "f(" + calls + ")";
  EXPECT_EQ(ParseError("SELECT " + calls + " FROM t"), message);
  // Depth within the bound still parses.
  const std::string fine = std::string(100, '(') + "a = 1" + std::string(100, ')');
  // A hundred pairs of parentheses leave no trace in the tree: they only group, so the text is the
  // same as for a = 1 alone.
  EXPECT_EQ(Select("SELECT a FROM t WHERE " + fine)->Where->ToString(), "(a = 1)");
}

// The lexer can't read #, and its SchemaParseException reaches the caller without being rewrapped
// with the query name. Code that calls Parse must be ready for this type as well as for
// QueryParseException.
TEST(QueryParserTest, LexerErrorsPassOnAsTheLexersOwn) {
  EXPECT_THROW(QueryParser::Parse("q", "SELECT a FROM t WHERE a = #"), SchemaParseException);
}

}  // namespace
}  // namespace quillmark::query_parser_test
