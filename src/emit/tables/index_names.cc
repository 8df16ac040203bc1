#include "emit/tables/index_names.h"

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"

namespace quillmark {

IndexNames IndexNames::For(const TableDef& table, const IndexDef& index) {
  const std::string upper =
      NameCompare::ToUpper(table.Name()) + "_" + NameCompare::ToUpper(index.Name());
  return {"quil_index_" + CNameHelper::CName(table.Name()) + "_" +
              NameCompare::ToLower(index.Name()),
          "QUIL_IDX_" + upper, "QUIL_OWNER_INDEX_" + upper};
}

std::string IndexNames::RootOffset(const std::string& slot) {
  return "(uint16_t)(offsetof(quil_superblock_t, index_roots) + (" + slot +
         ") * sizeof(((quil_superblock_t *)0)->index_roots[0]))";
}

}  // namespace quillmark
