#ifndef QUILLMARK_CORE_QUERY_QUERY_EXPR_H_
#define QUILLMARK_CORE_QUERY_QUERY_EXPR_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/quill_type.h"

namespace quillmark {

// Which concrete expression a node is; lets readers dispatch without RTTI.
enum class QueryExprKind : int32_t {
  ColumnRef = 0,
  QueryParam = 1,
  Literal = 2,
  Binary = 3,
  Unary = 4,
  FunctionCall = 5,
  Alias = 6,
  Star = 7,
};

class QueryExpr;
using ExprPtr = std::shared_ptr<const QueryExpr>;

// One node of a parsed query expression. Nodes are immutable and shared; two
// nodes are equal only when they are the same object. The canonical text
// (ToString) also names aggregate outputs in generated code, so it must not
// change.
class QueryExpr {
 public:
  virtual ~QueryExpr() = default;
  QueryExprKind ExprKind() const { return kind_; }
  virtual std::string ToString() const = 0;

  // The node as its concrete type, or nullptr when it is of another kind.
  template <typename T>
  const T* As() const {
    return kind_ == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

 protected:
  explicit QueryExpr(QueryExprKind kind) : kind_(kind) {}

 private:
  QueryExprKind kind_;
};

// A column name, bare or qualified (qualifier.column).
class ColumnRefExpr final : public QueryExpr {
 public:
  static constexpr QueryExprKind kKind = QueryExprKind::ColumnRef;
  ColumnRefExpr(std::optional<std::string> table, std::string column)
      : QueryExpr(kKind), Table(std::move(table)), Column(std::move(column)) {}
  std::string ToString() const override;

  const std::optional<std::string> Table;
  const std::string Column;
};

// A typed @ parameter at one occurrence.
class QueryParamExpr final : public QueryExpr {
 public:
  static constexpr QueryExprKind kKind = QueryExprKind::QueryParam;
  QueryParamExpr(std::string name, QuillType type, int32_t size)
      : QueryExpr(kKind), Name(std::move(name)), Type(type), Size(size) {}
  std::string ToString() const override;

  const std::string Name;
  const QuillType Type;
  // varbinary: the maximum length; other types written with [n]: the array
  // length; char without [n]: 1; otherwise 0.
  const int32_t Size;
};

// A number, a string (its text keeps the double quotes), true, false or null.
class LiteralExpr final : public QueryExpr {
 public:
  static constexpr QueryExprKind kKind = QueryExprKind::Literal;
  explicit LiteralExpr(std::string text) : QueryExpr(kKind), Text(std::move(text)) {}
  std::string ToString() const override;

  const std::string Text;
};

// Comparisons, AND/OR and arithmetic.
class BinaryExpr final : public QueryExpr {
 public:
  static constexpr QueryExprKind kKind = QueryExprKind::Binary;
  BinaryExpr(ExprPtr left, std::string op, ExprPtr right)
      : QueryExpr(kKind), Left(std::move(left)), Op(std::move(op)), Right(std::move(right)) {}
  std::string ToString() const override;

  const ExprPtr Left;
  const std::string Op;
  const ExprPtr Right;
};

// A condition that begins with NOT.
class UnaryExpr final : public QueryExpr {
 public:
  static constexpr QueryExprKind kKind = QueryExprKind::Unary;
  UnaryExpr(std::string op, ExprPtr operand)
      : QueryExpr(kKind), Op(std::move(op)), Operand(std::move(operand)) {}
  std::string ToString() const override;

  const std::string Op;
  const ExprPtr Operand;
};

// name(arguments); the name keeps the case it was written in.
class FunctionCallExpr final : public QueryExpr {
 public:
  static constexpr QueryExprKind kKind = QueryExprKind::FunctionCall;
  FunctionCallExpr(std::string name, std::vector<ExprPtr> args)
      : QueryExpr(kKind), Name(std::move(name)), Args(std::move(args)) {}
  std::string ToString() const override;

  const std::string Name;
  const std::vector<ExprPtr> Args;
};

// A select item written with AS.
class AliasExpr final : public QueryExpr {
 public:
  static constexpr QueryExprKind kKind = QueryExprKind::Alias;
  AliasExpr(ExprPtr expr, std::string alias)
      : QueryExpr(kKind), Expr(std::move(expr)), Alias(std::move(alias)) {}
  std::string ToString() const override;

  const ExprPtr Expr;
  const std::string Alias;
};

// "*" as a select item or the only function argument; one shared instance.
class StarExpr final : public QueryExpr {
 public:
  static constexpr QueryExprKind kKind = QueryExprKind::Star;
  static const ExprPtr& Instance();
  std::string ToString() const override { return "*"; }

  // Only Instance can build one.
  class Key {
    friend class StarExpr;
    Key() = default;
  };
  explicit StarExpr(Key) : QueryExpr(kKind) {}
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_QUERY_EXPR_H_
