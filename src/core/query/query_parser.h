#ifndef QUILLMARK_CORE_QUERY_QUERY_PARSER_H_
#define QUILLMARK_CORE_QUERY_QUERY_PARSER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/query_param.h"
#include "core/query/parsed_query.h"
#include "core/schema/token.h"

namespace quillmark {

// Recursive-descent parser of one named query's text over the schema lexer's
// tokens. Collects the typed @ parameters on the way. Every failure is a
// QueryParseException naming the query; lexer failures pass on as the
// lexer's own exception.
class QueryParser {
 public:
  // Deeper expressions are refused, so that neither the parser nor any later
  // walk over the tree can exhaust the generator's stack.
  static constexpr int32_t kMaxExpressionDepth = 256;

  static ParsedQuery Parse(const std::string& query_name, std::string_view query_text);

 private:
  // Tokens [begin, end) of the query.
  struct TokenSpan {
    size_t begin = 0;
    size_t end = 0;
  };

  // An expression with the depth of its tree.
  struct Node {
    ExprPtr expr;
    int32_t depth = 1;
  };

  QueryParser(std::string query_name, std::vector<Token> tokens);

  ParsedQuery ParseStatement();
  // The union branches are handed back separately: their parameter list is
  // complete only once the whole statement has been read.
  std::shared_ptr<ParsedSelectQuery> ParseSelect(
      std::vector<std::shared_ptr<ParsedSelectQuery>>& branches);
  void ParseSelectBody(ParsedSelectQuery& select);
  JoinClause ParseJoin();
  std::shared_ptr<ParsedInsertQuery> ParseInsert(bool upsert_form);
  std::shared_ptr<ParsedUpdateQuery> ParseUpdate();
  std::shared_ptr<ParsedDeleteQuery> ParseDelete();
  // ORDER BY or LIMIT after an UPDATE or DELETE: refused with what the
  // statement does instead, not as text after its end.
  void RefuseOrderOrLimitOfWrite(std::string_view statement, std::string_view verb);
  std::vector<std::string> ParseColumnList();
  std::vector<ExprPtr> ParseValueList();

  // A chain of operands joined by AND alone or by OR alone.
  Node ParseConditionExpr();
  // An operand of AND and OR: a comparison, negated by each NOT before it.
  Node ParseNegatableExpr();
  // One comparison; a second comparison operator after it is refused.
  Node ParseComparisonExpr();
  Node ParseSingleComparison();
  bool StartsComparisonOp() const;
  Node ParseSimpleExpr();
  Node ParseMultiplicativeExpr();
  Node ParseAtom();
  Node ParseAtomInner();
  Node ParseParameter();
  bool TryReadComparisonOp(std::string& op);
  Node Combine(Node left, std::string op, Node right);
  void CheckDepth(int32_t depth) const;
  // The tokens as a message shows them.
  std::string SpanText(TokenSpan span) const;
  [[noreturn]] void FailUngroupedAndOr(const std::vector<TokenSpan>& operands,
                                       const std::vector<std::string>& ops) const;
  void RegisterParameter(const std::string& name, QuillType type, int32_t size);

  const Token& Current() const;
  const Token& Peek(size_t n) const;
  void Advance();
  std::string PeekKeyword() const;
  bool IsKeyword(const Token& token, std::string_view word) const;
  bool TryConsumeKeyword(std::string_view word);
  void ExpectKeyword(std::string_view word);
  std::string ExpectIdentifier();
  Token Expect(TokenKind kind);
  // Consumes the current token when it has the kind.
  bool TryConsume(TokenKind kind);
  std::optional<std::string> TryConsumeAlias();
  [[noreturn]] void Fail(const std::string& message) const;

  std::string query_name_;
  std::vector<Token> tokens_;
  std::vector<QueryParam> parameters_;
  size_t position_ = 0;
  int32_t nesting_ = 0;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_QUERY_PARSER_H_
