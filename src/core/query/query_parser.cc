/*
 * Turns the text of one named query into a ParsedQuery by recursive descent over a token list.
 * Parse tokenizes the text and ParseStatement picks the statement by its first word. Conditions go
 * down from AND/OR through NOT, comparisons, sums and products to atoms, and a parenthesis starts
 * again at the top. The methods share position_ as read cursor, parameters_ as the parameters met
 * so far and nesting_ as the current depth; none is reset, so a parser serves one statement.
 * Expressions travel as a Node, the tree with its depth. Errors found here leave through Fail,
 * which throws.
 */
#include "core/query/query_parser.h"

#include <array>
#include <charconv>
#include <utility>

#include "core/model/name_compare.h"
#include "core/query/query_functions.h"
#include "core/query/query_parse_exception.h"
#include "core/schema/schema_lexer.h"

namespace quillmark {
namespace {

// A type word in upper case with the type it stands for; the lookup is exact, so callers convert
// the word first.
struct TypeName {
  std::string_view upper;
  QuillType type;
};

constexpr std::array<TypeName, 13> kTypeNames = {{
    {"UINT8", QuillType::UInt8},
    {"INT8", QuillType::Int8},
    {"UINT16", QuillType::UInt16},
    {"INT16", QuillType::Int16},
    {"UINT32", QuillType::UInt32},
    {"INT32", QuillType::Int32},
    {"UINT64", QuillType::UInt64},
    {"INT64", QuillType::Int64},
    {"FLOAT", QuillType::Float},
    {"DOUBLE", QuillType::Double},
    {"BOOL", QuillType::Bool},
    {"CHAR", QuillType::Char},
    {"VARBINARY", QuillType::VarBinary},
}};

// Words that end a table reference instead of being taken as its alias.
constexpr std::array<std::string_view, 18> kReservedWords = {
    "FROM",   "JOIN",  "INNER", "LEFT", "RIGHT", "FULL", "CROSS", "WHERE", "GROUP",
    "HAVING", "ORDER", "LIMIT", "ON",   "AS",    "AND",  "OR",    "SET",   "UNION"};

// The pointer refers to the constant table and so never dangles; nullptr means the word names no
// type.
const TypeName* FindTypeName(const std::string& upper) {
  for (const auto& entry : kTypeNames) {
    if (entry.upper == upper) return &entry;
  }
  return nullptr;
}

bool IsReservedWord(const std::string& upper) {
  for (const auto word : kReservedWords) {
    if (word == upper) return true;
  }
  return false;
}

// Accepts the text only when from_chars uses all of it and the value fits: "12x" stops before the
// x and "2147483648" overflows, and both give nullopt.
std::optional<int32_t> ReadInt32(const std::string& text) {
  int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool IsUpperWordOf(std::string_view upper, std::initializer_list<std::string_view> words) {
  for (const auto word : words) {
    if (upper == word) return true;
  }
  return false;
}

// Whether a token is written against the one before it when a condition is
// shown in a message: a call's parenthesis, inside parentheses and
// brackets, around a dot, after @, before a comma, and the two halves of
// <=, >=, <> and !=.
bool JoinsPrevious(const Token& previous, TokenKind kind) {
  switch (kind) {
    case TokenKind::LeftParen:
      // COUNT( is a call and is written together, while NOT ( and AND ( keep their space because
      // those words are operators.
      return previous.Kind == TokenKind::Identifier &&
             !IsUpperWordOf(NameCompare::ToUpper(previous.Text),
                            {"NOT", "AND", "OR", "IN", "LIKE", "BETWEEN"});
    case TokenKind::RightParen:
    case TokenKind::LeftBracket:
    case TokenKind::RightBracket:
    case TokenKind::Comma:
    case TokenKind::Dot:
      return true;
    case TokenKind::Equals:
      if (previous.Kind == TokenKind::Bang) return true;
      // An = that does not follow ! can still be the second half of <= or >=, which the next case
      // tests.
      [[fallthrough]];
    case TokenKind::GreaterThan:
      if (previous.Kind == TokenKind::LessThan || previous.Kind == TokenKind::GreaterThan) {
        return true;
      }
      break;
    default:
      break;
  }
  return previous.Kind == TokenKind::LeftParen || previous.Kind == TokenKind::LeftBracket ||
         previous.Kind == TokenKind::Dot || previous.Kind == TokenKind::At;
}

// The operands joined by their operators, each run joined by `inner` in
// parentheses: one level of the other operator over levels of `inner`.
std::string Grouped(const std::vector<std::string>& operands, const std::vector<std::string>& ops,
                    std::string_view inner) {
  // Needs one operand more than operators. With a, b, c and OR, AND: when inner is OR, the run
  // grows to a OR b, is closed at AND, and the result is (a OR b) AND c; when inner is AND, a is
  // closed alone and the result is a OR (b AND c).
  std::string text;
  std::string run = operands.front();
  bool run_joined = false;
  // Captures by reference, so each call sees the run as it stands then; a run of one operand gets
  // no parentheses.
  const auto close_run = [&] { return run_joined ? "(" + run + ")" : run; };
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i] == inner) {
      run += " " + ops[i] + " " + operands[i + 1];
      run_joined = true;
      continue;
    }
    text += close_run() + " " + ops[i] + " ";
    run = operands[i + 1];
    run_joined = false;
  }
  // The loop closes a run only at an outer operator, so the last one is still open here.
  return text + close_run();
}

}  // namespace

