/*
 * Turns a schema and device settings into a runnable check program and runs it through the shell.
 * Config and Write fill a temporary folder with the generated files and one unit that joins the
 * emitted runtime with the checks. Build then compiles the sources one by one and links them; it
 * reads the written text to choose flags, so Write has to come first. Run starts the program once
 * with quoted arguments, while RunGroups builds it per compiler and starts it once per group,
 * reporting failures to the calling test.
 */
#include "generated/runtime_build.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "emit/output/c_emitter.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark::test {
namespace {

// The flags of a generated file of dir: the checks' own macros (the lock
// they expect, their sweeps' sample, what they wrap) mean nothing to the
// generated files, and left out, a generated file compiles once for every
// program of equal settings. A macro the generated text names stays.
std::vector<std::string> GeneratedFlags(const TempDir& dir, const std::vector<std::string>& flags) {
  // The text of all quil_ sources and headers of the folder is joined, because a header can name a
  // macro that the source including it does not. The files must already be written: with an empty
  // folder none of the checks' macros would be found and all would be dropped.
  std::string generated;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("quil_") && (name.ends_with(".c") || name.ends_with(".h"))) {
      generated += dir.Read(name);
    }
  }
  // The name test is a plain substring search, so it errs towards keeping: text that contains
  // QUIL_TEST_LOCK_NONE also keeps QUIL_TEST_LOCK. Macros without one of the three prefixes are
  // kept whether or not the text names them.
  return CCompiler::MacrosKept(flags, [&](const std::string& name) {
    const bool checks_own = name.starts_with("QUIL_TEST_") || name.starts_with("FLASH_SIM_") ||
                            name.starts_with("INIT_CHECKS_");
    return !checks_own || generated.find(name) != std::string::npos;
  });
}

}  // namespace

