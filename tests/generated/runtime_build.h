#ifndef QUILLMARK_TESTS_GENERATED_RUNTIME_BUILD_H_
#define QUILLMARK_TESTS_GENERATED_RUNTIME_BUILD_H_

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
// generated sources, the rebuild stand-ins of the schema
// (support/rebuild_stand_ins.h) and the flash simulator.
class RuntimeBuild {
 public:
  // The schema of the tree-engine checks (tests/generated/c/tree_blocks.h):
  // ten root slots, so that nine trees can be written in one transaction;
  // table slot 0 holds trees of one replica, slot 1 trees of two, slot 5
  // trees of three.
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
  // Writes the check program `checks` for a variant on a device of
  // logical_blocks blocks and runs each group with each compiler; a run that
  // fails fails the calling test.
  static void RunGroups(const Variant& v, const std::string& checks,
                        const std::vector<std::string>& groups, int64_t logical_blocks = 512,
                        const std::vector<std::string>& extra_flags = {});
  // extra_sources: further .c files of the program, under tests/generated/c.
  static CompileResult Run(const std::string& compiler, const TempDir& dir,
                           const std::vector<std::string>& extra_flags,
                           const std::vector<std::string>& args = {},
                           const std::vector<std::string>& extra_sources = {});
};

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_GENERATED_RUNTIME_BUILD_H_
