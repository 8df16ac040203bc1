#ifndef QUILLMARK_EMIT_STORAGE_SUPERBLOCK_EMITTER_H_
#define QUILLMARK_EMIT_STORAGE_SUPERBLOCK_EMITTER_H_

#include <string>

namespace quillmark {

// Writes the superblock ring: the first metadata blocks of the device, of
// which two at a time receive the superblock image and its deltas through the
// block cache, rotating round-robin when they fill up or go bad. Neither text
// depends on the settings or the schema, so each is built once per process.
class SuperblockEmitter {
 public:
  // The ring state type, the empty-slot constant and, in an internal section,
  // the four ring functions.
  static const std::string& BuildHeader();
  // The ring functions; placed in quil_block.c after the block cache, whose
  // file-local helpers it shares.
  static const std::string& BuildSource();
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_STORAGE_SUPERBLOCK_EMITTER_H_
