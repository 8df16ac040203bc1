// The tree engine's fixed order in quil_runtime.c and the generator's choice
// of placement body; the emitted functions themselves are run on the flash
// simulator (tests/generated/c/runtime_checks.c).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/emit/code_writer.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark::runtime_emitter_betree_test {
namespace {

// Renders the tree engine alone: the table list is empty and the text holds just what
// EmitBetreeImpl writes. Page size is the one setting a caller can vary, so two results can differ
// only through it.
std::string Betree(int32_t page_size) {
  GeneratorConfig config;
  config.BlockCount = 1024;
  config.ProgramPageSize = page_size;
  RuntimeEmitter emitter(CodeWriter(), {}, config);
  emitter.EmitBetreeImpl();
  return emitter.Writer().ToString();
}

TEST(RuntimeEmitterBetreeTest, FrameOpensWithTheReplicaCountPrototypesThenThePiecesInOrder) {
  const std::string text = Betree(0);
  // A search by rfind from position 0 can match nowhere but at offset 0, so the result is 0 or
  // npos. This pins the very first bytes, including the blank line that parts the three prototypes
  // from the first function.
  EXPECT_EQ(text.rfind("\nuint8_t quil_sb_table_replica_count_(uint32_t schema_version, uint32_t "
                       "slot);\nuint8_t quil_sb_index_replica_count_(uint32_t schema_version, "
                       "uint32_t slot);\nuint8_t quil_sb_fk_replica_count_(uint32_t "
                       "schema_version, uint32_t slot);\n\nstatic void "
                       "quil_retire_bitmap_clear_id_(",
                       0),
            0u);
  // A piece that ends in a brace matches a definition and passes over a prototype of the same
  // signature, which ends in a semicolon. The leading newline ties a name to the start of its
  // line, so a non-static function is not found inside a static one. The open parenthesis matters
  // too: "quil_raw_scan_open(" cannot match the _desc or _with_replicas variant.
  const std::vector<std::string> order = {
      "static void quil_retire_bitmap_clear_id_(quil_db_t *db, uint64_t block_id)\n{",
      "\nquil_status_t quil_alloc_block(quil_db_t *db, uint64_t *out_block_id)\n{",
      "\nquil_status_t quil_alloc_block_ref(quil_db_t *db, uint8_t n, quil_block_ref_t "
      "*out_ref)\n{",
      "\nstatic void quil_free_block_core_(quil_db_t *db, uint64_t block_id)\n{",
      "\nvoid quil_free_block(quil_db_t *db, uint64_t block_id)\n{",
      "\nstatic quil_status_t quil_record_retired_ref_(quil_db_t *db, const quil_block_ref_t "
      "*ref, uint8_t replica_count)\n{",
      "\nstatic void quil_reclaim_drain_(quil_db_t *db)\n{",
      "\nstatic quil_status_t quil_publish_txn_retired_(quil_db_t *db, bool "
      "previous_copy_drained)\n{",
      "\nstatic void quil_marker_stacks_record_path_(",
      "\nstatic void quil_marker_stacks_record_tree_(",
      "\nstatic void quil_touched_blocks_record_(",
      "\nstatic quil_status_t quil_record_committed_(",
      "\nstatic quil_status_t quil_betree_pivot_is_live_(",
      "\nstatic quil_status_t quil_walk_tree_for_markers_(",
      "\nstatic quil_status_t quil_in_use_bitmap_walk_tree_(",
      "\nstatic quil_status_t quil_in_use_bitmap_load_from_disk_(",
      "\nstatic quil_status_t quil_in_use_bitmap_reconstruct_(",
      "\nstatic quil_status_t quil_write_commit_markers_(",
      "\nstatic inline bool quil_tree_record_fits_after_(",
      "\nstatic quil_status_t quil_betree_leaf_compact_pack_entry_(",
      "\nstatic quil_status_t quil_betree_leaf_compact_(",
      "\n} quil_ip_entry_t;\n",
      "\nstatic quil_status_t quil_betree_resolve_live_pivots_(",
      "\nstatic quil_status_t quil_betree_internal_compact_(",
      "\nstatic quil_status_t quil_pack_or_promote_(",
      "\nquil_status_t quil_betree_insert_msg(quil_txn_t *txn, const quil_block_ref_t *root_ref, "
      "uint8_t msg_type, const void *key, uint32_t key_len, const void *val, uint32_t val_len, "
      "quil_block_ref_t *new_root_ref, uint8_t replica_count, uint16_t owner_id)\n{",
      "\nstatic uint32_t quil_ovf_chunk_cap_(",
      "\nstatic quil_status_t quil_ovf_damage_(",
      "\nstatic quil_status_t quil_read_row_overflow_(quil_txn_t *txn, const uint8_t *ovf_ref, "
      "uint8_t table_replica_count, uint16_t owner_id, void *out_val, uint32_t val_capacity, "
      "uint32_t *out_len)\n{",
      "\nstatic quil_status_t quil_retire_ovf_chain_(quil_txn_t *txn, const quil_block_ref_t "
      "*first_ovf_chain_ref, uint8_t replica_count, uint16_t owner_id)\n{",
      "\nquil_status_t quil_retire_ovf_ref_(quil_txn_t *txn, const uint8_t *ovf_ref, uint8_t "
      "replica_count, uint16_t owner_id)\n{",
      "\nquil_status_t quil_emit_ovf_chain_(quil_txn_t *txn, const void *value, uint32_t "
      "total_len, uint8_t replica_count, uint16_t owner_id, uint8_t *out_ovf_ref)\n{",
      "\nstatic quil_status_t quil_betree_route_in_(const quil_txn_t *txn, const "
      "quil_rcache_slot_t *slot, const quil_block_ref_t *node_ref,\n    uint8_t replica_count, "
      "const void *key, uint32_t key_len, uint32_t count,\n    quil_block_ref_t *out_child_ref, "
      "uint8_t *out_sep_key, uint8_t *out_sep_klen, bool *out_have, uint32_t *damaged, "
      "quil_leaf_hint_t *hint)\n{",
      "\nquil_status_t quil_betree_lookup(quil_txn_t *txn, const quil_block_ref_t *root_ref, "
      "uint8_t replica_count, const void *key, uint32_t key_len, void *out_val, uint32_t "
      "val_capacity, uint32_t *out_len, uint16_t owner_id)\n{",
      "\nquil_status_t quil_betree_lookup_with_meta_(",
      "\nquil_status_t quil_raw_scan_open_with_replicas(",
      "\nquil_status_t quil_raw_scan_open(",
      "\nquil_status_t quil_raw_scan_open_desc(",
      "\nstatic quil_status_t quil_raw_scan_collect_block_(",
      "\nquil_status_t quil_raw_scan_next(",
      "\nquil_status_t quil_prefix_scan_open(",
      "\nquil_status_t quil_prefix_scan_next(",
      "\nquil_status_t quil_range_scan_open(",
      "\nquil_status_t quil_range_scan_next(",
  };
  // The insert's descent calls the routing of the lookup, written later.
  EXPECT_NE(text.find("\nstatic quil_status_t quil_betree_route_in_(const quil_txn_t *txn, const "
                      "quil_rcache_slot_t *slot, const quil_block_ref_t *node_ref,\n    uint8_t "
                      "replica_count, const void *key, uint32_t key_len, uint32_t count,\n    "
                      "quil_block_ref_t *out_child_ref, uint8_t *out_sep_key, uint8_t "
                      "*out_sep_klen, bool *out_have, uint32_t *damaged, quil_leaf_hint_t "
                      "*hint);\n\n"),
            std::string::npos);
  size_t at = 0;
  for (const auto& piece : order) {
    const size_t found = text.find(piece, at);
    // The loop must stop here on a miss: npos + 1 wraps to 0, and the next search would start
    // again from the top of the text.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    at = found + 1;
  }
  // Every function is followed by one blank line.
  size_t closes = 0;
  // Only a brace in column 0 matches, so nested blocks, whose braces are indented, and the closing
  // line of a typedef are passed over. Stepping by one character lets the newline that ends one
  // match begin the next.
  for (size_t end = text.find("\n}\n"); end != std::string::npos; end = text.find("\n}\n", end + 1)) {
    ++closes;
    // The index end + 3 is the character after the brace's own newline. For a function that ends
    // the text it equals size(), where std::string yields a null character, so the last function
    // needs its blank line as well. The message shows up to 60 characters of lead-in: with end at
    // 100 it prints from 40 to 109.
    EXPECT_EQ(text[end + 3], '\n') << text.substr(end > 60 ? end - 60 : 0, 70);
  }
  // Keeps the loop above from passing on no matches at all. It is a lower bound, so further helper
  // functions may be added without touching the list.
  EXPECT_GE(closes, order.size());
}

TEST(RuntimeEmitterBetreeTest, PlacementBodyFollowsTheProgramPageSize) {
  const std::string plain = Betree(0);
  const std::string paged = Betree(512);
  EXPECT_EQ(plain.find("QUIL_PROGRAM_PAGE_SIZE"), std::string::npos);
  EXPECT_NE(paged.find("const uint32_t page = (uint32_t)QUIL_PROGRAM_PAGE_SIZE;"),
            std::string::npos);
  // Everything before the placement test is the same text.
  const std::string head = "static inline bool quil_tree_record_fits_after_(";
  // If the placement test were absent from both texts, find would give npos and substr would keep
  // each text whole. The comparison would then still fail, because the two checks above let only
  // the paged text name the page size macro.
  EXPECT_EQ(plain.substr(0, plain.find(head)), paged.substr(0, paged.find(head)));
}

}  // namespace
}  // namespace quillmark::runtime_emitter_betree_test
