#ifndef QUILLMARK_EMIT_STORAGE_RECORDS_EMITTER_H_
#define QUILLMARK_EMIT_STORAGE_RECORDS_EMITTER_H_

#include <string>

namespace quillmark {

// Writes the enumeration of on-flash record types. The erased-flash byte
// 0xFF is deliberately no type, so an erased area ends a block's records.
// The text is fixed: built once per process and then shared.
class RecordsEmitter {
 public:
  static const std::string& BuildHeader();
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_STORAGE_RECORDS_EMITTER_H_
