#ifndef QUILLMARK_EMIT_OUTPUT_GENERATED_NAME_CHECK_H_
#define QUILLMARK_EMIT_OUTPUT_GENERATED_NAME_CHECK_H_

#include <string>
#include <vector>

#include "core/model/schema_model.h"

namespace quillmark {

// Refuses schemas whose names would turn into C that does not compile: two
// schema objects that generate the same identifier or macro, a table whose
// generated names the database runtime already uses, two fields of one row
// structure with the same name, and column or parameter names that are C
// keywords or standard macros. Names are derived the way the emitters derive
// them (C names for identifiers, upper-cased schema names for macros).
class GeneratedNameCheck {
 public:
  // fixed_texts: the schema-independent texts of the run (runtime, storage
  // layers); every quil_/QUIL_ identifier in them is taken by the runtime.
  // Raises InvalidOperationError naming both sides of the first clash.
  static void Check(const SchemaModel& model, const std::vector<std::string>& fixed_texts);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_OUTPUT_GENERATED_NAME_CHECK_H_
