// Text-level rules of the lock and atomic macros; their behaviour is checked
// by running them (tests/generated/lock_macros_test.cc).
#include <gtest/gtest.h>

#include <string>

#include "core/emit/code_writer.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark::runtime_emitter_locks_test {
namespace {

std::string LockText(LockStrategy strategy) {
  CodeWriter writer;
  RuntimeEmitter::EmitAtomicHelperMacros(writer, strategy);
  return writer.ToString();
}

bool Has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

TEST(RuntimeEmitterLocksTest, UnknownStrategyValuesWriteTheNoneSet) {
  const std::string none = LockText(LockStrategy::None);
  EXPECT_EQ(LockText(static_cast<LockStrategy>(4)), none);
  EXPECT_EQ(LockText(static_cast<LockStrategy>(-1)), none);
  EXPECT_NE(LockText(LockStrategy::Spin), none);
}

TEST(RuntimeEmitterLocksTest, ThreadingHeadersAndHelpersPerStrategy) {
  struct Case {
    LockStrategy strategy;
    bool threads_h, pthread_h, spin_functions, msvc_counters;
  };
  const Case cases[] = {
      {LockStrategy::Mtx, true, false, false, true},
      {LockStrategy::Pthread, false, true, false, false},
      {LockStrategy::Spin, false, false, true, true},
      {LockStrategy::None, false, false, false, true},
  };
  for (const Case& c : cases) {
    const std::string text = LockText(c.strategy);
    SCOPED_TRACE(static_cast<int>(c.strategy));
    EXPECT_EQ(Has(text, "#include <threads.h>"), c.threads_h);
    EXPECT_EQ(Has(text, "#include <pthread.h>"), c.pthread_h);
    EXPECT_EQ(Has(text, "quil_spin_acquire_"), c.spin_functions);
    EXPECT_EQ(Has(text, "quil_snapshot_spin_acquire_"), c.spin_functions);
    EXPECT_EQ(Has(text, "_InterlockedExchangeAdd((volatile long *)(p), 1L)"), c.msvc_counters);
    // The whole text sits in the outer guard; the internal parts in their own.
    EXPECT_TRUE(text.starts_with("#ifndef QUIL_WRITER_LOCK_T_DEFINED\n"));
    EXPECT_TRUE(text.ends_with("\n#endif /* QUIL_WRITER_LOCK_T_DEFINED */\n"));
    EXPECT_TRUE(Has(text, "#ifndef QUIL_LOCK_OPS_DEFINED_\n"));
    EXPECT_TRUE(Has(text, "#ifndef QUIL_COMMIT_DRAIN_OPS_DEFINED_\n"));
    // C11 atomics work on objects declared atomic, never on casts.
    EXPECT_FALSE(Has(text, "(_Atomic"));
    EXPECT_TRUE(Has(text, "typedef _Atomic uint32_t quil_atomic_u32_t;"));
  }
}

TEST(RuntimeEmitterLocksTest, NoneTriesWhereOthersWait) {
  const std::string none = LockText(LockStrategy::None);
  EXPECT_TRUE(Has(none, "QUIL_WRITE_TRY_ACQUIRE(p)      QUIL_WRITE_ACQUIRE(p)"));
  EXPECT_TRUE(Has(none, "#define QUIL_SNAPSHOT_WAIT_DRAIN(db, qcp) do { (void)(db); (void)(qcp); } while (0)"));
  EXPECT_TRUE(Has(none, "#define QUIL_THREAD_REENTRANT(db) 0"));
  // The table mutators then take a running write to be the caller's own.
  EXPECT_TRUE(Has(none, "#define QUIL_THREAD_IDENTITY      0"));
  EXPECT_TRUE(Has(LockText(LockStrategy::Pthread), "#define QUIL_THREAD_IDENTITY      1"));
  // Spin names threads so that a nested write can be refused.
  EXPECT_TRUE(Has(LockText(LockStrategy::Spin), "typedef const void *quil_thread_id_t;"));
}

// No MSVC build runs here: the epoch's branch must declare the intrinsics it
// calls, as the counters' branch does.
TEST(RuntimeEmitterLocksTest, EpochIntrinsicsDeclaredForMsvc) {
  for (LockStrategy strategy :
       {LockStrategy::Mtx, LockStrategy::Pthread, LockStrategy::Spin, LockStrategy::None}) {
    const std::string text = LockText(strategy);
    const size_t store = text.find("#  define QUIL_SBSEQ_STORE(p, v) ((void)_InterlockedExchange(");
    ASSERT_NE(store, std::string::npos);
    const size_t branch = text.rfind("#if defined(_MSC_VER)\n", store);
    ASSERT_NE(branch, std::string::npos);
    EXPECT_NE(text.substr(branch, store - branch)
                  .find("#  pragma intrinsic(_InterlockedExchange, _InterlockedExchangeAdd)\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace quillmark::runtime_emitter_locks_test
