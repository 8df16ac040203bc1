// The private iterator of the streaming SELECT pipelines: its structure and
// size check, the row-variable maps, the common open function and the frame
// of the next function.
#include <string>

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "emit/layout/select_iterator_layout.h"
#include "emit/queries/limit_bound.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {
namespace {

// Writes the C text that surrounds a streaming query. Callers hold an opaque iterator, and the
// generated functions cast it to a private struct whose members come from the layout. The open
// function stamps the iterator with its transaction, copies the parameters in, opens the scans and
// resets the pipeline's state. The next function refuses a call whose transaction does not match
// that stamp, then runs the pipeline's own body. The two share state only through member names
// written as text, so a renamed flag has to change in the layout, the open code and the next
// bodies together.
std::string ImplType(const std::string& name) { return "quil_query_" + name + "_iter_impl_t"; }

// The size expression with the generator's own buffer size in place of the
// macro an application may define larger.
std::string WithOwnBufferSize(const QueryPlan& plan, std::string text) {
  const std::string macro = SelectIteratorLayout::SortBufferMacro(plan);
  const std::string rows = std::to_string(plan.SortBufferRows) + "U";
  for (size_t at = text.find(macro); at != std::string::npos; at = text.find(macro, at)) {
    text.replace(at, macro.size(), rows);
    // The search resumes behind the inserted number: with 64 rows and a macro M, "M * 2U" becomes
    // "64U * 2U".
    at += rows.size();
  }
  return text;
}

}  // namespace

void QueryEmitter::EmitSelectIteratorImplType(CodeWriter& writer, const IteratorLayout& layout,
                                              const std::string& name) {
  writer.Line("typedef struct");
  writer.Line("{");
  writer.SetIndentLevel(writer.IndentLevel() + 1);
  for (const auto& member : layout.Members()) {
    // An empty count text gives a plain member, "T x;", while a count of "4U" gives an array, "T
    // x[4U];".
    writer.Line(member.type + " " + member.name +
                (member.count_text.empty() ? "" : "[" + member.count_text + "]") + ";");
  }
  writer.SetIndentLevel(writer.IndentLevel() - 1);
  writer.Line("} " + ImplType(name) + ";");
  // The array length is -1 when the private struct outgrows the public one, which a C compiler
  // rejects. The generated functions rely on this when they write the private struct into the
  // caller's storage.
  writer.Line("typedef char quil_query_" + name + "_iter_size_check[(sizeof(" + ImplType(name) +
              ") <= sizeof(quil_query_" + name + "_iter_t)) ? 1 : -1];");
  writer.Blank();
}

void QueryEmitter::EmitIteratorBudgetAssert(CodeWriter& writer, const QueryPlan& plan,
                                            const IteratorLayout& layout, const std::string& name,
                                            int32_t stack_budget) {
  if (stack_budget <= 0) return;
  const std::string expr = layout.SizeExpr();
  // Without the macro in the text both strings are equal, and sizeof of the public type is tested.
  // Otherwise the plan's own row count is used, so an application that enlarges the buffer does
  // not trip the assertion. A size of 61 bytes counts as (61 + 7) / 8 * 8 = 64.
  const std::string own = WithOwnBufferSize(plan, expr);
  // The opaque union rounds its byte array up to its 8-byte alignment.
  const std::string size = own == expr ? "sizeof(quil_query_" + name + "_iter_t)"
                                       : "((" + own + " + 7U) / 8U * 8U)";
  writer.Line("_Static_assert(" + size + " <= " + std::to_string(stack_budget) +
              "U, \"the iterator of query " + name + " exceeds the stack budget it was generated for\");");
  writer.Blank();
}

std::string QueryEmitter::BuildSelectIteratorSizeExpr(const QueryPlan& plan) {
  if (const auto layout = SelectIteratorLayout::Build(plan)) return layout->SizeExpr();
  // The buffered pipelines size their own iterators.
  return BuildOpaqueIteratorSizeExpr({});
}

