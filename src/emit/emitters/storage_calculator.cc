#include "emit/emitters/storage_calculator.h"

namespace quillmark {

// Stage placeholder until the storage calculator lands.
int64_t StorageCalculator::ReservedBlocksFor(const std::vector<TableDef>&, const GeneratorConfig&) {
  return 0;
}

}  // namespace quillmark
