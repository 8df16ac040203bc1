#ifndef QUILLMARK_CORE_SCHEMA_SCHEMA_LEXER_H_
#define QUILLMARK_CORE_SCHEMA_SCHEMA_LEXER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema/token.h"

namespace quillmark {

// Splits a schema or query text into tokens. Knows no keywords: every word is
// an Identifier. Works on Unicode code points decoded from UTF-8, so a
// character outside the BMP is one character. One lexer serves one text.
class SchemaLexer {
 public:
  explicit SchemaLexer(std::string_view text) : text_(text) {}

  // Every token in order, ending with the one Eof token. Raises
  // SchemaParseException on a character that starts no token.
  std::vector<Token> Tokenize();

 private:
  Token NextToken();
  // Code point at a byte offset (U+FFFD for an invalid byte) and its length.
  int32_t PeekAt(size_t pos, size_t* length) const;
  int32_t Peek(size_t* length) const { return PeekAt(pos_, length); }
  void SkipSpaceAndComments();
  bool StartsWith(std::string_view prefix) const;

  std::string_view text_;
  size_t pos_ = 0;
  int32_t line_ = 1;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_SCHEMA_LEXER_H_
