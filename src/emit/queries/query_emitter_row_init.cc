// The rows of mutation queries: values of INSERT, UPSERT and UPDATE read
// and checked into temporaries, then stored with their NULL marks; the
// DEFAULT, NULL mark or refusal of every column an INSERT or UPSERT leaves
// out.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/emit/c_name_helper.h"
#include "core/emit/c_string_literal.h"
#include "core/emit/c_unsigned_literal.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "emit/queries/expr_translator.h"
#include "emit/queries/query_emitter.h"
#include "emit/queries/select_shape_check.h"

namespace quillmark {
namespace {

std::string CType(QuillType type) { return std::string(QuillTypeExtensions::ToCTypeName(type)); }

// Returns a reference into the expression tree, not a copy, so the result is valid only as long as
// the expression passed in. Nested aliases are peeled one by one.
const ExprPtr& Unaliased(const ExprPtr& expr) {
  if (const auto* alias = expr->As<AliasExpr>()) return Unaliased(alias->Expr);
  return expr;
}

using IntRange = QuillTypeExtensions::IntegerRange;

// Bool counts as an integer here so that it goes through the same range comparisons as the
// integral types.
bool IsIntegerColumn(QuillType type) {
  return QuillTypeExtensions::IsIntegral(type) || type == QuillType::Bool;
}

// The declared type of a plain column or parameter value; none for
// literals and expressions.
std::optional<QuillType> SourceType(const ExprPtr& value, const QueryPlan& plan) {
  const ExprPtr& expr = Unaliased(value);
  if (const auto* column = expr->As<ColumnRefExpr>()) {
    const ResolvedColumnRef resolved = QueryEmitter::ResolveColumnRef(*column, plan.Accesses);
    // A column with an array length has no single value to compare, so it yields no type, and
    // neither does a name that does not resolve. Without a type, ReadScalar cannot take the
    // source's range as proof that the value fits.
    if (resolved.Column != nullptr && resolved.Column->ArrayLength() == 0) {
      return resolved.Column->Type();
    }
    return std::nullopt;
  }
  if (const auto* parameter = expr->As<QueryParamExpr>()) {
    for (const auto& declared : plan.Parameters) {
      if (NameCompare::Equal(declared.Name(), parameter->Name)) return declared.Type();
    }
  }
  return std::nullopt;
}

// Whether every value of the source type fits the column's type.
bool Fits(QuillType source, QuillType column) {
  // A double column takes any source. A float column takes any but a double: an integer may lose
  // digits there but cannot leave the range, since even 64-bit values stay near 1.8e19.
  if (QuillTypeExtensions::IsFloating(column)) {
    return column == QuillType::Double || source != QuillType::Double;
  }
  if (!IsIntegerColumn(source) || !IsIntegerColumn(column)) return false;
  const IntRange from = QuillTypeExtensions::IntegerRangeOf(source);
  const IntRange to = QuillTypeExtensions::IntegerRangeOf(column);
  // Both ends must lie inside. Int32 into Int64 passes; UInt64 into Int64 passes the lower test,
  // as 0 is above the minimum, and fails the upper one.
  return from.min >= to.min && from.max <= to.max;
}

// A numeric literal's value when the generator can read it.
std::optional<double> LiteralNumber(const std::string& text) {
  const std::string upper = NameCompare::ToUpper(text);
  if (upper == "TRUE") return 1.0;
  if (upper == "FALSE") return 0.0;
  std::string_view body = text;
  // from_chars reads a minus sign but not a plus, so the plus is dropped first.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  // The whole text must be consumed, so "12abc" has no value. A number beyond the range of double
  // has none either, and CheckLiteralFits then refuses it.
  if (error != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

// Whether a literal integer text lies in the range; the text is exact
// where the double is not (64-bit bounds).
bool IntegerLiteralFits(const std::string& text, IntRange range) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  // A negative text needs only the lower bound and any other text only the upper one, which lets
  // the signed parse cover down to the int64 minimum and the unsigned parse up to the uint64
  // maximum. For an Int64 column 9223372036854775808 is refused here, although as a double it
  // equals the rounded maximum.
  if (!body.empty() && body.front() == '-') {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    return error == std::errc() && end == body.data() + body.size() && value >= range.min;
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  return error == std::errc() && end == body.data() + body.size() && value <= range.max;
}

// The refusal of a numeric literal that no run of the function could
// store in the column.
void CheckLiteralFits(const QueryPlan& plan, const ColumnDef& column, const std::string& text) {
  const std::string upper = NameCompare::ToUpper(text);
  const std::optional<double> value = LiteralNumber(text);
  bool fits = value.has_value() && std::isfinite(*value);
  if (fits && IsIntegerColumn(column.Type())) {
    const IntRange range = QuillTypeExtensions::IntegerRangeOf(column.Type());
    const bool integral = std::floor(*value) == *value;
    // The integer parsers cannot read a point or an exponent, so such a text is compared as a
    // double. Thus 1e3 counts as the integer 1000, while 1.5 already fails the floor test above.
    const bool exact = upper == "TRUE" || upper == "FALSE" ||
                       text.find_first_of(".eE") == std::string::npos;
    fits = integral && (exact ? IntegerLiteralFits(upper == "TRUE" ? "1" : upper == "FALSE" ? "0" : text,
                                                   range)
                              : *value >= static_cast<double>(range.min) &&
                                    *value <= static_cast<double>(range.max));
  } else if (fits && column.Type() == QuillType::Float) {
    // 1e39 is finite as a double but beyond float, so it is refused. A double column needs no more
    // than the finiteness test.
    fits = std::fabs(*value) <= std::numeric_limits<float>::max();
  }
  if (!fits) {
    SelectShapeCheck::Refuse(plan, "The value " + text + " does not fit column '" + column.Name() +
                                       "' of type " +
                                       NameCompare::ToLower(QuillTypeExtensions::Name(column.Type())));
  }
}

// The shape of a column decides how its value is checked, which temporary holds it, how it is read
// and how it is stored. Each switch over it has to handle a new shape.
enum class ColumnShape { Scalar, Text, Bytes, Array };

// Varbinary and char are tested before the array length because they carry a length too. A char
// without a length is still Text, one byte wide.
ColumnShape ShapeOf(const ColumnDef& column) {
  if (column.Type() == QuillType::VarBinary) return ColumnShape::Bytes;
  if (column.Type() == QuillType::Char) return ColumnShape::Text;
  if (column.ArrayLength() > 0) return ColumnShape::Array;
  return ColumnShape::Scalar;
}

// One value of a mutation, read into its temporary _set_<i> and checked.
struct PendingStore {
  const ColumnDef* column = nullptr;
  // The number in this name is the position in the assignment list. EmitStore is given the same
  // number to find `_null_<i>`.
  std::string temp;
  // The temporary _null_<i> says whether the value is NULL.
  bool may_be_null = false;
  // The value is the literal NULL.
  bool null = false;
  // The function has already returned QUIL_ERR_CONSTRAINT: nothing to store.
  bool refused = false;
};

// Emits the reading half of an assignment: each call of Read translates one value, checks it and
// leaves it in temporaries. It writes nothing to the row itself; the returned PendingStore tells
// EmitStore what to do once all values have been read.
class ValueWriter {
 public:
  ValueWriter(CodeWriter& w, const QueryPlan& plan, const RowVarMap& row_vars,
              QueryHelpers& helpers)
      : w_(w), plan_(plan), translator_(plan, row_vars, "", helpers) {}

  PendingStore Read(const ColumnDef& column, const ExprPtr& value, size_t index) {
    PendingStore store;
    store.column = &column;
    store.temp = "_set_" + std::to_string(index);
    // Translation comes first because each later decision rests on it: the operand kind drives the
    // checks made while generating, and the overflow and validity conditions become tests in the
    // generated function.
    const TranslatedValue v = translator_.Value(value);
    CheckShape(column, value, v);
    // Checked before anything is stored: the row is not written.
    if (!v.Overflow.empty()) ReturnIf(v.Overflow, "QUIL_ERR_CONSTRAINT");
    // The value is NULL on every run. For a NOT NULL column the generated function returns
    // unconditionally; otherwise only the flag is set. Neither path declares a temporary, so
    // EmitStore must look at the flags before it names one.
    if (v.Valid.IsNever()) {
      if (column.NotNull()) {
        w_.Line("return QUIL_ERR_CONSTRAINT;");
        store.refused = true;
      } else {
        store.null = true;
      }
      return store;
    }
    // Declared before the `if` that may be opened below, because the store comes after that block
    // has closed and still needs the name in scope.
    DeclareTemp(column, store.temp);
    std::optional<CodeWriter::BlockScope> known;
    if (!v.Valid.IsAlways()) {
      if (column.NotNull()) {
        ReturnIf("!(" + v.Valid.Expr + ")", "QUIL_ERR_CONSTRAINT");
      } else {
        store.may_be_null = true;
        w_.Line("bool _null_" + std::to_string(index) + " = !(" + v.Valid.Expr + ");");
        // The block stays open until `known` is destroyed when Read returns, so the reading code
        // lands inside it. A NULL source is then never converted or range checked, and a text
        // temporary may stay unset, which is fine because the store tests `_null_<i>` first.
        known.emplace(w_.If("!_null_" + std::to_string(index)));
      }
    }
    switch (ShapeOf(column)) {
      case ColumnShape::Scalar:
        ReadScalar(column, value, v, store.temp);
        break;
      case ColumnShape::Text:
        ReadText(column, value, v, store.temp);
        break;
      case ColumnShape::Bytes:
        ReadBytes(column, value, v, store.temp);
        break;
      case ColumnShape::Array:
        break;
    }
    return store;
  }

 private:
  void ReturnIf(const std::string& condition, const std::string& status) {
    auto scope = w_.If(condition);
    w_.Line("return " + status + ";");
  }

  void CheckShape(const ColumnDef& column, const ExprPtr& value, const TranslatedValue& v) {
    // NULL suits every shape as far as the kind goes; whether the column allows it is settled in
    // Read.
    if (v.Kind == OperandKind::Null) return;
    const std::string written = value->ToString();
    const std::string target = "column '" + column.Name() + "'";
    const ExprPtr& expr = Unaliased(value);
    switch (ShapeOf(column)) {
      case ColumnShape::Array:
        SelectShapeCheck::Refuse(plan_, "Array " + target + " can only be set to NULL, not '" +
                                            written + "'");
      case ColumnShape::Bytes: {
        // Only a parameter or a column will do, because ReadBytes finds the length by appending
        // `_len` to the translated text, which makes sense for a plain name only.
        const bool plain = expr->As<QueryParamExpr>() != nullptr || expr->As<ColumnRefExpr>() != nullptr;
        if (v.Kind != OperandKind::Bytes || !plain || ArrayColumnSource(expr)) {
          SelectShapeCheck::Refuse(plan_, "The value '" + written + "' for varbinary " + target +
                                              " must be a varbinary parameter or a varbinary column");
        }
        return;
      }
      case ColumnShape::Text:
        if (v.Kind != OperandKind::Text) {
          SelectShapeCheck::Refuse(plan_, "The value '" + written + "' for char " + target +
                                              " is not text");
        }
        if (const auto* literal = expr->As<LiteralExpr>()) {
          // The literal's text still has its two enclosing quote characters: 'abc' is five
          // characters long and counts as three. A text exactly as wide as the column is accepted
          // and is then stored without a NUL.
          const size_t length = literal->Text.size() - 2;
          if (static_cast<int64_t>(length) > TextWidth(column)) {
            SelectShapeCheck::Refuse(plan_, "The text " + literal->Text + " is longer than the " +
                                                std::to_string(TextWidth(column)) +
                                                " characters of " + target);
          }
        }
        return;
      case ColumnShape::Scalar:
        if (v.Kind == OperandKind::Text || v.Kind == OperandKind::Bytes) {
          SelectShapeCheck::Refuse(plan_, "The value '" + written + "' for " + target +
                                              " is text or varbinary, not a number");
        }
        // Since a literal is settled here, while generating, ReadScalar can cast it without any
        // test at run time.
        if (const auto* literal = expr->As<LiteralExpr>()) CheckLiteralFits(plan_, column, literal->Text);
        return;
    }
  }

  // A column operand that is an array of numbers (also Bytes to the
  // translator), not a varbinary.
  bool ArrayColumnSource(const ExprPtr& expr) const {
    const auto* column = expr->As<ColumnRefExpr>();
    if (column == nullptr) return false;
    const ResolvedColumnRef resolved = QueryEmitter::ResolveColumnRef(*column, plan_.Accesses);
    // An unresolved column counts as an array source, so it is refused and ReadBytes can rely on a
    // resolved one.
    return resolved.Column == nullptr || resolved.Column->Type() != QuillType::VarBinary;
  }

  static int64_t TextWidth(const ColumnDef& column) {
    return column.ArrayLength() > 0 ? column.ArrayLength() : 1;
  }

  // Text and byte buffers are left unset because their readers clear them first. Their sizes must
  // match the row's fields, as EmitStoreValue copies the full size of the field out of them.
  void DeclareTemp(const ColumnDef& column, const std::string& temp) {
    switch (ShapeOf(column)) {
      case ColumnShape::Scalar:
        w_.Line(CType(column.Type()) + " " + temp + " = 0;");
        return;
      case ColumnShape::Text:
        w_.Line("char " + temp + "[" + CUnsignedLiteral::Write(TextWidth(column)) + "];");
        return;
      case ColumnShape::Bytes:
        w_.Line("uint8_t " + temp + "[" + CUnsignedLiteral::Write(column.ArrayLength()) + "];");
        w_.Line("uint64_t " + temp + "_len = 0U;");
        return;
      case ColumnShape::Array:
        return;
    }
  }

  void ReadScalar(const ColumnDef& column, const ExprPtr& value, const TranslatedValue& v,
                  const std::string& temp) {
    const QuillType type = column.Type();
    const std::string ctype = CType(type);
    const std::optional<QuillType> source = SourceType(value, plan_);
    // A literal was checked against the column when it was read.
    const bool literal = Unaliased(value)->As<LiteralExpr>() != nullptr;
    // The cast needs no run-time test for a checked literal, a source type whose range lies inside
    // the column's, a non-floating value going into a floating column, or a double column. An
    // Int32 parameter for an Int64 column is cast directly; an Int64 parameter for an Int32 column
    // goes on to the tests below.
    const bool known_fit = literal || (source && Fits(*source, type)) ||
                           (QuillTypeExtensions::IsFloating(type) && v.Kind != OperandKind::Float) ||
                           (type == QuillType::Double);
    if (known_fit) {
      w_.Line(temp + " = (" + ctype + ")(" + v.Text + ");");
      return;
    }
    // The block gives each value its own `_v`, so several assignments in one function do not
    // clash.
    w_.OpenBlock("");
    if (v.Kind == OperandKind::Float) {
      w_.Line("double _v = (double)(" + v.Text + ");");
      // `_v - _v` is 0 for finite values only, so infinities and NaN skip the range test and are
      // stored as they are.
      if (type == QuillType::Float) {
        // Finite values beyond float's range would become infinities.
        ReturnIf("_v - _v == 0.0 && (_v > 3.4028234663852886e+38 || _v < -3.4028234663852886e+38)",
                 "QUIL_ERR_CONSTRAINT");
      } else if (type == QuillType::Bool) {
        // Only exact 0 and 1 are accepted: 0.5 is refused instead of turning into true. NaN
        // differs from both and is refused as well.
        ReturnIf("_v != 0.0 && _v != 1.0", "QUIL_ERR_CONSTRAINT");
      } else {
        // Out of range (or NaN) first: converting such a double is undefined.
        ReturnIf("!(" + DoubleRangeTest(type) + ")", "QUIL_ERR_CONSTRAINT");
        // The round trip catches fractions: 2.5 becomes 2, which is not equal to 2.5, while 2.0
        // survives.
        ReturnIf("(double)(" + ctype + ")_v != _v", "QUIL_ERR_CONSTRAINT");
      }
    } else if (v.Unsigned64) {
      w_.Line("uint64_t _v = (uint64_t)(" + v.Text + ");");
      const IntRange range = QuillTypeExtensions::IntegerRangeOf(type);
      // An unsigned value can only be too large. For a column that reaches the uint64 maximum no
      // test is written, as it could never hold.
      if (range.max != std::numeric_limits<uint64_t>::max()) {
        ReturnIf("_v > " + std::to_string(range.max) + "U", "QUIL_ERR_CONSTRAINT");
      }
    } else {
      w_.Line("int64_t _v = (int64_t)(" + v.Text + ");");
      const IntRange range = QuillTypeExtensions::IntegerRangeOf(type);
      std::string test;
      // A bound is tested only if an int64 can cross it. An Int32 column gets both tests, a UInt64
      // column only `_v < 0`, and an Int64 column none.
      if (range.min != std::numeric_limits<int64_t>::min()) test = "_v < " + std::to_string(range.min);
      if (range.max < static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        test += (test.empty() ? "" : " || ") + std::string("_v > ") + std::to_string(range.max);
      }
      if (!test.empty()) ReturnIf(test, "QUIL_ERR_CONSTRAINT");
    }
    w_.Line(temp + " = (" + ctype + ")_v;");
    w_.CloseBlock("");
  }

  // For 64-bit types the upper bound is exclusive, because the true maximum has no exact double:
  // 9223372036854775807 would round up to 9223372036854775808.0, which is already out of range.
  // Narrower bounds are exact and stay inclusive. NaN fails these comparisons, so the negated test
  // in ReadScalar refuses it.
  static std::string DoubleRangeTest(QuillType type) {
    if (type == QuillType::Int64) return "_v >= -9223372036854775808.0 && _v < 9223372036854775808.0";
    if (type == QuillType::UInt64) return "_v >= 0.0 && _v < 18446744073709551616.0";
    const IntRange range = QuillTypeExtensions::IntegerRangeOf(type);
    return "_v >= " + std::to_string(range.min) + ".0 && _v <= " + std::to_string(range.max) + ".0";
  }

  void ReadText(const ColumnDef& column, const ExprPtr& value, const TranslatedValue& v,
                const std::string& temp) {
    const int64_t width = TextWidth(column);
    // Clearing the whole buffer gives a short text a zero tail, so the stored value is the same
    // whatever the temporary held before.
    w_.Line("(void)memset(" + temp + ", 0, sizeof(" + temp + "));");
    const ExprPtr& expr = Unaliased(value);
    if (const auto* literal = expr->As<LiteralExpr>()) {
      // An empty literal is just its two quotes; the cleared buffer is already its value.
      if (literal->Text.size() > 2) {
        w_.Line("(void)memcpy(" + temp + ", " + v.Text + ", " + CUnsignedLiteral::Write(literal->Text.size() - 2) + ");");
      }
      return;
    }
    // For anything but a literal the width has to be a decimal number, since stoll throws on other
    // text.
    const int64_t source_width = std::stoll(v.Width);
    const int64_t n = std::min(width, source_width);
    // A text of a wider parameter or column that does not end within the
    // column would be cut: refused as a varbinary over its capacity is.
    const std::string longer = v.Text + "[" + CUnsignedLiteral::Write(width) + "] != '\\0'";
    if (expr->As<QueryParamExpr>() != nullptr) {
      // The caller's text ends at its NUL or its declared length.
      w_.OpenBlock("");
      // Declared outside the loop because the test after the loop needs to know where the copy
      // stopped.
      w_.Line("size_t _n;");
      auto copy = w_.For("_n = 0U; _n < " + CUnsignedLiteral::Write(n) + " && " + v.Text + "[_n] != '\\0'; ++_n");
      w_.Line(temp + "[_n] = " + v.Text + "[_n];");
      // Ends the loop here; otherwise the test for a longer text would be emitted inside its body.
      copy.Dispose();
      // Take a column of 4 and a parameter of 8. "abcd" stops at _n = 4, finds a NUL at index 4
      // and is accepted; "abcde" finds 'e' there and is refused. A shorter text stops before 4,
      // and the `&&` then keeps index 4, past its NUL, from being read.
      if (source_width > width) {
        ReturnIf("_n == " + CUnsignedLiteral::Write(width) + " && " + longer, "QUIL_ERR_CONSTRAINT");
      }
      w_.CloseBlock("");
      return;
    }
    if (source_width > width) {
      // A stored text ends at its first NUL, whatever bytes follow it.
      ReturnIf("memchr(" + v.Text + ", '\\0', " + CUnsignedLiteral::Write(width) + ") == NULL && " + longer,
               "QUIL_ERR_CONSTRAINT");
    }
    // At most the smaller of the two widths is copied; when the source is narrower, the rest of
    // the temporary keeps its zeros.
    w_.Line("(void)memcpy(" + temp + ", " + v.Text + ", " + CUnsignedLiteral::Write(n) + ");");
  }

  void ReadBytes(const ColumnDef& column, const ExprPtr& value, const TranslatedValue& v,
                 const std::string& temp) {
    const std::string capacity = CUnsignedLiteral::Write(column.ArrayLength());
    w_.OpenBlock("");
    w_.Line("uint64_t _n = " + v.Text + "_len;");
    // Tested before the copy, so that memcpy can never write past the temporary.
    ReturnIf("_n > " + capacity, "QUIL_ERR_CONSTRAINT");
    if (Unaliased(value)->As<QueryParamExpr>() == nullptr) {
      // A stored length beyond its own column is damage; never read past it.
      const auto* ref = Unaliased(value)->As<ColumnRefExpr>();
      // Neither `ref` nor `source` can be null: CheckShape admits only a parameter or a column
      // that resolves to a varbinary.
      const ColumnDef* source = QueryEmitter::ResolveColumnRef(*ref, plan_.Accesses).Column;
      w_.Line("if (_n > " + CUnsignedLiteral::Write(source->ArrayLength()) + ") { _n = " + CUnsignedLiteral::Write(source->ArrayLength()) +
              "; }");
    }
    w_.Line("(void)memset(" + temp + ", 0, sizeof(" + temp + "));");
    {
      // An empty value may come with a NULL pointer, which memcpy must not be given even for zero
      // bytes.
      auto copy = w_.If("_n > 0U");
      w_.Line("(void)memcpy(" + temp + ", " + v.Text + ", (size_t)_n);");
    }
    w_.Line(temp + "_len = _n;");
    w_.CloseBlock("");
  }

  CodeWriter& w_;
  const QueryPlan& plan_;
  ExprTranslator translator_;
};

// Text and bytes are copied at the full size of the field, so the zero tail of the temporary also
// overwrites what a longer old value left behind in an UPDATE.
void EmitStoreValue(CodeWriter& w, const std::string& field, const PendingStore& store) {
  switch (ShapeOf(*store.column)) {
    case ColumnShape::Scalar:
      w.Line(field + " = " + store.temp + ";");
      return;
    case ColumnShape::Text:
      w.Line("(void)memcpy(" + field + ", " + store.temp + ", sizeof(" + field + "));");
      return;
    case ColumnShape::Bytes:
      w.Line("(void)memcpy(" + field + ", " + store.temp + ", sizeof(" + field + "));");
      w.Line(field + "_len = " + store.temp + "_len;");
      return;
    case ColumnShape::Array:
      return;
  }
}

// The bytes are zeroed as well as marked, so a column set to NULL keeps nothing of its former
// value. The emitted call names `&row`, so the generated function must call its row variable
// `row`.
void EmitStoreNull(CodeWriter& w, const std::string& table_c, const std::string& field,
                   const std::string& column_c, const ColumnDef& column) {
  w.Line("(void)memset(&" + field + ", 0, sizeof(" + field + "));");
  if (column.Type() == QuillType::VarBinary) w.Line(field + "_len = 0U;");
  w.Line("quil_" + table_c + "_set_null_" + column_c + "(&row);");
}

void EmitStore(CodeWriter& w, const std::string& table_c, const PendingStore& store,
               size_t index) {
  const ColumnDef& column = *store.column;
  const std::string column_c = CNameHelper::CName(column.Name());
  const std::string field = "row." + column_c;
  // Read has already emitted an unconditional return, and the temporary was never declared.
  if (store.refused) return;
  if (store.null) {
    EmitStoreNull(w, table_c, field, column_c, column);
    return;
  }
  if (store.may_be_null) {
    {
      auto null = w.If("_null_" + std::to_string(index));
      EmitStoreNull(w, table_c, field, column_c, column);
    }
    auto known = w.Else();
    EmitStoreValue(w, field, store);
    w.Line("quil_" + table_c + "_clear_null_" + column_c + "(&row);");
    return;
  }
  EmitStoreValue(w, field, store);
  // In an UPDATE the row may have held NULL here, so storing a value must also clear the mark. A
  // NOT NULL column has no mark to clear.
  if (!column.NotNull()) w.Line("quil_" + table_c + "_clear_null_" + column_c + "(&row);");
}

// An integer DEFAULT in canonical decimal (the schema refuses leading
// zeros and values outside the type).
std::string CanonicalInteger(const std::string& text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  // A value beyond int64, such as 18446744073709551615, does not parse and is returned as written.
  if (error != std::errc() || end != body.data() + body.size()) return text;
  return ExprTranslator::MapLiteral(std::to_string(value));
}

}  // namespace

// All values are read into temporaries before the first one is stored, so each expression sees the
// old row: `SET a = b, b = a` swaps the two columns. It also means that a value refused at run
// time returns before the row variable has been changed.
void QueryEmitter::EmitColumnAssignments(CodeWriter& writer, const QueryPlan& plan,
                                         const TableDef& table,
                                         const std::vector<SetAssignment>& assignments,
                                         const RowVarMap& row_vars, QueryHelpers& helpers) {
  ValueWriter values(writer, plan, row_vars, helpers);
  std::vector<PendingStore> stores;
  for (size_t i = 0; i < assignments.size(); ++i) {
    const ColumnDef* column = table.FindColumn(assignments[i].Column);
    // The loop relies on Refuse not returning, as `column` is dereferenced right after.
    if (column == nullptr) {
      SelectShapeCheck::Refuse(plan, "Column '" + assignments[i].Column +
                                         "' not found in table '" + table.Name() + "'");
    }
    stores.push_back(values.Read(*column, assignments[i].Value, i));
  }
  const std::string table_c = CNameHelper::CName(table.Name());
  for (size_t i = 0; i < stores.size(); ++i) EmitStore(writer, table_c, stores[i], i);
}

// Handles the columns the statement does not list, and the order of the cases matters: the primary
// key first, so its DEFAULT is not consulted, then a DEFAULT, then NULL, and last the refusal. It
// emits no clearing of the row, so the caller must have zeroed it.
void QueryEmitter::EmitMutationRowInitialization(CodeWriter& writer, const TableDef& table,
                                                 const std::string& table_c_name,
                                                 const std::vector<std::string>& listed,
                                                 bool missing_key_allowed) {
  for (const ColumnDef& column : table.Columns()) {
    bool is_listed = false;
    for (const auto& name : listed) is_listed = is_listed || NameCompare::Equal(name, column.Name());
    if (is_listed) continue;
    const std::string column_c = CNameHelper::CName(column.Name());
    if (column.IsPrimaryKey()) {
      // Where a missing key is allowed, as for INSERT, nothing is emitted and the key keeps the
      // zero of the cleared row.
      if (!missing_key_allowed) writer.Line("return QUIL_ERR_CONSTRAINT;");
      continue;
    }
    if (column.DefaultValue()) {
      if (!TryEmitDefaultInitialization(writer, table_c_name, "row", column_c, column)) {
        writer.Line("return QUIL_ERR_CONSTRAINT;");
      }
      continue;
    }
    if (!column.NotNull()) {
      writer.Line("quil_" + table_c_name + "_set_null_" + column_c + "(&row);");
      continue;
    }
    // A NOT NULL column with neither a value nor a DEFAULT: the query is still generated, but each
    // run that gets this far returns the error.
    writer.Line("return QUIL_ERR_CONSTRAINT;");
  }
}

// Returns false without having written anything when the DEFAULT cannot be expressed for the
// column, which leaves the caller free to emit the refusal in its place.
bool QueryEmitter::TryEmitDefaultInitialization(CodeWriter& writer,
                                                const std::string& table_c_name,
                                                const std::string& row,
                                                const std::string& column_c_name,
                                                const ColumnDef& column) {
  const std::string& text = *column.DefaultValue();
  const std::string field = row + "." + column_c_name;
  if (NameCompare::ToUpper(text) == "NULL") {
    if (column.NotNull()) return false;
    writer.Line("quil_" + table_c_name + "_set_null_" + column_c_name + "(&" + row + ");");
    return true;
  }
  if (column.Type() == QuillType::VarBinary) return false;
  if (column.Type() == QuillType::Char && column.ArrayLength() > 1) {
    // Cut to the field; no NUL is stored when the text fills it.
    const std::string quoted = QuoteCString(text);
    writer.Line("(void)memset(" + field + ", 0, sizeof(" + field + "));");
    // The `- 1` leaves out the literal's own NUL. For a field of 4, "ab" copies two bytes over the
    // zeros and "abcdef" copies four.
    writer.Line("(void)memcpy(" + field + ", " + quoted + ", sizeof(" + quoted + ") - 1 < sizeof(" +
                field + ") ? sizeof(" + quoted + ") - 1 : sizeof(" + field + "));");
    return true;
  }
  const std::string ctype = CType(column.Type());
  if (column.Type() == QuillType::Char) {
    // A plain char is an array of one: its element 0 takes the code or
    // the one character.
    std::string value;
    // The number test comes first, so a DEFAULT of 65 stores the code 65, and a single digit such
    // as 7 stores the code 7, not the character '7'.
    if (LooksLikeIntegerLiteral(text)) {
      value = "(char)(" + CanonicalInteger(text) + ")";
    } else if (text.size() == 1) {
      value = "'" + EscapeCChar(text[0]) + "'";
    } else {
      return false;
    }
    writer.Line(field + "[0] = " + value + ";");
    return true;
  }
  const std::string scalar = BuildScalarDefaultExpr(column, text);
  if (column.ArrayLength() > 0) {
    const std::string index = "_i_" + column_c_name;
    // Every element gets the same DEFAULT. The loop's closing brace is written when `loop` goes
    // out of scope at the return below.
    auto loop = writer.For("int " + index + " = 0; " + index + " < " +
                           std::to_string(column.ArrayLength()) + "; " + index + "++");
    writer.Line(field + "[" + index + "] = (" + ctype + ")(" + scalar + ");");
    return true;
  }
  writer.Line(field + " = (" + ctype + ")(" + scalar + ");");
  return true;
}

// Only Bool columns have the words TRUE and FALSE translated. Integers are brought to canonical
// form, and text for floating columns goes into the C source as written.
std::string QueryEmitter::BuildScalarDefaultExpr(const ColumnDef& column, const std::string& text) {
  const std::string upper = NameCompare::ToUpper(text);
  if (column.Type() == QuillType::Bool && (upper == "TRUE" || upper == "FALSE")) {
    return upper == "TRUE" ? "true" : "false";
  }
  if (QuillTypeExtensions::IsIntegral(column.Type()) || column.Type() == QuillType::Bool) {
    return CanonicalInteger(text);
  }
  return text;
}

bool QueryEmitter::LooksLikeIntegerLiteral(std::string_view text) {
  if (text.empty()) return false;
  const char first = text.front();
  return (first >= '0' && first <= '9') || first == '-' || first == '+';
}

std::string QueryEmitter::QuoteCString(std::string_view text) { return CStringLiteral::Write(text); }

// The two quote characters swap roles between C strings and character literals: the apostrophe
// needs a backslash here and the double quote does not, so both are handled before the string
// writer is asked.
std::string QueryEmitter::EscapeCChar(char c) {
  if (c == '\'') return "\\'";
  if (c == '"') return "\"";
  // The string writer escapes the rest (backslash, question mark, control
  // bytes as octal) the way a character literal reads them too.
  const std::string quoted = CStringLiteral::Write(std::string_view(&c, 1));
  // Drops the enclosing double quotes of the string literal and keeps the one character or its
  // escape sequence.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace quillmark
