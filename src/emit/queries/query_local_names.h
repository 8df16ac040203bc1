#ifndef QUILLMARK_EMIT_QUERIES_QUERY_LOCAL_NAMES_H_
#define QUILLMARK_EMIT_QUERIES_QUERY_LOCAL_NAMES_H_

#include <string>
#include <string_view>
#include <vector>

namespace quillmark {

// The locals that generated query functions declare beside their
// parameters. A parameter of the same C name would be shadowed or
// redeclared, so the name check refuses it; names beginning with an
// underscore are kept for the generated code's own temporaries.
class QueryLocalNames {
 public:
  static const std::vector<std::string>& Locals();
  // A local, or a name beginning with an underscore.
  static bool IsTaken(std::string_view c_name);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_QUERY_LOCAL_NAMES_H_
