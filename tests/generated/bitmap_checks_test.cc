// The in-use bitmap, compiled from the emitted runtime text and run on the
// RAM flash simulator (tests/generated/c/bitmap_checks.c).

#include <gtest/gtest.h>

#include <cstdlib>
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
  std::vector<std::string> args = {};  // after the group
};

void RunVariant(const Variant& v) {
  const SchemaModel model = RuntimeBuild::TreeModel();
  TempDir dir;
  RuntimeBuild::Write(
      dir, model,
      RuntimeBuild::Config(model, v.lock, v.page_size, v.asserts, v.block_size, v.block_count),
      "bitmap_checks.c");
  std::vector<std::string> flags;
  if (v.lock == LockStrategy::None) flags.push_back("-DQUIL_TEST_LOCK_NONE");
  for (const std::string& compiler : CCompiler::Available()) {
    if (compiler == "clang" && !v.clang_too) continue;
    std::vector<std::string> args = {v.group};
    args.insert(args.end(), v.args.begin(), v.args.end());
    const auto result = RuntimeBuild::Run(compiler, dir, flags, args);
    EXPECT_TRUE(result.Ok()) << compiler << " lock " << static_cast<int>(v.lock) << " page "
                             << v.page_size << " block " << v.block_size << " " << v.group
                             << "\n"
                             << result.output;
  }
}

// Every lock strategy, both page variants, both assert settings, erase
// blocks smaller than a logical block.
TEST(BitmapChecksTest, RebuildLoadAndReadFailures) {
  const Variant variants[] = {
      {LockStrategy::Mtx, 0, false, 4096, 512, "", true},
      {LockStrategy::None, 512, true, 4096, 512, "", false},
      {LockStrategy::Pthread, 0, true, 1024, 512, "", false},
      {LockStrategy::Spin, 512, false, 1024, 512, "", true},
  };
  for (const Variant& v : variants) RunVariant(v);
}

// 16 KiB blocks give room for more children under one node than a walker
// stack sized by the layout's fanout figure holds.
TEST(BitmapChecksTest, RootWiderThanTheFanoutFigure) {
  RunVariant({LockStrategy::Mtx, 0, false, 16384, 1024, "wide", false});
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
  RunVariant({LockStrategy::Pthread, 0, true, 4096, 2048, "workload", false,
              {seeds, full ? "1" : "11"}});
  RunVariant({LockStrategy::None, 512, false, 1024, 2048, "workload", true,
              {seeds, full ? "1" : "17"}});
}

}  // namespace
}  // namespace quillmark
