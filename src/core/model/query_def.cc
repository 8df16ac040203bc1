/*
 * Builds a query description by moving its arguments in, and labels it with the name of its kind.
 */
#include "core/model/query_def.h"

#include <array>
#include <utility>

namespace quillmark {

std::string_view QueryKindName(QueryKind kind) {
  // Entries are indexed by QueryKind's numeric value, so both orders must change together.
  static constexpr std::array<std::string_view, 5> kNames = {"Select", "Upsert", "Insert",
                                                             "Update", "Delete"};
  // A negative kind becomes a huge unsigned index, so one comparison catches both ends.
  const auto index = static_cast<size_t>(kind);
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

QueryDef::QueryDef(std::string name, QueryKind kind, std::string sql,
                   std::vector<QueryParam> parameters, int32_t line_number)
    : name_(std::move(name)),
      kind_(kind),
      sql_(std::move(sql)),
      parameters_(std::move(parameters)),
      line_number_(line_number) {}

std::string QueryDef::ToString() const {
  return "QUERY " + name_ + " (" + std::string(QueryKindName(kind_)) + ")";
}

}  // namespace quillmark
