#include "support/c_compiler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quillmark::test {
namespace {

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sources shared from the checkout (the flash simulator) are compiled by
// absolute path: their objects belong in the work directory, never beside
// the source.
TEST(CCompilerTest, ObjectsOfOutsideSourcesStayInTheWorkDirectory) {
  TempDir shared;
  const std::string source = shared.Write("shared.c", "int shared_answer(void) { return 42; }\n");
  TempDir work;
  work.Write("local.c", "int local_answer(void) { return 7; }\n");
  for (const std::string& compiler : CCompiler::Available()) {
    const CompileResult result = CCompiler::Compile(compiler, work.Path(), {"local.c", source});
    EXPECT_TRUE(result.Ok()) << compiler << ":\n" << result.output;
    EXPECT_EQ(Entries(shared.Path()), std::vector<std::string>{"shared.c"}) << compiler;
    EXPECT_TRUE(std::filesystem::exists(work.File("shared.c." + compiler + ".o"))) << compiler;
    EXPECT_TRUE(std::filesystem::exists(work.File("local.c." + compiler + ".o"))) << compiler;
  }
}

}  // namespace
}  // namespace quillmark::test
