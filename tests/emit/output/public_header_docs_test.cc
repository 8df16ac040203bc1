// The documentation of quil.h is what the user of a generated database
// reads instead of the source: every public function of the three example
// schemas must carry a comment that names each of its parameters and says
// what it returns, statuses by name.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/schema_model.h"
#include "emit/output/c_emitter.h"
#include "platform/file_system.h"

namespace quillmark::public_header_docs_test {
namespace {

std::string QuilHeader(const std::string& example) {
  const SchemaModel model = SchemaModel::Build(
      FileSystem::ReadText(std::string(QUIL_SOURCE_DIR) + "/examples/" + example + ".quil"));
  GeneratorConfig config;
  config.BlockCount = 4096;
  config.SchemaVersion = model.Version();
  config.SchemaChecksum = std::string(64, '0');
  for (const auto& file : CEmitter::BuildFiles(model, config)) {
    if (file.Name == "quil.h") return file.Text;
  }
  return "";
}

// The names of a prototype's parameters; a function pointer parameter is
// named inside its parentheses.
std::vector<std::string> ParameterNames(const std::string& prototype) {
  const size_t open = prototype.find('(');
  const std::string list = prototype.substr(open + 1, prototype.rfind(')') - open - 1);
  std::vector<std::string> names;
  int depth = 0;
  std::string parameter;
  const auto finish = [&] {
    static const std::regex pointer(R"(\(\s*\*\s*(\w+)\s*\))");
    static const std::regex last(R"((\w+)\s*$)");
    std::smatch match;
    if (std::regex_search(parameter, match, pointer) || std::regex_search(parameter, match, last)) {
      if (match[1] != "void") names.push_back(match[1]);
    }
    parameter.clear();
  };
  for (char c : list) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      finish();
    } else {
      parameter += c;
    }
  }
  finish();
  return names;
}

struct Declaration {
  std::string prototype;
  std::string comment;  // empty when none stands right above it
};

// Every function declared in the header, with the comment right above it.
std::vector<Declaration> Declarations(const std::string& header) {
  std::vector<std::string> lines;
  std::istringstream in(header);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  static const std::regex head(R"(^(quil_status_t|uint64_t) quil_\w+\()");
  std::vector<Declaration> found;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!std::regex_search(lines[i], head)) continue;
    Declaration declaration;
    for (size_t j = i; j < lines.size(); ++j) {
      declaration.prototype += lines[j];
      if (lines[j].find(");") != std::string::npos) break;
    }
    if (i > 0 && lines[i - 1] == " */") {
      size_t start = i - 1;
      while (start > 0 && lines[start] != "/**") --start;
      for (size_t j = start; j < i; ++j) declaration.comment += lines[j] + "\n";
    }
    found.push_back(declaration);
  }
  return found;
}

TEST(PublicHeaderDocsTest, EveryPublicFunctionOfTheExamplesIsDocumented) {
  static const std::regex status(R"(\bQUIL_(OK|DONE|ERR_\w+|NEEDS_FORMATTING)\b)");
  for (const char* example : {"sensor_log", "inventory", "settings_store"}) {
    const auto declarations = Declarations(QuilHeader(example));
    // The runtime's ten, thirteen per table and one or two per query.
    EXPECT_GE(declarations.size(), 26U) << example;
    for (const Declaration& declaration : declarations) {
      SCOPED_TRACE(std::string(example) + ": " + declaration.prototype);
      ASSERT_FALSE(declaration.comment.empty());
      EXPECT_NE(declaration.comment.find("@brief "), std::string::npos);
      for (const auto& name : ParameterNames(declaration.prototype)) {
        EXPECT_NE(declaration.comment.find("@param " + name + " "), std::string::npos) << name;
      }
      const size_t returns = declaration.comment.find("@return ");
      ASSERT_NE(returns, std::string::npos);
      if (declaration.prototype.rfind("quil_status_t", 0) == 0) {
        const std::string result = declaration.comment.substr(returns);
        EXPECT_TRUE(std::regex_search(result, status)) << declaration.comment;
      }
    }
  }
}

// A parameter list's names are read correctly: the check above depends on
// it, and a wrong reading would pass an undocumented parameter.
TEST(PublicHeaderDocsTest, ParameterNamesOfEveryShape) {
  struct Case {
    const char* prototype;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"quil_status_t quil_repair_full(quil_db_t *db);", {"db"}},
      {"uint64_t quil_free_blocks(const quil_db_t *db);", {"db"}},
      {"quil_status_t quil_query_q(quil_txn_t *txn, const uint8_t *v, uint64_t v_len, "
       "const char *k);",
       {"txn", "v", "v_len", "k"}},
      {"quil_status_t quil_init(quil_db_t *db,    void *io_ctx,    void (*corruption_fn)("
       "quil_corruption_event_t event, uint8_t replica_idx, void *ctx));",
       {"db", "io_ctx", "corruption_fn"}},
      {"quil_status_t quil_x(void);", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParameterNames(c.prototype), c.names) << c.prototype;
}

}  // namespace
}  // namespace quillmark::public_header_docs_test
