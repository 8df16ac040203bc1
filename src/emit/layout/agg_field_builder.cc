/*
 * Turns the select items of a one-table aggregate query into AggField records and places their
 * accumulators in an iterator layout. BuildAll passes each item with its position to Build, which
 * settles the kind, the column read, the member name and the accumulator types. AddToLayout then
 * takes the finished list, adds the done flag and orders everything by width.
 */
#include "emit/layout/agg_field_builder.h"

#include <algorithm>

#include "core/emit/c_name_helper.h"
#include "core/model/name_compare.h"
#include "core/model/quill_type_extensions.h"

namespace quillmark {
namespace {

// Expects an upper-case name, which Build provides. Any other function becomes Plain.
AggKind KindOf(const std::string& name) {
  if (name == "COUNT") return AggKind::Count;
  if (name == "SUM") return AggKind::Sum;
  if (name == "AVG") return AggKind::Avg;
  if (name == "MAX") return AggKind::Max;
  if (name == "MIN") return AggKind::Min;
  return AggKind::Plain;
}

const ColumnDef* ColumnOf(const QueryExpr* expr, const TableDef& table) {
  const auto* ref = expr == nullptr ? nullptr : expr->As<ColumnRefExpr>();
  return ref == nullptr ? nullptr : table.FindColumn(ref->Column);
}

std::string CTypeOf(const ColumnDef* column) {
  return column == nullptr ? "int64_t"
                           : std::string(QuillTypeExtensions::ToCTypeName(column->Type()));
}

// Serves only to rank members by width; bool and every type not listed count as 1.
int ScalarBytes(const std::string& type) {
  if (type == "int64_t" || type == "uint64_t" || type == "double") return 8;
  if (type == "int32_t" || type == "uint32_t" || type == "float") return 4;
  if (type == "int16_t" || type == "uint16_t") return 2;
  return 1;
}

}  // namespace

// Does not test for an array: whatever is neither char nor varbinary is called one, so callers
// must already know that the column holds no single number.
std::string AggFieldBuilder::NonNumberKind(const ColumnDef& column) {
  if (column.Type() == QuillType::Char) return "a text (char)";
  if (column.Type() == QuillType::VarBinary) return "a varbinary";
  return "an array";
}

std::string AggFieldBuilder::SumCType(QuillType type) {
  if (type == QuillType::Float || type == QuillType::Double) return "double";
  return QuillTypeExtensions::IsSignedInteger(type) ? "int64_t" : "uint64_t";
}

AggField AggFieldBuilder::Build(const ExprPtr& item, const TableDef& table, int32_t position) {
  AggField field;
  std::string alias;
  const QueryExpr* expr = item.get();
  // The alias only names the member; kind and column come from the expression beneath it.
  if (const auto* aliased = expr->As<AliasExpr>()) {
    alias = CNameHelper::CName(aliased->Alias);
    expr = aliased->Expr.get();
  }
  field.Item = expr;
  const auto* call = expr->As<FunctionCallExpr>();
  field.Kind = call == nullptr ? AggKind::Plain : KindOf(NameCompare::ToUpper(call->Name));
  std::string name;
  if (field.Kind == AggKind::Plain) {
    field.Column = ColumnOf(expr, table);
    const auto* ref = expr->As<ColumnRefExpr>();
    // An item that is no column is named by its zero-based position, so the third one becomes
    // col2.
    name = ref != nullptr ? CNameHelper::CName(ref->Column) : "col" + std::to_string(position);
  } else {
    // For COUNT(*) the argument stays null, which leads to the name count_star and the accumulator
    // _count_star_acc.
    if (!call->Args.empty() && call->Args.front()->As<StarExpr>() == nullptr) {
      field.Arg = call->Args.front();
    }
    field.Column = ColumnOf(field.Arg.get(), table);
    const auto* ref = field.Arg ? field.Arg->As<ColumnRefExpr>() : nullptr;
    name = NameCompare::ToLower(call->Name) + "_" +
           (ref != nullptr ? CNameHelper::CName(ref->Column) : std::string("star"));
  }
  field.FieldName = alias.empty() ? name : alias;
  const std::string stem = "_" + field.FieldName;
  switch (field.Kind) {
    case AggKind::Count:
      field.CType = "int64_t";
      field.Accumulators = {{"int64_t", stem + "_acc"}};
      break;
    case AggKind::Sum:
      field.CType = field.Column ? SumCType(field.Column->Type()) : "int64_t";
      field.Accumulators = {{field.CType, stem + "_acc"}, {"bool", stem + "_valid"}};
      break;
    case AggKind::Avg:
      field.CType = "double";
      // AVG keeps a sum and a row count in place of a value and a valid flag.
      field.Accumulators = {{"double", stem + "_sum"}, {"int64_t", stem + "_n"}};
      break;
    case AggKind::Min:
    case AggKind::Max:
    case AggKind::Plain:
      field.CType = CTypeOf(field.Column);
      field.Accumulators = {{field.CType, stem + "_acc"}, {"bool", stem + "_valid"}};
      break;
  }
  return field;
}

std::vector<AggField> AggFieldBuilder::BuildAll(const QueryPlan& plan) {
  std::vector<AggField> fields;
  // The plan must have a SELECT and at least one access; neither is checked here.
  const TableDef& table = *plan.Accesses.front().Table;
  int32_t position = 0;
  for (const auto& item : plan.Select->SelectItems) {
    fields.push_back(Build(item, table, position++));
  }
  return fields;
}

void AggFieldBuilder::AddToLayout(IteratorLayout& layout, const std::vector<AggField>& fields) {
  // Widest first, so that no member is padded and the structure is exactly
  // the sum of its size terms.
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& field : fields) {
    members.insert(members.end(), field.Accumulators.begin(), field.Accumulators.end());
  }
  members.emplace_back("bool", "_done");
  // The stable sort keeps members of equal width in select order, with _done last among the
  // one-byte ones. COUNT(*) and MIN over an int32_t column give int64_t, int32_t, bool, bool: 8 +
  // 4 + 1 + 1 bytes.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    return ScalarBytes(a.first) > ScalarBytes(b.first);
  });
  for (const auto& [type, name] : members) layout.Add(type, name);
}

}  // namespace quillmark
