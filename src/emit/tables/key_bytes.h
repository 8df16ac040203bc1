#ifndef QUILLMARK_EMIT_TABLES_KEY_BYTES_H_
#define QUILLMARK_EMIT_TABLES_KEY_BYTES_H_

#include <cstdint>
#include <string>

namespace quillmark {

// A key that generated statements have built: its size in bytes, known at
// generation time, and the C expressions of its address and length.
struct KeyBytes {
  int64_t size = 0;
  std::string pointer;
  std::string length;
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_TABLES_KEY_BYTES_H_
