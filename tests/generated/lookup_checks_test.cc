// Pivot routing and the point lookup, compiled from the emitted runtime text
// and run on the RAM flash simulator
// (tests/generated/c/lookup_checks.c).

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

struct Variant {
  LockStrategy lock;
  int32_t page_size;
  bool asserts;
  int32_t block_size;  // below 4096, several erase blocks make one logical block
  bool clang_too;
};

// Both page variants, both assert settings and erase blocks smaller than a
// logical block.
TEST(LookupChecksTest, RoutingLookupDamageAndReadFailures) {
  const Variant variants[] = {
      {LockStrategy::Mtx, 0, false, 4096, true},
      {LockStrategy::Pthread, 256, true, 1024, true},
  };
  const SchemaModel model = RuntimeBuild::TreeModel();
  for (const Variant& v : variants) {
    TempDir dir;
    RuntimeBuild::Write(
        dir, model,
        RuntimeBuild::Config(model, v.lock, v.page_size, v.asserts, v.block_size, 512),
        "lookup_checks.c");
    for (const std::string& compiler : CCompiler::Available()) {
      if (compiler == "clang" && !v.clang_too) continue;
      const auto result = RuntimeBuild::Run(compiler, dir, {});
      EXPECT_TRUE(result.Ok()) << compiler << " page " << v.page_size << "\n" << result.output;
    }
  }
}

}  // namespace
}  // namespace quillmark
