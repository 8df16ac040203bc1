/*
 * Implements Console in memory for tests: output piles up in public strings, and reads take lines
 * from a queue the test fills.
 */
#ifndef QUILLMARK_TESTS_SUPPORT_FAKE_CONSOLE_H_
#define QUILLMARK_TESTS_SUPPORT_FAKE_CONSOLE_H_

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace quillmark::test {

// A console whose output is captured and whose input is scripted.
class FakeConsole : public Console {
 public:
  void Out(std::string_view text) override { out += text; }
  void Err(std::string_view text) override { err += text; }
  std::optional<std::string> ReadLine() override {
    // An empty queue means end of input, while an empty string in it is still a line.
    if (input.empty()) return std::nullopt;
    std::string line = input.front();
    input.pop_front();
    return line;
  }
  bool InputIsRedirected() override { return redirected; }

  std::string out;
  std::string err;
  std::deque<std::string> input;
  // A test sets this to false to act as an interactive terminal.
  bool redirected = true;
};

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_SUPPORT_FAKE_CONSOLE_H_
