#include "emit/emitters/sort_buffer_calculator.h"

namespace quillmark {

// Stage placeholder until the sort-buffer calculator lands.
std::vector<std::string> SortBufferCalculator::ComputeAllSortBuffers(std::vector<QueryPlan>&,
                                                                     int32_t) {
  return {};
}

}  // namespace quillmark
