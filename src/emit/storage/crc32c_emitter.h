#ifndef QUILLMARK_EMIT_STORAGE_CRC32C_EMITTER_H_
#define QUILLMARK_EMIT_STORAGE_CRC32C_EMITTER_H_

#include <string>

#include "core/emit/code_writer.h"

namespace quillmark {

// Writes the generated CRC-32C routine (Castagnoli, reflected 0x82F63B78)
// with its lookup tables computed here, so the device does no start-up work:
// eight bytes a step through the CPU's CRC-32C instruction where the compiler
// targets one, through eight tables otherwise, and the last bytes through the
// first table. Both texts are fixed: each is built once per process and then
// shared.
class Crc32cEmitter {
 public:
  // The prototype of quil_crc32c with the includes it needs.
  static const std::string& BuildHeader();
  // The constant tables and the body of quil_crc32c.
  static const std::string& BuildSource();
  // The 256 entries of the byte table, eight a line, at the writer's
  // indentation.
  static void EmitCrcTable(CodeWriter& writer);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_STORAGE_CRC32C_EMITTER_H_
