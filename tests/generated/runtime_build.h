#ifndef QUILLMARK_TESTS_GENERATED_RUNTIME_BUILD_H_
#define QUILLMARK_TESTS_GENERATED_RUNTIME_BUILD_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "emit/layout/generator_config.h"
#include "emit/layout/lock_strategy.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::test {

// A check program over the emitted runtime text: the runtime body that
// RuntimeEmitter emits and the program's own checks form one translation
// unit, where the file-local functions can be called, linked with the other
// generated sources (the table and index code included) and the flash
// simulator.
class RuntimeBuild {
 public:
  // The schema of the tree-engine checks (tests/generated/c/tree_blocks.h):
  // ten root slots, so that nine trees can be written in one transaction;
  // table slot 0 holds trees of one replica, slot 1 trees of two, slot 5
  // trees of three. Table t4's varbinary column lets a table's values go to
  // overflow chains, which the checks put in any table tree; index trees
  // keep short values.
  static SchemaModel TreeModel();
  // Settings of a device of logical_blocks blocks; a block size below 4096
  // makes several erase blocks one logical block.
  static GeneratorConfig Config(const SchemaModel& model, LockStrategy lock, int32_t page_size,
                                bool asserts, int32_t block_size, int64_t logical_blocks);
  // Writes the generated files and the translation unit into dir; checks
  // names a file under tests/generated/c.
  static void Write(const TempDir& dir, const SchemaModel& model, const GeneratorConfig& config,
                    const std::string& checks);
  // One build of a check program: the settings that vary between builds.
  struct Variant {
    LockStrategy lock;
    int32_t page_size;
    bool asserts;
    int32_t block_size;  // below 4096, several erase blocks make one logical block
    bool clang_too;      // clang runs the program as well as gcc
    std::string Name() const;
  };
  // Four builds that cover every lock strategy, both page variants, both
  // assert settings and erase blocks smaller than a logical block; clang
  // runs two of them, one per page variant.
  static std::vector<Variant> CoveringVariants();
  // What a check program holds beyond the emitted runtime of the tree schema
  // and its own checks.
  struct Program {
    std::string checks;  // a file under tests/generated/c
    std::optional<SchemaModel> model = std::nullopt;  // TreeModel() when empty
    int64_t logical_blocks = 512;
    std::vector<std::string> extra_flags = {};
    // Further sources and linker arguments: files the program's folder
    // holds (see write_files), or paths.
    std::vector<std::string> extra_sources = {};
    // Writes further files into the program's folder.
    std::function<void(const TempDir&, const SchemaModel&)> write_files = nullptr;
    // Variants without clang_too are still compiled by clang, not run.
    bool clang_compiles_the_rest = false;
  };
  // One run of a group.
  struct GroupRun {
    std::string compiler;
    std::string group;
    CompileResult result;
  };
  // Builds the program once per compiler for a variant and runs each group
  // (its words are the program's arguments); a build or run that fails fails
  // the calling test. The program learns its lock strategy from
  // QUIL_TEST_LOCK (and QUIL_TEST_LOCK_NONE without a lock).
  static std::vector<GroupRun> RunGroups(const Variant& v, const Program& program,
                                         const std::vector<std::string>& groups);
  // The same for a program with nothing beyond its checks.
  static void RunGroups(const Variant& v, const std::string& checks,
                        const std::vector<std::string>& groups, int64_t logical_blocks = 512,
                        const std::vector<std::string>& extra_flags = {});
  // extra_sources: further .c files of the program, under tests/generated/c.
  // Without table_code the program brings its own functions for the names
  // the runtime calls in the table code (the rebuild of each derived tree).
  static CompileResult Run(const std::string& compiler, const TempDir& dir,
                           const std::vector<std::string>& extra_flags,
                           const std::vector<std::string>& args = {},
                           const std::vector<std::string>& extra_sources = {},
                           bool table_code = true);

 private:
  // Compiles and links the program as exe, without running it;
  // extra_sources are files of dir or paths.
  static CompileResult Build(const std::string& compiler, const TempDir& dir,
                             const std::vector<std::string>& extra_flags,
                             const std::vector<std::string>& extra_sources,
                             const std::string& exe, bool table_code = true);
  static std::vector<std::string> Flags(const std::vector<std::string>& extra_flags);
  static std::vector<std::string> Sources(const std::vector<std::string>& extra_sources,
                                          bool table_code = true);
};

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_GENERATED_RUNTIME_BUILD_H_
