/*
 * Writes the small C functions that generated query code calls for comparisons, LIKE and integer
 * arithmetic. Flags record which helpers a query needs; Add merges the flags of several queries
 * and Emit writes the text for those set. Each helper that Emit writes has its own preprocessor
 * guard, so its text may appear more than once in a translation unit. The arithmetic and null-bit
 * helpers are returned as strings without a guard, and Emit does not write them, so their caller
 * has to place them once.
 */
#include "emit/queries/query_helpers.h"

namespace quillmark {
namespace {

// Shortens a length to the text before the first NUL byte.
void EmitBoundedLength(CodeWriter& writer, const char* text, const char* length) {
  // The enclosing C function must declare n, which is overwritten here. The length is tested
  // before the byte is read, so text without a NUL is not read past its end, and a length of 0
  // reads nothing. A 10-byte field holding abc and then NULs gets length 3.
  writer.Line("n = 0U;");
  {
    const auto scan = writer.While(std::string("n < ") + length + " && " + text + "[n] != '\\0'");
    writer.Line("n++;");
  }
  writer.Line(std::string(length) + " = n;");
}

// Bytes a[0..a_len) and b[0..b_len) compared, the shorter read as zero
// bytes past its end: returns from the enclosing function.
void EmitZeroPaddedCompare(CodeWriter& writer) {
  {
    // Runs to the longer length, so "ab" equals "ab" followed by two zero bytes, while "ab"
    // against "abc" compares 0 with 'c' and gives -1. The enclosing function must declare i.
    const auto walk = writer.For("i = 0U; i < a_len || i < b_len; i++");
    // The cast to unsigned char makes bytes from 0x80 up sort after ASCII whether or not the
    // platform's char is signed.
    writer.Line("unsigned char ca = i < a_len ? (unsigned char)a[i] : 0U;");
    writer.Line("unsigned char cb = i < b_len ? (unsigned char)b[i] : 0U;");
    {
      const auto differ = writer.If("ca != cb");
      writer.Line("return ca < cb ? -1 : 1;");
    }
  }
  writer.Line("return 0;");
}

}  // namespace

// Flags are only ever switched on, so the order of merging does not matter and merging twice
// changes nothing. A new flag must be added here as well, or it is lost in the merge.
void QueryHelpers::Add(const QueryHelpers& other) {
  like_ = like_ || other.like_;
  text_compare_ = text_compare_ || other.text_compare_;
  float_key_ne_ = float_key_ne_ || other.float_key_ne_;
  double_key_ne_ = double_key_ne_ || other.double_key_ne_;
  char_key_compare_ = char_key_compare_ || other.char_key_compare_;
  i64_f64_compare_ = i64_f64_compare_ || other.i64_f64_compare_;
  u64_f64_compare_ = u64_f64_compare_ || other.u64_f64_compare_;
  checked_arithmetic_ = checked_arithmetic_ || other.checked_arithmetic_;
}

// No helper's text calls another's, so each can be written alone. The checked arithmetic flag
// produces nothing here.
void QueryHelpers::Emit(CodeWriter& writer) const {
  if (text_compare_) EmitTextCompareHelper(writer);
  if (like_) EmitLikeHelper(writer);
  if (float_key_ne_) EmitFloatKeyInequalityHelper(writer, false);
  if (double_key_ne_) EmitFloatKeyInequalityHelper(writer, true);
  if (char_key_compare_) EmitCharKeyCompareHelper(writer);
  if (i64_f64_compare_) EmitIntegerDoubleCompareHelper(writer, false);
  if (u64_f64_compare_) EmitIntegerDoubleCompareHelper(writer, true);
}

// Matches without recursion. For pattern a%b and value acbb, 'a' matches and the star is noted;
// 'c' fails against 'b', so the star takes it; the first 'b' matches but leaves value over, so the
// star takes that too; the last 'b' then ends both and the result is true.
void QueryHelpers::EmitLikeHelper(CodeWriter& writer) {
  writer.Line("#ifndef QUIL_LIKE_MATCH_DEFINED_");
  writer.Line("#define QUIL_LIKE_MATCH_DEFINED_");
  writer.Line(
      "static bool quil_like_match(const char *pattern, size_t pattern_len, const char *value, "
      "size_t value_len)");
  writer.OpenBlock("");
  writer.Line("size_t n;");
  writer.Line("size_t p = 0U;");
  writer.Line("size_t v = 0U;");
  writer.Line("size_t star_p = 0U;");
  writer.Line("size_t star_v = 0U;");
  writer.Line("bool starred = false;");
  EmitBoundedLength(writer, "pattern", "pattern_len");
  EmitBoundedLength(writer, "value", "value_len");
  // Only the last "%" needs remembering: on a mismatch it absorbs one more
  // byte of the value and the pattern resumes after it.
  {
    const auto walk = writer.While("v < value_len");
    {
      // Tested before the literal comparison, so a '%' in the value cannot use up the pattern's
      // wildcard as a plain byte. At first the star takes no bytes at all.
      const auto star = writer.If("p < pattern_len && pattern[p] == '%'");
      writer.Line("starred = true;");
      writer.Line("star_p = ++p;");
      writer.Line("star_v = v;");
    }
    {
      // Works on bytes: '_' takes one byte, not one character, and letters match only in the same
      // case.
      const auto one = writer.ElseIf("p < pattern_len && (pattern[p] == '_' || pattern[p] == value[v])");
      writer.Line("p++;");
      writer.Line("v++;");
    }
    {
      const auto retry = writer.ElseIf("starred");
      writer.Line("p = star_p;");
      writer.Line("v = ++star_v;");
    }
    {
      const auto fail = writer.Else();
      writer.Line("return false;");
    }
  }
  {
    // Stars left over match nothing, so ab%% accepts ab. With an empty value the main loop is
    // skipped, and only an empty pattern or one made of stars matches.
    const auto rest = writer.While("p < pattern_len && pattern[p] == '%'");
    writer.Line("p++;");
  }
  writer.Line("return p == pattern_len;");
  writer.CloseBlock("");
  writer.Line("#endif /* QUIL_LIKE_MATCH_DEFINED_ */");
  writer.Blank();
}

// Both sides are cut at their first NUL before comparing, so bytes stored after it have no effect.
void QueryHelpers::EmitTextCompareHelper(CodeWriter& writer) {
  writer.Line("#ifndef QUIL_TEXT_CMP_DEFINED_");
  writer.Line("#define QUIL_TEXT_CMP_DEFINED_");
  writer.Line("static int quil_text_cmp_(const char *a, size_t a_len, const char *b, size_t b_len)");
  writer.OpenBlock("");
  writer.Line("size_t n;");
  writer.Line("size_t i;");
  EmitBoundedLength(writer, "a", "a_len");
  EmitBoundedLength(writer, "b", "b_len");
  EmitZeroPaddedCompare(writer);
  writer.CloseBlock("");
  writer.Line("#endif /* QUIL_TEXT_CMP_DEFINED_ */");
  writer.Blank();
}

// Unlike the text comparison, this does not stop at a NUL: bytes after one still count, and only
// trailing zero bytes make no difference.
void QueryHelpers::EmitCharKeyCompareHelper(CodeWriter& writer) {
  writer.Line("#ifndef QUIL_KEY_CHAR_CMP_DEFINED_");
  writer.Line("#define QUIL_KEY_CHAR_CMP_DEFINED_");
  writer.Line("static int quil_key_char_cmp_(const char *a, size_t a_len, const char *b, size_t b_len)");
  writer.OpenBlock("");
  writer.Line("size_t i;");
  EmitZeroPaddedCompare(writer);
  writer.CloseBlock("");
  writer.Line("#endif /* QUIL_KEY_CHAR_CMP_DEFINED_ */");
  writer.Blank();
}

// Compares n elements and returns true at the first that differs; n of 0 gives false. Two NaNs
// fail both self-comparisons and count as equal, while NaN against 1 reaches b[i] == b[i], which
// is true, and so differs.
void QueryHelpers::EmitFloatKeyInequalityHelper(CodeWriter& writer, bool is_double) {
  const std::string suffix = is_double ? "f64" : "f32";
  const std::string guard = "QUIL_KEY_NE_" + std::string(is_double ? "F64" : "F32") + "_DEFINED_";
  writer.Line("#ifndef " + guard);
  writer.Line("#define " + guard);
  writer.Line("static bool quil_key_ne_" + suffix + "_(const " + (is_double ? "double" : "float") +
              " *a, const " + (is_double ? "double" : "float") + " *b, size_t n)");
  writer.OpenBlock("");
  writer.Line("size_t i;");
  {
    const auto walk = writer.For("i = 0U; i < n; i++");
    // A NaN is unequal to everything but another NaN; == already takes
    // -0.0 for +0.0.
    const auto differ = writer.If("(a[i] == a[i]) ? (a[i] != b[i]) : (b[i] == b[i])");
    writer.Line("return true;");
  }
  writer.Line("return false;");
  writer.CloseBlock("");
  writer.Line("#endif /* " + guard + " */");
  writer.Blank();
}

// Avoids converting i to double, which would round large values: 9007199254740993 against
// 9007199254740992.0 would then look equal, but here gives 1.
void QueryHelpers::EmitIntegerDoubleCompareHelper(CodeWriter& writer, bool is_unsigned) {
  const std::string type = is_unsigned ? "uint64_t" : "int64_t";
  const std::string guard = std::string("QUIL_CMP_") + (is_unsigned ? "U64" : "I64") + "_F64_DEFINED_";
  writer.Line("#ifndef " + guard);
  writer.Line("#define " + guard);
  writer.Line("static int quil_cmp_" + std::string(is_unsigned ? "u64" : "i64") + "_f64_(" + type +
              " i, double d)");
  writer.OpenBlock("");
  writer.Line(type + " t;");
  // NaN has no order, so it gets 2, a value outside -1, 0 and 1 that callers must handle
  // separately.
  writer.Line("if (d != d) { return 2; }");
  // Outside the integer type's range the order is known; inside it the
  // conversion truncates d exactly, and what is left is d's fraction.
  if (is_unsigned) {
    writer.Line("if (d < 0.0) { return 1; }");
    writer.Line("if (d >= 18446744073709551616.0) { return -1; }");
  } else {
    // The lower limit itself fits int64_t and passes on; the upper one is 1 above INT64_MAX and is
    // turned away, since converting it would be undefined.
    writer.Line("if (d < -9223372036854775808.0) { return 1; }");
    writer.Line("if (d >= 9223372036854775808.0) { return -1; }");
  }
  writer.Line("t = (" + type + ")d;");
  // For i = 3 and d = 3.5, t is 3 and the next line gives -1. For i = -3 and d = -3.5, t is -3 and
  // the next line gives 1.
  writer.Line("if (i != t) { return i < t ? -1 : 1; }");
  writer.Line("return (double)t < d ? -1 : ((double)t > d ? 1 : 0);");
  writer.CloseBlock("");
  writer.Line("#endif /* " + guard + " */");
  writer.Blank();
}

// Builds an _overflows_ test and an operation for each of add, sub, mul and div, then a remainder
// without a test.
std::string QueryHelpers::IntegerArithmeticHelpers() {
  CodeWriter writer;
  writer.Line("/* 64-bit integer arithmetic of query expressions, free of undefined behaviour:");
  writer.Line(" * an operation yields 0 where its _overflows_ test holds, and the query code");
  writer.Line(" * tests that first. */");
  const struct {
    const char* name;
    const char* overflows;  // empty for the multiplication's sign cases
    const char* result;
  } operations[] = {
      {"add", "b > 0 ? a > INT64_MAX - b : a < INT64_MIN - b", "a + b"},
      {"sub", "b < 0 ? a > INT64_MAX + b : a < INT64_MIN + b", "a - b"},
      {"mul", "", "a * b"},
      {"div", "a == INT64_MIN && b == -1", "(b == 0 ? 0 : a / b)"},
  };
  // Division by zero is not reported as overflow: the test is false and the result expression
  // itself yields 0.
  for (const auto& operation : operations) {
    const std::string name = std::string("quil_i64_") + operation.name;
    writer.Line("static inline bool " + name + "_overflows_(int64_t a, int64_t b)");
    writer.OpenBlock("");
    if (*operation.overflows != '\0') {
      writer.Line(std::string("return ") + operation.overflows + ";");
    } else {
      // Each sign case compares with a bound divided by the other factor,
      // which never divides INT64_MIN by -1.
      {
        const auto zero = writer.If("a == 0 || b == 0");
        writer.Line("return false;");
      }
      {
        const auto positive = writer.If("a > 0");
        writer.Line("return b > 0 ? a > INT64_MAX / b : b < INT64_MIN / a;");
      }
      // For a = -1 and b = INT64_MIN, INT64_MAX / b is 0 and -1 < 0 reports the overflow.
      writer.Line("return b > 0 ? a < INT64_MIN / b : a < INT64_MAX / b;");
    }
    writer.CloseBlock("");
    writer.Line("static inline int64_t " + name + "_(int64_t a, int64_t b)");
    writer.OpenBlock("");
    // Only the chosen arm is evaluated, so the overflowing operation never runs: INT64_MAX plus 1
    // gives 0.
    writer.Line("return " + name + "_overflows_(a, b) ? 0 : " + operation.result + ";");
    writer.CloseBlock("");
  }
  writer.Line("static inline int64_t quil_i64_mod_(int64_t a, int64_t b)");
  writer.OpenBlock("");
  // Any remainder by -1 is 0, and answering so directly avoids INT64_MIN % -1, which is undefined.
  writer.Line("return (b == 0 || b == -1) ? 0 : a % b;");
  writer.CloseBlock("");
  return writer.ToString();
}

std::string QueryHelpers::NullBitHelper() {
  CodeWriter writer;
  writer.Line("static inline bool quil_null_bit_(const uint8_t *bits, uint32_t index)");
  writer.OpenBlock("");
  // Bits are numbered from the lowest of each byte: index 10 is bit 2 of byte 1. The array must
  // reach byte index / 8.
  writer.Line("return ((unsigned int)bits[index >> 3] >> (index & 7U) & 1U) != 0U;");
  writer.CloseBlock("");
  return writer.ToString();
}

}  // namespace quillmark
