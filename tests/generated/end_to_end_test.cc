// The generated database end to end, built as an application builds it:
// the ten generated files compiled strictly into a library per settings, the
// check program tests/generated/c/end_to_end_checks.c linked against it and
// the RAM flash simulator. The program formats, writes about forty
// transactions over ten trees, reads them back, reboots and opens the device
// again; the power is cut at a seeded sample of its programs and erases, and
// at every one of them when QUIL_FULL_SWEEP=1 is set (long: see the README).
// Each example schema is built the same way and used as an application uses
// it (tests/generated/c/example_checks.c).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "emit/output/c_emitter.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::end_to_end_test {
namespace {

using test::CCompiler;
using test::CompileResult;
using test::TempDir;

// Ten trees: five tables of one and of two replicas, the first one's row
// size allowing overflow chains, and five index trees, of two replicas: the
// program writes rows of its own into them, not entries its tables give,
// and an index tree of one replica whose block a cut tore answers
// QUIL_ERR_CORRUPT_NEEDS_REPAIR until the repair rebuilds it from its table.
constexpr const char* kSchema = R"(
CREATE TABLE t0 (id uint32 PRIMARY KEY, v uint32, body varbinary(6000)) REPLICAS 1;
CREATE TABLE t1 (id uint32 PRIMARY KEY, v uint32) REPLICAS 2;
CREATE TABLE t2 (id uint32 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE TABLE t3 (id uint32 PRIMARY KEY, v uint32) REPLICAS 2;
CREATE TABLE t4 (id uint32 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE INDEX ix_t1_v ON t1 (v);
CREATE INDEX ix_t1_v_id ON t1 (v, id);
CREATE INDEX ix_t3_v ON t3 (v);
CREATE INDEX ix_t3_v_id ON t3 (v, id);
CREATE INDEX ix_t1_id_v ON t1 (id, v);
)";

constexpr const char* kGeneratedSources[] = {"quil_block.c",  "quil_records.c", "quil_runtime.c",
                                             "quil_tables.c", "quil_indexes.c", "quil_queries.c"};

struct Settings {
  LockStrategy lock;
  int32_t page_size;
  bool asserts;
  int32_t block_size;  // below 4096, several erase blocks make one logical block
  std::string compiler;
  bool long_run = false;  // -O1: a sweep that runs long
  // A sweep of power cuts or faults: under the sanitizers, gcc's code runs
  // its many runs about half again as fast as clang's unoptimised, and gcc
  // compiles it at -O1 faster, so it keeps the compiler it names there.
  bool sweep = false;

  std::string Name() const {
    const char* locks[] = {"none", "mtx", "pthread", "spin"};
    return compiler + "_" + locks[static_cast<int>(lock)] + "_page" + std::to_string(page_size) +
           "_block" + std::to_string(block_size) + (asserts ? "_asserts" : "");
  }
};

// What a check program is built from beyond its settings: the schema, the
// program's source under tests/generated/c and the macros it is compiled
// with.
struct Checks {
  std::string name = "end_to_end_checks";
  std::string schema = kSchema;
  std::vector<std::string> defines = {};
  int64_t blocks = 1024;  // logical blocks of the device
  // Compiler flags for the library and the program alike.
  std::vector<std::string> flags = {};
};

// The check program of one settings, generated and compiled once into its
// own folder of dir; Run starts it as often as a test needs.
class Program {
 public:
  Program(const TempDir& dir, const Settings& settings, const Checks& checks = {})
      : settings_(settings), checks_(checks) {
    if (!settings.sweep) settings_.compiler = CCompiler::Named(settings.compiler);
    const std::string sub = settings_.Name() + (checks.defines.empty() ? "" : "_" + checks.defines[0]) +
                            (checks.blocks == 1024 ? "" : "_" + std::to_string(checks.blocks)) +
                            (checks.flags.empty() ? "" : "_flags");
    folder_ = dir.Path() + "/" + sub;
    const SchemaModel model = SchemaModel::Build(checks.schema);
    GeneratorConfig config;
    config.BlockSize = settings.block_size;
    config.BlockCount = checks.blocks * (settings.block_size < 4096 ? 4096 / settings.block_size : 1);
    config.CacheSize = 65536;
    config.ProgramPageSize = settings.page_size;
    config.LockStrategy = settings.lock;
    config.InternalAsserts = settings.asserts;
    config.SchemaVersion = model.Version();
    config.SchemaChecksum = std::string(64, '0');
    CCompiler::Shell("mkdir -p '" + folder_ + "'");
    const auto write = [&](const std::string& name, const std::string& text) {
      dir.Write(sub + "/" + name, text);
    };
    for (const auto& file : CEmitter::BuildFiles(model, config)) write(file.Name, file.Text);
    built_ = BuildLibrary() && Link();
  }

  bool Built() const { return built_; }
  const std::string& Output() const { return output_; }

  CompileResult Run(const std::vector<std::string>& args) const {
    std::string command = "cd '" + folder_ + "' && ./" + checks_.name;
    for (const auto& arg : args) command += " " + arg;
    return CCompiler::Shell(command);
  }

 private:
  // A long sweep runs at -O1. A program run once or twice compiles
  // unoptimised under the sanitizers, where -O1 would double its compile,
  // and with Clang, which finds every warning before it optimises; GCC finds
  // some only while it optimises, so the plain build keeps -O1 there.
  std::string Optimisation() const {
    const bool optimised = settings_.long_run || (!QUIL_SANITIZE && settings_.compiler == "gcc");
    return optimised ? "-O1" : "-O0";
  }

  // The library's flags: the sanitizers and what comes with them in the
  // sanitizer build, as BuildAndRun gives the program it links.
  std::vector<std::string> Flags() const {
    std::vector<std::string> flags = {Optimisation(), "-I."};
    for (const auto& flag : checks_.flags) flags.push_back(flag);
    return CCompiler::WithSanitizerFlags(flags);
  }

  // Every generated file compiled strictly into one library. The row
  // packing of quil_tables.c has no caller before the row insert, and
  // quil_runtime.c declares repair functions that later work defines.
  bool BuildLibrary() {
    std::string objects;
    for (const char* source : kGeneratedSources) {
      std::vector<std::string> flags = Flags();
      const std::string name = source;
      if (name == "quil_tables.c" || name == "quil_runtime.c") {
        flags.push_back("-Wno-unused-function");
      }
      const CompileResult compiled = CCompiler::Compile(settings_.compiler, folder_, {name}, flags);
      if (!compiled.Ok()) {
        output_ = compiled.output;
        return false;
      }
      objects += " '" + name + "." + settings_.compiler + ".o'";
    }
    const CompileResult archived =
        CCompiler::Shell("cd '" + folder_ + "' && ar rcs libquil_db.a" + objects);
    output_ = archived.output;
    return archived.Ok();
  }

  bool Link() {
    const std::string tests = QUIL_TEST_DIR;
    std::vector<std::string> flags = {Optimisation(), "-I.", "-I" + tests};
    for (const auto& define : checks_.defines) flags.push_back("-D" + define);
    for (const auto& flag : checks_.flags) flags.push_back(flag);
    // BuildAndRun adds the sanitizers itself; the run here prints the usage.
    const CompileResult built =
        CCompiler::BuildAndRun(settings_.compiler, folder_,
                               {tests + "/generated/c/" + checks_.name + ".c",
                                tests + "/support/flash_sim.c",
                                "libquil_db.a"},
                               flags, checks_.name, {"help"});
    output_ = built.output;
    return built.Ok();
  }

  Settings settings_;
  Checks checks_;
  std::string folder_;
  std::string output_;
  bool built_ = false;
};

bool FullSweep() {
  const char* full = std::getenv("QUIL_FULL_SWEEP");
  return full != nullptr && std::string(full) == "1";
}

// Sampled cut points per simulator mode; the sanitizer run of the suite
// takes half as many.
std::string Cuts(int sampled) {
  if (FullSweep()) return "all";
  return std::to_string(QUIL_SANITIZE ? sampled / 2 : sampled);
}

void ExpectRun(const Program& program, const std::string& what,
               const std::vector<std::string>& args) {
  const CompileResult run = program.Run(args);
  EXPECT_TRUE(run.Ok()) << what << ":\n" << run.output;
}

bool HaveClang() { return CCompiler::Installed("clang"); }

// Format, write, read, reboot, open and read again, five more transactions
// and a reopen. With the builds of the power-cut tests below, every lock
// strategy meets both page variants.
TEST(EndToEndTest, EveryLockStrategyAndPageSize) {
  TempDir dir;
  const std::vector<Settings> settings = {
      {LockStrategy::None, 256, false, 4096, "gcc"},
      {LockStrategy::Pthread, 0, false, 1024, "gcc"},
      {LockStrategy::Spin, 0, true, 4096, "gcc"},
      {LockStrategy::Spin, 256, false, 1024, "gcc"},
      {LockStrategy::Pthread, 256, true, 4096, "clang"},
  };
  for (const Settings& s : settings) {
    if (s.compiler == "clang" && !HaveClang()) continue;
    const Program program(dir, s);
    ASSERT_TRUE(program.Built()) << s.Name() << ":\n" << program.Output();
    ExpectRun(program, s.Name(), {"basic"});
  }
}

// What every power-cut test of one build runs: the workload uncut, checking
// that it reaches what it is for (splits, compactions, chains, ring
// rotations, a chunk persistence, a rolled-back split, a transaction over
// every tree); cuts at a sample of its programs and erases in each simulator
// mode; a recovery cut again at every write; format over an older database.
void PowerCuts(Settings s, const std::vector<std::string>& modes, int cuts, bool window = false) {
  TempDir dir;
  // Under the sanitizers, which cut at half the points and leave the window
  // out, the runs take less than -O1 adds to the compile.
  s.long_run = !QUIL_SANITIZE;
  s.sweep = true;
  const Program program(dir, s);
  ASSERT_TRUE(program.Built()) << s.Name() << ":\n" << program.Output();
  ExpectRun(program, s.Name() + " coverage", {"coverage", modes.front()});
  for (const std::string& mode : modes) {
    ExpectRun(program, s.Name() + " sweep " + mode, {"sweep", mode, Cuts(cuts)});
  }
  // The sanitizer run of the suite leaves the window to the run without.
  if (window && !FullSweep() && !QUIL_SANITIZE) {
    ExpectRun(program, s.Name() + " window", {"sweep", modes.back(), "window"});
  }
  ExpectRun(program, s.Name() + " double cuts", {"double", modes.back(), "4"});
  ExpectRun(program, s.Name() + " format", {"format", modes.back()});
}

// Byte-granular builds on the simulator in RAM and NOR mode.
TEST(EndToEndTest, PowerCutsByteGranular) {
  PowerCuts({LockStrategy::Mtx, 0, false, 4096, "gcc"}, {"ram", "nor"}, 24);
}

// Page-aware builds on the strict page-mode simulator. This build is also
// cut at every program and erase of the transaction that writes every tree.
TEST(EndToEndTest, PowerCutsPageAware) {
  PowerCuts({LockStrategy::Mtx, 256, true, 4096, "gcc"}, {"page"}, 40, true);
}

TEST(EndToEndTest, PowerCutsWithClang) {
  if (!HaveClang()) GTEST_SKIP() << "clang is not installed";
  PowerCuts({LockStrategy::None, 0, true, 4096, "clang"}, {"nor"}, 12);
}

std::string ReadExample(const std::string& name) {
  std::ifstream in(std::string(QUIL_SOURCE_DIR) + "/examples/" + name + ".quil");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An example schema as an application uses it (tests/generated/c/
// example_checks.c): rows in and out through the table functions, the
// wrappers and the schema's queries, deletes with its ON DELETE actions, and
// everything again after the device reboots. One build by gcc and one by
// clang per example; the three examples' builds between them meet every
// lock strategy and both page variants.
void RunExample(const std::string& name, const std::string& define,
                const std::vector<Settings>& settings) {
  TempDir dir;
  const Checks checks{"example_checks", ReadExample(name), {define}};
  for (const Settings& s : settings) {
    if (s.compiler == "clang" && !HaveClang()) continue;
    const Program program(dir, s, checks);
    ASSERT_TRUE(program.Built()) << name << " " << s.Name() << ":\n" << program.Output();
    ExpectRun(program, name + " " + s.Name(), {});
  }
}

TEST(EndToEndTest, InventoryAsAnApplicationUsesIt) {
  RunExample("inventory", "EXAMPLE_INVENTORY",
             {{LockStrategy::None, 256, false, 4096, "gcc"}, {LockStrategy::Mtx, 0, true, 4096, "clang"}});
}

TEST(EndToEndTest, SensorLogAsAnApplicationUsesIt) {
  RunExample("sensor_log", "EXAMPLE_SENSOR_LOG",
             {{LockStrategy::Pthread, 0, false, 4096, "gcc"}, {LockStrategy::Spin, 256, false, 1024, "clang"}});
}

TEST(EndToEndTest, SettingsStoreAsAnApplicationUsesIt) {
  RunExample("settings_store", "EXAMPLE_SETTINGS_STORE",
             {{LockStrategy::Spin, 0, true, 1024, "gcc"}, {LockStrategy::Pthread, 256, false, 4096, "clang"}});
}

// A data logger's samples: two indexes and a foreign key to the batch of
// consecutive samples each belongs to; notes of one replica take a device's
// last blocks one at a time (tests/generated/c/full_device_checks.c).
constexpr const char* kFullDeviceSchema = R"(
CREATE TABLE batch (id uint16 PRIMARY KEY, name char[12] NOT NULL);
CREATE TABLE note (id uint32 PRIMARY KEY, body char[200] NOT NULL) REPLICAS 1;
CREATE TABLE sample (
    id       uint32 PRIMARY KEY,
    batch_id uint16 NOT NULL REFERENCES batch(id) ON DELETE CASCADE,
    at       uint32 NOT NULL,
    channel  uint8 NOT NULL,
    value    int32
);
CREATE INDEX ix_sample_at ON sample (at);
CREATE INDEX ix_sample_channel ON sample (channel, at);
QUERY purge_before
    DELETE FROM sample WHERE at < @cutoff uint32;
QUERY drop_batches_to
    DELETE FROM batch WHERE id <= @last uint16;
QUERY samples_from
    SELECT id FROM sample WHERE at >= @from uint32;
QUERY samples_of_channel
    SELECT id FROM sample WHERE channel = @channel uint8;
)";

// A device filled until inserts fail, of 256 and of 1,024 blocks, byte-
// granular and with 512-byte pages: the oldest quarter of the samples goes
// in one transaction, through the named DELETE round after round of a
// rolling log, and through the CASCADE of their batches; a repair cycle
// finds nothing to mend. On 1,024 blocks a delete spread over every leaf is
// refused without a trace, and repairs of a lost leaf take the reserve.
// Under the sanitizers the 1,024-block builds run the refusal alone: the
// other groups run the same code on the 256-block devices, and four times
// the rows would take the most of any test of that run.
TEST(EndToEndTest, FullDevicesDeleteTheirOldestQuarter) {
  TempDir dir;
  const struct {
    Settings settings;
    int64_t blocks;
  } builds[] = {
      {{LockStrategy::Mtx, 0, false, 4096, "gcc"}, 256},
      {{LockStrategy::Mtx, 512, false, 4096, "gcc"}, 256},
      {{LockStrategy::Pthread, 0, false, 4096, "gcc"}, 1024},
      {{LockStrategy::Spin, 512, false, 4096, "gcc"}, 1024},
  };
  for (const auto& b : builds) {
    Settings s = b.settings;
    // The 1,024-block builds that run the refusal alone under the
    // sanitizers run it in less than -O1 adds to their compile.
    s.long_run = b.blocks == 256 || !QUIL_SANITIZE;
    s.sweep = true;
    const Program program(dir, s, {"full_device_checks", kFullDeviceSchema, {}, b.blocks});
    const std::string name = s.Name() + "_" + std::to_string(b.blocks);
    ASSERT_TRUE(program.Built()) << name << ":\n" << program.Output();
    if (b.blocks == 256 || !QUIL_SANITIZE) {
      for (const char* group : {"roll", "cascade", "repair"}) ExpectRun(program, name + " " + group, {group});
    }
    if (b.blocks == 1024) ExpectRun(program, name + " refusal", {"refusal"});
  }
}

// One group of the full-device program over one purge of a full device's
// oldest quarter, in both page variants; the programs are those of the
// 256-block builds above.
void OverAFullDevicesPurge(const std::string& group) {
  TempDir dir;
  for (const int32_t page : {0, 512}) {
    Settings s{LockStrategy::Mtx, page, false, 4096, "gcc"};
    s.long_run = true;
    s.sweep = true;
    const Program program(dir, s, {"full_device_checks", kFullDeviceSchema, {}, 256});
    ASSERT_TRUE(program.Built()) << s.Name() << ":\n" << program.Output();
    ExpectRun(program, s.Name() + " " + group, {group, Cuts(24)});
  }
}

// The power cut at a sample of the programs and erases of the purge, every
// one with QUIL_FULL_SWEEP=1: after the reboot the purge is whole or absent
// and the device takes it and new rows.
TEST(EndToEndTest, PowerCutsOverAFullDevicesPurge) { OverAFullDevicesPurge("sweep"); }

// A run of failed programs and erases in a row, as a part that wears out
// gives them, from a seeded sample of the programs and erases of one purge
// of a full device's oldest quarter (every one with QUIL_FULL_SWEEP=1): the
// purge commits or changes nothing, a repair cycle succeeds, and the purge
// goes through when tried again unless the retired blocks left too little
// room for it.
TEST(EndToEndTest, FailedWritesInARowInAFullDevicesPurge) { OverAFullDevicesPurge("faults"); }

// A device log (tests/generated/c/write_fault_checks.c): devices of two
// copies with a unique name, settings of three, samples of one (or as many
// as given) with an index and a foreign key ON DELETE CASCADE, and a named
// purge; more tables and their queries where given.
std::string DeviceLogSchema(int sample_replicas = 1, const std::string& tables = "",
                            const std::string& queries = "") {
  return R"(
CREATE TABLE device (id uint16 PRIMARY KEY, name char[12] NOT NULL, fw uint32 NOT NULL) REPLICAS 2;
CREATE UNIQUE INDEX ux_device_name ON device (name);
CREATE TABLE setting (id uint16 PRIMARY KEY, value int32 NOT NULL) REPLICAS 3;
CREATE TABLE sample (
    id        uint32 PRIMARY KEY,
    device_id uint16 NOT NULL REFERENCES device(id) ON DELETE CASCADE,
    at        uint32 NOT NULL,
    value     int32
) REPLICAS )" + std::to_string(sample_replicas) + R"(;
CREATE INDEX ix_sample_at ON sample (at);
)" + tables + R"(
QUERY purge_before
    DELETE FROM sample WHERE at < @cutoff uint32;
)" + queries;
}

// A workload of inserts, upserts, updates, purges and cascading deletes
// whose n-th program or erase fails, at a seeded sample of n in each page
// variant (every n with QUIL_FULL_SWEEP=1): once, for good from then on,
// twice a few calls apart, and once with the power cut a few calls later;
// the power cut alone, at a program or erase of a transaction, a repair or
// a boot; and the n-th read turning a bit or failing, once. A transaction
// that fails leaves every table as it was, live, after a reboot and after a
// repair, and commits when run again; no block that failed is programmed or
// erased again; after a cut the device boots to the transaction whole or
// absent, and every read answers at once, with no tree queued for a rebuild
// and no repair run; a read that goes wrong once changes nothing and is
// reported nowhere. A spin build without thread-local storage, where the
// lock cannot tell threads apart, ends every failed write as the others.
TEST(EndToEndTest, FailedProgramsAndErasesLeaveTransactionsWholeOrAbsent) {
  struct Variant {
    LockStrategy lock;
    int32_t page;
    std::vector<std::string> flags;
  };
  // Without __unix__ the configuration header knows no thread-local storage,
  // as on a microcontroller.
  const std::vector<Variant> variants = {{LockStrategy::Mtx, 0, {}},
                                         {LockStrategy::Mtx, 512, {}},
                                         {LockStrategy::Spin, 0, {"-U__unix__", "-U__unix"}}};
  // The sanitizer run watches each mode's paths at a fifth of the points.
  const std::string points = FullSweep() ? "all" : QUIL_SANITIZE ? "8" : "40";
  TempDir dir;
  for (const Variant& v : variants) {
    Settings s{v.lock, v.page, false, 4096, "gcc"};
    s.long_run = true;
    s.sweep = true;
    Checks checks{"write_fault_checks", DeviceLogSchema(), {}, 256};
    checks.flags = v.flags;
    const Program program(dir, s, checks);
    ASSERT_TRUE(program.Built()) << s.Name() << ":\n" << program.Output();
    for (const char* mode : {"once", "bad", "twice", "cut", "power", "flip", "readfail"}) {
      ExpectRun(program, s.Name() + " " + mode, {"sweep", mode, points});
    }
  }
}

// The device log of a field station: samples of two copies, and records
// (tests/generated/c/write_fault_checks.c built with RECORDS) of one copy
// with a unique index on (unit, seq), a nullable unique tag, a varbinary
// payload and a device ON DELETE SET NULL, and a named purge of their own.
constexpr const char* kFieldRecords = R"(
CREATE TABLE rec (
    id        uint32 PRIMARY KEY,
    unit      uint16 NOT NULL,
    seq       uint32 NOT NULL,
    device_id uint16 REFERENCES device(id) ON DELETE SET NULL,
    tag       char[8] UNIQUE,
    payload   varbinary(200)
) REPLICAS 1;
CREATE UNIQUE INDEX ux_rec_unit_seq ON rec (unit, seq);
)";
constexpr const char* kFieldRecordsPurge = R"(
QUERY purge_recs
    DELETE FROM rec WHERE id < @below uint32;
)";

