/*
 * Turns a JoinType into fixed text, so the returned view stays valid.
 */
#include "core/query/join_type.h"

namespace quillmark {

std::string_view JoinTypeLowerName(JoinType type) {
  switch (type) {
    case JoinType::Inner:
      return "inner";
    case JoinType::Left:
      return "left";
    case JoinType::Right:
      return "right";
    case JoinType::Full:
      return "full";
  }
  // Reached only by a value outside the four enumerators.
  return "inner";
}

}  // namespace quillmark
