#ifndef QUILLMARK_EMIT_EMITTERS_STORAGE_CALCULATOR_H_
#define QUILLMARK_EMIT_EMITTERS_STORAGE_CALCULATOR_H_

#include <cstdint>
#include <vector>

#include "core/model/table_def.h"
#include "emit/emitters/generator_config.h"

namespace quillmark {

class StorageCalculator {
 public:
  // Logical blocks kept free for crash safety.
  static int64_t ReservedBlocksFor(const std::vector<TableDef>& tables,
                                   const GeneratorConfig& config);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_EMITTERS_STORAGE_CALCULATOR_H_
