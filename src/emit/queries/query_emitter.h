#ifndef QUILLMARK_EMIT_QUERIES_QUERY_EMITTER_H_
#define QUILLMARK_EMIT_QUERIES_QUERY_EMITTER_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/emit/code_writer.h"
#include "core/model/column_def.h"
#include "core/model/table_def.h"
#include "core/model/query_param.h"
#include "core/query/query_expr.h"
#include "core/query/query_plan.h"
#include "core/query/select_pipeline_choice.h"
#include "core/query/table_access.h"
#include "emit/layout/agg_field.h"
#include "emit/layout/grouped_aggregate_field.h"
#include "emit/layout/iterator_layout.h"
#include "emit/queries/grouped_aggregate_reference_map.h"
#include "emit/queries/guard.h"
#include "emit/queries/lookup_args.h"
#include "emit/queries/prefix_key.h"
#include "emit/queries/query_helpers.h"
#include "emit/queries/range_keys.h"
#include "emit/queries/row_var_map.h"

namespace quillmark {

// The access and declared column that a column reference names; either is
// nullptr when not found.
struct ResolvedColumnRef {
  const TableAccess* Access = nullptr;
  const ColumnDef* Column = nullptr;
};

// Writes the C code of one named query: its declarations for the public and
// internal headers and its functions for quil_queries.c. Stateless: every
// entry call builds its own writer and reads only its plan.
class QueryEmitter {
 public:
  // stack_budget: the --max-stack the plans were sized for; each SELECT
  // source asserts that its iterator fits it (0: no assertion).
  static std::string EmitHeader(const QueryPlan& plan);
  static std::string EmitSource(const QueryPlan& plan, int32_t stack_budget = 0);

  // The row type, the tuning block, the opaque iterator and the open and
  // next prototypes of a SELECT.
  static void EmitSelectHeader(CodeWriter& writer, const QueryPlan& plan, const std::string& name);
  static void EmitOpaqueIteratorType(CodeWriter& writer, const std::string& name,
                                     const std::string& size_expr);
  // "(<term> + ... + 64U)".
  static std::string BuildOpaqueIteratorSizeExpr(const std::vector<std::string>& terms);

  // The private iterator structure of a layout and the check that it fits
  // the public opaque iterator.
  static void EmitSelectIteratorImplType(CodeWriter& writer, const IteratorLayout& layout,
                                         const std::string& name);
  // _Static_assert that the iterator, with the generator's own buffer size,
  // fits the stack budget.
  static void EmitIteratorBudgetAssert(CodeWriter& writer, const QueryPlan& plan,
                                       const IteratorLayout& layout, const std::string& name,
                                       int32_t stack_budget);
  // QUIL_QUERY_<NAME>_ITER_SIZE of the plan's pipeline.
  static std::string BuildSelectIteratorSizeExpr(const QueryPlan& plan);
  // Row-variable maps: the FROM alias (or table), the FROM table and the
  // empty key name "outer"; a streaming join maps each side to its row.
  static RowVarMap BuildRowVars(const ParsedSelectQuery& select);
  static RowVarMap BuildStreamingJoinRowVars(const QueryPlan& plan, const JoinPlan& join);
  // The open function of the streaming pipelines (single table and joins):
  // parameter copies, the access opens, the LIMIT counters and the row
  // number. hash_join_fill writes the hash join's first inner batch.
  static void EmitStreamingOpen(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                                const SelectPipelineFlags& flags, SelectPipeline pipeline,
                                QueryHelpers& helpers,
                                const std::function<void()>& hash_join_fill = {});
  // The first lines of every SELECT function: NULL handles refused, the
  // iterator cast to its private structure, db.
  static void EmitFunctionEntry(CodeWriter& writer, const std::string& name);
  // The opening transaction, kept in the iterator for next to compare.
  static void EmitTxnStamp(CodeWriter& writer);
  // The open function's head and its opening brace, the entry lines, the
  // transaction kept and the parameter copies.
  static void EmitSelectOpenStart(CodeWriter& writer, const QueryPlan& plan,
                                  const std::string& name);
  // The next function around the pipeline's body, which only the opening
  // transaction reaches; with failed_flag a query whose arithmetic has left
  // 64 bits fails every later call.
  static void EmitStreamingNextFrame(CodeWriter& writer, const std::string& name,
                                     const std::function<void()>& body, bool failed_flag = false);
  // The SELECT's structure and functions, for the pipelines built so far.
  static void EmitSelectSource(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                               QueryHelpers& helpers, int32_t stack_budget);
  // The streaming single-table next body: the LIMIT test, one access step,
  // WHERE, the copy out (with the row number when ranking streams).
  static void EmitSimpleSelectNext(CodeWriter& writer, const QueryPlan& plan,
                                   const RowVarMap& row_vars, bool window_functions,
                                   QueryHelpers& helpers);

