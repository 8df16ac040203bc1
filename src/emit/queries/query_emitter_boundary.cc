/*
 * Writes the C text that declares, fills and compares copies of key values held in an iterator, so
 * that a later row can be tested against an earlier one. Fields, assignments and comparisons
 * choose their form by the same column predicates and share the _len and _null suffixes, so a
 * change to one form has to reach all three. The ascending order is numbers, then NaN, then NULL,
 * with equal NaNs and equal NULLs, and the inequality test follows the same notion of equality.
 * Multi-key comparisons are chains of statements tied by an "equal so far" flag: each acts only
 * while the flag is true, so they have to be written in key order. The multi-pass pipelines save
 * the last row handed out and then let a rescan pass only rows that come after it.
 */
#include <string>

#include "core/emit/c_name_helper.h"
#include "core/model/quill_type_extensions.h"
#include "emit/layout/key_copy_layout.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

std::string CType(const ColumnDef& column) {
  return std::string(QuillTypeExtensions::ToCTypeName(column.Type()));
}

std::string Count(const ColumnDef& column) { return std::to_string(column.ArrayLength()) + "U"; }

bool IsVariableLength(const ColumnDef& column) { return column.Type() == QuillType::VarBinary; }

// The sign of two float values that are not NULL, in the order of the index
// key encoding: every NaN after every number and equal to every other NaN;
// -0.0 and +0.0 already compare equal with < and >.
std::string FloatSign(const std::string& a, const std::string& b) {
  // A value equals itself unless it is NaN, so the self-comparisons pick out NaN without a library
  // call. NaN against 1.0 gives 1, 1.0 against NaN gives -1, and two NaNs give 0.
  return "((" + a + " == " + a + ") ? ((" + b + " == " + b + ") ? ((" + a + " < " + b +
         ") ? -1 : ((" + a + " > " + b + ") ? 1 : 0)) : -1) : ((" + b + " == " + b +
         ") ? 1 : 0))";
}

// Statements that leave the sign of two values that are not NULL in the int
// variable sign; declare writes its declaration where the value is first
// known, otherwise the caller has declared it.
std::string ValueSign(const ColumnDef& column, const std::string& a, const std::string& b,
                      const std::string& sign, bool declare) {
  const std::string set = (declare ? "int " : "") + sign + " = ";
  if (IsVariableLength(column)) {
    const std::string alen = a + "_len";
    const std::string blen = b + "_len";
    // Compares the common length first and lets the longer value come after on a tie: bytes 1,2
    // against 1,2,0 compare two bytes as equal, then 2 < 3 gives -1. The helper variable _bm needs
    // an enclosing block, which the callers' if provides.
    return "uint64_t _bm = " + alen + " < " + blen + " ? " + alen + " : " + blen + "; " + set +
           "memcmp(" + a + ", " + b + ", (size_t)_bm); if (" + sign + " == 0) { " + sign +
           " = (" + alen + " > " + blen + ") ? 1 : ((" + alen + " < " + blen +
           ") ? -1 : 0); }";
  }
  if (QueryEmitter::IsByteLexArray(column)) {
    // memcmp promises only the sign of its result, not its size, so callers may test the sign
    // variable against 0 but not against 1 or -1.
    return set + "memcmp(" + a + ", " + b + ", " + QueryEmitter::ArrayByteSize(column) + ");";
  }
  // An array whose elements are all equal never assigns the sign, so it has to start at 0. When
  // the caller declares the variable, KeySign has already set it to 0.
  const std::string start = declare ? "int " + sign + " = 0; " : "";
  const std::string loop = "for (size_t _i = 0; _i < " + Count(column) + "; ++_i) { ";
  if (QueryEmitter::IsFixedArray(column) && QuillTypeExtensions::IsFloating(column.Type())) {
    // Stops at the first element that differs; NaN elements take their place in the order just as
    // scalar ones do.
    return start + loop + sign + " = " + FloatSign(a + "[_i]", b + "[_i]") + "; if (" + sign +
           " != 0) { break; } }";
  }
  if (QueryEmitter::IsFixedArray(column)) {
    // Compares element by element because the bytes of a wider integer need not sort like its
    // value: on a little-endian machine 256 is stored as 00 01 and 1 as 01 00, so memcmp would put
    // 256 first.
    return start + loop + "if (" + a + "[_i] < " + b + "[_i]) { " + sign + " = -1; break; } if (" +
           a + "[_i] > " + b + "[_i]) { " + sign + " = 1; break; } }";
  }
  if (QuillTypeExtensions::IsFloating(column.Type())) return set + FloatSign(a, b) + ";";
  return set + "(" + a + " < " + b + ") ? -1 : ((" + a + " > " + b + ") ? 1 : 0);";
}

