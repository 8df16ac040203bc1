#ifndef QUILLMARK_EMIT_OUTPUT_GENERATED_NAME_CHECK_H_
#define QUILLMARK_EMIT_OUTPUT_GENERATED_NAME_CHECK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "core/query/query_plan.h"

namespace quillmark {

// Refuses schemas whose names would turn into C that does not compile or
// that reads another variable than the one meant: two schema objects that
// generate the same identifier or macro, a table whose generated names the
// database runtime already uses, two fields of one row structure with the
// same name, column or parameter names that are C keywords or standard
// macros, and query parameters named like another argument, local or
// iterator field of their query's code. Names are derived the way the
// emitters derive them (C names for identifiers, upper-cased schema names for
// macros).
class GeneratedNameCheck {
 public:
  // fixed_texts: the schema-independent texts of the run (runtime, storage
  // layers); every quil_/QUIL_ identifier in them is taken by the runtime.
  // Raises InvalidOperationError naming both sides of the first clash.
  static void Check(const SchemaModel& model, const std::vector<std::string>& fixed_texts);
  // The parameters of the planned queries (the query parser finds them; the
  // model's query definitions hold none), plans in the order of the model's
  // queries. stack_budget: as QueryEmitter::EmitSource takes it. Raises
  // InvalidOperationError naming the parameter, its query and the name.
  static void CheckParameters(const SchemaModel& model, const std::vector<QueryPlan>& plans,
                              int32_t stack_budget);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_OUTPUT_GENERATED_NAME_CHECK_H_
