#ifndef QUILLMARK_EMIT_STORAGE_RECORD_FORMAT_EMITTER_H_
#define QUILLMARK_EMIT_STORAGE_RECORD_FORMAT_EMITTER_H_

#include <string>

namespace quillmark {

// Writes the on-flash record format: size macros, the unpacked header, the
// byte-order helpers and the routines that append, validate, step through and
// read the self-checking records of a block. A record's CRC binds it to its
// database, owner, block generation, position and physical block. Both texts
// are fixed: each is built once per process and then shared.
class RecordFormatEmitter {
 public:
  // Public size macros, then one internal section with the rest.
  static const std::string& BuildHeader();
  static const std::string& BuildSource();
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_STORAGE_RECORD_FORMAT_EMITTER_H_
