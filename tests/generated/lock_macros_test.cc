// The generated lock, counter and drain macros, compiled and run under real
// threads for every lock strategy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/emit/code_writer.h"
#include "emit/layout/lock_strategy.h"
#include "emit/runtime/runtime_emitter.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::lock_macros_test {
namespace {

using test::CCompiler;
using test::TempDir;

std::string LockText(LockStrategy strategy) {
  CodeWriter writer;
  RuntimeEmitter::EmitAtomicHelperMacros(writer, strategy);
  return writer.ToString();
}

struct StrategyCase {
  LockStrategy strategy;
  const char* define;
  // ThreadSanitizer understands the POSIX and atomic primitives, but not the
  // C11 mutex, which glibc implements without going through the intercepted
  // pthread calls.
  bool thread_sanitizer;
};

const StrategyCase kStrategies[] = {
    {LockStrategy::Mtx, "-DSTRATEGY_MTX", false},
    {LockStrategy::Pthread, "-DSTRATEGY_PTHREAD", true},
    {LockStrategy::Spin, "-DSTRATEGY_SPIN", true},
    {LockStrategy::None, "-DSTRATEGY_NONE", true},
};

std::string ChecksSource() { return std::string(QUIL_TEST_DIR) + "/generated/c/lock_checks.c"; }

// Each program: the lock text in lock.h, the checks of lock_checks.c. With
// force_c11 the compiler's own identity is hidden so that the <stdatomic.h>
// branch of every macro is the one compiled (clang only: gcc's system headers
// need __GNUC__).
void RunChecks(const std::string& compiler, const StrategyCase& c, bool force_c11) {
  TempDir dir;
  dir.Write("lock.h", LockText(c.strategy));
  std::vector<std::string> flags = {"-I.", "-O1", c.define};
  if (force_c11) {
    flags.push_back("-U__GNUC__");
    flags.push_back("-U__clang__");
  }
  if (!QUIL_SANITIZE && c.thread_sanitizer) flags.push_back("-fsanitize=thread");
  const auto result =
      CCompiler::BuildAndRun(compiler, dir.Path(), {ChecksSource()}, flags, "lock_checks");
  EXPECT_TRUE(result.Ok()) << compiler << " " << c.define << (force_c11 ? " (C11 atomics)" : "")
                           << "\n"
                           << result.output;
}

TEST(LockMacrosRunTest, EveryStrategyUnderThreads) {
  for (const std::string& compiler : CCompiler::Available()) {
    for (const StrategyCase& c : kStrategies) RunChecks(compiler, c, false);
  }
}

TEST(LockMacrosRunTest, StdatomicBranchUnderThreads) {
  for (const std::string& compiler : CCompiler::Available()) {
    if (compiler != "clang" || QUIL_SANITIZE) continue;
    for (const StrategyCase& c : kStrategies) RunChecks(compiler, c, true);
  }
}

}  // namespace
}  // namespace quillmark::lock_macros_test
