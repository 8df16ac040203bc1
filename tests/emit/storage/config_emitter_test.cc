/*
 * Checks the C configuration header written for a device and a set of tables. One test compares
 * the header of a small schema byte for byte; others read single macros through Macro and compare
 * them with figures derived from the device, the rows or the schema settings. Device supplies a
 * config with just the sizes set, and a test changes further fields before it calls Emit, which
 * returns the whole text. The last test covers settings for which Emit throws instead.
 */
#include "emit/storage/config_emitter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "emit/layout/generation_layout_exception.h"
#include "support/sample_tables.h"

namespace quillmark::config_emitter_test {
namespace {

using test::NotNull;
using test::Nullable;

// These are the figures of the physical device. Emit may group blocks, so QUIL_BLOCK_SIZE and
// QUIL_BLOCK_COUNT can come out different, as with the 512-byte blocks below. The default cache is
// 1 MiB, which is 64 blocks of 16 KiB.
GeneratorConfig Device(int32_t block_size, int64_t block_count, int32_t cache_size = 1048576) {
  GeneratorConfig config;
  config.BlockSize = block_size;
  config.BlockCount = block_count;
  config.CacheSize = cache_size;
  return config;
}

// The value of "#define <name> <value>" in text; "(absent)" when no such line.
std::string Macro(const std::string& text, const std::string& name) {
  std::istringstream lines(text);
  std::string line;
  // The space at the end keeps out longer names that merely begin with this one, and macros with
  // parameters. A define with nothing at all after its name therefore counts as absent.
  const std::string head = "#define " + name + " ";
  while (std::getline(lines, line)) {
    // Matching only at the start of a line passes over uses of the name inside other macros. The
    // first definition found is the one returned.
    if (line.rfind(head, 0) != 0) continue;
    // Values are padded into columns, so all spaces after the name are skipped. The rest of the
    // line comes back as it stands; of a definition continued with a backslash, that is only the
    // first line.
    const size_t start = line.find_first_not_of(' ', head.size());
    return start == std::string::npos ? "" : line.substr(start);
  }
  return "(absent)";
}

// One table without indexes or foreign keys on a 1024-block device.
constexpr char kSensorConfig[] = R"(
#include <stdint.h>

#define QUIL_MIN_LOGICAL_BLOCK_SIZE 4096U
#define QUIL_PHYSICAL_BLOCK_SIZE    4096U
#define QUIL_PHYSICAL_BLOCK_COUNT   UINT64_C(1024)
#define QUIL_BLOCKS_PER_LOGICAL     1U
#define QUIL_BLOCK_SIZE          4096U
#define QUIL_BLOCK_COUNT         UINT64_C(1024)
#define QUIL_PROGRAM_PAGE_SIZE   0U
#ifdef QUIL_INTERNAL
#define QUIL_BLOCK_PERM_BITS     10U
#define QUIL_BLOCK_PERM_STRIDE   UINT64_C(1)
#define QUIL_BLOCK_PERM_OFFSET   UINT64_C(0)
#endif /* QUIL_INTERNAL */

#ifdef QUIL_INTERNAL
#define QUIL_CACHE_SIZE          65536U
#endif /* QUIL_INTERNAL */
#define QUIL_CACHE_BLOCKS        16U

#ifdef QUIL_INTERNAL
#define QUIL_SB_TOTAL            16U
#endif /* QUIL_INTERNAL */
#define QUIL_SB_ACTIVE           2U

#define QUIL_BITMAP_CHUNK_WORDS \
    (((uint32_t)QUIL_BLOCK_SIZE - (uint32_t)QUIL_RECORD_OVERHEAD) / 4U)
#define QUIL_BITMAP_CHUNK_PAYLOAD_BYTES \
    (QUIL_BITMAP_CHUNK_WORDS * 4U)
#define QUIL_BITMAP_CHUNK_BITS \
    (QUIL_BITMAP_CHUNK_WORDS * 32U)
#define QUIL_BITMAP_CHUNK_COUNT \
    ((uint32_t)((QUIL_BLOCK_COUNT + (uint64_t)QUIL_BITMAP_CHUNK_BITS - 1U) / (uint64_t)QUIL_BITMAP_CHUNK_BITS))
#define QUIL_BITMAP_TOTAL_BYTES \
    ((((uint32_t)QUIL_BLOCK_COUNT + 31U) / 32U) * 4U)

#ifdef QUIL_INTERNAL
#define QUIL_ARRAY_LEN(a) (sizeof(a) / sizeof((a)[0]))
#endif /* QUIL_INTERNAL */

#define QUIL_TOUCHED_BLOCKS_CAPACITY 256U
#define QUIL_MARKER_STACK_COUNT      8U
#define QUIL_UNMARKED_CAPACITY       4U
#define QUIL_MAX_RECORDS_PER_BLOCK ((QUIL_BLOCK_SIZE / 15U) + 8U)
#define QUIL_MAX_MARKERS_PER_BLOCK QUIL_MAX_RECORDS_PER_BLOCK

#define QUIL_DISK_BLOCK_ID_BYTES 2U
#ifdef QUIL_INTERNAL
#define QUIL_DISK_BLOCK_ID_BITS  16U
#define QUIL_DISK_BLOCK_ID_MAX   UINT16_MAX
#endif /* QUIL_INTERNAL */
#define QUIL_BLOCK_REF_TAG_BYTES     8U
#ifdef QUIL_INTERNAL
#define QUIL_BLOCK_REF_BYTES(rc)     (((uint32_t)(rc) * (uint32_t)QUIL_DISK_BLOCK_ID_BYTES) + QUIL_BLOCK_REF_TAG_BYTES)
#define QUIL_BLOCK_REF_BYTES_MAX     (((uint32_t)QUIL_MAX_DATA_REPLICAS * (uint32_t)QUIL_DISK_BLOCK_ID_BYTES) + QUIL_BLOCK_REF_TAG_BYTES)
#define QUIL_FAT_PTR_BYTES(rc)       QUIL_BLOCK_REF_BYTES(rc)
#define QUIL_FAT_PTR_BYTES_MAX       QUIL_BLOCK_REF_BYTES_MAX
#define QUIL_OVF_REF_BYTES(rc)       (4U + QUIL_BLOCK_REF_BYTES(rc))
#define QUIL_OVF_REF_BYTES_MAX       (4U + QUIL_BLOCK_REF_BYTES_MAX)
#define QUIL_OVF_REF_SIZE            (4U + QUIL_DISK_BLOCK_ID_BYTES + QUIL_BLOCK_REF_TAG_BYTES)
#endif /* QUIL_INTERNAL */

#ifdef QUIL_INTERNAL
#define QUIL_FAT_PTR_WORDS           5U
#define QUIL_FAT_PTR_SIZE            10U
#endif /* QUIL_INTERNAL */
#define QUIL_BETREE_MAX_FANOUT       16U
#define QUIL_BETREE_MAX_PIVOT_BYTES  32U
#define QUIL_BETREE_MAX_DEPTH        12U
#define QUIL_BETREE_WALKER_PENDING_CAPACITY (QUIL_BETREE_MAX_FANOUT * QUIL_BETREE_MAX_DEPTH)
#define QUIL_MAX_OVF_CHAIN_LEN       1U
#ifdef QUIL_INTERNAL
#define QUIL_LONGEST_VALUE_BYTES     16U
#endif /* QUIL_INTERNAL */
#define QUIL_REPAIR_PENDING_DELETE_QUEUE_SIZE 4U
#define QUIL_KNOWN_CORRUPT_RING_CAP 8U

#ifdef QUIL_INTERNAL
#define QUIL_MAX_INLINE_ROW          (QUIL_BLOCK_SIZE - QUIL_BETREE_MAX_PIVOT_BYTES - 16U)

#define QUIL_LEAF_RECORD_PAYLOAD_MAX  (QUIL_BLOCK_SIZE - 2U * QUIL_RECORD_OVERHEAD)
#define QUIL_LEAF_DIRECT_PAYLOAD_CAP_(klen, rc) ((void)(klen), (void)(rc), \
    ((QUIL_PROGRAM_PAGE_SIZE > 0U && QUIL_PROGRAM_PAGE_SIZE < QUIL_BLOCK_SIZE) \
        ? (((uint32_t)QUIL_PROGRAM_PAGE_SIZE / 2U) - (uint32_t)QUIL_RECORD_OVERHEAD) \
        : ((((uint32_t)QUIL_BLOCK_SIZE - (uint32_t)QUIL_RECORD_OVERHEAD) / 2U) - (uint32_t)QUIL_RECORD_OVERHEAD)))
#endif /* QUIL_INTERNAL */

#define QUIL_LEAF_COMPACT_ENTRY_BYTES  (12U + QUIL_BETREE_MAX_PIVOT_BYTES)
#define QUIL_LEAF_COMPACT_MAX_ENTRIES  ((QUIL_BLOCK_SIZE / 16U) + 1U)
#define QUIL_LEAF_COMPACT_ENTRIES_BYTES  (QUIL_LEAF_COMPACT_MAX_ENTRIES * QUIL_LEAF_COMPACT_ENTRY_BYTES)

#ifdef QUIL_INTERNAL
#define QUIL_METADATA_BLOCKS     QUIL_SB_TOTAL
#endif /* QUIL_INTERNAL */

#ifdef QUIL_INTERNAL
#define QUIL_RESERVED_BLOCKS     56U
#endif /* QUIL_INTERNAL */

#ifdef QUIL_INTERNAL
#define QUIL_CASCADE_DEPTH_MAX   64U
#endif /* QUIL_INTERNAL */

#ifdef QUIL_INTERNAL

#define QUIL_SCHEMA_VERSION      1U
#define QUIL_SCHEMA_CHECKSUM     UINT32_C(0x01234567)

#define QUIL_ASSERT(expr) ((void)0)


#endif /* QUIL_INTERNAL */

#define QUIL_SB_TABLE_CAPACITY   1U
#define QUIL_SB_INDEX_CAPACITY   1U
#define QUIL_SB_FK_CAPACITY      1U

#ifdef QUIL_INTERNAL
#define QUIL_TABLE_COUNT         1U
#endif /* QUIL_INTERNAL */

#define QUIL_MAX_DATA_REPLICAS   4U
#ifdef QUIL_INTERNAL
#define QUIL_READ_REPAIR_ATTEMPTS 1U
#endif /* QUIL_INTERNAL */

#ifdef QUIL_INTERNAL

#define QUIL_OWNER_TABLE(slot)   ((uint16_t)(0x0000U | (uint16_t)(slot)))
#define QUIL_OWNER_INDEX(slot)   ((uint16_t)(0x4000U | (uint16_t)(slot)))
#define QUIL_OWNER_FK(slot)      ((uint16_t)(0x8000U | (uint16_t)(slot)))
#define QUIL_OWNER_SB            ((uint16_t)0xFF00U)
#define QUIL_OWNER_BITMAP        ((uint16_t)0xFF01U)
#define QUIL_OWNER_BB            ((uint16_t)0xFF02U)
#define QUIL_OWNER_UNKNOWN       ((uint16_t)0xFFFFU)

/* Table Sensor */
#define QUIL_TABLE_SENSOR_ID         0U
#define QUIL_OWNER_TABLE_SENSOR     QUIL_OWNER_TABLE(0U)
#define QUIL_TABLE_SENSOR_ROW_SIZE   2U
#define QUIL_TABLE_SENSOR_REPLICAS   1U
#define QUIL_TABLE_SENSOR_LIVE       1U

#define QUIL_MAX_INDEXES             1U

#define QUIL_MAX_FK_INDEXES          1U

#endif /* QUIL_INTERNAL */

#ifdef QUIL_INTERNAL

extern const uint8_t quil_table_live_[QUIL_SB_TABLE_CAPACITY];
extern const uint8_t quil_index_live_[QUIL_SB_INDEX_CAPACITY];
extern const uint8_t quil_fk_live_[QUIL_SB_FK_CAPACITY];
extern const uint8_t quil_table_replicas_[QUIL_SB_TABLE_CAPACITY];
extern const uint8_t quil_index_replicas_[QUIL_SB_INDEX_CAPACITY];
extern const uint8_t quil_fk_replicas_[QUIL_SB_FK_CAPACITY];
typedef struct
{
    uint32_t table_count;
    uint32_t index_count;
    uint32_t fk_count;
} quil_sb_sizes_t;

#define QUIL_SB_MAX_SCHEMA_VERSION 1U
extern const quil_sb_sizes_t quil_sb_sizes_by_version_[QUIL_SB_MAX_SCHEMA_VERSION];
extern const uint8_t quil_table_replicas_by_version_[QUIL_SB_MAX_SCHEMA_VERSION][QUIL_SB_TABLE_CAPACITY];
extern const uint8_t quil_index_replicas_by_version_[QUIL_SB_MAX_SCHEMA_VERSION][QUIL_SB_INDEX_CAPACITY];
extern const uint8_t quil_fk_replicas_by_version_[QUIL_SB_MAX_SCHEMA_VERSION][QUIL_SB_FK_CAPACITY];
uint8_t quil_sb_table_replica_count_(uint32_t schema_version, uint32_t slot);
uint8_t quil_sb_index_replica_count_(uint32_t schema_version, uint32_t slot);
uint8_t quil_sb_fk_replica_count_(uint32_t schema_version, uint32_t slot);

#endif /* QUIL_INTERNAL */

)";

