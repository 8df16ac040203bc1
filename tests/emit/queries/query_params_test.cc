// Query parameters: how each type is passed, kept in the iterator, copied
// and sized; the copies run under AddressSanitizer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emit/queries/query_emitter.h"
#include "support/c_compiler.h"
#include "support/temp_dir.h"

namespace quillmark::query_params_test {
namespace {

// Runs the emitter on a fresh writer at indent level zero, so the result holds one parameter's
// declarations and nothing else. It can be compared whole, final newline included.
std::string Fields(const QueryParam& parameter) {
  CodeWriter writer;
  QueryEmitter::EmitIterParam(writer, parameter);
  return writer.ToString();
}

std::string Copies(const std::vector<QueryParam>& parameters) {
  CodeWriter writer;
  QueryEmitter::EmitCopyParamsToIter(writer, parameters);
  return writer.ToString();
}

// Compares the C signature, the iterator fields and the storage size of the same parameter side by
// side, because they must agree: a field kept in another type or width also changes the size
// expression.
TEST(QueryParamsTest, EachTypeIsPassedKeptAndSized) {
  struct Case {
    QueryParam parameter;
    std::string entry;
    std::string fields;
    std::string size;
  };
  // Names reach C in snake case, so "minScore" becomes min_score. A char parameter is passed as a
  // bare pointer but kept in an array of its declared length. A varbinary travels with its length,
  // which is kept too and so counted: 16U + sizeof(uint64_t).
  const Case cases[] = {
      {QueryParam("Limit", QuillType::UInt32), "uint32_t limit", "uint32_t limit;\n",
       "sizeof(uint32_t)"},
      {QueryParam("minScore", QuillType::Int64), "int64_t min_score", "int64_t min_score;\n",
       "sizeof(int64_t)"},
      {QueryParam("ratio", QuillType::Double), "double ratio", "double ratio;\n", "sizeof(double)"},
      {QueryParam("on", QuillType::Bool), "bool on", "bool on;\n", "sizeof(bool)"},
      // A length on a scalar plays no part.
      {QueryParam("v", QuillType::Int16, 4), "int16_t v", "int16_t v;\n", "sizeof(int16_t)"},
      {QueryParam("code", QuillType::Char, 4), "const char *code", "char code[4];\n", "4U"},
      {QueryParam("c", QuillType::Char, 1), "const char *c", "char c[1];\n", "1U"},
      {QueryParam("blob", QuillType::VarBinary, 16), "const uint8_t *blob, uint64_t blob_len",
       "uint8_t blob[16];\nuint64_t blob_len;\n", "16U + sizeof(uint64_t)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEmitter::BuildParamList({c.parameter}), c.entry) << c.entry;
    EXPECT_EQ(Fields(c.parameter), c.fields) << c.entry;
    EXPECT_EQ(QueryEmitter::BuildIterParamStorageSizeExpr(c.parameter), c.size) << c.entry;
  }
  // No parameters means empty text, with neither a separator nor a placeholder such as void.
  EXPECT_EQ(QueryEmitter::BuildParamList({}), "");
  EXPECT_EQ(Copies({}), "");
  // The varbinary adds two entries, so two query parameters become three C parameters.
  EXPECT_EQ(QueryEmitter::BuildParamList(
                {QueryParam("a", QuillType::UInt8), QueryParam("b", QuillType::VarBinary, 3)}),
            "uint8_t a, const uint8_t *b, uint64_t b_len");
  EXPECT_EQ(Copies({QueryParam("userId", QuillType::UInt32)}), "iter->user_id = user_id;\n");
}

// The fields and copies of three parameters in a C function, called the way
// applications call open functions: short literals, heap buffers of exactly
// the passed length, oversized values and empty ones.
TEST(QueryParamsTest, CopiesReadOnlyWhatTheCallerPassed) {
  // The widths leave room on both sides: "abc" needs nine bytes of padding in code[12], while
  // twenty passed bytes must be cut to sixteen for the blob.
  const std::vector<QueryParam> parameters = {QueryParam("code", QuillType::Char, 12),
                                              QueryParam("blob", QuillType::VarBinary, 16),
                                              QueryParam("n", QuillType::UInt32)};
  CodeWriter fields;
  // One level of indent, because this text lands between the braces of iter_t; the copies below
  // land in a function body.
  fields.SetIndentLevel(1);
  for (const auto& parameter : parameters) QueryEmitter::EmitIterParam(fields, parameter);
  CodeWriter copies;
  copies.SetIndentLevel(1);
  QueryEmitter::EmitCopyParamsToIter(copies, parameters);
  // The copies sit in a function returning a status, since they can return QUIL_ERR_PARAM: a NULL
  // blob with length 5 is refused, a NULL blob with length 0 is accepted. The twelve bytes of full
  // have no terminator, so reading a thirteenth is a heap overflow the sanitizer reports. Filling
  // the iterator with 0xAB first makes missing zero padding visible to memcmp.
  const std::string program =
      "#include <stdbool.h>\n#include <stdint.h>\n#include <stdio.h>\n#include <stdlib.h>\n"
      "#include <string.h>\n"
      "typedef int quil_status_t;\n#define QUIL_OK 0\n#define QUIL_ERR_PARAM (-6)\n"
      "typedef struct\n{\n" + fields.ToString() + "} iter_t;\n"
      "static quil_status_t copy_params(iter_t *iter, " + QueryEmitter::BuildParamList(parameters) +
      ")\n{\n" + copies.ToString() + "    return QUIL_OK;\n}\n"
      "#define CHECK(c) do { if (!(c)) { printf(\"failed: %s\\n\", #c); return 1; } } while (0)\n"
      "int main(void)\n{\n"
      "    iter_t it;\n"
      "    uint8_t *twenty = malloc(20);\n"
      "    char *short_text = malloc(4);\n"
      "    char *full = malloc(12);\n"
      "    int i;\n"
      "    for (i = 0; i < 20; ++i) twenty[i] = (uint8_t)(i + 1);\n"
      "    memcpy(short_text, \"xyz\", 4);\n"
      "    memcpy(full, \"ABCDEFGHIJKL\", 12);\n"
      "    memset(&it, 0xAB, sizeof it);\n"
      "    CHECK(copy_params(&it, \"abc\", twenty, 20, 7u) == QUIL_OK);\n"
      "    CHECK(memcmp(it.code, \"abc\\0\\0\\0\\0\\0\\0\\0\\0\\0\", 12) == 0);\n"
      "    CHECK(it.blob_len == 16 && memcmp(it.blob, twenty, 16) == 0 && it.n == 7u);\n"
      "    CHECK(copy_params(&it, short_text, twenty, 3, 0u) == QUIL_OK);\n"
      "    CHECK(memcmp(it.code, \"xyz\\0\\0\\0\\0\\0\\0\\0\\0\\0\", 12) == 0 && it.blob_len == 3);\n"
      "    CHECK(copy_params(&it, full, NULL, 0, 0u) == QUIL_OK);\n"
      "    CHECK(memcmp(it.code, \"ABCDEFGHIJKL\", 12) == 0 && it.blob_len == 0);\n"
      "    CHECK(copy_params(&it, NULL, twenty, 5, 0u) == QUIL_OK && it.code[0] == 0);\n"
      "    CHECK(copy_params(&it, \"\", NULL, 5, 0u) == QUIL_ERR_PARAM);\n"
      "    free(twenty);\n    free(short_text);\n    free(full);\n"
      "    printf(\"copies ok\\n\");\n    return 0;\n}\n";
  test::TempDir dir;
  dir.Write("params.c", program);
  for (const auto& compiler : test::CCompiler::Available()) {
    // Without -fno-sanitize-recover=all, undefined behaviour would be reported and the program
    // would run on to its success line.
    const auto run = test::CCompiler::BuildAndRun(
        compiler, dir.Path(), {"params.c"},
        {"-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-fno-omit-frame-pointer"},
        "params_" + compiler);
    // A failed CHECK prints its condition and returns before "copies ok", so the output names the
    // broken step.
    EXPECT_EQ(run.output, "copies ok\n") << compiler << ":\n" << program;
  }
}

}  // namespace
}  // namespace quillmark::query_params_test
