// Text-level rules of quil_runtime.c's fixed order; its helpers are checked
// by running them on the flash simulator (tests/generated).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/emit/code_writer.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark::runtime_emitter_source_test {
namespace {

// Renders the whole source for an empty table list. The defaults let each test vary one setting
// and compare the result with the plain build.
std::string Source(bool asserts, int32_t page_size = 0,
                   LockStrategy lock = LockStrategy::Mtx) {
  GeneratorConfig config;
  config.BlockCount = 1024;
  config.InternalAsserts = asserts;
  config.ProgramPageSize = page_size;
  config.LockStrategy = lock;
  RuntimeEmitter emitter(CodeWriter(), {}, config);
  return emitter.EmitSourceInternal();
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  // Moves on by one character, not by the length of the piece, so overlapping matches count
  // separately: "aa" occurs twice in "aaa".
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(RuntimeEmitterSourceTest, IncludesAndPragmaOpenTheFile) {
  EXPECT_EQ(Source(false).rfind("#include <stddef.h>\n#include <string.h>\n#ifdef _MSC_VER\n"
                                "#pragma warning(disable: 4996)\n#endif\n\n"
                                "#define QUIL_ASSERT_OK(expr) ((void)(expr))\n\nstatic bool "
                                "quil_superblock_valid_(",
                                0),
            0u);
  EXPECT_EQ(Source(true).rfind("#include <stddef.h>\n#include <string.h>\n#include <assert.h>\n"
                               "#include <stdio.h>\n#include <stdlib.h>\n#ifdef _MSC_VER\n",
                               0),
            0u);
}

TEST(RuntimeEmitterSourceTest, ForwardDeclarationsOnceBeforeTheHelpersInOrder) {
  const std::string s = Source(false);
  // The entries down to the first comment end in a semicolon and match prototypes only; their
  // definitions, which go on with a brace, do not add to the count. The helper entries after it
  // stop at the open parenthesis or name a macro, so a count of one also means that no separate
  // prototype with that text exists.
  const std::vector<std::string> order = {
      "static bool quil_superblock_valid_(const quil_superblock_t *sb);",
      "static size_t quil_superblock_pack_(const quil_superblock_t *sb, uint8_t *buf);",
      "static quil_status_t quil_superblock_unpack_(const uint8_t *buf, uint32_t buf_size, "
      "quil_superblock_t *sb);",
      "static quil_status_t quil_retire_ovf_chain_(quil_txn_t *txn, const quil_block_ref_t "
      "*first_ovf_chain_ref, uint8_t replica_count, uint16_t owner_id);",
      "quil_status_t quil_emit_ovf_chain_(quil_txn_t *txn, const void *value, uint32_t total_len, "
      "uint8_t replica_count, uint16_t owner_id, uint8_t *out_ovf_ref);",
      "static void quil_assert_superblock_sane_(const quil_txn_t *txn);",
      "static void quil_assert_db_sane_(quil_txn_t *txn);",
      "static bool quil_root_sb_offset_is_derived_(uint16_t root_sb_offset);",
      "static quil_status_t quil_transaction_write_begin_(quil_db_t *db, quil_writer_ctx_t *wc);",
      "static quil_status_t quil_transaction_write_commit_(quil_db_t *db, quil_writer_ctx_t *wc, "
      "quil_status_t user_st);",
      "static quil_status_t quil_superblock_write(quil_db_t *db);",
      "quil_rcache_status_t quil_cache_seal_all_dirty_(quil_rcache_t *cache);",
      "static uint32_t quil_bitmap_chunk_bytes_(uint32_t chunk_idx);",
      "static quil_status_t quil_rebuild_derived_root_locked_(quil_txn_t *txn, uint16_t "
      "root_sb_offset);",
      "static void quil_flag_tree_corrupt_for_repair_(quil_db_t *db, uint16_t owner_id);",
      // The helper parts in their fixed order.
      "void quil_corruption_report_(",
      "static quil_disk_block_id_t quil_disk_block_id_narrow_(",
      "static quil_status_t quil_reserve_commit_seq_(",
      "static void quil_in_use_bitmap_set_(",
      "#define QUIL_BB_QUANTUM 64U",
      "static void quil_bad_block_chain_walk_(",
      "static void quil_block_io_outcome_(",
      "static int quil_rcache_read_shim_(",
      "static quil_status_t quil_rcache_setup_(",
  };
  size_t at = 0;
  for (const auto& piece : order) {
    EXPECT_EQ(Count(s, piece), 1u) << piece;
    const size_t found = s.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "out of order: " << piece;
    // The search may resume at the match itself, since each piece is different and has just been
    // counted as occurring once.
    at = found;
  }
}

TEST(RuntimeEmitterSourceTest, SettingsChangeOnlyTheirPlaces) {
  const std::string plain = Source(false);
  const std::string checked = Source(true);
  // With internal asserts the narrowing name becomes a macro that hands __FILE__ and __LINE__ to
  // the _impl_ function, so a failed check reports the place of the call and not the helper's own
  // line. The plain build must hold no trace of that function.
  EXPECT_EQ(Count(plain, "quil_disk_block_id_narrow_impl_"), 0u);
  EXPECT_NE(checked.find("#define quil_disk_block_id_narrow_(block_id) "
                         "quil_disk_block_id_narrow_impl_((block_id), __FILE__, __LINE__)"),
            std::string::npos);
  EXPECT_NE(checked.find("\"QUIL_ASSERT: narrow block_id=%llu > MAX=%llu at %s:%d\\n\""),
            std::string::npos);
  // A page size of 256 makes the quantum follow the macro; at 0 it is the fixed 64U expected in
  // the test before.
  EXPECT_NE(Source(false, 256).find("#define QUIL_BB_QUANTUM ((uint32_t)QUIL_PROGRAM_PAGE_SIZE)"),
            std::string::npos);
}

// The guard pairs of internal-assert builds are the only difference there;
// under None a nested write meets the held lock instead of the writer test.
TEST(RuntimeEmitterSourceTest, TransactionTextVariants) {
  const std::string guards[] = {
      "    QUIL_CONCURRENT_GUARD_ENTER(&db->sb_publish_guard_);\n",
      "    QUIL_CONCURRENT_GUARD_EXIT(&db->sb_publish_guard_);\n",
      "    QUIL_CONCURRENT_GUARD_ENTER(&db->writer_guard_);\n",
      "    QUIL_CONCURRENT_GUARD_EXIT(&db->writer_guard_);\n",
  };
  // Cuts out the transaction code, from the definition of quil_in_writer_thread_ through the
  // closing brace of the function that ends by lowering the query count. The brace in the first
  // pattern skips any prototype. If either end is not found the result is empty.
  const auto section = [](const std::string& text) {
    const size_t from = text.find("bool quil_in_writer_thread_(const quil_db_t *db)\n{");
    const std::string end = "QUIL_QUERY_DEC_SIG(db, &db->query_count[slot]);\n    return st;\n}\n";
    const size_t to = text.find(end);
    return from == std::string::npos || to == std::string::npos
               ? std::string()
               : text.substr(from, to + end.size() - from);
  };
  std::string checked = section(Source(true));
  // Stops with a plain cause when the section was not found, rather than reporting each guard as
  // absent.
  ASSERT_FALSE(checked.empty());
  for (const std::string& guard : guards) {
    EXPECT_EQ(Count(checked, guard), 1u) << guard;
    // The erase is conditional because find would give npos for an absent guard, and erasing at
    // npos throws std::out_of_range, which would hide the failure just recorded.
    if (Count(checked, guard) == 1u) checked.erase(checked.find(guard), guard.size());
  }
  const std::string plain = Source(false);
  // With the four guard lines taken out, the checked section must equal the plain one character
  // for character, so any other difference between the builds fails here.
  EXPECT_EQ(checked, section(plain));
  const std::string writer_test = "if (quil_in_corruption_fn_(db) || quil_in_writer_thread_(db))";
  EXPECT_EQ(Count(plain, writer_test), 1u);
  const std::string none = Source(false, 0, LockStrategy::None);
  EXPECT_EQ(Count(none, writer_test), 0u);
  // Without thread identity the function returns the active writer field as it stands, so it tells
  // whether a write is running, not who runs it.
  EXPECT_EQ(Count(none, "    return db->active_writer_;\n"), 1u);
  // One writer test for the chain as for the transactions' failures, which
  // takes a running write for the caller's where no thread is told apart.
  EXPECT_EQ(Count(plain, "#define QUIL_BB_IN_WRITER_(db) QUIL_CALLER_WRITES_(db)"), 1u);
  EXPECT_EQ(Count(none, "#define QUIL_BB_IN_WRITER_(db) QUIL_CALLER_WRITES_(db)"), 1u);
}

// Format, init and recovery come last, in their fixed order; the sanity
// checks have bodies only with internal asserts, one assertion a line.
TEST(RuntimeEmitterSourceTest, InitAndRecoveryInOrderWithCheckedSanityBodies) {
  const std::string plain = Source(false);
  // Entries that end in a brace count definitions only, which matters for the two sanity checks,
  // since those are also declared near the top of the source. The last three stop after the first
  // parameter.
  const std::vector<std::string> order = {
      "quil_status_t quil_transaction_read(quil_db_t *db, quil_txn_fn fn, void *user_ctx)\n{",
      "static quil_status_t quil_format_internal_(quil_db_t *db, uint64_t database_id)\n{",
      "static quil_status_t quil_validate_schema_identity(const quil_db_t *db)\n{",
      "static size_t quil_collect_present_derived_roots_(quil_db_t *db, uint16_t *out_offsets, "
      "size_t offset_capacity)\n{",
      "static void quil_assert_superblock_sane_(const quil_txn_t *txn)\n{",
      "static void quil_assert_db_sane_(quil_txn_t *txn)\n{",
      "static quil_status_t quil_recovery_stamp_all_roots_(quil_db_t *db, uint64_t stamp_seq)\n{",
      "static quil_status_t quil_recovery_stamp_specific_tree_(quil_db_t *db, uint64_t "
      "root_primary, uint64_t stamp_seq)\n{",
      "static quil_status_t quil_recovery_stamp_marker_stacks_(quil_db_t *db)\n{",
      "static void quil_recover_seq_high_water_(quil_db_t *db)\n{",
      "static quil_status_t quil_init_common(quil_db_t *db,",
      "quil_status_t quil_init(quil_db_t *db,",
      "quil_status_t quil_format(quil_db_t *db,",
  };
  size_t at = 0;
  for (const auto& piece : order) {
    EXPECT_EQ(Count(plain, piece), 1u) << piece;
    const size_t found = plain.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "out of order: " << piece;
    at = found;
  }
  // The plain body only marks the parameter as used, which keeps the compiler from warning about
  // it.
  EXPECT_EQ(Count(plain, "static void quil_assert_superblock_sane_(const quil_txn_t *txn)\n{\n"
                         "    (void)txn;\n}\n"),
            1u);
  const std::string checked = Source(true);
  // Both patterns include the brace, so they skip the forward declarations and the cut spans
  // exactly the first function. A missing first definition fails the ASSERT_LT, because npos is
  // the largest size_t.
  const size_t from = checked.find("static void quil_assert_superblock_sane_(const quil_txn_t *txn)\n{");
  const size_t to = checked.find("static void quil_assert_db_sane_(quil_txn_t *txn)\n{");
  ASSERT_LT(from, to);
  const std::string body = checked.substr(from, to - from);
  // Four assertions and four mentions of the emitter's source file are expected, and the cast to
  // void must be gone now that the parameter is used.
  EXPECT_EQ(Count(body, "QUIL_ASSERT("), 4u);
  EXPECT_EQ(Count(body, "(void)txn;"), 0u);
  EXPECT_EQ(Count(body, "runtime_emitter_init.cc"), 4u) << body;
}

}  // namespace
}  // namespace quillmark::runtime_emitter_source_test

