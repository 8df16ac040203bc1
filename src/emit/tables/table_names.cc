/*
 * Derives the C names of one table from its definition. The overload that also takes the table
 * list starts from the plain one and adds the slot; both throw InvalidOperationError rather than
 * return names they cannot complete.
 */
#include "emit/tables/table_names.h"

#include "core/emit/c_name_helper.h"
#include "core/emit/invalid_operation_error.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"

namespace quillmark {

TableNames TableNames::For(const TableDef& table) {
  const ColumnDef* key = table.PrimaryKey();
  if (key == nullptr) throw InvalidOperationError("Table '" + table.Name() + "' has no primary key.");
  const std::string c_name = CNameHelper::CName(table.Name());
  // The key pointer is stored as it is, so the column must outlive the result.
  return TableNames{c_name,
                    NameCompare::ToUpper(table.Name()),
                    "quil_" + c_name + "_row_t",
                    std::string(QuillTypeExtensions::ToCTypeName(key->Type())),
                    CNameHelper::CName(key->Name()),
                    key,
                    ""};
}

TableNames TableNames::For(const TableDef& table, const std::vector<TableDef>& tables) {
  TableNames names = For(table);
  for (size_t k = 0; k < tables.size(); ++k) {
    // A copy of a listed table matches nothing and ends in the throw below.
    if (&tables[k] == &table) names.slot = std::to_string(k);
  }
  if (names.slot.empty()) {
    throw InvalidOperationError("Table '" + table.Name() + "' is not in the model's table list.");
  }
  return names;
}

}  // namespace quillmark
