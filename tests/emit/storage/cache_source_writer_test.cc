/*
 * Builds the cache's C source as text under chosen page sizes and assert settings, then searches
 * that text instead of compiling it. The tests get it through Source, which makes a new writer per
 * call, except for the prototype test, which calls the formatter directly. Where presence alone
 * says too little, Count compares how often strings occur, so that guard entries pair with exits
 * and assertions with their site notes.
 */
#include "emit/storage/cache_source_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmark::cache_source_writer_test {
namespace {

// A page size of 0 selects the byte-granular text. Blocks have 8192 bytes, so the block figure
// cannot be confused with a page of 2048 or 4096.
std::string Source(int32_t page_size, bool asserts = false) {
  GeneratorConfig config;
  config.BlockSize = 8192;
  config.ProgramPageSize = page_size;
  config.InternalAsserts = asserts;
  return CacheSourceWriter(config).Build();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Page-aware texts carry the page size and the logical block size as
// literals; the byte-granular text has no page arithmetic at all.
TEST(CacheSourceWriterTest, PageFiguresAreLiteralsOfTheSettings) {
  const std::string paged = Source(2048);
  EXPECT_NE(paged.find("& ~2047U"), std::string::npos);
  // Adding a whole page before masking gives the next page start: 100 becomes 2148 and then 2048,
  // while 2048 itself moves on to 4096.
  EXPECT_NE(paged.find("(*walk + 2048U) & ~2047U"), std::string::npos);
  EXPECT_NE(paged.find("boundary >= 8192U"), std::string::npos);
  EXPECT_EQ(paged.find("QUIL_PROGRAM_PAGE_SIZE"), std::string::npos);
  EXPECT_EQ(paged.find('@'), std::string::npos);

  const std::string bytes = Source(0);
  EXPECT_EQ(bytes.find("2047U"), std::string::npos);
  EXPECT_EQ(bytes.find("quil_cache_seal_slot_"), std::string::npos);
  EXPECT_NE(bytes.find("    /* byte-granular flash: appends are already synchronous */\n"
                       "    (void)cache;\n"),
            std::string::npos);
  EXPECT_EQ(bytes.find('@'), std::string::npos);
}

// The concurrent-use guard brackets the appends' shared body, from a locked
// call, a commit's stamp and a visit alike, and only with internal asserts.
TEST(CacheSourceWriterTest, InternalAssertsGuardOnlyTheAppends) {
  for (const int32_t page : {0, 4096}) {
    const std::string guarded = Source(page, true);
    // One entry for each of the three calls checked below. The count alone would accept a guard at
    // the wrong call, and the strings alone would accept an extra one.
    EXPECT_EQ(Count(guarded, "QUIL_CONCURRENT_GUARD_ENTER(&cache->mutation_guard_);"), 3u);
    EXPECT_NE(guarded.find("    QUIL_CONCURRENT_GUARD_ENTER(&cache->mutation_guard_);\n"
                           "    status = quil_cache_append_record_locked_(cache, block_ref, "),
              std::string::npos);
    EXPECT_NE(guarded.find("    QUIL_CONCURRENT_GUARD_ENTER(&cache->mutation_guard_);\n"
                           "    status = quil_cache_append_run_(cache, &cache->slots[slot - "
                           "cache->slots], "),
              std::string::npos);
    EXPECT_NE(guarded.find("    QUIL_CONCURRENT_GUARD_ENTER(&cache->mutation_guard_);\n"
                           "    status = quil_cache_stamp_marker_locked_(cache, block_ref, "),
              std::string::npos);
    EXPECT_EQ(Count(guarded, "QUIL_CONCURRENT_GUARD_EXIT(&cache->mutation_guard_);"), 3u);
    EXPECT_EQ(Source(page).find("mutation_guard_"), std::string::npos);
  }
}

// Assertion lines name the generator line that wrote them.
TEST(CacheSourceWriterTest, AssertionsCarryTheirEmitSite) {
  const std::string text = Source(0);
  // Without this check, a text with no assertions would pass the comparison as 0 == 0. The shorter
  // string is a prefix of the longer, so equal counts mean that each assertion has its note.
  EXPECT_GT(Count(text, "QUIL_ASSERT(false);"), 0u);
  EXPECT_EQ(Count(text, "QUIL_ASSERT(false);"),
            Count(text, "QUIL_ASSERT(false); /* emit: cache_source_writer_"));
}

TEST(CacheSourceWriterTest, PrototypesWithTypesOnly) {
  const CacheSourceWriter::Function fn{"quil_rcache_slot_t *", "quil_cache_x_",
                                       "quil_rcache_t *cache, const uint8_t **out, uint32_t n",
                                       true};
  EXPECT_EQ(CacheSourceWriter::Prototype(fn, false),
            "static quil_rcache_slot_t *quil_cache_x_(quil_rcache_t *cache, const uint8_t **out, "
            "uint32_t n)");
  // Dropping the names has to keep the stars: const uint8_t **out becomes const uint8_t **, and
  // uint32_t n becomes a bare uint32_t.
  EXPECT_EQ(CacheSourceWriter::Prototype(fn, true),
            "static quil_rcache_slot_t *quil_cache_x_(quil_rcache_t *, const uint8_t **, "
            "uint32_t)");
}

}  // namespace
}  // namespace quillmark::cache_source_writer_test
