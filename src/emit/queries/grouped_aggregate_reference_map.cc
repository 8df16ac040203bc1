/*
 * Stores and looks up field pointers under upper-cased names, so Add and Find must fold a key in
 * the same way.
 */
#include "emit/queries/grouped_aggregate_reference_map.h"

#include "core/model/name_compare.h"

namespace quillmark {

void GroupedAggregateReferenceMap::Add(std::string_view key, const GroupedAggregateField& field) {
  // Keeps the address, not a copy.
  fields_[NameCompare::ToUpper(key)] = &field;
}

const GroupedAggregateField* GroupedAggregateReferenceMap::Find(std::string_view key) const {
  const auto found = fields_.find(NameCompare::ToUpper(key));
  return found == fields_.end() ? nullptr : found->second;
}

}  // namespace quillmark
