/*
 * Checks the validation rules of a GeneratorConfig and the block figures derived from it. Each
 * rule case starts from a passing record, changes it through a callback, and compares the text of
 * the ArgumentError thrown by Validate with the exact expected message, where an empty string
 * stands for no error. A second table checks logical block size and counts without calling
 * Validate first, because those figures must also work on settings that validation refuses.
 */
#include "emit/layout/generator_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/model/argument_error.h"

namespace quillmark::generator_config_test {
namespace {

// A record that passes every rule, for cases to break one field at a time.
GeneratorConfig Valid() {
  GeneratorConfig config;
  // The count has to be set here because a default record carries 0, which Validate refuses.
  config.BlockCount = 1000;
  return config;
}

// Turns the outcome of Validate into a string, so passing and failing cases share one comparison.
// Only ArgumentError is caught; an exception of another type escapes and fails the test.
std::string ErrorOf(const GeneratorConfig& config) {
  try {
    config.Validate();
  } catch (const ArgumentError& error) {
    return error.what();
  }
  return "";
}

// One row of the rule table. The callback edits the record by reference, so a row can change
// several fields when a rule depends on more than one.
struct RuleCase {
  const char* name;
  std::function<void(GeneratorConfig&)> change;
  const char* expected;  // "" when the record passes
};

TEST(GeneratorConfigTest, EveryRuleAndItsMessage) {
  const RuleCase cases[] = {
      {"defaults with a block count", [](GeneratorConfig&) {}, ""},
      {"zero block size", [](GeneratorConfig& c) { c.BlockSize = 0; },
       "--block-size must be > 0, got 0."},
      {"negative block size", [](GeneratorConfig& c) { c.BlockSize = -4096; },
       "--block-size must be > 0, got -4096."},
      {"block size not a power of two", [](GeneratorConfig& c) { c.BlockSize = 1000; },
       "--block-size must be a power of two, got 1000."},
      {"negative page", [](GeneratorConfig& c) { c.ProgramPageSize = -1; },
       "--program-page-size must be >= 0, got -1."},
      {"page below 256", [](GeneratorConfig& c) { c.ProgramPageSize = 128; },
       "--program-page-size must be >= 256 when enabled, got 128."},
      {"page not a power of two", [](GeneratorConfig& c) { c.ProgramPageSize = 300; },
       "--program-page-size must be a power of two, got 300."},
      {"page half the block", [](GeneratorConfig& c) { c.ProgramPageSize = 8192; }, ""},
      {"page the whole block", [](GeneratorConfig& c) { c.ProgramPageSize = 16384; },
       "--block-size 16384 must be at least 2 \u00d7 --program-page-size 16384."},
      {"page zero skips the page rules",
       [](GeneratorConfig& c) {
         // The smallest enabled page is 256 and needs a block of at least 512, so a 256-byte block
         // passes only while the page is 0.
         c.ProgramPageSize = 0;
         c.BlockSize = 256;
       },
       ""},
      {"cache below one logical block",
       [](GeneratorConfig& c) {
         // The cache could hold two 1024-byte blocks, but the minimum is one logical block of 4096
         // bytes, hence 4 KiB in the message.
         c.BlockSize = 1024;
         c.CacheSize = 2048;
       },
       "--cache-size 2048 is too small. Raise --cache-size to at least 4 KiB."},
      {"cache below a large block",
       [](GeneratorConfig& c) {
         // One byte short of a single block; 65536 / 1024 gives the 64 KiB in the message.
         c.BlockSize = 65536;
         c.CacheSize = 65535;
       },
       "--cache-size 65535 is too small. Raise --cache-size to at least 64 KiB."},
      {"cache of exactly one block",
       [](GeneratorConfig& c) {
         c.BlockSize = 4096;
         c.CacheSize = 4096;
       },
       ""},
      {"zero block count", [](GeneratorConfig& c) { c.BlockCount = 0; },
       "--block-count must be > 0, got 0."},
      {"negative block count", [](GeneratorConfig& c) { c.BlockCount = -5; },
       "--block-count must be > 0, got -5."},
      {"largest block count the bitmaps can address",
       [](GeneratorConfig& c) { c.BlockCount = 4294967264; }, ""},
      {"one block more than the bitmaps can address",
       [](GeneratorConfig& c) { c.BlockCount = 4294967265; },
       "--block-count must be at most 4294967264 with --block-size 16384, got 4294967265."},
      {"small blocks: the ceiling counts logical blocks",
       [](GeneratorConfig& c) {
         // Four 1024-byte blocks make one logical block, so the ceiling is 4 * 4294967264 =
         // 17179869056. One more block is refused even though 17179869057 / 4 still rounds down to
         // 4294967264.
         c.BlockSize = 1024;
         c.BlockCount = 4LL * 4294967264 + 1;
       },
       "--block-count must be at most 17179869056 with --block-size 1024, got 17179869057."},
      {"no metadata replicas", [](GeneratorConfig& c) { c.MetadataReplicas = 0; },
       "--metadata-replicas must be >= 1, got 0."},
      {"four metadata replicas", [](GeneratorConfig& c) { c.MetadataReplicas = 4; }, ""},
      {"five metadata replicas", [](GeneratorConfig& c) { c.MetadataReplicas = 5; },
       "--metadata-replicas must be <= 4, got 5."},
      {"read repair disabled", [](GeneratorConfig& c) { c.ReadRepairAttempts = 0; }, ""},
      {"negative read repair", [](GeneratorConfig& c) { c.ReadRepairAttempts = -1; },
       "--read-repair-attempts must be >= 0, got -1."},
      {"smallest stack", [](GeneratorConfig& c) { c.MaxStack = 256; }, ""},
      {"stack below 256", [](GeneratorConfig& c) { c.MaxStack = 255; },
       "--max-stack must be at least 256 bytes, got 255."},
      {"first failing rule wins",
       [](GeneratorConfig& c) {
         // Three rules are broken at once; the block size message must win over those for the
         // stack and the block count.
         c.BlockSize = 1000;
         c.MaxStack = 1;
         c.BlockCount = 0;
       },
       "--block-size must be a power of two, got 1000."},
  };
  for (const RuleCase& c : cases) {
    // A fresh record per row keeps one row's change from reaching the next.
    GeneratorConfig config = Valid();
    c.change(config);
    EXPECT_EQ(ErrorOf(config), c.expected) << c.name;
  }
}

TEST(GeneratorConfigTest, NewRecordHasNoBlockCount) {
  EXPECT_EQ(ErrorOf(GeneratorConfig{}), "--block-count must be > 0, got 0.");
}

TEST(GeneratorConfigTest, DerivedFigures) {
  const struct {
    int32_t block_size;
    int64_t block_count;
    int32_t logical_size;
    int32_t per_logical;
    int64_t logical_count;
  } cases[] = {
      {1024, 10, 4096, 4, 2},        {256, 100, 4096, 16, 6},  {4096, 17, 4096, 1, 17},
      {16384, 1000, 16384, 1, 1000}, {2048, 1, 4096, 2, 0},
      {1000, 9, 4096, 4, 2},  // unvalidated report settings still divide cleanly
  };
  // Logical counts round down: 10 blocks at 4 per logical block give 2, and a single 2048-byte
  // block gives 0.
  for (const auto& c : cases) {
    GeneratorConfig config;
    config.BlockSize = c.block_size;
    config.BlockCount = c.block_count;
    EXPECT_EQ(config.LogicalBlockSize(), c.logical_size) << c.block_size;
    EXPECT_EQ(config.BlocksPerLogical(), c.per_logical) << c.block_size;
    EXPECT_EQ(config.LogicalBlockCount(), c.logical_count) << c.block_size;
  }
  GeneratorConfig zero;
  // Zero cannot serve as a divisor, so an ArgumentError is expected instead of a figure.
  zero.BlockSize = 0;
  EXPECT_THROW(zero.BlocksPerLogical(), ArgumentError);
}

}  // namespace
}  // namespace quillmark::generator_config_test
