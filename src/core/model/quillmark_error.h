#ifndef QUILLMARK_CORE_MODEL_QUILLMARK_ERROR_H_
#define QUILLMARK_CORE_MODEL_QUILLMARK_ERROR_H_

#include <stdexcept>
#include <string>

namespace quillmark {

// Base of every failure the generator reports to its user. The message is
// finished: the driver prints "Error: " followed by it and nothing else.
class QuillmarkError : public std::runtime_error {
 public:
  explicit QuillmarkError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_MODEL_QUILLMARK_ERROR_H_
