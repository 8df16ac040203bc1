/*
 * Writes C helpers that turn arrays of column values into key bytes and back, by filling
 * placeholder words in text templates. Emit produces the definitions, while EncodeFunction and
 * DecodeFunction name them for code that calls them. Both sides take the suffix from kComponents,
 * so a call and its definition agree.
 */
#include "emit/runtime/key_component_emitter.h"

#include <string_view>

#include "core/emit/c_text_lines.h"
#include "core/emit/invalid_operation_error.h"
#include "core/model/quill_type_extensions.h"

namespace quillmark {
namespace {

// Per column type, in QuillType order: the helper suffix and, for integer
// types, the suffix of the primary-key macros.
struct Component {
  const char* suffix;
  const char* key_macro;
};
// Indexed by the numeric value of QuillType, so a type added in the middle of that enum needs its
// row at the same place, or later types get the wrong suffix.
constexpr Component kComponents[] = {
    {"u8", "U8"},  {"i8", "I8"},   {"u16", "U16"}, {"i16", "I16"}, {"u32", "U32"},
    {"i32", "I32"}, {"u64", "U64"}, {"i64", "I64"}, {"f32", ""},    {"f64", ""},
    {"bool", ""},  {"char", ""},
};

const Component& ComponentOf(QuillType type) {
  const auto value = static_cast<size_t>(type);
  // Types past the last row have no helpers; throwing here keeps a call to an undefined function
  // out of the generated code.
  if (value >= std::size(kComponents)) {
    throw InvalidOperationError("Column type " + std::string(QuillTypeExtensions::Name(type)) +
                                " has no key encoding.");
  }
  return kComponents[value];
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched word
  // is not replaced again. The searched word must not be empty, as an empty one matches everywhere
  // and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Values move through a local variable and memcpy because the key bytes need not be aligned for
// the integer type.
constexpr std::string_view kIntegerHelpers = R"C(static inline void quil_key_enc_SFX_(uint8_t *dst, const CTYPE *src, uint32_t n)
{
    uint32_t i;
    for (i = 0U; i < n; ++i)
    {
        const CTYPE e = QUIL_KEY_ENC_MACRO(src[i]);
        memcpy(dst + (size_t)i * sizeof(e), &e, sizeof(e));
    }
}

static inline void quil_key_dec_SFX_(const uint8_t *src, CTYPE *dst, uint32_t n)
{
    uint32_t i;
    for (i = 0U; i < n; ++i)
    {
        CTYPE e;
        memcpy(&e, src + (size_t)i * sizeof(e), sizeof(e));
        dst[i] = QUIL_KEY_DEC_MACRO(e);
    }
}

)C";

// A set sign bit means a negative value: all bits are inverted, so that
// larger magnitudes sort first; otherwise the sign bit is set, so positive
// values sort after every negative one.
constexpr std::string_view kFloatHelpers = R"C(static inline void quil_key_enc_SFX_(uint8_t *dst, const CTYPE *src, uint32_t n)
{
    uint32_t i;
    for (i = 0U; i < n; ++i)
    {
        UTYPE bits = QUIET_NAN;
        if (src[i] == src[i])
        {
            const CTYPE v = (src[i] == ZERO) ? ZERO : src[i];
            memcpy(&bits, &v, sizeof(bits));
        }
        bits = ((bits & SIGN) != 0U) ? (UTYPE)~bits : (UTYPE)(bits | SIGN);
        bits = QUIL_BSWAPW(bits);
        memcpy(dst + (size_t)i * sizeof(bits), &bits, sizeof(bits));
    }
}

static inline void quil_key_dec_SFX_(const uint8_t *src, CTYPE *dst, uint32_t n)
{
    uint32_t i;
    for (i = 0U; i < n; ++i)
    {
        UTYPE bits;
        memcpy(&bits, src + (size_t)i * sizeof(bits), sizeof(bits));
        bits = QUIL_BSWAPW(bits);
        bits = ((bits & SIGN) != 0U) ? (UTYPE)(bits & ~SIGN) : (UTYPE)~bits;
        memcpy(&dst[i], &bits, sizeof(bits));
    }
}

)C";

// Decoding a bool accepts any nonzero byte as true. Char data is copied for exactly n bytes and
// does not stop at a NUL.
constexpr std::string_view kByteHelpers = R"C(static inline void quil_key_enc_bool_(uint8_t *dst, const bool *src, uint32_t n)
{
    uint32_t i;
    for (i = 0U; i < n; ++i)
    {
        dst[i] = src[i] ? 1U : 0U;
    }
}

static inline void quil_key_dec_bool_(const uint8_t *src, bool *dst, uint32_t n)
{
    uint32_t i;
    for (i = 0U; i < n; ++i)
    {
        dst[i] = src[i] != 0U;
    }
}

static inline void quil_key_enc_char_(uint8_t *dst, const char *src, uint32_t n)
{
    memcpy(dst, src, n);
}

static inline void quil_key_dec_char_(const uint8_t *src, char *dst, uint32_t n)
{
    memcpy(dst, src, n);
}
)C";

}  // namespace

