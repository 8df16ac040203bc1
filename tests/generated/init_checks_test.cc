// Format, init and power-loss recovery, compiled from the emitted runtime
// text and run on the RAM flash simulator (tests/generated/c/init_checks.c).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "generated/runtime_build.h"

namespace quillmark::init_checks_test {
namespace {

using test::RuntimeBuild;

// Every lock strategy, both page variants, both assert settings and erase
// blocks smaller than a logical block, in four builds; ring blocks that fail
// under init's rotation in each. The fault sweep fails
// a seeded sample of the commit's writes in each build; with
// QUIL_FULL_SWEEP=1 the first build fails every one.
TEST(InitChecksTest, CasesStacksFaultsAndStoredBitmap) {
  const RuntimeBuild::Variant variants[] = {
      {LockStrategy::Mtx, 0, false, 4096, true},
      {LockStrategy::None, 512, true, 4096, false},
      {LockStrategy::Pthread, 0, true, 1024, false},
      {LockStrategy::Spin, 512, false, 1024, true},
  };
  const char* full = std::getenv("QUIL_FULL_SWEEP");
  const bool full_sweep = full != nullptr && std::string(full) == "1";
  for (const auto& v : variants) {
    const std::string faults = full_sweep && &v == &variants[0] ? "faults-full" : "faults";
    RuntimeBuild::RunGroups(v, "init_checks.c",
                            {"cases", "stacks", faults, "ring", "bitmap", "boot"});
  }
}

// A lock or condition that cannot be set up, through the linker's wrapping
// of the initialisers of both threading interfaces.
TEST(InitChecksTest, LockSetUpFailuresLeaveTheHandleClosed) {
  RuntimeBuild::RunGroups({LockStrategy::Pthread, 0, false, 4096, true}, "init_checks.c",
                          {"locks"}, 512,
                          {"-DINIT_CHECKS_WRAP_LOCKS=1", "-Wl,--wrap=pthread_mutex_init",
                           "-Wl,--wrap=pthread_cond_init"});
  RuntimeBuild::RunGroups({LockStrategy::Mtx, 512, true, 4096, false}, "init_checks.c",
                          {"locks"}, 512,
                          {"-DINIT_CHECKS_WRAP_LOCKS=2", "-Wl,--wrap=mtx_init",
                           "-Wl,--wrap=cnd_init"});
}

}  // namespace
}  // namespace quillmark::init_checks_test
