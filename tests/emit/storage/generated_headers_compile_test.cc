// The types header, the configuration header and the slot tables as a
// firmware build sees them: compiled with gcc and clang under strict C11 for
// every lock strategy, byte-granular and page-aware builds, internal asserts
// on and off and the extreme devices the settings accept, with a program
// whose static assertions compare the preprocessor's figures with the
// generator's and which checks the slot tables and guard macros at run time.

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "emit/layout/runtime_layout_calculator.h"
#include "emit/layout/storage_calculator.h"
#include "emit/storage/config_emitter.h"
#include "emit/storage/header_emitter.h"
#include "support/c_compiler.h"
#include "support/sample_tables.h"
#include "support/temp_dir.h"

namespace quillmark::generated_headers_compile_test {
namespace {

// One simulated device with its schema. The name appears in failure messages and, reduced to its
// letters and digits, as the test's name, so two variants must still differ after that reduction.
struct Variant {
  std::string name;
  GeneratorConfig config;
  std::vector<TableDef> tables;
};

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

std::string Num(int64_t value) { return std::to_string(value); }

// The condition is pasted twice, as the expression and inside the string literal shown on failure.
// It must therefore hold no double quote or backslash, which would end or alter the literal.
std::string StaticAssert(const std::string& condition) {
  return "_Static_assert(" + condition + ", \"" + condition + "\");\n";
}

// Compile-time comparisons of the emitted figures with the generator's own.
std::string FigureAsserts(const Variant& v) {
  const GeneratorConfig& c = v.config;
  const int64_t s = c.LogicalBlockSize();
  const int64_t n = c.LogicalBlockCount();
  const SuperblockLayout layout = RuntimeLayoutCalculator::DescribeSuperblockLayout(c, v.tables);
  const BetreeLayout tree = RuntimeLayoutCalculator::DescribeBetreeLayout(c, 4);
  // Schema version 0 still counts as one version, so the device without statements expects a
  // maximum of 1 and not empty per-version tables.
  const int64_t versions = std::max(1, c.SchemaVersion);
  std::string out;
  out += StaticAssert("QUIL_BLOCK_SIZE == " + Num(s) + "U");
  out += StaticAssert("QUIL_BLOCK_COUNT == UINT64_C(" + Num(n) + ")");
  out += StaticAssert("QUIL_PHYSICAL_BLOCK_COUNT / QUIL_BLOCKS_PER_LOGICAL == QUIL_BLOCK_COUNT");
  // 15 is the record overhead that kPrelude defines. Dividing before multiplying rounds down to
  // whole 32-bit words: s = 512 gives 497 / 4 = 124 words, or 3968 bits. At s = 536870912 the
  // figure is 4294967168, only 128 below the point where 32 bits wrap.
  out += StaticAssert("QUIL_BITMAP_CHUNK_BITS == " + Num((s - 15) / 4 * 32) + "U");
  out += StaticAssert("QUIL_BITMAP_CHUNK_COUNT == " +
                      Num(RuntimeLayoutCalculator::ComputeBitmapChunkCount(n, s)) + "U");
  // Rounds up to whole 32-bit words: 1000 blocks need 1031 / 32 = 32 words, so 128 bytes, which
  // hold 1024 bits.
  out += StaticAssert("QUIL_BITMAP_TOTAL_BYTES == " + Num((n + 31) / 32 * 4) + "U");
  // Widened before the multiplication, since eight times the byte count could wrap in 32-bit
  // arithmetic on a large device.
  out += StaticAssert("(uint64_t)QUIL_BITMAP_TOTAL_BYTES * 8U >= QUIL_BLOCK_COUNT");
  out += StaticAssert("QUIL_CACHE_BLOCKS == " + Num(std::max<int64_t>(1, c.CacheSize / s)) + "U");
  out += StaticAssert("QUIL_DISK_BLOCK_ID_BYTES == " + Num(layout.DiskBlockId.Bytes) + "U");
  out += StaticAssert("QUIL_BETREE_MAX_DEPTH == " + Num(tree.MaxDepth) + "U");
  out += StaticAssert("QUIL_BETREE_MAX_FANOUT == " + Num(tree.MaxFanout) + "U");
  out += StaticAssert("QUIL_SB_TABLE_CAPACITY == " + Num(layout.TableCapacity) + "U");
  out += StaticAssert("QUIL_SB_INDEX_CAPACITY == " + Num(layout.IndexCapacity) + "U");
  out += StaticAssert("QUIL_SB_FK_CAPACITY == " + Num(layout.FkCapacity) + "U");
  out += StaticAssert("QUIL_LEAF_COMPACT_ENTRIES_BYTES == " + Num((s / 16 + 1) * 44) + "U");
  // check.c defines QUIL_INTERNAL and evaluates what follows; in public.c the preprocessor drops
  // it, so one text serves both views.
  out += "#ifdef QUIL_INTERNAL\n";
  out += StaticAssert(
      "QUIL_RESERVED_BLOCKS == " + Num(StorageCalculator::ReservedBlocksFor(v.tables, c)) + "U");
  out += StaticAssert("QUIL_SB_MAX_SCHEMA_VERSION == " + Num(versions) + "U");
  out += StaticAssert(
      "QUIL_SCHEMA_VERSION >= 1U && QUIL_SCHEMA_VERSION <= QUIL_SB_MAX_SCHEMA_VERSION");
  out += StaticAssert("QUIL_TABLE_COUNT == " + Num(static_cast<int64_t>(v.tables.size())) + "U");
  out += StaticAssert("QUIL_BLOCK_REF_BYTES_MAX == " + Num(4 * layout.DiskBlockId.Bytes + 8) + "U");
  out += StaticAssert("QUIL_OVF_REF_SIZE == " + Num(12 + layout.DiskBlockId.Bytes) + "U");
  out += StaticAssert("QUIL_FAT_PTR_SIZE == " + Num(tree.FatPtrSize) + "U");
  out += StaticAssert("QUIL_OWNER_INDEX(3U) == 0x4003U && QUIL_OWNER_FK(1U) == 0x8001U");
  // The product of the two dimensions equals sizeof only while an entry takes one byte. The memcmp
  // lengths in SlotChecks count on the same.
  out += StaticAssert(
      "sizeof(quil_table_replicas_by_version_) == QUIL_SB_MAX_SCHEMA_VERSION * "
      "QUIL_SB_TABLE_CAPACITY");
  out += StaticAssert("QUIL_ARRAY_LEN(quil_fk_live_) == QUIL_SB_FK_CAPACITY");
  const int64_t page = c.ProgramPageSize;
  // A page counts only when it is smaller than the block. With 4096-byte pages the cap is 2048 -
  // 15 = 2033; without pages s = 16384 gives 16369 / 2 - 15 = 8169.
  const int64_t cap = page > 0 && page < s ? page / 2 - 15 : (s - 15) / 2 - 15;
  // Handed over as a macro because main makes the comparison: its argument evaluated++ has a side
  // effect and cannot stand in a static assertion.
  out += "#define EXPECTED_DIRECT_CAP " + Num(cap) + "U\n";
  out += "#endif\n";
  return out;
}

// Slot tables, checked at run time against the tables.
std::string SlotChecks(const Variant& v) {
  const SuperblockSlots slots = SuperblockSlots::FromTables(v.tables);
  std::string out;
  for (size_t k = 0; k < v.tables.size(); ++k) {
    out += "  CHECK(quil_table_live_[" + Num(k) + "] == 1U && quil_table_replicas_[" + Num(k) +
           "] == " + Num(v.tables[k].Replicas()) + "U);\n";
  }
  // Older versions are expected to show the same counts and replicas as the current slots, so
  // these checks fit schemas whose tables do not differ between versions.
  out += "  for (uint32_t ver = 0; ver < QUIL_SB_MAX_SCHEMA_VERSION; ++ver) {\n";
  out += "    CHECK(quil_sb_sizes_by_version_[ver].table_count == " + Num(slots.Tables.size()) +
         "U && quil_sb_sizes_by_version_[ver].index_count == " + Num(slots.Indexes.size()) +
         "U && quil_sb_sizes_by_version_[ver].fk_count == " + Num(slots.ForeignKeys.size()) +
         "U);\n";
  out +=
      "    CHECK(memcmp(quil_table_replicas_by_version_[ver], quil_table_replicas_, "
      "QUIL_SB_TABLE_CAPACITY) == 0);\n"
      "    CHECK(memcmp(quil_index_replicas_by_version_[ver], quil_index_replicas_, "
      "QUIL_SB_INDEX_CAPACITY) == 0);\n"
      "    CHECK(memcmp(quil_fk_replicas_by_version_[ver], quil_fk_replicas_, "
      "QUIL_SB_FK_CAPACITY) == 0);\n"
      "  }\n";
  return out;
}

// CHECK returns from the enclosing function, so it belongs in main, where the 1 becomes the exit
// status. Counting evaluated shows that the cap macro evaluates its argument exactly once. Run
// with the one argument trip, argc is 2, so the asserted argc == 7 is false on purpose: an enabled
// assert must stop the program, a disabled one must let it print.
constexpr char kCheckMain[] = R"C(
#define CHECK(c) do { if (!(c)) { printf("failed: %s\n", #c); return 1; } } while (0)

int main(int argc, char **argv) {
  int evaluated = 0;
  CHECK(QUIL_LEAF_DIRECT_PAYLOAD_CAP_(evaluated++, 2U) == EXPECTED_DIRECT_CAP);
  CHECK(evaluated == 1);
SLOT_CHECKS
#ifdef QUIL_CONCURRENT_GUARD_ENTER
  {
    uint32_t guard = 0U;
    QUIL_CONCURRENT_GUARD_ENTER(&guard);
    CHECK(guard == 1U);
    QUIL_CONCURRENT_GUARD_EXIT(&guard);
    CHECK(guard == 0U);
  }
#endif
  if (argc > 1 && strcmp(argv[1], "trip") == 0) {
    QUIL_ASSERT(argc == 7);
    printf("assert passed\n");
  }
  return 0;
}
)C";

// Replaces the first occurrence only. The marker must be present, otherwise find returns npos and
// replace throws std::out_of_range.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// The record format defines this; the headers only use it.
constexpr char kPrelude[] =
    "#define QUIL_RECORD_OVERHEAD 15U\n"
    "#include \"quil_types.h\"\n"
    "#include \"quil_config.h\"\n";

std::vector<Variant> Variants() {
  const auto device = [](int32_t block_size, int64_t block_count, int32_t page, bool asserts,
                         int32_t version) {
    GeneratorConfig config;
    config.BlockSize = block_size;
    config.BlockCount = block_count;
    // Keeps the cache at least one block large: the device with 536870912-byte blocks gets a cache
    // of that size, the others 262144 bytes.
    config.CacheSize = std::max(block_size, 262144);
    config.ProgramPageSize = page;
    config.InternalAsserts = asserts;
    config.SchemaVersion = version;
    config.SchemaChecksum = "9f86d081884c7d659a2feaa0c55ad015";
    return config;
  };
  std::vector<Variant> variants;
  // Page size and asserts change independent parts of the text, so two
  // builds of the main device cover both settings of each.
  variants.push_back({"16 KiB blocks", device(16384, 1000, 0, false, 3), test::SampleTables()});
  variants.push_back({"16 KiB blocks, 4 KiB pages, asserts", device(16384, 1000, 4096, true, 3),
                      test::SampleTables()});
  variants.push_back(
      {"512-byte blocks, 4-byte ids", device(512, 1048576, 256, true, 1), test::SampleTables()});
  variants.push_back({"largest accepted block count",
                      device(65536, GeneratorConfig::kMaxLogicalBlockCount, 0, false, 2),
                      test::SampleTables()});
  variants.push_back({"largest accepted block", device(536870912, 16, 0, true, 1), {}});
  variants.push_back({"no statements", device(4096, 64, 0, false, 0), {}});
  return variants;
}

class GeneratedHeadersTest : public testing::TestWithParam<Variant> {};

// One test per device, so that the builds run side by side.
TEST_P(GeneratedHeadersTest, CompileAndHoldTheGeneratorsFigures) {
  const auto compilers = test::CCompiler::Available();
  // Without a compiler the build loop below would have no pass, and the test would succeed without
  // compiling anything.
  ASSERT_FALSE(compilers.empty());
  const Variant& v = GetParam();
  v.config.Validate();
  {
    // The lock strategy takes no part in these texts: one build covers all four.
    std::set<std::string> texts;
    for (const LockStrategy lock :
         {LockStrategy::None, LockStrategy::Mtx, LockStrategy::Pthread, LockStrategy::Spin}) {
      GeneratorConfig config = v.config;
      config.LockStrategy = lock;
      const auto sizes = ConfigEmitter::BuildPerVersionSizes(v.tables, config.SchemaVersion);
      // The form feed joins both texts into one set entry and marks where to cut them apart again.
      // The cut is made at the first one, so the configuration header must not contain a form
      // feed.
      texts.insert(ConfigEmitter::Emit(config, v.tables, sizes) + "\f" +
                   ConfigEmitter::EmitSource(v.tables, config.SchemaVersion, sizes));
    }
    ASSERT_EQ(texts.size(), 1u) << v.name;
    const std::string& both = *texts.begin();
    const size_t split = both.find('\f');

    test::TempDir dir;
    dir.Write("quil_types.h", HeaderEmitter::EmitTypesHeader(v.tables));
    dir.Write("quil_config.h", both.substr(0, split));
    dir.Write("quil_records.c",
              "#define QUIL_INTERNAL\n" + std::string(kPrelude) + both.substr(split + 1));
    const std::string asserts = FigureAsserts(v);
    // Builds the headers without QUIL_INTERNAL; an internal name that leaks out runs into the
    // #error. Nothing calls the function: compiling it is the check, and its separate prototype
    // satisfies warnings about missing prototypes.
    dir.Write("public.c", kPrelude + asserts +
                              "#if defined(QUIL_RESERVED_BLOCKS) || defined(QUIL_ASSERT) || "
                              "defined(QUIL_INIT_MAGIC)\n#error internal text in public view\n"
                              "#endif\nint quil_public_view(void);\n"
                              "int quil_public_view(void) { return (int)QUIL_SB_ACTIVE; }\n");
    dir.Write("check.c", "#define QUIL_INTERNAL\n" + std::string(kPrelude) +
                             "#include <stdio.h>\n#include <string.h>\n" + asserts +
                             Replace(kCheckMain, "SLOT_CHECKS\n", SlotChecks(v)));
    for (const auto& compiler : compilers) {
      // Named after the compiler, so that the builds share the directory without overwriting each
      // other.
      const std::string exe = "check_" + compiler;
      const auto run = test::CCompiler::BuildAndRun(
          compiler, dir.Path(), {"check.c", "quil_records.c", "public.c"}, {}, exe);
      ASSERT_TRUE(run.Ok()) << v.name << ", " << compiler << "\n" << run.output;
      // A failed internal assertion names itself and stops the program; a
      // disabled one does nothing.
      const auto trip = test::CCompiler::Shell("cd '" + dir.Path() + "' && ./" + exe + " trip");
      if (v.config.InternalAsserts) {
        EXPECT_NE(trip.exit_code, 0) << v.name;
        // A non-zero exit code could also come from the shell or a crash, so the message must name
        // the expression and the file. The line number after it is left open.
        EXPECT_NE(trip.output.find("QUIL_ASSERT: (argc == 7) at check.c:"), std::string::npos)
            << v.name << "\n"
            << trip.output;
      } else {
        EXPECT_TRUE(trip.Ok()) << trip.output;
        EXPECT_NE(trip.output.find("assert passed"), std::string::npos) << v.name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, GeneratedHeadersTest, testing::ValuesIn(Variants()),
                         [](const testing::TestParamInfo<Variant>& info) {
                           // GoogleTest takes only letters, digits and underscores in a
                           // parameter's name, so spaces, commas and hyphens go: "512-byte blocks,
                           // 4-byte ids" becomes 512byteblocks4byteids.
                           std::string name;
                           for (const char ch : info.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

}  // namespace
}  // namespace quillmark::generated_headers_compile_test