// The sign of two key values, NULL after every value and equal to every
// NULL; the stored bytes of a NULL value are never read.
std::string KeySign(const ColumnDef& column, const std::string& a, const std::string& b,
                    const std::string& a_null, const std::string& b_null,
                    const std::string& sign) {
  if (!QueryEmitter::IsNullableKey(column)) return ValueSign(column, a, b, sign, true);
  // With a NULL on either side the two flags alone give the sign: NULL against a value is 1 - 0 =
  // 1, the reverse is -1, and two NULLs are 0. The else branch assigns the sign without declaring
  // it, since a declaration there would hide the outer variable.
  return "int " + sign + " = 0; if ((" + a_null + ") || (" + b_null + ")) { " + sign + " = ((" +
         a_null + ") ? 1 : 0) - ((" + b_null + ") ? 1 : 0); } else { " +
         ValueSign(column, a, b, sign, false) + " }";
}

// Integer and bool scalars that cannot be NULL compare with the plain
// operators; every other key goes through a sign.
bool PlainScalar(const ColumnDef& column) {
  // Floats are left out because NaN answers false to both < and >, which the plain form would take
  // for a tie with every number.
  return !QueryEmitter::IsNullableKey(column) && !IsVariableLength(column) &&
         !QueryEmitter::IsFixedArray(column) && !QuillTypeExtensions::IsFloating(column.Type());
}

}  // namespace

bool QueryEmitter::IsFixedArray(const ColumnDef& column) {
  // An array of length 1 is still an array in C and needs memcpy and indexing. For VarBinary the
  // length is only the capacity, so it is handled separately.
  return column.ArrayLength() >= 1 && column.Type() != QuillType::VarBinary;
}

bool QueryEmitter::IsByteLexArray(const ColumnDef& column) {
  if (!IsFixedArray(column)) return false;
  const QuillType type = column.Type();
  // Holds for one-byte elements whose order is that of unsigned bytes, which is how memcmp
  // compares. A signed byte would break this: -1 is stored as 0xFF and would sort after 1.
  return type == QuillType::UInt8 || type == QuillType::Bool || type == QuillType::Char;
}

bool QueryEmitter::IsNullableKey(const ColumnDef& column) {
  // Decides whether a _null field exists. Declaration, assignment and comparison all ask here, so
  // that none of them names a flag that was not declared.
  return KeyCopyLayout::IsNullable(column);
}

std::string QueryEmitter::ArrayByteSize(const ColumnDef& column) {
  // Gives C text, not a number: 16 one-byte elements become 16U, while 4 wider ones become 4U
  // times the sizeof of their C type.
  if (QuillTypeExtensions::ByteSize(column.Type()) == 1) return Count(column);
  return "(" + Count(column) + " * sizeof(" + CType(column) + "))";
}

std::string QueryEmitter::BoundarySizeExpr(const ColumnDef& column) {
  // The iterator layouts size their copies with the same term.
  return KeyCopyLayout::Term(column).text;
}

void QueryEmitter::EmitBoundaryField(CodeWriter& writer, const std::string& prefix,
                                     const ColumnDef& column, const std::string& name) {
  EmitBoundaryField(writer, prefix, column, name, CType(column));
}

