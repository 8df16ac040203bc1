#ifndef QUILLMARK_EMIT_OUTPUT_EMITTED_FILE_H_
#define QUILLMARK_EMIT_OUTPUT_EMITTED_FILE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmark {

// The three parts of one emitter text: lines for the public header, detail
// lines (types the public header needs but does not document) and internal
// lines (declarations for the generated implementation only).
struct EmittedSections {
  std::string Public;
  std::string Detail;
  std::string Internal;
};

// Cuts emitter texts at their "#ifdef QUIL_DETAIL" / "#ifdef QUIL_INTERNAL"
// blocks and wraps finished file bodies. The two macros are never defined by
// any generated file: the marker lines and the "#endif" closing a marked
// block never reach an output file. Holds no state, touches no file.
class EmittedFile {
 public:
  static EmittedSections SplitSections(std::string_view text);
  // The public text followed directly by the detail text; the internal text.
  static std::pair<std::string, std::string> SplitPublicAndInternal(std::string_view text);

  // The body inside an include guard; an include that an earlier line makes
  // unconditionally is left out and runs of empty lines become one.
  static std::string WrapHeader(std::string_view file_name, std::string_view guard,
                                std::string_view body);
  // A header whose body builds on the first part of a host header that
  // includes it midway. Included first, it includes the host instead, which
  // brings it in again at the place it fits; so any include order compiles.
  // The body is laid out as WrapHeader's.
  static std::string WrapHostedHeader(std::string_view file_name, std::string_view guard,
                                      std::string_view host_name, std::string_view host_guard,
                                      std::string_view body);
  // Quoted include lines, one empty line, then the body.
  static std::string WrapSource(std::string_view file_name, std::string_view body,
                                const std::vector<std::string>& includes);
  // As WrapSource, after removing every "#define QUIL_INTERNAL" line.
  static std::string WrapSourceWithInternal(std::string_view file_name, std::string_view body,
                                            const std::vector<std::string>& includes);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_OUTPUT_EMITTED_FILE_H_
