/*
 * Finds which columns of one table a condition pins to a value or bounds from one side. The
 * condition is split at its ANDs, and each part is tested as an equality, then a lower bound, then
 * an upper bound. Every test ends in TryResolveEqualityBindingSide, which wants a column of the
 * table on one side and, on the other, a value that refers only to permitted tables. Column
 * references are resolved through the alias map, and an ambiguous reference is never taken as the
 * table's column.
 */
#include "core/query/access_constraints.h"

#include "core/model/name_compare.h"

namespace quillmark {
namespace {

// Walks AND nodes left to right, so the parts keep their written order: (a = 1 AND b = 2) AND c =
// 3 gives three parts. An OR is kept whole, since neither of its branches has to hold. The
// condition must not be null.
void AddConjuncts(const ExprPtr& condition, std::vector<ExprPtr>& out) {
  const auto* binary = condition->As<BinaryExpr>();
  if (binary != nullptr && binary->Op == "AND") {
    AddConjuncts(binary->Left, out);
    AddConjuncts(binary->Right, out);
    return;
  }
  out.push_back(condition);
}

// The operator decides which side must hold the column: there is no second
// try with the sides swapped.
bool TryBound(const ExprPtr& conjunct, const AccessConstraints::Context& context,
              std::string_view column_left_ops_a, std::string_view column_left_ops_b,
              std::string_view column_right_ops_a, std::string_view column_right_ops_b,
              std::string& column, ExprPtr& value, bool& inclusive) {
  // The outputs are cleared before any test, because ExtractConstraints passes the same variables
  // through several attempts and a failed one must leave no old binding behind.
  column.clear();
  value = nullptr;
  inclusive = false;
  const auto* binary = conjunct->As<BinaryExpr>();
  if (binary == nullptr) return false;
  const std::string& op = binary->Op;
  bool matched = false;
  // For a lower bound the first pair is > and >=, the second < and <=. So a > 5 is read with the
  // column on the left, and 5 < a with the column on the right; both bound a from below.
  if (op == column_left_ops_a || op == column_left_ops_b) {
    matched = AccessConstraints::TryResolveEqualityBindingSide(binary->Left, binary->Right, context,
                                                               column, value);
  } else if (op == column_right_ops_a || op == column_right_ops_b) {
    matched = AccessConstraints::TryResolveEqualityBindingSide(binary->Right, binary->Left, context,
                                                               column, value);
  }
  if (!matched) {
    column.clear();
    value = nullptr;
    return false;
  }
  inclusive = op == ">=" || op == "<=";
  return true;
}

}  // namespace

std::vector<ExprPtr> AccessConstraints::SplitConjuncts(const ExprPtr& condition) {
  std::vector<ExprPtr> conjuncts;
  // A null condition means no restriction and yields an empty list; AddConjuncts itself would
  // dereference it.
  if (condition) AddConjuncts(condition, conjuncts);
  return conjuncts;
}

ExprPtr AccessConstraints::CombineConditions(const ExprPtr& a, const ExprPtr& b) {
  // Null stands for no condition, so the other side is returned unchanged, and two nulls give
  // null.
  if (!a) return b;
  if (!b) return a;
  return std::make_shared<BinaryExpr>(a, "AND", b);
}

ConstraintSummary AccessConstraints::ExtractConstraints(const Context& context,
                                                        const ExprPtr& condition) {
  ConstraintSummary summary;
  for (const auto& conjunct : SplitConjuncts(condition)) {
    std::string column;
    ExprPtr value;
    bool inclusive = false;
    // Equality is tried first because it outranks any range on the same column.
    if (TryResolveComparisonBinding(conjunct, "=", context, column, value)) {
      summary.EqualityColumns.Add(column);
      summary.Equalities.AddIfAbsent(column, value);
      // Drops ranges recorded earlier, while the Contains checks below skip later ones. So a > 1
      // AND a = 5 and a = 5 AND a > 1 both leave just the equality.
      summary.LowerBounds.Remove(column);
      summary.UpperBounds.Remove(column);
      summary.RangeColumns.Remove(column);
      summary.PrefixBindings.AddIfAbsent(column, value);
      continue;
    }
    // A LIKE comparison binds nothing: its pattern is not a key value, and
    // probing an index with the pattern's bytes would find no row. It stays
    // in the WHERE filter.
    if (TryResolveLowerBound(conjunct, context, column, value, inclusive)) {
      // The first lower bound on a column wins, even when a later one is tighter: a > 1 AND a > 7
      // keeps 1.
      if (!summary.Equalities.Contains(column) && !summary.LowerBounds.Contains(column)) {
        summary.LowerBounds.AddIfAbsent(column, AccessRangeBound{column, value, inclusive});
        summary.RangeColumns.Add(column);
      }
      continue;
    }
    if (TryResolveUpperBound(conjunct, context, column, value, inclusive)) {
      // Tested apart from the lower bounds, so a >= 1 AND a < 9 records one bound of each sort for
      // a.
      if (!summary.Equalities.Contains(column) && !summary.UpperBounds.Contains(column)) {
        summary.UpperBounds.AddIfAbsent(column, AccessRangeBound{column, value, inclusive});
        summary.RangeColumns.Add(column);
      }
    }
  }
  return summary;
}

bool AccessConstraints::TryResolveComparisonBinding(const ExprPtr& conjunct, std::string_view op,
                                                    const Context& context, std::string& column,
                                                    ExprPtr& value) {
  column.clear();
  value = nullptr;
  const auto* binary = conjunct->As<BinaryExpr>();
  if (binary == nullptr || !NameCompare::Equal(binary->Op, op)) return false;
  if (TryResolveEqualityBindingSide(binary->Left, binary->Right, context, column, value)) {
    return true;
  }
  // Trying the sides swapped lets 5 = a bind like a = 5. That keeps the meaning only for a
  // symmetric operator, which is why the range tests go through TryBound instead.
  return TryResolveEqualityBindingSide(binary->Right, binary->Left, context, column, value);
}

bool AccessConstraints::TryResolveEqualityBindingSide(const ExprPtr& column_side,
                                                      const ExprPtr& value_side,
                                                      const Context& context, std::string& column,
                                                      ExprPtr& value) {
  column.clear();
  value = nullptr;
  const auto* ref = column_side->As<ColumnRefExpr>();
  // Both halves must hold: the column belongs to the probed table, and the value can be computed
  // without reading that table's own row.
  if (ref == nullptr ||
      !MatchesTableColumn(*ref, context.table, context.table_key, context.aliases) ||
      !ReferencesOnlyAllowedAliases(value_side, context.table_key, context.aliases,
                                    context.allowed)) {
    return false;
  }
  column = ref->Column;
  value = value_side;
  return true;
}

bool AccessConstraints::TryResolveLowerBound(const ExprPtr& conjunct, const Context& context,
                                             std::string& column, ExprPtr& value, bool& inclusive) {
  return TryBound(conjunct, context, ">", ">=", "<", "<=", column, value, inclusive);
}

bool AccessConstraints::TryResolveUpperBound(const ExprPtr& conjunct, const Context& context,
                                             std::string& column, ExprPtr& value, bool& inclusive) {
  return TryBound(conjunct, context, "<", "<=", ">", ">=", column, value, inclusive);
}

bool AccessConstraints::MatchesTableColumn(const ColumnRefExpr& column, const TableDef& table,
                                           const std::string& table_key,
                                           const TableNameMap& aliases) {
  // Needed because a qualified reference resolves by its table alone; without this check t.x would
  // match t even if t had no column x.
  if (table.FindColumn(column.Column) == nullptr) return false;
  const auto key = ResolveColumnTableKey(column, aliases);
  return key && NameCompare::Equal(*key, table_key);
}

std::optional<std::string> AccessConstraints::ResolveColumnTableKey(const ColumnRefExpr& column,
                                                                    const TableNameMap& aliases) {
  if (column.Table) {
    // The key comes back in the reference's own spelling, so MatchesTableColumn compares it
    // ignoring case.
    if (aliases.Contains(*column.Table)) return *column.Table;
    return std::nullopt;
  }
  std::optional<std::string> found;
  for (const auto& [key, table] : aliases.Entries()) {
    if (table->FindColumn(column.Column) == nullptr) continue;
    // A second table with the same column makes an unqualified name ambiguous. With id in both a
    // and b, plain id resolves to nothing, while a.id still resolves.
    if (found) return std::nullopt;
    found = key;
  }
  return found;
}

// Adds to keys without clearing it, so calls on the two sides of a binary expression gather into
// one set.
void AccessConstraints::CollectReferencedAliases(const ExprPtr& expr, const TableNameMap& aliases,
                                                 NameSet& keys) {
  switch (expr->ExprKind()) {
    case QueryExprKind::ColumnRef:
      if (const auto key = ResolveColumnTableKey(*expr->As<ColumnRefExpr>(), aliases)) {
        keys.Add(*key);
      }
      return;
    case QueryExprKind::Binary:
      CollectReferencedAliases(expr->As<BinaryExpr>()->Left, aliases, keys);
      CollectReferencedAliases(expr->As<BinaryExpr>()->Right, aliases, keys);
      return;
    case QueryExprKind::Unary:
      CollectReferencedAliases(expr->As<UnaryExpr>()->Operand, aliases, keys);
      return;
    case QueryExprKind::FunctionCall:
      for (const auto& arg : expr->As<FunctionCallExpr>()->Args) {
        if (arg->ExprKind() != QueryExprKind::Star) CollectReferencedAliases(arg, aliases, keys);
      }
      return;
    case QueryExprKind::Alias:
      CollectReferencedAliases(expr->As<AliasExpr>()->Expr, aliases, keys);
      return;
    // Kinds not listed above contribute no keys, and their inner expressions, if they have any,
    // are not visited.
    default:
      return;
  }
}

bool AccessConstraints::ReferencesOnlyAllowedAliases(const ExprPtr& value,
                                                     const std::string& table_key,
                                                     const TableNameMap& aliases,
                                                     const AllowedAliases& allowed) {
  NameSet keys;
  CollectReferencedAliases(value, aliases, keys);
  // The probed table cannot supply its own key: in t.a = t.b the value is unknown until the row
  // has been found. This holds even if the allowed set names the table.
  if (keys.Contains(table_key)) return false;
  // Without an allowed set, a value that refers to any resolved table column is refused. An empty
  // set has the same effect through the loop below.
  if (!allowed) return keys.Size() == 0;
  for (const auto& [key, unused] : keys.Entries()) {
    if (!allowed->Contains(key)) return false;
  }
  return true;
}

}  // namespace quillmark