TEST(ConfigEmitterTest, WholeTextOfASmallSchema) {
  // 65536 / 4096 gives the 16 cache blocks. 1024 blocks give a depth of 3 + floor(log2 1023) = 12,
  // and from that (12 + 2) * 4 = 56 reserved blocks, well under the cap of (1024 - 16) / 2 = 504.
  GeneratorConfig config = Device(4096, 1024, 65536);
  config.SchemaVersion = 1;
  // Sixteen digits go in, but only the first eight reach QUIL_SCHEMA_CHECKSUM, as 0x01234567.
  config.SchemaChecksum = "0123456789abcdef";
  const TableDef sensor("Sensor", {ColumnDef("id", QuillType::UInt16, 0, true, true)}, {}, 0, 1);
  // The raw string begins with the newline after its opening parenthesis, which Emit does not
  // write, so the comparison adds one.
  EXPECT_EQ("\n" + ConfigEmitter::Emit(config, {sensor}), kSensorConfig);
}

// Figures worked out by hand for three devices.
TEST(ConfigEmitterTest, DeviceFigures) {
  // A packed row takes at most 4 + 8 + 10000 = 10012 bytes. With an empty body 12 remain, which is
  // the minimum packed size. A 16 KiB block holds 16384 - 15 - 40 = 16329 bytes in one chunk, so
  // the chain length is 1.
  const std::vector<TableDef> blob_table = {
      TableDef("files",
               {ColumnDef("id", QuillType::UInt32, 0, true, true),
                NotNull("body", QuillType::VarBinary, 10000)},
               {}, 0, 2)};
  // The first two cases differ in how blocks are spread. 1000 is no power of two, so the stride
  // starts from 1024 / 4 = 256 and, as that shares 8 with 1000, moves to 257. The 512-byte blocks
  // are grouped by eight to reach 4096, which leaves 1048576 / 8 = 131072 = 2^17 blocks, a power
  // of two with stride 1. That count is above 65535, so block ids grow to 4 bytes.
  const struct {
    const char* name;
    GeneratorConfig config;
    std::vector<TableDef> tables;
    // Macro name and expected text. The comparison is on characters, so the U suffix and the
    // UINT64_C wrapper have to be there too.
    std::vector<std::pair<const char*, const char*>> figures;
  } cases[] = {
      {"1000 blocks of 16 KiB",
       Device(16384, 1000),
       blob_table,
       {{"QUIL_BLOCK_COUNT", "UINT64_C(1000)"},
        {"QUIL_BLOCK_PERM_BITS", "0U"},  // not a power of two: stride 257 near 1024 / 4
        {"QUIL_BLOCK_PERM_STRIDE", "UINT64_C(257)"},
        {"QUIL_CACHE_BLOCKS", "64U"},
        {"QUIL_DISK_BLOCK_ID_BYTES", "2U"},
        {"QUIL_DISK_BLOCK_ID_MAX", "UINT16_MAX"},
        {"QUIL_FAT_PTR_SIZE", "10U"},
        {"QUIL_BETREE_MAX_FANOUT", "32U"},  // ceil(sqrt(1024))
        {"QUIL_BETREE_MAX_DEPTH", "12U"},   // 3 + floor(log2 999)
        {"QUIL_RESERVED_BLOCKS", "56U"},    // (12 + 2) * 4, under (1000 - 16) / 2
        {"QUIL_MAX_OVF_CHAIN_LEN", "1U"},   // 10012 bytes of packed row in one chunk
        {"QUIL_TABLE_FILES_MIN_PACKED_SIZE", "12U"}}},
      {"512-byte blocks grouped by eight",
       Device(512, 1048576, 4096),
       {},
       {{"QUIL_PHYSICAL_BLOCK_SIZE", "512U"},
        {"QUIL_PHYSICAL_BLOCK_COUNT", "UINT64_C(1048576)"},
        {"QUIL_BLOCKS_PER_LOGICAL", "8U"},
        {"QUIL_BLOCK_SIZE", "4096U"},
        {"QUIL_BLOCK_COUNT", "UINT64_C(131072)"},
        {"QUIL_BLOCK_PERM_BITS", "17U"},  // 2^17: bit reversal
        {"QUIL_BLOCK_PERM_STRIDE", "UINT64_C(1)"},
        {"QUIL_CACHE_BLOCKS", "1U"},  // cache of one logical block
        {"QUIL_DISK_BLOCK_ID_BYTES", "4U"},
        {"QUIL_DISK_BLOCK_ID_BITS", "32U"},
        {"QUIL_FAT_PTR_SIZE", "20U"},
        {"QUIL_BETREE_MAX_FANOUT", "16U"},
        {"QUIL_BETREE_MAX_DEPTH", "19U"},  // 3 + floor(log2 131071)
        {"QUIL_RESERVED_BLOCKS", "84U"},
        {"QUIL_MAX_OVF_CHAIN_LEN", "1U"},
        {"QUIL_TABLE_COUNT", "0U"}}},
      {"20 blocks of 64 KiB, 1 KiB pages",
       [] {
         // Device sets neither the page size nor the repair attempts, so a lambda called on the
         // spot fills them in. The depth is 3 + floor(log2 19) = 7, and (7 + 2) * 4 would reserve
         // 36 blocks, more than the 20 there are; the cap lowers this to 2.
         GeneratorConfig config = Device(65536, 20, 1048576);
         config.ProgramPageSize = 1024;
         config.ReadRepairAttempts = 3;
         return config;
       }(),
       {},
       {{"QUIL_PROGRAM_PAGE_SIZE", "1024U"},
        {"QUIL_BLOCK_PERM_STRIDE", "UINT64_C(9)"},  // 32 / 4 = 8 shares 2 with 20
        {"QUIL_CACHE_BLOCKS", "16U"},
        {"QUIL_BETREE_MAX_FANOUT", "64U"},
        {"QUIL_BETREE_MAX_DEPTH", "7U"},
        {"QUIL_RESERVED_BLOCKS", "2U"},  // capped: (20 - 16) / 2
        {"QUIL_READ_REPAIR_ATTEMPTS", "3U"}}},
  };
  for (const auto& c : cases) {
    const std::string text = ConfigEmitter::Emit(c.config, c.tables);
    for (const auto& [name, value] : c.figures) {
      // EXPECT carries on after a mismatch, so one run reports the wrong figures of all devices. A
      // macro that is not written shows up as (absent).
      EXPECT_EQ(Macro(text, name), value) << c.name << ": " << name;
    }
  }
}

