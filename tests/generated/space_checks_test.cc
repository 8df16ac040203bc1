// The space queries and the debug accessors, compiled from the emitted
// runtime text and run on the RAM flash simulator (tests/generated/c/space_checks.c), and the checked
// narrowing of stored block ids, run as a process of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "generated/runtime_build.h"
#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::space_checks_test {
namespace {

using test::CCompiler;
using test::RuntimeBuild;
using test::TempDir;

// The debug accessors exist only with internal asserts, so every build has
// them. Every lock strategy, both page variants, one and two erase blocks
// per logical block.
TEST(SpaceChecksTest, CountsAgreeWithTheAllocatorAndForcedOutcomesRetire) {
  const RuntimeBuild::Variant variants[] = {
      {LockStrategy::Mtx, 0, true, 4096, true},
      {LockStrategy::None, 512, true, 2048, false},
      {LockStrategy::Pthread, 0, true, 2048, true},
      {LockStrategy::Spin, 256, true, 4096, false},
  };
  for (const auto& v : variants) RuntimeBuild::RunGroups(v, "space_checks.c", {"all"});
}

// The line of the check program that narrows, as the stop message names it.
std::string NarrowingSite() {
  const std::string path = std::string(QUIL_TEST_DIR) + "/generated/c/space_checks.c";
  const std::string text = FileSystem::ReadText(path);
  const size_t at = text.find("/* the narrowing line */");
  if (at == std::string::npos) return "no narrowing line";
  const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  return path + ":" + std::to_string(line) + "\n";
}

// Internal asserts check every narrowing of a block id to its stored width:
// the largest id passes, the one above it stops the program with the figures
// and the place. The generator writes ids of two and four bytes only.
TEST(SpaceChecksTest, NarrowingAboveTheStoredWidthStops) {
  struct Width {
    int64_t logical_blocks;
    const char* message;
  };
  const Width widths[] = {
      {512, "QUIL_ASSERT: narrow block_id=65536 > MAX=65535 at "},
      {70000, "QUIL_ASSERT: narrow block_id=4294967296 > MAX=4294967295 at "},
  };
  const SchemaModel model = RuntimeBuild::TreeModel();
  const std::string compiler = CCompiler::Available().back();
  for (const Width& width : widths) {
    TempDir dir;
    RuntimeBuild::Write(
        dir, model,
        RuntimeBuild::Config(model, LockStrategy::Pthread, 0, true, 4096, width.logical_blocks),
        "space_checks.c");
    const auto largest = RuntimeBuild::Run(compiler, dir, {}, {"narrow-largest"});
    EXPECT_TRUE(largest.Ok()) << width.logical_blocks << "\n" << largest.output;
    const auto above = CCompiler::Shell("cd '" + dir.Path() + "' && ./runtime_under_test narrow-above");
    EXPECT_NE(above.exit_code, 0) << above.output;
    EXPECT_NE(above.output.find(width.message + NarrowingSite()), std::string::npos)
        << above.output;
    EXPECT_EQ(above.output.find("was narrowed"), std::string::npos) << above.output;
  }
}

}  // namespace
}  // namespace quillmark::space_checks_test
