// The figures the documents quote from the generator's reports and from the
// example application, worked out again here: a report quoted whole must be
// what the generator prints for the command above it, and a figure in the
// text must be what the report or a run of the example gives, so that the
// documents cannot drift from the code as it changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/documents.h"
#include "support/temp_dir.h"

namespace quillmark::document_figures_test {
namespace {

using test::CCompiler;
using test::DocumentProse;
using test::Grouped;
using test::TempDir;

const std::string kSource = QUIL_SOURCE_DIR;
const std::string kApp = kSource + "/examples/app";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string Document(const std::string& name) {
  return FileSystem::ReadText(kSource + "/" + name);
}

// The generator's output for the example's schema with these options, run
// on a copy so that its lock file stays as it is.
std::string Report(const std::string& options) {
  TempDir dir;
  const auto copied = CCompiler::Shell("cp '" + kApp + "/greenhouse.quil' '" + kApp +
                                       "/greenhouse.quil.lock' '" + dir.Path() + "'");
  EXPECT_TRUE(copied.Ok()) << copied.output;
  const auto run = CCompiler::Shell("cd '" + dir.Path() + "' && '" +
                                    std::string(std::getenv("QUILLMARK_BIN")) +
                                    "' greenhouse.quil " + options);
  EXPECT_TRUE(run.Ok()) << run.output;
  return run.output;
}

// The number at the end of the report's line that starts with label.
int64_t Figure(const std::string& report, const std::string& label) {
  for (const auto& line : Lines(report)) {
    if (line.rfind(label, 0) != 0) continue;
    std::istringstream words(line.substr(label.size()));
    std::string word;
    std::string last;
    while (words >> word) {
      if (word == "per") break;
      last = word;
    }
    return std::stoll(last);
  }
  ADD_FAILURE() << "no line '" << label << "' in\n" << report;
  return -1;
}

// A fenced block right after "<!-- output of: quillmark greenhouse.quil
// OPTIONS -->" is that run's output: each of its lines stands in the output,
// in its order, but for "  ..." lines that stand for lines left out.
TEST(DocumentFiguresTest, QuotedReportsAreTheGeneratorsOwn) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::string marker = "<!-- output of: quillmark greenhouse.quil ";
  int quotes = 0;
  for (const char* name : {"docs/sizing.md", "docs/guide.md", "README.md"}) {
    const auto lines = Lines(Document(name));
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].rfind(marker, 0) != 0) continue;
      SCOPED_TRACE(std::string(name) + " line " + std::to_string(i + 1));
      const std::string options =
          lines[i].substr(marker.size(), lines[i].find(" -->") - marker.size());
      const auto output = Lines(Report(options));
      ASSERT_EQ(lines[i + 1], "```");
      size_t at = 0;
      for (size_t j = i + 2; j < lines.size() && lines[j] != "```"; ++j) {
        if (lines[j] == "  ..." || lines[j] == "...") continue;
        while (at < output.size() && output[at] != lines[j]) ++at;
        ASSERT_LT(at, output.size()) << "not in the output, or out of its order: " << lines[j];
        ++at;
      }
      ++quotes;
    }
  }
  EXPECT_GT(quotes, 0);
}

// Every command of the documents' shell blocks runs as it is written. The
// generator's run here, in a folder that holds the example's schema under
// both names the documents give it, with no terminal to answer a question
// on, as a build script runs them. The builds run in the tests that build
// the example as the documents say, which read their commands from the
// documents. The project's scripts install packages and build the
// checkout: CI runs the test script, which runs this test; here they must
// exist. The runs of the suite's tests behind a switch must name tests.
TEST(DocumentFiguresTest, EveryCommandOfTheDocumentsRunsAsWritten) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const struct {
    const char* document;
    const char* section;
    const char* test;
  } elsewhere[] = {
      {"docs/porting.md", "Bare metal", "BareMetalTest.ThePortingGuidesBuildRunsOnTheBoard"},
      {"docs/guide.md", "From C++", "ExampleAppTest.ACppProgramBuildsAsTheGuideSays"},
      {"docs/guide.md", "3. Build", "ExampleAppTest.BuildsWithTheMakefileAndRunsToTheEnd"},
  };
  TempDir dir;
  const auto copied = CCompiler::Shell("cd '" + dir.Path() + "' && cp '" + kApp +
                                       "/greenhouse.quil' '" + kApp +
                                       "/greenhouse.quil.lock' . && cp greenhouse.quil app.quil");
  ASSERT_TRUE(copied.Ok()) << copied.output;
  int generator_runs = 0;
  for (const char* document : {"README.md", "docs/guide.md", "docs/porting.md", "docs/sizing.md",
                               "docs/schema.md", "docs/errors.md", "docs/testing.md"}) {
    for (const auto& command : test::DocumentCommands(document)) {
      SCOPED_TRACE(std::string(document) + " line " + std::to_string(command.line) + ": " +
                   command.text);
      const std::string& text = command.text;
      if (text.starts_with("quillmark ")) {
        const auto run = CCompiler::Execute("cd '" + dir.Path() + "' && '" +
                                            std::getenv("QUILLMARK_BIN") + "'" + text.substr(9) +
                                            " </dev/null");
        EXPECT_TRUE(run.Ok()) << run.output;
        ++generator_runs;
        continue;
      }
      // A script of the checkout, after the settings of its environment.
      std::istringstream words(text);
      std::string program;
      while (words >> program && program.find('=') != std::string::npos) {
      }
      if (program.starts_with("scripts/")) {
        EXPECT_TRUE(CCompiler::Shell("test -x '" + kSource + "/" + program + "'").Ok());
        continue;
      }
      // A run of some of the suite's tests, behind a switch: they must exist.
      if (program == "ctest") {
        std::string pattern;
        for (std::string word; words >> word && pattern.empty();) {
          if (word == "-R") words >> pattern;
        }
        const auto listed = CCompiler::Shell(std::string("ctest --test-dir '") + QUIL_BINARY_DIR +
                                             "' -N -R '" + pattern + "'");
        EXPECT_EQ(listed.output.find("Total Tests: 0"), std::string::npos) << listed.output;
        EXPECT_NE(listed.output.find("Total Tests: "), std::string::npos) << listed.output;
        continue;
      }
      bool covered = false;
      for (const auto& other : elsewhere) {
        covered = covered ||
                  (command.document == other.document && command.section == other.section);
      }
      EXPECT_TRUE(covered) << "no test runs this command";
    }
  }
  EXPECT_GE(generator_runs, 4);
}

// The RAM figures the sizing guide works out in its text.
TEST(DocumentFiguresTest, TheSizingGuidesSumsAreTheReportsOwn) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::string device = "--block-size 4k --block-count 256 --max-stack 52k --memory";
  const std::string fits = Report(device + " --cache-size 16k");
  const std::string least = Report(device + " --cache-size 4k");
  const std::string more = Report(device + " --cache-size 32k");
  const int64_t total = Figure(fits, "Total static RAM (est.)");
  const int64_t stack = Figure(fits, "  Worst-case call-chain stack (bound)");
  const int64_t least_total = Figure(least, "Total static RAM (est.)");
  const int64_t handle = Figure(fits, "Database handle (quil_db_t)");
  const std::string guide = DocumentProse("docs/sizing.md");
  const struct {
    const char* what;
    std::string text;
  } figures[] = {
      {"the total that fits", Grouped(total) + " bytes static"},
      {"its stack bound", "stack bound of " + Grouped(stack) + " bytes"},
      {"the sum", Grouped(total + stack) + " bytes, which leaves " +
                      Grouped(262144 - total - stack) + " bytes"},
      {"a 32 KiB cache's more", "adds " + Grouped(Figure(more, "Total static RAM (est.)") - total) +
                                    " bytes"},
      {"the least", Grouped(least_total) + " bytes static and the same stack bound, " +
                        Grouped(least_total + stack) + " bytes"},
      {"the example's handle", "`sizeof(quil_db_t)` is " + Grouped(handle) + " bytes"},
      {"a query's iterator", Grouped(Figure(fits, "  readings_of_bed iter")) + " bytes for"},
  };
  for (const auto& figure : figures) {
    EXPECT_NE(guide.find(figure.text), std::string::npos)
        << figure.what << ": docs/sizing.md does not say \"" << figure.text << "\"";
  }
  EXPECT_LT(total + stack, 262144) << "the settings given for a part of 256 KiB do not fit";
}

