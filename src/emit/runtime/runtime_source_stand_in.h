#ifndef QUILLMARK_EMIT_RUNTIME_RUNTIME_SOURCE_STAND_IN_H_
#define QUILLMARK_EMIT_RUNTIME_RUNTIME_SOURCE_STAND_IN_H_

// Temporary stand-in for the text of quil_runtime.c in the output: the emitted
// runtime body calls static functions that are not generated yet, and a
// compiler refuses a static function used but never defined. The runtime
// checks compile the real body with stand-ins of their own until then.

#include <string>
#include <vector>

#include "core/model/table_def.h"
#include "emit/layout/generator_config.h"

namespace quillmark {

std::string RuntimeEmitterEmitSourceInternal(const std::vector<TableDef>& tables,
                                             const GeneratorConfig& config);

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_RUNTIME_RUNTIME_SOURCE_STAND_IN_H_
