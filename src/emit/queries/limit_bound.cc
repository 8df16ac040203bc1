/*
 * Turns a LIMIT into C text and writes the statements that count rows against it. Check accepts or
 * refuses the expression; Value relies on that and yields the bound, with -1 for none. The
 * generated code has to run EmitInit's lines before it tests Reached or runs EmitCount's line,
 * since all of them work on the same two C variables.
 */
#include "emit/queries/limit_bound.h"

#include <cctype>
#include <cstdint>

#include "core/emit/c_name_helper.h"
#include "core/model/quill_type_extensions.h"
#include "emit/queries/select_shape_check.h"

namespace quillmark {
namespace {

constexpr const char* kRefusal = "LIMIT must be an integer literal or an integer parameter";

// The literal's digits with an optional sign; nullopt for anything else.
bool ParseInteger(const std::string& text, bool& negative, std::string& digits) {
  // One leading sign at most is taken, so "+5" passes, while "--5", "5.0" and a lone "-" fail.
  size_t at = 0;
  negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  digits = text.substr(at);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  // Leading zeros go, so that the digit count tells the size: "007" becomes "7" and "000" becomes
  // "0".
  const size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  return true;
}

// Returns nullptr both for an expression that is no parameter and for a parameter of a type that
// is not integral.
const QueryParamExpr* IntegerParameter(const ExprPtr& limit) {
  const auto* parameter = limit->As<QueryParamExpr>();
  if (parameter == nullptr || !QuillTypeExtensions::IsIntegral(parameter->Type)) return nullptr;
  return parameter;
}

}  // namespace

void LimitBound::Check(const QueryPlan& plan) {
  if (!plan.Select || !plan.Select->Limit) return;
  const ExprPtr& limit = plan.Select->Limit;
  if (IntegerParameter(limit) != nullptr) return;
  bool negative = false;
  std::string digits;
  const auto* literal = limit->As<LiteralExpr>();
  if (literal != nullptr && ParseInteger(literal->Text, negative, digits)) return;
  SelectShapeCheck::Refuse(plan, std::string(kRefusal) + ", not '" + limit->ToString() + "'");
}

std::string LimitBound::Value(const QueryPlan& plan, const std::string& param_prefix) {
  // Refuses a bad LIMIT first; the literal branch below dereferences the cast without a test. The
  // plan must have a LIMIT, since Check also returns quietly when there is none.
  Check(plan);
  const ExprPtr& limit = plan.Select->Limit;
  if (const auto* parameter = IntegerParameter(limit)) {
    const std::string p = param_prefix + CNameHelper::CName(parameter->Name);
    // Each test only where the type can fail it: C compilers warn about
    // comparisons that are always false.
    switch (parameter->Type) {
      case QuillType::UInt8:
      case QuillType::UInt16:
        return "(int32_t)" + p;
      case QuillType::Int8:
      case QuillType::Int16:
      case QuillType::Int32:
        return "(" + p + " < 0) ? -1 : (int32_t)" + p;
      // The range is tested before the cast, so 2147483648 gives -1 instead of a cut value.
      case QuillType::Int64:
        return "(" + p + " < 0 || " + p + " > 2147483647) ? -1 : (int32_t)" + p;
      // The integral types left here are unsigned, so only the upper end is tested.
      default:
        return "(" + p + " > 2147483647U) ? -1 : (int32_t)" + p;
    }
  }
  bool negative = false;
  std::string digits;
  ParseInteger(limit->As<LiteralExpr>()->Text, negative, digits);
  // Works on text, so a literal of any length is handled without overflow. Ten digits against ten
  // compare as text in numeric order: "2147483648" is beyond, "2147483647" is not.
  const bool beyond = digits.size() > 10 || (digits.size() == 10 && digits > "2147483647");
  // "-0" is still 0 and gives no rows, while "-5" bounds nothing.
  if (negative && digits != "0") return "-1";
  return beyond ? "-1" : digits;
}

void LimitBound::EmitInit(CodeWriter& writer, const QueryPlan& plan,
                          const std::string& param_prefix, const std::string& limit,
                          const std::string& count) {
  writer.Line(limit + " = " + Value(plan, param_prefix) + ";");
  writer.Line(count + " = 0;");
}

std::string LimitBound::Reached(const std::string& limit, const std::string& count) {
  // The sign test comes first, because with -1 the count would otherwise pass the bound at once.
  return limit + " >= 0 && " + count + " >= " + limit;
}

void LimitBound::EmitCount(CodeWriter& writer, const std::string& limit, const std::string& count) {
  writer.Line("if (" + limit + " >= 0) { " + count + "++; }");
}

}  // namespace quillmark
