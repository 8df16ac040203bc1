/*
 * Stores an index description by moving the constructor's by-value arguments into the members, and
 * renders it as one line of text, leaving out the conflict policy.
 */
#include "core/model/index_def.h"

#include <utility>

namespace quillmark {

IndexDef::IndexDef(std::string name, std::string table_name, bool is_unique,
                   std::vector<std::string> columns, std::optional<ConflictPolicy> on_conflict,
                   int32_t replicas)
    : name_(std::move(name)),
      table_name_(std::move(table_name)),
      is_unique_(is_unique),
      columns_(std::move(columns)),
      on_conflict_(on_conflict),
      replicas_(replicas) {}

std::string IndexDef::ToString() const {
  std::string text = is_unique_ ? "UNIQUE " : "";
  text += "INDEX " + name_ + " ON " + table_name_ + " (";
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) text += ", ";
    text += columns_[i];
  }
  text += ")";
  // The default of 1 stays unprinted: UNIQUE INDEX i ON t (a, b) gains REPLICAS 3 only when
  // replicas_ is 3.
  if (replicas_ > 1) text += " REPLICAS " + std::to_string(replicas_);
  return text;
}

}  // namespace quillmark