// The parser lives for this call only; the result owns its records through shared pointers and
// outlives it.
ParsedQuery QueryParser::Parse(const std::string& query_name, std::string_view query_text) {
  SchemaLexer lexer(query_text);
  QueryParser parser(query_name, lexer.Tokenize());
  return parser.ParseStatement();
}

QueryParser::QueryParser(std::string query_name, std::vector<Token> tokens)
    : query_name_(std::move(query_name)), tokens_(std::move(tokens)) {}

// Never returns. Callers count on that and go on to use the value they have just tested, such as
// the type pointer in ParseParameter.
void QueryParser::Fail(const std::string& message) const {
  throw QueryParseException(query_name_, message);
}

const Token& QueryParser::Current() const { return Peek(0); }

// A position past the last token reads as an Eof token, so lookahead needs no bounds check. The
// reference stays usable after Advance, because tokens_ does not change while parsing.
const Token& QueryParser::Peek(size_t n) const {
  static const Token kEnd{"", TokenKind::Eof, 0};
  const size_t index = position_ + n;
  return index < tokens_.size() ? tokens_[index] : kEnd;
}

void QueryParser::Advance() {
  if (position_ < tokens_.size()) ++position_;
}

// Gives an empty string when the current token is no identifier, so a quoted string holding SELECT
// does not start a statement.
std::string QueryParser::PeekKeyword() const {
  const Token& token = Current();
  return token.Kind == TokenKind::Identifier ? NameCompare::ToUpper(token.Text) : std::string();
}

bool QueryParser::IsKeyword(const Token& token, std::string_view word) const {
  return token.Kind == TokenKind::Identifier && NameCompare::Equal(token.Text, word);
}

// Moves on only when the word matches; on false the cursor stays put, so callers can try one
// optional word after another.
bool QueryParser::TryConsumeKeyword(std::string_view word) {
  if (!IsKeyword(Current(), word)) return false;
  Advance();
  return true;
}

void QueryParser::ExpectKeyword(std::string_view word) {
  if (!NameCompare::Equal(Current().Text, word)) {
    Fail("Expected '" + std::string(word) + "' but got '" + Current().Text + "'");
  }
  Advance();
}

std::string QueryParser::ExpectIdentifier() {
  const Token& token = Current();
  if (token.Kind != TokenKind::Identifier) {
    Fail("Expected identifier but got " + std::string(TokenKindName(token.Kind)) + " '" +
         token.Text + "'");
  }
  std::string text = token.Text;
  Advance();
  return text;
}

// Returns the token by value and moves past it; a token of another kind ends the parse.
Token QueryParser::Expect(TokenKind kind) {
  const Token& token = Current();
  if (token.Kind != kind) {
    Fail("Expected " + std::string(TokenKindName(kind)) + " but got " +
         std::string(TokenKindName(token.Kind)) + " '" + token.Text + "'");
  }
  Token copy = token;
  Advance();
  return copy;
}

bool QueryParser::TryConsume(TokenKind kind) {
  if (Current().Kind != kind) return false;
  Advance();
  return true;
}

// Reads an optional alias, with or without AS. After AS an identifier is required and may be any
// word; without AS, a reserved word or a type name is left unread, so in FROM t WHERE the WHERE
// still starts its clause.
std::optional<std::string> QueryParser::TryConsumeAlias() {
  const Token& token = Current();
  if (token.Kind != TokenKind::Identifier) return std::nullopt;
  if (NameCompare::Equal(token.Text, "AS")) {
    Advance();
    return ExpectIdentifier();
  }
  const std::string upper = NameCompare::ToUpper(token.Text);
  if (IsReservedWord(upper) || FindTypeName(upper) != nullptr) return std::nullopt;
  std::string alias = token.Text;
  Advance();
  return alias;
}