// The longest overflow chain bounds the repair walk's loop check; it comes
// from the longest stored value of any table, the whole row of a plain table
// included, which the boot's walk also takes to tell whether a tree's leaves
// can name chains. A chunk of a 4096-byte block holds 4096 - 15 - 40 bytes.
TEST(ConfigEmitterTest, LongestOverflowChainComesFromTheLongestStoredValue) {
  // A plain row has 16 bytes ahead of the text, though the id itself needs only 2, and the total
  // is rounded up to a multiple of 8.
  const auto plain = [](int32_t chars) {
    return TableDef("notes",
                    {ColumnDef("id", QuillType::UInt16, 0, true, true),
                     NotNull("text", QuillType::Char, chars)},
                    {}, 0, 1);
  };
  // A packed row is counted without rounding: 12 bytes plus the body at its declared maximum.
  const auto packed = [](int32_t bytes) {
    return TableDef("files",
                    {ColumnDef("id", QuillType::UInt32, 0, true, true),
                     NotNull("body", QuillType::VarBinary, bytes)},
                    {}, 0, 1);
  };
  // One chunk holds 4041 bytes. 9016 bytes need three, as two hold 8082, and 12216 need four, as
  // three hold 12123. 16 + 4025 is exactly 4041 and would still fit, so it is the rounding to 4048
  // that costs a second chunk. With no table the chain stays at 1, not 0.
  const struct {
    const char* name;
    std::vector<TableDef> tables;
    const char* chain;
    const char* longest;
  } cases[] = {
      {"no table", {}, "1U", "0U"},
      // 8 + 8 + 9000: three chunks, with no varbinary column anywhere.
      {"plain rows of 9000 bytes", {plain(9000)}, "3U", "9016U"},
      // 8 + 8 + 4024 fits one chunk; one byte more (padded to 4032) needs two.
      {"plain row of one chunk", {plain(4024)}, "1U", "4040U"},
      {"plain row one byte over", {plain(4025)}, "2U", "4048U"},
      // 4 + 8 + 12000 bytes of packed row; the plain table is shorter.
      {"longest is the packed row", {plain(100), packed(12000)}, "3U", "12012U"},
      {"longest is the plain row", {plain(12200), packed(100)}, "4U", "12216U"},
  };
  for (const auto& c : cases) {
    const std::string text = ConfigEmitter::Emit(Device(4096, 1024), c.tables);
    EXPECT_EQ(Macro(text, "QUIL_MAX_OVF_CHAIN_LEN"), c.chain) << c.name;
    // The chain length alone would hide a wrong byte count, since anything from 8083 to 12123
    // bytes gives 3.
    EXPECT_EQ(Macro(text, "QUIL_LONGEST_VALUE_BYTES"), c.longest) << c.name;
  }
}

