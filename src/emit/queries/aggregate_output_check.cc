/*
 * Refuses an aggregate query whose select items cannot each become a distinct output field. Fields
 * and select items are walked together by position, and each field is tested for being a literal,
 * for having a column and for its column's type before its name is claimed. The order matters: a
 * column is dereferenced only after the missing case has gone to Refuse, which the code relies on
 * not to return.
 */
#include "emit/queries/aggregate_output_check.h"

#include <map>
#include <string>

#include "emit/layout/agg_field_builder.h"
#include "emit/queries/select_shape_check.h"

namespace quillmark {
namespace {

// Text, arrays and byte strings have no sum, average or order here.
bool IsScalarNumber(const ColumnDef& column) {
  // Works by exclusion: a type other than these two counts as a number as long as the column is no
  // array.
  return column.ArrayLength() == 0 && column.Type() != QuillType::Char &&
         column.Type() != QuillType::VarBinary;
}

}  // namespace

void AggregateOutputCheck::Check(const QueryPlan& plan) {
  const auto fields = AggFieldBuilder::BuildAll(plan);
  std::map<std::string, std::string> names;  // field name -> item as written
  for (size_t i = 0; i < fields.size(); ++i) {
    const AggField& field = fields[i];
    const std::string item = plan.Select->SelectItems[i]->ToString();
    // Tested before the kinds, so a literal gets its own message whatever kind its field carries.
    if (field.Item->As<LiteralExpr>() != nullptr) {
      SelectShapeCheck::Refuse(plan, "Select item '" + item +
                                         "' is a literal: an aggregate query outputs aggregates "
                                         "and columns of its table only");
    }
    if (field.Kind == AggKind::Plain && field.Column == nullptr) {
      SelectShapeCheck::Refuse(plan, "Select item '" + item +
                                         "' is neither an aggregate nor a column of table '" +
                                         plan.Accesses.front().Table->Name() + "'");
    }
    if (field.Kind == AggKind::Plain && !IsScalarNumber(*field.Column)) {
      SelectShapeCheck::Refuse(plan, "Select item '" + item + "' is " +
                                         AggFieldBuilder::NonNumberKind(*field.Column) +
                                         " column: beside aggregates only scalar columns are "
                                         "output");
    }
    // COUNT is left out of both tests, so it may come without a column or with a text, array or
    // byte string column.
    if (field.Kind != AggKind::Plain && field.Kind != AggKind::Count) {
      if (field.Column == nullptr) {
        SelectShapeCheck::Refuse(plan, "Select item '" + item +
                                           "' aggregates no column of table '" +
                                           plan.Accesses.front().Table->Name() +
                                           "': SUM, AVG, MIN and MAX take one column");
      }
      if (!IsScalarNumber(*field.Column)) {
        SelectShapeCheck::Refuse(plan, "Select item '" + item + "' aggregates " +
                                           AggFieldBuilder::NonNumberKind(*field.Column) +
                                           " column: only COUNT takes one");
      }
    }
    // A failed insert leaves the first item in place, so the message can quote both. If two items
    // have the field name total, the second finds the first one's text in seen. Names are compared
    // exactly, with case.
    const auto [seen, fresh] = names.emplace(field.FieldName, item);
    if (!fresh) {
      SelectShapeCheck::Refuse(plan, "Select items '" + seen->second + "' and '" + item +
                                         "' both have the field name '" + field.FieldName +
                                         "'; give one an alias");
    }
  }
}

}  // namespace quillmark
