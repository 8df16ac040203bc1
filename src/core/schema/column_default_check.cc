#include "core/schema/column_default_check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"
#include "core/schema/schema_characters.h"

namespace quillmark {
namespace {

// Decimal literals beyond this are no plain C integer constant (and the most
// negative int64 is not a literal at all).
constexpr int64_t kLiteralLimit = std::numeric_limits<int64_t>::max();

struct Bounds {
  int64_t min;
  int64_t max;
};

// The type's range within that of the literals. A plain char takes the
// code of a signed or an unsigned char.
Bounds IntegerBounds(QuillType type) {
  if (type == QuillType::Char) {
    return {QuillTypeExtensions::IntegerRangeOf(QuillType::Int8).min,
            static_cast<int64_t>(QuillTypeExtensions::IntegerRangeOf(QuillType::UInt8).max)};
  }
  const QuillTypeExtensions::IntegerRange range = QuillTypeExtensions::IntegerRangeOf(type);
  return {std::max(range.min, -kLiteralLimit),
          static_cast<int64_t>(std::min(range.max, static_cast<uint64_t>(kLiteralLimit)))};
}

// An optional sign and ASCII digits without a leading zero (C would read
// 010 as octal).
std::optional<int64_t> IntegerLiteral(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  const auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

// An integer literal as above, or digits with a decimal point: "2.5", "2.", ".5".
std::optional<double> DecimalLiteral(std::string_view text) {
  if (text.find('.') == std::string_view::npos) {
    const auto integer = IntegerLiteral(text);
    if (!integer) return std::nullopt;
    return static_cast<double>(*integer);
  }
  std::string_view body = text;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  int digits = 0;
  int dots = 0;
  for (const char c : body) {
    if (c == '.') {
      ++dots;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || dots != 1) return std::nullopt;
  double value = 0;
  const auto [ptr, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (error != std::errc() || ptr != body.data() + body.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

bool LooksLikeNumber(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] == '-' || text[0] == '+') return true;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return lead >= '0' && lead <= '9';
  // Any Unicode decimal digit: the generated code treats it as a number too.
  int32_t cp = 0;
  int length = 0;
  if ((lead & 0xE0) == 0xC0) {
    cp = lead & 0x1F;
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    cp = lead & 0x0F;
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    cp = lead & 0x07;
    length = 4;
  }
  if (length == 0 || static_cast<int>(text.size()) < length) return false;
  for (int i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return SchemaCharacters::IsDecimalDigit(cp);
}

std::string Range(Bounds bounds) {
  return "from " + std::to_string(bounds.min) + " to " + std::to_string(bounds.max);
}

}  // namespace

std::optional<std::string> ColumnDefaultCheck::Problem(const ColumnSpec& column) {
  if (!column.DefaultValue) return std::nullopt;
  const std::string& text = *column.DefaultValue;
  if (NameCompare::ToUpper(text) == "NULL") return std::nullopt;
  const QuillType type = column.Type;
  const std::string type_name(QuillTypeExtensions::Name(type));
  if (QuillTypeExtensions::IsIntegral(type)) {
    const Bounds bounds = IntegerBounds(type);
    const auto value = IntegerLiteral(text);
    if (value && *value >= bounds.min && *value <= bounds.max) return std::nullopt;
    return "an integer literal " + Range(bounds) + " for type " + type_name;
  }
  if (type == QuillType::Float || type == QuillType::Double) {
    const auto value = DecimalLiteral(text);
    const double limit = type == QuillType::Float ? std::numeric_limits<float>::max()
                                                  : std::numeric_limits<double>::max();
    if (value && std::fabs(*value) <= limit) return std::nullopt;
    return "a finite integer or decimal literal for type " + type_name;
  }
  if (type == QuillType::Bool) {
    const std::string upper = NameCompare::ToUpper(text);
    if (upper == "TRUE" || upper == "FALSE" || text == "0" || text == "1") return std::nullopt;
    return "true, false, 0 or 1 for type " + type_name;
  }
  // A plain char column takes a text that looks like a number as its code.
  if (type == QuillType::Char && column.ArrayLength <= 1 && LooksLikeNumber(text)) {
    const Bounds bounds = IntegerBounds(type);
    const auto value = IntegerLiteral(text);
    if (value && *value >= bounds.min && *value <= bounds.max) return std::nullopt;
    return "an integer literal " + Range(bounds) + " for a char code";
  }
  return std::nullopt;
}

}  // namespace quillmark