RowVarMap QueryEmitter::BuildRowVars(const ParsedSelectQuery& select) {
  RowVarMap rows;
  rows.Set(select.FromName(), "outer");
  rows.Set(select.FromTable, "outer");
  rows.Set("", "outer");
  return rows;
}

RowVarMap QueryEmitter::BuildStreamingJoinRowVars(const QueryPlan& plan, const JoinPlan& join) {
  const ParsedSelectQuery& select = *plan.Select;
  const std::string outer_row = "iter->_outer_row";
  // A merge join match consumes only the outer row, so its inner row must survive in the iterator
  // for the next call. The other joins read into a local "inner".
  const std::string inner_row =
      join.Algorithm == JoinAlgorithm::MergeJoin ? "iter->_inner_row" : "inner";
  RowVarMap rows;
  // The FROM table need not drive the loop: a RIGHT join runs the joined table as its outer side.
  // FROM columns then read the inner row and the joined table's columns read iter->_outer_row.
  const bool outer_is_from =
      IsFromAccess(select, plan.Accesses.at(static_cast<size_t>(join.OuterAccessIndex)));
  const std::string& from_row = outer_is_from ? outer_row : inner_row;
  rows.Set(select.FromName(), from_row);
  rows.Set(select.FromTable, from_row);
  if (!select.Joins.empty()) {
    const JoinClause& clause = select.Joins.front();
    const std::string& joined_row = outer_is_from ? inner_row : outer_row;
    rows.Set(clause.Alias ? *clause.Alias : clause.Table, joined_row);
    rows.Set(clause.Table, joined_row);
  }
  rows.Set("", outer_row);
  return rows;
}

void QueryEmitter::EmitStreamingOpen(CodeWriter& writer, const QueryPlan& plan,
                                     const std::string& name, const SelectPipelineFlags& flags,
                                     SelectPipeline pipeline, QueryHelpers& helpers,
                                     const std::function<void()>& hash_join_fill) {
  EmitSelectOpenStart(writer, plan, name);
  // No row has been read at open, so these accesses get an empty map. The nested loop's inner
  // access may need the outer row, so the next function opens it.
  const RowVarMap none;
  if (!flags.Join) {
    EmitSelectAccessOpen(writer, plan.Accesses.front(), "iter->_scan", "iter->_lookup_pending",
                         "txn", none, "iter->", plan, helpers);
  } else {
    const JoinPlan& join = flags.EffectiveJoinPlan;
    const TableAccess& outer = plan.Accesses.at(static_cast<size_t>(join.OuterAccessIndex));
    const TableAccess& inner = plan.Accesses.at(static_cast<size_t>(join.InnerAccessIndex));
    EmitSelectAccessOpen(writer, outer, "iter->_scan", "iter->_lookup_pending", "txn", none,
                         "iter->", plan, helpers);
    if (pipeline == SelectPipeline::MergeJoin) {
      EmitSelectAccessOpen(writer, inner, "iter->_inner_scan", "iter->_inner_lookup_pending", "txn",
                           none, "iter->", plan, helpers);
      // With neither side valid, the first next call fetches a row from each before comparing
      // keys.
      writer.Line("iter->_outer_valid = false;");
      writer.Line("iter->_inner_valid = false;");
    } else if (pipeline == SelectPipeline::HashJoin) {
      writer.Line("iter->_outer_valid = false;");
      writer.Line("iter->_probe_slot = 0U;");
      writer.Line("iter->_probe_steps = 0U;");
      // The fill reads this flag, so the reset must come before it; false lets the first batch
      // start at the smallest key.
      writer.Line("iter->_inner_boundary_valid = false;");
      writer.Line("iter->_inner_exhausted = false;");
      writer.Line("iter->_outer_ended = false;");
      // Only the first batch is loaded here. The next function fills the later ones, each time the
      // outer access has ended.
      if (hash_join_fill) hash_join_fill();
    } else {
      writer.Line("iter->_inner_started = false;");
      writer.Line("iter->_inner_matched = false;");
      writer.Line("iter->_outer_pending = false;");
      // The nested loop's next function uses the same test to decide whether to pass the hint, so
      // the two must agree.
      if (AccessNeedsLookupPending(inner)) {
        writer.Line("(void)memset(&iter->_inner_hint, 0, sizeof(iter->_inner_hint));");
      }
      // The next function raises the first flag when the outer rows run out, and the second while
      // an inner row awaits its probe.
      if (!plan.Select->Joins.empty() && plan.Select->Joins.front().JoinType == JoinType::Full) {
        writer.Line("iter->_full_join_second_pass = false;");
        writer.Line("iter->_full_current_pending = false;");
      }
    }
  }
  // The open function reads parameters under their own names.
  if (plan.Select->Limit) LimitBound::EmitInit(writer, plan, "", "iter->_limit", "iter->_count");
  if (flags.WindowFunctions && !flags.Join) writer.Line("iter->_row_number = 0u;");
  writer.Line("(void)db;");
  writer.Line("return QUIL_OK;");
  writer.CloseBlock("");
  writer.Blank();
}