// The generator run on schema, written as s.quil into dir (with no lock
// file, so that it starts a chain of its own), with options.
test::CompileResult Generate(const TempDir& dir, const std::string& schema,
                             const std::string& options) {
  std::filesystem::remove(dir.File("s.quil.lock"));
  dir.Write("s.quil", schema);
  return CCompiler::Shell("cd '" + dir.Path() + "' && '" +
                          std::string(std::getenv("QUILLMARK_BIN")) + "' s.quil " + options);
}

constexpr const char* kProbes = R"(
CREATE TABLE probe (id uint16 PRIMARY KEY, name char[8] NOT NULL) EXPECT 8;
CREATE TABLE sample (
    id       uint32 PRIMARY KEY,
    probe_id uint16 NOT NULL REFERENCES probe(id),
    ts       uint32 NOT NULL,
    v        int32 NOT NULL
) EXPECT 100000;
)";

// The shapes the schema guide says are refused, each from a schema file to
// the generator's one line with the message its table gives, the grouping
// it offers instead, and the guide's example of AND beside OR.
TEST(DocumentFiguresTest, TheRefusalsTheSchemaGuideListsAreTheGenerators) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::string guide = DocumentProse("docs/schema.md");
  const std::string tables =
      std::string(kProbes) + "CREATE TABLE t (id uint32 PRIMARY KEY, a int32, b int32, c int32);\n";
  const std::string line = std::to_string(1 + std::count(tables.begin(), tables.end(), '\n'));
  const std::string mixed =
      "AND and OR must be grouped with parentheses: write '(a = 1 OR b = 1) AND c = 1' or, as SQL "
      "reads it, 'a = 1 OR (b = 1 AND c = 1)'";
  EXPECT_NE(guide.find("`WHERE a = 1 OR b = 1 AND c = 1` gives `" + mixed + "`"), std::string::npos);
  const std::string write_rows =
      " every row its WHERE matches; narrow the WHERE to remove fewer rows";
  const std::string change_rows =
      " every row its WHERE matches; narrow the WHERE to change fewer rows";
  const struct {
    const char* query;
    std::string message;
    const char* row;  // the start of the guide's row, where it is not the message's
  } cases[] = {
      {"SELECT * FROM sample WHERE probe_id IN (1)",
       "IN is not supported by Quillmark query code generation.", nullptr},
      {"SELECT * FROM sample WHERE probe_id NOT IN (1)",
       "NOT IN is not supported by Quillmark query code generation.", nullptr},
      {"SELECT * FROM sample WHERE probe_id IN (1, 2)", "Expected RightParen but got Comma ','",
       nullptr},
      {"SELECT * FROM sample WHERE probe_id NOT IN (1, 2)",
       "Expected RightParen but got Comma ','", nullptr},
      {"SELECT ts / 3600, AVG(v) FROM sample GROUP BY ts / 3600",
       "requires eager materialization",
       "| `GROUP BY` of an expression (`GROUP BY ts / 3600`) | Query '...' requires eager "
       "materialization"},
      {"SELECT * FROM t WHERE a = 1 OR b = 1 AND c = 1", mixed,
       "| `AND` beside `OR` without parentheses | AND and OR must be grouped with parentheses: "
       "write '...' or, as SQL reads it, '...' |"},
      {"SELECT * FROM sample ORDER BY ts LIMIT 10 OFFSET 20",
       "LIMIT with an offset (LIMIT n OFFSET m, LIMIT m, n) is not supported: to read on, select "
       "the rows after the last one read with WHERE",
       nullptr},
      {"SELECT * FROM sample LIMIT 20, 10",
       "LIMIT with an offset (LIMIT n OFFSET m, LIMIT m, n) is not supported: to read on, select "
       "the rows after the last one read with WHERE",
       nullptr},
      {"SELECT * FROM probe WHERE name LIKE \"a!%\" ESCAPE \"!\"",
       "LIKE ... ESCAPE is not supported: % and _ in a pattern always match any bytes and one byte",
       nullptr},
      {"SELECT COUNT(DISTINCT probe_id) FROM sample",
       "COUNT(DISTINCT ...) is not supported: no pipeline keeps the values it has seen; a GROUP "
       "BY of the column gives each value once",
       nullptr},
      {"SELECT MIN(name) FROM probe",
       "Select item 'MIN(name)' aggregates a text (char) column: only COUNT takes one",
       "| `MIN`, `MAX`, `SUM` or `AVG` of a text column | Select item '...' aggregates a text "
       "(char) column: only COUNT takes one |"},
      {"SELECT id, MIN(name) FROM probe GROUP BY id",
       "MIN of a text (char) column is not supported: only COUNT takes one", nullptr},
      {"DELETE FROM sample WHERE ts < 100 ORDER BY ts",
       "DELETE ... ORDER BY is not supported: DELETE removes" + write_rows, nullptr},
      {"DELETE FROM sample WHERE ts < 100 LIMIT 1000",
       "DELETE ... LIMIT is not supported: DELETE removes" + write_rows, nullptr},
      {"UPDATE sample SET v = 0 WHERE ts < 100 ORDER BY ts",
       "UPDATE ... ORDER BY is not supported: UPDATE changes" + change_rows, nullptr},
      {"UPDATE sample SET v = 0 WHERE ts < 100 LIMIT 10",
       "UPDATE ... LIMIT is not supported: UPDATE changes" + change_rows, nullptr},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_NE(guide.find(c.row != nullptr ? c.row : "| " + c.message + " |"), std::string::npos);
    const auto run = Generate(dir, tables + "QUERY q " + c.query + ";\n",
                              "--block-count 256 --yes --quiet -o out");
    EXPECT_FALSE(run.Ok());
    // That of the eager shapes names the query in a form of its own.
    const std::string error = c.message.starts_with("requires")
                                  ? "Error: Query 'q' " + c.message
                                  : "Error: Query 'q': (line " + line + ") " + c.message + "\n";
    EXPECT_NE(run.output.find(error), std::string::npos) << run.output;
  }
  // What the guide says is accepted: function names in any case.
  EXPECT_NE(guide.find("`count(*)` is `COUNT(*)`"), std::string::npos);
  EXPECT_TRUE(Generate(dir, tables + "QUERY q SELECT count(*) FROM sample;\n",
                       "--block-count 256 --yes --quiet -o out")
                  .Ok());
  const std::string hourly = "SELECT hour, AVG(v) FROM sample GROUP BY hour";
  EXPECT_NE(guide.find("`" + hourly + "`"), std::string::npos);
  std::string schema = kProbes;
  schema.insert(schema.find("v        int32"), "hour     uint32 NOT NULL,\n    ");
  const auto run = Generate(dir, schema + "QUERY q " + hourly + ";\n",
                            "--block-count 256 --yes --quiet -o out");
  EXPECT_TRUE(run.Ok()) << run.output;
}

