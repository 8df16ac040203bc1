// Generates the ten files for every example schema and compiles them with gcc
// and clang as a firmware build would (strict C11, every warning an error, and
// -Wshadow, which such builds often add), for every lock strategy, both
// program-page variants and with and without internal asserts. The variants
// form a pairwise cover: every lock strategy meets both page variants and both
// assert settings, and every page variant meets both assert settings, in 8 file
// sets instead of 16. Each distinct file set is compiled once: variants whose
// texts come out identical share one compile.
//
// Where the Arm bare-metal compiler is installed, the variants of the word
// locks (none and spin; newlib has neither C11 nor POSIX threads without an
// operating system) are checked with it too against newlib, each for another
// Cortex-M core, ARMv6-M's among them. The warnings that a 32-bit target's
// types bring come before code generation; those of code generation are the
// host GCC's to find. The example application's test (bare_metal_test.cc)
// compiles and links for those cores.
//
// The files are compiled (clang and the Arm compiler only check them), not
// linked: the table, index and query functions that the generated code
// declares are not all generated yet, so a link would fail on symbols no
// variant can supply. Every file, quil_runtime.c included, compiles without
// an unused-function allowance.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "emit/output/c_emitter.h"
#include "platform/file_system.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::build_matrix_test {
namespace {

using test::CCompiler;
using test::TempDir;

struct Variant {
  LockStrategy lock;
  int32_t page_size;
  bool asserts;
  std::string Name() const {
    const char* locks[] = {"none", "mtx", "pthread", "spin"};
    return std::string(locks[static_cast<int>(lock)]) + "_page" + std::to_string(page_size) +
           (asserts ? "_asserts" : "");
  }
};

std::vector<Variant> AllVariants() {
  return {{LockStrategy::None, 0, false},    {LockStrategy::None, 4096, true},
          {LockStrategy::Mtx, 0, true},      {LockStrategy::Mtx, 4096, false},
          {LockStrategy::Pthread, 0, false}, {LockStrategy::Pthread, 4096, true},
          {LockStrategy::Spin, 0, true},     {LockStrategy::Spin, 4096, false}};
}

constexpr const char* kArmCompiler = "arm-none-eabi-gcc";

// The core a bare-metal compile of the variant is for: each word-lock
// variant of the cover gets another.
std::string ArmCore(const Variant& variant) {
  if (variant.lock == LockStrategy::None) return variant.page_size == 0 ? "cortex-m0" : "cortex-m33";
  return variant.page_size == 0 ? "cortex-m3" : "cortex-m7";
}

struct MatrixCase {
  std::string schema;    // path of the example schema
  std::string compiler;  // gcc, clang or the Arm bare-metal gcc
};

// Stable test names: ctest names a case by what this prints, and the
// default prints the bytes of the strings' pointers.
void PrintTo(const MatrixCase& matrix, std::ostream* out) {
  *out << std::filesystem::path(matrix.schema).filename().string() << " " << matrix.compiler;
}

std::vector<MatrixCase> Cases() {
  std::vector<std::string> schemas;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(QUIL_SOURCE_DIR) + "/examples")) {
    if (entry.path().extension() == ".quil") schemas.push_back(entry.path().string());
  }
  std::sort(schemas.begin(), schemas.end());
  std::vector<std::string> compilers = CCompiler::Available();
  if (CCompiler::Shell(std::string("command -v ") + kArmCompiler).Ok()) {
    compilers.emplace_back(kArmCompiler);
  }
  std::vector<MatrixCase> cases;
  for (const auto& schema : schemas) {
    for (const auto& compiler : compilers) cases.push_back({schema, compiler});
  }
  return cases;
}

// Every header compiles when a source includes it first, and twice (its
// guard), followed by the others: any include order works. The internal
// types header builds on the start of quil.h, which it pulls in itself.
const char* const kHeaderChecks[][2] = {
    {"alone_quil_config.c",
     "#include \"quil_config.h\"\n#include \"quil_config.h\"\n#include \"quil_internal.h\"\n"},
    {"alone_quil_internal_types.c",
     "#include \"quil_internal_types.h\"\n#include \"quil_internal_types.h\"\n"
     "#include \"quil.h\"\n#include \"quil_internal.h\"\n"},
    {"alone_quil.c",
     "#include \"quil.h\"\n#include \"quil.h\"\n#include \"quil_internal_types.h\"\n"
     "#include \"quil_internal.h\"\n"},
    {"alone_quil_internal.c",
     "#include \"quil_internal.h\"\n#include \"quil_internal.h\"\n#include \"quil_config.h\"\n"},
};