TEST(ConfigEmitterTest, SlotMacros) {
  GeneratorConfig config = Device(16384, 1000);
  const std::string text = ConfigEmitter::Emit(config, test::SampleTables());
  // Slots are counted per kind, so the index and the foreign key are both 0. The owner macros keep
  // them apart through their high bits: slot 0 becomes 0x4000 for an index and 0x8000 for a
  // foreign key, while table slot 1 is 0x0001.
  const std::pair<const char*, const char*> figures[] = {
      {"QUIL_SB_TABLE_CAPACITY", "2U"},
      {"QUIL_SB_INDEX_CAPACITY", "1U"},
      {"QUIL_SB_FK_CAPACITY", "1U"},
      {"QUIL_TABLE_CUSTOMERS_ID", "0U"},
      {"QUIL_TABLE_CUSTOMERS_ROW_SIZE", "29U"},
      {"QUIL_TABLE_CUSTOMERS_REPLICAS", "3U"},
      {"QUIL_TABLE_CUSTOMERS_EXPECT", "1000U"},
      {"QUIL_TABLE_CUSTOMERS_MIN_PACKED_SIZE", "(absent)"},  // no varbinary
      {"QUIL_TABLE_ORDERITEMS_ID", "1U"},
      {"QUIL_OWNER_TABLE_ORDERITEMS", "QUIL_OWNER_TABLE(1U)"},
      {"QUIL_TABLE_ORDERITEMS_ROW_SIZE", "155U"},
      // 2 null bytes and every column with an empty varbinary: 155 - 100.
      {"QUIL_TABLE_ORDERITEMS_MIN_PACKED_SIZE", "55U"},
      {"QUIL_TABLE_ORDERITEMS_EXPECT", "(absent)"},  // EXPECT 0
      {"QUIL_IDX_ORDERITEMS_BYCUSTOMER", "0U"},
      {"QUIL_OWNER_INDEX_ORDERITEMS_BYCUSTOMER", "QUIL_OWNER_INDEX(0U)"},
      {"QUIL_IDX_ORDERITEMS_BYCUSTOMER_LIVE", "1U"},
      {"QUIL_FK_ORDERITEMS_CUSTOMERID", "0U"},
      {"QUIL_OWNER_FK_ORDERITEMS_CUSTOMERID", "QUIL_OWNER_FK(0U)"},
      {"QUIL_FK_ORDERITEMS_CUSTOMERID_LIVE", "1U"},
      {"QUIL_MAX_INDEXES", "1U"},
      {"QUIL_MAX_FK_INDEXES", "1U"},
      {"QUIL_SB_MAX_SCHEMA_VERSION", "1U"},
  };
  for (const auto& [name, value] : figures) EXPECT_EQ(Macro(text, name), value) << name;
  // The comment above a table's macros keeps the spelling of the schema, whereas the macro names
  // are in capitals.
  EXPECT_NE(text.find("/* Table OrderItems */\n"), std::string::npos);
}

