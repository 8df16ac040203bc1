#ifndef QUILLMARK_TESTS_SUPPORT_SEEDED_DRAW_H_
#define QUILLMARK_TESTS_SUPPORT_SEEDED_DRAW_H_

#include <cstdint>
#include <random>
#include <vector>

namespace quillmark::test {

// Random choices from a seed, the same on every platform's library for
// the 64-bit engine: a seed printed by a failure replays it.
class SeededDraw {
 public:
  explicit SeededDraw(uint64_t seed) : random_(seed) {}
  // From low to high, both included.
  int64_t Int(int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(random_);
  }
  bool Chance(int percent) { return Int(0, 99) < percent; }
  // One of options, which must not be empty.
  template <typename T>
  T One(const std::vector<T>& options) {
    return options[static_cast<size_t>(Int(0, static_cast<int64_t>(options.size()) - 1))];
  }

 private:
  std::mt19937_64 random_;
};

}  // namespace quillmark::test

#endif  // QUILLMARK_TESTS_SUPPORT_SEEDED_DRAW_H_
