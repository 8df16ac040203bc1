#ifndef QUILLMARK_EMIT_QUERIES_ROW_VAR_MAP_H_
#define QUILLMARK_EMIT_QUERIES_ROW_VAR_MAP_H_

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace quillmark {

// Which C variable holds the current row of each table of a query: keys are
// table aliases or names, compared ignoring case; the empty key names the
// default row. Built by the calling pipeline, only read by translation.
class RowVarMap {
 public:
  RowVarMap() = default;
  // A later value for the same key replaces the earlier one.
  void Set(std::string_view key, std::string row_var);
  // nullptr when the key is absent.
  const std::string* Find(std::string_view key) const;
  bool Empty() const { return vars_.empty(); }
  // A table whose row is missing, as the unmatched side of an outer join:
  // each of its columns reads as NULL.
  void SetAbsent(std::string_view key);
  bool IsAbsent(std::string_view key) const;

 private:
  std::map<std::string, std::string> vars_;
  std::set<std::string> absent_;
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_ROW_VAR_MAP_H_