ParsedQuery QueryParser::ParseStatement() {
  const std::string word = PeekKeyword();
  // Starts as a null select pointer; each path below either fills it or throws, so the null is not
  // returned.
  ParsedQuery result;
  if (word == "WITH") {
    Fail("CTEs are not supported");
  } else if (word == "SELECT") {
    std::vector<std::shared_ptr<ParsedSelectQuery>> branches;
    // The parse must finish before the parameters are copied, since parameters_ grows as
    // expressions are read.
    const auto select = ParseSelect(branches);
    // One parameter list for the statement and every branch of its union.
    select->Parameters = parameters_;
    for (auto& branch : branches) {
      branch->Parameters = parameters_;
      select->UnionBranches.push_back(branch);
    }
    result = std::shared_ptr<const ParsedSelectQuery>(select);
  } else if (word == "UPSERT" || word == "INSERT") {
    const auto insert = ParseInsert(word == "UPSERT");
    insert->Parameters = parameters_;
    if (word == "UPSERT") {
      // Both forms are parsed into an insert record; an upsert is copied into its own type so that
      // the variant tells the two apart.
      result = std::make_shared<const ParsedUpsertQuery>(
          ParsedUpsertQuery{insert->Table, insert->Columns, insert->Values, insert->Parameters});
    } else {
      result = std::shared_ptr<const ParsedInsertQuery>(insert);
    }
  } else if (word == "UPDATE") {
    const auto update = ParseUpdate();
    update->Parameters = parameters_;
    result = std::shared_ptr<const ParsedUpdateQuery>(update);
  } else if (word == "DELETE") {
    const auto del = ParseDelete();
    del->Parameters = parameters_;
    result = std::shared_ptr<const ParsedDeleteQuery>(del);
  } else {
    Fail("Expected SELECT, UPSERT, INSERT, UPDATE or DELETE, got '" + word + "'");
  }
  // Text after a complete statement would otherwise be dropped silently: a
  // misspelt WHERE would turn a narrow DELETE into one that removes every row.
  if (Current().Kind != TokenKind::Eof) {
    Fail("Unexpected token " + std::string(TokenKindName(Current().Kind)) + " '" + Current().Text +
         "' after the end of the statement");
  }
  return result;
}

// Reads the first SELECT into the returned record and those after each UNION into branches. The
// loop keeps the chain flat: A UNION B UNION C gives A with the branches B and C.
std::shared_ptr<ParsedSelectQuery> QueryParser::ParseSelect(
    std::vector<std::shared_ptr<ParsedSelectQuery>>& branches) {
  auto select = std::make_shared<ParsedSelectQuery>();
  ParseSelectBody(*select);
  while (TryConsumeKeyword("UNION")) {
    // One flag serves the whole chain: a single UNION without ALL sets it, whatever the others
    // say.
    if (!TryConsumeKeyword("ALL")) select->UnionDistinct = true;
    auto branch = std::make_shared<ParsedSelectQuery>();
    ParseSelectBody(*branch);
    branches.push_back(branch);
  }
  // The ORDER BY written after the last branch orders the whole union.
  if (!branches.empty() && select->OrderBy.empty() && !branches.back()->OrderBy.empty()) {
    // Needed because ParseSelectBody has already given the trailing ORDER BY to the last branch.
    // If the first SELECT has an ORDER BY of its own, nothing is moved.
    select->OrderBy = std::move(branches.back()->OrderBy);
    branches.back()->OrderBy.clear();
  }
  return select;
}

// Clauses are tried once each in a fixed order. One that is out of place, such as a WHERE after
// GROUP BY, is left unread and refused as an unexpected token by ParseStatement.
void QueryParser::ParseSelectBody(ParsedSelectQuery& select) {
  ExpectKeyword("SELECT");
  if (TryConsumeKeyword("DISTINCT")) select.Distinct = true;
  bool has_top = false;
  if (TryConsumeKeyword("TOP")) {
    // Only an atom is read: in SELECT TOP 5 * FROM t, a full expression would take the star as a
    // multiplication.
    select.Limit = ParseAtom().expr;
    has_top = true;
  }
  do {
    if (Current().Kind == TokenKind::Asterisk) {
      Advance();
      select.SelectItems.push_back(StarExpr::Instance());
      // In a do-while, continue goes to the condition, so the comma after a star is still read and
      // t.a may follow in SELECT *, t.a.
      continue;
    }
    ExprPtr item = ParseSimpleExpr().expr;
    // A select item takes an alias only with AS; in SELECT a b FROM t the b fails the check for
    // FROM.
    if (TryConsumeKeyword("AS")) item = std::make_shared<AliasExpr>(item, ExpectIdentifier());
    select.SelectItems.push_back(std::move(item));
  } while (TryConsume(TokenKind::Comma));

  ExpectKeyword("FROM");
  if (Current().Kind == TokenKind::LeftParen) Fail("Subqueries in FROM clauses are not supported");
  select.FromTable = ExpectIdentifier();
  select.FromAlias = TryConsumeAlias();

  // Only looks at the word and leaves it unread, because ParseJoin needs it to choose the join
  // type.
  while (Current().Kind == TokenKind::Identifier &&
         IsUpperWordOf(NameCompare::ToUpper(Current().Text),
                       {"JOIN", "INNER", "LEFT", "RIGHT", "FULL", "CROSS"})) {
    select.Joins.push_back(ParseJoin());
  }
  if (TryConsumeKeyword("WHERE")) select.Where = ParseConditionExpr().expr;
  if (TryConsumeKeyword("GROUP")) {
    ExpectKeyword("BY");
    do {
      select.GroupBy.push_back(ParseSimpleExpr().expr);
    } while (TryConsume(TokenKind::Comma));
  }
  if (TryConsumeKeyword("HAVING")) select.Having = ParseConditionExpr().expr;
  if (TryConsumeKeyword("ORDER")) {
    ExpectKeyword("BY");
    do {
      OrderByItem item;
      item.Expr = ParseSimpleExpr().expr;
      if (TryConsumeKeyword("DESC")) {
        item.Descending = true;
      } else {
        // ASC is the default, so it is read and changes nothing.
        TryConsumeKeyword("ASC");
      }
      select.OrderBy.push_back(std::move(item));
    } while (TryConsume(TokenKind::Comma));
  }
  if (TryConsumeKeyword("LIMIT")) {
    // Both forms fill the same Limit field, so the second would overwrite the first.
    if (has_top) Fail("SELECT cannot specify both TOP and LIMIT");
    select.Limit = ParseAtom().expr;
    // Checked here to explain the restriction; otherwise the leftover token would only be reported
    // as unexpected.
    if (IsKeyword(Current(), "OFFSET") || Current().Kind == TokenKind::Comma) {
      Fail("LIMIT with an offset (LIMIT n OFFSET m, LIMIT m, n) is not supported: to read on, "
           "select the rows after the last one read with WHERE");
    }
  }
}

