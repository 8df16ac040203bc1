#ifndef QUILLMARK_CORE_SCHEMA_APPEND_ONLY_VALIDATOR_H_
#define QUILLMARK_CORE_SCHEMA_APPEND_ONLY_VALIDATOR_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark {

// The append-only lock chain: a SHA-256 hash chain over the schema file's
// active lines, kept in "<schema>.lock", so that a line which devices in the
// field already depend on cannot be edited unnoticed.
class AppendOnlyValidator {
 public:
  // Returns when the text extends the locked chain; raises
  // AppendOnlyViolationException otherwise. Never writes.
  static void Validate(std::string_view schema_text, const std::string& lock_path);
  // Writes the lock file for the text (atomically), replacing any old one.
  static void UpdateLockFile(std::string_view schema_text, const std::string& lock_path);
  // Lower-case hex text of the last chain digest; 64 zeros without active lines.
  static std::string ComputeFinalChecksum(std::string_view schema_text);

  // The trimmed lines that are neither empty nor "--" comments, up to the
  // first line that is QUERY or begins with "QUERY ".
  static std::vector<std::string_view> ActiveLines(std::string_view schema_text);
  // 1-based number of the line where the chain ends (the first QUERY line),
  // or 0 when every line lies inside the chain.
  static int32_t ChainEndLine(std::string_view schema_text);
  // 1-based number of the last line of the schema whose active line the
  // lock file holds, or 0 when it holds none (or does not exist).
  static int32_t LockedThroughLine(std::string_view schema_text, const std::string& lock_path);
  // Digest texts h1 ... hn over the active lines.
  static std::vector<std::string> Chain(std::string_view schema_text);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_APPEND_ONLY_VALIDATOR_H_