// The schema guide's grouped join: which GROUP BY column the generator takes
// depends on the index, not on the order of FROM.
TEST(DocumentFiguresTest, AnIndexTurnsWhichGroupedJoinIsGenerated) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::string index = "CREATE INDEX ix_sample_probe ON sample (probe_id, ts);\n";
  const std::string guide = DocumentProse("docs/schema.md");
  ASSERT_NE(guide.find("Add `" + index.substr(0, index.size() - 1) + "`"), std::string::npos);
  TempDir dir;
  for (const bool indexed : {false, true}) {
    for (const char* from : {"probe p JOIN sample s", "sample s JOIN probe p"}) {
      for (const char* group : {"p.id", "s.probe_id"}) {
        SCOPED_TRACE(std::string(indexed ? "indexed, " : "") + from + ", " + group);
        const auto run = Generate(dir,
                                  std::string(kProbes) + (indexed ? index : "") +
                                      "QUERY q SELECT " + group + ", COUNT(*) FROM " + from +
                                      " ON s.probe_id = p.id GROUP BY " + group + ";\n",
                                  "--block-count 256 --yes --quiet -o out");
        EXPECT_EQ(run.Ok(), indexed == (std::string(group) == "p.id")) << run.output;
      }
    }
  }
}

// An index's own REPLICAS clause changes nothing the generated code writes.
TEST(DocumentFiguresTest, AnIndexsReplicasClauseLeavesItsCopiesToTheTable) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::string table = R"(
CREATE TABLE reading (id uint32 PRIMARY KEY, bed uint16 NOT NULL, at uint32 NOT NULL) REPLICAS 3;
CREATE INDEX ix_reading_bed ON reading (bed, at))";
  std::vector<std::string> arrays;
  for (const char* clause : {"", " REPLICAS 1", " REPLICAS 3"}) {
    TempDir dir;
    const auto run = Generate(dir, table + clause + ";\n", "--block-count 256 --yes --quiet -o .");
    ASSERT_TRUE(run.Ok()) << run.output;
    const std::string records = FileSystem::ReadText(dir.File("quil_records.c"));
    const size_t at = records.find("quil_index_replicas_[");
    ASSERT_NE(at, std::string::npos);
    arrays.push_back(records.substr(at, records.find(';', at) - at));
  }
  EXPECT_NE(arrays[0].find("3U"), std::string::npos) << arrays[0];
  EXPECT_EQ(arrays[1], arrays[0]);
  EXPECT_EQ(arrays[2], arrays[0]);
}

// A table without a REPLICAS clause is written in two copies, as the schema
// and sizing guides say, and no document calls one copy the default.
TEST(DocumentFiguresTest, ATableWithoutReplicasHasTwoCopies) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  TempDir dir;
  ASSERT_TRUE(Generate(dir, kProbes, "--block-count 256 --yes --quiet -o .").Ok());
  const std::string internal = FileSystem::ReadText(dir.File("quil_internal.h"));
  EXPECT_NE(internal.find("#define QUIL_TABLE_SAMPLE_REPLICAS   2U"), std::string::npos);
  EXPECT_NE(DocumentProse("docs/schema.md").find("1 to 4 (default 2)"), std::string::npos);
  EXPECT_NE(DocumentProse("docs/sizing.md").find("`REPLICAS` times (2 by default)"),
            std::string::npos);
  for (const char* name : {"README.md", "docs/guide.md", "docs/porting.md", "docs/errors.md",
                           "docs/schema.md", "docs/sizing.md", "docs/testing.md"}) {
    const std::string text = DocumentProse(name);
    EXPECT_EQ(text.find("one copy (the default)"), std::string::npos) << name;
    EXPECT_EQ(text.find("one replica (the default)"), std::string::npos) << name;
  }
}

// The reports print for settings that generation refuses, and the cache
// is counted in whole slots, as the README says.
TEST(DocumentFiguresTest, TheReportsCheckNoSettings) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::string readme = DocumentProse("README.md");
  TempDir dir;
  for (const char* setting : {"--max-stack 255", "--block-size 3000", "--program-page-size 3",
                              "--metadata-replicas 0", "--cache-size 2k"}) {
    SCOPED_TRACE(setting);
    EXPECT_NE(readme.find(std::string("`") + setting + "`"), std::string::npos);
    const std::string options = std::string("--block-count 256 ") + setting;
    EXPECT_TRUE(Generate(dir, kProbes, options + " --memory").Ok());
    EXPECT_FALSE(Generate(dir, kProbes, options + " --yes --quiet -o out").Ok());
  }
  const auto report =
      Generate(dir, kProbes, "--block-count 256 --block-size 4k --cache-size 6k --memory");
  EXPECT_NE(report.output.find("Cache slots    : 1 × 4096 bytes"), std::string::npos)
      << report.output;
  EXPECT_NE(readme.find("`--cache-size 6k` with 4 KiB blocks is one slot"), std::string::npos);
}

// --metadata-replicas is checked and changes no byte of what is generated:
// the superblock ring's size and copies are fixed, as the README says.
TEST(DocumentFiguresTest, TheMetadataReplicasChangeNothingGenerated) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  TempDir dir;
  for (const char* replicas : {"1", "4"}) {
    const auto run = Generate(dir, kProbes,
                              std::string("--block-count 256 --yes --quiet --metadata-replicas ") +
                                  replicas + " -o out" + replicas);
    ASSERT_TRUE(run.Ok()) << run.output;
  }
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("out1"))) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(FileSystem::ReadText(entry.path().string()),
              FileSystem::ReadText(dir.File("out4/" + name)))
        << name;
    ++files;
  }
  EXPECT_EQ(files, 10);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("out4")),
                          std::filesystem::directory_iterator()),
            files);
  EXPECT_NE(FileSystem::ReadText(dir.File("out1/quil_internal.h"))
                .find("#define QUIL_SB_TOTAL            16U"),
            std::string::npos);
  EXPECT_NE(FileSystem::ReadText(dir.File("out1/quil_config.h"))
                .find("#define QUIL_SB_ACTIVE           2U"),
            std::string::npos);
  EXPECT_NE(DocumentProse("README.md")
                .find("it changes nothing generated, whose superblock ring is always 16 blocks, "
                      "each superblock written to the two in force"),
            std::string::npos);
}

// The line that stops a big-endian build, as the porting guide quotes it.
TEST(DocumentFiguresTest, TheBigEndianStopIsTheGeneratedOne) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  TempDir dir;
  ASSERT_TRUE(Generate(dir, kProbes, "--block-count 256 --yes --quiet -o .").Ok());
  const std::string stop = "#error \"The generated database needs a little-endian target.\"";
  EXPECT_NE(FileSystem::ReadText(dir.File("quil_internal.h")).find(stop), std::string::npos);
  EXPECT_NE(DocumentProse("docs/porting.md").find("`" + stop + "` from `quil_internal.h`"),
            std::string::npos);
}

