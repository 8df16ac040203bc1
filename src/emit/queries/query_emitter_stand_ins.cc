/*
 * Gives fixed text whatever the plan holds: an empty header and a source of one include line.
 */
#include "emit/queries/query_emitter_stand_ins.h"

namespace quillmark {

std::string QueryEmitterEmitHeader(const QueryPlan&) { return ""; }
std::string QueryEmitterEmitSource(const QueryPlan&) { return "#include <string.h>\n"; }

}  // namespace quillmark
