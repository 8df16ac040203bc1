/*
 * Finds a table by linear scan; the first match wins, as a pointer into tables_.
 */
#include "core/model/schema_model.h"

#include "core/model/name_compare.h"

namespace quillmark {

const TableDef* SchemaModel::FindTable(std::string_view name) const {
  for (const auto& table : tables_) {
    if (NameCompare::Equal(table.Name(), name)) return &table;
  }
  return nullptr;
}

}  // namespace quillmark
