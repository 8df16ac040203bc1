/*
 * Checks which identifiers CScopeNames::Beside collects from C text around a marker, here MK. Each
 * case pairs a snippet with the exact set expected, so a surplus name fails as surely as a missing
 * one.
 */
#include "core/emit/c_scope_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quillmark::c_scope_names_test {
namespace {

TEST(CScopeNamesTest, NamesTheDeclarationsThatHoldTheMarker) {
  struct Case {
    const char* name;
    const char* text;
    std::set<std::string> names;
  };
  // Declarations without the marker add nothing: h and its local other are absent from the first
  // set. Identifiers that merely begin with the marker are left out too, as MK_len shows, and so
  // is it_t, the name after the closing brace. For x.MK the object x counts although the member
  // does not.
  const Case cases[] = {
      {"a function's arguments, locals and calls",
       "static int f(int *row, int MK)\n{\n    int st = g(row, MK);\n    return st;\n}\n"
       "int h(void)\n{\n    int other = 0;\n    return other;\n}\n",
       {"f", "g", "int", "return", "row", "st", "static"}},
      {"a structure's members beside the marked one",
       "typedef struct\n{\n    int done;\n    char MK[4];\n    uint64_t MK_len;\n} it_t;\n"
       "typedef struct\n{\n    int outer;\n} other_t;\n",
       {"char", "done", "int", "struct", "typedef", "uint64_t"}},
      {"members reached through . and -> are the structure's",
       "void f(int MK)\n{\n    iter->count = MK;\n    row.id = iter -> limit;\n    x.MK = 1;\n}\n",
       {"f", "int", "iter", "row", "void", "x"}},
      {"only a member that holds the marker marks nothing",
       "void f(void)\n{\n    iter->MK = local;\n}\n", {}},
      {"a prototype",
       "int q_open(int *txn, int MK, int *iter_);\nint other(int a);\n",
       {"int", "iter_", "q_open", "txn"}},
      {"comments, literals, numbers and directives name nothing",
       "#include <string.h>\n#define TEN \\\n    ten\n"
       "void f(int MK) /* word */\n{\n    // note\n"
       "    g(\"text \\\" more\", 'c', '\\'', 16U, 0x1Fu,"
       " 1.5E-05f);\n}\n",
       {"f", "g", "int", "void"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CScopeNames::Beside(c.text, "MK"), c.names) << c.name;
}

}  // namespace
}  // namespace quillmark::c_scope_names_test
