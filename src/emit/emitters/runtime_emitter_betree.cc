// The tree engine of quil_runtime.c.

#include "emit/emitters/runtime_emitter.h"

namespace quillmark {

// Writes nothing until the tree engine is generated.
void RuntimeEmitter::EmitBetreeImpl() {}

}  // namespace quillmark
