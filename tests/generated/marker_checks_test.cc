// Commit markers and record visibility, compiled from the emitted runtime
// text and run on the RAM flash
// simulator (tests/generated/c/marker_checks.c).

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
  int32_t block_size;   // below 4096, several erase blocks make one logical block
  int64_t block_count;  // logical blocks
  const char* group;    // "" runs the default groups
  bool clang_too;
};

std::string VariantName(const Variant& v) {
  const char* locks[] = {"none", "mtx", "pthread", "spin"};
  return std::string(locks[static_cast<int>(v.lock)]) + "_page" + std::to_string(v.page_size) +
         "_block" + std::to_string(v.block_size) + (v.asserts ? "_asserts" : "") + " " + v.group;
}

void RunVariant(const Variant& v, const std::vector<std::string>& extra_flags) {
  const SchemaModel model = RuntimeBuild::TreeModel();
  TempDir dir;
  RuntimeBuild::Write(
      dir, model,
      RuntimeBuild::Config(model, v.lock, v.page_size, v.asserts, v.block_size, v.block_count),
      "marker_checks.c");
  std::vector<std::string> flags = extra_flags;
  if (v.lock == LockStrategy::None) flags.push_back("-DQUIL_TEST_LOCK_NONE");
  for (const std::string& compiler : CCompiler::Available()) {
    if (compiler == "clang" && !v.clang_too) continue;
    const auto result = RuntimeBuild::Run(compiler, dir, flags, {v.group});
    EXPECT_TRUE(result.Ok()) << compiler << " " << VariantName(v) << "\n" << result.output;
  }
}

// Every lock strategy, both page variants, both assert settings and erase
// blocks smaller than a logical block, in four builds.
TEST(MarkerChecksTest, VisibilityStacksWalkAndPowerCuts) {
  const Variant variants[] = {
      {LockStrategy::Mtx, 0, false, 4096, 512, "", true},
      {LockStrategy::None, 512, true, 4096, 512, "", false},
      {LockStrategy::Pthread, 0, true, 1024, 512, "", false},
      {LockStrategy::Spin, 512, false, 1024, 512, "", true},
  };
  for (const Variant& v : variants) RunVariant(v, {});
}

// 16 KiB blocks give room for more children under one node than a walker
// stack sized by the layout's fanout figure holds.
TEST(MarkerChecksTest, RootWiderThanTheFanoutFigure) {
  RunVariant({LockStrategy::Mtx, 0, false, 16384, 1024, "wide", false}, {});
}

// ThreadSanitizer sees the pthread and spin locks but not the C11 mutex. In
// sanitizer builds of the suite the programs carry the address sanitizer,
// which cannot be combined with it; they then run the threads plainly.
TEST(MarkerChecksTest, ReadersBesideAWriterUnderThreadSanitizer) {
  const std::vector<std::string> tsan =
      QUIL_SANITIZE ? std::vector<std::string>{} : std::vector<std::string>{"-fsanitize=thread"};
  RunVariant({LockStrategy::Pthread, 0, false, 4096, 512, "threads", false}, tsan);
  RunVariant({LockStrategy::Spin, 512, false, 4096, 512, "threads", false}, tsan);
}

}  // namespace
}  // namespace quillmark
