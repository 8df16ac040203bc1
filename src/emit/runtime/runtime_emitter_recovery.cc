// Derived-tree repair, format, init, recovery and the repair machine of
// quil_runtime.c.

#include "emit/runtime/runtime_emitter.h"

namespace quillmark {

// These write nothing until the durability code is generated.
void RuntimeEmitter::EmitDerivedIndexRepairHelpers() {}
void RuntimeEmitter::EmitInitAndRecovery() {}

}  // namespace quillmark
