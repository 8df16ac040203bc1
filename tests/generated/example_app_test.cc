// The example application of the user's guide, built and run as the guide
// tells a newcomer to: its Makefile generates the database with the
// generator and compiles the program with gcc and with clang, strictly, on
// a byte-granular and on a page-aware device. The program formats, writes,
// queries, updates, deletes, repairs, reboots and checks its rows; it exits
// with 0 only when every step went as it expects. The code the guide and the
// README quote must be the program's own, word for word, so that the
// documents cannot drift from what is built here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/compile_cache.h"
#include "support/documents.h"
#include "support/temp_dir.h"

namespace quillmark::example_app_test {
namespace {

using test::CCompiler;
using test::TempDir;

const std::string kApp = std::string(QUIL_SOURCE_DIR) + "/examples/app";

// The program's own files into dir, and nothing a build in the checkout
// may have left beside them.
bool CopyApp(const TempDir& dir) {
  std::string files;
  for (const char* file : {"Makefile", "main.c", "ram_flash.c", "ram_flash.h", "greenhouse.quil",
                           "greenhouse.quil.lock"}) {
    files += " '" + kApp + "/" + file + "'";
  }
  return CCompiler::Shell("cp" + files + " '" + dir.Path() + "'").Ok();
}

struct Build {
  const char* what;
  const char* device;  // empty: the Makefile's own
};

TEST(ExampleAppTest, BuildsWithTheMakefileAndRunsToTheEnd) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const Build builds[] = {
      {"as the guide builds it", ""},
      {"page-aware", "--block-size 4k --block-count 256 --cache-size 64k --program-page-size 256"},
  };
  for (const auto& compiler : CCompiler::Available()) {
    for (const Build& build : builds) {
      SCOPED_TRACE(compiler + " " + build.what);
      TempDir dir;
      // A copy, so that the build writes nothing into the checkout.
      ASSERT_TRUE(CopyApp(dir));
      // The Makefile's two steps one at a time: the generator runs every
      // time; the program's compile goes through the compile cache, keyed
      // by the Makefile, the program's sources and headers and every
      // generated file, so that a build of the tests whose generator wrote
      // the same files (CI's sanitizer run after its plain one) takes the
      // program that the same compile made instead of compiling it again.
      std::string make = "cd '" + dir.Path() + "' && make generated/quil.h QUILLMARK='" +
                         std::getenv("QUILLMARK_BIN") + "'";
      if (*build.device != '\0') make += " DEVICE='" + std::string(build.device) + "'";
      const auto generated = CCompiler::Shell(make);
      ASSERT_TRUE(generated.Ok()) << generated.output;
      std::vector<std::string> inputs = {"Makefile", "main.c", "ram_flash.c", "ram_flash.h", "greenhouse.quil"};
      for (const auto& entry : std::filesystem::directory_iterator(dir.File("generated"))) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".c") || name.ends_with(".h")) inputs.push_back("generated/" + name);
      }
      std::sort(inputs.begin(), inputs.end());
      const auto built = test::CompileCache::Run(
          compiler, dir.Path(), inputs, "cd '" + dir.Path() + "' && make CC=" + compiler,
          {"greenhouse"});
      ASSERT_TRUE(built.Ok()) << built.output;
      const auto run = CCompiler::Shell("cd '" + dir.Path() + "' && ./greenhouse");
      EXPECT_TRUE(run.Ok()) << run.output;
      EXPECT_NE(run.output.find("blank device: formatting"), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("all steps passed"), std::string::npos) << run.output;
    }
  }
}

