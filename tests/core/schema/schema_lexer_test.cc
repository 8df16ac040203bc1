/*
 * Pins down how schema text is split into tokens and which line a token or an error carries. Lex
 * writes the token list as one string, so a case is just an input and its expected text, and a
 * failure shows the whole list. Characters that start no token, and strings left open, are tested
 * apart through the message of the exception.
 */
#include "core/schema/schema_lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/schema/schema_parse_exception.h"

namespace quillmark::schema_lexer_test {
namespace {

// Tokens as "[Kind 'text' Ln]" joined by blanks, Eof included.
std::string Lex(std::string_view text) {
  std::string out;
  for (const Token& token : SchemaLexer(text).Tokenize()) {
    if (!out.empty()) out += ' ';
    out += token.ToString();
  }
  return out;
}

struct LexCase {
  std::string text;
  // Ends with the Eof token, whose line is the one where the text ends, after a final newline too.
  std::string tokens;
};

TEST(SchemaLexerTest, SplitsTextIntoTokens) {
  // A minus right before a digit joins the number, so a-1 has no Minus token, while a plus stays
  // apart. Two minus signs open a comment, which leaves --1 empty. There is no exponent: 1e5 is 1
  // and the name e5. Line feeds alone raise the line number; a lone carriage return, U+2028 and
  // U+0085 separate tokens on the same line.
  const std::vector<LexCase> cases = {
      {"", "[Eof '' L1]"},
      {"  -- only a comment\n/* and a\nblock */ // line\n", "[Eof '' L4]"},
      {"a-1", "[Identifier 'a' L1] [IntLiteral '-1' L1] [Eof '' L1]"},
      {"a - 1", "[Identifier 'a' L1] [Minus '-' L1] [IntLiteral '1' L1] [Eof '' L1]"},
      {"--1", "[Eof '' L1]"},
      {"1.", "[FloatLiteral '1.' L1] [Eof '' L1]"},
      {".5", "[Dot '.' L1] [IntLiteral '5' L1] [Eof '' L1]"},
      {"1.5.2", "[FloatLiteral '1.5' L1] [Dot '.' L1] [IntLiteral '2' L1] [Eof '' L1]"},
      {"1e5", "[IntLiteral '1' L1] [Identifier 'e5' L1] [Eof '' L1]"},
      {"-2.50", "[FloatLiteral '-2.50' L1] [Eof '' L1]"},
      {"+1", "[Plus '+' L1] [IntLiteral '1' L1] [Eof '' L1]"},
      {"\"two\nlines\" x", "[StringLiteral 'two\nlines' L1] [Identifier 'x' L2] [Eof '' L2]"},
      {"a /* never closed\n b", "[Identifier 'a' L1] [Eof '' L2]"},
      {"a\r\nb\r\n", "[Identifier 'a' L1] [Identifier 'b' L2] [Eof '' L3]"},
      {"a\rb", "[Identifier 'a' L1] [Identifier 'b' L1] [Eof '' L1]"},
      {"SELECT select Select",
       "[Identifier 'SELECT' L1] [Identifier 'select' L1] [Identifier 'Select' L1] [Eof '' L1]"},
      {"_x9 t_1", "[Identifier '_x9' L1] [Identifier 't_1' L1] [Eof '' L1]"},
      {"<=!=>",
       "[LessThan '<' L1] [Equals '=' L1] [Bang '!' L1] [Equals '=' L1] "
       "[GreaterThan '>' L1] [Eof '' L1]"},
      {"()[],;.@*%+-/",
       "[LeftParen '(' L1] [RightParen ')' L1] [LeftBracket '[' L1] [RightBracket ']' L1] "
       "[Comma ',' L1] [Semicolon ';' L1] [Dot '.' L1] [At '@' L1] [Asterisk '*' L1] "
       "[Percent '%' L1] [Plus '+' L1] [Minus '-' L1] [Slash '/' L1] [Eof '' L1]"},
      // Unicode letters, digits and spaces; a character beyond the BMP is one letter.
      {"t\u00e4ble\u00a0\u2003\u0661\u0662 \U00010400x",
       "[Identifier 't\u00e4ble' L1] [IntLiteral '\u0661\u0662' L1] "
       "[Identifier '\U00010400x' L1] [Eof '' L1]"},
      {"a\u2028b\u0085c",
       "[Identifier 'a' L1] [Identifier 'b' L1] [Identifier 'c' L1] [Eof '' L1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lex(c.text), c.tokens) << c.text;
  }
}

TEST(SchemaLexerTest, RefusesCharactersThatStartNoTokenAndOpenStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'", "Line 1: Unexpected character '''"},
      {"a\n  #", "Line 2: Unexpected character '#'"},
      {"$", "Line 1: Unexpected character '$'"},
      {"&", "Line 1: Unexpected character '&'"},
      {"\n\n:", "Line 3: Unexpected character ':'"},
      {"?", "Line 1: Unexpected character '?'"},
      {"{", "Line 1: Unexpected character '{'"},
      {"|", "Line 1: Unexpected character '|'"},
      {"/* \n */ \"x\ny\" \u20ac", "Line 3: Unexpected character '\u20ac'"},
      {"\xff", "Line 1: Unexpected character '\xef\xbf\xbd'"},
      // The line of the opening quote, not that of the end of the text.
      {"a\n\"abc\nd;\n", "Line 2: Unterminated string literal: no closing double quote"},
  };
  for (const auto& [text, message] : cases) {
    try {
      SchemaLexer(text).Tokenize();
      ADD_FAILURE() << "no error for " << text;
    } catch (const SchemaParseException& error) {
      // The std::string on the right makes this compare contents, not pointers.
      EXPECT_EQ(error.what(), message);
    }
  }
}

}  // namespace
}  // namespace quillmark::schema_lexer_test
