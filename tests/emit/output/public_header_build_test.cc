// quil.h as an application includes it: compiled with the warnings a strict
// firmware build turns on, every macro it defines used the way callers use
// them, and laid out as one header.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "emit/output/c_emitter.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::public_header_build_test {
namespace {

// Ten nullable columns, so that flags lie in both bytes of a row; queries
// of the pipelines whose iterators have a size macro.
constexpr const char* kSchema = R"(CREATE TABLE probe (
    id uint16 PRIMARY KEY,
    c0 int8, c1 uint8, c2 int16, c3 uint16, c4 int32,
    c5 uint32, c6 int64, c7 uint64, c8 float, c9 varbinary(4)
);
CREATE TABLE sample_log (id uint32 PRIMARY KEY, probe_id uint16 NOT NULL REFERENCES probe(id),
    v int32);
CREATE INDEX sample_log_probe ON sample_log (probe_id);
QUERY recent SELECT id, v FROM sample_log WHERE probe_id = @probe uint16;
QUERY ranked SELECT id, v FROM sample_log ORDER BY v DESC LIMIT @n uint32;
QUERY counts SELECT probe_id, COUNT(*) FROM sample_log GROUP BY probe_id;
QUERY clear_v UPDATE sample_log SET v = NULL WHERE id = @id uint32;
)";

const std::vector<std::string> kTables = {"probe", "sample_log"};

// A C program that uses every macro of the header once or more, as
// application code does; an unknown kind of macro fails the test.
std::string ProgramUsing(const std::string& header) {
  static const std::regex define(R"(^#define (\w+)(\(r\))?)");
  std::string rows;
  std::string uses;
  for (const auto& table : kTables) {
    rows += "    quil_" + table + "_row_t " + table + ";\n";
    rows += "    (void)memset(&" + table + ", 0, sizeof " + table + ");\n";
  }
  std::istringstream lines(header);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, define) || match[1] == "QUIL_H") continue;
    const std::string name = match[1];
    ++count;
    if (match[2].matched) {
      std::string table;
      for (const auto& candidate : kTables) {
        if (name.starts_with("quil_" + candidate + "_")) table = candidate;
      }
      EXPECT_FALSE(table.empty()) << name;
      const std::string call = name + "(&" + table + ")";
      if (name.find("_is_null_") != std::string::npos) {
        // Tested, and kept in an int and in a byte as flags often are.
        uses += "    if (" + call + ") { ++nulls; }\n";
        uses += "    flag = " + call + ";\n    nulls += flag;\n";
        uses += "    small = " + call + ";\n    nulls += small;\n";
      } else {
        uses += "    " + call + ";\n";
      }
    } else if (name.ends_with("_ITER_SIZE")) {
      uses += "    size = " + name + ";\n    total += size;\n";
    } else if (name == "QUIL_TABLE_NONE") {
      uses += "    table_id = " + name + ";\n";
    } else {
      ADD_FAILURE() << "a macro of no known kind: " << line;
    }
  }
  EXPECT_GT(count, 3 * 11);
  return "#include <string.h>\n#include \"quil.h\"\n\nint use_header(void);\n\n"
         "int use_header(void)\n{\n" +
         rows +
         "    int nulls = 0;\n    int flag = 0;\n    uint8_t small = 0;\n    size_t size = 0;\n"
         "    size_t total = 0;\n    quil_table_id_t table_id = 0;\n" +
         uses + "    return nulls + (int)(total > 0U) + (int)table_id;\n}\n";
}

TEST(PublicHeaderBuildTest, EveryMacroCompilesInAStrictApplicationBuild) {
  const SchemaModel model = SchemaModel::Build(kSchema);
  GeneratorConfig config;
  config.BlockSize = 4096;
  config.BlockCount = 256;
  config.SchemaVersion = model.Version();
  config.SchemaChecksum = std::string(64, '0');
  test::TempDir dir;
  std::string header;
  for (const auto& file : CEmitter::BuildFiles(model, config)) {
    dir.Write(file.Name, file.Text);
    if (file.Name == "quil.h") header = file.Text;
  }
  dir.Write("app.c", ProgramUsing(header));
  for (const auto& compiler : test::CCompiler::Available()) {
    const auto built = test::CCompiler::Compile(
        compiler, dir.Path(), {"app.c"}, {"-I.", "-Wconversion", "-Wsign-conversion", "-Wshadow"});
    EXPECT_TRUE(built.Ok()) << compiler << ":\n" << built.output;
  }

  // One header to read: no run of empty lines, each include once, and the
  // comments of enum members written as members' comments.
  EXPECT_EQ(header.find("\n\n\n"), std::string::npos);
  std::istringstream lines(header);
  std::set<std::string> includes;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#include")) {
      EXPECT_TRUE(includes.insert(line).second) << line;
    }
    if (line.find(", /**") != std::string::npos) {
      EXPECT_NE(line.find(", /**< "), std::string::npos) << line;
    }
  }
  EXPECT_EQ(includes.size(), 5U);
}

}  // namespace
}  // namespace quillmark::public_header_build_test
