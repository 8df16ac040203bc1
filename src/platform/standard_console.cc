/*
 * Carries text to and from the process's standard streams. Out drops the result of its write, so a
 * failed write shows only in the stream's error flag, which Flush later turns into a
 * QuillmarkError.
 */
#include "platform/standard_console.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "core/model/quillmark_error.h"

namespace quillmark {

void StandardConsole::Out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void StandardConsole::Err(std::string_view text) {
  // Keep the order of the two channels on a shared terminal.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> StandardConsole::ReadLine() {
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  // Text with CR LF line ends leaves the CR behind, because getline removes just the LF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool StandardConsole::InputIsRedirected() { return ::isatty(STDIN_FILENO) == 0; }

void StandardConsole::Flush() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::clearerr(stdout);
    throw QuillmarkError("cannot write to standard output");
  }
}

}  // namespace quillmark
