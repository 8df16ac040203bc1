// Write and read transactions, compiled from the emitted runtime text with
// the rest of the runtime and run on the RAM flash simulator
// (tests/generated/c/txn_checks.c).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generated/runtime_build.h"

namespace quillmark::txn_checks_test {
namespace {

using test::RuntimeBuild;

// The writer-thread check calls a transaction from another file.
void RunGroups(const RuntimeBuild::Variant& v, const std::vector<std::string>& groups,
               const std::vector<std::string>& extra_flags) {
  RuntimeBuild::RunGroups(
      v,
      {.checks = "txn_checks.c",
       .extra_flags = extra_flags,
       .extra_sources = {std::string(QUIL_TEST_DIR) + "/generated/c/txn_other_file.c"}},
      groups);
}

// Every lock strategy, both page variants, both assert settings and erase
// blocks smaller than a logical block, in four builds.
TEST(TxnChecksTest, OutcomesFaultsAndReaders) {
  for (const auto& v : RuntimeBuild::CoveringVariants()) {
    RunGroups(v, {"outcomes", "faults", "readers"}, {});
  }
}

// The writer-thread test from another file, a writer beside a reader inside
// its corruption callback, and readers checking what a committing and
// rolling-back writer keeps. ThreadSanitizer sees the pthread and spin locks
// but not the C11 mutex; sanitizer builds of the suite carry the address
// sanitizer instead, which cannot be combined with it.
TEST(TxnChecksTest, ThreadsUnderThreadSanitizer) {
  const std::vector<std::string> tsan =
      QUIL_SANITIZE ? std::vector<std::string>{} : std::vector<std::string>{"-fsanitize=thread"};
  RunGroups({LockStrategy::Mtx, 0, false, 4096, false}, {"threads"}, {});
  RunGroups({LockStrategy::Pthread, 0, false, 4096, false}, {"threads"}, tsan);
  RunGroups({LockStrategy::Spin, 512, false, 4096, false}, {"threads"}, tsan);
}

}  // namespace
}  // namespace quillmark::txn_checks_test
