#include "emit/runtime/runtime_emitter.h"

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/emit/c_text_lines.h"

namespace quillmark {
namespace {

// The three compilers the generated atomics are written for. Each macro set
// is repeated per branch; the branch is chosen when the generated code is
// compiled, not when it is generated. Plain is a fourth branch of None alone,
// before Gnu: a core without atomic read-modify-write instructions (ARMv6-M),
// where GCC and Clang call library functions that a bare-metal C library does
// not have. None serves one thread, and an interrupt that calls in runs to its
// end before that thread goes on, so a test and a store between compiler
// barriers take a word there, and a count changes by a load and a store.
enum class AtomicBranch { Msvc, Plain, Gnu, C11 };

constexpr std::string_view kIfMsvc = "#if defined(_MSC_VER)";
constexpr std::string_view kIfGnu = "#if defined(__GNUC__) || defined(__clang__)";
constexpr std::string_view kElifGnu = "#elif defined(__GNUC__) || defined(__clang__)";
constexpr std::string_view kElifPlain =
    "#elif (defined(__GNUC__) || defined(__clang__)) && defined(__GCC_ATOMIC_INT_LOCK_FREE) && "
    "__GCC_ATOMIC_INT_LOCK_FREE < 2";
constexpr std::string_view kElseC11 = "#else\n#  include <stdatomic.h>";

std::string Define(std::string_view name, std::string_view body) {
  std::string line = "#  define ";
  line += name;
  if (name.size() < 30) line.append(30 - name.size(), ' ');
  line += ' ';
  line += body;
  return line + "\n";
}

// One attempt to swap 1 into a lock word that was 0; true when it did.
std::string TryWord(AtomicBranch branch, std::string_view word) {
  const std::string w(word);
  switch (branch) {
    case AtomicBranch::Msvc:
      return "(_InterlockedCompareExchange(" + w + ", 1L, 0L) == 0L)";
    case AtomicBranch::Plain:
      return "quil_plain_try_(" + w + ")";
    case AtomicBranch::Gnu:
      return "(__atomic_exchange_n(" + w + ", 1, __ATOMIC_ACQUIRE) == 0)";
    case AtomicBranch::C11:
      break;
  }
  return "(atomic_exchange_explicit(" + w + ", 1, memory_order_acquire) == 0)";
}

// Stores 0 into a lock word with release order.
std::string ReleaseWord(AtomicBranch branch, std::string_view word) {
  const std::string w(word);
  switch (branch) {
    case AtomicBranch::Msvc:
      return "((void)_InterlockedExchange(" + w + ", 0L))";
    case AtomicBranch::Plain:
      return "(__atomic_signal_fence(__ATOMIC_SEQ_CST), (void)(*" + w + " = 0))";
    case AtomicBranch::Gnu:
      return "__atomic_store_n(" + w + ", 0, __ATOMIC_RELEASE)";
    case AtomicBranch::C11:
      break;
  }
  return "atomic_store_explicit(" + w + ", 0, memory_order_release)";
}

// A static inline function that spins on TryWord until the word is taken.
std::string SpinFunction(AtomicBranch branch, std::string_view name) {
  return "static inline int " + std::string(name) + "(quil_writer_lock_t *p)\n{\n    while (!" +
         TryWord(branch, "(p)") + ")\n    {\n    }\n    return 1;\n}\n";
}

// Reader counters. The C11 branch works on quil_atomic_u32_t objects, which
// are _Atomic there, so no cast hides a plain object behind an atomic access.
// QUIL_QUERY_FETCH_DEC_ yields the previous count for QUIL_QUERY_DEC_SIG.
std::string ReaderCounters(AtomicBranch branch, bool with_fetch_dec) {
  std::string inc, dec, load, fetch_dec;
  switch (branch) {
    case AtomicBranch::Msvc:
      inc = "((void)_InterlockedExchangeAdd((volatile long *)(p), 1L))";
      dec = "((void)_InterlockedExchangeAdd((volatile long *)(p), -1L))";
      load = "((uint32_t)_InterlockedExchangeAdd((volatile long *)(p), 0L))";
      fetch_dec = "((uint32_t)_InterlockedExchangeAdd((volatile long *)(p), -1L))";
      break;
    case AtomicBranch::Plain:
      inc = "quil_plain_add_((p), 1U)";
      dec = "quil_plain_add_((p), (uint32_t)-1)";
      load = "quil_plain_load_(p)";
      fetch_dec = "";
      break;
    case AtomicBranch::Gnu:
      inc = "((void)__atomic_fetch_add((p), 1U, __ATOMIC_ACQ_REL))";
      dec = "((void)__atomic_fetch_sub((p), 1U, __ATOMIC_ACQ_REL))";
      load = "__atomic_load_n((p), __ATOMIC_ACQUIRE)";
      fetch_dec = "__atomic_fetch_sub((p), 1U, __ATOMIC_ACQ_REL)";
      break;
    case AtomicBranch::C11:
      inc = "((void)atomic_fetch_add_explicit((p), 1U, memory_order_acq_rel))";
      dec = "((void)atomic_fetch_sub_explicit((p), 1U, memory_order_acq_rel))";
      load = "atomic_load_explicit((p), memory_order_acquire)";
      fetch_dec = "atomic_fetch_sub_explicit((p), 1U, memory_order_acq_rel)";
      break;
  }
  std::string text = Define("QUIL_QUERY_INC(p)", inc) + Define("QUIL_QUERY_DEC(p)", dec) +
                     Define("QUIL_QUERY_LOAD(p)", load);
  if (with_fetch_dec) text += Define("QUIL_QUERY_FETCH_DEC_(p)", fetch_dec);
  return text;
}

std::string BranchOpening(AtomicBranch branch) {
  switch (branch) {
    case AtomicBranch::Msvc:
      return std::string(kIfMsvc) + "\n";
    case AtomicBranch::Plain:
      return std::string(kElifPlain) + "\n";
    case AtomicBranch::Gnu:
      return std::string(kElifGnu) + "\n";
    case AtomicBranch::C11:
      break;
  }
  return std::string(kElseC11) + "\n";
}

// The Plain branch's word and count operations. QUIL_PLAIN_RMW_ tells the
// runtime's other read-modify-writes (the repair flags) to go plain as well.
constexpr std::string_view kPlainWordFunctions = R"(#  define QUIL_PLAIN_RMW_ 1
static inline int quil_plain_try_(quil_writer_lock_t *p)
{
    if (*p != 0)
    {
        return 0;
    }
    *p = 1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    return 1;
}
static inline void quil_plain_add_(quil_atomic_u32_t *p, uint32_t v)
{
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    *p += v;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}
static inline uint32_t quil_plain_load_(const quil_atomic_u32_t *p)
{
    uint32_t v = *p;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    return v;
}
)";

constexpr AtomicBranch kAllBranches[] = {AtomicBranch::Msvc, AtomicBranch::Gnu,
                                         AtomicBranch::C11};
constexpr AtomicBranch kNoneBranches[] = {AtomicBranch::Msvc, AtomicBranch::Plain,
                                          AtomicBranch::Gnu, AtomicBranch::C11};

// The branches of a word lock: None adds Plain.
std::vector<AtomicBranch> WordBranches(bool spin) {
  if (spin) return {std::begin(kAllBranches), std::end(kAllBranches)};
  return {std::begin(kNoneBranches), std::end(kNoneBranches)};
}

// The storage class of the runtime's per-thread state (the handle whose
// corruption callback or write transaction a thread is in, the spin lock's
// thread tag), QUIL_THREAD_LOCAL_, or none where the runtime keeps that state
// in the handle. An application names its compiler's storage class in
// QUIL_THREAD_LOCAL where the default is not the right one. Thread-local
// storage needs the support of the C library and the startup code, which a
// bare-metal program does not have: the spin lock, made for threads of any
// kind, takes it by default only on an operating system known to have it.
std::string ThreadLocalChoice(bool os_threads_only) {
  std::string text = R"(/* Thread-local storage of the runtime's per-thread state: a build may name
   its compiler's storage class in QUIL_THREAD_LOCAL. */
#if defined(QUIL_THREAD_LOCAL)
#  define QUIL_THREAD_LOCAL_ QUIL_THREAD_LOCAL
)";
  if (os_threads_only) {
    text +=
        "#elif !defined(_WIN32) && !defined(__unix__) && !defined(__APPLE__)\n"
        "/* No operating system's threads known here: none. */\n";
  }
  return text + R"(#elif defined(_MSC_VER)
#  define QUIL_THREAD_LOCAL_ __declspec(thread)
#elif defined(__STDC_VERSION__) && (__STDC_VERSION__ >= 201112L) && !defined(__STDC_NO_THREADS__)
#  define QUIL_THREAD_LOCAL_ _Thread_local
#elif defined(__GNUC__) || defined(__clang__)
#  define QUIL_THREAD_LOCAL_ __thread
#endif
)";
}

