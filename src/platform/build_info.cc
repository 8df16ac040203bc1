/*
 * Turns the QUILLMARK_VERSION macro, fixed at compile time, into a string that is never empty.
 */
#include "platform/build_info.h"

#ifndef QUILLMARK_VERSION
#define QUILLMARK_VERSION ""
#endif

namespace quillmark {

std::string BuildInfo::Version() {
  const std::string version = QUILLMARK_VERSION;
  return version.empty() ? "dev" : version;
}

}  // namespace quillmark
