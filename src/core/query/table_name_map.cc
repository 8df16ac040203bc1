/*
 * Looks tables up by a linear scan, and Add refuses a key that this scan already matches.
 */
#include "core/query/table_name_map.h"

#include "core/model/name_compare.h"

namespace quillmark {

const std::shared_ptr<const TableDef>* TableNameMap::Find(std::string_view key) const {
  for (const auto& entry : entries_) {
    // The pointer leads into entries_, so a later Add may leave it dangling.
    if (NameCompare::Equal(entry.first, key)) return &entry.second;
  }
  return nullptr;
}

bool TableNameMap::Add(std::string key, std::shared_ptr<const TableDef> table) {
  if (Contains(key)) return false;
  entries_.emplace_back(std::move(key), std::move(table));
  return true;
}

}  // namespace quillmark
