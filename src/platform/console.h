#ifndef QUILLMARK_PLATFORM_CONSOLE_H_
#define QUILLMARK_PLATFORM_CONSOLE_H_

#include <optional>
#include <string>
#include <string_view>

namespace quillmark {

// Standard output, standard error and standard input. Tests substitute a
// scripted console; the process uses StandardConsole.
class Console {
 public:
  virtual ~Console() = default;
  virtual void Out(std::string_view text) = 0;
  virtual void Err(std::string_view text) = 0;
  // One line without its line end; nothing at the end of input.
  virtual std::optional<std::string> ReadLine() = 0;
  virtual bool InputIsRedirected() = 0;
  // Raises a QuillmarkError when anything written to standard output was
  // lost (a full disk behind a redirection is an error, not a success).
  virtual void Flush() {}

  void OutLine(std::string_view text) {
    Out(text);
    Out("\n");
  }
  void ErrLine(std::string_view text) {
    Err(text);
    Err("\n");
  }
};

}  // namespace quillmark

#endif  // QUILLMARK_PLATFORM_CONSOLE_H_