// Writer lock and thread identity: the public part of each strategy.
std::string PublicLockTypes(LockStrategy strategy) {
  switch (strategy) {
    case LockStrategy::Mtx:
      return R"(#include <threads.h>
typedef mtx_t quil_writer_lock_t;

typedef thrd_t quil_thread_id_t;
#define QUIL_THREAD_ID()          thrd_current()
#define QUIL_THREAD_REENTRANT(db) ((db)->active_writer_ && thrd_equal((db)->writer_owner_, thrd_current()))
#define QUIL_THREAD_IDENTITY      1

)" + ThreadLocalChoice(false);
    case LockStrategy::Pthread:
      return R"(#include <pthread.h>
typedef pthread_mutex_t quil_writer_lock_t;

typedef pthread_t quil_thread_id_t;
#define QUIL_THREAD_ID()          pthread_self()
#define QUIL_THREAD_REENTRANT(db) ((db)->active_writer_ && pthread_equal((db)->writer_owner_, pthread_self()))
#define QUIL_THREAD_IDENTITY      1

)" + ThreadLocalChoice(false);
    case LockStrategy::Spin:
      // A spinning writer that re-enters from its own thread would wait for
      // itself forever, so the spin lock names threads too where it has
      // thread-local storage: by the address of a thread-local byte. The
      // write entry records and tests the owner in the same file, so the
      // per-file copy of the byte is enough.
      return R"(#if defined(_MSC_VER)
