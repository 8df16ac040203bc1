/*
 * Writes the decimal digits followed by U: 16 becomes 16U.
 */
#include "core/emit/c_unsigned_literal.h"

namespace quillmark {

std::string CUnsignedLiteral::Write(int64_t value) { return std::to_string(value) + "U"; }

}  // namespace quillmark
