// Format, init and power-loss recovery, compiled from the emitted runtime
// text and run on the RAM flash simulator (tests/generated/c/init_checks.c).

#include <gtest/gtest.h>

#include "generated/runtime_build.h"

namespace quillmark {
namespace {

using test::RuntimeBuild;

// Every lock strategy, both page variants, both assert settings and erase
// blocks smaller than a logical block, in four builds.
TEST(InitChecksTest, CasesStacksFaultsAndStoredBitmap) {
  const RuntimeBuild::Variant variants[] = {
      {LockStrategy::Mtx, 0, false, 4096, true},
      {LockStrategy::None, 512, true, 4096, false},
      {LockStrategy::Pthread, 0, true, 1024, false},
      {LockStrategy::Spin, 512, false, 1024, true},
  };
  for (const auto& v : variants) RuntimeBuild::RunGroups(v, "init_checks.c", {"cases", "stacks"});
}

}  // namespace
}  // namespace quillmark
