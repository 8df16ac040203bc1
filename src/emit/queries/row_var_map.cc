#include "emit/queries/row_var_map.h"

#include "core/model/name_compare.h"

namespace quillmark {

void RowVarMap::Set(std::string_view key, std::string row_var) {
  vars_[NameCompare::ToUpper(key)] = std::move(row_var);
}

const std::string* RowVarMap::Find(std::string_view key) const {
  const auto found = vars_.find(NameCompare::ToUpper(key));
  return found == vars_.end() ? nullptr : &found->second;
}

}  // namespace quillmark
