#ifndef QUILLMARK_CORE_SCHEMA_APPEND_ONLY_VALIDATOR_H_
#define QUILLMARK_CORE_SCHEMA_APPEND_ONLY_VALIDATOR_H_

#include <string>
#include <string_view>

namespace quillmark {

// The append-only lock chain over the schema file's active lines.
class AppendOnlyValidator {
 public:
  static void Validate(std::string_view schema_text, const std::string& lock_path);
  static void UpdateLockFile(std::string_view schema_text, const std::string& lock_path);
  // Lower-case hex text of the last chain digest.
  static std::string ComputeFinalChecksum(std::string_view schema_text);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_APPEND_ONLY_VALIDATOR_H_
