/*
 * Declares the Console implementation bound to the process's own standard streams. It has no
 * fields, so every instance shares the same stream state.
 */
#ifndef QUILLMARK_PLATFORM_STANDARD_CONSOLE_H_
#define QUILLMARK_PLATFORM_STANDARD_CONSOLE_H_

#include "platform/console.h"

namespace quillmark {

class StandardConsole : public Console {
 public:
  void Out(std::string_view text) override;
  void Err(std::string_view text) override;
  std::optional<std::string> ReadLine() override;
  bool InputIsRedirected() override;
  void Flush() override;
};

}  // namespace quillmark

#endif  // QUILLMARK_PLATFORM_STANDARD_CONSOLE_H_