// The output of a check program run on the example's schema generated with
// device, built with the example's RAM driver. The measuring programs are
// built without the sanitizers in both runs of the suite, so that the
// sanitizer run replays the plain run's figures: the paths they take, other
// tests run under the sanitizers.
std::string MeasureOnTheExample(const std::string& device, const std::string& checks) {
  TempDir dir;
  const auto copied =
      CCompiler::Shell("cp '" + kApp + "/greenhouse.quil' '" + kApp + "/greenhouse.quil.lock' '" +
                       kApp + "/ram_flash.c' '" + kApp + "/ram_flash.h' '" + dir.Path() + "'");
  EXPECT_TRUE(copied.Ok()) << copied.output;
  const auto generated =
      CCompiler::Shell("cd '" + dir.Path() + "' && '" + std::string(std::getenv("QUILLMARK_BIN")) +
                       "' greenhouse.quil " + device + " --yes --quiet");
  EXPECT_TRUE(generated.Ok()) << generated.output;
  std::vector<std::string> sources = {QUIL_TEST_DIR "/generated/c/" + checks, "ram_flash.c"};
  for (const char* file : {"quil_block.c", "quil_records.c", "quil_runtime.c", "quil_tables.c",
                           "quil_indexes.c", "quil_queries.c"}) {
    sources.push_back(file);
  }
  const auto run =
      CCompiler::BuildAndRunUnsanitized("gcc", dir.Path(), sources, {"-O1", "-I."}, "measure");
  EXPECT_TRUE(run.Ok()) << run.output;
  return run.output;
}

// The output of a check program run with arguments on the flash simulator,
// over schema generated with device.
std::string MeasureOnTheSimulator(const std::string& schema, const std::string& device,
                                  const std::string& checks,
                                  const std::vector<std::string>& arguments) {
  TempDir dir;
  const auto generated = Generate(dir, schema, device + " --yes --quiet -o .");
  EXPECT_TRUE(generated.Ok()) << generated.output;
  std::vector<std::string> sources = {QUIL_TEST_DIR "/generated/c/" + checks,
                                      QUIL_TEST_DIR "/support/flash_sim.c"};
  for (const char* file : {"quil_block.c", "quil_records.c", "quil_runtime.c", "quil_tables.c",
                           "quil_indexes.c", "quil_queries.c"}) {
    sources.push_back(file);
  }
  const auto run = CCompiler::BuildAndRunUnsanitized(
      "gcc", dir.Path(), sources, {"-O1", "-I.", "-I" QUIL_TEST_DIR}, "measure", arguments);
  EXPECT_TRUE(run.Ok()) << run.output;
  return run.output;
}

// The numbers of the output's line that starts with the words of label.
std::vector<int64_t> Counts(const std::string& output, const std::string& label) {
  for (const auto& line : Lines(output)) {
    if (line.rfind(label + " ", 0) != 0) continue;
    std::istringstream in(line.substr(label.size()));
    std::vector<int64_t> counts;
    for (int64_t n = 0; in >> n;) counts.push_back(n);
    return counts;
  }
  ADD_FAILURE() << "no line '" << label << "' in\n" << output;
  return {};
}

// n / d to a tenth, rounded, as the documents write it: 23.2.
std::string Tenths(int64_t n, int64_t d) {
  const int64_t tenths = (n * 10 + d / 2) / d;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// thousandths as the documents write them: 2060 as 2.060.
std::string Milli(int64_t thousandths) {
  const std::string fraction = std::to_string(1000 + thousandths % 1000).substr(1);
  return std::to_string(thousandths / 1000) + "." + fraction;
}

// The C++ keywords the guide tells a C++ firmware's schema to avoid: the
// generator takes them, a C++ compiler does not.
TEST(DocumentFiguresTest, ACppKeywordAsAColumnOrParameterStopsACppCompiler) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::string guide = DocumentProse("docs/guide.md");
  const struct {
    const char* said;
    std::string schema;
  } cases[] = {
      {"a parameter `@new` becomes a C parameter `new`",
       std::string(kProbes) + "QUERY q SELECT * FROM sample WHERE probe_id = @new uint16;\n"},
      {"a column `class` a field `class`",
       "CREATE TABLE t (id uint32 PRIMARY KEY, class uint8 NOT NULL);\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    EXPECT_NE(guide.find(c.said), std::string::npos);
    TempDir dir;
    const auto run = Generate(dir, c.schema, "--block-count 256 --yes --quiet -o .");
    ASSERT_TRUE(run.Ok()) << run.output;
    dir.Write("use.c", "#include \"quil.h\"\n");
    dir.Write("use.cc", "extern \"C\" {\n#include \"quil.h\"\n}\n");
    const std::string in = "cd '" + dir.Path() + "' && ";
    EXPECT_TRUE(CCompiler::Shell(in + "gcc -std=c11 -pedantic -Werror -fsyntax-only use.c").Ok());
    EXPECT_FALSE(CCompiler::Shell(in + "g++ -std=c++17 -fsyntax-only use.cc").Ok());
  }
}

// The example's stack bound at the least budget, with and without its
// named DELETE, and a grouping query whose iterator takes the whole budget.
TEST(DocumentFiguresTest, TheStackBoundIsTheDeepestCallsAndAHashGroupTakesTheBudget) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::string schema = FileSystem::ReadText(kApp + "/greenhouse.quil");
  const std::string without_delete = schema.substr(0, schema.find("QUERY forget_before"));
  ASSERT_LT(without_delete.size(), schema.size());
  const std::string device = "--block-size 4k --block-count 256 --cache-size 16k";
  const std::string bound = "  Worst-case call-chain stack (bound)";
  TempDir dir;
  const int64_t least =
      Figure(Generate(dir, schema, device + " --max-stack 1k --memory").output, bound);
  const int64_t lighter =
      Figure(Generate(dir, without_delete, device + " --max-stack 1k --memory").output, bound);
  // The least budget in whole KiB that the generator takes.
  const auto takes = [&](const std::string& text, int64_t kib) {
    return Generate(dir, text, device + " --max-stack " + std::to_string(kib) +
                                   "k --yes --quiet -o out")
        .Ok();
  };
  EXPECT_TRUE(takes(schema, (least + 1023) / 1024));
  EXPECT_FALSE(takes(schema, (least + 1023) / 1024 - 1));
  EXPECT_TRUE(takes(without_delete, (lighter + 1023) / 1024));
  const std::string grouped =
      schema + "\nQUERY by_moisture SELECT moisture, COUNT(*) FROM reading GROUP BY moisture;\n";
  const std::string report = Generate(dir, grouped, device + " --max-stack 52k --memory").output;
  const int64_t iterator = Figure(report, "  by_moisture iter");
  EXPECT_EQ(iterator, 52 * 1024) << report;
  const int64_t stack = Figure(report, bound);
  const int64_t total = Figure(report, "Total static RAM (est.)");
  EXPECT_GT(total + stack, 262144) << "the guide says such a query does not fit 256 KiB";
  // The bound and the depth of ON DELETE chains at the budgets the guide
  // names; the example's own chains are 2 rows deep.
  const auto depth = [&](const std::string& budget) {
    std::filesystem::remove_all(dir.File("out"));
    EXPECT_TRUE(
        Generate(dir, schema, device + " --max-stack " + budget + " --yes --quiet -o out").Ok());
    const std::string internal = FileSystem::ReadText(dir.File("out/quil_internal.h"));
    const std::string name = "#define QUIL_CASCADE_DEPTH_MAX";
    const size_t at = internal.find(name);
    return at == std::string::npos ? int64_t{-1} : std::stoll(internal.substr(at + name.size()));
  };
  const auto bound_at = [&](const std::string& budget) {
    return Figure(Generate(dir, schema, device + " --max-stack " + budget + " --memory").output,
                  bound);
  };
  const int64_t least_depth = depth("50k");
  const int64_t covering_depth = depth("51k");
  EXPECT_EQ(least_depth, 1);
  EXPECT_GE(covering_depth, 2);
  const std::string guide = DocumentProse("docs/sizing.md");
  for (const std::string& text :
       {"The example's bound is " + Grouped(bound_at("50k")) + " bytes at `--max-stack 50k`, " +
            Grouped(bound_at("52k")) + " at `52k` and " + Grouped(bound_at("100k")) +
            " at `100k`, for chains of " + std::to_string(least_depth) + ", " +
            std::to_string(depth("52k")) + " and " + std::to_string(depth("100k")) + " rows",
        "which `--max-stack 51k` covers (" + std::to_string(covering_depth) + " rows)",
        "a budget whose `ON DELETE` chains (" + std::to_string(depth("52k")) + " rows) cover",
        "it is " + Grouped(least) +
            " bytes at the least budget the generator takes (`--max-stack " +
            std::to_string((least + 1023) / 1024) + "k`)",
        "without that query the example's bound is " + Grouped(lighter) + " bytes (`--max-stack " +
            std::to_string((lighter + 1023) / 1024) + "k`)",
        "has an iterator of " + Grouped(iterator) + " bytes with `--max-stack 52k`"}) {
    EXPECT_NE(guide.find(text), std::string::npos)
        << "docs/sizing.md does not say \"" << text << "\"";
  }
  EXPECT_NE(
      DocumentProse("docs/porting.md").find("quillmark app.quil " + device + " --max-stack 52k"),
      std::string::npos)
      << "the bare-metal build is not the one the sizing guide fits into 256 KiB";
}

