// The damage sweep (tests/generated/c/damage_sweep_checks.c): a database
// filled through the public interface, the blocks of its trees and chains
// and its newest superblock pair damaged in turn on copies of the flash,
// each copy opened, read by every kind of read before a repair, repaired,
// read, written, restarted and read again. The plain run damages a seeded
// half of the blocks at two places each, the sanitizer run a sixteenth of
// them, in the byte-granular build; QUIL_FULL_SWEEP=1 takes every block and
// damages each at four places, in the build with 512-byte pages as well. The
// fixtures run in both builds: a torn tail reads otherwise in each.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "generated/runtime_build.h"

namespace quillmark::damage_sweep_test {
namespace {

using test::RuntimeBuild;

// Tables of one, two and three replicas; a UNIQUE and a plain index on two
// of them; a foreign key ON DELETE CASCADE; varbinary rows that need
// overflow chains of one or two blocks; queries over every access path (a
// unique lookup, prefix, range, ordered and full scans, a top-K over an
// index, a sort and a join). Settings under a UNIQUE index of two text
// columns and owners under an inline UNIQUE, which only the fixtures fill.
SchemaModel SweepModel() {
  return SchemaModel::Build(R"(
CREATE TABLE parent (id uint32 PRIMARY KEY, code uint32 NOT NULL, name char[10], score int32) REPLICAS 1;
CREATE UNIQUE INDEX ux_parent_code ON parent (code);
CREATE INDEX ix_parent_score ON parent (score);
CREATE TABLE child (id uint32 PRIMARY KEY, parent_id uint32 REFERENCES parent(id) ON DELETE CASCADE, note varbinary(64) NOT NULL) REPLICAS 2;
CREATE TABLE ledger (id uint64 PRIMARY KEY, amount int64 NOT NULL, tag uint16 NOT NULL) REPLICAS 3;
CREATE UNIQUE INDEX ux_ledger_tag ON ledger (tag);
CREATE INDEX ix_ledger_amount ON ledger (amount);
CREATE TABLE blob (id uint32 PRIMARY KEY, body varbinary(9000) NOT NULL) REPLICAS 2;
CREATE TABLE setting (id uint32 PRIMARY KEY, scope char[8] NOT NULL, name char[20] NOT NULL, value int64) REPLICAS 3;
CREATE UNIQUE INDEX ux_setting_key ON setting (scope, name);
CREATE TABLE owner (id uint32 PRIMARY KEY, tag uint32 NOT NULL UNIQUE, name char[12]) REPLICAS 2;
QUERY parent_by_code SELECT * FROM parent WHERE code = @code uint32;
QUERY parents_by_score SELECT * FROM parent WHERE score = @score int32;
QUERY children_of SELECT * FROM child WHERE parent_id = @parent uint32;
QUERY ledger_by_tag SELECT * FROM ledger WHERE tag = @tag uint16;
QUERY ledger_between SELECT * FROM ledger WHERE amount >= @lo int64 AND amount < @hi int64;
QUERY latest_of_amount SELECT * FROM ledger WHERE amount = @amount int64 ORDER BY id DESC LIMIT 5;
QUERY top_amounts SELECT * FROM ledger ORDER BY amount DESC LIMIT 5;
QUERY children_by_code SELECT child.id, parent.code FROM child JOIN parent ON child.parent_id = parent.id WHERE parent.code = @code uint32;
QUERY first_codes SELECT * FROM parent ORDER BY code LIMIT 5;
QUERY low_scores SELECT * FROM parent WHERE score < @below int32 ORDER BY score DESC LIMIT 4;
QUERY setting_get SELECT * FROM setting WHERE scope = @scope char[8] AND name = @name char[20];
QUERY owner_by_tag SELECT * FROM owner WHERE tag = @tag uint32;
)");
}

// gcc with internal asserts on a device of 4096-byte blocks, byte-granular
// or with 512-byte pages.
const RuntimeBuild::Variant kByteGranular{LockStrategy::Mtx, 0, true, 4096, false};
const RuntimeBuild::Variant kPageAware{LockStrategy::Mtx, 512, true, 4096, false};

// Optimised where the cases outnumber the builds by far; the fixtures
// alone run in a blink, and the page-aware build that runs only them
// compiles unoptimised, in half the time.
RuntimeBuild::Program SweepProgram(bool optimised = true) {
  RuntimeBuild::Program program{.checks = "damage_sweep_checks.c",
                                .model = SweepModel(),
                                .logical_blocks = 256,
                                .extra_sources = {"quil_queries.c"}};
  if (optimised) program.extra_flags = {"-O1"};
  return program;
}

// The counts per kind of damage are printed. A failure names its case and
// its build; QUIL_DAMAGE_CASE=<n> in the environment runs that case alone
// and prints what it found.
TEST(DamageSweepTest, EveryDamageIsRepairedOrReportedAndNothingTakenBackReturns) {
  const char* one = std::getenv("QUIL_DAMAGE_CASE");
  const char* full = std::getenv("QUIL_FULL_SWEEP");
  std::vector<RuntimeBuild::Variant> builds = {kByteGranular};
  if (full != nullptr && std::string(full) == "1") builds.push_back(kPageAware);
  for (const RuntimeBuild::Variant& build : builds) {
    const auto runs = RuntimeBuild::RunGroups(
        build, SweepProgram(), {one != nullptr ? "case " + std::string(one) : ""});
    for (const auto& run : runs) std::printf("%s:\n%s", build.Name().c_str(), run.result.output.c_str());
  }
}

// Every copy of one block of an index or a table damaged on a fresh
// database: the reads before a repair own up to the damage or answer
// right, a write through an index's damage is refused, the reports name
// the table, and an index is reported rebuilt. Then every block of a
// superblock ring that has gone round, damaged behind its first record:
// the commits lost are reported for each table they changed, none of
// them comes back, the repair finishes and the foreign key holds.
TEST(DamageSweepTest, ReadsThroughADamagedTreeOwnUpAndReportsNameItsTable) {
  RuntimeBuild::RunGroups(kByteGranular, SweepProgram(), {"fixtures"});
  RuntimeBuild::RunGroups(kPageAware, SweepProgram(false), {"fixtures"});
}

}  // namespace
}  // namespace quillmark::damage_sweep_test