// Reads one join from its first word through its condition. A plain JOIN matches none of the
// branches and keeps the default Inner.
JoinClause QueryParser::ParseJoin() {
  JoinClause join;
  bool cross = false;
  const std::string word = PeekKeyword();
  if (word == "LEFT" || word == "RIGHT" || word == "FULL") {
    Advance();
    TryConsumeKeyword("OUTER");
    join.JoinType = word == "LEFT"    ? JoinType::Left
                    : word == "RIGHT" ? JoinType::Right
                                      : JoinType::Full;
  } else if (word == "INNER") {
    Advance();
  } else if (word == "CROSS") {
    Advance();
    cross = true;
  }
  ExpectKeyword("JOIN");
  if (Current().Kind == TokenKind::LeftParen) Fail("Subqueries in JOIN clauses are not supported");
  join.Table = ExpectIdentifier();
  join.Alias = TryConsumeAlias();
  if (cross) {
    // A constant condition keeps On set for every join, so readers need no separate case for CROSS
    // JOIN.
    join.On = std::make_shared<LiteralExpr>("1");
  } else {
    ExpectKeyword("ON");
    join.On = ParseConditionExpr().expr;
  }
  return join;
}

std::vector<std::string> QueryParser::ParseColumnList() {
  std::vector<std::string> columns;
  Expect(TokenKind::LeftParen);
  do {
    columns.push_back(ExpectIdentifier());
  } while (TryConsume(TokenKind::Comma));
  Expect(TokenKind::RightParen);
  return columns;
}

// At least one value is required: with () the closing parenthesis reaches ParseAtomInner and is
// refused there.
std::vector<ExprPtr> QueryParser::ParseValueList() {
  std::vector<ExprPtr> values;
  Expect(TokenKind::LeftParen);
  do {
    values.push_back(ParseSimpleExpr().expr);
  } while (TryConsume(TokenKind::Comma));
  Expect(TokenKind::RightParen);
  return values;
}

// Shared by both statements, which differ only in their opening words: UPSERT t against INSERT
// INTO t.
std::shared_ptr<ParsedInsertQuery> QueryParser::ParseInsert(bool upsert_form) {
  auto insert = std::make_shared<ParsedInsertQuery>();
  if (upsert_form) {
    ExpectKeyword("UPSERT");
  } else {
    ExpectKeyword("INSERT");
    ExpectKeyword("INTO");
  }
  insert->Table = ExpectIdentifier();
  insert->Columns = ParseColumnList();
  ExpectKeyword("VALUES");
  insert->Values = ParseValueList();
  return insert;
}

std::shared_ptr<ParsedUpdateQuery> QueryParser::ParseUpdate() {
  auto update = std::make_shared<ParsedUpdateQuery>();
  ExpectKeyword("UPDATE");
  update->Table = ExpectIdentifier();
  ExpectKeyword("SET");
  do {
    SetAssignment assignment;
    assignment.Column = ExpectIdentifier();
    Expect(TokenKind::Equals);
    // A simple expression takes no comparison or AND, so the value ends at the comma or at WHERE.
    assignment.Value = ParseSimpleExpr().expr;
    update->Assignments.push_back(std::move(assignment));
  } while (TryConsume(TokenKind::Comma));
  if (TryConsumeKeyword("WHERE")) update->Where = ParseConditionExpr().expr;
  // Must come after the optional WHERE, where an ORDER BY or LIMIT would stand.
  RefuseOrderOrLimitOfWrite("UPDATE", "change");
  return update;
}

