// Index keys built from the values a query binds: equality prefixes and the
// bound keys of range scans. The bytes come from the index's own per-column
// key operations; a bound value is first brought to the key column's type
// and width, so that the scan covers every row the WHERE condition can
// accept, and the WHERE condition still decides row by row.
#include <algorithm>
#include <cstdint>
#include <string>

#include "core/emit/c_name_helper.h"
#include "core/emit/c_unsigned_literal.h"
#include "core/emit/invalid_operation_error.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/expr_translator.h"
#include "emit/queries/query_emitter.h"
#include "emit/tables/index_emitter.h"

namespace quillmark {
namespace {

enum class KeySide { Equal, Lower, Upper };

// The range of an integer (or bool) key column: its limits as C integer
// texts, its least value and one past its greatest as exact doubles.
struct KeyRange {
  std::string min;
  std::string max;
  std::string min_double;
  std::string limit_double;
  bool is_unsigned;
  bool wide;  // 64 bits: not every value has its own double
};

KeyRange RangeOf(QuillType type) {
  if (!QuillTypeExtensions::IsIntegral(type) && type != QuillType::Bool) {
    throw InvalidOperationError("Column type " + std::string(QuillTypeExtensions::Name(type)) +
                                " is not an integer key.");
  }
  const QuillTypeExtensions::IntegerRange range = QuillTypeExtensions::IntegerRangeOf(type);
  const std::string min = std::to_string(range.min);
  // C has no negative literals, and the negated greatest int32 or int64 is
  // of a wider type or none: the least value is an expression.
  const bool least_of_type = range.min < 0 && QuillTypeExtensions::ByteSize(type) >= 4;
  // Past the greatest int64 a literal is unsigned; 2^64 itself is no
  // uint64.
  const bool unsigned_max = range.max > static_cast<uint64_t>(INT64_MAX);
  return {least_of_type ? "(" + std::to_string(range.min + 1) + " - 1)" : min,
          std::to_string(range.max) + (unsigned_max ? "U" : ""),
          min + ".0",
          range.max == UINT64_MAX ? "18446744073709551616.0" : std::to_string(range.max + 1) + ".0",
          range.min == 0,
          QuillTypeExtensions::ByteSize(type) == 8};
}

constexpr const char* kFloatMax = "3.40282346638528859812e+38";
// Doubles from 2^53 on are spaced wider than 1: a 64-bit integer column
// compared with such a value is compared after its own rounding.
constexpr const char* kExactDoubleLimit = "9007199254740992.0";

// The variables of one key under construction.
struct KeyVars {
  std::string key;
  std::string none;
  std::string has;
  std::string inclusive;
  std::string length;
  // The length when the bound component is dropped: the prefix and, for a
  // nullable column, its flag byte 0, which admits every value but no NULL.
  int64_t dropped_length = 0;
  // The statement that fails the query when a value's arithmetic leaves
  // 64 bits, as it would in a WHERE tested row by row.
  std::string overflow_failure = "return QUIL_ERR_CONSTRAINT;";
};

std::string OverflowFailure(const QueryPlan& plan, const std::string& param_prefix) {
  if (param_prefix == "iter->" && SelectIteratorLayout::HasFailedFlag(plan)) {
    return "{ iter->_failed = true; return QUIL_ERR_CONSTRAINT; }";
  }
  return "return QUIL_ERR_CONSTRAINT;";
}

std::string DropBound(const KeyVars& vars) {
  if (vars.dropped_length == 0) return vars.has + " = false;";
  return "{ " + vars.length + " = " + CUnsignedLiteral::Write(vars.dropped_length) + "; " + vars.inclusive +
         " = true; }";
}

// Opens the chain of tests of one value: NULL values match no key.
void TestGuard(CodeWriter& w, const TranslatedValue& value, const KeyVars& vars,
               std::string& chain) {
  if (!value.Overflow.empty()) w.Line("if (" + value.Overflow + ") " + vars.overflow_failure);
  if (value.Valid.IsAlways()) return;
  w.Line("if (!(" + value.Valid.Expr + ")) " + vars.none + " = true;");
  chain = "else ";
}

void EmitIntegerValue(CodeWriter& w, const ColumnDef& column, const TranslatedValue& value,
                      KeySide side, const KeyVars& vars, const std::string& target) {
  const KeyRange range = RangeOf(column.Type());
  const std::string work(column.Type() == QuillType::Bool
                             ? std::string_view("uint8_t")
                             : QuillTypeExtensions::ToCTypeName(column.Type()));
  const std::string ctype(QuillTypeExtensions::ToCTypeName(column.Type()));
  const std::string below_action =
      side == KeySide::Lower ? DropBound(vars) : vars.none + " = true;";
  const std::string above_action =
      side == KeySide::Upper ? DropBound(vars) : vars.none + " = true;";
  std::string chain;
  if (value.Kind == OperandKind::Float) {
    w.Line("double _v = (double)(" + value.Text + ");");
    TestGuard(w, value, vars, chain);
    w.Line(chain + "if (_v != _v) " + vars.none + " = true;");
    if (range.wide && side != KeySide::Equal) {
      w.Line("else if (_v <= -" + std::string(kExactDoubleLimit) + " || _v >= " +
             kExactDoubleLimit + ") " + DropBound(vars));
    }
    w.Line(std::string("else if (_v < ") + range.min_double + ") " + below_action);
    w.Line(std::string("else if (_v >= ") + range.limit_double + ") " + above_action);
    w.Line("else");
    w.OpenBlock("");
    w.Line(work + " _t = (" + work + ")_v;");
    {
      // A fraction: the nearest integer inside the range, made inclusive.
      auto fraction = w.If("(double)_t != _v");
      if (side == KeySide::Equal) {
        w.Line(vars.none + " = true;");
      } else {
        const bool lower = side == KeySide::Lower;
        w.Line(vars.inclusive + " = true;");
        auto away = w.If(lower ? "_v > 0.0" : "_v < 0.0");
        const std::string edge = lower ? range.max : range.min;
        w.Line("if (_t == " + edge + ") " + vars.none + " = true;");
        w.Line("else _t = (" + work + ")(_t " + (lower ? "+" : "-") + " 1);");
      }
    }
    w.Line(target + " = (" + ctype + ")_t;");
    w.CloseBlock("");
    return;
  }
  if (value.Kind != OperandKind::Integer) {
    throw InvalidOperationError("Column '" + column.Name() + "' is bound to a non-numeric value.");
  }
  std::string below;
  std::string above;
  const bool from_unsigned = value.Unsigned64;
  w.Line(std::string(from_unsigned ? "uint64_t" : "int64_t") + " _v = (" +
         (from_unsigned ? "uint64_t" : "int64_t") + ")(" + value.Text + ");");
  if (!from_unsigned) {
    if (range.is_unsigned) {
      below = "_v < 0";
    } else if (column.Type() != QuillType::Int64) {
      below = std::string("_v < ") + range.min;
    }
    if (!range.wide) above = std::string("_v > ") + range.max;
  } else if (column.Type() != QuillType::UInt64) {
    above = std::string("_v > ") + (range.wide ? "9223372036854775807" : range.max) + "U";
  }
  TestGuard(w, value, vars, chain);
  if (!below.empty()) {
    w.Line(chain + "if (" + below + ") " + below_action);
    chain = "else ";
  }
  if (!above.empty()) {
    w.Line(chain + "if (" + above + ") " + above_action);
    chain = "else ";
  }
  w.Line(chain + target + " = (" + ctype + ")_v;");
}

void EmitFloatValue(CodeWriter& w, const ColumnDef& column, const TranslatedValue& value,
                    KeySide side, const KeyVars& vars, const std::string& target) {
  if (value.Kind != OperandKind::Float && value.Kind != OperandKind::Integer) {
    throw InvalidOperationError("Column '" + column.Name() + "' is bound to a non-numeric value.");
  }
  w.Line("double _v = (double)(" + value.Text + ");");
  std::string chain;
  TestGuard(w, value, vars, chain);
  w.Line(chain + "if (_v != _v) " + vars.none + " = true;");
  if (column.Type() == QuillType::Double) {
    w.Line("else " + target + " = _v;");
    return;
  }
  const std::string max(kFloatMax);
  switch (side) {
    case KeySide::Equal:
      // Beyond the float range only the infinities have a float.
      w.Line("else if (_v > " + max + " || _v < -" + max + ") { if (_v - _v == 0.0) " +
             vars.none + " = true; else " + target + " = (float)_v; }");
      w.Line("else { " + target + " = (float)_v; if ((double)" + target + " != _v) " + vars.none +
             " = true; }");
      return;
    case KeySide::Lower:
      w.Line("else if (_v < -" + max + ") " + DropBound(vars));
      w.Line("else if (_v > " + max + ") { " + target + " = " + max + "f; " + vars.inclusive +
             " = true; }");
      break;
    case KeySide::Upper:
      w.Line("else if (_v > " + max + ") " + DropBound(vars));
      w.Line("else if (_v < -" + max + ") { " + target + " = -" + max + "f; " + vars.inclusive +
             " = true; }");
      break;
  }
  // No float lies strictly between a value and its nearest float, so the
  // rounded bound only has to include itself.
  w.Line("else { " + target + " = (float)_v; if ((double)" + target + " != _v) " +
         vars.inclusive + " = true; }");
}

// A char value up to its first NUL and at most the column's width, zero
// filled: the bytes the row holds for that text.
void EmitCharValue(CodeWriter& w, const ColumnDef& column, const TranslatedValue& value,
                   KeySide side, const KeyVars& vars, const std::string& target) {
  if (value.Kind != OperandKind::Text && value.Kind != OperandKind::Null) {
    throw InvalidOperationError("Column '" + column.Name() + "' is bound to a non-text value.");
  }
  const int64_t width = IndexEmitter::ElementCount(column);
  const int64_t source_width = value.Kind == OperandKind::Null ? 0 : std::stoll(value.Width);
  const int64_t copied = std::min(width, source_width);
  w.Line("size_t _i = 0U;");
  if (value.Kind == OperandKind::Null) {
    w.Line(vars.none + " = true;");
  } else {
    std::string chain;
    TestGuard(w, value, vars, chain);
    const bool cut_test = source_width > width && side != KeySide::Lower;
    if (copied > 0 || cut_test) w.Line("const char *_s = " + value.Text + ";");
    if (copied > 0) {
      w.Line("for (; _i < " + CUnsignedLiteral::Write(copied) + " && _s[_i] != '\\0'; ++_i) " + target +
             "[_i] = _s[_i];");
    }
    if (cut_test) {
      // A longer text was cut: it equals no stored text, and it is above
      // the stored text it was cut to.
      const std::string cut = "_i == " + CUnsignedLiteral::Write(width) + " && _s[_i] != '\\0'";
      w.Line("if (" + cut + ") " +
             (side == KeySide::Equal ? vars.none : vars.inclusive) + " = true;");
    }
  }
  w.Line("for (; _i < " + CUnsignedLiteral::Write(width) + "; ++_i) " + target + "[_i] = '\\0';");
}

// The column's value, converted, in the local _key_<tag>; returns the
// local as a pointer to its elements.
std::string EmitBoundValue(CodeWriter& w, const ColumnDef& column, const TranslatedValue& value,
                           KeySide side, const KeyVars& vars, const std::string& tag) {
  const std::string local = "_key_" + tag;
  const std::string ctype(QuillTypeExtensions::ToCTypeName(column.Type()));
  const bool is_char = column.Type() == QuillType::Char;
  if (column.Type() == QuillType::VarBinary || (!is_char && column.ArrayLength() > 0)) {
    throw InvalidOperationError("Column '" + column.Name() +
                                "' holds an array and cannot be bound to a key.");
  }
  if (is_char) {
    w.Line("char " + local + "[" + CUnsignedLiteral::Write(IndexEmitter::ElementCount(column)) + "];");
  } else {
    w.Line(ctype + " " + local + " = 0;");
  }
  w.OpenBlock("");
  if (value.Kind == OperandKind::Null && !is_char) {
    w.Line(vars.none + " = true;");
  } else if (is_char) {
    EmitCharValue(w, column, value, side, vars, local);
  } else if (column.Type() == QuillType::Float || column.Type() == QuillType::Double) {
    EmitFloatValue(w, column, value, side, vars, local);
  } else {
    EmitIntegerValue(w, column, value, side, vars, local);
  }
  w.CloseBlock("");
  return is_char ? local : "&" + local;
}

// The converted value, then the whole component through the index's key
// operations.
void EmitComponent(CodeWriter& w, const ColumnDef& column, const TranslatedValue& value,
                   const std::string& null_text, KeySide side, const KeyVars& vars,
                   const std::string& tag, int64_t offset) {
  const std::string source = EmitBoundValue(w, column, value, side, vars, tag);
  IndexEmitter::EmitComponent(w, column, source, null_text, vars.key, offset);
}

const ColumnDef& BoundColumn(const TableDef& table, const std::string& name) {
  const ColumnDef* column = table.FindColumn(name);
  if (column == nullptr) {
    throw InvalidOperationError("Key column '" + name + "' is not a column of table '" +
                                table.Name() + "'.");
  }
  return *column;
}

// Writes the key of the bindings and, when bound is given, one more
// component for it on its side.
KeyVars EmitKey(CodeWriter& w, const TableDef& table, const std::vector<AccessBinding>& bindings,
                const AccessRangeBound* bound, KeySide side, const RowVarMap& row_vars,
                const std::string& param_prefix, const QueryPlan& plan, QueryHelpers& helpers,
                const std::string& key, const std::string& tag_base) {
  if (bindings.empty() && bound == nullptr) {
    throw InvalidOperationError("An index key needs at least one bound column.");
  }
  std::vector<const ColumnDef*> columns;
  for (const auto& binding : bindings) columns.push_back(&BoundColumn(table, binding.Column));
  const int64_t prefix = IndexEmitter::GetSerializedKeySize(columns);
  if (bound != nullptr) columns.push_back(&BoundColumn(table, bound->Column));
  const int64_t size = IndexEmitter::GetSerializedKeySize(columns);
  KeyVars vars{key, key + "_none", key + "_has", key + "_inclusive", key + "_len", 0};
  vars.overflow_failure = OverflowFailure(plan, param_prefix);
  w.Line("uint8_t " + key + "[" + CUnsignedLiteral::Write(size) + "];");
  w.Line("bool " + vars.none + " = false;");
  if (bound != nullptr) {
    vars.dropped_length = prefix + (columns.back()->NotNull() ? 0 : 1);
    w.Line("bool " + vars.has + " = true;");
    w.Line(std::string("bool ") + vars.inclusive + " = " + (bound->Inclusive ? "true" : "false") +
           ";");
    w.Line("uint32_t " + vars.length + " = " + CUnsignedLiteral::Write(size) + ";");
  }
  const ExprTranslator translator(plan, row_vars, param_prefix, helpers);
  int64_t offset = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    const bool is_bound = i == bindings.size();
    const ExprPtr& value_expr = is_bound ? bound->Value : bindings[i].Value;
    EmitComponent(w, *columns[i], translator.Value(value_expr),
                  QueryEmitter::BuildBindingNullExpr(value_expr, row_vars, plan.Accesses),
                  is_bound ? side : KeySide::Equal, vars, tag_base + "_" + std::to_string(i),
                  offset);
    offset += IndexEmitter::GetSerializedByteCount(*columns[i]);
  }
  return vars;
}

}  // namespace

