#ifndef QUILLMARK_EMIT_LAYOUT_STACK_USAGE_COMPUTER_H_
#define QUILLMARK_EMIT_LAYOUT_STACK_USAGE_COMPUTER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/table_def.h"
#include "core/query/query_plan.h"
#include "emit/layout/generator_config.h"

namespace quillmark {

// The generated database allocates nothing on the heap, so its deepest
// public call chain must fit the stack the application gives it. The bound
// is a closed formula over the device layout.
class StackUsageComputer {
 public:
  // Bytes of stack of the deepest public call chain. 64-bit: unvalidated
  // report settings can make the figures large.
  static int64_t ComputeMaxPublicFunctionStack(const GeneratorConfig& config,
                                               const std::vector<TableDef>& tables);
  // How many row deletes one chain of ON DELETE actions may nest: as many
  // as the budget holds beside the rest of the call chain, at most
  // kMaxCascadeDepth and at least 1 (a schema whose actions cannot nest once
  // within the budget fails the budget check instead). caller_frame is the
  // stack of a query function that calls the first delete
  // (LargestQueryFrameBytes).
  static int64_t CascadeDepthBound(const GeneratorConfig& config,
                                   const std::vector<TableDef>& tables,
                                   int64_t caller_frame = 0);
  static constexpr int64_t kMaxCascadeDepth = 64;
  // A message when the bound exceeds the --max-stack budget; equality fits.
  static std::optional<std::string> CheckBudget(const GeneratorConfig& config,
                                                const std::vector<TableDef>& tables);

  // The same with the queries' own functions on top: a mutation query
  // keeps its row, the values it assigns, its key buffers and, when it
  // scans, a scan iterator on the stack while it calls the table functions;
  // a top-K open and the open of an aggregate select keep their scan
  // iterator and row there (SelectIteratorLayout::ReadingOpenFrame).
  static int64_t ComputeMaxPublicFunctionStack(const GeneratorConfig& config,
                                               const std::vector<TableDef>& tables,
                                               const std::vector<QueryPlan>& plans);
  static std::optional<std::string> CheckBudget(const GeneratorConfig& config,
                                                const std::vector<TableDef>& tables,
                                                const std::vector<QueryPlan>& plans);
  // The largest of those frames, 0 without mutation or top-K queries: rows
  // and scan iterators as the C compiler lays them out.
  static int64_t LargestQueryFrameBytes(const GeneratorConfig& config,
                                        const std::vector<TableDef>& tables,
                                        const std::vector<QueryPlan>& plans);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_LAYOUT_STACK_USAGE_COMPUTER_H_
