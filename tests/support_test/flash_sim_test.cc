/*
 * Checks a simulated flash device by driving its C interface and comparing return codes, stored
 * bytes, counters, log lines and violation messages with values worked out by hand. In strict mode
 * a rule break goes to a handler, and the default one aborts, so tests that break rules on purpose
 * attach Violations or turn strict off. The sweep tests hand Run and Check callbacks to the
 * simulator, which cuts the power at chosen mutations; their state travels through a void pointer.
 * The last test instead compiles C and C++ snippets against a freshly generated database.
 */
#include "support/flash_sim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::test::flash_sim_test {
namespace {

struct SimDeleter {
  void operator()(flash_sim_t* sim) const { flash_sim_destroy(sim); }
};
using SimPtr = std::unique_ptr<flash_sim_t, SimDeleter>;

// A refused configuration gives an empty pointer, for which unique_ptr does not call the deleter.
SimPtr MakeSim(const flash_sim_config_t& config) { return SimPtr(flash_sim_create(&config)); }

// Gives 8 blocks of 256 bytes. The mode is set after the defaults because those pick a mode from
// the page size, which the caller's choice has to override.
flash_sim_config_t Config(flash_sim_mode_t mode, uint32_t page_size = 0) {
  flash_sim_config_t config = flash_sim_default_config(256, 8, page_size);
  config.mode = mode;
  return config;
}

// Collects strict-mode reports instead of aborting.
struct Violations {
  std::vector<std::string> messages;
  // A plain function pointer cannot carry an object, so ctx brings back the Violations that
  // Attach() passed. The message is copied into a string and does not have to outlive the call.
  static void Record(const char* message, void* ctx) {
    static_cast<Violations*>(ctx)->messages.emplace_back(message);
  }
  // The handler gets the address of this object, so the object must neither move nor go away while
  // calls that may break a rule are still made.
  void Attach(flash_sim_t* sim) { flash_sim_set_violation_handler(sim, &Record, this); }
};

// Copies the stored bytes straight from the block's memory, without a flash_sim_read call. The
// caller keeps offset + len within the block, as nothing here checks it.
std::vector<uint8_t> Raw(const flash_sim_t* sim, uint64_t block, uint32_t offset, uint32_t len) {
  const uint8_t* data = flash_sim_block_data(sim, block);
  return {data + offset, data + offset + len};
}

std::vector<uint8_t> Filled(uint32_t len, uint8_t value) { return std::vector<uint8_t>(len, value); }

// Walks the entries until flash_sim_log_entry returns false, so it yields the entries that were
// kept, which can be fewer than flash_sim_log_size() counts once the log is full.
std::vector<std::string> LogLines(const flash_sim_t* sim) {
  std::vector<std::string> lines;
  flash_sim_log_entry_t entry;
  for (uint64_t i = 0; flash_sim_log_entry(sim, i, &entry); ++i) {
    char text[128];
    flash_sim_format_entry(&entry, text, sizeof text);
    lines.emplace_back(text);
  }
  return lines;
}

TEST(FlashSimTest, RefusesImpossibleGeometry) {
  struct Case {
    const char* name;
    uint32_t block_size;
    uint64_t block_count;
    uint32_t page_size;
    flash_sim_mode_t mode;
  };
  // Each row has one fault in its geometry. In the third, 256 divided by 96 leaves a rest of 64,
  // so the pages would not fill the block.
  const Case cases[] = {
      {"zero block size", 0, 4, 0, FLASH_SIM_MODE_NOR},
      {"zero block count", 256, 0, 0, FLASH_SIM_MODE_NOR},
      {"page not dividing the block", 256, 4, 96, FLASH_SIM_MODE_NOR},
      {"PAGE mode without a page size", 256, 4, 0, FLASH_SIM_MODE_PAGE},
  };
  for (const Case& c : cases) {
    flash_sim_config_t config = flash_sim_default_config(c.block_size, c.block_count, c.page_size);
    config.mode = c.mode;
    EXPECT_EQ(flash_sim_create(&config), nullptr) << c.name;
  }
  // The counterpart that must succeed: 64-byte pages divide the 256-byte block into 4, so the
  // refusals above are not down to PAGE mode itself.
  EXPECT_NE(MakeSim(Config(FLASH_SIM_MODE_PAGE, 64)), nullptr);
  // A page size makes the default device page-programmed.
  EXPECT_EQ(flash_sim_default_config(256, 4, 64).mode, FLASH_SIM_MODE_PAGE);
  EXPECT_EQ(flash_sim_default_config(256, 4, 0).mode, FLASH_SIM_MODE_NOR);
}

TEST(FlashSimTest, InitialContentIsErasedOrSeededGarbage) {
  SimPtr erased = MakeSim(Config(FLASH_SIM_MODE_NOR));
  for (uint64_t b = 0; b < 8; ++b) EXPECT_EQ(Raw(erased.get(), b, 0, 256), Filled(256, 0xFF));

  flash_sim_config_t config = Config(FLASH_SIM_MODE_NOR);
  config.initial = FLASH_SIM_INIT_GARBAGE;
  // Two devices from one configuration must hold the same garbage; the seed is changed only after
  // both exist, so the third one alone differs.
  SimPtr a = MakeSim(config);
  SimPtr b = MakeSim(config);
  config.seed = 2;
  SimPtr c = MakeSim(config);
  // Without this check, a device that ignored the garbage setting could still pass the comparison
  // of two equal devices.
  EXPECT_NE(Raw(a.get(), 0, 0, 256), Filled(256, 0xFF));
  EXPECT_EQ(flash_sim_content_hash(a.get()), flash_sim_content_hash(b.get()));
  EXPECT_NE(flash_sim_content_hash(a.get()), flash_sim_content_hash(c.get()));
}

TEST(FlashSimTest, GarbagePageDeviceMustBeErasedBeforeProgramming) {
  flash_sim_config_t config = Config(FLASH_SIM_MODE_PAGE, 64);
  config.initial = FLASH_SIM_INIT_GARBAGE;
  SimPtr sim = MakeSim(config);
  Violations violations;
  // Strict mode is still on here, so without this handler the program below would abort the test.
  violations.Attach(sim.get());
  // All zeros never ask a 0 bit to become 1, whatever the garbage holds. The page rule is
  // therefore the only one that can be broken, and exactly one message is expected at the end.
  const auto page = Filled(64, 0x00);
  flash_sim_program(sim.get(), 1, 0, page.data(), 64);
  EXPECT_EQ(flash_sim_totals(sim.get()).page_reprograms, 1u);
  ASSERT_EQ(flash_sim_erase(sim.get(), 2), FLASH_SIM_OK);
  // The same program on an erased block is accepted without a report, so the one message still
  // stems from block 1.
  EXPECT_EQ(flash_sim_program(sim.get(), 2, 0, page.data(), 64), FLASH_SIM_OK);
  EXPECT_EQ(violations.messages.size(), 1u);
}

TEST(FlashSimTest, EraseSetsOnlyItsBlockToFF) {
  flash_sim_config_t config = Config(FLASH_SIM_MODE_RAM);
  // On a device that starts erased, neither the effect of the erase nor damage to blocks 2 and 4
  // would show; garbage makes both visible.
  config.initial = FLASH_SIM_INIT_GARBAGE;
  SimPtr sim = MakeSim(config);
  const auto before_neighbours = std::make_pair(Raw(sim.get(), 2, 0, 256), Raw(sim.get(), 4, 0, 256));
  ASSERT_EQ(flash_sim_erase(sim.get(), 3), FLASH_SIM_OK);
  EXPECT_EQ(Raw(sim.get(), 3, 0, 256), Filled(256, 0xFF));
  EXPECT_EQ(std::make_pair(Raw(sim.get(), 2, 0, 256), Raw(sim.get(), 4, 0, 256)),
            before_neighbours);
}

TEST(FlashSimTest, ProgramModes) {
  struct Case {
    flash_sim_mode_t mode;
    uint8_t first, second, expected;
    // Counts calls, not bytes or bits: the second program covers four bytes that all break the
    // rule, yet the expected count is 1.
    uint64_t illegal;
  };
  const Case cases[] = {
      {FLASH_SIM_MODE_RAM, 0xF0, 0x0F, 0x0F, 0},  // overwrite
      {FLASH_SIM_MODE_NOR, 0xF0, 0x3C, 0x30, 1},  // AND; bits 2-3 asked to go 0 -> 1
      {FLASH_SIM_MODE_NOR, 0xF0, 0x30, 0x30, 0},  // clearing more bits is legal
      {FLASH_SIM_MODE_NOR, 0xFF, 0xF0, 0xF0, 0},  // over erased bits
      {FLASH_SIM_MODE_NOR, 0xF0, 0xFF, 0xF0, 1},  // ones over cleared bits cannot be had
  };
  for (const Case& c : cases) {
    flash_sim_config_t config = Config(c.mode);
    // With strict off an illegal program is still counted and carried out, and the test can go on
    // to look at the resulting bytes.
    config.strict = false;
    SimPtr sim = MakeSim(config);
    const auto first = Filled(4, c.first);
    const auto second = Filled(4, c.second);
    ASSERT_EQ(flash_sim_program(sim.get(), 5, 10, first.data(), 4), FLASH_SIM_OK);
    ASSERT_EQ(flash_sim_program(sim.get(), 5, 10, second.data(), 4), FLASH_SIM_OK);
    // The unary plus prints the byte as a number; a uint8_t would otherwise be streamed as a
    // character.
    EXPECT_EQ(Raw(sim.get(), 5, 10, 4), Filled(4, c.expected)) << c.mode << " " << +c.second;
    // The programs cover offsets 10 to 13, so 9 and 14 are the nearest bytes on either side and
    // must still be erased.
    EXPECT_EQ(Raw(sim.get(), 5, 9, 1), Filled(1, 0xFF));
    EXPECT_EQ(Raw(sim.get(), 5, 14, 1), Filled(1, 0xFF));
    EXPECT_EQ(flash_sim_totals(sim.get()).illegal_reprograms, c.illegal);
    EXPECT_EQ(flash_sim_totals(sim.get()).rule_breaks, c.illegal);
  }
}

TEST(FlashSimTest, PageModeNeedsWholePagesProgrammedOncePerErase) {
  flash_sim_config_t config = Config(FLASH_SIM_MODE_PAGE, 64);
  config.strict = false;
  SimPtr sim = MakeSim(config);
  const auto data = Filled(128, 0xA5);

  // Misaligned calls are refused and change nothing.
  EXPECT_EQ(flash_sim_program(sim.get(), 0, 32, data.data(), 64), FLASH_SIM_ERR_IO);
  // Here the offset is aligned but 65 bytes is one more than a page; the call before had a whole
  // page at offset 32, in the middle of page 0.
  EXPECT_EQ(flash_sim_program(sim.get(), 0, 0, data.data(), 65), FLASH_SIM_ERR_IO);
  EXPECT_EQ(Raw(sim.get(), 0, 0, 256), Filled(256, 0xFF));
  // Refused calls count as rule breaks but not as programs.
  EXPECT_EQ(flash_sim_totals(sim.get()).rule_breaks, 2u);
  EXPECT_EQ(flash_sim_totals(sim.get()).programs, 0u);

  // Pages 1 and 2, then page 2 again (even with the same bytes) is a second
  // program.
  EXPECT_EQ(flash_sim_program(sim.get(), 0, 64, data.data(), 128), FLASH_SIM_OK);
  // One call of 128 bytes from offset 64 fills pages 1 and 2 once each, so it is no second program
  // of either.
  EXPECT_EQ(flash_sim_totals(sim.get()).page_reprograms, 0u);
  EXPECT_EQ(flash_sim_program(sim.get(), 0, 128, data.data(), 64), FLASH_SIM_OK);
  EXPECT_EQ(flash_sim_totals(sim.get()).page_reprograms, 1u);
  // Page 0 and page 3 are still fresh; another block is independent.
  EXPECT_EQ(flash_sim_program(sim.get(), 0, 0, data.data(), 64), FLASH_SIM_OK);
  EXPECT_EQ(flash_sim_program(sim.get(), 0, 192, data.data(), 64), FLASH_SIM_OK);
  EXPECT_EQ(flash_sim_program(sim.get(), 1, 64, data.data(), 64), FLASH_SIM_OK);
  EXPECT_EQ(flash_sim_totals(sim.get()).page_reprograms, 1u);

  // An erase makes every page of the block programmable again.
  ASSERT_EQ(flash_sim_erase(sim.get(), 0), FLASH_SIM_OK);
  EXPECT_EQ(flash_sim_program(sim.get(), 0, 64, data.data(), 128), FLASH_SIM_OK);
  // The total stays at 1 because the erase cleared the pages' programmed state but not the
  // counter, and the program after it added nothing.
  EXPECT_EQ(flash_sim_totals(sim.get()).page_reprograms, 1u);
  // Programming 0xA5 over 0xA5 asks no bit to go from 0 to 1, so the page rule and the bit rule
  // are counted apart.
  EXPECT_EQ(flash_sim_totals(sim.get()).illegal_reprograms, 0u);
}

TEST(FlashSimTest, StrictModeReportsEveryRuleBreakWithItsOperation) {
  const auto zeros = Filled(128, 0x00);
  const auto ones = Filled(64, 0xFF);
  uint8_t buf[8];
  struct Case {
    std::function<int(flash_sim_t*)> call;
    int expected_rc;
    // In the order the simulator reports them. There must be at least one, since the checks below
    // use messages[0] as their label.
    std::vector<std::string> messages;
  };
  // The numbers follow from 8 blocks of 256 bytes with 64-byte pages: block 8 is the first out of
  // range, 250 + 8 = 258 and 192 + 128 = 320 both run past the end. A zero-length call is a rule
  // break that still returns success. The last row breaks two rules in one call and so lists two
  // messages.
  const Case cases[] = {
      {[&](flash_sim_t* s) { return flash_sim_read(s, 8, 0, buf, 4); }, FLASH_SIM_ERR_IO,
       {"block out of range: read block 8 offset 0 len 4"}},
      {[&](flash_sim_t* s) { return flash_sim_program(s, 9, 0, zeros.data(), 64); },
       FLASH_SIM_ERR_IO, {"block out of range: program block 9 offset 0 len 64"}},
      {[&](flash_sim_t* s) { return flash_sim_erase(s, 8); }, FLASH_SIM_ERR_IO,
       {"block out of range: erase block 8"}},
      {[&](flash_sim_t* s) { return flash_sim_read(s, 1, 250, buf, 8); }, FLASH_SIM_ERR_IO,
       {"range beyond the end of the block: read block 1 offset 250 len 8"}},
      {[&](flash_sim_t* s) { return flash_sim_program(s, 1, 192, zeros.data(), 128); },
       FLASH_SIM_ERR_IO, {"range beyond the end of the block: program block 1 offset 192 len 128"}},
      {[&](flash_sim_t* s) { return flash_sim_read(s, 1, 0, nullptr, 4); }, FLASH_SIM_ERR_IO,
       {"NULL buffer: read block 1 offset 0 len 4"}},
      {[&](flash_sim_t* s) { return flash_sim_read(s, 1, 0, buf, 0); }, FLASH_SIM_OK,
       {"zero-length call: read block 1 offset 0 len 0"}},
      {[&](flash_sim_t* s) { return flash_sim_program(s, 1, 64, zeros.data(), 0); }, FLASH_SIM_OK,
       {"zero-length call: program block 1 offset 64 len 0"}},
      {[&](flash_sim_t* s) { return flash_sim_program(s, 1, 8, zeros.data(), 64); },
       FLASH_SIM_ERR_IO, {"program not in whole pages: program block 1 offset 8 len 64"}},
      {[&](flash_sim_t* s) { return flash_sim_program(s, 2, 0, zeros.data(), 64); }, FLASH_SIM_OK,
       {"page programmed twice between erases: program block 2 offset 0 len 64"}},
      {[&](flash_sim_t* s) { return flash_sim_program(s, 2, 0, ones.data(), 64); }, FLASH_SIM_OK,
       {"illegal re-program (a 0 bit asked to become 1): program block 2 offset 0 len 64",
        "page programmed twice between erases: program block 2 offset 0 len 64"}},
  };
  // Strictness changes only whether the handler is called. The return code and the rule_breaks
  // total must be the same in both passes.
  for (bool strict : {true, false}) {
    for (const Case& c : cases) {
      flash_sim_config_t config = Config(FLASH_SIM_MODE_PAGE, 64);
      config.strict = strict;
      SimPtr sim = MakeSim(config);
      Violations violations;
      violations.Attach(sim.get());
      // Block 2 has its first page programmed, for the two re-program cases.
      ASSERT_EQ(flash_sim_program(sim.get(), 2, 0, zeros.data(), 64), FLASH_SIM_OK);
      EXPECT_EQ(c.call(sim.get()), c.expected_rc) << c.messages[0];
      EXPECT_EQ(violations.messages, strict ? c.messages : std::vector<std::string>{});
      // The setup program hits a fresh page and breaks no rule, so the total equals the number of
      // messages of the call under test.
      EXPECT_EQ(flash_sim_totals(sim.get()).rule_breaks, c.messages.size()) << c.messages[0];
    }
  }
}

TEST(FlashSimDeathTest, DefaultStrictHandlerAbortsNamingTheOperation) {
  // No handler is attached, so the default one of strict mode is what runs.
  SimPtr sim = MakeSim(Config(FLASH_SIM_MODE_NOR));
  const auto zeros = Filled(4, 0x00);
  ASSERT_EQ(flash_sim_program(sim.get(), 3, 16, zeros.data(), 4), FLASH_SIM_OK);
  ASSERT_EQ(flash_sim_program(sim.get(), 3, 16, zeros.data(), 4), FLASH_SIM_OK);  // no change
  // 0x01 over the stored 0x00 asks bit 0 to go from 0 to 1, which only an erase can do.
  const auto mixed = Filled(4, 0x01);
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against what it
  // writes to stderr, so the abort does not end the test run.
  EXPECT_DEATH(flash_sim_program(sim.get(), 3, 16, mixed.data(), 4),
               "illegal re-program .*: program block 3 offset 16 len 4");
}

TEST(FlashSimTest, ReadFaultsFailTheirCallsThenWearOff) {
  SimPtr sim = MakeSim(Config(FLASH_SIM_MODE_NOR));
  // The fields are operation, block, ordinal of the first failing call, number of failures, tear
  // kind and tear bytes. With ordinal 1 and two failures, five reads of block 2 give 0, -3, -3, 0,
  // 0.
  const flash_sim_fault_t transient{FLASH_SIM_OP_READ, 2, 1, 2, FLASH_SIM_TEAR_NONE, 0};
  const flash_sim_fault_t permanent{FLASH_SIM_OP_READ, 5, 0, FLASH_SIM_FOREVER,
                                    FLASH_SIM_TEAR_NONE, 0};
  ASSERT_TRUE(flash_sim_add_fault(sim.get(), &transient));
  ASSERT_TRUE(flash_sim_add_fault(sim.get(), &permanent));
  uint8_t buf[4];
  std::vector<int> block2;
  for (int i = 0; i < 5; ++i) block2.push_back(flash_sim_read(sim.get(), 2, 0, buf, 4));
  EXPECT_EQ(block2, (std::vector<int>{0, -3, -3, 0, 0}));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(flash_sim_read(sim.get(), 5, 0, buf, 4), -3);
  EXPECT_EQ(flash_sim_read(sim.get(), 3, 0, buf, 4), 0);
  // A read fault leaves programs and erases of the block alone.
  EXPECT_EQ(flash_sim_erase(sim.get(), 5), 0);
  EXPECT_EQ(flash_sim_program(sim.get(), 5, 0, buf, 4), 0);
  // Two failures from block 2 and 50 from block 5. The read of block 3 and the erase and program
  // of block 5 add none.
  EXPECT_EQ(flash_sim_totals(sim.get()).failures, 52u);
  flash_sim_clear_faults(sim.get());
  EXPECT_EQ(flash_sim_read(sim.get(), 5, 0, buf, 4), 0);
}

TEST(FlashSimTest, FailedProgramLeavesItsTear) {
  const std::vector<uint8_t> data = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  struct Case {
    flash_sim_tear_t tear;
    uint32_t tear_bytes;
    uint32_t done;  // bytes programmed, for the prefix tears
  };
  // The tear length is capped by the call: a prefix of 100 for 8 bytes leaves all 8. HALF leaves 4
  // of them, and COMPLETE leaves all 8 although the call still reports failure.
  const Case cases[] = {
      {FLASH_SIM_TEAR_NONE, 0, 0},
      {FLASH_SIM_TEAR_PREFIX, 3, 3},
      {FLASH_SIM_TEAR_PREFIX, 100, 8},
      {FLASH_SIM_TEAR_HALF, 0, 4},
      {FLASH_SIM_TEAR_COMPLETE, 0, 8},
  };
  for (const Case& c : cases) {
    SimPtr sim = MakeSim(Config(FLASH_SIM_MODE_NOR));
    // Fails only the second program of block 4 (ordinal 1).
    const flash_sim_fault_t fault{FLASH_SIM_OP_PROGRAM, 4, 1, 1, c.tear, c.tear_bytes};
    ASSERT_TRUE(flash_sim_add_fault(sim.get(), &fault));
    ASSERT_EQ(flash_sim_program(sim.get(), 4, 0, data.data(), 8), FLASH_SIM_OK);
    // Ordinals are kept per block here: this program of block 6 does not use up the fault, which
    // waits for the second program of block 4.
    ASSERT_EQ(flash_sim_program(sim.get(), 6, 0, data.data(), 8), FLASH_SIM_OK);
    EXPECT_EQ(flash_sim_program(sim.get(), 4, 64, data.data(), 8), FLASH_SIM_ERR_IO);
    // Bytes the tear did not reach keep their erased value, so the expected content starts as 0xFF
    // and only the first bytes are replaced.
    std::vector<uint8_t> expected = Filled(8, 0xFF);
    std::copy(data.begin(), data.begin() + c.done, expected.begin());
    EXPECT_EQ(Raw(sim.get(), 4, 64, 8), expected) << c.tear << " " << c.tear_bytes;
    // The fault was set for one failure, so the third program of the block succeeds.
    EXPECT_EQ(flash_sim_program(sim.get(), 4, 128, data.data(), 8), FLASH_SIM_OK);
  }
}

TEST(FlashSimTest, RandomBitTearProgramsASeededSubsetOfBits) {
  const auto zeros = Filled(256, 0x00);
  std::vector<std::vector<uint8_t>> results;
  // The first two runs share a seed and must tear alike; the third has another seed and must tear
  // differently.
  for (uint64_t seed : {7, 7, 8}) {
    flash_sim_config_t config = Config(FLASH_SIM_MODE_NOR);
    config.seed = seed;
    SimPtr sim = MakeSim(config);
    // 0xF0 leaves ones only in the upper half of each byte, which gives the tear 256 * 4 = 1024
    // bits to clear or keep. The lower half shows whether a tear ever sets a bit.
    const auto old = Filled(256, 0xF0);
    flash_sim_poke(sim.get(), 0, 0, old.data(), 256);
    const flash_sim_fault_t fault{FLASH_SIM_OP_PROGRAM, FLASH_SIM_ANY_BLOCK, 0, 1,
                                  FLASH_SIM_TEAR_RANDOM_BITS, 0};
    ASSERT_TRUE(flash_sim_add_fault(sim.get(), &fault));
    EXPECT_EQ(flash_sim_program(sim.get(), 0, 0, zeros.data(), 256), FLASH_SIM_ERR_IO);
    results.push_back(Raw(sim.get(), 0, 0, 256));
  }
  // Only bits that were 1 may have been cleared, and some were, some were not.
  bool some_cleared = false, some_kept = false;
  for (uint8_t byte : results[0]) {
    // These bits were 0 before the program and were asked to be 0, so no subset of the program can
    // make them 1.
    EXPECT_EQ(byte & 0x0F, 0);
    some_cleared |= (byte & 0xF0) != 0xF0;
    some_kept |= (byte & 0xF0) != 0;
  }
  EXPECT_TRUE(some_cleared && some_kept);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_NE(results[0], results[2]);
}

TEST(FlashSimTest, FailedEraseLeavesItsTear) {
  struct Case {
    flash_sim_tear_t tear;
    uint32_t erased;  // leading bytes back to 0xFF
  };
  const Case cases[] = {
      {FLASH_SIM_TEAR_NONE, 0},
      {FLASH_SIM_TEAR_HALF, 128},
      {FLASH_SIM_TEAR_COMPLETE, 256},
  };
  for (const Case& c : cases) {
    flash_sim_config_t config = Config(FLASH_SIM_MODE_PAGE, 64);
    // After an unfinished erase the program below is a second one of its page, which would abort
    // under the default strict handler.
    config.strict = false;
    SimPtr sim = MakeSim(config);
    const auto zeros = Filled(256, 0x00);
    ASSERT_EQ(flash_sim_program(sim.get(), 1, 0, zeros.data(), 256), FLASH_SIM_OK);
    const flash_sim_fault_t fault{FLASH_SIM_OP_ERASE, 1, 0, 1, c.tear, 0};
    ASSERT_TRUE(flash_sim_add_fault(sim.get(), &fault));
    EXPECT_EQ(flash_sim_erase(sim.get(), 1), FLASH_SIM_ERR_IO);
    std::vector<uint8_t> expected = zeros;
    std::fill(expected.begin(), expected.begin() + c.erased, 0xFF);
    EXPECT_EQ(Raw(sim.get(), 1, 0, 256), expected) << c.tear;
    // Only a finished erase makes the pages programmable again.
    EXPECT_EQ(flash_sim_program(sim.get(), 1, 0, zeros.data(), 64), FLASH_SIM_OK);
    // After a HALF tear, bytes 0 to 127 read 0xFF, so page 0 looks erased, yet programming it
    // counts as a second program. The page state follows the finished erase, not the content.
    EXPECT_EQ(flash_sim_totals(sim.get()).page_reprograms,
              c.tear == FLASH_SIM_TEAR_COMPLETE ? 0u : 1u)
        << c.tear;
  }
}

TEST(FlashSimTest, StuckAndFlippedBits) {
  SimPtr sim = MakeSim(Config(FLASH_SIM_MODE_NOR));
  ASSERT_TRUE(flash_sim_stick_bit(sim.get(), 2, 10, 3, 0));
  ASSERT_TRUE(flash_sim_stick_bit(sim.get(), 2, 11, 0, 1));
  // Offset 256 and bit 8 are each the first value out of range, and both are refused.
  EXPECT_FALSE(flash_sim_stick_bit(sim.get(), 2, 256, 0, 1));
  EXPECT_FALSE(flash_sim_stick_bit(sim.get(), 2, 0, 8, 1));
  uint8_t buf[2];
  ASSERT_EQ(flash_sim_erase(sim.get(), 2), FLASH_SIM_OK);
  ASSERT_EQ(flash_sim_read(sim.get(), 2, 10, buf, 2), FLASH_SIM_OK);
  // Bit 3 has the value 0x08, so an erased 0xFF reads as 0xF7.
  EXPECT_EQ(buf[0], 0xF7);  // stuck at 0 through an erase
  EXPECT_EQ(buf[1], 0xFF);
  const uint8_t zeros[2] = {0, 0};
  ASSERT_EQ(flash_sim_program(sim.get(), 2, 10, zeros, 2), FLASH_SIM_OK);
  ASSERT_EQ(flash_sim_read(sim.get(), 2, 10, buf, 2), FLASH_SIM_OK);
  EXPECT_EQ(buf[0], 0x00);
  EXPECT_EQ(buf[1], 0x01);  // stuck at 1 through a program

  // A flip changes the stored bit once; the next erase clears it.
  flash_sim_flip_bit(sim.get(), 3, 100, 7);
  ASSERT_EQ(flash_sim_read(sim.get(), 3, 100, buf, 1), FLASH_SIM_OK);
  // Bit 7 is the highest one: 0xFF without 0x80 is 0x7F.
  EXPECT_EQ(buf[0], 0x7F);
  ASSERT_EQ(flash_sim_erase(sim.get(), 3), FLASH_SIM_OK);
  ASSERT_EQ(flash_sim_read(sim.get(), 3, 100, buf, 1), FLASH_SIM_OK);
  EXPECT_EQ(buf[0], 0xFF);
}

TEST(FlashSimTest, PowerCutTearsTheNthMutationFreezesAndRebootRestoresService) {
  SimPtr sim = MakeSim(Config(FLASH_SIM_MODE_NOR));
  const auto data = Filled(16, 0x00);
  uint8_t buf[16];
  // The cut falls on the third mutation. The program and the erase below are the first two, the
  // read between them is not counted, and the second program is torn in half.
  flash_sim_arm_power_cut(sim.get(), 3, FLASH_SIM_TEAR_HALF, 0);
  EXPECT_EQ(flash_sim_program(sim.get(), 0, 0, data.data(), 16), 0);
  EXPECT_EQ(flash_sim_read(sim.get(), 0, 0, buf, 16), 0);  // reads do not count
  EXPECT_EQ(flash_sim_erase(sim.get(), 1), 0);
  EXPECT_FALSE(flash_sim_power_lost(sim.get()));
  EXPECT_EQ(flash_sim_program(sim.get(), 1, 32, data.data(), 16), -3);  // the cut
  EXPECT_TRUE(flash_sim_power_lost(sim.get()));
  const uint64_t frozen = flash_sim_content_hash(sim.get());

  // Everything fails and nothing changes until the reboot.
  EXPECT_EQ(flash_sim_read(sim.get(), 0, 0, buf, 16), -3);
  EXPECT_EQ(flash_sim_program(sim.get(), 2, 0, data.data(), 16), -3);
  EXPECT_EQ(flash_sim_erase(sim.get(), 0), -3);
  EXPECT_EQ(flash_sim_content_hash(sim.get()), frozen);
  // The torn program itself and the three calls made while the power was off.
  EXPECT_EQ(flash_sim_totals(sim.get()).failures, 4u);

  flash_sim_reboot(sim.get());
  EXPECT_FALSE(flash_sim_power_lost(sim.get()));
  ASSERT_EQ(flash_sim_read(sim.get(), 1, 32, buf, 16), 0);
  std::vector<uint8_t> torn(buf, buf + 16);
  std::vector<uint8_t> expected = Filled(16, 0xFF);
  // Block 1 was erased before the cut, so half of the 16 bytes hold the new zeros and the other 8
  // are still 0xFF.
  std::fill(expected.begin(), expected.begin() + 8, 0x00);
  EXPECT_EQ(torn, expected);
  ASSERT_EQ(flash_sim_read(sim.get(), 0, 0, buf, 16), 0);
  // Block 0 was programmed before the cut, and the erase that was refused during the outage must
  // not have touched it.
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 16), data);
  // The cut is spent: later mutations go through.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(flash_sim_erase(sim.get(), 5), 0);
  // Three mutations up to and including the torn one, plus these 10 erases. The program and erase
  // refused while the power was off are not counted, and the reboot does not restart the count.
  EXPECT_EQ(flash_sim_mutations(sim.get()), 13u);
}

