#ifndef QUILLMARK_EMIT_QUERIES_GROUPED_AGGREGATE_REFERENCE_MAP_H_
#define QUILLMARK_EMIT_QUERIES_GROUPED_AGGREGATE_REFERENCE_MAP_H_

#include <map>
#include <string>
#include <string_view>

#include "emit/layout/grouped_aggregate_field.h"

namespace quillmark {

// The names under which HAVING and ORDER BY find the fields of a finished
// group row: text forms, aliases, and a key's column name with and without
// its access's name. Keys compare ignoring case; a later entry replaces an
// earlier one. The fields must outlive the map.
class GroupedAggregateReferenceMap {
 public:
  void Add(std::string_view key, const GroupedAggregateField& field);
  // nullptr when no field goes by that name.
  const GroupedAggregateField* Find(std::string_view key) const;

 private:
  std::map<std::string, const GroupedAggregateField*> fields_;
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_GROUPED_AGGREGATE_REFERENCE_MAP_H_
