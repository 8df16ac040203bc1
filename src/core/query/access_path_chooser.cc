/*
 * Builds the possible ways to read one table and picks the cheapest. Constraints drawn from the
 * WHERE condition and the ORDER BY list feed a sequence of builders: full scan, primary-key
 * lookup, unique lookup, prefix scan, range scan and ordered walk. Each adds an access with a row
 * estimate, a flag for rows arriving in the requested order, and a cost. The full scan is added
 * unconditionally, so the list is never empty and the choice can take its front after sorting. The
 * functions keep no state between calls.
 */
#include "core/query/access_path_chooser.h"

#include <algorithm>
#include <cmath>

#include "core/model/name_compare.h"
#include "core/query/access_estimates.h"

namespace quillmark {
namespace {

// Lifts plain index column names into the optional form the ORDER BY matchers take; there an empty
// entry stands for a table without a primary key.
std::vector<std::optional<std::string>> Optional(const std::vector<std::string>& names) {
  return {names.begin(), names.end()};
}

// count must lie between 0 and columns.size(), since the end iterator is not checked. The callers
// pass a result of CountBoundPrefixColumns, which cannot exceed the size.
std::vector<std::string> FirstColumns(const std::vector<std::string>& columns, int32_t count) {
  return {columns.begin(), columns.begin() + count};
}

// A computed expression in the ORDER BY fails the cast and so matches no key column, even when the
// column appears inside it.
bool NamesKeyColumn(const OrderByItem& item, const AccessConstraints::Context& context,
                    const std::optional<std::string>& key_column) {
  const auto* ref = item.Expr->As<ColumnRefExpr>();
  return ref != nullptr && key_column &&
         AccessConstraints::MatchesTableColumn(*ref, context.table, context.table_key,
                                               context.aliases) &&
         NameCompare::Equal(ref->Column, *key_column);
}

// The cost of reading the first L rows in order: twice the limit, at most
// the table, scaled by the access's per-row overhead.
double OrderedCost(int32_t table_rows, int32_t limit_rows, double factor) {
  // Widened before doubling, as a limit near the 32-bit maximum would overflow. With 1000 table
  // rows, a limit of 10 and a factor of 1.2 the cost is min(1000, 20) * 1.2 = 24.
  const int64_t wanted = std::max(2 * static_cast<int64_t>(limit_rows), int64_t{1});
  return static_cast<double>(std::min(static_cast<int64_t>(table_rows), wanted)) * factor;
}

}  // namespace

// Columns inside the bound prefix hold one value throughout the scan, so the rows are ordered by
// the column after them. For an index on (a, b, c) with one bound column, ORDER BY b, c matches,
// while ORDER BY a or ORDER BY c does not. An empty ORDER BY returns false.
bool AccessPathChooser::MatchesOrderBy(const std::vector<OrderByItem>& order_by,
                                       const TableDef& table, const std::string& table_key,
                                       const TableNameMap& aliases,
                                       const std::vector<std::optional<std::string>>& key_columns,
                                       int32_t bound_prefix) {
  const auto count = static_cast<int32_t>(key_columns.size());
  if (order_by.empty() || key_columns.empty() || !key_columns[0]) return false;
  // With every key column bound, none is left to compare with the ORDER BY.
  if (bound_prefix < 0 || bound_prefix >= count) return false;
  if (static_cast<int32_t>(order_by.size()) > count - bound_prefix) return false;
  const AllowedAliases none;
  const AccessConstraints::Context context{table, table_key, aliases, none};
  for (size_t i = 0; i < order_by.size(); ++i) {
    if (order_by[i].Descending) return false;
    if (!NamesKeyColumn(order_by[i], context, key_columns[bound_prefix + i])) return false;
  }
  return true;
}

// Unlike MatchesOrderBy this starts at the first key column and also accepts an all-descending
// list, which a backward walk of the key can deliver.
bool AccessPathChooser::TryMatchOrderedAccess(
    const std::vector<OrderByItem>& order_by, const TableDef& table, const std::string& table_key,
    const TableNameMap& aliases, const std::vector<std::optional<std::string>>& key_columns,
    bool& descending) {
  // Reset first, so that a failed match leaves the flag false for the caller.
  descending = false;
  if (order_by.empty() || key_columns.empty() || !key_columns[0]) return false;
  if (order_by.size() > key_columns.size()) return false;
  const AllowedAliases none;
  const AccessConstraints::Context context{table, table_key, aliases, none};
  for (size_t i = 0; i < order_by.size(); ++i) {
    if (!NamesKeyColumn(order_by[i], context, key_columns[i])) return false;
    // One walk goes in one direction, so a mix such as a ASC, b DESC is refused.
    if (order_by[i].Descending != order_by[0].Descending) return false;
  }
  descending = order_by[0].Descending;
  return true;
}

// All or nothing: a single column without a value empties the bindings and returns false. An empty
// column list succeeds with no bindings, which the range scan relies on when no equality precedes
// its range column.
bool AccessPathChooser::TryGetBindings(const std::vector<std::string>& columns,
                                       const NameKeyed<ExprPtr>& values,
                                       std::vector<AccessBinding>& bindings) {
  bindings.clear();
  for (const auto& column : columns) {
    const ExprPtr* value = values.Find(column);
    if (value == nullptr) {
      bindings.clear();
      return false;
    }
    bindings.push_back(AccessBinding{column, *value});
  }
  return true;
}

// Stops at the first gap, because an index can only be probed by a leading run. With values for a
// and c, an index on (a, b, c) gives 1.
int32_t AccessPathChooser::CountBoundPrefixColumns(const std::vector<std::string>& columns,
                                                   const NameKeyed<ExprPtr>& values) {
  int32_t count = 0;
  for (const auto& column : columns) {
    if (!values.Contains(column)) break;
    ++count;
  }
  return count;
}

std::vector<AccessCandidate> AccessPathChooser::BuildCandidates(
    const std::shared_ptr<const TableDef>& table, const std::optional<std::string>& alias,
    const TableNameMap& aliases, const ExprPtr& condition, const std::vector<OrderByItem>& order_by,
    const ExprPtr& limit, const AllowedAliases& allowed) {
  const TableDef& def = *table;
  const std::string key = alias ? *alias : def.Name();
  const int32_t n = TableAccess::DefaultRowEstimate(def);
  const AccessConstraints::Context context{def, key, aliases, allowed};
  const ConstraintSummary s = AccessConstraints::ExtractConstraints(context, condition);
  const ColumnDef* pk = def.PrimaryKey();

  bool pk_desc = false;
  // Without a primary key the single entry is empty and the match fails. With one, an ORDER BY of
  // two or more items fails too, as there is only one key column.
  const std::vector<std::optional<std::string>> pk_columns = {
      pk ? std::optional<std::string>(pk->Name()) : std::nullopt};
  const bool pk_ok = TryMatchOrderedAccess(order_by, def, key, aliases, pk_columns, pk_desc);
  const int32_t filtered =
      AccessEstimates::EstimateFilteredRows(n, static_cast<int32_t>(s.EqualityColumns.Size()),
                                            static_cast<int32_t>(s.RangeColumns.Size()));

  std::vector<AccessCandidate> candidates;
  // 1. Full scan in primary-key order; sorting its rows costs extra unless
  // that order is the one asked for.
  double scan_cost = n;
  // The sort charge is log2(n) per filtered row, at least 4. With n = 1024 and 100 filtered rows
  // the scan costs 1024 + 10 * 100 = 2024. Raising n to at least 2 keeps the logarithm from being
  // zero or undefined.
  if (!order_by.empty() && !pk_ok) {
    scan_cost += std::max(std::log2(static_cast<double>(std::max(n, 2))) * filtered, 4.0);
  }
  candidates.push_back(
      {TableAccess(table, alias, TableAccessKind::FullScan, std::nullopt, IndexAccessMode::None, {},
                   std::nullopt, std::nullopt, pk_desc, filtered, pk_ok, std::string("O(N)")),
       scan_cost});
  // 2. Primary-key lookup.
  if (pk != nullptr) {
    // At most one row comes back, which satisfies whatever order is asked for, hence the true
    // order flag here and in the unique lookup. The cost of 1 places it ahead of a unique lookup
    // at 2.
    if (const ExprPtr* value = s.Equalities.Find(pk->Name())) {
      candidates.push_back(
          {TableAccess(table, alias, TableAccessKind::PrimaryKeyLookup, std::nullopt,
                       IndexAccessMode::None, {AccessBinding{pk->Name(), *value}}, std::nullopt,
                       std::nullopt, false, 1, true, std::string("O(log N)"),
                       "primary-key lookup on " + pk->Name()),
           1.0});
    }
  }
  // 3. Unique lookups.
  for (const auto& index : def.Indexes()) {
    std::vector<AccessBinding> bindings;
    // A unique index gives a single row only when each of its columns has an equality; a partly
    // bound one is left to the later steps.
    if (!index.IsUnique() || !TryGetBindings(index.Columns(), s.Equalities, bindings)) continue;
    candidates.push_back(
        {TableAccess(table, alias, TableAccessKind::Index, index, IndexAccessMode::UniqueLookup,
                     std::move(bindings), std::nullopt, std::nullopt, false, 1, true,
                     std::string("O(log N)"), "unique index lookup via " + index.Name()),
         2.0});
  }
  // 4. Prefix scans.
  for (const auto& index : def.Indexes()) {
    const int32_t k = CountBoundPrefixColumns(index.Columns(), s.PrefixBindings);
    std::vector<AccessBinding> bindings;
    if (k < 1 || !TryGetBindings(FirstColumns(index.Columns(), k), s.PrefixBindings, bindings)) {
      continue;
    }
    const int32_t rows = AccessEstimates::EstimateFilteredRows(n, k, 0);
    // Order is not claimed when allowed is set, and step 6 is skipped on the same condition.
    const bool preserves =
        !allowed && MatchesOrderBy(order_by, def, key, aliases, Optional(index.Columns()), k);
    double cost = rows + 4.0;
    if (preserves && !order_by.empty()) {
      // Rows in the right order let the reader stop early. With 10 estimated rows, a large table
      // and a limit estimate of 3, the cost drops from 14 to min(table, 6) * 1.2 = 7.2.
      cost = std::min(cost, OrderedCost(n, AccessEstimates::EstimateLimitRows(limit, rows), 1.2));
    }
    candidates.push_back(
        {TableAccess(
             table, alias, TableAccessKind::Index, index, IndexAccessMode::PrefixScan,
             std::move(bindings), std::nullopt, std::nullopt, false, rows, preserves,
             std::string("O(log N + K)"),
             "index prefix scan via " + index.Name() + (preserves ? " (preserves ORDER BY)" : "")),
         cost});
  }
  // 5. Range scans on the first column without an equality.
  for (const auto& index : def.Indexes()) {
    const auto& columns = index.Columns();
    const int32_t k = CountBoundPrefixColumns(columns, s.Equalities);
    // A range needs a column after the equalities; this test also keeps columns[k] within bounds.
    if (k >= static_cast<int32_t>(columns.size())) continue;
    const AccessRangeBound* lower = s.LowerBounds.Find(columns[k]);
    const AccessRangeBound* upper = s.UpperBounds.Find(columns[k]);
    std::vector<AccessBinding> bindings;
    // One bound is enough, and k may be 0, which gives a range on the leading column with no
    // bindings.
    if ((lower == nullptr && upper == nullptr) ||
        !TryGetBindings(FirstColumns(columns, k), s.Equalities, bindings)) {
      continue;
    }
    const int32_t rows = AccessEstimates::EstimateFilteredRows(n, k, 1);
    const bool preserves =
        !allowed && MatchesOrderBy(order_by, def, key, aliases, Optional(columns), k);
    double cost = rows + 4.0;
    if (preserves && !order_by.empty()) {
      cost = std::min(cost, OrderedCost(n, AccessEstimates::EstimateLimitRows(limit, rows), 1.25));
    }
    candidates.push_back(
        {TableAccess(
             table, alias, TableAccessKind::Index, index, IndexAccessMode::RangeScan,
             std::move(bindings), lower ? std::optional<AccessRangeBound>(*lower) : std::nullopt,
             upper ? std::optional<AccessRangeBound>(*upper) : std::nullopt, false, rows, preserves,
             std::string("O(log N + K)"), "index range scan via " + index.Name()),
         cost});
  }
  // 6. Ordered walks of a whole index for the ORDER BY.
  if (!allowed && !order_by.empty()) {
    for (const auto& index : def.Indexes()) {
      bool descending = false;
      // No column needs to be bound here, so the walk covers the index from one end and may run
      // backward. With 1000 rows and a limit estimate of 10 it costs 20 * 1.25 = 25, against at
      // least 1000 for the full scan.
      if (!TryMatchOrderedAccess(order_by, def, key, aliases, Optional(index.Columns()),
                                 descending)) {
        continue;
      }
      candidates.push_back(
          {TableAccess(table, alias, TableAccessKind::Index, index, IndexAccessMode::OrderedScan,
                       {}, std::nullopt, std::nullopt, descending, filtered, true,
                       std::string("O(N)")),
           OrderedCost(n, AccessEstimates::EstimateLimitRows(limit, filtered), 1.25)});
    }
  }
  return candidates;
}

AccessCandidate AccessPathChooser::ChooseAccessPath(
    const std::shared_ptr<const TableDef>& table, const std::optional<std::string>& alias,
    const TableNameMap& aliases, const ExprPtr& condition, const std::vector<OrderByItem>& order_by,
    const ExprPtr& limit, const AllowedAliases& allowed) {
  std::vector<AccessCandidate> candidates =
      BuildCandidates(table, alias, aliases, condition, order_by, limit, allowed);
  // The sort must be stable, since equal costs between two index accesses are settled by building
  // order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const AccessCandidate& a, const AccessCandidate& b) {
                     if (a.Cost != b.Cost) return a.Cost < b.Cost;
                     // A one-row table makes this matter: its scan and its primary-key lookup both
                     // cost 1, and the lookup has to win although the scan was built first.
                     const bool a_scan = a.Access.Kind == TableAccessKind::FullScan;
                     const bool b_scan = b.Access.Kind == TableAccessKind::FullScan;
                     return !a_scan && b_scan;
                   });
  return std::move(candidates.front());
}

}  // namespace quillmark
