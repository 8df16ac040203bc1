#include "emit/tables/index_names.h"

#include "core/model/name_compare.h"
#include "emit/runtime/derived_tree_names.h"

namespace quillmark {

IndexNames IndexNames::For(const TableDef& table, const IndexDef& index) {
  const std::string upper =
      NameCompare::ToUpper(table.Name()) + "_" + NameCompare::ToUpper(index.Name());
  return {DerivedTreeNames::IndexPrefix(table, index), DerivedTreeNames::IndexSlot(table, index),
          "QUIL_OWNER_INDEX_" + upper};
}

// The rebuild dispatcher's case labels are built by the same rule.
std::string IndexNames::RootOffset(const std::string& slot) {
  return DerivedTreeNames::IndexRootOffset(slot);
}

}  // namespace quillmark
