#ifndef QUILLMARK_TESTS_SUPPORT_TABLE_CODE_STAND_INS_H_
#define QUILLMARK_TESTS_SUPPORT_TABLE_CODE_STAND_INS_H_

#include <string>
#include <vector>

#include "core/model/table_def.h"

namespace quillmark::test {

// C stand-ins for the per-table functions that generated code calls before
// the table emitter writes them: each table's repair delete by key, which
// records its calls. Programs that link quil_tables.c link these until the
// real functions are generated.
class TableCodeStandIns {
 public:
  // The file name the test writes Header() under; Source() includes it.
  static constexpr const char* kHeaderName = "table_code_stand_ins.h";
  // Declarations of the call log a check program reads.
  static std::string Header();
  // The stand-ins for the tables, in slot order.
  static std::string Source(const std::vector<TableDef>& tables);
};

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_SUPPORT_TABLE_CODE_STAND_INS_H_