// The flash the example's rows take and the erases of the superblock ring
// its commits and restarts make, measured on the RAM device.
TEST(DocumentFiguresTest, TheFlashARowTakesAndTheRingsWearAreMeasured) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::string output = MeasureOnTheExample(
      "--block-size 4k --block-count 2048 --cache-size 64k", "row_footprint_checks.c");
  int64_t formatted = -1;
  int64_t at_1000 = -1;
  int64_t at_10000 = -1;
  int64_t commits = 0;
  int64_t commit_erases = -1;
  int64_t boots = 0;
  int64_t boot_erases = -1;
  for (const auto& line : Lines(output)) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (first == "ring") {
      std::string what;
      int64_t count = 0;
      int64_t erases = 0;
      in >> what >> count >> erases;
      (what == "commits" ? commits : boots) = count;
      (what == "commits" ? commit_erases : boot_erases) = erases;
      continue;
    }
    int64_t blocks = 0;
    in >> blocks;
    if (first == "0") formatted = blocks;
    if (first == "1000") at_1000 = blocks;
    if (first == "10000") at_10000 = blocks;
  }
  ASSERT_GE(formatted, 0) << output;
  ASSERT_GE(at_10000, 0) << output;
  ASSERT_GE(commit_erases, 0) << output;
  ASSERT_GT(boots, 0) << output;
  const int64_t per_row = ((at_10000 - formatted) * 4096 + 5000) / 10000;
  // Erases a commit in thousandths, rounded: 0.047.
  const std::string per_commit_text = Milli((commit_erases * 1000 + commits / 2) / commits);
  // The ring of 16 blocks of a part rated for 100,000 erases each.
  const int64_t ring_life = 16 * 100000;
  const int64_t life_commits = ring_life * commits / commit_erases;
  const std::string guide = DocumentProse("docs/sizing.md");
  for (const std::string& text :
       {"format leaves " + Grouped(formatted) + " blocks in use",
        "1,000 readings " + Grouped(at_1000) + " blocks",
        "10,000 readings " + Grouped(at_10000) + " blocks",
        "about " + Grouped(per_row) + " bytes of flash a row",
        Grouped(commits) + " readings written one a transaction erased the ring's blocks " +
            Grouped(commit_erases) + " times, " + per_commit_text + " a commit",
        Grouped(boots) + " restarts erased them " + Grouped(boot_erases) + " times",
        "the ring's " + Grouped(ring_life) + " erases last about " +
            std::to_string((life_commits + 500000) / 1000000) + " million",
        "(" + Grouped((life_commits + 43200) / 86400) + " days at one a second), or " +
            Grouped(ring_life * boots / boot_erases) + " starts"}) {
    EXPECT_NE(guide.find(text), std::string::npos)
        << "docs/sizing.md does not say \"" << text << "\"; the run gave\n"
        << output;
  }
  // A logger that starts, commits one reading and powers off, in the user's
  // guide: the ring's erases a sample and how many samples it lasts.
  const int64_t sample_erases = boot_erases * commits + commit_erases * boots;
  const int64_t samples = ring_life * boots * commits / sample_erases;
  for (const std::string& text :
       {std::string("erasing two of its 16 blocks"),
        "a commit of one reading erases " + per_commit_text,
        "spends " + Milli(sample_erases * 1000 / (boots * commits)) + " ring erases a sample",
        "its ring lasts about " + Grouped(samples) + " samples, " + Grouped(samples / 1440) +
            " days at one a minute"}) {
    EXPECT_NE(DocumentProse("docs/guide.md").find(text), std::string::npos)
        << "docs/guide.md does not say \"" << text << "\"; the run gave\n"
        << output;
  }
  EXPECT_EQ(boot_erases, 2 * boots) << output;
}

// The errors guide's count of free blocks as blocks are retired, which the
// space checks hold (tests/generated/c/space_checks.c), and what a ring
// that wears out answers, which the worn ring of write_fault_checks.c holds.
TEST(DocumentFiguresTest, TheFreeCountAndTheWornRingAreTheChecks) {
  const std::string guide = DocumentProse("docs/errors.md");
  for (const char* text :
       {"it falls by two at the first block retired, the block and the chain's first block, then "
        "by one for each block retired after it",
        "as the ring wears out, `QUIL_ERR_IO` may come before `QUIL_ERR_FULL`",
        "After the restart `QUIL_ERR_IO` may come again before `QUIL_ERR_FULL`"}) {
    EXPECT_NE(guide.find(text), std::string::npos) << "docs/errors.md does not say \"" << text << "\"";
  }
  const struct {
    const char* program;
    const char* line;
  } checks[] = {{"space_checks.c", "static const uint64_t drops[] = {2U, 1U, 1U, 1U};"},
                {"write_fault_checks.c", "static uint32_t commit_until_full(const char *when)"}};
  for (const auto& check : checks) {
    EXPECT_NE(FileSystem::ReadText(std::string(QUIL_TEST_DIR) + "/generated/c/" + check.program)
                  .find(check.line),
              std::string::npos)
        << check.program << " no longer holds the figures";
  }
}

