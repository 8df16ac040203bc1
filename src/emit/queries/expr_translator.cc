#include "emit/queries/expr_translator.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/emit/c_name_helper.h"
#include "core/emit/c_string_literal.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "emit/queries/query_emitter.h"
#include "emit/queries/select_shape_check.h"

namespace quillmark {
namespace {

// |value|, counted without negating INT64_MIN.
uint64_t Magnitude(int64_t value) {
  return value < 0 ? 0U - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

// The fewest bits (at most 64) with magnitude <= 2^bits.
int BitsFor(uint64_t magnitude) {
  int bits = 0;
  while (bits < 64 && magnitude > (uint64_t{1} << bits)) ++bits;
  return bits;
}

bool IsComparison(const std::string& op) {
  return op == "=" || op == "==" || op == "!=" || op == "<>" || op == "<" || op == "<=" ||
         op == ">" || op == ">=";
}

bool IsArithmetic(const std::string& op) {
  return op == "+" || op == "-" || op == "*" || op == "/" || op == "%";
}

std::string COperator(const std::string& op) {
  if (op == "=") return "==";
  if (op == "<>") return "!=";
  return op;
}

// The condition "test" of operands that are known when the guard holds.
TranslatedCondition Guarded(const Guard& valid, const std::string& test) {
  if (valid.IsNever()) return {"0", "0", true, ""};
  if (valid.IsAlways()) return {test, "(!" + test + ")", false, ""};
  return {"((" + valid.Expr + ") && " + test + ")", "((" + valid.Expr + ") && !" + test + ")", true, ""};
}

// Holds when any of the overflow conditions does; empty for none.
std::string AnyOverflow(const std::vector<std::string>& conditions) {
  std::vector<Guard> guards;
  for (const auto& condition : conditions) {
    if (!condition.empty()) guards.push_back(Guard::When(condition));
  }
  const Guard any = Guard::AnyOf(guards);
  return any.IsNever() ? "" : any.Expr;
}

// An overflow counts only where the operands are known: NULL plus anything
// is NULL, whatever bytes a NULL column holds.
std::string OverflowWhenKnown(const Guard& known, const std::string& overflow) {
  if (overflow.empty() || known.IsNever()) return "";
  if (known.IsAlways()) return overflow;
  return "((" + known.Expr + ") && (" + overflow + "))";
}

// The generated helper of an integer operator: quil_i64_<name>_.
std::string IntegerOperation(const std::string& op) {
  if (op == "+") return "add";
  if (op == "-") return "sub";
  if (op == "*") return "mul";
  if (op == "/") return "div";
  return "mod";
}

TranslatedCondition Negated(TranslatedCondition condition) {
  std::swap(condition.WhenTrue, condition.WhenFalse);
  return condition;
}

TranslatedValue Of(std::string text, OperandKind kind) {
  TranslatedValue value;
  value.Text = std::move(text);
  value.Kind = kind;
  return value;
}

TranslatedValue Unknown() {
  TranslatedValue value = Of("0", OperandKind::Null);
  value.Valid = Guard::Never();
  return value;
}

TranslatedValue Constant(std::string text) {
  TranslatedValue value = Of(std::move(text), OperandKind::Integer);
  value.Constant = true;
  return value;
}

// An integer operand of a comparison in 64 bits. The "+ 0" keeps C
// compilers from looking through the widening cast and warning that a
// comparison with a constant is always true or false for the narrow type.
std::string Wide(const std::string& text) { return "(int64_t)(" + text + ") + 0"; }
// The text of an operand without its casts, parentheses and spaces.
std::string Bare(const std::string& text) {
  std::string bare;
  for (size_t at = 0; at < text.size();) {
    bool cast = false;
    for (std::string_view type : {"(int64_t)", "(uint64_t)", "(double)"}) {
      if (text.compare(at, type.size(), type) == 0) {
        at += type.size();
        cast = true;
        break;
      }
    }
    if (cast) continue;
    if (text[at] != '(' && text[at] != ')' && text[at] != ' ') bare += text[at];
    ++at;
  }
  return bare;
}

// Whether the right operand of a comparison is to be written with its cast
// on top. Two operands that are one value written two ways (`c` and
// `COALESCE(c, 0)` of a NOT NULL column give `c` and `(int64_t)(c)`) are
// one expression to GCC, which refuses the comparison as always true or
// false, except where an operand is a cast.
bool SameValueTwoWays(const std::string& l, const std::string& r) { return Bare(l) == Bare(r); }

// What "l <op> r" is when the operand on the named side is greater.
std::string NegativeSideResult(const std::string& op, bool left_greater) {
  const bool greater = op == ">" || op == ">=" || op == "!=";
  const bool less = op == "<" || op == "<=" || op == "!=";
  return (left_greater ? greater : less) ? "1" : "0";
}

}  // namespace

ExprTranslator::ExprTranslator(const QueryPlan& plan, const RowVarMap& row_vars,
                               std::string param_prefix, QueryHelpers& helpers)
    : plan_(plan), row_vars_(row_vars), param_prefix_(std::move(param_prefix)), helpers_(helpers) {}

void ExprTranslator::Refuse(const std::string& message) const {
  SelectShapeCheck::Refuse(plan_, message);
}

std::string ExprTranslator::MapLiteral(const std::string& text) {
  const std::string upper = NameCompare::ToUpper(text);
  if (upper == "TRUE") return "1";
  if (upper == "FALSE" || upper == "NULL") return "0";
  if (!text.empty() && text.front() == '"') {
    return CStringLiteral::Write(std::string_view(text).substr(1, text.size() - 2));
  }
  if (text.find_first_of(".eE") != std::string::npos) return text;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return text;
  // C has no negative literals: the most negative value is an expression.
  if (value == INT64_MIN) return "(-9223372036854775807 - 1)";
  return std::to_string(value);
}

int ExprTranslator::MagnitudeBits(QuillType type) {
  if (!QuillTypeExtensions::IsIntegral(type) && type != QuillType::Bool) return 64;
  const QuillTypeExtensions::IntegerRange range = QuillTypeExtensions::IntegerRangeOf(type);
  return BitsFor(std::max(Magnitude(range.min), range.max));
}

void ExprTranslator::SetNumberKind(TranslatedValue& value, QuillType type) {
  if (type == QuillType::Float || type == QuillType::Double) {
    value.Kind = OperandKind::Float;
    return;
  }
  value.Kind = OperandKind::Integer;
  value.Unsigned = type == QuillType::UInt32 || type == QuillType::UInt64;
  value.Unsigned64 = type == QuillType::UInt64;
  value.MagnitudeBits = MagnitudeBits(type);
}

TranslatedValue ExprTranslator::Value(const ExprPtr& expr) const {
  if (operand_source_ && (expr->ExprKind() == QueryExprKind::ColumnRef ||
                          expr->ExprKind() == QueryExprKind::FunctionCall)) {
    if (auto supplied = operand_source_(expr)) return *std::move(supplied);
  }
  switch (expr->ExprKind()) {
    case QueryExprKind::ColumnRef:
      return Column(*expr->As<ColumnRefExpr>());
    case QueryExprKind::QueryParam:
      return Parameter(*expr->As<QueryParamExpr>());
    case QueryExprKind::Literal:
      return Literal(*expr->As<LiteralExpr>());
    case QueryExprKind::Alias:
      return Value(expr->As<AliasExpr>()->Expr);
    case QueryExprKind::Star: {
      TranslatedValue one = Constant("1");
      one.MagnitudeBits = 0;
      return one;
    }
    case QueryExprKind::FunctionCall: {
      const auto& call = *expr->As<FunctionCallExpr>();
      if (call.Name == "COALESCE") return Coalesce(call);
      Refuse("Function '" + call.Name + "' is not supported in the expression '" +
             expr->ToString() + "'");
    }
    case QueryExprKind::Binary:
      if (IsArithmetic(expr->As<BinaryExpr>()->Op)) return Arithmetic(*expr->As<BinaryExpr>());
      break;
    case QueryExprKind::Unary:
      break;
  }
  // A condition used as a value: 1 or 0, NULL while unknown.
  const TranslatedCondition condition = Condition(expr);
  TranslatedValue value = Of("((" + condition.WhenTrue + ") ? 1 : 0)", OperandKind::Integer);
  value.Overflow = condition.Overflow;
  value.MagnitudeBits = 0;
  if (condition.MayBeUnknown) {
    value.Valid = Guard::When("((" + condition.WhenTrue + ") || (" + condition.WhenFalse + "))");
  }
  return value;
}

TranslatedCondition ExprTranslator::Condition(const ExprPtr& expr) const {
  if (const auto* alias = expr->As<AliasExpr>()) return Condition(alias->Expr);
  if (const auto* unary = expr->As<UnaryExpr>()) return Negated(Condition(unary->Operand));
  if (const auto* binary = expr->As<BinaryExpr>()) {
    const std::string& op = binary->Op;
    if (op == "AND" || op == "OR") {
      const TranslatedCondition l = Condition(binary->Left);
      const TranslatedCondition r = Condition(binary->Right);
      const bool both = op == "AND";
      return {"(" + l.WhenTrue + (both ? " && " : " || ") + r.WhenTrue + ")",
              "(" + l.WhenFalse + (both ? " || " : " && ") + r.WhenFalse + ")",
              l.MayBeUnknown || r.MayBeUnknown, AnyOverflow({l.Overflow, r.Overflow})};
    }
    if (IsComparison(op)) return Comparison(*binary);
    if (op == "LIKE") return Like(*binary);
    if (op == "NOT LIKE") return Negated(Like(*binary));
    if (op == "IS NULL") return IsNull(*binary);
    if (op == "IS NOT NULL") return Negated(IsNull(*binary));
  }
  const TranslatedValue value = Value(expr);
  if (value.Kind == OperandKind::Text || value.Kind == OperandKind::Bytes) {
    Refuse("'" + expr->ToString() + "' is text or varbinary, not a condition");
  }
  TranslatedCondition condition = Guarded(value.Valid, "((" + value.Text + ") != 0)");
  condition.Overflow = value.Overflow;
  return condition;
}

TranslatedValue ExprTranslator::Column(const ColumnRefExpr& column) const {
  const ResolvedColumnRef resolved = QueryEmitter::ResolveColumnRef(column, plan_.Accesses);
  if (resolved.Column == nullptr) {
    // The planner resolves every column of a query; this keeps the
    // translation total for callers that pass other expressions.
    const std::string* row = column.Table ? row_vars_.Find(*column.Table) : nullptr;
    if (row == nullptr) row = row_vars_.Find("");
    const std::string name = CNameHelper::CName(column.Column);
    return Of(row ? *row + "." + name : name, OperandKind::Integer);
  }
  // The missing side of an outer join: every column is NULL, its primary
  // key too, whatever the zeroed row holds.
  if (row_vars_.IsAbsent(resolved.Access->Alias ? *resolved.Access->Alias
                                                : resolved.Access->Table->Name())) {
    return Unknown();
  }
  const ColumnDef& def = *resolved.Column;
  TranslatedValue value;
  value.Text = QueryEmitter::ResolveColumnRowVar(column, row_vars_, plan_.Accesses) + "." +
               CNameHelper::CName(def.Name());
  if (QueryEmitter::ColumnRefIsNullable(column, plan_.Accesses)) {
    value.Valid = Guard::When("!" + QueryEmitter::BuildColumnNullExpr(column, row_vars_, plan_.Accesses));
  }
  switch (def.Type()) {
    case QuillType::Char:
      value.Kind = OperandKind::Text;
      value.Width = std::to_string(def.ArrayLength() > 0 ? def.ArrayLength() : 1) + "U";
      return value;
    case QuillType::VarBinary:
      value.Kind = OperandKind::Bytes;
      return value;
    default:
      break;
  }
  if (def.ArrayLength() > 0) {
    value.Kind = OperandKind::Bytes;
  } else {
    SetNumberKind(value, def.Type());
  }
  return value;
}

TranslatedValue ExprTranslator::Parameter(const QueryParamExpr& parameter) const {
  const QueryParam* declared = nullptr;
  for (const auto& candidate : plan_.Parameters) {
    if (NameCompare::Equal(candidate.Name(), parameter.Name)) {
      declared = &candidate;
      break;
    }
  }
  const QuillType type = declared ? declared->Type() : parameter.Type;
  const int32_t length = declared ? declared->ArrayLength() : parameter.Size;
  TranslatedValue value;
  value.Text = param_prefix_ + CNameHelper::CName(declared ? declared->Name() : parameter.Name);
  if (type == QuillType::VarBinary) {
    value.Kind = OperandKind::Bytes;
  } else if (type == QuillType::Char && length > 0) {
    value.Kind = OperandKind::Text;
    value.Width = std::to_string(length) + "U";
  } else {
    SetNumberKind(value, type);
  }
  return value;
}

TranslatedValue ExprTranslator::Literal(const LiteralExpr& literal) const {
  const std::string& text = literal.Text;
  const std::string upper = NameCompare::ToUpper(text);
  if (upper == "NULL") return Unknown();
  if (upper == "TRUE" || upper == "FALSE") {
    TranslatedValue flag = Constant(MapLiteral(text));
    flag.MagnitudeBits = 0;
    return flag;
  }
  if (!text.empty() && text.front() == '"') {
    TranslatedValue value = Of(MapLiteral(text), OperandKind::Text);
    value.Width = std::to_string(text.size() - 2) + "U";
    return value;
  }
  if (text.find_first_of(".eE") != std::string::npos) {
    TranslatedValue value = Of(text, OperandKind::Float);
    value.Constant = true;
    return value;
  }
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    Refuse("Integer literal '" + text + "' is outside the 64-bit range");
  }
  TranslatedValue value = Constant(MapLiteral(text));
  value.MagnitudeBits = BitsFor(Magnitude(number));
  return value;
}

TranslatedValue ExprTranslator::Arithmetic(const BinaryExpr& binary) const {
  const TranslatedValue l = Value(binary.Left);
  const TranslatedValue r = Value(binary.Right);
  const std::string& op = binary.Op;
  for (const auto* side : {&l, &r}) {
    if (side->Kind == OperandKind::Text || side->Kind == OperandKind::Bytes) {
      Refuse("Arithmetic on text or varbinary values is not supported: '" + binary.ToString() + "'");
    }
  }
  const bool floating = l.Kind == OperandKind::Float || r.Kind == OperandKind::Float;
  if (op == "%" && floating) Refuse("% needs integer operands: '" + binary.ToString() + "'");
  if (l.Kind == OperandKind::Null || r.Kind == OperandKind::Null) return Unknown();
  // A literal zero divisor: NULL, without a division the compiler would
  // warn about.
  if ((op == "/" || op == "%") && r.Constant && std::strtod(r.Text.c_str(), nullptr) == 0.0) {
    return Unknown();
  }
  // SQL computes integers in 64 bits and mixed operands in double; C would
  // wrap unsigned 32-bit differences and overflow int products.
  const std::string cast = floating ? "(double)" : "(int64_t)";
  const std::string left = cast + "(" + l.Text + ")";
  const std::string right = cast + "(" + r.Text + ")";
  TranslatedValue value;
  value.Kind = floating ? OperandKind::Float : OperandKind::Integer;
  std::vector<Guard> guards = {l.Valid, r.Valid};
  const std::string divisor = "((" + r.Text + ") != 0)";
  // A zero divisor makes the result NULL, as in SQL.
  if (op == "/" || op == "%") guards.push_back(Guard::When(divisor));
  value.Valid = Guard::AllOf(guards);
  if (floating) {
    value.Text = "(" + left + " " + op + " " + right + ")";
    if (op == "/") value.Text = "(" + divisor + " ? " + value.Text + " : 0)";
    value.Overflow = AnyOverflow({l.Overflow, r.Overflow});
    return value;
  }
  // Operands of at most 62 bits: bounds of the result by the operator.
  const int bits = op == "+" || op == "-" ? std::max(l.MagnitudeBits, r.MagnitudeBits) + 1
                   : op == "*"            ? l.MagnitudeBits + r.MagnitudeBits
                   : op == "/"            ? l.MagnitudeBits
                                          : std::min(l.MagnitudeBits, r.MagnitudeBits);
  if (bits <= 62 && l.MagnitudeBits <= 62) {
    // No result leaves int64_t and INT64_MIN is no dividend: C's own
    // operators are exact.
    value.MagnitudeBits = bits;
    value.Text = "(" + left + " " + op + " " + right + ")";
    if (op == "/" || op == "%") value.Text = "(" + divisor + " ? " + value.Text + " : 0)";
    value.Overflow = AnyOverflow({l.Overflow, r.Overflow});
    return value;
  }
  // Otherwise through helpers that never overflow in C (signed overflow is
  // undefined and INT64_MIN / -1 traps on common processors); a result
  // outside 64 bits is reported through Overflow instead. Modulo never
  // leaves the range: x % -1 is 0.
  value.MagnitudeBits = 63;
  helpers_.UseCheckedArithmetic();
  const std::string operation = "quil_i64_" + IntegerOperation(op);
  value.Text = operation + "_(" + left + ", " + right + ")";
  std::vector<std::string> overflows;
  for (const auto* side : {&l, &r}) {
    // A uint64_t above INT64_MAX is no 64-bit SQL integer.
    if (side->Unsigned64 && !side->Constant) {
      overflows.push_back("(" + side->Text + ") > 9223372036854775807U");
    }
  }
  if (op != "%") overflows.push_back(operation + "_overflows_(" + left + ", " + right + ")");
  value.Overflow = AnyOverflow({l.Overflow, r.Overflow,
                                OverflowWhenKnown(Guard::AllOf({l.Valid, r.Valid}),
                                                  AnyOverflow(overflows))});
  return value;
}

TranslatedValue ExprTranslator::Coalesce(const FunctionCallExpr& call) const {
  if (call.Args.empty()) return Of("0", OperandKind::Integer);
  std::vector<TranslatedValue> args;
  bool floating = false;
  std::vector<std::string> overflows;
  int bits = 0;
  for (const auto& arg : call.Args) {
    args.push_back(Value(arg));
    overflows.push_back(args.back().Overflow);
    bits = std::max(bits, args.back().MagnitudeBits);
    if (args.back().Kind == OperandKind::Text || args.back().Kind == OperandKind::Bytes) {
      Refuse("COALESCE needs numeric arguments: '" + call.ToString() + "'");
    }
    floating = floating || args.back().Kind == OperandKind::Float;
  }
  if (args.size() == 1) return args[0];
  const std::string cast = floating ? "(double)" : "(int64_t)";
  std::string text = "0";
  std::vector<Guard> guards;
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    guards.push_back(it->Valid);
    if (it->Valid.IsNever()) continue;
    const std::string mine = cast + "(" + it->Text + ")";
    text = it->Valid.IsAlways() ? mine : "((" + it->Valid.Expr + ") ? " + mine + " : " + text + ")";
  }
  TranslatedValue value;
  value.Text = text;
  value.Kind = floating ? OperandKind::Float : OperandKind::Integer;
  value.Valid = Guard::AnyOf(guards);
  value.Overflow = AnyOverflow(overflows);
  value.MagnitudeBits = bits;
  return value;
}