// Leaves the function's block open: the caller adds the rest of the body and closes it.
void QueryEmitter::EmitSelectOpenStart(CodeWriter& writer, const QueryPlan& plan,
                                       const std::string& name) {
  const std::string params = BuildParamList(plan.Parameters);
  writer.Line("quil_status_t quil_query_" + name + "_open(quil_txn_t *txn" +
              (params.empty() ? "" : ", " + params) + ", quil_query_" + name + "_iter_t *iter_)");
  writer.OpenBlock("");
  EmitFunctionEntry(writer, name);
  EmitTxnStamp(writer);
  if (SelectIteratorLayout::HasFailedFlag(plan)) writer.Line("iter->_failed = false;");
  // The next function takes no query parameters, so their values have to live in the iterator.
  EmitCopyParamsToIter(writer, plan.Parameters);
}

void QueryEmitter::EmitFunctionEntry(CodeWriter& writer, const std::string& name) {
  // Both handles are the caller's; a missing one is refused before use.
  {
    // The guard ends the emitted if when it leaves scope; the braces keep the following lines,
    // which dereference txn, outside the refused branch.
    const auto missing = writer.If("txn == NULL || iter_ == NULL");
    writer.Line("return QUIL_ERR_PARAM;");
  }
  writer.Line(ImplType(name) + " *iter = (" + ImplType(name) + " *)iter_;");
  writer.Line("quil_db_t *db = txn->db; (void)db;");
}

void QueryEmitter::EmitTxnStamp(CodeWriter& writer) {
  writer.Line("iter->_txn.sb = txn->sb;");
  writer.Line("iter->_txn.serial = txn->serial;");
}

void QueryEmitter::EmitStreamingNextFrame(CodeWriter& writer, const std::string& name,
                                          const std::function<void()>& body, bool failed_flag) {
  writer.Line("quil_status_t quil_query_" + name + "_next(quil_txn_t *txn, quil_query_" + name +
              "_iter_t *iter_, quil_query_" + name + "_row_t *out_row)");
  writer.OpenBlock("");
  EmitFunctionEntry(writer, name);
  {
    // A row buffered at open, or a scan's batch, belongs to the opening
    // transaction's snapshot, which another transaction's call may outlive.
    const auto refused =
        writer.If("out_row == NULL || txn->sb != iter->_txn.sb || txn->serial != iter->_txn.serial");
    writer.Line("return QUIL_ERR_PARAM;");
  }
  if (failed_flag) {
    // The row whose arithmetic overflowed is behind the scan: going on
    // would hand out a result without it.
    const auto failed = writer.If("iter->_failed");
    writer.Line("return QUIL_ERR_CONSTRAINT;");
  }
  // The body writes its own return statements, as the frame adds none after it.
  body();
  writer.CloseBlock("");
  writer.Blank();
}

}  // namespace quillmark
