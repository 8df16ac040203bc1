/*
 * Checks that a schema may only grow at its end: the validator writes one chained digest per
 * active line to a lock file, and a later text must reproduce that chain from the start. Check
 * locks kBase in a fresh temporary directory and validates another text against it, so the two
 * table tests state just a text and its outcome. The other tests look at the bytes of the lock
 * file and at how hand-written, missing or unreadable ones are read.
 */
#include "core/schema/append_only_validator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/model/quillmark_error.h"
#include "core/schema/append_only_violation_exception.h"
#include "support/temp_dir.h"

namespace quillmark::append_only_validator_test {
namespace {

using test::TempDir;

// Digests computed independently: SHA-256 of 32 zero bytes and the line,
// then of that digest and the next line.
constexpr char kH1[] = "a88d625ef2a20e491b27c1a5acb262d1e574d621a24318402001dae85585510f";
constexpr char kH2[] = "7acd9a068aab913aacde86d7ebc3c41bfd8e69577f7e3832426f677136115f3e";
constexpr char kBase[] = "CREATE TABLE t (id uint32 PRIMARY KEY)\n/* \u00e9 */\n";

// The violation Validate raises for the text against the lock of kBase, or
// "ok".
std::string Check(const std::string& text) {
  TempDir dir;
  const std::string lock = dir.File("s.quil.lock");
  AppendOnlyValidator::UpdateLockFile(kBase, lock);
  try {
    AppendOnlyValidator::Validate(text, lock);
  } catch (const AppendOnlyViolationException& error) {
    // Actual is empty when the text runs out of active lines before the lock does; otherwise eight
    // hex digits are enough to recognise a digest.
    return "line " + std::to_string(error.ActiveLine()) + " actual " +
           (error.Actual().empty() ? "empty" : error.Actual().substr(0, 8));
  }
  return "ok";
}

TEST(AppendOnlyValidatorTest, LockFileHoldsTheChainOfActiveLines) {
  TempDir dir;
  const std::string lock = dir.File("s.quil.lock");
  // Outer blanks and line ends are trimmed, blank and -- lines are left out, and the first QUERY
  // line ends the chain, so the table after it leaves no digest. What remains are the two lines of
  // kBase, hence kH1 and kH2.
  AppendOnlyValidator::UpdateLockFile(
      "  CREATE TABLE t (id uint32 PRIMARY KEY)  \r\n\n-- comment\n\t/* \u00e9 */\r\n"
      "QUERY q SELECT 1\nCREATE TABLE after (x int8)\n",
      lock);
  EXPECT_EQ(dir.Read("s.quil.lock"), "\xEF\xBB\xBF" + std::string(kH1) + "\n" + kH2 + "\n");
  EXPECT_EQ(AppendOnlyValidator::ComputeFinalChecksum(kBase), kH2);

  // The lock is rewritten, not extended: with no active line before the QUERY, the old digests go
  // and the byte order mark alone stays.
  AppendOnlyValidator::UpdateLockFile("-- only\n\nquery q SELECT 1\n", lock);
  EXPECT_EQ(dir.Read("s.quil.lock"), "\xEF\xBB\xBF");
  // An empty chain ends where it starts, at 32 zero bytes, written as 64 hex digits.
  EXPECT_EQ(AppendOnlyValidator::ComputeFinalChecksum(""), std::string(64, '0'));
  EXPECT_EQ(AppendOnlyValidator::ComputeFinalChecksum("-- x\nQUERY q SELECT 1"),
            std::string(64, '0'));
}

TEST(AppendOnlyValidatorTest, AppendsAndLayoutChangesPass) {
  // The lock holds two digests, so text from the third active line on is free. A block comment on
  // its own line is active and must stay.
  const std::vector<std::string> passing = {
      kBase,
      std::string(kBase) + "ALTER TABLE t ADD v int32\n",
      "\r\n   CREATE TABLE t (id uint32 PRIMARY KEY)\t\r\n-- new comment\n\n/* \u00e9 */",
      std::string(kBase) + "QUERY q SELECT 1\nQUERY r SELECT 2",
      std::string(kBase) + "Query\n-- anything after a bare QUERY line is free",
  };
  for (const auto& text : passing) EXPECT_EQ(Check(text), "ok") << text;
}

TEST(AppendOnlyValidatorTest, EditsNameTheFirstChangedActiveLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"create TABLE t (id uint32 PRIMARY KEY)\n/* \u00e9 */\n", "line 1 actual "},
      {"CREATE TABLE t (id uint32 PRIMARY KEY) -- note\n/* \u00e9 */\n", "line 1 actual "},
      {"CREATE TABLE t (id uint32 PRIMARY KEY)\n/* e */\n", "line 2 actual "},
      {"CREATE TABLE t (id uint32 PRIMARY KEY)\n// /* \u00e9 */\n", "line 2 actual "},
      {"CREATE TABLE t (id uint32 PRIMARY KEY)\n", "line 2 actual empty"},
      {"CREATE TABLE t (id uint32 PRIMARY KEY)\nQUERY\t/* \u00e9 */\n", "line 2 actual "},
      {"CREATE TABLE t (id uint32 PRIMARY KEY)\nQUERY q SELECT 1\n/* \u00e9 */\n",
       "line 2 actual empty"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_TRUE(Check(text).starts_with(expected)) << text << ": " << Check(text);
  }
}

TEST(AppendOnlyValidatorTest, ViolationMessageAndLockReading) {
  TempDir dir;
  const std::string lock =
      dir.Write("s.quil.lock",
                "\xEF\xBB\xBF" + std::string(kH1) + "\r\n\r\n  " + std::string(64, 'F') + "\r\n");
  try {
    AppendOnlyValidator::Validate(kBase, lock);
    ADD_FAILURE() << "no violation";
  } catch (const AppendOnlyViolationException& error) {
    EXPECT_EQ(std::string(error.what()),
              "Schema append-only violation at active line 2: expected checksum " +
                  std::string(64, 'F') + ", got " + kH2 + ".");
    // The digest is reported as the lock spells it, in upper case.
    EXPECT_EQ(error.Expected(), std::string(64, 'F'));
  }
  // Upper-case digests match; a missing lock file is an empty chain.
  std::string upper = kH1;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // This lock holds the first of the two digests; the second line of kBase counts as appended.
  dir.Write("upper.lock", upper + "\n");
  EXPECT_NO_THROW(AppendOnlyValidator::Validate(kBase, dir.File("upper.lock")));
  EXPECT_NO_THROW(AppendOnlyValidator::Validate(kBase, dir.File("missing.lock")));
  // A directory there is no lock file, and no empty chain either.
  std::filesystem::create_directory(dir.File("folder.lock"));
  try {
    AppendOnlyValidator::Validate(kBase, dir.File("folder.lock"));
    ADD_FAILURE() << "a directory read as a lock file";
  } catch (const QuillmarkError& error) {
    EXPECT_EQ(std::string(error.what()),
              "cannot read '" + dir.File("folder.lock") + "': Is a directory");
  }
}

}  // namespace
}  // namespace quillmark::append_only_validator_test
