// How the generated database spends flash, on the RAM flash simulator
// (tests/generated/c/wear_checks.c): a transaction that rewrites many rows
// reuses the blocks it replaced itself, rows written in key order take
// updates in place, restarts wear the whole superblock ring and one-row
// commits write it once each, and the rows deleted from a full device make
// room for as many new ones.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "generated/runtime_build.h"

namespace quillmark::wear_checks_test {
namespace {

using test::RuntimeBuild;

// reading: rows of a device, with a unique and a plain index and a foreign
// key under CASCADE. pad: rows of 1,500 bytes that take up free blocks. ev:
// plain rows of one replica; log: an event log of two replicas with an
// index by source and time.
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
CREATE TABLE ev (
    id   uint32 PRIMARY KEY,
    a    uint32 NOT NULL,
    b    uint32 NOT NULL,
    note char[20] NOT NULL
) REPLICAS 1;
CREATE TABLE log (
    id     uint32 PRIMARY KEY,
    source uint16 NOT NULL,
    at     uint32 NOT NULL,
    value  int32 NOT NULL
) REPLICAS 2;
CREATE INDEX ix_log_at ON log (source, at);
)";

void RunGroups(const RuntimeBuild::Variant& v, const std::vector<std::string>& groups,
               int64_t logical_blocks, const std::vector<std::string>& flags = {}) {
  RuntimeBuild::RunGroups(v,
                          {.checks = "wear_checks.c",
                           .model = SchemaModel::Build(kSchema),
                           .logical_blocks = logical_blocks,
                           .extra_flags = flags},
                          groups);
}

// Both page variants, on blocks of 4 KiB.
TEST(WearChecksTest, RewritesReuseTheirBlocksAndRestartsWearTheWholeRing) {
  RunGroups({LockStrategy::Mtx, 0, true, 4096, true}, {"rewrites", "ring"}, 512);
  RunGroups({LockStrategy::None, 512, false, 4096, false}, {"rewrites", "ring"}, 512);
}

// Both page variants: a ring record takes some hundred bytes of a block, or
// a page.
TEST(WearChecksTest, OneRowCommitsThatMoveAnIndexKeyWriteTheRingOnce) {
  RunGroups({LockStrategy::Mtx, 0, true, 4096, true}, {"commits"}, 512);
  RunGroups({LockStrategy::None, 512, false, 4096, false}, {"commits"}, 512);
}

// Byte-granular only: a page-aware commit takes pages of its own.
TEST(WearChecksTest, RowsWrittenInKeyOrderTakeUpdatesInPlace) {
  RunGroups({LockStrategy::Mtx, 0, true, 4096, false}, {"updates"}, 512);
}

// A device of 256 blocks of 4 KiB, filled until it is full.
TEST(WearChecksTest, DeletesGiveTheirSpaceBack) {
  RunGroups({LockStrategy::Mtx, 0, true, 4096, false}, {"space"}, 256);
  RunGroups({LockStrategy::None, 512, false, 4096, false}, {"space"}, 256);
}

// A marker write that fails on a block of one replica, on 512 blocks of
// 4 KiB, in both page variants: after updates, after a delete that emptied
// a leaf or the whole table, and where the part goes on failing, so that the
// commit stays unfinished while readers see it.
TEST(WearChecksTest, AFailedMarkerIsFinishedByATransactionOfItsOwn) {
  RunGroups({LockStrategy::Mtx, 0, true, 4096, false}, {"marker"}, 512);
  RunGroups({LockStrategy::None, 512, false, 4096, false}, {"marker"}, 512);
}

}  // namespace
}  // namespace quillmark::wear_checks_test
