#ifndef QUILLMARK_CORE_MODEL_ARGUMENT_ERROR_H_
#define QUILLMARK_CORE_MODEL_ARGUMENT_ERROR_H_

#include <string>

#include "core/model/quillmark_error.h"

namespace quillmark {

// A setting or argument outside what the generator can work with.
class ArgumentError : public QuillmarkError {
 public:
  explicit ArgumentError(const std::string& message) : QuillmarkError(message) {}
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_MODEL_ARGUMENT_ERROR_H_
