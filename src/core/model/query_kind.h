#ifndef QUILLMARK_CORE_MODEL_QUERY_KIND_H_
#define QUILLMARK_CORE_MODEL_QUERY_KIND_H_

#include <cstdint>
#include <string_view>

namespace quillmark {

enum class QueryKind : int32_t { Select = 0, Upsert = 1, Insert = 2, Update = 3, Delete = 4 };

// Enumeration member name ("Select"), used in diagnostic texts.
std::string_view QueryKindName(QueryKind kind);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_MODEL_QUERY_KIND_H_
