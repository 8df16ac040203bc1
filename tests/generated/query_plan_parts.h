#ifndef QUILLMARK_TESTS_GENERATED_QUERY_PLAN_PARTS_H_
#define QUILLMARK_TESTS_GENERATED_QUERY_PLAN_PARTS_H_

#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/index_def.h"
#include "core/model/table_def.h"
#include "core/query/query_expr.h"

namespace quillmark::test {

// The parts of planned queries that the access tests build their own
// accesses from.
class QueryPlanParts {
 public:
  static const IndexDef& IndexNamed(const TableDef& table, const std::string& name) {
    for (const auto& index : table.Indexes()) {
      if (index.Name() == name) return index;
    }
    throw std::runtime_error("no index " + name);
  }

  // The comparisons of a condition joined by AND, in order; none for no
  // condition.
  static std::vector<const BinaryExpr*> Conjuncts(const ExprPtr& expr) {
    if (expr == nullptr) return {};
    const auto* binary = expr->As<BinaryExpr>();
    if (binary->Op != "AND") return {binary};
    auto left = Conjuncts(binary->Left);
    for (const auto* c : Conjuncts(binary->Right)) left.push_back(c);
    return left;
  }
};

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_GENERATED_QUERY_PLAN_PARTS_H_
