/*
 * Recognizes the implemented function names by exact comparison with the upper-case tables, which
 * is why Canonical converts a name before testing it.
 */
#include "core/query/query_functions.h"

#include "core/model/name_compare.h"

namespace quillmark {
namespace {

template <size_t N>
bool IsNameOf(std::string_view name, const std::array<std::string_view, N>& names) {
  for (const auto candidate : names) {
    if (name == candidate) return true;
  }
  // A lower-case name ends here too: "sum" is no match for "SUM".
  return false;
}

}  // namespace

std::string QueryFunctions::Canonical(const std::string& name) {
  std::string upper = NameCompare::ToUpper(name);
  if (IsAggregate(upper) || IsRanking(upper) || upper == kCoalesce) return upper;
  return name;
}

bool QueryFunctions::IsAggregate(std::string_view name) { return IsNameOf(name, kAggregates); }

bool QueryFunctions::IsRanking(std::string_view name) { return IsNameOf(name, kRankings); }

}  // namespace quillmark
