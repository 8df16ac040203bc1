#ifndef QUILLMARK_CORE_SCHEMA_NARROWING_POLICY_H_
#define QUILLMARK_CORE_SCHEMA_NARROWING_POLICY_H_

#include <cstdint>

namespace quillmark {

// How ALTER COLUMN migrates values the new type cannot hold.
enum class NarrowingPolicy : int32_t { Clamp = 0, Wrap = 1, Null = 2 };

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_NARROWING_POLICY_H_