TEST(FlashSimTest, CountersAndLogShowWhatTouchedFlash) {
  flash_sim_config_t config = Config(FLASH_SIM_MODE_NOR);
  // One entry fewer than the five calls made below, so that the last read is counted but not kept.
  config.log_capacity = 4;
  SimPtr sim = MakeSim(config);
  const auto data = Filled(32, 0x5A);
  uint8_t buf[32];
  flash_sim_erase(sim.get(), 1);
  flash_sim_program(sim.get(), 1, 0, data.data(), 32);
  flash_sim_program(sim.get(), 1, 32, data.data(), 16);
  flash_sim_read(sim.get(), 1, 8, buf, 24);
  flash_sim_read(sim.get(), 7, 0, buf, 4);

  const flash_sim_counters_t b1 = flash_sim_block_counters(sim.get(), 1);
  EXPECT_EQ(b1.erases, 1u);
  EXPECT_EQ(b1.programs, 2u);
  // 32 + 16 bytes from the two programs; the totals further down add the 4-byte read of block 7 to
  // the 24 bytes read here.
  EXPECT_EQ(b1.program_bytes, 48u);
  EXPECT_EQ(b1.reads, 1u);
  EXPECT_EQ(b1.read_bytes, 24u);
  const flash_sim_counters_t all = flash_sim_totals(sim.get());
  EXPECT_EQ(all.reads, 2u);
  EXPECT_EQ(all.read_bytes, 28u);
  EXPECT_EQ(flash_sim_block_counters(sim.get(), 0).reads, 0u);

  // The log keeps the first entries and counts every call.
  EXPECT_EQ(flash_sim_log_size(sim.get()), 5u);
  EXPECT_EQ(LogLines(sim.get()),
            (std::vector<std::string>{"erase block 1 -> 0", "program block 1 offset 0 len 32 -> 0",
                                      "program block 1 offset 32 len 16 -> 0",
                                      "read block 1 offset 8 len 24 -> 0"}));
  // The log and the counters are cleared by separate calls.
  flash_sim_log_clear(sim.get());
  flash_sim_reset_counters(sim.get());
  EXPECT_EQ(flash_sim_log_size(sim.get()), 0u);
  EXPECT_EQ(flash_sim_totals(sim.get()).reads, 0u);
  EXPECT_EQ(flash_sim_block_counters(sim.get(), 1).programs, 0u);
}

