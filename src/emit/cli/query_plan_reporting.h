#ifndef QUILLMARK_EMIT_CLI_QUERY_PLAN_REPORTING_H_
#define QUILLMARK_EMIT_CLI_QUERY_PLAN_REPORTING_H_

#include <cstdint>
#include <optional>
#include <string>

#include "core/query/query_expr.h"
#include "core/query/query_plan.h"
#include "emit/layout/c_type_sizes.h"

namespace quillmark {

// The figures the text reports print per query: a one-line description and
// a display estimate of the query's iterator size. Nothing here changes the
// generated code.
class QueryPlanReporting {
 public:
  // "<summary>; est <rows> row(s); worst case <complexity>".
  static std::string DescribeBrief(const QueryPlan& plan);
  // Bytes of the query's iterator; 0 for a plan that is not a SELECT. 64-bit:
  // buffer rows times row bytes times EXPECT-sized group counts would wrap
  // 32 bits for large tables.
  static int64_t EstimateIteratorBytes(const QueryPlan& plan);
  // The bytes of the laid-out iterator where the pipeline has a layout (as
  // the generated code declares it), else the estimate.
  static int64_t IteratorBytes(const QueryPlan& plan, const CTypeSizes& sizes);
  // COUNT, SUM, MIN, MAX or AVG (an alias judged by its expression).
  static std::optional<std::string> TryGetAggregateName(const QueryExpr& expr);
  // ROW_NUMBER or RANK (an alias judged by its expression).
  static std::optional<std::string> TryGetWindowFunctionName(const QueryExpr& expr);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_CLI_QUERY_PLAN_REPORTING_H_
