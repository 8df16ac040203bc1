#ifndef QUILLMARK_TESTS_SUPPORT_C_COMPILER_H_
#define QUILLMARK_TESTS_SUPPORT_C_COMPILER_H_

#include <functional>
#include <string>
#include <vector>

namespace quillmark::test {

struct CompileResult {
  int exit_code = -1;
  std::string output;  // compiler or program output, stdout and stderr together
  bool Ok() const { return exit_code == 0; }
};

// Runs a C compiler over generated code the way a firmware build would:
// strict C11 with every warning an error. In sanitizer builds of the test
// suite, programs that are linked and run get the same sanitizers.
class CCompiler {
 public:
  // The compilers to test with: gcc and clang, each when installed; in the
  // sanitizer build of the suite, only one of them, clang where it is
  // installed. The first is the one every variant of a test builds with.
  static std::vector<std::string> Available();
  // Whether the compiler of that name is installed, for the tests that build
  // with one compiler by name.
  static bool Installed(const std::string& name);
  // The compiler that builds a program for which a test names one: that
  // one, but in the sanitizer build of the suite a program named for gcc
  // builds with the first of Available(), clang where it is installed, as
  // the programs of the tests of every compiler do there.
  static std::string Named(const std::string& name);
  static std::vector<std::string> StrictFlags();
  // The sanitizers of the suite's build, for objects compiled separately and
  // linked into a program that BuildAndRun builds with them.
  static std::vector<std::string> SanitizerFlags();
  // flags followed by those of SanitizerFlags that it lacks; when it lacks
  // them, by the sample factor of the sanitized sweeps and, on a host with
  // the CRC-32C instruction, the flag that builds for it (-msse4.2), unless
  // flags chooses the instruction set itself.
  static std::vector<std::string> WithSanitizerFlags(std::vector<std::string> flags);
  // Flags that keep a program on the record CRC's table code on a host with
  // the CRC-32C instruction, for the checks of that code.
  static std::vector<std::string> CrcTableFlags();
  // Flags to put after the others of a check program whose run is long
  // beside its compile: -O1 in the sanitizer build of the suite, none in the
  // plain one. Unoptimised, a program under the sanitizers runs three to
  // five times as long as at -O1, far more than its compile saves; without
  // them the compile saves more than the run loses.
  static std::vector<std::string> LongRunFlags();

  // Compiles each source to an object (no link) inside dir, also a source
  // given by a path outside it.
  static CompileResult Compile(const std::string& compiler, const std::string& dir,
                               const std::vector<std::string>& sources,
                               const std::vector<std::string>& extra_flags = {});
  // Compiles and links the sources into dir/exe_name; "build failed:" and
  // the compiler's words when that fails. The flash simulator among them
  // compiles to an object of its own (CompileFlashSim).
  static CompileResult Build(const std::string& compiler, const std::string& dir,
                             const std::vector<std::string>& sources,
                             const std::vector<std::string>& extra_flags,
                             const std::string& exe_name);
  // Compiles and links the sources into dir/exe_name and runs it with args.
  static CompileResult BuildAndRun(const std::string& compiler, const std::string& dir,
                                   const std::vector<std::string>& sources,
                                   const std::vector<std::string>& extra_flags,
                                   const std::string& exe_name,
                                   const std::vector<std::string>& args = {});
  // BuildAndRun without the suite's sanitizers: both runs of the suite build
  // the same program, and the sanitizer run replays the plain run's result.
  // For programs that measure, whose paths other programs run sanitized.
  static CompileResult BuildAndRunUnsanitized(const std::string& compiler, const std::string& dir,
                                              const std::vector<std::string>& sources,
                                              const std::vector<std::string>& extra_flags,
                                              const std::string& exe_name,
                                              const std::vector<std::string>& args = {});
  // flags without the macros (-D, -U) whose names keep refuses.
  static std::vector<std::string> MacrosKept(const std::vector<std::string>& flags,
                                             const std::function<bool(const std::string&)>& keep);
  // Compiles the flash simulator (FlashSimSource) for a program of dir with
  // its flags into dir/flash_sim (FlashSimObject names the object), with
  // only the macros the simulator reads (FLASH_SIM_*): away from the
  // generated headers that key every compile of dir, one compile serves
  // every program of a run with the same compiler and flags.
  static CompileResult CompileFlashSim(const std::string& compiler, const std::string& dir,
                                       const std::vector<std::string>& flags);
  static std::string FlashSimSource();
  // The object CompileFlashSim writes, relative to the program's folder.
  static std::string FlashSimObject(const std::string& compiler);

  // Runs a shell command, capturing its output. A command that only runs a
  // program of a folder, "cd <folder> && ./<program> <arguments>", goes
  // through the result cache (CompileCache::RunProgram).
  static CompileResult Shell(const std::string& command);
  // Shell without the result cache.
  static CompileResult Execute(const std::string& command);

 private:
  // Build with flags after the strict ones; extra_flags and the sources key
  // the compile cache.
  static CompileResult BuildWith(const std::string& compiler, const std::string& dir,
                                 const std::vector<std::string>& sources,
                                 const std::vector<std::string>& extra_flags,
                                 const std::vector<std::string>& flags,
                                 const std::string& exe_name);
};

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_SUPPORT_C_COMPILER_H_
