// The runtime types compiled with gcc and clang.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/emit/code_writer.h"
#include "emit/emitters/runtime_emitter.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark {
namespace {

using test::CCompiler;
using test::TempDir;

// QUIL_SB_DISK_BYTES evaluated by the C compiler for two small layouts.
TEST(RuntimeTypesRunTest, SuperblockImageBound) {
  GeneratorConfig config;
  config.BlockCount = 4096;
  RuntimeEmitter emitter(CodeWriter(), {}, config);
  emitter.EmitWalTypes();
  const std::string text = emitter.Writer().ToString();
  const size_t begin = text.find("#define QUIL_SB_DISK_BYTES");
  const size_t end = text.find("\n)\n", begin);
  ASSERT_NE(end, std::string::npos);
  const std::string macro = text.substr(begin, end + 3 - begin);
  struct Layout {
    int id_bytes, chunks, tables, indexes, fks, depth, expected;
  };
  const Layout layouts[] = {{2, 1, 1, 1, 1, 3, 150}, {4, 2, 3, 2, 1, 10, 542}};
  TempDir dir;
  std::string source = "#include <stdint.h>\n#define QUIL_MAX_DATA_REPLICAS 4U\n"
                       "#define QUIL_BLOCK_REF_TAG_BYTES 8U\n#define QUIL_MARKER_STACK_COUNT 8U\n";
  int n = 0;
  for (const Layout& l : layouts) {
    const std::string k = std::to_string(n++);
    source += "#define QUIL_DISK_BLOCK_ID_BYTES " + std::to_string(l.id_bytes) +
              "U\n#define QUIL_BITMAP_CHUNK_COUNT " + std::to_string(l.chunks) +
              "U\n#define QUIL_SB_TABLE_CAPACITY " + std::to_string(l.tables) +
              "U\n#define QUIL_SB_INDEX_CAPACITY " + std::to_string(l.indexes) +
              "U\n#define QUIL_SB_FK_CAPACITY " + std::to_string(l.fks) +
              "U\n#define QUIL_BETREE_MAX_DEPTH " + std::to_string(l.depth) + "U\n" + macro +
              "_Static_assert(QUIL_SB_DISK_BYTES == " + std::to_string(l.expected) +
              "U, \"layout " + k + "\");\n";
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
    const auto result = CCompiler::Compile(compiler, dir.Path(), {"sb_bytes.c"});
    EXPECT_TRUE(result.Ok()) << compiler << ":\n" << result.output;
  }
}

}  // namespace
}  // namespace quillmark
