/*
 * Checks the arithmetic that turns a block size, a block count and a table list into the layout
 * figures of a generated storage engine. Device and Table build small inputs by hand, the
 * calculator's functions are called on them, and the results are compared with numbers worked out
 * in the tests. The figures build on each other: block size and count give a logical block count,
 * that gives the id width, bitmap chunks and tree depth, and these go into the superblock size
 * that the two Validate functions compare with the space in a block. Limits are tested on both
 * sides, and refusals are compared by message text through LayoutError.
 */
#include "emit/layout/runtime_layout_calculator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "emit/layout/generation_layout_exception.h"

namespace quillmark::runtime_layout_calculator_test {
namespace {

using Calc = RuntimeLayoutCalculator;

// Sets just the two device fields and leaves the rest of the configuration at its defaults. The
// count is in physical blocks, so Device(1024, 4000) describes 1000 logical blocks of 4096 bytes.
GeneratorConfig Device(int32_t block_size, int64_t block_count) {
  GeneratorConfig config;
  config.BlockSize = block_size;
  config.BlockCount = block_count;
  return config;
}

// A table with the given replica count, index count and foreign-key columns.
TableDef Table(const std::string& name, int32_t replicas, int indexes = 0, int foreign_keys = 0) {
  std::vector<ColumnDef> columns = {ColumnDef("id", QuillType::UInt32, 0, true, true)};
  for (int i = 0; i < foreign_keys; ++i) {
    // The foreign keys point at a table named "other" that the tests never add to the list. That
    // is enough here because the layout figures depend on how many foreign keys there are and on
    // the replica count.
    columns.emplace_back("ref" + std::to_string(i), QuillType::UInt32, 0, false, false,
                         std::nullopt, std::nullopt, std::nullopt, ForeignKeyDef("other", "id"));
  }
  std::vector<IndexDef> index_defs;
  for (int i = 0; i < indexes; ++i) {
    // Index names are numbered to stay distinct, while each index covers the same id column. The
    // superblock size counts an index as 8 bytes plus one block id per replica, so the choice of
    // column does not matter.
    index_defs.emplace_back("ix" + std::to_string(i), name, false, std::vector<std::string>{"id"});
  }
  return TableDef(name, std::move(columns), std::move(index_defs), 0, replicas);
}

// Names the tables t0, t1 and so on, each with one id column and no index or foreign key. That
// keeps the superblock cost per table constant, which the boundary tests need to land on an exact
// byte count.
std::vector<TableDef> Tables(int count, int32_t replicas) {
  std::vector<TableDef> tables;
  for (int i = 0; i < count; ++i) tables.push_back(Table("t" + std::to_string(i), replicas));
  return tables;
}

// Runs the callable and returns the text of the layout exception, or an empty string when nothing
// was thrown. An exception of another type is not caught and fails the test, so an empty result
// means that the call completed.
template <typename Fn>
std::string LayoutError(Fn&& fn) {
  try {
    fn();
  } catch (const GenerationLayoutException& error) {
    return error.what();
  }
  return "";
}

// The id type changes at a count of 65536 and again at 4294967296, while counts of 65535 and
// 4294967295 keep the narrower type. With 1024-byte blocks, four physical blocks make one logical
// block: 4 * 65535 + 3 = 262143 physical blocks are 65535 whole logical ones, so 16 bits are still
// enough.
TEST(RuntimeLayoutCalculatorTest, BlockIdWidthFollowsTheLogicalBlockCount) {
  const struct {
    int32_t block_size;
    int64_t block_count;
    const char* type;
    const char* max;
    int32_t bits;
  } cases[] = {
      {4096, 17, "uint16_t", "UINT16_MAX", 16},
      {4096, 65535, "uint16_t", "UINT16_MAX", 16},
      {4096, 65536, "uint32_t", "UINT32_MAX", 32},
      {1024, 4 * 65535 + 3, "uint16_t", "UINT16_MAX", 16},  // logical blocks decide
      {1024, 4 * 65536, "uint32_t", "UINT32_MAX", 32},
      {4096, 4294967295LL, "uint32_t", "UINT32_MAX", 32},
      {4096, 4294967296LL, "uint64_t", "UINT64_MAX", 64},
  };
  for (const auto& c : cases) {
    const DiskBlockIdLayout id =
        Calc::DescribeDiskBlockIdLayout(Device(c.block_size, c.block_count));
    EXPECT_EQ(id.CTypeName, c.type) << c.block_count;
    EXPECT_EQ(id.MaxMacro, c.max) << c.block_count;
    EXPECT_EQ(id.Bits, c.bits) << c.block_count;
    EXPECT_EQ(id.Bytes, c.bits / 8) << c.block_count;
  }
}

// The expected strides fit a search that starts at half of the largest power of two not above the
// count. For 1000 that is 256, which shares a factor with 1000, so 257 is taken; for 17 it is 8,
// which is already coprime. A count that is itself a power of two gets stride 1, and Bits then
// holds its exponent, such as 10 for 1024; other counts have Bits 0.
TEST(RuntimeLayoutCalculatorTest, PermutationStrideIsCoprimeNearAQuarter) {
  const struct {
    int64_t logical_count;
    uint64_t stride;
    int32_t bits;
  } cases[] = {
      {12, 5, 0},           {17, 8, 0},
      {20, 9, 0},           {100, 33, 0},
      {1000, 257, 0},       {6, 1, 0},
      {1024, 1, 10},        {16, 1, 4},
      {65536, 1, 16},       {(1LL << 34) + 1, 1ULL << 33, 0},
      {(1LL << 40), 1, 40},
  };
  for (const auto& c : cases) {
    const BlockPermutation p = Calc::DescribeBlockPermutation(Device(4096, c.logical_count));
    EXPECT_EQ(p.Stride, c.stride) << c.logical_count;
    EXPECT_EQ(p.Offset, 0u) << c.logical_count;
    EXPECT_EQ(p.Bits, c.bits) << c.logical_count;
  }
  // Physical blocks beyond whole logical blocks do not count.
  EXPECT_EQ(Calc::DescribeBlockPermutation(Device(1024, 4 * 20 + 3)).Stride, 9u);
}

// The starting value is itself a candidate and is returned if it is already coprime; 4 shares a
// factor with 12, so 5 is the first match. Upward candidates stay below the count, and 1 is the
// last resort because it is coprime to any count.
TEST(RuntimeLayoutCalculatorTest, NearestCoprimeSearchesAboveBeforeBelow) {
  EXPECT_EQ(Calc::NearestCoprime(4, 12), 5u);
  EXPECT_EQ(Calc::NearestCoprime(6, 12), 7u);    // 7 above is tried before 5 below
  EXPECT_EQ(Calc::NearestCoprime(2, 6), 1u);     // 2 and 3 fail, then 1 below
  EXPECT_EQ(Calc::NearestCoprime(1, 0), 1u);     // nothing to search
  EXPECT_EQ(Calc::NearestCoprime(12, 12), 11u);  // at or above count only below
  EXPECT_EQ(Calc::NearestCoprime(3, 1), 1u);
}

// The expected fanouts equal a quarter of the square root of the logical block size, rounded up
// and capped at 64: 32768 gives 45.25 and so 46. The depths equal the base-2 logarithm of the
// logical block count, rounded up, plus 2, with a minimum of 3: 1000 blocks give 10 + 2 = 12, and
// a single block gives 3.
TEST(RuntimeLayoutCalculatorTest, TreeLimits) {
  const struct {
    int32_t block_size;
    int64_t block_count;
    int32_t fanout;
    int32_t depth;
    int32_t fat_ptr_size;
  } cases[] = {
      {4096, 1000, 16, 12, 10},     {8192, 1024, 23, 12, 10},
      {16384, 2, 32, 3, 10},        {32768, 3, 46, 4, 10},
      {65536, 4, 64, 4, 10},        {1 << 20, 65535, 64, 18, 10},
      {1024, 4 * 1000, 16, 12, 10}, {4096, 1, 16, 3, 10},
      {4096, 65536, 16, 18, 20},    {4096, 4294967296LL, 16, 34, 40},
  };
  for (const auto& c : cases) {
    const BetreeLayout tree = Calc::DescribeBetreeLayout(Device(c.block_size, c.block_count), 4);
    EXPECT_EQ(tree.FatPtrWords, 5);
    // A fat pointer is five words of the block id's width, so its size follows the block count: 10
    // bytes with 2-byte ids, 20 from 65536 blocks on and 40 from 4294967296 on.
    EXPECT_EQ(tree.FatPtrSize, c.fat_ptr_size) << c.block_size << "/" << c.block_count;
    EXPECT_EQ(tree.MaxFanout, c.fanout) << c.block_size;
    EXPECT_EQ(tree.MaxPivotBytes, 32);
    EXPECT_EQ(tree.MaxDepth, c.depth) << c.block_count;
  }
}

TEST(RuntimeLayoutCalculatorTest, BitmapChunksHeadersAndCapacities) {
  // One chunk covers the bits of a block less 16 bytes: (4096 - 16) * 8 = 32640 blocks, or (16384
  // - 16) * 8 = 130944. A single block beyond that needs a second chunk, so the division must
  // round up.
  EXPECT_EQ(Calc::ComputeBitmapChunkCount(32640, 4096), 1);
  EXPECT_EQ(Calc::ComputeBitmapChunkCount(32641, 4096), 2);
  EXPECT_EQ(Calc::ComputeBitmapChunkCount(130944, 16384), 1);
  EXPECT_EQ(Calc::ComputeBitmapChunkCount(130945, 16384), 2);
  EXPECT_EQ(Calc::ComputeBitmapChunkCount(0, 4096), 0);
  // The chunk count is returned as a 32-bit value. The largest one is accepted, and one more
  // logical block must raise an error instead of turning the count negative.
  EXPECT_EQ(Calc::ComputeBitmapChunkCount(2147483647LL * 32640, 4096), 2147483647);
  EXPECT_EQ(LayoutError([] { Calc::ComputeBitmapChunkCount(2147483647LL * 32640 + 1, 4096); }),
            "A device of 70093866238081 logical blocks of 4096 bytes needs 2147483648 "
            "block-bitmap chunks, more than the storage engine can track (2147483647). Reduce "
            "--block-count.");
  // At the largest 64-bit count, rounding up by adding to the block count before dividing would
  // overflow. Comparing just the first 12 characters shows that the normal refusal is reached
  // without spelling out the huge figures.
  EXPECT_EQ(LayoutError([] {
              Calc::ComputeBitmapChunkCount(std::numeric_limits<int64_t>::max(), 4096);
            }).substr(0, 12),
            "A device of ");

  // The header is 40 bytes for 2-byte and 4-byte block ids alike and grows to 48 with 8-byte ids.
  // The available bytes per block expected in later tests, such as 4096 - 40, rest on this.
  EXPECT_EQ(Calc::ComputeBlockHeaderSize(2), 40);
  EXPECT_EQ(Calc::ComputeBlockHeaderSize(4), 40);
  EXPECT_EQ(Calc::ComputeBlockHeaderSize(8), 48);
  // A count of zero is raised to one, which is why messages for a schema without indexes still
  // speak of 1 index.
  EXPECT_EQ(Calc::ResolveCapacity(0), 1);
  EXPECT_EQ(Calc::ResolveCapacity(3), 3);
}

TEST(RuntimeLayoutCalculatorTest, SuperblockSizeWorkedByHand) {
  // 16384-byte blocks, 1000 logical blocks: 2-byte ids, 1 chunk, depth 12.
  // 41 + 2 + 2 fixed; t1 (2 replicas): 16 + 4, its index 8 + 4, its foreign
  // key 8 + 4; t2 (3 replicas): 16 + 6; markers 8 x 12 x 2; count byte 1.
  const std::vector<TableDef> tables = {Table("t1", 2, 1, 1), Table("t2", 3)};
  const SuperblockLayout layout = Calc::DescribeSuperblockLayout(Device(16384, 1000), tables);
  EXPECT_EQ(layout.SuperblockBytes, 45 + 20 + 12 + 12 + 22 + 192 + 1);
  EXPECT_EQ(layout.TableCapacity, 2);
  EXPECT_EQ(layout.IndexCapacity, 1);
  EXPECT_EQ(layout.FkCapacity, 1);
  EXPECT_EQ(layout.AvailableBytesPerBlock, 16384 - 40);
  EXPECT_EQ(layout.DiskBlockId.Bytes, 2);

  // 65536 logical blocks: 4-byte ids, 3 chunks of 32640 bits, depth 18.
  const SuperblockLayout wide =
      Calc::DescribeSuperblockLayout(Device(4096, 65536), {Table("t", 1)});
  // The terms are the 41 fixed bytes, one 4-byte id, three 4-byte chunk ids, one table with one
  // replica, 8 markers per tree level at depth 18, and the closing count byte. 65536 blocks are
  // just over two chunks of 32640, hence the third.
  EXPECT_EQ(wide.SuperblockBytes, 41 + 4 + 4 * 3 + (16 + 4) + 8 * 18 * 4 + 1);
  EXPECT_EQ(wide.AvailableBytesPerBlock, 4096 - 40);

  const SuperblockLayout empty = Calc::DescribeSuperblockLayout(Device(4096, 100), {});
  EXPECT_EQ(empty.TableCapacity, 1);
  // The capacity is raised to 1 for an empty schema, but no table bytes are added: the size is the
  // fixed part alone, with 8 * 9 * 2 for the markers at depth 9.
  EXPECT_EQ(empty.SuperblockBytes, 41 + 2 + 2 + 8 * 9 * 2 + 1);
}

// 4096-byte blocks, 1000 logical blocks: 4056 bytes available; the fixed
// part is 238 bytes and each 2-replica table adds 20.
TEST(RuntimeLayoutCalculatorTest, SuperblockChecksAtTheirBoundary) {
  // 190 tables with two replicas take 190 * 20 = 3800 bytes, and the last one with a single
  // replica takes 16 + 2 = 18. With the fixed 238 bytes that is exactly the 4056 available, so the
  // superblock check passes at equality.
  const GeneratorConfig config = Device(4096, 1000);
  std::vector<TableDef> at_limit = Tables(190, 2);
  at_limit.push_back(Table("last", 1));
  const SuperblockLayout fits_block = Calc::DescribeSuperblockLayout(config, at_limit);
  ASSERT_EQ(fits_block.SuperblockBytes, 4056);
  EXPECT_EQ(LayoutError([&] { Calc::ValidateSuperblockLayout(config, fits_block); }), "");
  // The metadata record needs 8 bytes more than the superblock, 4056 + 8 = 4064, so a layout can
  // pass the first check and fail this one. Both checks have to be run before a layout is
  // accepted.
  EXPECT_EQ(
      LayoutError([&] { Calc::ValidateMetadataRecordLayout(config, fits_block); }),
      "Your schema (191 tables, 1 indexes, 1 foreign keys) does not fit in a 4096-byte block "
      "(needs 4064 bytes of internal bookkeeping per block, only 4056 available). Increase "
      "--block-size, or reduce the number of tables, indexes, or foreign keys in the schema.");

  // Making the last table a two-replica one as well adds a single 2-byte id, and 4058 bytes no
  // longer fit. The superblock check then reports the size without the 8 extra bytes of the
  // metadata record.
  const SuperblockLayout over = Calc::DescribeSuperblockLayout(config, Tables(191, 2));
  ASSERT_EQ(over.SuperblockBytes, 4058);
  EXPECT_EQ(LayoutError([&] { Calc::ValidateSuperblockLayout(config, over); }),
            "Your schema (191 tables, 1 secondary index, 1 foreign-key index) is too large to fit "
            "in a 4096-byte block (needs 4058 bytes, only 4056 available per block). Increase "
            "--block-size, or reduce the number of tables, indexes, or foreign keys in the "
            "schema.");

  // Records built by hand reach the odd sizes at either end of the window.
  const struct {
    int32_t bytes;
    std::string superblock_error;
    std::string needs;
  } window[] = {{4048, "", ""}, {4049, "", "4057"}, {4056, "", "4064"}, {4057, "4057", ""}};
  // With 2-byte ids each computed superblock size is even, because 41 + 1 and all other terms are
  // even. Setting SuperblockBytes directly therefore gives the one-byte steps: 4048 + 8 = 4056
  // still fits the record, and 4049 + 8 = 4057 does not.
  for (const auto& w : window) {
    SuperblockLayout layout = fits_block;
    layout.SuperblockBytes = w.bytes;
    const std::string sb_error =
        LayoutError([&] { Calc::ValidateSuperblockLayout(config, layout); });
    EXPECT_EQ(sb_error.empty(), w.superblock_error.empty()) << w.bytes;
    // Once the superblock itself is refused, the metadata check has nothing further to show for
    // that row.
    if (!w.superblock_error.empty()) continue;
    const std::string md_error =
        LayoutError([&] { Calc::ValidateMetadataRecordLayout(config, layout); });
    if (w.needs.empty()) {
      EXPECT_EQ(md_error, "") << w.bytes;
    } else {
      EXPECT_NE(md_error.find("(needs " + w.needs + " bytes"), std::string::npos) << md_error;
    }
  }
}

TEST(RuntimeLayoutCalculatorTest, LayoutErrorsNameTheResolvedCounts) {
  const GeneratorConfig config = Device(1024, 4000);  // physical size in the message
  SuperblockLayout layout;
  layout.TableCapacity = 1;
  layout.IndexCapacity = 2;
  layout.FkCapacity = 3;
  layout.AvailableBytesPerBlock = 4056;
  layout.SuperblockBytes = 5000;
  EXPECT_EQ(LayoutError([&] { Calc::ValidateSuperblockLayout(config, layout); }),
            "Your schema (1 table, 2 secondary indexes, 3 foreign-key indexes) is too large to fit "
            "in a 1024-byte block (needs 5000 bytes, only 4056 available per block). Increase "
            "--block-size, or reduce the number of tables, indexes, or foreign keys in the "
            "schema.");

  // A large available size keeps the per-block check out of the way, so that the separate limit of
  // 65535 bytes decides. It applies to the superblock size itself, without the 8 extra bytes:
  // 65535 passes and 65536 is refused.
  layout.AvailableBytesPerBlock = (1 << 20) - 40;
  layout.SuperblockBytes = 65535;
  EXPECT_EQ(LayoutError([&] { Calc::ValidateMetadataRecordLayout(config, layout); }), "");
  layout.SuperblockBytes = 65536;
  const std::string too_large =
      "Your schema (1 tables, 2 indexes, 3 foreign keys) is too large for the storage engine to "
      "manage: it requires 65536 bytes of internal bookkeeping per device, but the per-block "
      "limit is 65535 bytes. Reduce the number of tables, indexes, foreign keys, or per-table "
      "replica counts in the schema.";
  EXPECT_EQ(LayoutError([&] { Calc::ValidateMetadataRecordLayout(config, layout); }), too_large);

  // An image beyond the int32 range is refused with the same message
  // instead of wrapping into a small, passing size.
  const std::string wrapped = LayoutError([] {
    // The arguments stand for 8-byte ids, the largest 32-bit chunk count and depth 3: 41 + 8 + 8 *
    // 2147483647 + 8 * 3 * 8 + 1 = 17179869418. The low 32 bits of that are just 234, which would
    // pass both checks, so the sum must be made in 64 bits and tested before it is narrowed.
    Calc::ComputeSuperblockSizeBytes({}, 1, 2, 3, 8, std::numeric_limits<int32_t>::max(), 3);
  });
  EXPECT_NE(wrapped.find("it requires 17179869418 bytes"), std::string::npos) << wrapped;
}

TEST(RuntimeLayoutCalculatorTest, LargestValueOnTheDevice) {
  // The first term is one block less its 40-byte header and 48 further bytes; the second adds 4056
  // bytes for each logical block. Grouping 4000 blocks of 1024 bytes into 1000 logical ones must
  // give the same result.
  EXPECT_EQ(Calc::ComputeMaxValueBytes(Device(4096, 1000), 40), (4096 - 40 - 48) + 4056LL * 1000);
  EXPECT_EQ(Calc::ComputeMaxValueBytes(Device(1024, 4 * 1000), 40),
            (4096 - 40 - 48) + 4056LL * 1000);
  // The product is far beyond 64 bits here, so the result must stop at the largest int64_t instead
  // of wrapping to a small or negative capacity.
  EXPECT_EQ(Calc::ComputeMaxValueBytes(Device(1 << 30, std::numeric_limits<int64_t>::max()), 48),
            std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace quillmark::runtime_layout_calculator_test
