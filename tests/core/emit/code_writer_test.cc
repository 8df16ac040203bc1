#include "core/emit/code_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace quillmark::code_writer_test {
namespace {

struct ShapeCase {
  const char* name;
  std::function<void(CodeWriter&)> write;
  const char* expected;
};

class CodeWriterShapeTest : public testing::TestWithParam<ShapeCase> {};

TEST_P(CodeWriterShapeTest, WritesExpectedText) {
  CodeWriter writer;
  GetParam().write(writer);
  EXPECT_EQ(writer.ToString(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CodeWriterShapeTest,
    testing::Values(
        ShapeCase{"IfAtLevelOne",
                  [](CodeWriter& w) {
                    w.SetIndentLevel(1);
                    auto scope = w.If("x > 0");
                    w.Line("x--;");
                  },
                  "    if (x > 0)\n    {\n        x--;\n    }\n"},
        ShapeCase{"IfThenElse",
                  [](CodeWriter& w) {
                    {
                      auto scope = w.If("a");
                      w.Line("f();");
                    }
                    {
                      auto scope = w.ElseIf("b");
                      w.Line("g();");
                    }
                    auto scope = w.Else();
                    w.Line("h();");
                  },
                  "if (a)\n{\n    f();\n}\nelse if (b)\n{\n    g();\n}\nelse\n{\n    h();\n}\n"},
        ShapeCase{"LoopsAndSwitch",
                  [](CodeWriter& w) {
                    auto loop = w.For("i = 0; i < n; i++");
                    auto inner = w.While("busy");
                    auto sw = w.Switch("kind");
                    w.Line("case 1: break;");
                  },
                  "for (i = 0; i < n; i++)\n{\n    while (busy)\n    {\n        switch (kind)\n"
                  "        {\n            case 1: break;\n        }\n    }\n}\n"},
        ShapeCase{"TypedefStruct",
                  [](CodeWriter& w) {
                    auto scope = w.TypedefStruct("quil_pair_t");
                    w.Line("uint32_t a;");
                  },
                  "typedef struct\n{\n    uint32_t a;\n} quil_pair_t;\n"},
        ShapeCase{"TypedefEnum",
                  [](CodeWriter& w) {
                    auto scope = w.TypedefEnum("quil_kind_t");
                    w.Line("QUIL_KIND_A = 0");
                  },
                  "typedef enum\n{\n    QUIL_KIND_A = 0\n} quil_kind_t;\n"},
        ShapeCase{"DocComment",
                  [](CodeWriter& w) {
                    w.SetIndentLevel(1);
                    w.DocComment({"@brief Opens it.", "", "@return @c QUIL_OK."});
                  },
                  "    /**\n     * @brief Opens it.\n     * \n     * @return @c QUIL_OK.\n     */\n"},
        ShapeCase{"EmptyDocComment", [](CodeWriter& w) { w.DocComment({}); }, "/**\n */\n"},
        ShapeCase{"EmptyLineAndBlank",
                  [](CodeWriter& w) {
                    w.SetIndentLevel(2);
                    w.Line("");
                    w.Blank();
                  },
                  "        \n\n"},
        ShapeCase{"OpenBlockWithoutHeader",
                  [](CodeWriter& w) {
                    w.OpenBlock("");
                    w.CloseBlock("");
                  },
                  "{\n}\n"},
        ShapeCase{"CloseAtLevelZeroStaysAtZero",
                  [](CodeWriter& w) {
                    w.CloseBlock(";");
                    w.Line("x;");
                  },
                  "};\nx;\n"},
        ShapeCase{"EmbeddedLineEndIndentedOnceOnly",
                  [](CodeWriter& w) {
                    w.SetIndentLevel(1);
                    w.Line("a;\nb;");
                  },
                  "    a;\nb;\n"},
        ShapeCase{"LevelNeverBelowZero",
                  [](CodeWriter& w) {
                    w.SetIndentLevel(-3);
                    w.Line("x;");
                  },
                  "x;\n"}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

struct EmitSiteCase {
  const char* text;
  const char* file;
  const char* expected;
};

TEST(CodeWriterTest, EmitSiteCommentOnlyOnAssertionLines) {
  const EmitSiteCase cases[] = {
      {"QUIL_ASSERT(x);", "/src/emit/foo.cc", "QUIL_ASSERT(x); /* emit: foo.cc:42 */\n"},
      {"  \tQUIL_ASSERT(x != 0);", "foo.cc", "  \tQUIL_ASSERT(x != 0); /* emit: foo.cc:42 */\n"},
      {"QUIL_ASSERT(x);", "C:\\gen\\bar.cc", "QUIL_ASSERT(x); /* emit: bar.cc:42 */\n"},
      {"quil_assert(x);", "foo.cc", "quil_assert(x);\n"},
      {"(QUIL_ASSERT(x));", "foo.cc", "(QUIL_ASSERT(x));\n"},
      {"QUIL_ASSERT_SANE(x);", "foo.cc", "QUIL_ASSERT_SANE(x);\n"},
      {"QUIL_ASSERT(x);", "", "QUIL_ASSERT(x);\n"},
      {"x = 1; QUIL_ASSERT(x);", "foo.cc", "x = 1; QUIL_ASSERT(x);\n"},
  };
  for (const EmitSiteCase& c : cases) {
    CodeWriter writer;
    writer.Line(c.text, c.file, 42);
    EXPECT_EQ(writer.ToString(), c.expected) << c.text << " from '" << c.file << "'";
  }
}

TEST(CodeWriterTest, ImplicitPositionNamesTheCallingFileAndLine) {
  CodeWriter writer;
  writer.SetIndentLevel(1);
  const int line = __LINE__ + 1;
  writer.Line("QUIL_ASSERT(ok);");
  EXPECT_EQ(writer.ToString(),
            "    QUIL_ASSERT(ok); /* emit: code_writer_test.cc:" + std::to_string(line) + " */\n");
}

TEST(CodeWriterTest, ScopeClosesOnceAlsoWhenUnwinding) {
  CodeWriter writer;
  try {
    auto outer = writer.If("a");
    auto inner = writer.While("b");
    throw std::runtime_error("stop");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(writer.ToString(), "if (a)\n{\n    while (b)\n    {\n    }\n}\n");
  EXPECT_EQ(writer.IndentLevel(), 0);

  CodeWriter early;
  {
    auto scope = early.TypedefStruct("t");
    scope.Dispose();
    scope.Dispose();
    early.Line("after;");
  }
  EXPECT_EQ(early.ToString(), "typedef struct\n{\n} t;\nafter;\n");

  CodeWriter moved;
  {
    auto first = moved.If("x");
    auto second = std::move(first);
  }
  EXPECT_EQ(moved.ToString(), "if (x)\n{\n}\n");
}

TEST(CodeWriterTest, BannerIsFixedAsciiAndNamesTheFile) {
  CodeWriter a;
  a.FileHeader("quil.h");
  CodeWriter b;
  b.FileHeader("quil.h");
  const std::string text = a.ToString();
  EXPECT_EQ(text, b.ToString());
  EXPECT_EQ(text,
            "/*\n"
            " * quil.h\n"
            " *\n"
            " * Generated by Quillmark, the embedded database code generator.\n"
            " * Do not edit this file: run the generator again to change it.\n"
            " */\n");
  for (const char c : text) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

}  // namespace
}  // namespace quillmark::code_writer_test