// What a small cache and the repair cost a logger on the example's 256
// blocks: fill and purge cycles with one cache slot, then a repair cycle
// whole and in steps, and how long a part lasts at a pace of cycles.
TEST(DocumentFiguresTest, AOneSlotLoggerAndItsRepairCyclesAreMeasured) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::string output = MeasureOnTheExample(
      "--block-size 4k --block-count 256 --cache-size 4k", "logger_cycle_checks.c");
  const auto cycles = Counts(output, "cycles");
  const auto full = Counts(output, "repair full");
  const auto steps = Counts(output, "repair steps");
  ASSERT_EQ(cycles.size(), 3U) << output;
  ASSERT_EQ(full.size(), 3U) << output;
  ASSERT_EQ(steps.size(), 4U) << output;
  EXPECT_EQ(cycles[1], 0) << output;
  const std::string sizing = DocumentProse("docs/sizing.md");
  for (const std::string& text :
       {"one slot (`--cache-size 4k`, `tests/generated/c/logger_cycle_checks.c`): " +
            std::to_string(cycles[0]) + " cycles",
        "and " + std::to_string(cycles[1]) + " writes failed other"}) {
    EXPECT_NE(sizing.find(text), std::string::npos)
        << "docs/sizing.md does not say \"" << text << "\"; the run gave\n"
        << output;
  }
  // Erases of the blocks outside the ring of 16 for a part of 100,000.
  const int64_t life = 100000 * (256 - 16) / steps[3];
  const std::string guide = DocumentProse("docs/guide.md");
  for (const std::string& text :
       {"holding " + Grouped(cycles[2]) + " readings",
        "programmed " + Grouped(full[1]) + " bytes in " + Grouped(full[0]) +
            " programs and erased " + Grouped(full[2]) + " blocks",
        "a cycle took " + Grouped(steps[0]) + " calls of `quil_repair_step` and erased " +
            Grouped(steps[3]) + " blocks",
        "at " + Grouped(steps[3]) + " erases a cycle over the 240 blocks",
        "lasts about " + Grouped((life + 5000) / 10000 * 10000) + " cycles",
        std::to_string((life + 4383) / 8766) + " years at one cycle an hour, " +
            Grouped((life + 720) / 1440) + " days at one a minute",
        "one call every " + std::to_string((86400 + steps[0] / 2) / steps[0]) +
            " seconds (86,400 / " + Grouped(steps[0]) + ")"}) {
    EXPECT_NE(guide.find(text), std::string::npos)
        << "docs/guide.md does not say \"" << text << "\"; the run gave\n"
        << output;
  }
  // The steps of a cycle are counted as the guide tells an application to,
  // from the phase a quil_repair_full leaves, which the program checks.
  EXPECT_NE(guide.find("once it has returned `QUIL_OK`, the handle's `repair_phase` is "
                       "`QUIL_REPAIR_PHASE_DONE`"),
            std::string::npos);
  EXPECT_NE(guide.find("until it is `QUIL_REPAIR_PHASE_DONE` again"), std::string::npos);
  const std::string program =
      FileSystem::ReadText(std::string(QUIL_TEST_DIR) + "/generated/c/logger_cycle_checks.c");
  EXPECT_NE(program.find("} while (db.repair_phase != QUIL_REPAIR_PHASE_DONE"), std::string::npos);
  EXPECT_NE(program.find("if (quil_repair_full(&db) != QUIL_OK || db.repair_phase != "
                         "QUIL_REPAIR_PHASE_DONE)"),
            std::string::npos);
}

// The numbers of every line of the output that starts with the words of
// label, in order.
std::vector<std::vector<int64_t>> EveryCount(const std::string& output, const std::string& label) {
  std::vector<std::vector<int64_t>> lines;
  for (const auto& line : Lines(output)) {
    if (line.rfind(label + " ", 0) != 0) continue;
    std::istringstream in(line.substr(label.size()));
    lines.emplace_back();
    for (int64_t n = 0; in >> n;) lines.back().push_back(n);
  }
  return lines;
}

// The code block after the line marker of document.
std::string QuotedBlock(const std::string& document, const std::string& marker) {
  const auto lines = Lines(Document(document));
  std::string block;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] != marker) continue;
    for (size_t j = i + 2; j < lines.size() && lines[j] != "```"; ++j) block += lines[j] + "\n";
  }
  return block;
}

// "a to b", or "a" where they are equal.
std::string Span(const std::vector<int64_t>& values) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return *low == *high ? Grouped(*low) : Grouped(*low) + " to " + Grouped(*high);
}

// The guide's cold-chain logger on a full device: what one purge
// transaction of one table and of two takes, what a power cut during it
// changes, what a purge costs the device with two caches, and what the
// repair cycles after it cost.
TEST(DocumentFiguresTest, ALoggersPurgesAreMeasured) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::string schema =
      QuotedBlock("docs/guide.md", "<!-- the schema tests/generated/c/purge_checks.c measures -->");
  ASSERT_FALSE(schema.empty());
  const std::string device = "--block-size 4k --block-count 512 --cache-size ";
  const std::string output =
      MeasureOnTheSimulator(schema, device + "64k", "purge_checks.c", {"cycles"});
  const auto cycles = EveryCount(output, "cycle");
  const auto repairs = EveryCount(output, "repair");
  const auto work =
      Counts(MeasureOnTheSimulator(schema, device + "64k", "purge_checks.c", {"work"}), "work");
  const auto small =
      Counts(MeasureOnTheSimulator(schema, device + "16k", "purge_checks.c", {"work"}), "work");
  ASSERT_FALSE(cycles.empty()) << output;
  ASSERT_EQ(repairs.size(), 2U) << output;
  ASSERT_EQ(work.size(), 5U);
  ASSERT_EQ(small.size(), 5U);
  std::vector<int64_t> quarters, free, samples, excursions, both, more;
  int64_t full = 0;
  int64_t went = 0;
  for (const auto& c : cycles) {
    ASSERT_EQ(c.size(), 9U) << output;
    quarters.push_back(c[1] / 4);
    free.push_back(c[2]);
    samples.push_back(c[3]);
    excursions.push_back(c[4]);
    both.push_back(c[6]);
    EXPECT_TRUE(c[3] <= c[2] && c[4] <= c[2]) << "a table's quarter alone did not fit\n" << output;
    if (c[5] != 0) {
      ++full;
      continue;
    }
    ++went;
    if (c[8] > c[6]) more.push_back(c[8] - c[6]);
  }
  ASSERT_FALSE(more.empty()) << output;
  TempDir dir;
  ASSERT_TRUE(Generate(dir, schema, device + "64k --yes --quiet -o .").Ok());
  const std::string internal = FileSystem::ReadText(dir.File("quil_internal.h"));
  const std::string reserve = "#define QUIL_RESERVED_BLOCKS";
  ASSERT_NE(internal.find(reserve), std::string::npos);
  const int64_t reserved = std::stoll(internal.substr(internal.find(reserve) + reserve.size()));
  // Per row, rounded.
  const auto per_row = [&](int64_t total) { return Grouped((total + work[0] / 2) / work[0]); };
  const std::string guide = DocumentProse("docs/guide.md");
  for (const std::string& text :
       {"until inserts failed; then the oldest quarter of both tables went through their named "
        "`DELETE`s, one table a transaction, and so on for " +
            std::to_string(cycles.size()) + " cycles",
        "The full device had " + Span(free) + " blocks free for deletes: the reserve of " +
            Grouped(reserved),
        "The quarter of the samples alone, " + Span(quarters) + " rows, took " + Span(samples) +
            " of them at its peak, that of the excursions alone " + Span(excursions) +
            ", and both tables in one transaction " + Span(both) + ": in " +
            std::to_string(full) + " of " + std::to_string(cycles.size()) + " cycles",
        "the same purge took up to " + Grouped(*std::max_element(more.begin(), more.end())) +
            " blocks more (in " + std::to_string(more.size()) + " of the " + std::to_string(went) +
            " cycles in which it went)",
        "The first quarter of the samples, " + Grouped(work[0]) + " rows, erased " +
            Grouped(work[1]) + " blocks (0." +
            std::to_string(100 + (work[1] * 100 + work[0] / 2) / work[0]).substr(1) +
            " a row) and programmed " + Grouped(work[3]) + " bytes in " + Grouped(work[2]) +
            " programs (" + per_row(work[3]) + " bytes a row)",
        "It read " + Grouped(work[4]) + " bytes (" + per_row(work[4]) +
            " a row) with the 64 KiB cache and " + Grouped(small[4]) + " bytes (" +
            per_row(small[4]) + " a row) with a 16 KiB one",
        "after the first purge, the first cycle took the free blocks (`quil_free_blocks`) from " +
            Grouped(repairs[0][0]) + " to " + Grouped(repairs[0][1]) + " and erased " +
            Grouped(repairs[0][2]) + " blocks; after the eighth, from " + Grouped(repairs[1][0]) +
            " to " + Grouped(repairs[1][1]) + ", with " + Grouped(repairs[1][2]) + " erases",
        "changed the free blocks no more (" + Grouped(repairs[0][3]) + ", " +
            Grouped(repairs[1][3]) + ") and erased " + Grouped(repairs[0][4]) + " and " +
            Grouped(repairs[1][4]) + " blocks"}) {
    EXPECT_NE(guide.find(text), std::string::npos)
        << "docs/guide.md does not say \"" << text << "\"; the runs gave\n"
        << output;
  }
  EXPECT_EQ(small[1], work[1]) << "the cache changed what the purge erased";
  EXPECT_EQ(small[3], work[3]) << "the cache changed what the purge programmed";
  EXPECT_GT(full, 0) << "no purge of both tables failed where each table's went alone\n" << output;
  EXPECT_EQ(repairs[0][1], repairs[0][3]);
  EXPECT_EQ(repairs[1][1], repairs[1][3]);
}

