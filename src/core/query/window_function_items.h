#ifndef QUILLMARK_CORE_QUERY_WINDOW_FUNCTION_ITEMS_H_
#define QUILLMARK_CORE_QUERY_WINDOW_FUNCTION_ITEMS_H_

#include <vector>

#include "core/query/query_expr.h"

namespace quillmark {

// RANK and ROW_NUMBER as the buffer sizing and the caveats see them: only a
// select item that is the call itself, bare or under an alias. (The planner
// looks deeper into expressions; the iterator layouts follow this rule.)
class WindowFunctionItems {
 public:
  static bool IsWindowFunction(const ExprPtr& item);
  static bool HasWindowFunctions(const std::vector<ExprPtr>& select_items);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_WINDOW_FUNCTION_ITEMS_H_
