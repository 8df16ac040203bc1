#include <gtest/gtest.h>

#include <string>

#include "core/model/schema_model.h"
#include "platform/file_system.h"

namespace quillmark {
namespace {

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

}  // namespace
}  // namespace quillmark
