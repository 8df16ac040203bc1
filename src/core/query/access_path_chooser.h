#ifndef QUILLMARK_CORE_QUERY_ACCESS_PATH_CHOOSER_H_
#define QUILLMARK_CORE_QUERY_ACCESS_PATH_CHOOSER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/table_def.h"
#include "core/query/access_constraints.h"
#include "core/query/parsed_query.h"
#include "core/query/table_access.h"
#include "core/query/table_name_map.h"

namespace quillmark {

// One possible way to read a table, with its estimated cost.
struct AccessCandidate {
  TableAccess Access;
  double Cost = 0.0;
};

// Chooses how one table of a query is read: full scan, primary-key lookup,
// unique lookup, prefix, range or ordered index scan, by estimated cost on
// the table's declared size. Ties keep the building order, index accesses
// before the full scan.
class AccessPathChooser {
 public:
  static AccessCandidate ChooseAccessPath(const std::shared_ptr<const TableDef>& table,
                                          const std::optional<std::string>& alias,
                                          const TableNameMap& aliases, const ExprPtr& condition,
                                          const std::vector<OrderByItem>& order_by,
                                          const ExprPtr& limit, const AllowedAliases& allowed);

  // Every candidate in building order, before the choice.
  static std::vector<AccessCandidate> BuildCandidates(const std::shared_ptr<const TableDef>& table,
                                                      const std::optional<std::string>& alias,
                                                      const TableNameMap& aliases,
                                                      const ExprPtr& condition,
                                                      const std::vector<OrderByItem>& order_by,
                                                      const ExprPtr& limit,
                                                      const AllowedAliases& allowed);

  // The ORDER BY asks, ascending, for key columns k, k+1, ... in that order.
  static bool MatchesOrderBy(const std::vector<OrderByItem>& order_by, const TableDef& table,
                             const std::string& table_key, const TableNameMap& aliases,
                             const std::vector<std::optional<std::string>>& key_columns,
                             int32_t bound_prefix);
  // The ORDER BY asks for a leading run of key columns, all in one direction.
  static bool TryMatchOrderedAccess(const std::vector<OrderByItem>& order_by, const TableDef& table,
                                    const std::string& table_key, const TableNameMap& aliases,
                                    const std::vector<std::optional<std::string>>& key_columns,
                                    bool& descending);
  static bool TryGetBindings(const std::vector<std::string>& columns,
                             const NameKeyed<ExprPtr>& values,
                             std::vector<AccessBinding>& bindings);
  static int32_t CountBoundPrefixColumns(const std::vector<std::string>& columns,
                                         const NameKeyed<ExprPtr>& values);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_ACCESS_PATH_CHOOSER_H_
