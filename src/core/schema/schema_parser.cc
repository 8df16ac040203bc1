/*
 * Turns schema text into a list of statement objects, in the order they are written. The text is
 * tokenized in full first; after that one cursor, position_, moves forward over the tokens while
 * ParseStatement reads a leading word and hands over to the method for that kind of statement.
 * Those methods look at the token under the cursor and take it through the Expect helpers, which
 * throw with the token's line when it does not match. Keywords are not reserved: they are plain
 * identifiers, compared in upper case where the grammar wants them. Many statements may omit their
 * semicolon, so their methods must stop exactly at the first token that is not theirs.
 */
#include "core/schema/schema_parser.h"

#include <charconv>

#include "core/model/name_compare.h"
#include "core/schema/alter_table_add_column_statement.h"
#include "core/schema/alter_table_alter_column_statement.h"
#include "core/schema/alter_table_expect_statement.h"
#include "core/schema/alter_table_replicas_statement.h"
#include "core/schema/create_index_statement.h"
#include "core/schema/create_table_statement.h"
#include "core/schema/drop_column_statement.h"
#include "core/schema/drop_index_statement.h"
#include "core/schema/drop_table_statement.h"
#include "core/schema/migration_data_statement.h"
#include "core/schema/query_def_statement.h"
#include "core/schema/schema_lexer.h"
#include "core/schema/schema_parse_exception.h"

