#ifndef QUILLMARK_EMIT_QUERIES_GROUP_PASS_EMITTER_H_
#define QUILLMARK_EMIT_QUERIES_GROUP_PASS_EMITTER_H_

#include <functional>
#include <string>
#include <vector>

#include "core/emit/code_writer.h"
#include "core/query/parsed_query.h"
#include "core/query/query_plan.h"
#include "emit/queries/query_helpers.h"

namespace quillmark {

// The passes that every GROUP BY pipeline over one table shares: a pass
// rescans the access and keeps in iter->_rows the first rows, in (group
// columns, primary key) order, after the boundary (the last row of the
// previous full buffer), so that the rows of a group arrive together,
// buffer after buffer. A pass, or a batch fill built on passes, is used
// only once it has completed: one that an error ends leaves its flag set,
// and the next call runs it again from the same boundary.
class GroupPassEmitter {
 public:
  static std::string ImplType(const std::string& name);
  // The file-local pass and batch-fill functions of a query.
  static std::string PassFunction(const std::string& name);
  static std::string FillFunction(const std::string& name);
  // "QUIL_QUERY_<NAME>_SORT_BUFFER".
  static std::string BufferMacro(const std::string& name);
  // The GROUP BY columns as ascending keys for the shared key writers.
  static std::vector<OrderByItem> GroupKeys(const QueryPlan& plan);
  // The pass function. pending names the flag that stays set when the pass
  // fails ("" for none); with having_on_rows HAVING filters rows beside
  // WHERE (a grouping without aggregates, whose HAVING reads only group
  // columns).
  static void EmitPass(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                       QueryHelpers& helpers, const std::string& pending, bool having_on_rows);
  // Inside the caller's loop: runs passes while the buffered rows are used
  // up; done_action is written where no row is left.
  static void EmitRefill(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                         const std::string& done_action);
  // The open function's head and entry lines, the parameter copies and the
  // LIMIT counters.
  static void EmitOpenHead(CodeWriter& writer, const QueryPlan& plan, const std::string& name);
  static void EmitLimitReached(CodeWriter& writer, const QueryPlan& plan);
  // Hands row out, counted against LIMIT.
  static void EmitHandOut(CodeWriter& writer, const QueryPlan& plan, const std::string& row);
  // Writes the comparison of group rows a and b in result order: declares
  // res and eq, eq true on a tie, else res = a comes first.
  using Comparison = std::function<void(const std::string& a, const std::string& b,
                                        const std::string& res, const std::string& eq)>;
  // Inserts row into the batch iter->_result_rows kept in result order,
  // unless _should_insert is already false or a full batch holds only rows
  // that come before it; a full batch drops its last row.
  static void EmitBatchInsert(CodeWriter& writer, const std::string& name, const std::string& row,
                              const Comparison& compare);
  // The next body of a sorted pipeline over batches: hands the batch out,
  // and after a full one moves the outer boundary (set_boundary) and fills
  // the next batch.
  static void EmitBatchNext(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                            const std::function<void()>& set_boundary);
  // The batch-fill function: an empty batch, the group state flag
  // group_valid cleared and the first pass run, then fill_loop, which
  // offers every group to the batch. A fill that an error ends leaves
  // iter->_fill_pending set.
  static void EmitFill(CodeWriter& writer, const std::string& name, const std::string& group_valid,
                       const std::function<void()>& fill_loop);
  // The open function of a sorted pipeline over batches, which fills the
  // first batch, and its next function (EmitBatchNext).
  static void EmitBatchSource(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                              const std::function<void()>& set_boundary);
  // A rerun of a pass or fill that an error ended, before anything is used.
  static void EmitRerunPending(CodeWriter& writer, const std::string& flag,
                               const std::string& function);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_GROUP_PASS_EMITTER_H_
