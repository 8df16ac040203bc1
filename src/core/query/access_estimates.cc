/*
 * Estimates row counts with integer arithmetic, using fixed divisors for filters, literal values
 * for limits, and clamped products for joins.
 */
#include "core/query/access_estimates.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

namespace quillmark {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

int32_t AccessEstimates::EstimateFilteredRows(int32_t rows, int32_t equalities, int32_t ranges) {
  // Non-positive row counts start at 1. For 1000 rows, one equality and one range give 1000 / 8 =
  // 125, then 125 / 4 = 31.
  int32_t x = rows > 0 ? rows : 1;
  for (int32_t i = 0; i < equalities; ++i) x = std::max(x / 8, 1);
  for (int32_t i = 0; i < ranges; ++i) x = std::max(x / 4, 1);
  return x;
}

std::optional<int32_t> AccessEstimates::TryParseLimit(const ExprPtr& limit) {
  if (!limit) return std::nullopt;
  const auto* literal = limit->As<LiteralExpr>();
  if (literal == nullptr) return std::nullopt;
  std::string_view text = literal->Text;
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects leftovers such as 10x, and overflow arrives as an error code.
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

int32_t AccessEstimates::EstimateLimitRows(const ExprPtr& limit, int32_t rows) {
  if (const auto value = TryParseLimit(limit)) return *value;
  const int32_t at_least_one = std::max(rows, 1);
  if (!limit) return at_least_one;
  // A limit whose value cannot be read is assumed to keep an eighth of the rows: 800 gives 100,
  // and 5 gives 1.
  return std::max(1, std::min(at_least_one, std::max(rows / 8, 1)));
}

int32_t AccessEstimates::MultiplyRows(int32_t a, int32_t b) {
  // Widening before multiplying keeps the product exact, so the clamp sees the true value.
  const int64_t product = static_cast<int64_t>(a) * static_cast<int64_t>(b);
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(std::clamp(product, kMin, kMax));
}

}  // namespace quillmark
