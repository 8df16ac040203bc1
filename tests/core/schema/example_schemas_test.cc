/*
 * Keeps the schemas under examples/ usable: they must build a model with tables and queries, and
 * their committed lock files must match their text. Both tests find the files through
 * QUIL_SOURCE_DIR, a macro the build has to define.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/model/schema_model.h"
#include "core/schema/append_only_validator.h"
#include "platform/file_system.h"

namespace quillmark::example_schemas_test {
namespace {

// A name added here needs two files: name.quil and name.quil.lock.
const char* const kExamples[] = {"sensor_log", "inventory", "settings_store"};

TEST(ExampleSchemasTest, EveryExampleBuildsItsModel) {
  for (const char* name : kExamples) {
    const std::string path = std::string(QUIL_SOURCE_DIR) + "/examples/" + name + ".quil";
    const std::string text = FileSystem::ReadText(path);
    EXPECT_NO_THROW({
      const SchemaModel model = SchemaModel::Build(text);
      EXPECT_FALSE(model.Tables().empty()) << name;
      EXPECT_FALSE(model.Queries().empty()) << name;
    }) << name;
  }
}

// The quick start generates from an example, which checks it against its
// committed lock file; the lock must hold the example's whole chain.
TEST(ExampleSchemasTest, CommittedLockFilesHoldTheWholeChain) {
  for (const char* name : kExamples) {
    const std::string path = std::string(QUIL_SOURCE_DIR) + "/examples/" + name + ".quil";
    const std::string text = FileSystem::ReadText(path);
    // Validate takes a missing lock for an empty chain and passes, so the file's presence is
    // checked first.
    ASSERT_TRUE(FileSystem::FileExists(path + ".lock")) << name;
    EXPECT_NO_THROW(AppendOnlyValidator::Validate(text, path + ".lock")) << name;
    std::string expected;
    for (const std::string& digest : AppendOnlyValidator::Chain(text)) expected += digest + "\n";
    // Validate also accepts a lock shorter than the chain; comparing the whole content catches an
    // example that grew without its lock.
    EXPECT_EQ(FileSystem::ReadText(path + ".lock"), expected) << name;
  }
}

}  // namespace
}  // namespace quillmark::example_schemas_test
