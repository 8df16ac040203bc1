// Runs the block cache's check program (tests/generated/c/cache_checks.c)
// built with clang; the build itself runs it built with the default C
// compiler under the mtx and none strategies (tests/CMakeLists.txt). Here
// the other two strategies take their turn, one per page variant.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "emit/output/c_emitter.h"
#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::cache_checks_test {
namespace {

using test::CCompiler;
using test::TempDir;

struct ClangVariant {
  int32_t page_size;
  LockStrategy lock;
  const char* lock_name;
};

TEST(CacheChecksTest, ClangBuildsPassOnTheSimulator) {
  if (!CCompiler::Installed("clang")) GTEST_SKIP() << "clang is not installed";
  const SchemaModel model = SchemaModel::Build(
      FileSystem::ReadText(std::string(QUIL_SOURCE_DIR) + "/examples/sensor_log.quil"));
  for (const ClangVariant& variant : {ClangVariant{0, LockStrategy::Spin, "spin"},
                                      ClangVariant{256, LockStrategy::Pthread, "pthread"}}) {
    GeneratorConfig config;
    config.BlockSize = 4096;
    config.BlockCount = 64;
    config.CacheSize = 4 * 4096;
    config.ProgramPageSize = variant.page_size;
    config.LockStrategy = variant.lock;
    config.SchemaVersion = model.Version();
    config.SchemaChecksum = std::string(64, '0');
    TempDir dir;
    for (const auto& file : CEmitter::BuildFiles(model, config)) dir.Write(file.Name, file.Text);
    const std::string tests = QUIL_TEST_DIR;
    const test::CompileResult result = CCompiler::BuildAndRun(
        "clang", dir.Path(),
        {"quil_block.c", "quil_records.c", tests + "/generated/c/cache_checks.c",
         tests + "/support/flash_sim.c"},
        {"-I.", "-I" + tests, "-DQUIL_TEST_PAGE_SIZE=" + std::to_string(variant.page_size),
         std::string("-DQUIL_TEST_LOCK=\"") + variant.lock_name + "\""},
        "cache_checks");
    EXPECT_TRUE(result.Ok()) << variant.lock_name << " page " << variant.page_size << ":\n"
                             << result.output;
  }
}

}  // namespace
}  // namespace quillmark::cache_checks_test