  // UNION pipelines over branches that all read the first access's table,
  // each through a full scan filtered by its own WHERE (select lists and
  // branch LIMITs take no part; the result row is the table row). The
  // branch list is the first SELECT, then its UNION branches in written
  // order. Append (UNION ALL without ORDER BY): the branches one after
  // another, each in primary-key order.
  static void EmitAppendSelectSource(CodeWriter& writer, const QueryPlan& plan,
                                     const std::string& name, QueryHelpers& helpers);
  // Multi-pass UNION (UNION without ORDER BY): passes over every branch
  // into a buffer of rows in primary-key order, each pass past the last row
  // of the previous full buffer; the copies of a row that several branches
  // accept lie side by side and come out once. A pass that fails is run
  // again by the next call before anything is handed out.
  static void EmitMultiPassUnionSelectSource(CodeWriter& writer, const QueryPlan& plan,
                                             const std::string& name, QueryHelpers& helpers);
  // The static function quil_query_<name>_union_pass_(txn, iter) that runs
  // one pass: every branch's scan, its WHERE, the boundary test once there
  // is a boundary, and the bounded insert by primary key.
  static void EmitMultiPassUnionBranchScans(CodeWriter& writer, const QueryPlan& plan,
                                            const std::string& name, QueryHelpers& helpers);
  // Sorted UNION (UNION or UNION ALL with ORDER BY): the passes above, with
  // the copies of a row reduced to one, feed a batch of rows in result
  // order (the ORDER BY columns, then the primary key), past the last row
  // of the previous full batch. UNION ALL hands each row out once per
  // branch that accepts it, the copies owed kept in the iterator, so no
  // result depends on where a buffer ends.
  static void EmitMultiPassSortedUnionSelectSource(CodeWriter& writer, const QueryPlan& plan,
                                                   const std::string& name, QueryHelpers& helpers);
  // The static function quil_query_<name>_union_fill_(txn, iter) that
  // builds one batch from nothing.
  static void EmitFillSortedUnionResultBatch(CodeWriter& writer, const QueryPlan& plan,
                                             const std::string& name);
  // The move of the outer boundary to the last row of the batch.
  static void EmitSortedUnionOuterBoundarySet(CodeWriter& writer, const ParsedSelectQuery& select,
                                              const TableDef& table);
  // The offer of the local row `_row` to the batch: past the outer
  // boundary, and into a full batch only before its last row.
  static void EmitSortedUnionResultTopKInsert(CodeWriter& writer, const std::string& name,
                                              const ParsedSelectQuery& select,
                                              const TableDef& table, const ColumnDef& primary_key);
  // Declares r and e and compares rows a and b in result order: afterwards
  // e is true when they are the same row, else r tells whether a comes
  // first.
  static void EmitSortedUnionOrderComparison(CodeWriter& writer,
                                             const std::vector<OrderByItem>& order_by,
                                             const TableDef& table, const ColumnDef& primary_key,
                                             const std::string& a, const std::string& b,
                                             const std::string& r, const std::string& e);
  // The WHERE of one branch as a C condition on the row `outer`; "" when
  // the branch has none.
  static std::string BranchCondition(const QueryPlan& plan, const ParsedSelectQuery& branch,
                                     QueryHelpers& helpers);
  // The same, after the statement that fails the query when the branch's
  // arithmetic leaves 64 bits while the gate holds.
  static std::string EmitCheckedBranchCondition(CodeWriter& writer, const QueryPlan& plan,
                                                const ParsedSelectQuery& branch,
                                                QueryHelpers& helpers, const std::string& gate);
  // Joins of two tables. The row map of a joined pair: the FROM alias (or
  // table) and table to from_row, the joined ones to joined_row, the empty
  // key to the outer side's row.
  static RowVarMap BuildJoinRowVars(const ParsedSelectQuery& select, const JoinPlan& join,
                                    const std::string& from_row, const std::string& joined_row);
  // Whether an access reads the FROM table: the join-order search may put
  // the joined table's access first, so its position does not tell.
  static bool IsFromAccess(const ParsedSelectQuery& select, const TableAccess& access);
  // The access at a position the join plan names; throws when the plan has
  // none there.
  static const TableAccess& JoinAccessAt(const QueryPlan& plan, int32_t position);
  // The C name of the table an access reads.
  static std::string AccessTableC(const TableAccess& access);
  // Copies both rows into the result row, each into its table's member.
  static void EmitJoinOutput(CodeWriter& writer, const QueryPlan& plan,
                             const std::string& from_row, const std::string& joined_row);
  // The missing side of an outer join: zeroed, NULL wherever a column can be.
  static void EmitMissingJoinRow(CodeWriter& writer, const TableDef& table,
                                 const std::string& row);
  // Refuses a join plan whose outer side is not the preserved side of its
  // outer join.
  static void CheckJoinSides(const QueryPlan& plan, const JoinPlan& join);
  // The nested-loop next body of every join type; WHERE reads the missing
  // side of an unmatched row as NULL.
  static void EmitJoinSelectNext(CodeWriter& writer, const QueryPlan& plan, const JoinPlan& join,
                                 const RowVarMap& row_vars, QueryHelpers& helpers);
  // A FULL join's second pass: every inner-table row that no outer-table
  // row matches, with the outer side missing.
  static void EmitFullJoinSecondPass(CodeWriter& writer, const QueryPlan& plan,
                                     const JoinPlan& join, QueryHelpers& helpers);
  // GROUP BY without aggregates over one table: per group the row with the
  // smallest primary key among the rows that pass WHERE and HAVING. The
  // plain grouping hands the groups out in group order (NULL keys one group,
  // after every value); the sorted one in ORDER BY order, ties in group
  // order, a batch of groups at a time. Open and next, with the pass and
  // batch-fill functions they call.
  static void EmitMultiPassGroupBySelectSource(CodeWriter& writer, const QueryPlan& plan,
                                               const std::string& name, QueryHelpers& helpers);
  static void EmitMultiPassSortedGroupBySelectSource(CodeWriter& writer, const QueryPlan& plan,
                                                     const std::string& name,
                                                     QueryHelpers& helpers);
  // The sorted grouping's private iterator (from its layout) and its budget
  // assertion.
  static void EmitMultiPassSortedGroupByIteratorImplType(CodeWriter& writer, const QueryPlan& plan,
                                                         const std::string& name,
                                                         int32_t stack_budget);
  // The function that rebuilds the batch of groups after the outer boundary.
  static void EmitFillSortedGroupByResultBatch(CodeWriter& writer, const QueryPlan& plan,
                                               const std::string& name, QueryHelpers& helpers);
  // The outer boundary moved to the last group of the batch.
  static void EmitSortedGroupByOuterBoundarySet(CodeWriter& writer, const QueryPlan& plan);
  // Offers the group row *_cand to the batch kept in result order.
  static void EmitSortedGroupByResultTopKInsert(CodeWriter& writer, const QueryPlan& plan,
                                                const std::string& name);
  // Declares res and eq and compares group rows a and b in result order.
  static void EmitSortedGroupByOrderComparison(CodeWriter& writer, const QueryPlan& plan,
                                               const std::string& a, const std::string& b,
                                               const std::string& res, const std::string& eq);

