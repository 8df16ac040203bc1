#ifndef QUILLMARK_CORE_SCHEMA_SCHEMA_STATEMENT_H_
#define QUILLMARK_CORE_SCHEMA_SCHEMA_STATEMENT_H_

#include <cstdint>

namespace quillmark {

// One parsed statement of the schema file. The concrete statements derive
// from it; the model builder tells them apart by their type.
struct SchemaStatement {
  virtual ~SchemaStatement() = default;

  // Line of the statement's first token.
  int32_t Line = 0;
  // Last line the statement's text reaches (its last token, a string literal
  // counted to its closing quote). The lock chain must cover it.
  int32_t EndLine = 0;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_SCHEMA_STATEMENT_H_
