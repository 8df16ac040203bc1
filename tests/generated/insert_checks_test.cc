// The tree write, compiled from the emitted runtime text with the stand-ins
// of the runtime checks and run on the RAM flash simulator
// (tests/generated/c/insert_checks.c), on 4 KiB blocks in both page variants.

#include <gtest/gtest.h>

#include <string>

#include "core/model/schema_model.h"
#include "generated/runtime_build.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark {
namespace {

using test::CCompiler;
using test::RuntimeBuild;
using test::TempDir;

void RunGroup(const std::string& group) {
  const SchemaModel model = RuntimeBuild::TreeModel();
  for (const int32_t page_size : {0, 256}) {
    TempDir dir;
    GeneratorConfig config =
        RuntimeBuild::Config(model, LockStrategy::Mtx, page_size, page_size > 0, 4096, 2048);
    // A small cache, so that the writes load blocks again and meet the
    // scripted read failures there too.
    config.CacheSize = 4 * 4096;
    RuntimeBuild::Write(dir, model, config, "insert_checks.c");
    const auto result = RuntimeBuild::Run(CCompiler::Available().front(), dir, {}, {group});
    EXPECT_TRUE(result.Ok()) << group << ", page " << page_size << "\n" << result.output;
  }
}

TEST(InsertChecksTest, RandomWritesAgainstAModel) { RunGroup("model"); }

TEST(InsertChecksTest, RefusalsEmptiedLeavesAndFailedWrites) { RunGroup("refusals"); }

TEST(InsertChecksTest, ReadFailuresFailTheWriteAndRollBackCleanly) { RunGroup("readfailures"); }

// A cut at every program and erase of three commits, then a reboot and the
// stamping of the commit the superblock names: that commit reads whole.
TEST(InsertChecksTest, PowerCutsKeepEveryCommitWholeOrAbsent) { RunGroup("powercuts"); }

}  // namespace
}  // namespace quillmark
