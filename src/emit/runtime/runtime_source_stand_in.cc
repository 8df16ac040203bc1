/*
 * Returns the same two C include lines whatever tables and configuration it is given.
 */
#include "emit/runtime/runtime_source_stand_in.h"

namespace quillmark {

std::string RuntimeEmitterEmitSourceInternal(const std::vector<TableDef>&,
                                             const GeneratorConfig&) {
  return "#include <stddef.h>\n#include <string.h>\n";
}

}  // namespace quillmark
