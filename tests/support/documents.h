#ifndef QUILLMARK_TESTS_SUPPORT_DOCUMENTS_H_
#define QUILLMARK_TESTS_SUPPORT_DOCUMENTS_H_

#include <cstdint>
#include <string>
#include <vector>

// What the tests that hold the documents to the code read of them.

namespace quillmark::test {

// One command of a document's shell blocks (```sh), as a reader types it:
// a line with the lines its trailing backslashes continue onto joined, its
// trailing "# ..." comment dropped.
struct DocumentCommand {
  std::string document;  // the path under the checkout, "docs/porting.md"
  int line = 0;          // where it starts, counted from 1
  std::string section;   // the heading above it, without its #s
  int block = 0;         // which shell block of the document, counted from 1
  std::string text;
};

// Every command of the shell blocks of document (a path under the checkout),
// in order.
std::vector<DocumentCommand> DocumentCommands(const std::string& document);

// The commands of the first shell block under the heading section.
std::vector<std::string> SectionCommands(const std::string& document, const std::string& section);

// The text of document (a path under the checkout) with every run of blanks
// and line ends as one blank, as a reader reads it across the lines it is
// wrapped in.
std::string DocumentProse(const std::string& document);

// A number as the documents write it: 187798 as 187,798.
std::string Grouped(int64_t value);

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_SUPPORT_DOCUMENTS_H_