SchemaModel RuntimeBuild::TreeModel() {
  return SchemaModel::Build(R"(
CREATE TABLE t0 (id uint32 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE TABLE t1 (id uint32 PRIMARY KEY, v uint32) REPLICAS 2;
CREATE TABLE t2 (id uint32 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE TABLE t3 (id uint32 PRIMARY KEY, v uint32) REPLICAS 1;
CREATE TABLE t4 (id uint32 PRIMARY KEY, v uint32, b varbinary(3000)) REPLICAS 1;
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
  // BlockCount is in device blocks, so small erase blocks multiply it: 512 logical blocks at a
  // block size of 1024 give 512 * 4 = 2048, at 4096 they stay 512. The division is in integers, so
  // a block size below 4096 has to divide it evenly.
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
  // The body gets its own file without the quil_ prefix, so GeneratedFlags does not search it and
  // Build does not take it for a generated source.
  dir.Write("runtime_body.c", "#include \"quil_internal.h\"\n" + emitter.EmitSourceInternal());
  const std::string c_dir = std::string(QUIL_TEST_DIR) + "/generated/c/";
  // The checks come after the body, since they call its file-local functions, and are included by
  // their path in the source tree instead of being copied.
  dir.Write("runtime_under_test.c",
            "#include \"runtime_body.c\"\n#include \"" + c_dir + checks + "\"\n");
}

std::vector<std::string> RuntimeBuild::Flags(const std::vector<std::string>& extra_flags) {
  // Unoptimised: the runtime's translation unit compiles in half the time
  // (a fifth with clang), which outweighs the slower runs of the checks.
  std::vector<std::string> flags = {"-I.", std::string("-I") + QUIL_TEST_DIR, "-O0",
                                    "-Wno-unused-function"};
  // The caller's flags go last: gcc and clang obey the last -O option, so an optimisation level
  // among them overrides -O0.
  flags.insert(flags.end(), extra_flags.begin(), extra_flags.end());
  return flags;
}

std::vector<std::string> RuntimeBuild::Sources(const std::vector<std::string>& extra_sources,
                                               bool table_code) {
  std::vector<std::string> sources = {"quil_records.c", "quil_block.c", "runtime_under_test.c",
                                      CCompiler::FlashSimSource()};
  // A program that defines the table code's functions itself must pass false here, or the link
  // would find those names twice.
  if (table_code) {
    for (const char* source : {"quil_tables.c", "quil_indexes.c"}) {
      sources.push_back(source);
    }
  }
  sources.insert(sources.end(), extra_sources.begin(), extra_sources.end());
  return sources;
}

CompileResult RuntimeBuild::Run(const std::string& compiler, const TempDir& dir,
                                const std::vector<std::string>& extra_flags,
                                const std::vector<std::string>& args,
                                const std::vector<std::string>& extra_sources, bool table_code) {
  std::vector<std::string> sources;
  for (const std::string& source : extra_sources) {
    // Run takes names relative to the checks' folder, whereas Build uses its extra sources as
    // given, so they become full paths here.
    sources.push_back(std::string(QUIL_TEST_DIR) + "/generated/c/" + source);
  }
  const CompileResult built =
      Build(compiler, dir, extra_flags, sources, "runtime_under_test", table_code);
  // A failed build is returned in place of a run, so the caller sees the compiler's output and no
  // older executable is started.
  if (!built.Ok()) return built;
  std::string command = "cd '" + dir.Path() + "' && ./runtime_under_test";
  // The quotes keep an argument with spaces in one piece, unlike the groups of RunGroups, which
  // the shell splits. An argument must not contain a single quote itself.
  for (const std::string& arg : args) command += " '" + arg + "'";
  return CCompiler::Shell(command);
}

CompileResult RuntimeBuild::Build(const std::string& compiler, const TempDir& dir,
                                  const std::vector<std::string>& extra_flags,
                                  const std::vector<std::string>& extra_sources,
                                  const std::string& exe, bool table_code) {
  // Each source to an object of its own, then the link: under the compile
  // cache the generated files of equal settings compile once for every
  // check program beside them, and only the checks' own unit compiles anew.
  std::vector<std::string> flags;
  for (const std::string& flag : Flags(extra_flags)) {
    // Linker options (-Wl,--wrap=...) go to the link only: clang refuses
    // them unused in a compile under -Werror.
    if (!flag.starts_with("-Wl,")) flags.push_back(flag);
  }
  // Added before the loop, so that generated sources and the checks' unit are compiled with the
  // same sanitizer settings.
  flags = CCompiler::WithSanitizerFlags(flags);
  std::vector<std::string> linked;
  for (const std::string& source : Sources(extra_sources, table_code)) {
    // A library or another linker argument, or the flash simulator, which
    // the link compiles on its own.
    if (!source.ends_with(".c") || source == CCompiler::FlashSimSource()) {
      linked.push_back(source);
      continue;
    }
    // For example quil_block.c.gcc.o: the compiler in the name keeps the objects of two compilers
    // apart in one folder. The directory is dropped, so two sources of one program must not share
    // a file name.
    const std::string object =
        std::filesystem::path(source).filename().string() + "." + compiler + ".o";
    // The bare prefix decides. Sources given by path and runtime_under_test.c do not match and
    // keep the full flags, which the checks need.
    const bool generated = source.starts_with("quil_");
    const CompileResult compiled = CCompiler::Compile(
        compiler, dir.Path(), {source}, generated ? GeneratedFlags(dir, flags) : flags);
    // The first source that fails ends the build. Callers look for the "build failed" prefix to
    // tell this from a failing run and to skip the remaining groups.
    if (!compiled.Ok()) return {compiled.exit_code, "build failed:\n" + compiled.output};
    linked.push_back(object);
  }
  // The link starts again from the unfiltered flags, so the -Wl, options left out of the compiles
  // take effect here.
  return CCompiler::Build(compiler, dir.Path(), linked, Flags(extra_flags), exe);
}

// Labels a build in failure messages, as in mtx_page0_block4096 or none_page512_block4096_asserts.
// The lock is used as an index, so the array must follow the numeric order of LockStrategy; the
// same holds for the array in RunGroups.
std::string RuntimeBuild::Variant::Name() const {
  const char* locks[] = {"none", "mtx", "pthread", "spin"};
  return std::string(locks[static_cast<int>(lock)]) + "_page" + std::to_string(page_size) +
         "_block" + std::to_string(block_size) + (asserts ? "_asserts" : "");
}

std::vector<RuntimeBuild::Variant> RuntimeBuild::CoveringVariants() {
  return {
      {LockStrategy::Mtx, 0, false, 4096, true},
      {LockStrategy::None, 512, true, 4096, false},
      {LockStrategy::Pthread, 0, true, 1024, false},
      {LockStrategy::Spin, 512, false, 1024, true},
  };
}

std::vector<RuntimeBuild::GroupRun> RuntimeBuild::RunGroups(
    const Variant& v, const Program& program, const std::vector<std::string>& groups) {
  const SchemaModel model = program.model ? *program.model : TreeModel();
  TempDir dir;
  Write(dir, model,
        Config(model, v.lock, v.page_size, v.asserts, v.block_size, program.logical_blocks),
        program.checks);
  // Runs after Write and before any compile, so the hook can add to the emitted files or replace
  // them.
  if (program.write_files) program.write_files(dir, model);
  const char* locks[] = {"none", "mtx", "pthread", "spin"};
  std::vector<std::string> flags = {std::string("-DQUIL_TEST_LOCK=\"") +
                                    locks[static_cast<int>(v.lock)] + "\""};
  if (v.lock == LockStrategy::None) flags.push_back("-DQUIL_TEST_LOCK_NONE");
  flags.insert(flags.end(), program.extra_flags.begin(), program.extra_flags.end());
  std::vector<GroupRun> runs;
  const std::vector<std::string> compilers = CCompiler::Available();
  for (const std::string& compiler : compilers) {
    // The first available compiler runs every variant; the others run it only with clang_too.
    if (compiler != compilers.front() && !v.clang_too) {
      if (!program.clang_compiles_the_rest) continue;
      // Compiles just the joined unit, without the lock macros, the program's extra flags or its
      // extra sources; nothing is linked or run, and no GroupRun is recorded.
      const CompileResult built =
          CCompiler::Compile(compiler, dir.Path(), {"runtime_under_test.c"},
                             {"-I.", std::string("-I") + QUIL_TEST_DIR, "-Wno-unused-function"});
      EXPECT_TRUE(built.Ok()) << compiler << " " << v.Name() << "\n" << built.output;
      continue;
    }
    // Built once per compiler; every group runs the same program.
    const std::string exe = "runtime_under_test_" + compiler;
    const CompileResult built = Build(compiler, dir, flags, program.extra_sources, exe);
    EXPECT_TRUE(built.Ok()) << compiler << " " << v.Name() << "\n" << built.output;
    // Goes on with the next compiler, so the returned list can hold fewer entries than compilers
    // times groups.
    if (!built.Ok()) continue;
    for (const std::string& group : groups) {
      // The group is left unquoted on purpose of its words: "quiet full" arrives as two arguments
      // and an empty group as none.
      CompileResult result = CCompiler::Shell("cd '" + dir.Path() + "' && ./" + exe + " " + group);
      EXPECT_TRUE(result.Ok()) << compiler << " " << v.Name() << " " << group << "\n"
                               << result.output;
      runs.push_back({compiler, group, std::move(result)});
    }
  }
  return runs;
}

void RuntimeBuild::RunGroups(const Variant& v, const std::string& checks,
                             const std::vector<std::string>& groups, int64_t logical_blocks,
                             const std::vector<std::string>& extra_flags) {
  Program program{.checks = checks, .logical_blocks = logical_blocks, .extra_flags = extra_flags};
  // The returned runs are dropped; failures have already reached the test through the expectations
  // inside.
  RunGroups(v, program, groups);
}

}  // namespace quillmark::test