std::shared_ptr<ParsedDeleteQuery> QueryParser::ParseDelete() {
  auto del = std::make_shared<ParsedDeleteQuery>();
  ExpectKeyword("DELETE");
  ExpectKeyword("FROM");
  del->Table = ExpectIdentifier();
  if (TryConsumeKeyword("WHERE")) del->Where = ParseConditionExpr().expr;
  RefuseOrderOrLimitOfWrite("DELETE", "remove");
  return del;
}

// Gives a specific reason where ParseStatement would only report an unexpected token. The verb
// gets an s in the first half: for DELETE with LIMIT the text says that it removes every row its
// WHERE matches, then how to remove fewer rows.
void QueryParser::RefuseOrderOrLimitOfWrite(std::string_view statement, std::string_view verb) {
  const bool order = IsKeyword(Current(), "ORDER");
  if (!order && !IsKeyword(Current(), "LIMIT")) return;
  const std::string action(verb);
  Fail(std::string(statement) + " ... " + (order ? "ORDER BY" : "LIMIT") +
       " is not supported: " + std::string(statement) + " " + action + "s every row its WHERE " +
       "matches; narrow the WHERE to " + action + " fewer rows");
}

// Serves two measures, the height of the finished tree and the nesting of the parser. They differ:
// a + b + c has height 3 but nests one level, while ((a)) has height 1 but nests three. A depth
// equal to the limit still passes.
void QueryParser::CheckDepth(int32_t depth) const {
  if (depth > kMaxExpressionDepth) {
    Fail("Expression is nested too deeply (more than " + std::to_string(kMaxExpressionDepth) +
         " levels)");
  }
}

// Joins two nodes under an operator. A leaf has depth 1, so a + b has 2 and a + b + c has 3; a
// long flat chain therefore reaches the limit as well, which bounds later recursion over the tree,
// ToString for one.
QueryParser::Node QueryParser::Combine(Node left, std::string op, Node right) {
  const int32_t depth = 1 + (left.depth > right.depth ? left.depth : right.depth);
  CheckDepth(depth);
  return {std::make_shared<BinaryExpr>(std::move(left.expr), std::move(op), std::move(right.expr)),
          depth};
}

// Reads operands joined by AND or OR into a left-leaning tree and refuses a mix of the two at one
// level. Parentheses start a new call with its own ops, so a OR (b AND c) passes.
QueryParser::Node QueryParser::ParseConditionExpr() {
  std::vector<TokenSpan> operands;
  std::vector<std::string> ops;
  // The token range of each operand is kept beside its node, so that an error can quote the
  // condition as it was written.
  size_t start = position_;
  Node left = ParseNegatableExpr();
  operands.push_back({start, position_});
  while (IsKeyword(Current(), "AND") || IsKeyword(Current(), "OR")) {
    // Stored in upper case so that and and AND count as the same operator in the check below.
    ops.push_back(NameCompare::ToUpper(Current().Text));
    Advance();
    start = position_;
    Node right = ParseNegatableExpr();
    operands.push_back({start, position_});
    left = Combine(std::move(left), ops.back(), std::move(right));
  }
  // Read from the left, a OR b AND c would select other rows than SQL's
  // a OR (b AND c), and either reading would surprise someone: the writer
  // says which one is meant.
  for (const auto& op : ops) {
    // Tested after the loop rather than inside it, so that the message can show the complete
    // condition.
    if (op != ops.front()) FailUngroupedAndOr(operands, ops);
  }
  return left;
}

// Counts the leading NOTs in a loop instead of calling itself, so a long row of them uses no
// stack. The comparison is read first: NOT a = b means NOT (a = b).
QueryParser::Node QueryParser::ParseNegatableExpr() {
  int32_t negations = 0;
  while (TryConsumeKeyword("NOT")) ++negations;
  Node node = ParseComparisonExpr();
  for (; negations > 0; --negations) {
    // Checked for each NOT, as these nodes are built without Combine.
    CheckDepth(node.depth + 1);
    node = {std::make_shared<UnaryExpr>("NOT", std::move(node.expr)), node.depth + 1};
  }
  return node;
}

// Reads one comparison, and refuses a second operator right after it. For a = b = c the message
// quotes the whole text and suggests (a = b) = c.
QueryParser::Node QueryParser::ParseComparisonExpr() {
  const size_t start = position_;
  Node comparison = ParseSingleComparison();
  if (position_ == start || !StartsComparisonOp()) return comparison;
  // SQL reads a = b = c as (a = b) = c, the first result (1 or 0) compared
  // with c, which is seldom what was meant: the writer says which.
  const TokenSpan first{start, position_};
  const size_t op_start = position_;
  std::string op;
  // Reads the second operator only to quote it in the message; no node is built from it.
  TryReadComparisonOp(op);
  const TokenSpan op_span{op_start, position_};
  const size_t right_start = position_;
  // IS NULL and IS NOT NULL have no right operand, so there is nothing more to read and right
  // stays empty.
  if (op != "IS NULL" && op != "IS NOT NULL") ParseSimpleExpr();
  const std::string right = SpanText({right_start, position_});
  Fail("Comparisons cannot be chained: '" + SpanText({start, position_}) + "'; write '(" +
       SpanText(first) + ") " + SpanText(op_span) + (right.empty() ? "" : " " + right) +
       "' to compare the result of '" + SpanText(first) + "' (1 or 0), or join two "
       "comparisons with AND");
}

