/*
 * Turns one query plan into C text: declarations for a header, and functions for a source file.
 * The header and source entry points share nothing but the plan; each derives the C name from the
 * query name and branches on SELECT or mutation. A SELECT header is built in a fixed order: shape
 * check, flags, then the pipeline chosen from those flags, which decides the buffer macro, much of
 * the doc wording and, with the flags, the row type. A SELECT without a bounded-memory pipeline
 * ends in an UnsupportedQueryError, so the caller gets either whole text or an exception.
 */
#include "emit/queries/query_emitter.h"

#include <cstdint>

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "core/model/quillmark_error.h"
#include "core/query/access_estimates.h"
#include "emit/layout/agg_field_builder.h"
#include "emit/queries/query_doc_lines.h"
#include "emit/queries/select_shape_check.h"
#include "emit/queries/unsupported_query_error.h"

namespace quillmark {
namespace {

std::string Upper(const std::string& c_name) { return NameCompare::ToUpper(c_name); }

// Writes the result row type of a SELECT that is not an aggregate, in one of three forms: a table
// row with two counters, one member per joined table, or a plain alias of the table's row type. It
// reads the first access unconditionally, so the plan must hold at least one.
void EmitRowType(CodeWriter& writer, const QueryPlan& plan, const SelectPipelineFlags& flags,
                 const std::string& name) {
  const std::string row_type = "quil_query_" + name + "_row_t";
  const std::string first_table = CNameHelper::CName(plan.Accesses.front().Table->Name());
  if (flags.WindowFunctions) {
    writer.Line("typedef struct");
    writer.Line("{");
    writer.SetIndentLevel(writer.IndentLevel() + 1);
    writer.Line("quil_" + first_table + "_row_t row;");
    writer.Line("uint32_t row_number; /* 1-indexed sequential counter */");
    writer.Line("uint32_t rank;       /* 1-indexed; ties share same value when ORDER BY keys match */");
    writer.SetIndentLevel(writer.IndentLevel() - 1);
    writer.Line("} " + row_type + ";");
    return;
  }
  if (flags.Join) {
    writer.Line("typedef struct");
    writer.Line("{");
    writer.SetIndentLevel(writer.IndentLevel() + 1);
    for (const auto& access : plan.Accesses) {
      // The member is named after the alias when there is one, else after the lower-cased table
      // name. Two accesses to the same table therefore need different aliases, or the struct would
      // declare the same member twice.
      const std::string member = CNameHelper::CName(
          access.Alias ? *access.Alias : NameCompare::ToLower(access.Table->Name()));
      writer.Line("quil_" + CNameHelper::CName(access.Table->Name()) + "_row_t " + member + ";");
    }
    writer.SetIndentLevel(writer.IndentLevel() - 1);
    writer.Line("} " + row_type + ";");
    return;
  }
  // An alias rather than a new struct keeps the result row the same C type as the table row, so
  // generated code can assign one to the other directly.
  writer.Line("typedef quil_" + first_table + "_row_t " + row_type + ";");
}

// Names the pipelines whose buffer size the application may override. TopK is absent because its
// macro is fixed by LIMIT and written separately; for the pipelines under default no buffer macro
// is written at all.
bool HasGuardedBuffer(SelectPipeline pipeline) {
  switch (pipeline) {
    case SelectPipeline::HashJoin:
    case SelectPipeline::MultiPassSort:
    case SelectPipeline::MultiPassWindow:
    case SelectPipeline::HashGrouping:
    case SelectPipeline::SortedHashGrouping:
    case SelectPipeline::MultiPassUnion:
    case SelectPipeline::SortedMultiPassUnion:
    case SelectPipeline::GroupedAggregate:
    case SelectPipeline::SortedGroupedAggregate:
    case SelectPipeline::GroupedJoinAggregate:
      return true;
    default:
      return false;
  }
}

// Writes the macro that sizes the pipeline's row buffer, visible only where QUIL_DETAIL is
// defined. There are three outcomes: a fixed value for TopK, an overridable default for the
// guarded pipelines, and no output for the others.
void EmitTuningBlock(CodeWriter& writer, const QueryPlan& plan, SelectPipeline pipeline,
                     const std::string& name) {
  const std::string macro = "QUIL_QUERY_" + Upper(name) + "_SORT_BUFFER";
  if (pipeline == SelectPipeline::TopK) {
    // The heap holds exactly LIMIT rows; a larger or smaller buffer would
    // change the result, so the application cannot override it.
    const int32_t limit = AccessEstimates::TryParseLimit(plan.Select->Limit).value_or(1);
    // There is no #ifndef here, unlike the guarded form below. A query with LIMIT 10 gets a plain
    // define of 10; a LIMIT that does not parse to a number falls back to 1.
    writer.Line("#ifdef QUIL_DETAIL");
    writer.Line("#define " + macro + " " + std::to_string(limit));
    writer.Line("#endif /* QUIL_DETAIL */");
    writer.Blank();
    return;
  }
  if (!HasGuardedBuffer(pipeline)) return;
  writer.Line("#ifdef QUIL_DETAIL");
  // A value the application defined beforehand wins; otherwise the plan's SortBufferRows applies.
  // The range test must follow this default, because the preprocessor reads an undefined macro as
  // 0 and would stop every build that sets no override.
  writer.Line("#ifndef " + macro);
  writer.Line("#define " + macro + " " + std::to_string(plan.SortBufferRows));
  writer.Line("#endif");
  // An empty buffer would make every pass take no row and never end.
  writer.Line("#if " + macro + " < 1");
  writer.Line("#error \"" + macro + " must be at least 1\"");
  writer.Line("#endif");
  writer.Line("#endif /* QUIL_DETAIL */");
  writer.Blank();
}

// What a UNION returns, which its SQL text alone does not tell.
std::vector<std::string> UnionResultNote(SelectPipeline pipeline, const ParsedSelectQuery& select) {
  // Any pipeline that is not a union yields an empty list, so the caller can append the result
  // without testing for a union itself.
  if (pipeline != SelectPipeline::Append && pipeline != SelectPipeline::MultiPassUnion &&
      pipeline != SelectPipeline::SortedMultiPassUnion) {
    return {};
  }
  std::vector<std::string> note = {
      "@note Each row is a whole table row; the select lists of the branches play no part."};
  if (select.UnionDistinct) {
    note.push_back("      A row that several branches accept comes out once: UNION removes");
    note.push_back("      duplicate table rows (equal primary keys).");
  } else {
    note.push_back("      A row comes out once for every branch that accepts it.");
  }
  if (select.OrderBy.empty()) {
    // Only Append finishes one branch before it starts the next, so its keys can start over at
    // each branch: branches that accept keys 1, 3 and 2, 3 give 1, 3, 2, 3. The multi-pass form
    // merges the branches, so its keys never go backwards.
    note.push_back(pipeline == SelectPipeline::Append
                       ? "      Rows come branch by branch, each branch in primary-key order."
                       : "      Rows come in primary-key order.");
  } else {
    note.push_back("      Rows come in ORDER BY order, ties in primary-key order.");
  }
  if (select.Limit) note.push_back("      LIMIT bounds the whole union.");
  return note;
}

}  // namespace

std::string QueryEmitter::EmitHeader(const QueryPlan& plan) {
  CodeWriter writer;
  const std::string name = CNameHelper::CName(plan.Query);
  if (plan.Kind == QueryKind::Select) {
    EmitSelectHeader(writer, plan, name);
  } else {
    EmitMutationHeader(writer, plan, name);
  }
  return writer.ToString();
}

// Builds the source text in two writers and joins them at the end. The stack budget goes only to
// the SELECT path, since a mutation has no iterator to measure.
std::string QueryEmitter::EmitSource(const QueryPlan& plan, int32_t stack_budget) {
  const std::string name = CNameHelper::CName(plan.Query);
  // The functions first: they mark which file-local helpers they call.
  CodeWriter functions;
  QueryHelpers helpers;
  if (plan.Kind == QueryKind::Select) {
    EmitSelectSource(functions, plan, name, helpers, stack_budget);
  } else {
    EmitMutationSource(functions, plan, name, helpers);
  }
  CodeWriter writer;
  writer.Line("#include <string.h>");
  writer.Blank();
  helpers.Emit(writer);
  // The helpers go in front because C needs a static function declared before its first call,
  // although which of them are needed is known only after the functions have been written.
  return writer.ToString() + functions.ToString();
}

// The entry for callers that hold only a plan: it runs the shape check and evaluates the flags
// itself. The overload below does neither, so whoever calls that one directly must have run the
// check first.
SelectPipeline QueryEmitter::ChooseSelectPipeline(const QueryPlan& plan) {
  SelectShapeCheck::Check(plan);
  return ChooseSelectPipeline(plan, SelectPipelineChoice::Evaluate(plan));
}

SelectPipeline QueryEmitter::ChooseSelectPipeline(const QueryPlan& plan,
                                                  const SelectPipelineFlags& flags) {
  const auto pipeline = SelectPipelineChoice::Dispatch(plan, flags);
  // Dispatch returns an optional, and an empty one compares unequal to any pipeline. A plan that
  // nothing serves therefore passes this test and reaches the general refusal at the end, while a
  // grouped join gets its own, more precise message.
  if (pipeline == SelectPipeline::GroupedJoinAggregate && !PassesGroupedJoinTest(plan, flags)) {
    throw UnsupportedQueryError(
        "Query '" + plan.Query +
        "' uses a grouped aggregate with JOIN and GROUP BY columns that include inner-table "
        "columns, or an unsupported join strategy (MergeJoin/HashJoin with GROUP BY). This "
        "pattern is not supported in the bounded-memory code generator. Ensure all GROUP BY "
        "columns reference the outer (larger) table, or restructure the query.");
  }
  if (pipeline) return *pipeline;
  throw UnsupportedQueryError(
      "Query '" + plan.Query +
      "' requires eager materialization (e.g., UNION ALL + ORDER BY without dedup, or UNION ALL "
      "with unsupported branch structure). This pattern is not supported in the bounded-memory "
      "code generator. Use UNION (with deduplication) or UNION ALL without ORDER BY.");
}

// Writes the public declarations of a SELECT in order: row type, buffer macro, opaque iterator,
// then the open and next prototypes. The two return texts are prepared first and amended as the
// query proves able to overflow, so they must be complete before either doc comment is written.
void QueryEmitter::EmitSelectHeader(CodeWriter& writer, const QueryPlan& plan,
                                    const std::string& name) {
  SelectShapeCheck::Check(plan);
  SelectPipelineFlags flags = SelectPipelineChoice::Evaluate(plan);
  const SelectPipeline pipeline = ChooseSelectPipeline(plan, flags);
  // Each variant of these two texts must end in "or an error code.", because the overflow clause
  // is later inserted by counting back from the end.
  std::string opened = "@return QUIL_OK on success, or an error code.";
  std::string advanced =
      "@return QUIL_OK when a row is available, QUIL_DONE when exhausted, or an error code.";
  writer.DocComment(QueryDocLines::SelectRow(plan, flags, pipeline));
  if (flags.Grouped) {
    const auto fields = BuildGroupedAggregateFields(plan);
    EmitGroupedAggregateRowType(writer, fields, name);
    // Groups are folded in by open or by next, as the pipeline's buffer
    // allows: either may meet the overflow.
    if (GroupedSumMayOverflow(fields)) {
      opened = "@return QUIL_OK on success, QUIL_ERR_CONSTRAINT when a SUM leaves the 64-bit "
               "range, or an error code.";
      advanced = "@return QUIL_OK when a row is available, QUIL_DONE when exhausted, "
                 "QUIL_ERR_CONSTRAINT when a SUM leaves the 64-bit range, or an error code.";
    }
  } else if (pipeline == SelectPipeline::Aggregate) {
    // Only the text for open changes in this branch: an aggregate without GROUP BY does its
    // summing in open, so next has no overflow of a SUM to report.
    const auto fields = AggFieldBuilder::BuildAll(plan);
    EmitAggregateRowType(writer, fields, name);
    if (AggregateSumMayOverflow(fields)) {
      opened = "@return QUIL_OK on success, QUIL_ERR_CONSTRAINT when a SUM leaves the 64-bit "
               "range, or an error code.";
    }
  } else {
    EmitRowType(writer, plan, flags, name);
  }
  // The translation marks arithmetic that may leave 64 bits; the source is
  // written here only to learn that. A shape the source refuses is
  // reported when the source is written, before any file.
  QueryHelpers helpers;
  // The helpers object is declared outside the try, so marks recorded before a refusal survive it,
  // while the scratch text is dropped. Only QuillmarkError is absorbed; any other exception still
  // leaves the function.
  try {
    CodeWriter scratch;
    EmitSelectSource(scratch, plan, name, helpers, INT32_MAX);
  } catch (const QuillmarkError&) {
  }
  if (helpers.UsesCheckedArithmetic()) {
    const std::string overflow =
        "QUIL_ERR_CONSTRAINT when integer arithmetic of the query leaves 64 bits (no further "
        "row is handed out), ";
    for (std::string* doc : {&opened, &advanced}) {
      const std::string tail = "or an error code.";
      // Inserts the clause just before the closing words. The plain open text has 45 characters
      // and the tail 17, so the clause goes in at position 28, right after "on success, ". A text
      // shorter than the tail would wrap the unsigned subtraction and make insert throw.
      doc->insert(doc->size() - tail.size(), overflow);
    }
  }
  writer.Blank();
  EmitTuningBlock(writer, plan, pipeline, name);
  EmitOpaqueIteratorType(writer, name, BuildSelectIteratorSizeExpr(plan));

  const std::string params = BuildParamList(plan.Parameters);
  // Without parameters the separator is empty, so the prototype reads "txn, iter" and not "txn, ,
  // iter".
  const std::string separator = params.empty() ? "" : ", ";
  const std::string iter_type = "quil_query_" + name + "_iter_t";
  std::vector<std::string> open_doc = {"@brief Open a cursor to execute query '" + plan.Query +
                                            "'.",
                                        "@param txn  Transaction handle."};
  for (const auto& line : QueryDocLines::Parameters(plan.Parameters, false)) {
    open_doc.push_back(line);
  }
  open_doc.push_back("@param iter Caller-allocated iterator to initialise.");
  open_doc.push_back(opened);
  bool bytes = false;
  for (const auto& parameter : plan.Parameters) bytes |= parameter.Type() == QuillType::VarBinary;
  // The leading spaces make this line a continuation of the @return text, so it has to follow the
  // opened line directly. The varbinary clause appears only when at least one parameter has that
  // type.
  open_doc.push_back(bytes ? "        QUIL_ERR_PARAM if txn or iter is NULL, or a varbinary parameter is "
                             "NULL with a length above 0."
                           : "        QUIL_ERR_PARAM if txn or iter is NULL.");
  for (const auto& line : QueryDocLines::ReadStatuses()) open_doc.push_back(line);
  open_doc.push_back("txn may be a read or a write transaction's. The iterator holds no lock and");
  open_doc.push_back("nothing to release: call _next with the same txn while its transaction runs.");
  for (const auto& line : UnionResultNote(pipeline, *plan.Select)) open_doc.push_back(line);
  if (pipeline == SelectPipeline::HashGrouping || pipeline == SelectPipeline::SortedHashGrouping) {
    open_doc.push_back("One row per group: the group's row with the smallest primary key among the");
    open_doc.push_back("rows that pass WHERE and HAVING. NULL group keys form one group, which sorts");
    open_doc.push_back("after every value.");
  }
  if (pipeline == SelectPipeline::GroupedAggregate) {
    open_doc.push_back("One row per group that passes HAVING, in GROUP BY order. NULL group keys form");
    open_doc.push_back("one group, which sorts after every value.");
  }
  if (pipeline == SelectPipeline::SortedGroupedAggregate) {
    open_doc.push_back("One row per group that passes HAVING, in ORDER BY order, ties in GROUP BY");
    open_doc.push_back("order. NULL, a key or an aggregate that no value reached, sorts after every");
    open_doc.push_back("value (first when DESC); NULL group keys form one group.");
  }
  if (pipeline == SelectPipeline::GroupedJoinAggregate) {
    open_doc.push_back("One row per group that passes HAVING, in GROUP BY order. NULL group keys form");
    open_doc.push_back("one group, which sorts after every value. A group is returned only when a");
    open_doc.push_back("joined pair, or for an outer join an outer row that no inner row meets (its");
    open_doc.push_back("inner columns NULL), passes WHERE.");
  }
  // Searches the finished text instead of testing the causes again: the status is there if a SUM
  // or the query's own arithmetic can overflow. This works only after both amendments above have
  // been made.
  if (flags.Grouped && opened.find("QUIL_ERR_CONSTRAINT") != std::string::npos) {
    open_doc.push_back("A SUM or integer arithmetic that leaves the 64-bit range fails the query:");
    open_doc.push_back("every later call returns QUIL_ERR_CONSTRAINT again.");
  }
  writer.DocComment(open_doc);
  writer.Line("quil_status_t quil_query_" + name + "_open(quil_txn_t *txn" + separator + params +
              ", " + iter_type + " *iter);");
  std::vector<std::string> next_doc = {
      "@brief Advance the cursor and retrieve the next result row from query '" + plan.Query + "'.",
      "@param txn     Transaction handle.", "@param iter    Iterator initialised by _open.",
      "@param out_row Receives the next result row.",
      advanced,
      "        QUIL_ERR_PARAM if txn, iter or out_row is NULL, or txn is not the",
      "          transaction that opened iter (the iterator is left as it was)."};
  for (const auto& line : QueryDocLines::ReadStatuses()) next_doc.push_back(line);
  // The flag is tested first so that front() is not called on an empty join list. Grouped joins
  // are left out because their rows hold group fields, not one member per table.
  if (flags.Join && !flags.Grouped && plan.Select->Joins.front().JoinType != JoinType::Inner) {
    // Position 1 puts the sentence right after the @brief line and before the first @param.
    next_doc.insert(next_doc.begin() + 1,
                    "A side that no row matched is missing: its primary key is 0 and every "
                    "nullable column is NULL.");
  }
  writer.DocComment(next_doc);
  // The prototype takes no query parameters, because open has copied their values into the
  // iterator.
  writer.Line("quil_status_t quil_query_" + name + "_next(quil_txn_t *txn, " + iter_type +
              " *iter, quil_query_" + name + "_row_t *out_row);");
  writer.Blank();
}

// Writes a public type that callers can allocate without seeing the private structure. The union
// gives the byte array the strictest alignment of a 64-bit integer, a double and a pointer, which
// the later cast to the private structure relies on. Its sizeof is rounded up to that alignment:
// with 8-byte alignment, a size macro of 100 gives 104 bytes.
void QueryEmitter::EmitOpaqueIteratorType(CodeWriter& writer, const std::string& name,
                                          const std::string& size_expr) {
  const std::string size_macro = "QUIL_QUERY_" + Upper(name) + "_ITER_SIZE";
  writer.Line("#define " + size_macro + " " + size_expr);
  writer.Line("typedef union {");
  writer.SetIndentLevel(writer.IndentLevel() + 1);
  writer.Line("uint64_t _align_u64;");
  writer.Line("double   _align_double;");
  writer.Line("void    *_align_ptr;");
  writer.Line("uint8_t  _opaque[" + size_macro + "];");
  writer.SetIndentLevel(writer.IndentLevel() - 1);
  writer.Line("} quil_query_" + name + "_iter_t;");
  writer.Blank();
}

// The result is C text, not a number, so the terms are added up when the generated code is
// compiled.
std::string QueryEmitter::BuildOpaqueIteratorSizeExpr(const std::vector<std::string>& terms) {
  return IteratorLayout::SizeExpr(terms);
}

}  // namespace quillmark
