#ifndef QUILLMARK_EMIT_QUERIES_QUERY_HELPERS_H_
#define QUILLMARK_EMIT_QUERIES_QUERY_HELPERS_H_

#include <string>

#include "core/emit/code_writer.h"

namespace quillmark {

// The file-local C helpers that translated expressions call. The
// translation marks what it used; the query's source writes exactly those
// in front of its functions (an unused static function fails -Werror),
// each behind a guard so that several queries in one file define it once.
class QueryHelpers {
 public:
  void UseLike() { like_ = true; }
  void UseTextCompare() { text_compare_ = true; }
  void UseFloatKeyInequality() { float_key_ne_ = true; }
  void UseDoubleKeyInequality() { double_key_ne_ = true; }
  void UseCharKeyCompare() { char_key_compare_ = true; }
  // The exact order of a 64-bit integer and a double: the signed or the
  // unsigned integer's helper.
  void UseIntegerDoubleCompare(bool is_unsigned) {
    (is_unsigned ? u64_f64_compare_ : i64_f64_compare_) = true;
  }
  // Integer arithmetic that may leave 64 bits: the code reports it with
  // QUIL_ERR_CONSTRAINT, which the function's documentation names.
  void UseCheckedArithmetic() { checked_arithmetic_ = true; }
  bool UsesCheckedArithmetic() const { return checked_arithmetic_; }
  // Marks every helper the other marked.
  void Add(const QueryHelpers& other);
  bool UsesLike() const { return like_; }
  bool UsesTextCompare() const { return text_compare_; }
  void Emit(CodeWriter& writer) const;

  // quil_like_match(pattern, pattern_len, value, value_len): "%" and "_",
  // byte-wise, no escape character; each operand ends at its length or at
  // a NUL byte, whichever comes first.
  static void EmitLikeHelper(CodeWriter& writer);
  // quil_text_cmp_(a, a_len, b, b_len): fixed-width text order, the
  // shorter text read as zero bytes, each ending at its first NUL.
  static void EmitTextCompareHelper(CodeWriter& writer);
  // quil_key_ne_f32_(a, b, n) and quil_key_ne_f64_(a, b, n): whether two
  // float or double key arrays differ in key order (NaN equal to NaN, -0.0
  // equal to +0.0), which byte inequality does not tell.
  static void EmitFloatKeyInequalityHelper(CodeWriter& writer, bool is_double);
  // quil_key_char_cmp_(a, a_len, b, b_len): two char keys of any declared
  // lengths in key order, the shorter read as zero bytes past its end; NUL
  // bytes compare like every other byte, as in the index key encoding.
  static void EmitCharKeyCompareHelper(CodeWriter& writer);
  // quil_cmp_i64_f64_(i, d) and quil_cmp_u64_f64_(u, d): -1, 0 or 1 as the
  // integer lies below, at or above the double, exactly (C would round the
  // integer to a double first, which from 2^53 on merges neighbours), and 2
  // when the double is NaN, which lies nowhere.
  static void EmitIntegerDoubleCompareHelper(CodeWriter& writer, bool is_unsigned);
  // The integer arithmetic of translated expressions, for the internal
  // header: static inline, so a file that calls none of them compiles
  // cleanly. quil_i64_<op>_(a, b) for add, sub, mul, div and mod computes
  // without undefined behaviour: 0 where the result leaves 64 bits or the
  // divisor is 0, and x % -1 is 0. quil_i64_<op>_overflows_(a, b) (not for
  // mod, which cannot) says whether the result leaves 64 bits; the checks
  // come before the operation, so no compiler extension is needed.
  static std::string IntegerArithmeticHelpers();
  // quil_null_bit_(bits, index), for the internal header: whether a row's
  // null bit is set, as the row's quil_<t>_is_null_<c> macro says. The query
  // code tests NULL through this call: a condition may test one column's
  // NULL both ways (`a BETWEEN 1 AND 9 AND a IS NULL`), and GCC at -O2 folds
  // two tests of one bit through the macro and warns, with no flag to turn
  // it off, that their 'or' is always 1.
  static std::string NullBitHelper();

 private:
  bool like_ = false;
  bool text_compare_ = false;
  bool float_key_ne_ = false;
  bool double_key_ne_ = false;
  bool char_key_compare_ = false;
  bool i64_f64_compare_ = false;
  bool u64_f64_compare_ = false;
  bool checked_arithmetic_ = false;
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_QUERY_HELPERS_H_
