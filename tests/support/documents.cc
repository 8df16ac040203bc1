/*
 * Reads documents below QUIL_SOURCE_DIR and extracts their shell commands or their prose for
 * comparison, and formats numbers the way the documents do. DocumentCommands walks the lines once,
 * tracking heading, fence and continuation, and SectionCommands filters what it returns.
 */
#include "support/documents.h"

#include <sstream>

#include "platform/file_system.h"

namespace quillmark::test {

std::vector<DocumentCommand> DocumentCommands(const std::string& document) {
  std::istringstream in(FileSystem::ReadText(std::string(QUIL_SOURCE_DIR) + "/" + document));
  std::vector<DocumentCommand> commands;
  std::string section;
  bool fenced = false;
  bool shell = false;
  bool continued = false;
  int blocks = 0;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.starts_with("```")) {
      fenced = !fenced;
      // Only a fence that is exactly ```sh opens a shell block; other fences are skipped.
      shell = fenced && line == "```sh";
      blocks += shell ? 1 : 0;
      continued = false;
      continue;
    }
    // Inside a fence a leading # is not a heading.
    if (!fenced && line.starts_with("#")) {
      section = line.substr(line.find_first_not_of('#'));
      section.erase(0, section.find_first_not_of(' '));
      continue;
    }
    if (!shell) continue;
    // The blank before # is required, so a word such as a#b stays whole.
    const size_t comment = line.find(" #");
    if (comment != std::string::npos) line.erase(comment);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    const bool continues = !line.empty() && line.back() == '\\';
    if (continues) {
      line.pop_back();
      while (!line.empty() && line.back() == ' ') line.pop_back();
    }
    if (continued) {
      commands.back().text += " " + line.substr(line.find_first_not_of(' '));
    } else if (!line.empty()) {
      // The number is that of the first line; continuation lines only add to the text.
      commands.push_back({document, number, section, blocks, line});
    }
    continued = continues;
  }
  return commands;
}

std::vector<std::string> SectionCommands(const std::string& document, const std::string& section) {
  std::vector<std::string> texts;
  int block = 0;
  for (const auto& command : DocumentCommands(document)) {
    // Blocks count from 1, so 0 means that none is chosen yet.
    if (command.section != section || (block != 0 && command.block != block)) continue;
    block = command.block;
    texts.push_back(command.text);
  }
  return texts;
}

std::string DocumentProse(const std::string& document) {
  std::string text;
  for (const char c : FileSystem::ReadText(std::string(QUIL_SOURCE_DIR) + "/" + document)) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (text.empty() || text.back() == ' ')) continue;
    text += blank ? ' ' : c;
  }
  return text;
}

std::string Grouped(int64_t value) {
  std::string digits = std::to_string(value);
  // 1234567 becomes 1234,567 and then 1,234,567.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

}  // namespace quillmark::test
