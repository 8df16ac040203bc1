#ifndef QUILLMARK_CORE_SCHEMA_APPEND_ONLY_VIOLATION_EXCEPTION_H_
#define QUILLMARK_CORE_SCHEMA_APPEND_ONLY_VIOLATION_EXCEPTION_H_

#include <cstdint>
#include <string>
#include <utility>

#include "core/model/quillmark_error.h"

namespace quillmark {

// An existing schema line was edited or removed instead of new lines being
// appended.
class AppendOnlyViolationException : public QuillmarkError {
 public:
  // active_line counts from 1; actual is empty when the line was removed.
  AppendOnlyViolationException(int32_t active_line, std::string expected, std::string actual)
      : QuillmarkError("Schema append-only violation at active line " +
                       std::to_string(active_line) + ": expected checksum " + expected + ", got " +
                       actual + "."),
        active_line_(active_line),
        expected_(std::move(expected)),
        actual_(std::move(actual)) {}

  int32_t ActiveLine() const { return active_line_; }
  const std::string& Expected() const { return expected_; }
  const std::string& Actual() const { return actual_; }

 private:
  int32_t active_line_;
  std::string expected_;
  std::string actual_;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_APPEND_ONLY_VIOLATION_EXCEPTION_H_
