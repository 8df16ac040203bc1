/*
 * Guards generated query functions against parameter names that clash with their own variables, by
 * a leading underscore or an exact, case-sensitive match in one list built on first use.
 */
#include "emit/queries/query_local_names.h"

#include <algorithm>

namespace quillmark {

const std::vector<std::string>& QueryLocalNames::Locals() {
  static const std::vector<std::string> kLocals = {
      "db", "row", "pk", "st", "overall", "done", "lookup_pending", "outer", "inner", "matched"};
  return kLocals;
}

bool QueryLocalNames::IsTaken(std::string_view c_name) {
  if (c_name.starts_with('_')) return true;
  const auto& locals = Locals();
  return std::find(locals.begin(), locals.end(), c_name) != locals.end();
}

}  // namespace quillmark
