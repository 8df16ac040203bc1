#ifndef QUILLMARK_CORE_MODEL_QUERY_PARAM_H_
#define QUILLMARK_CORE_MODEL_QUERY_PARAM_H_

#include <cstdint>
#include <string>
#include <utility>

#include "core/model/quill_type.h"

namespace quillmark {

// One typed @ parameter of a query; the name is stored without the "@".
class QueryParam {
 public:
  QueryParam(std::string name, QuillType type, int32_t array_length = 0)
      : name_(std::move(name)), type_(type), array_length_(array_length) {}

  const std::string& Name() const { return name_; }
  QuillType Type() const { return type_; }
  int32_t ArrayLength() const { return array_length_; }

 private:
  std::string name_;
  QuillType type_;
  int32_t array_length_;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_MODEL_QUERY_PARAM_H_
