/*
 * Turns a table of record names and byte values into a C header holding one enum, written line by
 * line in table order through a CodeWriter and kept in a static for later calls.
 */
#include "emit/storage/records_emitter.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/emit/code_writer.h"

namespace quillmark {
namespace {

struct RecordType {
  const char* name;
  // One byte wide, because a record's header stores its type in a single byte.
  uint8_t value;
};

// Groups in the order they are written, an empty line between groups.
const std::vector<std::vector<RecordType>>& TypeGroups() {
  // These values are written into stored records, so changing one changes how existing blocks are
  // read.
  static const std::vector<std::vector<RecordType>> groups = {
      {{"QUIL_REC_SB_INIT", 0x01}, {"QUIL_REC_SB_DELTA", 0x02}},
      {{"QUIL_REC_BITMAP_CHUNK", 0x03}},
      {{"QUIL_REC_LEAF_INSERT", 0x10},
       {"QUIL_REC_LEAF_INSERT_OVF", 0x11},
       {"QUIL_REC_LEAF_DELETE", 0x12}},
      {{"QUIL_REC_INTERNAL_PIVOT", 0x20}},
      {{"QUIL_REC_OVF_CHUNK", 0x30}},
      {{"QUIL_REC_COMMIT_MARKER", 0x42}},
      {{"QUIL_REC_BB_CONT", 0x50}, {"QUIL_REC_BB_ENTRIES", 0x51}},
  };
  return groups;
}

std::string MakeRecordsHeader() {
  CodeWriter w;
  w.Line("#include <stdint.h>");
  w.Blank();
  {
    auto type_enum = w.TypedefEnum("quil_record_type_t");
    const auto& groups = TypeGroups();
    for (size_t g = 0; g < groups.size(); ++g) {
      if (g > 0) w.Blank();
      for (size_t i = 0; i < groups[g].size(); ++i) {
        // True for one entry, the second of the seventh group, which goes without a comma; an
        // empty group at the end would leave no entry marked.
        const bool last = g + 1 == groups.size() && i + 1 == groups[g].size();
        char line[64];
        // Pads names to 26 columns: QUIL_REC_SB_INIT has 16 characters and gets ten spaces before
        // its value. A line is at most 33 characters, which fits the buffer.
        std::snprintf(line, sizeof(line), "%-26s= 0x%02X%s", groups[g][i].name,
                      static_cast<unsigned>(groups[g][i].value), last ? "" : ",");
        w.Line(line);
      }
    }
  }
  w.Blank();
  return w.ToString();
}

}  // namespace

const std::string& RecordsEmitter::BuildHeader() {
  static const std::string text = MakeRecordsHeader();
  return text;
}

}  // namespace quillmark
