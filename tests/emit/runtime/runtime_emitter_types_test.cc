// Settings-dependent parts of the runtime types and the cache declarations;
// the generated code itself is compiled and run in tests/generated.
#include <gtest/gtest.h>

#include <string>

#include "core/emit/code_writer.h"
#include "emit/runtime/runtime_emitter.h"
#include "emit/storage/cache_emitter.h"

namespace quillmark::runtime_emitter_types_test {
namespace {

// Varies only the block count, with 4096-byte blocks throughout. The parameter has 64 bits because
// one caller passes 2^32, which an int32_t cannot hold.
std::string BlockTypes(int64_t logical_blocks) {
  GeneratorConfig config;
  config.BlockSize = 4096;
  config.BlockCount = logical_blocks;
  RuntimeEmitter emitter(CodeWriter(), {}, config);
  emitter.EmitBlockTypes();
  return emitter.Writer().ToString();
}

// The block count is fixed here, so two results can differ only through asserts.
std::string DbTypes(bool asserts) {
  GeneratorConfig config;
  config.BlockCount = 4096;
  config.InternalAsserts = asserts;
  RuntimeEmitter emitter(CodeWriter(), {}, config);
  emitter.EmitDbTypes();
  return emitter.Writer().ToString();
}

// Removes the first occurrence of piece; fails the test when it is missing.
std::string Without(std::string text, const std::string& piece) {
  const size_t at = text.find(piece);
  // The failure is recorded without leaving the helper, hence the second check: erase with npos as
  // its position would throw. After a miss the text comes back unchanged.
  EXPECT_NE(at, std::string::npos) << piece;
  if (at != std::string::npos) text.erase(at, piece.size());
  return text;
}

TEST(RuntimeEmitterTypesTest, DiskBlockIdTypeFollowsTheLogicalBlockCount) {
  // The type widens at the count itself: 65535 still takes 16 bits, 65536 = 2^16 takes 32 and
  // 4294967296 = 2^32 takes 64.
  EXPECT_TRUE(BlockTypes(65535).starts_with(
      "#ifdef QUIL_DETAIL\ntypedef uint16_t quil_disk_block_id_t;\n#endif /* QUIL_DETAIL */\n"));
  EXPECT_NE(BlockTypes(65536).find("typedef uint32_t quil_disk_block_id_t;"), std::string::npos);
  EXPECT_NE(BlockTypes(4294967296LL).find("typedef uint64_t quil_disk_block_id_t;"),
            std::string::npos);
  // Nothing else in the text depends on the settings.
  EXPECT_EQ(Without(BlockTypes(65535), "uint16_t quil_disk"),
            Without(BlockTypes(65536), "uint32_t quil_disk"));
}

TEST(RuntimeEmitterTypesTest, InternalAssertsAddOnlyTheGuardFields) {
  const std::string with = DbTypes(true);
  // Both fields are cut as one string, so they must be adjacent and in this order. What remains
  // has to equal the text without asserts byte for byte.
  EXPECT_EQ(Without(with,
                    "    quil_atomic_u32_t writer_guard_;\n"
                    "    quil_atomic_u32_t sb_publish_guard_;\n"),
            DbTypes(false));
  EXPECT_NE(with.find("bool in_corruption_fn_;\n    quil_atomic_u32_t writer_guard_;\n"),
            std::string::npos);

  GeneratorConfig config;
  config.InternalAsserts = true;
  const std::string cache = CacheEmitter::BuildHeader(config);
  EXPECT_NE(cache.find("    quil_writer_lock_t lock;\n    quil_atomic_u32_t mutation_guard_;\n"),
            std::string::npos);
  // The same config is reused with the switch turned back, so no other setting can account for a
  // difference.
  config.InternalAsserts = false;
  EXPECT_EQ(Without(cache, "    quil_atomic_u32_t mutation_guard_;\n"),
            CacheEmitter::BuildHeader(config));
}

TEST(RuntimeEmitterTypesTest, DrainFieldsStandAloneInTheHandle) {
  const std::string db = DbTypes(false);
  // The macro name takes a line of its own, without a semicolon, between commit_epoch and
  // commit_pending_. What it expands to is not looked at here.
  EXPECT_NE(db.find("    quil_atomic_u32_t commit_epoch;\n    QUIL_COMMIT_DRAIN_FIELDS\n"
                    "    bool commit_pending_;"),
            std::string::npos);
  EXPECT_NE(db.find("    uint8_t repair_phase; /* QUIL_REPAIR_PHASE_* -- see #defines above */\n"),
            std::string::npos);
  // Fixes the closing #endif and its two newlines as well, so anything written after
  // quil_delete_link_t fails.
  EXPECT_TRUE(db.ends_with("} quil_delete_link_t;\n\n#endif /* QUIL_DETAIL */\n\n"));
}

}  // namespace
}  // namespace quillmark::runtime_emitter_types_test
