/*
 * Returns an empty header, a source of one include line, and a name prefix in which the table name
 * goes through CNameHelper::CName and the ASCII letters A to Z of the index name are lowered.
 */
#include "emit/tables/index_emitter_stand_ins.h"

#include <string>

#include "core/emit/c_name_helper.h"

namespace quillmark {
namespace {

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string IndexEmitterEmitHeader(const TableDef&, const IndexDef&) { return ""; }
std::string IndexEmitterEmitSource(const TableDef&, const IndexDef&) {
  return "#include <string.h>\n";
}
std::string IndexEmitterIndexFileName(const TableDef& table, const IndexDef& index) {
  return "quil_index_" + CNameHelper::CName(table.Name()) + "_" + AsciiLower(index.Name());
}

}  // namespace quillmark
