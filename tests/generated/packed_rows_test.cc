// Packed rows: the generated pack and unpack functions of the sample tables
// compiled with gcc and clang and run under AddressSanitizer and
// UndefinedBehaviorSanitizer (tests/generated/c/packed_row_checks.c).

#include <gtest/gtest.h>

#include <string>

#include "support/c_compiler.h"
#include "support/generated_files.h"
#include "support/sample_tables.h"
#include "support/temp_dir.h"

namespace quillmark::packed_rows_test {
namespace {

using test::CCompiler;
using test::TempDir;

TEST(PackedRowsTest, RoundTripsAndRefusesEveryTruncation) {
  TempDir dir;
  test::GeneratedFiles::Write(dir, test::SampleTablesWithSensorLog());
  const std::string c_dir = std::string(QUIL_TEST_DIR) + "/generated/c/";
  for (const auto& compiler : CCompiler::Available()) {
    // The row reads of quil_tables.c call the tree engine, which this check
    // does not link: the linker drops the functions nothing here calls.
    const auto run = CCompiler::BuildAndRun(
        compiler, dir.Path(), {c_dir + "packed_row_checks.c"},
        {"-I.", "-I" + c_dir, "-fsanitize=address,undefined", "-fno-sanitize-recover=undefined",
         "-ffunction-sections", "-Wl,--gc-sections"},
        "packed_rows_" + compiler);
    EXPECT_TRUE(run.Ok()) << compiler << ":\n" << run.output;
  }
}

}  // namespace
}  // namespace quillmark::packed_rows_test
