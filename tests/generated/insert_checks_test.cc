// The tree write, compiled from the emitted runtime text and run on the RAM
// flash simulator
// (tests/generated/c/insert_checks.c), on 4 KiB blocks in both page variants.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "generated/runtime_build.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::insert_checks_test {
namespace {

using test::CCompiler;
using test::RuntimeBuild;
using test::TempDir;

void RunGroup(const std::string& group, LockStrategy lock = LockStrategy::Mtx,
              const std::vector<std::string>& flags = {}) {
  const SchemaModel model = RuntimeBuild::TreeModel();
  for (const int32_t page_size : {0, 256}) {
    TempDir dir;
    GeneratorConfig config =
        RuntimeBuild::Config(model, lock, page_size, page_size > 0, 4096, 2048);
    // A small cache, so that the writes load blocks again and meet the
    // scripted read failures there too.
    config.CacheSize = 4 * 4096;
    RuntimeBuild::Write(dir, model, config, "insert_checks.c");
    const auto result = RuntimeBuild::Run(CCompiler::Available().front(), dir, flags, {group});
    EXPECT_TRUE(result.Ok()) << group << ", page " << page_size << "\n" << result.output;
  }
}

TEST(InsertChecksTest, RandomWritesAgainstAModel) {
  RunGroup("model", LockStrategy::Mtx, CCompiler::LongRunFlags());
}

// Where a full leaf splits by where the write lands, and trees written in
// rising, falling, strided and random order, with deletes, that take blocks
// by what they hold and leave nothing in use that they do not reach.
TEST(InsertChecksTest, SplitsLeaveRoomAndTreesTakeSpaceByWhatTheyHold) { RunGroup("space"); }

TEST(InsertChecksTest, RefusalsEmptiedLeavesAndFailedWrites) { RunGroup("refusals"); }

TEST(InsertChecksTest, ReadFailuresFailTheWriteAndRollBackCleanly) { RunGroup("readfailures"); }

// A cut at every program and erase of three commits, then a reboot and the
// stamping of the commit the superblock names: that commit reads whole.
TEST(InsertChecksTest, PowerCutsKeepEveryCommitWholeOrAbsent) { RunGroup("powercuts"); }

// Readers of overflow values beside a writer that writes overflow values and
// compacts. ThreadSanitizer sees the pthread and spin locks but not the C11
// mutex; sanitizer builds of the suite carry the address sanitizer, which
// cannot be combined with it, and run the threads plainly.
TEST(InsertChecksTest, ReadersBesideAWriterUnderThreadSanitizer) {
  const std::vector<std::string> tsan =
      QUIL_SANITIZE ? std::vector<std::string>{} : std::vector<std::string>{"-fsanitize=thread"};
  RunGroup("threads", LockStrategy::Pthread, tsan);
  RunGroup("threads", LockStrategy::Spin, tsan);
}

}  // namespace
}  // namespace quillmark::insert_checks_test