int64_t QueryEmitter::GetSerializedByteCount(const ColumnDef& column) {
  return IndexEmitter::GetSerializedByteCount(column);
}

int64_t QueryEmitter::GetSerializedKeySize(const std::vector<const ColumnDef*>& columns) {
  return IndexEmitter::GetSerializedKeySize(columns);
}

PrefixKey QueryEmitter::EmitCompositeKeyBuild(CodeWriter& writer, const TableDef& table,
                                              const std::vector<AccessBinding>& bindings,
                                              const RowVarMap& row_vars,
                                              const std::string& param_prefix,
                                              const QueryPlan& plan, QueryHelpers& helpers,
                                              const std::string& key,
                                              const std::string& tag_base) {
  const KeyVars vars = EmitKey(writer, table, bindings, nullptr, KeySide::Equal, row_vars,
                               param_prefix, plan, helpers, key, tag_base);
  std::vector<const ColumnDef*> columns;
  for (const auto& binding : bindings) columns.push_back(&BoundColumn(table, binding.Column));
  const int64_t size = GetSerializedKeySize(columns);
  return {key, CUnsignedLiteral::Write(size), size, vars.none};
}

RangeKeys QueryEmitter::EmitRangeKeyBuild(CodeWriter& writer, const TableAccess& access,
                                          const RowVarMap& row_vars,
                                          const std::string& param_prefix, const QueryPlan& plan,
                                          QueryHelpers& helpers) {
  RangeKeys keys;
  const TableDef& table = *access.Table;
  const AccessRangeBound* any = access.LowerBound ? &*access.LowerBound
                                : access.UpperBound ? &*access.UpperBound
                                                    : nullptr;
  if (any == nullptr) throw InvalidOperationError("A range access has no bound.");
  std::vector<std::string> none;
  for (const KeySide side : {KeySide::Lower, KeySide::Upper}) {
    const bool lower = side == KeySide::Lower;
    const auto& bound = lower ? access.LowerBound : access.UpperBound;
    const std::string tag = lower ? "range_lower" : "range_upper";
    const std::string key = "_" + tag + "_key";
    std::string* texts[4] = {lower ? &keys.LowerKey : &keys.UpperKey,
                             lower ? &keys.LowerLength : &keys.UpperLength,
                             lower ? &keys.LowerInclusive : &keys.UpperInclusive,
                             lower ? &keys.HasLower : &keys.HasUpper};
    if (bound) {
      const KeyVars vars = EmitKey(writer, table, access.Bindings, &*bound, side, row_vars,
                                   param_prefix, plan, helpers, key, tag);
      *texts[0] = key;
      *texts[1] = vars.length;
      *texts[2] = vars.inclusive;
      *texts[3] = vars.has;
      none.push_back(vars.none);
      continue;
    }
    // A missing side still ends at the equality prefix and, for a
    // nullable column, before its NULL entries.
    const ColumnDef& column = BoundColumn(table, any->Column);
    std::vector<const ColumnDef*> columns;
    for (const auto& binding : access.Bindings) {
      columns.push_back(&BoundColumn(table, binding.Column));
    }
    const int64_t prefix = GetSerializedKeySize(columns);
    const int64_t length = prefix + (column.NotNull() ? 0 : 1);
    if (length == 0) continue;
    if (prefix > 0) {
      const KeyVars vars = EmitKey(writer, table, access.Bindings, nullptr, KeySide::Equal,
                                   row_vars, param_prefix, plan, helpers, key, tag);
      none.push_back(vars.none);
    }
    *texts[0] = key;
    if (!column.NotNull()) {
      // The prefix, then the flag byte of a present value.
      *texts[0] = key + "_flag";
      writer.Line("uint8_t " + *texts[0] + "[" + CUnsignedLiteral::Write(length) + "];");
      if (prefix > 0) writer.Line("(void)memcpy(" + *texts[0] + ", " + key + ", " + CUnsignedLiteral::Write(prefix) + ");");
      writer.Line(*texts[0] + "[" + std::to_string(prefix) + "] = 0U;");
    }
    *texts[1] = CUnsignedLiteral::Write(length);
    *texts[2] = "true";
    *texts[3] = "true";
  }
  keys.NoRows = none.size() == 1 ? none[0] : "(" + none[0] + " || " + none[1] + ")";
  return keys;
}

