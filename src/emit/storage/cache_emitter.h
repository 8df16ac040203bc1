#ifndef QUILLMARK_EMIT_STORAGE_CACHE_EMITTER_H_
#define QUILLMARK_EMIT_STORAGE_CACHE_EMITTER_H_

#include <string>

#include "emit/layout/generator_config.h"

namespace quillmark {

// Writes the RAM block cache of the generated database: whole logical blocks
// held in statically sized slots, loaded from their best replica. The text
// depends on the settings, so it is built afresh on every call.
class CacheEmitter {
 public:
  // The cache's status codes, callback types, slot and cache structures and,
  // inside QUIL_INTERNAL sections, the device split helpers, the cache lock
  // macros and the cache prototypes.
  static std::string BuildHeader(const GeneratorConfig& config);
  // The cache's implementation (quil_block.c, ahead of the superblock ring).
  static std::string BuildSource(const GeneratorConfig& config);
  // The cache's read of one record of a slot (quil_cache_visit_record). It
  // goes into quil_records.c, behind the record format, so that the record
  // step it makes inlines: every read of a cached record comes through it.
  static std::string BuildRecordVisitSource(const GeneratorConfig& config);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_STORAGE_CACHE_EMITTER_H_
