#ifndef QUILLMARK_EMIT_QUERIES_UNSUPPORTED_QUERY_ERROR_H_
#define QUILLMARK_EMIT_QUERIES_UNSUPPORTED_QUERY_ERROR_H_

#include <string>

#include "core/model/quillmark_error.h"

namespace quillmark {

// A query shape that no bounded-memory pipeline serves. The message is
// finished and names the query.
class UnsupportedQueryError : public QuillmarkError {
 public:
  explicit UnsupportedQueryError(const std::string& message) : QuillmarkError(message) {}
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_UNSUPPORTED_QUERY_ERROR_H_