void KeyComponentEmitter::Emit(CodeWriter& writer) {
  writer.Line("#include <string.h>");
  writer.Blank();
  // Relies on the integer types being the first enumerators, ending with Int64; only their rows
  // carry a key macro suffix.
  for (size_t k = 0; k <= static_cast<size_t>(QuillType::Int64); ++k) {
    const auto type = static_cast<QuillType>(k);
    std::string text = Replace(std::string(kIntegerHelpers), "SFX", kComponents[k].suffix);
    text = Replace(text, "CTYPE", QuillTypeExtensions::ToCTypeName(type));
    text = Replace(text, "MACRO", kComponents[k].key_macro);
    CTextLines::Write(writer, text);
  }
  struct FloatType {
    QuillType type;
    const char* unsigned_type;
    const char* quiet_nan;
    const char* sign;
    const char* zero;
    const char* swap;
  };
  // Before the byte swap, 1.0f (0x3F800000) becomes 0xBF800000 and -1.0f (0xBF800000) becomes
  // 0x407FFFFF, so the negative value sorts first. Both zeros become 0x80000000. Every NaN is
  // first replaced by the quiet_nan pattern, which gives 0xFFC00000, above infinity's 0xFF800000;
  // decoding therefore does not restore a NaN's original bits or the sign of -0.0.
  for (const FloatType& f :
       {FloatType{QuillType::Float, "uint32_t", "0x7FC00000U", "0x80000000U", "0.0f", "32"},
        FloatType{QuillType::Double, "uint64_t", "0x7FF8000000000000ULL", "0x8000000000000000ULL",
                  "0.0", "64"}}) {
    std::string text = Replace(std::string(kFloatHelpers), "SFX", ComponentOf(f.type).suffix);
    text = Replace(text, "UTYPE", f.unsigned_type);
    text = Replace(text, "CTYPE", QuillTypeExtensions::ToCTypeName(f.type));
    text = Replace(text, "QUIET_NAN", f.quiet_nan);
    text = Replace(text, "SIGN", f.sign);
    text = Replace(text, "ZERO", f.zero);
    text = Replace(text, "BSWAPW", std::string("BSWAP") + f.swap);
    CTextLines::Write(writer, text);
  }
  CTextLines::Write(writer, kByteHelpers);
}

std::string KeyComponentEmitter::EncodeFunction(QuillType type) {
  // Gives "quil_key_enc_i32_" for a 32-bit signed integer, the name that replacing SFX produces in
  // the template; a change to the pattern must be made in both places.
  return std::string("quil_key_enc_") + ComponentOf(type).suffix + "_";
}

std::string KeyComponentEmitter::DecodeFunction(QuillType type) {
  return std::string("quil_key_dec_") + ComponentOf(type).suffix + "_";
}

}  // namespace quillmark