  // GROUP BY with aggregates over one table. The passes of the groupings
  // deliver each group's rows together; the per-group steps fold them. The
  // plain form hands each group out as it finishes, in GROUP BY order (NULL
  // keys one group, after every value); the sorted form in ORDER BY order,
  // ties in GROUP BY order, a batch of groups per fold of the whole input.
  // LIMIT counts as in the streaming pipelines. The private iterators come
  // from their layouts, with their budget assertions.
  static void EmitMultiPassGroupedAggregateIteratorImplType(CodeWriter& writer,
                                                            const QueryPlan& plan,
                                                            const std::string& name,
                                                            int32_t stack_budget);
  static void EmitMultiPassGroupedAggregateSelectSource(CodeWriter& writer, const QueryPlan& plan,
                                                        const std::string& name,
                                                        QueryHelpers& helpers);
  static void EmitMultiPassSortedGroupedAggregateIteratorImplType(CodeWriter& writer,
                                                                  const QueryPlan& plan,
                                                                  const std::string& name,
                                                                  int32_t stack_budget);
  static void EmitMultiPassSortedGroupedAggregateSelectSource(CodeWriter& writer,
                                                              const QueryPlan& plan,
                                                              const std::string& name,
                                                              QueryHelpers& helpers);
  // The pass function over the select's access and WHERE; pending names
  // the flag left set by a pass that fails ("" for none).
  static void EmitGroupedAggregateBranchScanLoop(CodeWriter& writer, const QueryPlan& plan,
                                                 const std::string& name, QueryHelpers& helpers,
                                                 const std::string& pending);
  // The batch fill function: folds the whole input and keeps the best
  // groups after the outer boundary; it counts only once it completes.
  static void EmitFillGroupedAggregateResultBatch(CodeWriter& writer, const QueryPlan& plan,
                                                  const std::string& name, QueryHelpers& helpers);
  // The outer boundary moved to the batch's last group (a whole group row).
  static void EmitGroupedAggregateOuterBoundarySet(CodeWriter& writer);
  // Offers the finished group _fin to the batch kept in result order.
  static void EmitGroupedAggregateResultTopKInsert(
      CodeWriter& writer, const QueryPlan& plan, const std::string& name,
      const GroupedAggregateReferenceMap& references);
  // The result order of the sorted form: the ORDER BY items, then the GROUP
  // BY columns ascending, so that no two groups tie.
  static std::vector<OrderByItem> GroupedAggregateResultOrder(const QueryPlan& plan);
  // Refuses UNION branches, which these pipelines would group with the
  // first SELECT's list, GROUP BY and HAVING or leave out.
  static void CheckGroupedAggregateSingleSelect(const QueryPlan& plan);

  // GROUP BY with aggregates over a nested-loop join, grouped by outer-side
  // columns: passes over the outer rows in group order, each outer row
  // joined on the spot and its pairs folded into the open group. Groups
  // come out in GROUP BY order; a group counts only when a pair, or an
  // unmatched outer row of an outer join, passed WHERE and was folded in.
  static void EmitMultiPassJoinGroupedAggregateIteratorImplType(CodeWriter& writer,
                                                                const QueryPlan& plan,
                                                                const std::string& name,
                                                                int32_t stack_budget);
  static void EmitMultiPassJoinGroupedAggregateSelectSource(CodeWriter& writer,
                                                            const QueryPlan& plan,
                                                            const std::string& name,
                                                            QueryHelpers& helpers);
  static std::string BuildMultiPassJoinGroupedAggregateIteratorSizeExpr(const QueryPlan& plan);

  // Equi-joins on one pair of NOT NULL keys. The key comparison declares
  // "int32_t <result>": negative, zero or positive as the outer key lies
  // before, with or after the inner key in key order; char keys of any two
  // lengths compare as if zero-padded to the longer one.
  static void EmitMergeKeyComparison(CodeWriter& writer, const ColumnDef& outer_key,
                                     const std::string& outer_row, const ColumnDef& inner_key,
                                     const std::string& inner_row, const std::string& result,
                                     QueryHelpers& helpers);
  // "uint32_t <hash>" of the key in row, equal for keys that compare equal
  // to keys of other_key's column.
  static void EmitJoinKeyHash(CodeWriter& writer, const ColumnDef& key, const ColumnDef& other_key,
                              const std::string& row, const std::string& hash);
  static void EmitMergeJoinSelectNext(CodeWriter& writer, const QueryPlan& plan,
                                      const RowVarMap& row_vars, QueryHelpers& helpers);
  // One batch of the hash join: the inner rows of the smallest primary keys
  // past the previous batch, and their slot table.
  static void EmitHashJoinFillInnerBatch(CodeWriter& writer, const QueryPlan& plan,
                                         QueryHelpers& helpers);
  static void EmitHashJoinSelectNext(CodeWriter& writer, const QueryPlan& plan,
                                     const RowVarMap& row_vars, QueryHelpers& helpers);

