#include "support/c_compiler.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/compile_cache.h"

namespace quillmark::test {
namespace {

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += " " + Quote(item);
  return out;
}

#if QUIL_SANITIZE
// The programs run several times slower: their power-cut sweeps cut every
// eighth point of the plain build's sample (flash_sim_sampled_stride),
// which the plain run cuts whole. Told through the environment the programs
// inherit, not compiled in, so that a program that the plain run built with
// these sanitizers already is the same compile here and comes from a
// compile cache the two runs share. QUIL_SWEEP_SPARSE set by hand wins.
[[maybe_unused]] const bool kSparseSweeps = ::setenv("QUIL_SWEEP_SPARSE", "8", 0) == 0;
#endif

}  // namespace

std::vector<std::string> CCompiler::SanitizerFlags() {
#if QUIL_SANITIZE
  return {"-fsanitize=address,undefined", "-fno-sanitize-recover=undefined",
          "-fno-omit-frame-pointer"};
#else
  return {};
#endif
}

std::vector<std::string> CCompiler::WithSanitizerFlags(std::vector<std::string> flags) {
  // After the caller's flags and only those it lacks: a program whose test
  // asks for these sanitizers in the plain run too compiles with the same
  // command in both runs.
  for (const std::string& flag : SanitizerFlags()) {
    if (std::find(flags.begin(), flags.end(), flag) == flags.end()) flags.push_back(flag);
  }
  return flags;
}

std::vector<std::string> CCompiler::Available() {
  std::vector<std::string> found;
  for (const char* name : {"gcc", "clang"}) {
    if (Shell(std::string("command -v ") + name).Ok()) found.emplace_back(name);
  }
  return found;
}

std::vector<std::string> CCompiler::StrictFlags() {
  return {"-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic"};
}

CompileResult CCompiler::Shell(const std::string& command) {
  CompileResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), n);
  }
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

CompileResult CCompiler::Compile(const std::string& compiler, const std::string& dir,
                                 const std::vector<std::string>& sources,
                                 const std::vector<std::string>& extra_flags) {
  CompileResult all{0, ""};
  for (const auto& source : sources) {
    // Named after the source's file name so that a source shared from the
    // checkout leaves its object in dir, not beside itself.
    const std::string object =
        std::filesystem::path(source).filename().string() + "." + compiler + ".o";
    const std::string command = "cd " + Quote(dir) + " && " + compiler + Join(StrictFlags()) +
                                Join(extra_flags) + " -c " + Quote(source) + " -o " + Quote(object);
    std::vector<std::string> arguments = extra_flags;
    arguments.push_back(source);
    CompileResult one = CompileCache::Run(compiler, dir, arguments, command, {object});
    if (!one.Ok()) {
      all.exit_code = one.exit_code;
      all.output += source + ":\n" + one.output;
    }
  }
  return all;
}

CompileResult CCompiler::Build(const std::string& compiler, const std::string& dir,
                               const std::vector<std::string>& sources,
                               const std::vector<std::string>& extra_flags,
                               const std::string& exe_name) {
  const std::string build = "cd " + Quote(dir) + " && " + compiler + Join(StrictFlags()) +
                            Join(WithSanitizerFlags(extra_flags)) + Join(sources) + " -o " +
                            Quote(exe_name) + " -lpthread";
  std::vector<std::string> arguments = extra_flags;
  arguments.insert(arguments.end(), sources.begin(), sources.end());
  CompileResult built = CompileCache::Run(compiler, dir, arguments, build, {exe_name});
  if (!built.Ok()) built.output = "build failed:\n" + built.output;
  return built;
}

CompileResult CCompiler::BuildAndRun(const std::string& compiler, const std::string& dir,
                                     const std::vector<std::string>& sources,
                                     const std::vector<std::string>& extra_flags,
                                     const std::string& exe_name,
                                     const std::vector<std::string>& args) {
  const CompileResult built = Build(compiler, dir, sources, extra_flags, exe_name);
  if (!built.Ok()) return built;
  return Shell("cd " + Quote(dir) + " && ./" + Quote(exe_name) + Join(args));
}

}  // namespace quillmark::test
