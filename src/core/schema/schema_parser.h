#ifndef QUILLMARK_CORE_SCHEMA_SCHEMA_PARSER_H_
#define QUILLMARK_CORE_SCHEMA_SCHEMA_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/conflict_policy.h"
#include "core/model/quill_type.h"
#include "core/schema/column_definition.h"
#include "core/schema/schema_statement.h"
#include "core/schema/token.h"

namespace quillmark {

// Recursive-descent parser of the schema file's statements. Checks syntax
// only; rules that span statements belong to the model builder. The first
// error ends the parse with a SchemaParseException.
class SchemaParser {
 public:
  static std::vector<std::unique_ptr<SchemaStatement>> Parse(std::string_view schema_text);
  // Tokens [begin, end) as one text, the form a query body is kept in:
  // single blanks, strings re-quoted, semicolons and Eof left out.
  static std::string TokensText(const std::vector<Token>& tokens, size_t begin, size_t end);

 private:
  explicit SchemaParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::vector<std::unique_ptr<SchemaStatement>> ParseFile();
  std::unique_ptr<SchemaStatement> ParseStatement();
  std::unique_ptr<SchemaStatement> ParseCreate(int32_t line);
  std::unique_ptr<SchemaStatement> ParseCreateTable(int32_t line);
  std::unique_ptr<SchemaStatement> ParseCreateIndex(int32_t line, bool is_unique);
  std::unique_ptr<SchemaStatement> ParseAlter(int32_t line);
  std::unique_ptr<SchemaStatement> ParseDrop(int32_t line);
  std::unique_ptr<SchemaStatement> ParseQueryDef(int32_t line);
  std::unique_ptr<SchemaStatement> ParseMigration(int32_t line, const std::string& word);
  // A table constraint PRIMARY KEY (columns), refused with its own message.
  void RefuseKeyConstraint();
  ColumnSpec ParseColumnDefinition();
  std::pair<QuillType, int32_t> ParseType();
  ConflictPolicy ParseConflictPolicy(int32_t error_line);

  const Token& Current() const;
  bool CurrentIsWord(std::string_view upper_word) const;
  void Advance();
  void Expect(TokenKind kind);
  std::string ExpectIdentifier();
  // An identifier, upper-cased for comparison with keywords.
  std::string ExpectWord();
  void ExpectKeyword(std::string_view word);
  int32_t ExpectInteger();
  // The integer after EXPECT, 0 or more.
  int32_t ExpectRowCount();
  double ExpectNumber();
  // The token as an integer or number literal, converted; advances.
  template <typename Value>
  Value ExpectLiteral(const Token& token, bool float_allowed, const std::string& what);
  std::vector<std::string> IdentifierList();
  void SkipOptionalSemicolon();
  // TokensText of this parser's tokens [begin, end).
  std::string Rebuild(size_t begin, size_t end) const;

  std::vector<Token> tokens_;
  size_t position_ = 0;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_SCHEMA_PARSER_H_
