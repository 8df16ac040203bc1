#ifndef QUILLMARK_CORE_SCHEMA_TOKEN_KIND_H_
#define QUILLMARK_CORE_SCHEMA_TOKEN_KIND_H_

#include <cstdint>
#include <string_view>

namespace quillmark {

// Kinds of the tokens shared by the schema and the query language. The member
// names appear in parser messages, so TokenKindName returns them verbatim.
enum class TokenKind : int32_t {
  Identifier = 0,
  IntLiteral = 1,
  FloatLiteral = 2,
  StringLiteral = 3,
  LeftParen = 4,
  RightParen = 5,
  LeftBracket = 6,
  RightBracket = 7,
  Comma = 8,
  Semicolon = 9,
  Dot = 10,
  At = 11,
  Asterisk = 12,
  Equals = 13,
  LessThan = 14,
  GreaterThan = 15,
  Bang = 16,
  Percent = 17,
  Plus = 18,
  Minus = 19,
  Slash = 20,
  Eof = 21,
};

// Enumeration member name ("LeftParen").
std::string_view TokenKindName(TokenKind kind);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_TOKEN_KIND_H_