TEST(ConfigEmitterTest, SchemaVersionAndChecksum) {
  // Only the first eight digits of a checksum count, so deadbeefcafe loses its cafe. A shorter one
  // is filled with zeros on the left, and an empty one gives 0. Version 0 is written as 1 in both
  // version macros.
  const struct {
    int32_t version;
    const char* checksum;
    const char* version_macro;
    const char* max_version;
    const char* checksum_macro;
  } cases[] = {
      {3, "deadbeefcafe", "3U", "3U", "UINT32_C(0xdeadbeef)"},
      {1, "abc", "1U", "1U", "UINT32_C(0x00000abc)"},
      // Version 0 images are refused by the generated superblock code.
      {0, "", "1U", "1U", "UINT32_C(0x00000000)"},
  };
  for (const auto& c : cases) {
    GeneratorConfig config = Device(16384, 1000);
    config.SchemaVersion = c.version;
    config.SchemaChecksum = c.checksum;
    const std::string text = ConfigEmitter::Emit(config, {});
    EXPECT_EQ(Macro(text, "QUIL_SCHEMA_VERSION"), c.version_macro) << c.version;
    EXPECT_EQ(Macro(text, "QUIL_SB_MAX_SCHEMA_VERSION"), c.max_version) << c.version;
    EXPECT_EQ(Macro(text, "QUIL_SCHEMA_CHECKSUM"), c.checksum_macro) << c.version;
  }
  // A given per-version list decides the number of versions.
  GeneratorConfig config = Device(16384, 1000);
  config.SchemaVersion = 2;
  EXPECT_EQ(Macro(ConfigEmitter::Emit(config, {}, ConfigEmitter::BuildPerVersionSizes({}, 2)),
                  "QUIL_SB_MAX_SCHEMA_VERSION"),
            "2U");
}

