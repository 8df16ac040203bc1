#ifndef QUILLMARK_CORE_QUERY_TABLE_NAME_MAP_H_
#define QUILLMARK_CORE_QUERY_TABLE_NAME_MAP_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/table_def.h"

namespace quillmark {

// Tables by a name that matches ignoring case: the model's tables by table
// name, or a query's tables by alias (else the name as written). Kept in
// insertion order so that every walk over it is deterministic.
class TableNameMap {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<const TableDef>>;

  // The table under the key, or nullptr.
  const std::shared_ptr<const TableDef>* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // Adds the key; returns false (and adds nothing) when it is already there.
  bool Add(std::string key, std::shared_ptr<const TableDef> table);
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_TABLE_NAME_MAP_H_