typedef volatile long quil_writer_lock_t;
#elif defined(__GNUC__) || defined(__clang__)
typedef volatile int quil_writer_lock_t;
#else
#  include <stdatomic.h>
typedef _Atomic int quil_writer_lock_t;
#endif

)" + ThreadLocalChoice(true) + R"(#ifdef QUIL_THREAD_LOCAL_
typedef const void *quil_thread_id_t;
static inline quil_thread_id_t quil_spin_thread_id_(void)
{
    static QUIL_THREAD_LOCAL_ char quil_thread_tag_;
    return &quil_thread_tag_;
}
#define QUIL_THREAD_ID()          quil_spin_thread_id_()
#define QUIL_THREAD_REENTRANT(db) ((db)->active_writer_ && (db)->writer_owner_ == quil_spin_thread_id_())
#define QUIL_THREAD_IDENTITY      1
#else
typedef int quil_thread_id_t;
#define QUIL_THREAD_ID()          0
#define QUIL_THREAD_REENTRANT(db) 0
#define QUIL_THREAD_IDENTITY      0
#endif
)";
    case LockStrategy::None:
    default:
      break;
  }
  return R"(#if defined(_MSC_VER)
typedef volatile long quil_writer_lock_t;
#elif defined(__GNUC__) || defined(__clang__)
typedef volatile int quil_writer_lock_t;
#else
#  include <stdatomic.h>
typedef _Atomic int quil_writer_lock_t;
#endif

typedef int quil_thread_id_t;
#define QUIL_THREAD_ID()          0
#define QUIL_THREAD_REENTRANT(db) 0
#define QUIL_THREAD_IDENTITY      0
)";
}

// Counters and the commit epoch that readers and the writer share. Where the
// operations are C11 atomics the objects must be _Atomic themselves.
constexpr std::string_view kAtomicCounterType = R"(#include <stdint.h>
#if defined(_MSC_VER) || defined(__GNUC__) || defined(__clang__)
typedef volatile uint32_t quil_atomic_u32_t;
#else
#  include <stdatomic.h>
typedef _Atomic uint32_t quil_atomic_u32_t;
#endif
)";

