// The memory report's handle figure against the compiler: the generated
// headers of several schemas and settings compiled with a probe that prints
// sizeof of the handle, its block cache and the superblock.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "emit/layout/runtime_layout_calculator.h"
#include "emit/output/c_emitter.h"
#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::handle_layout_test {
namespace {

using test::CCompiler;
using test::TempDir;

constexpr const char* kProbe =
    "#include <stdio.h>\n"
    "#include \"quil_internal.h\"\n"
    "int main(void)\n"
    "{\n"
    "    printf(\"%zu %zu %zu\\n\", sizeof(quil_db_t), sizeof(((quil_db_t *)0)->rcache), "
    "sizeof(quil_superblock_t));\n"
    "    return 0;\n"
    "}\n";

std::string Example(const std::string& name) {
  return FileSystem::ReadText(std::string(QUIL_SOURCE_DIR) + "/" + name);
}

// The benchmark schema with three replicas: the handle of 2 MiB whose report
// once left out the cache slots' record index.
std::string BenchSchema() {
  std::string text = Example("bench/readings.quil.in");
  for (size_t at = text.find("@REPLICAS@"); at != std::string::npos;
       at = text.find("@REPLICAS@")) {
    text.replace(at, 10, "3");
  }
  return text;
}

TEST(HandleLayoutTest, ReportedHandleIsTheCompiledOne) {
  struct Case {
    std::string schema;
    LockStrategy lock;
    int32_t block_size;  // below 4096 several erase blocks make a logical block
    int64_t block_count;
    int32_t page_size;
    int32_t cache_size;
    bool asserts;
  };
  const Case cases[] = {
      {BenchSchema(), LockStrategy::Mtx, 4096, 32768, 0, 1048576, false},
      {BenchSchema(), LockStrategy::Pthread, 4096, 32768, 512, 1048576, true},
      {Example("examples/sensor_log.quil"), LockStrategy::Spin, 16384, 1024, 0, 65536, false},
      {Example("examples/sensor_log.quil"), LockStrategy::None, 1024, 8192, 256, 262144, true},
      {Example("examples/inventory.quil"), LockStrategy::Mtx, 65536, 300, 2048, 524288, true},
      {Example("examples/settings_store.quil"), LockStrategy::Pthread, 4096, 4096, 0, 131072, false},
  };
  const auto compilers = CCompiler::Available();
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const SchemaModel model = SchemaModel::Build(c.schema);
    GeneratorConfig config;
    config.BlockSize = c.block_size;
    config.BlockCount = c.block_count;
    config.ProgramPageSize = c.page_size;
    config.CacheSize = c.cache_size;
    config.LockStrategy = c.lock;
    config.InternalAsserts = c.asserts;
    config.SchemaVersion = model.Version();
    config.SchemaChecksum = std::string(64, '0');
    const HandleLayout layout = RuntimeLayoutCalculator::DescribeHandleLayout(config, model.Tables());
    TempDir dir;
    for (const auto& file : CEmitter::BuildFiles(model, config)) dir.Write(file.Name, file.Text);
    dir.Write("probe.c", kProbe);
    // The first compiler for every case, the other for every other one.
    for (const auto& compiler : compilers) {
      if (compiler != compilers.front() && k % 2 == 1) continue;
      const test::CompileResult run =
          CCompiler::BuildAndRun(compiler, dir.Path(), {"probe.c"}, {"-I."}, "probe");
      ASSERT_TRUE(run.Ok()) << compiler << " case " << k << "\n" << run.output;
      std::istringstream figures(run.output);
      int64_t handle = 0;
      int64_t cache = 0;
      int64_t superblock = 0;
      figures >> handle >> cache >> superblock;
      EXPECT_EQ(layout.HandleBytes, handle) << compiler << " case " << k;
      EXPECT_EQ(layout.CacheBytes, cache) << compiler << " case " << k;
      EXPECT_EQ(layout.SuperblockBytes, superblock) << compiler << " case " << k;
    }
  }
}

}  // namespace
}  // namespace quillmark::handle_layout_test
