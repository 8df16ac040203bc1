/*
 * Maps each token kind to the spelling of its enumerator, returned as a view of a string literal,
 * so the result owns no storage and stays valid for the whole run.
 */
#include "core/schema/token_kind.h"

namespace quillmark {

std::string_view TokenKindName(TokenKind kind) {
  // With no default label, compilers that check enum switches can warn when a new kind has no case
  // here.
  switch (kind) {
    case TokenKind::Identifier:
      return "Identifier";
    case TokenKind::IntLiteral:
      return "IntLiteral";
    case TokenKind::FloatLiteral:
      return "FloatLiteral";
    case TokenKind::StringLiteral:
      return "StringLiteral";
    case TokenKind::LeftParen:
      return "LeftParen";
    case TokenKind::RightParen:
      return "RightParen";
    case TokenKind::LeftBracket:
      return "LeftBracket";
    case TokenKind::RightBracket:
      return "RightBracket";
    case TokenKind::Comma:
      return "Comma";
    case TokenKind::Semicolon:
      return "Semicolon";
    case TokenKind::Dot:
      return "Dot";
    case TokenKind::At:
      return "At";
    case TokenKind::Asterisk:
      return "Asterisk";
    case TokenKind::Equals:
      return "Equals";
    case TokenKind::LessThan:
      return "LessThan";
    case TokenKind::GreaterThan:
      return "GreaterThan";
    case TokenKind::Bang:
      return "Bang";
    case TokenKind::Percent:
      return "Percent";
    case TokenKind::Plus:
      return "Plus";
    case TokenKind::Minus:
      return "Minus";
    case TokenKind::Slash:
      return "Slash";
    case TokenKind::Eof:
      return "Eof";
  }
  // Reached only by a value outside the enumerators, such as one cast from 22.
  return "Unknown";
}

}  // namespace quillmark