namespace quillmark::runtime_emitter_source_test {
namespace {

std::string PublicApi(bool asserts) {
  GeneratorConfig config;
  config.BlockCount = 1024;
  config.InternalAsserts = asserts;
  RuntimeEmitter emitter(CodeWriter(), {}, config);
  emitter.EmitPublicApi();
  return emitter.Writer().ToString();
}

TEST(RuntimeEmitterPublicApiTest, PublicPartDeclaresTheTenEntryPointsInOrder) {
  const std::string text = PublicApi(false);
  // Everything from the QUIL_INTERNAL guard on is cut off. Were the guard absent, find would give
  // npos and the whole text would be kept, so the checks below would then apply to the internal
  // declarations too.
  const std::string public_part = text.substr(0, text.find("#ifdef QUIL_INTERNAL"));
  // Six of these return quil_status_t and four return uint64_t, which is how the two counts
  // further down add up to ten. Those counts look only at line starts, so a name mentioned inside
  // a documentation comment is not counted.
  const std::vector<std::string> order = {
      "quil_status_t quil_init(quil_db_t *db,",
      "quil_status_t quil_format(quil_db_t *db,",
      "quil_status_t quil_transaction_write(",
      "quil_status_t quil_transaction_read(",
      "uint64_t quil_free_blocks(",
      "uint64_t quil_used_blocks(",
      "uint64_t quil_free_bytes(",
      "uint64_t quil_used_bytes(",
      "quil_status_t quil_repair_full(",
      "quil_status_t quil_repair_step("};
  size_t at = 0;
  for (const auto& piece : order) {
    const size_t found = public_part.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
  // Ten prototypes, every other line being documentation or layout.
  EXPECT_EQ(Count(public_part, "\nquil_status_t quil_") + Count(public_part, "\nuint64_t quil_"),
            10u);
  EXPECT_EQ(Count(public_part, "quil_alloc_block"), 0u);
  // A name that ends in an underscore marks an internal function in this runtime, so none may be
  // declared or even mentioned as a call here.
  EXPECT_EQ(Count(public_part, "_("), 0u);
  EXPECT_NE(public_part.find("@c QUIL_NEEDS_FORMATTING if the device holds no database"),
            std::string::npos);
  EXPECT_NE(public_part.find("Call it only after @c quil_init returned @c QUIL_NEEDS_FORMATTING"),
            std::string::npos);
  EXPECT_NE(public_part.find("or @p database_id is 0;"), std::string::npos);
  // The leading spaces belong to the expected text, so this pins the layout of the wrapped
  // parameter line as well as its wording.
  EXPECT_NE(public_part.find("                          uint64_t database_id);\n"),
            std::string::npos);
  EXPECT_EQ(Count(public_part, " \n"), 0u) << "trailing blanks";
}

TEST(RuntimeEmitterPublicApiTest, DebugPrototypesOnlyWithInternalAsserts) {
  const std::string plain = PublicApi(false);
  std::string checked = PublicApi(true);
  EXPECT_EQ(Count(plain, "quil_debug_"), 0u);
  EXPECT_EQ(Count(checked, "quil_debug_"), 7u);
  // The debug prototypes must form one unbroken block directly before quil_alloc_block. Erasing
  // from the first of them up to that declaration has to give back the plain text, so the setting
  // can add nothing elsewhere.
  const size_t first = checked.find("uint32_t quil_debug_last_full_site(");
  const size_t last = checked.find("quil_status_t quil_alloc_block(");
  // Also guards the subtraction below: with the two positions reversed, last - first would wrap to
  // a huge length.
  ASSERT_LT(first, last);
  checked.erase(first, last - first);
  EXPECT_EQ(checked, plain);
}

}  // namespace
}  // namespace quillmark::runtime_emitter_source_test