// The given C type replaces only that of a scalar; arrays and variable-length values keep the type
// of the column.
void QueryEmitter::EmitBoundaryField(CodeWriter& writer, const std::string& prefix,
                                     const ColumnDef& column, const std::string& name,
                                     const std::string& c_type) {
  const std::string field = prefix + name;
  if (IsVariableLength(column)) {
    // The length says how many of the bytes in the array below are in use.
    writer.Line("uint64_t " + field + "_len;");
    writer.Line("uint8_t  " + field + "[" + std::to_string(column.ArrayLength()) + "];");
  } else if (IsFixedArray(column)) {
    writer.Line(CType(column) + " " + field + "[" + std::to_string(column.ArrayLength()) + "];");
  } else {
    writer.Line(c_type + " " + field + ";");
  }
  if (IsNullableKey(column)) writer.Line("bool " + field + "_null;");
}

// Fills the fields that EmitBoundaryField declares for the same prefix and name. The source is an
// expression to which _len can be appended when the column is variable-length.
void QueryEmitter::EmitBoundaryAssign(CodeWriter& writer, const std::string& target,
                                      const std::string& prefix, const ColumnDef& column,
                                      const std::string& name, const std::string& source,
                                      const std::string& source_null) {
  const std::string dst = target + prefix + name;
  if (IsVariableLength(column)) {
    writer.Line(dst + "_len = " + source + "_len;");
    // Copies only the bytes in use. Bytes left from a longer earlier value stay behind, which does
    // no harm because comparisons stop at the stored length.
    writer.Line("(void)memcpy(" + dst + ", " + source + ", " + source + "_len);");
  } else if (IsFixedArray(column)) {
    writer.Line("(void)memcpy(" + dst + ", " + source + ", " + ArrayByteSize(column) + ");");
  } else {
    writer.Line(dst + " = " + source + ";");
  }
  // The value is copied whether or not it is NULL; this flag makes later comparisons ignore it.
  if (IsNullableKey(column)) writer.Line(dst + "_null = (" + source_null + ") ? true : false;");
}

void QueryEmitter::EmitSameAsStored(CodeWriter& writer,
                                    const std::vector<const ColumnDef*>& columns,
                                    const TableDef& table, const std::string& row,
                                    const std::string& prefix, const std::string& flag,
                                    QueryHelpers& helpers) {
  // Without columns the flag stays true, so all rows then count as the same.
  writer.Line("bool " + flag + " = true;");
  for (const ColumnDef* column : columns) {
    const std::string c = CNameHelper::CName(column->Name());
    const std::string stored = "iter->" + prefix + c;
    // Here row names a pointer, hence "->" for the fields and "*" for the NULL test, which takes
    // the address of a row.
    const std::string differs = BoundaryNotEqualExpr(
        *column, row + "->" + c, stored, RowKeyNullExpr(table, *column, "*" + row),
        BoundaryNullExpr(stored, *column), helpers);
    // Once the flag is false the && skips the remaining comparisons.
    const auto differ = writer.If(flag + " && " + differs);
    writer.Line(flag + " = false;");
  }
}

// The counterpart of EmitSameAsStored: given the same columns and prefix, it writes the fields
// which that test reads.
void QueryEmitter::EmitStoreAsStored(CodeWriter& writer,
                                     const std::vector<const ColumnDef*>& columns,
                                     const TableDef& table, const std::string& row,
                                     const std::string& prefix) {
  for (const ColumnDef* column : columns) {
    const std::string c = CNameHelper::CName(column->Name());
    EmitBoundaryAssign(writer, "iter->", prefix, *column, c, row + "->" + c,
                       RowKeyNullExpr(table, *column, "*" + row));
  }
}

std::string QueryEmitter::BoundaryNullExpr(const std::string& stored, const ColumnDef& column) {
  return IsNullableKey(column) ? stored + "_null" : "false";
}

std::string QueryEmitter::RowKeyNullExpr(const TableDef& table, const ColumnDef& column,
                                         const std::string& row) {
  // The literal "false" is compared as text by the aggregate emitter, so its spelling matters.
  if (!IsNullableKey(column)) return "false";
  // The parentheses let the caller pass a variable or a dereferenced pointer, giving &(outer) or
  // &(*_last).
  return "quil_" + CNameHelper::CName(table.Name()) + "_is_null_" +
         CNameHelper::CName(column.Name()) + "(&(" + row + "))";
}

