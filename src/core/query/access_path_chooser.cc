#include "core/query/access_path_chooser.h"

namespace quillmark {

// Every table is scanned whole until the cost-based choice is in place.
AccessCandidate AccessPathChooser::ChooseAccessPath(const std::shared_ptr<const TableDef>& table,
                                                    const std::optional<std::string>& alias,
                                                    const TableNameMap&, const ExprPtr&,
                                                    const std::vector<OrderByItem>&,
                                                    const ExprPtr&, const AllowedAliases&) {
  TableAccess access(table, alias, TableAccessKind::FullScan, std::nullopt,
                     IndexAccessMode::None);
  const double cost = access.EstimatedRows;
  return {std::move(access), cost};
}

}  // namespace quillmark