TranslatedCondition ExprTranslator::Comparison(const BinaryExpr& binary) const {
  const TranslatedValue l = Value(binary.Left);
  const TranslatedValue r = Value(binary.Right);
  TranslatedCondition condition = Compare(binary, l, r);
  condition.Overflow = AnyOverflow({l.Overflow, r.Overflow});
  return condition;
}

TranslatedCondition ExprTranslator::Compare(const BinaryExpr& binary, const TranslatedValue& l,
                                            const TranslatedValue& r) const {
  const std::string op = COperator(binary.Op);
  if (l.Kind == OperandKind::Bytes || r.Kind == OperandKind::Bytes) {
    Refuse("Varbinary and array values can only be tested with IS NULL or IS NOT NULL: '" +
           binary.ToString() + "'");
  }
  if (l.Kind == OperandKind::Null || r.Kind == OperandKind::Null) return {"0", "0", true, ""};
  const Guard valid = Guard::AllOf({l.Valid, r.Valid});
  const bool l_text = l.Kind == OperandKind::Text;
  const bool r_text = r.Kind == OperandKind::Text;
  if (l_text != r_text) Refuse("Comparison of text with a number: '" + binary.ToString() + "'");
  if (l_text) {
    helpers_.UseTextCompare();
    return Guarded(valid, "(quil_text_cmp_(" + l.Text + ", " + l.Width + ", " + r.Text + ", " +
                              r.Width + ") " + op + " 0)");
  }
  if (l.Text == r.Text) {
    // An operand compared with itself: C compilers refuse the comparison
    // as always true or false, and it is.
    const bool holds = op == "==" || op == "<=" || op == ">=";
    return Guarded(valid, holds ? "1" : "0");
  }
  if (l.Kind == OperandKind::Float || r.Kind == OperandKind::Float) {
    const TranslatedValue* integer =
        l.Kind == OperandKind::Integer ? &l : r.Kind == OperandKind::Integer ? &r : nullptr;
    // Up to 2^53 every integer is a double, and C's comparison is exact.
    if (integer == nullptr || integer->MagnitudeBits <= 53) {
      return Guarded(valid, "((double)(" + l.Text + ") " + op + " (double)(" + r.Text + "))");
    }
    return Guarded(valid, IntegerDoubleComparison(*integer, integer == &l ? r : l, op, integer == &l));
  }
  if (!l.Unsigned64 && !r.Unsigned64) {
    const std::string right = SameValueTwoWays(l.Text, r.Text) ? "(int64_t)(" + r.Text + ")"
                                                                : Wide(r.Text);
    return Guarded(valid, "(" + Wide(l.Text) + " " + op + " " + right + ")");
  }
  if (l.Unsigned && r.Unsigned && !l.Constant && !r.Constant) {
    const std::string right = SameValueTwoWays(l.Text, r.Text) ? "(uint64_t)(" + r.Text + ")"
                                                                : r.Text;
    return Guarded(valid, "(" + l.Text + " " + op + " " + right + ")");
  }
  // A uint64_t beside a signed or constant operand: above INT64_MAX it is
  // greater than any of them, below it both fit int64_t.
  const bool huge_on_left = l.Unsigned64;
  const std::string& huge = huge_on_left ? l.Text : r.Text;
  return Guarded(valid, "((" + huge + ") > 9223372036854775807U ? " +
                            NegativeSideResult(op, huge_on_left) + " : (" + Wide(l.Text) + " " + op +
                            " " + (SameValueTwoWays(l.Text, r.Text) ? "(int64_t)(" + r.Text + ")"
                                                                    : Wide(r.Text)) +
                            "))");
}

