/*
 * Fixes the numbers 0 and 1, held in 32 bits, for two choices about duplicates.
 */
#ifndef QUILLMARK_CORE_MODEL_CONFLICT_POLICY_H_
#define QUILLMARK_CORE_MODEL_CONFLICT_POLICY_H_

#include <cstdint>

namespace quillmark {

enum class ConflictPolicy : int32_t { RemoveDuplicates = 0, RemoveAllDuplicates = 1 };

}  // namespace quillmark

#endif  // QUILLMARK_CORE_MODEL_CONFLICT_POLICY_H_
