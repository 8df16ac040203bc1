#ifndef QUILLMARK_EMIT_TABLES_INDEX_EMITTER_STAND_INS_H_
#define QUILLMARK_EMIT_TABLES_INDEX_EMITTER_STAND_INS_H_

// Temporary stand-ins for the index emitter. Each free function is
// named after the emitter operation it stands for and returns the smallest
// text that lets the ten files compile; each is replaced by the real call as
// that emitter arrives.

#include <string>

#include "core/model/index_def.h"
#include "core/model/table_def.h"

namespace quillmark {

std::string IndexEmitterEmitHeader(const TableDef& table, const IndexDef& index);
std::string IndexEmitterEmitSource(const TableDef& table, const IndexDef& index);
std::string IndexEmitterIndexFileName(const TableDef& table, const IndexDef& index);

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_TABLES_INDEX_EMITTER_STAND_INS_H_
