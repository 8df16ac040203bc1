/*
 * Joins a token's kind name, quoted raw text and line number.
 */
#include "core/schema/token.h"

namespace quillmark {

std::string Token::ToString() const {
  return "[" + std::string(TokenKindName(Kind)) + " '" + Text + "' L" + std::to_string(Line) + "]";
}

}  // namespace quillmark
