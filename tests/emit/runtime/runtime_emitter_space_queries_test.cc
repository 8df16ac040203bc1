// Which settings write the debug accessors; what the space queries and the
// accessors do is checked on the flash simulator (tests/generated).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/emit/code_writer.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark::runtime_emitter_space_queries_test {
namespace {

// Runs only the space and debug step on a fresh writer, so the result holds just what that call
// wrote. The block count stays at 1024, which leaves the two arguments as the sole source of a
// difference.
std::string SpaceText(bool asserts, LockStrategy lock) {
  GeneratorConfig config;
  config.BlockCount = 1024;
  config.InternalAsserts = asserts;
  config.LockStrategy = lock;
  RuntimeEmitter emitter(CodeWriter(), {}, config);
  emitter.EmitSpaceAndDebugQueries();
  return emitter.Writer().ToString();
}

// The accessors follow the space queries, in a fixed order, and nothing else
// differs; the lock strategy changes nothing here.
TEST(RuntimeEmitterSpaceQueriesTest, DebugAccessorsOnlyWithInternalAsserts) {
  for (const LockStrategy lock : {LockStrategy::None, LockStrategy::Mtx, LockStrategy::Spin}) {
    const std::string plain = SpaceText(false, lock);
    const std::string checked = SpaceText(true, lock);
    EXPECT_EQ(plain.find("quil_debug_"), std::string::npos);
    // rfind with position 0 can match only at the very start, so this is a prefix test. It has to
    // be an ASSERT, since substr below throws when plain is longer than checked.
    ASSERT_EQ(checked.rfind(plain, 0), 0u);
    const std::string debug = checked.substr(plain.size());
    const std::vector<std::string> order = {
        "uint32_t quil_debug_max_depth(quil_db_t *db)\n{",
        "uint32_t quil_debug_last_full_site(const quil_db_t *db)\n{",
        "size_t quil_debug_superblock_pack_size(const quil_db_t *db)\n{",
        "uint32_t quil_debug_subtree_growths(const quil_db_t *db)\n{",
        "void quil_debug_force_io_outcome(quil_db_t *db, uint64_t physical_id, int rc)\n{",
        "int quil_debug_bad_block_test(const quil_db_t *db, uint64_t physical_id)\n{",
        "uint32_t quil_debug_bad_block_chain_block_count(quil_db_t *db)\n{",
    };
    size_t at = 0;
    for (const std::string& definition : order) {
      // The search resumes one character past the previous hit, so a definition that moved ahead
      // of its predecessor is not found. The brace at the end of the string keeps a prototype from
      // matching.
      const size_t found = debug.find(definition, at);
      ASSERT_NE(found, std::string::npos) << definition;
      at = found + 1;
    }
    size_t query_at = 0;
    for (const char* query : {"uint64_t quil_free_blocks(const quil_db_t *db)\n{",
                              "uint64_t quil_used_blocks(const quil_db_t *db)\n{",
                              "uint64_t quil_free_bytes(const quil_db_t *db)\n{",
                              "uint64_t quil_used_bytes(const quil_db_t *db)\n{"}) {
      // Starting on the previous hit is enough, since no two of these strings match at the same
      // place. A miss must stop the test, or npos would become the next start.
      query_at = plain.find(query, query_at);
      ASSERT_NE(query_at, std::string::npos) << query;
    }
  }
}

}  // namespace
}  // namespace quillmark::runtime_emitter_space_queries_test