  // The one-table aggregate SELECT without GROUP BY (fields from
  // AggFieldBuilder): its row type, with "_is_null_<field>" beside every
  // output but COUNT, and its open and next.
  static void EmitAggregateRowType(CodeWriter& writer, const std::vector<AggField>& fields,
                                   const std::string& name);
  static void EmitAggregateSelectSource(CodeWriter& writer, const QueryPlan& plan,
                                        const std::string& name,
                                        const std::vector<AggField>& fields, QueryHelpers& helpers);
  // An integer SUM whose 64-bit add open refuses with QUIL_ERR_CONSTRAINT.
  static bool AggregateSumMayOverflow(const std::vector<AggField>& fields);

  // Grouped aggregates. The field list (GroupedAggregateFieldBuilder) is the
  // group row, the result row and the model of every piece below. Group keys
  // follow the key order of the boundary helpers: NULL is a group of its own
  // after every value, floats are totally ordered.
  static bool IsAggregateFunctionName(const std::string& name);
  static std::vector<GroupedAggregateField> BuildGroupedAggregateFields(const QueryPlan& plan);
  static GroupedAggregateField BuildGroupedAggregateField(const QueryPlan& plan, const ExprPtr& call,
                                                          const std::optional<std::string>& alias);
  static GroupedAggregateField BuildGroupedAggregateMinMaxField(
      const QueryPlan& plan, const std::string& field_name, GroupedAggregateFieldKind kind,
      const ExprPtr& call, const std::optional<std::string>& alias,
      const ResolvedQueryColumn& column, const ExprPtr& argument);
  static void CollectExtraAggregateRefs(const QueryPlan& plan, const ExprPtr& expr,
                                        std::vector<GroupedAggregateField>& fields);
  static ResolvedQueryColumn ResolveQueryColumn(const QueryPlan& plan, const ColumnRefExpr& column);
  static GroupedAggregateReferenceMap BuildGroupedAggregateReferenceMap(
      const std::vector<GroupedAggregateField>& fields);
  // The row type: one member per field ("char <key>[N]" for char text),
  // with "_is_null_<field>" beside nullable outputs and nullable keys.
  static void EmitGroupedAggregateRowType(CodeWriter& writer,
                                          const std::vector<GroupedAggregateField>& fields,
                                          const std::string& name);
  // An integer SUM, whose 64-bit add returns QUIL_ERR_CONSTRAINT.
  static bool GroupedSumMayOverflow(const std::vector<GroupedAggregateField>& fields);
  // A HAVING expression over the finished group row row_var, in three-valued
  // logic: the text holds when the expression is known true; a member whose
  // null flag is set is NULL. Like EmitCheckedExpr, it first writes the
  // statement that returns QUIL_ERR_CONSTRAINT when its integer arithmetic
  // leaves 64 bits. Parts that have no translation (LIKE, IN, columns that
  // are no field) stop generation.
  static std::string EmitCheckedGroupedAggregateExpr(
      CodeWriter& writer, const ExprPtr& expr, const std::string& row_var,
      const std::string& param_prefix, const GroupedAggregateReferenceMap& references,
      const QueryPlan& plan, QueryHelpers& helpers);
  static const GroupedAggregateField& ResolveGroupedAggregateOrderField(
      const ExprPtr& expr, const GroupedAggregateReferenceMap& references, const QueryPlan& plan);
  // The column that ranks a field in ORDER BY: a key's own column; an
  // aggregate as a scalar of its own C type, nullable when it has a flag.
  static ColumnDef GroupedAggregateOrderColumn(const GroupedAggregateField& field);
  // Declares res and eq and ranks group rows left and right by every ORDER
  // BY item, as the row order comparison does (eq stays true on a tie).
  static void EmitGroupedAggregateOrderComparison(CodeWriter& writer,
                                                  const std::vector<OrderByItem>& order_by,
                                                  const GroupedAggregateReferenceMap& references,
                                                  const QueryPlan& plan, const std::string& left,
                                                  const std::string& right, const std::string& res,
                                                  const std::string& eq);
  // Declares result_var: whether the current input row has the keys of the
  // group row group_var.
  static void EmitGroupedAggregateKeyEquals(CodeWriter& writer,
                                            const std::vector<GroupedAggregateField>& fields,
                                            const RowVarMap& row_vars, const QueryPlan& plan,
                                            const std::string& group_var,
                                            const std::string& result_var, QueryHelpers& helpers);
  // Copies one key of the current input row (and its null flag) into the
  // group row group_var.
  static void EmitGroupedAggregateGroupInit(CodeWriter& writer, const GroupedAggregateField& field,
                                            const RowVarMap& row_vars,
                                            const std::string& param_prefix, const QueryPlan& plan,
                                            const std::string& group_var);
  // When the current row updates the field: always for COUNT(*), never for
  // a column of the absent side of an outer join, else when the argument is
  // not NULL.
  static Guard BuildGroupedAggregateUpdateCondition(const GroupedAggregateField& field,
                                                    const RowVarMap& row_vars,
                                                    const std::string& param_prefix,
                                                    const QueryPlan& plan,
                                                    const std::optional<std::string>& absent_alias,
                                                    QueryHelpers& helpers);
  static bool MatchesAccessAlias(const TableAccess& access, const std::string& alias);
  // A grouped join that the bounded pipelines serve: a nested loop whose
  // outer table holds every group key.
  static bool PassesGroupedJoinTest(const QueryPlan& plan, const SelectPipelineFlags& flags);

