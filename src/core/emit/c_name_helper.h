#ifndef QUILLMARK_CORE_EMIT_C_NAME_HELPER_H_
#define QUILLMARK_CORE_EMIT_C_NAME_HELPER_H_

#include <string>
#include <string_view>

namespace quillmark {

// Turns schema names into the lower snake-case form that generated function
// names embed (quil_<cname>_insert).
class CNameHelper {
 public:
  // OrderItems -> order_items, userID -> user_id, IOStats -> iostats: an
  // underscore goes before an upper-case letter that follows a character
  // that is not upper case; every letter is lower-cased; nothing else changes.
  static std::string CName(std::string_view schema_name);
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_EMIT_C_NAME_HELPER_H_