std::string MtxLockOps() {
  std::string text = R"(static inline int quil_lock_init_(quil_writer_lock_t *p)
{
    return mtx_init(p, mtx_plain) == thrd_success;
}
#define QUIL_LOCK_INIT(p)         quil_lock_init_(p)
#define QUIL_WRITE_ACQUIRE(p)     (mtx_lock((p)) == thrd_success)
#define QUIL_WRITE_TRY_ACQUIRE(p) (mtx_trylock((p)) == thrd_success)
#define QUIL_WRITE_RELEASE(p)     ((void)mtx_unlock(p))

)";
  for (AtomicBranch branch : kAllBranches) {
    text += BranchOpening(branch);
    if (branch == AtomicBranch::Msvc) text += "#  pragma intrinsic(_InterlockedExchangeAdd)\n";
    text += ReaderCounters(branch, true);
  }
  return text + "#endif\n";
}

std::string PthreadLockOps() {
  return R"(static inline int quil_lock_init_(quil_writer_lock_t *p)
{
    return pthread_mutex_init(p, NULL) == 0;
}
#define QUIL_LOCK_INIT(p)         quil_lock_init_(p)
#define QUIL_WRITE_ACQUIRE(p)     (pthread_mutex_lock(p) == 0)
#define QUIL_WRITE_TRY_ACQUIRE(p) (pthread_mutex_trylock(p) == 0)
#define QUIL_WRITE_RELEASE(p)     ((void)pthread_mutex_unlock(p))

)" + std::string(kIfGnu) +
         "\n" + ReaderCounters(AtomicBranch::Gnu, true) + BranchOpening(AtomicBranch::C11) +
         ReaderCounters(AtomicBranch::C11, true) + "#endif\n";
}

// Spin and None share the word operations; Spin loops where None tries once.
std::string WordLockOps(bool spin) {
  std::string text;
  for (AtomicBranch branch : WordBranches(spin)) {
    text += BranchOpening(branch);
    if (branch == AtomicBranch::Plain) text += kPlainWordFunctions;
    if (branch == AtomicBranch::Msvc) {
      text +=
          "#  pragma intrinsic(_InterlockedCompareExchange, _InterlockedExchange, "
          "_InterlockedExchangeAdd)\n";
    }
    if (spin) text += SpinFunction(branch, "quil_spin_acquire_");
    if (spin) {
      text += Define("QUIL_WRITE_ACQUIRE(p)", "quil_spin_acquire_(p)");
      text += Define("QUIL_WRITE_TRY_ACQUIRE(p)", TryWord(branch, "(p)"));
    } else {
      text += Define("QUIL_WRITE_ACQUIRE(p)", TryWord(branch, "(p)"));
      text += Define("QUIL_WRITE_TRY_ACQUIRE(p)", "QUIL_WRITE_ACQUIRE(p)");
    }
    text += Define("QUIL_WRITE_RELEASE(p)", ReleaseWord(branch, "(p)"));
    text += ReaderCounters(branch, false);
  }
  // A plain store of 0 before any thread uses the word (on an _Atomic word a
  // plain store is itself atomic); it cannot fail.
  return text + R"(#endif
static inline int quil_lock_init_(quil_writer_lock_t *p)
{
    *p = 0;
    return 1;
}
#define QUIL_LOCK_INIT(p) quil_lock_init_(p)
)";
}

constexpr std::string_view kEpochAtomics = R"(#if defined(_MSC_VER)
#  pragma intrinsic(_InterlockedExchange, _InterlockedExchangeAdd)
#  define QUIL_SBSEQ_LOAD(p)     ((uint32_t)_InterlockedExchangeAdd((volatile long *)(p), 0L))
#  define QUIL_SBSEQ_STORE(p, v) ((void)_InterlockedExchange((volatile long *)(p), (long)(v)))
#elif defined(__GNUC__) || defined(__clang__)
#  define QUIL_SBSEQ_LOAD(p)     __atomic_load_n((p), __ATOMIC_ACQUIRE)
#  define QUIL_SBSEQ_STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#else
#  include <stdatomic.h>
#  define QUIL_SBSEQ_LOAD(p)     atomic_load_explicit((p), memory_order_acquire)
#  define QUIL_SBSEQ_STORE(p, v) atomic_store_explicit((p), (v), memory_order_release)
#endif
)";

constexpr std::string_view kAlign8 = R"(#if defined(__GNUC__) || defined(__clang__)
#  define QUIL_ALIGN_8 __attribute__((aligned(8)))
#elif defined(_MSC_VER)
#  define QUIL_ALIGN_8 __pragma(warning(suppress:4324)) __declspec(align(8))
#else
#  define QUIL_ALIGN_8 _Alignas(8)
#endif
)";

