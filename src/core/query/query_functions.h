#ifndef QUILLMARK_CORE_QUERY_QUERY_FUNCTIONS_H_
#define QUILLMARK_CORE_QUERY_QUERY_FUNCTIONS_H_

#include <array>
#include <string>
#include <string_view>

namespace quillmark {

// The functions that query code generation implements, by their names in
// upper case, which is how every later stage compares them.
class QueryFunctions {
 public:
  static constexpr std::array<std::string_view, 5> kAggregates = {"COUNT", "SUM", "MIN", "MAX",
                                                                  "AVG"};
  static constexpr std::array<std::string_view, 2> kRankings = {"RANK", "ROW_NUMBER"};
  static constexpr std::string_view kCoalesce = "COALESCE";

  // The name in upper case when it names one of them in any case, else as
  // written (an unknown function keeps its spelling for the message).
  static std::string Canonical(const std::string& name);
  static bool IsAggregate(std::string_view name);
  static bool IsRanking(std::string_view name);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_QUERY_FUNCTIONS_H_
