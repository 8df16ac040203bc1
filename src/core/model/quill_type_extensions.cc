/*
 * Answers questions about column types from one constant table and a few range rules. Name, C type
 * and size lookups go through Info, which checks the index, while the predicates test the enum
 * value directly and return false for unknown values. IsNarrowingTo builds on those predicates and
 * sizes to compare two column types.
 */
#include "core/model/quill_type_extensions.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <string>

namespace quillmark {
namespace {

struct TypeInfo {
  std::string_view name;
  std::string_view c_name;
  int32_t byte_size;
};

// Row order must match the numeric values of QuillType, because Info uses the value as the index.
constexpr std::array<TypeInfo, 13> kTypes = {{
    {"UInt8", "uint8_t", 1},
    {"Int8", "int8_t", 1},
    {"UInt16", "uint16_t", 2},
    {"Int16", "int16_t", 2},
    {"UInt32", "uint32_t", 4},
    {"Int32", "int32_t", 4},
    {"UInt64", "uint64_t", 8},
    {"Int64", "int64_t", 8},
    {"Float", "float", 4},
    {"Double", "double", 8},
    {"Bool", "bool", 1},
    {"Char", "char", 1},
    {"VarBinary", "uint8_t", 1},
}};

// The reference points into the constant table, so it stays valid for the whole run. An unlisted
// value throws std::out_of_range.
const TypeInfo& Info(QuillType type) {
  const auto index = static_cast<int32_t>(type);
  if (index < 0 || index >= static_cast<int32_t>(kTypes.size())) {
    throw std::out_of_range("type");
  }
  return kTypes[static_cast<size_t>(index)];
}

}  // namespace

std::string_view QuillTypeExtensions::ToCTypeName(QuillType type) { return Info(type).c_name; }

int32_t QuillTypeExtensions::ByteSize(QuillType type) { return Info(type).byte_size; }

std::string_view QuillTypeExtensions::Name(QuillType type) { return Info(type).name; }

bool QuillTypeExtensions::IsIntegral(QuillType type) {
  const auto v = static_cast<int32_t>(type);
  // Relies on the integer types holding the values 0 to 7, UInt8 to Int64. Bool is not counted,
  // although IntegerRangeOf accepts it.
  return v >= 0 && v <= 7;
}

bool QuillTypeExtensions::IsSignedInteger(QuillType type) {
  return type == QuillType::Int8 || type == QuillType::Int16 || type == QuillType::Int32 ||
         type == QuillType::Int64;
}

bool QuillTypeExtensions::IsFloating(QuillType type) {
  return type == QuillType::Float || type == QuillType::Double;
}

QuillTypeExtensions::IntegerRange QuillTypeExtensions::IntegerRangeOf(QuillType type) {
  switch (type) {
    case QuillType::UInt8: return {0, 255};
    case QuillType::Int8: return {-128, 127};
    case QuillType::UInt16: return {0, 65535};
    case QuillType::Int16: return {-32768, 32767};
    case QuillType::UInt32: return {0, 4294967295U};
    case QuillType::Int32: return {-2147483648LL, 2147483647};
    case QuillType::UInt64: return {0, std::numeric_limits<uint64_t>::max()};
    case QuillType::Int64:
      return {std::numeric_limits<int64_t>::min(),
              static_cast<uint64_t>(std::numeric_limits<int64_t>::max())};
    case QuillType::Bool: return {0, 1};
    default: break;
  }
  // For a value outside the enum, Name throws std::out_of_range before this exception is built.
  throw std::invalid_argument("Type " + std::string(Name(type)) + " is no integer type.");
}

bool QuillTypeExtensions::IsNarrowingTo(QuillType from, QuillType to, int32_t from_length,
                                        int32_t to_length) {
  if (from == to && from_length == to_length) return false;
  if (from == QuillType::Char && to == QuillType::Char) return to_length < from_length;
  if (from == to && from_length > 0 && to_length > 0) return to_length < from_length;
  const bool from_float = from == QuillType::Float || from == QuillType::Double;
  if (from_float && IsIntegral(to)) return true;
  // A float represents every integer of up to 24 bits exactly, so Int16 (16 bits) passes and Int32
  // (32 bits) counts as narrowing.
  if (IsIntegral(from) && to == QuillType::Float) return ByteSize(from) * 8 > 24;
  // The same test with a double's 53 bits: Int32 passes, Int64 does not.
  if (IsIntegral(from) && to == QuillType::Double) return ByteSize(from) * 8 > 53;
  if (from == QuillType::Double && to == QuillType::Float) return true;
  if (from == QuillType::Float && to == QuillType::Double) return false;
  if (!IsIntegral(from) || !IsIntegral(to)) return false;
  if (ByteSize(to) < ByteSize(from)) return true;
  if (ByteSize(to) > ByteSize(from)) return false;
  // At equal size a change of sign loses one end: UInt8 200 exceeds Int8, and Int8 -1 has no UInt8
  // value.
  return IsSignedInteger(from) != IsSignedInteger(to);
}

}  // namespace quillmark
