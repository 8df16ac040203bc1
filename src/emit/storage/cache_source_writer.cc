/*
 * Turns a generator configuration into the C text of a block cache. Each entry point makes a fresh
 * writer, whose constructor fixes the page and block sizes as literals; the sections then add
 * their output to one shared CodeWriter, and Build returns what has gathered there. Fixed C passes
 * through Text, which fills in tokens and tags lines with their place in the emitter, while
 * signatures pass through Prototype. Macros, tables, types and prototypes go out first, because
 * the sections after them call one another's functions.
 */
#include "emit/storage/cache_source_writer.h"

#include <cctype>
#include <string>
#include <vector>

#include "emit/storage/cache_emitter.h"
#include "emit/storage/cache_source_functions.h"

namespace quillmark {
namespace {

// "uint8_t *out_type" -> "uint8_t *": the parameter without its name.
std::string TypeOnly(std::string_view param) {
  // Works from the back, so the parameter has to end in its name: a lone type such as "void" would
  // be stripped to nothing.
  size_t end = param.size();
  while (end > 0 && (std::isalnum(static_cast<unsigned char>(param[end - 1])) != 0 ||
                     param[end - 1] == '_')) {
    --end;
  }
  while (end > 0 && param[end - 1] == ' ') --end;
  return std::string(param.substr(0, end));
}

}  // namespace

using namespace cache_source;  // NOLINT: the signature table

// The writer keeps a reference to config, which is enough here because the writer is gone when the
// call returns.
std::string CacheEmitter::BuildSource(const GeneratorConfig& config) {
  return CacheSourceWriter(config).Build();
}

std::string CacheEmitter::BuildRecordVisitSource(const GeneratorConfig& config) {
  return CacheSourceWriter(config).BuildRecordVisit();
}

// A page size of 256 gives the literals "256U" and "255U". Generated code rounds with the second,
// as in (x + 255U) & ~255U, which is right only when the page size is a power of two. Size 0
// selects the byte-granular form.
CacheSourceWriter::CacheSourceWriter(const GeneratorConfig& config)
    : config_(config),
      page_aware_(config.ProgramPageSize > 0),
      page_(std::to_string(config.ProgramPageSize) + "U"),
      page_mask_(std::to_string(config.ProgramPageSize - 1) + "U"),
      block_(std::to_string(config.LogicalBlockSize()) + "U") {}

// Replaces each occurrence from left to right, in place. The token must not be empty: an empty one
// matches at every position and the loop would not end.
void CacheSourceWriter::Substitute(std::string& text, std::string_view token,
                                   std::string_view value) {
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), value);
    // Steps over the inserted value, so a value that contains its own token is not expanded again
    // without end.
    at += value.size();
  }
}

// Cuts the parameters at each ", ", so no single parameter may contain that pair of characters.
// With types_only, "quil_rcache_t *cache, uint64_t id" becomes "quil_rcache_t *, uint64_t".
std::string CacheSourceWriter::Prototype(const Function& fn, bool types_only) {
  std::string params;
  if (types_only) {
    std::string_view rest = fn.params;
    while (!rest.empty()) {
      const size_t comma = rest.find(", ");
      if (!params.empty()) params += ", ";
      params += TypeOnly(rest.substr(0, comma));
      // The last parameter has no comma behind it; an empty rest then ends the loop.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
  } else {
    params = fn.params;
  }
  std::string text = fn.is_static ? "static " : "";
  text += fn.result;
  // A pointer result already ends in its star, and the name follows it directly:
  // "quil_rcache_slot_t *" gives "quil_rcache_slot_t *name".
  if (!fn.result.ends_with('*')) text += ' ';
  return text + std::string(fn.name) + "(" + params + ")";
}

void CacheSourceWriter::Text(std::string_view text, EmitSite where) {
  std::string expanded(text);
  // Has to come before the @PM@ step, since the page-aware value holds @PM@ itself and would
  // otherwise reach the output with the token still in it.
  Substitute(expanded, "@APPEND_AT@",
             page_aware_ ? "walk > best_scan->end ? ((walk + @PM@) & ~@PM@) : best_scan->end"
                         : "walk");
  Substitute(expanded, "@PM@", page_mask_);
  Substitute(expanded, "@P@", page_);
  Substitute(expanded, "@L@", block_);
  std::string_view rest = expanded;
  // Drops one newline at each end, so a raw literal can open and close on lines of its own.
  // Further newlines count: a text ending in two of them still writes one blank line.
  if (rest.starts_with('\n')) rest.remove_prefix(1);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  int64_t line_number = where.line;
  while (true) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    ++line_number;
    if (line.empty()) {
      writer_.Blank();
    } else {
      writer_.Line(line, where.file, line_number);
    }
    // Tested after the line is written, so the piece behind the last newline is not lost.
    if (end == std::string_view::npos) return;
    rest.remove_prefix(end + 1);
  }
}