// Only looks ahead and moves nothing, so the caller can still return the comparison it has.
bool QueryParser::StartsComparisonOp() const {
  switch (Current().Kind) {
    case TokenKind::Equals:
    case TokenKind::LessThan:
    case TokenKind::GreaterThan:
    case TokenKind::Bang:
      return true;
    default:
      break;
  }
  if (IsKeyword(Current(), "NOT")) {
    // NOT counts as an operator only together with the word after it.
    return IsKeyword(Peek(1), "LIKE") || IsKeyword(Peek(1), "IN") || IsKeyword(Peek(1), "BETWEEN");
  }
  return IsKeyword(Current(), "LIKE") || IsKeyword(Current(), "IS") ||
         IsKeyword(Current(), "IN") || IsKeyword(Current(), "BETWEEN");
}

// Reads a simple expression and at most one comparison after it. Without an operator the
// expression itself is returned, so a bare column can serve as a condition.
QueryParser::Node QueryParser::ParseSingleComparison() {
  Node left = ParseSimpleExpr();
  if (Current().Kind == TokenKind::Eof) return left;
  // x NOT BETWEEN a AND b is NOT (x BETWEEN a AND b), as in SQL.
  const bool negated = IsKeyword(Current(), "NOT") && IsKeyword(Peek(1), "BETWEEN");
  if (negated) Advance();
  // x BETWEEN 1 AND 5 becomes ((x >= 1) AND (x <= 5)), so no separate node kind is needed.
  if (TryConsumeKeyword("BETWEEN")) {
    Node low = ParseSimpleExpr();
    // This AND belongs to BETWEEN. ParseSimpleExpr stops before it, and since it is consumed here
    // ParseConditionExpr does not count it: x BETWEEN 1 AND 5 OR y is no mix of AND and OR.
    ExpectKeyword("AND");
    Node high = ParseSimpleExpr();
    // Passed as a copy because the upper bound needs left again; both comparisons then share one
    // immutable node.
    Node lower = Combine(left, ">=", std::move(low));
    Node upper = Combine(left, "<=", std::move(high));
    Node between = Combine(std::move(lower), "AND", std::move(upper));
    if (!negated) return between;
    CheckDepth(between.depth + 1);
    return {std::make_shared<UnaryExpr>("NOT", std::move(between.expr)), between.depth + 1};
  }
  std::string op;
  if (!TryReadComparisonOp(op)) return left;
  if (op == "IS NULL" || op == "IS NOT NULL") {
    // The null literal fills the right side, so a BinaryExpr has two operands here too.
    return Combine(std::move(left), std::move(op), {std::make_shared<LiteralExpr>("null"), 1});
  }
  // Must be worked out before op is moved from in the next line.
  const bool like = op == "LIKE" || op == "NOT LIKE";
  Node comparison = Combine(std::move(left), std::move(op), ParseSimpleExpr());
  if (like && IsKeyword(Current(), "ESCAPE")) {
    Fail("LIKE ... ESCAPE is not supported: % and _ in a pattern always match any bytes and one "
         "byte");
  }
  return comparison;
}

// Reads an operator into op and moves past it. When it returns false, neither op nor the cursor
// has changed.
bool QueryParser::TryReadComparisonOp(std::string& op) {
  const TokenKind first = Current().Kind;
  const TokenKind second = Peek(1).Kind;
  // Sets the canonical text, moves past its tokens and returns true, so that each test below fits
  // on one line.
  const auto take = [&](const char* text, int count) {
    op = text;
    for (int i = 0; i < count; ++i) Advance();
    return true;
  };
  // The pairs are tested before the single signs; otherwise <= would be read as < and leave the =
  // behind.
  if (first == TokenKind::LessThan && second == TokenKind::Equals) return take("<=", 2);
  if (first == TokenKind::GreaterThan && second == TokenKind::Equals) return take(">=", 2);
  if (first == TokenKind::Bang && second == TokenKind::Equals) return take("!=", 2);
  if (first == TokenKind::LessThan && second == TokenKind::GreaterThan) return take("<>", 2);
  if (first == TokenKind::Equals) return take("=", 1);
  if (first == TokenKind::LessThan) return take("<", 1);
  if (first == TokenKind::GreaterThan) return take(">", 1);
  if (IsKeyword(Current(), "LIKE")) return take("LIKE", 1);
  if (IsKeyword(Current(), "NOT") && IsKeyword(Peek(1), "LIKE")) return take("NOT LIKE", 2);
  if (IsKeyword(Current(), "NOT") && IsKeyword(Peek(1), "IN")) return take("NOT IN", 2);
  if (IsKeyword(Current(), "IS")) {
    // Once IS has been read there is no way back: anything but NULL or NOT NULL after it is an
    // error.
    Advance();
    const bool negated = TryConsumeKeyword("NOT");
    ExpectKeyword("NULL");
    op = negated ? "IS NOT NULL" : "IS NULL";
    return true;
  }
  if (IsKeyword(Current(), "IN")) return take("IN", 1);
  return false;
}

