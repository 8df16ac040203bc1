#ifndef QUILLMARK_EMIT_EMITTERS_C_EMITTER_H_
#define QUILLMARK_EMIT_EMITTERS_C_EMITTER_H_

#include <string>

#include "core/model/schema_model.h"
#include "emit/emitters/generator_config.h"

namespace quillmark {

class CEmitter {
 public:
  // Writes the generated files into the output directory; returns how many.
  static int Emit(const SchemaModel& model, const GeneratorConfig& config,
                  const std::string& output_directory);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_EMITTERS_C_EMITTER_H_
