#ifndef QUILLMARK_CORE_QUERY_NAME_KEYED_H_
#define QUILLMARK_CORE_QUERY_NAME_KEYED_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/name_compare.h"

namespace quillmark {

// A small map from column or table names, compared ignoring case, to values.
// The planner's maps hold a handful of entries, so a vector in insertion
// order is both simplest and deterministic.
template <typename T>
class NameKeyed {
 public:
  const T* Find(std::string_view name) const {
    for (const auto& entry : entries_) {
      if (NameCompare::Equal(entry.first, name)) return &entry.second;
    }
    return nullptr;
  }
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }
  // Keeps the first value given for a name.
  void AddIfAbsent(std::string_view name, T value) {
    if (!Contains(name)) entries_.emplace_back(std::string(name), std::move(value));
  }
  void Remove(std::string_view name) {
    std::erase_if(entries_,
                  [&](const auto& entry) { return NameCompare::Equal(entry.first, name); });
  }
  size_t Size() const { return entries_.size(); }
  const std::vector<std::pair<std::string, T>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, T>> entries_;
};

// A set of names compared ignoring case.
class NameSet : public NameKeyed<bool> {
 public:
  void Add(std::string_view name) { AddIfAbsent(name, true); }
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_QUERY_NAME_KEYED_H_