  // The per-group steps of every grouped pipeline, over the open group of
  // the iterator `iter` (iter->_accum, and per AVG iter->_sum_<F> and
  // iter->_count_<F>, per MIN and MAX iter->_valid_<F>). A pipeline opens a
  // group on its first row (InitGroup, then Accumulate), folds in each
  // further row of it (Accumulate), and finishes it (FinalizeAndEmit) when
  // a row of another group arrives or the input ends. Accumulate returns
  // QUIL_ERR_CONSTRAINT from the enclosing function when an integer SUM, or
  // the integer arithmetic of an argument, leaves the 64-bit range;
  // FinalizeAndEmit when that of HAVING does.
  static void EmitMultiPassGroupedAggregateInitGroup(
      CodeWriter& writer, const std::vector<GroupedAggregateField>& fields,
      const RowVarMap& row_vars, const std::string& param_prefix, const QueryPlan& plan);
  static void EmitMultiPassGroupedAggregateAccumulate(
      CodeWriter& writer, const std::vector<GroupedAggregateField>& fields,
      const RowVarMap& row_vars, const std::string& param_prefix, const QueryPlan& plan,
      const std::optional<std::string>& absent_alias, QueryHelpers& helpers);
  // The statements inside a bare block, under an if, or not at all.
  static void EmitAccumulateGuarded(CodeWriter& writer, const Guard& guard,
                                    const std::function<void()>& statements);
  // Declares the finished row _fin (AVG divided out) and _having_ok; with
  // return_row, hands _fin out through out_row when HAVING holds.
  static void EmitMultiPassGroupedAggregateFinalizeAndEmit(
      CodeWriter& writer, const std::string& name, const QueryPlan& plan,
      const std::vector<GroupedAggregateField>& fields,
      const GroupedAggregateReferenceMap& references, bool return_row, QueryHelpers& helpers);

  // Refuses shapes no pipeline serves and returns the one that serves the
  // SELECT.
  static SelectPipeline ChooseSelectPipeline(const QueryPlan& plan);
  static SelectPipeline ChooseSelectPipeline(const QueryPlan& plan,
                                             const SelectPipelineFlags& flags);

  // Parameters: the C parameter list of the open or mutation function, the
  // iterator fields that keep a copy, the copies and their size terms.
  static std::string BuildParamList(const std::vector<QueryParam>& parameters);
  static void EmitIterParam(CodeWriter& writer, const QueryParam& parameter);
  static void EmitCopyParamsToIter(CodeWriter& writer, const std::vector<QueryParam>& parameters);
  static std::string BuildIterParamStorageSizeExpr(const QueryParam& parameter);

  // Column resolution over the plan's accesses. An unqualified reference
  // names the one access whose table has the column (the planner refuses
  // ambiguous ones); a qualified one the access of that alias, or of that
  // table name when the access has no alias.
  static ResolvedColumnRef ResolveColumnRef(const ColumnRefExpr& column,
                                            const std::vector<TableAccess>& accesses);
  static bool ColumnRefIsNullable(const ColumnRefExpr& column,
                                  const std::vector<TableAccess>& accesses);
  // "false", or the null-bit test of the column on its row variable.
  static std::string BuildColumnNullExpr(const ColumnRefExpr& column, const RowVarMap& row_vars,
                                         const std::vector<TableAccess>& accesses);
  // The row variable of the reference's access (its qualifier, else the
  // name of the access that has the column), else the map's default row,
  // else "row".
  static std::string ResolveColumnRowVar(const ColumnRefExpr& column, const RowVarMap& row_vars,
                                         const std::vector<TableAccess>& accesses);

  // Expression translation with SQL NULL semantics (see ExprTranslator):
  // a condition's text holds when it is known true; a value's text is read
  // only where its guard holds.
  static std::string EmitExpr(const ExprPtr& expr, const RowVarMap& row_vars,
                              const std::string& param_prefix, const QueryPlan& plan,
                              QueryHelpers& helpers);
  // EmitExpr, after the statement that fails the query when the
  // expression's integer arithmetic leaves 64 bits; gate, when not empty,
  // is the C condition under which the expression is read at all.
  // A condition of a select's row loop that holds when it is known true (a
  // bare column or value counts when it is neither NULL nor zero), after
  // the statement that fails the query when its arithmetic leaves 64 bits.
  static std::string EmitCheckedCondition(CodeWriter& writer, const ExprPtr& expr,
                                          const RowVarMap& row_vars, const QueryPlan& plan,
                                          QueryHelpers& helpers);
  static std::string EmitCheckedExpr(CodeWriter& writer, const ExprPtr& expr,
                                     const RowVarMap& row_vars, const std::string& param_prefix,
                                     const QueryPlan& plan, QueryHelpers& helpers,
                                     const std::string& gate = "");
  // That statement for an overflow condition ("" writes nothing).
  static void EmitOverflowFailure(CodeWriter& writer, const std::string& overflow,
                                  const std::string& param_prefix, const QueryPlan& plan);
  static Guard EmitExprValidity(const ExprPtr& expr, const RowVarMap& row_vars,
                                const std::string& param_prefix, const QueryPlan& plan,
                                QueryHelpers& helpers);
  static Guard CombineValidity(const std::vector<Guard>& guards) { return Guard::AllOf(guards); }

