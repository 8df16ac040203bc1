#ifndef QUILLMARK_TESTS_SUPPORT_GENERATED_FILES_H_
#define QUILLMARK_TESTS_SUPPORT_GENERATED_FILES_H_

#include <vector>

#include "core/model/table_def.h"
#include "support/temp_dir.h"

namespace quillmark::test {

// The ten generated files of a schema of these tables, on a small device
// with the default settings, written into dir.
class GeneratedFiles {
 public:
  static void Write(const TempDir& dir, const std::vector<TableDef>& tables);
};

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_SUPPORT_GENERATED_FILES_H_
