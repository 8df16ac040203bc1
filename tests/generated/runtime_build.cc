#include "generated/runtime_build.h"

#include <gtest/gtest.h>

#include "emit/output/c_emitter.h"
#include "emit/runtime/runtime_emitter.h"
#include "support/rebuild_stand_ins.h"

namespace quillmark::test {

SchemaModel RuntimeBuild::TreeModel() {
  return SchemaModel::Build(R"(
CREATE TABLE t0 (id uint32 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE TABLE t1 (id uint32 PRIMARY KEY, v uint32) REPLICAS 2;
CREATE TABLE t2 (id uint32 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE TABLE t3 (id uint32 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE TABLE t4 (id uint32 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE TABLE t5 (id uint32 PRIMARY KEY, v uint32) REPLICAS 3;
CREATE INDEX ix_t0_v ON t0 (v);
CREATE INDEX ix_t1_v ON t1 (v);
CREATE INDEX ix_t2_v ON t2 (v);
)");
}

GeneratorConfig RuntimeBuild::Config(const SchemaModel& model, LockStrategy lock,
                                     int32_t page_size, bool asserts, int32_t block_size,
                                     int64_t logical_blocks) {
  GeneratorConfig config;
  config.BlockSize = block_size;
  config.BlockCount = logical_blocks * (block_size < 4096 ? 4096 / block_size : 1);
  config.ProgramPageSize = page_size;
  config.LockStrategy = lock;
  config.InternalAsserts = asserts;
  config.SchemaVersion = model.Version();
  config.SchemaChecksum = std::string(64, '0');
  return config;
}

void RuntimeBuild::Write(const TempDir& dir, const SchemaModel& model,
                         const GeneratorConfig& config, const std::string& checks) {
  for (const auto& file : CEmitter::BuildFiles(model, config)) dir.Write(file.Name, file.Text);
  RuntimeEmitter emitter(CodeWriter(), model.Tables(), config);
  dir.Write("runtime_body.c", "#include \"quil_internal.h\"\n" + emitter.EmitSourceInternal());
  dir.Write(RebuildStandIns::kHeaderName, RebuildStandIns::Header());
  dir.Write("rebuild_stand_ins.c", RebuildStandIns::Source(model.Tables()));
  const std::string c_dir = std::string(QUIL_TEST_DIR) + "/generated/c/";
  dir.Write("runtime_under_test.c",
            "#include \"runtime_body.c\"\n#include \"" + c_dir + checks + "\"\n");
}

CompileResult RuntimeBuild::Run(const std::string& compiler, const TempDir& dir,
                                const std::vector<std::string>& extra_flags,
                                const std::vector<std::string>& args,
                                const std::vector<std::string>& extra_sources) {
  std::vector<std::string> flags = {"-I.", std::string("-I") + QUIL_TEST_DIR, "-O1",
                                    "-Wno-unused-function"};
  flags.insert(flags.end(), extra_flags.begin(), extra_flags.end());
  std::vector<std::string> sources = {"quil_records.c", "quil_block.c", "runtime_under_test.c",
                                      "rebuild_stand_ins.c",
                                      std::string(QUIL_TEST_DIR) + "/support/flash_sim.c"};
  for (const std::string& source : extra_sources) {
    sources.push_back(std::string(QUIL_TEST_DIR) + "/generated/c/" + source);
  }
  return CCompiler::BuildAndRun(compiler, dir.Path(), sources, flags, "runtime_under_test", args);
}

std::string RuntimeBuild::Variant::Name() const {
  const char* locks[] = {"none", "mtx", "pthread", "spin"};
  return std::string(locks[static_cast<int>(lock)]) + "_page" + std::to_string(page_size) +
         "_block" + std::to_string(block_size) + (asserts ? "_asserts" : "");
}

void RuntimeBuild::RunGroups(const Variant& v, const std::string& checks,
                             const std::vector<std::string>& groups, int64_t logical_blocks,
                             const std::vector<std::string>& extra_flags) {
  const SchemaModel model = TreeModel();
  TempDir dir;
  Write(dir, model,
        Config(model, v.lock, v.page_size, v.asserts, v.block_size, logical_blocks), checks);
  for (const std::string& compiler : CCompiler::Available()) {
    if (compiler == "clang" && !v.clang_too) continue;
    // Built once per compiler with the first group; the others run the same
    // program.
    for (size_t i = 0; i < groups.size(); ++i) {
      const CompileResult result =
          i == 0 ? Run(compiler, dir, extra_flags, {groups[i]})
                 : CCompiler::Shell("cd '" + dir.Path() + "' && ./runtime_under_test " + groups[i]);
      EXPECT_TRUE(result.Ok()) << compiler << " " << v.Name() << " " << groups[i] << "\n"
                               << result.output;
      if (result.output.starts_with("build failed")) break;
    }
  }
}

}  // namespace quillmark::test
