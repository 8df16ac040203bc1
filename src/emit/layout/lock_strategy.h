#ifndef QUILLMARK_EMIT_LAYOUT_LOCK_STRATEGY_H_
#define QUILLMARK_EMIT_LAYOUT_LOCK_STRATEGY_H_

#include <cstdint>
#include <string_view>

namespace quillmark {

// Writer lock of the generated code.
enum class LockStrategy : int32_t { None = 0, Mtx = 1, Pthread = 2, Spin = 3 };

// Member name ("Mtx"), as the memory report prints it.
std::string_view LockStrategyName(LockStrategy strategy);

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_LOCK_STRATEGY_H_
