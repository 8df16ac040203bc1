#ifndef QUILLMARK_EMIT_QUERIES_PREFIX_KEY_H_
#define QUILLMARK_EMIT_QUERIES_PREFIX_KEY_H_

#include <cstdint>
#include <string>

namespace quillmark {

// An index key prefix that generated statements have built from bound
// values: the C texts of its address and length, its size in bytes, and
// the C variable that is true when no stored key can match (a bound value
// is NULL or outside what the column can hold). The caller must read it.
struct PrefixKey {
  std::string Pointer;
  std::string Length;
  int64_t Size = 0;
  std::string NoRows;
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_PREFIX_KEY_H_
