#ifndef QUILLMARK_CORE_SCHEMA_MISSING_POLICY_H_
#define QUILLMARK_CORE_SCHEMA_MISSING_POLICY_H_

#include <cstdint>

namespace quillmark {

// What a data migration does with a row whose foreign key finds no parent.
enum class MissingPolicy : int32_t { Fail = 0, Skip = 1, Null = 2 };

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_MISSING_POLICY_H_
