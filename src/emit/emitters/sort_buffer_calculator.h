#ifndef QUILLMARK_EMIT_EMITTERS_SORT_BUFFER_CALCULATOR_H_
#define QUILLMARK_EMIT_EMITTERS_SORT_BUFFER_CALCULATOR_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/query/query_plan.h"

namespace quillmark {

// Lives with the emitters: the driver sizes the buffers before generation and
// the output assembly sizes its own plans again.
class SortBufferCalculator {
 public:
  // Sets each plan's sort-buffer rows within the stack budget; returns the
  // error messages of plans that cannot fit.
  static std::vector<std::string> ComputeAllSortBuffers(std::vector<QueryPlan>& plans,
                                                        int32_t max_stack);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_EMITTERS_SORT_BUFFER_CALCULATOR_H_
