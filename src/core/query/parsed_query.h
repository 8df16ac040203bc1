#ifndef QUILLMARK_CORE_QUERY_PARSED_QUERY_H_
#define QUILLMARK_CORE_QUERY_PARSED_QUERY_H_

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/query_param.h"
#include "core/query/join_type.h"
#include "core/query/query_expr.h"

namespace quillmark {

// The parsed statements of one named query. Plain records, never changed
// after the parser has built them; the planner and code emission read them by
// field.

struct JoinClause {
  std::string Table;
  std::optional<std::string> Alias;
  ExprPtr On;
  ::quillmark::JoinType JoinType = ::quillmark::JoinType::Inner;
};

struct OrderByItem {
  ExprPtr Expr;
  bool Descending = false;
};

struct SetAssignment {
  std::string Column;
  ExprPtr Value;
};

struct ParsedSelectQuery {
  std::vector<ExprPtr> SelectItems;
  std::string FromTable;
  std::optional<std::string> FromAlias;
  std::vector<JoinClause> Joins;
  ExprPtr Where;
  std::vector<ExprPtr> GroupBy;
  ExprPtr Having;
  std::vector<OrderByItem> OrderBy;
  // The value of TOP n or LIMIT n.
  ExprPtr Limit;
  std::vector<QueryParam> Parameters;
  bool Distinct = false;
  // Flat: a branch never has branches of its own.
  std::vector<std::shared_ptr<const ParsedSelectQuery>> UnionBranches;
  // Some UNION of the chain was written without ALL.
  bool UnionDistinct = false;

  // The name the query reads its FROM table by: the alias, else the table's.
  const std::string& FromName() const { return FromAlias ? *FromAlias : FromTable; }
};

struct ParsedInsertQuery {
  std::string Table;
  std::vector<std::string> Columns;
  std::vector<ExprPtr> Values;
  std::vector<QueryParam> Parameters;
};

struct ParsedUpsertQuery {
  std::string Table;
  std::vector<std::string> Columns;
  std::vector<ExprPtr> Values;
  std::vector<QueryParam> Parameters;
};

struct ParsedUpdateQuery {
  std::string Table;
  std::vector<SetAssignment> Assignments;
  ExprPtr Where;
  std::vector<QueryParam> Parameters;
};

struct ParsedDeleteQuery {
  std::string Table;
  ExprPtr Where;
  std::vector<QueryParam> Parameters;
};

// The result of one parse: exactly one statement kind.
using ParsedQuery =
    std::variant<std::shared_ptr<const ParsedSelectQuery>, std::shared_ptr<const ParsedUpsertQuery>,
                 std::shared_ptr<const ParsedInsertQuery>, std::shared_ptr<const ParsedUpdateQuery>,
                 std::shared_ptr<const ParsedDeleteQuery>>;

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_PARSED_QUERY_H_
