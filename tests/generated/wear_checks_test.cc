// How the generated database spends flash, on the RAM flash simulator
// (tests/generated/c/wear_checks.c): a transaction that rewrites many rows
// reuses the blocks it replaced itself, and restarts wear the whole
// superblock ring.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "generated/runtime_build.h"

namespace quillmark {
namespace {

using test::RuntimeBuild;

// reading: rows of a device, with a unique and a plain index and a foreign
// key under CASCADE. pad: rows of 1,500 bytes that take up free blocks.
constexpr const char* kSchema = R"(
CREATE TABLE device (
    id     uint32 PRIMARY KEY,
    serial char[12] NOT NULL UNIQUE
) REPLICAS 3;
CREATE TABLE reading (
    id        uint32 PRIMARY KEY,
    device_id uint32 NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    tag       uint64 NOT NULL,
    ts        uint32 NOT NULL,
    value     int32 NOT NULL,
    note      char[10] NOT NULL
) REPLICAS 3;
CREATE UNIQUE INDEX ux_reading_tag ON reading (tag);
CREATE INDEX ix_reading_ts ON reading (ts);
CREATE TABLE pad (id uint32 PRIMARY KEY, body char[1500] NOT NULL) REPLICAS 1;
)";

void RunGroups(const RuntimeBuild::Variant& v, const std::vector<std::string>& groups) {
  RuntimeBuild::RunGroups(
      v, {.checks = "wear_checks.c", .model = SchemaModel::Build(kSchema), .logical_blocks = 512},
      groups);
}

// Both page variants, on blocks of 4 KiB.
TEST(WearChecksTest, RewritesReuseTheirBlocksAndRestartsWearTheWholeRing) {
  RunGroups({LockStrategy::Mtx, 0, true, 4096, true}, {"rewrites", "ring"});
  RunGroups({LockStrategy::None, 512, false, 4096, false}, {"rewrites", "ring"});
}

}  // namespace
}  // namespace quillmark
