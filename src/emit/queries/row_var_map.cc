/*
 * Keeps two independent collections, row variables and absent tables, and folds keys to upper case
 * on both store and lookup, so "t1" and "T1" meet in one entry; neither setter touches the other
 * collection.
 */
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

void RowVarMap::SetAbsent(std::string_view key) { absent_.insert(NameCompare::ToUpper(key)); }

bool RowVarMap::IsAbsent(std::string_view key) const {
  return absent_.count(NameCompare::ToUpper(key)) != 0;
}

}  // namespace quillmark
