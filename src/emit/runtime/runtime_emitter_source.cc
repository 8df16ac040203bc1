// The fixed order of quil_runtime.c.

#include <string>
#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

// Functions defined further down the file (or, for the sealing pass, in
// quil_block.c) that the helpers before them call.
constexpr std::string_view kForwardDeclarations =
    R"C(static bool quil_superblock_valid_(const quil_superblock_t *sb);
static size_t quil_superblock_pack_(const quil_superblock_t *sb, uint8_t *buf);
static quil_status_t quil_superblock_unpack_(const uint8_t *buf, uint32_t buf_size, quil_superblock_t *sb);
static quil_status_t quil_retire_ovf_chain_(quil_txn_t *txn, const quil_block_ref_t *first_ovf_chain_ref, uint8_t replica_count, uint16_t owner_id);
quil_status_t quil_emit_ovf_chain_(quil_txn_t *txn, const void *value, uint32_t total_len, uint8_t replica_count, uint16_t owner_id, uint8_t *out_ovf_ref);
static void quil_assert_superblock_sane_(const quil_txn_t *txn);
static void quil_assert_db_sane_(quil_txn_t *txn);
static bool quil_root_sb_offset_is_derived_(uint16_t root_sb_offset);
static quil_status_t quil_transaction_write_begin_(quil_db_t *db, quil_writer_ctx_t *wc);
static quil_status_t quil_transaction_write_commit_(quil_db_t *db, quil_writer_ctx_t *wc, quil_status_t user_st);
static quil_status_t quil_superblock_write(quil_db_t *db);
quil_rcache_status_t quil_cache_seal_all_dirty_(quil_rcache_t *cache);
static uint32_t quil_bitmap_chunk_bytes_(uint32_t chunk_idx);
static quil_status_t quil_rebuild_derived_root_locked_(quil_txn_t *txn, uint16_t root_sb_offset);
static void quil_flag_tree_corrupt_for_repair_(quil_db_t *db, uint16_t owner_id);
static int quil_repair_key_cmp_(const uint8_t *a, uint8_t alen, const uint8_t *b, uint8_t blen);
)C";

}  // namespace

// Parts such as EmitSuperblockImpl append to the shared Writer(), so the order of the calls is the
// order of the C text. C needs a function declared before its first use: a part moved ahead of one
// it calls into needs an entry in kForwardDeclarations.
std::string RuntimeEmitter::EmitSourceInternal() {
  CodeWriter& w = Writer();
  w.Line("#include <stddef.h>");
  w.Line("#include <string.h>");
  // The checking form of QUIL_ASSERT_OK below needs fprintf, fflush and abort, so stdio.h and
  // stdlib.h go in under the same condition as that form.
  if (Config().InternalAsserts) {
    w.Line("#include <assert.h>");
    w.Line("#include <stdio.h>");
    w.Line("#include <stdlib.h>");
  }
  w.Line("#ifdef _MSC_VER");
  w.Line("#pragma warning(disable: 4996)");
  w.Line("#endif");
  w.Blank();
  // A call whose failure only a broken invariant explains: the call runs
  // whatever the build, the check only with --internal-asserts.
  if (Config().InternalAsserts) {
    // expr is evaluated once, into a local whose long name is unlikely to hide a variable that
    // expr uses. The do/while makes the macro one statement, so it can stand unbraced before an
    // else. Each line but the last must end in the continuation backslash.
    w.Line("#define QUIL_ASSERT_OK(expr) \\");
    w.Line("    do { quil_status_t quil_assert_st_ = (expr); if (quil_assert_st_ != QUIL_OK) { \\");
    w.Line("         fprintf(stderr, \"QUIL_ASSERT_OK: (%s) gave %d at %s:%d\\n\", #expr, "
           "(int)quil_assert_st_, __FILE__, __LINE__); \\");
    w.Line("         fflush(stderr); abort(); } } while (0)");
  } else {
    // The cast drops the status but still evaluates expr, so callers may wrap calls whose side
    // effects they need.
    w.Line("#define QUIL_ASSERT_OK(expr) ((void)(expr))");
  }
  w.Blank();
  // These prototypes must match the definitions in the later parts: a change to the signature of
  // quil_superblock_unpack_, for example, has to be made here too, or the generated C does not
  // compile.
  CTextLines::Write(w, kForwardDeclarations);
  w.Blank();
  EmitBlockLayoutHelpers();
  EmitCrcHelpers();
  EmitInUseBitmapHelpers();
  EmitRcacheShims();
  EmitBetreeImpl();
  // This text calls helpers that the forward declarations do not list, such as
  // quil_in_use_bitmap_clear_, so their declarations must already stand above it, from the header
  // or an earlier part.
  EmitSuperblockImpl();
  EmitTransactionImpl();
  EmitDerivedIndexRepairHelpers();
  EmitQuery();
  EmitInitAndRecovery();
  return w.ToString();
}

}  // namespace quillmark
