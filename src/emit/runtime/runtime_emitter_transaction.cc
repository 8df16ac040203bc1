// The write and read transactions of quil_runtime.c.

#include "emit/runtime/runtime_emitter.h"

namespace quillmark {

// These write nothing until the durability code is generated.
void RuntimeEmitter::EmitTransactionImpl() {}
void RuntimeEmitter::EmitQuery() {}

}  // namespace quillmark
