#ifndef QUILLMARK_CORE_QUERY_ACCESS_ESTIMATES_H_
#define QUILLMARK_CORE_QUERY_ACCESS_ESTIMATES_H_

#include <cstdint>
#include <optional>

#include "core/query/query_expr.h"

namespace quillmark {

// Row estimates on declared table sizes; nothing reads data.
class AccessEstimates {
 public:
  // N divided by 8 per equality and by 4 per range, never below 1.
  static int32_t EstimateFilteredRows(int32_t rows, int32_t equalities, int32_t ranges);
  // The value of a literal positive 32-bit decimal limit.
  static std::optional<int32_t> TryParseLimit(const ExprPtr& limit);
  static int32_t EstimateLimitRows(const ExprPtr& limit, int32_t rows);
  // A 64-bit product of row counts, capped at the 32-bit maximum: estimates
  // of many joined large tables must not wrap around.
  static int32_t MultiplyRows(int32_t a, int32_t b);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_ACCESS_ESTIMATES_H_
