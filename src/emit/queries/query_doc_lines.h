#ifndef QUILLMARK_EMIT_QUERIES_QUERY_DOC_LINES_H_
#define QUILLMARK_EMIT_QUERIES_QUERY_DOC_LINES_H_

#include <string>
#include <vector>

#include "core/model/query_param.h"
#include "core/query/query_plan.h"
#include "core/query/select_pipeline_choice.h"

namespace quillmark {

// The documentation lines of a named query's public declarations that
// depend on its parameters, its row shape and its kind: what a caller of
// quil.h has to know without reading the generated source.
class QueryDocLines {
 public:
  // One "@param" line per C parameter, in the order of the parameter list:
  // a varbinary parameter gives two, its bytes and their count. Text and
  // byte parameters of a mutation must not be NULL where a SELECT reads a
  // NULL text as empty.
  static std::vector<std::string> Parameters(const std::vector<QueryParam>& parameters,
                                             bool mutation);
  // The comment above quil_query_<name>_row_t: which fields a row fills.
  static std::vector<std::string> SelectRow(const QueryPlan& plan,
                                            const SelectPipelineFlags& flags,
                                            SelectPipeline pipeline);
  // The statuses that the reads under a SELECT's open or next add.
  static std::vector<std::string> ReadStatuses();
  // The statuses of a mutation function beyond its first @return line,
  // with what it returns when no row matches.
  static std::vector<std::string> MutationResult(const QueryPlan& plan);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_QUERY_DOC_LINES_H_
