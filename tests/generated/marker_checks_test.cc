// Commit markers and record visibility, compiled from the emitted runtime
// text and run on the RAM flash
// simulator (tests/generated/c/marker_checks.c).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generated/runtime_build.h"

namespace quillmark::marker_checks_test {
namespace {

using test::RuntimeBuild;

void RunGroup(const RuntimeBuild::Variant& v, int64_t logical_blocks, const std::string& group,
              const std::vector<std::string>& extra_flags = {}) {
  RuntimeBuild::RunGroups(v, "marker_checks.c", {group}, logical_blocks, extra_flags);
}

// Every lock strategy, both page variants, both assert settings and erase
// blocks smaller than a logical block, in four builds.
TEST(MarkerChecksTest, VisibilityStacksWalkAndPowerCuts) {
  for (const auto& v : RuntimeBuild::CoveringVariants()) RunGroup(v, 512, "");
}

// 16 KiB blocks give room for more children under one node than a walker
// stack sized by the layout's fanout figure holds.
TEST(MarkerChecksTest, RootWiderThanTheFanoutFigure) {
  RunGroup({LockStrategy::Mtx, 0, false, 16384, false}, 1024, "wide");
}

// ThreadSanitizer sees the pthread and spin locks but not the C11 mutex. In
// sanitizer builds of the suite the programs carry the address sanitizer,
// which cannot be combined with it; they then run the threads plainly.
TEST(MarkerChecksTest, ReadersBesideAWriterUnderThreadSanitizer) {
  const std::vector<std::string> tsan =
      QUIL_SANITIZE ? std::vector<std::string>{} : std::vector<std::string>{"-fsanitize=thread"};
  RunGroup({LockStrategy::Pthread, 0, false, 4096, false}, 512, "threads", tsan);
  RunGroup({LockStrategy::Spin, 512, false, 4096, false}, 512, "threads", tsan);
}

}  // namespace
}  // namespace quillmark::marker_checks_test
