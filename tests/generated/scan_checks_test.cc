// Raw, prefix and range scans, compiled from the emitted runtime text with
// the rest of the runtime and run on the RAM flash simulator
// (tests/generated/c/scan_checks.c).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "generated/runtime_build.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark {
namespace {

using test::CCompiler;
using test::RuntimeBuild;
using test::TempDir;

struct Variant {
  LockStrategy lock;
  int32_t page_size;
  bool asserts;
  int32_t block_size;
  int64_t block_count;
  const char* group;
  bool clang_too;
};

void RunVariant(const Variant& v, const std::vector<std::string>& extra_flags = {}) {
  const SchemaModel model = RuntimeBuild::TreeModel();
  TempDir dir;
  RuntimeBuild::Write(
      dir, model,
      RuntimeBuild::Config(model, v.lock, v.page_size, v.asserts, v.block_size, v.block_count),
      "scan_checks.c");
  std::vector<std::string> flags = extra_flags;
  if (v.lock == LockStrategy::None) flags.push_back("-DQUIL_TEST_LOCK_NONE");
  for (const std::string& compiler : CCompiler::Available()) {
    if (compiler == "clang" && !v.clang_too) continue;
    const auto result = RuntimeBuild::Run(compiler, dir, flags, {v.group});
    EXPECT_TRUE(result.Ok()) << compiler << " page " << v.page_size << " block " << v.block_size
                             << " " << v.group << "\n"
                             << result.output;
    // The filters' checks call next once under another snapshot.
    const bool mismatch_line =
        result.output.find("quil_raw_scan_next: iter advanced under a different txn snapshot "
                           "(opened_seq=20 live_seq=21)\n") != std::string::npos;
    if (v.group[0] == '\0') {
      EXPECT_EQ(mismatch_line, v.asserts) << result.output;
    }
  }
}

TEST(ScanChecksTest, ModelDamageAndFilters) {
  const Variant variants[] = {
      {LockStrategy::Mtx, 0, false, 4096, 512, "", true},
      {LockStrategy::None, 512, true, 4096, 512, "", false},
      {LockStrategy::Spin, 512, false, 1024, 512, "", true},
  };
  for (const Variant& v : variants) RunVariant(v);
}

// Trees written through the insert over many commits, on a device of 512
// blocks: the blocks a commit retires and the release holds back for a
// reader of the previous commit fit beside the tree.
TEST(ScanChecksTest, TreesWrittenThroughTheInsert) {
  RunVariant({LockStrategy::Mtx, 0, false, 4096, 512, "written", true});
  RunVariant({LockStrategy::Spin, 512, false, 4096, 512, "written", false});
}

// 16 KiB blocks give room for more children under one node than a walker
// stack sized by the layout's fanout figure holds.
TEST(ScanChecksTest, RootWiderThanTheFanoutFigure) {
  RunVariant({LockStrategy::Mtx, 0, false, 16384, 1024, "wide", false});
}

// ThreadSanitizer sees the pthread and spin locks but not the C11 mutex. In
// sanitizer builds of the suite the programs carry the address sanitizer,
// which cannot be combined with it; they then run the threads plainly.
TEST(ScanChecksTest, ReadersBesideAWriterUnderThreadSanitizer) {
  const std::vector<std::string> tsan =
      QUIL_SANITIZE ? std::vector<std::string>{} : std::vector<std::string>{"-fsanitize=thread"};
  RunVariant({LockStrategy::Pthread, 0, false, 4096, 512, "threads", false}, tsan);
  RunVariant({LockStrategy::Spin, 512, false, 4096, 512, "threads", false}, tsan);
}

}  // namespace
}  // namespace quillmark