// Sums and differences, grouped from the left: a - b - c is ((a - b) - c). Operands come from
// ParseMultiplicativeExpr, which is why * / % bind tighter.
QueryParser::Node QueryParser::ParseSimpleExpr() {
  Node left = ParseMultiplicativeExpr();
  while (Current().Kind == TokenKind::Plus || Current().Kind == TokenKind::Minus) {
    std::string op = Current().Text;
    Advance();
    left = Combine(std::move(left), std::move(op), ParseMultiplicativeExpr());
  }
  return left;
}

QueryParser::Node QueryParser::ParseMultiplicativeExpr() {
  Node left = ParseAtom();
  while (Current().Kind == TokenKind::Asterisk || Current().Kind == TokenKind::Slash ||
         Current().Kind == TokenKind::Percent) {
    const TokenKind kind = Current().Kind;
    Advance();
    const char* op = kind == TokenKind::Asterisk ? "*" : kind == TokenKind::Slash ? "/" : "%";
    // The right side is a single atom, so the loop takes the next operator and a / b * c becomes
    // ((a / b) * c).
    left = Combine(std::move(left), op, ParseAtom());
  }
  return left;
}

QueryParser::Node QueryParser::ParseAtom() {
  // Every recursion of the grammar passes through here (parentheses and
  // function arguments), so this one counter bounds the parser's own depth.
  CheckDepth(++nesting_);
  Node node = ParseAtomInner();
  // Lowered again once the atom is done, so neighbours do not add up: a + b reaches 1 twice, while
  // f(a) reaches 2. After an error it stays raised, which does no harm as the parse has ended.
  --nesting_;
  return node;
}

// Reads one operand: a parameter, literal, parenthesized condition, function call or column.
// Identifiers leave the switch and are sorted out below it.
QueryParser::Node QueryParser::ParseAtomInner() {
  const Token& token = Current();
  switch (token.Kind) {
    case TokenKind::At:
      return ParseParameter();
    case TokenKind::IntLiteral:
    case TokenKind::FloatLiteral: {
      Node node{std::make_shared<LiteralExpr>(token.Text), 1};
      Advance();
      return node;
    }
    case TokenKind::StringLiteral: {
      // The quotes are put back so that the string "null" stays distinct from the word null.
      Node node{std::make_shared<LiteralExpr>("\"" + token.Text + "\""), 1};
      Advance();
      return node;
    }
    case TokenKind::LeftParen: {
      const Token& next = Peek(1);
      // A statement word right after the parenthesis is caught here; otherwise it would be read as
      // a column name and give a confusing error later.
      if (next.Kind == TokenKind::Identifier &&
          IsUpperWordOf(NameCompare::ToUpper(next.Text),
                        {"SELECT", "WITH", "INSERT", "UPDATE", "DELETE", "UPSERT"})) {
        Fail("Subqueries are not supported");
      }
      Advance();
      Node inner = ParseConditionExpr();
      Expect(TokenKind::RightParen);
      // No node stands for the parentheses; the grouping lives on in the shape of the tree.
      return inner;
    }
    case TokenKind::Identifier:
      break;
    default:
      Fail("Unexpected token " + std::string(TokenKindName(token.Kind)) + " '" + token.Text +
           "' in expression");
  }

  const std::string name = token.Text;
  Advance();
  const std::string upper = NameCompare::ToUpper(name);
  // Tested before calls and columns, so these three words are literals in any case, stored in
  // lower case.
  if (upper == "TRUE" || upper == "FALSE" || upper == "NULL") {
    return {std::make_shared<LiteralExpr>(NameCompare::ToLower(upper)), 1};
  }
  if (Current().Kind == TokenKind::LeftParen) {
    if (upper == "LAG" || upper == "LEAD") {
      Fail("Window function '" + upper + "' is not supported");
    }
    Advance();
    if (IsKeyword(Current(), "DISTINCT")) {
      Fail(upper + "(DISTINCT ...) is not supported: no pipeline keeps the values it has seen; "
           "a GROUP BY of the column gives each value once");
    }
    std::vector<ExprPtr> args;
    // A call is one level above its deepest argument: f(a + b) has depth 3, and f() has depth 1.
    int32_t depth = 1;
    if (Current().Kind == TokenKind::Asterisk) {
      Advance();
      // The closing parenthesis must come next, so a star cannot be followed by other arguments.
      args.push_back(StarExpr::Instance());
    } else if (Current().Kind != TokenKind::RightParen) {
      do {
        Node arg = ParseSimpleExpr();
        if (arg.depth + 1 > depth) depth = arg.depth + 1;
        args.push_back(std::move(arg.expr));
      } while (TryConsume(TokenKind::Comma));
    }
    Expect(TokenKind::RightParen);
    // Looked for here to name the unsupported feature, since the word would otherwise be left over
    // after the call.
    if (IsKeyword(Current(), "OVER"))
      Fail("OVER clauses (including PARTITION BY) are not supported");
    CheckDepth(depth);
    // Canonical puts known names in upper case, so count(x) and COUNT(x) give the same node text.
    return {std::make_shared<FunctionCallExpr>(QueryFunctions::Canonical(name), std::move(args)),
            depth};
  }
  // One qualifier at most: name is the table or alias and the next identifier the column.
  if (Current().Kind == TokenKind::Dot) {
    Advance();
    return {std::make_shared<ColumnRefExpr>(name, ExpectIdentifier()), 1};
  }
  return {std::make_shared<ColumnRefExpr>(std::nullopt, name), 1};
}

