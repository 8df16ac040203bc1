#ifndef QUILLMARK_CORE_QUERY_QUERY_PLAN_EXCEPTION_H_
#define QUILLMARK_CORE_QUERY_QUERY_PLAN_EXCEPTION_H_

#include <string>

#include "core/model/quillmark_error.h"

namespace quillmark {

// A query that parses but cannot be planned against the model. The message names the query.
class QueryPlanException : public QuillmarkError {
 public:
  QueryPlanException(const std::string& query_name, const std::string& message)
      : QuillmarkError("Query '" + query_name + "': " + message), QueryName(query_name) {}

  std::string QueryName;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_QUERY_PLAN_EXCEPTION_H_
