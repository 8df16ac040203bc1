#ifndef QUILLMARK_TESTS_SUPPORT_COMPILE_CACHE_H_
#define QUILLMARK_TESTS_SUPPORT_COMPILE_CACHE_H_

#include <string>
#include <vector>

#include "support/c_compiler.h"

namespace quillmark::test {

// Many tests compile exactly the same C: the same generated files for equal
// settings with the same check program, once per test process. When the
// environment variable QUIL_C_CACHE names a folder, a compile whose inputs
// were all compiled before by any test process copies the earlier outputs
// instead of running the compiler again. The inputs are compared by content:
// the command, every header of the work folder, the files the arguments name
// and what they include by name, include folders outside it, the C and the
// linker scripts under tests/ and the compiler's version. Only compiles that
// succeeded are kept; a compile that fails runs every time and reports its
// own words.
// QUIL_C_CACHE_LOG names a file that gets one line per compile (hit or
// miss, the key, the compiler's CPU seconds, the test, the command), to find
// what is still compiled twice, and one "test" line per test of a program
// that compiles C (its CPU seconds with all it ran, and its name), to find
// what costs the most.
// The same folder holds the results of check programs' runs: a run whose
// program, arguments, folder and relevant environment all equal one that
// another build of the tests ran and passed gets that run's output instead
// of running again. CI's sanitizer run so skips the programs that the plain
// run built with the same sanitizers and ran with the same inputs.
class CompileCache {
 public:
  // command runs in dir and writes outputs (names in dir).
  static CompileResult Run(const std::string& compiler, const std::string& dir,
                           const std::vector<std::string>& arguments, const std::string& command,
                           const std::vector<std::string>& outputs);
  // command is "cd <dir> && ./<program> <arguments>" and nothing else for the
  // shell; owner names the build of the tests that asks (a result it
  // recorded itself is not replayed to it). The log gets a "ran" or
  // "replayed" line.
  static CompileResult RunProgram(const std::string& dir, const std::string& command,
                                  const std::string& owner);
};

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_SUPPORT_COMPILE_CACHE_H_
