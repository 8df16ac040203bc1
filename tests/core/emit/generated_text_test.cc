/*
 * Checks the ASCII gate that generated files pass through, both as a pure check on text and as
 * part of writing a file. The first test compares whole error messages through ErrorOf; the second
 * uses a temporary directory to prove that refused text leaves the disk as it was.
 */
#include "core/emit/generated_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/emit/invalid_operation_error.h"
#include "support/temp_dir.h"

namespace quillmark::generated_text_test {
namespace {

// Returns the message of the InvalidOperationError, or an empty string when the content is
// accepted. An exception of another type escapes and fails the test.
std::string ErrorOf(std::string_view content) {
  try {
    GeneratedText::ValidateAscii(content, "quil.h");
  } catch (const InvalidOperationError& error) {
    return error.what();
  }
  return "";
}

TEST(GeneratedTextTest, ReportsFirstNonAsciiCharacterWithLineAndColumn) {
  const struct {
    std::string content;
    const char* expected;
  } cases[] = {
      {"a\nab\xC3\xA9\n", "U+00E9 at line 2, column 3."},
      {"x\xC2\xA0y", "U+00A0 at line 1, column 2."},               // no-break space
      {"/* \xE2\x80\x94 */", "U+2014 at line 1, column 4."},        // em dash
      {"\xF0\x9F\x98\x80", "U+1F600 at line 1, column 1."},         // beyond the BMP
      {"a\xC3\xA9\xC3\xA8", "U+00E9 at line 1, column 2."},         // only the first
      {"ok\n\xFF", "U+FFFD at line 2, column 1."},                  // no UTF-8 at all
      {"\t\r\x01x\xC3\xA9", "U+00E9 at line 1, column 5."},         // controls are one column
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(c.content),
              std::string("Generated output 'quil.h' contains non-ASCII character ") + c.expected);
  }
  EXPECT_EQ(ErrorOf("int x;\r\n\tint y;\x7F"), "");
  EXPECT_EQ(ErrorOf(""), "");
}

TEST(GeneratedTextTest, WritesAsciiTextExactlyAndRefusesOtherText) {
  test::TempDir dir;
  const std::string path = dir.File("quil_config.h");
  GeneratedText::WriteAsciiFile(path, "line\nlast without end");
  EXPECT_EQ(dir.Read("quil_config.h"), "line\nlast without end");

  try {
    GeneratedText::WriteAsciiFile(path, "a\nab\xC3\xA9\n");
    FAIL() << "non-ASCII text was written";
  } catch (const InvalidOperationError& error) {
    EXPECT_STREQ(error.what(),
                 "Generated output 'quil_config.h' contains non-ASCII character U+00E9 at line 2, "
                 "column 3.");
  }
  // The refused text must not have truncated or replaced the earlier content.
  EXPECT_EQ(dir.Read("quil_config.h"), "line\nlast without end");

  EXPECT_THROW(GeneratedText::WriteAsciiFile(dir.File("new.h"), "\xC3\xA9"), InvalidOperationError);
  EXPECT_FALSE(std::filesystem::exists(dir.File("new.h")));
}

}  // namespace
}  // namespace quillmark::generated_text_test