// The erases of every block of the guide's logger over the cycles of
// purge_checks' wear run, filled until full or until headroom blocks are
// free, by the regions of the device.
struct BlockWear {
  int64_t cycles = 0;
  int64_t ring = 0;      // the ring's blocks, the first ones
  int64_t reserved = 0;  // the reserve's blocks, the last ones
  std::vector<int64_t> erases;
  int64_t total = 0;
  int64_t hottest = 0;

  int64_t Blocks() const { return static_cast<int64_t>(erases.size()); }
  std::vector<int64_t> Ring() const { return {erases.begin(), erases.begin() + ring}; }
  std::vector<int64_t> Between() const {
    return {erases.begin() + ring, erases.end() - reserved};
  }
  std::vector<int64_t> Reserve() const { return {erases.end() - reserved, erases.end()}; }
};

int64_t Sum(const std::vector<int64_t>& values) {
  int64_t sum = 0;
  for (const int64_t v : values) sum += v;
  return sum;
}

// The wear runs at each headroom, from one run of the program: each run's
// line "wear <headroom> <cycles> <blocks> <ring> <reserved>", then the
// erases of its blocks in order.
std::vector<BlockWear> MeasureWear(const std::string& schema,
                                   const std::vector<std::string>& headrooms) {
  std::vector<std::string> arguments = {"wear"};
  arguments.insert(arguments.end(), headrooms.begin(), headrooms.end());
  const std::string output =
      MeasureOnTheSimulator(schema, "--block-size 4k --block-count 512 --cache-size 64k",
                            "purge_checks.c", arguments);
  std::vector<BlockWear> runs;
  std::vector<int64_t> blocks;
  for (const auto& line : Lines(output)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    std::vector<int64_t> n;
    for (int64_t v = 0; in >> v;) n.push_back(v);
    if (word == "wear" && n.size() == 5U) {
      runs.emplace_back();
      runs.back().cycles = n[1];
      runs.back().ring = n[3];
      runs.back().reserved = n[4];
      blocks.push_back(n[2]);
    } else if (word == "erases" && n.size() == 2U && !runs.empty() &&
               n[0] == runs.back().Blocks()) {
      runs.back().erases.push_back(n[1]);
    }
  }
  EXPECT_EQ(runs.size(), headrooms.size()) << output;
  for (size_t i = 0; i < runs.size(); ++i) {
    BlockWear& wear = runs[i];
    if (wear.erases.empty() || wear.Blocks() != blocks[i]) return {};
    wear.total = Sum(wear.erases);
    wear.hottest = *std::max_element(wear.erases.begin(), wear.erases.end());
  }
  return runs.size() == headrooms.size() ? runs : std::vector<BlockWear>{};
}

// Which blocks the guide's logger wears most, by how much, and how long a
// part lasts: the reserve's, which every purge of a full device writes again
// and again, and none of them where the purge starts before the device
// fills.
TEST(DocumentFiguresTest, ALoggersWearIsMeasured) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::string schema =
      QuotedBlock("docs/guide.md", "<!-- the schema tests/generated/c/purge_checks.c measures -->");
  ASSERT_FALSE(schema.empty());
  const auto runs = MeasureWear(schema, {"0", "64"});
  ASSERT_EQ(runs.size(), 2U);
  const BlockWear& full = runs[0];
  const BlockWear& early = runs[1];
  ASSERT_GT(full.total, 0);
  ASSERT_GT(early.total, 0);
  const auto between = full.Between();
  const auto reserve = full.Reserve();
  const int64_t between_max = *std::max_element(between.begin(), between.end());
  const int64_t hotter = std::count_if(reserve.begin(), reserve.end(),
                                       [&](int64_t e) { return e > between_max; });
  const int64_t never = std::count(full.erases.begin(), full.erases.end(), 0);
  // Cycles a part of 100,000 erases a block lasts, rounded.
  const auto life = [](int64_t cycles, int64_t erases) {
    return Grouped((100000 * cycles + erases / 2) / erases);
  };
  const std::string guide = DocumentProse("docs/sizing.md");
  for (const std::string& text :
       {"on " + Grouped(full.Blocks()) + " blocks of 4 KiB (2 MiB) with " +
            Grouped(full.reserved) + " reserved blocks",
        std::to_string(full.cycles) + " cycles of writing samples until inserts failed",
        "The most-erased block, one of the reserve's, took " + Grouped(full.hottest) +
            " erases, " + Tenths(full.hottest * full.Blocks(), full.total) +
            " times the mean of the device's blocks (" + Tenths(full.total, full.Blocks()) + ")",
        "took " + std::to_string((Sum(reserve) * 100 + full.total / 2) / full.total) +
            " % of the erases: " + Tenths(Sum(reserve), full.reserved) + " a block, and " +
            std::to_string(hotter) + " of its " + std::to_string(full.reserved) +
            " blocks took more than any block below it (at most " + Grouped(between_max) + ", " +
            Tenths(Sum(between), static_cast<int64_t>(between.size())) + " on average)",
        "each of the ring's " + std::to_string(full.ring) + " blocks took " + Span(full.Ring()) +
            ", and " + std::to_string(never) + " blocks none",
        "purged whenever no more than 64 blocks were free (`quil_free_blocks`), wrote nothing in "
        "the reserve, and its most-erased block took " +
            Grouped(early.hottest) + " erases, " +
            Tenths(early.hottest * early.Blocks(), early.total) + " times the mean (" +
            Tenths(early.total, early.Blocks()) + ")",
        "lasts about " + life(full.cycles, full.hottest) + " cycles purged when full (" +
            Grouped(full.hottest) + " erases in " + std::to_string(full.cycles) + " cycles), " +
            life(early.cycles, early.hottest) + " purged at 64 free blocks",
        "wear as even as the mean would have lasted " +
            life(full.cycles * full.Blocks(), full.total)}) {
    EXPECT_NE(guide.find(text), std::string::npos)
        << "docs/sizing.md does not say \"" << text << "\"";
  }
  // The hottest blocks are the reserve's, and only a purge of a full
  // device writes there.
  EXPECT_GT(*std::max_element(reserve.begin(), reserve.end()), between_max);
  EXPECT_EQ((full.reserved * 100 + full.Blocks() / 2) / full.Blocks(), 10)
      << "the guide calls the reserve a tenth of the device";
  EXPECT_EQ(Sum(early.Reserve()), 0);
  const auto ring = full.Ring();
  EXPECT_LT(*std::max_element(ring.begin(), ring.end()) * full.Blocks(), full.total)
      << "the guide says the ring's blocks took fewer erases than the mean";
  EXPECT_LT(early.hottest, full.hottest);
}

