#ifndef QUILLMARK_EMIT_QUERIES_LOOKUP_ARGS_H_
#define QUILLMARK_EMIT_QUERIES_LOOKUP_ARGS_H_

#include <string>

namespace quillmark {

// The key arguments of a lookup call over locals that generated statements
// filled, each value brought to its column's type and width, and the C
// variable that is true when no stored row can match them (a value is NULL
// or outside what its column holds). The caller must read it.
struct LookupArgs {
  std::string Arguments;
  std::string NoRows;
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_LOOKUP_ARGS_H_