// Reads @name type with an optional size, as in @id uint32, @key char[16] or @data varbinary(64),
// records the parameter for the statement and returns a node for this occurrence. The type is
// required each time the parameter is used.
QueryParser::Node QueryParser::ParseParameter() {
  Expect(TokenKind::At);
  const std::string name = ExpectIdentifier();
  const Token& type_token = Current();
  const TypeName* type = type_token.Kind == TokenKind::Identifier
                             ? FindTypeName(NameCompare::ToUpper(type_token.Text))
                             : nullptr;
  if (type == nullptr) {
    Fail("Parameter @" + name + " must be followed by a type (e.g. uint32), got '" +
         type_token.Text + "'");
  }
  Advance();
  int32_t size = 0;
  if (type->type == QuillType::VarBinary) {
    Expect(TokenKind::LeftParen);
    if (Current().Kind != TokenKind::IntLiteral) Fail("Expected integer for varbinary size");
    const auto value = ReadInt32(Current().Text);
    // An empty value means the number does not fit in 32 bits or is not plain decimal.
    if (!value || *value <= 0) {
      Fail("Invalid varbinary size '" + Current().Text + "': must be a positive integer");
    }
    size = *value;
    Advance();
    Expect(TokenKind::RightParen);
  } else if (Current().Kind == TokenKind::LeftBracket) {
    Advance();
    if (Current().Kind != TokenKind::IntLiteral) Fail("Expected integer for array length");
    const auto value = ReadInt32(Current().Text);
    // Both limits are allowed: [1] and [65535] pass, [0] and [65536] fail.
    if (!value || *value < 1 || *value > 65535) {
      Fail("Invalid array length '" + Current().Text + "': must be between 1 and 65535");
    }
    size = *value;
    Advance();
    Expect(TokenKind::RightBracket);
  } else if (type->type == QuillType::Char) {
    // A char without brackets is an array of length 1, so char and char[1] count as the same
    // declaration.
    size = 1;
  }
  RegisterParameter(name, type->type, size);
  return {std::make_shared<QueryParamExpr>(name, type->type, size), 1};
}

// Rebuilds the source text of the tokens from begin up to but not including end, for messages
// only. Spaces follow JoinsPrevious rather than the original layout, and strings get their quotes
// back.
std::string QueryParser::SpanText(TokenSpan span) const {
  std::string text;
  for (size_t i = span.begin; i < span.end && i < tokens_.size(); ++i) {
    const Token& token = tokens_[i];
    // The first token has no neighbour within the span, so it gets no space and tokens_[i - 1] is
    // not read for it.
    if (i > span.begin && !JoinsPrevious(tokens_[i - 1], token.Kind)) text += ' ';
    text += token.Kind == TokenKind::StringLiteral ? '"' + token.Text + '"' : token.Text;
  }
  return text;
}

// Shows both possible groupings of the condition, so the writer can copy the one that was meant.
void QueryParser::FailUngroupedAndOr(const std::vector<TokenSpan>& operands,
                                     const std::vector<std::string>& ops) const {
  std::vector<std::string> texts;
  for (const auto& span : operands) texts.push_back(SpanText(span));
  Fail("AND and OR must be grouped with parentheses: write '" + Grouped(texts, ops, "OR") +
       "' or, as SQL reads it, '" + Grouped(texts, ops, "AND") + "'");
}

// Keeps one entry for each name, in order of first use and with its first spelling. @id uint32
// followed by @ID uint32 adds nothing; @id int32 after it fails. Branches of a union share the
// list, so the rule holds across them.
void QueryParser::RegisterParameter(const std::string& name, QuillType type, int32_t size) {
  for (const auto& existing : parameters_) {
    if (!NameCompare::Equal(existing.Name(), name)) continue;
    if (existing.Type() != type || existing.ArrayLength() != size) {
      Fail("Parameter '@" + name + "' is declared with conflicting types.");
    }
    return;
  }
  parameters_.emplace_back(name, type, size);
}

}  // namespace quillmark
