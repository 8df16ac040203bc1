// The in-use bitmap, compiled from the emitted runtime text and run on the
// RAM flash simulator (tests/generated/c/bitmap_checks.c).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "generated/runtime_build.h"

namespace quillmark::bitmap_checks_test {
namespace {

using test::RuntimeBuild;

// A build on a device of logical_blocks blocks running one group, whose
// words are the program's arguments.
void RunGroup(const RuntimeBuild::Variant& v, int64_t logical_blocks, const std::string& group) {
  RuntimeBuild::RunGroups(v, "bitmap_checks.c", {group}, logical_blocks);
}

// Every lock strategy, both page variants, both assert settings, erase
// blocks smaller than a logical block.
TEST(BitmapChecksTest, RebuildLoadAndReadFailures) {
  for (const auto& v : RuntimeBuild::CoveringVariants()) RunGroup(v, 512, "");
}

// 16 KiB blocks give room for more children under one node than a walker
// stack sized by the layout's fanout figure holds.
TEST(BitmapChecksTest, RootWiderThanTheFanoutFigure) {
  RunGroup({LockStrategy::Mtx, 0, false, 16384, false}, 1024, "wide");
}

// Random transactions through the tree write, a quarter rolled back, over
// trees of one, two and three replicas, with restarts through init: the
// rebuilt bitmap is exactly what an independent walk of the flash reaches,
// and filling the device afterwards writes none of it. Then a power cut in
// three such transactions: after each reboot the rebuild gives exactly what
// the checker reaches from the ring's superblock. One seed and a sample of
// the cut points per variant; QUIL_FULL_SWEEP=1 runs forty seeds and every
// cut point.
TEST(BitmapChecksTest, RandomWorkloadsAndPowerCutsAgainstAnIndependentChecker) {
  const bool full = std::getenv("QUIL_FULL_SWEEP") != nullptr;
  const std::string seeds = full ? "40" : "1";
  RunGroup({LockStrategy::Pthread, 0, true, 4096, false}, 2048,
           "workload " + seeds + (full ? " 1" : " 11"));
  RunGroup({LockStrategy::None, 512, false, 1024, true}, 2048,
           "workload " + seeds + (full ? " 1" : " 17"));
}

}  // namespace
}  // namespace quillmark::bitmap_checks_test
