// The tree write, compiled from the emitted runtime text with the stand-ins
// of the runtime checks and run on the RAM flash simulator
// (tests/generated/c/insert_checks.c).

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

// Both page variants, 4 KiB blocks.
TEST(InsertChecksTest, RandomWritesAgainstAModel) {
  const SchemaModel model = RuntimeBuild::TreeModel();
  for (const int32_t page_size : {0, 256}) {
    TempDir dir;
    RuntimeBuild::Write(
        dir, model,
        RuntimeBuild::Config(model, LockStrategy::Mtx, page_size, page_size > 0, 4096, 2048),
        "insert_checks.c");
    const auto result = RuntimeBuild::Run(CCompiler::Available().front(), dir, {});
    EXPECT_TRUE(result.Ok()) << "page " << page_size << "\n" << result.output;
  }
}

}  // namespace
}  // namespace quillmark
