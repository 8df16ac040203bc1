// The generated database against SQLite: random inserts, updates, deletes
// and upserts over many schemas (the row-write fixture, the three examples
// and schemas written here from a seed), with reboots and power cuts, run by
// tests/generated/c/differential_checks.c. Each schema is generated with the
// project's generator into a library, as an application builds it, and the
// program is linked against it with the schema's description
// (support/differential_adapter.h). CI runs a seeded sample of schemas and
// steps; QUIL_FULL_SWEEP=1 runs more schemas, seeds and steps (see the
// README).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "emit/output/c_emitter.h"
#include "generated/row_write_fixture.h"
#include "support/c_compiler.h"
#include "support/differential_adapter.h"
#include "support/temp_dir.h"

namespace quillmark::differential_test {
namespace {

using test::CCompiler;
using test::CompileResult;
using test::DifferentialAdapter;
using test::TempDir;

bool FullSweep() {
  const char* full = std::getenv("QUIL_FULL_SWEEP");
  return full != nullptr && std::string(full) == "1";
}

constexpr const char* kKeyTypes[] = {"uint8", "int8",  "uint16", "int16",
                                     "uint32", "int32", "uint64", "int64"};

// The ON DELETE clause of a foreign key: none (RESTRICT), RESTRICT, CASCADE
// or SET NULL, the last only on a column that may be NULL.
std::string OnDelete(int pick, bool not_null) {
  switch (pick) {
    case 1:
      return " ON DELETE CASCADE";
    case 2:
      return not_null ? " ON DELETE RESTRICT" : " ON DELETE SET NULL";
    default:
      return "";
  }
}

// A schema of two to five tables from a seed, their key types taken in turn
// from *next_key so that a few schemas meet every one: scalar, char,
// array and varbinary columns (one long enough for overflow chains now and
// then), NULL or NOT NULL, RANGE, indexes of one to three columns unique or
// not, foreign keys to earlier tables and one to its own table, each with an
// ON DELETE action, REPLICAS 1, 2 or 3.
std::string RandomSchema(uint64_t seed, int* next_key) {
  std::mt19937_64 rng(seed);
  const auto below = [&](uint64_t n) { return static_cast<int>(rng() % n); };
  const int tables = 2 + below(4);
  const int self_ref = below(tables);
  std::vector<std::string> key_types;
  std::ostringstream out;
  for (int t = 0; t < tables; ++t) {
    const std::string name = "t" + std::to_string(t);
    const std::string key_type = kKeyTypes[(*next_key)++ % 8];
    const bool key_signed = key_type[0] == 'i';
    key_types.push_back(key_type);
    out << "CREATE TABLE " << name << " (\n    id " << key_type << " PRIMARY KEY";
    if (below(5) == 0) out << (key_signed ? " RANGE(-12, 30)" : " RANGE(1, 34)");
    // Columns that an index may name, with their text.
    std::vector<std::string> indexable;
    const int columns = 2 + below(5);
    for (int c = 0; c < columns; ++c) {
      const std::string col = "c" + std::to_string(c);
      const bool not_null = below(3) == 0;
      std::string text = col + " ";
      bool can_index = true;
      switch (below(9)) {
        case 0:
        case 1: {
          const std::string type = kKeyTypes[below(8)];
          text += type;
          if (below(4) == 0) text += type[0] == 'i' ? " RANGE(-2, 2)" : " RANGE(0, 3)";
          break;
        }
        case 2:
          text += below(2) == 0 ? "float" : "double";
          if (below(3) == 0) text += " RANGE(-1.5, 2.5)";
          break;
        case 3:
          text += "bool";
          break;
        case 4:
          text += "char[" + std::to_string(1 + below(6)) + "]";
          break;
        case 5:
          text += std::string(below(2) == 0 ? "int16" : "uint8") + "[" +
                  std::to_string(2 + below(3)) + "]";
          can_index = false;
          break;
        case 6:
          text += "varbinary(" + std::string(below(6) == 0 ? "5000" : std::to_string(4 + below(40))) +
                  ")";
          can_index = false;
          break;
        default:
          if (t == 0) {
            text += "int32";
            break;
          }
          // A foreign key to an earlier table.
          {
            const int parent = below(t);
            text += key_types[parent] + " REFERENCES t" + std::to_string(parent) + "(id)" +
                    OnDelete(below(3), not_null);
          }
          break;
      }
      if (not_null) text += " NOT NULL";
      out << ",\n    " << text;
      if (can_index) indexable.push_back(col);
    }
    if (t == self_ref) {
      out << ",\n    up " << key_type << " REFERENCES " << name << "(id)" << OnDelete(below(3), false);
      indexable.push_back("up");
    }
    out << "\n)";
    const int replicas = below(3);
    if (replicas > 0) out << " REPLICAS " << (replicas == 1 ? 1 : 3);
    out << ";\n";
    const int indexes = indexable.empty() ? 0 : below(4);
    for (int i = 0; i < indexes; ++i) {
      const bool unique = below(2) == 0;
      std::vector<std::string> cols;
      const int n = 1 + below(3);
      for (int k = 0; k < n; ++k) {
        const std::string& pick = indexable[below(indexable.size())];
        bool taken = false;
        for (const auto& have : cols) taken = taken || have == pick;
        if (!taken) cols.push_back(pick);
      }
      out << "CREATE " << (unique ? "UNIQUE " : "") << "INDEX ix_" << name << "_" << i << " ON "
          << name << " (";
      for (size_t k = 0; k < cols.size(); ++k) out << (k == 0 ? "" : ", ") << cols[k];
      out << ");\n";
    }
  }
  return out.str();
}

std::string ReadExample(const std::string& name) {
  std::ifstream in(std::string(QUIL_SOURCE_DIR) + "/examples/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// quil_runtime.c is not among them: the check program includes it, so that
// it can call the rebuild dispatcher, which is file-local to it.
constexpr const char* kGeneratedSources[] = {"quil_block.c", "quil_records.c", "quil_tables.c",
                                             "quil_indexes.c", "quil_queries.c"};

// The check program of one schema, generated and built into its own folder.
class Program {
 public:
  Program(const TempDir& dir, const std::string& name, const std::string& schema,
          int32_t program_page_size = 256) {
    folder_ = dir.Path() + "/" + name;
    CCompiler::Shell("mkdir -p '" + folder_ + "'");
    const SchemaModel model = SchemaModel::Build(schema);
    GeneratorConfig config;
    config.BlockSize = 4096;
    config.BlockCount = 2048;
    config.CacheSize = 65536;
    config.ProgramPageSize = program_page_size;
    config.LockStrategy = LockStrategy::Mtx;
    config.SchemaVersion = model.Version();
    config.SchemaChecksum = std::string(64, '0');
    const auto write = [&](const std::string& file, const std::string& text) {
      dir.Write(name + "/" + file, text);
    };
    for (const auto& file : CEmitter::BuildFiles(model, config)) write(file.Name, file.Text);
    write(DifferentialAdapter::kFileName, DifferentialAdapter::Text(model));
    built_ = Build();
  }

  bool Built() const { return built_; }
  const std::string& Output() const { return output_; }

  CompileResult Run(const std::vector<std::string>& args) const {
    std::string command = "cd '" + folder_ + "' && ./differential_checks";
    for (const auto& arg : args) command += " " + arg;
    return CCompiler::Shell(command);
  }

 private:
  // The generated files strictly into one library; the runtime declares
  // repair functions that later work defines. Unoptimised: the runs are
  // short beside what optimising would add to the compiles.
  bool Build() {
    const std::vector<std::string> flags = CCompiler::WithSanitizerFlags({"-O0", "-I."});
    const std::string compiler = CCompiler::Named("gcc");
    std::string objects;
    for (const char* source : kGeneratedSources) {
      const CompileResult compiled = CCompiler::Compile(compiler, folder_, {source}, flags);
      if (!compiled.Ok()) {
        output_ = compiled.output;
        return false;
      }
      objects += " '" + std::string(source) + "." + compiler + ".o'";
    }
    const CompileResult archived =
        CCompiler::Shell("cd '" + folder_ + "' && ar rcs libquil_db.a" + objects);
    if (!archived.Ok()) {
      output_ = archived.output;
      return false;
    }
    const std::string tests = QUIL_TEST_DIR;
    const CompileResult built = CCompiler::BuildAndRun(
        compiler, folder_,
        {tests + "/generated/c/differential_checks.c",
         tests + "/support/flash_sim.c", "libquil_db.a", "-Wl,--no-as-needed", "-lsqlite3",
         "-lm"},
        {"-O0", "-I.", "-I" + tests, "-Wno-unused-function"}, "differential_checks", {"help"});
    output_ = built.output;
    return built.Ok();
  }

  std::string folder_;
  std::string output_;
  bool built_ = false;
};

struct Schema {
  std::string name;
  std::string text;
};

std::vector<Schema> Schemas() {
  std::vector<Schema> schemas = {{"fixture", kRowWriteFixture},
                                 {"inventory", ReadExample("inventory.quil")},
                                 {"sensor_log", ReadExample("sensor_log.quil")},
                                 {"settings_store", ReadExample("settings_store.quil")}};
  const int random = FullSweep() ? 12 : 3;
  int next_key = 0;
  for (int k = 0; k < random; ++k) {
    const uint64_t seed = 1000 + 7919 * static_cast<uint64_t>(k);
    schemas.push_back({"random_" + std::to_string(seed), RandomSchema(seed, &next_key)});
  }
  return schemas;
}

// Every schema: a few seeds of random steps, a reboot every hundred and
// fifty steps and a power cut in every twenty-third; on the fixture also the
// power-cut sweep.
TEST(DifferentialTest, RandomRowChangesAgreeWithSqlite) {
  TempDir dir;
  const int seeds = FullSweep() ? 4 : (QUIL_SANITIZE ? 1 : 2);
  const int steps = FullSweep() ? 3000 : (QUIL_SANITIZE ? 150 : 400);
  for (const Schema& schema : Schemas()) {
    const Program program(dir, schema.name, schema.text);
    ASSERT_TRUE(program.Built()) << schema.name << ":\n" << schema.text << "\n" << program.Output();
    for (int s = 0; s < seeds; ++s) {
      const CompileResult run = program.Run(
          {"random", std::to_string(1 + 31 * s), std::to_string(steps), "150", "23"});
      EXPECT_TRUE(run.Ok()) << schema.name << ":\n" << schema.text << "\n" << run.output;
    }
    if (schema.name == "fixture") {
      // About thirty changes, the power cut at every program and erase.
      // The sanitizer run of the suite cuts at every fourth.
      const CompileResult sweep =
          program.Run({"sweep", "5", "30", QUIL_SANITIZE && !FullSweep() ? "4" : "1"});
      EXPECT_TRUE(sweep.Ok()) << sweep.output;
    }
  }
}

// Not a check but a measurement: with QUIL_IMAGE_HASHES=1 in the
// environment it prints, per schema and build variant, hashes of the flash
// image after the first seed's random steps (the last image, and one folded
// over the image after every step). A change meant to leave every byte on
// flash as it was must leave every line as it was (see the README).
TEST(DifferentialTest, SeededWorkloadFlashImages) {
  const char* wanted = std::getenv("QUIL_IMAGE_HASHES");
  if (wanted == nullptr || std::string(wanted) != "1") GTEST_SKIP() << "QUIL_IMAGE_HASHES=1 runs it";
  TempDir dir;
  for (const Schema& schema : Schemas()) {
    for (const int32_t page : {0, 256}) {
      const std::string name = schema.name + "_page" + std::to_string(page);
      const Program program(dir, name, schema.text, page);
      ASSERT_TRUE(program.Built()) << name << ":\n" << program.Output();
      const CompileResult run = program.Run({"images", "1", "400", "150", "23"});
      ASSERT_TRUE(run.Ok()) << name << ":\n" << run.output;
      const size_t at = run.output.find("images: ");
      ASSERT_NE(at, std::string::npos) << run.output;
      std::cout << name << " " << run.output.substr(at, run.output.find('\n', at) - at) << std::endl;
    }
  }
}

}  // namespace
}  // namespace quillmark::differential_test
