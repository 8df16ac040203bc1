#ifndef QUILLMARK_CORE_QUERY_ACCESS_PATH_CHOOSER_H_
#define QUILLMARK_CORE_QUERY_ACCESS_PATH_CHOOSER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/table_def.h"
#include "core/query/parsed_query.h"
#include "core/query/table_access.h"
#include "core/query/table_name_map.h"

namespace quillmark {

// One possible way to read a table, with its estimated cost.
struct AccessCandidate {
  TableAccess Access;
  double Cost = 0.0;
};

// Table keys (aliases, else table names) whose columns may bind the key of
// the table being probed; absent when only constants and parameters may.
using AllowedAliases = std::optional<std::vector<std::string>>;

// Chooses how one table of a query is read from the query's condition,
// ORDER BY and LIMIT, by estimated cost on the table's declared size.
class AccessPathChooser {
 public:
  static AccessCandidate ChooseAccessPath(const std::shared_ptr<const TableDef>& table,
                                          const std::optional<std::string>& alias,
                                          const TableNameMap& aliases, const ExprPtr& condition,
                                          const std::vector<OrderByItem>& order_by,
                                          const ExprPtr& limit, const AllowedAliases& allowed);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_ACCESS_PATH_CHOOSER_H_
