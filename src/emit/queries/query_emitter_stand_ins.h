#ifndef QUILLMARK_EMIT_QUERIES_QUERY_EMITTER_STAND_INS_H_
#define QUILLMARK_EMIT_QUERIES_QUERY_EMITTER_STAND_INS_H_

// Temporary stand-ins for the query emitter: the smallest text that lets the
// ten files compile, replaced by the real calls as the emitter arrives.

#include <string>

#include "core/query/query_plan.h"

namespace quillmark {

std::string QueryEmitterEmitHeader(const QueryPlan& plan);
std::string QueryEmitterEmitSource(const QueryPlan& plan);

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_QUERY_EMITTER_STAND_INS_H_
