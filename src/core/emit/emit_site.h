#ifndef QUILLMARK_CORE_EMIT_EMIT_SITE_H_
#define QUILLMARK_CORE_EMIT_EMIT_SITE_H_

#include <cstdint>
#include <string_view>

namespace quillmark {

// The generator source position that wrote a generated line, for the
// emit-site comments of assertion lines. Functions take it as a defaulted
// last argument, `EmitSite where = {__builtin_FILE(), __builtin_LINE()}`, so
// that it names the line where their call starts: GCC and Clang evaluate the
// two builtins in a default argument at the call, and unlike
// std::source_location they work with every standard library either compiler
// builds against. Spelled out, not behind a macro: GCC would give the macro's
// position instead.
struct EmitSite {
  std::string_view file;
  int64_t line = 0;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_EMIT_EMIT_SITE_H_
