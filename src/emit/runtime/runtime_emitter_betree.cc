// The tree engine of quil_runtime.c.

#include "emit/runtime/runtime_emitter.h"

namespace quillmark {

// Writes nothing until the tree engine is generated.
void RuntimeEmitter::EmitBetreeImpl() {}

}  // namespace quillmark