TEST(FlashSimTest, CacheLevelCallsSplitOverDeviceBlocks) {
  // The last argument puts 4 device blocks in each cache-level block, so block 7 covers device
  // blocks 28 to 31. The 3000 bytes from offset 1000 split into 24, 1024, 1024 and 928 bytes.
  SimPtr sim = MakeSim(flash_sim_geometry_config(1024, 40, 0, 4));
  std::vector<uint8_t> data(3000);
  // Neighbouring bytes differ by 7, so a chunk copied one byte off would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(flash_sim_cache_write_cb(7, 1000, data.data(), 3000, sim.get()), 0);
  std::vector<uint8_t> back(3000);
  ASSERT_EQ(flash_sim_cache_read_cb(7, 1000, back.data(), 3000, sim.get()), 0);
  EXPECT_EQ(back, data);
  // Device block 28 takes the first 24 bytes, so block 29 starts with data[24].
  EXPECT_EQ(Raw(sim.get(), 29, 0, 4), std::vector<uint8_t>(data.begin() + 24, data.begin() + 28));
  // Entries 0 to 3 are the four writes; the four reads follow as entries 4 to 7.
  EXPECT_EQ(LogLines(sim.get())[4], "read block 28 offset 1000 len 24 -> 0");
  EXPECT_EQ(LogLines(sim.get())[7], "read block 31 offset 0 len 928 -> 0");

  // A failure returns at once; later chunks are not attempted.
  const flash_sim_fault_t fault{FLASH_SIM_OP_READ, 29, 0, 1, FLASH_SIM_TEAR_NONE, 0};
  // Block 29 has been read before, yet the fault with ordinal 0 hits its very next read.
  ASSERT_TRUE(flash_sim_add_fault(sim.get(), &fault));
  flash_sim_log_clear(sim.get());
  EXPECT_EQ(flash_sim_cache_read_cb(7, 1000, back.data(), 3000, sim.get()), -3);
  EXPECT_EQ(LogLines(sim.get()),
            (std::vector<std::string>{"read block 28 offset 1000 len 24 -> 0",
                                      "read block 29 offset 0 len 1024 -> -3"}));

  const flash_sim_fault_t erase_fault{FLASH_SIM_OP_ERASE, 30, 0, 1, FLASH_SIM_TEAR_NONE, 0};
  ASSERT_TRUE(flash_sim_add_fault(sim.get(), &erase_fault));
  flash_sim_log_clear(sim.get());
  // The first call stops at block 30 and leaves block 31 alone. The second starts over at block 28
  // rather than resuming, and gets through because the fault was good for one failure.
  EXPECT_EQ(flash_sim_cache_erase_cb(7, sim.get()), -3);
  EXPECT_EQ(flash_sim_cache_erase_cb(7, sim.get()), 0);
  EXPECT_EQ(LogLines(sim.get()),
            (std::vector<std::string>{"erase block 28 -> 0", "erase block 29 -> 0",
                                      "erase block 30 -> -3", "erase block 28 -> 0",
                                      "erase block 29 -> 0", "erase block 30 -> 0",
                                      "erase block 31 -> 0"}));

  // A range past its cache-level block would land in the next one's blocks.
  Violations violations;
  violations.Attach(sim.get());
  // A cache-level block has 4 * 1024 = 4096 bytes, and 4000 + 100 = 4100 passes its end by 4.
  // Those bytes would come from device block 32, which must show no read.
  EXPECT_EQ(flash_sim_cache_read_cb(7, 4000, back.data(), 100, sim.get()), -3);
  EXPECT_EQ(flash_sim_block_counters(sim.get(), 32).reads, 0u);
  ASSERT_EQ(violations.messages.size(), 1u);
  EXPECT_EQ(violations.messages[0],
            "range beyond the end of the cache-level block: read block 7 offset 4000 len 100");
}

