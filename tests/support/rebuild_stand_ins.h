#ifndef QUILLMARK_TESTS_SUPPORT_REBUILD_STAND_INS_H_
#define QUILLMARK_TESTS_SUPPORT_REBUILD_STAND_INS_H_

#include <string>
#include <vector>

#include "core/model/table_def.h"

namespace quillmark::test {

// C stand-ins for the per-index and per-foreign-key rebuild functions that
// the runtime's rebuild dispatcher calls and only the table code will
// generate. Every program that links the runtime for a schema with derived
// trees links them. Each answers QUIL_ERR_CORRUPT unless the program sets
// stand_in_rebuild_hook, which then rebuilds the tree (checks rebuild an
// index from its table tree that way).
class RebuildStandIns {
 public:
  // The file name the test writes Header() under; Source() includes it.
  static constexpr const char* kHeaderName = "rebuild_stand_ins.h";
  static std::string Header();
  // One function per index and foreign-key column, tables in model order.
  static std::string Source(const std::vector<TableDef>& tables);
};

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_SUPPORT_REBUILD_STAND_INS_H_
