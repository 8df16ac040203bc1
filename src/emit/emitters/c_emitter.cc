#include "emit/emitters/c_emitter.h"

namespace quillmark {

// Stage placeholder until output assembly lands.
int CEmitter::Emit(const SchemaModel&, const GeneratorConfig&, const std::string&) { return 0; }

}  // namespace quillmark
