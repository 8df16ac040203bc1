#ifndef QUILLMARK_CORE_QUERY_JOIN_TYPE_H_
#define QUILLMARK_CORE_QUERY_JOIN_TYPE_H_

#include <cstdint>
#include <string_view>

namespace quillmark {

// A CROSS JOIN is an Inner join whose condition is the literal 1.
enum class JoinType : int32_t { Inner = 0, Left = 1, Right = 2, Full = 3 };

// Lower-case member name ("inner", "left", ...), as plan texts show it.
std::string_view JoinTypeLowerName(JoinType type);

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_JOIN_TYPE_H_
