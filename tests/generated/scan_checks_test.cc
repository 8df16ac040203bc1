// Raw, prefix and range scans, compiled from the emitted runtime text with
// the rest of the runtime and run on the RAM flash simulator
// (tests/generated/c/scan_checks.c).

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "generated/runtime_build.h"

namespace quillmark::scan_checks_test {
namespace {

using test::RuntimeBuild;

void RunGroup(const RuntimeBuild::Variant& v, int64_t logical_blocks, const std::string& group,
              const std::vector<std::string>& extra_flags = {}) {
  const auto runs = RuntimeBuild::RunGroups(
      v, {.checks = "scan_checks.c", .logical_blocks = logical_blocks, .extra_flags = extra_flags},
      {group});
  if (!group.empty()) return;
  // The filters' checks call next once under another snapshot.
  for (const auto& run : runs) {
    const bool mismatch_line =
        run.result.output.find("quil_raw_scan_next: iter advanced under a different txn snapshot "
                               "(opened_seq=20 live_seq=21)\n") != std::string::npos;
    EXPECT_EQ(mismatch_line, v.asserts) << run.compiler << "\n" << run.result.output;
  }
}

TEST(ScanChecksTest, ModelDamageAndFilters) {
  const RuntimeBuild::Variant variants[] = {
      {LockStrategy::Mtx, 0, false, 4096, true},
      {LockStrategy::None, 512, true, 4096, false},
      {LockStrategy::Spin, 512, false, 1024, true},
  };
  for (const auto& v : variants) RunGroup(v, 512, "");
}

// Trees written through the insert over many commits, on a device of 512
// blocks: the blocks a commit retires and the release holds back for a
// reader of the previous commit fit beside the tree.
TEST(ScanChecksTest, TreesWrittenThroughTheInsert) {
  RunGroup({LockStrategy::Mtx, 0, false, 4096, true}, 512, "written");
  RunGroup({LockStrategy::Spin, 512, false, 4096, false}, 512, "written");
}

// 16 KiB blocks give room for more children under one node than a walker
// stack sized by the layout's fanout figure holds, and a cache of 64 blocks,
// smaller than the trees whose scans count their device reads.
TEST(ScanChecksTest, WideRootAndSeekingScans) {
  const RuntimeBuild::Program program{.checks = "scan_checks.c", .logical_blocks = 1024};
  for (const auto& run : RuntimeBuild::RunGroups({LockStrategy::Mtx, 0, false, 16384, false},
                                                 program, {"wide", "seek"})) {
    if (run.group == "seek") std::cout << run.result.output;
  }
}

// ThreadSanitizer sees the pthread and spin locks but not the C11 mutex. In
// sanitizer builds of the suite the programs carry the address sanitizer,
// which cannot be combined with it; they then run the threads plainly.
TEST(ScanChecksTest, ReadersBesideAWriterUnderThreadSanitizer) {
  const std::vector<std::string> tsan =
      QUIL_SANITIZE ? std::vector<std::string>{} : std::vector<std::string>{"-fsanitize=thread"};
  RunGroup({LockStrategy::Pthread, 0, false, 4096, false}, 512, "threads", tsan);
  RunGroup({LockStrategy::Spin, 512, false, 4096, false}, 512, "threads", tsan);
}

}  // namespace
}  // namespace quillmark::scan_checks_test