// The example's database from C++ as the guide says to build it: quil.h in
// an extern "C" block of a C++ source, the generated files compiled as C,
// the program linked by the C++ compiler. The guide's commands run as it
// writes them, with its cc and c++ standing for each C compiler and its C++
// compiler, which the test gives its strict and sanitizer flags and leaves
// unoptimised, as every program of the tests is.
TEST(ExampleAppTest, ACppProgramBuildsAsTheGuideSays) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::vector<std::string> commands = test::SectionCommands("docs/guide.md", "From C++");
  ASSERT_EQ(commands.size(), 3U);
  std::string sanitizers;
  for (const auto& flag : CCompiler::SanitizerFlags()) sanitizers += " " + flag;
  const std::string strict = " -Wall -Wextra -Werror -pedantic";
  for (const auto& compiler : CCompiler::Available()) {
    const std::string cxx = compiler == "gcc" ? "g++" : "clang++";
    SCOPED_TRACE(compiler + " and " + cxx);
    TempDir dir;
    ASSERT_TRUE(CopyApp(dir));
    ASSERT_TRUE(CCompiler::Shell("cp '" + kApp + "/from_cpp.cc' '" + dir.Path() + "'").Ok());
    const auto generated = CCompiler::Shell("cd '" + dir.Path() +
                                            "' && make generated/quil.h QUILLMARK='" +
                                            std::getenv("QUILLMARK_BIN") + "'");
    ASSERT_TRUE(generated.Ok()) << generated.output;
    std::string build = "cd '" + dir.Path() + "'";
    for (std::string command : commands) {
      const size_t optimised = command.find(" -O2");
      if (optimised != std::string::npos) command.erase(optimised, 4);
      const bool c = command.starts_with("cc ");
      ASSERT_TRUE(c || command.starts_with("c++ ")) << command;
      const bool links = command.find(" -c ") == std::string::npos;
      build += " && " + (c ? compiler : cxx) + (links ? "" : strict) + sanitizers +
               command.substr(command.find(' '));
    }
    const auto built = CCompiler::Shell(build);
    ASSERT_TRUE(built.Ok()) << build << "\n" << built.output;
    const auto run = CCompiler::Execute("cd '" + dir.Path() + "' && ./from_cpp");
    EXPECT_TRUE(run.Ok()) << run.output;
    EXPECT_NE(run.output.find("3 readings of bed 1"), std::string::npos) << run.output;
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The guide's CMake lines, in a project that adds the program, build it
// with the generator under test first on the PATH.
TEST(ExampleAppTest, TheGuidesCMakeLinesBuildTheProgram) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  std::string cmake;
  bool inside = false;
  for (const auto& line :
       Lines(FileSystem::ReadText(std::string(QUIL_SOURCE_DIR) + "/docs/guide.md"))) {
    if (inside && line.rfind("```", 0) == 0) break;
    if (inside) cmake += line + "\n";
    if (line == "```cmake") inside = true;
  }
  ASSERT_FALSE(cmake.empty());
  TempDir dir;
  ASSERT_TRUE(CopyApp(dir));
  dir.Write("CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(greenhouse C)\n" +
                                  cmake +
                                  "add_executable(greenhouse main.c ram_flash.c)\n"
                                  "target_link_libraries(greenhouse quil)\n");
  const std::string bin = std::getenv("QUILLMARK_BIN");
  const auto built = CCompiler::Shell(
      "cd '" + dir.Path() + "' && export PATH='" + bin.substr(0, bin.rfind('/')) +
      "':\"$PATH\" && cmake -S . -B build >/dev/null && cmake --build build");
  ASSERT_TRUE(built.Ok()) << built.output;
  const auto run = CCompiler::Shell("cd '" + dir.Path() + "' && ./build/greenhouse");
  EXPECT_TRUE(run.Ok()) << run.output;
  EXPECT_NE(run.output.find("all steps passed"), std::string::npos) << run.output;
}

// Whether the lines of quote stand in file one after another, each equal
// to its line of the file once the leading blanks of both are dropped (a
// quote may be indented less than the code it comes from).
bool Quotes(const std::vector<std::string>& file, const std::vector<std::string>& quote) {
  const auto trimmed = [](const std::string& line) {
    return line.substr(std::min(line.find_first_not_of(' '), line.size()));
  };
  for (size_t start = 0; start + quote.size() <= file.size(); ++start) {
    size_t i = 0;
    while (i < quote.size() && trimmed(file[start + i]) == trimmed(quote[i])) ++i;
    if (i == quote.size()) return true;
  }
  return false;
}

// A fenced block right after a line "<!-- quoted from examples/app/F -->"
// is a quote of that file.
TEST(ExampleAppTest, TheDocumentsQuoteTheProgramAsItIs) {
  const std::string marker = "<!-- quoted from examples/app/";
  for (const char* document : {"docs/guide.md", "docs/porting.md", "README.md"}) {
    SCOPED_TRACE(document);
    const auto lines = Lines(FileSystem::ReadText(std::string(QUIL_SOURCE_DIR) + "/" + document));
    int quotes = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].rfind(marker, 0) != 0) continue;
      const std::string file = lines[i].substr(marker.size(), lines[i].find(" -->") - marker.size());
      ASSERT_EQ(lines[i + 1].rfind("```", 0), 0U) << "no code block after line " << i + 1;
      std::vector<std::string> quote;
      size_t j = i + 2;
      for (; j < lines.size() && lines[j].rfind("```", 0) != 0; ++j) quote.push_back(lines[j]);
      ASSERT_LT(j, lines.size()) << "unclosed code block after line " << i + 1;
      EXPECT_TRUE(Quotes(Lines(FileSystem::ReadText(kApp + "/" + file)), quote))
          << "the block after line " << i + 1 << " is not in examples/app/" << file;
      ++quotes;
    }
    EXPECT_GT(quotes, 0);
  }
}

}  // namespace
}  // namespace quillmark::example_app_test
