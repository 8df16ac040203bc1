#include "support/c_compiler.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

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

// The folder of a command that only runs a program of it: "cd <folder> &&
// ./<program> <arguments>" with nothing else for the shell to do (no pipe,
// redirection, variable or pattern), so that its folder, its arguments and
// the environment are all that the run reads beside the program.
std::optional<std::string> ProgramFolder(const std::string& command) {
  if (!command.starts_with("cd ")) return std::nullopt;
  size_t at = 3;
  std::string dir;
  if (command.compare(at, 1, "'") == 0) {
    const size_t close = command.find('\'', at + 1);
    if (close == std::string::npos) return std::nullopt;
    dir = command.substr(at + 1, close - at - 1);
    at = close + 1;
  } else {
    const size_t end = command.find(' ', at);
    if (end == std::string::npos) return std::nullopt;
    dir = command.substr(at, end - at);
    at = end;
  }
  if (command.compare(at, 6, " && ./") != 0 || !dir.starts_with("/")) return std::nullopt;
  const std::string_view shell_work = "|;&<>`$(){}[]*?~\\\"\n";
  if (command.find_first_of(shell_work, at + 6) != std::string::npos) return std::nullopt;
  if (dir.find_first_of(shell_work) != std::string::npos) return std::nullopt;
  return dir;
}

// Whether the host's CPU has the CRC-32C instruction that the generated code
// takes where it is built with -msse4.2.
bool HostHasCrcInstruction() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("sse4.2");
#else
  return false;
#endif
}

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
  // command in both runs, runs the same and so gets the plain run's result
  // from a result cache the two runs share. A program sanitized only here
  // runs several times slower than in the plain run: its power-cut sweeps
  // cut every eighth point of the plain build's sample
  // (flash_sim_sampled_stride; QUIL_SWEEP_SPARSE in the environment wins).
  bool added = false;
  for (const std::string& flag : SanitizerFlags()) {
    if (std::find(flags.begin(), flags.end(), flag) != flags.end()) continue;
    flags.push_back(flag);
    added = true;
  }
  if (!added) return flags;
  flags.push_back("-DFLASH_SIM_SWEEP_SPARSE=8");
  // The record CRC's table code, every lookup and shift of it checked,
  // takes about half of such a program's run: built for the host's CRC-32C
  // instruction it runs in about half the time. A caller that chooses the
  // instruction set (CrcTableFlags) keeps its choice.
  const bool chosen = std::any_of(flags.begin(), flags.end(), [](const std::string& flag) {
    return flag.starts_with("-msse") || flag.starts_with("-mno-sse");
  });
  if (!chosen && HostHasCrcInstruction()) flags.push_back("-msse4.2");
  return flags;
}

std::vector<std::string> CCompiler::CrcTableFlags() {
  if (HostHasCrcInstruction()) return {"-mno-sse4.2"};
  return {};
}

std::vector<std::string> CCompiler::LongRunFlags() {
#if QUIL_SANITIZE
  return {"-O1"};
#else
  return {};
#endif
}

bool CCompiler::Installed(const std::string& name) {
  return Shell("command -v " + name).Ok();
}

std::vector<std::string> CCompiler::Available() {
  std::vector<std::string> found;
  for (const char* name : {"gcc", "clang"}) {
    if (Installed(name)) found.emplace_back(name);
  }
  // The sanitizers check what a program does, which is the same C from
  // either compiler; each compiler's warnings and code are the plain run's
  // to check. Clang compiles with the sanitizers in about three fifths of
  // GCC's time, so the sanitizer run takes it. The tests that build with a
  // compiler by name still do.
#if QUIL_SANITIZE
  if (found.size() > 1) found.erase(found.begin());
#endif
  return found;
}

std::string CCompiler::Named(const std::string& name) {
#if QUIL_SANITIZE
  if (name == "gcc") return Available().front();
#endif
  return name;
}

std::vector<std::string> CCompiler::StrictFlags() {
  return {"-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic"};
}

CompileResult CCompiler::Shell(const std::string& command) {
  if (const std::optional<std::string> dir = ProgramFolder(command)) {
    return CompileCache::RunProgram(*dir, command, QUIL_BINARY_DIR);
  }
  return Execute(command);
}

CompileResult CCompiler::Execute(const std::string& command) {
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
  return BuildWith(compiler, dir, sources, extra_flags, WithSanitizerFlags(extra_flags), exe_name);
}

std::vector<std::string> CCompiler::MacrosKept(const std::vector<std::string>& flags,
                                               const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> kept;
  for (const std::string& flag : flags) {
    const bool macro = flag.starts_with("-D") || flag.starts_with("-U");
    if (macro && !keep(flag.substr(2, flag.find('=') - 2))) continue;
    kept.push_back(flag);
  }
  return kept;
}

std::string CCompiler::FlashSimSource() { return std::string(QUIL_TEST_DIR) + "/support/flash_sim.c"; }

std::string CCompiler::FlashSimObject(const std::string& compiler) {
  return "flash_sim/flash_sim.c." + compiler + ".o";
}

CompileResult CCompiler::CompileFlashSim(const std::string& compiler, const std::string& dir,
                                         const std::vector<std::string>& flags) {
  std::vector<std::string> kept;
  for (const std::string& flag : MacrosKept(flags, [](const std::string& name) {
         return name.starts_with("FLASH_SIM_");
       })) {
    // Linker options and libraries are the link's: clang refuses them
    // unused in a compile under -Werror.
    if (flag.starts_with("-Wl,") || flag.starts_with("-l")) continue;
    kept.push_back(flag);
  }
  const std::string folder = dir + "/flash_sim";
  std::filesystem::create_directories(folder);
  return Compile(compiler, folder, {FlashSimSource()}, kept);
}

CompileResult CCompiler::BuildWith(const std::string& compiler, const std::string& dir,
                                   const std::vector<std::string>& sources,
                                   const std::vector<std::string>& extra_flags,
                                   const std::vector<std::string>& flags,
                                   const std::string& exe_name) {
  std::vector<std::string> linked;
  for (const std::string& source : sources) {
    if (source != FlashSimSource()) {
      linked.push_back(source);
      continue;
    }
    const CompileResult simulator = CompileFlashSim(compiler, dir, flags);
    if (!simulator.Ok()) return {simulator.exit_code, "build failed:\n" + simulator.output};
    linked.push_back(FlashSimObject(compiler));
  }
  const std::string build = "cd " + Quote(dir) + " && " + compiler + Join(StrictFlags()) +
                            Join(flags) + Join(linked) + " -o " + Quote(exe_name) + " -lpthread";
  std::vector<std::string> arguments = extra_flags;
  arguments.insert(arguments.end(), linked.begin(), linked.end());
  CompileResult built = CompileCache::Run(compiler, dir, arguments, build, {exe_name});
  if (!built.Ok()) built.output = "build failed:\n" + built.output;
  return built;
}

CompileResult CCompiler::BuildAndRunUnsanitized(const std::string& compiler,
                                                const std::string& dir,
                                                const std::vector<std::string>& sources,
                                                const std::vector<std::string>& extra_flags,
                                                const std::string& exe_name,
                                                const std::vector<std::string>& args) {
  const CompileResult built = BuildWith(compiler, dir, sources, extra_flags, extra_flags, exe_name);
  if (!built.Ok()) return built;
  return Shell("cd " + Quote(dir) + " && ./" + Quote(exe_name) + Join(args));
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
