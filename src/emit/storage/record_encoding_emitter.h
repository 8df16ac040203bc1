#ifndef QUILLMARK_EMIT_STORAGE_RECORD_ENCODING_EMITTER_H_
#define QUILLMARK_EMIT_STORAGE_RECORD_ENCODING_EMITTER_H_

#include <string>

namespace quillmark {

// Writes the routines that build and take apart the payloads of the tree
// records (leaf insert, leaf delete, leaf insert with overflow, internal
// pivot, overflow chunk) and their maximum payload sizes. Both texts are
// fixed: each is built once per process and then shared.
class RecordEncodingEmitter {
 public:
  static const std::string& BuildHeader();
  static const std::string& BuildSource();
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_STORAGE_RECORD_ENCODING_EMITTER_H_
