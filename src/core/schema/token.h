#ifndef QUILLMARK_CORE_SCHEMA_TOKEN_H_
#define QUILLMARK_CORE_SCHEMA_TOKEN_H_

#include <cstdint>
#include <string>

#include "core/schema/token_kind.h"

namespace quillmark {

// One token of a schema or query text.
struct Token {
  // The token's characters; a string literal without its quotes; empty for Eof.
  std::string Text;
  TokenKind Kind = TokenKind::Eof;
  // Line of the token's first character, counted from 1.
  int32_t Line = 0;

  // "[Identifier 'orders' L3]".
  std::string ToString() const;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_TOKEN_H_