// Lives of the device log on a device of 128 blocks that it fills and
// purges (tests/generated/c/write_fault_checks.c, "lives"): two thousand
// transactions each, with power cuts, failed programs and erases, blocks
// worn out and reads that go wrong once at seeded random steps, where they
// meet as a device in the field meets them: a cut while a failed write is
// handled, a cut or a failure in the boot after a cut, faults in the
// repairs and reboots the workload runs now and then. Every boot opens the
// device with every committed row, a cut leaves nothing for the repair, no
// row is reported lost and no tree rebuilt, every transaction commits at
// last. A few seeded lives in each page variant; QUIL_FULL_SWEEP=1 runs 120
// in each. Beside them, a part whose superblock ring wears out: commits get
// QUIL_ERR_FULL with blocks free, and a restart still opens the device.
// The field station's log lives the same lives on 2 KiB x 256 blocks
// byte-granular and on 8 KiB x 64 with 512-byte pages, writing its records
// in batches of up to forty rows and tables of one, two and three copies in
// one transaction; one life in two has a part that from some transaction
// on fails one program in a hundred and one erase in two hundred anywhere
// on the device, until the device is full, and a restart then opens it with
// every committed row. Two field lives in each of its builds, one with a
// worn part; under the sanitizers one life, in the first build.
TEST(EndToEndTest, LivesWhereFaultsMeetKeepEveryCommittedRow) {
  struct Build {
    int32_t page;
    int32_t block;
    int64_t blocks;  // logical blocks of 4096 bytes, or of the block size above it
    bool field;
    bool sanitized = true;  // run under the sanitizers too
  };
  const Build builds[] = {{0, 4096, 128, false},
                          {512, 4096, 128, false},
                          {0, 2048, 128, true},
                          {256, 2048, 128, true, false},
                          {512, 8192, 64, true, false}};
  const std::string txns = QUIL_SANITIZE && !FullSweep() ? "1000" : "2000";
  TempDir dir;
  for (const Build& b : builds) {
    if (!b.sanitized && QUIL_SANITIZE && !FullSweep()) continue;
    Settings s{LockStrategy::Mtx, b.page, false, b.block, "gcc"};
    s.long_run = true;
    const std::string schema =
        b.field ? DeviceLogSchema(2, kFieldRecords, kFieldRecordsPurge) : DeviceLogSchema();
    Checks checks{"write_fault_checks", schema, {"MAX_SAMPLES=8192U"}, b.blocks};
    if (b.field) checks.defines.push_back("RECORDS");
    const Program program(dir, s, checks);
    ASSERT_TRUE(program.Built()) << s.Name() << ":\n" << program.Output();
    const std::string lives = FullSweep() ? "120" : QUIL_SANITIZE ? "1" : b.field ? "2" : "4";
    if (b.field) {
      ExpectRun(program, s.Name() + " field lives", {"lives", "1", lives, txns, "worn"});
    } else {
      ExpectRun(program, s.Name() + " lives", {"lives", "1", lives, txns});
      ExpectRun(program, s.Name() + " worn ring", {"worn"});
    }
  }
}

}  // namespace
}  // namespace quillmark::end_to_end_test
