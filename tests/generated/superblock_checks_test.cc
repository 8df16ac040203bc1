// The superblock codec, its persistence in the ring and the bitmap chunks,
// compiled from the emitted runtime text
// and run on the RAM flash simulator (tests/generated/c/superblock_checks.c),
// under the address and undefined-behaviour sanitizers, and the thread
// sanitizer where readers run beside the writer.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/model/schema_model.h"
#include "generated/runtime_build.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::superblock_checks_test {
namespace {

using test::CCompiler;
using test::RuntimeBuild;
using test::TempDir;

// Slots of every kind, replica counts 1, 3 and 4, several schema versions.
constexpr std::string_view kSchema = R"(CREATE TABLE owner (
    id uint16 PRIMARY KEY,
    name char[8] UNIQUE
) REPLICAS 3;
CREATE TABLE item (
    id uint32 PRIMARY KEY,
    owner_id uint16 REFERENCES owner(id),
    kind uint8
) REPLICAS 1;
CREATE INDEX ix_item_kind ON item (kind);
CREATE TABLE note (
    id uint64 PRIMARY KEY,
    item_id uint32 REFERENCES item(id) ON DELETE CASCADE,
    owner_id uint16 REFERENCES owner(id)
) REPLICAS 4;
)";

// Enough four-replica tables that a delta changing every field outgrows its
// buffer, while the full image still fits a ring block.
std::string WideSchema() {
  std::string text;
  for (int t = 0; t < 60; ++t) {
    text += "CREATE TABLE t" + std::to_string(t) + " (id uint32 PRIMARY KEY) REPLICAS 4;\n";
  }
  return text;
}

struct Build {
  std::string schema;
  int64_t logical_blocks;
  LockStrategy lock = LockStrategy::Mtx;
  int32_t page_size = 0;
  bool asserts = false;
  int32_t block_size = 4096;  // below 4096, several erase blocks make one logical block
  bool clang_too = true;
};

// The suite's own sanitizers in its sanitizer build, where the thread
// sanitizer cannot join them; those of that build otherwise, so that the
// two runs compile the program alike and share the compile.
std::vector<std::string> SanitizerFlags(bool threads) {
  if (threads && QUIL_SANITIZE) return {};
  if (threads) return {"-fsanitize=thread"};
  return {"-fsanitize=address,undefined", "-fno-sanitize-recover=undefined",
          "-fno-omit-frame-pointer"};
}

// Table slot 0 of version 1 gets no replica count, as a later generator may
// write for a table that version lacks; the codec must store one replica id.
std::string WithoutReplicasInFirstSlot(std::string records) {
  const size_t table = records.find("quil_table_replicas_by_version_[");
  const size_t row = records.find("/* v1 */ { ", table);
  if (table == std::string::npos || row == std::string::npos) return records;
  const size_t value = row + std::string_view("/* v1 */ { ").size();
  const size_t end = records.find('U', value);
  return records.replace(value, end - value, "0");
}

// Builds the runtime checks' translation unit over superblock_checks.c and
// runs the groups with every compiler (clang where the build asks for it).
void BuildAndRun(const Build& b, const std::vector<std::string>& groups, bool threads,
                 const std::string& label) {
  const SchemaModel model = SchemaModel::Build(b.schema);
  GeneratorConfig config =
      RuntimeBuild::Config(model, b.lock, b.page_size, b.asserts, b.block_size, b.logical_blocks);
  config.CacheSize = 4 * 4096;
  TempDir dir;
  RuntimeBuild::Write(dir, model, config, "superblock_checks.c");
  dir.Write("quil_records.c", WithoutReplicasInFirstSlot(dir.Read("quil_records.c")));
  std::vector<std::string> flags = SanitizerFlags(threads);
  if (b.asserts) flags.push_back("-DQUIL_TEST_ASSERTS");
  // Both runs of the suite build the same programs with the same
  // sanitizers, so the sanitizer run replays the plain run's results:
  // gcc for every build, clang where the build asks for it.
  for (const std::string compiler : {"gcc", "clang"}) {
    if (!CCompiler::Installed(compiler) || (compiler == "clang" && !b.clang_too)) continue;
    const auto result = RuntimeBuild::Run(compiler, dir, flags, groups);
    EXPECT_TRUE(result.Ok()) << compiler << " " << label << "\n" << result.output;
  }
}

const std::vector<std::string> kDeviceGroups = {"codec", "zero-replica-slot", "write", "faults",
                                                "read", "sweep"};

TEST(SuperblockChecksTest, CodecWithFourByteBlockIds) {
  BuildAndRun({std::string(kSchema), 70000}, {"codec", "zero-replica-slot"}, false, "4-byte ids");
}

TEST(SuperblockChecksTest, DeltaWiderThanItsBufferGoesAsFullImage) {
  BuildAndRun({WideSchema(), 512}, {"codec", "overflow"}, false, "60 tables");
}

// Every lock strategy, both page variants, both assert settings and erase
// blocks smaller than a logical block; clang sees both page variants.
TEST(SuperblockChecksTest, PersistenceFaultsAndPowerCutsOnTheSimulator) {
  const Build builds[] = {
      {std::string(kSchema), 512, LockStrategy::Mtx, 0, false, 4096},
      {std::string(kSchema), 512, LockStrategy::None, 512, true, 4096, false},
      {std::string(kSchema), 512, LockStrategy::Pthread, 0, true, 1024, false},
      {std::string(kSchema), 512, LockStrategy::Spin, 512, false, 1024},
  };
  for (const Build& b : builds) {
    BuildAndRun(b, kDeviceGroups, false,
                "lock " + std::to_string(static_cast<int>(b.lock)) + " page " +
                    std::to_string(b.page_size));
  }
}

// The thread sanitizer follows pthread mutexes and spin words, not the C11
// mutex that glibc builds without the calls it intercepts.
TEST(SuperblockChecksTest, ReadersBesideChunkPersistence) {
  for (LockStrategy lock : {LockStrategy::Pthread, LockStrategy::Spin}) {
    BuildAndRun({std::string(kSchema), 512, lock, 0, false, 4096}, {"threads"}, true,
                "lock " + std::to_string(static_cast<int>(lock)));
  }
}

}  // namespace
}  // namespace quillmark::superblock_checks_test
