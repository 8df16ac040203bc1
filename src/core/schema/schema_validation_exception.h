#ifndef QUILLMARK_CORE_SCHEMA_SCHEMA_VALIDATION_EXCEPTION_H_
#define QUILLMARK_CORE_SCHEMA_SCHEMA_VALIDATION_EXCEPTION_H_

#include <string>

#include "core/model/quillmark_error.h"

namespace quillmark {

// A rule of the whole model is broken. Carries no line.
class SchemaValidationException : public QuillmarkError {
 public:
  explicit SchemaValidationException(const std::string& message) : QuillmarkError(message) {}
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_SCHEMA_VALIDATION_EXCEPTION_H_