TEST(ConfigEmitterTest, InternalAssertsChangeOnlyTheAssertBlock) {
  GeneratorConfig config = Device(16384, 1000);
  const std::string off = ConfigEmitter::Emit(config, test::SampleTables());
  config.InternalAsserts = true;
  const std::string on = ConfigEmitter::Emit(config, test::SampleTables());
  // The block without asserts serves as the marker. What stands before and after it must be the
  // same in both texts, and whatever lies between those parts in the other text is taken as the
  // block with asserts. The end is measured from the back because the two blocks differ in length.
  const std::string off_block =
      "#define QUIL_ASSERT(expr) ((void)0)\n\n\n#endif /* QUIL_INTERNAL */\n";
  const size_t at = off.find(off_block);
  ASSERT_NE(at, std::string::npos);
  const size_t tail = off.size() - at - off_block.size();
  // Lengths are unsigned, so on.size() - tail would wrap around if on were the shorter one.
  ASSERT_GT(on.size(), tail);
  EXPECT_EQ(on.substr(0, at), off.substr(0, at));
  EXPECT_EQ(on.substr(on.size() - tail), off.substr(off.size() - tail));
  const std::string on_block = on.substr(at, on.size() - tail - at);
  EXPECT_EQ(
      on_block.rfind("#include <stdio.h>\n#include <stdlib.h>\n#define QUIL_ASSERT(expr) \\\n", 0),
      0u)
      << on_block;
  EXPECT_NE(on_block.find("\"QUIL_ASSERT: (%s) at %s:%d\\n\", #expr, __FILE__, __LINE__"),
            std::string::npos);
  // The decrement yields the previous value, and 1 is the sole one accepted: 2 would mean that
  // another user is still inside, 0 an exit without an entry. The string runs on to the #endif, so
  // this macro also has to close the block.
  EXPECT_NE(on_block.find("#define QUIL_CONCURRENT_GUARD_EXIT(p)  do { uint32_t _gprev = "
                          "(uint32_t)QUIL_GUARD_FETCH_DEC_(p); QUIL_ASSERT(_gprev == 1U); } while "
                          "(0)\n\n#endif /* QUIL_INTERNAL */\n"),
            std::string::npos);
}