// A small scenario of erases and programs over three blocks that records the
// content hash after every completed mutation of an uncut run.
struct Scenario {
  std::vector<uint64_t> hash_after;  // [k] = content after k mutations
  bool recording = false;
  int calls_after_cut_that_succeeded = 0;
  std::map<uint64_t, uint64_t> checked;  // cut -> content hash seen by the check
  // The default matches no cut, so Check() then never reports this failure.
  uint64_t fail_at_cut = UINT64_MAX;
  int shrink_from_run = -1;  // makes the scenario nondeterministic
  int runs = 0;

  // Each round makes one erase and three programs, so a full run of 10 rounds has 40 mutations. A
  // sweep needs this sequence to be the same in each run. The loop goes on after a failed call, so
  // that the calls following a cut are tested too.
  static void Run(flash_sim_t* sim, void* ctx) {
    auto* self = static_cast<Scenario*>(ctx);
    self->runs++;
    // The run counter has already been raised, so with shrink_from_run at 5 the runs 1 to 5 are
    // full and the sixth is the first short one.
    const int rounds = self->shrink_from_run >= 0 && self->runs > self->shrink_from_run ? 2 : 10;
    // Entry 0 is the content before any mutation; with 40 mutations the vector ends up with 41
    // entries.
    if (self->recording) self->hash_after = {flash_sim_content_hash(sim)};
    uint8_t record[32];
    for (int round = 0; round < rounds; ++round) {
      const uint64_t block = static_cast<uint64_t>(round % 3);
      auto mutated = [&](int rc) {
        // Once the power is lost, the torn call and those after it must fail, so a zero return
        // code here is counted as an error of the simulator.
        if (flash_sim_power_lost(sim) && rc == 0) self->calls_after_cut_that_succeeded++;
        if (self->recording) self->hash_after.push_back(flash_sim_content_hash(sim));
      };
      mutated(flash_sim_erase(sim, block));
      for (uint32_t i = 0; i < 3; ++i) {
        // The byte differs for each program of a run: round 2, record 1 gives 33, and the highest,
        // round 9 with record 2, gives 146, which still fits a byte.
        std::memset(record, static_cast<int>(round * 16 + i), sizeof record);
        mutated(flash_sim_program(sim, block, i * 32, record, sizeof record));
        uint8_t check[32];
        flash_sim_read(sim, block, i * 32, check, sizeof check);
      }
    }
  }
  // The sweep calls this after the run, with cut 0 standing for the run without a cut. The hash is
  // stored under its cut, and a nonzero result tells the sweep that the check failed.
  static int Check(flash_sim_t* sim, uint64_t cut, void* ctx) {
    auto* self = static_cast<Scenario*>(ctx);
    self->checked[cut] = flash_sim_content_hash(sim);
    // The device is usable again after the reboot.
    uint8_t buf[4];
    if (flash_sim_read(sim, 0, 0, buf, 4) != 0) return 1;
    return cut == self->fail_at_cut ? 42 : 0;
  }
};