  // Index keys from bound values, in the bytes the index stores. A bound
  // value is read through expression translation and first brought to the
  // key column's type and width: a char text up to its NUL, zero filled or
  // cut; a number outside the column's range or not exactly held by it
  // matches nothing as an equality, and as a range bound is dropped or
  // rounded outward and made inclusive.
  // Writes "uint8_t <key>[<size>U];" and the components of the bindings.
  static PrefixKey EmitCompositeKeyBuild(CodeWriter& writer, const TableDef& table,
                                         const std::vector<AccessBinding>& bindings,
                                         const RowVarMap& row_vars,
                                         const std::string& param_prefix, const QueryPlan& plan,
                                         QueryHelpers& helpers, const std::string& key,
                                         const std::string& tag_base);
  // The lower and upper keys of a range access: the equality prefix, then
  // the bound's column. A missing side ends at the prefix (and before the
  // NULL entries of a nullable column) when there is one.
  static RangeKeys EmitRangeKeyBuild(CodeWriter& writer, const TableAccess& access,
                                     const RowVarMap& row_vars, const std::string& param_prefix,
                                     const QueryPlan& plan, QueryHelpers& helpers);
  // ByteSize, plus the flag byte of a nullable column.
  static int64_t GetSerializedByteCount(const ColumnDef& column);
  static int64_t GetSerializedKeySize(const std::vector<const ColumnDef*>& columns);
  // The length text of a bound varbinary value: "<prefix><param>_len",
  // "<row>.<column>_len", or "0U".
  static std::string BuildBindingLengthExpr(const ExprPtr& value, const RowVarMap& row_vars,
                                            const std::string& param_prefix,
                                            const std::vector<TableAccess>& accesses);
  // "true" for the literal NULL, the null-bit test of a column, else "false".
  static std::string BuildBindingNullExpr(const ExprPtr& value, const RowVarMap& row_vars,
                                          const std::vector<TableAccess>& accesses);
  // The key values of a primary-key or unique-index lookup, each in a local
  // _key_lookup_<i> brought to its column's type and width like a prefix
  // key's; returns the call's argument list and the no-rows variable.
  static LookupArgs EmitLookupArgumentBuild(CodeWriter& writer, const TableAccess& access,
                                            const RowVarMap& row_vars,
                                            const std::string& param_prefix,
                                            const QueryPlan& plan, QueryHelpers& helpers);
  // The argument list over those locals: per binding its value, and for a
  // nullable column the NULL flag false (a NULL value matches no row).
  static std::string BuildAccessArgumentList(const TableAccess& access);

  // Table accesses. The open starts one access where a caller needs a fresh
  // start (texts as named in the caller: iterator, pending flag,
  // transaction); the next fetches its next row into a row variable, in
  // direct mode (the end returns QUIL_DONE from the enclosing function) or
  // loop mode (the end sets the done flag). Every status other than the
  // end is returned unchanged from the enclosing function; a damaged index
  // entry is reported, its index queued for a rebuild and
  // QUIL_ERR_CORRUPT_NEEDS_REPAIR returned, never taken for the end.
  static void EmitSelectAccessOpen(CodeWriter& writer, const TableAccess& access,
                                   const std::string& iter, const std::string& pending,
                                   const std::string& txn, const RowVarMap& row_vars,
                                   const std::string& param_prefix, const QueryPlan& plan,
                                   QueryHelpers& helpers);
  static void EmitSelectAccessNext(CodeWriter& writer, const TableAccess& access,
                                   const std::string& iter, const std::string& pending,
                                   const std::string& txn, const std::string& row,
                                   const std::string& done, const RowVarMap& row_vars,
                                   const std::string& param_prefix, const QueryPlan& plan,
                                   QueryHelpers& helpers, bool direct,
                                   const std::string& status = "st",
                                   const std::string& lookup_hint = "");
  // The C type of the access's scan iterator; none for lookups.
  static std::optional<std::string> GetAccessIteratorType(const TableAccess& access);
  static bool AccessNeedsLookupPending(const TableAccess& access);
  // The out variables of an ordered index scan (_idx_<c>, with _len and
  // _is_null where the column has them) and their out-argument list.
  static void EmitIndexScanTempDeclarations(CodeWriter& writer, const TableDef& table,
                                            const IndexDef& index);
  static std::string BuildIndexScanNextArgList(const TableDef& table, const IndexDef& index);
  // "QUIL_IDX_<TABLE>_<INDEX>" and the byte offset of that root slot, the
  // texts the index functions use.
  static std::string BuildIndexRootMacro(const TableDef& table, const IndexDef& index);
  static std::string BuildIndexRootOffsetExpr(const std::string& root_macro);
  // One step of a raw prefix or range scan over the index tree: the next
  // entry's primary key into pk, its length checked against the entry
  // format; key_size is the serialized size of the index's columns.
  static void EmitPrefixScanNextForSelect(CodeWriter& writer, const TableAccess& access,
                                          const std::string& txn, const std::string& iter,
                                          const std::string& done, int64_t key_size,
                                          const std::string& pk, bool direct);
  static void EmitRangeScanNextForSelect(CodeWriter& writer, const TableAccess& access,
                                         const std::string& txn, const std::string& iter,
                                         const std::string& done, int64_t key_size,
                                         const std::string& pk, bool direct);

