// The LIKE matcher and the text comparison as compiled C, run under
// AddressSanitizer with operands that fill their arrays.

#include <gtest/gtest.h>

#include <string>

#include "emit/queries/query_helpers.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::like_matcher_test {
namespace {

std::string Helpers(bool like, bool text_compare) {
  QueryHelpers helpers;
  if (like) helpers.UseLike();
  if (text_compare) helpers.UseTextCompare();
  CodeWriter writer;
  helpers.Emit(writer);
  return writer.ToString();
}

TEST(LikeMatcherTest, OnlyUsedHelpersAreWritten) {
  EXPECT_EQ(Helpers(false, false), "");
  EXPECT_EQ(Helpers(true, false).find("quil_text_cmp_"), std::string::npos);
  EXPECT_EQ(Helpers(false, true).find("quil_like_match"), std::string::npos);
}

TEST(LikeMatcherTest, MatchesAndComparesWithinTheOperandsBounds) {
  // Two queries' copies of the helpers in one file: the guards keep one.
  const std::string helpers = Helpers(true, true) + Helpers(true, true);
  const std::string program =
      "#include <stdbool.h>\n#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n" +
      helpers +
      "static int failures = 0;\n"
      "static void like(const char *pattern, const char *value, bool expected)\n{\n"
      "    if (quil_like_match(pattern, strlen(pattern), value, strlen(value)) != expected)\n"
      "    {\n        printf(\"LIKE '%s' '%s'\\n\", pattern, value);\n        failures++;\n    }\n}\n"
      "int main(void)\n{\n"
      "    char *column = malloc(4);\n    char *parameter = malloc(4);\n"
      "    like(\"\", \"\", true);\n    like(\"\", \"a\", false);\n"
      "    like(\"%\", \"\", true);\n    like(\"%\", \"abc\", true);\n"
      "    like(\"a%\", \"a\", true);\n    like(\"a%\", \"abc\", true);\n    like(\"a%\", \"ba\", false);\n"
      "    like(\"%a\", \"cba\", true);\n    like(\"_\", \"x\", true);\n    like(\"_\", \"\", false);\n"
      "    like(\"_\", \"xy\", false);\n    like(\"a_c\", \"abc\", true);\n    like(\"a_c\", \"ac\", false);\n"
      "    like(\"%b%d\", \"abcbd\", true);\n    like(\"A%\", \"abc\", false);\n"
      // Bytes, case-sensitive: U+00E9, two bytes in UTF-8, is two characters to _.
      "    like(\"a%\", \"Abc\", false);\n    like(\"__\", \"\\xc3\\xa9\", true);\n"
      "    like(\"_\", \"\\xc3\\xa9\", false);\n"
      "    like(\"%%_\", \"q\", true);\n    like(\"a%b%c\", \"aXbYbZc\", true);\n"
      "    like(\"a%b%c\", \"aXbYbZ\", false);\n    like(\"\\\\%\", \"\\\\x\", true);\n"
      // Four letters and no NUL, in buffers of exactly four bytes.
      "    memcpy(column, \"abcd\", 4);\n    memcpy(parameter, \"a%d_\", 4);\n"
      "    if (quil_like_match(parameter, 4U, column, 4U)) failures++;\n"
      "    memcpy(parameter, \"a_c%\", 4);\n"
      "    if (!quil_like_match(parameter, 4U, column, 4U)) failures++;\n"
      "    if (!quil_like_match(\"abcd\", 4U, column, 4U)) failures++;\n"
      "    if (quil_like_match(\"abc\", 3U, column, 4U)) failures++;\n"
      // Fixed-width order: the shorter text reads as zero bytes.
      "    if (quil_text_cmp_(column, 4U, \"abcd\", 4U) != 0) failures++;\n"
      "    if (quil_text_cmp_(column, 4U, \"abc\", 3U) <= 0) failures++;\n"
      "    if (quil_text_cmp_(\"ab\", 8U, column, 4U) >= 0) failures++;\n"
      "    if (quil_text_cmp_(\"abcd\\0zz\", 7U, column, 4U) != 0) failures++;\n"
      "    if (quil_text_cmp_(\"\", 0U, \"\", 5U) != 0) failures++;\n"
      "    free(column);\n    free(parameter);\n"
      "    printf(\"failures %d\\n\", failures);\n    return failures;\n}\n";
  test::TempDir dir;
  dir.Write("like.c", program);
  for (const auto& compiler : test::CCompiler::Available()) {
    const auto run = test::CCompiler::BuildAndRun(
        compiler, dir.Path(), {"like.c"},
        {"-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-fno-omit-frame-pointer"},
        "like_" + compiler);
    EXPECT_EQ(run.output, "failures 0\n") << compiler;
  }
}

}  // namespace
}  // namespace quillmark::like_matcher_test
