/*
 * Runs the translation of the fields, the HAVING and the ORDER BY items once without keeping a
 * result, so that only a refusal raised on the way has an effect.
 */
#include "emit/queries/grouped_aggregate_check.h"

#include "core/emit/code_writer.h"
#include "emit/queries/query_emitter.h"

namespace quillmark {

void GroupedAggregateCheck::Check(const QueryPlan& plan) {
  // The reference map holds pointers into fields, so fields must stay alive and unchanged until
  // the last lookup below.
  const auto fields = QueryEmitter::BuildGroupedAggregateFields(plan);
  const auto references = QueryEmitter::BuildGroupedAggregateReferenceMap(fields);
  QueryHelpers helpers;
  if (plan.Select->Having) {
    // The C text written here is dropped with the scratch writer.
    CodeWriter scratch;
    (void)QueryEmitter::EmitCheckedGroupedAggregateExpr(scratch, plan.Select->Having, "_fin",
                                                        "iter->", references, plan, helpers);
  }
  for (const auto& item : plan.Select->OrderBy) {
    (void)QueryEmitter::ResolveGroupedAggregateOrderField(item.Expr, references, plan);
  }
}

}  // namespace quillmark