LookupArgs QueryEmitter::EmitLookupArgumentBuild(CodeWriter& writer, const TableAccess& access,
                                                 const RowVarMap& row_vars,
                                                 const std::string& param_prefix,
                                                 const QueryPlan& plan, QueryHelpers& helpers) {
  if (access.Bindings.empty()) throw InvalidOperationError("A lookup has no bound column.");
  KeyVars vars{"", "_lookup_none", "", "", "", 0};
  vars.overflow_failure = OverflowFailure(plan, param_prefix);
  writer.Line("bool " + vars.none + " = false;");
  const ExprTranslator translator(plan, row_vars, param_prefix, helpers);
  for (size_t i = 0; i < access.Bindings.size(); ++i) {
    const AccessBinding& binding = access.Bindings[i];
    // A NULL value equals nothing, so the flag argument is always false.
    EmitBoundValue(writer, BoundColumn(*access.Table, binding.Column),
                   translator.Value(binding.Value), KeySide::Equal, vars,
                   "lookup_" + std::to_string(i));
  }
  return {BuildAccessArgumentList(access), vars.none};
}

std::string QueryEmitter::BuildAccessArgumentList(const TableAccess& access) {
  std::string list;
  for (size_t i = 0; i < access.Bindings.size(); ++i) {
    const ColumnDef& column = BoundColumn(*access.Table, access.Bindings[i].Column);
    if (!list.empty()) list += ", ";
    list += "_key_lookup_" + std::to_string(i);
    if (!column.NotNull()) list += ", false";
  }
  return list;
}