std::string QueryEmitter::BoundaryNotEqualExpr(const ColumnDef& column, const std::string& a,
                                               const std::string& b, const std::string& a_null,
                                               const std::string& b_null,
                                               QueryHelpers& helpers) {
  std::string differ;
  if (IsVariableLength(column)) {
    // The lengths are compared first, so memcmp runs only when they are equal and one length
    // bounds the reads of both sides. The outer parentheses keep the || together when a caller
    // joins the result with &&.
    differ = "(" + a + "_len != " + b + "_len || memcmp(" + a + ", " + b + ", (size_t)" + a +
             "_len) != 0)";
  } else if (IsFixedArray(column) && QuillTypeExtensions::IsFloating(column.Type())) {
    // Byte inequality would split -0.0 from +0.0 and one NaN from another,
    // which the order takes for equal: a group would come out twice.
    const bool is_double = column.Type() == QuillType::Double;
    // The expression below calls a helper function, so its use is recorded here for the matching
    // element type.
    if (is_double) {
      helpers.UseDoubleKeyInequality();
    } else {
      helpers.UseFloatKeyInequality();
    }
    differ = std::string("quil_key_ne_") + (is_double ? "f64" : "f32") + "_(" + a + ", " + b +
             ", " + Count(column) + ")";
  } else if (IsFixedArray(column)) {
    // Integers have one representation per value, so bytes decide.
    differ = "memcmp(" + a + ", " + b + ", " + ArrayByteSize(column) + ") != 0";
  } else if (QuillTypeExtensions::IsFloating(column.Type())) {
    // If the left side is a number, plain != decides and is true against NaN. If it is NaN, the
    // values differ only when the right side is a number, so two NaNs are equal.
    differ = "((" + a + " == " + a + ") ? (" + a + " != " + b + ") : (" + b + " == " + b + "))";
  } else {
    differ = a + " != " + b;
  }
  if (!IsNullableKey(column)) return differ;
  // A NULL differs from every value but not from another NULL, and the value comparison is reached
  // only when neither side is NULL.
  return "((" + a_null + ") ? !(" + b_null + ") : ((" + b_null + ") || " + differ + "))";
}

// Sets past when the first value comes after the second in scan order and clears eq as soon as the
// key decides; a tie leaves both alone for the next key. It never sets past to false, so the
// caller has to start it that way. With keys x ascending and y descending and a boundary of (5,
// 8), row (5, 6) ties on x and is past on y, while row (4, 9) is settled by x as not past.
void QueryEmitter::EmitBoundaryPastCompare(CodeWriter& writer, const ColumnDef& column,
                                           const std::string& a, const std::string& b,
                                           const std::string& a_null, const std::string& b_null,
                                           bool descending, const std::string& past,
                                           const std::string& eq) {
  const std::string after = descending ? "<" : ">";
  const std::string before = descending ? ">" : "<";
  const std::string decide = "{ " + past + " = true; " + eq + " = false; }";
  if (PlainScalar(column)) {
    writer.Line("if (" + eq + ") { if (" + a + " " + after + " " + b + ") " + decide +
                " else if (" + a + " " + before + " " + b + ") { " + eq +
                " = false; } else { ; } }");
    return;
  }
  // Descending swaps the test of the sign and not the sign itself, so NULL, last in ascending
  // order, comes first in descending order. The braces keep _bc local, and the next key can
  // declare it again.
  writer.Line("if (" + eq + ") { " + KeySign(column, a, b, a_null, b_null, "_bc") + " if (_bc " +
              after + " 0) " + decide + " else if (_bc " + before + " 0) { " + eq +
              " = false; } else { ; } }");
}

