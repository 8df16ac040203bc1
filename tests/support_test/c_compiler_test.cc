#include "support/c_compiler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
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

// With the compile cache on, a build reuses an earlier build only when
// nothing it reads changed: a header of the work folder, one of an include
// folder elsewhere, a source that the source includes and the flags each
// make it compile again, and a program that no longer compiles says so
// every time.
TEST(CCompilerTest, CachedBuildsFollowEveryInputTheyRead) {
  TempDir cache;
  // The run's own cache and log, if any, come back at the end.
  const auto outer = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value == nullptr ? "" : value);
  };
  const std::string outer_cache = outer("QUIL_C_CACHE");
  const std::string outer_log = outer("QUIL_C_CACHE_LOG");
  ::setenv("QUIL_C_CACHE", cache.Path().c_str(), 1);
  ::setenv("QUIL_C_CACHE_LOG", cache.File("log").c_str(), 1);
  TempDir elsewhere;
  TempDir work;
  work.Write("main.c",
             "#include <stdio.h>\n#include \"local.h\"\n#include \"outside.h\"\n"
             "#include \"part.c\"\n"
             "int main(void) { printf(\"%d\", LOCAL + OUTSIDE + EXTRA + PART); return 0; }\n");
  const auto run = [&](const std::string& compiler, int extra) {
    return CCompiler::BuildAndRun(compiler, work.Path(), {"main.c"},
                                  {"-I" + elsewhere.Path(), "-DEXTRA=" + std::to_string(extra)},
                                  "main_" + compiler);
  };
  for (const std::string& compiler : CCompiler::Available()) {
    work.Write("local.h", "#define LOCAL 1\n");
    elsewhere.Write("outside.h", "#define OUTSIDE 10\n");
    work.Write("part.c", "#define PART 0\n");
    EXPECT_EQ(run(compiler, 0).output, "11") << compiler;
    EXPECT_EQ(run(compiler, 0).output, "11") << compiler;
    work.Write("local.h", "#define LOCAL 2\n");
    EXPECT_EQ(run(compiler, 0).output, "12") << compiler;
    elsewhere.Write("outside.h", "#define OUTSIDE 20\n");
    EXPECT_EQ(run(compiler, 0).output, "22") << compiler;
    EXPECT_EQ(run(compiler, 100).output, "122") << compiler;
    work.Write("part.c", "#define PART 1000\n");
    EXPECT_EQ(run(compiler, 100).output, "1122") << compiler;
    work.Write("local.h", "#define LOCAL )\n");
    for (int again = 0; again < 2; ++again) {
      const CompileResult broken = run(compiler, 0);
      EXPECT_FALSE(broken.Ok()) << compiler;
      EXPECT_NE(broken.output.find("build failed"), std::string::npos) << broken.output;
    }
  }
  ::setenv("QUIL_C_CACHE", outer_cache.c_str(), 1);
  ::setenv("QUIL_C_CACHE_LOG", outer_log.c_str(), 1);
  // Only the repeated first build came from the cache.
  std::istringstream log(cache.Read("log"));
  std::vector<std::string> hits;
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("hit ")) hits.push_back(line);
  }
  EXPECT_EQ(hits.size(), CCompiler::Available().size()) << cache.Read("log");
}

}  // namespace
}  // namespace quillmark::test
