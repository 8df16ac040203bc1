// The row get and the table scans of the sample tables over a scripted
// tree (tests/generated/c/row_read_checks.c): the checks of the stored row,
// the damage reports, the zeroed tail of a short row and the statuses that
// pass through, compiled with gcc and clang and run under the sanitizers.
// Their run on the real tree engine, on the simulator, comes with the tree
// engine's lookup and scans.

#include <gtest/gtest.h>

#include <string>

#include "support/c_compiler.h"
#include "support/generated_files.h"
#include "support/sample_tables.h"
#include "support/temp_dir.h"

namespace quillmark::row_reads_test {
namespace {

using test::CCompiler;
using test::TempDir;

TEST(RowReadsTest, StoredRowsAreCheckedReportedAndPassedOn) {
  const auto tables = test::SampleTablesWithSensorLog();
  TempDir dir;
  test::GeneratedFiles::Write(dir, tables);
  const std::string c_dir = std::string(QUIL_TEST_DIR) + "/generated/c/";
  for (const auto& compiler : CCompiler::Available()) {
    // The row writes call the tree engine and transactions, which this
    // program does not link: the linker drops the functions nothing calls.
    const auto run = CCompiler::BuildAndRun(
        compiler, dir.Path(), {c_dir + "row_read_checks.c"},
        {"-I.", "-I" + c_dir, "-fsanitize=address,undefined", "-fno-sanitize-recover=undefined",
         "-ffunction-sections", "-Wl,--gc-sections"},
        "row_reads_" + compiler);
    EXPECT_TRUE(run.Ok()) << compiler << ":\n" << run.output;
  }
}

}  // namespace
}  // namespace quillmark::row_reads_test