TEST(FlashSimSweepTest, CutsEveryMutationFromTheSameStartAndRestoresIt) {
  SimPtr sim = MakeSim(Config(FLASH_SIM_MODE_NOR));
  // Reference: the hashes after each mutation of an uncut run.
  Scenario reference;
  reference.recording = true;
  {
    // The reference run works on a saved copy, because the sweeps below must start from the
    // untouched device.
    SimPtr copy(flash_sim_save(sim.get()));
    Scenario::Run(copy.get(), &reference);
  }
  ASSERT_EQ(reference.hash_after.size(), 41u);

  for (flash_sim_tear_t tear : {FLASH_SIM_TEAR_NONE, FLASH_SIM_TEAR_COMPLETE}) {
    Scenario scenario;
    const uint64_t entry_hash = flash_sim_content_hash(sim.get());
    const flash_sim_sweep_options_t options{1, tear, 0};
    const flash_sim_sweep_result_t result =
        flash_sim_sweep(sim.get(), &Scenario::Run, &Scenario::Check, &scenario, &options);
    EXPECT_EQ(result.status, FLASH_SIM_SWEEP_OK);
    // One cut for each of the 40 mutations; the run without a cut brings the runs to 41.
    EXPECT_EQ(result.cut_points, 40u);
    EXPECT_EQ(result.runs, 41u);
    EXPECT_EQ(scenario.calls_after_cut_that_succeeded, 0);
    ASSERT_EQ(scenario.checked.size(), 41u);
    // Cut 0 is never interrupted, so its content is that after all 40 mutations.
    EXPECT_EQ(scenario.checked[0], reference.hash_after[40]);
    for (uint64_t cut = 1; cut <= 40; ++cut) {
      // The content is frozen at the cut: without the torn mutation, or with
      // all of it.
      const uint64_t k = tear == FLASH_SIM_TEAR_NONE ? cut - 1 : cut;
      // Cut 5 leaves the content after 4 mutations when nothing of the torn one is kept, and the
      // content after 5 when it is complete.
      EXPECT_EQ(scenario.checked[cut], reference.hash_after[k]) << "cut " << cut;
    }
    // Back in the entry state.
    EXPECT_EQ(flash_sim_content_hash(sim.get()), entry_hash);
    // The sweep gives back the mutation count, the counters and the power state as well as the
    // content.
    EXPECT_EQ(flash_sim_mutations(sim.get()), 0u);
    EXPECT_EQ(flash_sim_totals(sim.get()).reads, 0u);
    EXPECT_FALSE(flash_sim_power_lost(sim.get()));
  }
}

