/*
 * Searches the C header and source text that the superblock emitter returns; the emitted C is
 * neither compiled nor run here. Both builders return references, which the tests read in place.
 * The header is checked for its opening lines, its guarded section and the order of its
 * prototypes, the source for the order in which its functions appear.
 */
#include "emit/storage/superblock_emitter.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmark::superblock_emitter_test {
namespace {

TEST(SuperblockEmitterTest, TextsAreBuiltOnceAndShared) {
  // The addresses are compared, not the contents, so a builder that made an equal string on each
  // call would fail.
  EXPECT_EQ(&SuperblockEmitter::BuildHeader(), &SuperblockEmitter::BuildHeader());
  EXPECT_EQ(&SuperblockEmitter::BuildSource(), &SuperblockEmitter::BuildSource());
}

TEST(SuperblockEmitterTest, HeaderDeclaresStateThenInternalPrototypesOneParameterALine) {
  const std::string& h = SuperblockEmitter::BuildHeader();
  // rfind with position 0 can match only at the very start, so a result of 0 means that the text
  // is a prefix.
  EXPECT_EQ(h.rfind("#include <stdint.h>\n#include <stdbool.h>\n\ntypedef struct\n{\n", 0), 0u);
  EXPECT_NE(h.find("} quil_sb_blocks_state_t;\n\n#define QUIL_SB_SLOT_NONE 0xFFU\n\n#ifdef QUIL_INTERNAL\n"),
            std::string::npos);
  EXPECT_NE(h.find("quil_rcache_status_t quil_sb_blocks_format(quil_rcache_t          *cache,\n"
                   "                                           const void             *state,\n"),
            std::string::npos);
  const size_t format = h.find("quil_sb_blocks_format(");
  const size_t best = h.find("quil_sb_blocks_find_best(");
  const size_t commit = h.find("quil_sb_blocks_commit(");
  const size_t rotate = h.find("quil_sb_blocks_rotate_active(");
  EXPECT_LT(format, best);
  EXPECT_LT(best, commit);
  EXPECT_LT(commit, rotate);
  EXPECT_NE(h.find("*state);\n\n#endif /* QUIL_INTERNAL */\n\n"), std::string::npos);
}

TEST(SuperblockEmitterTest, SourceDefinesHelpersBeforeUse) {
  const std::string& s = SuperblockEmitter::BuildSource();
  EXPECT_EQ(s.rfind("#include <string.h>\n\nstatic quil_rcache_status_t quil_sb_block_seed_(", 0), 0u);
  // Pieces that run on to the opening brace match a definition only; a prototype or a call of the
  // same function would not satisfy them.
  const char* order[] = {"static bool quil_sb_is_active_(",
                         "static bool quil_sb_block_is_dead_(",
                         "static quil_rcache_status_t quil_sb_allocate_next_(quil_rcache_t *cache, "
                         "quil_sb_blocks_state_t *state, uint8_t *out_blocks)\n{",
                         "quil_rcache_status_t quil_sb_blocks_format(",
                         "static bool quil_sb_byte0_is_live_(",
                         "static quil_rcache_status_t quil_sb_block_invalidate_(quil_rcache_t *cache, "
                         "uint8_t block_index)\n{",
                         "static quil_rcache_status_t quil_sb_rotate_internal_(",
                         "quil_rcache_status_t quil_sb_blocks_find_best(",
                         "quil_rcache_status_t quil_sb_blocks_commit(",
                         "quil_rcache_status_t quil_sb_blocks_rotate_active("};
  size_t at = 0;
  for (const char* piece : order) {
    // Each search starts at the previous match, so a piece that occurs only earlier in the source
    // gives npos, and the assertion stops before npos becomes the next start.
    const size_t found = s.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
}

}  // namespace
}  // namespace quillmark::superblock_emitter_test