  // Key values (ORDER BY and GROUP BY columns) of every kind: a scalar, a
  // byte-wise array (uint8, bool, char elements: one memcmp), an element-wise
  // array, or a varbinary value. All of them order keys the way the index
  // key encoding does, so a buffered sort and an ordered index scan agree:
  // NULL after every value and equal to every NULL whatever bytes the row
  // holds; a float NaN after every number and equal to every NaN; -0.0 equal
  // to +0.0. The null tests of both operands are read only for nullable
  // columns (IsNullableKey); pass "false" otherwise.
  static bool IsFixedArray(const ColumnDef& column);
  static bool IsByteLexArray(const ColumnDef& column);
  static bool IsNullableKey(const ColumnDef& column);
  // The size text of a whole fixed array: "<N>U" or "(<N>U * sizeof(<ctype>))".
  static std::string ArrayByteSize(const ColumnDef& column);
  // The size term of a stored copy, its null flag included.
  static std::string BoundarySizeExpr(const ColumnDef& column);
  // Declares a stored copy <prefix><name> (with <prefix><name>_len for a
  // varbinary value and the flag <prefix><name>_null for a nullable column);
  // the second form declares a scalar with the given C type instead.
  static void EmitBoundaryField(CodeWriter& writer, const std::string& prefix,
                                const ColumnDef& column, const std::string& name);
  static void EmitBoundaryField(CodeWriter& writer, const std::string& prefix,
                                const ColumnDef& column, const std::string& name,
                                const std::string& c_type);
  // Copies source (and its null test) into <target><prefix><name>.
  static void EmitBoundaryAssign(CodeWriter& writer, const std::string& target,
                                 const std::string& prefix, const ColumnDef& column,
                                 const std::string& name, const std::string& source,
                                 const std::string& source_null);
  // Declares flag, true while every column of the table row that row
  // points to equals its copy iter-><prefix><column> (NULL equals NULL).
  static void EmitSameAsStored(CodeWriter& writer, const std::vector<const ColumnDef*>& columns,
                               const TableDef& table, const std::string& row,
                               const std::string& prefix, const std::string& flag,
                               QueryHelpers& helpers);
  // Copies those columns of the row that row points to into
  // iter-><prefix><column>.
  static void EmitStoreAsStored(CodeWriter& writer, const std::vector<const ColumnDef*>& columns,
                                const TableDef& table, const std::string& row,
                                const std::string& prefix);
  // The null test of a stored copy ("false" for a column that cannot be NULL)
  // and of a column of a table row.
  static std::string BoundaryNullExpr(const std::string& stored, const ColumnDef& column);
  static std::string RowKeyNullExpr(const TableDef& table, const ColumnDef& column,
                                    const std::string& row);
  // True when the two values differ in the key order; float and double
  // arrays call a file-local helper that helpers records.
  static std::string BoundaryNotEqualExpr(const ColumnDef& column, const std::string& a,
                                          const std::string& b, const std::string& a_null,
                                          const std::string& b_null, QueryHelpers& helpers);
  // Chained comparisons, one line per key in key order, all with the same
  // equal variable (declared true by the caller): a line does nothing once
  // it is false, so the first differing key decides. Past: sets past when a
  // lies strictly after b in the key's direction. Rank compare: when they
  // differ, res = a comes first. Rank decide (the last key): res = a comes
  // first, and the comparison ends either way.
  static void EmitBoundaryPastCompare(CodeWriter& writer, const ColumnDef& column,
                                      const std::string& a, const std::string& b,
                                      const std::string& a_null, const std::string& b_null,
                                      bool descending, const std::string& past,
                                      const std::string& eq);
  static void EmitBoundaryRankCompare(CodeWriter& writer, const ColumnDef& column,
                                      const std::string& a, const std::string& b,
                                      const std::string& a_null, const std::string& b_null,
                                      bool descending, const std::string& res,
                                      const std::string& eq);
  static void EmitBoundaryRankDecide(CodeWriter& writer, const ColumnDef& column,
                                     const std::string& a, const std::string& b,
                                     const std::string& a_null, const std::string& b_null,
                                     bool descending, const std::string& res,
                                     const std::string& eq);

