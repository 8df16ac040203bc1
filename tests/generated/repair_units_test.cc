// The repair units of the runtime (block scrub, dead-root and dead-pivot
// repair, tree walk), compiled from the emitted runtime text and called
// directly on the RAM flash simulator (tests/generated/c/repair_unit_checks.c).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "generated/runtime_build.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::repair_units_test {
namespace {

using test::CCompiler;
using test::RuntimeBuild;
using test::TempDir;

// Three tables with a UNIQUE and a non-unique index and a foreign key; blob
// has a varbinary column and two replicas, wide rows need three chunks.
constexpr const char* kSchema = R"(
CREATE TABLE owner (id uint32 PRIMARY KEY, name char[12] NOT NULL, score int32);
CREATE UNIQUE INDEX ux_owner_name ON owner (name);
CREATE INDEX ix_owner_score ON owner (score);
CREATE TABLE blob (id int32 PRIMARY KEY, owner_id uint32 REFERENCES owner(id), body varbinary(7000) NOT NULL) REPLICAS 2;
CREATE TABLE wide (id uint16 PRIMARY KEY, text char[9000] NOT NULL, n uint8);
)";

// Builds the program of one variant once per compiler and runs each group.
void RunGroups(const RuntimeBuild::Variant& v, const std::vector<std::string>& groups) {
  const SchemaModel model = SchemaModel::Build(kSchema);
  TempDir dir;
  RuntimeBuild::Write(dir, model,
                      RuntimeBuild::Config(model, v.lock, v.page_size, v.asserts, v.block_size,
                                           4096),
                      "repair_unit_checks.c");
  std::vector<std::string> flags = {"-pthread"};
  if (v.lock == LockStrategy::None) flags.push_back("-DQUIL_TEST_LOCK_NONE");
  const std::vector<std::string> compilers = CCompiler::Available();
  for (const std::string& compiler : compilers) {
    if (compiler != compilers.front() && !v.clang_too) continue;
    for (size_t i = 0; i < groups.size(); ++i) {
      const auto result =
          i == 0 ? RuntimeBuild::Run(compiler, dir, flags, {groups[i]})
                 : CCompiler::Shell("cd '" + dir.Path() + "' && ./runtime_under_test " + groups[i]);
      EXPECT_TRUE(result.Ok()) << compiler << " " << v.Name() << " " << groups[i] << "\n"
                               << result.output;
      if (result.output.starts_with("build failed")) break;
    }
  }
}

bool FullSweep() {
  const char* full = std::getenv("QUIL_FULL_SWEEP");
  return full != nullptr && std::string(full) == "1";
}

// Every lock strategy, page size 0 and 512, erase blocks of 1 KiB and 4 KiB,
// asserts on and off; clang on one build. The random transactions run three
// hundred transactions per build (QUIL_FULL_SWEEP=1: three thousand).
TEST(RepairUnitsTest, DamageReadFailuresWalkStateAndNoFalseAlarms) {
  const RuntimeBuild::Variant variants[] = {
      {LockStrategy::Mtx, 0, false, 4096, true},
      {LockStrategy::Spin, 512, true, 1024, false},
      {LockStrategy::Pthread, 512, false, 4096, false},
      {LockStrategy::None, 0, true, 1024, false},
  };
  const std::string quiet = FullSweep() ? "quiet full" : "quiet";
  for (const auto& v : variants) {
    RunGroups(v, {"damage", "lost", "transient", "state", "writer", "metadata", quiet});
  }
}

}  // namespace
}  // namespace quillmark::repair_units_test
