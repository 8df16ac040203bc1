/*
 * Pins down the type table that generated C code depends on: byte sizes, C type names, integer
 * ranges and which type changes can lose data. The narrowing cases are data rows fed to one loop,
 * while the ranges are compared with numeric_limits of the matching C++ type.
 */
#include "core/model/quill_type_extensions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace quillmark::quill_type_extensions_test {
namespace {

TEST(QuillTypeExtensionsTest, ByteSizesAndCNames) {
  EXPECT_EQ(QuillTypeExtensions::ByteSize(QuillType::UInt64), 8);
  EXPECT_EQ(QuillTypeExtensions::ByteSize(QuillType::Bool), 1);
  EXPECT_EQ(QuillTypeExtensions::ToCTypeName(QuillType::VarBinary), "uint8_t");
  EXPECT_EQ(QuillTypeExtensions::ToCTypeName(QuillType::Char), "char");
  EXPECT_THROW(QuillTypeExtensions::ByteSize(static_cast<QuillType>(13)), std::out_of_range);
}

// One change of column type and length; a length of 0 stands for a scalar. The name is printed
// when the expectation fails.
struct NarrowingCase {
  const char* name;
  QuillType from;
  QuillType to;
  int32_t from_length;
  int32_t to_length;
  bool narrowing;
};

TEST(QuillTypeExtensionsTest, IsNarrowingTo) {
  using T = QuillType;
  // A float holds integers exactly up to 2^24 and a double up to 2^53, so int16 fits a float and
  // int32 a double, but int32 does not fit a float nor int64 a double. Length matters in some
  // pairs: Int32 from 4 to 2 elements narrows, yet Int32[4] to Int64[2] does not, and neither does
  // 4 to 0.
  const NarrowingCase cases[] = {
      {"int16 fits a float", T::Int16, T::Float, 0, 0, false},
      {"int32 does not fit a float", T::Int32, T::Float, 0, 0, true},
      {"int32 fits a double", T::Int32, T::Double, 0, 0, false},
      {"int64 does not fit a double", T::Int64, T::Double, 0, 0, true},
      {"uint16 widens to int32", T::UInt16, T::Int32, 0, 0, false},
      {"int32 to uint32 changes sign", T::Int32, T::UInt32, 0, 0, true},
      {"double to float", T::Double, T::Float, 0, 0, true},
      {"float to double", T::Float, T::Double, 0, 0, false},
      {"shorter char", T::Char, T::Char, 10, 5, true},
      {"shorter array", T::Int32, T::Int32, 4, 2, true},
      {"array to scalar of the same type", T::Int32, T::Int32, 4, 0, false},
      {"array of a wider type", T::Int32, T::Int64, 4, 2, false},
      {"char to uint8", T::Char, T::UInt8, 1, 0, false},
      {"shorter varbinary", T::VarBinary, T::VarBinary, 64, 32, true},
      {"float to integer", T::Float, T::Int64, 0, 0, true},
      {"unchanged", T::UInt8, T::UInt8, 0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuillTypeExtensions::IsNarrowingTo(c.from, c.to, c.from_length, c.to_length),
              c.narrowing)
        << c.name;
  }
}

// C is the C++ type whose limits the QuillType must share. The minimum is compared as int64_t and
// the maximum as uint64_t, because no single 64-bit type holds both the lowest int64_t and the
// highest uint64_t.
template <typename C>
void ExpectRangeOf(QuillType type) {
  const QuillTypeExtensions::IntegerRange range = QuillTypeExtensions::IntegerRangeOf(type);
  EXPECT_EQ(range.min, static_cast<int64_t>(std::numeric_limits<C>::min()))
      << QuillTypeExtensions::Name(type);
  EXPECT_EQ(range.max, static_cast<uint64_t>(std::numeric_limits<C>::max()))
      << QuillTypeExtensions::Name(type);
}

// The ranges are those of the C types the generated code stores.
TEST(QuillTypeExtensionsTest, IntegerRangesAreThoseOfTheCTypes) {
  ExpectRangeOf<uint8_t>(QuillType::UInt8);
  ExpectRangeOf<int8_t>(QuillType::Int8);
  ExpectRangeOf<uint16_t>(QuillType::UInt16);
  ExpectRangeOf<int16_t>(QuillType::Int16);
  ExpectRangeOf<uint32_t>(QuillType::UInt32);
  ExpectRangeOf<int32_t>(QuillType::Int32);
  ExpectRangeOf<uint64_t>(QuillType::UInt64);
  ExpectRangeOf<int64_t>(QuillType::Int64);
  ExpectRangeOf<bool>(QuillType::Bool);
  for (const QuillType type : {QuillType::Float, QuillType::Double, QuillType::Char,
                               QuillType::VarBinary}) {
    // These types have no integer range, so asking for one must raise instead of returning a
    // made-up pair.
    EXPECT_THROW(QuillTypeExtensions::IntegerRangeOf(type), std::invalid_argument);
  }
}

}  // namespace
}  // namespace quillmark::quill_type_extensions_test
