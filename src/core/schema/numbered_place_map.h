#ifndef QUILLMARK_CORE_SCHEMA_NUMBERED_PLACE_MAP_H_
#define QUILLMARK_CORE_SCHEMA_NUMBERED_PLACE_MAP_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/name_compare.h"

namespace quillmark {

// A map by name (ignoring case) whose entries sit in numbered places. A new
// entry takes the most recently vacated place, else a new place at the end;
// walking visits occupied places in ascending order. This keeps a table's
// position (and so its superblock slot) stable while others are dropped.
template <typename T>
class NumberedPlaceMap {
 public:
  T* Find(std::string_view name) {
    const auto found = by_name_.find(NameCompare::ToUpper(name));
    return found == by_name_.end() ? nullptr : &*places_[found->second];
  }
  const T* Find(std::string_view name) const {
    const auto found = by_name_.find(NameCompare::ToUpper(name));
    return found == by_name_.end() ? nullptr : &*places_[found->second];
  }

  // False when the name is taken.
  bool Add(std::string_view name, T value) {
    const auto [entry, inserted] = by_name_.emplace(NameCompare::ToUpper(name), 0);
    if (!inserted) return false;
    if (vacated_.empty()) {
      entry->second = places_.size();
      places_.emplace_back(std::move(value));
    } else {
      entry->second = vacated_.back();
      vacated_.pop_back();
      places_[entry->second].emplace(std::move(value));
    }
    return true;
  }

  // False when the name is absent.
  bool Remove(std::string_view name) {
    const auto found = by_name_.find(NameCompare::ToUpper(name));
    if (found == by_name_.end()) return false;
    places_[found->second].reset();
    vacated_.push_back(found->second);
    by_name_.erase(found);
    return true;
  }

  // The entries in place order.
  std::vector<const T*> Walk() const {
    std::vector<const T*> entries;
    for (const auto& place : places_) {
      if (place) entries.push_back(&*place);
    }
    return entries;
  }

 private:
  std::vector<std::optional<T>> places_;
  std::vector<size_t> vacated_;
  std::unordered_map<std::string, size_t> by_name_;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_SCHEMA_NUMBERED_PLACE_MAP_H_
