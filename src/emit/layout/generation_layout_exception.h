#ifndef QUILLMARK_EMIT_LAYOUT_GENERATION_LAYOUT_EXCEPTION_H_
#define QUILLMARK_EMIT_LAYOUT_GENERATION_LAYOUT_EXCEPTION_H_

#include <string>

#include "core/model/argument_error.h"

namespace quillmark {

// A device layout the generated code cannot represent.
class GenerationLayoutException : public ArgumentError {
 public:
  explicit GenerationLayoutException(const std::string& message) : ArgumentError(message) {}
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_GENERATION_LAYOUT_EXCEPTION_H_