// One compiler run over several sources (objects land beside them): the
// driver starts once instead of once per file.
test::CompileResult CompileAll(const std::string& compiler, const std::string& dir,
                               const std::vector<std::string>& sources,
                               const std::vector<std::string>& extra_flags = {}) {
  std::string command = "cd '" + dir + "' && " + compiler;
  for (const auto& flag : CCompiler::StrictFlags()) command += " " + flag;
  for (const auto& flag : extra_flags) command += " " + flag;
  command += " -c";
  for (const auto& source : sources) command += " " + source;
  return CCompiler::Shell(command);
}

class BuildMatrixTest : public testing::TestWithParam<MatrixCase> {};

TEST_P(BuildMatrixTest, EveryVariantCompilesStrictly) {
  const MatrixCase& matrix = GetParam();
  const bool arm = matrix.compiler == kArmCompiler;
  const SchemaModel model = SchemaModel::Build(FileSystem::ReadText(matrix.schema));
  TempDir dir;
  std::map<std::string, std::string> compiled;  // file-set text -> variant that compiled it
  int compiles = 0;
  for (const Variant& variant : AllVariants()) {
    if (arm && (variant.lock == LockStrategy::Mtx || variant.lock == LockStrategy::Pthread)) {
      continue;
    }
    GeneratorConfig config;
    config.BlockCount = 4096;
    config.ProgramPageSize = variant.page_size;
    config.LockStrategy = variant.lock;
    config.InternalAsserts = variant.asserts;
    config.SchemaVersion = model.Version();
    config.SchemaChecksum = std::string(64, '0');
    const std::vector<GeneratedFile> files = CEmitter::BuildFiles(model, config);
    std::string file_set;
    for (const auto& file : files) file_set += file.Name + '\n' + file.Text + '\n';
    const auto [seen, fresh] = compiled.emplace(file_set, variant.Name());
    if (!fresh) continue;

    // Under the sanitizers the generator still writes every variant: that
    // is what they watch here. The compiles are left to the plain build's
    // run of this test, which compiles exactly this text with exactly these
    // flags; nothing is linked or run, so the sanitizers have nothing of the
    // compile's to watch and a second compile could fail only where the
    // first did.
    ++compiles;
    if (QUIL_SANITIZE) continue;
    const std::string out = dir.File(variant.Name());
    std::filesystem::create_directories(out);
    std::vector<std::string> sources;
    for (const auto& file : files) {
      dir.Write(variant.Name() + "/" + file.Name, file.Text);
      if (file.Name.ends_with(".c")) sources.push_back(file.Name);
    }
    for (const auto& [check, text] : kHeaderChecks) {
      dir.Write(variant.Name() + "/" + check,
                std::string(text) + "typedef int quil_check_nonempty_;\n");
      sources.push_back(check);
    }
    // Clang gives every warning of these flags before it generates code, so
    // its cases stop there; GCC finds some (-Wreturn-type among them) only
    // while it generates code, so its cases compile to objects.
    std::vector<std::string> flags = {"-Wshadow"};
    if (matrix.compiler == "clang") flags.push_back("-fsyntax-only");
    if (arm) flags.insert(flags.end(), {"-fsyntax-only", "-mthumb", "-mcpu=" + ArmCore(variant)});
    const auto strict = CompileAll(matrix.compiler, out, sources, flags);
    EXPECT_TRUE(strict.Ok()) << variant.Name() << ":\n" << strict.output;
  }
  RecordProperty("distinct_file_sets", compiles);
}

std::string CaseName(const testing::TestParamInfo<MatrixCase>& info) {
  std::string name = std::filesystem::path(info.param.schema).stem().string() + "_" +
                     info.param.compiler;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Examples, BuildMatrixTest, testing::ValuesIn(Cases()), CaseName);

}  // namespace
}  // namespace quillmark::build_matrix_test
