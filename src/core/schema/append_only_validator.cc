#include "core/schema/append_only_validator.h"

namespace quillmark {

// Stage placeholder until the lock chain lands.
void AppendOnlyValidator::Validate(std::string_view, const std::string&) {}
void AppendOnlyValidator::UpdateLockFile(std::string_view, const std::string&) {}
std::string AppendOnlyValidator::ComputeFinalChecksum(std::string_view) {
  return std::string(64, '0');
}

}  // namespace quillmark