std::string ExprTranslator::IntegerDoubleComparison(const TranslatedValue& integer,
                                                    const TranslatedValue& real,
                                                    const std::string& op,
                                                    bool integer_left) const {
  helpers_.UseIntegerDoubleCompare(integer.Unsigned64);
  const std::string order = std::string(integer.Unsigned64 ? "quil_cmp_u64_f64_((uint64_t)("
                                                           : "quil_cmp_i64_f64_((int64_t)(") +
                            integer.Text + "), (double)(" + real.Text + "))";
  // The helper orders the integer against the double; with the integer on
  // the right the operator turns round. A NaN (2) satisfies only "!=", as
  // in C's comparison of doubles.
  std::string turned = op;
  if (!integer_left) {
    if (op == "<") turned = ">";
    if (op == "<=") turned = ">=";
    if (op == ">") turned = "<";
    if (op == ">=") turned = "<=";
  }
  if (turned == ">") return "(" + order + " == 1)";
  if (turned == ">=") return "((unsigned int)" + order + " <= 1U)";
  return "(" + order + " " + turned + " 0)";
}

TranslatedCondition ExprTranslator::Like(const BinaryExpr& binary) const {
  const TranslatedValue value = Value(binary.Left);
  const TranslatedValue pattern = Value(binary.Right);
  for (const auto* side : {&value, &pattern}) {
    if (side->Kind != OperandKind::Text && side->Kind != OperandKind::Null) {
      Refuse("LIKE needs text operands: '" + binary.ToString() + "'");
    }
  }
  if (value.Kind == OperandKind::Null || pattern.Kind == OperandKind::Null) return {"0", "0", true, ""};
  helpers_.UseLike();
  return Guarded(Guard::AllOf({value.Valid, pattern.Valid}),
                 "quil_like_match(" + pattern.Text + ", " + pattern.Width + ", " + value.Text +
                     ", " + value.Width + ")");
}

TranslatedCondition ExprTranslator::IsNull(const BinaryExpr& binary) const {
  const TranslatedValue value = Value(binary.Left);
  if (value.Valid.IsAlways()) return {"0", "1", false, ""};
  if (value.Valid.IsNever()) return {"1", "0", false, ""};
  return {"(!(" + value.Valid.Expr + "))", "(" + value.Valid.Expr + ")", false, ""};
}

}  // namespace quillmark
