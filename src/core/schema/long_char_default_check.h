#ifndef QUILLMARK_CORE_SCHEMA_LONG_CHAR_DEFAULT_CHECK_H_
#define QUILLMARK_CORE_SCHEMA_LONG_CHAR_DEFAULT_CHECK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/schema_model.h"

namespace quillmark {

// A char[N] column whose DEFAULT text is longer than N bytes: INSERT and
// UPSERT would store its first N bytes with QUIL_OK, where the same text as
// a value is refused. Generation refuses such a DEFAULT, unless the lines
// the lock file holds already gave it: devices may hold rows stored under
// it, and the lock allows no edit of those lines, only a new schema
// version that the devices' data does not survive. Such a DEFAULT is kept
// as it was generated, and said so.
class LongCharDefaultCheck {
 public:
  struct Finding {
    std::string table;
    std::string column;
    std::string text;
    int64_t length = 0;  // bytes of the DEFAULT text
    int32_t width = 0;   // N
    bool locked = false;
    // The refusal, or with locked the warning, in one line.
    std::string Message() const;
  };

  // Every such DEFAULT of the model built from the schema text, in table
  // and column order; locked_through_line is the last line of the file the
  // lock chain holds (0: none).
  static std::vector<Finding> Find(std::string_view schema_text, const SchemaModel& model,
                                   int32_t locked_through_line);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_LONG_CHAR_DEFAULT_CHECK_H_