// The reader that brings a counter from 1 to 0 wakes every waiting writer
// under the drain mutex; the decrement and the test are one atomic step.
std::string MutexDecSig(std::string_view lock, std::string_view broadcast,
                        std::string_view unlock) {
  return R"(#define QUIL_QUERY_DEC_SIG(db, qcp) do { \
    uint32_t _quil_prev = (uint32_t)QUIL_QUERY_FETCH_DEC_((qcp)); \
    if (_quil_prev == 1U) { \
        (void))" +
         std::string(lock) + "(&(db)->commit_drain_mtx); \\\n        (void)" +
         std::string(broadcast) + "(&(db)->commit_drain_cv); \\\n        (void)" +
         std::string(unlock) + "(&(db)->commit_drain_mtx); \\\n    } \\\n} while (0)\n";
}

std::string MtxDrainOps() {
  return R"(static inline int quil_commit_drain_init_(mtx_t *m, cnd_t *cv)
{
    if (mtx_init(m, mtx_plain) != thrd_success)
    {
        return 0;
    }
    if (cnd_init(cv) != thrd_success)
    {
        mtx_destroy(m);
        return 0;
    }
    return 1;
}
#define QUIL_COMMIT_DRAIN_INIT(db) quil_commit_drain_init_(&(db)->commit_drain_mtx, &(db)->commit_drain_cv)
#define QUIL_SNAPSHOT_LOCK(db)    (mtx_lock(&(db)->commit_drain_mtx) == thrd_success)
#define QUIL_SNAPSHOT_UNLOCK(db)  ((void)mtx_unlock(&(db)->commit_drain_mtx))
#define QUIL_SNAPSHOT_WAIT_DRAIN(db, qcp) \
    while (QUIL_QUERY_LOAD((qcp)) != 0U) \
        (void)cnd_wait(&(db)->commit_drain_cv, &(db)->commit_drain_mtx)
)" + MutexDecSig("mtx_lock", "cnd_broadcast", "mtx_unlock");
}

// The pthread drain goes through the strategy's own counter macros so that
// it compiles in the C11 branch as well.
std::string PthreadDrainOps() {
  return R"(static inline int quil_commit_drain_init_(pthread_mutex_t *m, pthread_cond_t *cv)
{
    if (pthread_mutex_init(m, NULL) != 0)
    {
        return 0;
    }
    if (pthread_cond_init(cv, NULL) != 0)
    {
        (void)pthread_mutex_destroy(m);
        return 0;
    }
    return 1;
}
#define QUIL_COMMIT_DRAIN_INIT(db) quil_commit_drain_init_(&(db)->commit_drain_mtx, &(db)->commit_drain_cv)
#define QUIL_SNAPSHOT_LOCK(db)    (pthread_mutex_lock(&(db)->commit_drain_mtx) == 0)
#define QUIL_SNAPSHOT_UNLOCK(db)  ((void)pthread_mutex_unlock(&(db)->commit_drain_mtx))
#define QUIL_SNAPSHOT_WAIT_DRAIN(db, qcp) \
    while (QUIL_QUERY_LOAD((qcp)) != 0U) \
        (void)pthread_cond_wait(&(db)->commit_drain_cv, &(db)->commit_drain_mtx)
)" + MutexDecSig("pthread_mutex_lock", "pthread_cond_broadcast", "pthread_mutex_unlock");
}

std::string WordDrainOps(bool spin) {
  std::string text;
  const std::string word = "&(db)->snapshot_spin";
  for (AtomicBranch branch : WordBranches(spin)) {
    text += BranchOpening(branch);
    if (spin) text += SpinFunction(branch, "quil_snapshot_spin_acquire_");
    text += Define("QUIL_SNAPSHOT_LOCK(db)",
                   spin ? "quil_snapshot_spin_acquire_(" + word + ")" : TryWord(branch, word));
    text += Define("QUIL_SNAPSHOT_UNLOCK(db)", ReleaseWord(branch, word));
  }
  text += "#endif\n#define QUIL_COMMIT_DRAIN_INIT(db) quil_lock_init_(&(db)->snapshot_spin)\n";
  if (spin) {
    text += R"(#define QUIL_SNAPSHOT_WAIT_DRAIN(db, qcp) \
    while (QUIL_QUERY_LOAD((qcp)) != 0U) \
        (QUIL_SNAPSHOT_UNLOCK(db), (void)QUIL_SNAPSHOT_LOCK(db))
)";
  } else {
    // Nothing waits under None: the application keeps readers and the
    // writer apart.
    text += "#define QUIL_SNAPSHOT_WAIT_DRAIN(db, qcp) do { (void)(db); (void)(qcp); } while (0)\n";
  }
  return text + "#define QUIL_QUERY_DEC_SIG(db, qcp) do { (void)(db); QUIL_QUERY_DEC((qcp)); } while (0)\n";
}

}  // namespace

