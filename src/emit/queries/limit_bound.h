#ifndef QUILLMARK_EMIT_QUERIES_LIMIT_BOUND_H_
#define QUILLMARK_EMIT_QUERIES_LIMIT_BOUND_H_

#include <string>

#include "core/emit/code_writer.h"
#include "core/query/query_plan.h"

namespace quillmark {

// What a SELECT's LIMIT means in every pipeline that counts its rows: the
// bound is an int32_t; a value that is negative or beyond the 32-bit signed
// range bounds nothing (-1), 0 gives no rows. Only an integer literal or an
// integer parameter is a LIMIT; anything else is refused at generation, so
// no value is ever cut to another one.
class LimitBound {
 public:
  // Refuses a LIMIT that is neither an integer literal nor an integer
  // parameter, with a query error.
  static void Check(const QueryPlan& plan);
  // The C value of the bound (-1 for none). Parameters are read as
  // param_prefix + their C name.
  static std::string Value(const QueryPlan& plan, const std::string& param_prefix);
  // "<limit> = <value>;" and "<count> = 0;".
  static void EmitInit(CodeWriter& writer, const QueryPlan& plan, const std::string& param_prefix,
                       const std::string& limit, const std::string& count);
  // The query is done: the bound holds and the count has reached it.
  static std::string Reached(const std::string& limit, const std::string& count);
  // One more row handed out. An unbounded count stays where it is, so that
  // it cannot overflow over a long result.
  static void EmitCount(CodeWriter& writer, const std::string& limit, const std::string& count);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_LIMIT_BOUND_H_
