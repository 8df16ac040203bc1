#ifndef QUILLMARK_EMIT_STORAGE_CACHE_SOURCE_WRITER_H_
#define QUILLMARK_EMIT_STORAGE_CACHE_SOURCE_WRITER_H_

#include <string>
#include <string_view>

#include "core/emit/code_writer.h"
#include "emit/layout/generator_config.h"

namespace quillmark {

// Writes the generated block cache's implementation (quil_block.c up to the
// superblock ring): slots, replica choice and repair, the shared flush,
// appends with page placement and sealing, block set-up and erase, and the
// record reads. Two forms exist, byte-granular (program page size 0) and
// page-aware; the page-aware form carries the page size and the logical
// block size as literals.
class CacheSourceWriter {
 public:
  explicit CacheSourceWriter(const GeneratorConfig& config);

  std::string Build();
  // quil_cache_visit_record alone, for the records file (see
  // CacheEmitter::BuildRecordVisitSource).
  std::string BuildRecordVisit();

  // One generated function: the prototype and the definition are both
  // written from this, so they cannot drift apart.
  struct Function {
    std::string_view result;  // "int", "quil_rcache_slot_t *"
    std::string_view name;
    std::string_view params;  // "quil_rcache_t *cache, uint64_t id"
    bool is_static;
  };
  static std::string Prototype(const Function& fn, bool types_only);

 private:
  // Writes fixed C text line by line at the writer's level, replacing @P@
  // (page size), @PM@ (page size - 1) and @L@ (logical block size) with
  // literals. Lines keep the emitting position for assertion comments.
  void Text(std::string_view text, EmitSite where = {__builtin_FILE(), __builtin_LINE()});
  // Writes one definition: signature line, body in braces, blank line.
  void Define(const Function& fn, std::string_view body,
              EmitSite where = {__builtin_FILE(), __builtin_LINE()});
  // The body for the current build variant.
  std::string_view Pick(std::string_view byte_granular, std::string_view page_aware) const {
    return page_aware_ ? page_aware : byte_granular;
  }

  static void Substitute(std::string& text, std::string_view token, std::string_view value);
  // A public call of the locked-entry form: pointer tests, the cache lock
  // around its locked twin (and, with internal asserts, the append's
  // concurrent-use guard); the twin's prototype goes first.
  void LockedEntry(const Function& entry, const Function& twin, std::string_view param_test,
                   std::string_view args, bool types_only, bool guard);

  void WritePrototypes();
  void WriteSlotFunctions();
  void WriteLoadAndRepair();
  void WriteFlushAndSeal();
  void WriteReads();
  void WriteAppend();
  void WriteBlockSetup();
  void WriteCountAndVisibility();

  const GeneratorConfig& config_;
  bool page_aware_;
  std::string page_;
  std::string page_mask_;
  std::string block_;
  CodeWriter writer_;
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_STORAGE_CACHE_SOURCE_WRITER_H_