TEST(ConfigEmitterTest, RefusesLayoutsTheGeneratedCodeCannotHold) {
  // Too many tables for the superblock of a 4 KiB block.
  std::vector<TableDef> tables;
  // The names t0 to t199 are distinct and each table has 4 replicas, so each takes a slot of its
  // own.
  for (int i = 0; i < 200; ++i) {
    tables.emplace_back("t" + std::to_string(i),
                        std::vector<ColumnDef>{ColumnDef("id", QuillType::UInt32, 0, true, true)},
                        std::vector<IndexDef>{}, 0, 4);
  }
  // The small schema above is emitted for nearly the same device, so it is the tables that are
  // refused here, not the block sizes.
  EXPECT_THROW(ConfigEmitter::Emit(Device(4096, 1000, 65536), tables), GenerationLayoutException);

  // A 1 GiB block would wrap the bits of one bitmap chunk in 32 bits.
  try {
    // 2^30 bytes hold 2^33 bits, more than 32 bits can count. EXPECT_THROW would check only the
    // type; the try block also gives access to the message.
    ConfigEmitter::Emit(Device(1073741824, 16, 1073741824), {});
    // Reached only when Emit returns. Without it the test would pass although nothing was thrown.
    FAIL() << "no error";
  } catch (const GenerationLayoutException& error) {
    EXPECT_STREQ(error.what(),
                 "--block-size 1073741824 is too large for the generated bitmap arithmetic. Use at "
                 "most --block-size 536870912.");
  }
  // The size named in the message must itself be accepted. 2^29 bytes are exactly 2^32 bits, but a
  // chunk leaves out the record overhead, which keeps its bit count just below that.
  EXPECT_EQ(Macro(ConfigEmitter::Emit(Device(536870912, 16, 536870912), {}), "QUIL_BLOCK_SIZE"),
            "536870912U");
}

}  // namespace
}  // namespace quillmark::config_emitter_test