TEST(FlashSimSweepTest, StrideSamplesCutPointsAndKeepsTheLast) {
  SimPtr sim = MakeSim(Config(FLASH_SIM_MODE_NOR));
  Scenario scenario;
  const flash_sim_sweep_options_t options{7, FLASH_SIM_TEAR_HALF, 0};
  const flash_sim_sweep_result_t result =
      flash_sim_sweep(sim.get(), &Scenario::Run, &Scenario::Check, &scenario, &options);
  EXPECT_EQ(result.status, FLASH_SIM_SWEEP_OK);
  std::vector<uint64_t> cuts;
  for (const auto& [cut, hash] : scenario.checked) cuts.push_back(cut);
  // Cut 0 is the uncut run. Steps of 7 from 1 reach 36, the next would be 43, and the last
  // mutation, 40, is added although it is off the stride. The map keeps its keys sorted, which
  // gives the order compared here.
  EXPECT_EQ(cuts, (std::vector<uint64_t>{0, 1, 8, 15, 22, 29, 36, 40}));
  EXPECT_EQ(result.runs, 8u);
}

TEST(FlashSimSweepTest, FailedCutReplaysAloneWithTheSameImage) {
  // Garbage content and random tears: the replay must reproduce both.
  flash_sim_config_t config = Config(FLASH_SIM_MODE_RAM);
  config.initial = FLASH_SIM_INIT_GARBAGE;
  config.seed = 99;
  SimPtr sim = MakeSim(config);
  Scenario scenario;
  scenario.fail_at_cut = 23;
  const flash_sim_sweep_options_t options{1, FLASH_SIM_TEAR_RANDOM_BITS, 0};
  const flash_sim_sweep_result_t result =
      flash_sim_sweep(sim.get(), &Scenario::Run, &Scenario::Check, &scenario, &options);
  EXPECT_EQ(result.status, FLASH_SIM_SWEEP_CHECK_FAILED);
  EXPECT_EQ(result.failed_cut, 23u);
  EXPECT_EQ(result.check_result, 42);
  // The uncut run and cuts 1 to 23; the sweep ends at the first failed check, so cuts 24 to 40 are
  // not run.
  EXPECT_EQ(result.runs, 24u);
  ASSERT_EQ(scenario.checked.size(), 24u);

  for (uint64_t cut : {1, 5, 17, 23}) {
    // A new device from the same configuration has the same seed and garbage, and therefore the
    // image the sweep started from.
    SimPtr fresh = MakeSim(config);
    Scenario replay;
    replay.fail_at_cut = 23;
    EXPECT_EQ(flash_sim_run_cut(fresh.get(), &Scenario::Run, &Scenario::Check, &replay, &options,
                                cut),
              cut == 23 ? 42 : 0);
    // Equal hashes mean that the torn bits depend on the image and the cut, not on the cuts that
    // were run before.
    EXPECT_EQ(replay.checked[cut], scenario.checked[cut]) << "cut " << cut;
  }
}