RuntimeEmitter::RuntimeEmitter(CodeWriter writer, std::vector<TableDef> tables,
                               GeneratorConfig config, bool migration_mode)
    : writer_(std::move(writer)),
      tables_(std::move(tables)),
      config_(std::move(config)),
      migration_mode_(migration_mode) {}

void RuntimeEmitter::EmitAtomicHelperMacros(CodeWriter& writer, LockStrategy strategy) {
  std::string lock_ops;
  switch (strategy) {
    case LockStrategy::Mtx:
      lock_ops = MtxLockOps();
      break;
    case LockStrategy::Pthread:
      lock_ops = PthreadLockOps();
      break;
    case LockStrategy::Spin:
      lock_ops = WordLockOps(true);
      break;
    case LockStrategy::None:
    default:
      lock_ops = WordLockOps(false);
      break;
  }
  CTextLines::Write(writer, "#ifndef QUIL_WRITER_LOCK_T_DEFINED\n#define QUIL_WRITER_LOCK_T_DEFINED");
  CTextLines::Write(writer, PublicLockTypes(strategy));
  writer.Blank();
  CTextLines::Write(writer, kAtomicCounterType);
  writer.Blank();
  CTextLines::Write(writer, "#ifdef QUIL_INTERNAL\n#ifndef QUIL_LOCK_OPS_DEFINED_\n#define QUIL_LOCK_OPS_DEFINED_");
  writer.Blank();
  CTextLines::Write(writer, lock_ops);
  writer.Blank();
  CTextLines::Write(writer, kEpochAtomics);
  writer.Blank();
  CTextLines::Write(writer, "#endif /* QUIL_LOCK_OPS_DEFINED_ */\n#endif /* QUIL_INTERNAL */");
  writer.Blank();
  EmitCommitDrainMacros(writer, strategy);
  CTextLines::Write(writer, kAlign8);
  writer.Blank();
  writer.Line("#endif /* QUIL_WRITER_LOCK_T_DEFINED */", "", 0);
}

void RuntimeEmitter::EmitCommitDrainMacros(CodeWriter& writer, LockStrategy strategy) {
  std::string fields;
  std::string ops;
  switch (strategy) {
    case LockStrategy::Mtx:
      fields = "mtx_t commit_drain_mtx; cnd_t commit_drain_cv;";
      ops = MtxDrainOps();
      break;
    case LockStrategy::Pthread:
      fields = "pthread_mutex_t commit_drain_mtx; pthread_cond_t commit_drain_cv;";
      ops = PthreadDrainOps();
      break;
    case LockStrategy::Spin:
      fields = "quil_writer_lock_t snapshot_spin;";
      ops = WordDrainOps(true);
      break;
    case LockStrategy::None:
    default:
      fields = "quil_writer_lock_t snapshot_spin;";
      ops = WordDrainOps(false);
      break;
  }
  writer.Line("#define QUIL_COMMIT_DRAIN_FIELDS " + fields, "", 0);
  writer.Blank();
  CTextLines::Write(writer,
                  "#ifdef QUIL_INTERNAL\n#ifndef QUIL_COMMIT_DRAIN_OPS_DEFINED_\n"
                  "#define QUIL_COMMIT_DRAIN_OPS_DEFINED_");
  writer.Blank();
  CTextLines::Write(writer, ops);
  writer.Blank();
  CTextLines::Write(writer, "#endif /* QUIL_COMMIT_DRAIN_OPS_DEFINED_ */\n#endif /* QUIL_INTERNAL */");
  writer.Blank();
}

}  // namespace quillmark