  // The table's columns that the ORDER BY items name (ignoring case), in
  // order, with their directions; items that are not plain columns are
  // left out, a name the table lacks is a logic error (the pipeline
  // selection refuses both).
  static std::vector<std::pair<const ColumnDef*, bool>> OrderKeyColumns(
      const std::vector<OrderByItem>& order_by, const TableDef& table);
  // Declares res and eq and compares rows a and b of the table by the ORDER
  // BY columns in their directions: afterwards eq is true when every key is
  // equal, else res tells whether a sorts first. Items that are not plain
  // columns take no part (the pipeline selection refuses them).
  static void EmitRowOrderComparison(CodeWriter& writer, const std::vector<OrderByItem>& order_by,
                                     const TableDef& table, const std::string& a,
                                     const std::string& b, const std::string& res,
                                     const std::string& eq);
  // The top-K open (one scan of the access into the sorted buffer of LIMIT
  // rows) and next (hands the rows out).
  static void EmitTopKSelectSource(CodeWriter& writer, const QueryPlan& plan,
                                   const std::string& name, const ParsedSelectQuery& select,
                                   const TableAccess& access, const std::string& table,
                                   QueryHelpers& helpers);
  // Inserts the candidate row `outer` into the sorted buffer iter->_rows of
  // <P>_SORT_BUFFER rows (count iter->_row_count), dropping the last row when
  // full, or skips it with "continue;" (so it belongs inside the caller's
  // scan loop). With a primary key, ties go to the smaller key; without,
  // equal rows keep their arrival order.
  static void EmitTopKInsert(CodeWriter& writer, const std::vector<OrderByItem>& order_by,
                             const TableDef& table, const std::string& macro_prefix,
                             const ColumnDef* primary_key);
  // The multi-pass sort's open (the first pass) and next (hands the buffer
  // out and rescans for the next B rows after the boundary); with window,
  // each row carries its ROW_NUMBER and RANK.
  static void EmitMultiPassSortSelectSource(CodeWriter& writer, const QueryPlan& plan,
                                            const std::string& name,
                                            const ParsedSelectQuery& select,
                                            const TableAccess& access, const std::string& table,
                                            bool window, QueryHelpers& helpers);
  // The boundary of the multi-pass pipelines: the last row handed out, by
  // which a rescan keeps only the rows after it in the total order (the
  // ORDER BY keys in their directions, then the primary key ascending).
  // The iterator holds iter->_boundary_<c> for each ORDER BY column (see
  // SelectIteratorLayout::AddKeyCopy with the prefix "_boundary_") and
  // iter->_boundary_pk.
  // Assignment: copies the row that the local pointer `_last` points to.
  static void EmitBoundaryAssignment(CodeWriter& writer, const std::vector<OrderByItem>& order_by,
                                     const TableDef& table);
  // Comparison: declares "bool _beq = true;" and sets the caller's
  // "bool _past = false;" when the row variable lies strictly after the
  // boundary.
  static void EmitBoundaryComparison(CodeWriter& writer, const std::vector<OrderByItem>& order_by,
                                     const TableDef& table, const std::string& row);

  // Mutation queries: one function quil_query_<name> per INSERT, UPSERT,
  // UPDATE or DELETE. It runs in the caller's write transaction, or in one
  // of its own when the caller has none open, so that a query that changes
  // several rows commits them together or not at all.
  static void EmitMutationHeader(CodeWriter& writer, const QueryPlan& plan, const std::string& name);
  // The functions of a mutation plan; helpers records the file-local
  // helpers its conditions call.
  static void EmitMutationSource(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                                 QueryHelpers& helpers);
  static void EmitInsertSource(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                               QueryHelpers& helpers);
  static void EmitUpsertSource(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                               QueryHelpers& helpers);
  static void EmitUpdateSource(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                               QueryHelpers& helpers);
  static void EmitDeleteSource(CodeWriter& writer, const QueryPlan& plan, const std::string& name,
                               QueryHelpers& helpers);
  // The access that drives an UPDATE or DELETE: the planned one, or the
  // table scan in key order when the UPDATE changes a column of the index
  // the planned scan reads (that scan could meet the moved rows again).
  static TableAccess MutationDrivingAccess(const QueryPlan& plan);

  // Row values of mutations. Every value is read, checked and kept in a
  // temporary first, then all are stored into row, so a value that reads
  // the row sees it as it was read. A value that is NULL (the literal, a
  // NULL column it reads, a zero divisor) marks a nullable column NULL and
  // makes the function return QUIL_ERR_CONSTRAINT for a NOT NULL one; any
  // other value clears the mark. Before anything is stored, an integer
  // outside the column's type, a fraction for an integer column, and a
  // varbinary or a text longer than the column return QUIL_ERR_CONSTRAINT;
  // a text is taken up to its NUL and within its width, and zero filled.
  // Values that can never fit are refused at generation.
  static void EmitColumnAssignments(CodeWriter& writer, const QueryPlan& plan,
                                    const TableDef& table,
                                    const std::vector<SetAssignment>& assignments,
                                    const RowVarMap& row_vars, QueryHelpers& helpers);
  // The columns an INSERT or UPSERT does not list: the DEFAULT, else a NULL
  // mark, else "return QUIL_ERR_CONSTRAINT;" (also for a missing key unless
  // missing_key_allowed, where the key stays 0 for the table to number).
  static void EmitMutationRowInitialization(CodeWriter& writer, const TableDef& table,
                                            const std::string& table_c_name,
                                            const std::vector<std::string>& listed,
                                            bool missing_key_allowed);
  // The statements of a column's DEFAULT; false (and nothing written) when
  // the DEFAULT cannot be stored in the column.
  static bool TryEmitDefaultInitialization(CodeWriter& writer, const std::string& table_c_name,
                                           const std::string& row, const std::string& column_c_name,
                                           const ColumnDef& column);
  // The C text of a scalar DEFAULT: true and false for a bool column,
  // integers in canonical decimal, other numbers as written.
  static std::string BuildScalarDefaultExpr(const ColumnDef& column, const std::string& text);
  static bool LooksLikeIntegerLiteral(std::string_view text);
  static std::string QuoteCString(std::string_view text);
  // The character as written inside a C character literal.
  static std::string EscapeCChar(char c);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_QUERY_EMITTER_H_
