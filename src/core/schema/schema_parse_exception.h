#ifndef QUILLMARK_CORE_SCHEMA_SCHEMA_PARSE_EXCEPTION_H_
#define QUILLMARK_CORE_SCHEMA_SCHEMA_PARSE_EXCEPTION_H_

#include <cstdint>
#include <string>

#include "core/model/quillmark_error.h"

namespace quillmark {

// An error found while lexing, parsing or replaying the schema statements.
// The message reads "Line <n>: <text>".
class SchemaParseException : public QuillmarkError {
 public:
  SchemaParseException(const std::string& message, int32_t line)
      : QuillmarkError("Line " + std::to_string(line) + ": " + message), line_(line) {}

  int32_t Line() const { return line_; }

 private:
  int32_t line_;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_SCHEMA_PARSE_EXCEPTION_H_
