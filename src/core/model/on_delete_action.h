/*
 * Gives the three delete actions fixed 32-bit values, with Restrict as the zero value.
 */
#ifndef QUILLMARK_CORE_MODEL_ON_DELETE_ACTION_H_
#define QUILLMARK_CORE_MODEL_ON_DELETE_ACTION_H_

#include <cstdint>

namespace quillmark {

enum class OnDeleteAction : int32_t { Restrict = 0, Cascade = 1, SetNull = 2 };

}  // namespace quillmark

#endif  // QUILLMARK_CORE_MODEL_ON_DELETE_ACTION_H_
