#include "emit/stack/stack_usage_computer.h"

namespace quillmark {

// Stage placeholder until the stack-budget calculator lands.
std::optional<std::string> StackUsageComputer::CheckBudget(const GeneratorConfig&,
                                                           const std::vector<TableDef>&) {
  return std::nullopt;
}

}  // namespace quillmark
