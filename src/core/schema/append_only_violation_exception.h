#ifndef QUILLMARK_CORE_SCHEMA_APPEND_ONLY_VIOLATION_EXCEPTION_H_
#define QUILLMARK_CORE_SCHEMA_APPEND_ONLY_VIOLATION_EXCEPTION_H_

#include <string>

#include "core/model/quillmark_error.h"

namespace quillmark {

// An existing schema line was edited instead of new lines being appended.
class AppendOnlyViolationException : public QuillmarkError {
 public:
  explicit AppendOnlyViolationException(const std::string& message) : QuillmarkError(message) {}
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_APPEND_ONLY_VIOLATION_EXCEPTION_H_