// The schema guide's latest rows of a key: what the reports show, which
// index each query's open function reads, and the blocks each query reads,
// measured on its schema with the rows checked.
TEST(DocumentFiguresTest, TheLatestRowsOfAKeyAreMeasured) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::string schema = QuotedBlock(
      "docs/schema.md", "<!-- the schema tests/generated/c/latest_rows_checks.c measures -->");
  ASSERT_FALSE(schema.empty());
  const std::string device = "--block-size 4k --block-count 512 --cache-size 64k";
  const std::string guide = DocumentProse("docs/schema.md");
  const std::string plan = "LIMIT; est 500 row(s); worst case O(N log N)";
  TempDir dir;
  const auto caveats = Generate(dir, schema, device + " --caveats");
  const auto memory = Generate(dir, schema, device + " --memory");
  EXPECT_NE(caveats.output.find("No performance caveats."), std::string::npos) << caveats.output;
  EXPECT_NE(guide.find("the plan line of all four is `" + plan + "`, and none of them has a caveat"),
            std::string::npos);
  const std::string whole = "QUERY chan_rows SELECT * FROM obs WHERE channel_id = @chan uint16;\n";
  const std::string whole_plan = "index prefix scan via ix_obs_channel";
  EXPECT_NE(Generate(dir, schema + whole, device + " --caveats").output.find(
                "chan_rows: " + whole_plan + ";"),
            std::string::npos);
  EXPECT_NE(guide.find("`SELECT * FROM obs WHERE channel_id = @chan uint16` has `" + whole_plan + "`"),
            std::string::npos);
  ASSERT_TRUE(Generate(dir, schema, device + " --yes --quiet -o .").Ok());
  const std::string queries = FileSystem::ReadText(dir.File("quil_queries.c"));
  const std::string output = MeasureOnTheSimulator(schema, device, "latest_rows_checks.c", {});
  const struct {
    const char* name;
    const char* scan;
    const char* index;  // the index slot of a prefix scan
  } cases[] = {
      {"latest", "quil_index_obs_ix_obs_ts_scan_desc_open", nullptr},
      {"latest_keyed", "quil_index_obs_ix_obs_channel_scan_desc_open", nullptr},
      {"oldest", "quil_prefix_scan_open", "QUIL_IDX_OBS_IX_OBS_CHANNEL]"},
      {"latest_back", "quil_prefix_scan_open", "QUIL_IDX_OBS_IX_OBS_LATEST]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    EXPECT_NE(caveats.output.find("  - " + name + ": " + plan + "\n"), std::string::npos)
        << caveats.output;
    const size_t at = memory.output.find("  " + name + " iter");
    ASSERT_NE(at, std::string::npos) << memory.output;
    EXPECT_EQ(memory.output.find("plan", at), memory.output.find("plan                             " +
                                                                    plan + "\n", at));
    // The query's open function, up to its closing brace.
    const size_t open = queries.find("quil_query_" + name + "_open(quil_txn_t");
    ASSERT_NE(open, std::string::npos);
    const std::string body = queries.substr(open, queries.find("\n}\n", open) - open);
    EXPECT_NE(body.find(std::string(c.scan) + "(txn"), std::string::npos) << body;
    if (c.index != nullptr) {
      EXPECT_NE(body.find(c.index), std::string::npos) << body;
    }
    EXPECT_NE(guide.find(std::string("`") + c.scan + "`"), std::string::npos);
    // Reads of channels 1, 4 and 0, as the guide's table gives them.
    const auto runs = EveryCount(output, "query " + name);
    ASSERT_EQ(runs.size(), 3U) << output;
    std::string row = "| `" + name + "` |";
    for (const auto& run : runs) {
      ASSERT_EQ(run.size(), 3U) << output;
      row += " " + Grouped(run[2]) + " |";
    }
    EXPECT_NE(guide.find(row), std::string::npos)
        << "docs/schema.md does not say \"" << row << "\"; the run gave\n"
        << output;
  }
  EXPECT_NE(guide.find("Measured (`tests/generated/c/latest_rows_checks.c`, " +
                       Grouped(Counts(output, "rows").at(0)) +
                       " rows of channels 1 to 4 in turn on 512 blocks of 4 KiB with a 64 KiB "
                       "cache, `n` = 10"),
            std::string::npos);
}

// What a loss a read reports means, in the errors guide, and what gives a
// block its copies back after a reader's rewrite failed, in the porting
// guide: both copies of a leaf read wrong for a while or are damaged on the
// flash, or one copy's rewrite fails before the other is damaged.
TEST(DocumentFiguresTest, ALossAReadReportsAndTheCopiesAfterAFailedRewriteAreMeasured) {
  ASSERT_NE(std::getenv("QUILLMARK_BIN"), nullptr);
  const std::string output = MeasureOnTheSimulator(
      "CREATE TABLE reading (\n    id uint32 PRIMARY KEY,\n    taken_at uint32 NOT NULL\n) "
      "EXPECT 1000;\n",
      "--block-size 4k --block-count 256 --cache-size 64k", "read_loss_checks.c", {});
  const auto transient = Counts(output, "transient");
  const auto persistent = Counts(output, "persistent");
  const auto copies = Counts(output, "copies");
  ASSERT_EQ(transient.size(), 7U) << output;
  ASSERT_EQ(persistent.size(), 4U) << output;
  ASSERT_EQ(copies.size(), 2U) << output;
  const int64_t rows = 100;
  // The read's finding, which the next read, the repair, a restart and a
  // write into the block all read again.
  EXPECT_LT(transient[0], rows) << output;
  EXPECT_EQ(transient[1], rows) << output;
  EXPECT_EQ(transient[2], rows) << output;
  EXPECT_EQ(transient[3], rows) << output;
  EXPECT_EQ(transient[4], rows) << output;
  EXPECT_EQ(transient[5], 1) << output;
  // A write that read the leaf lossy writes it from the copies read again.
  EXPECT_EQ(transient[6], rows + 1) << output;
  EXPECT_EQ(persistent[1], persistent[0]) << output;
  EXPECT_EQ(persistent[2], persistent[0]) << output;
  EXPECT_GT(persistent[3], 0) << output;
  EXPECT_LT(copies[0], rows) << output;
  EXPECT_EQ(copies[1], rows) << output;
  const std::string errors = DocumentProse("docs/errors.md");
  for (const std::string& text :
       {"a scan missed " + std::to_string(rows - transient[0]) + " of the 100 rows",
        "a repair and a restart left all " + std::to_string(transient[4]),
        "the scan read " + std::to_string(persistent[0]) + " rows, and the repair reported the "
            "loss again (" + std::to_string(persistent[3]) + " events) and left " +
            std::to_string(persistent[1])}) {
    EXPECT_NE(errors.find(text), std::string::npos)
        << "docs/errors.md does not say \"" << text << "\"; the run gave\n"
        << output;
  }
  const std::string text = "damage to the other copy left " + std::to_string(copies[0]) + " rows";
  EXPECT_NE(DocumentProse("docs/porting.md").find(text), std::string::npos)
      << "docs/porting.md does not say \"" << text << "\"; the run gave\n"
      << output;
}

}  // namespace
}  // namespace quillmark::document_figures_test