std::string QueryEmitter::BuildBindingLengthExpr(const ExprPtr& value, const RowVarMap& row_vars,
                                                 const std::string& param_prefix,
                                                 const std::vector<TableAccess>& accesses) {
  if (const auto* alias = value->As<AliasExpr>()) {
    return BuildBindingLengthExpr(alias->Expr, row_vars, param_prefix, accesses);
  }
  if (const auto* parameter = value->As<QueryParamExpr>()) {
    return param_prefix + CNameHelper::CName(parameter->Name) + "_len";
  }
  if (const auto* column = value->As<ColumnRefExpr>()) {
    return ResolveColumnRowVar(*column, row_vars, accesses) + "." +
           CNameHelper::CName(column->Column) + "_len";
  }
  return "0U";
}

std::string QueryEmitter::BuildBindingNullExpr(const ExprPtr& value, const RowVarMap& row_vars,
                                               const std::vector<TableAccess>& accesses) {
  if (const auto* alias = value->As<AliasExpr>()) {
    return BuildBindingNullExpr(alias->Expr, row_vars, accesses);
  }
  if (const auto* literal = value->As<LiteralExpr>()) {
    return NameCompare::ToUpper(literal->Text) == "NULL" ? "true" : "false";
  }
  if (const auto* column = value->As<ColumnRefExpr>()) {
    return BuildColumnNullExpr(*column, row_vars, accesses);
  }
  return "false";
}

}  // namespace quillmark
