#ifndef QUILLMARK_EMIT_QUERIES_GUARD_H_
#define QUILLMARK_EMIT_QUERIES_GUARD_H_

#include <string>
#include <vector>

namespace quillmark {

enum class GuardKind { Always = 0, Never = 1, Conditional = 2 };

// When a translated value is known, that is not SQL NULL: always, never
// (the literal NULL), or when a C condition holds (no NULL column operand,
// no zero divisor).
struct Guard {
  GuardKind Kind = GuardKind::Always;
  std::string Expr;

  bool IsAlways() const { return Kind == GuardKind::Always; }
  bool IsNever() const { return Kind == GuardKind::Never; }
  // "1", "0" or the condition.
  std::string ToExpr() const;
  bool operator==(const Guard&) const = default;

  static Guard Always() { return {}; }
  static Guard Never() { return {GuardKind::Never, ""}; }
  static Guard When(std::string condition) { return {GuardKind::Conditional, std::move(condition)}; }
  // Valid when every guard holds; repeated conditions are tested once.
  static Guard AllOf(const std::vector<Guard>& guards);
  // Valid when any guard holds.
  static Guard AnyOf(const std::vector<Guard>& guards);
};

}  // namespace quillmark

#endif  // QUILLMARK_EMIT_QUERIES_GUARD_H_
