/*
 * Stores a column's attributes as given, without checking them, and derives its packed size and a
 * short description from them.
 */
#include "core/model/column_def.h"

#include <utility>

#include "core/model/quill_type_extensions.h"

namespace quillmark {

ColumnDef::ColumnDef(std::string name, QuillType type, int32_t array_length, bool is_primary_key,
                     bool not_null, std::optional<std::string> default_value,
                     std::optional<double> range_min, std::optional<double> range_max,
                     std::optional<ForeignKeyDef> foreign_key)
    : name_(std::move(name)),
      type_(type),
      array_length_(array_length),
      is_primary_key_(is_primary_key),
      not_null_(not_null),
      default_value_(std::move(default_value)),
      range_min_(range_min),
      range_max_(range_max),
      foreign_key_(std::move(foreign_key)) {}

int64_t ColumnDef::ByteSize() const {
  // The 8 bytes come on top of the array length whatever it is: a length of 32 gives 40.
  if (type_ == QuillType::VarBinary) return static_cast<int64_t>(array_length_) + 8;
  const int64_t element = QuillTypeExtensions::ByteSize(type_);
  // A length of 0 or less means a single value. element is 64-bit, so 4 bytes times 1000000000
  // gives 4000000000 without overflowing an int32_t.
  if (array_length_ > 0) return element * array_length_;
  return element;
}

std::string ColumnDef::ToString() const {
  std::string text = name_ + " " + std::string(QuillTypeExtensions::Name(type_));
  if (array_length_ > 0) text += "[" + std::to_string(array_length_) + "]";
  if (is_primary_key_) text += " PK";
  if (not_null_) text += " NN";
  return text;
}

}  // namespace quillmark
