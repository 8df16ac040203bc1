#ifndef QUILLMARK_CORE_EMIT_INVALID_OPERATION_ERROR_H_
#define QUILLMARK_CORE_EMIT_INVALID_OPERATION_ERROR_H_

#include <string>

#include "core/model/quillmark_error.h"

namespace quillmark {

// Output the generator refuses to write (non-ASCII text, a file name that
// would clash with a generated one); the driver prints it as an error.
class InvalidOperationError : public QuillmarkError {
 public:
  explicit InvalidOperationError(const std::string& message) : QuillmarkError(message) {}
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_EMIT_INVALID_OPERATION_ERROR_H_
