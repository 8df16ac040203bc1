// The derived-tree layer of the runtime, compiled from the emitted runtime
// text with the rebuild stand-ins of the schema and run on the RAM flash
// simulator (tests/generated/c/derived_tree_checks.c).

#include <gtest/gtest.h>

#include <cstdlib>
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

// The tables of the tree-engine checks (slots 0, 1 and 5 hold one, two and
// three replicas) with four indexes and two foreign-key columns.
SchemaModel DerivedModel() {
  return SchemaModel::Build(R"(
CREATE TABLE t0 (id uint32 PRIMARY KEY, v uint32, p uint32 REFERENCES t1(id)) REPLICAS 1;
CREATE TABLE t1 (id uint32 PRIMARY KEY, v uint32) REPLICAS 2;
CREATE TABLE t2 (id uint32 PRIMARY KEY, v uint32, p uint32 REFERENCES t1(id)) REPLICAS 1;
CREATE TABLE t3 (id uint32 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE TABLE t4 (id uint32 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE TABLE t5 (id uint32 PRIMARY KEY, v uint32) REPLICAS 3;
CREATE INDEX ix_t0_v ON t0 (v);
CREATE INDEX ix_t1_v ON t1 (v);
CREATE INDEX ix_t2_v ON t2 (v);
CREATE INDEX ix_t5_v ON t5 (v);
)");
}

struct Variant {
  LockStrategy lock;
  int32_t page_size;
  bool asserts;
  int32_t block_size;  // below 4096, several erase blocks make one logical block
  int64_t block_count;
  bool clang_too;
};

// Builds one variant and runs each group with each compiler; the first
// group builds the program, the others run it again.
void RunGroups(const Variant& v, const std::vector<std::vector<std::string>>& groups,
               const std::vector<std::string>& extra_flags = {},
               const SchemaModel& model = DerivedModel(),
               const std::string& checks = "derived_tree_checks.c") {
  TempDir dir;
  RuntimeBuild::Write(dir, model,
                      RuntimeBuild::Config(model, v.lock, v.page_size, v.asserts, v.block_size,
                                           v.block_count),
                      checks);
  std::vector<std::string> flags = extra_flags;
  if (v.lock == LockStrategy::None) flags.push_back("-DQUIL_TEST_LOCK_NONE");
  for (const std::string& compiler : CCompiler::Available()) {
    if (compiler == "clang" && !v.clang_too) continue;
    for (size_t g = 0; g < groups.size(); ++g) {
      const auto& args = groups[g];
      std::string command = "cd " + dir.Path() + " && ./runtime_under_test";
      for (const std::string& arg : args) command += " " + arg;
      const auto result = g == 0 ? RuntimeBuild::Run(compiler, dir, flags, args)
                                 : CCompiler::Shell(command);
      EXPECT_TRUE(result.Ok()) << compiler << " page " << v.page_size << " block "
                               << v.block_size << " " << (args.empty() ? "" : args[0]) << "\n"
                               << result.output;
    }
  }
}

TEST(DerivedTreeChecksTest, OffsetsQueueAndWrappers) {
  const Variant variants[] = {
      {LockStrategy::Mtx, 0, false, 4096, 512, true},
      {LockStrategy::None, 512, true, 4096, 512, false},
      {LockStrategy::Pthread, 0, true, 1024, 512, false},
      {LockStrategy::Spin, 512, false, 1024, 512, true},
  };
  for (const Variant& v : variants) RunGroups(v, {{"offsets"}, {"wrappers"}});
}

// Unoptimised, every function stays, so the dispatcher's calls must link:
// against the rebuild stand-ins of a schema with derived trees, and against
// nothing for a schema without any, whose dispatcher refuses every offset.
TEST(DerivedTreeChecksTest, DispatcherLinksWithAndWithoutDerivedTrees) {
  const Variant v = {LockStrategy::Mtx, 0, false, 4096, 512, true};
  RunGroups(v, {{"offsets"}}, {"-O0"});
  RunGroups(v, {{}}, {"-O0"}, SchemaModel::Build(R"(
CREATE TABLE solo (id uint32 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE TABLE other (id uint16 PRIMARY KEY);
)"),
            "no_derived_checks.c");
}

// Rebuilds of a three-level index, a damaged old tree, a reader of the
// snapshot before a rebuild.
TEST(DerivedTreeChecksTest, RebuildsGiveUpTheReplacedTree) {
  const Variant variants[] = {
      {LockStrategy::Mtx, 0, false, 4096, 1024, true},
      {LockStrategy::Spin, 512, true, 1024, 1024, false},
  };
  for (const Variant& v : variants) RunGroups(v, {{"rebuilds"}, {"damage"}, {"readers"}});
}

// Power cuts at a seeded sample of the program and erase points of a
// scenario that writes rows and rebuilds derived trees, per configuration;
// QUIL_FULL_SWEEP=1 cuts the first configuration at every point.
TEST(DerivedTreeChecksTest, PowerCutsLeaveEveryIndexEqualToItsTable) {
  const char* full = std::getenv("QUIL_FULL_SWEEP");
  const bool full_sweep = full != nullptr && std::string(full) == "1";
  RunGroups({LockStrategy::Mtx, 0, false, 4096, 1024, false},
            {full_sweep ? std::vector<std::string>{"cuts", "full"} : std::vector<std::string>{"cuts"}});
  RunGroups({LockStrategy::Spin, 512, true, 1024, 1024, false}, {{"cuts"}});
  RunGroups({LockStrategy::None, 256, false, 4096, 1024, false}, {{"cuts"}});
}

}  // namespace
}  // namespace quillmark
