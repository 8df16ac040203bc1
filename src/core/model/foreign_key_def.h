/*
 * Holds the names of the table and column that a reference points to, with the action for a
 * delete. Nothing here checks that either name exists.
 */
#ifndef QUILLMARK_CORE_MODEL_FOREIGN_KEY_DEF_H_
#define QUILLMARK_CORE_MODEL_FOREIGN_KEY_DEF_H_

#include <string>
#include <utility>

#include "core/model/on_delete_action.h"

namespace quillmark {

// The reference of one column to another table's primary key.
class ForeignKeyDef {
 public:
  // The strings are taken by value and moved into the members; without a third argument the action
  // is Restrict.
  ForeignKeyDef(std::string referenced_table, std::string referenced_column,
                OnDeleteAction on_delete = OnDeleteAction::Restrict)
      : referenced_table_(std::move(referenced_table)),
        referenced_column_(std::move(referenced_column)),
        on_delete_(on_delete) {}

  // The reference returned is valid only while this object lives.
  const std::string& ReferencedTable() const { return referenced_table_; }
  const std::string& ReferencedColumn() const { return referenced_column_; }
  OnDeleteAction OnDelete() const { return on_delete_; }

 private:
  std::string referenced_table_;
  std::string referenced_column_;
  OnDeleteAction on_delete_;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_MODEL_FOREIGN_KEY_DEF_H_
