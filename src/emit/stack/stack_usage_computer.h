#ifndef QUILLMARK_EMIT_STACK_STACK_USAGE_COMPUTER_H_
#define QUILLMARK_EMIT_STACK_STACK_USAGE_COMPUTER_H_

#include <optional>
#include <string>
#include <vector>

#include "core/model/table_def.h"
#include "emit/emitters/generator_config.h"

namespace quillmark {

class StackUsageComputer {
 public:
  // A message when the generated interface's stack bound exceeds the budget.
  static std::optional<std::string> CheckBudget(const GeneratorConfig& config,
                                                const std::vector<TableDef>& tables);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_STACK_STACK_USAGE_COMPUTER_H_