// Sets res to whether the first value ranks before the second. Unlike the past comparison it
// writes res in both outcomes, but on a tie it leaves res and eq as they were, so a later key has
// to decide.
void QueryEmitter::EmitBoundaryRankCompare(CodeWriter& writer, const ColumnDef& column,
                                           const std::string& a, const std::string& b,
                                           const std::string& a_null, const std::string& b_null,
                                           bool descending, const std::string& res,
                                           const std::string& eq) {
  const std::string op = descending ? ">" : "<";
  if (PlainScalar(column)) {
    writer.Line("if (" + eq + ") { if (" + a + " != " + b + ") { " + res + " = (" + a + " " + op +
                " " + b + "); " + eq + " = false; } }");
    return;
  }
  writer.Line("if (" + eq + ") { " + KeySign(column, a, b, a_null, b_null, "_c") +
              " if (_c != 0) { " + res + " = _c " + op + " 0; " + eq + " = false; } }");
}

// The closing form of the rank comparison: it leaves no tie open. Equal values, such as 5 against
// 5, fail the strict test and give false, and eq is cleared either way.
void QueryEmitter::EmitBoundaryRankDecide(CodeWriter& writer, const ColumnDef& column,
                                          const std::string& a, const std::string& b,
                                          const std::string& a_null, const std::string& b_null,
                                          bool descending, const std::string& res,
                                          const std::string& eq) {
  const std::string op = descending ? ">" : "<";
  // This text also closes the brace of the "if (eq) {" that both callers below open.
  const std::string outcome = " { " + res + " = true; " + eq + " = false; } else { " + res +
                              " = false; " + eq + " = false; } }";
  if (PlainScalar(column)) {
    writer.Line("if (" + eq + ") { if (" + a + " " + op + " " + b + ")" + outcome);
    return;
  }
  writer.Line("if (" + eq + ") { " + KeySign(column, a, b, a_null, b_null, "_bc") + " if (_bc " +
              op + " 0)" + outcome);
}

// The multi-pass pipelines' boundary: the last row handed out, kept in the
// iterator so that each rescan takes only the rows after it.
void QueryEmitter::EmitBoundaryAssignment(CodeWriter& writer,
                                          const std::vector<OrderByItem>& order_by,
                                          const TableDef& table) {
  // Uses the same key list as EmitBoundaryComparison, so each field read there has been stored
  // here.
  for (const auto& key : OrderKeyColumns(order_by, table)) {
    const ColumnDef& column = *key.first;
    const std::string c = CNameHelper::CName(column.Name());
    EmitBoundaryAssign(writer, "iter->", "_boundary_", column, c, "_last->" + c,
                       RowKeyNullExpr(table, column, "*_last"));
  }
  if (const ColumnDef* pk = table.PrimaryKey()) {
    // The key is kept beside the order keys to tell apart rows that tie on all of them.
    writer.Line("iter->_boundary_pk = _last->" + CNameHelper::CName(pk->Name()) + ";");
  }
}

// Expects a _past variable that is already false and declares _beq itself, so it fits once into a
// block. Here row is a struct and not a pointer, hence the "." before the fields.
void QueryEmitter::EmitBoundaryComparison(CodeWriter& writer,
                                          const std::vector<OrderByItem>& order_by,
                                          const TableDef& table, const std::string& row) {
  writer.Line("bool _beq = true;");
  for (const auto& [column, descending] : OrderKeyColumns(order_by, table)) {
    const std::string c = CNameHelper::CName(column->Name());
    const std::string stored = "iter->_boundary_" + c;
    EmitBoundaryPastCompare(writer, *column, row + "." + c, stored,
                            RowKeyNullExpr(table, *column, row), BoundaryNullExpr(stored, *column),
                            descending, "_past", "_beq");
  }
  // The primary key settles every tie, ascending whatever the keys' order.
  if (const ColumnDef* pk = table.PrimaryKey()) {
    // The strict > keeps the boundary row itself out. With a boundary of key 5 and primary key 10,
    // row (5, 11) passes, (5, 10) does not, and (6, 1) has already passed on its key.
    writer.Line("if (_beq && " + row + "." + CNameHelper::CName(pk->Name()) +
                " > iter->_boundary_pk) { _past = true; }");
  }
}

}  // namespace quillmark