// The body goes through Text, so it may use the size tokens; the signature does not, and carries
// no emitting position.
void CacheSourceWriter::Define(const Function& fn, std::string_view body,
                               EmitSite where) {
  writer_.Line(Prototype(fn, false), "", 0);
  writer_.OpenBlock("");
  Text(body, where);
  writer_.CloseBlock("");
  writer_.Blank();
}

// Call it once per writer, as every section appends to the same writer_. The include comes first
// because the generated bodies call memcpy, memset and memmove.
std::string CacheSourceWriter::Build() {
  writer_.Line("#include <string.h>", "", 0);
  writer_.Blank();
  WritePrototypes();
  WriteSlotFunctions();
  WriteLoadAndRepair();
  WriteReads();
  WriteFlushAndSeal();
  WriteAppend();
  WriteBlockSetup();
  WriteCountAndVisibility();
  return writer_.ToString();
}

void CacheSourceWriter::WritePrototypes() {
  Text(R"C(
/* A failed read is tried again before the replica counts as unreadable: a
   glitch must not make a replica that holds the newest records look lagging,
   or it would be rewritten from an older one. */
#define QUIL_CACHE_READ_ATTEMPTS_ 3U

/* Reads of a block whose bytes failed their check, beyond the first two,
   before the last one is taken: a read may turn a bit on the way (noise, a
   marginal cell), and only what two reads in a row agree on is the flash's. */
#define QUIL_CACHE_SETTLE_READS_ 3U

/* Records looked for behind a damaged record: a record that verifies there
   proves that the records before it were written and are lost. */
#define QUIL_CACHE_RESYNC_SPAN_ 8U

/* What a load learned of one replica. */
#define QUIL_CACHE_REPLICA_NOT_READ_ 0U
#define QUIL_CACHE_REPLICA_UNREADABLE_ 1U
#define QUIL_CACHE_REPLICA_READABLE_ 2U

)C");
  // What the cache asks of a record's type, by one load where the tests
  // compiled to chains of compares: whether a tree holds it (such a record
  // keeps room for a commit marker behind it) and, page-aware, whether it
  // closes its page. Every append asks both.
  {
    struct TypeBits {
      std::string_view type;
      std::string_view bits;
    };
    // Types not listed read as 0 in the generated table, neither tree nor sealing, because C
    // zeroes the elements an initializer leaves out. A new record type that needs either answer
    // must be added here.
    const TypeBits types[] = {
        {"QUIL_REC_SB_INIT", "QUIL_CACHE_TYPE_SEALS_"},
        {"QUIL_REC_SB_DELTA", "QUIL_CACHE_TYPE_SEALS_"},
        {"QUIL_REC_BITMAP_CHUNK", "QUIL_CACHE_TYPE_SEALS_"},
        {"QUIL_REC_LEAF_INSERT", "QUIL_CACHE_TYPE_TREE_"},
        {"QUIL_REC_LEAF_INSERT_OVF", "QUIL_CACHE_TYPE_TREE_"},
        {"QUIL_REC_LEAF_DELETE", "QUIL_CACHE_TYPE_TREE_"},
        {"QUIL_REC_INTERNAL_PIVOT", "QUIL_CACHE_TYPE_TREE_"},
        {"QUIL_REC_OVF_CHUNK", "QUIL_CACHE_TYPE_SEALS_"},
        {"QUIL_REC_COMMIT_MARKER", "QUIL_CACHE_TYPE_SEALS_"}};
    Text(R"C(/* What the cache asks of a record's type, by one load: whether a tree holds
   it and, page-aware, whether it closes its page. */
#define QUIL_CACHE_TYPE_TREE_ 1U
#define QUIL_CACHE_TYPE_SEALS_ 2U)C");
    writer_.Line("static const uint8_t quil_cache_type_[256] = {", "", 0);
    std::vector<std::string> entries;
    for (const TypeBits& t : types) {
      // Byte-granular builds have no pages to close, so they keep just the four tree entries;
      // page-aware builds take all nine.
      if (page_aware_ || t.bits == "QUIL_CACHE_TYPE_TREE_") {
        entries.push_back("    [" + std::string(t.type) + "] = " + std::string(t.bits));
      }
    }
    // Commas are placed on the filtered list, since which entry comes last depends on the build.
    for (size_t i = 0; i < entries.size(); ++i) {
      writer_.Line(entries[i] + (i + 1 < entries.size() ? "," : ""), "", 0);
    }
    writer_.Line("};", "", 0);
    writer_.Blank();
  }
  {
    // The scope object closes the typedef when it is destroyed, so the surrounding braces decide
    // where the struct ends; the blank line must stay outside them.
    CodeWriter::BlockScope scan_type = writer_.TypedefStruct("quil_cache_replica_scan_t");
    Text(R"C(
uint8_t state;
uint32_t count;
uint32_t after;
/* Nothing of the replica is programmed from here on (page-aware builds:
   rounded up to a page, and past a record cut short by a power loss). */
uint32_t end;
/* Just past its last byte that is not 0xFF, at least after. */
uint32_t last;
uint64_t prefix_seq;
uint64_t database_id;
/* quil_record_scope_reg of its records behind record 0, when it has one. */
uint32_t scope_reg;
)C");
  }
  writer_.Blank();
  {
    // A replica already scanned in the same load, whose records are known
    // to verify: another replica's records that hold the same bytes need
    // no CRC of their own.
    CodeWriter::BlockScope checked_type = writer_.TypedefStruct("quil_cache_checked_t");
    Text(R"C(
const uint8_t *image;
const uint32_t *offsets;
uint64_t physical_id;
/* Records of image that verified, their offsets in offsets (those that fit). */
uint32_t count;
/* Records 0..turned-1 of the replica scanned last hold their CRCs turned
   to image's block, as its comparison left them. */
uint32_t turned;
/* The scope register of image's records behind record 0: a replica whose
   record 0 holds the same bytes has the same. */
uint32_t scope_reg;
)C");
  }
  writer_.Blank();
  // A function called above its definition needs its entry here. The locked twins are absent
  // because LockedEntry declares each one just ahead of its public entry.
  std::vector<Function> prototypes = {
      kFindSlot,   kIndexSlot, kEvictSlot,  kScanPrefix, kSameRun, kLoad,   kMiss,   kRepair,
      kIoStatus,   kFlush,     kSealAll,    kReport,     kOutcome,       kIsTree,
      kIsRecordType, kStep,    kLastProgrammed, kProgrammedEnd, kReadReplica, kReadSettled, kRanksAbove,
      kCopyEndsClean,
      kRecordEnd,  kRebind,    kSlotFree,   kSlotHeld,   kCountOldest,   kDropSlot,
      kRecordAt,   kNoteRecord, kNoteMarker, kIndex,
      kExtend,     kAssemble,  kTornBound,  kResyncAt,   kTailMarkers, kTailLost,      kLost,
      kTailCommit, kTailOneWrite, kMarkerLost, kReindex,    kKeepBehind, kHoleIsMarker, kResync,  kHasMarker,
      kRecordKey,  kHeadOrder,  kKeysUpdate, kAppendIn,     kAppendRun};
  prototypes.push_back(kFoldCrcs);
  // Page-aware appends ask the first and the page-aware seal-all calls the second; the
  // byte-granular bodies of both use neither.
  if (page_aware_) {
    prototypes.push_back(kIsSealing);
    prototypes.push_back(kSealSlot);
  }
  for (const Function& fn : prototypes) writer_.Line(Prototype(fn, false) + ";", "", 0);
  writer_.Blank();
  // Every program and erase of a copy asks it, a flush for each copy: inline,
  // and what is held is looked through only when something is.
  Text(R"C(/* Whether a copy takes no program or erase: retired, or held after a
   program or erase outside the writer's thread failed, until the writer
   retires it. */
static inline bool quil_cache_copy_barred_(const quil_rcache_t *cache, uint64_t physical_id)
{
    uint32_t i;
    if (quil_bad_block_bitmap_test(cache->bad_block_bitmap, physical_id))
    {
        return true;
    }
    for (i = 0U; i < cache->held_count_; ++i)
    {
        if (cache->held_copies_[i] == physical_id)
        {
            return true;
        }
    }
    return false;
}
)C");
  writer_.Blank();
}

}  // namespace quillmark
