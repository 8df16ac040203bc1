/*
 * Checks how emitted C text is cut into public, detail and internal sections, and how a body is
 * wrapped into a header or a source. The tests hand short literal texts to static functions of
 * EmittedFile and compare the returned strings, so each stands alone. Sources are compared against
 * a banner taken from WrapSource's own output, which leaves its wording free to change.
 */
#include "emit/output/emitted_file.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmark::emitted_file_test {
namespace {

// One input and the three sections it must yield. The lines that open and close a section appear
// in none of them; nested or unmatched directives stay as content.
struct SplitCase {
  const char* name;
  const char* text;
  const char* public_text;
  const char* detail_text;
  const char* internal_text;
};

TEST(EmittedFileTest, SplitSectionsRoutesEveryLine) {
  // Nesting decides which #endif closes a block: in the nested ifndef case the first one pairs
  // with #ifndef X and is kept, the second ends the internal block, and p is public again. An
  // unfinished last line, such as d2, gets no line feed added.
  const SplitCase cases[] = {
      {"no markers", "a\nb\n", "a\nb\n", "", ""},
      {"detail and internal blocks", "a\n#ifdef QUIL_DETAIL\nd\n#endif /* QUIL_DETAIL */\nb\n"
       "#ifdef QUIL_INTERNAL\ni\n#endif /* QUIL_INTERNAL */\n",
       "a\nb\n", "d\n", "i\n"},
      {"indented markers", "  #ifdef QUIL_DETAIL\nd\n\t#endif\n\t#ifdef QUIL_INTERNAL\ni\n #endif\n",
       "", "d\n", "i\n"},
      {"nested ifndef stays inside the block",
       "#ifdef QUIL_INTERNAL\n#ifndef X\n#define X 1\n#else\n#define X 2\n#endif\ni\n#endif\np\n",
       "p\n", "", "#ifndef X\n#define X 1\n#else\n#define X 2\n#endif\ni\n"},
      {"an inner internal marker is plain content",
       "#ifdef QUIL_DETAIL\n#ifdef QUIL_INTERNAL\nx\n#endif\n#endif\n", "", "#ifdef QUIL_INTERNAL\nx\n#endif\n",
       ""},
      {"unclosed block runs to the end", "p\n#ifdef QUIL_DETAIL\nd1\nd2", "p\n", "d1\nd2", ""},
      {"stray endif stays public", "#endif\np\n", "#endif\np\n", "", ""},
      {"last line without a line feed", "#ifdef QUIL_INTERNAL\ni\n#endif\np", "p", "", "i\n"},
      {"CR LF pairs become line feeds", "a\r\n#ifdef QUIL_DETAIL\r\nd\r\n#endif\r\n", "a\n", "d\n", ""},
      {"lone carriage returns stay", "a\rb\n", "a\rb\n", "", ""},
      {"longer marker names open blocks too", "#ifdef QUIL_DETAILS\nd\n#endif\n", "", "d\n", ""},
      {"define lines are content", "#define QUIL_INTERNAL_PIVOT 4\n", "#define QUIL_INTERNAL_PIVOT 4\n",
       "", ""},
  };
  for (const auto& c : cases) {
    const EmittedSections sections = EmittedFile::SplitSections(c.text);
    EXPECT_EQ(sections.Public, c.public_text) << c.name;
    EXPECT_EQ(sections.Detail, c.detail_text) << c.name;
    EXPECT_EQ(sections.Internal, c.internal_text) << c.name;
  }
}

TEST(EmittedFileTest, SplitPublicAndInternalPutsDetailAfterPublic) {
  // The input holds the sections in the reverse order, so copying lines through in source order
  // would fail here.
  const auto [head, internal] = EmittedFile::SplitPublicAndInternal(
      "#ifdef QUIL_INTERNAL\ni\n#endif\n#ifdef QUIL_DETAIL\nd\n#endif\np\n");
  EXPECT_EQ(head, "p\nd\n");
  EXPECT_EQ(internal, "i\n");
}

TEST(EmittedFileTest, WrapHeaderPlacesGuardAroundBody) {
  const std::string empty = EmittedFile::WrapHeader("quil_x.h", "QUIL_X_H", "");
  // An empty body still leaves two empty lines: one after the #define, and one from the line feed
  // that follows the body.
  EXPECT_NE(empty.find("#ifndef QUIL_X_H\n#define QUIL_X_H\n\n\n#endif /* QUIL_X_H */\n"),
            std::string::npos)
      << empty;
  EXPECT_NE(empty.find("quil_x.h"), std::string::npos) << "the banner names the file";
  const std::string body = EmittedFile::WrapHeader("quil_x.h", "QUIL_X_H", "int a;");
  EXPECT_TRUE(body.ends_with("#define QUIL_X_H\n\nint a;\n#endif /* QUIL_X_H */\n")) << body;
}

// Put together from many emitters' texts, a header still reads as one: an
// include that an earlier one made whatever the conditions goes, one inside
// a condition stays for the later ones, and runs of empty lines shrink.
TEST(EmittedFileTest, WrapHeaderLaysTheBodyOutAsOneHeader) {
  // The stdint.h inside the #ifndef goes because the top one is already read in every case. Three
  // empty lines become one, as do the two at the end.
  const std::string body =
      "\n#include <stdint.h>\n\n\n\ntypedef int a_t;\n#include <stdint.h>\n"
      "#ifndef X\n#  include <threads.h>\n#include <stdint.h>\n#endif\n#include <threads.h>\n"
      "\n\n";
  EXPECT_TRUE(EmittedFile::WrapHeader("quil_x.h", "QUIL_X_H", body)
                  .ends_with("#define QUIL_X_H\n\n#include <stdint.h>\n\ntypedef int a_t;\n"
                             "#ifndef X\n#  include <threads.h>\n#endif\n#include <threads.h>\n"
                             "\n#endif /* QUIL_X_H */\n"));
}

TEST(EmittedFileTest, WrapSourceWritesQuotedIncludesThenBody) {
  const std::string banner_only = EmittedFile::WrapSource("a.c", "", {});
  // Cuts off the two closing line feeds to get the bare banner for the include case below, which
  // must therefore use the same file name.
  const std::string banner = banner_only.substr(0, banner_only.size() - 2);
  EXPECT_EQ(banner_only, banner + "\n\n");
  EXPECT_EQ(EmittedFile::WrapSource("a.c", "int x;", {"quil_internal.h", "b.h"}),
            banner + "#include \"quil_internal.h\"\n#include \"b.h\"\n\nint x;\n");
}

TEST(EmittedFileTest, WrapSourceWithInternalDropsOnlyTheExactDefineLine) {
  const std::string body =
      "#define QUIL_INTERNAL\nint a;\n#define QUIL_INTERNAL_PIVOT_MAX_PAYLOAD 8\n"
      "#define QUIL_INTERNAL\n";
  // Both exact lines go, the first and the last; matching by prefix would lose the PIVOT line too.
  EXPECT_EQ(EmittedFile::WrapSourceWithInternal("a.c", body, {"h.h"}),
            EmittedFile::WrapSource("a.c", "int a;\n#define QUIL_INTERNAL_PIVOT_MAX_PAYLOAD 8\n",
                                    {"h.h"}));
  EXPECT_EQ(EmittedFile::WrapSourceWithInternal("a.c", "int b;\n", {}),
            EmittedFile::WrapSource("a.c", "int b;\n", {}));
}

}  // namespace
}  // namespace quillmark::emitted_file_test
