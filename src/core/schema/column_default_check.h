#ifndef QUILLMARK_CORE_SCHEMA_COLUMN_DEFAULT_CHECK_H_
#define QUILLMARK_CORE_SCHEMA_COLUMN_DEFAULT_CHECK_H_

#include <optional>
#include <string>

#include "core/schema/column_definition.h"

namespace quillmark {

// The generated code pastes a DEFAULT text unchanged into a C cast for
// numeric, bool and plain char columns, so such a text must be a literal
// that suits the type: anything else would miscompile or inject code.
class ColumnDefaultCheck {
 public:
  // Why the column's DEFAULT cannot be used, or nothing when it can.
  static std::optional<std::string> Problem(const ColumnSpec& column);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_COLUMN_DEFAULT_CHECK_H_
