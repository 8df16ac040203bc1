#ifndef QUILLMARK_CORE_QUERY_ACCESS_CONSTRAINTS_H_
#define QUILLMARK_CORE_QUERY_ACCESS_CONSTRAINTS_H_

#include <optional>
#include <string>
#include <vector>

#include "core/model/table_def.h"
#include "core/query/name_keyed.h"
#include "core/query/query_expr.h"
#include "core/query/table_access.h"
#include "core/query/table_name_map.h"

namespace quillmark {

// What a condition says about the key columns of one table.
struct ConstraintSummary {
  NameKeyed<ExprPtr> Equalities;
  NameKeyed<ExprPtr> PrefixBindings;
  NameKeyed<AccessRangeBound> LowerBounds;
  NameKeyed<AccessRangeBound> UpperBounds;
  NameSet EqualityColumns;
  NameSet RangeColumns;
};

// Table keys whose columns may bind a probed table's key; absent when only
// literals and parameters may.
using AllowedAliases = std::optional<NameSet>;

// Reads a condition conjunct by conjunct to find what binds the columns of
// one table (the table key is its alias, else its name).
class AccessConstraints {
 public:
  // The one context every binding test needs.
  struct Context {
    const TableDef& table;
    const std::string& table_key;
    const TableNameMap& aliases;
    const AllowedAliases& allowed;
  };

  static std::vector<ExprPtr> SplitConjuncts(const ExprPtr& condition);
  static ExprPtr CombineConditions(const ExprPtr& a, const ExprPtr& b);

  static ConstraintSummary ExtractConstraints(const Context& context, const ExprPtr& condition);

  static bool TryResolveComparisonBinding(const ExprPtr& conjunct, std::string_view op,
                                          const Context& context, std::string& column,
                                          ExprPtr& value);
  static bool TryResolveEqualityBindingSide(const ExprPtr& column_side, const ExprPtr& value_side,
                                            const Context& context, std::string& column,
                                            ExprPtr& value);
  static bool TryResolveLowerBound(const ExprPtr& conjunct, const Context& context,
                                   std::string& column, ExprPtr& value, bool& inclusive);
  static bool TryResolveUpperBound(const ExprPtr& conjunct, const Context& context,
                                   std::string& column, ExprPtr& value, bool& inclusive);

  static bool MatchesTableColumn(const ColumnRefExpr& column, const TableDef& table,
                                 const std::string& table_key, const TableNameMap& aliases);
  // The alias-map key a column reference belongs to, or nothing when it
  // resolves to no table or to several.
  static std::optional<std::string> ResolveColumnTableKey(const ColumnRefExpr& column,
                                                          const TableNameMap& aliases);
  static void CollectReferencedAliases(const ExprPtr& expr, const TableNameMap& aliases,
                                       NameSet& keys);
  static bool ReferencesOnlyAllowedAliases(const ExprPtr& value, const std::string& table_key,
                                           const TableNameMap& aliases,
                                           const AllowedAliases& allowed);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_ACCESS_CONSTRAINTS_H_
