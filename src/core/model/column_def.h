#ifndef QUILLMARK_CORE_MODEL_COLUMN_DEF_H_
#define QUILLMARK_CORE_MODEL_COLUMN_DEF_H_

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/foreign_key_def.h"
#include "core/model/quill_type.h"

namespace quillmark {

// One column of a table. Immutable once built.
class ColumnDef {
 public:
  ColumnDef(std::string name, QuillType type, int32_t array_length, bool is_primary_key,
            bool not_null, std::optional<std::string> default_value = std::nullopt,
            std::optional<double> range_min = std::nullopt,
            std::optional<double> range_max = std::nullopt,
            std::optional<ForeignKeyDef> foreign_key = std::nullopt);

  const std::string& Name() const { return name_; }
  QuillType Type() const { return type_; }
  int32_t ArrayLength() const { return array_length_; }
  bool IsPrimaryKey() const { return is_primary_key_; }
  bool NotNull() const { return not_null_; }
  const std::optional<std::string>& DefaultValue() const { return default_value_; }
  const std::optional<double>& RangeMin() const { return range_min_; }
  const std::optional<double>& RangeMax() const { return range_max_; }
  const std::optional<ForeignKeyDef>& ForeignKey() const { return foreign_key_; }

  // Stored size of one value in a packed row. 64-bit: array counts come from
  // the schema and their product with the element size may exceed 32 bits.
  int64_t ByteSize() const;
  std::string ToString() const;

 private:
  std::string name_;
  QuillType type_;
  int32_t array_length_;
  bool is_primary_key_;
  bool not_null_;
  std::optional<std::string> default_value_;
  std::optional<double> range_min_;
  std::optional<double> range_max_;
  std::optional<ForeignKeyDef> foreign_key_;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_MODEL_COLUMN_DEF_H_
