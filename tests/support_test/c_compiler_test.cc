#include "support/c_compiler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/compile_cache.h"
#include "support/temp_dir.h"

namespace quillmark::test::c_compiler_test {
namespace {

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A compile cache and log of the test's own while it lives; the run's own,
// if any, come back at the end.
class OwnCache {
 public:
  OwnCache() : outer_cache_(Outer("QUIL_C_CACHE")), outer_log_(Outer("QUIL_C_CACHE_LOG")) {
    ::setenv("QUIL_C_CACHE", folder_.Path().c_str(), 1);
    ::setenv("QUIL_C_CACHE_LOG", folder_.File("log").c_str(), 1);
  }
  ~OwnCache() {
    ::setenv("QUIL_C_CACHE", outer_cache_.c_str(), 1);
    ::setenv("QUIL_C_CACHE_LOG", outer_log_.c_str(), 1);
  }
  std::string Log() const { return folder_.Read("log"); }

 private:
  static std::string Outer(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
  }
  TempDir folder_;
  std::string outer_cache_;
  std::string outer_log_;
};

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
  const OwnCache cache;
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
  // Only the repeated first build came from the cache.
  std::istringstream log(cache.Log());
  std::vector<std::string> hits;
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("hit ")) hits.push_back(line);
  }
  EXPECT_EQ(hits.size(), CCompiler::Available().size()) << cache.Log();
}

// A program's run is replayed from the result cache only to another build
// of the tests, and only when nothing it reads changed: its folder's files
// (the program and its inputs), its arguments and the tests' environment
// variables. A failed run, a run that writes into its folder and a command
// with more for the shell to do run every time.
TEST(CCompilerTest, ProgramRunsReplayOnlyForAnotherBuildWithEqualInputs) {
  const OwnCache cache;
  TempDir work;
  work.Write("echo.c",
             "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n"
             "int main(int argc, char **argv) {\n"
             "  const char *arg = argc > 1 ? argv[1] : \"-\";\n"
             "  char word[16] = \"-\";\n  const char *env = getenv(\"QUIL_ECHO_WORD\");\n"
             "  FILE *in = fopen(\"input.txt\", \"r\");\n"
             "  if (in != NULL) { if (fgets(word, sizeof word, in) == NULL) word[0] = 0; fclose(in); }\n"
             "  if (strcmp(arg, \"write\") == 0) { FILE *out = fopen(\"out.txt\", \"w\");\n"
             "    if (out != NULL) fclose(out); }\n"
             "  printf(\"%s %s %s %d\", arg, word, env == NULL ? \"-\" : env, VERSION);\n"
             "  return strcmp(arg, \"fail\") == 0 ? 3 : 0;\n}\n");
  const std::string compiler = CCompiler::Available().front();
  const auto build = [&](int version) {
    const CompileResult built = CCompiler::Build(
        compiler, work.Path(), {"echo.c"}, {"-DVERSION=" + std::to_string(version)}, "echo");
    ASSERT_TRUE(built.Ok()) << built.output;
  };
  size_t log_lines = 0;
  // The word of the log line the run added ("ran", "replayed"), or "none".
  const auto run = [&](const std::string& owner, const std::string& arg, CompileResult* result) {
    const std::string command = "cd '" + work.Path() + "' && ./echo " + arg;
    *result = owner.empty() ? CCompiler::Shell(command)
                            : CompileCache::RunProgram(work.Path(), command, owner);
    std::istringstream log(cache.Log());
    std::vector<std::string> words;
    for (std::string line; std::getline(log, line);) words.push_back(line.substr(0, line.find(' ')));
    const std::string added = words.size() > log_lines ? words.back() : "none";
    log_lines = words.size();
    return added;
  };
  struct Step {
    std::string what;   // the change before the run
    std::string owner;  // the build of the tests that asks
    std::string arg;
    std::string ran;    // the log's word for the run
    std::string output;
    int exit_code;
  };
  const Step steps[] = {
      {"", "plain", "a", "ran", "a one - 1", 0},
      {"", "plain", "a", "ran", "a one - 1", 0},
      {"", "sanitize", "a", "replayed", "a one - 1", 0},
      {"input", "sanitize", "a", "ran", "a two - 1", 0},
      {"", "plain", "b", "ran", "b two - 1", 0},
      {"", "sanitize", "b", "replayed", "b two - 1", 0},
      {"env", "sanitize", "b", "ran", "b two yes 1", 0},
      {"rebuild", "sanitize", "b", "ran", "b two yes 2", 0},
      {"", "plain", "b", "replayed", "b two yes 2", 0},
      {"", "plain", "fail", "ran", "fail two yes 2", 3},
      {"", "sanitize", "fail", "ran", "fail two yes 2", 3},
      {"", "plain", "write", "ran", "write two yes 2", 0},
      {"remove", "sanitize", "write", "ran", "write two yes 2", 0},
      // Through Shell, as this build: the same run is the cache's; a
      // redirection is not.
      {"remove", "", "b", "replayed", "b two yes 2", 0},
      {"", "", "b >/dev/null", "none", "", 0},
  };
  work.Write("input.txt", "one");
  build(1);
  ::unsetenv("QUIL_ECHO_WORD");
  for (const Step& step : steps) {
    if (step.what == "input") work.Write("input.txt", "two");
    if (step.what == "env") ::setenv("QUIL_ECHO_WORD", "yes", 1);
    if (step.what == "rebuild") build(2);
    if (step.what == "remove") std::filesystem::remove(work.File("out.txt"));
    CompileResult result;
    const std::string label = step.owner + " " + step.arg + " after " + step.what;
    EXPECT_EQ(run(step.owner, step.arg, &result), step.ran) << label;
    EXPECT_EQ(result.output, step.output) << label;
    EXPECT_EQ(result.exit_code, step.exit_code) << label;
    if (step.arg == "write") {
      EXPECT_TRUE(std::filesystem::exists(work.File("out.txt"))) << label;
    }
  }
  ::unsetenv("QUIL_ECHO_WORD");
}

}  // namespace
}  // namespace quillmark::test::c_compiler_test
