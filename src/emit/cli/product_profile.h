#ifndef QUILLMARK_EMIT_CLI_PRODUCT_PROFILE_H_
#define QUILLMARK_EMIT_CLI_PRODUCT_PROFILE_H_

#include <string>

namespace quillmark {

// What the entry point tells the runner about the product it runs as.
struct ProductProfile {
  std::string Name;
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_CLI_PRODUCT_PROFILE_H_
