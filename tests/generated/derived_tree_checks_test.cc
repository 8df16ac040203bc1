// The derived-tree layer of the runtime, compiled from the emitted runtime
// text with rebuild functions of the check program's own and run on the RAM
// flash simulator (tests/generated/c/derived_tree_checks.c).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "generated/runtime_build.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::derived_tree_checks_test {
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

// One build of the check program: settings, compiler, extra flags.
struct Variant {
  const char* name;
  LockStrategy lock;
  int32_t page_size;
  bool asserts;
  int32_t block_size;  // below 4096, several erase blocks make one logical block
  const char* compiler;
  std::vector<std::string> flags;
};

// A built program in its own folder.
struct Program {
  Variant variant;
  std::unique_ptr<TempDir> dir;
  test::CompileResult build;
};

// Runs nothing: the build's own run.
constexpr const char* kBuildOnly = "build";

Program Build(const Variant& v, const SchemaModel& model, const std::string& checks) {
  Program program{v, std::make_unique<TempDir>(), {}};
  RuntimeBuild::Write(*program.dir, model,
                      RuntimeBuild::Config(model, v.lock, v.page_size, v.asserts, v.block_size,
                                           1024),
                      checks);
  std::vector<std::string> flags = v.flags;
  if (v.lock == LockStrategy::None) flags.push_back("-DQUIL_TEST_LOCK_NONE");
  program.build = RuntimeBuild::Run(CCompiler::Named(v.compiler), *program.dir, flags,
                                    {kBuildOnly}, {}, false);
  return program;
}

// Every lock strategy, both page variants and both assert settings, gcc and
// clang; the one built unoptimised keeps every function, so the
// dispatcher's calls must link against the program's rebuild functions.
const std::vector<Program>& Programs() {
  static const std::vector<Program>* programs = [] {
    const Variant variants[] = {
        {"mtx", LockStrategy::Mtx, 0, false, 4096, "gcc", {}},
        {"mtx-clang", LockStrategy::Mtx, 0, false, 4096, "clang", {}},
        {"spin", LockStrategy::Spin, 512, true, 1024, "gcc", {}},
        {"none", LockStrategy::None, 256, false, 4096, "gcc", {"-O0"}},
        {"pthread", LockStrategy::Pthread, 0, true, 1024, "clang", {}},
    };
    auto* built = new std::vector<Program>;
    const SchemaModel model = DerivedModel();
    const std::vector<std::string> compilers = CCompiler::Available();
    for (const Variant& v : variants) {
      if (std::find(compilers.begin(), compilers.end(), v.compiler) == compilers.end()) continue;
      built->push_back(Build(v, model, "derived_tree_checks.c"));
    }
    return built;
  }();
  return *programs;
}

// Runs the group on the programs whose names are listed (all when none).
void RunGroup(const std::vector<std::string>& args, const std::vector<std::string>& only = {}) {
  for (const Program& program : Programs()) {
    const Variant& v = program.variant;
    if (!only.empty() && std::find(only.begin(), only.end(), v.name) == only.end()) continue;
    const std::string where = std::string(v.compiler) + " " + v.name + " page " +
                              std::to_string(v.page_size) + " block " +
                              std::to_string(v.block_size);
    ASSERT_TRUE(program.build.Ok()) << where << "\n" << program.build.output;
    std::string command = "cd " + program.dir->Path() + " && ./runtime_under_test";
    for (const std::string& arg : args) command += " " + arg;
    const auto result = CCompiler::Shell(command);
    EXPECT_TRUE(result.Ok()) << where << " " << args[0] << "\n" << result.output;
  }
}

// One test, so that each program is compiled once (ctest runs every test in
// a process of its own): the derived-offset test, the queue and the
// dispatcher agree on every offset; the wrappers; rebuilds of a three-level
// index give up the replaced tree whole, also a damaged one, beside a
// reader of the snapshot before them; power cuts at a seeded sample of the
// program and erase points of a scenario that writes rows and rebuilds
// derived trees, per configuration (QUIL_FULL_SWEEP=1: one configuration at
// every point).
TEST(DerivedTreeChecksTest, QueueWrappersRebuildsAndPowerCuts) {
  RunGroup({"offsets"});
  RunGroup({"wrappers"});
  RunGroup({"rebuilds"}, {"mtx", "spin"});
  RunGroup({"damage"});
  RunGroup({"readers"});
  const char* full = std::getenv("QUIL_FULL_SWEEP");
  if (full != nullptr && std::string(full) == "1") {
    RunGroup({"cuts", "full"}, {"mtx"});
    RunGroup({"cuts"}, {"mtx-clang", "spin", "none", "pthread"});
  } else {
    RunGroup({"cuts"});
  }
}

// Unoptimised, against nothing: the dispatcher of a schema without derived
// trees calls no rebuild function and refuses every offset, and a repair
// cycle passes its two derived-tree phases in one step each.
TEST(DerivedTreeChecksTest, SchemaWithoutDerivedTrees) {
  const Program program = Build({"none", LockStrategy::Mtx, 0, false, 4096, "gcc", {"-O0"}},
                                SchemaModel::Build(R"(
CREATE TABLE solo (id uint32 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE TABLE other (id uint16 PRIMARY KEY);
)"),
                                "no_derived_checks.c");
  EXPECT_TRUE(program.build.Ok()) << program.build.output;
}

}  // namespace
}  // namespace quillmark::derived_tree_checks_test
