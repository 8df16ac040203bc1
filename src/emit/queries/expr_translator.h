#ifndef QUILLMARK_EMIT_QUERIES_EXPR_TRANSLATOR_H_
#define QUILLMARK_EMIT_QUERIES_EXPR_TRANSLATOR_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/query/query_expr.h"
#include "core/query/query_plan.h"
#include "emit/queries/guard.h"
#include "emit/queries/query_helpers.h"
#include "emit/queries/row_var_map.h"

namespace quillmark {

// What a translated operand is, for the C form of the operations on it.
enum class OperandKind { Null, Integer, Float, Text, Bytes };

struct TranslatedValue {
  std::string Text;
  OperandKind Kind = OperandKind::Integer;
  // Integer of C type uint32_t or uint64_t: C would convert a signed
  // operand of a comparison to it.
  bool Unsigned = false;
  // Integer of C type uint64_t, whose values need not fit int64_t.
  bool Unsigned64 = false;
  // A literal: its value is known when the C code is compiled.
  bool Constant = false;
  // Integer: no value is larger than 2 to this power in magnitude. Sums,
  // products and quotients that stay within 62 bits cannot leave int64_t
  // and keep C's plain operators.
  int MagnitudeBits = 64;
  // Text: the C expression of its width in bytes.
  std::string Width;
  // Known (not SQL NULL) exactly when this holds.
  Guard Valid;
  // The C condition that holds when integer arithmetic of the value, on
  // known operands, leaves the 64 bits SQL computes in; empty when it
  // cannot. Text stays free of undefined behaviour either way (an
  // overflowing operation yields 0), so code may test this first and fail
  // the statement with QUIL_ERR_CONSTRAINT.
  std::string Overflow;
};

// A condition in three values: WhenTrue holds when it is known true,
// WhenFalse when it is known false; neither holds when it is unknown.
struct TranslatedCondition {
  std::string WhenTrue;
  std::string WhenFalse;
  bool MayBeUnknown = false;
  // As TranslatedValue::Overflow, for the arithmetic the condition reads.
  std::string Overflow;
};

// Translates query expressions of one plan to C with SQL NULL semantics:
// a value is NULL exactly when its guard fails, and a row passes a
// condition only when the condition is known true. Operands are typed by
// their column, parameter or literal; shapes without a meaning (text in
// arithmetic, a comparison of text with a number, ...) are refused with a
// query error.
class ExprTranslator {
 public:
  // The row-variable map names the C row of each table access; parameters
  // are read as param_prefix + their C name ("iter->" in SELECT code).
  ExprTranslator(const QueryPlan& plan, const RowVarMap& row_vars, std::string param_prefix,
                 QueryHelpers& helpers);

  // Operands that the caller supplies, such as the members of a finished
  // group row: asked first for every column reference and function call;
  // nullopt leaves the expression to the translator.
  using OperandSource = std::function<std::optional<TranslatedValue>(const ExprPtr&)>;
  void SetOperandSource(OperandSource source) { operand_source_ = std::move(source); }

  TranslatedValue Value(const ExprPtr& expr) const;
  TranslatedCondition Condition(const ExprPtr& expr) const;

  // "NULL", "TRUE" and "FALSE" in any letter case; integers in canonical
  // decimal, strings as escaped C string literals.
  static std::string MapLiteral(const std::string& text);
  // The MagnitudeBits of a value of an integer (or bool) type.
  static int MagnitudeBits(QuillType type);
  // Makes value a number of the scalar type: a float, or an integer with
  // the sign and magnitude of its C type.
  static void SetNumberKind(TranslatedValue& value, QuillType type);

 private:
  TranslatedValue Column(const ColumnRefExpr& column) const;
  TranslatedValue Parameter(const QueryParamExpr& parameter) const;
  TranslatedValue Literal(const LiteralExpr& literal) const;
  TranslatedValue Arithmetic(const BinaryExpr& binary) const;
  TranslatedValue Coalesce(const FunctionCallExpr& call) const;
  TranslatedCondition Comparison(const BinaryExpr& binary) const;
  TranslatedCondition Compare(const BinaryExpr& binary, const TranslatedValue& l,
                              const TranslatedValue& r) const;
  // "integer <op> real" (or the other way round) exactly, through the
  // generated integer-double order helper.
  std::string IntegerDoubleComparison(const TranslatedValue& integer, const TranslatedValue& real,
                                      const std::string& op, bool integer_left) const;
  TranslatedCondition Like(const BinaryExpr& binary) const;
  TranslatedCondition IsNull(const BinaryExpr& binary) const;
  [[noreturn]] void Refuse(const std::string& message) const;

  const QueryPlan& plan_;
  const RowVarMap& row_vars_;
  std::string param_prefix_;
  QueryHelpers& helpers_;
  OperandSource operand_source_;
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_EXPR_TRANSLATOR_H_
