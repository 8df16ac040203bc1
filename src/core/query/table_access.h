#ifndef QUILLMARK_CORE_QUERY_TABLE_ACCESS_H_
#define QUILLMARK_CORE_QUERY_TABLE_ACCESS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/index_def.h"
#include "core/model/table_def.h"
#include "core/query/query_expr.h"

namespace quillmark {

// Integer codes read by the reports and code emission.
enum class TableAccessKind : int32_t { FullScan = 0, Index = 1, PrimaryKeyLookup = 2 };

enum class IndexAccessMode : int32_t {
  None = 0,
  UniqueLookup = 1,
  PrefixScan = 2,
  RangeScan = 3,
  OrderedScan = 4,
};

// A key column bound by equality to a literal, a parameter or an outer column.
struct AccessBinding {
  std::string Column;
  ExprPtr Value;
};

// One side of a range scan.
struct AccessRangeBound {
  std::string Column;
  ExprPtr Value;
  // ">=" and "<=" include their value.
  bool Inclusive = false;
};

// How one table of a query is read. Absent counts, complexity and summary
// take the defaults below, which reports print.
class TableAccess {
 public:
  TableAccess(std::shared_ptr<const TableDef> table, std::optional<std::string> alias,
              TableAccessKind kind, std::optional<IndexDef> index, IndexAccessMode mode,
              std::vector<AccessBinding> bindings = {},
              std::optional<AccessRangeBound> lower_bound = std::nullopt,
              std::optional<AccessRangeBound> upper_bound = std::nullopt, bool descending = false,
              int32_t estimated_rows = 0, bool preserves_order = false,
              std::optional<std::string> complexity = std::nullopt,
              std::optional<std::string> summary = std::nullopt);

  // The table's EXPECT value when positive, else 256.
  static int32_t DefaultRowEstimate(const TableDef& table);
  static std::string DefaultComplexity(TableAccessKind kind, IndexAccessMode mode);
  static std::string BuildSummary(TableAccessKind kind, const std::optional<IndexDef>& index,
                                  IndexAccessMode mode, bool preserves_order, bool descending);

  // A unique-index lookup (the unique-lookup code path).
  bool UsesIndexLookup() const;
  // An index probe: unique lookup, prefix scan or range scan.
  bool UsesIndexProbe() const;
  // The name the query reads the table by: its alias, else its own name.
  const std::string& NameInQuery() const { return Alias ? *Alias : Table->Name(); }

  std::shared_ptr<const TableDef> Table;
  std::optional<std::string> Alias;
  TableAccessKind Kind;
  std::optional<IndexDef> Index;
  IndexAccessMode Mode;
  std::vector<AccessBinding> Bindings;
  std::optional<AccessRangeBound> LowerBound;
  std::optional<AccessRangeBound> UpperBound;
  bool Descending;
  int32_t EstimatedRows;
  bool PreservesOrder;
  std::string Complexity;
  std::string Summary;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_TABLE_ACCESS_H_
