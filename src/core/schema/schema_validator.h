#ifndef QUILLMARK_CORE_SCHEMA_SCHEMA_VALIDATOR_H_
#define QUILLMARK_CORE_SCHEMA_SCHEMA_VALIDATOR_H_

#include "core/model/schema_model.h"

namespace quillmark {

// Rules that concern the whole model. The first broken rule raises a
// SchemaValidationException; the checks run in a fixed order so that the
// same schema always reports the same problem.
class SchemaValidator {
 public:
  static void Validate(const SchemaModel& model);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_SCHEMA_VALIDATOR_H_
