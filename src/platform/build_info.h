#ifndef QUILLMARK_PLATFORM_BUILD_INFO_H_
#define QUILLMARK_PLATFORM_BUILD_INFO_H_

#include <string>

namespace quillmark {

class BuildInfo {
 public:
  // The version recorded at build time, or "dev" when the build has none.
  static std::string Version();
};

}  // namespace quillmark

#endif  // QUILLMARK_PLATFORM_BUILD_INFO_H_