namespace quillmark {
namespace {

std::string Describe(const Token& token) {
  return std::string(TokenKindName(token.Kind)) + " '" + token.Text + "'";
}

// The name must already be in lower case, because the match is exact; ParseType lowers it first.
// An unknown name gives nullopt rather than an exception, since only the caller knows the line to
// report.
std::optional<QuillType> TypeByName(std::string_view lower) {
  static constexpr std::pair<std::string_view, QuillType> kTypes[] = {
      {"uint8", QuillType::UInt8},         {"int8", QuillType::Int8},
      {"uint16", QuillType::UInt16},       {"int16", QuillType::Int16},
      {"uint32", QuillType::UInt32},       {"int32", QuillType::Int32},
      {"uint64", QuillType::UInt64},       {"int64", QuillType::Int64},
      {"float", QuillType::Float},         {"double", QuillType::Double},
      {"bool", QuillType::Bool},           {"char", QuillType::Char},
      {"varbinary", QuillType::VarBinary},
  };
  for (const auto& [name, type] : kTypes) {
    if (name == lower) return type;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::unique_ptr<SchemaStatement>> SchemaParser::Parse(std::string_view schema_text) {
  // Tokenizing finishes before the first statement is read, so an error raised by the lexer comes
  // before any parse error, even one on an earlier line. The parser object is local, so calls
  // share no cursor.
  SchemaParser parser(SchemaLexer(schema_text).Tokenize());
  return parser.ParseFile();
}

std::vector<std::unique_ptr<SchemaStatement>> SchemaParser::ParseFile() {
  std::vector<std::unique_ptr<SchemaStatement>> statements;
  // The loop ends because ParseStatement either takes at least its leading word or throws.
  // Semicolons are skipped here as well as in the statement methods: this covers empty statements
  // and the semicolon that ALTER TABLE ... EXPECT and REPLICAS leave behind.
  while (Current().Kind != TokenKind::Eof) {
    if (Current().Kind == TokenKind::Semicolon) {
      Advance();
      continue;
    }
    statements.push_back(ParseStatement());
  }
  return statements;
}

std::unique_ptr<SchemaStatement> SchemaParser::ParseStatement() {
  // Taken before the leading word is consumed, so that errors and the Line field point to the
  // start of the statement even when it runs over several lines.
  const int32_t line = Current().Line;
  const std::string word = ExpectWord();
  std::unique_ptr<SchemaStatement> statement;
  if (word == "CREATE") {
    statement = ParseCreate(line);
  } else if (word == "ALTER") {
    statement = ParseAlter(line);
  } else if (word == "DROP") {
    statement = ParseDrop(line);
  } else if (word == "QUERY") {
    statement = ParseQueryDef(line);
  } else if (word == "INSERT" || word == "UPDATE" || word == "DELETE") {
    statement = ParseMigration(line, word);
  } else {
    throw SchemaParseException("Unknown statement keyword '" + word + "'", line);
  }
  statement->Line = line;
  // ExpectWord has consumed at least one token by now, so position_ - 1 is a valid index. It is
  // the last token the statement's method took, which is the semicolon if that method consumed
  // one.
  const Token& last = tokens_[position_ - 1];
  int32_t end_line = last.Line;
  if (last.Kind == TokenKind::StringLiteral) {
    for (const char c : last.Text) end_line += c == '\n' ? 1 : 0;
  }
  statement->EndLine = end_line;
  return statement;
}

std::unique_ptr<SchemaStatement> SchemaParser::ParseCreate(int32_t line) {
  const std::string target = ExpectWord();
  if (target == "TABLE") return ParseCreateTable(line);
  if (target == "UNIQUE") {
    ExpectKeyword("INDEX");
    return ParseCreateIndex(line, true);
  }
  if (target == "INDEX") return ParseCreateIndex(line, false);
  throw SchemaParseException("Expected TABLE or INDEX after CREATE, got '" + target + "'", line);
}

// Reads the name, the columns in parentheses and then the table options. An empty column list
// passes here, as this method makes no demand on the number of columns.
std::unique_ptr<SchemaStatement> SchemaParser::ParseCreateTable(int32_t) {
  auto statement = std::make_unique<CreateTableStatement>();
  statement->TableName = ExpectIdentifier();
  Expect(TokenKind::LeftParen);
  // Stopping at Eof as well lets an unclosed list fail in the Expect below, with a message that
  // names the missing parenthesis.
  while (Current().Kind != TokenKind::RightParen && Current().Kind != TokenKind::Eof) {
    // Has to run before ParseColumnDefinition, which would take the word PRIMARY as a column name.
    // It returns without moving the cursor when no constraint stands here.
    RefuseKeyConstraint();
    statement->Columns.push_back(ParseColumnDefinition());
    if (Current().Kind == TokenKind::Comma) Advance();
  }
  Expect(TokenKind::RightParen);
  // EXPECT and REPLICAS may come in either order, and a repeated option overwrites the earlier
  // value. Another word ends the loop without being consumed: with no semicolon written, it is the
  // first word of the next statement.
  while (Current().Kind == TokenKind::Identifier) {
    if (CurrentIsWord("EXPECT")) {
      Advance();
      statement->ExpectedRows = ExpectRowCount();
    } else if (CurrentIsWord("REPLICAS")) {
      Advance();
      statement->Replicas = ExpectInteger();
    } else {
      break;
    }
  }
  SkipOptionalSemicolon();
  return statement;
}

void SchemaParser::RefuseKeyConstraint() {
  // Both words are needed to recognize the constraint, so a column that is merely named primary,
  // as in "primary int32", is still read as a column. The bounds check comes first because this
  // looks one token past the cursor.
  const bool key_next = position_ + 1 < tokens_.size() &&
                        tokens_[position_ + 1].Kind == TokenKind::Identifier &&
                        NameCompare::ToUpper(tokens_[position_ + 1].Text) == "KEY";
  if (!CurrentIsWord("PRIMARY") || !key_next) return;
  // Read as a column, the constraint would be a column PRIMARY of type KEY.
  const int32_t line = Current().Line;
  Advance();
  Advance();
  Expect(TokenKind::LeftParen);
  // From here on the method can only throw. The columns are read just to quote them in the
  // message, and a malformed list fails with the ordinary syntax error instead.
  const std::vector<std::string> columns = IdentifierList();
  if (columns.size() == 1) {
    throw SchemaParseException("PRIMARY KEY (" + columns[0] +
                                   ") as a table constraint is not supported; write PRIMARY KEY "
                                   "after the type of column '" + columns[0] + "'",
                               line);
  }
  std::string list;
  for (const auto& column : columns) list += (list.empty() ? "" : ", ") + column;
  throw SchemaParseException("Composite PRIMARY KEY (" + list +
                                 ") is not supported: a table has one integral PRIMARY KEY "
                                 "column; keep the combination unique with CREATE UNIQUE INDEX",
                             line);
}

// Reads a name, a type and then options in free order, for both CREATE TABLE and ALTER TABLE ...
// ADD. It stops without consuming at the first token that is no option, such as a comma, a closing
// parenthesis or the next statement's keyword.
ColumnSpec SchemaParser::ParseColumnDefinition() {
  ColumnSpec column;
  column.Name = ExpectIdentifier();
  std::tie(column.Type, column.ArrayLength) = ParseType();
  while (Current().Kind == TokenKind::Identifier) {
    if (CurrentIsWord("PRIMARY")) {
      Advance();
      ExpectKeyword("KEY");
      column.IsPrimaryKey = true;
    } else if (CurrentIsWord("NOT")) {
      Advance();
      ExpectKeyword("NULL");
      column.NotNull = true;
    } else if (CurrentIsWord("DEFAULT")) {
      Advance();
      const Token& value = Current();
      // An identifier is accepted so that bare words can serve as defaults. Only the text is kept:
      // the literal's kind is dropped, and the value is not compared with the column's type here.
      if (value.Kind != TokenKind::StringLiteral && value.Kind != TokenKind::IntLiteral &&
          value.Kind != TokenKind::FloatLiteral && value.Kind != TokenKind::Identifier) {
        throw SchemaParseException("Expected a default value", value.Line);
      }
      column.DefaultValue = value.Text;
      Advance();
    } else if (CurrentIsWord("RANGE")) {
      Advance();
      Expect(TokenKind::LeftParen);
      column.RangeMin = ExpectNumber();
      Expect(TokenKind::Comma);
      column.RangeMax = ExpectNumber();
      Expect(TokenKind::RightParen);
    } else if (CurrentIsWord("REFERENCES")) {
      Advance();
      column.ReferencedTable = ExpectIdentifier();
      Expect(TokenKind::LeftParen);
      column.ReferencedColumn = ExpectIdentifier();
      Expect(TokenKind::RightParen);
      // An ON directly after the reference is always read as ON DELETE. A unique foreign key with
      // a conflict policy therefore needs both clauses in this order: UNIQUE REFERENCES t (id) ON
      // DELETE CASCADE ON CONFLICT REMOVE_DUPLICATES. There the second ON ends the option loop and
      // is picked up after it.
      if (CurrentIsWord("ON")) {
        Advance();
        ExpectKeyword("DELETE");
        // Saved because ExpectWord moves the cursor on, while the errors below should name the
        // line of the action word.
        const int32_t action_line = Current().Line;
        const std::string action = ExpectWord();
        if (action == "RESTRICT") {
          column.OnDelete = OnDeleteAction::Restrict;
        } else if (action == "CASCADE") {
          column.OnDelete = OnDeleteAction::Cascade;
        } else if (action == "SET") {
          const std::string null_word = ExpectWord();
          if (null_word != "NULL") {
            throw SchemaParseException("Expected NULL after SET, got '" + null_word + "'",
                                       action_line);
          }
          column.OnDelete = OnDeleteAction::SetNull;
        } else {
          throw SchemaParseException(
              "Expected RESTRICT, CASCADE or SET NULL after ON DELETE, got '" + action + "'",
              action_line);
        }
      }
    } else if (CurrentIsWord("UNIQUE")) {
      Advance();
      column.IsUnique = true;
    } else {
      break;
    }
  }
  // ON is no option of the loop above, so it ends the loop and is handled here. ON CONFLICT must
  // thus be the last part of the definition, though UNIQUE may stand anywhere among the options
  // before it. Without UNIQUE the ON is left unconsumed for the caller.
  if (column.IsUnique && CurrentIsWord("ON")) {
    Advance();
    ExpectKeyword("CONFLICT");
    column.OnConflict = ParseConflictPolicy(Current().Line);
  }
  return column;
}

// Returns the type with its length, where 0 stands for a single value. For example, int32 gives 0,
// int32[8] gives 8, varbinary(64) gives 64, and char without brackets gives 1.
std::pair<QuillType, int32_t> SchemaParser::ParseType() {
  const int32_t line = Current().Line;
  const std::string name = NameCompare::ToLower(ExpectIdentifier());
  const std::optional<QuillType> type = TypeByName(name);
  if (!type) throw SchemaParseException("Unknown type '" + name + "'", line);
  // The size in parentheses is mandatory for varbinary. Returning from this branch also means that
  // brackets are never read after it, so there are no arrays of varbinary.
  if (*type == QuillType::VarBinary) {
    Expect(TokenKind::LeftParen);
    const int32_t size = ExpectInteger();
    Expect(TokenKind::RightParen);
    if (size <= 0) {
      throw SchemaParseException("varbinary size must be positive, got " + std::to_string(size),
                                 line);
    }
    return {*type, size};
  }
  int32_t count = 0;
  if (Current().Kind == TokenKind::LeftBracket) {
    Advance();
    count = ExpectInteger();
    Expect(TokenKind::RightBracket);
  }
  // Char has no scalar form: a plain char and char[0] both become an array of length 1.
  if (*type == QuillType::Char && count == 0) count = 1;
  return {*type, count};
}

// Called with the cursor behind the word CONFLICT. The caller picks the line to report: a column
// passes the line of the policy word, an index the line where its statement starts.
ConflictPolicy SchemaParser::ParseConflictPolicy(int32_t error_line) {
  const std::string word = ExpectWord();
  if (word == "REMOVE_DUPLICATES") return ConflictPolicy::RemoveDuplicates;
  if (word == "REMOVE_ALL_DUPLICATES") return ConflictPolicy::RemoveAllDuplicates;
  // FAIL is matched separately so that the user learns why it is refused, instead of seeing it
  // reported as an unknown word.
  if (word == "FAIL") {
    throw SchemaParseException(
        "ON CONFLICT FAIL is not supported because migrations must be non-failing; use "
        "REMOVE_DUPLICATES or REMOVE_ALL_DUPLICATES",
        error_line);
  }
  throw SchemaParseException(
      "Unknown conflict policy '" + word + "'; expected REMOVE_DUPLICATES or REMOVE_ALL_DUPLICATES",
      error_line);
}

std::unique_ptr<SchemaStatement> SchemaParser::ParseCreateIndex(int32_t line, bool is_unique) {
  auto statement = std::make_unique<CreateIndexStatement>();
  statement->IsUnique = is_unique;
  statement->IndexName = ExpectIdentifier();
  ExpectKeyword("ON");
  statement->TableName = ExpectIdentifier();
  Expect(TokenKind::LeftParen);
  statement->Columns = IdentifierList();
  Expect(TokenKind::RightParen);
  while (Current().Kind == TokenKind::Identifier) {
    // A conflict policy belongs to unique indexes only. After a plain index the ON ends the loop
    // and is left in place, so ParseStatement then rejects it as an unknown statement keyword.
    if (is_unique && CurrentIsWord("ON")) {
      Advance();
      ExpectKeyword("CONFLICT");
      statement->OnConflict = ParseConflictPolicy(line);
    } else if (CurrentIsWord("REPLICAS")) {
      Advance();
      statement->Replicas = ExpectInteger();
    } else {
      break;
    }
  }
  SkipOptionalSemicolon();
  return statement;
}

// The clause word after the table name decides which statement type is built. ADD and ALTER are
// followed directly by the column name, while DROP requires the word COLUMN before it.
std::unique_ptr<SchemaStatement> SchemaParser::ParseAlter(int32_t line) {
  ExpectKeyword("TABLE");
  const std::string table = ExpectIdentifier();
  const std::string clause = ExpectWord();
  if (clause == "ADD") {
    auto statement = std::make_unique<AlterTableAddColumnStatement>();
    statement->TableName = table;
    statement->Column = ParseColumnDefinition();
    SkipOptionalSemicolon();
    return statement;
  }
  if (clause == "ALTER") {
    auto statement = std::make_unique<AlterTableAlterColumnStatement>();
    statement->TableName = table;
    statement->ColumnName = ExpectIdentifier();
    std::tie(statement->NewType, statement->NewArrayLength) = ParseType();
    // The clause is optional; without it OnNarrow keeps the value the statement was created with.
    // The policy NULL can be read with ExpectWord because it arrives as an ordinary identifier.
    if (CurrentIsWord("ON")) {
      Advance();
      ExpectKeyword("NARROW");
      const std::string policy = ExpectWord();
      if (policy == "CLAMP") {
        statement->OnNarrow = NarrowingPolicy::Clamp;
      } else if (policy == "WRAP") {
        statement->OnNarrow = NarrowingPolicy::Wrap;
      } else if (policy == "NULL") {
        statement->OnNarrow = NarrowingPolicy::Null;
      } else if (policy == "FAIL") {
        throw SchemaParseException(
            "ON NARROW FAIL is not supported because migrations must be non-failing; use "
            "CLAMP, WRAP, or NULL",
            line);
      } else {
        throw SchemaParseException(
            "Unknown narrowing policy '" + policy + "'; expected CLAMP, WRAP, or NULL", line);
      }
    }
    SkipOptionalSemicolon();
    return statement;
  }
  if (clause == "DROP") {
    const std::string column_word = ExpectWord();
    if (column_word != "COLUMN") {
      throw SchemaParseException(
          "Expected COLUMN after ALTER TABLE " + table + " DROP, got '" + column_word + "'", line);
    }
    auto statement = std::make_unique<DropColumnStatement>();
    statement->TableName = table;
    statement->ColumnName = ExpectIdentifier();
    SkipOptionalSemicolon();
    return statement;
  }
  if (clause == "EXPECT") {
    auto statement = std::make_unique<AlterTableExpectStatement>();
    statement->TableName = table;
    statement->ExpectedRows = ExpectRowCount();
    // The semicolon is left for ParseFile to skip, so EndLine is the line of the row count. The
    // REPLICAS branch below works in the same way.
    return statement;
  }
  if (clause == "REPLICAS") {
    auto statement = std::make_unique<AlterTableReplicasStatement>();
    statement->TableName = table;
    statement->Replicas = ExpectInteger();
    return statement;
  }
  throw SchemaParseException("Unknown ALTER TABLE clause '" + clause + "'", line);
}

std::unique_ptr<SchemaStatement> SchemaParser::ParseDrop(int32_t line) {
  const std::string target = ExpectWord();
  if (target == "TABLE") {
    auto statement = std::make_unique<DropTableStatement>();
    statement->TableName = ExpectIdentifier();
    SkipOptionalSemicolon();
    return statement;
  }
  if (target == "INDEX") {
    auto statement = std::make_unique<DropIndexStatement>();
    statement->IndexName = ExpectIdentifier();
    SkipOptionalSemicolon();
    return statement;
  }
  throw SchemaParseException("Unknown DROP target '" + target + "'; expected TABLE or INDEX", line);
}

std::unique_ptr<SchemaStatement> SchemaParser::ParseQueryDef(int32_t) {
  auto statement = std::make_unique<QueryDefStatement>();
  statement->Name = ExpectIdentifier();
  const size_t begin = position_;
  // The body ends at a semicolon, at Eof or before one of these four words, which lets the next
  // statement follow without a semicolon. INSERT, UPDATE and DELETE are not in the list because
  // they can be the query's own verb, so a migration statement after a query needs the semicolon.
  // The four words cannot be used as bare identifiers inside a body; in a string literal they do
  // no harm.
  while (Current().Kind != TokenKind::Eof && Current().Kind != TokenKind::Semicolon &&
         !(Current().Kind == TokenKind::Identifier &&
           (CurrentIsWord("CREATE") || CurrentIsWord("ALTER") || CurrentIsWord("DROP") ||
            CurrentIsWord("QUERY")))) {
    Advance();
  }
  statement->Sql = Rebuild(begin, position_);
  if (Current().Kind == TokenKind::Semicolon) Advance();
  return statement;
}

std::unique_ptr<SchemaStatement> SchemaParser::ParseMigration(int32_t line,
                                                              const std::string& word) {
  auto statement = std::make_unique<MigrationDataStatement>();
  // ParseStatement passes one of exactly three upper-case words, so whatever is neither INSERT nor
  // UPDATE is DELETE.
  statement->Kind = word == "INSERT"   ? QueryKind::Insert
                    : word == "UPDATE" ? QueryKind::Update
                                       : QueryKind::Delete;
  // ParseStatement has already consumed the verb, but it is part of the SQL text, so the range
  // starts one token back.
  const size_t begin = position_ - 1;
  std::optional<size_t> text_end;
  // Unlike a query body, this one does not stop at a statement keyword. Only a semicolon or Eof
  // ends it, so a migration followed by another statement must have its semicolon.
  while (Current().Kind != TokenKind::Eof && Current().Kind != TokenKind::Semicolon) {
    const bool missing_clause = Current().Kind == TokenKind::Identifier && CurrentIsWord("ON") &&
                                position_ + 1 < tokens_.size() &&
                                tokens_[position_ + 1].Kind == TokenKind::Identifier &&
                                NameCompare::ToUpper(tokens_[position_ + 1].Text) == "MISSING";
    if (!missing_clause) {
      Advance();
      continue;
    }
    // The index of ON becomes the end of the SQL, which keeps the policy out of it. In "DELETE
    // FROM t ON MISSING SKIP;" the verb is token 0 and ON is token 3, so Sql is rebuilt from
    // tokens 0 to 2 as "DELETE FROM t".
    text_end = position_;
    Advance();
    Advance();
    const std::string policy = ExpectWord();
    if (policy == "FAIL") {
      statement->OnMissing = MissingPolicy::Fail;
    } else if (policy == "SKIP") {
      statement->OnMissing = MissingPolicy::Skip;
    } else if (policy == "NULL") {
      statement->OnMissing = MissingPolicy::Null;
    } else {
      throw SchemaParseException(
          "Unknown FK missing policy '" + policy + "'; expected FAIL, SKIP, or NULL", line);
    }
  }
  statement->Sql = Rebuild(begin, text_end.value_or(position_));
  if (Current().Kind == TokenKind::Semicolon) Advance();
  return statement;
}

const Token& SchemaParser::Current() const {
  static const Token kPastEnd{"", TokenKind::Eof, 0};
  return position_ < tokens_.size() ? tokens_[position_] : kPastEnd;
}

bool SchemaParser::CurrentIsWord(std::string_view upper_word) const {
  const Token& token = Current();
  return token.Kind == TokenKind::Identifier && NameCompare::ToUpper(token.Text) == upper_word;
}

void SchemaParser::Advance() {
  if (position_ < tokens_.size()) ++position_;
}

void SchemaParser::Expect(TokenKind kind) {
  const Token& token = Current();
  if (token.Kind != kind) {
    throw SchemaParseException(
        "Expected " + std::string(TokenKindName(kind)) + " but got " + Describe(token), token.Line);
  }
  Advance();
}

// Keywords pass as identifiers too, so a table or column may carry a name such as index. The
// original spelling is returned; use ExpectWord where the result is compared with a keyword.
std::string SchemaParser::ExpectIdentifier() {
  const Token& token = Current();
  if (token.Kind != TokenKind::Identifier) {
    throw SchemaParseException("Expected identifier but got " + Describe(token), token.Line);
  }
  std::string text = token.Text;
  Advance();
  return text;
}

std::string SchemaParser::ExpectWord() { return NameCompare::ToUpper(ExpectIdentifier()); }

// The word must be given in upper case, since only the token's text is converted before the
// comparison.
void SchemaParser::ExpectKeyword(std::string_view word) {
  const Token& token = Current();
  if (NameCompare::ToUpper(token.Text) != word) {
    throw SchemaParseException("Expected '" + std::string(word) + "' but got '" + token.Text + "'",
                               token.Line);
  }
  Advance();
}

int32_t SchemaParser::ExpectInteger() {
  return ExpectLiteral<int32_t>(Current(), false, "integer");
}

int32_t SchemaParser::ExpectRowCount() {
  const int32_t line = Current().Line;
  const int32_t rows = ExpectInteger();
  // Sizing and plans take the count as the rows the table will hold.
  if (rows < 0) {
    throw SchemaParseException("EXPECT row count must not be negative, got " + std::to_string(rows),
                               line);
  }
  return rows;
}

double SchemaParser::ExpectNumber() { return ExpectLiteral<double>(Current(), true, "number"); }

// The token must be the current one, because Advance at the end moves the cursor and not the
// token. The template can be defined in this source file as it is private and used only by
// ExpectInteger and ExpectNumber.
template <typename Value>
Value SchemaParser::ExpectLiteral(const Token& token, bool float_allowed, const std::string& what) {
  if (token.Kind != TokenKind::IntLiteral &&
      !(float_allowed && token.Kind == TokenKind::FloatLiteral)) {
    throw SchemaParseException("Expected " + what + " literal but got " + Describe(token),
                               token.Line);
  }
  // from_chars: no locale, and non-ASCII digits fail the conversion.
  Value value{};
  const char* begin = token.Text.data();
  const char* end = begin + token.Text.size();
  const auto [ptr, error] = std::from_chars(begin, end, value);
  // The whole text must convert and the value must fit. An integer of 3000000000 is out of range
  // for int32_t and is refused rather than wrapped.
  if (error != std::errc() || ptr != end) {
    throw SchemaParseException("Invalid " + what + " '" + token.Text + "'", token.Line);
  }
  Advance();
  return value;
}

// Needs at least one name, and another after each comma, so an empty list or a trailing comma is
// an error.
std::vector<std::string> SchemaParser::IdentifierList() {
  std::vector<std::string> names;
  names.push_back(ExpectIdentifier());
  while (Current().Kind == TokenKind::Comma) {
    Advance();
    names.push_back(ExpectIdentifier());
  }
  return names;
}

void SchemaParser::SkipOptionalSemicolon() {
  if (Current().Kind == TokenKind::Semicolon) Advance();
}

std::string SchemaParser::Rebuild(size_t begin, size_t end) const {
  return TokensText(tokens_, begin, end);
}

std::string SchemaParser::TokensText(const std::vector<Token>& tokens, size_t begin, size_t end) {
  std::string text;
  // An end beyond the last token is cut to the size of the vector. The skip comes before the blank
  // is added, so tokens left out do not cause double blanks.
  for (size_t i = begin; i < end && i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (token.Kind == TokenKind::Semicolon || token.Kind == TokenKind::Eof) continue;
    if (!text.empty()) text += ' ';
    if (token.Kind == TokenKind::StringLiteral) {
      text += '"' + token.Text + '"';
    } else {
      text += token.Text;
    }
  }
  return text;
}

}  // namespace quillmark