TEST(FlashSimSweepTest, ScenarioThatEndsBeforeItsCutIsReported) {
  SimPtr sim = MakeSim(Config(FLASH_SIM_MODE_NOR));
  Scenario scenario;
  scenario.shrink_from_run = 5;  // from the 6th run on only two rounds (8 mutations)
  const flash_sim_sweep_options_t options{1, FLASH_SIM_TEAR_NONE, 0};
  const flash_sim_sweep_result_t result =
      flash_sim_sweep(sim.get(), &Scenario::Run, &Scenario::Check, &scenario, &options);
  EXPECT_EQ(result.status, FLASH_SIM_SWEEP_NONDETERMINISTIC);
  // The uncut run and cuts 1 to 4 are the five full runs. Cuts 5 to 8 still fall within the 8
  // mutations of a short run, so cut 9 is the first that is never reached.
  EXPECT_EQ(result.failed_cut, 9u);
}

TEST(FlashSimSweepTest, HundredsOfCutPointsOnAPageDevice) {
  flash_sim_config_t config = flash_sim_default_config(4096, 64, 256);
  config.mode = FLASH_SIM_MODE_PAGE;
  SimPtr sim = MakeSim(config);
  struct Log {
    // Stops at the first failed call, unlike Scenario::Run, so nothing is attempted after the cut.
    static void Run(flash_sim_t* sim, void*) {
      uint8_t page[256];
      for (uint64_t block = 0; block < 20; ++block) {
        if (flash_sim_erase(sim, block) != 0) return;
        for (uint32_t p = 0; p < 16; ++p) {
          // The highest value is 19 + 15 = 34, so a written page can never be mistaken for an
          // erased one.
          std::memset(page, static_cast<int>(block + p), sizeof page);
          if (flash_sim_program(sim, block, p * 256, page, sizeof page) != 0) return;
        }
      }
    }
    // Every page holds its whole content or is erased, except in the one
    // block whose program or erase the cut tore.
    static int Check(flash_sim_t* sim, uint64_t, void*) {
      // Counts blocks rather than pages, since a torn erase may leave several pages of its one
      // block mixed.
      int torn_blocks = 0;
      for (uint64_t block = 0; block < 20; ++block) {
        const uint8_t* data = flash_sim_block_data(sim, block);
        int torn = 0;
        for (uint32_t p = 0; p < 16; ++p) {
          const uint8_t want = static_cast<uint8_t>(block + p);
          bool whole = true, erased = true;
          for (uint32_t i = 0; i < 256; ++i) {
            whole &= data[p * 256 + i] == want;
            erased &= data[p * 256 + i] == 0xFF;
          }
          // A page that is entirely 0xFF was not reached or has been erased, so only a mix of
          // values counts as torn.
          if (!whole && !erased) torn++;
        }
        if (torn > 0) torn_blocks++;
      }
      return torn_blocks > 1 ? 1 : 0;
    }
  };
  const flash_sim_sweep_options_t options{1, FLASH_SIM_TEAR_RANDOM_BITS, 0};
  // Both callbacks work from the device alone, so they need no context.
  const flash_sim_sweep_result_t result =
      flash_sim_sweep(sim.get(), &Log::Run, &Log::Check, nullptr, &options);
  EXPECT_EQ(result.status, FLASH_SIM_SWEEP_OK);
  // 20 blocks with one erase and 16 programs each make 20 * 17 = 340 mutations.
  EXPECT_EQ(result.cut_points, 340u);
  EXPECT_EQ(result.runs, 341u);
}

