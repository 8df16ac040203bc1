#ifndef QUILLMARK_CORE_QUERY_QUERY_PARSE_EXCEPTION_H_
#define QUILLMARK_CORE_QUERY_QUERY_PARSE_EXCEPTION_H_

#include <string>

#include "core/model/quillmark_error.h"

namespace quillmark {

// A query text that does not parse. The message names the query.
class QueryParseException : public QuillmarkError {
 public:
  QueryParseException(const std::string& query_name, const std::string& message)
      : QuillmarkError("Query '" + query_name + "': " + message), QueryName(query_name) {}

  std::string QueryName;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_QUERY_PARSE_EXCEPTION_H_
