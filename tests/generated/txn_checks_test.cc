// Write and read transactions, compiled from the emitted runtime text with
// the rest of the runtime and run on the RAM flash simulator
// (tests/generated/c/txn_checks.c).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "generated/runtime_build.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark {
namespace {

using test::CCompiler;
using test::RuntimeBuild;
using test::TempDir;

struct Variant {
  LockStrategy lock;
  int32_t page_size;
  bool asserts;
  int32_t block_size;  // below 4096, several erase blocks make one logical block
  bool clang_too;
};

std::string VariantName(const Variant& v) {
  const char* locks[] = {"none", "mtx", "pthread", "spin"};
  return std::string(locks[static_cast<int>(v.lock)]) + "_page" + std::to_string(v.page_size) +
         "_block" + std::to_string(v.block_size) + (v.asserts ? "_asserts" : "");
}

void RunGroups(const Variant& v, const std::vector<std::string>& groups,
               const std::vector<std::string>& extra_flags) {
  const SchemaModel model = RuntimeBuild::TreeModel();
  TempDir dir;
  RuntimeBuild::Write(
      dir, model, RuntimeBuild::Config(model, v.lock, v.page_size, v.asserts, v.block_size, 512),
      "txn_checks.c");
  std::vector<std::string> flags = extra_flags;
  if (v.lock == LockStrategy::None) flags.push_back("-DQUIL_TEST_LOCK_NONE");
  for (const std::string& compiler : CCompiler::Available()) {
    if (compiler == "clang" && !v.clang_too) continue;
    for (const std::string& group : groups) {
      const auto result = RuntimeBuild::Run(compiler, dir, flags, {group}, {"txn_other_file.c"});
      EXPECT_TRUE(result.Ok()) << compiler << " " << VariantName(v) << " " << group << "\n"
                               << result.output;
    }
  }
}

// Every lock strategy, both page variants, both assert settings and erase
// blocks smaller than a logical block, in four builds.
TEST(TxnChecksTest, OutcomesFaultsAndReaders) {
  const Variant variants[] = {
      {LockStrategy::Mtx, 0, false, 4096, true},
      {LockStrategy::None, 512, true, 4096, false},
      {LockStrategy::Pthread, 0, true, 1024, false},
      {LockStrategy::Spin, 512, false, 1024, true},
  };
  for (const Variant& v : variants) RunGroups(v, {"outcomes", "faults", "readers"}, {});
}

// The writer-thread test from another file, a writer beside a reader inside
// its corruption callback, and readers checking what a committing and
// rolling-back writer keeps. ThreadSanitizer sees the pthread and spin locks
// but not the C11 mutex; sanitizer builds of the suite carry the address
// sanitizer instead, which cannot be combined with it.
TEST(TxnChecksTest, ThreadsUnderThreadSanitizer) {
  const std::vector<std::string> tsan =
      QUIL_SANITIZE ? std::vector<std::string>{} : std::vector<std::string>{"-fsanitize=thread"};
  RunGroups({LockStrategy::Mtx, 0, false, 4096, false}, {"threads"}, {});
  RunGroups({LockStrategy::Pthread, 0, false, 4096, false}, {"threads"}, tsan);
  RunGroups({LockStrategy::Spin, 512, false, 4096, false}, {"threads"}, tsan);
}

}  // namespace
}  // namespace quillmark
