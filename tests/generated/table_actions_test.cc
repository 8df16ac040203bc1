// What the table code does beside the row operations, on the RAM flash
// simulator against the emitted runtime (tests/generated/c/table_action_checks.c):
// the rebuild of every derived tree from its table and the wrappers that run
// one operation in a transaction of their own.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/model/schema_model.h"
#include "generated/runtime_build.h"

namespace quillmark::table_actions_test {
namespace {

using test::RuntimeBuild;

// parent: a unique and a non-unique index (repeated and NULL scores).
// child: two references to parent, one CASCADE, one SET NULL, and an index.
// grandchild: a second level of CASCADE. keeper: RESTRICT, later in model
// order than child. node: a table that references itself under CASCADE.
// folder: one that references itself under SET NULL, indexed on that column,
// with bodies long enough for overflow chains. k_*: the primary-key types the
// others lack. pad, crumb: fillers for a full device. blob: rows in overflow
// chains, for a chain that loops. label: references itself under SET NULL
// with the column in a unique index. tag: the same beside a CASCADE
// reference to itself, so that one delete rewrites rows and removes others.
constexpr const char* kSchema = R"(
CREATE TABLE parent (
    id    uint32 PRIMARY KEY,
    name  char[6] NOT NULL,
    score int32
) REPLICAS 2;
CREATE UNIQUE INDEX ux_parent_name ON parent (name);
CREATE INDEX ix_parent_score ON parent (score);
CREATE TABLE child (
    id        int32 PRIMARY KEY,
    parent_id uint32 REFERENCES parent(id) ON DELETE CASCADE,
    alt_id    uint32 REFERENCES parent(id) ON DELETE SET NULL,
    v         int16
) REPLICAS 1;
CREATE INDEX ix_child_v ON child (v);
CREATE TABLE grandchild (
    id       uint16 PRIMARY KEY,
    child_id int32 NOT NULL REFERENCES child(id) ON DELETE CASCADE
) REPLICAS 1;
CREATE TABLE keeper (
    id        uint8 PRIMARY KEY,
    parent_id uint32 REFERENCES parent(id) ON DELETE RESTRICT
) REPLICAS 1;
CREATE TABLE node (
    id  int64 PRIMARY KEY,
    up  int64 REFERENCES node(id) ON DELETE CASCADE,
    tag uint16 NOT NULL
) REPLICAS 2;
CREATE INDEX ix_node_tag ON node (tag);
CREATE TABLE folder (
    id   uint16 PRIMARY KEY,
    up   uint16 REFERENCES folder(id) ON DELETE SET NULL,
    body varbinary(2400)
) REPLICAS 1;
CREATE INDEX ix_folder_up ON folder (up);
CREATE TABLE k_i8 (id int8 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE TABLE k_i16 (id int16 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE TABLE k_u64 (id uint64 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE TABLE pad (id uint32 PRIMARY KEY, body char[1500] NOT NULL) REPLICAS 1;
CREATE TABLE crumb (id uint32 PRIMARY KEY) REPLICAS 1;
CREATE TABLE blob (id uint32 PRIMARY KEY, v uint16 NOT NULL, data varbinary(6000)) REPLICAS 1;
CREATE INDEX ix_blob_v ON blob (v);
CREATE TABLE label (
    id   uint16 PRIMARY KEY,
    up   uint16 REFERENCES label(id) ON DELETE SET NULL,
    name char[4] NOT NULL
) REPLICAS 1;
CREATE UNIQUE INDEX ux_label_name_up ON label (name, up);
CREATE TABLE tag (
    id   uint16 PRIMARY KEY,
    up   uint16 REFERENCES tag(id) ON DELETE CASCADE,
    ref  uint16 REFERENCES tag(id) ON DELETE SET NULL,
    name char[2] NOT NULL
) REPLICAS 1;
CREATE UNIQUE INDEX ux_tag_name_ref ON tag (name, ref);
)";

// The checks compare SET NULL and unique keys with SQLite.
RuntimeBuild::Program Checks(std::vector<std::string> extra_flags = {}) {
  return {.checks = "table_action_checks.c",
          .model = SchemaModel::Build(kSchema),
          .logical_blocks = 256,
          .extra_flags = std::move(extra_flags),
          .extra_sources = {"-Wl,--no-as-needed", "-lsqlite3"}};
}

void RunGroups(const RuntimeBuild::Variant& v, const std::vector<std::string>& groups) {
  RuntimeBuild::RunGroups(v, Checks(), groups);
}

// Every lock strategy, both page variants, gcc and clang.
TEST(TableActionsTest, RebuildsWrappersOnDeleteAndRepair) {
  const std::vector<std::string> groups = {"rebuilds", "wrappers", "ondelete", "repair", "cuts"};
  RunGroups({LockStrategy::Mtx, 0, false, 4096, true}, groups);
  RunGroups({LockStrategy::None, 512, true, 4096, false}, groups);
  RunGroups({LockStrategy::Pthread, 0, true, 1024, false}, {"wrappers"});
  RunGroups({LockStrategy::Spin, 512, false, 4096, false}, {"wrappers"});
}

// The deepest chain of deletes the bound allows runs on a thread whose
// stack is the --max-stack budget, unoptimised and without sanitizers: the
// build the budget is stated for.
TEST(TableActionsTest, DeepestChainFitsTheStackBudget) {
  RuntimeBuild::RunGroups({LockStrategy::Mtx, 0, false, 4096, false},
                          Checks({"-O0", "-fno-sanitize=all", "-DQUIL_TEST_MAX_STACK=65536"}),
                          {"stack"});
}

}  // namespace
}  // namespace quillmark::table_actions_test