// The simulator builds under the strict C flags the generated code gets, and
// its callbacks fit the callback types of a freshly generated database: in C
// directly, in C++ through the typed adapters. The cache-level types are
// repeated here as the block cache declares them; C11 accepts a repeated
// identical typedef, so this stops compiling if the two ever part.
TEST(FlashSimCTest, PlugsIntoTheGeneratedCallbackTypes) {
  TempDir dir;
  const char* quillmark = std::getenv("QUILLMARK_BIN");
  // Stops the test before a null pointer is turned into a std::string below.
  ASSERT_NE(quillmark, nullptr);
  std::ifstream example(std::string(QUIL_SOURCE_DIR) + "/examples/sensor_log.quil");
  std::stringstream schema;
  schema << example.rdbuf();
  const std::string schema_path = dir.Write("sensor_log.quil", schema.str());
  const CompileResult generated = CCompiler::Shell(std::string(quillmark) + " " + schema_path +
                                                   " -o " + dir.Path() +
                                                   " --block-count 64 --yes --quiet");
  ASSERT_TRUE(generated.Ok()) << generated.output;

  // The snippet is only compiled, never run. Each initialiser assigns a simulator function to a
  // pointer of the type the database expects, so a differing signature is caught by the compiler,
  // and the static assertion does the same for the error value.
  dir.Write("check.c", R"(#include "quil.h"
#include "support/flash_sim.h"
typedef int (*quil_rcache_read_fn_t)(uint64_t physical_block_id, uint32_t offset, void *buf, uint32_t len, void *io_ctx);
typedef int (*quil_rcache_write_fn_t)(uint64_t physical_block_id, uint32_t offset, const void *buf, uint32_t len, void *io_ctx);
typedef int (*quil_rcache_erase_fn_t)(uint64_t physical_block_id, void *io_ctx);
_Static_assert(FLASH_SIM_ERR_IO == QUIL_ERR_IO, "I/O failure values differ");
const quil_read_block_fn read_fn = flash_sim_read_cb;
const quil_erase_block_fn erase_fn = flash_sim_erase_cb;
const quil_write_block_fn write_fn = flash_sim_write_cb;
const quil_rcache_read_fn_t cache_read = flash_sim_cache_read_cb;
const quil_rcache_write_fn_t cache_write = flash_sim_cache_write_cb;
const quil_rcache_erase_fn_t cache_erase = flash_sim_cache_erase_cb;
)");
  // The first folder holds the generated headers, the second lets "support/flash_sim.h" be found.
  const std::vector<std::string> includes = {"-I" + dir.Path(),
                                             std::string("-I") + QUIL_TEST_DIR};
  for (const std::string& compiler : CCompiler::Available()) {
    const CompileResult c = CCompiler::Compile(
        compiler, dir.Path(), {"check.c", std::string(QUIL_TEST_DIR) + "/support/flash_sim.c"},
        includes);
    EXPECT_TRUE(c.Ok()) << compiler << ":\n" << c.output;
  }

  dir.Write("check.cc", R"(#include "support/flash_sim_quil.h"
const quil_read_block_fn read_fn = flash_sim_quil_read_block;
const quil_erase_block_fn erase_fn = flash_sim_quil_erase_block;
const quil_write_block_fn write_fn = flash_sim_quil_write_block;
)");
  // -fsyntax-only checks the types without producing an object, and -Werror turns a mere warning
  // into a failure. The cd is needed because check.cc is named by its relative path.
  const CompileResult cxx = CCompiler::Shell(
      "cd " + dir.Path() + " && c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only " +
      includes[0] + " " + includes[1] + " check.cc");
  EXPECT_TRUE(cxx.Ok()) << cxx.output;
}

}  // namespace
}  // namespace quillmark::test::flash_sim_test
