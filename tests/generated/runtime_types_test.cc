// The runtime types, key encodings and device split helpers in generated
// file sets, compiled with gcc and clang and run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/emit/code_writer.h"
#include "core/model/schema_model.h"
#include "emit/output/c_emitter.h"
#include "emit/runtime/runtime_emitter.h"
#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::runtime_types_test {
namespace {

using test::CCompiler;
using test::TempDir;

// One device to generate for, with the stored id width expected of it. The width is written by
// hand instead of being derived, so it checks the generator's choice: 65535 * 4 device blocks of
// 1024 bytes are 65535 logical blocks and expect 2 bytes, one logical block more expects 4.
struct DeviceCase {
  int32_t block_size;
  int64_t block_count;  // device blocks
  int32_t page_size;
  LockStrategy lock;
  bool asserts;
  int expected_id_bytes;
};

// 1024-byte device blocks split every logical block into four device calls;
// the logical block counts 65535, 65536 and 100000 straddle the width of the
// stored block id. The strategies, page variants and assert settings are
// spread over the cases.
const DeviceCase kDevices[] = {
    {1024, 65535 * 4, 0, LockStrategy::None, false, 2},
    {1024, 65536 * 4, 256, LockStrategy::Mtx, true, 4},
    {1024, 100000 * 4, 0, LockStrategy::Pthread, true, 4},
    {4096, 4096, 4096, LockStrategy::Spin, false, 2},
};

// The schema is read from the source tree on each call, so a change to the example file changes
// what these tests compile.
SchemaModel ExampleModel() {
  return SchemaModel::Build(
      FileSystem::ReadText(std::string(QUIL_SOURCE_DIR) + "/examples/inventory.quil"));
}

// The block count is passed on unchanged because DeviceCase already counts device blocks, unlike
// RuntimeBuild::Config, which converts from logical blocks.
void WriteFileSet(const TempDir& dir, const SchemaModel& model, const DeviceCase& device) {
  GeneratorConfig config;
  config.BlockSize = device.block_size;
  config.BlockCount = device.block_count;
  config.ProgramPageSize = device.page_size;
  config.LockStrategy = device.lock;
  config.InternalAsserts = device.asserts;
  config.SchemaVersion = model.Version();
  config.SchemaChecksum = std::string(64, 'a');
  for (const auto& file : CEmitter::BuildFiles(model, config)) dir.Write(file.Name, file.Text);
}

std::string ChecksSource() {
  return std::string(QUIL_TEST_DIR) + "/generated/c/runtime_types_checks.c";
}

TEST(RuntimeTypesRunTest, EncodingsSplitsAndWidthsPerDevice) {
  const SchemaModel model = ExampleModel();
  for (const DeviceCase& device : kDevices) {
    TempDir dir;
    WriteFileSet(dir, model, device);
    for (const std::string& compiler : CCompiler::Available()) {
      // Only the checks are named as a source; -I. lets them include the generated files from the
      // folder. Both compilers use the executable name "checks", which works because each build is
      // run before the next one starts.
      const auto result = CCompiler::BuildAndRun(
          compiler, dir.Path(), {ChecksSource()},
          {"-I.", "-DEXPECTED_ID_BYTES=" + std::to_string(device.expected_id_bytes)}, "checks");
      EXPECT_TRUE(result.Ok()) << compiler << ", " << device.block_size << "-byte blocks x "
                               << device.block_count << ":\n"
                               << result.output;
    }
  }
}

// Without GCC or Clang every macro takes its portable branch: C11 atomics on
// atomic objects and byte swaps by shifts. clang can hide its identity.
TEST(RuntimeTypesRunTest, PortableBranchesRunToo) {
  if (!CCompiler::Installed("clang")) GTEST_SKIP() << "clang is not installed";
  const SchemaModel model = ExampleModel();
  // These three cases cover both id widths and the lock strategies None, Pthread and Spin; the Mtx
  // case is not among them.
  for (const DeviceCase& device : {kDevices[0], kDevices[2], kDevices[3]}) {
    TempDir dir;
    WriteFileSet(dir, model, device);
    const auto result = CCompiler::BuildAndRun(
        "clang", dir.Path(), {ChecksSource()},
        {"-I.", "-U__GNUC__", "-U__clang__",
         "-DEXPECTED_ID_BYTES=" + std::to_string(device.expected_id_bytes)},
        "checks");
    EXPECT_TRUE(result.Ok()) << result.output;
  }
}

// QUIL_SB_DISK_BYTES evaluated by the C compiler for two small layouts.
TEST(RuntimeTypesRunTest, SuperblockImageBound) {
  // Takes the macro's text out of the emitted header part and lets the C compiler evaluate it
  // under chosen constants. The emitter gets no tables, since the table, index and foreign key
  // counts come from the layouts below.
  GeneratorConfig config;
  config.BlockCount = 4096;
  RuntimeEmitter emitter(CodeWriter(), {}, config);
  emitter.EmitWalTypes();
  const std::string text = emitter.Writer().ToString();
  const size_t begin = text.find("#define QUIL_SB_DISK_BYTES");
  // The macro ends at a closing parenthesis alone on its line. If the #define is missing, begin is
  // npos, the search from there finds nothing either, and the one assertion on end covers both
  // cases.
  const size_t end = text.find("\n)\n", begin);
  ASSERT_NE(end, std::string::npos);
  // The 3 takes in the whole "\n)\n", so the text ends with a newline and the _Static_assert
  // appended after it starts on a line of its own.
  const std::string macro = text.substr(begin, end + 3 - begin);
  struct Layout {
    int id_bytes, chunks, tables, indexes, fks, depth, expected;
  };
  // The second layout changes every input but the foreign key count, and the expected size goes
  // from 150 to 542 bytes.
  const Layout layouts[] = {{2, 1, 1, 1, 1, 3, 150}, {4, 2, 3, 2, 1, 10, 542}};
  TempDir dir;
  std::string source = "#include <stdint.h>\n#define QUIL_MAX_DATA_REPLICAS 4U\n"
                       "#define QUIL_BLOCK_REF_TAG_BYTES 8U\n#define QUIL_MARKER_STACK_COUNT 8U\n";
  int n = 0;
  for (const Layout& l : layouts) {
    const std::string k = std::to_string(n++);
    // The settings and the macro are defined anew for each layout, and the assertion follows while
    // they are in force, because a macro takes the values current where it is used. The message,
    // "layout 0" or "layout 1", tells which one failed.
    source += "#define QUIL_DISK_BLOCK_ID_BYTES " + std::to_string(l.id_bytes) +
              "U\n#define QUIL_BITMAP_CHUNK_COUNT " + std::to_string(l.chunks) +
              "U\n#define QUIL_SB_TABLE_CAPACITY " + std::to_string(l.tables) +
              "U\n#define QUIL_SB_INDEX_CAPACITY " + std::to_string(l.indexes) +
              "U\n#define QUIL_SB_FK_CAPACITY " + std::to_string(l.fks) +
              "U\n#define QUIL_BETREE_MAX_DEPTH " + std::to_string(l.depth) + "U\n" + macro +
              "_Static_assert(QUIL_SB_DISK_BYTES == " + std::to_string(l.expected) +
              "U, \"layout " + k + "\");\n";
    // C does not allow redefining a macro with a different value, such as a depth of 3 and then
    // 10, so each name set per layout is cleared. The shared constants at the top stay defined.
    for (const char* name :
         {"QUIL_DISK_BLOCK_ID_BYTES", "QUIL_BITMAP_CHUNK_COUNT", "QUIL_SB_TABLE_CAPACITY",
          "QUIL_SB_INDEX_CAPACITY", "QUIL_SB_FK_CAPACITY", "QUIL_BETREE_MAX_DEPTH",
          "QUIL_SB_DISK_BYTES"}) {
      source += std::string("#undef ") + name + "\n";
    }
  }
  source += "typedef int quil_check_nonempty_;\n";
  dir.Write("sb_bytes.c", source);
  for (const std::string& compiler : CCompiler::Available()) {
    // Compiling is the whole test: a wrong size fails its _Static_assert, so there is nothing to
    // link or run.
    const auto result = CCompiler::Compile(compiler, dir.Path(), {"sb_bytes.c"});
    EXPECT_TRUE(result.Ok()) << compiler << ":\n" << result.output;
  }
}

}  // namespace
}  // namespace quillmark::runtime_types_test
