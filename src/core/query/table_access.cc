/*
 * Records how one table is read and puts that into words and a cost for reports. The constructor
 * fills in whatever the caller left out, taking rows from the table, and complexity and summary
 * from the kind and mode. These are worked out once, so a later change to the public fields does
 * not refresh them.
 */
#include "core/query/table_access.h"

#include <utility>

namespace quillmark {

// Members are initialised in the order the header declares them, and two depend on it:
// EstimatedRows reads Table, and Summary reads Index, because the parameters themselves have been
// moved from by then. The table must not be null when estimated_rows is zero or less, as the
// default is read from it.
TableAccess::TableAccess(std::shared_ptr<const TableDef> table, std::optional<std::string> alias,
                         TableAccessKind kind, std::optional<IndexDef> index, IndexAccessMode mode,
                         std::vector<AccessBinding> bindings,
                         std::optional<AccessRangeBound> lower_bound,
                         std::optional<AccessRangeBound> upper_bound, bool descending,
                         int32_t estimated_rows, bool preserves_order,
                         std::optional<std::string> complexity, std::optional<std::string> summary)
    : Table(std::move(table)),
      Alias(std::move(alias)),
      Kind(kind),
      Index(std::move(index)),
      Mode(mode),
      Bindings(std::move(bindings)),
      LowerBound(std::move(lower_bound)),
      UpperBound(std::move(upper_bound)),
      Descending(descending),
      EstimatedRows(estimated_rows > 0 ? estimated_rows : DefaultRowEstimate(*Table)),
      PreservesOrder(preserves_order),
      Complexity(complexity ? std::move(*complexity) : DefaultComplexity(kind, mode)),
      Summary(summary ? std::move(*summary)
                      : BuildSummary(kind, Index, mode, preserves_order, descending)) {}

int32_t TableAccess::DefaultRowEstimate(const TableDef& table) {
  return table.ExpectedRows() > 0 ? table.ExpectedRows() : 256;
}

std::string TableAccess::DefaultComplexity(TableAccessKind kind, IndexAccessMode mode) {
  switch (kind) {
    case TableAccessKind::PrimaryKeyLookup:
      return "O(log N)";
    case TableAccessKind::Index:
      if (mode == IndexAccessMode::UniqueLookup) return "O(log N)";
      if (mode == IndexAccessMode::OrderedScan) return "O(N)";
      // Prefix and range scans search for their start and then read K matching entries, while an
      // ordered scan walks all N.
      return "O(log N + K)";
    case TableAccessKind::FullScan:
      break;
  }
  return "O(N)";
}

std::string TableAccess::BuildSummary(TableAccessKind kind, const std::optional<IndexDef>& index,
                                      IndexAccessMode mode, bool preserves_order, bool descending) {
  if (kind == TableAccessKind::PrimaryKeyLookup) return "primary-key lookup";
  // An Index access that carries no index definition falls through to the full-scan wording.
  if (kind == TableAccessKind::Index && index) {
    std::string mode_text;
    switch (mode) {
      case IndexAccessMode::UniqueLookup:
        mode_text = "unique lookup";
        break;
      case IndexAccessMode::PrefixScan:
        mode_text = "prefix scan";
        break;
      case IndexAccessMode::RangeScan:
        mode_text = "range scan";
        break;
      case IndexAccessMode::OrderedScan:
        mode_text = descending ? "ordered scan (descending)" : "ordered scan";
        break;
      case IndexAccessMode::None:
        mode_text = "scan";
        break;
    }
    // A range scan on an index named ix_a gives "index ix_a (range scan, preserves ORDER BY)", or
    // "index ix_a (range scan)" when it does not serve the order.
    return "index " + index->Name() + " (" + mode_text +
           (preserves_order ? ", preserves ORDER BY)" : ")");
  }
  // The direction is mentioned only if the scan serves the ORDER BY; otherwise a descending scan
  // reads as plain "full scan".
  if (preserves_order && descending) return "full scan in descending primary-key order";
  if (preserves_order) return "full scan in primary-key order";
  return "full scan";
}

bool TableAccess::UsesIndexLookup() const {
  return Kind == TableAccessKind::Index && Mode == IndexAccessMode::UniqueLookup;
}

// An ordered scan is left out because it reads the index from end to end instead of searching it.
bool TableAccess::UsesIndexProbe() const {
  return Kind == TableAccessKind::Index &&
         (Mode == IndexAccessMode::UniqueLookup || Mode == IndexAccessMode::PrefixScan ||
          Mode == IndexAccessMode::RangeScan);
}

}  // namespace quillmark
